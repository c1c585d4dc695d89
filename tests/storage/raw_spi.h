// Byte-level hosts for the storage device models: one straight into a model
// (no SPI controller), the clock moving by one byte time per frame. Their
// CRCs are their own, so a wrong CRC in a model shows.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "sim/board.h"
#include "spi.h"

// What the hosts below need from a wire: chip select, one byte frame, frames
// with chip select high, and the board clock.
class ByteHost {
  public:
    virtual ~ByteHost() = default;
    static constexpr vx::sim::Tick kByteTime = 48; // 8 bits at 8 MHz
    virtual void select(bool on) = 0;
    virtual uint8_t X(uint8_t b) = 0;
    virtual void Idle(unsigned bytes) = 0;
    // Lets the board clock catch up with the bytes clocked so far.
    virtual void Flush() {}

    std::vector<uint8_t> Xn(const std::vector<uint8_t> &out) {
        std::vector<uint8_t> in;
        for (uint8_t b : out)
            in.push_back(X(b));
        return in;
    }
    std::vector<uint8_t> Read(size_t n) { return Xn(std::vector<uint8_t>(n, 0xFF)); }
    void Wait(vx::sim::Tick t) {
        Flush();
        vx::sim::run_for(t);
    }

    // CRC7 (x^7 + x^3 + 1) of a command's first five bytes, bit by bit.
    static uint8_t Crc7(const uint8_t *p, size_t n) {
        unsigned reg = 0;
        for (size_t i = 0; i < n * 8; i++) {
            unsigned bit = (p[i / 8] >> (7 - i % 8)) & 1;
            unsigned top = (reg >> 6) & 1;
            reg = (reg << 1) & 0x7F;
            if (bit ^ top) reg ^= 0x09;
        }
        return static_cast<uint8_t>(reg);
    }
    // CRC-16/XMODEM, bit by bit.
    static uint16_t Crc16(const uint8_t *p, size_t n) {
        uint32_t reg = 0;
        for (size_t i = 0; i < n; i++) {
            reg ^= uint32_t{p[i]} << 8;
            for (int b = 0; b < 8; b++)
                reg = (reg & 0x8000) ? ((reg << 1) ^ 0x1021) & 0xFFFF : (reg << 1) & 0xFFFF;
        }
        return static_cast<uint16_t>(reg);
    }
};

// Straight into the device model, the clock moving by one byte time per frame.
class RawSpi final : public ByteHost {
  public:
    explicit RawSpi(vx::sim::spi::SpiDevice &dev) : dev_(dev) {}

    void select(bool on) override {
        Flush();
        std::lock_guard g(vx::sim::board_lock());
        dev_.select(on);
    }
    uint8_t X(uint8_t b) override {
        uint8_t r;
        {
            std::lock_guard g(vx::sim::board_lock());
            r = static_cast<uint8_t>(dev_.exchange(b, 8));
        }
        pending_ += kByteTime;
        if (pending_ >= 64 * kByteTime) Flush();
        return r;
    }
    void Idle(unsigned bytes) override {
        for (unsigned i = 0; i < bytes; i++) {
            {
                std::lock_guard g(vx::sim::board_lock());
                dev_.clock_deselected(0xFF, 8);
            }
            pending_ += kByteTime;
        }
        Flush();
    }
    void Flush() override {
        if (pending_) vx::sim::run_for(pending_);
        pending_ = 0;
    }

  private:
    vx::sim::spi::SpiDevice &dev_;
    vx::sim::Tick pending_ = 0;
};
