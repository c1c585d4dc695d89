// Debug-UART throughput: the firmware sends 1.5 MB on UART0 at 1,500,000 baud
// the way the debug channel does (2,048-byte DMA pieces on stream 2, the next
// piece started from the transmit event of the last), and the figure is the
// bytes per second of board time as a share of the line rate (150,000 bytes/s
// for 10-bit characters). Host time is printed alongside.
#include <stdio.h>
#include <string.h>

#include <chrono>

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

constexpr uint32_t kPiece = 2048;
constexpr uint32_t kPieces = 750; // 1,536,000 bytes
constexpr double kLineBytesPerSecond = 1500000.0 / 10.0;

uint8_t *g_piece = nullptr;
uint32_t g_started = 0;

void SendPiece() {
    g_started++;
    Uart_DMATx(UART_ID0, DMA1_STREAM_2, g_piece, kPiece);
}

int32_t OnUartEvent(void *, void *pParam) {
    intptr_t event = reinterpret_cast<intptr_t>(pParam);
    if (event <= UART_CB_TX_ALL_DONE) {
        DMA_ClearStreamFlag(DMA1_STREAM_2);
        if (g_started < kPieces) SendPiece();
    }
    return 0;
}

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

    uint64_t received = 0;
    vx::sim::Tick first = 0, last = 0;
    {
        std::lock_guard g(vx::sim::board_lock());
        vx::sim::uart::set_tx_sink(UART_ID0, [&](uint8_t) {
            if (!received++) first = vx::sim::now();
            last = vx::sim::now();
        });
    }
    Uart_BaseInit(UART_ID0, 1500000, 1, 8, UART_PARITY_NONE, UART_STOP_BIT1, OnUartEvent);
    Uart_EnableRxIrq(UART_ID0);
    DMA_TakeStream(DMA1_STREAM_2);
    Uart_DMATxInit(UART_ID0, DMA1_STREAM_2, 0);
    g_piece = static_cast<uint8_t *>(__wrap_malloc(kPiece));
    memset(g_piece, 'x', kPiece);

    auto host0 = std::chrono::steady_clock::now();
    vx::sim::Tick start;
    {
        std::lock_guard g(vx::sim::board_lock());
        start = vx::sim::now();
    }
    SendPiece();
    const uint64_t total = uint64_t{kPiece} * kPieces;
    while (received < total)
        vx::sim::run_for(vx::sim::kTicksPerMs * 10);
    double host = std::chrono::duration<double>(std::chrono::steady_clock::now() - host0).count();
    // The first byte leaves one character time after the start.
    double board = static_cast<double>(last - start) / vx::sim::kTicksPerSecond;
    double rate = static_cast<double>(total) / board;
    printf("uart0 debug throughput: %llu bytes in %.3f s of board time = %.0f bytes/s, %.4f of the "
           "1,500,000-baud line rate (150,000 bytes/s); %.2f s of host time\n",
           static_cast<unsigned long long>(total), board, rate, rate / kLineBytesPerSecond, host);
    (void)first;
    return 0;
}
