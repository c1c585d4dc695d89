// A freshly reset virtual board with the time base, heap, timers, DMA and UART
// drivers brought up as bring-up does; UART0 has no bridge (tests drive the
// byte-level port themselves). The test thread holds the CPU.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "core_dma.h"
#include "core_heap.h"
#include "core_tick.h"
#include "core_timer.h"
#include "core_uart.h"
#include "sim/board.h"
#include "uart.h"
#include "zk8810.h"

extern "C" void SystemInit(void);

class UartBoardTest : public ::testing::Test {
  protected:
    void SetUp() override { Boot("none"); }

    static void Boot(const std::string &uart0) {
        vx::sim::BoardConfig config;
        config.options["uart0"] = uart0;
        vx::sim::board_init(config);
        SystemInit();
        SystemCoreClockUpdate();
        CoreTick_Init();
        OS_HeapInit(__os_heap_start, SRAM_HEAP_SIZE);
        Timer_Init();
        DMA_GlobalInit();
        Uart_GlobalInit();
    }

    // Collects what a UART puts on the wire, with the board time of each byte.
    struct Wire {
        std::vector<uint8_t> bytes;
        std::vector<vx::sim::Tick> at;
    };
    static void Tap(unsigned uart, Wire &w) {
        std::lock_guard g(vx::sim::board_lock());
        vx::sim::uart::set_tx_sink(uart, [&w](uint8_t b) {
            w.bytes.push_back(b);
            w.at.push_back(vx::sim::now());
        });
    }
    static void Send(unsigned uart, const std::vector<uint8_t> &bytes) {
        std::lock_guard g(vx::sim::board_lock());
        vx::sim::uart::rx_send(uart, bytes);
    }
    static vx::sim::uart::Line LineOf(unsigned uart) {
        std::lock_guard g(vx::sim::board_lock());
        return vx::sim::uart::line(uart);
    }
    static vx::sim::Tick Now() {
        std::lock_guard g(vx::sim::board_lock());
        return vx::sim::now();
    }
    static void Run(vx::sim::Tick ticks) { vx::sim::run_for(ticks); }

    static bool OnPath(const char *tool) {
        std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
        return system(cmd.c_str()) == 0;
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
