// The uart library as the firmware opens it: a script image's main.lua on
// the booted runtime talks to a peer on UART1 that answers a line.
#include <mutex>

#include "test_startup_fixture.h"
#include "uart.h"

using namespace runtime_test;

namespace {

std::string g_line;

// The peer, in the model's context: each line it receives goes to stderr as
// a timed line; "hello" is answered with "pong" 5 ms later.
void PeerSink(uint8_t b) {
    if (b != '\n') {
        g_line.push_back(static_cast<char>(b));
        return;
    }
    fprintf(stderr, "@%llu PEER got %s\n",
            static_cast<unsigned long long>(vx::sim::now() / vx::sim::kTicksPerMs), g_line.c_str());
    if (g_line == "hello") {
        vx::sim::schedule(vx::sim::now() + 5 * vx::sim::kTicksPerMs, [] {
            static const uint8_t kPong[] = {'p', 'o', 'n', 'g', '\n'};
            vx::sim::uart::rx_send(1, kPong);
        });
    }
    g_line.clear();
}

// The peer on UART1's wire, then the runtime (a fresh process: the UART
// driver's records start empty, as after its bring-up).
void BodyWithPeer(void *) {
    {
        std::lock_guard g(vx::sim::board_lock());
        vx::sim::uart::set_tx_sink(1, PeerSink);
    }
    vexo_main_task(nullptr);
}

constexpr const char *kMain = R"lua(
local sys = require "sys"
log.info("app", "setup", uart.setup(1, 115200))
uart.on(1, "sent", function(id) sys.publish("SENT", id) end)
uart.on(1, "receive", function(id, n) sys.publish("RX", uart.read(id, n)) end)
sys.taskInit(function()
    uart.write(1, "hello\n")
    log.info("app", "sent", sys.waitUntil("SENT", 100))
    local ok, s = sys.waitUntil("RX", 1000)
    log.info("app", "reply", ok, (s:gsub("\n", "")))
    uart.write(1, "bye\n")
    sys.wait(10)
    rtos.reboot()
end)
sys.run()
)lua";

TEST(UartBootDeathTest, MainTalksToAPeerOnUart1) {
    EXPECT_EXIT(BootRuntime({{"main.lua", kMain}}, 20, BodyWithPeer),
                ::testing::ExitedWithCode(kSoftwareResetExit),
                OutputPasses([](const std::vector<Line> &lines, const std::string &raw) {
                    int setup = Find(lines, "setup\t0");
                    int sent = Find(lines, "sent\ttrue\t1");
                    int hello = Find(lines, "PEER got hello");
                    int reply = Find(lines, "reply\ttrue\tpong");
                    int bye = Find(lines, "PEER got bye");
                    ASSERT_GE(setup, 0) << raw;
                    EXPECT_GT(sent, setup) << raw;
                    EXPECT_GE(hello, 0) << raw;
                    ASSERT_GT(reply, hello) << raw;
                    EXPECT_GT(bye, reply) << raw;
                    EXPECT_EQ(Find(lines, "Vexo: "), -1) << raw;
                }));
}

} // namespace
