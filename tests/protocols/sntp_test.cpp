// socket.sntp on the board against chronyd (allow, local stratum 8) in a
// namespace of tools/netns.sh, beside a server that never answers and one
// that answers 48 zero bytes: the clock within a second of the host, the
// next server about 2 seconds after a silent one, "NTP_ERROR" for zeros.
// The peers answer in host time, so a loaded host adds to what the board
// measures; the timings that must be tight are read off the wire instead
// (tcpdump on the peer's end, host time stamps): when each server was asked
// and when chronyd's reply left.
#include <stdlib.h>
#include <time.h>

#include "proto_peers.h"

namespace {

using namespace proto;

TEST(SntpTest, ChronydSetsTheClockAfterASilentServerAndZerosAreAnError) {
    std::string why = NetnsSkipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    for (const char *tool : {"chronyd", "socat", "tcpdump"})
        if (!OnPath(tool) && access((std::string("/usr/sbin/") + tool).c_str(), X_OK) != 0)
            GTEST_SKIP() << tool << " is not installed (tools/install-deps.sh)";
    Netns ns;
    if (!ns.ok()) GTEST_SKIP() << "cannot make a network namespace: " << ns.why();
    Board board;
    for (const char *ip : {"10.77.0.2/24", "10.77.0.3/24"})
        ASSERT_TRUE(Sh("ip -n " + ns.name() + "-peer addr add " + ip + " dev eth0"));
    ASSERT_EQ(ns.Run("dnsmasq host-record=ntp.test,10.77.0.1 host-record=dead.test,10.77.0.2 "
                     "host-record=zero.test,10.77.0.3")
                  .code,
              0);
    board.Write("chrony.conf",
                "allow\nlocal stratum 8\nport 123\nbindaddress 10.77.0.1\ncmdport 0\npidfile " +
                    board.Path("chronyd.pid") + "\n");
    ASSERT_EQ(ns.Run("peer chronyd -d -x -u root -f " + board.Path("chrony.conf")).code, 0);
    ASSERT_EQ(ns.Run("peer socat -u UDP-RECV:123,bind=10.77.0.2 /dev/null").code, 0);
    ASSERT_EQ(ns.Run("peer socat UDP-RECVFROM:123,bind=10.77.0.3,fork SYSTEM:'head -c 48 /dev/zero'").code,
              0);
    bool up = false;
    for (int i = 0; i < 100 && !up; i++) {
        std::string out;
        Sh("ip netns exec " + ns.name() + "-peer ss -uln | grep -c ':123 '", &out);
        up = atoi(out.c_str()) >= 3;
        if (!up) usleep(50000);
    }
    ASSERT_TRUE(up) << Slurp(ns.State() + "/chronyd.out");
    ASSERT_EQ(ns.Run("peer tcpdump --immediate-mode -i eth0 -l -n -tt udp port 53 or udp port 123").code, 0);
    bool listening = false;
    for (int i = 0; i < 200 && !listening; i++) {
        listening = Slurp(ns.State() + "/tcpdump.out").find("listening on") != std::string::npos;
        if (!listening) usleep(50000);
    }
    ASSERT_TRUE(listening) << Slurp(ns.State() + "/tcpdump.out");
    long now = 0;
    time_t read_at = 0;
    auto r = board.Start(R"lua(
sys.taskInit(function()
    check(net_up(30000), "IP_READY")
    local t = socket.ntptm()
    check(not t.vaild and t.ssec == 0 and t.sms == 0, "nothing kept yet")
    socket.sntp(string.rep("a", 31))
    check(sys.waitUntil("NTP_ERROR", 20000), "the default servers are not known here")
    local t0 = mcu.ticks()
    socket.sntp({"dead.test", "ntp.test", string.rep("b", 30)})
    check(sys.waitUntil("NTP_UPDATE", 10000), "synchronised")
    local dt = mcu.ticks() - t0
    -- The rest of dt is the exchange with chronyd, in host time.
    check(dt >= 2000, "the first server had its 2 s", dt)
    log.info("t", "NOW", os.time())
    t = socket.ntptm()
    check(t.vaild and t.ndeley == 0, "first reply: no delay measured", t.ndeley)
    check(math.abs(t.tsec - os.time()) <= 1, "offset time and the clock agree", t.tsec, os.time())
    socket.sntp()
    check(sys.waitUntil("NTP_UPDATE", 10000), "synchronised again")
    t = socket.ntptm()
    check(t.vaild and t.ndeley >= 0 and t.ndeley < 1000, "delay measured", t.ndeley)
    socket.sntp({"zero.test", "zero.test", "zero.test"})
    check(sys.waitUntil("NTP_ERROR", 10000), "zeros are an error")
    check(os.time() > 1700000000, "the clock was not set to 1970", os.time())
    finish()
end)
sys.run()
)lua",
                         "--net netns:" + ns.name(), 300, [&](const std::string &line) {
                             size_t at = line.find("NOW\t");
                             if (at != std::string::npos) {
                                 now = atol(line.c_str() + at + 4);
                                 read_at = time(nullptr);
                             }
                         });
    ASSERT_TRUE(r.Done()) << Report(r);
    ns.Run("stop tcpdump");
    // Host times of the first look-up of each name and of chronyd's first reply.
    std::string dump = Slurp(ns.State() + "/tcpdump.out");
    double ask_dead = 0, ask_good = 0, reply = 0;
    std::istringstream lines(dump);
    for (std::string l; std::getline(lines, l);) {
        double t = atof(l.c_str());
        if (!ask_dead && l.find("A? dead.test.") != std::string::npos) ask_dead = t;
        if (!ask_good && l.find("A? ntp.test.") != std::string::npos) ask_good = t;
        if (!reply && l.find("10.77.0.1.123 > ") != std::string::npos) reply = t;
    }
    ASSERT_TRUE(ask_dead > 0 && ask_good > 0 && reply > 0) << dump;
    // Name resolution counts in a server's 2 s, so the second look-up
    // follows the first by the silent server's 2 s (and the board's own
    // steps in between, which a loaded host stretches a little).
    EXPECT_GE(ask_good - ask_dead, 1.95) << dump;
    EXPECT_LT(ask_good - ask_dead, 3.5) << dump;
    // The board's clock, logged just after the update, is chronyd's time at
    // its reply (whole seconds); and never ahead of the host's.
    EXPECT_NEAR(static_cast<double>(now), reply, 1.5) << "board clock against chronyd's reply";
    EXPECT_LE(now, read_at + 1) << "board clock ahead of the host";
    EXPECT_TRUE(r.Has("server_addr too long " + std::string(31, 'a')));
    EXPECT_TRUE(r.Has("query 0.pool.ntp.org"));
    size_t dead = r.out.find("query dead.test"), good = r.out.find("query ntp.test");
    EXPECT_TRUE(dead != std::string::npos && good != std::string::npos && dead < good);
    // Zeros do not echo the request's transmit time: never taken, each
    // server runs out its 2 seconds.
    EXPECT_TRUE(r.Has("reply to another request ignored"));
}

} // namespace
