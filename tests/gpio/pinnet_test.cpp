// The pin net itself: how drivers resolve, pin names, and the VCD trace read
// back by sigrok-cli's UART decoder and by a small parser of our own.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gpio_fixture.h"

namespace {

using vx::sim::pins::Drive;
namespace pins = vx::sim::pins;

// Two owners drive the same pin in each pairing. A strong drive wins over a pull, pull-up with
// pull-down reads low without being a fight, and only High against Low is reported as contention.
// Two equal strong drives agree and are no fight either.
TEST_F(GpioTest, StrongDrivesBeatPullsAndFightsReadLow) {
    const struct {
        Drive a, b;
        bool level, fight;
    } cases[] = {
        {Drive::High, Drive::Low, false, true},    {Drive::High, Drive::PullDown, true, false},
        {Drive::Low, Drive::PullUp, false, false}, {Drive::PullUp, Drive::PullDown, false, false},
        {Drive::PullUp, Drive::Off, true, false},  {Drive::Off, Drive::PullDown, false, false},
        {Drive::High, Drive::High, true, false},
    };
    const int pin = 40; // an input without pull: the GPIO block leaves it alone
    pins::Owner other;
    {
        // The lock is held just for this block, because Ext, Level and Fight take it themselves.
        std::lock_guard g(vx::sim::board_lock());
        other = pins::attach("other");
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.a) << " with " << int(c.b));
        Ext(pin, c.a);
        {
            std::lock_guard g(vx::sim::board_lock());
            pins::drive(other, pin, c.b);
        }
        EXPECT_EQ(Level(pin), c.level);
        EXPECT_EQ(Fight(pin), c.fight);
    }
}

// A released pin is not low but undriven: Driven turns false while Level still gives the high it
// had. Before anything drives it, the level is low.
TEST_F(GpioTest, FloatingPinKeepsItsLastLevel) {
    const int pin = 41;
    EXPECT_FALSE(Level(pin));
    Ext(pin, Drive::High);
    Ext(pin, Drive::Off);
    EXPECT_FALSE(Driven(pin));
    EXPECT_TRUE(Level(pin));
    EXPECT_FALSE(Level(pins::kNoPin));
    std::lock_guard g(vx::sim::board_lock());
    // A pin that does not exist is refused by drive with false and by watch with the id 0. These
    // calls go straight to the pin net, so the test takes the lock itself.
    EXPECT_FALSE(pins::drive(ext_, pins::kNoPin, Drive::High));
    EXPECT_EQ(pins::watch(-1, [](int, bool) {}), 0);
}

// The result 96, one past the last pin, stands for text that names no pin. PA16 must not run over
// into PB0, and a trailing space or letter spoils the whole name. Port letters may be lower case.
TEST(PinNames, ParseAndPrint) {
    const struct {
        const char *text;
        int pin;
    } cases[] = {{"PA0", 0}, {"PA5", 5},  {"pb0", 16},  {"PF15", 95}, {"17", 17}, {"95", 95},
                 {"96", 96}, {"PG1", 96}, {"PA16", 96}, {"", 96},     {"P", 96},  {"5x", 96},
                 {"-1", 96}, {"PA", 96},  {"PA-1", 96}, {"PB1 ", 96}};
    for (const auto &c : cases)
        EXPECT_EQ(pins::parse_pin(c.text), c.pin) << c.text;
    EXPECT_EQ(pins::pin_name(0), "PA0");
    EXPECT_EQ(pins::pin_name(95), "PF15");
    EXPECT_EQ(pins::pin_name(96), "none");
    EXPECT_TRUE(pins::trace_list_ok("PA5,PB0,17"));
    EXPECT_TRUE(pins::trace_list_ok("all"));
    // One empty or unknown item makes the whole list invalid, even if the others are good.
    EXPECT_FALSE(pins::trace_list_ok("PA5,,PB0"));
    EXPECT_FALSE(pins::trace_list_ok("PA5,PZ1"));
}

std::string TempPath(const char *stem) {
    char tmpl[] = "/tmp/vx_pinnet_XXXXXX";
    int fd = mkstemp(tmpl);
    // Only the unique name is wanted; the caller opens the path by name later.
    close(fd);
    return std::string(tmpl) + stem;
}

// Bit-bangs 8N1 frames onto a pin with GPIO_OutPulse, most significant bit of
// each byte first, so the frame bits are packed in wire order.
std::vector<uint8_t> UartBits(const std::string &text, uint16_t &bit_count) {
    std::vector<int> bits = {1, 1}; // idle
    for (unsigned char ch : text) {
        // A frame is a 0 start bit, eight data bits with the least significant first, and a 1 stop
        // bit. 'V' is 0x56, so it goes out as 0, 0 1 1 0 1 0 1 0, 1.
        bits.push_back(0);
        for (int i = 0; i < 8; i++)
            bits.push_back((ch >> i) & 1);
        bits.push_back(1);
    }
    bits.push_back(1);
    // Round up to whole bytes. Three characters make 2 + 3 * 10 + 1 = 33 bits, which need 5 bytes;
    // bit_count keeps the unused 7 from being sent.
    std::vector<uint8_t> packed((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); i++)
        if (bits[i]) packed[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
    // The count must fit 16 bits, which limits the text to 6553 characters.
    bit_count = static_cast<uint16_t>(bits.size());
    return packed;
}

// A minimal VCD reader: identifier -> name, and per identifier the (time, value) changes.
struct Vcd {
    std::string timescale;
    std::map<std::string, std::string> names;
    std::map<std::string, std::vector<std::pair<uint64_t, int>>> changes;
};
// Reads the file word by word. A "#time" word sets the time for the value changes after it, and
// changes ahead of the first one count as time 0. Words it does not know are skipped.
Vcd ReadVcd(const std::string &path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    Vcd v;
    std::string tok;
    uint64_t t = 0;
    while (all >> tok) {
        if (tok == "$timescale") {
            std::string s;
            while (all >> s && s != "$end")
                v.timescale += (v.timescale.empty() ? "" : " ") + s;
        } else if (tok == "$var") {
            std::string type, width, id, name, end;
            // Expects the name to be one word followed by $end, as it is for pin names.
            all >> type >> width >> id >> name >> end;
            v.names[id] = name;
        } else if (tok[0] == '#') {
            // A change is the value with the identifier joined on, such as "1!", so a lone 0 or 1
            // is not one.
            t = std::stoull(tok.substr(1));
        } else if ((tok[0] == '0' || tok[0] == '1') && tok.size() > 1) {
            v.changes[tok.substr(1)].emplace_back(t, tok[0] - '0');
        }
    }
    return v;
}

bool HaveSigrok() {
    return system("command -v sigrok-cli >/dev/null 2>&1") == 0;
}

TEST_F(GpioTest, TracedUartFrameDecodesWithSigrok) {
    const uint32_t pin = HAL_GPIO_5; // PA5
    // High is the idle level of a UART line. It is set before the trace starts, so the recorded
    // initial value is 1.
    GPIO_Config(pin, 0, 1);
    const std::string vcd = TempPath(".vcd");
    std::vector<std::pair<vx::sim::Tick, bool>> edges;
    {
        std::lock_guard g(vx::sim::board_lock());
        ASSERT_TRUE(pins::trace_start("PA5,PB0", vcd));
        // The watch sees the same changes as the trace and serves as the reference for the file.
        pins::watch(static_cast<int>(pin), [&](int, bool l) { edges.emplace_back(vx::sim::now(), l); });
    }
    uint16_t bits = 0;
    std::vector<uint8_t> data = UartBits("Vx!", bits);
    RunUs(100);
    ASSERT_EQ(GPIO_OutPulse(pin, data.data(), bits, 51), 0);
    RunUs(100);
    {
        std::lock_guard g(vx::sim::board_lock());
        // Stop the trace before the file is read back.
        pins::trace_stop();
    }

    // Our own reading: the header names the pins, and every change the pin net
    // reported is in the file at its board time in nanoseconds.
    Vcd v = ReadVcd(vcd);
    EXPECT_EQ(v.timescale, "1 ns");
    std::string id;
    // Identifiers are the writer's choice, so look PA5 up by its name.
    for (auto &[k, name] : v.names)
        if (name == "PA5") id = k;
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(v.names.size(), 2u);
    const auto &ch = v.changes[id];
    ASSERT_EQ(ch.size(), edges.size() + 1); // the initial value, then each change
    EXPECT_EQ(ch[0].second, 1);
    for (size_t i = 0; i < edges.size(); i++) {
        // Multiply before dividing: the other order would cut the time to whole microseconds.
        EXPECT_EQ(ch[i + 1].first, edges[i].first * 1000 / vx::sim::kTicksPerUs);
        EXPECT_EQ(ch[i + 1].second, edges[i].second ? 1 : 0);
    }

    if (!HaveSigrok()) GTEST_SKIP() << "sigrok-cli not on PATH; the VCD was checked by our own reader";
    // The shortest run between edges is one bit: that is the baud rate.
    vx::sim::Tick bit = UINT64_MAX;
    for (size_t i = 1; i < edges.size(); i++)
        bit = std::min(bit, edges[i].first - edges[i - 1].first);
    unsigned baud = static_cast<unsigned>(vx::sim::kTicksPerSecond / bit);
    const std::string out = TempPath(".txt");
    std::string cmd = "sigrok-cli -I vcd -i " + vcd + " -P uart:rx=PA5:baudrate=" + std::to_string(baud) +
                      ":format=ascii -A uart=rx-data > " + out + " 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    std::ifstream in(out);
    std::string line, text;
    // Each decoded line has a label, then ": ", then the data. Joining what follows the label
    // gives the text back.
    while (std::getline(in, line)) {
        auto colon = line.find(": ");
        if (colon != std::string::npos) text += line.substr(colon + 2);
    }
    EXPECT_EQ(text, "Vx!") << "sigrok-cli said: " << text;
    unlink(vcd.c_str());
    unlink(out.c_str());
}

} // namespace
