// vexora-sim --script DIR end to end: a main that requires a module from the
// script image prints the same from the sources, from Debian's luac5.3 byte
// code (with and without debug information) and from board-layout byte code,
// also as mkscriptimage --board-bytecode writes it into a flash image.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "loader_fixture.h"

#ifdef VEXORA_SIM_PATH

namespace loader_test {
namespace {

const char kMain[] = "local calc = require 'calc'\n"
                     "print('OUT', calc.sum(1, 2.5), calc.fact(10), calc.name, #calc.list)\n"
                     "print('OUT', require('calc') == calc, calc.runs, select(2, pcall(require, 'nope')))\n"
                     "print('OUT', pcall(calc.fail))\n"
                     "unload('calc')\n"
                     "print('OUT', require('calc').runs)\n";
const char kCalc[] = "runs = (runs or 0) + 1\n"
                     "local M = {name = ..., runs = runs, list = {'a', 'b', 'c'}}\n"
                     "function M.sum(a, b) return a + b end\n"
                     "function M.fact(n) if n <= 1 then return 1 end return n * M.fact(n - 1) end\n"
                     "function M.fail() error('failed on purpose', 0) end\n"
                     "return M\n";

class LoaderSimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vexora-loader-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0); }

    std::string Path(const std::string &name) const { return dir_ + "/" + name; }
    void Write(const std::string &name, const std::string &data) const {
        std::ofstream(Path(name), std::ios::binary) << data;
    }
    static std::string Read(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Output lines of the application ("OUT ..."), or the whole output when the run failed.
    // Boots with --script DIR, or with the flash image FILE when flash is set.
    std::string Boot(const std::string &app, bool flash = false) const {
        // Each --script boot on an erased flash of its own.
        remove(Path("boot.bin").c_str());
        remove(Path("boot.bin.otp").c_str());
        std::string cmd = std::string(VEXORA_SIM_PATH) +
                          (flash ? " --flash '" + app + "'"
                                 : " --flash '" + Path("boot.bin") + "' --script '" + app + "'") +
                          " --max-time 3 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        if (p == nullptr) return "popen failed";
        std::string out, lines;
        char buf[512];
        while (fgets(buf, sizeof buf, p) != nullptr)
            out += buf;
        int rc = pclose(p);
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);) {
            if (l.rfind("OUT", 0) == 0) lines += l + "\n";
        }
        return WIFEXITED(rc) && WEXITSTATUS(rc) == 0 && out.find("E/main Vexo:") == std::string::npos
                   ? lines
                   : "exit " + std::to_string(rc) + ":\n" + out;
    }

    std::string dir_;
};

TEST_F(LoaderSimTest, SourceAndByteCodeApplicationsPrintTheSame) {
    if (system("command -v luac5.3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "luac5.3 is not installed";
    for (const char *sub : {"src", "luac", "stripped", "board"})
        ASSERT_EQ(system(("mkdir '" + Path(sub) + "'").c_str()), 0);
    Write("src/main.lua", kMain);
    Write("src/calc.lua", kCalc);
    for (const char *name : {"main", "calc"}) {
        std::string src = Path(std::string("src/") + name + ".lua");
        std::string plain = Path(std::string("luac/") + name + ".luac");
        std::string stripped = Path(std::string("stripped/") + name + ".luac");
        ASSERT_EQ(system(("luac5.3 -o '" + plain + "' '" + src + "'").c_str()), 0);
        ASSERT_EQ(system(("luac5.3 -s -o '" + stripped + "' '" + src + "'").c_str()), 0);
        std::string board = ToBoard(Read(stripped));
        ASSERT_FALSE(board.empty());
        Write(std::string("board/") + name + ".luac", board);
    }
    const std::string expected = "OUT\t3.5\t3628800\tcalc\t3\n"
                                 "OUT\ttrue\t1\tmodule 'nope' not found\n"
                                 "OUT\tfalse\tfailed on purpose\n"
                                 "OUT\t2\n";
    for (const char *sub : {"src", "luac", "stripped", "board"})
        EXPECT_EQ(Boot(Path(sub)), expected) << sub;
#ifdef MKSCRIPTIMAGE_PATH
    // The tool's board layout: every chunk in the image says 4-byte size_t.
    ASSERT_EQ(system((std::string(MKSCRIPTIMAGE_PATH) + " --board-bytecode '" + Path("img.bin") + "' '" +
                      Path("src") + "' >/dev/null")
                         .c_str()),
              0);
    std::string image = Read(Path("img.bin"));
    int chunks = 0;
    for (size_t at = image.find("\x1bLua\x53"); at != std::string::npos;
         at = image.find("\x1bLua\x53", at + 1)) {
        ASSERT_LT(at + 17, image.size());
        EXPECT_TRUE(vexo_chunk_is_format(image.data() + at, 17, &vexo_chunk_board));
        chunks++;
    }
    EXPECT_EQ(chunks, 2);
    std::string flash(4 << 20, '\xFF');
    flash.replace(vx::scriptimage::kAreaOffset, image.size(), image);
    Write("flash.bin", flash);
    EXPECT_EQ(Boot(Path("flash.bin"), true), expected);
#endif
}

// The first boot's main (compiled, in the image) puts a compiled main into the
// flash file system's root and ends (the reset follows 15 s later); the
// second boot runs that one.
TEST_F(LoaderSimTest, CompiledMainInTheRootComesBeforeTheImages) {
    ASSERT_EQ(system(("mkdir '" + Path("app") + "'").c_str()), 0);
    Write("app/main.luac", Compile("print('OUT image main')\n"
                                   "assert(io.writeFile('/main.luac', io.readFile('/luadb/root.bin')))\n",
                                   true));
    Write("app/root.bin", ToBoard(Compile("print('OUT root main', debug.getinfo(1, 'S').source)", true)));
    std::string cmd = std::string(VEXORA_SIM_PATH) + " --flash '" + Path("boot.bin") + "' --script '" +
                      Path("app") + "' --max-time 25 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out, lines;
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    EXPECT_EQ(pclose(p), 0) << out;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("OUT", 0) == 0) lines += l + "\n";
    }
    EXPECT_EQ(lines, "OUT image main\nOUT root main\t@/main.luac\n") << out;
}

#ifdef MKSCRIPTIMAGE_PATH
TEST_F(LoaderSimTest, BoardLayoutRefusesIntegersBeyondThirtyTwoBits) {
    Write("wide.lua", "return 1099511627776");
    std::string cmd = std::string(MKSCRIPTIMAGE_PATH) + " --board-bytecode '" + Path("img.bin") + "' '" +
                      Path("wide.lua") + "' 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256] = {};
    std::string out = fgets(buf, sizeof buf, p) ? buf : "";
    EXPECT_NE(pclose(p), 0);
    EXPECT_NE(out.find("wide.luac: integer overflow in precompiled chunk"), std::string::npos) << out;
}
#endif

} // namespace
} // namespace loader_test

#endif
