// Module search along the custom and built-in paths, and require/unload.
#include "loader_fixture.h"

namespace loader_test {
namespace {

// The file contents differ from copy to copy, so both the path found and the value returned can
// show which copy won. The name both has three candidates, /both.lua, /luadb/both.luac and
// /luadb/both.lua, and the search must stop at the first of these.
TEST_F(LoaderTest, SearchTakesTheFirstPlaceInOrder) {
    Image({{"both.luac", Compile("return 'image byte code'", false)},
           {"both.lua", "return 'image source'"},
           {"imgsrc.lua", "return 1"},
           {"main.luac", Compile("return 'image main'", true)}});
    Write("/both.lua", "return 'root source'");
    Write("/rootonly.lua", "return 1");
    Write("/main.luac", Compile("return 'root main'", true));
    struct Case {
        const char *name, *path;
    } cases[] = {
        {"both", "/both.lua"},           // root source before the image's byte code
        {"imgsrc", "/luadb/imgsrc.lua"}, //
        {"rootonly", "/rootonly.lua"},   //
        {"sys", "/lua/sys.lua"},         // the inline scripts (byte code) come last
        {"main", "/main.luac"},          // a compiled main in the root wins over the image's
    };
    // The inline files are not mounted in this fixture; mount them as start-up does.
    vexo_fs_conf_t inline_fs = {nullptr, 0, "inline", "/lua/"};
    // The mount has to come before the loop: the expected /lua/sys.lua lies under this mount
    // point.
    ASSERT_EQ(vexo_fs_mount(&inline_fs), 0);
    for (const Case &c : cases) {
        char path[VEXO_MODULE_PATH_MAX];
        ASSERT_EQ(vexo_search_module(c.name, path), 0) << c.name;
        EXPECT_STREQ(path, c.path) << c.name;
    }
    char path[VEXO_MODULE_PATH_MAX];
    EXPECT_EQ(vexo_search_module("absent", path), -1);
    // Running the path that the search gave for main confirms that it holds the root's byte code,
    // since the image's copy would return 'image main'.
    EXPECT_EQ(RunFile("/main.luac"), "root main");
}

TEST_F(LoaderTest, CustomPathIsTriedFirst) {
    Image({{"net.lua", "return 'image'"}});
    Write("/sd/net.lua", "return 'sd card'");
    Write("/sd/mods/x.lua", "return 'never'");
    // With no custom path set yet, the image's copy is loaded. The unload matters: without it the
    // later require would hand back the kept 'image' value and never search again.
    ASSERT_EQ(Run("assert(require('net') == 'image') unload('net')"), "");
    // The nil leaves the first slot empty, so the hit on /sd/net.lua must come through the second
    // one.
    ASSERT_EQ(Run("rtos.setPaths(nil, '/sd/%s.lua')"), "");
    EXPECT_EQ(Run("local v = require('net') assert(v == 'sd card', v)"), "");
    // Empty slots are skipped, and a path set without "%s" names one file.
    ASSERT_EQ(Run("rtos.setPaths('/sd/mods/x.lua')"), "");
    char path[VEXO_MODULE_PATH_MAX];
    ASSERT_EQ(vexo_search_module("anything", path), 0);
    EXPECT_STREQ(path, "/sd/mods/x.lua");
}

// The path buffer holds 31 characters: a place that would need more is
// skipped, never written past.
TEST_F(LoaderTest, PathsLongerThanTheBufferAreSkipped) {
    // Each length puts a path on one side of the limit. For 20 characters, "/luadb/" (7) + 20 +
    // ".luac" (5) is 32, one too many, while ".lua" makes it 31. For 23, the custom path gives 4 +
    // 23 + 5 = 32, but the root source needs 1 + 23 + 4 = 28, so the search must go on after a
    // skipped place instead of giving up.
    const std::string n20(20, 'a'), n23(23, 'b'), n24(24, 'c'), n25(25, 'd');
    Image({{n20 + ".luac", Compile("return 'luac'", false)}, // "/luadb/" + 25: skipped
           {n20 + ".lua", "return 'lua'"},                   // 31 characters: fits
           {n24 + ".lua", "return 'never'"}});               // 35: skipped
    Write("/" + n25 + ".luac", Compile("return 25", false)); // 31: fits
    Write("/sd/" + n23 + ".luac", "return 'sd'");            // 32 through the custom path: skipped
    Write("/" + n23 + ".lua", "return 'root'");
    ASSERT_EQ(Run("rtos.setPaths('/sd/%s.luac')"), "");
    struct Case {
        std::string name;
        int result;
        std::string path;
    } cases[] = {
        {n25, 0, "/" + n25 + ".luac"},   {n20, 0, "/luadb/" + n20 + ".lua"},
        {n23, 0, "/" + n23 + ".lua"},    {n24, -1, ""},
        {std::string(200, 'z'), -1, ""},
    };
    for (const Case &c : cases) {
        // The 32 extra bytes are filled with a known pattern, so an overrun lands inside this
        // array and shows up as a changed byte. A path of 31 characters also needs its terminating
        // zero.
        char buf[VEXO_MODULE_PATH_MAX + 32];
        memset(buf, 0x5A, sizeof buf);
        EXPECT_EQ(vexo_search_module(c.name.c_str(), buf), c.result) << c.name.size();
        if (c.result == 0) {
            EXPECT_EQ(std::string(buf), c.path);
        }
        // This also runs for failed searches, where a long name such as the 200-character one
        // could overrun the buffer before being turned down.
        for (size_t i = VEXO_MODULE_PATH_MAX; i < sizeof buf; i++)
            ASSERT_EQ(buf[i], 0x5A) << "written past the path buffer at " << i;
    }
    EXPECT_EQ(Run("assert(require('" + n23 + "') == 'root')"), "");
    // The file for this name is in the image, yet require reports it as not found because its path
    // does not fit.
    EXPECT_NE(Run("require('" + n24 + "')").find("module '" + n24 + "' not found"), std::string::npos);
}

TEST_F(LoaderTest, RequireRunsOnceUntilUnloaded) {
    Image({{"quiet.lua", "runs = (runs or 0) + 1 args = {...}"},
           {"tbl.lua", "runs_t = (runs_t or 0) + 1 return {n = runs_t}"},
           {"falsy.lua", "runs_f = (runs_f or 0) + 1 return false"}});
    // A chunk that returns nothing is recorded as true. The counter is a global, so it survives
    // unload and reaches 2 when the chunk runs again.
    EXPECT_EQ(Run("assert(require('quiet') == true)\n"
                  "assert(require('quiet') == true and runs == 1)\n"
                  "assert(args[1] == 'quiet' and args[2] == '/luadb/quiet.lua', args[2])\n"
                  "assert(debug.getregistry()._LOADED.quiet == true)\n"
                  "assert(select('#', unload('quiet')) == 0)\n"
                  "assert(debug.getregistry()._LOADED.quiet == nil)\n"
                  "assert(require('quiet') == true and runs == 2)\n"),
              "");
    EXPECT_EQ(Run("local t = require('tbl') assert(t.n == 1 and require('tbl') == t)\n"
                  "unload('tbl') assert(require('tbl').n == 2)\n"),
              "");
    // false is kept but is not a true value: the next require runs it again.
    EXPECT_EQ(Run("assert(require('falsy') == false and runs_f == 1)\n"
                  "assert(require('falsy') == false and runs_f == 2)\n"),
              "");
}

TEST_F(LoaderTest, RequireErrors) {
    // The explicit length 5 ends the file right after the version byte: 0x52 stands for Lua 5.2,
    // whereas 5.3 byte code carries 0x53, so loading stops there.
    Image({{"syntax.lua", "local = 1"},
           {"raises.lua", "error('inside')"},
           {"bad.luac", std::string("\x1bLua\x52", 5)}});
    struct Case {
        const char *code;
        const char *error;
    } cases[] = {
        {"require('nothere')", "module 'nothere' not found"},
        {"require('syntax')", "error loading module 'syntax' from file "
                              "'/luadb/syntax.lua':\n\t/luadb/syntax.lua:1: <name> expected near '='"},
        {"require('bad')", "error loading module 'bad' from file '/luadb/bad.luac':\n\t/luadb/bad.luac: "
                           "version mismatch in precompiled chunk"},
        {"require('raises')", "/luadb/raises.lua:1: inside"},
        {"require()", "bad argument #1 to 'require' (string expected, got no value)"},
        {"unload({})", "bad argument #1 to 'unload' (string expected, got table)"},
    };
    for (const Case &c : cases) {
        std::string msg = Run(c.code);
        // A substring match lets other text surround the message. Load failures carry the "error
        // loading module" prefix, while an error raised by the running module keeps its own
        // position and text.
        EXPECT_NE(msg.find(c.error), std::string::npos) << c.code << " -> " << msg;
    }
    // A module that raised is not recorded as loaded.
    EXPECT_EQ(Run("assert(debug.getregistry()._LOADED.raises == nil)"), "");
}

TEST_F(LoaderTest, PackageHoldsOnlySeeall) {
    // Loaded modules are kept in the registry's _LOADED table, not in package.loaded, and custom
    // search places are set through rtos.setPaths, not package.path.
    EXPECT_EQ(Run("assert(type(package.seeall) == 'function')\n"
                  "assert(package.loaded == nil and package.path == nil and package.searchers == nil)\n"
                  "assert(type(require) == 'function' and type(unload) == 'function')\n"
                  "assert(type(module) == 'function' and type(loadfile) == 'function' and type(dofile) == "
                  "'function')\n"),
              "");
}

} // namespace
} // namespace loader_test
