// flashpad core: report lines, byte buffers, checksums, framing and the
// command table. Everything here is portable; OS specifics live behind os.h
// and serial.h.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Result codes. Operations return 0 or one of these (negative) values.
// ---------------------------------------------------------------------------
enum : int32_t {
    FP_OK = 0,
    FP_ERR_PORT_OPEN = -2, // the COM port did not open
    FP_ERR_PARAM = -3,     // missing buffer / bad argument
    FP_ERR_IO = -6,        // OS I/O or communication error (code kept in the port)
    FP_ERR_NO_MEMORY = -8, // allocation failed
    FP_ERR_TIMEOUT = -13,  // a send did not finish in time
    FP_ERR_DEVICE = -15,   // the device answered with a failure status
    FP_ERR_NO_PORT = -16,  // no COM port number set
    FP_ERR_ABORT = -19,    // the poll callback asked to stop
};

// ---------------------------------------------------------------------------
// Report lines: "<function> <line>:<text>" on standard output, one per event.
// ---------------------------------------------------------------------------
constexpr size_t kReportBufferSize = 1024; // snprintf limit 1023: at most 1022 characters

// printf-style; the format begins with "%s %d:", filled by the function name
// and the line number that come first among the arguments.
void Report_Printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// FP_REPORT("download percent:%d", pct) prints "Func 123:download percent:42".
#define FP_REPORT(text, ...) Report_Printf("%s %d:" text, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// The same under a given function name, for helpers that report on behalf of
// the command they serve.
#define FP_REPORT_AS(func, text, ...) Report_Printf("%s %d:" text, func, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// One line of 32 upper-case hex characters for 16 bytes, without the prefix.
void Report_HexDump16(const uint8_t data[16]);

// The port error line every protocol prints for an I/O failure.
#define FP_REPORT_COM_ERROR_AS(func, port, result)                                                           \
    FP_REPORT_AS(func, "download error:com error,%d,%08x,%d", (int)(result), (unsigned)(port)->comm_errors,  \
                 (int)(port)->last_error)
#define FP_REPORT_COM_ERROR(port, result) FP_REPORT_COM_ERROR_AS(__func__, port, result)

// ---------------------------------------------------------------------------
// Growable byte buffer {data, length, capacity}.
// ---------------------------------------------------------------------------
struct ByteBuffer {
    uint8_t *data;
    uint32_t length;
    uint32_t capacity;
};

// Allocate `size` bytes, length 0. On allocation failure data is null and capacity 0.
void Buffer_Init(ByteBuffer *buf, uint32_t size);
// Free the old block, then as Buffer_Init.
void Buffer_ReInit(ByteBuffer *buf, uint32_t size);
// New capacity = max(size, length), keeping the data. 0, or FP_ERR_NO_MEMORY (buffer unchanged).
int32_t Buffer_Grow(ByteBuffer *buf, uint32_t size);
// 0; FP_ERR_PARAM (-3) for a missing buffer; FP_ERR_NO_MEMORY (-8).
// A missing block is allocated at exactly len; growth is to exactly length + len.
int32_t Buffer_Append(ByteBuffer *buf, const void *data, uint32_t len);
// Drop the first `count` bytes (all of them when count >= length).
void Buffer_Consume(ByteBuffer *buf, uint32_t count);
void Buffer_Clear(ByteBuffer *buf); // length 0, storage kept
void Buffer_Free(ByteBuffer *buf);  // storage released, all fields 0

// ---------------------------------------------------------------------------
// Hex text, bit reflection, CRCs, ESP checksum.
// ---------------------------------------------------------------------------
// Two upper-case digits per byte into out (no terminator). Returns 2 * len.
uint32_t Hex_Encode(const uint8_t *data, uint32_t len, char *out);
// Exactly 128 characters to 64 bytes: 64, or 0 at the first non-hex character
// (the bytes decoded before it stay in out).
uint32_t KeyText_Decode(const char *text, uint8_t out[64]);
// The low `count` bits of value in reverse order.
uint32_t Bit_Reflect(uint32_t count, uint32_t value);

// Reflected CRC-32 (poly 0x04C11DB7). The table is built once: a table whose
// entry 1 is non-zero is left as it is. Callers start from 0xFFFFFFFF and
// invert at the end for CRC-32/ISO-HDLC, or not for CRC-32/JAMCRC.
void CRC32_CreateTable(uint32_t table[256]);
uint32_t CRC32_Update(const uint32_t table[256], uint32_t reg, const uint8_t *data, size_t len);

constexpr uint16_t kCRC16_BootROM = 0xFFFF;    // CRC-16/IBM-3740
constexpr uint16_t kCRC16_BootLoader = 0x1D0F; // CRC-16/SPI-FUJITSU
// Poly 0x1021, MSB first, caller's initial value, no final XOR. Sent low byte first.
uint16_t CRC16_Cal(const uint8_t *data, size_t len, uint16_t initial);

// 0xEF XOR every byte (the ESP serial protocol's checksum).
uint8_t ESP_Checksum(const uint8_t *data, size_t len);

// ---------------------------------------------------------------------------
// Byte-stuffing framer shared by the boot loader frames and SLIP.
// ---------------------------------------------------------------------------
struct FrameCodes {
    uint8_t flag, code, f1, f2;
};
constexpr FrameCodes kFrameBootLoader{0x7E, 0x7D, 0x02, 0x01};
constexpr FrameCodes kFrameSLIP{0xC0, 0xDB, 0xDC, 0xDD};

// Flag, escaped bytes, Flag. out needs 2 * len + 2 bytes. Returns the output length.
uint32_t Frame_Pack(uint8_t flag, uint8_t code, uint8_t f1, uint8_t f2, const uint8_t *in, uint32_t len,
                    uint8_t *out);
// Body without its flags. Returns the output length, or 0 for a bad or empty body.
uint32_t Frame_Unpack(uint8_t flag, uint8_t code, uint8_t f1, uint8_t f2, const uint8_t *in, uint32_t len,
                      uint8_t *out);
inline uint32_t Frame_Pack(const FrameCodes &c, const uint8_t *in, uint32_t len, uint8_t *out) {
    return Frame_Pack(c.flag, c.code, c.f1, c.f2, in, len, out);
}
inline uint32_t Frame_Unpack(const FrameCodes &c, const uint8_t *in, uint32_t len, uint8_t *out) {
    return Frame_Unpack(c.flag, c.code, c.f1, c.f2, in, len, out);
}

// ---------------------------------------------------------------------------
// Little-endian fields (every multi-byte value the tool writes).
// ---------------------------------------------------------------------------
inline void Put_U16LE(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void Put_U32LE(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}
inline void Put_U64LE(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; i++)
        p[i] = uint8_t(v >> (8 * i));
}
inline uint16_t Get_U16LE(const uint8_t *p) {
    return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t Get_U32LE(const uint8_t *p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// ---------------------------------------------------------------------------
// Numeric arguments: the C library's unsigned conversion; text that is not a
// number reads as 0. Hex accepts an optional 0x prefix.
// ---------------------------------------------------------------------------
uint32_t Arg_Dec(const char *text);
uint32_t Arg_Hex(const char *text);

// ---------------------------------------------------------------------------
// LZMA block compression shared by the boot-loader transfer and zip_file.
// Level 9, 64 KiB dictionary, lc 3, lp 0, pb 2, fb 32, one thread, no end mark.
// ---------------------------------------------------------------------------
constexpr uint32_t kLzmaBlockSize = 65536; // input block and output area
constexpr uint32_t kLzmaPropsSize = 5;
// Compresses in[0..len) (len <= 65536) into out (65536 bytes). When the result
// does not fit, copies the raw block to out and zeroes props. Returns the
// length of the data in out.
uint32_t Lzma_PackBlock(const uint8_t *in, uint32_t len, uint8_t *out, uint8_t props[kLzmaPropsSize]);

// ---------------------------------------------------------------------------
// Commands: each takes (argc, argv) and returns the process's exit code.
// ---------------------------------------------------------------------------
using CommandHandler = int (*)(int argc, char **argv);

int Zk8810_Download(int argc, char **argv); // "zk8810_download"  (zk8810_download.cpp)
int ESP32_Download(int argc, char **argv);  // "esp32_download"   (esp32_download.cpp)
int EncryptKey(int argc, char **argv);      // "make_key"         (keyfile.cpp)
int EncryptBin(int argc, char **argv);      // "encrypt_bin"      (keyfile.cpp)
int Lzma_File(int argc, char **argv);       // "zip_file"         (package.cpp)

// The entry point's work, callable from tests: dispatch argv[1].
int Flashpad_Main(int argc, char **argv);
