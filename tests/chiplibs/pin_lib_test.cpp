// pin: names to pin numbers through pin.get and any key of the library, and
// the names that do not parse.
#include "chiplibs_fixture.h"
#include "vexo_pin.h"

namespace {

// Checks the same name lookup at three levels: the C functions, pin.get and indexing the library
// table. Start must run first, since it loads the library into the Lua state that the tests use.
// Refused names also leave a warning in g_log, which the tests compare as a whole.
class PinLibTest : public LibTest {
  protected:
    void Start() { LibTest::Start({{"pin", luaopen_pin}}); }
};

TEST_F(PinLibTest, NamesGivePortTimesSixteenPlusIndex) {
    Start();
    // PB3 is port 1, index 3: 1 * 16 + 3 = 19; PF15 gives 5 * 16 + 15 = 95. Ports past F and
    // indexes past 15 are refused, and the long digit string must not overflow into a valid index.
    // Of the four ways to mix case, just a small p with a capital port letter fails.
    const struct {
        const char *name;
        int pin; // -1: refused
    } cases[] = {
        {"PA0", 0},
        {"PB3", 19},
        {"pb3", 19},
        {"Pb3", 19},
        {"PF15", 95},
        {"pa10", 10},
        {"PB03", 19},
        {"pB3", -1},
        {"PG1", -1},
        {"pg1", -1},
        {"PA16", -1},
        {"PA", -1},
        {"P", -1},
        {"", -1},
        {"QA1", -1},
        {"PA1x", -1},
        {"PA-1", -1},
        {"PA 1", -1},
        {"PA99999999999999999999", -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(vexo_pin_to_gpio(c.name), c.pin) << c.name;
        std::string want = c.pin < 0 ? "nil" : std::to_string(c.pin);
        lua_pushstring(L_, c.name);
        lua_setglobal(L_, "name");
        // Both script lookups below log a refused name, so one round leaves two warnings.
        g_log.clear();
        // On refusal pin.get returns no value, which Run shows as an empty string; indexing yields
        // nil.
        EXPECT_EQ(Run("return pin.get(name)"), c.pin < 0 ? "" : want) << c.name;
        EXPECT_EQ(Run("return pin[name]"), want) << c.name;
        EXPECT_EQ(g_log, c.pin < 0 ? "W/pin invaild pin id " + std::string(c.name) +
                                         "\nW/pin invaild pin id " + c.name + "\n"
                                   : "")
            << c.name;
    }
    EXPECT_EQ(Run("return pin.PB3, pin.pb3, pin.pB3, pin.PG1"), "19,19,nil,nil");
    size_t zone = 9, index = 9;
    EXPECT_EQ(vexo_pin_parse("pc7", &zone, &index), 0);
    EXPECT_EQ(zone, 2u);
    EXPECT_EQ(index, 7u);
    EXPECT_EQ(vexo_pin_parse(nullptr, &zone, &index), -1);
}

TEST_F(PinLibTest, OnlyStringsAreNames) {
    Start();
    // The middle call is cut to one value and shows nil; select proves that pin.get really returns
    // none.
    EXPECT_EQ(Run("return pin[1], pin.get(true), select('#', pin.get())"), "nil,nil,0");
    EXPECT_EQ(g_log,
              "W/pin invaild pin id number\nW/pin invaild pin id boolean\nW/pin invaild pin id no value\n");
    // Read as a C string this would end at PA1 and give pin 1, so the length has to be checked
    // too.
    EXPECT_EQ(Run("return pin.get('PA1\\0x')"), "") << "an embedded zero is no name";
}

} // namespace
