// The i2c library over the virtual board's controller: line settings, register
// and plain transfers against a register-file device, zbuff growth, the two
// sensors' decoding and failures, the non-blocking transfer's published topic
// and the bus scan's map.
#include "core_gpio.h"
#include "core_i2c.h"
#include "i2c.h"
#include "soft_target.h"
#include "test_rtos_fixture.h"
#include "vexo_i2c.h"
#include "vexo_zbuff.h"

namespace {

using vx::sim::i2c::RegisterFile;

// These values also serve as the first argument of regs_set and regs_get, where Dev turns them
// back into a device.
constexpr uint16_t kDevAddr = 0x68, kSensorAddr = 0x44, kDhtAddr = 0x5C;
constexpr int kSoftScl = 20, kSoftSda = 21;
inline RegisterFile g_dev, g_sht, g_dht;
// The devices of the software bus (at 0x68 and 0x5C there too).
inline RegisterFile g_soft_dev, g_soft_dht;
// Run fills these when it attaches devices, and they stay null otherwise. The targets live on the
// heap because their pin watchers capture this, so they have to outlive the callback that creates
// them.
inline SoftTarget *g_soft_targets[2];

// Device keys of the helpers: the bus address, or these for the software bus.
constexpr int kSoftDev = 0x168, kSoftDht = 0x15C;

// A software-bus key is the bus address plus 0x100, so 0x168 is the 0x68 device on the pins. An
// unlisted key falls through to g_dev, so a mistyped key in a test reads that device instead of
// failing.
RegisterFile &Dev(lua_State *L) {
    switch (luaL_checkinteger(L, 1)) {
    case kSensorAddr:
        return g_sht;
    case kDhtAddr:
        return g_dht;
    case kSoftDev:
        return g_soft_dev;
    case kSoftDht:
        return g_soft_dht;
    default:
        return g_dev;
    }
}

// regs_set(dev, reg, bytes) / regs_get(dev, reg, len): a device's registers.
int RegsSet(lua_State *L) {
    // The arguments are checked before the lock is taken, because a failed luaL_check leaves the
    // function through a Lua error, which in a C build of Lua skips the destructor of a held
    // guard.
    RegisterFile &d = Dev(L);
    auto reg = static_cast<size_t>(luaL_checkinteger(L, 2));
    size_t len = 0;
    const char *s = luaL_checklstring(L, 3, &len);
    std::lock_guard g(vx::sim::board_lock());
    // Register numbers wrap at 256: two bytes written from 0xFF land in 0xFF and 0x00.
    for (size_t i = 0; i < len; i++)
        d.regs[(reg + i) & 0xFF] = static_cast<uint8_t>(s[i]);
    return 0;
}
// Reads the register array directly, not over the bus, so a test can confirm what reached the
// device without relying on the library's own read path.
int RegsGet(lua_State *L) {
    RegisterFile &d = Dev(L);
    auto reg = static_cast<size_t>(luaL_checkinteger(L, 2));
    auto len = static_cast<size_t>(luaL_checkinteger(L, 3));
    std::string s;
    std::lock_guard g(vx::sim::board_lock());
    for (size_t i = 0; i < len; i++)
        s.push_back(static_cast<char>(d.regs[(reg + i) & 0xFF]));
    lua_pushlstring(L, s.data(), s.size());
    return 1;
}

// i2c_rate(): the bit rate in force.
int I2cRate(lua_State *L) {
    // The rate comes from the simulated line, so the test sees what the controller was really
    // given, not what setup returned.
    std::lock_guard g(vx::sim::board_lock());
    lua_pushinteger(L, static_cast<lua_Integer>(vx::sim::i2c::line().bit_rate));
    return 1;
}

// soft_stops(): stops the software bus's register file has seen.
int SoftStops(lua_State *L) {
    // Needs a Run with devices, since slot 0 is null without them. Slot 0 is the target at 0x68,
    // and a target counts a stop only while it is addressed, so traffic to 0x5C leaves this number
    // alone.
    std::lock_guard g(vx::sim::board_lock());
    lua_pushinteger(L, g_soft_targets[0]->stops);
    return 1;
}

// sys_pub keeps each published topic as one comma-joined string: "RD", 0, true, 0 becomes
// "RD,0,true,0". Counting with select("#") keeps nil arguments, and tostring lets nil and booleans
// be joined. The outer parentheses in hex drop gsub's second result, the match count, which would
// otherwise reach expect as an extra argument.
constexpr const char *kPrelude = R"(
published = {}
function sys_pub(...)
    local t = {}
    for i = 1, select("#", ...) do t[i] = tostring((select(i, ...))) end
    published[#published + 1] = table.concat(t, ",")
end
function hex(s) return (s:gsub(".", function(c) return string.format("%02X", c:byte()) end)) end
)";

class I2cLib : public ScriptTest {
  protected:
    // Devices at 0x68 (a register file), 0x44 and 0x5C (the two sensors),
    // unless `devices` is false.
    [[noreturn]] void Run(const char *code, bool devices = true) {
        // The lambda handed to RunScript captures nothing, so both arguments travel through static
        // members and must be stored before the call.
        code_ = code;
        devices_ = devices;
        RunScript([](lua_State *L) {
            GPIO_GlobalInit(nullptr);
            I2C_GlobalInit();
            if (devices_) {
                // The inner scope releases the board lock before any script runs, because the
                // register helpers take it themselves. The SoftTarget constructor needs it held.
                std::lock_guard g(vx::sim::board_lock());
                vx::sim::i2c::attach(kDevAddr, &g_dev);
                vx::sim::i2c::attach(kSensorAddr, &g_sht);
                vx::sim::i2c::attach(kDhtAddr, &g_dht);
                // Both targets watch the same two pins. Each compares the address byte with its
                // own address, and the one that does not match goes idle until the next start, so
                // they never acknowledge the same transfer.
                g_soft_targets[0] = new SoftTarget(kSoftScl, kSoftSda, kDevAddr, &g_soft_dev);
                g_soft_targets[1] = new SoftTarget(kSoftScl, kSoftSda, kDhtAddr, &g_soft_dht);
            }
            // luaL_requiref sets the global and also leaves the module on the stack; the
            // lua_settop after the second call clears both.
            luaL_requiref(L, "zbuff", luaopen_zbuff, 1);
            luaL_requiref(L, "i2c", luaopen_i2c, 1);
            lua_settop(L, 0);
            lua_register(L, "expect", ExpectL);
            lua_register(L, "regs_set", RegsSet);
            lua_register(L, "regs_get", RegsGet);
            lua_register(L, "i2c_rate", I2cRate);
            lua_register(L, "log_take", LogTake);
            lua_register(L, "soft_stops", SoftStops);
            lua_register(L, "now_us", NowUsL);
            Exec(L, kPump);
            Exec(L, kPrelude);
            // Drops anything logged during setup, so the checks on the log concern the test's own
            // calls.
            g_log_lines.clear();
            Exec(L, code_);
            std::lock_guard g(vx::sim::board_lock());
            vx::sim::i2c::detach_all();
        });
    }
    static inline const char *code_;
    static inline bool devices_;
};

// The slow entry between FAST and PLUS makes the rate change back and forth, so a setup that left
// the old rate in place would show up. The nil row covers the default rate. The last expectation
// joins the four constants into one string, which fixes their values as 0 to 3 in a single check.
TEST_F(I2cLib, ExistAndSetupSelectTheRate) {
    Run(R"lua(
expect(i2c.exist(0), true)
expect(i2c.exist(1), false)
expect(i2c.setup(1), 0, "no bus 1")
for _, c in ipairs({{nil, 100000}, {i2c.FAST, 400000}, {i2c.SLOW, 100000}, {i2c.PLUS, 400000},
                    {i2c.HSMODE, 400000}, {100000, 100000}}) do
    expect(i2c.setup(0, c[1]), 1, tostring(c[1]))
    expect(i2c_rate(), c[2], "rate of " .. tostring(c[1]))
end
expect(i2c.setup(0, i2c.SLOW, true), 1, "polling refused without effect")
expect(i2c.SLOW .. i2c.FAST .. i2c.PLUS .. i2c.HSMODE, "0123")
)lua");
}

// The first byte sent sets the device's register pointer and the rest are stored from there.
// Sending {0x20, 0xAA, 0xBB} leaves the pointer past the data, so 0x20 is sent again before recv
// can return AABB. On a silent address the reads give an empty string and the writes give false. A
// failed readReg logs a send result because selecting the register is the step that fails.
TEST_F(I2cLib, RegisterAndPlainAccess) {
    Run(R"lua(
i2c.setup(0)
expect(i2c.writeReg(0, 0x68, 0x10, "\1\2\3"), true)
expect(hex(regs_get(0x68, 0x10, 3)), "010203", "writeReg")
expect(hex(i2c.readReg(0, 0x68, 0x10, 3)), "010203", "readReg")
-- send: an integer, a string, a table; recv continues from the pointer
expect(i2c.send(0, 0x68, {0x20, 0xAA, 0xBB}), true)
expect(i2c.send(0, 0x68, 0x20), true)
expect(hex(i2c.recv(0, 0x68, 2)), "AABB", "recv after selecting 0x20")
expect(i2c.send(0, 0x68, "\x30\x5A"), true)
expect(hex(regs_get(0x68, 0x30, 1)), "5A")
-- a silent address
expect(i2c.send(0, 0x33, 1), false)
expect(i2c.recv(0, 0x33, 2), "")
expect(log_take():find("i2c receive result -6", 1, true) ~= nil, true, "recv notice")
expect(i2c.readReg(0, 0x33, 0x10, 2), "")
expect(log_take():find("i2c send result -6", 1, true) ~= nil, true, "readReg notice")
expect(i2c.writeReg(0, 0x33, 1, "x"), false)
expect(i2c.send(0, 0x68, nil), false, "no data bytes")
i2c.close(0)
expect(hex(i2c.readReg(0, 0x68, 0x10, 1)), "01", "close keeps the bus usable")
expect(pcall(i2c.recv, 0, "x", 1), false, "argument type error")
)lua");
}

// A fifth field in a row selects a register beforehand, for the read that sends nothing itself:
// from 0x43 it gets 44 and then the untouched 0x44, hence "4400". For a tx zbuff the cursor is the
// length: after seek(2) the byte 0x66 is not sent and 0x51 stays 0. An rx zbuff is appended to:
// one byte used plus three read needs four, so the two-byte buffer grows. As the cursor moves on
// failure too, a caller has to check the first result, not the used count.
TEST_F(I2cLib, TransferForms) {
    Run(R"lua(
i2c.setup(0)
regs_set(0x68, 0x40, "\x11\x22\x33\x44")
local cases = {
    {0x40, 2, true, "1122"},              -- integer register, string result
    {"\x41", 3, true, "223344"},          -- string register
    {{0x42}, 1, true, "33"},              -- table register
    {nil, 2, true, "4400", 0x43},         -- plain read from the selected register
}
for i, c in ipairs(cases) do
    if c[5] then i2c.send(0, 0x68, c[5]) end
    local ok, s = i2c.transfer(0, 0x68, c[1], nil, c[2])
    expect(ok, c[3], "case " .. i)
    expect(hex(s), c[4], "case " .. i)
end
-- write only: the result string is nil
local ok, s = i2c.transfer(0, 0x68, "\x50\x99")
expect(ok, true); expect(s, nil)
expect(hex(regs_get(0x68, 0x50, 1)), "99")
-- a zbuff as tx sends its used bytes only
local tx = zbuff.create(8)
tx:write("\x50\x77\x66")
tx:seek(2)
expect(i2c.transfer(0, 0x68, tx), true)
expect(hex(regs_get(0x68, 0x50, 2)), "7700", "only the bytes before the cursor")
-- an rx zbuff: data at its cursor, grown when too small, cursor advanced
local rx = zbuff.create(2)
rx:write("\xEE")
ok, s = i2c.transfer(0, 0x68, 0x40, rx, 3)
expect(ok, true); expect(s, nil)
expect(rx:used(), 4); expect(rx:len() >= 4, true, "grown")
expect(hex(rx:toStr(0, 4)), "EE112233")
-- a failing bus still advances the cursor
local rx2 = zbuff.create(1)
ok, s = i2c.transfer(0, 0x33, 0x40, rx2, 4)
expect(ok, false); expect(s, nil)
expect(rx2:used(), 4, "cursor advanced on failure"); expect(rx2:len() >= 4, true)
)lua");
}

// Sensor answers: raw bytes, then the expected results.
TEST_F(I2cLib, SensorsDecodeAndReject) {
    // Results are tenths, humidity first. For the SHT30, 0x6666 is 0.4 of full scale, so -45 + 175
    // * 0.4 = 25.0 degrees gives 250, and 0x8000 gives 50.0 percent, 500. For the DHT12, 0x37 and
    // 0x02 are 55 and 2, giving 552, and the last byte is the sum of the first four: 0x37 + 0x02 +
    // 0x05 + 0x03 = 0x41. The all-zero row has a matching sum, so it needs the separate check for
    // empty data.
    Run(R"lua(
i2c.setup(0)
-- the SHT30 model: the command 0x2C 0x06 leaves its pointer at 0x2D
local sht = {
    {"\x66\x66\x00\x80\x00\x00", "true,500,250"},
    {"\x00\x00\x00\x00\x00\x99", "false", "SHT30 DATA emtry"},
    {"\xFF\xFF\x00\xFF\xFF\x00", "true,1000,1300"},
}
for i, c in ipairs(sht) do
    regs_set(0x44, 0x2D, c[1])
    log_take()
    expect(table.concat({tostring(select(1, i2c.readSHT30())), select(2, i2c.readSHT30())}, ","), c[2], "sht " .. i)
    if c[3] then expect(log_take():find(c[3], 1, true) ~= nil, true, c[3]) end
end
local dht = {
    {"\x37\x02\x85\x03\xC1", "true,552,-47", "DHT12 DATA 37028503C1"},
    {"\x37\x02\x05\x03\x41", "true,552,53"},
    {"\x00\x00\x00\x00\x00", "false", "DHT12 DATA emtry"},
    {"\x37\x02\x85\x03\x00", "false", "DATA12 DATA crc not ok"},
}
for i, c in ipairs(dht) do
    regs_set(0x5C, 0, c[1])
    log_take()
    local r = {i2c.readDHT12(0)}
    r[1] = tostring(r[1])
    expect(table.concat(r, ","), c[2], "dht " .. i)
    if c[3] then expect(log_take():find(c[3], 1, true) ~= nil, true, c[3]) end
end
expect(i2c.readSHT30(0, 0x45), false, "no sensor")
expect(i2c.readDHT12(0, 0x5D), false, "no sensor")
expect(log_take():find("DHT12 i2c bus write fail", 1, true) ~= nil, true)
)lua");
}

// The return value says only whether the transfer started; the outcome comes later as a topic
// holding name, bus, success and code, which is why each check follows a pump. Unlike transfer,
// xfer overwrites rx from its start, so "zz" disappears and the used count is 3. Refused calls
// must publish nothing, which keeps the count at 3 and puts the last topic at index 4. Collecting
// twice matters because Lua frees an object with a finalizer only in a later cycle.
TEST_F(I2cLib, XferPublishesItsTopic) {
    Run(R"lua(
i2c.setup(0)
regs_set(0x68, 0x60, "\xA1\xB2\xC3")
local tx, rx = zbuff.create(4), zbuff.create(8)
tx:write("\x60")
rx:write("zz")
expect(i2c.xfer(0, 0x68, tx, rx, 3, "RD"), true)
pump(50)
expect(published[1], "RD,0,true,0")
expect(rx:used(), 3); expect(hex(rx:toStr(0, 3)), "A1B2C3", "lands at the start")
-- a write of the used bytes
tx:seek(0); tx:write("\x70\x42")
expect(i2c.xfer(0, 0x68, tx, nil, nil, "WR"), true)
pump(50)
expect(published[2], "WR,0,true,0")
expect(hex(regs_get(0x68, 0x70, 1)), "42")
-- no acknowledge: code 6
expect(i2c.xfer(0, 0x33, tx, nil, nil, "NA"), true)
pump(50)
expect(published[3], "NA,0,false,6")
-- nothing to move, or no such bus: not started, nothing published
expect(i2c.xfer(0, 0x68, nil, nil, nil, "NONE"), false)
expect(i2c.xfer(1, 0x68, tx, nil, nil, "BUS1"), false)
expect(i2c.xfer(0, 0x68, tx, zbuff.create(4), 5, "BIG"), false, "more than the buffer holds")
pump(50)
expect(#published, 3)
-- buffers the script drops at once stay alive until the completion
do
    local t, r = zbuff.create(2), zbuff.create(2)
    t:write("\x60")
    expect(i2c.xfer(0, 0x68, t, r, 2, "GC"), true)
end
collectgarbage()
collectgarbage()
pump(50)
expect(published[4], "GC,0,true,0")
)lua");
}

// The map has 128 addresses in rows of 16, so 0x44 stands in row 40, column 4. The software
// targets sit on the pins, not on this controller, so just three devices answer and 125 entries
// are dashes.
TEST_F(I2cLib, ScanLogsTheMap) {
    Run(R"lua(
i2c.scan()
local log = log_take()
local _, silent = log:gsub("%-%- ", "")
expect(silent, 128 - 3, "all but the three devices")
expect(log:find("\nID  0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n00: ", 1, true) ~= nil, true, "header")
expect(log:find("40: 40 41 42 43 44 -- ", 1, true) == nil, true, "only answering addresses")
expect(log:find("40: -- -- -- -- 44 -- ", 1, true) ~= nil, true, "0x44 answers")
expect(log:find("60: -- -- -- -- -- -- -- -- 68 ", 1, true) ~= nil, true, "0x68 answers")
)lua");
}

// The scan's second argument sets the speed by itself: no setup call precedes it, yet the rate
// ends at 400000.
TEST_F(I2cLib, ScanOfAnEmptyBus) {
    Run(R"lua(
i2c.scan(0, i2c.FAST)
local log = log_take()
for row = 0, 7 do
    expect(log:find(row .. "0: " .. string.rep("-- ", 16) .. "\n", 1, true) ~= nil, true, "row " .. row)
end
expect(i2c_rate(), 400000)
)lua",
        false);
}

// A software bus on pins 20 (SCL) and 21 (SDA), answered by targets on the
// pin net.
TEST_F(I2cLib, SoftwareBus) {
    // The object from createSoft stands in for the bus number. On the wire the address is still
    // 0x68, while the register helpers need 0x168. In the data, 0x80 and 0x01 set only the first
    // and last bit of a byte, so a read shifted by one clock would show. A fourth argument of 0 to
    // send leaves out the stop; the next send then begins with a new start, and the two together
    // add one stop.
    Run(R"lua(
local b = i2c.createSoft(20, 21)
log_take()
expect(i2c.setup(b), 1)
expect(log_take():find("软件i2c不需要再执行i2c.setup", 1, true) ~= nil, true, "setup notice")
expect(i2c.writeReg(b, 0x68, 0x10, "\1\2\3"), true)
expect(hex(regs_get(0x168, 0x10, 3)), "010203", "writeReg")
expect(hex(i2c.readReg(b, 0x68, 0x10, 3)), "010203", "readReg")
expect(hex(i2c.readReg(b, 0x68, 0x11, 1)), "02", "a one-byte read")
regs_set(0x168, 0x40, "\x80\xFF\x01\x7F")
local ok, s = i2c.transfer(b, 0x68, 0x40, nil, 4)
expect(ok, true); expect(hex(s), "80FF017F", "transfer: register, then read")
expect(i2c.send(b, 0x68, 0x41), true)
expect(hex(i2c.recv(b, 0x68, 2)), "FF01", "recv from the selected register")
-- the stop flag
local stops = soft_stops()
expect(i2c.send(b, 0x68, {0x50, 0x11}, 0), true)
expect(soft_stops(), stops, "no stop")
expect(i2c.send(b, 0x68, {0x51, 0x22}), true)
expect(soft_stops(), stops + 1, "a stop")
expect(hex(regs_get(0x168, 0x50, 2)), "1122")
-- a silent address
expect(i2c.send(b, 0x33, 1), false)
expect(i2c.recv(b, 0x33, 2), "")
expect(select(1, i2c.transfer(b, 0x33, 1, nil, 1)), false)
-- a sensor on the software bus
regs_set(0x15C, 0, "\x37\x02\x85\x03\xC1")
local r = {i2c.readDHT12(b)}
expect(tostring(r[1]) .. "," .. tostring(r[2]) .. "," .. tostring(r[3]), "true,552,-47")
i2c.close(b)
)lua");
}

// A delay below 1 us counts as 1 us: the same transfer takes as long (to the
// microsecond the clock is read in: the runs start at different fractions).
TEST_F(I2cLib, SoftwareBusDelay) {
    // Each run sends the same bytes, so only the delay differs. If all the time were delay, d5
    // would be five times d1; asking for more than four leaves room for time that does not scale.
    // The nil run matching d5 shows that the default delay is 5.
    Run(R"lua(
local function took(delay)
    local b = i2c.createSoft(20, 21, delay)
    local t = now_us()
    expect(i2c.send(b, 0x68, {0x10, 1, 2}), true, "delay " .. tostring(delay))
    return now_us() - t
end
local function near(a, b) return math.abs(a - b) <= 1 end
local d0, d1, d5 = took(0), took(1), took(5)
expect(near(d0, d1), true, "delay 0: " .. d0 .. " against " .. d1)
expect(d5 > 4 * d1, true, "delay 5: " .. d5 .. " against " .. d1)
local dn = took(nil)
expect(near(dn, d5), true, "default delay: " .. dn .. " against " .. d5)
)lua");
}

} // namespace
