// The spi library over the virtual board's SPI ports: bus setup and its
// results, transfers on numbered buses in both duplex modes, device objects
// with their chip selects and clock modes, xfer's published completion, and
// the software bus against a bit-level device on GPIOs.
#include <memory>

#include "core_dma.h"
#include "core_gpio.h"
#include "core_spi.h"
#include "pinnet.h"
#include "spi.h"
#include "test_rtos_fixture.h"
#include "vexo_spi.h"
#include "vexo_zbuff.h"
#include "zk8810_gpio.h"

namespace {

using vx::sim::spi::Scripted;

Scripted g_dev[vx::sim::spi::kPortCount];

unsigned PortArg(lua_State *L) {
    auto p = static_cast<unsigned>(luaL_checkinteger(L, 1));
    if (p >= vx::sim::spi::kPortCount) luaL_error(L, "no port %d", static_cast<int>(p));
    return p;
}

// dev_attach(port, cs or nil, replies): a scripted device on a chip port.
int DevAttach(lua_State *L) {
    unsigned p = PortArg(L);
    int cs = static_cast<int>(luaL_optinteger(L, 2, -1));
    size_t n = 0;
    const char *r = luaL_optlstring(L, 3, "", &n);
    std::lock_guard g(vx::sim::board_lock());
    g_dev[p] = Scripted{};
    g_dev[p].replies.assign(r, r + n);
    vx::sim::spi::attach(p, &g_dev[p], cs);
    return 0;
}

// dev_take(port): the bytes the device saw since the last call, and its
// selections so far.
int DevTake(lua_State *L) {
    unsigned p = PortArg(L);
    std::vector<uint8_t> got;
    unsigned sel;
    {
        std::lock_guard g(vx::sim::board_lock());
        got.swap(g_dev[p].received);
        sel = g_dev[p].selections;
    }
    lua_pushlstring(L, reinterpret_cast<const char *>(got.data()), got.size());
    lua_pushinteger(L, sel);
    return 2;
}

// port_line(port): clock mode, frame bits, bit rate.
int PortLine(lua_State *L) {
    unsigned p = PortArg(L);
    vx::sim::spi::Line l;
    {
        std::lock_guard g(vx::sim::board_lock());
        l = vx::sim::spi::line(p);
    }
    lua_pushinteger(L, l.mode);
    lua_pushinteger(L, l.bits);
    lua_pushinteger(L, static_cast<lua_Integer>(l.bit_rate));
    return 3;
}

int PinLevel(lua_State *L) {
    int pin = static_cast<int>(luaL_checkinteger(L, 1));
    std::lock_guard g(vx::sim::board_lock());
    lua_pushboolean(L, vx::sim::pins::level(pin));
    return 1;
}

// pin_function(pin): the pin's function select.
int PinFunction(lua_State *L) {
    auto pin = static_cast<uint32_t>(luaL_checkinteger(L, 1));
    uint32_t alt = GPIO_ALT->ALT[pin / GPIO_PIN_PER_PORT];
    lua_pushinteger(L, (alt >> (pin % GPIO_PIN_PER_PORT * 2)) & GPIO_ALT_FIELD_Msk);
    return 1;
}

vx::sim::pins::Owner PeerOwner() {
    static vx::sim::pins::Owner owner = vx::sim::pins::attach("soft-spi-peer");
    return owner;
}

// A mode-0/mode-2 device on four GPIOs: it samples data-in on the clock's
// leading edge and shifts its next reply bit out on the trailing edge, MSB
// first, while selected (or always, without a chip select).
struct SoftPeer {
    int clk, mosi, miso, cs;
    bool cpol;
    std::vector<uint8_t> received;
    std::deque<uint8_t> replies;
    uint8_t in = 0, out = 0xFF;
    int bits = 0;
    unsigned selections = 0;
    vx::sim::pins::WatchId clk_watch = 0, cs_watch = 0;
    // Owners live for the process: one for every peer of the test.
    vx::sim::pins::Owner owner = PeerOwner();

    void Present() {
        bool bit = (out >> (7 - bits)) & 1;
        vx::sim::pins::drive(owner, miso, bit ? vx::sim::pins::Drive::High : vx::sim::pins::Drive::Low);
    }
    void NextByte() {
        bits = 0;
        out = 0xFF;
        if (!replies.empty()) {
            out = replies.front();
            replies.pop_front();
        }
        Present();
    }
    bool Selected() const { return cs < 0 || !vx::sim::pins::level(cs); }
    void Edge(bool level) {
        if (!Selected()) return;
        bool leading = level != cpol;
        if (leading) {
            in = static_cast<uint8_t>((in << 1) | (vx::sim::pins::level(mosi) ? 1 : 0));
            return;
        }
        if (++bits == 8) {
            received.push_back(in);
            NextByte();
        } else {
            Present();
        }
    }
};
std::unique_ptr<SoftPeer> g_peer;

// peer_attach(clk, mosi, miso, cs or -1, cpol, replies)
int PeerAttach(lua_State *L) {
    std::lock_guard g(vx::sim::board_lock());
    if (g_peer) {
        vx::sim::pins::unwatch(g_peer->clk_watch);
        vx::sim::pins::unwatch(g_peer->cs_watch);
        vx::sim::pins::release(g_peer->owner);
    }
    g_peer = std::make_unique<SoftPeer>();
    SoftPeer &p = *g_peer;
    p.clk = static_cast<int>(luaL_checkinteger(L, 1));
    p.mosi = static_cast<int>(luaL_checkinteger(L, 2));
    p.miso = static_cast<int>(luaL_checkinteger(L, 3));
    p.cs = static_cast<int>(luaL_checkinteger(L, 4));
    p.cpol = lua_toboolean(L, 5);
    size_t n = 0;
    const char *r = luaL_optlstring(L, 6, "", &n);
    p.replies.assign(r, r + n);
    p.NextByte();
    p.clk_watch = vx::sim::pins::watch(p.clk, [](int, bool level) { g_peer->Edge(level); });
    if (p.cs >= 0)
        p.cs_watch = vx::sim::pins::watch(p.cs, [](int, bool level) {
            if (!level) g_peer->selections++;
        });
    return 0;
}

int PeerTake(lua_State *L) {
    std::vector<uint8_t> got;
    unsigned sel;
    {
        std::lock_guard g(vx::sim::board_lock());
        got.swap(g_peer->received);
        sel = g_peer->selections;
    }
    lua_pushlstring(L, reinterpret_cast<const char *>(got.data()), got.size());
    lua_pushinteger(L, sel);
    return 2;
}

class SpiLib : public ScriptTest {
  protected:
    [[noreturn]] void RunSpi(const char *code) {
        code_ = code;
        RunScript([](lua_State *L) {
            DMA_GlobalInit();
            GPIO_GlobalInit(nullptr);
            luaL_requiref(L, "zbuff", luaopen_zbuff, 1);
            luaL_requiref(L, "spi", luaopen_spi, 1);
            lua_settop(L, 0);
            lua_register(L, "expect", ExpectL);
            lua_register(L, "dev_attach", DevAttach);
            lua_register(L, "dev_take", DevTake);
            lua_register(L, "port_line", PortLine);
            lua_register(L, "pin_level", PinLevel);
            lua_register(L, "log_take", LogTake);
            lua_register(L, "pin_function", PinFunction);
            lua_register(L, "peer_attach", PeerAttach);
            lua_register(L, "peer_take", PeerTake);
            Exec(L, kPump);
            Exec(L, code_);
            {
                std::lock_guard g(vx::sim::board_lock());
                for (unsigned p = 0; p < vx::sim::spi::kPortCount; p++)
                    vx::sim::spi::attach(p, nullptr);
            }
        });
    }
    static inline const char *code_;
};

// Buses 0-2 and 5 open their ports with the clock mode and speed asked for;
// 3, 4 and numbers outside the table do not exist.
TEST_F(SpiLib, SetupOpensTheMappedPortsAndRefusesMissingBuses) {
    RunSpi(R"lua(
local cases = {
    -- bus, CPHA, CPOL, speed, port, mode
    {spi.SPI_0, 0, 0, 1000000, 1, 0},
    {spi.SPI_1, 1, 0, 2000000, 2, 1},
    {spi.SPI_2, 0, 1, 4000000, 3, 2},
    {spi.HSPI_0, 1, 1, 8000000, 0, 3},
}
for _, c in ipairs(cases) do
    expect(spi.setup(c[1], nil, c[2], c[3], 8, c[4]), 0, "setup of bus " .. c[1])
    local mode, bits, rate = port_line(c[5])
    expect(mode, c[6], "mode of bus " .. c[1])
    expect(bits, 8, "frame of bus " .. c[1])
    expect(rate <= c[4] and rate > 0, true, "speed of bus " .. c[1] .. ": " .. rate)
end
for _, id in ipairs({spi.SPI_3, spi.SPI_4, 6, -1, 255}) do
    expect(spi.setup(id), -1, "bus " .. id)
end
expect(spi.setup(2 ^ 32 // 1), -1, "no wrap to bus 0")
expect(spi.deviceSetup(3), nil, "device on a missing bus")
expect(spi.deviceSetup(256), nil, "device on bus 256")
expect(spi.close(0), 0)
expect(spi.MSB .. spi.LSB .. spi.master .. spi.slave .. spi.full .. spi.half, "101010")
)lua");
}

// A bus setup routes its pins, and the hardware chip select only when asked
// for (cs 0 or that pin); a device setup leaves it a GPIO.
TEST_F(SpiLib, SetupRoutesPinsAndTheHardwareChipSelect) {
    RunSpi(R"lua(
local buses = {
    -- bus, clk, mosi, miso, function, hardware cs
    {0, 28, 30, 31, 0, 29}, {1, 6, 8, 9, 3, 7}, {2, 18, 20, 21, 0, 19}, {5, 44, 45, 47, 3, 46},
}
for _, b in ipairs(buses) do
    local what = "bus " .. b[1]
    spi.setup(b[1])
    for i = 2, 4 do expect(pin_function(b[i]), b[5], what .. " pin " .. b[i]) end
    expect(pin_function(b[6]), 1, what .. ": no chip select asked for")
    spi.deviceSetup(b[1], b[6])
    expect(pin_function(b[6]), 1, what .. ": a device's chip select is a GPIO")
    spi.setup(b[1], b[6])
    expect(pin_function(b[6]), b[5], what .. ": its own pin")
    spi.deviceSetup(b[1], b[6])
    spi.setup(b[1], 0)
    expect(pin_function(b[6]), b[5], what .. ": cs 0")
end
)lua");
}

// Numbered buses: lengths clamp, empty sends do not touch the bus, a
// full-duplex exchange longer than the data fills with 0xFF, a half-duplex
// bus sends its command and then reads, and a bus never set up fails.
TEST_F(SpiLib, NumberedBusTransfersSendsAndReceives) {
    RunSpi(R"lua(
expect(spi.transfer(0, "a"), nil, "bus never set up")
expect(spi.send(0, "a"), 0, "send on a bus never set up")
expect(spi.recv(0, 1), nil, "recv on a bus never set up")
dev_attach(1, nil, "\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB\xCC\xDD")
expect(spi.setup(0), 0)
local zb = zbuff.create(6)
zb:write("XYZ")
local cases = {
    -- call, result, what the device saw
    {function() return spi.transfer(0, "") end, "", ""},
    {function() return spi.transfer(0, "abc") end, "\x11", "a"},
    {function() return spi.transfer(0, "ab", 5, 2) end, "\x22\x33", "ab"},
    {function() return spi.transfer(0, "a", 1, 3) end, "\x44\x55\x66", "a\xFF\xFF"},
    {function() return spi.transfer(0, "ab", 2, 0) end, nil, ""},
    -- sends clock the device's replies in too, and drop them
    {function() return spi.send(0, "abcdef", 2) end, 2, "ab"},
    {function() return spi.send(0, "abc", 0) end, 0, ""},
    {function() return spi.send(0, zb) end, 3, "\0\0\0"},
    {function() return spi.transfer(0, zb, nil, 2) end, "\xCC\xDD", "\0\0"},
    {function() return spi.recv(0, 0) end, nil, ""},
}
for i, c in ipairs(cases) do
    expect(c[1](), c[2], "result of case " .. i)
    expect((dev_take(1)), c[3], "wire of case " .. i)
end
-- recv into a zbuff lands at its cursor; a request that does not fit is
-- refused with a warning and leaves the cursor.
dev_attach(1, nil, "\x99\xAA\xBB\xCC")
log_take()
expect(spi.recv(0, 4, zb), nil, "4 bytes into 3 free")
expect(log_take():find("zbuff放不下 3 4", 1, true) ~= nil, true, "warning")
expect(zb:used(), 3)
expect(spi.recv(0, 2, zb), 2)
expect(zb:used(), 5)
expect(zb:toStr(3, 2), "\x99\xAA")
expect(#(dev_take(1)), 2)
expect(spi.recv(0, 2), "\xBB\xCC")
-- Half duplex: the command, then the reply while 0xFF goes out.
dev_attach(1, nil, "\1\2\3\4")
expect(spi.setup(0, nil, 0, 0, 8, 1000000, 1, 1, spi.half), 0)
expect(spi.transfer(0, "\x9F", 1, 3), "\2\3\4")
expect((dev_take(1)), "\x9F\xFF\xFF\xFF")
)lua");
}

// Devices share a bus and each brings its own clock mode and speed; the chip
// select is low for exactly the transfer.
TEST_F(SpiLib, DevicesSelectConfigureAndMoveTheirBytes) {
    RunSpi(R"lua(
dev_attach(2, 10, "\xA1\xA2\xA3\xA4\xA5\xA6\xA7\xA8\xA9\xAA")
local a = spi.deviceSetup(spi.SPI_1, 10, 1, 1, 8, 1000000)
local b = spi.deviceSetup(spi.SPI_1, 11, 0, 0, 8, 4000000)
local _, base = dev_take(2)
expect(pin_level(10), true, "chip select idles high")
expect(a:transfer("abc"), "\xA1", "one byte by default")
expect(dev_take(2), "a", "only the first byte went out")
expect(port_line(2), 3, "a's clock mode applied")
expect(a:transfer("abc", 3, 0), "", "nothing to receive")
expect(a:send({1, 2, 3}), 3)
expect((dev_take(2)), "\1\2\3")
expect(b:send("zz"), 2, "b sends while a is not selected")
expect(port_line(2), 0, "b's clock mode applied")
expect(dev_take(2), "", "a saw nothing of it")
expect(a:recv(2), "\xA5\xA6", "after the send's three replies")
expect(spi.deviceSend(a, "q"), 1)
expect(spi.deviceTransfer(a, "kl", 2, 2), "\xA8\xA9")
local _, selections = dev_take(2)
expect(selections - base, 5, "one selection per transfer")
expect(spi.recv(a, 1), "\xAA")
expect(pin_level(10), true, "released after each transfer")
local zb = zbuff.create(4)
zb:write("\5\6")
expect(a:send(zb), 2, "zbuff from its cursor")
expect(a.foo, nil, "unknown key")
expect(a:close(), true)
expect(spi.close(b), 0)
-- Half duplex: a send, then a receive.
dev_attach(2, 12, "\0\0\x51\x52")
local h = spi.deviceSetup(1, 12, 0, 0, 8, 1000000, 1, 1, spi.half)
expect(h:transfer("\x0B\x00", 2, 2), "\x51\x52")
log_take()
a, b, h = nil, nil, nil
collectgarbage()
collectgarbage()
local log = log_take()
expect(select(2, log:gsub("spi_device对象正在被回收,相关内存将释放 [^\n]- , spi id=1", "")), 3, log)
)lua");
}

// xfer starts without blocking and publishes (topic, chip port, true, 0);
// refused requests start nothing; a later blocking transfer does not
// report the finished one again.
TEST_F(SpiLib, XferPublishesItsCompletion) {
    RunSpi(R"lua(
pubs = {}
function sys_pub(...) pubs[#pubs + 1] = table.concat({tostring(select(1, ...)), tostring(select(2, ...)),
    tostring(select(3, ...)), tostring(select(4, ...))}, ",") end
dev_attach(3, nil, "\x10\x20\x30\x40\x50\x60\x70\x80")
expect(spi.setup(2), 0)
local tx, rx = zbuff.create(4), zbuff.create(4)
tx:write("wxyz")
local refused = {
    {nil, nil, 4}, {tx, rx, 0}, {nil, rx, 0}, {tx, rx, 5},
}
for i, c in ipairs(refused) do
    expect(spi.xfer(2, c[1], c[2], c[3], "T"), false, "refused case " .. i)
end
expect(spi.xfer(3, tx, rx, 4, "T"), false, "bus that does not exist")
expect(spi.xfer(2, tx, rx, 4, "DONE"), true)
expect(spi.xfer(2, tx, rx, 4, "BUSY"), false, "port busy")
pump(10)
expect(table.concat(pubs, ";"), "DONE,3,true,0")
expect(rx:toStr(0, 4), "\x10\x20\x30\x40")
expect((dev_take(3)), "wxyz")
-- rx only: its own bytes go out.
expect(spi.xfer(2, nil, rx, 2, "RX"), true)
pump(10)
expect(pubs[2], "RX,3,true,0")
expect((dev_take(3)), "\x10\x20")
expect(spi.send(2, "k"), 1)
pump(10)
expect(#pubs, 2, "no report for a blocking transfer")
-- The buffers stay lent until the end is heard: no resize, and a dropped
-- one is not collected from under the port.
local keep = zbuff.create(64)
expect(spi.xfer(2, zbuff.create(64), keep, 64, "LENT"), true)
expect(select(2, keep:resize(8)), "zbuff lent to a device, not resized")
collectgarbage()
collectgarbage()
pump(10)
expect(pubs[3], "LENT,3,true,0")
keep:resize(8)
expect(keep:len(), 8, "resize once returned")
-- A device's chip select stays low for the script to raise.
dev_attach(3, 13, "")
local d = spi.deviceSetup(2, 13, 0, 0, 8, 1000000)
expect(spi.xfer(d, tx, nil, 3, "DEV"), true)
pump(10)
expect(pubs[4], "DEV,3,true,0")
expect(pin_level(13), false)
expect((dev_take(3)), "wxy")
expect(spi.xfer(d, tx, nil, 3, "AGAIN"), true)
expect(spi.xfer(d, tx, nil, 3, "BUSY"), false)
expect(pin_level(13), false, "the running one keeps it low")
pump(10)
expect(pubs[5], "AGAIN,3,true,0")
expect(#pubs, 5)
)lua");
}

// The software bus against a bit-level device: counts, chip select, the
// full-duplex exchange when lengths match, send-then-receive otherwise, and
// both clock polarities.
TEST_F(SpiLib, SoftwareBusTalksToABitLevelDevice) {
    RunSpi(R"lua(
for _, cpol in ipairs({0, 1}) do
    local what = "CPOL " .. cpol
    local s = spi.createSoft(50, 51, 52, 53, 0, cpol, 8, 1, 1, spi.full)
    expect(pin_level(50), true, what .. ": cs idles high")
    expect(pin_level(53), cpol == 1, what .. ": clock idle level")
    peer_attach(53, 51, 52, 50, cpol == 1, "\xC3\x5A\x01\x02\x03\x04\x05")
    expect(spi.send(s, "\x81\x7E"), 2, what)
    expect((peer_take()), "\x81\x7E", what)
    expect(spi.transfer(s, "\x12\x34", 2, 2), "\x01\x02", what .. ": exchange")
    expect((peer_take()), "\x12\x34", what)
    expect(spi.transfer(s, "\x55", 1, 2), "\x04\x05", what .. ": send, then receive")
    local got, selections = peer_take()
    expect(got, "\x55\0\0", what .. ": data out low while receiving")
    expect(selections, 3, what)
    expect(pin_level(50), true, what .. ": released")
    expect(pin_level(53), cpol == 1, what .. ": clock back at idle")
    expect(spi.send(s, ""), 0, what .. ": nothing to send")
end
local h = spi.createSoft(nil, 54, 55, 56)
peer_attach(56, 54, 55, -1, false, "\x66\x77")
expect(spi.transfer(h, "\xAA", 1, 1), "\x77", "half duplex sends first")
expect(spi.recv(h, 1), "\xFF")
expect(spi.close(h), 0)
)lua");
}

} // namespace
