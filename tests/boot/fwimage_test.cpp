// fwimage against the header layout (words read back by od) and against the
// firmware: a flash image prepared by the tool is one the board's boot leaves
// as it is.
#include "shell_fixture.h"

namespace {

// The first 64 bytes of the application header as sixteen little-endian words, in the exact
// spelling of the od helper below: a blank before each word and no line breaks. The tests compare
// it as text, both at the start of a built image and at 0x10000 in a flash image, so a changed
// header field has to be changed here too.
const char *const kHeaderWords = " 5ae1f0b5 01010400 00000001 00000008 00000000 00000000 00000000 00000000"
                                 " 5ae1f0b5 01010400 00000001 00000008 01300000 01380000 00000000 00000000";

class FwImageTest : public ShellTest {
  protected:
    // The 16 words at `offset`, as od prints them: blank-separated hex.
    static std::string Words(const std::string &file, long offset) {
        std::string out;
        // The -v option stops od from folding repeated rows into an asterisk, and tr joins the
        // rows into one string. Each word then takes nine characters, blank included.
        Sh("od -A n -v -t x4 --endian=little -j " + std::to_string(offset) + " -N 64 " + file + " | tr -d '\\n'",
           &out);
        return out;
    }
    // Exit code and both output streams.
    static int Run(const std::string &args, std::string *out = nullptr) {
        // Standard error is merged into the output so that a test can look for a message without
        // knowing which stream carried it.
        return Sh(std::string(FWIMAGE) + " " + args + " 2>&1", out);
    }
};

TEST_F(FwImageTest, BuildWritesTheHeaderThenThePayload) {
    std::string image = Path("app.bin"), payload = Path("code.bin");
    // Random bytes make a shifted or altered copy show up, and 3,000 is no multiple of 1,024, so
    // the size check would also notice padding.
    ASSERT_EQ(Sh("head -c 3000 /dev/urandom > " + payload), 0);
    ASSERT_EQ(Run("build --payload " + payload + " -o " + image), 0);
    EXPECT_EQ(Words(image, 0), kHeaderWords);
    std::vector<uint8_t> bytes = Bytes(image), code = Bytes(payload);
    ASSERT_EQ(bytes.size(), 1024u + code.size());
    for (size_t i = 64; i < 1024; i++)
        ASSERT_EQ(bytes[i], 0) << "reserved byte " << i;
    EXPECT_TRUE(std::equal(code.begin(), code.end(), bytes.begin() + 1024));
}

TEST_F(FwImageTest, PlaceholderPayloadStartsWithTheInitialStackPointer) {
    std::string image = Path("app.bin"), out;
    ASSERT_EQ(Run("build --placeholder 0x800 -o " + image), 0);
    EXPECT_EQ(Bytes(image).size(), 1024u + 0x800);
    // Nine characters are one word, so only the first word of the payload, right after the
    // 1,024-byte header, is compared.
    EXPECT_EQ(Words(image, 1024).substr(0, 9), " 20001400");
    ASSERT_EQ(Run("show " + image, &out), 0) << out;
    EXPECT_NE(out.find("script area 0x01300000 file system 0x01380000"), std::string::npos) << out;
}

TEST_F(FwImageTest, HeaderInAFlashImageIsTheOneTheBoardBootsWith) {
    std::string flash = Path("flash.img");
    ASSERT_EQ(Run("header --flash " + flash), 0);
    EXPECT_EQ(Words(flash, 0x10000), kHeaderWords);
    std::vector<uint8_t> before = Bytes(flash);
    ASSERT_EQ(before.size(), 4u << 20);
    // The bytes on either side of the header, at 0xFFFF and 0x10400, must still read as erased
    // flash.
    EXPECT_EQ(before[0x10000 - 1], 0xFF);
    EXPECT_EQ(before[0x10400], 0xFF);
    // The boot finds its own header there and writes nothing.
    ASSERT_EQ(Sh("cp " + flash + " " + Path("copy.img")), 0);
    ASSERT_EQ(Sh(std::string(VEXORA_SIM) + " --flash " + Path("copy.img") + " --uart0 none --max-time 0.1"), 0);
    // 69,632 is 0x11000: everything before the header, the header itself and the 3 KiB after it.
    // Flash beyond that is not compared.
    EXPECT_EQ(Sh("cmp -n 69632 " + flash + " " + Path("copy.img")), 0);
}

TEST_F(FwImageTest, BadInputIsRefused) {
    ASSERT_EQ(Sh("head -c 1000 /dev/zero > " + Path("small.img")), 0);
    ASSERT_EQ(Sh("head -c 10 /dev/zero > " + Path("short.bin")), 0);
    ASSERT_EQ(Sh("touch " + Path("empty.bin")), 0);
    // Code 1 goes with input files that are missing or have the wrong size, code 2 with a bad
    // command line or placeholder size.
    struct Case {
        std::string args;
        int code;
        const char *says;
    } cases[] = {
        {"build --payload " + Path("missing.bin") + " -o " + Path("a.bin"), 1, "cannot read payload"},
        {"build --payload " + Path("empty.bin") + " -o " + Path("a.bin"), 1, "payload empty"},
        {"build --placeholder 2 -o " + Path("a.bin"), 2, "placeholder size"},
        {"build --placeholder 4000000 -o " + Path("a.bin"), 2, "placeholder size"},
        {"build --placeholder 64", 2, "usage:"},
        {"header --flash " + Path("small.img"), 1, "not a 4 MiB flash image"},
        {"show " + Path("short.bin"), 1, "shorter than the application header"},
        {"frobnicate", 2, "usage:"},
    };
    for (const Case &c : cases) {
        std::string out;
        EXPECT_EQ(Run(c.args, &out), c.code) << c.args << "\n" << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.args << "\n" << out;
    }
    EXPECT_EQ(Bytes(Path("small.img")).size(), 1000u) << "a refused flash image is left alone";
}

} // namespace
