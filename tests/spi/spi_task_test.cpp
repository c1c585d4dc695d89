// Blocking transfers from a task: the polling threshold, waits on the port's
// semaphore (interrupt and DMA), command-then-read through a heap buffer, a
// wait that times out, and a blocking transfer after a non-blocking one.
#include <string.h>

#include "core_task.h"
#include "core_timer.h"
#include "spi_fixture.h"

namespace {

using vx::sim::Tick;
using vx::sim::spi::Loopback;
using vx::sim::spi::Scripted;

// Up to UseDMAValue bytes (Speed / 800,000) are polled in the caller, one
// more waits for the interrupt or the DMA.
TEST_F(SpiTaskTest, ThresholdSplitsPolledFromWaited) {
    RunInTask([] {
        struct Case {
            uint8_t port;
            uint32_t speed, reached;
            bool dma;
            uint32_t limit;
        } cases[] = {
            {SPI_ID1, 2000000, 2000000, false, 2},     {SPI_ID2, 20000000, 12000000, true, 15},
            {HSPI_ID0, 20000000, 24000000, false, 30}, {HSPI_ID0, 20000000, 24000000, true, 30},
            {SPI_ID0, 400000, 400000, false, 0},
        };
        Loopback loop;
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << "port " << int(c.port) << " at " << c.speed);
            Attach(c.port, &loop);
            SPI_MasterInit(c.port, 8, SPI_MODE_0, c.speed, RecordCompletion, nullptr);
            ASSERT_EQ(SPI_GetSpeed(c.port), c.reached);
            if (c.dma) {
                SPI_DMATxInit(c.port, DMA1_STREAM_6, 0);
                SPI_DMARxInit(c.port, DMA1_STREAM_7, 0);
            }
            for (uint32_t len : {c.limit, c.limit + 1, c.limit + 100}) {
                if (len == 0) continue;
                SCOPED_TRACE(len);
                std::vector<uint8_t> out = Pattern(len, len);
                uint8_t *tx = Ram(out);
                uint8_t *rx = Ram(std::vector<uint8_t>(len, 0));
                g_completions.clear();
                ASSERT_EQ(SPI_BlockTransfer(c.port, tx, rx, len), 0);
                EXPECT_FALSE(SPI_IsTransferBusy(c.port));
                EXPECT_EQ(memcmp(rx, out.data(), len), 0);
                ASSERT_EQ(g_completions.size(), 1u);
                EXPECT_EQ(g_completions[0].in_handler, len > c.limit);
                if (c.dma && len > c.limit) {
                    EXPECT_EQ(DMA->STREAM[DMA1_STREAM_7].CTL_H & DMA_CTL_BLOCK_TS_Msk, len);
                }
                __wrap_free(tx);
                __wrap_free(rx);
            }
            Attach(c.port, nullptr);
        }
    });
}

// A non-blocking completion gives nothing to the semaphore, so the next
// blocking transfer still waits for its own end.
TEST_F(SpiTaskTest, BlockingAfterNonBlockingWaitsForItsOwnEnd) {
    RunInTask([] {
        Loopback loop;
        Attach(SPI_ID1, &loop);
        SPI_MasterInit(SPI_ID1, 8, SPI_MODE_3, 1000000, RecordCompletion, nullptr);
        uint8_t *first = Ram(Pattern(40, 1));
        SPI_SetNoBlock(SPI_ID1);
        ASSERT_EQ(SPI_Transfer(SPI_ID1, first, first, 40, 0), 0);
        while (SPI_IsTransferBusy(SPI_ID1))
            Task_DelayMS(1);
        ASSERT_EQ(g_completions.size(), 1u);
        std::vector<uint8_t> out = Pattern(300, 2);
        uint8_t *tx = Ram(out);
        uint8_t *rx = Ram(std::vector<uint8_t>(300, 0));
        Tick start = Now();
        ASSERT_EQ(SPI_BlockTransfer(SPI_ID1, tx, rx, 300), 0);
        EXPECT_GE(Now() - start, Tick{300} * 8 * vx::sim::kTicksPerUs);
        EXPECT_EQ(memcmp(rx, out.data(), 300), 0);
        EXPECT_EQ(g_completions.size(), 2u);
    });
}

// No transmit buffer: the receive buffer's bytes go out and are replaced by
// the answer; a command then a read through the heap buffer, on both paths.
TEST_F(SpiTaskTest, WaitedTransfersWithScriptedDevice) {
    RunInTask([] {
        for (bool dma : {false, true}) {
            for (uint8_t port : {HSPI_ID0, SPI_ID2}) {
                SCOPED_TRACE(testing::Message() << "port " << int(port) << (dma ? " DMA" : " interrupt"));
                Scripted dev;
                Attach(port, &dev);
                SPI_MasterInit(port, 8, SPI_MODE_0, 1000000, nullptr, nullptr);
                if (dma) {
                    SPI_DMATxInit(port, DMA1_STREAM_4, 0);
                    SPI_DMARxInit(port, DMA1_STREAM_5, 0);
                }
                std::vector<uint8_t> mine = Pattern(70, 3), answer = Pattern(70, 4);
                dev.replies.assign(answer.begin(), answer.end());
                uint8_t *buf = Ram(mine);
                ASSERT_EQ(SPI_BlockTransfer(port, nullptr, buf, 70), 0);
                EXPECT_EQ(dev.received, mine);
                EXPECT_EQ(std::vector<uint8_t>(buf, buf + 70), answer);

                dev.received.clear();
                dev.replies = {0x00, 0x00, 0x00, 0x00, 0xC2, 0x20, 0x16, 0x55};
                const uint8_t cmd[4] = {0x03, 0x01, 0x02, 0x03};
                uint8_t data[4] = {};
                uint32_t free_before = 0, free_after = 0, tmp = 0;
                OS_MemInfo(&tmp, &free_before, &tmp);
                ASSERT_EQ(SPI_FlashBlockTransfer(port, cmd, 4, data, 4), 0);
                OS_MemInfo(&tmp, &free_after, &tmp);
                EXPECT_EQ(free_after, free_before) << "the heap buffer goes back";
                EXPECT_EQ(dev.received,
                          std::vector<uint8_t>({0x03, 0x01, 0x02, 0x03, 0xFF, 0xFF, 0xFF, 0xFF}));
                EXPECT_EQ(std::vector<uint8_t>(data, data + 4),
                          std::vector<uint8_t>({0xC2, 0x20, 0x16, 0x55}));
                Attach(port, nullptr);
                __wrap_free(buf);
            }
        }
    });
}

// Buffers on a task's stack: on the virtual board task stacks sit outside
// board RAM, where the DMA cannot reach, so the transfer goes by interrupt.
TEST_F(SpiTaskTest, BuffersTheDmaCannotReachGoByInterrupt) {
    RunInTask([] {
        Loopback loop;
        Attach(SPI_ID0, &loop);
        SPI_MasterInit(SPI_ID0, 8, SPI_MODE_0, 4000000, RecordCompletion, nullptr);
        SPI_DMATxInit(SPI_ID0, DMA1_STREAM_6, 0);
        SPI_DMARxInit(SPI_ID0, DMA1_STREAM_7, 0);
        uint8_t tx[100], rx[100] = {};
        for (int i = 0; i < 100; i++)
            tx[i] = static_cast<uint8_t>(i * 7);
        ASSERT_EQ(SPI_BlockTransfer(SPI_ID0, tx, rx, 100), 0);
        EXPECT_EQ(memcmp(tx, rx, 100), 0);
        EXPECT_EQ(g_completions.size(), 1u);
        EXPECT_EQ(DMA->RawErr_L, 0u);
    });
}

// A clock that stops mid-transfer (slave enable dropped behind the driver's
// back): the wait ends after its limit, the transfer is stopped, no callback.
TEST_F(SpiTaskTest, StalledTransferTimesOut) {
    RunInTask([] {
        Loopback loop;
        Attach(SPI_ID1, &loop);
        SPI_MasterInit(SPI_ID1, 8, SPI_MODE_0, 1000000, RecordCompletion, nullptr);
        Timer_t *stall = Timer_Create(
            [](void *, void *) -> int32_t {
                SPI1->SER = 0;
                return 0;
            },
            nullptr, nullptr);
        Timer_StartUS(stall, 100, 0);
        uint8_t *buf = Ram(Pattern(200));
        Tick start = Now();
        EXPECT_EQ(SPI_BlockTransfer(SPI_ID1, buf, buf, 200), -1);
        // 100 + 200 * 1000 / 125,000 = 101 kernel ticks of 10 ms.
        Tick waited = Now() - start;
        EXPECT_GE(waited, 101 * 10 * vx::sim::kTicksPerMs);
        EXPECT_LT(waited, 103 * 10 * vx::sim::kTicksPerMs);
        EXPECT_FALSE(SPI_IsTransferBusy(SPI_ID1));
        EXPECT_TRUE(g_completions.empty());
        // The port works again.
        ASSERT_EQ(SPI_BlockTransfer(SPI_ID1, buf, buf, 100), 0);
        EXPECT_EQ(g_completions.size(), 1u);
    });
}

} // namespace
