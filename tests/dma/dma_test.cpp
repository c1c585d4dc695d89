// The DMA controller with UARTs as paced peripherals: blocks from RAM into a
// transmit FIFO and from a receive FIFO into RAM, completion and error
// reporting, and the driver's refusals.
#include "uart_fixture.h"

namespace {

using vx::sim::Tick;

// One DMA callback as it arrived. who is the value handed to DMA_ForceStartStream along with the
// callback, in some tests the stream number to tell calls apart; wire_bytes is 0 unless a test has
// set g_wire_size.
struct Done {
    uintptr_t who;
    int result;
    size_t wire_bytes; // what had left the UART when the callback ran
};
std::vector<Done> g_done;
// Points at a local counter of the test that measures the wire; SetUp sets it back to null, so
// callbacks in later tests do not read a dead variable.
size_t *g_wire_size = nullptr;

int32_t RecordDone(void *pData, void *pParam) {
    g_done.push_back({reinterpret_cast<uintptr_t>(pData),
                      static_cast<int>(reinterpret_cast<intptr_t>(pParam)), g_wire_size ? *g_wire_size : 0});
    return 0;
}

std::vector<int> g_uart_events;
std::vector<uint8_t> g_rest; // what a time-out left for the callback to take
// Here pData is the UART's number and pParam the event. Only a time-out on UART 2 is drained: each
// read of RBR takes one byte out of the FIFO, and the loop ends when LSR shows no more data ready.
int32_t RecordUartEvent(void *pData, void *pParam) {
    int event = static_cast<int>(reinterpret_cast<intptr_t>(pParam));
    g_uart_events.push_back(event);
    if (event == UART_CB_RX_TIMEOUT && reinterpret_cast<uintptr_t>(pData) == UART_ID2)
        while (UART2->LSR & UART_LSR_DR)
            g_rest.push_back(static_cast<uint8_t>(UART2->RBR_THR_DLL));
    return 0;
}

class DmaTest : public UartBoardTest {
  protected:
    void SetUp() override {
        UartBoardTest::SetUp();
        g_done.clear();
        g_uart_events.clear();
        g_wire_size = nullptr;
    }
    // The block comes from the board's heap, because a stream has to read from board RAM; the
    // caller gives it back with __wrap_free.
    static uint8_t *RamCopy(const std::vector<uint8_t> &v) {
        auto *p = static_cast<uint8_t *>(__wrap_malloc(v.size()));
        memcpy(p, v.data(), v.size());
        return p;
    }
};

TEST_F(DmaTest, BlockFromRamIntoTheTransmitFifoIsPacedByRequests) {
    Wire wire;
    Tap(UART_ID1, wire);
    g_wire_size = nullptr;
    Uart_BaseInit(UART_ID1, 1500000, 0, 8, UART_PARITY_NONE, UART_STOP_BIT1, nullptr);
    ASSERT_EQ(Uart_DMATxInit(UART_ID1, DMA1_STREAM_4, 0), 0);
    std::vector<uint8_t> data = Pattern(1000, 11);
    uint8_t *block = RamCopy(data);
    size_t wire_size = 0;
    g_wire_size = &wire_size;
    Tap(UART_ID1, wire);
    {
        std::lock_guard g(vx::sim::board_lock());
        // Besides bytes and times this sink keeps wire_size current, which RecordDone reads
        // through g_wire_size at the moment the block completes.
        vx::sim::uart::set_tx_sink(UART_ID1, [&](uint8_t b) {
            wire.bytes.push_back(b);
            wire.at.push_back(vx::sim::now());
            wire_size = wire.bytes.size();
        });
    }
    DMA_ForceStartStream(DMA1_STREAM_4, block, 1000, RecordDone, reinterpret_cast<void *>(uintptr_t{4}), 1);
    Tick ch = LineOf(UART_ID1).char_ticks;
    Run(ch * 1020);
    EXPECT_TRUE(wire.bytes == data);
    ASSERT_EQ(g_done.size(), 1u);
    EXPECT_EQ(g_done[0].who, 4u);
    EXPECT_EQ(g_done[0].result, DMA_CB_DONE);
    // The block ended when its last byte entered the FIFO, not at once.
    EXPECT_GE(g_done[0].wire_bytes, 1000u - UART_FIFO_DEPTH - 1);
    // The lower bound leaves room for a full FIFO and one byte in the shift register; this upper
    // one demands that at least one byte was still on its way.
    EXPECT_LT(g_done[0].wire_bytes, 1000u);
    // The FIFO never ran dry: the line carried the block back to back.
    for (size_t i = 1; i < wire.at.size(); i++)
        ASSERT_EQ(wire.at[i] - wire.at[i - 1], ch) << "byte " << i;
    EXPECT_EQ(DMA->ChEnReg_L & (1u << DMA1_STREAM_4), 0u);
    __wrap_free(block);
}

// The debug channel's piece: DMA into the FIFO with the receive cache on; the
// end of the piece arrives as transmit events, the DMA result is not forwarded.
TEST_F(DmaTest, DebugUartPieceEndsWithTransmitEvents) {
    Wire wire;
    Tap(UART_ID0, wire);
    Uart_BaseInit(UART_ID0, 1500000, 1, 8, UART_PARITY_NONE, UART_STOP_BIT1, RecordUartEvent);
    Uart_EnableRxIrq(UART_ID0);
    ASSERT_EQ(Uart_DMATxInit(UART_ID0, DMA1_STREAM_2, 0), 0);
    std::vector<uint8_t> piece = Pattern(2048, 12);
    uint8_t *block = RamCopy(piece);
    Uart_DMATx(UART_ID0, DMA1_STREAM_2, block, 2048);
    Tick ch = LineOf(UART_ID0).char_ticks;
    // After 1000 character times more than half of the 2048 bytes are still to go, so neither
    // event is due. The next 1100 bring the total to 2100, enough for the whole piece with 52 to
    // spare.
    Run(ch * 1000);
    EXPECT_TRUE(g_uart_events.empty()) << "nothing before the piece is nearly out";
    Run(ch * 1100);
    EXPECT_TRUE(wire.bytes == piece);
    EXPECT_EQ(g_uart_events, std::vector<int>({UART_CB_TX_BUFFER_DONE, UART_CB_TX_ALL_DONE}));
    __wrap_free(block);
}

TEST_F(DmaTest, ReceiveFifoIntoRamThenTheRestTimesOut) {
    Uart_BaseInit(UART_ID2, 115200, 0, 8, UART_PARITY_NONE, UART_STOP_BIT1, RecordUartEvent);
    ASSERT_EQ(Uart_DMARxInit(UART_ID2, DMA1_STREAM_5, 0), 0);
    // Zeroed and longer than the 20-byte block, so buf[20] shows whether the stream wrote past its
    // end.
    auto *buf = static_cast<uint8_t *>(__wrap_zalloc(32));
    Uart_DMARx(UART_ID2, DMA1_STREAM_5, buf, 20);
    std::vector<uint8_t> in = Pattern(23, 13);
    Send(UART_ID2, in);
    Tick ch = LineOf(UART_ID2).char_ticks;
    Run(ch * 23);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 20), std::vector<uint8_t>(in.begin(), in.begin() + 20));
    EXPECT_EQ(buf[20], 0);
    EXPECT_EQ(g_uart_events, std::vector<int>({DMA_CB_DONE}));
    // Three bytes stay in the FIFO below the DMA trigger and time out.
    EXPECT_EQ(UART2->RFL, 3u);
    // Five idle character times are enough for the time-out; the callback then empties the FIFO
    // into g_rest, which must hold bytes 20 to 22.
    Run(ch * 5);
    EXPECT_EQ(g_uart_events, std::vector<int>({DMA_CB_DONE, UART_CB_RX_TIMEOUT}));
    EXPECT_EQ(g_rest, std::vector<uint8_t>(in.begin() + 20, in.end()));
    Uart_DeInit(UART_ID2);
    __wrap_free(buf);
}

TEST_F(DmaTest, ConfiguringARunningOrPendingStreamIsRefused) {
    Uart_BaseInit(UART_ID3, 115200, 0, 8, UART_PARITY_NONE, UART_STOP_BIT1, nullptr);
    ASSERT_EQ(Uart_DMARxInit(UART_ID3, DMA1_STREAM_6, 0), 0);
    uint8_t *buf = static_cast<uint8_t *>(__wrap_zalloc(8));
    // Nothing arrives: the stream waits, enabled.
    DMA_ForceStartStream(DMA1_STREAM_6, buf, 8, RecordDone, nullptr, 1);
    auto &regs = DMA->STREAM[DMA1_STREAM_6];
    // Copies taken before the call, while regs reads the live registers: a refusal must leave all
    // four as they were.
    uint32_t sar = regs.SAR_L, dar = regs.DAR_L, ctl = regs.CTL_L, cfg = regs.CFG_L;
    DMA_InitTypeDef config;
    DMA_BaseConfig(&config);
    // Describes a transmit on UART 1, not the UART 3 reception the stream was set up for. The same
    // settings are refused twice and accepted at the end, so the answer depends on the stream's
    // state.
    config.DMA_Peripheral = DMA_HS_UART1_TX;
    config.DMA_PeripheralBaseAddr = 0x40015000u;
    config.DMA_MemoryBaseAddr = 0x20010000u;
    config.DMA_Priority = 96;
    EXPECT_EQ(DMA_ConfigStream(DMA1_STREAM_6, &config), -1);
    EXPECT_EQ(static_cast<uint32_t>(regs.SAR_L), sar);
    EXPECT_EQ(static_cast<uint32_t>(regs.DAR_L), dar);
    EXPECT_EQ(static_cast<uint32_t>(regs.CTL_L), ctl);
    EXPECT_EQ(static_cast<uint32_t>(regs.CFG_L), cfg);

    // Completed, but its interrupt not yet taken: still refused.
    // (The receive trigger is 8 and each request moves one byte: 15 bytes fill 8.)
    __disable_irq();
    // The eighth byte raises the first request, which leaves seven in the FIFO; each further byte
    // raises one more, so byte 15 completes the block and the sixteenth is spare.
    Send(UART_ID3, Pattern(16));
    Run(LineOf(UART_ID3).char_ticks * 17);
    // The enable bit has already dropped, so the second refusal rests on the pending interrupt,
    // not on a running channel.
    EXPECT_EQ(DMA->ChEnReg_L & (1u << DMA1_STREAM_6), 0u);
    EXPECT_EQ(DMA_ConfigStream(DMA1_STREAM_6, &config), -1);
    __enable_irq();
    // One tick lets the pending interrupt be taken, which runs RecordDone and frees the stream for
    // a new configuration.
    Run(1);
    ASSERT_EQ(g_done.size(), 1u);
    EXPECT_EQ(DMA_ConfigStream(DMA1_STREAM_6, &config), 0);
    Uart_DeInit(UART_ID3);
}

// Streams are started as 3, 0, 1, 7 with interrupts masked, so no callback can run before the last
// start. The expected order is 1, 3, then 0: successes by stream number, then the failure,
// whatever the start order. Stream 7 asked for no interrupt and is seen only through its cleared
// enable bit.
TEST_F(DmaTest, CompletionsInStreamOrderBeforeErrorsAndNoCallbackWithoutIrq) {
    struct Start {
        uint8_t stream;
        uint8_t uart;
        bool bad_address;
        bool need_irq;
    } starts[] = {
        {DMA1_STREAM_3, UART_ID1, false, true},
        {DMA1_STREAM_0, UART_ID3, true, true}, // not RAM: an error
        {DMA1_STREAM_1, UART_ID2, false, true},
        {DMA1_STREAM_7, UART_ID0, false, false},
    };
    uint8_t *data = RamCopy(Pattern(8, 14));
    for (const Start &s : starts) {
        Uart_BaseInit(s.uart, 1500000, 0, 8, UART_PARITY_NONE, UART_STOP_BIT1, nullptr);
        ASSERT_EQ(Uart_DMATxInit(s.uart, s.stream, 0), 0);
    }
    __disable_irq();
    for (const Start &s : starts) {
        const void *from = s.bad_address ? reinterpret_cast<const void *>(uintptr_t{0x10000000}) : data;
        DMA_ForceStartStream(s.stream, from, 8, RecordDone, reinterpret_cast<void *>(uintptr_t{s.stream}),
                             s.need_irq);
    }
    __enable_irq();
    Run(vx::sim::kTicksPerMs);
    ASSERT_EQ(g_done.size(), 3u);
    EXPECT_EQ(g_done[0].who, 1u);
    EXPECT_EQ(g_done[0].result, DMA_CB_DONE);
    EXPECT_EQ(g_done[1].who, 3u);
    EXPECT_EQ(g_done[1].result, DMA_CB_DONE);
    EXPECT_EQ(g_done[2].who, 0u);
    EXPECT_EQ(g_done[2].result, DMA_CB_ERROR);
    EXPECT_EQ(DMA->ChEnReg_L & 0xFFu, 0u); // stream 7 finished too, silently
    EXPECT_EQ(DMA->StatusInt_L, 0u);
    __wrap_free(data);
}

TEST_F(DmaTest, TakeOnceAndStopOutOfRange) {
    void *first = DMA_TakeStream(DMA1_STREAM_2);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(DMA_TakeStream(DMA1_STREAM_2), nullptr);
    EXPECT_NE(DMA_TakeStream(DMA1_STREAM_3), nullptr);
    EXPECT_EQ(DMA_TakeStream(8), nullptr);

    Uart_BaseInit(UART_ID3, 115200, 0, 8, UART_PARITY_NONE, UART_STOP_BIT1, nullptr);
    ASSERT_EQ(Uart_DMARxInit(UART_ID3, DMA1_STREAM_6, 0), 0);
    auto *buf = static_cast<uint8_t *>(__wrap_zalloc(4));
    DMA_ForceStartStream(DMA1_STREAM_6, buf, 4, RecordDone, nullptr, 1);
    DMA_StopStream(8); // nothing happens
    EXPECT_NE(DMA->ChEnReg_L & (1u << DMA1_STREAM_6), 0u);
    DMA_StopStream(DMA1_STREAM_6);
    EXPECT_EQ(DMA->ChEnReg_L & (1u << DMA1_STREAM_6), 0u);
    // With the receive trigger at 8, eleven bytes would fill a four-byte block, so 16 would have
    // completed it had the stream still been enabled.
    Send(UART_ID3, Pattern(16));
    Run(LineOf(UART_ID3).char_ticks * 20);
    EXPECT_TRUE(g_done.empty());
    EXPECT_EQ(buf[0], 0);
    __wrap_free(buf);
}

} // namespace
