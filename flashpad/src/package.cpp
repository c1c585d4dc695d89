// "zip_file": one file packed as a 20-byte head and one LZMA block record per
// 64 KiB of input.
//
// Head: word A, body length, input size, CRC-32 register of the input
// (from 0xFFFFFFFF, not inverted), word B. Record: properties size (5), the
// properties (zero for a stored block), data length, data.
#include <cstring>

#include "keyfile.h"
#include "os.h"

constexpr uint32_t kPackageHeadSize = 20;
constexpr uint32_t kRecordHeadSize = 1 + kLzmaPropsSize + 4;

int Lzma_File(int argc, char **argv) {
    if (argc < 6) {
        FP_REPORT("operation error:param error");
        return -1;
    }
    const uint32_t word_a = Arg_Hex(argv[2]);
    const uint32_t word_b = Arg_Hex(argv[3]);
    uint32_t crc_table[256] = {};
    CRC32_CreateTable(crc_table);

    ByteBuffer input{};
    if (OS_ReadFile(argv[4], &input) != FP_OK) {
        FP_REPORT("operation error:open file error");
        return 0;
    }
    const uint32_t crc = CRC32_Update(crc_table, 0xFFFFFFFF, input.data, input.length);

    ByteBuffer body{};
    ByteBuffer block{};
    Buffer_Init(&block, kLzmaBlockSize);
    bool ok = block.data != nullptr;
    for (uint32_t offset = 0; ok && offset < input.length; offset += kLzmaBlockSize) {
        const uint32_t raw = input.length - offset < kLzmaBlockSize ? input.length - offset : kLzmaBlockSize;
        uint8_t head[kRecordHeadSize];
        head[0] = kLzmaPropsSize;
        const uint32_t n = Lzma_PackBlock(input.data + offset, raw, block.data, head + 1);
        Put_U32LE(head + 1 + kLzmaPropsSize, n);
        ok =
            Buffer_Append(&body, head, sizeof(head)) == FP_OK && Buffer_Append(&body, block.data, n) == FP_OK;
    }
    Buffer_Free(&block);
    if (!ok) {
        FP_REPORT("operation error:no memory");
        Buffer_Free(&input);
        Buffer_Free(&body);
        return 0;
    }

    uint8_t head[kPackageHeadSize];
    Put_U32LE(head, word_a);
    Put_U32LE(head + 4, body.length);
    Put_U32LE(head + 8, input.length);
    Put_U32LE(head + 12, crc);
    Put_U32LE(head + 16, word_b);

    // The output replaces an old one only once it is whole.
    SafeFile out;
    if (!SafeFile_Open(&out, argv[5])) {
        FP_REPORT("operation error:open file error");
    } else {
        FP_REPORT("head info %08x,%08x", unsigned(input.length), unsigned(crc));
        if (!SafeFile_Write(&out, head, sizeof(head)) || !SafeFile_Write(&out, body.data, body.length) ||
            !SafeFile_Commit(&out)) {
            SafeFile_Abort(&out);
            FP_REPORT("operation error:write file error");
        }
    }
    Buffer_Free(&input);
    Buffer_Free(&body);
    return 0;
}
