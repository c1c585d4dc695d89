// WAV header and ID3v2 tag reading shared by the codec library and the audio
// port. Sizes come from the file and are checked before they are used.
#include <string.h>

#include "vexo_fs.h"
#include "vexo_multimedia.h"

namespace {

constexpr uint32_t kFmtMax = 64; // a WAVE_FORMAT_EXTENSIBLE record is 40

uint32_t Le32(const uint8_t *p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t Le16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

bool ReadAll(int fd, void *to, uint32_t len) {
    return vexo_fs_fread(to, 1, len, fd) == len;
}

} // namespace

extern "C" {

uint32_t vexo_id3v2_skip(const uint8_t head[10]) {
    if (memcmp(head, "ID3", 3) != 0) return 0;
    uint32_t size =
        (head[6] & 0x7Fu) << 21 | (head[7] & 0x7Fu) << 14 | (head[8] & 0x7Fu) << 7 | (head[9] & 0x7Fu);
    return 10 + size;
}

int vexo_wav_read_head(int fd, vexo_wav_info_t *info, const char **why) {
    const char *dummy;
    if (!why) why = &dummy;
    *why = "head error";
    memset(info, 0, sizeof *info);
    long file_len = 0;
    if (vexo_fs_fseek(fd, 0, 2) != 0 || (file_len = vexo_fs_ftell(fd)) < 0 || vexo_fs_fseek(fd, 0, 0) != 0)
        return -1;
    uint8_t h[12];
    if (!ReadAll(fd, h, 12) || (memcmp(h, "RIFF", 4) != 0 && memcmp(h + 8, "WAVE", 4) != 0)) return -1;
    auto left = [&]() { return static_cast<uint64_t>(file_len - vexo_fs_ftell(fd)); };
    uint8_t ch[8];
    *why = "no fmt";
    if (!ReadAll(fd, ch, 8) || memcmp(ch, "fmt ", 4) != 0) return -1;
    uint32_t fmt_len = Le32(ch + 4);
    uint8_t fmt[kFmtMax];
    if (fmt_len < 16 || fmt_len > kFmtMax || fmt_len > left() || !ReadAll(fd, fmt, fmt_len)) return -1;
    info->FormatTag = Le16(fmt);
    info->Channels = Le16(fmt + 2);
    info->SampleRate = Le32(fmt + 4);
    info->BlockAlign = Le16(fmt + 12);
    info->BitsPerSample = Le16(fmt + 14);
    if (!info->BlockAlign || !info->Channels || !info->SampleRate) return -1;
    // Chunks are padded to even sizes.
    if ((fmt_len & 1) && left() && vexo_fs_fseek(fd, 1, 1) != 0) return -1;
    *why = "no data";
    if (!ReadAll(fd, ch, 8)) return -1;
    if (memcmp(ch, "fact", 4) == 0) {
        uint64_t skip = Le32(ch + 4) + (Le32(ch + 4) & 1u);
        if (skip > left() || vexo_fs_fseek(fd, static_cast<long>(skip), 1) != 0 || !ReadAll(fd, ch, 8))
            return -1;
    }
    if (memcmp(ch, "data", 4) != 0) return -1;
    uint64_t data_len = Le32(ch + 4);
    // A data chunk that claims more than the file holds plays what is there.
    info->DataLen = static_cast<uint32_t>(data_len < left() ? data_len : left());
    *why = "";
    return 0;
}

} // extern "C"
