// A freshly reset virtual board with the time base, heap, timers and DMA
// brought up as bring-up does; devices attach to the SPI models directly.
#pragma once

#include <vector>

#include "board_fixture.h"
#include "core_dma.h"
#include "core_irq.h"
#include "core_spi.h"
#include "pinnet.h"
#include "spi.h"
#include "zk8810_spi.h"

struct Completion {
    uintptr_t port;
    void *param;
    bool in_handler;
    vx::sim::Tick at;
};
inline std::vector<Completion> g_completions;

inline int32_t RecordCompletion(void *pData, void *pParam) {
    bool in_handler = ISR_CheckIn() != 0; // a register read: outside the board lock
    std::lock_guard g(vx::sim::board_lock());
    g_completions.push_back({reinterpret_cast<uintptr_t>(pData), pParam, in_handler, vx::sim::now()});
    return 0;
}

template <class Base> class SpiFixture : public Base {
  protected:
    void SetUp() override {
        Base::SetUp();
        DMA_GlobalInit();
        g_completions.clear();
    }
    void TearDown() override {
        std::lock_guard g(vx::sim::board_lock());
        for (unsigned p = 0; p < vx::sim::spi::kPortCount; p++)
            vx::sim::spi::attach(p, nullptr);
    }

    static void Attach(unsigned port, vx::sim::spi::SpiDevice *dev, int cs = -1) {
        std::lock_guard g(vx::sim::board_lock());
        vx::sim::spi::attach(port, dev, cs);
    }
    static vx::sim::spi::Line LineOf(unsigned port) {
        std::lock_guard g(vx::sim::board_lock());
        return vx::sim::spi::line(port);
    }
    static vx::sim::Tick Now() {
        std::lock_guard g(vx::sim::board_lock());
        return vx::sim::now();
    }
    // Runs the board until the port is idle (bounded).
    static void RunUntilIdle(uint8_t port, vx::sim::Tick limit = 48'000'000) {
        for (vx::sim::Tick t = 0; SPI_IsTransferBusy(port) && t < limit; t += 4800)
            vx::sim::run_for(4800);
    }
    // Buffers in board RAM, so DMA can reach them.
    static uint8_t *Ram(const std::vector<uint8_t> &v) {
        auto *p = static_cast<uint8_t *>(__wrap_malloc(v.size() ? v.size() : 1));
        if (!v.empty()) memcpy(p, v.data(), v.size());
        return p;
    }
    static std::vector<uint8_t> Pattern(size_t n, uint32_t seed = 1) {
        std::vector<uint8_t> v(n);
        for (auto &b : v) {
            seed = seed * 1103515245u + 12345u;
            b = static_cast<uint8_t>(seed >> 16);
        }
        return v;
    }
};

using SpiTest = SpiFixture<BoardTest>;
using SpiTaskTest = SpiFixture<SchedulerTest>;
