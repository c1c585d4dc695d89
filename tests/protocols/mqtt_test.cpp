// The mqtt library on the board against mosquitto: QoS 0, 1 and 2 both ways
// with the ids the broker logs, a retained message, the largest packet the
// client holds and one too large, the will after a cable pull, refused and
// accepted credentials (iotauth's among them), TLS with the broker's CA and
// a wrong one, twenty broker restarts under auto-reconnect, and QoS 1 over a
// lossy namespace link.
#include "proto_peers.h"

namespace {

using namespace proto;

// Every client event is published as ("MQ", event, a, b, flags).
constexpr const char *kMq = R"lua(
function mq_client(host, port, tls, id, user, pass)
    local c = mqtt.create(nil, host, port, tls)
    if not check(c, "create") then return end
    c:auth(id or "vxboard", user or "", pass or "")
    c:on(function(cl, ev, a, b, f)
        if ev == "recv" then
            log.info("mq", "RECV", a, #b, f.qos, f.retain, f.dup)
        elseif ev ~= "conack" then
            log.info("mq", ev, a)
        end
        sys.publish("MQ", ev, a, b, f)
    end)
    return c
end
function mq_await(want, ms, topic)
    local stop = mcu.ticks() + (ms or 10000)
    while true do
        local left = stop - mcu.ticks()
        if left <= 0 then return false end
        local ok, ev, a, b, f = sys.waitUntil("MQ", left)
        if not ok then return false end
        if ev == want and (not topic or a == topic) then return true, a, b, f end
    end
end
)lua";

// Each test gets its own board_ and starts its own broker on it, so sessions and retained messages
// of one test do not reach the next.
class MqttTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The broker is often in /usr/sbin, which may not be on an ordinary user's PATH, so that
        // directory is tried before the test is skipped.
        for (const char *tool : {"mosquitto", "mosquitto_sub", "mosquitto_pub"})
            if (!OnPath(tool) && access((std::string("/usr/sbin/") + tool).c_str(), X_OK) != 0)
                GTEST_SKIP() << tool << " is not installed (tools/install-deps.sh)";
    }
    Board board_;
};

// Ids the board got from publish and "sent" are the ones the broker logs;
// what the board received came as mosquitto_pub sent it. In real time: the
// messages mosquitto_pub sends when the board asks are no reply to the
// board's own traffic, and a loaded host must not start them after the
// board's waits ran out in virtual time.
TEST_F(MqttTest, QosBothWaysRetainedAndPacketLimits) {
    Mosquitto broker(board_);
    ASSERT_TRUE(broker.Start());
    // Published with -r before the board connects, so the broker keeps the message and hands it
    // over when the board subscribes. That is the only way it can arrive with the retain flag set.
    ASSERT_TRUE(Publish(broker.port(), "-r -q 1 -t board/in/kept -m kept"));
    // The subscriber has to be there before the board publishes, as these messages are not
    // retained and a late one would miss them.
    Subscriber sub(board_, broker.port(), "board/out/#");
    uint16_t port = broker.port();
    // mq_await throws away the events that do not match while it waits, so the script must wait
    // for events in the order they come. The subscription with a table of two topics uses two ids:
    // if sid is 1, the topics take 2 and 3, and tid is 3. QoS 0 has no packet id, so publish
    // returns 0 there. Lua finds -1 and -1.0 equal, which is why the type of the disconnect code
    // is checked separately.
    auto r = board_.Start(Var("PORT", port) + kMq + R"lua(
sys.taskInit(function()
    check(net_up(), "IP_READY")
    local c = mq_client("10.44.0.1", PORT)
    c:keepalive(60)
    check(c:connect(), "connect")
    check(mq_await("conack"), "conack")
    check(c:ready() and c:state() == mqtt.STATE_READY, "ready")
    local sid = c:subscribe("board/in/#", 2)
    check(sid, "subscribe")
    local ok, t, p, f = mq_await("recv", 5000)
    check(ok and t == "board/in/kept" and p == "kept" and f.retain == 1, "retained", t, p, f and f.retain)
    local tid = c:subscribe({["board/x"] = 1, ["board/y"] = 0})
    check(tid == sid + 2, "a table takes one id per topic", sid, tid)
    for q = 0, 2 do
        local id = c:publish("board/out/q" .. q, "payload" .. q, q)
        log.info("mq", "PUB", q, id)
        check(q == 0 and id == 0 or q > 0 and id and id > 0, "publish id", q, id)
        local ok2, sent = mq_await("sent", 5000)
        check(ok2 and sent == id, "sent with the same id", q, id, sent)
    end
    log.info("mq", "READY-IN")
    for q = 1, 2 do
        local ok3, t3, p3, f3 = mq_await("recv", 10000, "board/in/q" .. q)
        check(ok3 and p3 == "in" .. q and f3.qos == q and f3.retain == 0, "received qos", q, p3, f3 and f3.qos)
    end
    local ok4, t4, p4 = mq_await("recv", 10000, "board/in/big")
    check(ok4 and #p4 == 4000 and p4 == string.rep("B", 4000), "4,000 bytes delivered", p4 and #p4)
    -- The broker's PUBREL for the QoS 2 message is answered before the end.
    sys.wait(1000)
    log.info("mq", "READY-HUGE")
    local ok5, e5 = mq_await("disconnect", 10000)
    check(ok5 and e5 == -1 and math.type(e5) == "float", "the oversize packet closes", e5)
    check(not c:ready(), "not ready after the close")
    c:close()
    finish()
end)
sys.run()
)lua",
                          "--net user --realtime", 120, [&](const std::string &line) {
                              // The script logs READY-IN when it is about to wait for these
                              // messages, and they are sent in the order it waits for them. A
                              // message that came ahead of its turn would be dropped by mq_await.
                              if (line.find("READY-IN") != std::string::npos) {
                                  Publish(port, "-q 1 -t board/in/q1 -m in1");
                                  Publish(port, "-q 2 -t board/in/q2 -m in2");
                                  Publish(port, "-q 1 -t board/in/big -m " + std::string(4000, 'B'));
                              }
                              // The script logs this marker a second after the last delivery,
                              // because the oversize message ends the connection and would cut off
                              // a QoS 2 handshake still under way. The 4,000 bytes above must fit
                              // and these 5,000 must not.
                              if (line.find("READY-HUGE") != std::string::npos)
                                  Publish(port, "-q 0 -t board/in/huge -m " + std::string(5000, 'H'));
                          });
    ASSERT_TRUE(r.Done()) << Report(r);
    EXPECT_TRUE(r.Has("buff is FULL, mqtt packet too big"));
    std::string log = broker.Log();
    // k60 is the keepalive(60) the script set before connecting.
    EXPECT_NE(log.find("as vxboard (p2, c1, k60)"), std::string::npos) << log;
    // The broker's view of each id the board reported.
    for (int q = 1; q <= 2; q++) {
        // log.info separates its values with tabs, so "PUB\t1\t" finds the line for QoS 1 and the
        // id runs from there to the end of the line. With the match at 100, six characters of
        // prefix and the newline at 107, the length is 107 - 100 - 6 = 1.
        std::string pub = "PUB\t" + std::to_string(q) + "\t";
        size_t at = r.out.find(pub);
        ASSERT_NE(at, std::string::npos);
        std::string id = r.out.substr(at + pub.size(), r.out.find('\n', at) - at - pub.size());
        EXPECT_NE(log.find("Received PUBLISH from vxboard (d0, q" + std::to_string(q) + ", r0, m" + id +
                           ", 'board/out/q" + std::to_string(q) + "'"),
                  std::string::npos)
            << id << "\n"
            << log;
        // Only QoS 2 has this further step, in which the sender releases the message under the id
        // it was published with.
        if (q == 2) {
            EXPECT_NE(log.find("Received PUBREL from vxboard (Mid: " + id + ")"), std::string::npos);
        }
    }
    EXPECT_NE(log.find("Received PUBLISH from vxboard (d0, q0, r0, m0, 'board/out/q0'"), std::string::npos);
    // The board's side of the handshakes the broker started.
    EXPECT_NE(log.find("Received PUBACK from vxboard"), std::string::npos) << log;
    // The PUBACK above answers the QoS 1 messages; PUBREC and PUBCOMP are the two answers a
    // receiver owes for one QoS 2 message.
    EXPECT_NE(log.find("Received PUBREC from vxboard"), std::string::npos) << log;
    EXPECT_NE(log.find("Received PUBCOMP from vxboard"), std::string::npos) << log;
    // mosquitto_sub is a separate process and its output can lag behind the board, so the test
    // waits for the last message before it reads the lines. The script publishes the next message
    // only after the "sent" of the one before, so the other two were on their way earlier.
    ASSERT_TRUE(sub.WaitFor("board/out/q2 payload2"));
    std::string lines = sub.Lines();
    for (int q = 0; q <= 2; q++)
        EXPECT_NE(lines.find("board/out/q" + std::to_string(q) + " payload" + std::to_string(q) + "\n"),
                  std::string::npos)
            << lines;
}

// A cable pull: the board drops its connection without DISCONNECT, and the
// broker hands the will to the subscriber.
TEST_F(MqttTest, TheWillIsPublishedAfterACablePull) {
    Mosquitto broker(board_);
    ASSERT_TRUE(broker.Start());
    Subscriber sub(board_, broker.port(), "board/will");
    // The script never calls close, since a proper DISCONNECT would make the broker discard the
    // will. It only waits until the client itself reports the lost connection, for up to 30
    // seconds.
    auto r = board_.Start(Var("PORT", broker.port()) + kMq + R"lua(
sys.taskInit(function()
    check(net_up(), "IP_READY")
    local c = mq_client("10.44.0.1", PORT, nil, "vxwill")
    check(c:will("board/will", "gone", 1, 0), "will stored")
    check(c:connect(), "connect")
    check(mq_await("conack"), "conack")
    log.info("mq", "CONNECTED")
    local ok, e = mq_await("disconnect", 30000)
    check(ok, "the pull is seen", e)
    finish()
end)
sys.run()
)lua",
                          "--net user --w5500-fault unplug@8", 60);
    ASSERT_TRUE(r.Done()) << Report(r);
    // The will comes only once the broker sees the connection end, so this waits for it instead of
    // reading the output at once.
    EXPECT_TRUE(sub.WaitFor("board/will gone")) << sub.Lines() << broker.Log();
    // The log must show no DISCONNECT, otherwise the will would have been published for some other
    // reason than the lost connection.
    EXPECT_EQ(broker.Log().find("Received DISCONNECT from vxwill"), std::string::npos);
}

// A wrong password is CONNACK 5 ("disconnect" with 5.0) and, with
// auto-reconnect, another attempt after the delay; credentials made by
// iotauth are taken once the broker's password file holds them.
TEST_F(MqttTest, RefusedThenAcceptedCredentials) {
    if (!OnPath("mosquitto_passwd") && access("/usr/bin/mosquitto_passwd", X_OK) != 0)
        GTEST_SKIP() << "mosquitto_passwd is missing";
    // -c creates the file, replacing one that is there, and -b takes the password from the command
    // line. The file must exist before the broker starts, as its configuration names it.
    ASSERT_TRUE(Sh("mosquitto_passwd -b -c " + board_.Path("passwd") + " user right"));
    Mosquitto broker(board_, "allow_anonymous false\npassword_file " + board_.Path("passwd") + "\n");
    ASSERT_TRUE(broker.Start());
    // Three clients run in turn. The first asks for a retry after 200 ms, and the check on dt pins
    // that the second refusal comes no sooner than 1,000 ms after the first. The second client has
    // only a password. The third logs its credentials before it connects, so that the host can add
    // them, and it reconnects by itself in case its first attempt comes too early.
    auto r = board_.Start(Var("PORT", broker.port()) + kMq + R"lua(
sys.taskInit(function()
    check(net_up(), "IP_READY")
    local c = mq_client("10.44.0.1", PORT, nil, "vxwrong", "user", "wrong")
    c:autoreconn(true, 200)
    check(c:connect(), "connect")
    local ok, e = mq_await("disconnect")
    check(ok and e == 5 and math.type(e) == "float", "CONNACK 5", e)
    local t1 = mcu.ticks()
    ok, e = mq_await("disconnect", 5000)
    local dt = mcu.ticks() - t1
    check(ok and e == 5 and dt >= 1000 and dt < 2000, "retried after 1,000 ms", e, dt)
    c:close()
    -- A password alone goes with an empty user name (3.1.1 brokers refuse
    -- the password flag by itself): the broker answers, and refuses it.
    local p = mq_client("10.44.0.1", PORT, nil, "vxpass", "", "right")
    check(p:connect(), "connect")
    ok, e = mq_await("disconnect")
    check(ok and (e == 5 or e == 4), "a CONNACK for a password alone", e)
    p:close()
    local id, user, pass = iotauth.aliyun("a1pk", "dev1", "c2VjcmV0c2VjcmV0", "hmacsha256", 1900000000)
    log.info("mq", "CREDS", user, pass)
    local a = mq_client("10.44.0.1", PORT, nil, id, user, pass)
    a:autoreconn(true, 1000)
    check(a:connect(), "connect")
    check(mq_await("conack", 30000), "iotauth credentials accepted")
    a:close()
    finish()
end)
sys.run()
)lua",
                          "--net user", 120, [&](const std::string &line) {
                              // The line holds the user and the password after "CREDS\t", split by
                              // a tab; the marker is six characters long, hence at + 6. Other
                              // lines return early.
                              size_t at = line.find("CREDS\t");
                              if (at == std::string::npos) return;
                              std::string rest = line.substr(at + 6);
                              std::string user = rest.substr(0, rest.find('\t'));
                              std::string pass = rest.substr(rest.find('\t') + 1);
                              // The line may still have its line ending, which must not become
                              // part of the password.
                              pass = pass.substr(0, pass.find_first_of("\r\n"));
                              // No -c this time, so the entry is added and the first user stays.
                              // The single quotes keep the shell from acting on characters in the
                              // generated user name, and hold only while the values have no single
                              // quote themselves.
                              EXPECT_TRUE(Sh("mosquitto_passwd -b " + board_.Path("passwd") + " '" + user +
                                             "' '" + pass + "'"));
                              // The running broker works with the password list it has loaded, so
                              // the new entry counts only after a reload. An attempt before that
                              // is refused; mq_await("conack", 30000) passes over that disconnect
                              // and waits for the retry.
                              broker.Reload();
                          });
    ASSERT_TRUE(r.Done()) << Report(r);
    std::string log = broker.Log();
    // Two refusals of the wrong password, one of the password alone.
    size_t refused = 0;
    // Each refused login leaves a CONNACK line that ends in this pair, where 5 is the code for
    // "not authorized". The count is a lower bound, since the client with the iotauth credentials
    // may be refused as well before the reload takes effect.
    for (size_t at = log.find("(0, 5)\n"); at != std::string::npos; at = log.find("(0, 5)\n", at + 1))
        refused++;
    EXPECT_GE(refused, 3u) << log;
    EXPECT_EQ(log.find("password without username"), std::string::npos) << log;
    EXPECT_NE(log.find("New client connected from"), std::string::npos) << log;
}

// TLS with the broker's CA is accepted; a wrong CA never gets a CONNACK.
TEST_F(MqttTest, TlsWithTheBrokersCaAndAWrongOne) {
    if (!OnPath("openssl")) GTEST_SKIP() << "openssl is not installed";
    Certs certs(board_);
    // The leaf is issued by "ca", so that one has to be made before it; && keeps the order and
    // stops at the first failure. "wrong" is a complete CA of its own that signs nothing here.
    ASSERT_TRUE(certs.Ca("ca") && certs.Ca("wrong") && certs.Leaf("broker", "ca", "broker.test"));
    Mosquitto broker(board_);
    // The broker reads its certificates from files on the host, while the board gets the CA as PEM
    // text in a Lua variable. The settings are made before Start.
    broker.Tls(certs.Path("ca.pem"), certs.Path("broker.pem"), certs.Path("broker.key"));
    ASSERT_TRUE(broker.Start());
    // Both clients use the same name and port and differ only in server_cert, so the -1 of the
    // second comes from the CA. The name broker.test has to be the same in the certificate, the
    // script and the --net option.
    auto r = board_.Start(Var("PORT", broker.tls_port()) + Var("CA", certs.Pem("ca")) +
                              Var("WRONG", certs.Pem("wrong")) + kMq + R"lua(
sys.taskInit(function()
    check(net_up(), "IP_READY")
    local c = mq_client("broker.test", PORT, {server_cert = CA}, "vxtls")
    check(c:connect(), "connect")
    check(mq_await("conack", 20000), "conack over TLS")
    check(c:publish("board/tls", "secret", 1), "publish")
    check(mq_await("sent"), "sent over TLS")
    c:close()
    local w = mq_client("broker.test", PORT, {server_cert = WRONG}, "vxwrongca")
    check(w:connect(), "connect")
    local ok, e = mq_await("disconnect", 20000)
    check(ok and e == -1, "a wrong CA ends the connection", e)
    w:close()
    finish()
end)
sys.run()
)lua",
                          "--net user,host=broker.test", 120);
    ASSERT_TRUE(r.Done()) << Report(r);
    std::string log = broker.Log();
    EXPECT_NE(log.find("as vxtls"), std::string::npos) << log;
    // The client id travels in the CONNECT packet inside the TLS session. If the broker never logs
    // this id, the board stopped at the handshake and sent no MQTT data to a server it could not
    // verify.
    EXPECT_EQ(log.find("as vxwrongca"), std::string::npos) << log;
}

// Twenty broker restarts: each time the board reconnects by itself, and its
// heap is where it was after the first reconnection.
TEST_F(MqttTest, TwentyBrokerRestartsWithAutoReconnect) {
    Mosquitto broker(board_);
    ASSERT_TRUE(broker.Start());
    int restarts = 0;
    // There are 21 connections, n = 0 to 20, with 20 restarts between them. After each one the
    // script subscribes again and sends itself a message, then collects garbage and notes the heap
    // in use. heap[20] is compared with heap[1] and not heap[0], because the first connection was
    // made before any reconnect. After the last round it does not wait for another disconnect.
    auto r = board_.Start(Var("PORT", broker.port()) + kMq + R"lua(
sys.taskInit(function()
    check(net_up(), "IP_READY")
    local c = mq_client("10.44.0.1", PORT, nil, "vxrestart")
    c:autoreconn(true, 1000)
    check(c:connect(), "connect")
    local heap = {}
    for n = 0, 20 do
        if not check(mq_await("conack", 60000), "conack", n) then break end
        check(c:subscribe("board/r", 1) and c:publish("board/r", "n" .. n, 1), "traffic", n)
        check(mq_await("recv", 5000, "board/r"), "own message back", n)
        sys.wait(200)
        collectgarbage()
        local _, used = rtos.meminfo("sys")
        heap[n] = used
        log.info("mq", "CONACK", n, used)
        if n < 20 then check(mq_await("disconnect", 20000), "restart seen", n) end
    end
    check(heap[20] == heap[1], "heap steady", heap[1], heap[20])
    c:close()
    finish()
end)
sys.run()
)lua",
                          "--net user", 600, [&](const std::string &line) {
                              // The CONACK line is logged just before the script waits for the
                              // disconnect, so each restart meets a client that is connected and
                              // idle. The line for n = 20 comes when 20 restarts are done and is
                              // ignored, which lets the script end.
                              if (line.find("mq\tCONACK\t") == std::string::npos || restarts >= 20) return;
                              restarts++;
                              EXPECT_TRUE(broker.Restart());
                          });
    ASSERT_TRUE(r.Done()) << Report(r);
    EXPECT_EQ(restarts, 20);
}

} // namespace

namespace {

using namespace proto;

// QoS 1 with 7 % of the packets lost both ways on the namespace link: every
// message is acknowledged with its id, or the client reports the connection
// gone; the run never hangs.
TEST(MqttLossTest, QosOneOverALossyLinkFinishesOrFailsCleanly) {
    std::string why = NetnsSkipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    Netns ns;
    if (!ns.ok()) GTEST_SKIP() << "cannot make a network namespace: " << ns.why();
    Board board;
    ASSERT_EQ(ns.Run("dnsmasq").code, 0);
    // Started as root, mosquitto switches to another user by default; "user root" stops that. The
    // listener address and port must match the ones written in the script.
    board.Write("mosquitto.conf", "user root\nlistener 1883 10.77.0.1\nallow_anonymous true\n");
    // -v makes the broker log each packet, and the count of received PUBLISH lines below depends
    // on it.
    ASSERT_EQ(ns.Run("peer mosquitto -v -c " + board.Path("mosquitto.conf")).code, 0);
    ASSERT_TRUE(PeerListening(ns, "t", 1883)) << Slurp(ns.State() + "/mosquitto.out");
    bool lossy = false;
    // One message is under way at a time: the loop passes over other events until "sent" arrives
    // with its own id. A publish without an id, a disconnect or 60 seconds without an answer sets
    // gone and ends the loop. The run passes with all 150 acknowledged or with gone set, so a
    // count that is short without a reported loss fails.
    auto r = LossyRun(board, ns, std::string(kMq) + R"lua(
sys.taskInit(function()
    check(net_up(30000), "IP_READY")
    local c = mq_client("10.77.0.1", 1883, nil, "vxloss")
    check(c:connect(), "connect")
    check(mq_await("conack", 20000), "conack")
    log.info("mq", "LOSS-ON")
    sys.wait(200)
    local acked, gone = 0, false
    for i = 1, 150 do
        local id = c:publish("board/loss", string.format("m%04d", i), 1)
        if not id then gone = true break end
        local stop = mcu.ticks() + 60000
        local ok, ev, a
        repeat
            ok, ev, a = sys.waitUntil("MQ", stop - mcu.ticks())
        until not ok or ev == "disconnect" or (ev == "sent" and a == id)
        if not ok or ev == "disconnect" then gone = true break end
        acked = acked + 1
    end
    log.info("mq", "ACKED", acked, gone)
    check(acked == 150 or gone, "every message acknowledged or the loss reported", acked)
    c:close()
    finish()
end)
sys.run()
)lua",
                      900, 7, &lossy);
    ASSERT_TRUE(r.Done()) << Report(r);
    EXPECT_TRUE(lossy);
    EXPECT_GT(Dropped(ns), 0) << "nothing was dropped";
    std::string log = Slurp(ns.State() + "/mosquitto.out");
    // The broker may have logged more than the board counted, but not less. If 40 messages were
    // acknowledged and the PUBACK for the 41st was lost, the broker has 41 lines and the board
    // says 40; a message sent again adds one more.
    size_t received = 0;
    for (size_t at = log.find("Received PUBLISH from vxloss"); at != std::string::npos;
         at = log.find("Received PUBLISH from vxloss", at + 1))
        received++;
    // The marker is six characters long and atol stops at the tab before the second value, so this
    // reads the acked count alone.
    size_t at = r.out.find("ACKED\t");
    ASSERT_NE(at, std::string::npos);
    EXPECT_GE(received, static_cast<size_t>(atol(r.out.c_str() + at + 6)));
}

} // namespace

namespace {

using namespace proto;

// examples/mqtt as a user runs it (its broker port moved to a free one):
// a sensor value every board second, and a command logged.
TEST(MqttExampleTest, PublishesTheSensorAndLogsCommands) {
    if (!OnPath("mosquitto_sub") || !OnPath("mosquitto_pub")) GTEST_SKIP() << "mosquitto-clients are missing";
    Board board;
    Mosquitto broker(board);
    ASSERT_TRUE(broker.Start());
    Subscriber sub(board, broker.port(), "vexora-example/sensor/#");
    std::string script = Slurp(std::string(EXAMPLES_DIR) + "/mqtt/main.lua");
    // Only the first "1883" in the script is replaced. If the example no longer names that port,
    // the test fails here instead of running against some other broker.
    size_t at = script.find("1883");
    ASSERT_NE(at, std::string::npos);
    script.replace(at, 4, std::to_string(broker.port()));
    Sh("mkdir -p " + board.Path("app"));
    board.Write("app/main.lua", script);
    bool sent = false;
    // The simulator is started directly, with the example as its script, and --max-time ends the
    // run. The 1234 given to ADC channel 1 is the value expected in the published message at the
    // end, and 2>&1 brings error output into the same pipe.
    std::string cmd = std::string(VEXORA_SIM) + " --flash " + board.Path("flash.bin") + " --script " +
                      board.Path("app") + " --w5500 0,29,10,11 --net user --adc 1=1234 --max-time 20 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char line[4096];
    // Reading goes on until the simulator exits and closes the pipe. The search runs over all the
    // output so far, as a long line can arrive in pieces. sent keeps the command from being
    // published again once it went out; a failed attempt is repeated at the next line.
    while (fgets(line, sizeof line, p)) {
        out += line;
        if (!sent && out.find("example\tconnected") != std::string::npos) {
            sent = Publish(broker.port(), "-q 1 -t vexora-example/cmd/led -m on");
        }
    }
    pclose(p);
    EXPECT_TRUE(sent) << out;
    EXPECT_NE(out.find("example\treceived\tvexora-example/cmd/led\ton\tqos\t1"), std::string::npos) << out;
    // The subscriber prints topic and payload on one line, so this checks the JSON text exactly,
    // with its counter at 3 and the simulated reading.
    ASSERT_TRUE(sub.WaitFor("vexora-example/sensor/adc1 {\"n\":3,\"mv\":1234}")) << sub.Lines();
}

} // namespace
