// The wire side of the I2C controller model, for tests and device models:
// devices attached at bus addresses, the line settings in force, a stuck clock
// and pin tracing. Every call needs the board lock.
#pragma once

#include <stdint.h>

#include <vector>

#include "sim/board.h"

namespace vx::sim::i2c {

// A target on the bus. start() is called when the master addresses it after a
// start or repeated start; then write() once per byte the master sends, or
// read() once per byte the master clocks in (`ack`: the master acknowledges
// it and will read more). stop() ends the transaction. A false return is a
// NACK: the master aborts.
class I2cDevice {
  public:
    virtual ~I2cDevice() = default;
    virtual bool start(bool read) = 0;
    virtual bool write(uint8_t byte) = 0;
    virtual uint8_t read(bool ack) = 0;
    virtual void stop() {}
};

// A 24Cxx-style EEPROM: one or two word-address bytes, page writes that wrap
// inside their page, sequential reads that wrap at the end of the array. After
// a write it ignores its address for `write_cycle` ticks (0: no busy time).
class Eeprom final : public I2cDevice {
  public:
    Eeprom(size_t size, size_t page, unsigned addr_bytes)
        : mem(size, 0xFF), page_(page), abytes_(addr_bytes) {}
    std::vector<uint8_t> mem;
    Tick write_cycle = 0;

    bool start(bool read) override {
        if (now() < busy_until_) return false;
        if (!read) got_ = 0;
        return true;
    }
    bool write(uint8_t b) override {
        if (got_ < abytes_) {
            ptr_ = ((ptr_ << 8) | b) & (abytes_ == 1 ? 0xFFu : 0xFFFFu);
            ptr_ %= mem.size();
            if (++got_ == abytes_) page_base_ = ptr_ - ptr_ % page_;
            return true;
        }
        mem[ptr_] = b;
        wrote_ = true;
        ptr_ = page_base_ + (ptr_ + 1 - page_base_) % page_;
        return true;
    }
    uint8_t read(bool) override {
        uint8_t b = mem[ptr_];
        ptr_ = (ptr_ + 1) % mem.size();
        return b;
    }
    void stop() override {
        if (wrote_ && write_cycle) busy_until_ = now() + write_cycle;
        wrote_ = false;
        got_ = 0;
    }

  private:
    size_t page_;
    unsigned abytes_;
    unsigned got_ = 0;
    size_t ptr_ = 0, page_base_ = 0;
    bool wrote_ = false;
    Tick busy_until_ = 0;
};

// A sensor's register file: the first byte written selects a register, later
// ones write from there on; reads return from the selected register on. The
// pointer advances after every byte and wraps at 256.
class RegisterFile final : public I2cDevice {
  public:
    uint8_t regs[256] = {};
    unsigned starts = 0; // starts and repeated starts seen

    bool start(bool read) override {
        starts++;
        if (!read) first_ = true;
        return true;
    }
    bool write(uint8_t b) override {
        if (first_) {
            ptr_ = b;
            first_ = false;
        } else {
            regs[ptr_++] = b;
        }
        return true;
    }
    uint8_t read(bool) override { return regs[ptr_++]; }

  private:
    uint8_t ptr_ = 0;
    bool first_ = false;
};

// Attaches `dev` at a 7-bit address (or a 10-bit one: `ten_bit`); null
// detaches. Unclaimed addresses are not acknowledged. The device must outlive
// its attachment.
void attach(uint16_t address, I2cDevice *dev, bool ten_bit = false);
void detach_all();

// A device holding SCL low: while set the controller cannot clock a bit.
void hold_scl(bool low);

struct Line {
    bool enabled = false;
    bool fast = false;     // fast speed selected in IC_CON
    uint64_t bit_rate = 0; // Hz, from the counts in force and the core clock
    uint64_t bytes = 0;    // bytes on the wire (addresses included) since reset
    uint64_t starts = 0;   // starts and repeated starts since reset
    uint64_t stops = 0;
};
Line line();

// Draws SCL and SDA bit by bit so a pin trace shows the transfers (about four
// events per bit, so off by default). vexora-sim turns it on when either pin
// is in --trace-pins.
void drive_pins(bool on);

} // namespace vx::sim::i2c
