// Power cuts: vexora-sim killed (SIGKILL) again and again while its script
// rewrites files. The boot's process dies with its supervisor, and the next
// run finds every file it had reported closed, whole: the same or a later
// generation, never a torn one.
#include <gtest/gtest.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Eight files rewritten in turn, each reported once closed. At start every
// file is checked against its own header: "have k g" or "bad k".
const char kWorkload[] = R"lua(
local N = 8
local function body(k, g)
  local len = 200 + (g * 379) % 2800
  local head = string.format("k=%d g=%d n=%d\n", k, g, len)
  local fill = string.rep(string.char(65 + g % 26, 97 + k), len)
  return head .. fill:sub(1, len - #head)
end
local top = 0
io.mkdir("/pc")
for k = 1, N do
  local s = io.readFile("/pc/" .. k .. ".txt")
  if s then
    local kk, g = s:match("^k=(%d+) g=(%d+)")
    g = tonumber(g)
    if g and tonumber(kk) == k and s == body(k, g) then
      print("have", k, g)
      if g > top then top = g end
    else
      print("bad", k, #s)
    end
  end
end
print("checked", top)
local g = top
while true do
  g = g + 1
  local k = g % N + 1
  local f = io.open("/pc/" .. k .. ".txt", "w")
  f:write(body(k, g))
  f:close()
  print("closed", k, g)
end
)lua";

using Clock = std::chrono::steady_clock;

struct Cut {
    pid_t sim = -1;
    pid_t boot = -1; // the supervisor's child, found before the cut
    int fd = -1;     // its output, kept open: a boot left running must not die of a closed pipe
    int status = 0;  // the supervisor's wait status
    std::string out;
    bool checked = false;
    int closed = 0; // "closed" lines since the check
};

// The one child of `pid`, or -1.
pid_t ChildOf(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t c = -1;
    return (f >> c) ? c : -1;
}

// Waits up to `limit` for `pid` to be gone: reaped by its supervisor, or
// adopted by this process as an orphan and reaped here.
bool Reaped(pid_t pid, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
        if (kill(pid, 0) != 0 && errno == ESRCH) return true;
        usleep(1000);
    }
    return false;
}

class PowerCut : public ::testing::Test {
  protected:
    void SetUp() override {
        // Orphans come to this process, which can then tell whether any outlived the cut.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        dir_ = std::filesystem::temp_directory_path() / ("vexora-powercut-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        std::ofstream(dir_ / "main.lua") << kWorkload;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Starts vexora-sim; reads its output until the start-up check and
    // `closes` closed files, then sends it `sig`.
    Cut CutAfter(int closes, int sig = SIGKILL) {
        Cut r;
        int fds[2];
        if (pipe(fds) != 0) return r;
        r.sim = fork();
        if (r.sim == 0) {
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            close(fds[0]);
            std::string flash = (dir_ / "flash.bin").string(), script = (dir_ / "main.lua").string();
            execl(VEXORA_SIM, VEXORA_SIM, "--flash", flash.c_str(), "--script", script.c_str(), "--uart0",
                  "stdio", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        auto give_up = Clock::now() + std::chrono::seconds(60);
        size_t scanned = 0;
        while (Clock::now() < give_up && (!r.checked || r.closed < closes)) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            r.out.append(buf, static_cast<size_t>(n));
            for (size_t nl; (nl = r.out.find('\n', scanned)) != std::string::npos; scanned = nl + 1) {
                if (r.out.compare(scanned, 8, "checked\t") == 0) r.checked = true;
                if (r.checked && r.out.compare(scanned, 7, "closed\t") == 0) r.closed++;
            }
        }
        r.boot = ChildOf(r.sim);
        kill(r.sim, sig);
        waitpid(r.sim, &r.status, 0);
        r.out.resize(scanned); // whole lines only
        r.fd = fds[0];
        return r;
    }

    std::filesystem::path dir_;
};

// Lines "word k g" of an output, as (k, g) in order.
std::vector<std::pair<int, long>> Lines(const std::string &out, const std::string &word) {
    std::vector<std::pair<int, long>> v;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, word.size() + 1, word + "\t") == 0) {
            int k = 0;
            long g = 0;
            if (sscanf(line.c_str() + word.size() + 1, "%d\t%ld", &k, &g) == 2) v.emplace_back(k, g);
        }
    return v;
}

TEST_F(PowerCut, TwoHundredCutsLoseNoClosedFileAndLeaveNoProcess) {
    const int cuts = getenv("VX_POWER_CUTS") ? atoi(getenv("VX_POWER_CUTS")) : 200;
    std::mt19937 rng(11);
    std::map<int, long> closed; // file -> last generation reported closed
    for (int i = 0; i < cuts; i++) {
        SCOPED_TRACE("cut " + std::to_string(i));
        Cut r = CutAfter(std::uniform_int_distribution<int>(1, 40)(rng));
        ASSERT_TRUE(r.checked) << r.out;
        ASSERT_NE(r.boot, -1) << "no boot process found";
        EXPECT_TRUE(Reaped(r.boot, std::chrono::seconds(10))) << "the boot outlived its supervisor";
        if (HasFailure()) kill(r.boot, SIGKILL);
        close(r.fd);
        if (HasFailure()) {
            Reaped(r.boot, std::chrono::seconds(10));
            return;
        }
        EXPECT_EQ(r.out.find("\nbad\t"), std::string::npos) << r.out;
        std::map<int, long> have;
        for (auto [k, g] : Lines(r.out, "have"))
            have[k] = g;
        for (auto [k, g] : closed)
            EXPECT_GE(have.count(k) ? have[k] : -1, g) << "file " << k << " lost its closed generation";
        for (auto [k, g] : Lines(r.out, "closed"))
            closed[k] = g;
        if (HasFailure()) return;
    }
    EXPECT_EQ(closed.size(), 8u) << "every file was written and closed at least once";
}

// Stopped by a signal it can catch, vexora-sim stops its boot with the same
// signal and then ends by it.
TEST_F(PowerCut, StopSignalsReachTheBoot) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        Cut r = CutAfter(3, sig);
        ASSERT_TRUE(r.checked) << r.out;
        EXPECT_TRUE(Reaped(r.boot, std::chrono::seconds(10))) << "the boot outlived its supervisor";
        EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == sig) << r.status;
        if (HasFailure()) kill(r.boot, SIGKILL);
        close(r.fd);
        if (HasFailure()) return;
    }
}

} // namespace
