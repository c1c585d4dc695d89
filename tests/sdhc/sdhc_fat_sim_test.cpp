// FAT on the SD card as a user runs it: vexora-sim with --sdcard over an
// image made by mkfs.fat, a script that mounts it with fatfs.mount, reads a
// file placed by mcopy and writes its own; mtools and fsck.fat then read the
// image the board left.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "host_command.h"

namespace {

// The env prefix reaches only the first program in cmd, so each call should hold a single command.
// The UTF-8 C locale lets mtools take the non-ASCII names and keeps its messages in English, which
// the search for "bytes free" needs.
CommandOutput Tool(const std::string &cmd) {
    return RunCommand("env MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 " + cmd);
}

class SdFatSim : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so this has to be a writable array.
        char d[] = "/tmp/vx-sdfat-XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir_ = d;
        ASSERT_EQ(mkdir((dir_ + "/script").c_str(), 0755), 0);
    }
    void TearDown() override { RunCommand("rm -rf " + dir_); }
    std::string dir_;
};

// The script's pattern, also made here: byte i of a file of n bytes.
std::string Pattern(size_t n, unsigned mul) {
    std::string s(n, '\0');
    // The i / 251 term stops the pattern repeating every 256 bytes: with mul 7, byte 0 is 0 but
    // byte 512 is 3584 + 2, masked to 2, so swapped sectors show up.
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * mul + i / 251) & 0xFF);
    return s;
}

TEST_F(SdFatSim, ScriptFilesOnAMkfsImageReadBackWithMtools) {
    if (RunCommand("command -v mkfs.fat && command -v mtype && command -v fsck.fat").code != 0)
        GTEST_SKIP() << "dosfstools or mtools are not installed";
    struct Case {
        const char *fat;
        const char *kind;
        int kib;
    } cases[] = {{"12", "sdhc", 4096}, {"16", "sdsc", 16384}, {"32", "sdhc", 65536}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("FAT") + c.fat + " on " + c.kind);
        std::string img = dir_ + "/sd.img";
        // mkfs.fat -C refuses to create a file that exists, and every case uses the same image
        // name.
        RunCommand("rm -f " + img);
        CommandOutput mk =
            Tool(std::string("mkfs.fat -C -F ") + c.fat + " " + img + " " + std::to_string(c.kib));
        ASSERT_EQ(mk.code, 0) << mk.out;
        // The unnamed stream closes at the end of the statement, so the data is on disk before
        // mcopy reads it.
        std::ofstream(dir_ + "/placed.bin", std::ios::binary) << Pattern(20000, 7);
        ASSERT_EQ(Tool("mcopy -i " + img + " " + dir_ + "/placed.bin ::/placed.bin").code, 0);
        // The script reports through "E2E" lines. It reads placed.bin as four pieces of 5000
        // bytes, then expects nil for one more, so a longer file fails too. Pieces are computed
        // from absolute offsets to agree with Pattern.
        std::ofstream(dir_ + "/script/main.lua") << R"lua(
-- Bytes from..to-1 of the pattern, made 200 at a time.
local function pattern(from, to, mul)
    local parts, b = {}, {}
    for i = from, to - 1 do
        b[#b + 1] = (i * mul + i // 251) & 0xFF
        if #b == 200 or i == to - 1 then
            parts[#parts + 1] = string.char(table.unpack(b))
            b = {}
        end
    end
    return table.concat(parts)
end
local ok, re = fatfs.mount(fatfs.SPI, "/sd", 0, 3, 12000000)
print("E2E mount", ok, re)
local placed, same = io.open("/sd/placed.bin", "rb"), true
for at = 0, 19999, 5000 do same = same and placed:read(5000) == pattern(at, at + 5000, 7) end
same = same and placed:read(1) == nil
placed:close()
print("E2E placed", same)
io.mkdir("/sd/logs")
local f = io.open("/sd/logs/run.txt", "w")
for i = 1, 50 do f:write("line " .. i .. "\n") end
f:close()
io.writeFile("/sd/Ünïcödé 文件.txt", "long name\n")
local big = io.open("/sd/big.bin", "wb")
for at = 0, 149999, 5000 do big:write(pattern(at, at + 5000, 13)) end
big:close()
local ok2, list = io.lsdir("/sd/")
local names = {}
for _, e in ipairs(list) do names[#names + 1] = e.name end
table.sort(names)
print("E2E list " .. table.concat(names, "|"))
local free = fatfs.getfree("/")
print("E2E free " .. free.free_sectors .. " " .. free.free_kb)
print("E2E done")
)lua";
        CommandOutput r = RunCommand(std::string(VEXORA_SIM) + " --flash " + dir_ + "/flash.bin --script " +
                                     dir_ + "/script --sdcard " + img + " --sdcard-type " + c.kind +
                                     " --max-time 30 --exit-on-reset </dev/null");
        ASSERT_EQ(r.code, 10) << r.out; // the reset after the script ended
        // Without this line the script stopped early, and the checks on its files would mean
        // little.
        ASSERT_NE(r.out.find("E2E done"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("E2E mount\ttrue\t0"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("E2E placed\ttrue"), std::string::npos) << r.out;
        // The names are sorted by bytes: Ü starts with 0xC3 in UTF-8, above every ASCII letter, so
        // it comes last.
        EXPECT_NE(r.out.find("E2E list big.bin|logs|placed.bin|Ünïcödé 文件.txt"), std::string::npos)
            << r.out;

        // With -n fsck.fat only reports and leaves the image unchanged for the mtools checks
        // below.
        CommandOutput fsck = Tool("fsck.fat -n " + img);
        EXPECT_EQ(fsck.code, 0) << fsck.out;
        EXPECT_EQ(Tool("mtype -i " + img + " '::/Ünïcödé 文件.txt'").out, "long name\n");
        std::string lines;
        for (int i = 1; i <= 50; i++)
            lines += "line " + std::to_string(i) + "\n";
        EXPECT_EQ(Tool("mtype -i " + img + " ::/logs/run.txt").out, lines);
        // Here -n lets mcopy overwrite the big.bin left by the previous case without asking.
        ASSERT_EQ(Tool("mcopy -n -i " + img + " ::/big.bin " + dir_ + "/big.bin").code, 0);
        std::ifstream big(dir_ + "/big.bin", std::ios::binary);
        // Compared inside EXPECT_TRUE so that a mismatch does not print 150000 bytes of binary.
        EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(big), {}) == Pattern(150000, 13));
        std::string dir = Tool("mdir -i " + img + " ::").out;
        EXPECT_NE(dir.find("Ünïcödé 文件.txt"), std::string::npos) << dir;
        // getfree's free sectors against mdir's "bytes free".
        size_t at = r.out.find("E2E free ");
        ASSERT_NE(at, std::string::npos);
        // 9 is the length of "E2E free "; atoll stops at the space before free_kb.
        long long free_sectors = atoll(r.out.c_str() + at + 9);
        size_t bf = dir.rfind(" bytes free");
        ASSERT_NE(bf, std::string::npos) << dir;
        // If no newline precedes the figure, npos + 1 wraps to 0, the start of the text.
        size_t start = dir.rfind('\n', bf) + 1;
        // mdir groups digits with spaces, so only digits are kept: "1 234 560" becomes 1234560.
        std::string figure;
        for (size_t i = start; i < bf; i++)
            if (dir[i] >= '0' && dir[i] <= '9') figure += dir[i];
        EXPECT_EQ(free_sectors * 512, atoll(figure.c_str())) << dir;
    }
}

} // namespace
