// The message bus through rtos.receive: posts from interrupt handlers and
// other tasks, time-outs, and the completion helpers with a stand-in for the
// script's sys library.
#include <string.h>

#include "core_irq.h"
#include "core_os.h"
#include "test_rtos_fixture.h"

namespace {

using MsgbusTest = ScriptTest;

// Messages are posted from interrupts, timers and tasks, and rtos.receive takes one per call, runs
// its handler in the script task and returns what the handler pushed. EchoHandler shows the
// message's contents and where it ran; a script must store its task in g_script_task first for
// that check to mean anything. The later tests define sys_cw and sys_pub as Lua functions that
// record their arguments in the table calls, which PushCall() and its relatives read back.
void *g_script_task;
int g_handler_runs;

// Results: arg1, arg2, whether it runs in the script task, and ptr's text.
int EchoHandler(lua_State *L, void *ptr) {
    // The message lies on top of the stack, so it must be fetched before anything is pushed.
    auto *msg = static_cast<rtos_msg_t *>(lua_touserdata(L, -1));
    g_handler_runs++;
    lua_pushinteger(L, msg->arg1);
    lua_pushinteger(L, msg->arg2);
    lua_pushboolean(L, vexo_rtos_task_current() == g_script_task && !OS_CheckInIrq());
    lua_pushstring(L, static_cast<const char *>(ptr));
    return 4;
}

// Static storage, because the message carries the pointer and not the text: the handler reads it
// long after PostEcho() has returned.
char g_text[] = "from afar";

void PostEcho(int arg1, int arg2) {
    // This local is gone by the time the handler runs, so the tests also rely on the bus keeping
    // its own copy of the message.
    rtos_msg_t msg{EchoHandler, g_text, arg1, arg2};
    EXPECT_EQ(vexo_msgbus_put(&msg, 0), 0);
}

TEST_F(MsgbusTest, HandlersPostedFromAnInterruptAndATaskRunInTheScriptTask) {
    RunScript([](lua_State *L) {
        g_script_task = vexo_rtos_task_current();
        ISR_SetHandler(
            EXTI2_IRQn,
            [](int32_t, void *) {
                EXPECT_NE(OS_CheckInIrq(), 0u);
                // A negative number and one above 65,535 show that the arguments arrive as full
                // signed integers.
                PostEcho(-7, 70000);
            },
            nullptr);
        ISR_SetPriority(EXTI2_IRQn, 5);
        ISR_OnOff(EXTI2_IRQn, 1);
        // Raised by software, and only after the handler, priority and enable bit are set.
        NVIC_SetPendingIRQ(EXTI2_IRQn);
        __NOP();
        ASSERT_EQ(Exec(L, "return rtos.receive(-1)"), 4);
        EXPECT_EQ(Int(L, 1), -7);
        EXPECT_EQ(Int(L, 2), 70000);
        EXPECT_TRUE(lua_toboolean(L, 3));
        EXPECT_EQ(Str(L, 4), "from afar");

        // A board timer posts while the script task waits.
        Timer_t *timer = Timer_Create(
            [](void *, void *) -> int32_t {
                PostEcho(8, 9);
                return 0;
            },
            nullptr, nullptr);
        Timer_StartMS(timer, 5, 0);
        ASSERT_EQ(Exec(L, "return rtos.receive(-1)"), 4);
        EXPECT_EQ(Int(L, 1), 8);
        EXPECT_TRUE(lua_toboolean(L, 3));
        Timer_Release(timer);

        vexo_rtos_task_handle poster = nullptr;
        ASSERT_EQ(vexo_rtos_task_create(
                      &poster, 2048, 20, "poster",
                      [](void *) {
                          PostEcho(1, 2);
                          PostEcho(3, 4);
                          // The task ends itself here and does not return from its function.
                          Task_Exit(nullptr);
                      },
                      nullptr, 0),
                  0);
        // In arrival order, one per call.
        ASSERT_EQ(Exec(L, "local a, b, c = rtos.receive(rtos.INF_TIMEOUT)\n"
                          "local d, e, f = rtos.receive(rtos.INF_TIMEOUT)\n"
                          "return a, b, c, d, e, f"),
                  6);
        EXPECT_EQ(Int(L, 1), 1);
        EXPECT_EQ(Int(L, 2), 2);
        EXPECT_TRUE(lua_toboolean(L, 3));
        EXPECT_EQ(Int(L, 4), 3);
        EXPECT_EQ(Int(L, 5), 4);
        EXPECT_TRUE(lua_toboolean(L, 6));
        // Two posts and two receives must leave nothing behind.
        EXPECT_EQ(vexo_msgbus_is_empty(), 1u);
    });
}

TEST_F(MsgbusTest, PostsBeforeInitAreDropped) {
    RunInTask([] {
        rtos_msg_t msg{EchoHandler, g_text, 1, 2};
        // The bus does not exist yet: the post reports an error, and the message does not turn up
        // after the init either.
        EXPECT_NE(vexo_msgbus_put(&msg, 0), 0);
        vexo_msgbus_init();
        EXPECT_EQ(vexo_msgbus_is_empty(), 1u);
        EXPECT_EQ(vexo_msgbus_put(&msg, 0), 0);
        EXPECT_EQ(vexo_msgbus_is_empty(), 0u);
        rtos_msg_t got{};
        // Taking a message directly hands back its fields without running the handler; on an empty
        // bus the same call gives -ERROR_TIMEOUT after the wait.
        ASSERT_EQ(vexo_msgbus_get(&got, 10), 0);
        EXPECT_EQ(got.handler, &EchoHandler);
        EXPECT_EQ(got.ptr, g_text);
        EXPECT_EQ(got.arg1, 1);
        EXPECT_EQ(got.arg2, 2);
        EXPECT_EQ(vexo_msgbus_get(&got, 10), -ERROR_TIMEOUT);
    });
}

// The timeout is Lua source text, pasted into the call, so a row can hold a constant's name as
// well as a number.
struct WaitRow {
    const char *timeout;
    bool for_ever;
};
// Only the low 32 bits count: 0x10000000A becomes 0xA = 10, and -1 becomes 0xFFFFFFFF, the value
// for waiting for ever. 0 also waits for ever and is not a poll.
constexpr WaitRow kWaits[] = {
    {"-1", true}, {"0xFFFFFFFF", true}, {"rtos.INF_TIMEOUT", true},
    {"0", true},  {"10", false},        {"0x10000000A", false}, // the board sees the low 32 bits: 10 ms
};

TEST_F(MsgbusTest, ReceiveWaitsForEverOrTimesOut) {
    RunScript([](lua_State *L) {
        Timer_t *timer = Timer_Create(
            [](void *, void *) -> int32_t {
                PostEcho(5, 6);
                return 0;
            },
            nullptr, nullptr);
        for (const WaitRow &row : kWaits) {
            SCOPED_TRACE(row.timeout);
            Timer_StartMS(timer, 5000, 0); // posts long after any finite wait here
            uint64_t start = GetSysTickMS();
            std::string code = std::string("return rtos.receive(") + row.timeout + ")";
            int n = Exec(L, code.c_str());
            uint64_t waited = GetSysTickMS() - start;
            if (row.for_ever) {
                EXPECT_EQ(n, 4);
                EXPECT_EQ(Int(L, 1), 5);
                EXPECT_GE(waited, 5000u);
            } else {
                // A time-out returns the single value -1, not the handler's four results. One
                // millisecond of slack above 10 allows for the tick.
                ASSERT_EQ(n, 1);
                EXPECT_EQ(Int(L, 1), -1);
                EXPECT_GE(waited, 10u);
                EXPECT_LE(waited, 11u);
                // About 10 of the timer's 5,000 ms have passed, so this delay outlasts it. Without
                // draining the message here the next row would receive it at once and measure the
                // wrong wait.
                Task_DelayMS(5000); // let the timer's message arrive and drop it
                rtos_msg_t stale{};
                EXPECT_EQ(vexo_msgbus_get(&stale, 1), 0);
            }
        }
        Timer_Release(timer);
    });
}

TEST_F(MsgbusTest, AnErrorInAHandlerPropagatesOutOfReceive) {
    RunScript([](lua_State *L) {
        // The lambda's own L hides the outer one. luaL_error does not return; it leaves
        // rtos.receive and is caught by the pcall in the script, which yields false and the
        // message.
        rtos_msg_t msg{[](lua_State *L, void *) -> int { return luaL_error(L, "handler failed"); }, nullptr,
                       0, 0};
        vexo_msgbus_put(&msg, 0);
        ASSERT_EQ(Exec(L, "return pcall(rtos.receive, 1)"), 2);
        EXPECT_FALSE(lua_toboolean(L, 1));
        EXPECT_NE(Str(L, 2).find("handler failed"), std::string::npos);
    });
}

// ------------------------------------------------------- completion helpers

// Stand-ins for the sys library's globals: they record every call.
constexpr const char *kSysStandIn = R"(
calls = {}
function sys_cw(topic, ...)
    calls[#calls + 1] = {"cw", topic, ...}
    return "waitobj"
end
function sys_pub(topic, ...)
    calls[#calls + 1] = {"pub", topic, ...}
end
)";

// A topic holds raw bytes, zeros among them, so the string is built with an explicit length.
std::string Topic(uint64_t id) {
    char t[VEXO_CWAIT_TOPIC_LEN];
    vexo_cwait_topic(id, t);
    return std::string(t, sizeof(t));
}

// calls[n][k] as a Lua value on top of the stack.
void PushCall(lua_State *L, int n, int k) {
    // The stack grows to calls, calls[n], calls[n][k]. The replace moves the value into the slot
    // of calls, and the pop removes calls[n], so exactly one value is left for the caller to pop.
    lua_getglobal(L, "calls");
    lua_geti(L, -1, n);
    lua_geti(L, -1, k);
    lua_replace(L, -3);
    lua_pop(L, 1);
}

// A string's bytes, or the type name of anything else.
std::string CallStr(lua_State *L, int n, int k) {
    PushCall(L, n, k);
    // The type is checked first because lua_tostring would also convert a number to text, and a
    // wrong type would go unnoticed.
    std::string s = lua_type(L, -1) == LUA_TSTRING ? Str(L, -1) : std::string(luaL_typename(L, -1));
    lua_pop(L, 1);
    return s;
}

lua_Integer CallInt(lua_State *L, int n, int k) {
    PushCall(L, n, k);
    lua_Integer v = lua_tointeger(L, -1);
    lua_pop(L, 1);
    return v;
}

// Counts the "cw" or "pub" tag and the topic as well, so a call without further arguments has
// length 2.
int CallLen(lua_State *L, int n) {
    lua_getglobal(L, "calls");
    lua_geti(L, -1, n);
    auto len = static_cast<int>(luaL_len(L, -1));
    lua_pop(L, 2);
    return len;
}

TEST_F(MsgbusTest, WaitObjectsComeFromSysCwWithTopicsOfNewIds) {
    RunScript([](lua_State *L) {
        lua_settop(L, 0);
        // Id 0 means no wait object; nothing is pushed.
        EXPECT_EQ(vexo_pushcwait(L), 0u) << "without sys_cw";
        EXPECT_EQ(lua_gettop(L), 0);
        lua_pushinteger(L, 5);
        EXPECT_EQ(vexo_pushcwait_error(L, 1), 0);
        EXPECT_EQ(lua_gettop(L), 1);
        lua_settop(L, 0);
        EXPECT_EQ(vexo_cbcwait(L, 1, 0), 0) << "without sys_pub";
        EXPECT_EQ(g_log_lines, "E/main sys lib not found!\nE/main sys lib not found!\n");

        ASSERT_EQ(Exec(L, kSysStandIn), 0);
        uint64_t first = vexo_pushcwait(L);
        EXPECT_EQ(Str(L, -1), "waitobj");
        uint64_t second = vexo_pushcwait(L);
        // The refused call above used up no id, so counting starts at 1.
        EXPECT_EQ(first, 1u);
        EXPECT_EQ(second, 2u);
        EXPECT_EQ(CallStr(L, 1, 2), Topic(1));
        EXPECT_EQ(CallStr(L, 2, 2), Topic(0x0000000000000002));
        // One leading byte 01, then the eight bytes of the id with the lowest first, 9 in all.
        EXPECT_EQ(Topic(0x0102030405060708), std::string("\x01\x08\x07\x06\x05\x04\x03\x02\x01", 9));

        lua_settop(L, 0);
        lua_pushstring(L, "keep"); // below the arguments: untouched
        lua_pushinteger(L, 11);
        lua_pushboolean(L, 0);
        // The two arguments are replaced by one wait object: with "keep" below them the height
        // goes from 3 to 2. sys_cw gets nil as its topic, followed by the error values, so the
        // record is "cw", nil, 11, false.
        EXPECT_EQ(vexo_pushcwait_error(L, 2), 1);
        EXPECT_EQ(lua_gettop(L), 2);
        EXPECT_EQ(Str(L, 1), "keep");
        EXPECT_EQ(Str(L, 2), "waitobj");
        EXPECT_EQ(CallStr(L, 3, 2), "nil");
        EXPECT_EQ(CallInt(L, 3, 3), 11);
        EXPECT_EQ(CallStr(L, 3, 4), "boolean");

        lua_settop(L, 0);
        lua_pushinteger(L, 21);
        lua_pushstring(L, "done");
        // The id is passed in and need not come from vexo_pushcwait. Both arguments are taken off
        // the stack and published after the topic.
        EXPECT_EQ(vexo_cbcwait(L, 77, 2), 1);
        EXPECT_EQ(lua_gettop(L), 0);
        EXPECT_EQ(CallStr(L, 4, 1), "pub");
        EXPECT_EQ(CallStr(L, 4, 2), Topic(77));
        EXPECT_EQ(CallInt(L, 4, 3), 21);
        EXPECT_EQ(CallStr(L, 4, 4), "done");
    });
}

TEST_F(MsgbusTest, CompletionsPostedFromInterruptsPublishAndFreeTheirCopies) {
    RunScript([](lua_State *L) {
        ASSERT_EQ(Exec(L, kSysStandIn), 0);
        // The low 16 bits hold the controller number and the bits above them the code: (13 << 16)
        // | 2 is controller 2 with code 13, a failure, while 1 is controller 1 with code 0, which
        // counts as ok. Static, so that the lambda can use it without a capture and still convert
        // to a function pointer.
        struct {
            uint32_t pdata;
            const char *topic;
        } static const kTransfers[] = {{(13u << 16) | 2u, "I2C_FAIL"}, {1u, "SPI_DONE"}};
        static int step;
        Timer_t *timer = Timer_Create(
            [](void *, void *) -> int32_t {
                vexo_cbcwait_noarg(0); // nothing
                vexo_cbcwait_noarg(0x1122334455667788ull);
                for (const auto &t : kTransfers) {
                    // The handler frees the topic after publishing it, so it must be a heap block
                    // and not the literal.
                    char *topic = static_cast<char *>(vexo_heap_malloc(strlen(t.topic) + 1));
                    strcpy(topic, t.topic);
                    // The number travels in the pointer's own bits and is not an address to read
                    // from.
                    vexo_irq_hardware_cb_handler(reinterpret_cast<void *>(uintptr_t{t.pdata}), topic);
                }
                step++;
                return 0;
            },
            nullptr, nullptr);
        // Measured after the timer is created, so that its memory is in both readings and only the
        // messages' copies can make a difference.
        uint32_t heap_before = BoardHeapUsed();
        Timer_StartMS(timer, 3, 0);
        // #calls must stay last: it is evaluated after the three receives have run their handlers,
        // and gives 3.
        ASSERT_EQ(Exec(L, "return select('#', rtos.receive(-1)), select('#', rtos.receive(-1)),"
                          " select('#', rtos.receive(-1)), #calls"),
                  4);
        EXPECT_EQ(step, 1);
        for (int i = 1; i <= 3; i++)
            EXPECT_EQ(Int(L, i), 0) << "completion handlers return nothing";
        EXPECT_EQ(Int(L, 4), 3);
        EXPECT_EQ(vexo_msgbus_is_empty(), 1u) << "id 0 posts nothing";
        EXPECT_EQ(CallLen(L, 1), 2);
        EXPECT_EQ(CallStr(L, 1, 2), Topic(0x1122334455667788ull));
        // topic, controller number, ok, code
        EXPECT_EQ(CallStr(L, 2, 2), "I2C_FAIL");
        EXPECT_EQ(CallInt(L, 2, 3), 2);
        EXPECT_EQ(CallStr(L, 2, 4), "boolean");
        EXPECT_EQ(Exec(L, "return calls[2][4], calls[3][4], calls[3][3], calls[2][5], calls[3][5]"), 5);
        EXPECT_FALSE(lua_toboolean(L, 1));
        EXPECT_TRUE(lua_toboolean(L, 2));
        EXPECT_EQ(Int(L, 3), 1);
        EXPECT_EQ(Int(L, 4), 13);
        EXPECT_EQ(Int(L, 5), 0);
        EXPECT_EQ(BoardHeapUsed(), heap_before) << "heap copies freed by their handlers";
        Timer_Release(timer);

        // Without sys_pub the handlers still free what they own.
        ASSERT_EQ(Exec(L, "sys_pub = nil"), 0);
        // Taken before both posts, so that whatever they allocate has to be freed again for the
        // comparison to hold.
        heap_before = BoardHeapUsed();
        vexo_cbcwait_noarg(9);
        char *topic = static_cast<char *>(vexo_heap_malloc(4));
        strcpy(topic, "T1");
        vexo_irq_hardware_cb_handler(nullptr, topic);
        // With sys_pub gone the handlers must neither raise an error nor skip the freeing; an
        // error would end the chunk before the second receive.
        ASSERT_EQ(Exec(L, "rtos.receive(-1) rtos.receive(-1)"), 0);
        EXPECT_EQ(BoardHeapUsed(), heap_before);
    });
}

} // namespace
