// The output side of the debug channel and the runtime logger, as seen on
// UART0's wire: line formats and cuts, level filtering, dropping outside
// application mode, the fatal trace and its formatter, the log buffer's growth
// and shrink, and long output arriving whole.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <functional>

#include "core_pm.h"
#include "debug_fixture.h"
#include "vexo_log.h"

namespace {

const std::string kLong(1500, 'a');

class DebugOutput : public DebugBoardTest {};

TEST_F(DebugOutput, LinesComeOutInTheirFormatAndAreCutAtTheirLimits) {
    DBG_Init(1);
    static std::function<void()> in_irq;
    Timer_t *timer = Timer_Create(
        [](void *, void *) -> int32_t {
            in_irq();
            return 0;
        },
        nullptr, nullptr);
    struct Case {
        const char *name;
        std::function<void()> write;
        bool from_irq;
        std::string want;
    } cases[] = {
        {"printf line", [] { DBG_Printf("%s %d:up %u\r\n", "main", 42, 7u); }, false, "main 42:up 7\r\n"},
        {"printf cut", [] { DBG_Printf("%s", kLong.c_str()); }, false, std::string(1022, 'a')},
        {"printf cut in a handler", [] { DBG_Printf("%s", kLong.c_str()); }, true, std::string(126, 'a')},
        {"hex dump", [] { DBG_HexPrintf("\x00\xAB", 2); }, false, "00 AB \r\n"},
        {"hex dump of nothing", [] { DBG_HexPrintf("", 0); }, false, ""},
        {"log line", [] { vexo_log_log(VEXO_LOG_INFO, "net", "up %d", 3); }, false, "I/net up 3\n"},
        {"log line cut", [] { vexo_log_log(VEXO_LOG_ERROR, "t", "%s", kLong.c_str()); }, false,
         "E/t " + std::string(1021, 'a') + "\n"},
        {"log line from a handler", [] { vexo_log_log(VEXO_LOG_WARN, "irq", "x"); }, true, "W/irq x\n"},
        {"empty log message: no line end", [] { vexo_log_log(VEXO_LOG_INFO, "t", "%s", ""); }, false, "I/t "},
        {"raw output", [] { DBG_DirectOut("a\0b", 3); }, false, std::string("a\0b", 3)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.from_irq) {
            in_irq = c.write;
            Timer_StartMS(timer, 1, 0);
            RunMs(2);
        } else {
            c.write();
        }
        RunUntilQuiet();
        EXPECT_EQ(TakeOutput(), c.want);
    }
}

TEST_F(DebugOutput, LogLevelsFilterAndPickThePrefix) {
    DBG_Init(1);
    EXPECT_EQ(vexo_log_get_level(), VEXO_LOG_DEBUG);
    struct Case {
        int current, level;
        std::string want;
    } cases[] = {
        {1, 1, "D/t x\n"}, {1, 2, "I/t x\n"}, {1, 3, "W/t x\n"}, {1, 4, "E/t x\n"},
        {3, 2, ""},        {3, 3, "W/t x\n"}, {3, 5, "D/t x\n"}, {3, 0, ""},
        {7, 4, ""},        {7, 6, ""},        {7, 7, "D/t x\n"}, {2, 2, "I/t x\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.current << ", line " << c.level);
        vexo_log_set_level(c.current);
        EXPECT_EQ(vexo_log_get_level(), c.current);
        vexo_log_log(c.level, "t", "x");
        RunUntilQuiet();
        EXPECT_EQ(TakeOutput(), c.want);
    }
}

// Sleep would stop UART0 mid-piece and lose received bytes: the channel forbids it for good.
TEST_F(DebugOutput, OpenChannelKeepsTheChipOutOfSleep) {
    PM_Init();
    DBG_Init(1);
    DBG_Printf("idle soon\r\n");
    RunUntilQuiet();
    RunMs(100);
    EXPECT_EQ(PM_Sleep(), -ERROR_DEVICE_BUSY);
}

TEST_F(DebugOutput, OpenedOutsideApplicationModeNothingBufferedComesOut) {
    DBG_Init(0);
    DBG_Printf("%s %d:hidden\r\n", "f", 1);
    DBG_HexPrintf("\x01", 1);
    DBG_DirectOut("raw", 3);
    vexo_log_log(VEXO_LOG_ERROR, "t", "x");
    RunMs(20);
    EXPECT_EQ(TakeOutput(), "");
    DBG_Trace("halt %d", 1); // the blocking trace still works
    RunUntilQuiet();
    EXPECT_EQ(TakeOutput(), "halt 1\r\n");
}

// The trace's binary conversion is its own; printf does not know it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
TEST_F(DebugOutput, TraceFormatsItsOwnConversions) {
    DBG_Init(1);
    struct Case {
        const char *name;
        std::function<void()> trace;
        std::string want;
    } cases[] = {
        {"x: eight digits", [] { DBG_Trace("%x", 0x1Au); }, "0000001A"},
        {"X and width skipped", [] { DBG_Trace("%08X|%lx", 0xBEEFu, 0x12345678ul); }, "0000BEEF|12345678"},
        {"b below 256", [] { DBG_Trace("%b", 5u); }, "00000101"},
        {"b below 65536", [] { DBG_Trace("%b", 0x1234u); }, "0001001000110100"},
        {"b above", [] { DBG_Trace("%b", 0x10000u); }, "00000000000000010000000000000000"},
        {"d negative", [] { DBG_Trace("%d|%d", -12, 0); }, "-12|0"},
        {"d of the lowest int", [] { DBG_Trace("%d", INT32_MIN); }, "-2147483648"},
        {"u and long u", [] { DBG_Trace("%u %lu", 4000000000u, 7ul); }, "4000000000 7"},
        {"s and c", [] { DBG_Trace("%s,%c", "abc", 'Z'); }, "abc,Z"},
        {"s with a length", [] { DBG_Trace("[%.*s]", 3, "abcdef"); }, "[abc]"},
        {"percent sign", [] { DBG_Trace("100%% %d", 1); }, "100% 1"},
        {"assert line", [] { DBG_Trace("assert %s,%d,%s,%s", "a.c", 12, "f", "x > 0"); },
         "assert a.c,12,f,x > 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.trace();
        RunUntilQuiet();
        EXPECT_EQ(TakeOutput(), c.want + "\r\n");
    }
}

// Before the channel is opened, text goes to the virtual board's console.
TEST_F(DebugOutput, BeforeTheChannelOpensTextGoesToTheConsole) {
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO); // the console, where death tests look
            DBG_Trace("early %b", 5u);
            DBG_Printf("%s %d:line\r\n", "f", 1);
            vexo_log_log(VEXO_LOG_WARN, "t", "x");
            fflush(stdout);
            exit(0);
        },
        testing::ExitedWithCode(0), "early 00000101\r\nf 1:line\r\nW/t x\n");
}
#pragma GCC diagnostic pop

TEST_F(DebugOutput, AfterATraceOnlyTracesPrintAndRawTextComesOutAheadOfTheNext) {
    DBG_Init(1);
    DBG_Printf("before\r\n");
    RunUntilQuiet();
    EXPECT_EQ(TakeOutput(), "before\r\n");
    DBG_Trace("fault %x", 0xDEADu);
    DBG_Printf("%s %d:lost\r\n", "f", 1);
    DBG_HexPrintf("\x01", 1);
    RunMs(20);
    EXPECT_EQ(TakeOutput(), "fault 0000DEAD\r\n");
    // Raw output (the runtime's log lines too) waits in the static area,
    // clipped, for the next trace.
    vexo_log_log(VEXO_LOG_ERROR, "t", "held");
    DBG_DirectOut("stack: ", 7);
    RunMs(20);
    EXPECT_EQ(TakeOutput(), "");
    DBG_Trace("%s", "end");
    RunUntilQuiet();
    EXPECT_EQ(TakeOutput(), "E/t held\nstack: end\r\n");
    // Clipped at the area, and the trace still ends with its line end.
    std::string big(1500, 'r');
    DBG_DirectOut(big.data(), static_cast<uint32_t>(big.size()));
    DBG_Trace("tail");
    RunUntilQuiet();
    std::string got = TakeOutput();
    EXPECT_EQ(got, std::string(1022, 'r') + "\r\n");
}

TEST_F(DebugOutput, TraceCutsTheLineButKeepsItsEnd) {
    DBG_Init(1);
    DBG_Trace("%s", kLong.c_str());
    RunUntilQuiet();
    EXPECT_EQ(TakeOutput(), std::string(1022, 'a') + "\r\n");
}

TEST_F(DebugOutput, BufferGrowsUnderABurstAndShrinksOnceDrained) {
    DBG_Init(1);
    DBG_Printf("warm up\r\n");
    RunUntilQuiet();
    TakeOutput();
    uint32_t idle = HeapUsed();
    // 20 KB at once: far more than DMA drains meanwhile.
    std::string expect;
    for (int i = 0; i < 20; i++) {
        std::string chunk(1000, static_cast<char>('A' + i));
        DBG_DirectOut(chunk.data(), 1000);
        expect += chunk;
    }
    uint32_t burst = HeapUsed();
    EXPECT_GT(burst, idle + 8192) << "the block grew past 16,384 bytes";
    RunUntilQuiet();
    EXPECT_EQ(TakeOutput(), expect);
    EXPECT_EQ(HeapUsed(), idle) << "back to an 8,192-byte block";
}

// 100 KB of numbered lines, written faster than the line drains them.
TEST_F(DebugOutput, HundredKilobytesArriveCompleteAndInOrder) {
    DBG_Init(1);
    std::string expect;
    char line[128];
    for (int i = 0; i < 1050; i++) {
        int n = snprintf(line, sizeof line, "%s %d:line %04d %s\r\n", "writer", 7, i,
                         "0123456789abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ01234");
        DBG_Printf("%s %d:line %04d %s\r\n", "writer", 7, i,
                   "0123456789abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ01234");
        expect.append(line, n);
        if (i % 50 == 49) RunMs(25); // ~3,750 bytes of line time per 5,000 written
    }
    ASSERT_GE(expect.size(), 100000u);
    RunUntilQuiet();
    std::string got = TakeOutput();
    ASSERT_EQ(got.size(), expect.size());
    EXPECT_TRUE(got == expect);
}

// Out of heap, the channel drops whole messages: never part of one, never out of order.
TEST_F(DebugOutput, WhenTheHeapRunsOutWholeMessagesAreDropped) {
    DBG_Init(1);
    const std::string pad(400, '.');
    const int kLines = 2000; // 800 KB against a 400 KB heap
    for (int i = 0; i < kLines; i++)
        DBG_Printf("%s %d:%05d %s\r\n", "burst", 1, i, pad.c_str());
    RunUntilQuiet(60000);
    std::string got = TakeOutput();
    int last = -1, lines = 0;
    size_t pos = 0;
    while (pos < got.size()) {
        size_t end = got.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos) << "a cut line at " << pos;
        std::string l = got.substr(pos, end - pos);
        int seq = -1;
        ASSERT_EQ(sscanf(l.c_str(), "burst 1:%05d", &seq), 1) << l.substr(0, 40);
        EXPECT_EQ(l, std::string("burst 1:") + std::string(5 - std::to_string(seq).size(), '0') +
                         std::to_string(seq) + " " + pad);
        EXPECT_GT(seq, last);
        last = seq;
        lines++;
        pos = end + 2;
    }
    EXPECT_GT(lines, 100);
    EXPECT_LT(lines, kLines) << "the heap was expected to run out";
    // The channel recovers: a later line comes out.
    DBG_Printf("after\r\n");
    RunUntilQuiet();
    EXPECT_EQ(TakeOutput(), "after\r\n");
}

} // namespace
