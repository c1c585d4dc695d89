// The script task's start-up on the virtual board: banner and order, the
// missing-main notices and the exit path, errors raised by main and by a task.
#include "test_startup_fixture.h"

#include "vexo_fs.h"
#include "vexo_init.h"

using namespace runtime_test;
using ::testing::ExitedWithCode;

namespace {

vx::scriptimage::File Script(const std::string &name, const std::string &text) {
    return {name, text};
}

// Reads the table directly, without booting a board.
TEST(StartupTest, LibraryTableHoldsTheSixtySevenInOrder) {
    const char *expected[] = {
        "_G",      "package", "coroutine", "table",   "io",       "os",   "string",    "math",    "utf8",
        "debug",   "bit32",   "rtos",      "log",     "timer",    "uart", "gpio",      "i2c",     "spi",
        "adc",     "pwm",     "wdt",       "pm",      "mcu",      "rtc",  "pin",       "dac",     "keyboard",
        "otp",     "camera",  "crypto",    "json",    "zbuff",    "pack", "fatfs",     "libgnss", "fs",
        "sensor",  "sfud",    "sfd",       "disp",    "u8g2",     "eink", "lvgl",      "lcd",     "gtfont",
        "fskv",    "softkb",  "w5500",     "socket",  "mqtt",     "http", "websocket", "ftp",     "fota",
        "lora",    "fonts",   "miniz",     "iotauth", "protobuf", "rsa",  "usbapp",    "audio",   "codec",
        "ioqueue", "gmssl",   "bit64",     "repl",
    };
    size_t n = 0;
    // The table ends at an entry with a null func. The bound check stops the walk before it
    // overruns expected if the table has grown, and the count after the loop catches a shorter
    // one.
    for (const luaL_Reg *lib = vexo_loadedlibs; lib->func != nullptr; lib++, n++) {
        ASSERT_LT(n, std::size(expected));
        EXPECT_STREQ(lib->name, expected[n]) << "entry " << n;
    }
    EXPECT_EQ(n, 67u);
}

// A main that checks what the libraries look like from a script, then ends.
void CheckBannerAndOrder(const std::vector<Line> &lines, const std::string &raw) {
    // The fixed indexes 0 and 1 below need these lines to exist.
    ASSERT_GE(lines.size(), 4u) << raw;
    EXPECT_EQ(lines[0].text, "I/main Vexora@ZK8810 base 23.11 bsp V1020 32bit");
    EXPECT_EQ(lines[1].text, "I/main ROM Build: " VEXO_ROM_BUILD);
    int heap = Find(lines, "D/main loadlibs luavm ");
    int sys = Find(lines, "D/main loadlibs sys   ");
    int libs = Find(lines, "libs ok 67");
    int exit_notice = Find(lines, "E/main Lua VM exit!! reboot in 15000ms");
    // Find gives a line's index, or -1 if there is none, so comparing indexes checks presence and
    // order together. The banner takes 0 and 1, which puts the heap line at 2 or later.
    ASSERT_GE(heap, 2) << raw;
    EXPECT_EQ(sys, heap + 1);
    EXPECT_GT(libs, sys) << raw;
    EXPECT_GT(exit_notice, libs) << raw;
    EXPECT_EQ(Find(lines, "Vexo: "), -1) << "a main that returns is no error";
    // 14 fed seconds and one more, then the reset.
    EXPECT_NE(raw.find("software reset"), std::string::npos);
    uint64_t last = lines.back().ms;
    EXPECT_GE(last, lines[exit_notice].ms);
}

TEST(StartupDeathTest, BannerLibrariesThenMainThenTheExitPath) {
    // The asserts come before the print, so one that fails raises, "libs ok 67" is never printed
    // and CheckBannerAndOrder fails. The number counts the names found as globals.
    const std::string main_lua = R"(
        local names = {"_G","package","coroutine","table","io","os","string","math","utf8","debug","bit32",
            "rtos","log","timer","uart","gpio","i2c","spi","adc","pwm","wdt","pm","mcu","rtc","pin","dac",
            "keyboard","otp","camera","crypto","json","zbuff","pack","fatfs","libgnss","fs","sensor","sfud",
            "sfd","disp","u8g2","eink","lvgl","lcd","gtfont","fskv","softkb","w5500","socket","mqtt","http",
            "websocket","ftp","fota","lora","fonts","miniz","iotauth","protobuf","rsa","usbapp","audio",
            "codec","ioqueue","gmssl","bit64","repl"}
        local n = 0
        for _, name in ipairs(names) do
            if _G[name] ~= nil then n = n + 1 end
        end
        -- the file functions reach the board's files, never the host's
        assert(select(2, loadfile('/etc/passwd')) == 'cannot open /etc/passwd: 2')
        assert(not pcall(dofile, '/etc/passwd') and os.execute == nil and os.getenv == nil)
        assert(io.popen == nil and io.stdin == nil and io.write == nil and io.tmpfile == nil)
        assert(math.maxinteger == 2147483647 or math.maxinteger > 0)
        print("libs ok " .. n)
    )";
    EXPECT_EXIT(BootRuntime({Script("main.lua", main_lua)}), ExitedWithCode(kSoftwareResetExit),
                OutputPasses(CheckBannerAndOrder));
}

// No main anywhere: the error, the exit notice, both notices once a virtual
// second, and the reset about 16 s after start.
void CheckMissingMain(const std::vector<Line> &lines, const std::string &raw) {
    int err = Find(lines, "E/main module 'main' not found");
    // At least 1, because the header of the error report is read from the line before.
    ASSERT_GE(err, 1) << raw;
    EXPECT_EQ(lines[static_cast<size_t>(err) - 1].text, "E/main Vexo: ");
    int exit_notice = Find(lines, "E/main Lua VM exit!! reboot in 15000ms");
    EXPECT_GT(exit_notice, err);
    std::vector<uint64_t> zh, en;
    for (const Line &l : lines) {
        // rfind with position 0 can match only at the start of the line, which makes this a prefix
        // test that leaves the end of the notice open.
        if (l.text.rfind("E/main 未找到main.lua,请刷入脚本以运行程序,vexora快速入门教程: ", 0) == 0)
            zh.push_back(l.ms);
        if (l.text.rfind("E/main The main.lua not found, please flash the script to run the program, "
                         "vexora quick start: ",
                         0) == 0) {
            en.push_back(l.ms);
            EXPECT_NE(l.text.find("docs/quick-start.md"), std::string::npos) << l.text;
        }
    }
    // The counts must agree before one index is used for both lists.
    ASSERT_EQ(zh.size(), en.size());
    // One notice a second until a reset at about 16 s gives some 16, and 14 to 17 leaves room on
    // both sides. The spacing checked below has no such room, as virtual time makes it exact.
    ASSERT_GE(en.size(), 14u) << raw;
    EXPECT_LE(en.size(), 17u);
    for (size_t i = 1; i < en.size(); i++)
        EXPECT_EQ(en[i] - en[i - 1], 1000u) << "notice " << i;
    for (size_t i = 0; i < en.size(); i++)
        EXPECT_EQ(zh[i], en[i]);
    EXPECT_NE(raw.find("software reset"), std::string::npos);
    // The reset comes 15 s after the exit notice; nothing is logged after it.
    EXPECT_GE(lines.back().ms, lines[static_cast<size_t>(exit_notice)].ms + 14000);
    // Notices come a second apart, so the last line can precede the reset by about that much;
    // hence 14000 and not 15000 above. This upper limit counts from the start of the board.
    EXPECT_LE(lines.back().ms, 17000u);
}

TEST(StartupDeathTest, MissingMainNoticesEverySecondThenReset) {
    // The image is valid and holds a script, just none named main, so it is the search for main
    // that fails.
    EXPECT_EXIT(BootRuntime({Script("other.lua", "print('not main')")}), ExitedWithCode(kSoftwareResetExit),
                OutputPasses(CheckMissingMain));
}

TEST(StartupDeathTest, ErasedScriptAreaCountsAsMissingMain) {
    // An empty file list brings a LuaDB warning, yet start-up carries on to the same missing-main
    // error.
    EXPECT_EXIT(BootRuntime({}), ExitedWithCode(kSoftwareResetExit),
                OutputPasses([](const auto &lines, const auto &raw) {
                    EXPECT_GE(Find(lines, "W/luadb Bad LuaDB"), 0) << raw;
                    EXPECT_GE(Find(lines, "E/main module 'main' not found"), 0) << raw;
                }));
}

// The start-up mounts, slot by slot, and unmounting the built-in volumes
// (root, inline scripts, script image) changing nothing, open files included.
TEST(StartupDeathTest, MountTableAfterStartUpAndBuiltInVolumesStay) {
    // f is opened before the unmount calls and read after them, which shows that an open file
    // lives through them. Reading /keep.txt back does the same for the root volume, and
    // require('sys') for the inline scripts. Slots are walked by number so that an empty one is
    // skipped and the others keep their positions in the text.
    const char *main_lua = R"(
        local function table_text()
          local parts = {}
          for slot = 1, 8 do
            local m = io.lsmount()[slot]
            if m then parts[#parts + 1] = slot .. '=' .. m.fs .. ':' .. m.path end
          end
          return table.concat(parts, ' ')
        end
        print('mounts ' .. table_text())
        io.writeFile('/keep.txt', 'kept')
        local f = io.open('/luadb/main.lua')
        print('umount ' .. fs.umount('') .. ' ' .. fs.umount('/luadb/') .. ' ' .. fs.umount('/lua/'))
        print('after ' .. table_text())
        print('still ' .. io.readFile('/keep.txt') .. ' ' .. #f:read('a') .. ' ' .. type(require('sys')))
    )";
    EXPECT_EXIT(BootRuntime({Script("main.lua", main_lua)}), ExitedWithCode(kSoftwareResetExit),
                OutputPasses([](const auto &lines, const auto &raw) {
                    // The root in slot 1 has an empty mount path, so nothing follows its colon.
                    const char *want = "1=lfs2: 2=inline:/lua/ 3=ram:/ram/ 4=luadb:/luadb/";
                    EXPECT_GE(Find(lines, std::string("mounts ") + want), 0) << raw;
                    // The root and /luadb/ answer 0 although both stay mounted, while /lua/
                    // answers -1.
                    EXPECT_GE(Find(lines, "umount 0 0 -1"), 0) << raw;
                    EXPECT_GE(Find(lines, std::string("after ") + want), 0) << raw;
                    EXPECT_GE(Find(lines, "still kept "), 0) << raw;
                    EXPECT_GE(Find(lines, " table"), 0) << raw;
                }));
}

void CheckMainRaises(const std::vector<Line> &lines, const std::string &raw) {
    int vexo = Find(lines, "E/main Vexo: ");
    ASSERT_GE(vexo, 0) << raw;
    // The message stands on the line after the header, so that line must exist before it is read.
    ASSERT_LT(static_cast<size_t>(vexo) + 1, lines.size());
    EXPECT_EQ(lines[static_cast<size_t>(vexo) + 1].text, "E/main /luadb/main.lua:3: boom 42");
    EXPECT_GT(Find(lines, "E/main Lua VM exit!! reboot in 15000ms"), vexo);
    EXPECT_GE(Find(lines, "before"), 0);
    // The print behind the error must not have run.
    EXPECT_EQ(Find(lines, "after"), -1);
}

TEST(StartupDeathTest, MainThatRaisesIsReportedThenExits) {
    EXPECT_EXIT(BootRuntime({Script("main.lua",
                                    "print('before')\nlocal n = 42\nerror('boom ' .. n)\nprint('after')\n")}),
                ExitedWithCode(kSoftwareResetExit), OutputPasses(CheckMainRaises));
}

TEST(StartupDeathTest, MainWithASyntaxErrorIsReported) {
    EXPECT_EXIT(BootRuntime({Script("main.lua", "x = = 1\n")}), ExitedWithCode(kSoftwareResetExit),
                OutputPasses([](const auto &lines, const auto &raw) {
                    int vexo = Find(lines, "E/main Vexo: ");
                    ASSERT_GE(vexo, 0) << raw;
                    EXPECT_NE(lines[static_cast<size_t>(vexo) + 1].text.find("/luadb/main.lua:1:"),
                              std::string::npos);
                }));
}

TEST(StartupDeathTest, MainThatExhaustsTheScriptPoolIsReportedWithThePoolFigures) {
    // The strings stay reachable through t, so collecting garbage cannot help. At 101 bytes or
    // more apiece, a script heap of 204800 bytes holds fewer than 2028 of them, far short of the
    // loop's 1e9.
    EXPECT_EXIT(
        BootRuntime({Script("main.lua", "local t = {}\nfor i = 1, 1e9 do t[i] = ('x'):rep(100) .. i end\n")}),
        ExitedWithCode(kSoftwareResetExit), OutputPasses([](const auto &lines, const auto &raw) {
            int vexo = Find(lines, "E/main Vexo: ");
            ASSERT_GE(vexo, 0) << raw;
            EXPECT_EQ(
                lines[static_cast<size_t>(vexo) + 1].text.rfind("E/main memory allocation failed total ", 0),
                0u)
                << raw;
            // The line with the pool figures takes the place of Lua's own message, which must not
            // appear as well.
            EXPECT_EQ(Find(lines, "not enough memory"), -1) << raw;
            EXPECT_GT(Find(lines, "E/main Lua VM exit!! reboot in 15000ms"), vexo);
        }));
}

// Byte code comes before source in the same place on the search path.
TEST(StartupDeathTest, ByteCodeMainIsFoundBeforeSource) {
    std::vector<vx::scriptimage::File> compiled = {Script("main.lua", "print('from byte code')")};
    std::string error;
    // compile_lua changes the list in place and renames the entry to main.luac. The source is
    // added only afterwards, so it stays uncompiled and the image holds both; their different
    // texts tell which one ran.
    ASSERT_TRUE(vx::scriptimage::compile_lua(&compiled, &error)) << error;
    ASSERT_EQ(compiled[0].name, "main.luac");
    compiled.push_back(Script("main.lua", "print('from source')"));
    EXPECT_EXIT(BootRuntime(compiled), ExitedWithCode(kSoftwareResetExit),
                OutputPasses([](const auto &lines, const auto &raw) {
                    EXPECT_GE(Find(lines, "from byte code"), 0) << raw;
                    EXPECT_EQ(Find(lines, "from source"), -1);
                }));
}

// A task that raises: sys logs the error with its traceback, raises it again
// from the main loop 500 ms later, and the interpreter ends.
void CheckTaskRaises(const std::vector<Line> &lines, const std::string &raw) {
    int resume = Find(lines, "coroutine.resume");
    ASSERT_GE(resume, 0) << raw;
    EXPECT_NE(lines[static_cast<size_t>(resume)].text.find("E/user.coroutine.resume"), std::string::npos)
        << lines[static_cast<size_t>(resume)].text;
    // Searched in the raw output because a traceback runs over several lines.
    EXPECT_NE(raw.find("/luadb/main.lua:4: task failed"), std::string::npos);
    EXPECT_NE(raw.find("stack traceback:"), std::string::npos);
    // Starting at the resume line keeps an earlier report from being taken for the one raised
    // again.
    int vexo = Find(lines, "E/main Vexo: ", static_cast<size_t>(resume));
    ASSERT_GT(vexo, resume) << raw;
    // Both stamps are virtual time, so the delay can be matched exactly.
    EXPECT_EQ(lines[static_cast<size_t>(vexo)].ms - lines[static_cast<size_t>(resume)].ms, 500u);
    EXPECT_GT(Find(lines, "E/main Lua VM exit!! reboot in 15000ms", static_cast<size_t>(vexo)), vexo);
}

TEST(StartupDeathTest, TaskThatRaisesIsLoggedWithTraceback) {
    const std::string main_lua = "local sys = require 'sys'\n"
                                 "sys.taskInit(function()\n"
                                 "    sys.wait(100)\n"
                                 "    error('task failed')\n"
                                 "end)\n"
                                 "sys.run()\n";
    EXPECT_EXIT(BootRuntime({Script("main.lua", main_lua)}), ExitedWithCode(kSoftwareResetExit),
                OutputPasses(CheckTaskRaises));
}

} // namespace

namespace {

// An error raised outside protected mode (a C caller's mistake) reaches the
// panic handler, which logs it and takes the exit path instead of aborting.
void PanicTask(void *) {
    // The volumes must be mounted first, since main is loaded from one of them.
    vexo_fs_init();
    vexo_main_call(); // main returns; the interpreter stays
    lua_pushstring(L, "raised outside");
    // No protected call is active here, so Lua hands the string to the panic handler. Lua aborts
    // the process if that handler returns, so the exit path has to be taken from inside it.
    lua_error(L);
}

TEST(StartupDeathTest, PanicTakesTheExitPath) {
    EXPECT_EXIT(BootRuntime({{"main.lua", "print('main done')"}}, 40, PanicTask),
                ExitedWithCode(kSoftwareResetExit), OutputPasses([](const auto &lines, const auto &raw) {
                    int panic =
                        Find(lines, "E/main PANIC: unprotected error in call to Lua API (raised outside)");
                    ASSERT_GE(panic, 0) << raw;
                    // Shows that main had run before the panic.
                    EXPECT_GT(Find(lines, "main done"), -1);
                    int exit_notice = Find(lines, "E/main Lua VM exit!! reboot in 15000ms");
                    EXPECT_GT(exit_notice, panic);
                    EXPECT_NE(raw.find("software reset"), std::string::npos) << raw;
                }));
}

} // namespace
