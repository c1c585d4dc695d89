// Blocking and callback transfers against the EEPROM and sensor models: bytes
// on the wire, repeated starts, NACKs, time-outs, bad requests and bus time.
#include <string.h>

#include "i2c_fixture.h"

namespace {

using vx::sim::kTicksPerMs;
using vx::sim::kTicksPerUs;
using vx::sim::Tick;
using vx::sim::i2c::Eeprom;
using vx::sim::i2c::RegisterFile;

// Drives the I2C driver against device models and compares return values, completion notices,
// device memory and the bus counters of Line. Blocking calls return the result directly; the
// callback tests select non-blocking mode, prepare the target, start the transfer and run the
// board until it is idle. In both modes a notice carries the port and a positive error code, while
// the calls return the same code negated. A device has to be attached before it is addressed, and
// an address without one is how the tests provoke a missing acknowledge.
constexpr uint8_t kEeprom = 0x50, kSensor = 0x68, kNobody = 0x33;

TEST_F(I2cTest, EepromPageWriteReadsBackWithRepeatedStart) {
    // 4096 bytes in pages of 32 with a two-byte word address, sent high byte first.
    Eeprom rom(4096, 32, 2);
    Attach(kEeprom, &rom);
    struct Case {
        uint16_t addr;
        size_t len;
    } cases[] = {{0x0000, 1}, {0x0123, 8}, {0x0FE0, 32}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "addr " << c.addr << " len " << c.len);
        std::vector<uint8_t> msg = {uint8_t(c.addr >> 8), uint8_t(c.addr)};
        for (size_t i = 0; i < c.len; i++)
            msg.push_back(uint8_t(0xA0 + i * 7 + c.addr));
        ASSERT_EQ(I2C_BlockWrite(I2C_ID0, kEeprom, msg.data(), msg.size(), 0, nullptr, nullptr), 0);
        EXPECT_EQ(0, memcmp(&rom.mem[c.addr], msg.data() + 2, c.len));
        std::vector<uint8_t> back(c.len, 0);
        // The counters run on from earlier transfers, so only differences count. For 8 bytes the
        // read has to add 2 + 2 + 8 = 12 bytes on the bus.
        auto before = Line();
        ASSERT_EQ(I2C_BlockRead(I2C_ID0, kEeprom, msg.data(), 2, back.data(), c.len, 0, nullptr, nullptr), 0);
        vx::sim::run_for(20 * kTicksPerUs); // a read is done with its last byte; the stop follows
        EXPECT_EQ(std::vector<uint8_t>(msg.begin() + 2, msg.end()), back);
        auto after = Line();
        EXPECT_EQ(after.starts - before.starts, 2u) << "start, then a repeated start";
        EXPECT_EQ(after.stops - before.stops, 1u) << "no stop between address and data";
        EXPECT_EQ(after.bytes - before.bytes, 2 + 2 + c.len) << "two address bytes, two word address bytes";
    }
    // A plain read goes on from where the last one stopped.
    uint8_t next = 0;
    ASSERT_EQ(I2C_BlockRead(I2C_ID0, kEeprom, nullptr, 0, &next, 1, 0, nullptr, nullptr), 0);
    // The last case read up to 0x0FFF, so the device's own address has wrapped and the next byte
    // comes from 0.
    EXPECT_EQ(next, rom.mem[0x1000 % 4096]);
}

TEST_F(I2cTest, EepromPageWriteWrapsInsideItsPage) {
    Eeprom rom(256, 8, 1);
    Attach(kEeprom, &rom);
    // The first byte is the word address 6 in a page of 8. The data 1 and 2 fill cells 6 and 7,
    // then the address returns to the start of the page and 3 and 4 land in cells 0 and 1. Cell 8,
    // in the next page, keeps its 0xFF.
    const uint8_t msg[] = {0x06, 1, 2, 3, 4};
    ASSERT_EQ(I2C_BlockWrite(I2C_ID0, kEeprom, msg, sizeof msg, 0, nullptr, nullptr), 0);
    EXPECT_EQ(rom.mem[6], 1);
    EXPECT_EQ(rom.mem[7], 2);
    EXPECT_EQ(rom.mem[0], 3);
    EXPECT_EQ(rom.mem[1], 4);
    EXPECT_EQ(rom.mem[8], 0xFF);
}

TEST_F(I2cTest, SensorRegisterReadsAndWrites) {
    RegisterFile sensor;
    // Each register holds a value derived from its own number, so a read from the wrong register
    // shows up.
    for (int i = 0; i < 256; i++)
        sensor.regs[i] = uint8_t(i ^ 0x5A);
    Attach(kSensor, &sensor);
    struct Case {
        uint8_t reg;
        uint32_t len;
    } cases[] = {{0x75, 1}, {0x3B, 6}, {0xFE, 4}}; // the last wraps at 256
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "reg " << int(c.reg));
        uint8_t out[8] = {};
        unsigned starts = sensor.starts;
        ASSERT_EQ(I2C_BlockRead(I2C_ID0, kSensor, &c.reg, 1, out, c.len, 0, nullptr, nullptr), 0);
        // The cast applies the wrap at 256: from 0xFE the registers are 0xFE, 0xFF, 0x00 and 0x01,
        // while c.reg + i goes on to 0x100 as an int.
        for (uint32_t i = 0; i < c.len; i++)
            EXPECT_EQ(out[i], uint8_t((c.reg + i) ^ 0x5A)) << i;
        EXPECT_EQ(sensor.starts - starts, 2u);
    }
    const uint8_t w[] = {0x10, 0xDE, 0xAD};
    ASSERT_EQ(I2C_BlockWrite(I2C_ID0, kSensor, w, sizeof w, 0, nullptr, nullptr), 0);
    EXPECT_EQ(sensor.regs[0x10], 0xDE);
    EXPECT_EQ(sensor.regs[0x11], 0xAD);
}

TEST_F(I2cTest, SingleByteTransfersCarryTheStopAtOnce) {
    RegisterFile sensor;
    sensor.regs[0] = 0x42;
    Attach(kSensor, &sensor);
    const uint8_t reg = 0;
    auto l0 = Line();
    // This one byte is the register number, so the write stores nothing and just points the sensor
    // at register 0 for the plain read below.
    ASSERT_EQ(I2C_BlockWrite(I2C_ID0, kSensor, &reg, 1, 0, nullptr, nullptr), 0);
    auto l1 = Line();
    // Address and data make two bytes. The stop of a write is already counted when the call
    // returns; the read below needs some more time for its own.
    EXPECT_EQ(l1.bytes - l0.bytes, 2u);
    EXPECT_EQ(l1.stops - l0.stops, 1u);
    uint8_t v = 0;
    ASSERT_EQ(I2C_BlockRead(I2C_ID0, kSensor, nullptr, 0, &v, 1, 0, nullptr, nullptr), 0);
    vx::sim::run_for(20 * kTicksPerUs); // the stop follows the last byte
    auto l2 = Line();
    EXPECT_EQ(v, 0x42);
    EXPECT_EQ(l2.bytes - l1.bytes, 2u);
    EXPECT_EQ(l2.starts - l1.starts, 1u);
    EXPECT_EQ(l2.stops - l1.stops, 1u);
}

TEST_F(I2cTest, MissingAcknowledgeAborts) {
    NackAfter picky(1); // takes one byte, refuses the next
    Attach(kSensor, &picky);
    uint8_t buf[4] = {1, 2, 3, 4};
    const uint8_t reg = 0x10;
    struct Case {
        const char *what;
        uint8_t addr;
        uint8_t op;
        uint32_t len;
    } cases[] = {
        {"write to nobody", kNobody, I2C_OP_WRITE, 2},
        {"read from nobody", kNobody, I2C_OP_READ, 2},
        {"register read from nobody", kNobody, I2C_OP_READ_REG, 2},
        {"refused last data byte", kSensor, I2C_OP_WRITE, 2},
        {"refused middle data byte", kSensor, I2C_OP_WRITE, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The device counts bytes across transfers, so without this reset it would refuse the
        // first data byte in the last case.
        picky.got = 0;
        g_i2c_done.clear();
        int32_t rc = c.op == I2C_OP_WRITE
                         ? I2C_BlockWrite(I2C_ID0, c.addr, buf, c.len, 0, RecordI2c, &picky)
                         : I2C_BlockRead(I2C_ID0, c.addr, c.op == I2C_OP_READ_REG ? &reg : nullptr,
                                         c.op == I2C_OP_READ_REG ? 1 : 0, buf, c.len, 0, RecordI2c, &picky);
        EXPECT_EQ(rc, -ERROR_OPERATION_FAILED);
        // An abort must give exactly one notice, from the interrupt handler, even though the
        // blocking call also returns the error.
        ASSERT_EQ(g_i2c_done.size(), 1u);
        EXPECT_EQ(g_i2c_done[0].port, I2C_ID0);
        EXPECT_EQ(g_i2c_done[0].code, ERROR_OPERATION_FAILED);
        EXPECT_EQ(g_i2c_done[0].param, &picky);
        EXPECT_TRUE(g_i2c_done[0].in_handler);
    }
    // The bus is usable again after an abort.
    RegisterFile sensor;
    // A new address is used because the refusing device is still attached at kSensor.
    Attach(0x69, &sensor);
    EXPECT_EQ(I2C_BlockWrite(I2C_ID0, 0x69, buf, 2, 0, nullptr, nullptr), 0);
}

TEST_F(I2cTest, HungBusTimesOutAndRecovers) {
    RegisterFile sensor;
    Attach(kSensor, &sensor);
    const uint8_t w[] = {0x01, 0x02};
    // toms is the time-out in milliseconds passed to the driver, where 0 selects its default,
    // which this test fixes at 50 ms.
    struct Case {
        uint16_t toms;
        Tick expect;
    } cases[] = {{0, 50 * kTicksPerMs}, {7, 7 * kTicksPerMs}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.toms);
        // With SCL held low the clock cannot go on, so the transfer neither completes nor gets a
        // refusal, and the time-out is the one way out.
        HoldScl(true);
        g_i2c_done.clear();
        Tick t0 = Now();
        EXPECT_EQ(I2C_BlockWrite(I2C_ID0, kSensor, w, 2, c.toms, RecordI2c, nullptr), -ERROR_TIMEOUT);
        Tick took = Now() - t0;
        EXPECT_GE(took, c.expect);
        // The time-out may come late by less than 1 ms but not early.
        EXPECT_LT(took, c.expect + kTicksPerMs);
        ASSERT_EQ(g_i2c_done.size(), 1u);
        EXPECT_EQ(g_i2c_done[0].code, ERROR_TIMEOUT);
        // The clock must be released first; the write after it shows that the timed-out transfer
        // left the driver and the bus usable.
        HoldScl(false);
        EXPECT_EQ(I2C_BlockWrite(I2C_ID0, kSensor, w, 2, 0, nullptr, nullptr), 0);
        EXPECT_EQ(sensor.regs[1], 0x02);
    }
}

TEST_F(I2cTest, BadRequestsFailAtOnce) {
    RegisterFile sensor;
    Attach(kSensor, &sensor);
    uint8_t data[2] = {1, 2};
    const uint8_t reg = 0;
    // One call is enough for all cases below: the callback stays set after a request is refused.
    I2C_Prepare(I2C_ID0, kSensor, 1, RecordI2c, nullptr);
    struct Case {
        const char *what;
        uint8_t op;
        const uint8_t *reg;
        uint32_t reglen;
        uint8_t *data;
        uint32_t len;
    } cases[] = {
        {"unknown operation", 7, nullptr, 0, data, 2},
        {"write of nothing", I2C_OP_WRITE, nullptr, 0, data, 0},
        {"read into no buffer", I2C_OP_READ, nullptr, 0, nullptr, 2},
        {"register read without register", I2C_OP_READ_REG, &reg, 0, data, 2},
        {"register read of nothing", I2C_OP_READ_REG, &reg, 1, data, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_i2c_done.clear();
        auto before = Line();
        EXPECT_EQ(I2C_MasterXfer(I2C_ID0, c.op, c.reg, c.reglen, c.data, c.len, 0), -ERROR_PARAM_INVALID);
        ASSERT_EQ(g_i2c_done.size(), 1u);
        EXPECT_EQ(g_i2c_done[0].code, ERROR_PARAM_INVALID);
        // The request is refused before the bus is touched, so the notice comes from the calling
        // code and not from an interrupt. The result is also kept for I2C_WaitResult.
        EXPECT_FALSE(g_i2c_done[0].in_handler);
        int32_t r = 0;
        EXPECT_EQ(I2C_WaitResult(I2C_ID0, &r), 1);
        EXPECT_EQ(r, -ERROR_PARAM_INVALID);
        vx::sim::run_for(kTicksPerMs);
        EXPECT_EQ(Line().bytes, before.bytes) << "nothing went onto the bus";
    }
    // The blocking wrappers refuse the same way. A port number out of range has its own error
    // code, distinct from that for bad parameters.
    EXPECT_EQ(I2C_BlockWrite(I2C_ID0, kSensor, data, 0, 0, nullptr, nullptr), -ERROR_PARAM_INVALID);
    EXPECT_EQ(I2C_BlockWrite(I2C_MAX, kSensor, data, 2, 0, nullptr, nullptr), -ERROR_ID_INVALID);
    EXPECT_EQ(I2C_BlockRead(I2C_MAX, kSensor, nullptr, 0, data, 2, 0, nullptr, nullptr), -ERROR_ID_INVALID);
    EXPECT_EQ(I2C_MasterXfer(I2C_MAX, I2C_OP_WRITE, nullptr, 0, data, 2, 0), -ERROR_ID_INVALID);
}

// Write of n bytes: start, address, n bytes, stop = 2 + 9 (n + 1) SCL periods.
TEST_F(I2cTest, BusTimeFollowsTheSpeed) {
    RegisterFile sensor;
    Attach(kSensor, &sensor);
    std::vector<uint8_t> data(16, 0x55);
    struct Case {
        uint32_t speed;
        uint32_t len;
    } cases[] = {{100000, 1}, {100000, 16}, {400000, 1}, {400000, 16}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.speed << " Hz, " << c.len << " bytes");
        I2C_MasterSetup(I2C_ID0, c.speed);
        auto l = Line();
        EXPECT_EQ(l.bit_rate, c.speed);
        EXPECT_EQ(l.fast, c.speed == 400000);
        g_i2c_done.clear();
        I2C_SetNoBlock(I2C_ID0);
        I2C_Prepare(I2C_ID0, kSensor, 1, RecordI2c, nullptr);
        // Taken right before the start, so the measured time includes the register accesses that
        // set the transfer going.
        Tick t0 = Now();
        ASSERT_EQ(I2C_MasterXfer(I2C_ID0, I2C_OP_WRITE, nullptr, 0, data.data(), c.len, 0), 0);
        RunUntilIdle();
        ASSERT_EQ(g_i2c_done.size(), 1u);
        EXPECT_EQ(g_i2c_done[0].code, 0);
        // One byte at 100 kHz needs 2 + 9 x 2 = 20 periods of 480 ticks, 9600 ticks or 200 us.
        // Sixteen bytes at 400 kHz need 2 + 9 x 17 = 155 periods of 120 ticks, 18600 ticks.
        Tick expect = (2 + 9 * (c.len + 1)) * vx::sim::kTicksPerSecond / c.speed;
        // The end time was stamped in the callback, so the 480-tick steps of RunUntilIdle do not
        // blur it.
        Tick took = g_i2c_done[0].at - t0;
        EXPECT_GE(took, expect);
        // Beyond the wire only the start's register accesses: no gaps between bytes.
        EXPECT_LT(took, expect + 10 * kTicksPerUs);
    }
}

TEST_F(I2cTest, OtherSpeedKeepsTheCountsButNotHoldAndSetup) {
    I2C_MasterSetup(I2C_ID0, 400000);
    // The counts are in units of an eighth of the core clock: at 48 MHz n is 6000000 / 400000 =
    // 15. The high count is shorter by the spike filter length held in IC_FS_SPKLEN.
    uint32_t n = (SystemCoreClock / 8) / 400000;
    EXPECT_EQ(uint32_t(I2C0->IC_FS_SCL_HCNT), n - uint32_t(I2C0->IC_FS_SPKLEN));
    EXPECT_EQ(uint32_t(I2C0->IC_FS_SCL_LCNT), n);
    EXPECT_EQ(uint32_t(I2C0->IC_CON), I2C_CON_FAST);
    uint32_t ss_h = I2C0->IC_SS_SCL_HCNT, ss_l = I2C0->IC_SS_SCL_LCNT;
    // 200 kHz is neither of the two standard speeds. The fast mode and both pairs of counts stay
    // as the 400 kHz setup left them, and just the hold and setup times are computed anew: at 48
    // MHz n2 is 30, and 30 / 4 gives 7.
    I2C_MasterSetup(I2C_ID0, 200000);
    EXPECT_EQ(uint32_t(I2C0->IC_CON), I2C_CON_FAST);
    EXPECT_EQ(uint32_t(I2C0->IC_FS_SCL_HCNT), n - uint32_t(I2C0->IC_FS_SPKLEN));
    EXPECT_EQ(uint32_t(I2C0->IC_FS_SCL_LCNT), n);
    EXPECT_EQ(uint32_t(I2C0->IC_SS_SCL_HCNT), ss_h);
    EXPECT_EQ(uint32_t(I2C0->IC_SS_SCL_LCNT), ss_l);
    uint32_t n2 = (SystemCoreClock / 8) / 200000;
    EXPECT_EQ(uint32_t(I2C0->IC_SDA_HOLD), n2 / 4);
    EXPECT_EQ(uint32_t(I2C0->IC_SDA_SETUP), n2 / 4);
    // Whatever the speed, the controller has to be enabled again when the setup returns.
    EXPECT_EQ(uint32_t(I2C0->IC_ENABLE_STATUS), 1u);
}

TEST_F(I2cTest, TenBitAddressing) {
    RegisterFile sensor;
    sensor.regs[0x20] = 0x99;
    Attach(0x2A5, &sensor, true);
    I2C_SetNoBlock(I2C_ID0);
    // The third argument is the address length in bytes: 2 selects ten-bit addressing, where the
    // other tests pass 1. The target register is written by this call already, before a transfer
    // starts.
    I2C_Prepare(I2C_ID0, 0x2A5, 2, RecordI2c, nullptr);
    EXPECT_EQ(uint32_t(I2C0->IC_TAR), 0x2A5u | I2C_TAR_10BIT);
    const uint8_t reg = 0x20;
    uint8_t v = 0;
    ASSERT_EQ(I2C_MasterXfer(I2C_ID0, I2C_OP_READ_REG, &reg, 1, &v, 1, 0), 0);
    RunUntilIdle();
    ASSERT_EQ(g_i2c_done.size(), 1u);
    EXPECT_EQ(g_i2c_done[0].code, 0);
    EXPECT_EQ(v, 0x99);
    // Seven bits of the same address reach nobody.
    EXPECT_EQ(I2C_BlockWrite(I2C_ID0, 0x25, &reg, 1, 0, nullptr, nullptr), -ERROR_OPERATION_FAILED);
}

TEST_F(I2cTest, CallbackModeAndReplacedTransfer) {
    // Each cell holds its own address, so the bytes read tell where the read began.
    Eeprom rom(256, 16, 1);
    for (int i = 0; i < 256; i++)
        rom.mem[i] = uint8_t(i);
    Attach(kEeprom, &rom);
    int tag1 = 1, tag2 = 2;
    std::vector<uint8_t> big(200), small(3);
    const uint8_t at = 0x40;
    I2C_SetNoBlock(I2C_ID0);
    I2C_Prepare(I2C_ID0, kEeprom, 1, RecordI2c, &tag1);
    // 200 bytes take 2 + 9 x 201 = 1811 SCL periods, about 18 ms at 100 kHz. The 500 us run below
    // cover just 50 of them, so the read is still going when it is replaced.
    ASSERT_EQ(I2C_MasterXfer(I2C_ID0, I2C_OP_READ, nullptr, 0, big.data(), big.size(), 0), 0);
    int32_t r;
    EXPECT_EQ(I2C_WaitResult(I2C_ID0, &r), 0);
    vx::sim::run_for(500 * kTicksPerUs); // partway
    ASSERT_TRUE(g_i2c_done.empty());
    // Preparing the next transfer must not redirect the notice of the running one: tag1 still gets
    // the abort, tag2 belongs to the read that follows.
    I2C_Prepare(I2C_ID0, kEeprom, 1, RecordI2c, &tag2);
    // The running read is abandoned with code 6 to its own callback.
    ASSERT_EQ(I2C_MasterXfer(I2C_ID0, I2C_OP_READ_REG, &at, 1, small.data(), small.size(), 0), 0);
    ASSERT_EQ(g_i2c_done.size(), 1u);
    EXPECT_EQ(g_i2c_done[0].code, ERROR_OPERATION_FAILED);
    EXPECT_EQ(g_i2c_done[0].param, &tag1);
    // The abort is reported from within the I2C_MasterXfer call that replaces the read, so it does
    // not come from a handler.
    EXPECT_FALSE(g_i2c_done[0].in_handler);
    RunUntilIdle();
    ASSERT_EQ(g_i2c_done.size(), 2u);
    EXPECT_EQ(g_i2c_done[1].code, 0);
    EXPECT_EQ(g_i2c_done[1].param, &tag2);
    EXPECT_TRUE(g_i2c_done[1].in_handler);
    EXPECT_EQ(small, (std::vector<uint8_t>{0x40, 0x41, 0x42}));
    EXPECT_EQ(I2C_WaitResult(I2C_ID0, &r), 1);
    EXPECT_EQ(r, 0);
}

} // namespace

namespace {

TEST_F(I2cTest, EepromIgnoresItsAddressDuringTheWriteCycle) {
    Eeprom rom(256, 16, 1);
    // For this long after the stop of a write the model does not acknowledge its address, so a
    // read in that time fails like one to an empty address.
    rom.write_cycle = 5 * kTicksPerMs;
    Attach(kEeprom, &rom);
    const uint8_t w[] = {0x00, 0x11};
    ASSERT_EQ(I2C_BlockWrite(I2C_ID0, kEeprom, w, sizeof w, 0, nullptr, nullptr), 0);
    vx::sim::run_for(50 * kTicksPerUs); // past the stop that starts the cycle
    uint8_t v = 0;
    // The first byte of w serves as the word address here, so the read targets the cell just
    // written.
    EXPECT_EQ(I2C_BlockRead(I2C_ID0, kEeprom, w, 1, &v, 1, 0, nullptr, nullptr), -ERROR_OPERATION_FAILED);
    vx::sim::run_for(5 * kTicksPerMs);
    EXPECT_EQ(I2C_BlockRead(I2C_ID0, kEeprom, w, 1, &v, 1, 0, nullptr, nullptr), 0);
    EXPECT_EQ(v, 0x11);
}

// From a handler below the controller's priority the blocking calls poll.
constexpr int32_t kSpareLine = 28;
// Starts at 1, which is neither success nor a negative error, so a handler that did not run cannot
// pass for a good result. The handler captures nothing and reports through globals.
int32_t g_irq_result = 1;
uint8_t g_irq_data[3];

TEST_F(I2cTest, BlockingCallFromAnInterruptHandlerPolls) {
    RegisterFile sensor;
    sensor.regs[7] = 0x77;
    sensor.regs[8] = 0x88;
    sensor.regs[9] = 0x99;
    Attach(kSensor, &sensor);
    ISR_SetHandler(
        kSpareLine,
        [](int32_t line, void *) {
            const uint8_t reg = 7;
            g_irq_result = I2C_BlockRead(I2C_ID0, kSensor, &reg, 1, g_irq_data, 3, 0, RecordI2c, nullptr);
            // The lock is taken only after the read, because RecordI2c takes it as well when the
            // read completes. The handler then lowers the line that called it.
            std::lock_guard g(vx::sim::board_lock());
            vx::sim::set_line(line, false);
        },
        nullptr);
    // On a Cortex-M a larger number means less urgent, so the controller's interrupt can cut in
    // while this handler waits for its read.
    ISR_SetPriority(kSpareLine, 7);
    ISR_OnOff(kSpareLine, 1);
    {
        std::lock_guard g(vx::sim::board_lock());
        vx::sim::set_line(kSpareLine, true);
    }
    // The register read has 6 bytes on the bus with two starts and a stop, 57 periods or 0.57 ms
    // at 100 kHz, so 2 ms are enough for the handler to finish.
    vx::sim::run_for(2 * kTicksPerMs);
    EXPECT_EQ(g_irq_result, 0);
    EXPECT_EQ(g_irq_data[0], 0x77);
    EXPECT_EQ(g_irq_data[2], 0x99);
    ASSERT_EQ(g_i2c_done.size(), 1u);
    EXPECT_EQ(g_i2c_done[0].code, 0);
}

} // namespace
