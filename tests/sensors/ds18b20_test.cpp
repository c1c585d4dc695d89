// The DS18B20 model under a 1-Wire master written here from the datasheet's
// slot timings: presence, the power-on 85 °C, conversions and their times by
// resolution, the scratchpad and its CRC, EEPROM copy and recall, the ROM
// search over several devices on one line, and sigrok's onewire decoders on
// the traced pin.
#include <memory>
#include <sstream>

#include "board_fixture.h"
#include "host_command.h"
#include "pin_host.h"
#include "sensors.h"

namespace {

using namespace vx::sim;
using sensors::Ds18b20;

constexpr int kPin = 64; // PE0

// Standard-speed master: reset 480 µs (and 490 µs high after it), write 1 = 6 µs low, write 0 = 60 µs
// low, read = 6 µs low then sample 9 µs later, 70 µs per slot.
class OneWire {
  public:
    explicit OneWire(int pin) : h_(pin, "1-wire master") {}
    bool Reset() {
        h_.Low();
        PinHost::Us(480);
        h_.Release();
        PinHost::Us(70);
        bool present = !h_.Level();
        PinHost::Us(420); // the high after the reset lasts at least 480 µs
        return present;
    }
    void WriteBit(bool b) {
        h_.Low();
        PinHost::Us(b ? 6 : 60);
        h_.Release();
        PinHost::Us(b ? 64 : 10);
    }
    bool ReadBit() {
        h_.Low();
        PinHost::Us(6);
        h_.Release();
        PinHost::Us(9);
        bool b = h_.Level();
        PinHost::Us(55);
        return b;
    }
    void Write(std::initializer_list<uint8_t> bytes) {
        for (uint8_t v : bytes)
            for (int i = 0; i < 8; i++)
                WriteBit((v >> i) & 1);
    }
    uint8_t Read() {
        uint8_t v = 0;
        for (int i = 0; i < 8; i++)
            v |= static_cast<uint8_t>(ReadBit() << i);
        return v;
    }
    std::vector<uint8_t> Read(size_t n) {
        std::vector<uint8_t> v;
        for (size_t i = 0; i < n; i++)
            v.push_back(Read());
        return v;
    }
    // Read slots until the device answers 1; the time that took.
    Tick WaitDone(Tick limit = 2 * kTicksPerSecond) {
        Tick t0 = PinHost::Now();
        while (!ReadBit() && PinHost::Now() - t0 < limit)
            PinHost::Us(1000);
        return PinHost::Now() - t0;
    }
    // The ROM search of the 1-Wire application note: every device's ROM.
    std::vector<std::array<uint8_t, 8>> Search(uint8_t command = 0xF0) {
        std::vector<std::array<uint8_t, 8>> found;
        std::array<uint8_t, 8> rom{};
        int last_discrepancy = -1;
        for (int round = 0; round < 16; round++) {
            if (!Reset()) break;
            Write({command});
            int discrepancy = -1;
            for (int i = 0; i < 64; i++) {
                bool a = ReadBit(), b = ReadBit();
                if (a && b) return found; // nobody answered
                bool dir;
                if (a != b)
                    dir = a;
                else if (i == last_discrepancy)
                    dir = true;
                else if (i > last_discrepancy)
                    dir = false;
                else
                    dir = (rom[i / 8] >> (i % 8)) & 1;
                if (a == b && !dir) discrepancy = i;
                rom[i / 8] = static_cast<uint8_t>((rom[i / 8] & ~(1 << (i % 8))) | (dir << (i % 8)));
                WriteBit(dir);
            }
            found.push_back(rom);
            last_discrepancy = discrepancy;
            if (last_discrepancy < 0) break;
        }
        return found;
    }

  private:
    PinHost h_;
};

// Dallas/Maxim CRC-8, bit by bit (polynomial 0x31 reflected).
uint8_t Crc8(const uint8_t *p, size_t n) {
    uint8_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++)
            crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0x8C) : static_cast<uint8_t>(crc >> 1);
    }
    return crc;
}

class Ds18b20Test : public BoardTest {
  protected:
    std::unique_ptr<Ds18b20> Make(uint64_t serial, double t, int pin = kPin) {
        std::lock_guard g(board_lock());
        auto d = std::make_unique<Ds18b20>(pin, serial);
        d->set_temperature(t);
        return d;
    }
    void TearDown() override {
        std::lock_guard g(board_lock());
        devs_.clear();
    }
    std::vector<std::unique_ptr<Ds18b20>> devs_;
};

TEST_F(Ds18b20Test, ConvertsAndReportsThroughTheScratchpad) {
    const uint8_t check[9] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    ASSERT_EQ(Crc8(check, 9), 0xA1); // the published check value of CRC-8/MAXIM
    devs_.push_back(Make(0x0000A1B2C3D4ull, 25.0625));
    OneWire w(kPin);
    // Read ROM: family 0x28, the serial, its CRC.
    ASSERT_TRUE(w.Reset());
    w.Write({0x33});
    std::vector<uint8_t> rom = w.Read(8);
    EXPECT_EQ(rom[0], 0x28);
    EXPECT_EQ(rom[1], 0xD4);
    EXPECT_EQ(rom[7], Crc8(rom.data(), 7));
    // Before a conversion the register holds +85 °C.
    ASSERT_TRUE(w.Reset());
    w.Write({0xCC, 0xBE});
    std::vector<uint8_t> pad = w.Read(9);
    EXPECT_EQ(pad[0] | pad[1] << 8, 0x0550);
    EXPECT_EQ(pad[4], 0x7F);
    EXPECT_EQ(pad[8], Crc8(pad.data(), 8));
    // The datasheet's table of temperatures and their 12-bit codes.
    struct Case {
        double t;
        uint16_t raw;
    } cases[] = {{125, 0x07D0},  {25.0625, 0x0191}, {10.125, 0x00A2},   {0.5, 0x0008}, {0, 0x0000},
                 {-0.5, 0xFFF8}, {-10.125, 0xFF5E}, {-25.0625, 0xFE6F}, {-55, 0xFC90}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.t);
        {
            std::lock_guard g(board_lock());
            devs_[0]->set_temperature(c.t);
        }
        ASSERT_TRUE(w.Reset());
        w.Write({0xCC, 0x44});
        Tick took = w.WaitDone();
        EXPECT_GE(took, 750 * kTicksPerMs);
        EXPECT_LT(took, 752 * kTicksPerMs);
        ASSERT_TRUE(w.Reset());
        w.Write({0xCC, 0xBE});
        pad = w.Read(9);
        EXPECT_EQ(pad[0] | pad[1] << 8, c.raw);
        EXPECT_EQ(pad[8], Crc8(pad.data(), 8));
    }
    // A master that stops reading and resets: the device is ready again.
    ASSERT_TRUE(w.Reset());
    w.Write({0xCC, 0xBE});
    w.Read(2);
    EXPECT_TRUE(w.Reset());
    // Externally powered: a read-power-supply slot answers 1.
    w.Write({0xCC, 0xB4});
    EXPECT_TRUE(w.ReadBit());
}

TEST_F(Ds18b20Test, ResolutionAlarmsAndEeprom) {
    devs_.push_back(Make(0x42, 23.6875));
    OneWire w(kPin);
    struct Case {
        uint8_t config;
        Tick time;
        uint16_t raw;
    } cases[] = {{0x1F, 93750 * kTicksPerUs, 0x0178},
                 {0x3F, 187500 * kTicksPerUs, 0x0178},
                 {0x5F, 375 * kTicksPerMs, 0x017A},
                 {0x7F, 750 * kTicksPerMs, 0x017B}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.config));
        ASSERT_TRUE(w.Reset());
        w.Write({0xCC, 0x4E, 30, 20, c.config}); // TH 30 °C, TL 20 °C
        ASSERT_TRUE(w.Reset());
        w.Write({0xCC, 0x44});
        Tick took = w.WaitDone();
        EXPECT_GE(took, c.time);
        EXPECT_LT(took, c.time + 2 * kTicksPerMs);
        ASSERT_TRUE(w.Reset());
        w.Write({0xCC, 0xBE});
        auto pad = w.Read(9);
        EXPECT_EQ(pad[0] | pad[1] << 8, c.raw);
        EXPECT_EQ(pad[2], 30);
        EXPECT_EQ(pad[3], 20);
        EXPECT_EQ(pad[4], c.config);
    }
    // Copy to EEPROM, overwrite the scratchpad, recall: the copy comes back.
    ASSERT_TRUE(w.Reset());
    w.Write({0xCC, 0x48});
    EXPECT_GE(w.WaitDone(), 1 * kTicksPerMs);
    ASSERT_TRUE(w.Reset());
    w.Write({0xCC, 0x4E, 99, 98, 0x1F});
    ASSERT_TRUE(w.Reset());
    w.Write({0xCC, 0xB8});
    w.WaitDone();
    ASSERT_TRUE(w.Reset());
    w.Write({0xCC, 0xBE});
    auto pad = w.Read(5);
    EXPECT_EQ(pad[2], 30);
    EXPECT_EQ(pad[3], 20);
    EXPECT_EQ(pad[4], 0x7F);
}

TEST_F(Ds18b20Test, SearchFindsEveryDeviceAndMatchRomSelectsOne) {
    const uint64_t serials[] = {0x000000000001ull, 0x800000000001ull, 0x00F0F0F0F0F0ull};
    const double temps[] = {21.5, -3.25, 40.0};
    for (int i = 0; i < 3; i++)
        devs_.push_back(Make(serials[i], temps[i]));
    OneWire w(kPin);
    auto found = w.Search();
    ASSERT_EQ(found.size(), 3u);
    for (auto &d : devs_)
        EXPECT_NE(std::find(found.begin(), found.end(), d->rom()), found.end());
    // Everyone converts at once; then each is read by its ROM.
    ASSERT_TRUE(w.Reset());
    w.Write({0xCC, 0x44});
    w.WaitDone();
    for (int i = 0; i < 3; i++) {
        auto rom = devs_[i]->rom();
        ASSERT_TRUE(w.Reset());
        w.Write({0x55});
        for (uint8_t b : rom)
            w.Write({b});
        w.Write({0xBE});
        auto pad = w.Read(9);
        EXPECT_EQ(static_cast<int16_t>(pad[0] | pad[1] << 8), static_cast<int16_t>(temps[i] * 16)) << i;
        EXPECT_EQ(pad[8], Crc8(pad.data(), 8));
    }
    // Alarm search: only the device above TH (75 °C) or below TL (70 °C)...
    // all three are below 70 °C, so all alarm; raise TL out of the way for
    // the first two and convert again.
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(w.Reset());
        w.Write({0x55});
        for (uint8_t b : devs_[i]->rom())
            w.Write({b});
        w.Write({0x4E, 100, static_cast<uint8_t>(-60), 0x7F});
    }
    ASSERT_TRUE(w.Reset());
    w.Write({0xCC, 0x44});
    w.WaitDone();
    auto alarmed = w.Search(0xEC);
    ASSERT_EQ(alarmed.size(), 1u);
    EXPECT_EQ(alarmed[0], devs_[2]->rom());
}

TEST_F(Ds18b20Test, OnewireDecodersReadTheTrace) {
    if (!OnPath("sigrok-cli")) GTEST_SKIP() << "sigrok-cli is not installed";
    char dir[] = "/tmp/vx-1w-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string vcd = std::string(dir) + "/ow.vcd";
    devs_.push_back(Make(0x0000A1B2C3D4ull, -10.125));
    {
        std::lock_guard g(board_lock());
        ASSERT_TRUE(pins::trace_start("PE0", vcd));
    }
    OneWire w(kPin);
    PinHost::Us(100);
    ASSERT_TRUE(w.Reset());
    w.Write({0x33});
    auto rom = w.Read(8);
    w.Write({0x44});
    w.WaitDone();
    ASSERT_TRUE(w.Reset());
    w.Write({0xCC, 0xBE});
    auto pad = w.Read(9);
    PinHost::Us(100);
    {
        std::lock_guard g(board_lock());
        pins::trace_stop();
    }
    EXPECT_EQ(pad[0] | pad[1] << 8, 0xFF5E);
    CommandOutput r = RunCommand("sigrok-cli -I vcd:downsample=100 -i " + vcd +
                                 " -P onewire_link,onewire_network -A onewire_network");
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("ROM command: 0x33 'Read ROM'"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ROM command: 0xcc 'Skip ROM'"), std::string::npos) << r.out;
    char want[32];
    snprintf(want, sizeof want, "ROM: 0x%02x%02x%02x%02x%02x%02x%02x%02x", rom[7], rom[6], rom[5], rom[4],
             rom[3], rom[2], rom[1], rom[0]);
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
    // The scratchpad bytes as data, after the read command.
    std::string tail = r.out.substr(r.out.find("Data: 0xbe"));
    for (int i = 0; i < 9; i++) {
        char d[16];
        snprintf(d, sizeof d, "Data: 0x%02x", pad[i]);
        EXPECT_NE(tail.find(d), std::string::npos) << d;
    }
    RunCommand(std::string("rm -rf ") + dir);
}

} // namespace
