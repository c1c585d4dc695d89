// The websocket library on the board against python3-websockets (echo of
// frames at the length boundaries, a server ping, a server close, wss with
// the right and a wrong CA), websocketd (plain and wss) and a peer that
// writes its frames by hand for what real servers never send: frames in the
// 101's segment, two in one segment and one split, masked frames, 64-bit
// lengths, continuation frames, a bad accept key, and the ping timer.
#include "proto_peers.h"

namespace {

using namespace proto;

// Every client event is published as ("WS", event, data, fin, opcode).
constexpr const char *kWs = R"lua(
function ws_client(url, ka, tls)
    local c = websocket.create(nil, url, ka, tls)
    if not check(c, "create", url) then return end
    c:on(function(cl, ev, data, fin, op)
        if ev == "recv" then
            log.info("ws", "RECV", #data, fin, op)
        else
            log.info("ws", ev)
        end
        sys.publish("WS", ev, data, fin, op)
    end)
    return c
end
function ws_await(want, ms)
    local stop = mcu.ticks() + (ms or 10000)
    while true do
        local left = stop - mcu.ticks()
        if left <= 0 then return false end
        local ok, ev, data, fin, op = sys.waitUntil("WS", left)
        if not ok then return false end
        if ev == want then return true, data, fin, op end
    end
end
)lua";

class WebSocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (RunCommand("/usr/bin/python3 -c 'import websockets' 2>&1").code != 0)
            GTEST_SKIP() << "python3-websockets is not installed (tools/install-deps.sh)";
    }
    // python3-websockets' echo server on a free port; TLS with a leaf of `ca`.
    uint16_t Echo(Daemon &d, const std::string &tls = "") {
        uint16_t port = FreePort();
        d.Start("/usr/bin/python3 " PEERS_DIR "/ws_echo.py " + std::to_string(port) + " " +
                    board_.Path("echo.log") + tls,
                board_.Path("echo.out"));
        EXPECT_TRUE(WaitListening(port)) << Slurp(board_.Path("echo.out"));
        return port;
    }
    // The hand-written peer of peers/ws_raw.py.
    uint16_t Raw(Daemon &d) {
        uint16_t port = FreePort();
        d.Start("/usr/bin/python3 " PEERS_DIR "/ws_raw.py " + std::to_string(port) + " " +
                    board_.Path("raw.log"),
                board_.Path("raw.out"));
        EXPECT_TRUE(WaitListening(port)) << Slurp(board_.Path("raw.out"));
        return port;
    }
    Board board_;
};

// Frames of 125, 126 and 4,000 bytes and a binary zbuff come back whole; the
// server's ping is answered, its close ends in "disconnect" and the client
// reconnects after the 1,000 ms that a 500 ms request is raised to. Header
// values with CR LF reach the server escaped, as one header.
TEST_F(WebSocketTest, EchoPingAndCloseAgainstPythonWebsockets) {
    Daemon echo;
    uint16_t port = Echo(echo);
    auto r = board_.Start(Var("URL", "ws://10.44.0.1:" + std::to_string(port)) + kWs + R"lua(
sys.taskInit(function()
    check(net_up(), "IP_READY")
    -- URLs the record cannot hold, or that would change the request line.
    for _, bad in ipairs({"ws://10.44.0.1/a b", "ws://10.44.0.1/x\r\nX-Evil: 1", "ws://10.44.0.1:123456/",
                          "ws://10.44.0.1:80a/", "ws://" .. string.rep("h", 192) .. "/",
                          "ws://h/" .. string.rep("p", 255)}) do
        check(websocket.create(nil, bad) == nil, "refused", bad)
    end
    local c = ws_client(URL .. "/echo?x=1")
    check(c:send("early") == false, "not ready before the upgrade")
    check(c:headers("X-Bad: 1\r\n\r\nX-After: 2\r\n") == nil, "an empty line in header lines")
    check(c:headers("X-Line: 1") == nil, "a line without its end")
    check(c:headers("X-Lines: 1\r\n"), "complete header lines")
    check(c:headers({["X-Note"] = "a b\r\nX-Evil: 1"}), "headers")
    check(c:connect(), "connect")
    check(ws_await("conack"), "conack")
    check(c:ready(), "ready")
    for _, n in ipairs({125, 126, 4000}) do
        local s = string.rep(string.char(65 + n % 26), n)
        check(c:send(s), "send", n)
        check(ws_await("sent"), "sent", n)
        local ok, d, fin, op = ws_await("recv")
        check(ok and d == s and fin == 1 and op == 1, "echo", n, d and #d, op)
    end
    local zb = zbuff.create(300)
    zb:write(string.rep("\1\2", 150))
    check(c:send(zb, 1), "binary send")
    local ok, d, fin, op = ws_await("recv")
    check(ok and op == 2 and d == string.rep("\1\2", 150), "binary echo", op, d and #d)
    local big = zbuff.create(65535)
    big:seek(65535)
    check(big:used() == 65535 and c:send(big) == false, "65,535 bytes refused", big:used())
    big = nil
    check(c:send("ping-me"), "ping-me")
    ok, d = ws_await("recv")
    check(ok and d == "pong-ok", "the server's ping answered", d)
    c:autoreconn(true, 500)
    check(c:send("close-me"), "close-me")
    check(ws_await("disconnect"), "the server's close")
    check(not c:ready(), "not ready after the close")
    check(ws_await("conack", 5000), "reconnected by itself")
    c:autoreconn(false)
    c:close()
    -- No path asks for "/"; connect on a live client ends the old
    -- connection with its "disconnect" and makes a new one.
    local e = ws_client(URL)
    check(e:connect(), "connect without path")
    check(ws_await("conack"), "conack without path")
    check(e:connect(), "connect again")
    check(ws_await("disconnect"), "the old connection reported")
    check(ws_await("conack"), "the new connection")
    e:close()
    finish()
end)
sys.run()
)lua",
                          "--net user", 120);
    ASSERT_TRUE(r.Done()) << Report(r);
    EXPECT_TRUE(r.Has("pkg too large 65535"));
    EXPECT_TRUE(r.Has("reconnect after 1000ms"));
    EXPECT_TRUE(r.Has("connect while connected, closing it first"));
    std::string log = Slurp(board_.Path("echo.log"));
    EXPECT_NE(log.find("path /echo?x=1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("path /\n"), std::string::npos) << log;
    EXPECT_NE(log.find("header Host: 10.44.0.1:" + std::to_string(port) + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("header X-Note: a%20b%0D%0AX%2DEvil:%201\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("header X-Evil"), std::string::npos) << log;
    EXPECT_EQ(log.find("header X-Lines"), std::string::npos) << log; // replaced by the table
    EXPECT_NE(log.find("echo str 4000"), std::string::npos) << log;
    EXPECT_NE(log.find("echo bytes 300"), std::string::npos) << log;
}

// wss with the server's CA is upgraded; a wrong CA never gets there.
TEST_F(WebSocketTest, WssWithTheServersCaAndAWrongOne) {
    if (!OnPath("openssl")) GTEST_SKIP() << "openssl is not installed";
    Certs certs(board_);
    ASSERT_TRUE(certs.Ca("ca") && certs.Ca("wrong") && certs.Leaf("ws", "ca", "ws.test"));
    Daemon echo;
    uint16_t port = Echo(echo, " " + certs.Path("ws.pem") + " " + certs.Path("ws.key"));
    auto r = board_.Start(Var("URL", "wss://ws.test:" + std::to_string(port) + "/tls") +
                              Var("CA", certs.Pem("ca")) + Var("WRONG", certs.Pem("wrong")) + kWs + R"lua(
sys.taskInit(function()
    check(net_up(), "IP_READY")
    local c = ws_client(URL, nil, CA)
    check(c:connect(), "connect")
    check(ws_await("conack", 20000), "conack over TLS")
    check(c:send(string.rep("t", 3000)), "send over TLS")
    local ok, d = ws_await("recv", 10000)
    check(ok and d == string.rep("t", 3000), "echo over TLS", d and #d)
    c:close()
    local w = ws_client(URL, nil, {server_cert = WRONG})
    check(w:connect(), "connect")
    check(ws_await("disconnect", 20000), "a wrong CA ends the connection")
    w:close()
    finish()
end)
sys.run()
)lua",
                          "--net user,host=ws.test", 120);
    ASSERT_TRUE(r.Done()) << Report(r);
    std::string log = Slurp(board_.Path("echo.log"));
    EXPECT_EQ(log.find("path /tls"), log.rfind("path /tls")) << log; // one upgrade only
    EXPECT_NE(log.find("echo str 3000"), std::string::npos) << log;
}

// websocketd runs cat for each connection: lines come back as messages,
// plain and over its TLS listener.
TEST_F(WebSocketTest, WebsocketdPlainAndTls) {
    if (!OnPath("websocketd") || !OnPath("openssl")) GTEST_SKIP() << "websocketd is not installed";
    Certs certs(board_);
    ASSERT_TRUE(certs.Ca("ca") && certs.Leaf("wsd", "ca", "wsd.test"));
    uint16_t plain = FreePort(), tls = FreePort();
    Daemon d1("websocketd --address 127.0.0.1 --port " + std::to_string(plain) + " cat",
              board_.Path("wsd.out"));
    Daemon d2("websocketd --address 127.0.0.1 --port " + std::to_string(tls) + " --ssl --sslcert " +
                  certs.Path("wsd.pem") + " --sslkey " + certs.Path("wsd.key") + " cat",
              board_.Path("wsd-tls.out"));
    ASSERT_TRUE(WaitListening(plain) && WaitListening(tls));
    auto r = board_.Start(Var("PLAIN", plain) + Var("TLS", tls) + Var("CA", certs.Pem("ca")) + kWs + R"lua(
sys.taskInit(function()
    check(net_up(), "IP_READY")
    for _, url in ipairs({"ws://wsd.test:" .. PLAIN .. "/", "wss://wsd.test:" .. TLS .. "/"}) do
        local c = ws_client(url, nil, CA)
        check(c:connect(), "connect", url)
        check(ws_await("conack", 20000), "conack", url)
        for _, line in ipairs({"hello", string.rep("w", 2000)}) do
            check(c:send(line), "send", url)
            local ok, d = ws_await("recv", 10000)
            check(ok and d == line, "line back", url, d and #d)
        end
        c:close()
    end
    finish()
end)
sys.run()
)lua",
                          "--net user,host=wsd.test", 120);
    ASSERT_TRUE(r.Done()) << Report(r);
}

// Frames as a real server would never send them, from the hand-written peer.
// In real time: the peer pauses between its writes.
TEST_F(WebSocketTest, FramesAndFaultsFromAHandWrittenPeer) {
    Daemon raw;
    uint16_t port = Raw(raw);
    auto r = board_.Start(Var("URL", "ws://10.44.0.1:" + std::to_string(port)) + kWs + R"lua(
sys.taskInit(function()
    check(net_up(), "IP_READY")
    local seen = {}
    local c = websocket.create(nil, URL .. "/frames")
    c:on(function(_, ev, data, fin, op)
        seen[#seen + 1] = ev == "recv" and (data .. "/" .. op) or ev
        sys.publish("WS", ev, data, fin, op)
    end)
    check(c:connect(), "connect")
    local ok = sys.waitUntil("WS", 10000)
    while #seen < 5 and ok do ok = sys.waitUntil("WS", 5000) end
    check(seen[1] == "conack", "conack first", seen[1])
    check(seen[2] == "early/1", "the frame in the 101's segment", seen[2])
    check(seen[3] == "a/1" and seen[4] == "b/2", "two frames of one segment", seen[3], seen[4])
    check(seen[5] == "split-" .. string.rep("s", 300) .. "/1", "a split frame whole", seen[5] and #seen[5])
    ok = ws_await("recv", 10000)
    check(seen[6] == "pong:pp/1", "the ping answered with its payload, not passed on", seen[6])
    for _, n in ipairs({125, 126}) do
        check(c:send(string.rep("h", n)), "send", n)
        check(ws_await("recv"), "back", n)
    end
    c:close()
    for _, case in ipairs({"masked", "long64", "cont", "badaccept", "notws"}) do
        local x = ws_client(URL .. "/" .. case)
        check(x:connect(), "connect", case)
        check(ws_await("disconnect", 10000), "closed", case)
        check(not x:ready(), "not ready", case)
        x:close()
    end
    finish()
end)
sys.run()
)lua",
                          "--net user --realtime", 120);
    ASSERT_TRUE(r.Done()) << Report(r);
    for (const char *line :
         {"websocket payload is too large!!!", "masked frame from server", "unkown optcode 02X",
          "server not support websocket? resp code HTTP/1.1 101",
          "server not support websocket? resp code HTTP/1.1 200", "websocket_parse ret -1"})
        EXPECT_TRUE(r.Has(line)) << line;
    std::string log = Slurp(board_.Path("raw.log"));
    // Header length, payload length and mask of the board's frames.
    EXPECT_NE(log.find("frame /frames 1 1 6 125 1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("frame /frames 1 1 8 126 1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("frame /frames 1 10 6 2 1\n"), std::string::npos) << log; // the pong
    EXPECT_NE(log.find("line Host: 10.44.0.1:" + std::to_string(port)), std::string::npos) << log;
}

// The first ping goes out 30 s after the upgrade without traffic; after the
// traffic its answer makes, the period is the keep-alive (10 s here).
TEST_F(WebSocketTest, PingTimerAfterTheUpgradeAndAfterTraffic) {
    Daemon raw;
    uint16_t port = Raw(raw);
    auto r = board_.Start(Var("URL", "ws://10.44.0.1:" + std::to_string(port) + "/timing") + kWs + R"lua(
sys.taskInit(function()
    check(net_up(), "IP_READY")
    local c = ws_client(URL, 10)
    check(c:connect(), "connect")
    check(ws_await("conack"), "conack")
    local t0 = mcu.ticks()
    local ok, d = ws_await("recv", 40000)
    local t1 = mcu.ticks()
    check(ok and d == "got-ping", "first ping", d)
    check(t1 - t0 >= 29500 and t1 - t0 <= 31500, "first ping after 30 s", t1 - t0)
    ok, d = ws_await("recv", 20000)
    local t2 = mcu.ticks()
    check(ok and d == "got-ping", "second ping", d)
    check(t2 - t1 >= 9500 and t2 - t1 <= 11500, "then the keep-alive", t2 - t1)
    c:close()
    finish()
end)
sys.run()
)lua",
                          "--net user", 120);
    ASSERT_TRUE(r.Done()) << Report(r);
    EXPECT_NE(Slurp(board_.Path("raw.log")).find("frame /timing 1 9 6 0 1\n"), std::string::npos);
}

} // namespace
