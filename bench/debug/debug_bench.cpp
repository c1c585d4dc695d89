// Debug-UART throughput of DBG_Printf on the virtual board: log lines written
// faster than the line drains them, measured in board time from the first
// byte on the wire to the last, against the 1,500,000-baud line rate (8N1:
// 150,000 bytes/s).
#include <stdio.h>

#include "core_debug.h"
#include "core_dma.h"
#include "core_heap.h"
#include "core_tick.h"
#include "core_timer.h"
#include "core_uart.h"
#include "sim/board.h"
#include "uart.h"
#include "zk8810.h"

extern "C" void SystemInit(void);

namespace {

constexpr uint64_t kTotal = 1'000'000; // bytes of log text
constexpr uint64_t kAhead = 24 * 1024; // the writer keeps this much queued
constexpr double kLineRate = 150000.0; // bytes/s at 1,500,000 baud, 8N1

struct Wire {
    uint64_t bytes = 0;
    vx::sim::Tick first = 0, last = 0;
};

} // namespace

int main() {
    vx::sim::BoardConfig config;
    config.options["uart0"] = "none";
    vx::sim::board_init(config);
    SystemInit();
    SystemCoreClockUpdate();
    CoreTick_Init();
    OS_HeapInit(__os_heap_start, SRAM_HEAP_SIZE);
    Timer_Init();
    DMA_GlobalInit();
    Uart_GlobalInit();
    DBG_Init(1);

    static Wire wire;
    {
        std::lock_guard g(vx::sim::board_lock());
        vx::sim::uart::set_tx_sink(0, [](uint8_t) {
            if (!wire.bytes++) wire.first = vx::sim::now();
            wire.last = vx::sim::now();
        });
    }
    uint64_t written = 0;
    uint32_t seq = 0;
    while (written < kTotal || wire.bytes < written) {
        uint64_t sent;
        {
            std::lock_guard g(vx::sim::board_lock());
            sent = wire.bytes;
        }
        while (written < kTotal && written - sent < kAhead) {
            char line[128];
            int n =
                snprintf(line, sizeof line, "%s %d:line %06u of the throughput run, heap and DMA busy\r\n",
                         "bench", 42, static_cast<unsigned>(seq));
            DBG_Printf("%s %d:line %06u of the throughput run, heap and DMA busy\r\n", "bench", 42,
                       static_cast<unsigned>(seq++));
            written += static_cast<uint64_t>(n);
        }
        vx::sim::run_for(vx::sim::kTicksPerMs);
    }
    // The first byte's own character time is not in first..last.
    double seconds = static_cast<double>(wire.last - wire.first) / vx::sim::kTicksPerSecond;
    double rate = static_cast<double>(wire.bytes - 1) / seconds;
    printf("debug_printf_throughput_vs_line %.4f (%.0f bytes/s of %.0f, %llu bytes)\n", rate / kLineRate,
           rate, kLineRate, static_cast<unsigned long long>(wire.bytes));
    return wire.bytes == written ? 0 : 1;
}
