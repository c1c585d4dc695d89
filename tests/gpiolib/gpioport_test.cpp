// The chip port's pin interface as other libraries use it: which pins it
// touches, vexo_gpio_mode, interrupt kinds with their wake enables, and a
// library's own interrupt callback.
#include "gpio_fixture.h"
#include "vexo_gpio.h"

namespace {

using vx::sim::pins::Drive;

class GpioPortTest : public GpioTest {};

// Type fields lie two bits apart, sixteen pins to a port register: pin 22 is in port 1, shifted
// right by 12.
uint32_t IntpType(int pin) {
    return (GPIO_INTP(pin / 16)->INTP_TYPE >> (pin % 16 * 2)) & GPIO_INTP_TYPE_Msk;
}
bool Wake(int pin) {
    return (GPIO_WAKE->WAKE_P0_EN >> pin) & 1u; // pins below 32 here
}

// A refusal is silent: setup and set return 0 here too, so the test has to look at the pin itself.
// Of the list, 0 and 1 get as far as the Driven check.
TEST_F(GpioPortTest, PortLeavesTheDebugUartAndMissingPinsAlone) {
    for (int pin : {0, 1, 96, 127, -1, VEXO_GPIO_NONE}) {
        SCOPED_TRACE(pin);
        vexo_gpio_t out{};
        out.pin = pin;
        out.mode = VEXO_GPIO_OUTPUT;
        out.irq = 1;
        EXPECT_EQ(vexo_gpio_setup(&out), 0);
        EXPECT_EQ(vexo_gpio_set(pin, 1), 0);
        vexo_gpio_mode(pin, VEXO_GPIO_OUTPUT, VEXO_GPIO_PULLUP, 1);
        EXPECT_EQ(vexo_gpio_get(pin), 0);
        if (pin >= 0 && pin < 96) {
            EXPECT_FALSE(Driven(pin));
        }
    }
}

TEST_F(GpioPortTest, PortModeDrivesOutputsAtOnceAndPullsInputs) {
    // The outside drive is applied once the pin is set up. In the second row a pull-up works
    // against an output at 0, so a low level shows the pin really drives; in the fifth a hard low
    // beats the pin's own pull-up.
    const struct {
        int mode, pull, init;
        Drive outside;
        bool level;
    } cases[] = {
        {VEXO_GPIO_OUTPUT, VEXO_GPIO_PULL_NONE, 1, Drive::Off, true},
        {VEXO_GPIO_OUTPUT, VEXO_GPIO_PULL_NONE, 0, Drive::PullUp, false},
        {7, VEXO_GPIO_PULL_NONE, 1, Drive::Off, true}, // any mode but input is an output
        {VEXO_GPIO_INPUT, VEXO_GPIO_PULLUP, 0, Drive::Off, true},
        {VEXO_GPIO_INPUT, VEXO_GPIO_PULLUP, 0, Drive::Low, false},
        {VEXO_GPIO_INPUT, VEXO_GPIO_PULLDOWN, 0, Drive::PullDown, false},
    };
    constexpr int kPin = 12;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " pull " << c.pull << " init " << c.init);
        // Lets go of the previous row's outside drive, so that it cannot colour the next setup.
        Ext(kPin, Drive::Off);
        vexo_gpio_mode(kPin, c.mode, c.pull, c.init);
        Ext(kPin, c.outside);
        EXPECT_EQ(Level(kPin), c.level);
        EXPECT_EQ(vexo_gpio_get(kPin), c.level ? 1 : 0);
    }
    // Straight to its level: an output set up high never dips low first.
    int changes = 0;
    {
        std::lock_guard g(vx::sim::board_lock());
        // The pull-up goes on before the watch, so a change it causes itself is not counted. A dip
        // during the setup would count twice, down and up.
        vx::sim::pins::drive(ext_, kPin, Drive::PullUp);
        vx::sim::pins::watch(kPin, [&changes](int, bool) { changes++; });
    }
    vexo_gpio_mode(kPin, VEXO_GPIO_OUTPUT, VEXO_GPIO_PULL_NONE, 1);
    EXPECT_EQ(changes, 0);
}

TEST_F(GpioPortTest, PortInterruptKindsWakeEnablesAndClose) {
    const struct {
        int kind;
        uint32_t type;
    } cases[] = {
        {VEXO_GPIO_RISING, GPIO_INTP_TYPE_RISING}, {VEXO_GPIO_FALLING, GPIO_INTP_TYPE_FALLING},
        {VEXO_GPIO_BOTH, GPIO_INTP_TYPE_BOTH},     {VEXO_GPIO_HIGH_IRQ, GPIO_INTP_TYPE_NONE},
        {VEXO_GPIO_LOW_IRQ, GPIO_INTP_TYPE_NONE},  {-1, GPIO_INTP_TYPE_NONE},
    };
    constexpr int kPin = 22;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        vexo_gpio_t conf{};
        conf.pin = kPin;
        conf.mode = VEXO_GPIO_IRQ;
        conf.irq = c.kind;
        vexo_gpio_setup(&conf);
        EXPECT_EQ(IntpType(kPin), c.type);
        EXPECT_EQ(Wake(kPin), c.type != GPIO_INTP_TYPE_NONE);
        // Here irq stays zero and the mode is plain input, so the type set through conf has to
        // survive. The close further down clears it together with the wake bit, which also gives
        // the next row a clean start.
        vexo_gpio_t in{};
        in.pin = kPin;
        in.mode = VEXO_GPIO_INPUT;
        in.pull = VEXO_GPIO_NONE;
        vexo_gpio_setup(&in);
        EXPECT_EQ(IntpType(kPin), c.type) << "an input again keeps its interrupt";
        vexo_gpio_close(kPin);
        EXPECT_EQ(IntpType(kPin), GPIO_INTP_TYPE_NONE);
        EXPECT_FALSE(Wake(kPin));
    }
}

// The -1 values differ from what the test expects (pin 23, level 0), so a callback that never ran
// cannot pass for one that did.
struct Seen {
    int pin = -1;
    void *args = nullptr;
    int level = -1;
    int calls = 0;
};
Seen g_seen;

TEST_F(GpioPortTest, PortCallsALibrarysOwnInterruptCallback) {
    constexpr int kPin = 23;
    static int token;
    vexo_gpio_t conf{};
    conf.pin = kPin;
    conf.mode = VEXO_GPIO_IRQ;
    conf.pull = VEXO_GPIO_PULLUP;
    conf.irq = VEXO_GPIO_FALLING;
    conf.irq_args = &token;
    // The lambda captures nothing, so it can turn into a plain function pointer, and it reports
    // through g_seen instead. The pin number arrives as the pointer's value and must not be
    // dereferenced.
    conf.irq_cb = [](void *pin, void *args) -> int32_t {
        g_seen.pin = static_cast<int>(reinterpret_cast<uintptr_t>(pin));
        g_seen.args = args;
        g_seen.level = vexo_gpio_get(g_seen.pin);
        g_seen.calls++;
        return 0;
    };
    vexo_gpio_setup(&conf);
    EXPECT_EQ(g_seen.calls, 0) << "the pull-up coming on is no edge";
    Ext(kPin, Drive::Low);
    RunUs(10);
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.pin, kPin);
    EXPECT_EQ(g_seen.args, &token);
    EXPECT_EQ(g_seen.level, 0);
    // After the close the same falling drive must leave the count at 1; the line is let go first
    // so that the low is applied afresh.
    vexo_gpio_close(kPin);
    Ext(kPin, Drive::Off);
    Ext(kPin, Drive::Low);
    RunUs(10);
    EXPECT_EQ(g_seen.calls, 1);
}

} // namespace
