// The os library: dates in the board's zone and in UTC, date tables, the
// clock, and file removal and renaming. The host's own time zone is set to
// something else throughout, so any use of it shows.
#include <stdlib.h>
#include <time.h>

#include "iolib_fixture.h"

namespace {

// Checks the os library by running short Lua chunks and comparing the text they return with fixed
// strings. Most tests list name, chunk and expected text as rows for check(), while the RTC and
// zone tests call run() directly. Time comes from values set through iolib_fakes, so the expected
// text does not depend on when or where the tests run. The fixture puts the board eight hours
// ahead of UTC, and a test that needs another zone, RTC or clock value sets it before running its
// chunk.
class OsLib : public IoLib {
  protected:
    // The zone is given in quarters of an hour, so 32 is 32 * 15 min = 8 h east. The host's zone
    // lies west of UTC and has daylight saving, so a result that used it would differ from both
    // the board's time and UTC.
    void SetUp() override {
        setenv("TZ", "EST5EDT", 1);
        tzset();
        iolib_fakes::set_timezone(32);
        IoLib::SetUp();
    }
};

// A leading '!' selects UTC; without it the board's zone applies, so 1700000000, which is 22:13:20
// on the 14th in UTC, gives "15 06". The embedded-zero row goes through show(), which writes bytes
// such as '<' and zero as \x escapes, so that the expected text can hold them. In the last row
// each %c gives 24 characters, and 30 of them make 720.
TEST_F(OsLib, Dates) {
    const Case cases[] = {
        {"! at 0", "return os.date('!%Y-%m-%d %H:%M', 0)", "1970-01-01 00:00"},
        {"board zone at 0", "return os.date('%Y-%m-%d %H:%M', 0)", "1970-01-01 08:00"},
        {"every conversion",
         "return os.date('!%a %A %b %B %c %d %H %I %j %m %M %p %S %U %w %W %x %X %y %Y %Z %%', 1700000000)",
         "Tue Tuesday Nov November Tue Nov 14 22:13:20 2023 14 22 10 318 11 13 PM 20 46 2 46 11/14/23 "
         "22:13:20 23 "
         "2023 GMT %"},
        {"zone crosses the day", "return os.date('%d %H', 1700000000)", "15 06"},
        {"text around conversions, embedded zero", "return show(os.date('!<%H>\\0x', 3600))",
         "\"\\x3C01\\x3E\\x00x\""},
        {"negative time", "return os.date('!%Y-%m-%d %H:%M:%S', -1)", "1969-12-31 23:59:59"},
        {"invalid conversion", "return select(2, pcall(os.date, '%Ez', 0))",
         "bad argument #1 to '?' (invalid conversion specifier '%Ez')"},
        {"lone percent", "return select(2, pcall(os.date, 'x%', 0))",
         "bad argument #1 to '?' (invalid conversion specifier '%')"},
        {"%z is not allowed", "return select(2, pcall(os.date, '!%z', 0)):match('invalid conversion')",
         "invalid conversion"},
        {"time must be an integer",
         "return select(2, pcall(os.date, '%H', 1.5)):match('integer representation')",
         "integer representation"},
        {"long results", "return #os.date(string.rep('%c', 30), 0)", "720"},
    };
    check(cases);
}

TEST_F(OsLib, DateTables) {
    // Lua source that defines f, handed to check() beside the rows because their chunks call it.
    // It flattens a date table into one line. wday counts from Sunday = 1, so Thursday 1 January
    // 1970 is w5, and yday counts from 1, so 29 February is 31 + 29 = 60.
    const std::string fields = "local function f(t) return string.format('%d-%d-%d %d:%d:%d w%d y%d %s', "
                               "t.year, t.month, t.day, t.hour, "
                               "t.min, t.sec, t.wday, t.yday, tostring(t.isdst)) end\n";
    const Case cases[] = {
        {"!*t", "return f(os.date('!*t', 0))", "1970-1-1 0:0:0 w5 y1 false"},
        {"*t", "return f(os.date('*t', 0))", "1970-1-1 8:0:0 w5 y1 false"},
        {"leap day", "return f(os.date('!*t', 1709210096))", "2024-2-29 12:34:56 w5 y60 false"},
    };
    check(cases, fields);
}

TEST_F(OsLib, NowIsTheRtc) {
    // One day and one hour after the epoch: os.time() gives the plain 90000, '!%H' gives 01, and
    // os.date() without arguments uses the %c layout in the board's zone, hence 09:00 on 2
    // January.
    iolib_fakes::set_rtc(86400 + 3600);
    EXPECT_EQ(run("return show(os.time(), os.date(), os.date('!%H'))"),
              "90000,\"Fri\\x20Jan\\x20\\x202\\x2009\\x3A00\\x3A00\\x201970\",\"01\"");
}

// Whole hours only: a zone of 5 h 30 min (22 quarters) shifts by 5 h.
TEST_F(OsLib, ZoneInWholeHours) {
    // The quarters are divided by four and the fraction is dropped: 22 / 4 gives 5 and 3 / 4 gives
    // 0. For -20 the shift is exactly -5 h, which puts time 0 at 19:00 on the day before.
    const struct {
        int quarters;
        const char *expect;
    } cases[] = {{22, "05:00"}, {-20, "19:00"}, {0, "00:00"}, {3, "00:00"}};
    for (const auto &c : cases) {
        iolib_fakes::set_timezone(c.quarters);
        EXPECT_EQ(run("return os.date('%H:%M', 0)"), c.expect) << c.quarters;
    }
}

// Tables are read as UTC, not in the board's zone: noon on 1 January 2024 gives 1704110400, which
// is 1704067200 for midnight plus 43200. Out-of-range fields carry over, so day 32, hour 25,
// minute -1 becomes 2 February 00:59 and is written back into the caller's table. Two limits apply
// in turn: a field of 0x40000000 is refused by name, while -0x3FFFFFFF passes that check and fails
// only because the resulting time does not fit.
TEST_F(OsLib, TimeFromTables) {
    const Case cases[] = {
        {"noon is the default hour", "return os.time({year = 2024, month = 1, day = 1})", "1704110400"},
        {"all fields", "return os.time({year = 2024, month = 2, day = 29, hour = 12, min = 34, sec = 56})",
         "1709210096"},
        {"mon before month", "return os.time({year = 2024, mon = 2, month = 5, day = 1, hour = 0})",
         "1706745600"},
        {"mon is not checked", "return os.time({year = 2023, mon = 13, day = 1, hour = 0})", "1704067200"},
        {"fields normalised into the table",
         "local t = {year = 2024, month = 1, day = 32, hour = 25, min = -1}; os.time(t)\n"
         "return show(t.year, t.month, t.day, t.hour, t.min, t.sec, t.wday, t.yday, t.isdst)",
         "2024,2,2,0,59,0,6,33,false"},
        {"numeric strings and whole floats",
         "return os.time({year = '2024', month = 1.0, day = 1, hour = 0})", "1704067200"},
        {"isdst makes no difference", "return os.time({year = 2024, month = 7, day = 1, isdst = true})",
         "1719835200"},
        {"missing day", "return select(2, pcall(os.time, {year = 2024, month = 1}))",
         "field 'day' missing in date table"},
        {"missing month", "return select(2, pcall(os.time, {year = 2024, day = 1}))",
         "field 'month' missing in date table"},
        {"missing year", "return select(2, pcall(os.time, {month = 1, day = 1}))",
         "field 'year' missing in date table"},
        {"not an integer", "return select(2, pcall(os.time, {year = 2024, month = 1, day = 1.5}))",
         "field 'day' is not an integer"},
        {"not a number", "return select(2, pcall(os.time, {year = 2024, month = 'jan', day = 1}))",
         "field 'month' is not an integer"},
        {"out of bound", "return select(2, pcall(os.time, {year = 2024, month = 1, day = 0x40000000}))",
         "field 'day' is out-of-bound"},
        {"bound itself", "return select(2, pcall(os.time, {year = 2024, month = 1, day = -0x3FFFFFFF}))",
         "time result cannot be represented in this installation"},
        {"beyond 32 bits", "return select(2, pcall(os.time, {year = 2040, month = 1, day = 1}))",
         "time result cannot be represented in this installation"},
        {"last 32-bit second",
         "return os.time({year = 2038, month = 1, day = 19, hour = 3, min = 14, sec = 7})", "2147483647"},
        {"not a table", "return select(2, pcall(os.time, 'now'))",
         "bad argument #1 to '?' (table expected, got string)"},
    };
    check(cases);
}

TEST_F(OsLib, ClockAndDifftime) {
    // The clock counts hundredths of a second here, so 250 reads as 2.5.
    iolib_fakes::set_clock(250);
    const Case cases[] = {
        {"clock", "return show(os.clock(), math.type(os.clock()))", "2.5,\"float\""},
        {"difftime", "return show(os.difftime(10, 4), os.difftime(0, 1))", "6.0,-1.0"},
        {"difftime takes integers",
         "return select(2, pcall(os.difftime, 1.5, 1)):match('integer representation')",
         "integer representation"},
        {"difftime needs two", "return select(2, pcall(os.difftime, 1)):match('number expected')",
         "number expected"},
    };
    check(cases);
}

// Failures come back as nil, a message and a code instead of being raised; remove puts the path in
// the message and rename does not. The row across mounts stores the three results in locals first,
// because Lua cuts a call in the middle of an argument list to one value. It also checks that the
// source file is still there after the refusal.
TEST_F(OsLib, RemoveAndRename) {
    const Case cases[] = {
        {"remove", "io.writeFile('/x', '1'); return show(os.remove('/x'), io.exists('/x'))", "true,false"},
        {"remove missing", "return show(os.remove('/x'))", "nil,\"\\x2Fx\\x3A\\x200\",0"},
        {"rename",
         "io.writeFile('/x', '1'); return show(os.rename('/x', '/y'), io.exists('/x'), io.readFile('/y'))",
         "true,false,\"1\""},
        {"rename ram",
         "io.writeFile('/ram/x', '2'); local r = os.rename('/ram/x', '/ram/y'); return show(r, "
         "io.readFile('/ram/y'))",
         "true,\"2\""},
        {"rename missing", "return show(os.rename('/nope', '/y2'))", "nil,\"0\",0"},
        {"rename across mounts",
         "io.writeFile('/x', '1'); local a, b, c = os.rename('/x', '/ram/x'); return show(a, b, c, "
         "io.exists('/x'))",
         "nil,\"0\",0,true"},
        {"nothing else", "return show(os.exit, os.getenv, os.execute, os.tmpname, os.setlocale)",
         "nil,nil,nil,nil,nil"},
    };
    check(cases);
}

} // namespace
