/*
 * Answers SPI traffic byte by byte from an image held in memory. Selecting or deselecting the chip
 * resets a byte counter, whose value decides whether the next byte is opcode, address, dummy or
 * data. Opcode and address are kept in members, so one instruction may span several exchange
 * calls.
 */
#include "fontchip.h"

#include <stdio.h>

namespace vx::sim::fontchip {

bool FontChip::open(const std::string &path, std::string &error) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        error = "cannot open font ROM " + path;
        return false;
    }
    std::vector<uint8_t> v;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        v.insert(v.end(), buf, buf + n);
        if (v.size() > (16u << 20)) {
            fclose(f);
            error = "font ROM " + path + " is larger than 16 MiB";
            return false;
        }
    }
    fclose(f);
    rom_ = std::move(v);
    return true;
}

void FontChip::select(bool selected) {
    (void)selected;
    count_ = 0;
}

uint32_t FontChip::exchange(uint32_t mosi, unsigned bits) {
    // A width that is not a whole number of bytes reads as ones and leaves the byte counter alone.
    if (bits % 8) return 0xFFFFFFFFu;
    uint32_t out = 0;
    for (int shift = static_cast<int>(bits) - 8; shift >= 0; shift -= 8)
        out = out << 8 | byte(static_cast<uint8_t>(mosi >> shift));
    return out;
}

uint8_t FontChip::byte(uint8_t in) {
    unsigned i = count_++;
    if (i == 0) {
        op_ = in;
        addr_ = 0;
        if (op_ == 0x03 || op_ == 0x0B)
            reads_++;
        else
            unknown_++;
        return 0xFF;
    }
    if (op_ != 0x03 && op_ != 0x0B) return 0xFF;
    if (i <= 3) {
        addr_ = addr_ << 8 | in;
        return 0xFF;
    }
    unsigned first = op_ == 0x0B ? 5 : 4; // fast read: one dummy byte
    if (i < first) return 0xFF;
    // With 0Bh and address 0x000100, byte index 5 reads 0x100 and index 6 reads 0x101.
    uint32_t a = addr_ + (i - first);
    return a < rom_.size() ? rom_[a] : 0xFF;
}

} // namespace vx::sim::fontchip
