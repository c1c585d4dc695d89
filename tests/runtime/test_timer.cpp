// Script timers through rtos.receive, the slot limit, and the timer
// library's blocking delays, all in virtual time.
#include "test_rtos_fixture.h"

namespace {

using TimerTest = ScriptTest;

// Receives n timer messages; returns "id:repeat@ms" lines, ms since the start.
constexpr const char *kCollect = R"(
function collect(n)
    local start = now_ms()
    local lines = {}
    for i = 1, n do
        local kind, id, rep = rtos.receive(-1)
        assert(kind == rtos.MSG_TIMER, "not a timer message")
        lines[#lines + 1] = id .. ":" .. rep .. "@" .. (now_ms() - start)
    end
    return table.concat(lines, " ")
end
)";

// A repeat argument of 2 means three firings, with the message's count running down 2, 1, 0. After
// the last one the id must be unknown again without any stop call.
TEST_F(TimerTest, CountedTimerFiresRepeatPlusOneTimesThenItsIdIsFree) {
    RunScript([](lua_State *L) {
        ASSERT_EQ(Exec(L, kCollect), 0);
        // Taken after collect is loaded and before the timer starts, so equality later means that
        // the timer gave back what it took.
        uint32_t heap_before = BoardHeapUsed();
        ASSERT_EQ(Exec(L, "assert(rtos.timer_start(5, 100, 2) == 1) return collect(3)"), 1);
        EXPECT_EQ(Str(L, 1), "5:2@100 5:1@200 5:0@300");
        EXPECT_EQ(vexo_timer_get(5), nullptr);
        EXPECT_EQ(BoardHeapUsed(), heap_before) << "record and board timer released";
        ASSERT_EQ(Exec(L, "return rtos.receive(500)"), 1);
        EXPECT_EQ(Int(L, 1), -1) << "nothing fires after the last count";

        ASSERT_EQ(Exec(L, "assert(rtos.timer_start(6, 30) == 1) return collect(1)"), 1);
        EXPECT_EQ(Str(L, 1), "6:0@30") << "a one-shot timer";
        EXPECT_EQ(vexo_timer_get(6), nullptr);
    });
}

TEST_F(TimerTest, RepeatingTimersKeepTheirPeriod) {
    RunScript([](lua_State *L) {
        ASSERT_EQ(Exec(L, kCollect), 0);
        // A repeat of 256 does not fit in a byte, so a count cut to 8 bits would fail. The first
        // message carries 256 and the 257th carries 0; then the 50 ms receive, five periods long,
        // times out with -1 and ends the loop.
        ASSERT_EQ(Exec(L, "rtos.timer_start(9, 10, 256)\n"
                          "local start, last, n = now_ms(), 0, 0\n"
                          "while true do\n"
                          "  local kind, id, rep = rtos.receive(50)\n"
                          "  if kind == -1 then break end\n"
                          "  n = n + 1\n"
                          "  assert(id == 9 and rep == 257 - n, 'count ' .. rep .. ' at firing ' .. n)\n"
                          "  assert(now_ms() - start == 10 * n, 'late at firing ' .. n)\n"
                          "end\n"
                          "return n"),
                  1);
        EXPECT_EQ(Int(L, 1), 257);

        ASSERT_EQ(Exec(L, "rtos.timer_start(3, 20, -1) local s = collect(4) rtos.timer_stop(3) return s"), 1);
        EXPECT_EQ(Str(L, 1), "3:-1@20 3:-1@40 3:-1@60 3:-1@80") << "-1 repeats for ever";
        EXPECT_EQ(vexo_timer_get(3), nullptr);
    });
}

TEST_F(TimerTest, StartRefusalsAndStops) {
    RunScript([](lua_State *L) {
        // 0x100000000 is 2 to the power 32, whose low 32 bits are 0, so it is refused just as the
        // plain 0 is.
        ASSERT_EQ(Exec(L, "return rtos.timer_start(7, 0), rtos.timer_start(7, 0x100000000)"), 2);
        EXPECT_EQ(Int(L, 1), 0);
        EXPECT_EQ(Int(L, 2), 0) << "the board sees a time-out of 0";
        EXPECT_EQ(vexo_timer_get(7), nullptr);

        // A stop with a non-integer, or of an unknown id, does nothing.
        ASSERT_EQ(Exec(L,
                       "rtos.timer_start(8, 10) rtos.timer_stop('8') rtos.timer_stop(1.5) rtos.timer_stop(99)"
                       " return rtos.receive(-1)"),
                  3);
        // The string '8' is not converted to the running timer's id, so none of the three stops
        // touches it and its message still arrives, with the id as the second value.
        EXPECT_EQ(Int(L, 2), 8);

        // Stopped while its message waits: that message yields nothing.
        ASSERT_EQ(Exec(L, "rtos.timer_start(8, 10) timer.mdelay(20) rtos.timer_stop(8)"
                          " return select('#', rtos.receive(-1))"),
                  1);
        // No values at all, unlike a receive that times out, which returns -1.
        EXPECT_EQ(Int(L, 1), 0);
    });
}

TEST_F(TimerTest, AllSlotsTaken) {
    RunScript([](lua_State *L) {
        ASSERT_EQ(Exec(L, "local ok = 0\n"
                          "for id = 1, 128 do ok = ok + rtos.timer_start(id, 1000) end\n"
                          "local full = rtos.timer_start(129, 1000)\n"
                          "rtos.timer_stop(64)\n"
                          "return ok, full, rtos.timer_start(130, 500)"),
                  3);
        EXPECT_EQ(Int(L, 1), 128);
        EXPECT_EQ(Int(L, 2), 0);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test; the address after 0x is left unchecked.
        EXPECT_EQ(g_log_lines.rfind("D/rtos start timer fail, free timer 0x", 0), 0u) << g_log_lines;
        EXPECT_EQ(Int(L, 3), 1) << "a stopped timer's slot is free again";
        vexo_timer_t extra{};
        extra.id = 200;
        extra.timeout = 5;
        // Timer 130 took the slot that 64 gave up, so the table is full again and a start from C
        // reports 1.
        EXPECT_EQ(vexo_timer_start(&extra), 1);
        EXPECT_EQ(vexo_timer_stop(nullptr), 1);
        // Timer 130 runs 500 ms and the others 1000, so its message comes first although it was
        // started last.
        ASSERT_EQ(Exec(L, "local k, id = rtos.receive(-1) return id"), 1);
        EXPECT_EQ(Int(L, 1), 130);
    });
}

TEST_F(TimerTest, MicrosecondTimersFromC) {
    RunScript([](lua_State *L) {
        // Static because the timer table keeps a pointer to this record, as the lookup below
        // shows, so it has to stay valid while the timer runs.
        static vexo_timer_t t{};
        t.id = 42;
        t.timeout = 700;
        t.type = VEXO_TIMER_TYPE_US;
        t.func = l_timer_handler;
        uint64_t start = GetSysTick();
        ASSERT_EQ(vexo_timer_start(&t), 0);
        ASSERT_EQ(vexo_timer_get(42), &t);
        rtos_msg_t msg{};
        // A time-out of 0 waits here until a message comes: the timer still has about 700
        // microseconds to go. The message is only inspected and its handler not called, so the
        // test stops the timer itself.
        ASSERT_EQ(vexo_msgbus_get(&msg, 0), 0);
        uint64_t took = GetSysTick() - start;
        EXPECT_GE(took, 700 * CORE_TICK_1US);
        EXPECT_LT(took, 800 * CORE_TICK_1US);
        EXPECT_EQ(msg.handler, &l_timer_handler);
        EXPECT_EQ(msg.ptr, &t);
        EXPECT_EQ(msg.arg1, 42);
        EXPECT_EQ(vexo_timer_stop(&t), 0);
        EXPECT_EQ(vexo_timer_get(42), nullptr);
        (void)L;
    });
}

// A row with 0 ticks is a call outside the accepted range, which must return at once without
// raising an error.
struct DelayRow {
    const char *call;
    uint64_t ticks; // virtual time it takes
};
constexpr DelayRow kDelays[] = {
    {"timer.mdelay(5)", 5 * CORE_TICK_1MS},
    {"timer.mdelay(1023)", 1023 * CORE_TICK_1MS},
    {"timer.mdelay(1024)", 0},
    {"timer.mdelay(0)", 0},
    {"timer.mdelay(-3)", 0},
    {"timer.mdelay(2.5)", 0},
    {"timer.mdelay('5')", 0},
    {"timer.udelay(100)", 100 * CORE_TICK_1US},
    {"timer.udelay(3000)", 3000 * CORE_TICK_1US},
    {"timer.udelay(3001)", 0},
    {"timer.udelay(0)", 0},
};

TEST_F(TimerTest, BlockingDelaysOnlyWithinTheirRanges) {
    RunScript([](lua_State *L) {
        for (const DelayRow &row : kDelays) {
            SCOPED_TRACE(row.call);
            uint64_t start = GetSysTick();
            ASSERT_EQ(Exec(L, row.call), 0);
            uint64_t took = GetSysTick() - start;
            EXPECT_GE(took, row.ticks);
            // The 50 microsecond allowance covers running the script line. It is shorter than the
            // smallest accepted delay in the table, 100 microseconds, so a refused call that did
            // wait would fail.
            EXPECT_LT(took, row.ticks + 50 * CORE_TICK_1US);
        }
    });
}

} // namespace
