// The wire side of the SPI master models, for tests and device models: what is
// attached to each port, the line settings in force, and pin tracing. Ports are
// numbered as the driver numbers them: 0 the high-speed port, 1 to 3 SPI0 to
// SPI2. Every call needs the board lock.
#pragma once

#include <stdint.h>

#include <deque>
#include <vector>

#include "sim/board.h"

namespace vx::sim::spi {

constexpr unsigned kPortCount = 4;

// A device on a port's bus. exchange() is called once per frame while the
// device is selected, as the frame starts: it sees the master's bits and
// answers with the bits it shifts back in the same frame (both MSB first,
// `bits` wide). A deselected device is not called and the master reads ones.
class SpiDevice {
  public:
    virtual ~SpiDevice() = default;
    virtual uint32_t exchange(uint32_t mosi, unsigned bits) = 0;
    virtual void select(bool selected) { (void)selected; }
    // A frame clocked while the device is not selected (an SD card counts its
    // power-up clocks).
    virtual void clock_deselected(uint32_t mosi, unsigned bits) {
        (void)mosi;
        (void)bits;
    }
    // Asked right after exchange(): the earliest board time the frame may end.
    // A device slower than the bus (a panel's throttle setting) holds the
    // clock this way; 0 holds nothing.
    virtual Tick frame_ends_no_earlier_than() { return 0; }
};

// Data in wired to data out.
class Loopback final : public SpiDevice {
  public:
    uint32_t exchange(uint32_t mosi, unsigned) override { return mosi; }
};

// Records what it receives and answers from a queue of replies; once the queue
// is empty it answers `idle`. A selection starts a new transaction.
class Scripted final : public SpiDevice {
  public:
    std::vector<uint8_t> received;
    std::deque<uint8_t> replies;
    uint8_t idle = 0xFF;
    unsigned selections = 0;

    uint32_t exchange(uint32_t mosi, unsigned) override {
        received.push_back(static_cast<uint8_t>(mosi));
        if (replies.empty()) return idle;
        uint8_t r = replies.front();
        replies.pop_front();
        return r;
    }
    void select(bool selected) override { selections += selected ? 1 : 0; }
};

// Attaches `dev` (null: nothing) to a port in place of what was there. With a
// chip-select pin the device is selected while that pin reads low; without
// one it is always selected. The device must outlive its attachment.
void attach(unsigned port, SpiDevice *dev, int cs_pin = -1);
// Adds `dev` beside the devices already on the port (a panel and a font chip
// on one bus, each behind its own chip select).
void attach_more(unsigned port, SpiDevice *dev, int cs_pin);

struct Line {
    bool enabled = false;
    unsigned mode = 0;     // bit 0 clock phase, bit 1 clock polarity
    unsigned bits = 8;     // per frame
    uint64_t bit_rate = 0; // Hz, from the divider and the core clock
    uint64_t frames = 0;   // frames shifted since reset
};
Line line(unsigned port);

// Drives the port's clock, data-out and data-in pins bit by bit, so a pin
// trace shows the frames (edges land on whole board ticks: exact up to
// 24 MHz). Off by default: it costs two events per bit. vexora-sim turns it on
// for every port whose pins are in --trace-pins.
void drive_pins(unsigned port, bool on);

} // namespace vx::sim::spi
