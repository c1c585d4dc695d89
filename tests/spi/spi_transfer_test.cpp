// Every transfer kind on every port against a loopback and a scripted device:
// bytes out and in, lengths around the FIFO sizes, DMA chunks, the time a
// transfer takes at its bit rate, and the refusals.
#include <string.h>

#include "core_gpio.h"
#include "core_pm.h"
#include "spi_fixture.h"

namespace {

using vx::sim::Tick;
using vx::sim::spi::Loopback;
using vx::sim::spi::Scripted;

enum Kind { kPolled, kIrq, kDma };
const char *KindName(Kind k) {
    return k == kPolled ? "polled" : k == kIrq ? "interrupt" : "DMA";
}

// Opens the port at 12 MHz (general ports reach it exactly; the high-speed
// port reaches 12 MHz too) with the recorder as callback and, for DMA,
// streams 6 and 7.
void Open(uint8_t port, Kind kind, uint8_t mode = SPI_MODE_0) {
    SPI_MasterInit(port, 8, mode, 12000000, RecordCompletion, reinterpret_cast<void *>(uintptr_t{0x55}));
    if (kind == kDma) {
        SPI_DMATxInit(port, DMA1_STREAM_6, 0);
        SPI_DMARxInit(port, DMA1_STREAM_7, 0);
    }
}

TEST_F(SpiTest, EveryKindOnEveryPortLoopsBytesBack) {
    struct Case {
        Kind kind;
        std::vector<uint32_t> lengths;
    };
    const Case cases[] = {
        {kPolled, {1, 15, 16, 17, 63, 64, 300}},
        {kIrq, {1, 2, 15, 16, 17, 62, 63, 64, 65, 300}},
        {kDma, {1, 7, 8, 9, 16, 63, 64, 1000, 4080, 4081, 9000}},
    };
    const uint8_t ports[] = {HSPI_ID0, SPI_ID0, SPI_ID1, SPI_ID2};
    Loopback loop;
    for (uint8_t port : ports) {
        Attach(port, &loop);
        for (const Case &c : cases) {
            Open(port, c.kind);
            for (uint32_t len : c.lengths) {
                SCOPED_TRACE(testing::Message()
                             << "port " << int(port) << " " << KindName(c.kind) << " " << len);
                g_completions.clear();
                std::vector<uint8_t> out = Pattern(len, len + port);
                uint8_t *tx = Ram(out);
                uint8_t *rx = Ram(std::vector<uint8_t>(len, 0));
                if (c.kind == kPolled) {
                    ASSERT_EQ(SPI_BlockTransfer(port, tx, rx, len), 0);
                } else {
                    ASSERT_EQ(SPI_Transfer(port, tx, rx, len, c.kind == kDma), 0);
                    RunUntilIdle(port);
                }
                EXPECT_FALSE(SPI_IsTransferBusy(port));
                EXPECT_EQ(memcmp(rx, out.data(), len), 0);
                ASSERT_EQ(g_completions.size(), 1u);
                EXPECT_EQ(g_completions[0].port, port);
                EXPECT_EQ(g_completions[0].param, reinterpret_cast<void *>(uintptr_t{0x55}));
                EXPECT_EQ(g_completions[0].in_handler, c.kind != kPolled);
                __wrap_free(tx);
                __wrap_free(rx);
            }
        }
        Attach(port, nullptr);
    }
}

// A device that answers from a script and sees exactly what was sent, in each
// clock mode; without a receive buffer the bytes still go out.
TEST_F(SpiTest, ScriptedDeviceSeesTheBytesAndAnswers) {
    for (Kind kind : {kPolled, kIrq, kDma}) {
        for (uint8_t mode : {SPI_MODE_0, SPI_MODE_1, SPI_MODE_2, SPI_MODE_3}) {
            for (uint8_t port : {HSPI_ID0, SPI_ID1}) {
                SCOPED_TRACE(testing::Message()
                             << KindName(kind) << " mode " << int(mode) << " port " << int(port));
                Scripted dev;
                std::vector<uint8_t> out = Pattern(40, mode), answer = Pattern(30, 100 + mode);
                dev.replies.assign(answer.begin(), answer.end());
                Attach(port, &dev);
                Open(port, kind, mode);
                EXPECT_EQ(LineOf(port).mode, mode);
                uint8_t *tx = Ram(out);
                uint8_t *rx = Ram(std::vector<uint8_t>(40, 0));
                if (kind == kPolled) {
                    ASSERT_EQ(SPI_BlockTransfer(port, tx, rx, 40), 0);
                } else {
                    ASSERT_EQ(SPI_Transfer(port, tx, rx, 40, kind == kDma), 0);
                    RunUntilIdle(port);
                }
                EXPECT_EQ(dev.received, out);
                std::vector<uint8_t> expect = answer;
                expect.resize(40, 0xFF); // the device idles high once its script ends
                EXPECT_EQ(std::vector<uint8_t>(rx, rx + 40), expect);

                // Transmit only: nothing to store, the device still gets every byte.
                dev.received.clear();
                if (kind == kPolled)
                    ASSERT_EQ(SPI_BlockTransfer(port, tx, nullptr, 40), 0);
                else {
                    ASSERT_EQ(SPI_Transfer(port, tx, nullptr, 40, kind == kDma), 0);
                    RunUntilIdle(port);
                }
                EXPECT_EQ(dev.received, out);
                Attach(port, nullptr);
                __wrap_free(tx);
                __wrap_free(rx);
            }
        }
    }
}

TEST_F(SpiTest, DeviceIsSelectedOnlyWhileItsChipSelectIsLow) {
    Scripted dev;
    dev.replies = {0x11, 0x22};
    const int cs = SPI1_CS_PIN;
    vx::sim::pins::Owner owner;
    {
        std::lock_guard g(vx::sim::board_lock());
        owner = vx::sim::pins::attach("test cs");
        vx::sim::pins::drive(owner, cs, vx::sim::pins::Drive::High);
    }
    Attach(SPI_ID1, &dev, cs);
    Open(SPI_ID1, kPolled);
    uint8_t tx[2] = {1, 2}, rx[2] = {};
    ASSERT_EQ(SPI_BlockTransfer(SPI_ID1, tx, rx, 2), 0);
    EXPECT_TRUE(dev.received.empty());
    EXPECT_EQ(rx[0], 0xFF);
    EXPECT_EQ(rx[1], 0xFF);
    {
        std::lock_guard g(vx::sim::board_lock());
        vx::sim::pins::drive(owner, cs, vx::sim::pins::Drive::Low);
    }
    ASSERT_EQ(SPI_BlockTransfer(SPI_ID1, tx, rx, 2), 0);
    EXPECT_EQ(dev.received, std::vector<uint8_t>({1, 2}));
    EXPECT_EQ(rx[0], 0x11);
    EXPECT_EQ(rx[1], 0x22);
    EXPECT_EQ(dev.selections, 1u);
}

// The port's own chip-select pin, once its function select gives it to the
// port, selects a device for each transfer and idles high; in the GPIO
// function the GPIO drives it and the port leaves it alone.
TEST_F(SpiTest, HardwareChipSelectFramesEachTransferWhileThePinIsThePorts) {
    struct Case {
        uint8_t port;
        int cs;
        uint32_t function;
        Kind kind;
    } cases[] = {{SPI_ID2, SPI2_CS_PIN, SPI2_PIN_FUNCTION, kPolled},
                 {SPI_ID2, SPI2_CS_PIN, SPI2_PIN_FUNCTION, kDma},
                 {SPI_ID1, SPI1_CS_PIN, SPI1_PIN_FUNCTION, kPolled},
                 {HSPI_ID0, HSPI_CS_PIN, HSPI_PIN_FUNCTION, kPolled}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "port " << int(c.port) << " " << KindName(c.kind));
        Scripted dev;
        dev.idle = 0x5A;
        GPIO_Config(c.cs, 0, 1);
        Attach(c.port, &dev, c.cs);
        Open(c.port, c.kind);
        uint8_t *tx = Ram(Pattern(40));
        uint8_t *rx = Ram(std::vector<uint8_t>(40, 0));
        auto transfer = [&] {
            if (c.kind == kPolled) {
                ASSERT_EQ(SPI_BlockTransfer(c.port, tx, rx, 40), 0);
            } else {
                ASSERT_EQ(SPI_Transfer(c.port, tx, rx, 40, 1), 0);
                RunUntilIdle(c.port);
            }
        };
        auto level = [&] {
            std::lock_guard g(vx::sim::board_lock());
            return vx::sim::pins::level(c.cs);
        };
        transfer(); // GPIO function, driven high: nobody selected
        EXPECT_TRUE(dev.received.empty());
        EXPECT_EQ(rx[39], 0xFF);

        GPIO_Iomux(c.cs, c.function);
        EXPECT_TRUE(level());
        transfer();
        transfer();
        EXPECT_EQ(dev.selections, 2u);
        EXPECT_EQ(dev.received.size(), 80u);
        EXPECT_EQ(rx[39], 0x5A);
        EXPECT_TRUE(level());

        GPIO_Iomux(c.cs, GPIO_ALT_GPIO); // back to the GPIO, which drives low
        GPIO_Output(c.cs, 0);
        EXPECT_FALSE(level());
        GPIO_Output(c.cs, 1);
        Attach(c.port, nullptr);
        __wrap_free(tx);
        __wrap_free(rx);
    }
}

// A command then a read: the command's answer is discarded, 0xFF clocks the
// read, on both kinds of port and on the polled path and the interrupt path
// (the latter needs a task, see the task tests).
TEST_F(SpiTest, CommandThenReadSendsFillBytes) {
    for (uint8_t port : {HSPI_ID0, SPI_ID2}) {
        Scripted dev;
        dev.replies = {0x00, 0xEF, 0x40, 0x18};
        Attach(port, &dev);
        Open(port, kPolled);
        const uint8_t cmd[1] = {0x9F};
        uint8_t id[3] = {};
        ASSERT_EQ(SPI_FlashBlockTransfer(port, cmd, 1, id, 3), 0);
        EXPECT_EQ(dev.received, std::vector<uint8_t>({0x9F, 0xFF, 0xFF, 0xFF}));
        EXPECT_EQ(id[0], 0xEF);
        EXPECT_EQ(id[1], 0x40);
        EXPECT_EQ(id[2], 0x18);
        Attach(port, nullptr);
    }
}

// Reached speeds and the model's bit rate, from the dividers.
TEST_F(SpiTest, SpeedsFollowTheDividers) {
    struct Case {
        uint8_t port;
        uint32_t asked, reached;
    } cases[] = {
        {SPI_ID0, 100000000, 24000000}, // above SystemCoreClock / 4: divider 2
        {SPI_ID0, 48000000, 24000000},  // divider 1 is odd: 2
        {SPI_ID1, 20000000, 12000000},  // 2.4 rounds up to 3, odd goes to 4
        {SPI_ID1, 10000000, 8000000},   // 4.8 -> 5 -> 6
        {SPI_ID2, 1000000, 1000000},     {SPI_ID2, 400000, 400000},
        {SPI_ID2, 0, 48000000 / 0xFFFE}, // no speed: the slowest divider, not a division by zero
        {HSPI_ID0, 48000000, 48000000},  // (192 / 48) / 2 = 2
        {HSPI_ID0, 25000000, 32000000},  // 7 / 2 = 3
        {HSPI_ID0, 200000000, 96000000}, // divider 0 would divide by zero: 1
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "port " << int(c.port) << " asked " << c.asked);
        SPI_MasterInit(c.port, 8, SPI_MODE_0, c.asked, nullptr, nullptr);
        EXPECT_EQ(SPI_GetSpeed(c.port), c.reached);
        EXPECT_EQ(LineOf(c.port).bit_rate, c.reached);
    }
}

TEST_F(SpiTest, NewConfigChangesSpeedAndModeOnlyWhenIdleAndDifferent) {
    Loopback loop;
    Attach(SPI_ID1, &loop);
    SPI_MasterInit(SPI_ID1, 8, SPI_MODE_1, 4000000, nullptr, nullptr);
    SPI_SetNewConfig(SPI_ID1, 4000000, SPI_MODE_KEEP);
    EXPECT_EQ(LineOf(SPI_ID1).mode, 1u);
    EXPECT_EQ(SPI_GetSpeed(SPI_ID1), 4000000u);
    SPI_SetNewConfig(SPI_ID1, 2000000, SPI_MODE_KEEP);
    EXPECT_EQ(SPI_GetSpeed(SPI_ID1), 2000000u);
    EXPECT_EQ(LineOf(SPI_ID1).mode, 1u);
    SPI_SetNewConfig(SPI_ID1, 2000000, SPI_MODE_3);
    EXPECT_EQ(LineOf(SPI_ID1).mode, 3u);

    uint8_t *buf = Ram(Pattern(100));
    ASSERT_EQ(SPI_Transfer(SPI_ID1, buf, buf, 100, 0), 0);
    SPI_SetNewConfig(SPI_ID1, 8000000, SPI_MODE_0); // busy: ignored
    EXPECT_EQ(SPI_GetSpeed(SPI_ID1), 2000000u);
    EXPECT_EQ(LineOf(SPI_ID1).mode, 3u);
    RunUntilIdle(SPI_ID1);
    __wrap_free(buf);
}

// Virtual time of a transfer: frames back to back at the bit rate, plus the
// driver's own register work (a preemption point each).
TEST_F(SpiTest, TransfersTakeTheirBitTime) {
    struct Case {
        uint8_t port;
        Kind kind;
        uint32_t speed, len;
    } cases[] = {
        {SPI_ID0, kIrq, 1000000, 100},  {SPI_ID1, kDma, 1000000, 500},   {SPI_ID2, kIrq, 400000, 50},
        {HSPI_ID0, kIrq, 2000000, 200}, {HSPI_ID0, kDma, 8000000, 5000}, {SPI_ID2, kDma, 12000000, 4081},
    };
    Loopback loop;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "port " << int(c.port) << " " << KindName(c.kind) << " " << c.speed);
        Attach(c.port, &loop);
        SPI_MasterInit(c.port, 8, SPI_MODE_0, c.speed, RecordCompletion, nullptr);
        ASSERT_EQ(SPI_GetSpeed(c.port), c.speed);
        if (c.kind == kDma) {
            SPI_DMATxInit(c.port, DMA1_STREAM_4, 0);
            SPI_DMARxInit(c.port, DMA1_STREAM_5, 0);
        }
        g_completions.clear();
        uint8_t *buf = Ram(Pattern(c.len));
        uint64_t frames = LineOf(c.port).frames;
        Tick start = Now();
        ASSERT_EQ(SPI_Transfer(c.port, buf, buf, c.len, c.kind == kDma), 0);
        RunUntilIdle(c.port);
        ASSERT_EQ(g_completions.size(), 1u);
        Tick wire = Tick{c.len} * 8 * vx::sim::kTicksPerSecond / c.speed;
        Tick took = g_completions[0].at - start;
        EXPECT_GE(took, wire);
        EXPECT_LE(took, wire + wire / 20 + 100 * vx::sim::kTicksPerUs) << "took " << took << " for " << wire;
        EXPECT_EQ(LineOf(c.port).frames - frames, c.len);
        Attach(c.port, nullptr);
        __wrap_free(buf);
    }
}

// An interrupt-driven transfer whose interrupt is served once on time and
// then held off (PRIMASK) while the bus runs on: the port stops when the
// transmit FIFO runs dry and the transfer ends whole once the handler runs,
// with nothing lost to a full receive FIFO.
TEST_F(SpiTest, LateInterruptLosesNoByte) {
    struct Case {
        uint8_t port;
        uint64_t served_by; // frames shifted once the first handler has run
        uint32_t depth;
    } cases[] = {{SPI_ID1, 12, SPI_FIFO_DEPTH}, {HSPI_ID0, 40, HSPI_FIFO_DEPTH}};
    Loopback loop;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "port " << int(c.port));
        Attach(c.port, &loop);
        Open(c.port, kIrq);
        g_completions.clear();
        std::vector<uint8_t> out = Pattern(300, c.port);
        uint8_t *tx = Ram(out);
        uint8_t *rx = Ram(std::vector<uint8_t>(out.size(), 0));
        uint64_t frames = LineOf(c.port).frames;
        Tick frame = 8 * vx::sim::kTicksPerSecond / SPI_GetSpeed(c.port);
        ASSERT_EQ(SPI_Transfer(c.port, tx, rx, out.size(), 0), 0);
        while (LineOf(c.port).frames - frames < c.served_by)
            vx::sim::run_for(frame);
        __disable_irq();
        vx::sim::run_for(2 * c.depth * frame);
        __enable_irq();
        RunUntilIdle(c.port);
        EXPECT_FALSE(SPI_IsTransferBusy(c.port));
        EXPECT_EQ(memcmp(rx, out.data(), out.size()), 0);
        EXPECT_EQ(g_completions.size(), 1u);
        EXPECT_EQ(LineOf(c.port).frames - frames, out.size());
        SPI_TransferStop(c.port);
        Attach(c.port, nullptr);
        __wrap_free(tx);
        __wrap_free(rx);
    }
}

// The DMA runs in chunks of at most 4,080 bytes; longer runs go 4,000 at a time.
TEST_F(SpiTest, DmaChunks) {
    struct Case {
        uint32_t len, first, last;
    } cases[] = {{4080, 4080, 4080}, {4081, 4000, 81}, {8081, 4000, 81}, {8160, 4000, 4160 - 4000}};
    Loopback loop;
    Attach(SPI_ID0, &loop);
    Open(SPI_ID0, kDma);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        uint8_t *buf = Ram(Pattern(c.len));
        std::vector<uint8_t> copy(buf, buf + c.len);
        ASSERT_EQ(SPI_Transfer(SPI_ID0, buf, buf, c.len, 1), 0);
        EXPECT_EQ(DMA->STREAM[DMA1_STREAM_7].CTL_H & DMA_CTL_BLOCK_TS_Msk, c.first);
        RunUntilIdle(SPI_ID0);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + c.len), copy);
        EXPECT_EQ(DMA->STREAM[DMA1_STREAM_7].CTL_H & DMA_CTL_BLOCK_TS_Msk, c.last);
        __wrap_free(buf);
    }
}

// Transmit-only DMA ends on the transmit stream, yet every byte leaves the wire.
TEST_F(SpiTest, TransmitOnlyDmaKeepsTheLastBytes) {
    for (uint8_t port : {HSPI_ID0, SPI_ID1}) {
        Scripted dev;
        Attach(port, &dev);
        Open(port, kDma);
        SPI_SetTxOnlyFlag(port, 1);
        std::vector<uint8_t> out = Pattern(5000, port);
        uint8_t *tx = Ram(out);
        g_completions.clear();
        ASSERT_EQ(SPI_Transfer(port, tx, nullptr, 5000, 1), 0);
        RunUntilIdle(port);
        ASSERT_EQ(g_completions.size(), 1u);
        EXPECT_EQ(dev.received, out);
        SPI_SetTxOnlyFlag(port, 0);
        Attach(port, nullptr);
        __wrap_free(tx);
    }
}

TEST_F(SpiTest, StopAbortsWithoutCallback) {
    Loopback loop;
    Attach(SPI_ID2, &loop);
    SPI_MasterInit(SPI_ID2, 8, SPI_MODE_0, 1000000, RecordCompletion, nullptr);
    uint8_t *buf = Ram(Pattern(200));
    ASSERT_EQ(SPI_Transfer(SPI_ID2, buf, buf, 200, 0), 0);
    vx::sim::run_for(50 * vx::sim::kTicksPerUs);
    SPI_TransferStop(SPI_ID2);
    EXPECT_FALSE(SPI_IsTransferBusy(SPI_ID2));
    vx::sim::run_for(5 * vx::sim::kTicksPerMs);
    EXPECT_TRUE(g_completions.empty());
    EXPECT_EQ(SPI2->RXFLR, 0u);
    // The port works again afterwards.
    ASSERT_EQ(SPI_BlockTransfer(SPI_ID2, buf, buf, 3), 0);
    EXPECT_EQ(g_completions.size(), 1u);
    __wrap_free(buf);
}

// A running transfer keeps the chip awake; SPI0 clears bit 24 of the system
// control register on open, transfer and stop.
TEST_F(SpiTest, RunFlagAndSpi0ControlBit) {
    Loopback loop;
    Attach(SPI_ID0, &loop);
    SYSCTRL->PHER_CTRL = SYSCTRL_PHER_CTRL_SPI0_SLV | 1u;
    SPI_MasterInit(SPI_ID0, 8, SPI_MODE_0, 1000000, nullptr, nullptr);
    EXPECT_EQ(SYSCTRL->PHER_CTRL, 1u);
    uint8_t *buf = Ram(Pattern(64));
    for (int step = 0; step < 2; step++) {
        SYSCTRL->PHER_CTRL = SYSCTRL_PHER_CTRL_SPI0_SLV;
        ASSERT_EQ(SPI_Transfer(SPI_ID0, buf, buf, 64, 0), 0);
        EXPECT_EQ(SYSCTRL->PHER_CTRL, 0u);
        EXPECT_EQ(PM_Sleep(), -ERROR_DEVICE_BUSY);
        SYSCTRL->PHER_CTRL = SYSCTRL_PHER_CTRL_SPI0_SLV;
        if (step == 0)
            SPI_TransferStop(SPI_ID0);
        else
            RunUntilIdle(SPI_ID0);
        EXPECT_EQ(SYSCTRL->PHER_CTRL, 0u);
    }
    __wrap_free(buf);
}

TEST_F(SpiTest, RefusesBadPortsBusyPortsAndMissingData) {
    uint8_t buf[4] = {};
    // SPI_ID3 is listed but never driven; anything above does not exist.
    SPI_MasterInit(SPI_ID3, 8, SPI_MODE_0, 1000000, nullptr, nullptr);
    SPI_MasterInit(200, 8, SPI_MODE_0, 1000000, nullptr, nullptr);
    for (uint8_t port : {uint8_t{SPI_ID3}, uint8_t{SPI_MAX}, uint8_t{200}}) {
        SCOPED_TRACE(int(port));
        EXPECT_EQ(SPI_Transfer(port, buf, buf, 4, 0), -ERROR_ID_INVALID);
        EXPECT_EQ(SPI_BlockTransfer(port, buf, buf, 4), -ERROR_ID_INVALID);
        EXPECT_EQ(SPI_FlashBlockTransfer(port, buf, 1, buf, 3), -ERROR_ID_INVALID);
        EXPECT_EQ(SPI_IsTransferBusy(port), 0);
        EXPECT_EQ(SPI_GetSpeed(port), 0u);
        SPI_TransferStop(port);
        SPI_SetNewConfig(port, 1, 0);
    }
    // A port that was never opened.
    EXPECT_EQ(SPI_Transfer(SPI_ID2, buf, buf, 4, 0), -ERROR_ID_INVALID);
    EXPECT_EQ(SPI_BlockTransfer(SPI_ID2, buf, buf, 4), -ERROR_ID_INVALID);

    Loopback loop;
    Attach(SPI_ID1, &loop);
    SPI_MasterInit(SPI_ID1, 8, SPI_MODE_0, 1000000, RecordCompletion, nullptr);
    EXPECT_EQ(SPI_Transfer(SPI_ID1, nullptr, buf, 4, 0), -ERROR_PARAM_INVALID);
    EXPECT_EQ(SPI_BlockTransfer(SPI_ID1, nullptr, nullptr, 4), -ERROR_PARAM_INVALID);
    EXPECT_EQ(SPI_Transfer(SPI_ID1, buf, buf, 4, 1), -ERROR_PARAM_INVALID); // no streams assigned
    uint8_t *big = Ram(Pattern(64));
    ASSERT_EQ(SPI_Transfer(SPI_ID1, big, big, 64, 0), 0);
    EXPECT_EQ(SPI_Transfer(SPI_ID1, buf, buf, 4, 0), -ERROR_DEVICE_BUSY);
    RunUntilIdle(SPI_ID1);
    EXPECT_EQ(g_completions.size(), 1u);
    // Nothing to clock completes at once.
    EXPECT_EQ(SPI_Transfer(SPI_ID1, buf, buf, 0, 0), 0);
    EXPECT_FALSE(SPI_IsTransferBusy(SPI_ID1));
    EXPECT_EQ(g_completions.size(), 2u);
    EXPECT_EQ(SPI_BlockTransfer(SPI_ID1, buf, buf, 0), 0);
    __wrap_free(big);
}

} // namespace
