// The rtos library: the idle collection of rtos.receive, memory figures,
// firmware identity and the script-set search paths.
#include <string.h>

#include "test_rtos_fixture.h"

namespace {

using RtosLibTest = ScriptTest;

// With the collector stopped, garbage stays until rtos.receive collects it.
// fill(pct) tops the script heap up to pct per cent with garbage;
// idle_until_collected(limit) counts timed-out receives until the garbage is
// gone (0: it never went).
constexpr const char *kGcHelpers = R"(
collectgarbage("stop")
local level
function fill(pct)
    level = pct
    local junk = {}
    local t, u = rtos.meminfo()
    local i = 0
    while u * 100 < t * pct do
        i = i + 1
        junk[i] = string.rep("x", 400) .. i
        t, u = rtos.meminfo()
    end
end
function collected()
    local t, u = rtos.meminfo()
    return u * 100 < t * (level - 20)
end
function idle_until_collected(limit)
    for n = 1, limit do
        assert(rtos.receive(1) == -1)
        if collected() then return n end
    end
    return 0
end
function post_nop() post_message() end
)";

// A rtos.receive that runs this handler yields zero results, which a script can tell from the
// single -1 of a time-out.
int NoResults(lua_State *, void *) {
    return 0;
}

int PostMessage(lua_State *) {
    rtos_msg_t msg{NoResults, nullptr, 0, 0};
    vexo_msgbus_put(&msg, 0);
    return 0;
}

// Running kGcHelpers stops the collector, so garbage stays until rtos.receive or an explicit
// collectgarbage() frees it. A failed ASSERT leaves just this helper, and the caller carries on.
void Prepare(lua_State *L) {
    lua_register(L, "post_message", PostMessage);
    ASSERT_EQ(Exec(L, kGcHelpers), 0);
}

struct IdleRow {
    const char *settings; // rtos.autoCollectMem arguments, or empty for the defaults
    int fill_pct;
    int collected_on; // idle call that collects; 0 never
};
// The defaults are a period of 100 idle calls and marks of 80 and 90 per cent. With 10, 60, 70 a
// heap at 65 per cent lies between the marks, so ten timed-out calls pass and the 11th collects;
// at 75 it is over the high mark and the first call does.
constexpr IdleRow kIdleRows[] = {
    {"", 95, 1},   // at the high mark every idle call collects
    {"", 85, 101}, // between the marks: the call after 100 idle ones
    {"", 70, 0},   // below the mid mark nothing
    {"10, 60, 70", 65, 11},
    {"10, 60, 70", 75, 1},
    {"0, 80, 90", 95, 0}, // period 0: both off
};

TEST_F(RtosLibTest, IdleCollectionFollowsTheMarks) {
    RunScript([](lua_State *L) {
        Prepare(L);
        for (const IdleRow &row : kIdleRows) {
            SCOPED_TRACE(std::string(row.settings) + " at " + std::to_string(row.fill_pct) + "%");
            // The fourth row becomes rtos.autoCollectMem(10, 60, 70), fill(65), return
            // idle_until_collected(150). The limit of 150 lies above 101, the latest collection
            // expected, so a 0 means that none came in the whole stretch.
            std::string code = std::string("rtos.autoCollectMem(") + row.settings + ")\n" + "fill(" +
                               std::to_string(row.fill_pct) + ")\nreturn idle_until_collected(150)";
            ASSERT_EQ(Exec(L, code.c_str()), 1);
            EXPECT_EQ(Int(L, 1), row.collected_on);
            // An explicit collection works although the collector is stopped. Without it the 70
            // per cent of garbage left by the third row would still be there when the fourth asks
            // for 65. The bare autoCollectMem() puts the defaults back.
            ASSERT_EQ(Exec(L, "collectgarbage() collectgarbage() rtos.autoCollectMem()"), 0);
            // Each row starts with a fresh count: one message resets it.
            ASSERT_EQ(Exec(L, "post_nop() rtos.receive(1)"), 0);
        }
    });
}

TEST_F(RtosLibTest, AWaitingMessageResetsTheIdleCount) {
    RunScript([](lua_State *L) {
        Prepare(L);
        // Fifty idle calls are half the default period. If the count outlived the message, the
        // collection would come 51 calls later; the full 101 shows that counting began again. The
        // zero results prove that receive ran the message and did not time out.
        ASSERT_EQ(Exec(L, "fill(85)\n"
                          "assert(idle_until_collected(50) == 0)\n"
                          "post_nop()\n"
                          "assert(select('#', rtos.receive(1)) == 0)\n"
                          "return idle_until_collected(150)"),
                  1);
        EXPECT_EQ(Int(L, 1), 101);
    });
}

TEST_F(RtosLibTest, OutOfRangeCollectionSettingsChangeNothing) {
    RunScript([](lua_State *L) {
        Prepare(L);
        // Turned off first, so any accepted setting below would turn it on again.
        ASSERT_EQ(Exec(L, "rtos.autoCollectMem(0, 80, 90)"), 0);
        // The report shows old and new settings, which pins the defaults as well. The exact match
        // needs an empty log before this call.
        EXPECT_EQ(g_log_lines, "D/rtos mem collect param 100,80,90 -> 0,80,90\n");
        g_log_lines.clear();
        // In order: marks reversed, marks equal, period above 60000, period negative, mid mark
        // below 50, high mark above 95 (twice), both marks below 50.
        for (const char *bad : {"100, 90, 80", "100, 80, 80", "60001, 80, 90", "-1, 80, 90", "100, 49, 90",
                                "100, 80, 96", "100, 96, 97", "100, 40, 45"}) {
            SCOPED_TRACE(bad);
            // Three calls at 95 per cent can expose a setting only if its high mark is no higher
            // than that. With high marks of 96 and 97 nothing would be collected so soon even if
            // they were taken, so those two cases rest on the empty log below.
            std::string code =
                std::string("rtos.autoCollectMem(") + bad + ") fill(95) return idle_until_collected(3)";
            ASSERT_EQ(Exec(L, code.c_str()), 1);
            EXPECT_EQ(Int(L, 1), 0);
        }
        EXPECT_EQ(g_log_lines, "") << "a refused setting reports nothing";
        ASSERT_EQ(Exec(L, "rtos.autoCollectMem(60000, 50, 95) fill(96) return idle_until_collected(3)"), 1);
        EXPECT_EQ(Int(L, 1), 1) << "the widest accepted setting";
        // The old values are still 0, 80, 90, so no refused call left a value behind.
        EXPECT_EQ(g_log_lines, "D/rtos mem collect param 0,80,90 -> 60000,50,95\n");
    });
}

TEST_F(RtosLibTest, MeminfoReportsTheScriptHeapTheBoardHeapAndNoExternalRam) {
    RunScript([](lua_State *L) {
        ASSERT_EQ(Exec(L, "local a, b, c = rtos.meminfo()\n"
                          "local d, e, f = rtos.meminfo('lua')\n"
                          "local g, h, i = rtos.meminfo('sys')\n"
                          "local j, k, l = rtos.meminfo('psram')\n"
                          "return a, b, c, d, g, h, i, j, k, l"),
                  10);
        EXPECT_LE(Int(L, 1), 204800);
        EXPECT_GE(Int(L, 1), 204800 - 64);
        EXPECT_GT(Int(L, 2), 10000) << "the interpreter lives there";
        EXPECT_LT(Int(L, 2), Int(L, 1));
        EXPECT_GE(Int(L, 3), Int(L, 2));
        EXPECT_EQ(Int(L, 4), Int(L, 1)) << "\"lua\" is the default";
        uint32_t used = 0, free = 0;
        // Read after the chunk has returned, so the exact matches need a board heap that has not
        // changed in between.
        OS_MemInfo(&used, &free, nullptr);
        EXPECT_EQ(Int(L, 5), static_cast<lua_Integer>(used) + free);
        EXPECT_EQ(Int(L, 6), used);
        EXPECT_GE(Int(L, 7), Int(L, 6));
        for (int i = 8; i <= 10; i++)
            EXPECT_EQ(Int(L, i), 0);
    });
}

TEST_F(RtosLibTest, IdentityConstantsAndTheOtherEntries) {
    RunScript([](lua_State *L) {
        // Only the last call in a return list keeps all its results: eight single values, then
        // false and the message from pcall(rtos.standy), make ten.
        ASSERT_EQ(
            Exec(L,
                 "return rtos.firmware(), rtos.version(), rtos.bsp(), rtos.buildDate(),"
                 " rtos.INF_TIMEOUT, rtos.MSG_TIMER, select('#', rtos.nop()), select('#', rtos.standy(10)),"
                 " pcall(rtos.standy)"),
            10);
        EXPECT_EQ(Str(L, 1), "Vexora-SoC_V1020_ZK8810");
        EXPECT_EQ(Str(L, 2), "V1020");
        EXPECT_EQ(Str(L, 3), "ZK8810");
        EXPECT_EQ(Str(L, 4), "Apr 29 2024");
        EXPECT_EQ(Int(L, 5), -1);
        EXPECT_EQ(Int(L, 6), 1);
        EXPECT_EQ(Int(L, 7), 0);
        EXPECT_EQ(Int(L, 8), 0);
        EXPECT_FALSE(lua_toboolean(L, 9)) << "standy needs its time-out";
        ASSERT_EQ(Exec(L, "return pcall(rtos.receive, 'soon'), pcall(rtos.timer_start, 'x', 10)"), 3);
        EXPECT_FALSE(lua_toboolean(L, 1)) << "bad arguments raise";
        EXPECT_FALSE(lua_toboolean(L, 2));
    });
}

struct PathRow {
    const char *args;
    const char *expect[4]; // null: unset
};
// Each call rewrites all four slots, so the rows need no clean-up: the third clears what the
// second put in the last two. A number such as 5 leaves its slot unset instead of being converted
// to text.
const PathRow kPathRows[] = {
    {"'/sd/%s.lua', '/app/%s.luac'", {"/sd/%s.lua", "/app/%s.luac", nullptr, nullptr}},
    {"nil, 5, '/a/%s', '/b/%s'", {nullptr, nullptr, "/a/%s", "/b/%s"}},
    {"'/a-very-long-folder-name/%s.lua'", {"/a-very-long-folder-nam", nullptr, nullptr, nullptr}},
    {"", {nullptr, nullptr, nullptr, nullptr}},
};

TEST_F(RtosLibTest, SetPathsKeepsFourPathsOfTwentyThreeCharacters) {
    RunScript([](lua_State *L) {
        for (const PathRow &row : kPathRows) {
            SCOPED_TRACE(row.args);
            std::string code = std::string("rtos.setPaths(") + row.args + ")";
            ASSERT_EQ(Exec(L, code.c_str()), 0);
            for (size_t i = 0; i < 4; i++) {
                const char *got = vexo_custom_path_get(i);
                if (!row.expect[i])
                    EXPECT_EQ(got, nullptr) << i;
                else
                    EXPECT_STREQ(got, row.expect[i]) << i;
            }
        }
        EXPECT_EQ(vexo_custom_path_get(4), nullptr);
    });
}

TEST_F(RtosLibTest, SearchPathsExpandWithoutFormatting) {
    RunScript([](lua_State *L) {
        ASSERT_EQ(Exec(L, "rtos.setPaths('/sd/%s.lua', '/x/%n%d%s/%s', '/plain')"), 0);
        char out[64];
        EXPECT_EQ(vexo_custom_path_expand(0, "main", out, sizeof(out)), 12);
        EXPECT_STREQ(out, "/sd/main.lua");
        // Only the first %s takes the name: 3 characters of /x/, 4 of %n%d, 1 of m and 3 of /%s
        // give 11, the terminator not counted.
        EXPECT_EQ(vexo_custom_path_expand(1, "m", out, sizeof(out)), 11);
        EXPECT_STREQ(out, "/x/%n%dm/%s") << "one name, other conversions kept as text";
        EXPECT_EQ(vexo_custom_path_expand(2, "m", out, sizeof(out)), 6);
        EXPECT_STREQ(out, "/plain");
        EXPECT_EQ(vexo_custom_path_expand(0, "main", out, 12), -1) << "no room for the terminator";
        EXPECT_EQ(vexo_custom_path_expand(3, "main", out, sizeof(out)), -1) << "unset";
    });
}

} // namespace

namespace {

TEST_F(RtosLibTest, RebootResetsTheBoardAtOnce) {
    // The board is already up in this process: the child starts afresh instead
    // of inheriting a fork without the board's threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RunScript([](lua_State *L) {
                    Exec(L, "rtos.reboot(3)");
                    ADD_FAILURE() << "rtos.reboot returned";
                }),
                ::testing::ExitedWithCode(10), "software reset");
}

} // namespace
