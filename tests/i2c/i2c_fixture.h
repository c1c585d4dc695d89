// A freshly reset virtual board with the time base, heap and timers brought up
// as bring-up does, the I2C driver initialised at 100 kHz; devices attach to
// the controller model directly.
#pragma once

#include <vector>

#include "board_fixture.h"
#include "core_i2c.h"
#include "core_irq.h"
#include "i2c.h"
#include "zk8810_i2c.h"

struct I2cCompletion {
    uint16_t port, code;
    void *param;
    bool in_handler;
    vx::sim::Tick at;
};
inline std::vector<I2cCompletion> g_i2c_done;

inline int32_t RecordI2c(void *pData, void *pParam) {
    bool in_handler = ISR_CheckIn() != 0; // a register read: outside the board lock
    auto v = reinterpret_cast<uintptr_t>(pData);
    std::lock_guard g(vx::sim::board_lock());
    g_i2c_done.push_back({uint16_t(v & 0xFFFF), uint16_t(v >> 16), pParam, in_handler, vx::sim::now()});
    return 0;
}

// Acknowledges `ack_bytes` data bytes, then refuses the rest.
class NackAfter final : public vx::sim::i2c::I2cDevice {
  public:
    explicit NackAfter(unsigned n) : ack_bytes(n) {}
    unsigned ack_bytes, got = 0;
    bool start(bool) override { return true; }
    bool write(uint8_t) override { return got++ < ack_bytes; }
    uint8_t read(bool) override { return 0; }
};

template <class Base> class I2cFixture : public Base {
  protected:
    void SetUp() override {
        Base::SetUp();
        I2C_GlobalInit();
        I2C_MasterSetup(I2C_ID0, 100000);
        g_i2c_done.clear();
    }
    void TearDown() override {
        std::lock_guard g(vx::sim::board_lock());
        vx::sim::i2c::detach_all();
        vx::sim::i2c::hold_scl(false);
    }

    static void Attach(uint16_t addr, vx::sim::i2c::I2cDevice *dev, bool ten_bit = false) {
        std::lock_guard g(vx::sim::board_lock());
        vx::sim::i2c::attach(addr, dev, ten_bit);
    }
    static void HoldScl(bool low) {
        std::lock_guard g(vx::sim::board_lock());
        vx::sim::i2c::hold_scl(low);
    }
    static vx::sim::i2c::Line Line() {
        std::lock_guard g(vx::sim::board_lock());
        return vx::sim::i2c::line();
    }
    static vx::sim::Tick Now() {
        std::lock_guard g(vx::sim::board_lock());
        return vx::sim::now();
    }
    // Runs the board until the controller is idle (bounded).
    static void RunUntilIdle(vx::sim::Tick limit = 48'000'000) {
        int32_t r;
        for (vx::sim::Tick t = 0; !I2C_WaitResult(I2C_ID0, &r) && t < limit; t += 480)
            vx::sim::run_for(480);
    }
};

using I2cTest = I2cFixture<BoardTest>;
using I2cTaskTest = I2cFixture<SchedulerTest>;
