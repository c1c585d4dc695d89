// libgnss on the virtual board: NMEA from an independent generator
// (nmea_gen.py, its own checksums) reaches the library through UART 1 from
// the test's side of the line; Debian's gpsd decodes the same sentences over
// a pty for comparison. The AID-INI message is checked field by field with
// Python's struct.
#include "core_dma.h"
#include "core_gpio.h"
#include "core_rtc.h"
#include "core_uart.h"
#include "test_rtos_fixture.h"
#include "trace_lua.h"
#include "uart.h"
#include "vexo_rtc.h"

// Runs Lua test scripts on the simulated board and checks what libgnss makes of GNSS sentences.
// They arrive either as bytes that peer_send puts on UART 1 or as text given straight to
// libgnss.parse. The fixture brings up the board, opens the modules, adds the helper functions and
// then runs the test's script, which does its checking with expect. State changes published
// through sys_pub are collected in the table pubs, so a script can check both their order and
// their number.
extern "C" int luaopen_uart(lua_State *L);
extern "C" int luaopen_libgnss(lua_State *L);
extern "C" int luaopen_rtc(lua_State *L);

namespace {

// peer_send(bytes): the receiver's side of UART 1 starts sending them.
int PeerSendL(lua_State *L) {
    size_t len = 0;
    const char *s = luaL_checklstring(L, 1, &len);
    // The lock covers the simulated board while bytes are queued on it. It is taken after the
    // argument check, so a wrong argument raises its Lua error before the lock is held. The
    // sending only starts here, and the script has to pump before the library can see the bytes.
    std::lock_guard g(vx::sim::board_lock());
    vx::sim::uart::rx_send(1, {reinterpret_cast<const uint8_t *>(s), len});
    return 0;
}

// A script-side sys_pub that records what was published.
constexpr const char *kHelpers = R"lua(
pubs = {}
function sys_pub(topic, state, ms) pubs[#pubs + 1] = topic .. " " .. state end
function must(cmd)
    local out, rc = sh(cmd)
    expect(rc, 0, cmd .. "\n" .. out)
    return out
end
)lua";

// Fixture that gives each test a scratch directory and runs its Lua script on the board.
class GnssTest : public ScriptTest {
  protected:
    void SetUp() override {
        ScriptTest::SetUp();
        ASSERT_TRUE(TraceDirMake("vx-gnss"));
    }
    void TearDown() override { TraceDirRemove(); }

    // This does not return to the test body, so it has to be the last statement of a test, and all
    // checks belong inside the script.
    [[noreturn]] void Run(const char *code) {
        // The script is handed over through a static member because the function below captures
        // nothing and has no parameter for it.
        code_ = code;
        // Room for the ten-minute gap in virtual time.
        RunScript(
            [](lua_State *L) {
                // The drivers are set up before any Lua module is opened, since the scripts use
                // UART 1 and the clock through those modules.
                DMA_GlobalInit();
                Uart_GlobalInit();
                GPIO_GlobalInit(nullptr);
                RTC_GlobalInit();
                // The final 1 also stores the module as a global, so the scripts need no require.
                // Each call leaves a copy on the stack, which is cleared once the three are open.
                luaL_requiref(L, "uart", luaopen_uart, 1);
                luaL_requiref(L, "libgnss", luaopen_libgnss, 1);
                luaL_requiref(L, "rtc", luaopen_rtc, 1);
                lua_settop(L, 0);
                lua_register(L, "expect", ExpectL);
                lua_register(L, "log_take", LogTake);
                lua_register(L, "peer_send", PeerSendL);
                TraceLuaRegister(L);
                // The shared chunks run before the test's own, which calls pump, must and the
                // publication recorder.
                Exec(L, kPump);
                Exec(L, kHelpers);
                std::string dir = SOURCE_DIR;
                // SRC lets the scripts find the Python tools by full path, whatever directory
                // their commands run in.
                lua_pushstring(L, dir.c_str());
                lua_setglobal(L, "SRC");
                Exec(L, code_);
            },
            700000);
    }
    static inline const char *code_ = nullptr;
};

} // namespace

// The same sentences through UART 1 into libgnss and through a pty into
// gpsd: position within 1e-6 degrees, time and the GPS satellites equal;
// with rtcAuto on, the RTC holds the first RMC's date and time.
TEST_F(GnssTest, LibgnssAgreesWithGpsd) {
    if (!OnPath("gpsd") || !OnPath("gpspipe")) GTEST_SKIP() << "gpsd or gpspipe is not installed";
    // The first 700 bytes end in the middle of a line, so the library must keep the unfinished
    // part until the rest arrives. Satellites are written as text and sorted on both sides,
    // because their order may differ. GPS entries have tp 0 and fill the first nine places, so the
    // tenth is the first BeiDou one. The clock is set at the first fix and runs on while the
    // script pumps 300 + 2000 ms, which is why up to 3 seconds are accepted.
    Run(R"lua(
must("python3 " .. SRC .. "/nmea_gen.py 6 > nmea.txt")
local ref = must("python3 " .. SRC .. "/gpsd_read.py nmea.txt")
local nmea = must("cat nmea.txt")
expect(uart.setup(1, 115200), 0)
libgnss.bind(1)
libgnss.rtcAuto(true)
local first_chunk = 700 -- a line split between two chunks
peer_send(nmea:sub(1, first_chunk))
pump(300)
peer_send(nmea:sub(first_chunk + 1))
pump(2000)
expect(libgnss.isFix(), true)
local lat, lon, alt, when = ref:match("TPV (%S+) (%S+) (%S+) (%S+)")
local rmc = libgnss.getRmc(2)
expect(math.abs(rmc.lat - tonumber(lat)) < 1e-6, true, string.format("lat %.9f gpsd %s", rmc.lat, lat))
expect(math.abs(rmc.lng - tonumber(lon)) < 1e-6, true, string.format("lng %.9f gpsd %s", rmc.lng, lon))
local gga = libgnss.getGga(2)
expect(math.abs(gga.latitude - tonumber(lat)) < 1e-6, true)
expect(gga.altitude, tonumber(alt))
expect(string.format("%04d-%02d-%02dT%02d:%02d:%02d.000Z", rmc.year, rmc.month, rmc.day, rmc.hour, rmc.min,
    rmc.sec), when, "time")
local mine, theirs = {}, {}
for _, s in ipairs(libgnss.getGsv().sats) do
    if s.tp == 0 then mine[#mine + 1] = string.format("%d %d %d %d", s.nr, s.elevation, s.azimuth, s.snr) end
end
for g, sv, el, az, ss in ref:gmatch("SAT (%S+) (%S+) (%S+) (%S+) (%S+)") do
    if g == "0" then theirs[#theirs + 1] = string.format("%d %d %d %d", sv, tonumber(el), tonumber(az), tonumber(ss)) end
end
table.sort(mine) table.sort(theirs)
expect(table.concat(mine, ";"), table.concat(theirs, ";"), "GPS satellites")
local gsv = libgnss.getGsv()
expect(gsv.total_sats, 12, "9 GPS and 3 BeiDou; GLONASS is not kept")
expect(gsv.sats[10].tp .. " " .. gsv.sats[10].nr, "1 6")
local gsa = libgnss.getGsa()
expect(gsa.fix_type .. " " .. gsa.pdop .. " " .. table.concat(gsa.sats, ","), "3 1.6 3,7,8,11,16,18,22")
expect(libgnss.getTxt(), "ANTSTATUS=OK")
local zda = libgnss.getZda()
expect(zda.year .. "-" .. zda.month .. "-" .. zda.day, "2024-3-1")
-- The clock was set at the first fix (12:00:00) and ran on since.
local t = rtc.get()
expect(string.format("%04d-%02d-%02d %02d:%02d", t.year, t.mon, t.day, t.hour, t.min), "2024-03-01 12:00")
expect(t.sec <= 3, true, "seconds since the first fix: " .. t.sec)
expect(log_take():find("Auto-Set RTC by GNSS RMC", 1, true) ~= nil, true)
expect(table.concat(pubs, ","), "GNSS_STATE FIXED", "one publication")
)lua");
}

// Sentences given as text: fix gained once and lost once, raw sentences
// kept, other talkers' GSV ignored, number formats, checksums, the RTC only
// at the first fix or after a gap of more than ten minutes, and lines that
// do not fit their buffers.
TEST_F(GnssTest, ParsingAndStates) {
    // nmea() appends the checksum, the XOR of the characters between $ and *. The fix is gained
    // and lost by the A or V status, and repeats publish nothing. After V the 13:00 sentence is a
    // new fix and sets the clock; 14:00 comes 1000 ms later and does not; 15:00 comes after 601000
    // more, past ten minutes, and does. Latitude 3113.1234 S is 31 degrees and 13.1234 / 60, so
    // -31.2187233, or -312187233 scaled by 10^7. Ten knots are 18.52 km/h.
    Run(R"lua(
local function nmea(body)
    local c = 0
    for i = 1, #body do c = c ~ body:byte(i) end
    return string.format("$%s*%02X\r\n", body, c)
end
local function rmc(hms, status, dmy) return nmea("GPRMC," .. hms .. "," .. status
    .. ",3113.1234,S,12125.5678,E,10.00,45.5," .. (dmy or "010324") .. ",,,A") end
libgnss.clear()
libgnss.rtcAuto(true)
libgnss.parse(rmc("120000.00", "V"))
expect(libgnss.isFix(), false)
local a = rmc("120001.00", "A")
libgnss.parse(a:sub(1, 20))
expect(libgnss.isFix(), false, "half a line")
libgnss.parse(a:sub(21))
expect(libgnss.isFix(), true, "the rest")
for s = 2, 5 do libgnss.parse(rmc(string.format("1200%02d.00", s), "A")) end
libgnss.parse(rmc("120006.00", "V"))
libgnss.parse(rmc("120007.00", "V"))
pump(10)
expect(table.concat(pubs, ","), "GNSS_STATE FIXED,GNSS_STATE LOSE")
local t = rtc.get()
expect(string.format("%02d:%02d:%02d", t.hour, t.min, t.sec), "12:00:01", "set at the first fix only")
libgnss.parse(rmc("130000.00", "A"))
t = rtc.get()
expect(string.format("%02d:%02d", t.hour, t.min), "13:00", "a new fix sets it again")
pump(1000)
libgnss.parse(rmc("140000.00", "A"))
t = rtc.get()
expect(string.format("%02d:%02d", t.hour, t.min), "13:00", "a second later: not again")
pump(601000)
libgnss.parse(rmc("150000.00", "A"))
t = rtc.get()
expect(string.format("%02d:%02d", t.hour, t.min), "15:00", "more than ten minutes later: again")
libgnss.rtcAuto(false)
expect(libgnss.locStr(0), "3113.123,S,12125.57,E,1.0")
expect(libgnss.locStr(1), "-31131234,121255678")
expect(libgnss.locStr(2), "")
local la, lo, kmh = libgnss.getIntLocation(2)
expect(la .. " " .. lo .. " " .. kmh, "-31131234 121255678 18.52")
expect(select(3, libgnss.getIntLocation()), 18520, "metres per hour")
local r = libgnss.getRmc(1)
expect(r.lat .. " " .. r.lng, "-312187233 1214261300", "degrees x 10^7")
r = libgnss.getRmc(0)
expect(r.lat, -3113.1234)
-- Raw sentences, as received.
local gll = nmea("GPGLL,3113.1234,S,12125.5678,E,120001.00,A,A")
local vtg = nmea("GPVTG,45.5,T,,M,10.0,N,18.5,K,A")
libgnss.parse(gll .. vtg)
expect(libgnss.getGll(3), gll:sub(1, -3))
expect(libgnss.getVtg(3), vtg:sub(1, -3))
local g = libgnss.getGll(2)
expect(g.status .. g.mode .. g.hour .. g.min .. g.sec, "AA1201")
expect(libgnss.getVtg().speed_kph, 18.5)
-- GLONASS satellites change nothing; a GPS set starts over at message 1.
libgnss.parse(nmea("GPGSV,1,1,02,05,10,100,30,12,20,200,40"))
libgnss.parse(nmea("GLGSV,1,1,01,70,30,300,35"))
local gsv = libgnss.getGsv()
expect(gsv.total_sats, 2)
-- A wrong checksum, an unknown type and an over-long line are dropped.
libgnss.parse("$GPGGA,1,2,3*00\r\n$GPXYZ,1*2F\r\n$" .. string.rep("A", 200) .. "\r\n")
expect(libgnss.getGga(3), "")
libgnss.parse(nmea("GPTXT,01,01,02," .. string.rep("x", 90)))
expect(libgnss.getTxt(), string.rep("x", 79), "a text cut to its field")
-- Month 0 never sets the clock (nor reads below a table).
libgnss.clear()
libgnss.rtcAuto(true)
log_take()
libgnss.parse(rmc("120000.00", "A", "010024"))
expect(log_take():find("Auto-Set", 1, true), nil)
expect(libgnss.getRmc().month, 0)
)lua");
}

// The AID-INI message: GPS week and time of week with the leap seconds of
// the date, flags, the position rules, and the checksum, all recomputed
// from the 66 bytes by Python's struct.
TEST_F(GnssTest, AgnssAidIni) {
    // The 66 bytes are 6 of header, 56 of payload and a 4-byte checksum, which adds the header
    // fields and fourteen payload words modulo 2^32. Friday 2024-03-01 12:00 is 5 * 86400 + 43200
    // + 18 leap seconds = 475218. Case 2 is ten seconds before the week ends, so the 18 seconds
    // carry it to second 8 of week 2304; it also shows that mon wins over month and that
    // coordinates may be strings. In 2016 the leap seconds are 17. The last two calls check only
    // the length.
    Run(R"lua(
local function check(tm, pos)
    local msg = libgnss.casic_aid(tm, pos)
    expect(#msg, 66)
    local hex = msg:gsub(".", function(c) return string.format("%02x", c:byte()) end)
    return must("python3 -c \"import struct,sys; b=bytes.fromhex('" .. hex .. "'); "
        .. "s1,s2,ln,cl,i=struct.unpack_from('<BBHBB',b,0); "
        .. "lat,lon,alt,tow,df,pa,ta,fa,res,wn,ts,fl=struct.unpack_from('<ddddffffIHBB',b,6); "
        .. "ck=(0x010B0000+ln+sum(struct.unpack_from('<14I',b,6)))&0xFFFFFFFF; "
        .. "print('%02X%02X %d %02X%02X wn=%d tow=%d flags=%02X ck=%s lat=%.6f lng=%.6f alt=%.1f' % (s1,s2,ln,cl,i,wn,tow,fl,"
        .. "ck==struct.unpack_from('<I',b,62)[0],lat,lon,alt))\"")
end
local cases = {
    {{year = 2024, month = 3, day = 1, hour = 12, min = 0, sec = 0}, {lat = 31.2, lng = 121.4, alt = 10},
     "BACE 56 0B01 wn=2303 tow=475218 flags=23 ck=True lat=31.200000 lng=121.400000 alt=10.0"},
    {{year = 2024, mon = 3, month = 7, day = 2, hour = 23, min = 59, sec = 50}, {lat = "-0.02", lng = "121.123456789"},
     "BACE 56 0B01 wn=2304 tow=8 flags=23 ck=True lat=-0.020000 lng=121.123457 alt=0.0"},
    {{year = 1980, month = 1, day = 6}, {lat = 0.0005, lng = 100},
     "BACE 56 0B01 wn=0 tow=0 flags=20 ck=True lat=0.000500 lng=100.000000 alt=0.0"},
    {{year = 2022, month = 12, day = 31, hour = 1}, {lat = -0.005, lng = 10},
     "BACE 56 0B01 wn=2242 tow=522018 flags=20 ck=True lat=-0.005000 lng=10.000000 alt=0.0"},
    {{year = 2016, month = 12, day = 31}, {lat = 10, lng = -0.02},
     "BACE 56 0B01 wn=1929 tow=518417 flags=21 ck=True lat=10.000000 lng=-0.020000 alt=0.0"},
}
for i, c in ipairs(cases) do expect(check(c[1], c[2]), c[3] .. "\n", "case " .. i) end
expect(#libgnss.casic_aid({year = 2024, month = 13, day = 40}), 66, "a month past the table")
expect(#libgnss.casic_aid(), 66, "nothing given")
)lua");
}
