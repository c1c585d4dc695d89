// OS-layer pieces that are the same everywhere.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os.h"

// Joins paths and moves whole files between disk and memory, opening them through OS_FOpen so that
// path conversion stays in the platform layer.
int32_t OS_JoinPath(char *out, size_t out_size, const char *dir, const char *name) {
    if (!out || out_size == 0 || !dir || !name) return FP_ERR_PARAM;
    size_t need = strlen(dir) + 1 + strlen(name);
    // need leaves out the terminator, hence the extra 1 against out_size; on refusal out becomes
    // an empty string.
    if (need > kPathMax || need + 1 > out_size) {
        out[0] = 0;
        return FP_ERR_PARAM;
    }
    snprintf(out, out_size, "%s\\%s", dir, name);
    return FP_OK;
}

int32_t OS_ReadFile(const char *path, ByteBuffer *buf, uint32_t round_to, uint8_t pad) {
    Buffer_Free(buf);
    FILE *f = OS_FOpen(path, "rb");
    if (!f) return -1;
    int32_t result = -1;
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
    if (size >= 0 && uint64_t(size) < 0xF0000000u && fseek(f, 0, SEEK_SET) == 0) {
        if (round_to == 0) round_to = 1;
        // Rounds up: size 10 with round_to 16 gives 25 / 16 * 16 = 16, so six pad bytes follow the
        // data.
        uint64_t padded = (uint64_t(size) + round_to - 1) / round_to * round_to;
        Buffer_Init(buf, uint32_t(padded));
        if (!buf->data) {
            result = FP_ERR_NO_MEMORY;
        } else if (fread(buf->data, 1, size_t(size), f) == size_t(size)) {
            memset(buf->data + size, pad, size_t(padded - uint64_t(size)));
            buf->length = uint32_t(padded);
            result = FP_OK;
        }
    }
    fclose(f);
    if (result != FP_OK) Buffer_Free(buf);
    return result;
}

int32_t OS_WriteFile(const char *path, const uint8_t *data, size_t len) {
    FILE *f = OS_FOpen(path, "wb");
    if (!f) return -1;
    bool ok = len == 0 || fwrite(data, 1, len, f) == len;
    // Buffered bytes may reach the disk only at fclose, so its failure counts as a failed write.
    if (fclose(f) != 0) ok = false;
    return ok ? FP_OK : -1;
}
