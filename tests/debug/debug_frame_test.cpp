// The receive side of the debug channel: the 0x7E-framed reader of the boot
// loader's protocol, with its one working command (reboot), its error reply
// and the way it discards what is not a frame; and the hand-over of received
// bytes to the shell's handler.
#include <stdio.h>

#include "debug_fixture.h"

namespace {

// CRC-16 with polynomial 0x1021 from 0x1D0F, MSB first, no final XOR.
uint16_t Crc16(const std::vector<uint8_t> &data) {
    uint16_t crc = 0x1D0F;
    for (uint8_t b : data) {
        crc ^= static_cast<uint16_t>(b << 8);
        for (int i = 0; i < 8; i++)
            crc =
                (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

std::vector<uint8_t> Escape(const std::vector<uint8_t> &body) {
    std::vector<uint8_t> out = {0x7E};
    for (uint8_t b : body) {
        if (b == 0x7E || b == 0x7D) {
            out.push_back(0x7D);
            out.push_back(b == 0x7E ? 0x02 : 0x01);
        } else {
            out.push_back(b);
        }
    }
    out.push_back(0x7E);
    return out;
}

// Command, payload and CRC (low byte first), framed; crc_delta spoils the CRC.
std::vector<uint8_t> Frame(uint8_t cmd, const std::vector<uint8_t> &payload, uint16_t crc_delta = 0) {
    std::vector<uint8_t> body = {cmd};
    body.insert(body.end(), payload.begin(), payload.end());
    uint16_t crc = static_cast<uint16_t>(Crc16(body) + crc_delta);
    body.push_back(static_cast<uint8_t>(crc));
    body.push_back(static_cast<uint8_t>(crc >> 8));
    return Escape(body);
}

// The error reply to command `cmd`: command, 15, length 4, four zeros, CRC.
std::string ErrorReply(uint8_t cmd) {
    std::vector<uint8_t> body = {cmd, 0x0F, 0x04, 0, 0, 0, 0};
    uint16_t crc = Crc16(body);
    body.push_back(static_cast<uint8_t>(crc));
    body.push_back(static_cast<uint8_t>(crc >> 8));
    std::vector<uint8_t> f = Escape(body);
    return std::string(f.begin(), f.end());
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Framed replies found on the wire (log text never holds 0x7E).
std::vector<std::string> Replies(const std::string &wire) {
    std::vector<std::string> out;
    size_t pos = 0;
    while ((pos = wire.find('\x7E', pos)) != std::string::npos) {
        size_t end = wire.find('\x7E', pos + 1);
        if (end == std::string::npos) break;
        out.push_back(wire.substr(pos, end - pos + 1));
        pos = end + 1;
    }
    return out;
}

// Printed when the board resets; death tests match it.
void PrintResetTime() {
    fprintf(stderr, "board reset at %.1f ms\n", static_cast<double>(vx::sim::now()) / vx::sim::kTicksPerMs);
}
VX_SIM_RESET_HOOK("debug test reset time", PrintResetTime);

const std::vector<uint8_t> kReboot = {0x7E, 0x00, 0x00, 0x00, 0x0C, 0x11, 0x7E};

class DebugFrames : public DebugBoardTest {};

TEST(DebugFrameFormat, TheTestsCrcIsCrc16SpiFujitsu) {
    const std::string check = "123456789";
    EXPECT_EQ(Crc16(std::vector<uint8_t>(check.begin(), check.end())), 0xE5CC); // published check value
    EXPECT_EQ(Frame(0, {0, 0}), kReboot);
    EXPECT_EQ(CRC16Cal(reinterpret_cast<const uint8_t *>(check.data()), 9, 0x1D0F, 0x1021, 0), 0xE5CC);
}

TEST_F(DebugFrames, RebootFrameResetsTheBoardAbout100MsLater) {
    EXPECT_EXIT(
        {
            DBG_Init(1);
            Send(kReboot);
            RunMs(99);
            fprintf(stderr, "alive at 99 ms\n");
            RunMs(20);
            fprintf(stderr, "still alive\n");
            exit(0);
        },
        testing::ExitedWithCode(static_cast<int>(vx::sim::ResetReason::Software)),
        "alive at 99 ms(.|\n)*board reset at 100\\.[0-9] ms");
}

TEST_F(DebugFrames, FramesThatDoNotResetAreLoggedOrAnswered) {
    DBG_Init(1);
    std::vector<uint8_t> bad = Frame(0, {0, 0}, 1);
    std::vector<uint8_t> tooLong = Frame(2, std::vector<uint8_t>(2100, 0x55));
    struct Case {
        const char *name;
        std::vector<std::vector<uint8_t>> sends; // each after the one before has settled
        std::vector<std::string> replies;
        std::string logged; // part of the channel's own log
    } cases[] = {
        {"body of 3 bytes", {Frame(0, {})}, {}, ":3\r\n"},
        {"bad CRC", {bad}, {ErrorReply(0)}, ":check error "},
        {"bad CRC of another command", {Frame(9, {1, 2, 3}, 7)}, {ErrorReply(9)}, ":check error "},
        {"unknown command", {Frame(9, {1, 2, 3})}, {}, ""},
        {"download commands do nothing",
         {Cat({Frame(1, {1, 2}), Frame(2, {3, 4}), Frame(5, {0, 0})})},
         {},
         ""},
        {"bytes without a flag", {{0x01, 0x02, 0x03}, bad}, {ErrorReply(0)}, ""},
        {"garbage before a frame", {Cat({{0x31, 0x32}, bad})}, {ErrorReply(0)}, ""},
        {"two flags in a row", {Cat({{0x7E}, bad})}, {ErrorReply(0)}, ""},
        {"a frame in two pieces",
         {{bad.begin(), bad.begin() + 4}, {bad.begin() + 4, bad.end()}},
         {ErrorReply(0)},
         ""},
        {"bad escape", {{0x7E, 0x00, 0x7D, 0x05, 0x00, 0x00, 0x00, 0x7E}}, {}, ":0\r\n"},
        {"over-long frame", {tooLong}, {}, ":msg too long, "},
        {"over-long without an end", {{tooLong.begin(), tooLong.end() - 1}}, {}, ":msg too long, "},
        {"a bad CRC discards what came with it", {Cat({bad, kReboot})}, {ErrorReply(0)}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &s : c.sends) {
            Send(s);
            RunMs(2 + s.size() * 0.007);
            if (&s == &c.sends.front() && c.sends.size() > 1) {
                RunUntilQuiet();
                EXPECT_TRUE(Replies(Output()).empty()) << "no reply before the frame is complete";
            }
        }
        RunMs(150); // past the time a reset would take
        RunUntilQuiet();
        std::string wire = TakeOutput();
        EXPECT_EQ(Replies(wire), c.replies);
        if (!c.logged.empty()) {
            EXPECT_NE(wire.find(c.logged), std::string::npos) << wire;
        }
    }
}

// The reply never lands inside log text that DMA is sending, nor corrupts it.
TEST_F(DebugFrames, ErrorReplyDuringHeavyLoggingLeavesTheLogIntact) {
    DBG_Init(1);
    std::string text;
    for (int i = 0; i < 300; i++) {
        char line[64];
        int n = snprintf(line, sizeof line, "log %03d abcdefghijklmnopqrstuvwxyz\r\n", i);
        DBG_DirectOut(line, static_cast<uint32_t>(n));
        text.append(line, n);
    }
    Send(Frame(3, {1, 2, 3}, 1));
    RunUntilQuiet();
    std::string wire = TakeOutput();
    std::vector<std::string> replies = Replies(wire);
    ASSERT_EQ(replies, std::vector<std::string>{ErrorReply(3)});
    size_t at = wire.find(replies[0]);
    wire.erase(at, replies[0].size());
    // The reader's own lines are interleaved whole; the rest is the text as written.
    for (size_t p; (p = wire.find("DBG_DummyRx")) != std::string::npos;)
        wire.erase(p, wire.find("\r\n", p) + 2 - p);
    for (size_t p; (p = wire.find("prvDBG_ReadFrames")) != std::string::npos;)
        wire.erase(p, wire.find("\r\n", p) + 2 - p);
    EXPECT_TRUE(wire == text) << wire.substr(0, 200);
    EXPECT_GT(at, 0u);
    EXPECT_LT(at, text.size()) << "sent while the log was still going out";
}

TEST_F(DebugFrames, OnceTheShellHasTheReceiverFramesAreNotRead) {
    DBG_Init(1);
    static std::vector<uint8_t> got;
    DBG_SetRxCB([](void *data, void *len) -> int32_t {
        auto *p = static_cast<uint8_t *>(data);
        got.insert(got.end(), p, p + reinterpret_cast<uintptr_t>(len));
        return 0;
    });
    Send(kReboot);
    Send(Frame(0, {0, 0}, 1));
    RunMs(300); // a reset would end the test process here
    std::vector<uint8_t> want = Cat({kReboot, Frame(0, {0, 0}, 1)});
    EXPECT_EQ(got, want);
    RunUntilQuiet();
    EXPECT_EQ(TakeOutput(), "") << "no reply and no reader log";
}

} // namespace
