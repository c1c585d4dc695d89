// Writers in several tasks and in an interrupt handler, under the scheduler:
// every line reaches the wire whole, each writer's lines in their order.
#include <stdio.h>

#include <map>
#include <mutex>
#include <string>

#include "board_fixture.h"
#include "core_debug.h"
#include "core_dma.h"
#include "core_uart.h"
#include "uart.h"
#include "vexo_log.h"

namespace {

using DebugTasks = SchedulerTest;

constexpr int kTasks = 3, kTaskLines = 200, kIrqLines = 100;

// The transmit sink appends each byte here, and the test copies it under the board lock before
// parsing.
std::string g_wire;
int g_done;

void Writer(void *param) {
    int id = static_cast<int>(reinterpret_cast<intptr_t>(param));
    for (int i = 0; i < kTaskLines; i++) {
        // Runtime log lines and board-layer lines from the same writer.
        if (i % 2)
            vexo_log_log(VEXO_LOG_INFO, "task", "%d line %04d %s", id, i, "the quick brown fox jumps over");
        else
            DBG_Printf("%s %d:%d line %04d %s\r\n", "task", id, id, i, "the lazy dog again and again");
        if (i % 50 == 49) Task_DelayMS(1 + id);
    }
    g_done++;
    Task_Exit(nullptr);
}

int32_t IrqWriter(void *, void *) {
    // Kept across timer ticks; once it reaches kIrqLines, later ticks print nothing.
    static int n;
    if (n < kIrqLines) DBG_Printf("%s %d:irq %04d\r\n", "timer", 0, n++);
    return 0;
}

TEST_F(DebugTasks, LinesOfTasksAndAHandlerNeverMix) {
    RunInTask([] {
        DMA_GlobalInit();
        Uart_GlobalInit();
        DBG_Init(1);
        {
            std::lock_guard g(vx::sim::board_lock());
            vx::sim::uart::set_tx_sink(0, [](uint8_t b) { g_wire.push_back(static_cast<char>(b)); });
        }
        Timer_t *timer = Timer_Create(IrqWriter, nullptr, nullptr);
        Timer_StartUS(timer, 20, 1); // often enough to land inside writes
        // The id travels in the pointer value itself, so no storage has to outlive this loop.
        for (int id = 0; id < kTasks; id++)
            Task_Create(Writer, reinterpret_cast<void *>(intptr_t{id}), 4096, 2 + id, "writer");
        while (g_done < kTasks)
            Task_DelayMS(10);
        // g_done only says the lines were handed over; bytes may still be queued.
        Task_DelayMS(500); // the line drains
        Timer_Stop(timer);

        std::string wire;
        {
            std::lock_guard g(vx::sim::board_lock());
            wire = g_wire;
        }
        std::map<std::string, int> next; // writer -> next line number
        int lines = 0;
        size_t pos = 0;
        while (pos < wire.size()) {
            size_t end = wire.find('\n', pos);
            ASSERT_NE(end, std::string::npos) << "unfinished line at the end";
            std::string l = wire.substr(pos, end + 1 - pos);
            pos = end + 1;
            int id = -1, seq = -1;
            // A line that fits no pattern leaves this empty and fails the comparison, since l
            // holds at least its newline.
            char want[160] = "";
            if (sscanf(l.c_str(), "timer 0:irq %d", &seq) == 1) {
                snprintf(want, sizeof want, "timer 0:irq %04d\r\n", seq);
                // Outside the task ids 0 to 2, so the handler gets its own sequence.
                id = 9;
            } else if (sscanf(l.c_str(), "I/task %d line %d", &id, &seq) == 2) {
                snprintf(want, sizeof want, "I/task %d line %04d the quick brown fox jumps over\n", id, seq);
            } else if (sscanf(l.c_str(), "task %*d:%d line %d", &id, &seq) == 2) {
                // The first number is skipped, then rebuilt from the second: "task 1:2" would be
                // expected as "task 2:2" and fail.
                snprintf(want, sizeof want, "task %d:%d line %04d the lazy dog again and again\r\n", id, id,
                         seq);
            }
            // sscanf accepts a matching start, so only comparing the whole rebuilt line exposes
            // foreign text further on.
            ASSERT_EQ(l, std::string(want)) << "line " << lines;
            std::string who = std::to_string(id);
            // Both output paths share one count per task, so this also checks order between them.
            EXPECT_EQ(seq, next[who]) << "writer " << who;
            next[who] = seq + 1;
            lines++;
        }
        // Catches lines missing from a writer's end, which leave no gap: 3 * 200 + 100 = 700.
        EXPECT_EQ(lines, kTasks * kTaskLines + kIrqLines);
    });
}

} // namespace
