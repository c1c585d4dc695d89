// The software UART (uart.createSoft) on two hardware timers and two pins.
// What it sends is decoded by sigrok-cli's uart decoder on the pin's VCD and
// by a bit-level peer on the pin net; what it receives comes from that peer,
// also at baud rates a few per cent off.
#include <stdlib.h>

#include "bituart.h"
#include "core_dma.h"
#include "core_gpio.h"
#include "pinnet.h"
#include "test_rtos_fixture.h"
#include "trace_lua.h"
#include "vexo_uart.h"

namespace {

namespace bituart = vx::sim::bituart;

constexpr int kTx = 10, kRx = 11; // PA10, PA11

// line(baud, "8E1"[, error]): the peer's line, error a fraction of the baud.
bituart::Line LineArg(lua_State *L, int arg) {
    bituart::Line l;
    l.baud = luaL_checknumber(L, arg) * (1 + luaL_optnumber(L, arg + 2, 0));
    const char *f = luaL_optstring(L, arg + 1, "8N1");
    l.data_bits = static_cast<uint8_t>(f[0] - '0');
    l.parity = f[1];
    l.stop_bits = static_cast<uint8_t>(f[2] - '0');
    return l;
}

// peer_send(bytes, baud, format, error): the peer sends on the board's RX.
int PeerSend(lua_State *L) {
    size_t len = 0;
    const char *s = luaL_checklstring(L, 1, &len);
    bituart::Line l = LineArg(L, 2);
    std::lock_guard g(vx::sim::board_lock());
    bituart::send(kRx, std::string(s, len), l);
    lua_pushinteger(L, static_cast<lua_Integer>(bituart::send_done(kRx) / 48));
    return 1;
}
// peer_listen(baud, format): the peer decodes the board's TX from now on.
int PeerListen(lua_State *L) {
    bituart::Line l = LineArg(L, 1);
    std::lock_guard g(vx::sim::board_lock());
    bituart::listen(kTx, l);
    return 0;
}
// peer_take(): the bytes the peer decoded and how many had parity and
// framing errors.
int PeerTake(lua_State *L) {
    std::vector<bituart::Received> got;
    {
        std::lock_guard g(vx::sim::board_lock());
        got = bituart::take(kTx);
    }
    std::string bytes;
    int parity = 0, framing = 0;
    for (auto &r : got) {
        bytes.push_back(static_cast<char>(r.byte));
        parity += r.parity_error;
        framing += r.framing_error;
    }
    lua_pushlstring(L, bytes.data(), bytes.size());
    lua_pushinteger(L, parity);
    lua_pushinteger(L, framing);
    return 3;
}
class SoftUartTest : public ScriptTest {
  protected:
    void SetUp() override {
        ScriptTest::SetUp();
        ASSERT_TRUE(TraceDirMake("vx-softuart"));
    }
    void TearDown() override { TraceDirRemove(); }

    [[noreturn]] void Run(const char *code) {
        code_ = code;
        RunScript([](lua_State *L) {
            DMA_GlobalInit();
            GPIO_GlobalInit(nullptr);
            {
                std::lock_guard g(vx::sim::board_lock());
                bituart::attach(kRx);
            }
            luaL_requiref(L, "uart", luaopen_uart, 1);
            lua_settop(L, 0);
            lua_register(L, "expect", ExpectL);
            lua_register(L, "now_us", NowUsL);
            lua_register(L, "log_take", LogTake);
            lua_register(L, "peer_send", PeerSend);
            lua_register(L, "peer_listen", PeerListen);
            lua_register(L, "peer_take", PeerTake);
            TraceLuaRegister(L);
            Exec(L, kPump);
            Exec(L, code_);
            std::lock_guard g(vx::sim::board_lock());
            vx::sim::pins::trace_stop();
        });
    }
    static inline const char *code_ = nullptr;
};

// 9600 8E1 out of the TX pin: sigrok's uart decoder reads every byte with no
// parity error, and so does the peer; the sent callback follows the last.
TEST_F(SoftUartTest, TransmitterDecodesWithItsParity) {
    if (!OnPath("sigrok-cli")) GTEST_SKIP() << "sigrok-cli is not installed";
    Run(R"lua(
local id = uart.createSoft(10, 0, 11, 1)
expect(id, 5)
expect(uart.setup(id, 9600, 8, 1, uart.EVEN), 0)
local sent = 0
uart.on(id, "sent", function(i) sent = sent + 1 end)
expect(trace("PA10", "tx.vcd"), true)
peer_listen(9600, "8E1")
local text = "Hello, 8E1! \x00\x01\x7f\x80\xfe\xff"
expect(uart.write(id, text), 0)
pump(30)
expect(sent, 1, "one sent callback")
untrace()
local got, parity, framing = peer_take()
expect(got, text, "the peer")
expect(parity, 0)
expect(framing, 0)
local out, rc = sigrok("-i tx.vcd -I vcd:downsample=100 -P uart:rx=PA10:baudrate=9600:parity=even -A uart=rx-data:rx-parity-err")
expect(rc, 0, out)
local bytes = {}
for hex in out:gmatch("uart%-1: (%x%x)\n") do bytes[#bytes + 1] = string.char(tonumber(hex, 16)) end
expect(table.concat(bytes), text, "sigrok\n" .. out)
expect(out:find("arity") == nil, true, "no parity errors\n" .. out)
)lua");
}

// Every frame format against the peer: data bits, parity, stop bits; and
// writes queued while one is on the wire go out in order.
TEST_F(SoftUartTest, FormatsAndQueuedWrites) {
    Run(R"lua(
local id = uart.createSoft(10, 2, 11, 3)
local sent = 0
uart.on(id, "sent", function() sent = sent + 1 end)
local cases = {
    {8, "N", 1, 19200}, {8, "O", 1, 19200}, {7, "E", 1, 19200}, {8, "N", 2, 19200}, {5, "O", 2, 19200},
    {8, "N", 1, 1200}, {8, "E", 1, 115200}, {8, "N", 1, 230400},
}
for _, f in ipairs(cases) do
    local format = f[1] .. f[2] .. f[3]
    local parity = ({N = uart.None, O = uart.Odd, E = uart.Even})[f[2]]
    format = format .. " at " .. f[4]
    expect(uart.setup(id, f[4], f[1], f[3], parity), 0, format)
    peer_listen(f[4], format:sub(1, 3))
    sent = 0
    local mask = (1 << f[1]) - 1
    local a, b = "", ""
    for i = 0, 40 do a = a .. string.char((i * 37) & mask) end
    for i = 0, 9 do b = b .. string.char((i * 11 + 3) & mask) end
    expect(uart.write(id, a), 0)
    expect(uart.write(id, b), 0)
    pump(51 * 14000 // f[4] + 10)
    local got, parity_errors, framing = peer_take()
    expect(got, a .. b, format)
    expect(parity_errors + framing, 0, format)
    expect(sent, 1, format .. ": one callback when the queue ran dry")
end
)lua");
}

// Bytes from the peer at the exact rate and at +-2 %: intact, reported once
// per burst when the line has been idle 40 bit times.
TEST_F(SoftUartTest, ReceiverTakesRatesTwoPercentOff) {
    Run(R"lua(
local id = uart.createSoft(10, 4, 11, 5)
local cases = {
    {9600, "8N1", 0}, {9600, "8E1", 0.02}, {9600, "8E1", -0.02}, {9600, "8O2", 0.02},
    {19200, "8N1", -0.02}, {57600, "8E1", 0.02}, {57600, "8E1", -0.02},
    {115200, "8N1", 0.02}, {115200, "8N1", -0.02}, {115200, "7O1", 0.02},
    {230400, "8N1", 0.02}, {230400, "8E1", -0.02},
}
local text = "The quick brown fox \x00\xff\x55\xaa"
for _, c in ipairs(cases) do
    local baud, format, err = c[1], c[2], c[3]
    local what = string.format("%d %s %+.0f %%", baud, format, err * 100)
    local parity = ({N = uart.None, O = uart.Odd, E = uart.Even})[format:sub(2, 2)]
    expect(uart.setup(id, baud, tonumber(format:sub(1, 1)), tonumber(format:sub(3, 3)), parity), 0, what)
    local calls, reported, at = 0, 0, 0
    uart.on(id, "receive", function(i, n) calls = calls + 1 reported = n at = now_us() end)
    local data = format:sub(1, 1) == "7" and text:gsub(".", function(ch) return string.char(ch:byte() & 0x7f) end) or text
    local done = peer_send(data, baud, format, err)
    pump(math.max(20, 2 * #data * 12000 // baud + 10))
    expect(calls, 1, what .. ": one report for the burst")
    expect(reported, #data, what)
    expect(uart.read(id, 100), data, what)
    -- The burst ends 20 stop times (2 bits, 3 with two stop bits) after the
    -- middle of the last bit sampled, in the receiver's bits; the peer's send
    -- ends 1 idle bit after the stop bits of the last frame.
    local sender, bit = 1e6 / (baud * (1 + err)), 1e6 / baud
    local stops, nbits = tonumber(format:sub(3, 3)), tonumber(format:sub(1, 1)) + (parity ~= uart.None and 1 or 0)
    local start = done - (nbits + stops + 2) * sender
    local late = (at - start) / bit - (nbits + 0.5) - 20 * (stops + 1)
    -- Late by at most a bit and the few microseconds the report takes.
    expect(late >= 0 and late * bit < bit + 10, true, what .. ": reported " .. late .. " bits late")
end
)lua");
}

// A parity error drops that byte and ends the burst; the next burst comes in.
TEST_F(SoftUartTest, ParityErrorDropsTheByteAndEndsTheBurst) {
    Run(R"lua(
local id = uart.createSoft(10, 0, 11, 1)
expect(uart.setup(id, 9600, 8, 1, uart.EVEN), 0)
local reports = {}
uart.on(id, "receive", function(i, n) reports[#reports + 1] = n end)
peer_send("ab", 9600, "8E1")
peer_send("c", 9600, "8O1") -- wrong parity
peer_send("de", 9600, "8E1")
pump(40)
expect(uart.rxSize(id), 4)
expect(uart.read(id, 10), "abde", "the byte with the wrong parity is gone")
expect(#reports >= 2, true, "the error ended the first burst")
expect(reports[1], 2)
)lua");
}

// What createSoft and setup refuse, and a close that frees the UART for a
// new createSoft.
TEST_F(SoftUartTest, RefusalsAndCloseThenCreateAgain) {
    Run(R"lua(
local cases = {
    {"default timers", {10, nil, 11}},
    {"TX timer 6", {10, 6, 11, 1}},
    {"RX timer -1", {10, 0, 11, -1}},
    {"RX timer 255", {10, 0, 11, 255}},
    {"one timer for both", {10, 2, 11, 2}},
    {"timer past int", {10, 0x100000000, 11, 1}},
}
for _, c in ipairs(cases) do expect(uart.createSoft(table.unpack(c[2], 1, 4)), nil, c[1]) end
local id = uart.createSoft(10, 0, 11, 1)
expect(id, 5)
expect(uart.createSoft(10, 2, 11, 3), nil, "a second while made")
expect(uart.write(id, "x"), -1, "not set up yet")
expect(uart.setup(id, 0), -1, "baud 0")
expect(uart.setup(id, -9600), -1, "negative baud")
expect(uart.setup(id, 9600, 9), -1, "9 data bits")
expect(uart.setup(id, 9600), 0)
expect(uart.on(id, "receive", function() end), nil, "on takes the software UART's id")
expect(uart.exist(id), false, "not a port")
uart.close(id)
expect(uart.write(id, "x"), 0, "closed: no such port")
expect(uart.on(id, "receive", function() end), "no such uart id")
expect(uart.createSoft(10, 4, 11, 5), 5, "made again")
expect(uart.setup(5, 4800), 0)
)lua");
}

} // namespace
