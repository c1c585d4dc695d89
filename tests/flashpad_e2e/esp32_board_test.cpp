// The simulated ESP32 ROM loader and stub on their own: reset circuits, line
// rate, and the refusals of the published protocol.
#include "e2e_support.h"
#include "esp32_board.h"

namespace {

using e2e::Bytes;
using Board = vx::boards::Esp32Board;
using vx::boards::put_le32;

// Wraps a body in 0xC0 delimiters and replaces the two reserved bytes in it: 01 C0 DB becomes C0
// 01 DB DC DB DD C0.
Bytes slip(const Bytes &body) {
    Bytes f = {0xC0};
    for (uint8_t b : body) {
        if (b == 0xC0)
            f.insert(f.end(), {0xDB, 0xDC});
        else if (b == 0xDB)
            f.insert(f.end(), {0xDB, 0xDD});
        else
            f.push_back(b);
    }
    f.push_back(0xC0);
    return f;
}
// The length field counts the data before escaping, low byte first: a 0x4000-byte payload with the
// 16-byte header of packet() gives 0x4010, sent as 10 40. The checksum is passed in, so a test can
// send a wrong one.
Bytes request(uint8_t command, const Bytes &data, uint32_t checksum = 0) {
    Bytes b = {0x00, command, uint8_t(data.size()), uint8_t(data.size() >> 8)};
    put_le32(b, checksum);
    b.insert(b.end(), data.begin(), data.end());
    return slip(b);
}
Bytes words(std::initializer_list<uint32_t> ws) {
    Bytes b;
    for (uint32_t w : ws)
        put_le32(b, w);
    return b;
}
Bytes packet(uint32_t seq, const Bytes &payload) {
    Bytes b = words({uint32_t(payload.size()), seq, 0, 0});
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}
// Covers the payload alone, not the four words packet() puts before it. Equal bytes cancel in
// pairs: sixteen times 0x13 gives 0xEF, while {1, 2, 3, 4} gives 0xEB.
uint32_t checksum(const Bytes &payload) {
    uint8_t s = 0xEF;
    for (uint8_t b : payload)
        s ^= b;
    return s;
}
const Bytes SYNC_DATA = [] {
    Bytes d = {0x07, 0x07, 0x12, 0x20};
    d.resize(36, 0x55);
    return d;
}();

struct EspClient {
    // Declared first so that it is destroyed last: c closes, served joins its thread, and then the
    // directory goes with flash.bin in it.
    e2e::TempDir dir;
    std::unique_ptr<e2e::Served<Board>> served;
    e2e::LineClient c;
    // Where frame() goes on in c.rx. Consumed bytes stay in rx, so text_seen() can still find text
    // that lies before this index.
    size_t seen = 0;

    explicit EspClient(bool usb = false) {
        Board::Options o;
        o.flash_path = dir.file("flash.bin");
        o.usb = usb;
        served = std::make_unique<e2e::Served<Board>>(o);
        EXPECT_TRUE(c.connect(served->port()));
    }
    // RTS alone resets, DTR alone holds IO0 low as the chip starts. DTR is let go
    // once the ROM has greeted: a pause in host time could pass unseen by a
    // server thread that reads the line late, all three changes at once.
    void uart_reset() {
        c.lines(false, true);
        c.lines(true, false);
        text_seen("waiting for download", 5000);
        c.lines(false, false);
    }
    void usb_reset() {
        c.lines(true, false); // DTR alone: the port latches download mode
        c.lines(false, true); // RTS alone: reset
        c.lines(false, false);
    }
    // The next SLIP frame's body, or empty after the time-out.
    Bytes frame(int timeout_ms = 500) {
        Bytes out;
        c.read_until(timeout_ms, [&] {
            for (;;) {
                // Boot text in front of a frame is skipped. An unfinished frame leaves seen on its
                // opening 0xC0, so the next read or call tries it again from there.
                while (seen < c.rx.size() && c.rx[seen] != 0xC0)
                    seen++;
                if (seen >= c.rx.size()) return false;
                auto close = std::find(c.rx.begin() + long(seen) + 1, c.rx.end(), uint8_t(0xC0));
                if (close == c.rx.end()) return false;
                Bytes body;
                for (auto it = c.rx.begin() + long(seen) + 1; it != close; ++it)
                    body.push_back(*it == 0xDB ? uint8_t(*++it == 0xDC ? 0xC0 : 0xDB) : *it);
                seen = size_t(close - c.rx.begin());
                // Two delimiters in a row: seen now stands on the second, which may open the real
                // frame. The closing delimiter is stepped over only after a frame with a body.
                if (body.empty()) continue;
                seen++;
                out = body;
                return true;
            }
        });
        return out;
    }
    // {status, error} of the next response to `command`; {0xEE, 0xEE} when none comes.
    std::pair<uint8_t, uint8_t> ask(uint8_t command, const Bytes &data, uint32_t sum = 0,
                                    size_t status_len = 4) {
        // Frames that don't answer this command are dropped, which clears spare SYNC answers once
        // a different command is asked. The status is counted from the end: a 12-byte ROM answer
        // with status_len 4 gives f[8] and f[9]. The stub's status is 2 bytes, so its callers pass
        // 2.
        c.data(request(command, data, sum));
        for (Bytes f = frame(); !f.empty(); f = frame())
            if (f.size() >= 8 + status_len && f[0] == 0x01 && f[1] == command)
                return {f[f.size() - status_len], f[f.size() - status_len + 1]};
        return {0xEE, 0xEE};
    }
    bool text_seen(const std::string &t, int timeout_ms = 300) {
        c.read_until(timeout_ms,
                     [&] { return std::search(c.rx.begin(), c.rx.end(), t.begin(), t.end()) != c.rx.end(); });
        return std::search(c.rx.begin(), c.rx.end(), t.begin(), t.end()) != c.rx.end();
    }
};

TEST(Esp32Board, EntersTheRomLoaderOnlyThroughItsPortsResetSequence) {
    struct Case {
        bool usb_board, usb_sequence, download;
    } cases[] = {{false, false, true}, {false, true, false}, {true, true, true}};
    for (const Case &k : cases) {
        EspClient esp(k.usb_board);
        k.usb_sequence ? esp.usb_reset() : esp.uart_reset();
        // A board that must stay silent is watched for the full 300 ms, while a greeting ends the
        // wait at once, so the long limit costs a passing run nothing.
        EXPECT_EQ(esp.text_seen("waiting for download", k.download ? 5000 : 300), k.download)
            << k.usb_board << k.usb_sequence;
        EXPECT_EQ(esp.ask(0x08, SYNC_DATA).first, k.download ? 0 : 0xEE);
    }
}

TEST(Esp32Board, RomAnswersSyncSeveralTimesAndNothingAtAnotherRate) {
    EspClient esp;
    esp.uart_reset();
    esp.c.data(request(0x08, SYNC_DATA));
    int answers = 0;
    // Reading until no frame comes for 100 ms also empties the queue. A SYNC answer left there
    // would be taken by ask() below for a reply at the new rate.
    for (Bytes f = esp.frame(); !f.empty(); f = esp.frame(100))
        answers += f[0] == 0x01 && f[1] == 0x08;
    EXPECT_EQ(answers, 8);
    esp.c.baud(230400); // the chip is still at 115,200
    EXPECT_EQ(esp.ask(0x08, SYNC_DATA).first, 0xEE);
}

TEST(Esp32Board, RomRefusesWhatItCannotTake) {
    EspClient esp;
    esp.uart_reset();
    ASSERT_EQ(esp.ask(0x08, SYNC_DATA).first, 0);
    using P = std::pair<uint8_t, uint8_t>;
    EXPECT_EQ(esp.ask(0x05, words({0x3000, 1, 0x3000, 0x40380000})), P(1, 0x06)) << "RAM block over 0x1800";
    EXPECT_EQ(esp.ask(0x05, words({16, 1, 0x1800, 0x50000000})), P(1, 0x06)) << "not RAM";
    // Opens the transfer for the packets below. The wrong checksum, the wrong sequence number and
    // the unknown command don't end it: packet 0 is still accepted afterwards.
    EXPECT_EQ(esp.ask(0x05, words({16, 1, 0x1800, 0x40380000})), P(0, 0));
    Bytes code(16, 0x13);
    EXPECT_EQ(esp.ask(0x07, packet(0, code), checksum(code) ^ 1), P(1, 0x07)) << "checksum";
    EXPECT_EQ(esp.ask(0x07, packet(1, code), checksum(code)), P(1, 0x06)) << "sequence";
    EXPECT_EQ(esp.ask(0x7E, {}), P(1, 0x05)) << "unknown command";
    EXPECT_EQ(esp.ask(0x07, packet(0, code), checksum(code)), P(0, 0));
}

TEST(Esp32Board, StubStartsFromItsRecordAndChecksFlashPackets) {
    EspClient esp;
    esp.uart_reset();
    ASSERT_EQ(esp.ask(0x08, SYNC_DATA).first, 0);
    Bytes code(64, 0x13), word = {1, 2, 3, 4};
    ASSERT_EQ(esp.ask(0x05, words({64, 1, 0x1800, 0x40380000})).first, 0);
    ASSERT_EQ(esp.ask(0x07, packet(0, code), checksum(code)).first, 0);
    ASSERT_EQ(esp.ask(0x05, words({4, 1, 0x1800, 0x3FC8E000})).first, 0);
    ASSERT_EQ(esp.ask(0x07, packet(0, word), checksum(word)).first, 0);
    // The entry point lies 0x10 into the 64 bytes loaded at 0x40380000. Earlier ask() calls have
    // dropped the spare SYNC answers, so the next frame can be the greeting.
    ASSERT_EQ(esp.ask(0x06, words({0, 0x40380010})).first, 0);
    EXPECT_EQ(esp.frame(), (Bytes{'O', 'H', 'A', 'I'}));

    using P = std::pair<uint8_t, uint8_t>;
    EXPECT_EQ(esp.ask(0x03, packet(0, Bytes(0x4000, 0)), checksum(Bytes(0x4000, 0)), 2), P(1, 0xC6))
        << "no begin";
    // Announces 5000 bytes in one packet of 0x4000 at offset 0x1000. The two refused packets don't
    // use up number 0, and packet 1 is one more than was announced.
    EXPECT_EQ(esp.ask(0x02, words({5000, 1, 0x4000, 0x1000}), 0, 2), P(0, 0));
    Bytes data = e2e::noise(0x4000, 3);
    EXPECT_EQ(esp.ask(0x03, packet(0, data), checksum(data) ^ 2, 2), P(1, 0xC1)) << "checksum";
    EXPECT_EQ(esp.ask(0x03, packet(0, e2e::slice(data, 0, 100)), checksum(e2e::slice(data, 0, 100)), 2),
              P(1, 0xC2))
        << "short packet";
    EXPECT_EQ(esp.ask(0x03, packet(0, data), checksum(data), 2), P(0, 0));
    EXPECT_EQ(esp.ask(0x03, packet(0, data), checksum(data), 2), P(0, 0)) << "a repeat after a lost answer";
    EXPECT_EQ(esp.ask(0x03, packet(1, data), checksum(data), 2), P(1, 0xC9)) << "more than announced";
    EXPECT_EQ(esp.ask(0x04, words({1}), 0, 2), P(0, 0));
    // The server thread has to be joined before its flash file is read.
    esp.served->finish();
    Bytes flash = e2e::read_file(esp.dir.file("flash.bin"));
    EXPECT_EQ(e2e::slice(flash, 0x1000, 5000), e2e::slice(data, 0, 5000));
    EXPECT_EQ(flash[0x1000 + 5000], 0xFF); // the packet's tail past the image is not written
}

} // namespace
