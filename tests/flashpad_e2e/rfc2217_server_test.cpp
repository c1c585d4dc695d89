// The RFC 2217 server against a raw socket client.
#include "e2e_support.h"

namespace {

using e2e::Bytes;
using e2e::LineClient;
using e2e::Server;

// Records what reaches the device, in order; echoes data when asked to.
struct Recorder : vx::bridge::SerialDevice {
    // ServedRecorder sets this after both objects exist, because the server takes the device in
    // its constructor. on_data uses it without a check, so it must be set before the server runs.
    Server *server = nullptr;
    bool echo = false;
    // Filled on the server's thread without a lock, as is data. The tests read both after finish()
    // has joined that thread.
    std::vector<std::string> events;
    Bytes data;
    uint64_t last_data_ns = 0;
    void on_data(std::span<const uint8_t> b) override {
        // One event per call, with the length that call delivered, so a test that compares events
        // also fixes how the bytes were grouped.
        events.push_back("data " + std::to_string(b.size()));
        data.insert(data.end(), b.begin(), b.end());
        last_data_ns = server->now_ns();
        if (echo) server->send(b);
    }
    void on_lines(bool dtr, bool rts) override {
        events.push_back(std::string("lines dtr=") + (dtr ? "1" : "0") + " rts=" + (rts ? "1" : "0"));
    }
    void on_baud(uint32_t baud) override { events.push_back("baud " + std::to_string(baud)); }
};

// Runs a Server over a Recorder on a thread of its own. rec is declared before server, so it is
// built first and destroyed last, and the server never outlives its device.
struct ServedRecorder {
    explicit ServedRecorder(bool pacing = false) : server(rec, {0, pacing, 115200}) {
        rec.server = &server;
        // Listening starts before the thread does, so port() is usable and a client can connect as
        // soon as the constructor returns.
        EXPECT_EQ(server.listen(), 0);
        thread = std::thread([this] { server.run(); });
    }
    ~ServedRecorder() { finish(); }
    void finish() {
        // Makes a second call harmless: a test calls finish() to read the record, and the
        // destructor calls it again.
        if (!thread.joinable()) return;
        server.stop();
        thread.join();
    }
    Recorder rec;
    Server server;
    std::thread thread;
};

TEST(Rfc2217Server, NegotiatesComPortBinaryAndRefusesOtherOptions) {
    ServedRecorder s;
    LineClient c;
    ASSERT_TRUE(c.connect(s.server.port()));
    // Six requests for five answers: COM port control (44), binary (0) asked for in both
    // directions, suppress go-ahead (3), the unknown option 99, then 44 again.
    c.raw({Server::IAC, Server::WILL, 44, Server::IAC, Server::DO, 0, Server::IAC, Server::WILL, 0,
           Server::IAC, Server::DO, 3, Server::IAC, Server::WILL, 99, Server::IAC, Server::WILL, 44});
    ASSERT_TRUE(c.read_until(2000, [&] { return c.verbs.size() >= 5; }));
    // The wait above ends at the fifth answer. This leaves time for a wrong sixth to arrive and
    // fail the comparison.
    c.settle(50);
    std::vector<Bytes> want = {
        {Server::DO, 44}, {Server::WILL, 0}, {Server::DO, 0}, {Server::WILL, 3}, {Server::DONT, 99}};
    EXPECT_EQ(c.verbs, want); // the repeated WILL 44 changes nothing and gets no answer
}

TEST(Rfc2217Server, AnswersEachComPortCommandWithItsServerCode) {
    ServedRecorder s;
    LineClient c;
    ASSERT_TRUE(c.connect(s.server.port()));
    // The rows share one connection and build on each other, so their order matters. The rate 0
    // row gets 921,600 (0x000E1000) from the row before it, and control 7 and 10 read back the
    // last DTR and RTS setting. A reply carries the command's code plus 100.
    struct Case {
        uint8_t code;
        Bytes value, reply;
    } cases[] = {
        {Server::CPO_SET_BAUDRATE, {0x00, 0x0E, 0x10, 0x00}, {44, 101, 0x00, 0x0E, 0x10, 0x00}},
        {Server::CPO_SET_BAUDRATE, {0, 0, 0, 0}, {44, 101, 0x00, 0x0E, 0x10, 0x00}}, // 0 asks for the rate
        {Server::CPO_SET_BAUDRATE, {0x00, 0x01, 0xC2, 0xFF}, {44, 101, 0x00, 0x01, 0xC2, 0xFF}}, // IAC inside
        {Server::CPO_SET_DATASIZE, {8}, {44, 102, 8}},
        {Server::CPO_SET_DATASIZE, {7}, {44, 102, 8}}, // the line is 8N1 only
        {Server::CPO_SET_PARITY, {1}, {44, 103, 1}},
        {Server::CPO_SET_STOPSIZE, {1}, {44, 104, 1}},
        {Server::CPO_SET_CONTROL, {Server::CTL_DTR_ON}, {44, 105, Server::CTL_DTR_ON}},
        {Server::CPO_SET_CONTROL, {7}, {44, 105, Server::CTL_DTR_ON}},
        {Server::CPO_SET_CONTROL, {Server::CTL_RTS_OFF}, {44, 105, Server::CTL_RTS_OFF}},
        {Server::CPO_SET_CONTROL, {10}, {44, 105, Server::CTL_RTS_OFF}},
        {Server::CPO_SET_CONTROL, {1}, {44, 105, 1}},
        {Server::CPO_SET_LINESTATE_MASK, {0x40}, {44, 110, 0x40}},
        {Server::CPO_PURGE_DATA, {3}, {44, 112, 3}},
    };
    for (const Case &k : cases) {
        // Counting replies first makes the wait end on a new one, not on the answer to the
        // previous row.
        size_t before = c.sb.size();
        c.cpo(k.code, k.value);
        ASSERT_TRUE(c.read_until(2000, [&] { return c.sb.size() > before; })) << int(k.code);
        EXPECT_EQ(c.sb.back(), k.reply) << "code " << int(k.code);
    }
    c.cpo(Server::CPO_SIGNATURE, {});
    ASSERT_TRUE(c.read_until(2000, [&] { return !c.sb.empty() && c.sb.back()[1] == 100; }));
    EXPECT_GT(c.sb.back().size(), 2u);
    s.finish();
    auto &ev = s.rec.events;
    // 115455 is 0x0001C2FF, the rate with the 0xFF byte in it: it reached the device as one value,
    // with the escape removed.
    EXPECT_NE(std::find(ev.begin(), ev.end(), "baud 115455"), ev.end());
}

TEST(Rfc2217Server, DeliversDataAndLineChangesInTheOrderSent) {
    ServedRecorder s;
    LineClient c;
    ASSERT_TRUE(c.connect(s.server.port()));
    c.data({'a', 'b'});
    c.control(Server::CTL_DTR_ON);
    c.data({'c'});
    c.baud(9600);
    c.control(Server::CTL_RTS_ON);
    c.control(Server::CTL_DTR_OFF);
    // Three control commands and one baud rate give four answers; data gets none.
    c.read_until(2000, [&] { return c.sb.size() >= 4; });
    c.settle(50);
    s.finish();
    // Each line event shows both lines, so the last two also prove that RTS stays set while DTR
    // drops.
    std::vector<std::string> want = {"data 2",    "lines dtr=1 rts=0", "data 1",
                                     "baud 9600", "lines dtr=1 rts=1", "lines dtr=0 rts=1"};
    EXPECT_EQ(s.rec.events, want);
}

TEST(Rfc2217Server, EscapesIacInDataBothWays) {
    ServedRecorder s;
    s.rec.echo = true;
    LineClient c;
    ASSERT_TRUE(c.connect(s.server.port()));
    // Three 0xFF bytes, two of them adjacent, make 10 bytes on the wire out of 7. 0xFA and 0xF0
    // are Telnet's subnegotiation start and end codes, which must pass as data here.
    Bytes payload = {0xFF, 0x01, 0xFF, 0xFF, 0xFA, 0xF0, 0x00};
    c.data(payload);
    ASSERT_TRUE(c.read_until(2000, [&] { return c.rx.size() >= payload.size(); }));
    EXPECT_EQ(c.rx, payload); // an unescaped 0xFF would have been read as a command
    s.finish();
    EXPECT_EQ(s.rec.data, payload);
}

TEST(Rfc2217Server, ServesOneClientAtATime) {
    ServedRecorder s;
    s.rec.echo = true;
    LineClient first, second;
    ASSERT_TRUE(first.connect(s.server.port()));
    first.data({1});
    // The echo proves that the server is already serving the first client before the second one
    // connects.
    ASSERT_TRUE(first.read_until(2000, [&] { return first.rx.size() == 1; }));
    ASSERT_TRUE(second.connect(s.server.port()));
    second.read_until(2000, [&] { return second.closed; });
    EXPECT_TRUE(second.closed);
    // Another echo shows that turning the second client away did not disturb the first session.
    first.data({2});
    ASSERT_TRUE(first.read_until(2000, [&] { return first.rx.size() == 2; }));
    EXPECT_FALSE(first.closed);
}

TEST(Rfc2217Server, ReportsAnEmptyTransmitterOnceTheLineHasCarriedEverything) {
    ServedRecorder s(true);
    LineClient c;
    ASSERT_TRUE(c.connect(s.server.port()));
    c.cpo(Server::CPO_SET_LINESTATE_MASK, {Server::LINESTATE_TEMT});
    // A slow rate makes the line time measurable: at 115,200 baud the same bytes would take only
    // about 21 ms.
    c.baud(9600);
    Bytes payload(240, 0x55);
    int64_t sent = e2e::mono_ms();
    c.data(payload);
    // Code 106 is the line state notice (6 plus 100). The answers to the mask (110) and to the
    // baud rate (101) also land in c.sb and must not match.
    auto temt = [&] {
        return std::any_of(c.sb.begin(), c.sb.end(),
                           [](const Bytes &b) { return b.size() == 3 && b[1] == 106; });
    };
    ASSERT_TRUE(c.read_until(5000, temt));
    // 240 bytes of 10 bits at 9,600 baud need 250 ms on the line, and the notice waits for the last.
    EXPECT_GE(e2e::mono_ms() - sent, 240);
    auto it =
        std::find_if(c.sb.begin(), c.sb.end(), [](const Bytes &b) { return b.size() == 3 && b[1] == 106; });
    EXPECT_EQ((*it)[2], Server::LINESTATE_TEMT);
    s.finish();
    EXPECT_EQ(s.rec.data.size(), payload.size());
}

} // namespace
