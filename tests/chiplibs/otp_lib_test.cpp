// otp: reads by zone, whole-word writes, range and zone refusals, failed
// writes reported (bits that cannot come back, a locked OTP), the lock.
#include "chiplibs_fixture.h"
#include "core_otp.h"
#include "vexo_mcu.h"
#include "vexo_otp.h"

namespace {

// Runs short Lua scripts against the otp library and compares what Run hands back, one string with
// commas between the values. Hex looks past the library at the chip's own bytes by absolute
// address, so a test can tell what was really programmed. Zone n starts at byte 1024 * n, which
// makes zone 1 offset 8 address 1032. Programmed bits stay programmed, so the checks inside a test
// build on the earlier writes and their order matters.
class OtpLibTest : public LibTest {
  protected:
    void Start() { LibTest::Start({{"otp", luaopen_otp}, {"mcu", luaopen_mcu}}); }
    // The OTP bytes at addr as hex.
    static std::string Hex(uint32_t addr, uint32_t len) {
        std::string out;
        for (uint32_t i = 0; i < len; i++) {
            uint8_t b = 0;
            EXPECT_EQ(OTP_Read(addr + i, &b, 1), 0);
            // Two hex digits and the terminating zero.
            char h[3];
            snprintf(h, sizeof h, "%02x", b);
            out += h;
        }
        return out;
    }
};

TEST_F(OtpLibTest, ReadsAndRefusalsByZoneAndRange) {
    Start();
    // An empty result is one empty string, while a count of "0" from select means the call
    // returned no value at all. Offset plus length may reach 4096 but not pass it: 4000 + 96 is
    // read, 1 + 4096 is refused. A write to zone 3 answers false, but one to zone 17 returns
    // nothing.
    const struct {
        const char *call;
        const char *result;
    } cases[] = {
        {"#otp.read(0, 0, 16)", "16"},
        {"otp.read(0, 0, 16) == string.rep('\\255', 16)", "true"},
        {"#otp.read(1, 4000, 96)", "96"},
        {"otp.read(0, 4096, 0)", ""},
        {"select('#', otp.read(3, 0, 16))", "0"},
        {"select('#', otp.read(17, 0, 16))", "0"},
        {"select('#', otp.read(-1, 0, 16))", "0"},
        {"select('#', otp.read(0, 4097, 0))", "0"},
        {"select('#', otp.read(0, 0, 4097))", "0"},
        {"select('#', otp.read(0, 1, 4096))", "0"},
        {"select('#', otp.read(0, -1, 4))", "0"},
        {"select('#', otp.read(2, 4096, 4096))", "0"},
        {"select('#', otp.write(17, 'abcd', 0))", "0"},
        {"select('#', otp.write(0, string.rep('x', 4097), 0))", "0"},
        {"select('#', otp.write(0, 'abcd', 4093))", "0"},
        {"otp.write(3, 'abcd', 0)", "false"},
        {"otp.erase(0)", "true"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Run((std::string("return ") + c.call).c_str()), c.result) << c.call;
    EXPECT_EQ(Run("return otp.read(2, 4, 16) == mcu.unique_id()"), "true") << "the serial lies in zone 2";
}

TEST_F(OtpLibTest, WritesProgramWholeWordsAndReportFailures) {
    Start();
    EXPECT_EQ(Run("return otp.write(0, '\\1\\2\\3\\4\\5\\6', 0)"), "true");
    EXPECT_EQ(Hex(0, 8), "01020304ffffffff") << "the two trailing bytes are ignored";
    EXPECT_EQ(Run("return otp.write(1, 'ABCDEFGH', 8)"), "true");
    EXPECT_EQ(Hex(1024 + 8, 8), "4142434445464748");
    EXPECT_EQ(Run("return otp.read(1, 8, 8)"), "ABCDEFGH");
    EXPECT_EQ(Run("return otp.write(0, 'abc', 16)"), "true") << "no whole word: nothing to do";
    EXPECT_EQ(Hex(16, 4), "ffffffff");
    // A cleared bit cannot be set again: the block refuses, and so does write.
    EXPECT_EQ(Run("return otp.write(0, '\\255\\255\\255\\255', 0)"), "false");
    EXPECT_EQ(Hex(0, 4), "01020304");
    // Offset 2 is not a multiple of four, so nothing is programmed, not even the blank bytes from
    // 4 on.
    EXPECT_EQ(Run("return otp.write(0, 'wxyz', 2)"), "false") << "the block programs aligned words only";
    EXPECT_EQ(Hex(0, 8), "01020304ffffffff");
    std::string big(4096, '\x5a');
    // Passed as a global, which spares quoting 4096 bytes into the script text.
    lua_pushlstring(L_, big.data(), big.size());
    lua_setglobal(L_, "big");
    EXPECT_EQ(Run("return otp.write(0, big, 0)"), "false") << "its first word is programmed already";
    EXPECT_EQ(Run("return otp.write(1, big, 0), otp.read(1, 0, 4096) == big"), "false,false")
        << "zone 1 word 2 is programmed already";
    // The C call takes 1024 + 4096 = 5120, past the 4096 limit that the script calls keep.
    EXPECT_EQ(vexo_otp_write(2, big.data(), 1024, big.size()), 0) << "4 KiB in chunks, past the serial";
    // A script read must end by offset 4096, so it can compare just the first 3072 bytes; Hex then
    // checks the end, where address 3072 + 4096 is the first byte still blank.
    EXPECT_EQ(Run("return otp.read(2, 1024, 3072) == big:sub(1, 3072)"), "true");
    EXPECT_EQ(Hex(3072 + 4092, 8), "5a5a5a5affffffff");
}

TEST_F(OtpLibTest, LockMakesTheWholeOtpReadOnly) {
    Start();
    EXPECT_EQ(Run("return otp.write(2, 'abcd', 0)"), "true");
    EXPECT_EQ(Run("return otp.lock()"), "true");
    // Zeros only clear bits, so without the lock the second write would succeed; its refusal can
    // come from the lock alone.
    EXPECT_EQ(Run("return otp.write(0, 'abcd', 0), otp.write(2, '\\0\\0\\0\\0', 0)"), "false,false");
    EXPECT_EQ(Run("return otp.read(0, 0, 4), otp.read(2, 0, 4)"), std::string("\xff\xff\xff\xff,abcd"));
    EXPECT_EQ(vexo_otp_erase(0, 0), 0);
    EXPECT_EQ(vexo_otp_read(3, nullptr, 0, 0), -1);
}

} // namespace
