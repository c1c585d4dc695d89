// A serial font ROM on SPI: 03h (read) and 0Bh (fast read, one dummy byte)
// with a 24-bit address, answering from a ROM image file and 0xFF past its
// end. Each instruction is framed by the chip select; other instructions get
// no answer (the data-out line reads ones). Every call needs the board lock.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "sim/board.h"
#include "spi.h"

namespace vx::sim::fontchip {

class FontChip final : public spi::SpiDevice {
  public:
    // Loads the image (any size up to 16 MiB).
    bool open(const std::string &path, std::string &error);
    void load(std::vector<uint8_t> image) { rom_ = std::move(image); }

    uint32_t exchange(uint32_t mosi, unsigned bits) override;
    void select(bool selected) override;

    size_t size() const { return rom_.size(); }
    unsigned reads() const { return reads_; }     // instructions 03h/0Bh taken
    unsigned unknown() const { return unknown_; } // other instructions

  private:
    uint8_t byte(uint8_t in);

    std::vector<uint8_t> rom_;
    unsigned count_ = 0; // bytes in this selection
    uint8_t op_ = 0;
    uint32_t addr_ = 0;
    unsigned reads_ = 0, unknown_ = 0;
};

} // namespace vx::sim::fontchip
