// Boots the runtime on a fresh virtual board inside a death test: the script
// task runs vexo_main with a script image in flash, and every byte the
// runtime logs or prints goes to stderr with the virtual time (ms) at the
// start of each line ("@1234 I/main ..."). The board's reset ends the child
// with the reset's exit code, which the death test checks with the output.
#pragma once

#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "core_heap.h"
#include "core_task.h"
#include "core_tick.h"
#include "core_timer.h"
#include "kernel.h"
#include "script_image.h"
#include "sim/board.h"
#include "vexo_init.h"
#include "zk8810.h"

extern "C" void SystemInit(void);

namespace runtime_test {

constexpr int kSoftwareResetExit = 10;

// One logged line and the virtual time it began at.
struct Line {
    uint64_t ms;
    std::string text;
};

// Splits the child's stderr into the runtime's lines (those with a time).
inline std::vector<Line> ParseLines(const std::string &out) {
    std::vector<Line> lines;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        std::string l = out.substr(pos, end - pos);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        size_t blank = l.find(' ');
        if (l.size() > 1 && l[0] == '@' && blank != std::string::npos && blank > 1 &&
            l.find_first_not_of("0123456789", 1) == blank) {
            lines.push_back({std::stoull(l.substr(1, blank - 1)), l.substr(blank + 1)});
        }
        pos = end + 1;
    }
    return lines;
}

// Index of the first line at or after `from` containing text, or -1.
inline int Find(const std::vector<Line> &lines, const std::string &text, size_t from = 0) {
    for (size_t i = from; i < lines.size(); i++) {
        if (lines[i].text.find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
}

inline int Count(const std::vector<Line> &lines, const std::string &text) {
    int n = 0;
    for (const Line &l : lines)
        n += l.text.find(text) != std::string::npos;
    return n;
}

// Output checks run in the parent on the dead child's stderr.
using OutputCheck = void (*)(const std::vector<Line> &lines, const std::string &raw);

inline ::testing::Matcher<const std::string &> OutputPasses(OutputCheck check) {
    return ::testing::Truly([check](const std::string &raw) {
        if (getenv("RUNTIME_TEST_DUMP")) fprintf(stderr, "%s", raw.c_str());
        check(ParseLines(raw), raw);
        return !::testing::Test::HasFailure();
    });
}

// Boots the runtime with these files in the script image (none: an erased
// script area), the script task running body. Never returns: the board's
// reset, the time limit or the body ends it.
[[noreturn]] inline void BootRuntime(const std::vector<vx::scriptimage::File> &files, double limit_s = 40,
                                     void (*body)(void *) = vexo_main_task) {
    vx::sim::BoardConfig cfg;
    cfg.max_time = static_cast<vx::sim::Tick>(limit_s * vx::sim::kTicksPerSecond);
    vx::sim::board_init(cfg);
    uint8_t *area = vx::sim::flash_memory() + vx::scriptimage::kAreaOffset;
    memset(area, 0xFF, vx::scriptimage::kAreaSize);
    if (!files.empty()) {
        std::string image, error;
        if (!vx::scriptimage::build(files, &image, &error)) {
            fprintf(stderr, "image: %s\n", error.c_str());
            _exit(99);
        }
        memcpy(area, image.data(), image.size());
    }
    SystemInit();
    SystemCoreClockUpdate();
    CoreTick_Init();
    OS_HeapInit(__os_heap_start, SRAM_HEAP_SIZE);
    Timer_Init();
    Task_Create(body, nullptr, 16384, 3, "vexora task");
    vexo_base_init();
    vTaskStartScheduler();
    _exit(98);
}

} // namespace runtime_test
