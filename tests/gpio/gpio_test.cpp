// GPIO driver against the GPIO model and the pin net: levels from drivers and
// pulls, open drain, edge interrupts with their callbacks and wake enables,
// the pulse train, and "no pin".
#include <functional>
#include <vector>

#include "core_irq.h"
#include "gpio.h"
#include "gpio_fixture.h"

namespace {

using vx::sim::pins::Drive;

// Pin numbers run 16 to a port, so 21 = 1 * 16 + 5 is bit 5 of the second port. kMask repeats that
// 5 for the port's registers, so the two constants must change together.
constexpr uint32_t kPin = HAL_GPIO_21; // PB5
constexpr uint32_t kMask = 1u << 5;

// One row of the table below. setup runs on a line nobody outside drives, then outside is applied,
// and level and fight are what the pin net must settle on. A fight means a strong high meets a
// strong low; a pull losing to a strong drive is none.
struct LevelCase {
    const char *what;
    std::function<void()> setup;
    Drive outside;
    bool level;
    bool fight;
};

// The rows share one board and one pin, so each starts by undoing what the row before may have
// left. Every row is checked twice, once on the pin net and once through GPIO_Input, so the
// driver's reading cannot drift from the real line.
TEST_F(GpioTest, PinLevelComesFromEveryDriverAndPull) {
    const LevelCase cases[] = {
        {"push-pull high", [] { GPIO_Config(kPin, 0, 1); }, Drive::Off, true, false},
        {"push-pull low", [] { GPIO_Config(kPin, 0, 0); }, Drive::Off, false, false},
        {"push-pull high against an outside low", [] { GPIO_Config(kPin, 0, 1); }, Drive::Low, false, true},
        {"push-pull low beats an outside pull-up", [] { GPIO_Config(kPin, 0, 0); }, Drive::PullUp, false,
         false},
        {"input with pull-up", [] { GPIO_Config(kPin, 1, 0), GPIO_PullConfig(kPin, 1, 1); }, Drive::Off, true,
         false},
        {"pull-up, outside drives low", [] { GPIO_Config(kPin, 1, 0), GPIO_PullConfig(kPin, 1, 1); },
         Drive::Low, false, false},
        {"input, outside drives high", [] { GPIO_Config(kPin, 1, 0); }, Drive::High, true, false},
        {"input, outside pulls down", [] { GPIO_Config(kPin, 1, 0); }, Drive::PullDown, false, false},
        {"open drain high", [] { GPIO_ODConfig(kPin, 1); }, Drive::Off, true, false},
        {"open drain high, outside low (wired and)", [] { GPIO_ODConfig(kPin, 1); }, Drive::Low, false,
         false},
        {"open drain low against an outside pull-up", [] { GPIO_ODConfig(kPin, 0); }, Drive::PullUp, false,
         false},
        {"open drain set high by GPIO_Output", [] { GPIO_ODConfig(kPin, 0), GPIO_Output(kPin, 1); },
         Drive::Off, true, false},
        {"open drain set low by GPIO_Output", [] { GPIO_ODConfig(kPin, 1), GPIO_Output(kPin, 0); },
         Drive::Off, false, false},
        {"open drain left by GPIO_Config", [] { GPIO_ODConfig(kPin, 0), GPIO_Config(kPin, 0, 1); },
         Drive::Off, true, false},
    };
    for (const LevelCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Release the outside drive first, or the last row's low or pull would still act while
        // setup runs.
        Ext(kPin, Drive::Off);
        // Drop the pull before setup and not after it: some rows turn the pull-up on themselves,
        // and clearing it later would undo them.
        GPIO_PullConfig(kPin, 0, 0);
        c.setup();
        Ext(kPin, c.outside);
        EXPECT_EQ(Level(kPin), c.level);
        EXPECT_EQ(GPIO_Input(kPin), c.level ? 1 : 0);
        EXPECT_EQ(Fight(kPin), c.fight);
    }
}

// Setting an open drain pin high must not drive it, or another device could not pull it low. The
// test therefore looks for the output enable bit OEN set, which here goes with an input, and for
// the pull-up, which supplies the high level.
TEST_F(GpioTest, OpenDrainHighIsAnInputWithPullUpThatReadsTheLine) {
    GPIO_ODConfig(kPin, 0);
    GPIO_Output(kPin, 1);
    EXPECT_TRUE(GPIOB->OEN & kMask);
    EXPECT_TRUE(GPIOB->PUE & kMask);
    Ext(kPin, Drive::Low); // another device holds the line low
    EXPECT_EQ(GPIO_Input(kPin), 0);
    // Nothing is written to the pin here. The pull-up alone lifts the line once the other device
    // lets go, so the reading goes from 0 to 1.
    Ext(kPin, Drive::Off);
    EXPECT_EQ(GPIO_Input(kPin), 1);
}

TEST_F(GpioTest, PullUpOnlyWhenPullAndUpAreBothSet) {
    const struct {
        uint8_t pull, up;
        bool on;
    } cases[] = {{1, 1, true}, {1, 0, false}, {0, 1, false}, {0, 0, false}};
    GPIO_Config(kPin, 1, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "pull " << int(c.pull) << " up " << int(c.up));
        // Turn the pull-up on before each case. The three cases that expect it off then prove that
        // the second call clears it, not that it was off already.
        GPIO_PullConfig(kPin, 1, 1);
        GPIO_PullConfig(kPin, c.pull, c.up);
        EXPECT_EQ((GPIOB->PUE & kMask) != 0, c.on);
        EXPECT_EQ(Driven(kPin), c.on); // a pull-down request leaves the pin floating
    }
}

TEST_F(GpioTest, PortWideOutputInputAndToggle) {
    const uint32_t port = 2; // C
    // Make the whole port low outputs, so that GPIO_InputMulti returns exactly the bits written
    // below.
    for (uint32_t bit = 0; bit < 16; bit++)
        GPIO_Config(port * 16 + bit, 0, 0);
    GPIO_OutputMulti(port, 0x00F0, 1);
    EXPECT_EQ(GPIO_InputMulti(port), 0x00F0u);
    // Toggling inverts what is there: 0x00F0 ^ 0x0FF0 leaves 0x0F00.
    GPIO_ToggleMulti(port, 0x0FF0);
    EXPECT_EQ(GPIO_InputMulti(port), 0x0F00u);
    GPIO_Toggle(port * 16 + 0);
    GPIO_OutputMulti(port, 0x0100, 0);
    // From 0x0F00, the toggle of bit 0 gives 0x0F01, and clearing mask 0x0100 gives 0x0E01. The
    // other bits must survive both calls.
    EXPECT_EQ(GPIO_InputMulti(port), 0x0E01u);
}

// Callback records: pin, level seen, interrupt line, pending bits left.
struct Hit {
    uint32_t pin;
    uint8_t level;
    // Taken from IPSR less 16, since Cortex-M counts its system exceptions before the external
    // interrupts. It can thus be compared with the EXTIx_IRQn values, and would be -16 outside a
    // handler.
    int line;
    uint32_t pending;
};
// Global because the driver's callback is a plain function with no place for captured state. A
// test that counts hits clears it after its setup.
std::vector<Hit> g_hits;

// The driver passes the pin number itself in pData, not a pointer to it, and pParam is the value
// given to GPIO_ExtiSetCB. A null pParam means no echo, so pin 0 cannot be named as the echo pin.
int32_t Record(void *pData, void *pParam) {
    uint32_t pin = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pData));
    g_hits.push_back(
        {pin, GPIO_Input(pin), static_cast<int>(__get_IPSR()) - 16, GPIO_INTP(pin / 16)->INTP_STA & 0xFFFFu});
    // Callbacks may drive pins: echo onto the pin named by the parameter.
    if (pParam) GPIO_Output(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pParam)), GPIO_Input(pin));
    return 0;
}

TEST_F(GpioTest, EdgeTypesCallBackOnTheirEdgesAndSetWake) {
    const struct {
        const char *what;
        uint8_t is_level, rise, fall;
        std::vector<uint8_t> levels; // seen by the callback over 0 -> 1 -> 0
        bool wake;
    } cases[] = {
        {"rising", 0, 1, 0, {1}, true},           {"falling", 0, 0, 1, {0}, true},
        {"both", 0, 1, 1, {1, 0}, true},          {"none", 0, 0, 0, {}, false},
        {"level is refused", 1, 1, 1, {}, false},
    };
    const uint32_t pin = HAL_GPIO_70; // PE6, line 37, wake register 2 bit 6
    const uint32_t echo = HAL_GPIO_1;
    GPIO_Config(pin, 1, 0);
    GPIO_Config(echo, 0, 0);
    // Set once, before the loop: each GPIO_ExtiConfig below must leave the callback in place.
    GPIO_ExtiSetCB(pin, Record, reinterpret_cast<void *>(static_cast<uintptr_t>(echo)));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Bring the pin low and let time pass before the edge types change, so an edge made here
        // is not counted under the new ones.
        Ext(pin, Drive::Low);
        RunUs(10);
        GPIO_Output(echo, 0);
        GPIO_ExtiConfig(pin, c.is_level, c.rise, c.fall);
        EXPECT_EQ((GPIO_WAKE->WAKE_P2_EN & (1u << 6)) != 0, c.wake);
        g_hits.clear();
        Ext(pin, Drive::High);
        RunUs(10);
        // Looked at between the two edges. For "falling" the callback has not run yet and the echo
        // must still be low; the empty check comes first because two cases have no levels[0].
        EXPECT_EQ(Level(echo), !c.levels.empty() && c.levels[0] == 1) << "callback drove the echo pin";
        Ext(pin, Drive::Low);
        RunUs(10);
        // The loop indexes c.levels by hit, so a wrong count must stop the test here.
        ASSERT_EQ(g_hits.size(), c.levels.size());
        for (size_t i = 0; i < g_hits.size(); i++) {
            EXPECT_EQ(g_hits[i].pin, pin);
            EXPECT_EQ(g_hits[i].level, c.levels[i]);
            // The interrupt line belongs to the port, not to the bit: 70 / 16 = 4.
            EXPECT_EQ(g_hits[i].line, EXTI4_IRQn);
        }
    }
}

// Both edges are latched while interrupts are masked, so a single handler run finds two bits. The
// calls then follow the bit number and not the time of the edge: PC2 before PC9, although PC9 rose
// first.
TEST_F(GpioTest, TwoPendingPinsOfOnePortDispatchInBitOrderFromOneInterrupt) {
    const uint32_t a = 2 * 16 + 9, b = 2 * 16 + 2; // PC9, PC2
    for (uint32_t pin : {a, b}) {
        GPIO_Config(pin, 1, 0);
        GPIO_ExtiConfig(pin, 0, 1, 0);
        GPIO_ExtiSetCB(pin, Record, nullptr);
    }
    g_hits.clear();
    // Without the mask the first edge could be handled before the second one is made.
    __disable_irq();
    Ext(a, Drive::High); // PC9 rises first
    Ext(b, Drive::High);
    EXPECT_EQ(GPIO_INTP(2)->INTP_STA, (1u << 9) | (1u << 2));
    __enable_irq();
    RunUs(10);
    ASSERT_EQ(g_hits.size(), 2u);
    EXPECT_EQ(g_hits[0].pin, b);
    EXPECT_EQ(g_hits[1].pin, a);
    // All pending bits were cleared before the first callback ran.
    EXPECT_EQ(g_hits[0].pending, 0u);
    EXPECT_EQ(g_hits[0].line, EXTI2_IRQn);
}

TEST_F(GpioTest, CallbacksRunAtPriorityThreeAndNullMeansNothing) {
    // The priority sits in the top three bits of the byte, hence the shift by 5. The first and
    // last port's lines are checked.
    EXPECT_EQ(NVIC->IP[EXTI0_IRQn] >> 5, GPIO_IRQ_PRIORITY);
    EXPECT_EQ(NVIC->IP[EXTI5_IRQn] >> 5, GPIO_IRQ_PRIORITY);
    const uint32_t pin = HAL_GPIO_95;
    GPIO_Config(pin, 1, 0);
    GPIO_ExtiConfig(pin, 0, 1, 1);
    GPIO_ExtiSetCB(pin, nullptr, nullptr); // the do-nothing callback
    Ext(pin, Drive::High);
    RunUs(10);
    // Even with no callback the handler has to clear the pending bit, or the interrupt would stay
    // raised.
    EXPECT_EQ(GPIO_INTP(5)->INTP_STA, 0u);
}

// The pin rises three times. The first is before the GPIO wake type is on, the last is after the
// pin's enable is gone, so just the middle one counts.
TEST_F(GpioTest, WakeEdgesCountOnlyWithGpioWakeOn) {
    const uint32_t pin = HAL_GPIO_33; // wake register 1 bit 1
    GPIO_Config(pin, 1, 0);
    GPIO_ExtiConfig(pin, 0, 1, 0);
    EXPECT_TRUE(GPIO_WAKE->WAKE_P1_EN & (1u << 1));
    Ext(pin, Drive::High);
    Ext(pin, Drive::Low);
    GPIO_WAKE->WAKE_TYPE_EN = GPIO_WAKE_TYPE_GPIO;
    Ext(pin, Drive::High);
    GPIO_ExtiConfig(pin, 0, 0, 0); // interrupt and wake enable both gone
    EXPECT_FALSE(GPIO_WAKE->WAKE_P1_EN & (1u << 1));
    Ext(pin, Drive::Low);
    Ext(pin, Drive::High);
    std::lock_guard g(vx::sim::board_lock());
    EXPECT_EQ(vx::sim::gpio_wake_events(), 1u);
}

TEST_F(GpioTest, NoPinAndPinsPastTheLastAreRefused) {
    // Pin 95 is held high as a witness. A call that clamped a bad number to the last pin would
    // write 0 to it, and the check at the end would see it low.
    GPIO_Config(HAL_GPIO_95, 0, 1);
    for (uint32_t pin : {uint32_t{HAL_GPIO_NONE}, 97u, 200u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(pin);
        EXPECT_EQ(GPIO_Config(pin, 0, 0), -ERROR_PARAM_INVALID);
        EXPECT_EQ(GPIO_ODConfig(pin, 0), -ERROR_PARAM_INVALID);
        EXPECT_EQ(GPIO_Iomux(pin, 0), -ERROR_PARAM_INVALID);
        EXPECT_EQ(GPIO_PullConfig(pin, 1, 1), -ERROR_PARAM_INVALID);
        EXPECT_EQ(GPIO_Output(pin, 0), -ERROR_PARAM_INVALID);
        EXPECT_EQ(GPIO_Toggle(pin), -ERROR_PARAM_INVALID);
        EXPECT_EQ(GPIO_ExtiConfig(pin, 0, 1, 1), -ERROR_PARAM_INVALID);
        EXPECT_EQ(GPIO_ExtiSetCB(pin, Record, nullptr), -ERROR_PARAM_INVALID);
        uint8_t data = 0;
        EXPECT_EQ(GPIO_OutPulse(pin, &data, 8, 0), -ERROR_PARAM_INVALID);
        // GPIO_Input has no error code to give: a refused pin reads as 0, the same as a low one.
        EXPECT_EQ(GPIO_Input(pin), 0);
    }
    // Ports are 0 to 5, so 6 is the first one out of range.
    EXPECT_EQ(GPIO_OutputMulti(6, 0xFFFF, 0), -ERROR_PARAM_INVALID);
    EXPECT_EQ(GPIO_ToggleMulti(6, 0xFFFF), -ERROR_PARAM_INVALID);
    EXPECT_EQ(GPIO_InputMulti(6), 0u);
    EXPECT_TRUE(Level(HAL_GPIO_95)) << "the last pin was left alone";
}

// The watch reports changes only, so the bits are rebuilt from the time between edges. 0xA5 gives
// 1,0,1,0,0,1,0,1 and the top half of 0x0F gives 0,0,0,0, which makes the 12 bits.
TEST_F(GpioTest, OutPulseDrivesEachByteMostSignificantBitFirst) {
    const uint32_t pin = HAL_GPIO_5;
    // Start low, so that the first bit, a 1, makes an edge that marks the start of the train.
    GPIO_Config(pin, 0, 0);
    std::vector<std::pair<vx::sim::Tick, bool>> edges;
    {
        std::lock_guard g(vx::sim::board_lock());
        vx::sim::pins::watch(static_cast<int>(pin),
                             [&](int, bool level) { edges.emplace_back(vx::sim::now(), level); });
    }
    const uint8_t data[] = {0xA5, 0x0F};
    const uint16_t bits = 12;
    ASSERT_EQ(GPIO_OutPulse(pin, data, bits, 20), 0);
    EXPECT_FALSE(__get_PRIMASK()) << "interrupts are unmasked at the end";
    // Every bit lasts the same time: the shortest run between edges is one bit.
    ASSERT_GE(edges.size(), 2u);
    vx::sim::Tick bit = UINT64_MAX;
    for (size_t i = 1; i < edges.size(); i++)
        bit = std::min(bit, edges[i].first - edges[i - 1].first);
    std::vector<int> seen;
    for (size_t i = 0; i + 1 < edges.size(); i++) {
        vx::sim::Tick run = edges[i + 1].first - edges[i].first;
        // Adding half a bit rounds to the nearest count, so small timing differences do not lose
        // or add a bit. The two zeros inside 0xA5 make one run that counts as 2.
        for (vx::sim::Tick n = (run + bit / 2) / bit; n > 0; n--)
            seen.push_back(edges[i].second);
    }
    // No edge ends the last run. The eight edges account for 8 bits, and the four zeros of the
    // second byte are filled in here.
    while (seen.size() < bits)
        seen.push_back(edges.back().second); // the last run
    EXPECT_EQ(seen, (std::vector<int>{1, 0, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0}));
}

} // namespace
