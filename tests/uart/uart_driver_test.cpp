// The UART driver over the model: transmit events and ordering, the receive
// cache and its signals, cache sizes, line errors, and the two fault decisions
// (a transmit cache that cannot grow reports it; closing never frees twice).
#include <string.h>

#include "uart_fixture.h"

namespace {

using vx::sim::Tick;
constexpr uint8_t kUart = UART_ID1;

std::vector<int> g_events;
int32_t RecordEvent(void *pData, void *pParam) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pData), kUart);
    g_events.push_back(static_cast<int>(reinterpret_cast<intptr_t>(pParam)));
    return 0;
}

class UartDriver : public UartBoardTest {
  protected:
    void SetUp() override {
        UartBoardTest::SetUp();
        g_events.clear();
        Tap(kUart, wire_);
    }
    void Open(uint32_t baud = 115200, uint8_t cache = 1) {
        Uart_BaseInit(kUart, baud, cache, 8, UART_PARITY_NONE, UART_STOP_BIT1, RecordEvent);
    }
    // Runs until the wire has carried `n` bytes and one more character time.
    void RunUntilSent(size_t n) {
        Tick ch = LineOf(kUart).char_ticks;
        for (int i = 0; wire_.bytes.size() < n && i < 1000000; i++)
            Run(ch);
        Run(2 * ch);
    }
    int Count(int event) const {
        return static_cast<int>(std::count(g_events.begin(), g_events.end(), event));
    }
    Wire wire_;
};

TEST_F(UartDriver, ShortWriteRaisesOneAllDone) {
    Open();
    std::vector<uint8_t> data = {'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(Uart_BufferTx(kUart, data.data(), 5), 0);
    RunUntilSent(5);
    Run(LineOf(kUart).char_ticks * 20);
    EXPECT_EQ(wire_.bytes, data);
    EXPECT_EQ(g_events, std::vector<int>({UART_CB_TX_ALL_DONE}));
}

TEST_F(UartDriver, LongWriteRaisesBufferDoneThenAllDoneAndKeepsOrder) {
    Open(1500000);
    std::vector<uint8_t> first = Pattern(3000, 3), later = Pattern(700, 4);
    EXPECT_EQ(Uart_BufferTx(kUart, first.data(), 3000), 1);
    Run(LineOf(kUart).char_ticks * 100);
    EXPECT_EQ(Uart_BufferTx(kUart, later.data(), 700), 0); // queued behind the transmission in progress
    RunUntilSent(3700);
    Run(LineOf(kUart).char_ticks * 40);
    std::vector<uint8_t> want = first;
    want.insert(want.end(), later.begin(), later.end());
    ASSERT_EQ(wire_.bytes.size(), want.size());
    EXPECT_TRUE(wire_.bytes == want);
    EXPECT_EQ(g_events, std::vector<int>({UART_CB_TX_BUFFER_DONE, UART_CB_TX_ALL_DONE}));
    // Back to back: the line never idles between the two batches.
    for (size_t i = 1; i < wire_.at.size(); i++)
        ASSERT_EQ(wire_.at[i] - wire_.at[i - 1], LineOf(kUart).char_ticks) << "byte " << i;
}

TEST_F(UartDriver, ReceiveCacheSignalsFullOnceAboveTheSizeAndTimesOutOnAPause) {
    Open(1500000);
    Uart_EnableRxIrq(kUart);
    std::vector<uint8_t> in = Pattern(1500, 5);
    Send(kUart, in);
    Tick ch = LineOf(kUart).char_ticks;
    // Up to 1024 bytes cached: no signal yet.
    Run(ch * 1020);
    EXPECT_EQ(Count(UART_CB_RX_BUFFER_FULL), 0);
    EXPECT_LE(Uart_RxBufferRead(kUart, nullptr, 0), 1024u);
    Run(ch * 480);
    EXPECT_GE(Count(UART_CB_RX_BUFFER_FULL), 1);
    EXPECT_EQ(Count(UART_CB_RX_TIMEOUT), 0);
    Run(ch * 8); // the pause
    EXPECT_EQ(g_events.back(), UART_CB_RX_TIMEOUT);
    // Asking the size removes nothing; reading returns the stream in order.
    EXPECT_EQ(Uart_RxBufferRead(kUart, nullptr, 0), 1500u);
    EXPECT_EQ(Uart_RxBufferRead(kUart, nullptr, 0), 1500u);
    std::vector<uint8_t> got(2000);
    EXPECT_EQ(Uart_RxBufferRead(kUart, got.data(), 1000), 1000u);
    EXPECT_EQ(Uart_RxBufferRead(kUart, got.data() + 1000, 1000), 500u);
    got.resize(1500);
    EXPECT_TRUE(got == in);
    EXPECT_EQ(Uart_RxBufferRead(kUart, nullptr, 0), 0u);
}

TEST_F(UartDriver, ReceiveCacheSizeFollowsTheBaudRate) {
    struct Case {
        uint32_t baud;
        uint32_t cache;
    } cases[] = {{1500000, 8192}, {115200, 2048}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.baud);
        Uart_DeInit(kUart);
        uint32_t before, after, freeb, maxb;
        OS_MemInfo(&before, &freeb, &maxb);
        Open(c.baud);
        OS_MemInfo(&after, &freeb, &maxb);
        EXPECT_GE(after - before, c.cache);
        EXPECT_LT(after - before, c.cache + 64);
    }
}

// Without the cache the callback takes the bytes from the FIFO itself.
std::vector<uint8_t> g_taken;
int32_t TakeFromFifo(void *pData, void *pParam) {
    RecordEvent(pData, pParam);
    while (UART1->LSR & UART_LSR_DR)
        g_taken.push_back(static_cast<uint8_t>(UART1->RBR_THR_DLL));
    return 0;
}

TEST_F(UartDriver, WithoutTheCacheReadsReturnNothingAndDataIsAnnounced) {
    Uart_BaseInit(kUart, 115200, 0, 8, UART_PARITY_NONE, UART_STOP_BIT1, TakeFromFifo);
    Uart_EnableRxIrq(kUart);
    std::vector<uint8_t> in = Pattern(8);
    Send(kUart, in);
    Run(LineOf(kUart).char_ticks * 9);
    EXPECT_EQ(Uart_RxBufferRead(kUart, nullptr, 0), 0u);
    uint8_t buf[8];
    EXPECT_EQ(Uart_RxBufferRead(kUart, buf, sizeof buf), 0u);
    EXPECT_EQ(g_events, std::vector<int>({UART_CB_RX_NEW}));
    EXPECT_TRUE(g_taken == in);
}

TEST_F(UartDriver, LineErrorIsReportedAndKept) {
    Open();
    Uart_EnableRxIrq(kUart);
    {
        std::lock_guard g(vx::sim::board_lock());
        vx::sim::uart::rx_send_frame(kUart, 0x33, vx::sim::uart::kFramingError);
    }
    Send(kUart, {0x44});
    Run(LineOf(kUart).char_ticks * 10);
    EXPECT_EQ(Count(UART_CB_ERROR), 1);
    EXPECT_EQ(Uart_GetLastError(kUart) & UART_LSR_FE, UART_LSR_FE);
    uint8_t buf[4];
    EXPECT_EQ(Uart_RxBufferRead(kUart, buf, sizeof buf), 2u); // reception goes on
    EXPECT_EQ(buf[1], 0x44);
}

// A paste queued all at once while the CPU runs 300 character times of script
// charged in one go: the receive interrupts are taken within the stretch, so
// the driver serves the FIFO at the line rate and no byte is lost to an overrun.
TEST_F(UartDriver, PasteMetLateReachesTheCacheWhole) {
    Open(1500000);
    Uart_EnableRxIrq(kUart);
    std::vector<uint8_t> in = Pattern(200, 6);
    Send(kUart, in);
    Tick ch = LineOf(kUart).char_ticks;
    sim_cpu_cycles(static_cast<uint32_t>(300 * ch * (SYSTEM_CORE_CLOCK_RESET / vx::sim::kTicksPerSecond)));
    Run(ch * 400);
    std::vector<uint8_t> got(256);
    got.resize(Uart_RxBufferRead(kUart, got.data(), 256));
    EXPECT_TRUE(got == in) << got.size() << " bytes";
    EXPECT_EQ(Uart_GetLastError(kUart) & UART_LSR_OE, 0u);
    EXPECT_EQ(Count(UART_CB_ERROR), 0);
}

TEST_F(UartDriver, TransmitCacheThatCannotGrowReportsIt) {
    Open(1500000);
    // Fill the transmit path, then take the rest of the heap.
    std::vector<uint8_t> first = Pattern(3000, 6);
    EXPECT_EQ(Uart_BufferTx(kUart, first.data(), 3000), 1);
    std::vector<void *> hog;
    for (uint32_t size = 1u << 18; size >= 16; size /= 2)
        while (void *p = __wrap_malloc(size))
            hog.push_back(p);
    std::vector<uint8_t> big = Pattern(4096, 7);
    EXPECT_EQ(Uart_BufferTx(kUart, big.data(), big.size()), -ERROR_NO_MEMORY);
    for (void *p : hog)
        __wrap_free(p);
    RunUntilSent(3000);
    Run(LineOf(kUart).char_ticks * 40);
    EXPECT_TRUE(wire_.bytes == first); // what was queued before still went out
    EXPECT_EQ(g_events.back(), UART_CB_TX_ALL_DONE);
}

TEST_F(UartDriver, CloseDuringTransmissionFreesEverythingOnce) {
    uint32_t base, freeb, maxb;
    OS_MemInfo(&base, &freeb, &maxb);
    Open(1500000);
    std::vector<uint8_t> data = Pattern(5000, 8);
    EXPECT_EQ(Uart_BufferTx(kUart, data.data(), 5000), 1);
    EXPECT_EQ(Uart_BufferTx(kUart, data.data(), 100), 0);
    Run(LineOf(kUart).char_ticks * 50);
    Uart_DeInit(kUart);
    Uart_DeInit(kUart); // a second close finds nothing to free
    uint32_t now;
    OS_MemInfo(&now, &freeb, &maxb);
    EXPECT_EQ(now, base);
    size_t sent = wire_.bytes.size();
    Run(LineOf(kUart).char_ticks * 100);
    EXPECT_LE(wire_.bytes.size(), sent + 17) << "only the FIFO drains after the close";
}

TEST_F(UartDriver, BlockTxWritesEveryByteWithoutInterrupts) {
    Open();
    std::vector<uint8_t> data = Pattern(40, 9);
    Uart_BlockTx(kUart, data.data(), data.size());
    EXPECT_FALSE(Uart_IsTSREmpty(kUart));
    RunUntilSent(40);
    EXPECT_TRUE(wire_.bytes == data);
    EXPECT_TRUE(Uart_IsTSREmpty(kUart));
    EXPECT_TRUE(g_events.empty());
}

} // namespace
