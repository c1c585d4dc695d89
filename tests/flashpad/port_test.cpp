// The generic pump and PortRW over a scripted backend with a fake clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serial.h"
#include "zk8810.h"

namespace {
// One fake line: bytes that "arrive" at given times, writes recorded.
struct FakeLine {
    // Milliseconds. Time moves only when FakeNow or FakeSleep is called, so the tests do not
    // depend on the speed of the machine.
    uint64_t now = 0;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> arrivals; // (time, bytes)
    // Index of the first arrival not yet delivered. Arrivals must be in time order, because
    // Deliver stops at the first one still in the future.
    size_t next = 0;
    std::vector<uint8_t> driver_rx; // arrived, not yet read
    std::vector<uint8_t> written;
    int write_polls_left = 0; // test_write calls before a write finishes (-1: never)
    bool reads_pend = false;  // reads finish on the next test (as overlapped ones may)
    uint32_t pending_read_len = 0;
    uint8_t *pending_dst = nullptr;
    int status_error = 0;
    uint32_t comm_errors = 0;
    int polls = 0;
    // Number of callback calls allowed before FakeSleep asks for an abort; with 2, the third call
    // does. -1 means never.
    int abort_after = -1;

    void Deliver() {
        while (next < arrivals.size() && arrivals[next].first <= now) {
            driver_rx.insert(driver_rx.end(), arrivals[next].second.begin(), arrivals[next].second.end());
            next++;
        }
    }
};
// The clock and callback hooks get no pointer to the fake, so they reach it through this global.
// SetUp points it at the fixture's line.
FakeLine *g_line;

// Waits that never run the callback still see time pass this way; without the step, a silent line
// would never reach its time-out.
uint64_t FakeNow() {
    return g_line->now++;
} // every look at the clock costs 1 ms
int FakeSleep(int ms) {
    g_line->polls++;
    g_line->now += uint64_t(ms);
    return g_line->abort_after >= 0 && g_line->polls > g_line->abort_after;
}

int32_t FOpen(COM_Port *p) {
    p->handle = g_line;
    return FP_OK;
}
int32_t FConfigure(COM_Port *, uint32_t) {
    return FP_OK;
}
int32_t FLine(COM_Port *, int) {
    return FP_OK;
}
// Bytes move into driver_rx only here, so an arrival becomes readable at the first status call at
// or after its time. A set status_error fails before anything is delivered.
int32_t FStatus(COM_Port *p, uint32_t *queued) {
    if (g_line->status_error) {
        p->last_error = uint32_t(g_line->status_error);
        return FP_ERR_IO;
    }
    p->comm_errors = g_line->comm_errors;
    g_line->Deliver();
    *queued = uint32_t(g_line->driver_rx.size());
    return FP_OK;
}
// The bytes are recorded when the write starts, even if it stays pending, so a write started twice
// shows up as doubled data.
int32_t FStartWrite(COM_Port *, const uint8_t *d, uint32_t n, bool *pending) {
    g_line->written.insert(g_line->written.end(), d, d + n);
    *pending = g_line->write_polls_left != 0;
    return FP_OK;
}
// A count of 3 finishes on the third call. -1 is neither lowered nor equal to 0, so that write
// stays pending for good.
int32_t FTestWrite(COM_Port *, bool *done) {
    if (g_line->write_polls_left > 0) g_line->write_polls_left--;
    *done = g_line->write_polls_left == 0;
    return FP_OK;
}
uint32_t TakeRx(uint8_t *dst, uint32_t n) {
    n = std::min<uint32_t>(n, uint32_t(g_line->driver_rx.size()));
    std::copy_n(g_line->driver_rx.begin(), n, dst);
    g_line->driver_rx.erase(g_line->driver_rx.begin(), g_line->driver_rx.begin() + n);
    return n;
}
// A pending read hands over nothing yet. It keeps the destination, which must stay valid until
// FTestRead fills it with whatever has arrived by then.
int32_t FStartRead(COM_Port *, uint8_t *dst, uint32_t n, uint32_t *got, bool *pending) {
    if (g_line->reads_pend) {
        g_line->pending_dst = dst;
        g_line->pending_read_len = n;
        *pending = true;
        *got = 0;
        return FP_OK;
    }
    *pending = false;
    *got = TakeRx(dst, n);
    return FP_OK;
}
int32_t FTestRead(COM_Port *, uint32_t *got, bool *done) {
    *got = TakeRx(g_line->pending_dst, g_line->pending_read_len);
    *done = true;
    return FP_OK;
}
void FPurge(COM_Port *) {}
void FClose(COM_Port *p) {
    p->handle = nullptr;
}

const PortOps kFakeOps = {FOpen,      FConfigure, FLine,     FLine,  FStatus, FStartWrite,
                          FTestWrite, FStartRead, FTestRead, FPurge, FClose};

class PortRWTest : public testing::Test {
  protected:
    // g_line is set first because the fakes work through it, and the fake backend, clock and
    // callback go in after Port_Init has set up the port. No test here opens the port itself: the
    // first pump does.
    void SetUp() override {
        g_line = &line;
        Port_Init(&port, 3, 115200);
        port.ops = &kFakeOps;
        port.now_ms = FakeNow;
        port.poll = FakeSleep;
    }
    void TearDown() override { Port_Close(&port); }
    // Bytes every `period` ms from `from` to `to` (inclusive).
    void ArriveEvery(uint64_t from, uint64_t to, uint64_t period) {
        // Each byte's value is the low 8 bits of its time. From 5 to 95 in steps of 10 makes ten
        // bytes.
        for (uint64_t t = from; t <= to; t += period)
            line.arrivals.push_back({t, {uint8_t(t)}});
    }
    FakeLine line;
    COM_Port port;
};

TEST_F(PortRWTest, ImmediateWriteIsSentOnce) {
    const uint8_t frame[] = {1, 2, 3};
    EXPECT_EQ(PortRW(&port, frame, 3, 100, 1, 0), FP_OK);
    EXPECT_EQ(port.tx_queue.length, 0u);
    EXPECT_FALSE(port.write_pending);
    EXPECT_EQ(AIOPortRW(&port, nullptr, 0), FP_OK); // a later pump sends nothing again
    EXPECT_EQ(line.written, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(line.polls, 0);
}

// The write needs three tests to finish. The first two leave it pending and are each followed by
// the callback; the third completes it, hence two polls.
TEST_F(PortRWTest, PendingWriteWaitsWithCallback) {
    line.write_polls_left = 3;
    const uint8_t b = 0x55;
    EXPECT_EQ(PortRW(&port, &b, 1, 0, 5, 0), FP_OK);
    EXPECT_FALSE(port.write_pending);
    EXPECT_EQ(line.polls, 2); // called after each pump that left the write pending
}

TEST_F(PortRWTest, SendTimeoutIsReported) {
    line.write_polls_left = -1;
    const uint8_t b = 0x55;
    // Capturing starts before the call because the time-out notice is printed from inside PortRW.
    testing::internal::CaptureStdout();
    EXPECT_EQ(PortRW(&port, &b, 1, 50, 10, 0), FP_ERR_TIMEOUT);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("PortRW ", 0), 0u) << out;
    EXPECT_NE(out.find(":\xB7\xA2\xCB\xCD\xB3\xAC\xCA\xB1\xA3\xAC"), std::string::npos) << out;
    EXPECT_NE(out.find("ms\n"), std::string::npos);
}

TEST_F(PortRWTest, SilentLineRunsToTimeout) {
    EXPECT_EQ(PortRW(&port, nullptr, 0, 200, 20, 1), FP_OK);
    EXPECT_EQ(port.rx.length, 0u);
    // The upper bound leaves a few milliseconds because each look at the clock costs one.
    EXPECT_GE(line.now, 200u);
    EXPECT_LT(line.now, 210u);
    EXPECT_EQ(line.polls, 0); // nothing arrived and no read pending: no callback
}

// Bytes 10 ms apart never leave a gap long enough to end the wait, so only the 300 ms time-out
// does, although more bytes are scheduled up to 995 ms.
TEST_F(PortRWTest, SteadyBytesRunToTimeoutAndSilenceEndsIt) {
    ArriveEvery(5, 1000, 10);
    EXPECT_EQ(PortRW(&port, nullptr, 0, 300, 20, 1), FP_OK);
    EXPECT_GE(line.now, 300u);
    EXPECT_LT(line.now, 330u);
    EXPECT_GT(port.rx.length, 10u);
}

TEST_F(PortRWTest, QuietGapAfterDataEndsReceive) {
    ArriveEvery(5, 95, 10); // then a silence far longer than 25 ms
    EXPECT_EQ(PortRW(&port, nullptr, 0, 1000, 20, 1), FP_OK);
    EXPECT_EQ(port.rx.length, 10u);
    EXPECT_LT(line.now, 160u); // ended by the gap, not by the 1,000 ms timeout
}

// With 0 as the last argument, PortRW returns soon after the bytes at 30 ms and does not wait for
// a quiet gap or the 500 ms limit.
TEST_F(PortRWTest, FirstBytesEndGapModeZero) {
    line.arrivals.push_back({30, {7, 8}});
    EXPECT_EQ(PortRW(&port, nullptr, 0, 500, 1, 0), FP_OK);
    EXPECT_EQ(port.rx.length, 2u);
    EXPECT_LT(line.now, 60u);
}

// Both reads complete only through FTestRead. Their bytes must be appended in order, and no read
// may be left outstanding at the end.
TEST_F(PortRWTest, PendingReadsAreCollected) {
    line.reads_pend = true;
    line.arrivals.push_back({0, {1, 2, 3}});
    line.arrivals.push_back({40, {4}});
    EXPECT_EQ(PortRW(&port, nullptr, 0, 500, 20, 1), FP_OK);
    EXPECT_EQ(std::vector<uint8_t>(port.rx.data, port.rx.data + port.rx.length),
              (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_FALSE(port.read_pending);
}

// Traffic every 5 ms keeps the wait going until the third callback call returns nonzero. That must
// come back as an abort, not as a normal end of receiving.
TEST_F(PortRWTest, CallbackAbortsWait) {
    ArriveEvery(0, 1000, 5);
    line.abort_after = 2;
    EXPECT_EQ(PortRW(&port, nullptr, 0, 1000, 20, 1), FP_ERR_ABORT);
}

// A failed status call keeps the backend's error code in last_error. Line error flags are fatal
// only if error_mask selects them: 0x2 passes with mask 0 and fails with mask 0x2.
TEST_F(PortRWTest, ErrorsSurfaceAsIoError) {
    line.status_error = 5;
    EXPECT_EQ(AIOPortRW(&port, nullptr, 0), FP_ERR_IO);
    EXPECT_EQ(port.last_error, 5u);
    line.status_error = 0;
    line.comm_errors = 0x2;
    EXPECT_EQ(AIOPortRW(&port, nullptr, 0), FP_OK); // mask 0: no flag is fatal
    port.error_mask = 0x2;
    EXPECT_EQ(AIOPortRW(&port, nullptr, 0), FP_ERR_IO);
    EXPECT_EQ(port.comm_errors, 0x2u);
}

// The boot loader's reply waits on the scripted line: a wait ends at a valid
// frame that answers it, not at the first quiet gap.
std::vector<uint8_t> LoaderFrame(std::vector<uint8_t> body) {
    // Room for two bytes per body byte plus six, 12 for a 3-byte body, then cut to the length
    // BL_BuildFrame returns.
    std::vector<uint8_t> out(2 * body.size() + 6);
    out.resize(BL_BuildFrame(body.data(), uint32_t(body.size()), out.data()));
    return out;
}

struct LoaderWaitCase {
    const char *name;
    bool request;                                                // a start request goes out first
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> line; // what arrives, when
    int32_t length;                                              // the body length BL_ComXfer returns
    uint8_t type;                                                // and the body's type byte
};

TEST_F(PortRWTest, LoaderWaitsSkipBytesThatAreNotTheAnswer) {
    const auto ready = LoaderFrame({BL_REPLY_READY, 0, 0}), started = LoaderFrame({BL_REQ_START, 0, 0});
    const std::vector<uint8_t> stray = {0x00};
    // Two pieces of one frame. They arrive 35 ms apart in the third case, so a wait that ended at
    // the pause would return without the answer.
    const std::vector<uint8_t> head(started.begin(), started.begin() + 3),
        tail(started.begin() + 3, started.end());
    const LoaderWaitCase cases[] = {
        {"stray byte, then the announcement", false, {{5, stray}, {30, ready}}, 3, BL_REPLY_READY},
        {"stray byte and announcement before the start answer",
         true,
         {{5, stray}, {30, ready}, {60, started}},
         3,
         BL_REQ_START},
        {"answer split by a long pause", true, {{5, head}, {40, tail}}, 3, BL_REQ_START},
        {"nothing but a stray byte", true, {{5, stray}}, 0, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // Assigning in place restarts the clock at 0 and keeps g_line and the port's handle valid.
        // The buffers are cleared too, or a stray byte from one case could reach the next.
        line = FakeLine();
        line.arrivals = k.line;
        Port_ClearBuffers(&port);
        uint8_t body[kBLBodySize];
        body[0] = 0xEE;
        const uint8_t request[] = {0x7E, 0x01, 0x7E};
        testing::internal::CaptureStdout();
        // What counts as the answer depends on the request. With none sent, the ready frame ends
        // the wait; after a start request it is skipped, and the wait goes on to the start frame
        // at 60 ms.
        int32_t n = BL_ComXfer(&port, k.request ? request : nullptr, k.request ? 3 : 0, body, 200);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(n, k.length);
        if (k.length > 0) {
            EXPECT_EQ(body[0], k.type);
            EXPECT_LT(line.now, 200u); // ended by the frame, not the time-out
        } else {
            EXPECT_GE(line.now, 200u);
        }
    }
}

// This test uses the real backends. Number 0 names no port, while 77 is looked up in
// FLASHPAD_COM77 and fails on opening, so the two errors stay distinct. Port_SetBaud then returns
// 0, as there is no open port to change.
TEST(Port, NoNumberAndMissingDevice) {
    COM_Port port;
    Port_Init(&port, 0, 115200);
    EXPECT_EQ(AIOPortRW(&port, nullptr, 0), FP_ERR_NO_PORT);
    EXPECT_FALSE(Port_IsOpen(&port));
    setenv("FLASHPAD_COM77", "/nonexistent/tty", 1);
    Port_Init(&port, 77, 115200);
    EXPECT_EQ(AIOPortRW(&port, nullptr, 0), FP_ERR_PORT_OPEN);
    EXPECT_EQ(Port_SetBaud(&port, 9600), 0);
    Port_Close(&port);
    unsetenv("FLASHPAD_COM77");
}
} // namespace
