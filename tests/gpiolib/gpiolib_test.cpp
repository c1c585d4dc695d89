// The gpio library on the virtual board: scripts drive outputs and the pin
// net shows them; the test drives inputs and the scripts' callbacks run in
// the script task with the level, debounced in virtual time; pulse trains,
// pulse capture, and what out-of-range pins and bad arguments give.
#include "gpiolib_fixture.h"

namespace {

using gpiolib_test::GpioLibTest;

// The common check for the scripts below. They return failures(), one string with a line for each
// mismatch, so an empty string is a pass and a failure shows what was got and wanted. RunGpio does
// not return to the test body, so the verdict has to be given here, in the script task.
void NoFailures(lua_State *L, int n) {
    // A script that forgot its return would give no result and must not pass.
    ASSERT_EQ(n, 1);
    EXPECT_EQ(Str(L, 1), "");
}

// Recording starts while the pull-up holds pin 10 high, so the step to a driven 1 must leave no
// change at all. After that toggle, the closure, set and toggle give 0, 1, 0, 1, which is the
// "0101" compared at the end. Toggle has to follow the level last set by whichever way, be it
// setup, the closure, set with a number or set with a boolean.
TEST_F(GpioLibTest, OutputsSetToggleAndReachThePinNet) {
    RunGpio(R"lua(
        -- Held high by its pull-up first: becoming an output at 1 must not dip low.
        gpio.setup(10, nil, gpio.PULLUP)
        expect("pulled up", level(10), 1)
        changes(10)
        local out = gpio.setup(10, 1)
        expect("setup(10, 1) drives high", level(10), 1)
        expect("no glitch on the way", changed(), "")
        gpio.toggle(10)
        expect("toggle drives low", level(10), 0)
        out(1)
        expect("the closure sets", level(10), 1)
        gpio.set(10, 0)
        expect("set", level(10), 0)
        gpio.toggle(10)
        expect("toggle after set inverts the set level", level(10), 1)
        expect("get reads the pin", gpio.get(10), 1)
        expect("levels in order", changed(), "0101")
        gpio.setup(11, 0)
        gpio.toggle(11)
        expect("an output set up low toggles high", level(11), 1)
        gpio.set(11, true)
        gpio.toggle(11)
        expect("a boolean level counts", level(11), 0)
        return failures()
    )lua",
            NoFailures);
}

// The pull is read from the GPIO block's enable bit, because a floating pin keeps its last level
// and could look pulled up. Asking for a pull-down ends with no pull and one logged line. The
// pull-up is put back before the unknown value 7 is tried, so that keeping it can be told from
// removing it. A setup without a pull takes the default, and the refused 3 must leave the earlier
// default of 1 in force for pin 22.
TEST_F(GpioLibTest, InputsPullsAndTheDefaultPull) {
    RunGpio(R"lua(
        local input = gpio.setup(20, nil, gpio.PULLUP)
        expect("pull-up reads high", input(), 1)
        ext(20, "low")
        expect("outside low", input(), 0)
        expect("get", gpio.get(20), 0)
        ext(20, "off")
        expect("back to the pull-up", input(), 1)

        gpio.setup(20, nil, gpio.PULLDOWN)
        expect("no pull-down on this chip: no pull", pullup(20), 0)
        expect("logged", log_lines(), "E/vexo.gpio zk8810 can't config pulldown\n")
        gpio.setup(20, nil, gpio.PULLUP)
        gpio.setup(20, nil, 7)
        expect("an unknown pull keeps the pull", pullup(20), 1)
        gpio.setup(20, nil, 0)
        expect("pull 0 removes it", pullup(20), 0)

        gpio.setup(21)
        expect("default pull at start is none", pullup(21), 0)
        expect("setDefaultPull(1)", gpio.setDefaultPull(1), true)
        gpio.setup(21)
        expect("the default pull applies", pullup(21), 1)
        expect("setDefaultPull(3)", gpio.setDefaultPull(3), false)
        gpio.setup(22)
        expect("a refused default changes nothing", pullup(22), 1)
        return failures()
    )lua",
            NoFailures);
}

TEST_F(GpioLibTest, EdgeKindsCallTheScriptWithTheLevel) {
    // recorder notes each call as level@ms counted from t0, so "0@10 1@30" checks the level, the
    // time and the number of calls at once. The edges come from scheduled events, but the
    // callbacks run when run(50) takes the messages; without it nothing would be seen. The closure
    // of an interrupt pin reads the pin, as an input's does.
    RunGpio(R"lua(
        -- Each pin pulled up; the outside pulls all low at 10 ms and lets go at 30.
        local kinds = {
            {30, gpio.RISING, "1@30"},
            {31, gpio.FALLING, "0@10"},
            {32, gpio.BOTH, "0@10 1@30"},
            {33, nil, "0@10 1@30"},      -- both by default
            {34, gpio.HIGH_IRQ, ""},     -- level interrupts: none on this chip
            {35, gpio.LOW_IRQ, ""},
            {47, gpio.FALLING, "0@10"},  -- another port
        }
        local seen = {}
        t0 = now_ms()
        for i, k in ipairs(kinds) do
            local cb
            cb, seen[i] = recorder()
            local read = gpio.setup(k[1], cb, gpio.PULLUP, k[2])
            expect("an interrupt pin's closure reads it", read(), 1)
            ext_at(10, k[1], "low")
            ext_at(30, k[1], "off")
        end
        run(50)
        for i, k in ipairs(kinds) do expect("pin " .. k[1], seen[i](), k[3]) end
        return failures()
    )lua",
            NoFailures);
}

// Two ways in which an old callback could still be called. In the first part a second setup
// replaces the function, and a third one without a function must keep the interrupt and the second
// callback. In the second part close comes while a message is already waiting.
TEST_F(GpioLibTest, SetupReplacesTheCallbackAndCloseStopsIt) {
    // run(4) stops before the edge at 5 ms, and the busy loop lets about 3 ms pass without taking
    // messages, so that edge's message is queued when close is called. run(40) would then deliver
    // it, and it must reach nobody. The release at 30 ms checks that the interrupt itself is off.
    RunGpio(R"lua(
        t0 = now_ms()
        local first, first_seen = recorder()
        local second, second_seen = recorder()
        gpio.setup(36, first, gpio.PULLUP, gpio.FALLING)
        gpio.setup(36, second, gpio.PULLUP, gpio.FALLING)
        gpio.setup(36, nil, gpio.PULLUP) -- an input again: the interrupt stays
        ext_at(10, 36, "low")
        run(20)
        expect("old callback", first_seen(), "")
        expect("new callback", second_seen(), "0@10")

        local closed, closed_seen = recorder()
        gpio.setup(37, closed, gpio.PULLUP)
        ext_at(5, 37, "low")   -- reported, but the message waits
        ext_at(30, 37, "off")  -- after close: no interrupt at all
        run(4)
        local spin = now_ms() + 3
        while now_ms() < spin do end -- the edge comes while no message is taken
        gpio.close(37)
        run(40)
        expect("a closed pin calls nothing", closed_seen(), "")
        return failures()
    )lua",
            NoFailures);
}

// The window is counted from the last edge that was reported, not from the last edge. With 100 ms,
// the edge at 10 is reported and those at 40 and 60 are dropped. The one at 130 is only 70 ms
// after the dropped edge but 120 ms after the reported one, so it passes. 150 is too close to 130,
// and 300 is far enough from it.
TEST_F(GpioLibTest, DebounceDropsEdgesCloseToTheLastReported) {
    RunGpio(R"lua(
        run(200) -- the window counts from the millisecond clock's 0 at first
        t0 = now_ms()
        local cb, seen = recorder()
        gpio.setup(40, cb, gpio.PULLUP)
        gpio.debounce(40, 100)
        for _, e in ipairs({{10, "low"}, {40, "off"}, {60, "low"}, {130, "off"}, {150, "low"}, {300, "off"}}) do
            ext_at(e[1], 40, e[2])
        end
        run(320)
        expect("reported edges", seen(), "0@10 1@130 1@300")
        return failures()
    )lua",
            NoFailures);
}

// In mode 1 the call comes once the line has been quiet for the whole time, with the level it
// settled on. The press last bounces at 18, so it is reported at 18 + 50 = 68, and the release at
// 204 + 50 = 254. The edge kind is applied to that settled level: the falling pin reports just the
// press and the rising pin just the release.
TEST_F(GpioLibTest, DebounceModeOneWaitsForQuietAndFiltersByEdgeKind) {
    // Setting the time back to 0 on pin 44 must bring back a call for each of the eight edges. The
    // heap is measured before the first setup and again after the closes, so a debounce timer that
    // was not freed shows as a difference.
    RunGpio(R"lua(
        t0 = now_ms()
        local pins = {
            {41, gpio.FALLING, "0@68"},      -- press once, 50 ms after the last bounce
            {42, gpio.RISING, "1@254"},
            {43, gpio.BOTH, "0@68 1@254"},
            {44, gpio.BOTH, "0@10 1@12 0@14 1@16 0@18 1@200 0@202 1@204", 0}, -- debounce off again
        }
        -- A bouncing press (ends low at 18) and a bouncing release (ends high at 204).
        local edges = {{10, "low"}, {12, "off"}, {14, "low"}, {16, "off"}, {18, "low"},
                       {200, "off"}, {202, "low"}, {204, "off"}}
        local seen = {}
        local heap = heap_used()
        for i, p in ipairs(pins) do
            local cb
            cb, seen[i] = recorder()
            gpio.setup(p[1], cb, gpio.PULLUP, p[2])
            gpio.debounce(p[1], 50, 1)
            if p[4] then gpio.debounce(p[1], p[4]) end
            for _, e in ipairs(edges) do ext_at(e[1], p[1], e[2]) end
        end
        run(400)
        for i, p in ipairs(pins) do expect("pin " .. p[1], seen[i](), p[3]) end
        for _, p in ipairs(pins) do gpio.close(p[1]) end
        expect("close releases the debounce timers", heap_used(), heap)
        return failures()
    )lua",
            NoFailures);
}

// The second argument is the level whose length is measured, so each pin is first put at the
// opposite level. The high pulses last 11 - 10 = 1 ms and 23 - 20 = 3 ms, and the low one 7 - 5 =
// 2 ms. Both pins add to the same list, which is why the first run ends before pin 51 is armed.
// The values are floats and may be off by less than a microsecond.
TEST_F(GpioLibTest, CaplevelMeasuresPulsesInMicroseconds) {
    RunGpio(R"lua(
        local got = {}
        local function cb(us) got[#got + 1] = us end
        ext(50, "low")
        local read = gpio.caplevel(50, 1, cb)
        expect("closure reads the pin", read(), 0)
        ext_at(10, 50, "high") ext_at(11, 50, "low")  -- 1 ms high
        ext_at(20, 50, "high") ext_at(23, 50, "low")  -- then 3 ms
        run(30)
        ext(51, "high")
        gpio.caplevel(51, 0, cb)
        ext_at(5, 51, "low") ext_at(7, 51, "high")    -- 2 ms low
        run(10)
        local want = {1000, 3000, 2000}
        expect("captures", #got, #want)
        for i, w in ipairs(want) do
            expect("capture " .. i .. " is a float", math.type(got[i]), "float")
            expect("capture " .. i .. " near " .. w, math.abs((got[i] or 0) - w) < 1, true)
        end
        expect("no function: nothing", select("#", gpio.caplevel(52, 1, 5)), 0)
        return failures()
    )lua",
            NoFailures);
}

// Only level changes are recorded, so equal neighbouring bits count once. From a low pin, 0xA5 is
// 1 0 1 00 1 0 1 and gives "1010101"; the two bytes 0x80 and 0x01 give 1, fourteen zeros and 1,
// hence "101". A count beyond the data is cut to 8 bits for an integer and to the string's length
// for a string, and a count of 0 leaves the pin alone.
TEST_F(GpioLibTest, PulseSendsBitsMostSignificantFirst) {
    // Each row sets the pin low before recording starts, so the way down from the row before is
    // not counted.
    RunGpio(R"lua(
        local rows = {
            {0xA5, 8, "1010101", 1},
            {0x1A5, 8, "1010101", 1},  -- the low byte only
            {0xA5, 3, "101", 1},
            {0xF0, 20, "10", 0},       -- at most 8 bits from an integer
            {"\x80\x01", 16, "101", 1},
            {"\x80\x01", 99, "101", 1}, -- at most the string's bits
            {0xFF, 0, "", 0},
        }
        for _, r in ipairs(rows) do
            gpio.setup(60, 0)
            changes(60)
            gpio.pulse(60, r[1], r[2], 10)
            local what = string.format("%q/%d", r[1], r[2])
            expect(what .. " changes", changed(), r[3])
            expect(what .. " ends", level(60), r[4])
        end
        return failures()
    )lua",
            NoFailures);
}

// Two limits are at work: the library takes numbers below 128, while the chip has 96 pins. Pin 100
// lies between them and still yields a closure, where 128 and -1 yield nothing. Pins 0 and 1 are
// within both limits, yet must stay low when a script asks for 1.
TEST_F(GpioLibTest, OutOfRangePinsAndBadArguments) {
    // The log is compared as a whole, so a refusal that adds a line, drops one or changes the
    // order fails the test. Missing arguments are another matter than bad pins: they raise a Lua
    // error, which pcall turns into false.
    RunGpio(R"lua(
        expect("setup(128)", select("#", gpio.setup(128, 1)), 0)
        expect("setup(-1)", select("#", gpio.setup(-1, 1)), 0)
        expect("setup of a pin the chip lacks still gives a closure", type(gpio.setup(100, 1)), "function")
        gpio.setup(0, 1) gpio.setup(1, 1) gpio.set(1, 1)
        expect("pin 0 (debug UART) untouched", level(0), 0)
        expect("pin 1 (debug UART) untouched", level(1), 0)
        for _, p in ipairs({0, 96, 127, 1000, -5}) do expect("get(" .. p .. ")", gpio.get(p), 0) end
        gpio.close(500)
        gpio.toggle(200)
        gpio.debounce(128, 10)
        gpio.pulse(130, 1, 8, 0)
        expect("logs", log_lines(), "W/gpio pin id out of range (0-127)\n" ..
                                    "W/gpio MUST pin < 128\n" ..
                                    "D/gpio pin id out of range (0-127)\n")
        for _, bad in ipairs({"gpio.set(10)", "gpio.setup()", "gpio.get()", "gpio.debounce(10)",
                              "gpio.pulse(10, 1)", "gpio.setDefaultPull()"}) do
            expect(bad .. " raises", (pcall(load(bad))), false)
        end
        local constants = {NONE = 255, LOW = 0, HIGH = 1, OUTPUT = 0, PULLUP = 1, PULLDOWN = 2,
                           RISING = 0, FALLING = 1, BOTH = 2, HIGH_IRQ = 3, LOW_IRQ = 4}
        for k, v in pairs(constants) do expect("gpio." .. k, gpio[k], v) end
        return failures()
    )lua",
            NoFailures);
}

} // namespace
