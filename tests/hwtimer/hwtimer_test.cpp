// Hardware timers on the virtual board, in virtual time: PWM counts and pulse
// counting in the timer block, and the operation queue driving and sampling
// pins through the GPIO model and the pin net.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "core_gpio.h"
#include "core_heap.h"
#include "core_hwtimer.h"
#include "core_irq.h"
#include "core_tick.h"
#include "pinnet.h"
#include "sim/board.h"
#include "zk8810.h"

// Runs one hardware timer of the simulated board through its PWM modes and its operation queue,
// and checks registers, pin edges and completion notices against virtual time. A queue test builds
// commands with Op, Delay and CaptureSet, loads them through Queue, starts the timer and then
// moves the clock on with RunUs. A pin watcher collects output edges in edges_, Ext drives inputs
// from outside, and notices land in done_. Sampled levels and capture times are written back into
// the commands, so they are read from the timer's own array after the run.
extern "C" void SystemInit(void);

namespace {

using vx::sim::pins::Drive;

constexpr uint8_t kTimer = HW_TIMER2;
constexpr uint32_t kOut = HAL_GPIO_21;
constexpr uint32_t kIn = HAL_GPIO_22;
constexpr uint32_t kFlag = HAL_GPIO_23;

// One level change of kOut. The time is taken inside the watcher, so it is that of the change
// itself and does not depend on how far a test moves the clock in one go.
struct Edge {
    vx::sim::Tick at;
    bool level;
};

struct Done {
    // One entry for each notice in order of arrival: 0 for a queue that finished, a negative error
    // code for one that was aborted. Tests compare the whole vector, so an extra notice fails as
    // surely as a missing one.
    std::vector<intptr_t> results;
    uint32_t active = 0; // exception number the last notice ran in
};

// The result arrives in pData as an integer cast to a pointer, so it is cast back and must not be
// dereferenced. ISR_CheckIn has to be read during the call, as it tells which exception is running
// at that moment.
int32_t RecordDone(void *pData, void *pParam) {
    auto *d = static_cast<Done *>(pParam);
    d->results.push_back(reinterpret_cast<intptr_t>(pData));
    d->active = ISR_CheckIn();
    return 0;
}

OPQueue_CmdStruct Op(uint8_t op, uint8_t pin = 0, uint8_t level = 0, uint8_t pull = 0) {
    OPQueue_CmdStruct c{};
    c.Operation = op;
    c.PinOrDelay = pin;
    c.uArg.IOArg.Level = level;
    c.uArg.IOArg.PullMode = pull;
    return c;
}

// The wait is us microseconds plus ticks timer ticks, at 48 ticks per microsecond: Delay(op, 2, 7)
// asks for 2 x 48 + 7 = 103 ticks. The extra ticks travel in PinOrDelay, which holds the pin in
// other commands.
OPQueue_CmdStruct Delay(uint8_t op, uint16_t us, uint8_t ticks = 0) {
    OPQueue_CmdStruct c{};
    c.Operation = op;
    c.uArg.Time = us;
    c.PinOrDelay = ticks;
    return c;
}

// max_ticks limits the whole capture and is in timer ticks, not microseconds: 48000 is 1 ms.
OPQueue_CmdStruct CaptureSet(uint8_t pin, uint8_t mode, uint32_t max_ticks) {
    OPQueue_CmdStruct c{};
    c.Operation = OP_QUEUE_CMD_CAPTURE_SET;
    c.PinOrDelay = pin;
    c.uArg.ExitArg.ExtiMode = mode;
    c.uParam.MaxCnt = max_ticks;
    return c;
}

// A new fixture object is built for each test, so edges_ and done_ start empty. A test that runs
// several queues and counts edges has to clear edges_ in between.
class HwTimerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vx::sim::board_init({});
        SystemInit(); // vector table in RAM, interrupts on
        SystemCoreClockUpdate();
        OS_HeapInit(__os_heap_start, SRAM_HEAP_SIZE);
        GPIO_GlobalInit(nullptr);
        // The lock is taken only after the driver calls above, since register accesses are made
        // without it. The pin functions are called with it held.
        std::lock_guard g(vx::sim::board_lock());
        ext_ = vx::sim::pins::attach("test");
        vx::sim::pins::watch(kOut, [this](int, bool level) { edges_.push_back({vx::sim::now(), level}); });
    }

    // An edge's interrupt is taken at the next step of the clock.
    void Ext(int pin, Drive d) {
        {
            std::lock_guard g(vx::sim::board_lock());
            vx::sim::pins::drive(ext_, pin, d);
            // Read under the same lock as the drive, so ext_at_ is the tick of the pin change and
            // not that of the interrupt that follows it.
            ext_at_ = vx::sim::now();
        }
        RunTicks(1);
    }
    static bool Level(int pin) {
        std::lock_guard g(vx::sim::board_lock());
        return vx::sim::pins::level(pin);
    }
    static void RunTicks(uint64_t t) { vx::sim::run_for(t); }
    static void RunUs(uint64_t us) { RunTicks(us * vx::sim::kTicksPerUs); }

    // Loads the queue without starting it; a repeat of 0 means endless. The capacity is exactly
    // the number of commands, so none is dropped. cmds is often a temporary that is gone before
    // the queue runs, which is why results are read through HWTimer_GetOperationQueue.
    void Queue(uint32_t repeat, const std::vector<OPQueue_CmdStruct> &cmds) {
        HWTimer_InitOperationQueue(kTimer, static_cast<uint32_t>(cmds.size()), repeat, RecordDone, &done_);
        for (const auto &c : cmds)
            HWTimer_AddOperation(kTimer, &c);
    }

    vx::sim::pins::Owner ext_ = -1;
    vx::sim::Tick ext_at_ = 0; // when Ext last changed a pin
    std::vector<Edge> edges_;
    Done done_;
};

TEST(HwTimerLines, LinesMapBothWays) {
    // Ids 0 to 3 have consecutive lines from 9, but 4 and 5 sit at 21 and 22, so a line cannot be
    // computed as the id plus a constant.
    const struct {
        uint8_t id;
        int32_t line;
    } cases[] = {{0, 9}, {1, 10}, {2, 11}, {3, 12}, {4, 21}, {5, 22}};
    for (const auto &c : cases) {
        EXPECT_EQ(HWTimer_GetIrqLine(c.id), static_cast<uint32_t>(c.line));
        EXPECT_EQ(HWTimer_GetIDFromIrqline(c.line), c.id);
    }
    EXPECT_EQ(HWTimer_GetIDFromIrqline(39), -ERROR_PARAM_INVALID); // the board timers' own
}

TEST_F(HwTimerTest, PwmCountsFromFrequencyAndDuty) {
    // The timer counts at 48 MHz and duty is in thousandths: 1000 Hz gives 48000 counts, which a
    // duty of 250 splits into 12000 high and 36000 low. At 1 Hz and 998 the product is 48000000 x
    // 998, about 4.8 x 10^10. At 12 MHz a period has just 4 counts, and the duty of 900 gives way
    // to 2 and 2.
    const struct {
        uint32_t freq;
        uint16_t duty;
        uint32_t high, low;
    } cases[] = {
        {1000, 500, 24000, 24000}, {1000, 250, 12000, 36000}, {1000, 0, 1, 48000}, // counts below 1 become 1
        {1, 998, 47904000, 96000}, // N x Duty needs more than 32 bits
        {24000000, 100, 1, 1},     // fixed even splits
        {12000000, 900, 2, 2},     {6000000, 500, 4, 4},      {7000000, 500, 3, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.freq);
        HWTimer_SetPWM(kTimer, c.freq, c.duty, 0);
        // The high count goes to TIM_ReloadCount and the low count to LoadCount, each less one
        // because a loaded value of n lasts n + 1 ticks.
        EXPECT_EQ(TIMM0->TIM_ReloadCount[kTimer], c.high - 1);
        EXPECT_EQ(TIMM0->TIM[kTimer].LoadCount, c.low - 1);
        EXPECT_EQ(TIMM0->TIM[kTimer].ControlReg,
                  TIM_CONTROL_ENABLE | TIM_CONTROL_USER_MODE | TIM_CONTROL_INT_MASK | TIM_CONTROL_PWM);
    }
}

TEST_F(HwTimerTest, PwmOutOfRangeChangesNothing) {
    HWTimer_SetPWM(kTimer, 1000, 500, 0);
    // These sit at the edges of the accepted range: duty 998 still works in the test above,
    // 24000000 Hz is the highest frequency, and 0 Hz has no period. After each refusal the
    // registers must still hold 24000 - 1 from the first call.
    const struct {
        uint32_t freq;
        uint16_t duty;
    } cases[] = {{1000, 999}, {1000, 1000}, {24000001, 500}, {0, 500}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.freq);
        HWTimer_SetPWM(kTimer, c.freq, c.duty, 0);
        EXPECT_EQ(TIMM0->TIM_ReloadCount[kTimer], 23999u);
        EXPECT_EQ(TIMM0->TIM[kTimer].LoadCount, 23999u);
    }
}

TEST_F(HwTimerTest, OnePulseRunsOnePeriodWithoutInterrupts) {
    HWTimer_StartPWM(kTimer, 0, 100, 1);
    EXPECT_EQ(TIMM0->TIM_ReloadCount[kTimer], 0u); // a count of 0 becomes 1
    EXPECT_EQ(TIMM0->TIM[kTimer].LoadCount, 99u);
    EXPECT_EQ(TIMM0->TIM[kTimer].ControlReg, TIM_CONTROL_ENABLE | TIM_CONTROL_USER_MODE |
                                                 TIM_CONTROL_INT_MASK | TIM_CONTROL_PWM |
                                                 TIM_CONTROL_ONE_PULSE);
    // The period is 1 + 100 = 101 ticks, so 200 ticks pass the end of the first period but not of
    // a second one. With the interrupt masked, the timer itself has to clear its enable bit.
    RunTicks(200);
    EXPECT_FALSE(TIMM0->TIM[kTimer].ControlReg & TIM_CONTROL_ENABLE);
}

TEST_F(HwTimerTest, PwmWithPulseCountStopsAfterThatManyPeriods) {
    constexpr uint64_t kPeriod = 4800; // 10 kHz
    HWTimer_SetPWM(kTimer, 10000, 300, 10);
    // A PWM that counts its pulses is not a running operation queue, so the queue reads as done
    // while the timer is still working.
    EXPECT_EQ(HWTimer_CheckOperationQueueDone(kTimer), 1);
    // This stops at 9.5 periods, 45600 ticks, inside the tenth pulse. The next step of 2402 ticks
    // ends at 48002, just past 10 x 4800.
    RunTicks(9 * kPeriod + kPeriod / 2);
    EXPECT_TRUE(TIMM0->TIM[kTimer].ControlReg & TIM_CONTROL_ENABLE);
    RunTicks(kPeriod / 2 + 2);
    EXPECT_EQ(TIMM0->TIM[kTimer].ControlReg, 0u);
    // A new endless PWM is not cut short by the old count.
    HWTimer_SetPWM(kTimer, 10000, 300, 0);
    RunTicks(20 * kPeriod);
    EXPECT_TRUE(TIMM0->TIM[kTimer].ControlReg & TIM_CONTROL_ENABLE);
    HWTimer_Stop(kTimer);
    EXPECT_EQ(TIMM0->TIM[kTimer].ControlReg, 0u);
}

// Every bus access costs the virtual board a few ticks, so a pulse is the
// delay plus the accesses around it; differences between delays are exact.
constexpr uint64_t kBusSlack = 16 * vx::sim::kPreemptCost;

TEST_F(HwTimerTest, OnePassGivesOnePulseAndOneDoneNotice) {
    // The direction command carries the level 1, so it makes the rising edge itself and no
    // separate output command is needed before the delay.
    Queue(1, {Op(OP_QUEUE_CMD_SET_GPIO_DIR_OUT, kOut, 1), Delay(OP_QUEUE_CMD_ONE_TIME_DELAY, 10),
              Op(OP_QUEUE_CMD_GPIO_OUT, kOut, 0)});
    HWTimer_StartOperationQueue(kTimer);
    EXPECT_EQ(HWTimer_CheckOperationQueueDone(kTimer), 0);
    RunUs(100);
    ASSERT_EQ(edges_.size(), 2u);
    EXPECT_TRUE(edges_[0].level);
    EXPECT_FALSE(edges_[1].level);
    // 10 us are 480 ticks. The pulse may be longer by the cost of the bus accesses but never
    // shorter than the delay.
    EXPECT_GE(edges_[1].at - edges_[0].at, 10u * 48u);
    EXPECT_LT(edges_[1].at - edges_[0].at, 10u * 48u + kBusSlack);
    EXPECT_EQ(done_.results, std::vector<intptr_t>{0});
    EXPECT_EQ(done_.active, 16u + TIM0_2_IRQn); // from the timer's interrupt, not the caller
    EXPECT_EQ(HWTimer_CheckOperationQueueDone(kTimer), 1);
    // The starting values differ from the expected 1 and 0, so a call that wrote nothing would be
    // noticed.
    uint32_t repeat = 0, count = 9;
    HWTimer_GetResultOperationInfo(kTimer, &repeat, &count);
    EXPECT_EQ(repeat, 1u);
    EXPECT_EQ(count, 0u);

    // The array stays and may run again.
    edges_.clear();
    HWTimer_StartOperationQueue(kTimer);
    RunUs(100);
    EXPECT_EQ(edges_.size(), 2u);
    EXPECT_EQ(done_.results, (std::vector<intptr_t>{0, 0}));
}

TEST_F(HwTimerTest, DelaysAreExactToOneTick) {
    const struct {
        uint16_t us;
        uint8_t ticks;
    } cases[] = {{10, 0}, {20, 0}, {2, 7}, {0, 40}, {1000, 255}, {0, 0}};
    // Holds what remains of each pulse once the requested ticks are taken off, which is the fixed
    // cost of the commands. The values are unsigned: a pulse shorter than requested wraps to a
    // huge number and fails the checks below.
    std::vector<uint64_t> width;
    GPIO_Config(kOut, 0, 0);
    for (const auto &c : cases) {
        edges_.clear();
        // The first delay puts both edges on the same interrupt path.
        Queue(1, {Delay(OP_QUEUE_CMD_ONE_TIME_DELAY, 5), Op(OP_QUEUE_CMD_GPIO_OUT, kOut, 1),
                  Delay(OP_QUEUE_CMD_ONE_TIME_DELAY, c.us, c.ticks), Op(OP_QUEUE_CMD_GPIO_OUT, kOut, 0)});
        HWTimer_StartOperationQueue(kTimer);
        // The extra 50 us cover the leading 5 us delay and up to 255 ticks, about 5.3 us, on top
        // of c.us.
        RunUs(c.us + 50);
        ASSERT_EQ(edges_.size(), 2u) << c.us;
        width.push_back(edges_[1].at - edges_[0].at - (c.us * 48u + c.ticks));
    }
    // The last case, a delay of zero, is left out of this comparison and has its own bound below.
    for (size_t i = 0; i + 1 < width.size(); i++)
        EXPECT_EQ(width[i], width[0]) << i; // the same fixed cost whatever the delay
    EXPECT_LT(width[0], kBusSlack);
    // No delay at all is the shortest one, not a wrap of the whole counter.
    EXPECT_LE(width.back(), width[0] + vx::sim::kPreemptCost);
}

// With stop_at at 0 the pass counter does not stop the timer, because calls is raised before it is
// compared and so starts at 1.
struct Passes {
    int calls = 0;
    int stop_at = 0;
};

// For a callback command pData is the timer's id as an integer and pParam is the pointer stored in
// the command. Stopping the timer here happens in the middle of a pass, as this is the queue's
// last command still being run.
int32_t CountPass(void *pData, void *pParam) {
    auto *p = static_cast<Passes *>(pParam);
    if (++p->calls == p->stop_at) HWTimer_Stop(static_cast<uint8_t>(reinterpret_cast<uintptr_t>(pData)));
    return 0;
}

// The continuing delay sets a 10 us period, and each repeat delay waits for one more of them, so a
// pass has three phases: low, high and low, about 30 us together. The order matters to the tests
// that check a saved position: the delays are commands 0, 2 and 4, the callback is command 5. The
// Passes object must outlive the run.
std::vector<OPQueue_CmdStruct> SquareWave(Passes *passes) {
    OPQueue_CmdStruct cb = Op(OP_QUEUE_CMD_CB);
    cb.CB = CountPass;
    cb.uParam.pParam = passes;
    return {Delay(OP_QUEUE_CMD_CONTINUE_DELAY, 10), Op(OP_QUEUE_CMD_GPIO_OUT, kOut, 1),
            Op(OP_QUEUE_CMD_REPEAT_DELAY),          Op(OP_QUEUE_CMD_GPIO_OUT, kOut, 0),
            Op(OP_QUEUE_CMD_REPEAT_DELAY),          cb};
}

TEST_F(HwTimerTest, EndlessQueueRunsUntilStoppedOnAFixedPeriod) {
    GPIO_Config(kOut, 0, 0);
    Passes passes;
    Queue(0, SquareWave(&passes));
    HWTimer_StartOperationQueue(kTimer);
    // About 33 passes of 30 us fit, which gives some 66 edges, so the minimum of 40 below leaves
    // ample room.
    RunUs(1005);
    HWTimer_Stop(kTimer);
    EXPECT_TRUE(done_.results.empty());
    ASSERT_GE(edges_.size(), 40u);
    // High phases come from one running timer: no jitter at all.
    for (size_t i = 1; i < edges_.size(); i += 2)
        EXPECT_EQ(edges_[i].at - edges_[i - 1].at, 480u) << i;
    uint32_t repeat = 0, count = 0;
    HWTimer_GetResultOperationInfo(kTimer, &repeat, &count);
    // The callback is the last command of a pass, so its calls and the completed passes must
    // agree.
    EXPECT_EQ(repeat, static_cast<uint32_t>(passes.calls));
    int falls = static_cast<int>(edges_.size() / 2);
    // The saved count is one past the delay that was being waited for. An odd number of edges
    // means the pin is high, in command 2, so 3. An even number means command 4, so 5, unless the
    // callback has already followed the last fall; then the next pass waits in command 0, so 1.
    uint32_t expect = edges_.size() % 2 ? 3u : (passes.calls == falls ? 1u : 5u);
    EXPECT_EQ(count, expect);
    size_t n = edges_.size();
    RunUs(200);
    EXPECT_EQ(edges_.size(), n); // stopped for good
    EXPECT_EQ(HWTimer_CheckOperationQueueDone(kTimer), 1);
}

TEST_F(HwTimerTest, StopInsideAPassSavesWhereItWas) {
    GPIO_Config(kOut, 0, 0);
    Passes passes;
    passes.stop_at = 5;
    Queue(0, SquareWave(&passes));
    HWTimer_StartOperationQueue(kTimer);
    RunUs(1000);
    EXPECT_EQ(passes.calls, 5);
    uint32_t repeat = 0, count = 0;
    HWTimer_GetResultOperationInfo(kTimer, &repeat, &count);
    // The fifth pass is cut off by its own callback, so four are complete and the position is 5,
    // the callback's index. Its two edges were already out, hence 10 in all.
    EXPECT_EQ(repeat, 4u);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(edges_.size(), 10u);
    EXPECT_TRUE(done_.results.empty());
}

TEST_F(HwTimerTest, RestartOrReinitOfARunningQueueReportsAbort) {
    Queue(1, {Delay(OP_QUEUE_CMD_ONE_TIME_DELAY, 50)});
    HWTimer_StartOperationQueue(kTimer);
    RunUs(10);
    // The restart comes 10 us into the 50 us delay. The abort is reported inside this call, before
    // the clock moves on, and the new run then adds its own 0.
    HWTimer_StartOperationQueue(kTimer);
    EXPECT_EQ(done_.results, std::vector<intptr_t>{-ERROR_OPERATION_FAILED});
    RunUs(100);
    EXPECT_EQ(done_.results, (std::vector<intptr_t>{-ERROR_OPERATION_FAILED, 0}));

    HWTimer_StartOperationQueue(kTimer);
    Done second;
    // The notice for the interrupted run must go to the parameter it was started with, done_, and
    // not to the one passed here. The new queue is not started, so second stays empty.
    HWTimer_InitOperationQueue(kTimer, 1, 1, RecordDone, &second);
    EXPECT_EQ(done_.results.back(), -ERROR_OPERATION_FAILED);
    EXPECT_EQ(done_.results.size(), 3u);
    EXPECT_TRUE(second.results.empty());
    EXPECT_EQ(HWTimer_CheckOperationQueueDone(kTimer), 1);
}

TEST_F(HwTimerTest, CommandsBeyondCapacityAreDropped) {
    OPQueue_CmdStruct c = Op(OP_QUEUE_CMD_GPIO_OUT, kOut, 1);
    HWTimer_InitOperationQueue(kTimer, 2, 1, nullptr, nullptr);
    for (int i = 0; i < 3; i++)
        HWTimer_AddOperation(kTimer, &c);
    EXPECT_EQ(HWTimer_GetOperationQueueLen(kTimer), 2u);
    // Clearing resets the length but keeps the array and its capacity of 2, so two of the five
    // commands added below are taken again.
    HWTimer_ClearOperationQueue(kTimer);
    EXPECT_EQ(HWTimer_GetOperationQueueLen(kTimer), 0u);
    EXPECT_NE(HWTimer_GetOperationQueue(kTimer), nullptr);
    // A PWM pulse count in the shared field does not widen the array.
    HWTimer_SetPWM(kTimer, 1000, 500, 100);
    HWTimer_Stop(kTimer);
    for (int i = 0; i < 5; i++)
        HWTimer_AddOperation(kTimer, &c);
    EXPECT_EQ(HWTimer_GetOperationQueueLen(kTimer), 2u);
    HWTimer_FreeOperationQueue(kTimer);
    HWTimer_AddOperation(kTimer, &c);
    EXPECT_EQ(HWTimer_GetOperationQueueLen(kTimer), 0u);
    EXPECT_EQ(HWTimer_GetOperationQueue(kTimer), nullptr);
    HWTimer_StartOperationQueue(kTimer); // nothing to run
    EXPECT_EQ(HWTimer_CheckOperationQueueDone(kTimer), 1);
}

TEST_F(HwTimerTest, InputsCarryTheirLevelsInPlace) {
    Ext(kIn, Drive::High);
    // Each GPIO_IN writes the sampled level into its own entry, here 1 and 3. Nothing outside
    // drives kFlag, so its level comes from the pull alone.
    Queue(1, {Op(OP_QUEUE_CMD_SET_GPIO_DIR_IN, kIn), Op(OP_QUEUE_CMD_GPIO_IN, kIn),
              Op(OP_QUEUE_CMD_SET_GPIO_DIR_IN, kFlag, 0, OP_QUEUE_CMD_IO_PULL_UP),
              Op(OP_QUEUE_CMD_GPIO_IN, kFlag),
              Op(OP_QUEUE_CMD_SET_GPIO_DIR_IN, kFlag, 0, OP_QUEUE_CMD_IO_PULL_DOWN)});
    HWTimer_StartOperationQueue(kTimer);
    RunUs(10);
    const OPQueue_CmdStruct *q = HWTimer_GetOperationQueue(kTimer);
    EXPECT_EQ(q[1].uArg.IOArg.Level, 1);
    EXPECT_EQ(q[3].uArg.IOArg.Level, 1);              // pull-up
    EXPECT_EQ(GPIOB->PUE & (1u << (kFlag % 16)), 0u); // no pull-down here: floating
    EXPECT_EQ(done_.results, std::vector<intptr_t>{0});
}

TEST_F(HwTimerTest, CaptureRecordsEdgesUntilItsEnd) {
    Ext(kIn, Drive::Low);
    // The limit of 48000 ticks is 1 ms while the test takes under 100 us, so the capture has to
    // end by its second edge. kFlag goes high only once the queue has passed the end command,
    // which makes that moment visible on a pin.
    Queue(1, {CaptureSet(kIn, OP_QUEUE_CMD_IO_EXTI_BOTH, 48000), Op(OP_QUEUE_CMD_CAPTURE),
              Op(OP_QUEUE_CMD_CAPTURE), Op(OP_QUEUE_CMD_CAPTURE_END, kIn),
              Op(OP_QUEUE_CMD_SET_GPIO_DIR_OUT, kFlag, 1)});
    vx::sim::Tick start = vx::sim::now();
    HWTimer_StartOperationQueue(kTimer);
    RunUs(20);
    Ext(kIn, Drive::High);
    vx::sim::Tick rise = ext_at_;
    RunUs(30);
    EXPECT_FALSE(Level(kFlag));
    Ext(kIn, Drive::Low);
    vx::sim::Tick fall = ext_at_;
    RunUs(5);
    const OPQueue_CmdStruct *q = HWTimer_GetOperationQueue(kTimer);
    EXPECT_EQ(q[1].PinOrDelay, kIn);
    EXPECT_EQ(q[1].uArg.IOArg.Level, 1);
    // MaxCnt now holds the ticks from the start of the capture to the edge, a little over 20 x 48
    // = 960. start was read before the queue was started, so bus accesses blur this value on both
    // sides.
    EXPECT_LT(q[1].uParam.MaxCnt, rise - start + kBusSlack);
    EXPECT_GT(q[1].uParam.MaxCnt, rise - start - kBusSlack);
    EXPECT_EQ(q[2].PinOrDelay, kIn);
    EXPECT_EQ(q[2].uArg.IOArg.Level, 0);
    EXPECT_EQ(q[2].uParam.MaxCnt - q[1].uParam.MaxCnt, fall - rise); // same path for both edges
    EXPECT_TRUE(Level(kFlag)); // the end ran at once and the queue went on
    EXPECT_EQ(done_.results, std::vector<intptr_t>{0});
    EXPECT_EQ(GPIO_INTP(1)->INTP_TYPE & (3u << (2 * (kIn % 16))), 0u); // edge interrupt off
}

TEST_F(HwTimerTest, CaptureWithoutEnoughEdgesEndsByTimeOut) {
    Ext(kIn, Drive::Low);
    // The limit is 100 us. The pin rises at about 20 us and falls at 60, and kFlag is checked at
    // about 90 and 110. If the rising edge restarted the limit, it would end near 120 and the
    // second check would fail.
    Queue(1, {CaptureSet(kIn, OP_QUEUE_CMD_IO_EXTI_UP, 100 * 48), Op(OP_QUEUE_CMD_CAPTURE),
              Op(OP_QUEUE_CMD_CAPTURE), Op(OP_QUEUE_CMD_CAPTURE), Op(OP_QUEUE_CMD_CAPTURE_END, kIn),
              Op(OP_QUEUE_CMD_SET_GPIO_DIR_OUT, kFlag, 1)});
    HWTimer_StartOperationQueue(kTimer);
    RunUs(20);
    Ext(kIn, Drive::High); // one rising edge, then none
    RunUs(40);
    Ext(kIn, Drive::Low); // a falling edge is not captured
    RunUs(30);
    EXPECT_FALSE(Level(kFlag));
    RunUs(20);
    const OPQueue_CmdStruct *q = HWTimer_GetOperationQueue(kTimer);
    EXPECT_EQ(q[1].PinOrDelay, kIn);
    EXPECT_EQ(q[2].PinOrDelay, HAL_GPIO_NONE); // the result list ends here
    EXPECT_TRUE(Level(kFlag));
    // A time-out ends the capture but is not an error of the queue, so the notice still carries 0.
    EXPECT_EQ(done_.results, std::vector<intptr_t>{0});
    Ext(kIn, Drive::High); // the pin no longer reaches the queue
    RunUs(10);
    EXPECT_EQ(done_.results.size(), 1u);
}

TEST_F(HwTimerTest, CaptureWithNoEdgeAtAllEndsAtItsFirstEntry) {
    Ext(kIn, Drive::Low);
    OPQueue_CmdStruct cb = Op(OP_QUEUE_CMD_CAPTURE_CB);
    int calls = 0;
    // For a capture callback pParam is the command entry itself, so the counter's address is one
    // step further, in that entry's uParam.pParam.
    cb.CB = [](void *, void *pParam) -> int32_t {
        ++*static_cast<int *>(static_cast<OPQueue_CmdStruct *>(pParam)->uParam.pParam);
        return 0;
    };
    cb.uParam.pParam = &calls;
    Queue(2, {CaptureSet(kIn, OP_QUEUE_CMD_IO_EXTI_DOWN, 10 * 48), cb, Op(OP_QUEUE_CMD_CAPTURE_END, kIn),
              Op(OP_QUEUE_CMD_GPIO_IN, kIn)});
    HWTimer_StartOperationQueue(kTimer);
    // Two passes with a limit of 10 us each fit well within 60 us.
    RunUs(60);
    const OPQueue_CmdStruct *q = HWTimer_GetOperationQueue(kTimer);
    EXPECT_EQ(q[1].PinOrDelay, HAL_GPIO_NONE);
    EXPECT_EQ(calls, 0);                                // a time-out is no edge
    EXPECT_EQ(done_.results, std::vector<intptr_t>{0}); // both passes timed out and went on
    EXPECT_EQ(GPIO_INTP(1)->INTP_TYPE & (3u << (2 * (kIn % 16))), 0u);
}

} // namespace
