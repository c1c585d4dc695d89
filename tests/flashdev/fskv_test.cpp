// The fskv library on the key-value volume of the internal flash: the
// record of each type, the board's number rules, the limits, sett, the
// iterator, a write the full volume refuses, and what survives a remount.
#include "flashdev_fixture.h"
#include "vexo_fskv.h"
#include "vexo_sfd.h"

namespace {

using namespace flashdev;

// raw(key): the key's record as stored.
int Raw(lua_State *L) {
    char buf[VEXO_FSKV_RECORD_MAX];
    int n = vexo_fskv_get(luaL_checkstring(L, 1), buf, sizeof buf);
    lua_pushlstring(L, buf, static_cast<size_t>(n));
    return 1;
}

// remount(): the volume unmounted and mounted again from the flash.
int Remount(lua_State *L) {
    flashfs_unmount(&sfd_lfs->lfs);
    lua_pushboolean(L, flashfs_mount(&sfd_lfs->lfs, &sfd_lfs->cfg) == 0);
    return 1;
}

void Helpers(lua_State *L) {
    lua_register(L, "raw", Raw);
    lua_register(L, "remount", Remount);
}

TEST_F(FlashDevTest, FskvRecordsOfEachType) {
    Run(R"lua(
        expect(fskv.set("k", 1), nil, "before init")
        expect(log_take():find("call fskv.init() first!!!", 1, true) ~= nil, true)
        expect(fskv.init(), true)
        expect(fskv.init(), true)
        local it = fskv.iter()
        expect(fskv.next(it), nil, "an empty store")
        local cases = {
            {1, "\x15\x01\x00\x00\x00"}, {-2, "\x15\xFE\xFF\xFF\xFF"}, {1.5, "\x03\x3F\xC0\x00\x00"},
            {false, "\x01\x00"}, {true, "\x01\x01"}, {"hi", "\x04hi"},
            {-2147483648, "\x15\x00\x00\x00\x80"}, {math.huge, "\x03\x7F\x80\x00\x00"},
        }
        for i, c in ipairs(cases) do
            local key = "k" .. i
            expect(fskv.set(key, c[1]), true, key)
            expect(raw(key), c[2], key)
            expect(fskv.get(key), c[1], key)
            expect(math.type(fskv.get(key)), math.type(c[1]), key)
        end
        expect(fskv.set("t", {a = 1, b = "x"}), true)
        expect(raw("t"):sub(1, 1), "\x05")
        expect(fskv.get("t").b, "x")
        expect(fskv.get("t", "a"), 1)
        -- An empty string is a 1-byte record: read as missing.
        expect(fskv.set("empty", ""), true)
        expect(raw("empty"), "\x04")
        expect(fskv.get("empty"), nil)
        expect(fskv.set("nil", nil), false)
        expect(fskv.get("missing"), nil)
        expect(fskv.set("s", string.rep("a", 4095)), true)
        expect(#fskv.get("s"), 4095)
        expect(fskv.set("s", string.rep("a", 4096)), false)
        expect(log_take():find("value too big 4097 max 4096", 1, true) ~= nil, true)
        expect(#fskv.get("s"), 4095, "the old value stays")
        -- sett on a missing key starts from an empty table.
        expect(fskv.sett("cfg", "x", 2), true)
        expect(raw("cfg"), '\x05{"x":2}')
        expect(fskv.get("cfg", "x"), 2)
        expect(fskv.sett("cfg", "y", "z"), true)
        expect(fskv.get("cfg").y, "z")
        expect(fskv.sett("cfg", "x"), nil, "three arguments")
        expect(fdb == fskv, true)
        expect(fskv.kv_get("k1"), 1)
    )lua",
        Helpers);
}

// The board keeps 32-bit integers and single floats: what they cannot hold
// is refused and the key keeps its value.
TEST_F(FlashDevTest, FskvRefusesNumbersTheBoardCannotHold) {
    Run(R"lua(
        fskv.init()
        expect(fskv.set("n", 7), true)
        for _, v in ipairs({2147483648, -2147483649, 0.1, 1 / 3}) do
            expect(fskv.set("n", v), false, tostring(v))
            expect(fskv.get("n"), 7, tostring(v))
        end
        expect(log_take():find("outside the board's 32 bits", 1, true) ~= nil, true)
        expect(fskv.set("n", 0.25), true)
        expect(fskv.get("n"), 0.25)
        expect(fskv.set("n", 2147483647), true)
        expect(fskv.get("n"), 2147483647)
    )lua");
}

// A hundred settings fit the 16 blocks; they survive a remount; the store
// counts and lists them; a write the full volume refuses leaves the old
// value; clear empties it.
TEST_F(FlashDevTest, FskvManyKeysSurviveAndAFullVolumeKeepsOldValues) {
    Run(R"lua(
        fskv.init()
        for i = 1, 100 do expect(fskv.set("key" .. i, "value " .. i), true, i) end
        local used, total, count = fskv.stat()
        expect(total, 65536)
        expect(count, 100)
        expect(used <= 3 * 4096, true, "the keys live in the snapshot's blocks")
        expect(remount(), true)
        for i = 1, 100 do expect(fskv.get("key" .. i), "value " .. i, i) end
        local it, seen = fskv.iter(), {}
        while true do
            local k = fskv.next(it)
            if not k then break end
            seen[#seen + 1] = k
        end
        expect(#seen, 100)
        expect(fskv.next(it), nil, "the iterator stays at the end")
        -- Big values take a block each, until none is left.
        local n = 0
        while n < 20 and fskv.set("big" .. n, string.rep("b", 4000)) do n = n + 1 end
        expect(n < 20, true)
        expect(fskv.set("key1", string.rep("c", 4000)), false)
        expect(fskv.get("key1"), "value 1")
        expect(remount(), true)
        expect(fskv.get("key1"), "value 1")
        expect(fskv.del("big0"), true)
        expect(fskv.set("key1", string.rep("c", 4000)), true, "room again")
        expect(fskv.clr(), true)
        used, total, count = fskv.stat()
        expect(count, 0)
        expect(fskv.get("key2"), nil)
    )lua",
        Helpers);
}

} // namespace
