// The first boot of the whole firmware on the virtual board, as a user runs it.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

struct SimRun {
    std::string out;
    int status = -1;
};

SimRun RunSim(const std::string &args) {
    char dir[] = "/tmp/vexora-demo-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    std::string flash = std::string(dir) + "/flash.img";
    std::string cmd = std::string(VEXORA_SIM_PATH) + " --flash " + flash + " " + args + " 2>&1";
    SimRun run;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        run.out.append(buf, n);
    run.status = pclose(p);
    unlink(flash.c_str());
    rmdir(dir);
    return run;
}

// The line of the output that starts with `head`, or "".
std::string LineStarting(const std::string &out, const std::string &head) {
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        size_t len = end - pos;
        if (len && out[end - 1] == '\r') len--; // lines end with CR LF
        if (out.compare(pos, head.size(), head) == 0) return out.substr(pos, len);
        pos = end + 1;
    }
    return "";
}

TEST(DemoTest, BootsTheHelloExampleAndReportsTasksAndHeap) {
    SimRun run = RunSim(std::string("--script ") + HELLO_EXAMPLE + " --max-time 2 --exit-on-reset --report");
    ASSERT_TRUE(WIFEXITED(run.status)) << run.out;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.out;
    EXPECT_NE(LineStarting(run.out, "main ").find(":APP Build release "), std::string::npos) << run.out;

    // --report: the kernel's task table when the run stops.
    struct Row {
        const char *name;
        unsigned stack, prio;
    };
    for (const Row &row : {Row{"vexora task", 16384, 3}, Row{"IDLE", 1024, 0}, Row{"Tmr Svc", 1024, 2}}) {
        std::string line = LineStarting(run.out, std::string(row.name) + " ");
        unsigned stack = 0, prio = 99;
        ASSERT_EQ(sscanf(line.c_str() + strlen(row.name), "%u %u", &stack, &prio), 2) << row.name << "\n"
                                                                                      << run.out;
        EXPECT_EQ(stack, row.stack) << row.name;
        EXPECT_EQ(prio, row.prio) << row.name;
    }

    // The runtime's heap line after opening its libraries: total, used and
    // highest use of the board heap (403,152 bytes less the pool's bookkeeping).
    long total = 0, used = 0, max_used = 0;
    ASSERT_EQ(sscanf(LineStarting(run.out, "D/main loadlibs sys").c_str(), "D/main loadlibs sys %ld %ld %ld", &total,
                     &used, &max_used),
              3)
        << run.out;
    EXPECT_LE(total, 403152);
    EXPECT_GT(total, 403152 - 64);
    EXPECT_GT(used, 16384); // at least the script task's stack
    EXPECT_LE(used, max_used);
    EXPECT_NE(run.out.find("I/user.hello\tseconds\t1"), std::string::npos) << run.out;
}

} // namespace
