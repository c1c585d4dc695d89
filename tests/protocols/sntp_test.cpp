// socket.sntp on the board against chronyd (allow, local stratum 8) in a
// namespace of tools/netns.sh, beside a server that never answers and one
// that answers 48 zero bytes: the clock within a second of the host, the
// next server about 2 seconds after a silent one, "NTP_ERROR" for zeros.
#include <time.h>

#include "proto_peers.h"

namespace {

using namespace proto;

TEST(SntpTest, ChronydSetsTheClockAfterASilentServerAndZerosAreAnError) {
    std::string why = NetnsSkipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    for (const char *tool : {"chronyd", "socat"})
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
    long skew = 1000;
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
    check(dt >= 2000 and dt < 3500, "the second server about 2 s later", dt)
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
                             if (at != std::string::npos) skew = atol(line.c_str() + at + 4) - time(nullptr);
                         });
    ASSERT_TRUE(r.Done()) << Report(r);
    EXPECT_LE(labs(skew), 1) << "board clock minus host clock";
    EXPECT_TRUE(r.Has("server_addr too long " + std::string(31, 'a')));
    EXPECT_TRUE(r.Has("query 0.pool.ntp.org"));
    size_t dead = r.out.find("query dead.test"), good = r.out.find("query ntp.test");
    EXPECT_TRUE(dead != std::string::npos && good != std::string::npos && dead < good);
    // Zeros do not echo the request's transmit time: never taken, each
    // server runs out its 2 seconds.
    EXPECT_TRUE(r.Has("reply to another request ignored"));
}

} // namespace
