// The uart library over UARTs 1-3 of the virtual board: receive
// notifications and their re-arming, writes from strings and zbuffs, reads
// into strings and zbuffs, line settings, RS-485 direction control, and what
// bad ids and arguments give.
#include "uartlib_fixture.h"
#include "vexo_fs.h"
#include "vexo_lib_io.h"

using namespace uartlib_test;

namespace {

void RunLua(lua_State *L, const char *code) {
    lua_register(L, "expect", ExpectL);
    Exec(L, code);
}

using UartLib = UartLibTest;

// raw_open(path, mode) / raw_close(fd): a bare VFS descriptor, as C users hold.
int RawOpen(lua_State *L) {
    lua_pushinteger(L, vexo_fs_fopen(luaL_checkstring(L, 1), luaL_checkstring(L, 2)));
    return 1;
}
int RawClose(lua_State *L) {
    vexo_fs_fclose(static_cast<int>(luaL_checkinteger(L, 1)));
    return 0;
}

// One receive call per burst until the script reads or asks the size; then
// the next burst is reported with everything waiting.
TEST_F(UartLib, ReceiveIsReportedOnceUntilReadOrSizeQuery) {
    RunUart([](lua_State *L) {
        RunLua(L, R"lua(
calls = {}
expect(uart.setup(1, 9600), 0)
uart.on(1, "receive", function(id, n) calls[#calls + 1] = id .. ":" .. n end)
peer_send(1, "hello")
pump(50)
expect(table.concat(calls, ","), "1:5", "first burst")
peer_send(1, "world")
pump(50)
expect(#calls, 1, "no call while the first waits to be read")
expect(uart.read(1, 3), "hel")
peer_send(1, "!")
pump(50)
expect(calls[2], "1:8", "a read re-arms")
expect(uart.rxSize(1), 8)
peer_send(1, "??")
pump(50)
expect(calls[3], "1:10", "a size query re-arms")
uart.rxClear(1)
expect(uart.rx_size(1), 0)
peer_send(1, "x")
pump(50)
expect(calls[4], "1:1", "a clear re-arms")
expect(uart.read(1, 0), "", "length 0")
peer_send(1, "y")
pump(50)
expect(#calls, 4, "read of length 0 leaves the UART alone")
expect(uart.read(1), "xy")
)lua");
    });
}

// setup drops the driver callback: silence until uart.on again. "recv" is the
// same slot as "receive"; a non-function clears it.
TEST_F(UartLib, SetupAfterOnSilencesUntilOnAgain) {
    RunUart([](lua_State *L) {
        RunLua(L, R"lua(
calls = 0
local function f(id, n) calls = calls + 1 end
uart.setup(2, 115200)
uart.on(2, "recv", f)
uart.setup(2, 115200)
peer_send(2, "abc")
pump(20)
expect(calls, 0, "after a second setup")
uart.on(2, "receive", f)
peer_send(2, "d")
pump(20)
expect(calls, 1, "after on again")
expect(uart.read(2, 100), "abcd")
uart.on(2, "receive", nil)
peer_send(2, "e")
pump(20)
expect(calls, 1, "cleared slot")
uart.on(2, "bogus", f)
peer_send(2, "f")
pump(20)
expect(calls, 1, "unknown event name")
)lua");
    });
}

// write sends a zbuff from its cursor to its end, tx from start up to the
// cursor; each transmission ends with one sent call.
TEST_F(UartLib, WriteAndTxWithStringsAndZbuffs) {
    RunUart([](lua_State *L) {
        RunLua(L, R"lua(
sent = 0
uart.setup(1, 115200)
uart.on(1, "sent", function(id) expect(id, 1) sent = sent + 1 end)
local zb = zbuff.create(8)
zb:write("12345")
local cases = {
    {function() return uart.write(1, "abc") end, 3, "abc"},
    {function() return uart.write(1, "abcdef", 2) end, 2, "ab"},
    {function() return uart.write(1, zb) end, 3, "\0\0\0"},
    {function() return uart.write(1, zb, 1) end, 1, "\0"},
    {function() return uart.tx(1, zb) end, 5, "12345"},
    {function() return uart.tx(1, zb, 2) end, 5, "345\0\0"},
    {function() return uart.tx(1, zb, 2, 100) end, 6, "345\0\0\0"},
    {function() return uart.tx(1, zb, 7, 1) end, 1, "\0"},
    {function() return uart.tx(1, zb, 8) end, 0, ""},
    {function() return uart.tx(1, zb, -1) end, 0, ""},
    {function() return uart.tx(1, "12345") end, 0, ""},
    {function() return uart.write(1, "") end, 0, ""}, -- nothing to send: no sent call either
    {function() return uart.tx(1, zb, 0, 0) end, 0, ""},
}
for i, c in ipairs(cases) do
    local before = sent
    expect(c[1](), c[2], "result of case " .. i)
    pump(5)
    expect(peer_take(1), c[3], "wire of case " .. i)
    expect(sent - before, c[3] == "" and 0 or 1, "sent calls of case " .. i)
end
-- A long write, split by the driver, is still one transmission.
local long = string.rep("0123456789", 300)
expect(uart.write(1, long), 3000)
pump(400)
expect(peer_take(1) == long, true, "3000 bytes in order")
expect(sent, 9, "sent calls in all")
)lua");
    });
}

// read into a string in chunks, into a zbuff at its cursor (bounded by its
// room); rx appends everything, growing the zbuff.
TEST_F(UartLib, ReadAndRxIntoZbuffs) {
    RunUart([](lua_State *L) {
        RunLua(L, R"lua(
uart.setup(3, 115200)
local data = {}
for i = 0, 299 do data[#data + 1] = string.char(i % 256) end
data = table.concat(data)
peer_send(3, data)
pump(60)
expect(uart.rxSize(3), 300)
expect(uart.read(3, 200) == data:sub(1, 200), true, "read of 200 > 128 bytes")
local zb = zbuff.create(10)
zb:write("ab")
expect(uart.read(3, 5, zb), 5, "zbuff read bounded by length")
expect(zb:used(), 7)
expect(uart.read(3, 50, zb), 3, "zbuff read bounded by room")
expect(zb:toStr(0, 10) == "ab" .. data:sub(201, 208), true, "zbuff contents")
local big = zbuff.create(4)
big:write("xy")
expect(uart.rx(3, big), 92, "rx takes all that waits")
expect(big:used(), 94)
expect(big:len() >= 94, true, "rx grew the zbuff")
expect(big:toStr(2, 92) == data:sub(209), true, "rx contents")
expect(uart.rx(3, big), 0, "nothing waits")
expect(uart.rx(3, "not a zbuff"), 0)
expect(uart.read(3, 10), "", "nothing waits")
)lua");
    });
}

// read with a file as third argument writes what it gathered to the file
// (a file object or a bare descriptor) and returns that argument.
TEST_F(UartLib, ReadIntoFiles) {
    RunUart([](lua_State *L) {
        vexo_vfs_init(nullptr);
        vexo_vfs_reg(&vfs_fs_ram);
        vexo_fs_conf_t ram{nullptr, 0, "ram", "/ram/"};
        ASSERT_EQ(vexo_fs_mount(&ram), 0);
        // The board's io in place of the host's, which the fixture opened.
        vexo_luaopen_io(L);
        lua_setglobal(L, "io");
        lua_register(L, "raw_open", RawOpen);
        lua_register(L, "raw_close", RawClose);
        RunLua(L, R"lua(
uart.setup(1, 115200)
local data = string.rep("line of bytes\n", 20)
peer_send(1, data)
pump(40)
local f, err = io.open("/ram/a.bin", "wb")
expect(err, nil, "open")
expect(uart.read(1, 200, f) == f, true, "the file object comes back")
f:close()
local fd = raw_open("/ram/b.bin", "wb")
expect(uart.read(1, 1000, fd), fd, "the descriptor comes back")
raw_close(fd)
expect(io.readFile("/ram/a.bin") == data:sub(1, 200), true, "file object contents")
expect(io.readFile("/ram/b.bin") == data:sub(201), true, "descriptor contents")
expect(uart.read(1, 10, fd), "", "nothing gathered: an empty string, no write")
peer_send(1, "kept")
pump(5)
local closed = io.open("/ram/c.bin", "wb")
closed:close()
expect(pcall(uart.read, 1, 10, closed), false, "a closed file is an error")
expect(uart.read(1, 10), "kept", "and the bytes stay for the next read")
)lua");
    });
}

// peer_send_at(uart, ms, bytes): the peer starts sending them ms from now.
int PeerSendAt(lua_State *L) {
    auto u = static_cast<unsigned>(luaL_checkinteger(L, 1));
    auto ms = static_cast<vx::sim::Tick>(luaL_checkinteger(L, 2));
    std::string bytes = luaL_checkstring(L, 3);
    std::lock_guard g(vx::sim::board_lock());
    vx::sim::schedule(vx::sim::now() + ms * vx::sim::kTicksPerMs, [u, bytes] {
        vx::sim::uart::rx_send(u, {reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()});
    });
    return 0;
}

int ScriptEnd(lua_State *) {
    ScriptTest::EndTest();
}

// The script's own library from the tree, as `require` would give it.
void LoadModule(lua_State *L, const char *name) {
    std::string path = std::string(VEXORA_SOURCE_DIR "/vexo/lua/") + name + ".lua";
    ASSERT_EQ(luaL_loadfile(L, path.c_str()), LUA_OK) << lua_tostring(L, -1);
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK) << lua_tostring(L, -1);
    lua_setglobal(L, name);
}

// A line-echo application under sys.run: the receive callback publishes what
// it read, a task answers each line in upper case and waits for its "sent".
TEST_F(UartLib, EchoApplicationUnderSysRun) {
    RunUart([](lua_State *L) {
        RunLua(L, "log = {debug = function() end, info = function() end, warn = function() end,\n"
                  "       error = function(...) print(...) end}");
        LoadModule(L, "sys");
        lua_register(L, "peer_send_at", PeerSendAt);
        lua_register(L, "end_test", ScriptEnd);
        RunLua(L, R"lua(
uart.setup(1, 115200)
uart.on(1, "receive", function(id, n) sys.publish("UART_IN", uart.read(id, n)) end)
uart.on(1, "sent", function(id) sys.publish("UART_SENT", id) end)
peer_send_at(1, 20, "one\n")
peer_send_at(1, 50, "two\nthree\n")
sys.taskInit(function()
    local pending = ""
    local answered = 0
    while answered < 3 do
        local ok, data = sys.waitUntil("UART_IN", 1000)
        expect(ok, true, "input arrives")
        pending = pending .. data
        for line in pending:gmatch("([^\n]*)\n") do
            uart.write(1, line:upper() .. "\n")
            expect(sys.waitUntil("UART_SENT", 100), true, "sent after the answer")
            answered = answered + 1
        end
        pending = pending:match("[^\n]*$")
    end
    sys.wait(1) -- "sent" comes while the last character is still shifted out
    expect(peer_take(1), "ONE\nTWO\nTHREE\n")
    end_test()
end)
sys.run()
)lua");
        ADD_FAILURE() << "sys.run returned";
    });
}

int g_app_calls;
int g_app_entry;
uint32_t g_app_len;

// peer_send_bad(uart, byte): one character with a parity error.
int PeerSendBad(lua_State *L) {
    auto u = static_cast<unsigned>(luaL_checkinteger(L, 1));
    auto b = static_cast<uint8_t>(luaL_checkinteger(L, 2));
    std::lock_guard g(vx::sim::board_lock());
    vx::sim::uart::rx_send_frame(u, b, vx::sim::uart::kParityError);
    return 0;
}

// A C user bound with vexo_uart_set_app_recv hears of received bytes before
// the script; a line error is logged and reception goes on.
TEST_F(UartLib, CReceiverAndLineErrors) {
    RunUart([](lua_State *L) {
        lua_register(L, "peer_send_bad", PeerSendBad);
        lua_register(L, "app_calls", [](lua_State *L) {
            lua_pushinteger(L, g_app_calls);
            lua_pushinteger(L, g_app_entry);
            lua_pushinteger(L, g_app_len);
            return 3;
        });
        RunLua(L, "uart.setup(2, 9600)");
        vexo_uart_set_app_recv(2, [](int entry, uint32_t len) {
            g_app_calls++;
            g_app_entry = entry;
            g_app_len = len;
        });
        vexo_uart_set_app_recv(7, [](int, uint32_t) { ADD_FAILURE() << "bound to no port"; });
        RunLua(L, R"lua(
local seen
uart.on(2, "receive", function(id, n)
    seen = {app_calls()}
    seen[4] = n
end)
peer_send(2, "$GP")
pump(20)
expect(table.concat(seen, ","), "1,2,3,3", "C receiver first, then the script")
expect(uart.read(2, 10), "$GP")
peer_send_bad(2, 0x55)
peer_send(2, "ok")
pump(20)
expect(uart.read(2, 10), "Uok", "the character with the error is kept, reception goes on")
)lua");
        EXPECT_NE(g_log_lines.find("D/vexo.uart "), std::string::npos) << g_log_lines;
    });
}

// flood(): fills the script task's queue with messages that do nothing.
int Flood(lua_State *L) {
    int n = 0;
    rtos_msg_t msg{[](lua_State *, void *) { return 0; }, nullptr, 0, 0};
    while (vexo_msgbus_put(&msg, 0) == 0)
        n++;
    lua_pushinteger(L, n);
    return 1;
}

// A receive notification lost to a full queue does not keep the guard set:
// the next bytes are reported.
TEST_F(UartLib, ReceiveNotificationLostToAFullQueueIsRetried) {
    RunUart([](lua_State *L) {
        lua_register(L, "flood", Flood);
        RunLua(L, R"lua(
local calls = {}
uart.setup(1, 115200)
uart.on(1, "receive", function(id, n) calls[#calls + 1] = n end)
expect(flood() > 1000, true, "queue filled")
peer_send(1, "a")
timer.mdelay(20)
pump(5)
expect(#calls, 0, "the first notification was dropped")
peer_send(1, "b")
pump(20)
expect(table.concat(calls, ","), "2", "the next burst reports all that waits")
)lua");
    });
}

// Line settings reach the UART; stop bits other than 1 set the second stop
// bit, which the chip stretches to 1.5 with 5 data bits.
TEST_F(UartLib, SetupLineSettings) {
    RunUart([](lua_State *L) {
        RunLua(L, R"lua(
local cases = {
    -- args, baud, data bits, parity, stop half-bits
    {{1}, 115200, 8, 0, 2},
    {{2, 9600, 7, 2, uart.EVEN}, 9600, 7, 2, 4},
    {{3, 19200, 8, 1.5, uart.Odd}, 19200, 8, 1, 4},
    {{1, 57600, 5, 0.5, uart.None}, 57600, 5, 0, 3}, -- 5 bits: 1.5
    {{2, 4800, 6, 1, 7}, 4800, 6, 0, 2},
}
for i, c in ipairs(cases) do
    expect(uart.setup(table.unpack(c[1])), 0, "setup of case " .. i)
    local baud, bits, parity, stop = uart_line(c[1][1])
    expect(math.abs(baud - c[2]) * 100 < c[2] * 3, true, "baud of case " .. i .. ": " .. baud)
    expect(bits .. "/" .. parity .. "/" .. stop, c[3] .. "/" .. c[4] .. "/" .. c[5], "line of case " .. i)
end
)lua");
    });
}

// Ids that are no port and arguments out of range give the documented
// results, and touch nothing.
TEST_F(UartLib, BadIdsAndArguments) {
    RunUart([](lua_State *L) {
        RunLua(L, R"lua(
local exist = {[-1] = false, [0] = false, [1] = true, [2] = true, [3] = true, [4] = true, [5] = false,
               [9] = false, [31] = false, [32] = true, [33] = true, [1000] = true}
for id, want in pairs(exist) do expect(uart.exist(id), want, "exist(" .. id .. ")") end
expect(uart.exist(1 << 40), false, "an id beyond 32 bits")
expect(uart.VUART_0, 32)
for _, id in ipairs({-1, 0, 5, 9, 31}) do
    expect(uart.on(id, "receive", print), "no such uart id", "on(" .. id .. ")")
    expect(uart.write(id, "x"), 0, "write(" .. id .. ")")
    expect(uart.read(id, 10), "", "read(" .. id .. ")")
    expect(uart.rxSize(id), 0, "rxSize(" .. id .. ")")
    expect(uart.wait485(id), 0, "wait485(" .. id .. ")")
    expect(uart.setup(id), -1, "setup(" .. id .. ")")
    uart.rxClear(id)
    uart.close(id)
end
-- UART0 stays the debug channel; the driver takes 5 to 8 data bits.
expect(uart.setup(0, 9600), -1)
expect(uart.setup(1, 9600, 9), -1, "9 data bits")
expect(uart.setup(1, 9600, 4), -1, "4 data bits")
expect(uart.setup(1, 9600, 264), -1, "264 data bits")
expect(uart.read(1, 1 << 30), "", "no memory for the read")
expect(uart.setup(1 << 40, 9600), -1)
expect(uart.on(1, "receive", print), nil, "on of an existing id")
-- 4 and every id from 32 up are the one USB virtual UART: it opens, but
-- takes no bytes before a USB host has opened the port.
for _, id in ipairs({4, 32, 33, 1000}) do
    expect(uart.on(id, "receive", print), nil, "on(" .. id .. ")")
    expect(uart.setup(id), 0, "setup(" .. id .. ")")
    expect(uart.write(id, "x"), -1, "write(" .. id .. ")")
    expect(uart.rxSize(id), 0, "rxSize(" .. id .. ")")
end
expect(uart.wait485(1), 0, "wait485 without RS-485")
expect(peer_take(1) .. peer_take(2) .. peer_take(3), "", "nothing was sent")
)lua");
        EXPECT_NE(g_log_lines.find("E/uart system is out of memory!!!"), std::string::npos) << g_log_lines;
    });
}

// The direction pin turns to transmit at the write and back to receive 12
// bit times (the default delay) after the driver's transmission-done, that
// is two bit times after the last stop bit; sent comes with it.
TEST_F(UartLib, Rs485DirectionPinFollowsTheTransmission) {
    RunUart([](lua_State *L) {
        RunLua(L, R"lua(
local PIN = 10
for _, rx_level in ipairs({0, 1}) do
    pin_watch(PIN)
    expect(uart.setup(2, 9600, 8, 1, 0, 0, 1024, PIN, rx_level), 0)
    expect(pin_level(PIN), rx_level == 1, "receive level after setup")
    local sent_at
    uart.on(2, "sent", function() sent_at = now_us() end)
    local t0 = now_us()
    uart.write(2, "AB")
    expect(pin_level(PIN), rx_level == 0, "transmit level at the write")
    pump(10)
    expect(peer_take(2), "AB")
    local e = pin_edges(PIN)
    local back = e[#e - 1]
    expect(e[#e], rx_level == 1, "back to the receive level")
    -- 2 characters of 10 bits at 104.17 us, then two more bit times.
    local want = t0 + 22 * 1e6 / 9600
    expect(math.abs(back - want) < 30, true, "back after " .. (back - t0) .. " us")
    expect(sent_at ~= nil and sent_at >= back and sent_at - back < 1000, true, "sent with the pin")
    uart.close(2)
end
)lua");
    });
}

// With no delay the pin stays at transmit until wait485 finds the
// transmitter empty.
TEST_F(UartLib, Rs485WithoutDelayWaitsForWait485) {
    RunUart([](lua_State *L) {
        RunLua(L, R"lua(
local PIN = 11
expect(uart.setup(1, 9600, 8, 1, 0, 0, 1024, PIN, 0, 0), 0)
local sent = false
uart.on(1, "sent", function()
    sent = true
    -- The FIFO is empty; its last character is still being shifted out.
    expect(pin_level(PIN), true, "transmit level while the last character goes")
    expect(uart.wait485(1) > 0, true, "wait485 polled")
    expect(pin_level(PIN), false, "receive level after wait485")
end)
uart.write(1, "Z")
pump(5)
expect(sent, true)
expect(pin_level(PIN), false)
expect(uart.wait485(1), 0, "nothing left to wait for")
expect(peer_take(1), "Z")
)lua");
    });
}

// close stops the UART: nothing more is received, and a new setup works again.
// A UART that is not set up refuses writes, zero-length ones included, and
// the board runs on (its transmitter interrupt, with no handler, stays off).
TEST_F(UartLib, WriteToAUartNotSetUpIsRefused) {
    RunUart([](lua_State *L) {
        RunLua(L, R"lua(
local zb = zbuff.create(4)
expect(uart.write(2, ""), -1)
expect(uart.tx(2, zb, 0, 0), -1)
expect(uart.write(2, "abc"), -1)
uart.setup(3, 115200)
uart.close(3)
expect(uart.write(3, "x"), -1, "closed again")
local t0 = now_us()
pump(50)
expect(now_us() - t0 >= 50000, true, "the board runs on")
expect(peer_take(2) .. peer_take(3), "")
expect(uart.setup(2, 115200), 0)
expect(uart.write(2, "ok"), 2)
pump(5)
expect(peer_take(2), "ok")
)lua");
    });
}

TEST_F(UartLib, CloseAndReopen) {
    RunUart([](lua_State *L) {
        RunLua(L, R"lua(
local calls = 0
uart.setup(3, 115200)
uart.on(3, "receive", function() calls = calls + 1 end)
uart.close(3)
peer_send(3, "lost")
pump(20)
expect(calls, 0)
expect(uart.rxSize(3), 0)
expect(uart.setup(3, 115200), 0)
uart.on(3, "receive", function() calls = calls + 1 end)
peer_send(3, "ok")
pump(20)
expect(calls, 1)
-- The line model holds what the peer sent while the UART was off.
expect(uart.read(3, 10):sub(-2), "ok")
expect(uart.createSoft(), nil, "the default timer ids 255 are no timers")
)lua");
    });
}

} // namespace
