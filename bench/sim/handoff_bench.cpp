// Host cost of the board's thread hand-offs, through vexora-sim as a user
// runs it: a script timer's round trip (sys.wait(1): the script task blocks,
// the idle task sleeps, the timer interrupt wakes the script task) and an idle
// board for 10,000 virtual seconds. Each figure with the board's threads on
// one host CPU (the default) and, with --any-cpu, wherever the host puts
// them. Runs take turns; the median of each counts.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kTrips = 20000;
constexpr int kRuns = 5;

const char kRoundTrip[] = R"(
local sys = require("sys")
sys.taskInit(function()
  for i = 1, TRIPS do sys.wait(1) end
  rtos.reboot()
end)
sys.run()
)";

const char kIdle[] = R"(
local sys = require("sys")
sys.taskInit(function() while true do sys.wait(1000) end end)
sys.run()
)";

std::string g_dir;

std::string Script(const std::string &name, const std::string &code) {
    std::string path = g_dir + "/" + name;
    mkdir(path.c_str(), 0755);
    std::ofstream(path + "/main.lua") << code;
    return path + "/main.lua";
}

// Wall seconds of one vexora-sim run.
double RunS(const std::string &script, const std::vector<std::string> &extra) {
    std::vector<std::string> args = {VEXORA_SIM, "--flash", g_dir + "/flash.bin",
                                     "--script", script,    "--exit-on-reset",
                                     "--uart0",  "none"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main() {
    char tmpl[] = "/tmp/handoff-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    g_dir = tmpl;
    std::string trips = Script("trips", "TRIPS = " + std::to_string(kTrips) + "\n" + kRoundTrip);
    std::string none = Script("none", std::string("TRIPS = 0\n") + kRoundTrip);
    std::string idle = Script("idle", kIdle);
    bool can_spread = system((std::string(VEXORA_SIM) + " --help | grep -q -- --any-cpu").c_str()) == 0;
    struct Mode {
        const char *name;
        std::vector<std::string> args;
    };
    std::vector<Mode> modes = {{"board threads on one CPU (default)", {}}};
    if (can_spread) modes.push_back({"board threads on any CPU (--any-cpu)", {"--any-cpu"}});
    std::vector<std::vector<double>> trip_us(modes.size()), idle_s(modes.size());
    RunS(none, {"--max-time", "100"}); // formats the flash once
    for (int r = 0; r < kRuns; r++)
        for (size_t m = 0; m < modes.size(); m++) {
            auto with = [&](std::vector<std::string> a) {
                a.insert(a.end(), modes[m].args.begin(), modes[m].args.end());
                return a;
            };
            double base = RunS(none, with({"--max-time", "100"}));
            double full = RunS(trips, with({"--max-time", "100"}));
            trip_us[m].push_back((full - base) / kTrips * 1e6);
            idle_s[m].push_back(RunS(idle, with({"--max-time", "10000"})));
        }
    for (size_t m = 0; m < modes.size(); m++) {
        printf("script timer round trip, %s: %.1f us\n", modes[m].name, Median(trip_us[m]));
        printf("idle board, 10,000 virtual seconds, %s: %.2f s wall\n", modes[m].name, Median(idle_s[m]));
    }
    (void)!system(("rm -rf " + g_dir).c_str());
    return 0;
}
