// Blocking transfers from a task sleep on the completion semaphore while the
// bus works, so lower-priority tasks run meanwhile; results match the polled
// ones.
#include "core_task.h"
#include "i2c_fixture.h"

namespace {

using vx::sim::i2c::Eeprom;

// Checks that blocking I2C calls made in a task give up the processor until the transfer ends. A
// spinner task raises this counter while the test's task talks to an EEPROM model; the counter
// must have moved by the time the call returns, and it is volatile because both tasks use it.
// Refused, timed-out and non-blocking transfers follow, and RecordI2c gathers their completions.
volatile uint32_t g_spins = 0;

TEST_F(I2cTaskTest, BlockingCallsSleepUntilCompletion) {
    RunInTask([] {
        Eeprom rom(256, 16, 1);
        Attach(0x50, &rom);
        ASSERT_NE(Task_Create(
                      [](void *) {
                          for (;;) {
                              g_spins = g_spins + 1;
                              Task_DelayUS(10);
                          }
                      },
                      nullptr, 2048, 1, "spinner"),
                  nullptr);
        std::vector<uint8_t> msg = {0x20};
        for (int i = 0; i < 16; i++)
            msg.push_back(uint8_t(0xC0 + i));
        // The write of 17 bytes takes 2 + 9 x 18 = 164 SCL periods, 1.64 ms at 100 kHz, which
        // leaves the spinner time for many turns.
        uint32_t spins = g_spins;
        ASSERT_EQ(I2C_BlockWrite(I2C_ID0, 0x50, msg.data(), msg.size(), 0, RecordI2c, nullptr), 0);
        EXPECT_GT(g_spins, spins) << "the caller slept through the transfer";
        std::vector<uint8_t> back(16);
        ASSERT_EQ(
            I2C_BlockRead(I2C_ID0, 0x50, msg.data(), 1, back.data(), back.size(), 0, RecordI2c, nullptr), 0);
        EXPECT_EQ(back, std::vector<uint8_t>(msg.begin() + 1, msg.end()));
        EXPECT_EQ(I2C_BlockWrite(I2C_ID0, 0x51, msg.data(), 2, 0, RecordI2c, nullptr),
                  -ERROR_OPERATION_FAILED);
        HoldScl(true);
        EXPECT_EQ(I2C_BlockRead(I2C_ID0, 0x50, nullptr, 0, back.data(), 1, 3, RecordI2c, nullptr),
                  -ERROR_TIMEOUT);
        HoldScl(false);
        // A non-blocking transfer between blocking ones leaves no stale wake-up behind.
        I2C_SetNoBlock(I2C_ID0);
        I2C_Prepare(I2C_ID0, 0x50, 1, RecordI2c, nullptr);
        ASSERT_EQ(I2C_MasterXfer(I2C_ID0, I2C_OP_READ, nullptr, 0, back.data(), 4, 0), 0);
        back.assign(16, 0);
        ASSERT_EQ(I2C_BlockRead(I2C_ID0, 0x50, msg.data(), 1, back.data(), 16, 0, RecordI2c, nullptr), 0);
        EXPECT_EQ(back, std::vector<uint8_t>(msg.begin() + 1, msg.end()));
        std::lock_guard g(vx::sim::board_lock());
        EXPECT_EQ(g_i2c_done.size(), 6u);
        for (const I2cCompletion &c : g_i2c_done)
            EXPECT_TRUE(c.in_handler);
        // The model is a local of this task function and is gone before TearDown runs, so it is
        // detached while it still exists.
        vx::sim::i2c::detach_all();
    });
}

} // namespace
