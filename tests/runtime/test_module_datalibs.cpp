// The data and security libraries as the start-up opens them: one script on
// the virtual board uses each with material made by openssl and protoc.
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "host_command.h"
#include "test_startup_fixture.h"

using namespace runtime_test;

namespace {

// Makes an RSA key pair and a compiled protobuf description with host tools, packs them into a
// script image and lets one script use them on the booted board. Slurp() reads the files into
// memory as raw bytes, so the temporary directory can go before the boot. The script stops at its
// first failed assert, and the test looks for its closing "datalibs ok".
std::string Slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(DataLibsDeathTest, EachLibraryWorksFromAScriptOnTheBoard) {
    // The shell's && gives a non-zero code when either tool is absent, and the test is then
    // skipped, not failed.
    if (RunCommand("command -v openssl && command -v protoc").code != 0)
        GTEST_SKIP() << "openssl or protoc not on PATH";
    char tmpl[] = "/tmp/vexora-datalibs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // The temporary stream closes at the end of this statement, so the file is complete before
    // protoc reads it.
    std::ofstream(dir + "/p.proto") << "syntax = \"proto3\";\n"
                                       "message Point { int32 x = 1; sint32 y = 2; string name = 3; }\n";
    // Chained with && so that the first failing step sets the exit code checked below.
    const std::string make = "cd '" + dir +
                             "' && openssl genrsa -out key.pem 1024 && openssl rsa -in key.pem -pubout -out "
                             "pub.pem && protoc -o p.pb p.proto";
    CommandOutput made = RunCommand(make);
    ASSERT_EQ(made.code, 0) << made.out;
    // crypto.sha256 returns hex text, so it is turned into raw bytes before signing. The expected
    // protobuf bytes are worked out by hand: 08 96 01 is field 1 with the varint 150, 10 01 is
    // field 2 with -1 in zigzag form, and 1A 01 61 is field 3, one byte long, "a".
    const std::string main_lua = R"(
        local pub, key = io.readFile("/luadb/pub.pem"), io.readFile("/luadb/key.pem")
        local secret = rsa.decrypt(key, rsa.encrypt(pub, "board secret"), "")
        assert(secret == "board secret", "rsa round trip")
        local digest = crypto.sha256("signed"):fromHex()
        local sig = rsa.sign(key, rsa.MD_SHA256, digest, "")
        assert(rsa.verify(pub, rsa.MD_SHA256, digest, sig) == true, "rsa verify")
        assert(rsa.verify(pub, rsa.MD_SHA256, crypto.sha256("other"):fromHex(), sig) == false)

        assert(gmssl.sm3("abc"):toHex():upper() ==
            "66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0", "sm3")

        local text = string.rep("vexora ", 500)
        local packed = miniz.compress(text)
        assert(#packed < #text and miniz.uncompress(packed) == text, "miniz")

        assert(protobuf.load(io.readFile("/luadb/p.pb")))
        local bytes = protobuf.encode("Point", {x = 150, y = -1, name = "a"})
        assert(bytes:toHex() == "0896011001" .. "1A0161", bytes:toHex())
        local p = protobuf.decode("Point", bytes)
        assert(p.x == 150 and p.y == -1 and p.name == "a", "protobuf decode")
        print("datalibs ok")
    )";
    std::vector<vx::scriptimage::File> files = {{"main.lua", main_lua},
                                                {"pub.pem", Slurp(dir + "/pub.pem")},
                                                {"key.pem", Slurp(dir + "/key.pem")},
                                                {"p.pb", Slurp(dir + "/p.pb")}};
    // Runs after Slurp() has copied the files, and before the boot, so the directory is gone
    // whatever the outcome.
    RunCommand("rm -rf '" + dir + "'");
    EXPECT_EXIT(BootRuntime(files, 20), ::testing::ExitedWithCode(kSoftwareResetExit),
                OutputPasses([](const auto &lines, const auto &raw) {
                    EXPECT_GE(Find(lines, "datalibs ok"), 0) << raw;
                    EXPECT_EQ(Find(lines, "Vexo: "), -1) << raw;
                }));
}

} // namespace
