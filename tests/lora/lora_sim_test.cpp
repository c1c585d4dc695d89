// The lora library and our SX126x command layer through vexora-sim with the
// radio model: two boards joined by the UDP air exchange a packet, and
// TX_DONE waits for the time on air that the radio maker's published
// formula gives (computed here by Python, not by our code).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host_command.h"

namespace {

bool SimHasLora() {
    return RunCommand(std::string(VEXORA_SIM) + " --help").out.find("--lora-air") != std::string::npos;
}

bool Has(const std::string &out, const std::string &what) {
    return out.find(what) != std::string::npos;
}

// The model's default wiring: SPI bus 1, CS PB8, reset PB9, BUSY PB10, DIO1 PB11.
constexpr const char *kInit = R"(
lora.init("sx1268", {id = 1, cs = 24, res = 25, busy = 26, dio1 = 27})
lora.set_channel(433000000)
)";

class LoraSim : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!SimHasLora()) GTEST_SKIP() << "vexora-sim has no LoRa radio model";
        char d[] = "/tmp/vx-lorasim-XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir_ = d;
    }
    void TearDown() override {
        if (!dir_.empty()) RunCommand("rm -rf " + dir_);
    }
    // A board's application directory holding main.lua.
    std::string App(const std::string &name, const std::string &script) {
        std::string app = dir_ + "/" + name;
        EXPECT_EQ(system(("mkdir -p " + app).c_str()), 0);
        std::ofstream(app + "/main.lua") << "sys = require(\"sys\")\n" << script;
        return app;
    }
    std::string Sim(const std::string &name, const std::string &app, const std::string &args) const {
        return std::string(VEXORA_SIM) + " --flash " + dir_ + "/" + name + ".bin --script " + app + " " +
               args;
    }
    std::string dir_;
};

// Semtech's time on air of a LoRa packet (AN1200.13), in ms, by Python.
double TimeOnAir(int sf, int bw_hz, int cr, int preamble, int payload, bool crc, bool ldro) {
    std::ostringstream py;
    py << "import math\n"
       << "sf,bw,cr,npre,pl,crc,ih,de=" << sf << "," << bw_hz << "," << cr << "," << preamble << ","
       << payload << "," << (crc ? 1 : 0) << ",0," << (ldro ? 1 : 0) << "\n"
       << "ts=(2**sf)/bw\n"
       << "n=8+max(math.ceil((8*pl-4*sf+28+16*crc-20*ih)/(4*(sf-2*de)))*(cr+4),0)\n"
       << "print((npre+4.25)*ts*1000+n*ts*1000)\n";
    CommandOutput r = RunCommand("python3 -c '" + py.str() + "'");
    return strtod(r.out.c_str(), nullptr);
}

// TX_DONE after each send comes no earlier than the packet's time on air and
// within the library's 10 ms processing period (plus the send's own SPI
// commands) after it. A preamble length of 300 reaches the radio as one
// byte, 44, and is timed so.
TEST_F(LoraSim, TxDoneFollowsTheTimeOnAirOfEachSpreadingFactor) {
    struct Case {
        int sf, preamble_arg, preamble;
    };
    const std::vector<Case> cases = {{7, 8, 8}, {9, 8, 8}, {12, 8, 8}, {7, 300, 44}};
    std::ostringstream script;
    script << kInit << "lora.init(\"sx1268\", {id = 1, cs = 24, res = 25, busy = 26, dio1 = 27})\n"
           << "sys.taskInit(function()\n";
    for (const Case &c : cases)
        script << "  lora.set_txconfig('sx1268', {datarate = " << c.sf << ", preambleLen = " << c.preamble_arg
               << ", power = 14})\n"
               << "  local t0 = mcu.ticks()\n"
               << "  lora.send('twelve bytes')\n"
               << "  local ok = sys.waitUntil('LORA_TX_DONE', 5000)\n"
               << "  log.info('t', 'tx', " << c.sf << ", " << c.preamble_arg << ", ok, mcu.ticks() - t0)\n";
    script << "  log.info('t', 'done')\nend)\nsys.run()\n";
    std::string app = App("a", script.str());
    CommandOutput r = RunCommand(Sim("a", app, "--lora sx1268 --max-time 8"));
    ASSERT_EQ(r.code, 0) << r.out;
    ASSERT_TRUE(Has(r.out, "I/user.t\tdone")) << r.out;
    for (const Case &c : cases) {
        // SF12 at 125 kHz has symbols over 16 ms: low-data-rate optimisation on.
        double toa = TimeOnAir(c.sf, 125000, 4, c.preamble, 12, true, c.sf >= 11);
        ASSERT_GT(toa, 0.0);
        std::string key =
            "I/user.t\ttx\t" + std::to_string(c.sf) + "\t" + std::to_string(c.preamble_arg) + "\ttrue\t";
        size_t at = r.out.find(key);
        ASSERT_NE(at, std::string::npos) << key << "\n" << r.out;
        double ms = strtod(r.out.c_str() + at + key.size(), nullptr);
        EXPECT_GE(ms, std::floor(toa)) << "SF" << c.sf << " time on air " << toa;
        EXPECT_LE(ms, toa + 25) << "SF" << c.sf << " time on air " << toa;
        RecordProperty("sf" + std::to_string(c.sf) + "_" + std::to_string(c.preamble_arg) + "_ms",
                       std::to_string(ms) + " (formula " + std::to_string(toa) + ")");
    }
}

// Board A sends 12 bytes; board B, listening on the same channel and
// settings, publishes LORA_RX_DONE with those bytes and their count. B is
// started first and A only once B says it listens.
TEST_F(LoraSim, BoardBReceivesTheTwelveBytesBoardASends) {
    int base = 20000 + (getpid() % 20000);
    std::string a_port = std::to_string(base), b_port = std::to_string(base + 1);
    std::string b = App("b", std::string(kInit) + R"(
lora.set_rxconfig("sx1268", {datarate = 7})
sys.subscribe("LORA_RX_DONE", function(data, size, rssi, snr)
    log.info("t", "rx", data, size, type(rssi), type(snr))
    rtos.reboot()
end)
sys.subscribe("LORA_RX_TIMEOUT", function() log.info("t", "timeout") rtos.reboot() end)
lora.recv(20000)
log.info("t", "listening")
sys.run()
)");
    std::string a = App("a", std::string(kInit) + R"(
lora.set_txconfig("sx1268", {datarate = 7, power = 14})
sys.subscribe("LORA_TX_DONE", function() log.info("t", "sent") end)
lora.send("VEXORA-LORA!")
sys.run()
)");
    std::string b_log = dir_ + "/b.log";
    std::string cmd_b = Sim("b", b,
                            "--lora sx1268 --lora-air " + b_port + ":" + a_port +
                                " --exit-on-reset --max-time 30 > " + b_log + " 2>&1");
    FILE *bp = popen(cmd_b.c_str(), "r");
    ASSERT_NE(bp, nullptr);
    bool listening = false;
    for (int i = 0; i < 200 && !listening; i++) { // B boots in well under 10 s
        std::ifstream in(b_log);
        std::stringstream ss;
        ss << in.rdbuf();
        listening = Has(ss.str(), "I/user.t\tlistening");
        if (!listening) usleep(50000);
    }
    CommandOutput ra;
    if (listening)
        ra = RunCommand(Sim("a", a, "--lora sx1268 --lora-air " + a_port + ":" + b_port + " --max-time 2"));
    int status = pclose(bp);
    std::ifstream in(b_log);
    std::stringstream ss;
    ss << in.rdbuf();
    ASSERT_TRUE(listening) << ss.str();
    EXPECT_EQ(ra.code, 0) << ra.out;
    EXPECT_TRUE(Has(ra.out, "I/user.t\tsent")) << ra.out;
    EXPECT_TRUE(Has(ss.str(), "I/user.t\trx\tVEXORA-LORA!\t12\tnumber\tnumber")) << ss.str();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 10) << ss.str();
}

// Faults the library refuses: another radio type is logged and touches
// nothing, a send over 255 bytes is refused, mode 2 does nothing.
TEST_F(LoraSim, RefusesUnknownRadiosAndOverlongPackets) {
    std::string app = App("a", R"(
lora.init("sx1276", {id = 1, cs = 24, res = 25, busy = 26, dio1 = 27})
lora.set_txconfig("sx1262")
)" + std::string(kInit) + R"(
lora.set_txconfig("llcc68")
sys.subscribe("LORA_TX_DONE", function() log.info("t", "sent") end)
lora.mode(2)
lora.send(string.rep("x", 256))
sys.run()
)");
    CommandOutput r = RunCommand(Sim("a", app, "--lora llcc68 --max-time 2"));
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(Has(r.out, "E/lora no such ic sx1276")) << r.out;
    EXPECT_TRUE(Has(r.out, "E/lora no such ic sx1262")) << r.out;
    EXPECT_TRUE(Has(r.out, "E/lora send 256 bytes refused, at most 255")) << r.out;
    EXPECT_FALSE(Has(r.out, "I/user.t\tsent")) << r.out;
}

} // namespace
