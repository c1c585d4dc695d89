// The UART tests' freshly brought-up board (time base, heap, board timers,
// DMA, UARTs; UART0 without a bridge) with UART0's wire tapped: what the debug
// channel sends collects as text. The test thread holds the CPU; time is virtual.
#pragma once

#include <string>
#include <vector>

#include "core_debug.h"
#include "uart_fixture.h"

class DebugBoardTest : public UartBoardTest {
  protected:
    void SetUp() override {
        UartBoardTest::SetUp();
        std::lock_guard g(vx::sim::board_lock());
        vx::sim::uart::set_tx_sink(0, [this](uint8_t b) { wire_.push_back(static_cast<char>(b)); });
    }

    static void RunMs(double ms) { vx::sim::run_for(static_cast<vx::sim::Tick>(ms * vx::sim::kTicksPerMs)); }

    // Runs until the line has been idle for 1 ms (or `limit_ms` passed).
    void RunUntilQuiet(double limit_ms = 10000) {
        size_t seen;
        double t = 0;
        do {
            seen = Output().size();
            RunMs(1);
            t += 1;
        } while (Output().size() != seen && t < limit_ms);
    }

    std::string Output() {
        std::lock_guard g(vx::sim::board_lock());
        return wire_;
    }
    // What arrived since the last call.
    std::string TakeOutput() {
        std::lock_guard g(vx::sim::board_lock());
        std::string out;
        out.swap(wire_);
        return out;
    }

    static void Send(const std::vector<uint8_t> &bytes) { UartBoardTest::Send(0, bytes); }

    static uint32_t HeapUsed() {
        uint32_t used = 0, free_bytes = 0, largest = 0;
        OS_MemInfo(&used, &free_bytes, &largest);
        return used;
    }

  private:
    std::string wire_;
};
