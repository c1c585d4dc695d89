// Bounded fuzz runs of the pack library against the interpreter's own
// string.pack/string.unpack: random formats (letters, counts, byte order,
// separators, now and then a wrong letter) over random data and random start
// positions, and random values packed and read back. Fixed seeds, ASan on.
#include <string.h>

#include <random>
#include <string>

#include "script_case.h"

// Runs pack.unpack and pack.pack beside a Lua oracle in one interpreter and compares what they
// give. A test first loads kOracle, which defines the global comparison functions, then builds a
// format and arguments from a fixed-seed generator, calls same_unpack or same_pack through
// lua_pcall and reads back a verdict string. "ok", "bad" and "refused" are agreed outcomes of
// unpacking, and packing has "ok" alone. Other text describes a mismatch, which is reported with
// its format and ends the loop.
extern "C" int luaopen_pack(lua_State *L);

namespace {

class PackFuzz : public ScriptCase {
  protected:
    // The oracle reaches the library under test through the global `pack`.
    PackFuzz() : ScriptCase("pack", luaopen_pack) {}
};

// ref_unpack(data, fmt, start) reads fmt item by item with string.unpack and
// stops at the first item that does not fit, as pack.unpack does; it returns
// "refused" for a start outside the data and else "bad:<letter>" for a wrong
// letter.
// same_unpack compares pack.unpack with it; same_pack does likewise for packing.
const char *kOracle = R"(
local map = {b='B', c='b', h='i2', H='I2', i='i4', l='i4', I='I4', L='I4', f='f', n='f', d='d',
             z='z', p='s1', P='s2', a='s4'}
local function items(fmt)
  local out, i = {}, 1
  while i <= #fmt do
    local c = fmt:sub(i, i)
    i = i + 1
    if c ~= ' ' and c ~= ',' then
      local digits = fmt:match('^%d+', i)
      if digits then i = i + #digits end
      out[#out + 1] = {c, digits and math.tointeger(tonumber(digits)) or 1, digits ~= nil}
    end
  end
  return out
end
function ref_unpack(data, fmt, start)
  if start < 1 or start > #data + 1 then return 'refused' end
  local list = items(fmt)
  for _, it in ipairs(list) do
    local c = it[1]
    if not (map[c] or c == 'A' or c == '<' or c == '=' or c == '>') then return 'bad:' .. c end
  end
  local pos, vals, order = start, {}, '<'
  for _, it in ipairs(list) do
    local c, count, counted = it[1], it[2], it[3]
    if c == '<' or c == '=' or c == '>' then
      order = c == '>' and '>' or '<'
    else
      local code, reps = map[c], count
      if c == 'A' then code, reps = 'c' .. (counted and count or 1), 1 end
      for _ = 1, reps do
        local ok, v, nxt = pcall(string.unpack, order .. code, data, pos)
        -- 5.3's string.unpack lets z run into the string's hidden terminator.
        if c == 'z' and not data:find('\0', pos, true) then ok = false end
        if not ok then return pos, vals end
        vals[#vals + 1] = v
        pos = nxt
      end
    end
  end
  return pos, vals
end
local function same_values(a, b, n)
  for k = 1, n do
    local x, y = a[k], b[k]
    if math.type(x) ~= math.type(y) or (x ~= y and not (x ~= x and y ~= y)) then
      return false, k
    end
  end
  return true
end
function same_unpack(data, fmt, start)
  local rpos, rvals = ref_unpack(data, fmt, start)
  local got = table.pack(pcall(pack.unpack, data, fmt, start))
  if rpos == 'refused' then
    if got[1] and got.n == 2 and got[2] == nil then return 'refused' end
    return 'start outside the data not refused'
  end
  if type(rpos) == 'string' then
    if not got[1] and tostring(got[2]):find("bad code `" .. rpos:sub(5) .. "'", 1, true) then return 'bad' end
    return 'expected ' .. rpos .. ', got ' .. tostring(got[2])
  end
  if not got[1] then return 'raised ' .. tostring(got[2]) end
  if math.type(got[2]) ~= 'float' or got[2] ~= rpos then
    return 'position ' .. tostring(got[2]) .. ' instead of ' .. rpos
  end
  if got.n - 2 ~= #rvals then return (got.n - 2) .. ' values instead of ' .. #rvals end
  local vals = table.move(got, 3, got.n, 1, {})
  local ok, k = same_values(vals, rvals, #rvals)
  if not ok then return 'value ' .. k .. ': ' .. tostring(vals[k]) .. ' instead of ' .. tostring(rvals[k]) end
  return 'ok'
end
-- The value string.pack takes for what pack.pack truncates.
local function wrap(v, bits, signed)
  v = v & ((1 << bits) - 1)
  if signed and v >= 1 << (bits - 1) then v = v - (1 << bits) end
  return v
end
local norm = {b=function(v) return wrap(v, 8) end, c=function(v) return wrap(v, 8, true) end,
              h=function(v) return wrap(v, 16, true) end, H=function(v) return wrap(v, 16) end,
              i=function(v) return wrap(v, 32, true) end, I=function(v) return wrap(v, 32) end}
norm.l, norm.L = norm.i, norm.I
function same_pack(fmt, ...)
  local args = {...}
  local got = pack.pack(fmt, ...)
  local want, order, k = {}, '<', 1
  for _, it in ipairs(items(fmt)) do
    local c, count = it[1], it[2]
    if c == '<' or c == '=' or c == '>' then
      order = c == '>' and '>' or '<'
    else
      for _ = 1, count do
        local v = args[k]
        k = k + 1
        if c == 'A' then
          want[#want + 1] = v
        else
          want[#want + 1] = string.pack(order .. map[c], norm[c] and norm[c](v) or v)
        end
      end
    end
  end
  want = table.concat(want)
  if got ~= want then return 'packed ' .. #got .. ' bytes unlike string.pack' end
  -- And back: A reads as many bytes as it was given.
  local back = fmt:gsub('A%d*', function() return '' end)
  if back == fmt then
    local vals = table.pack(pack.unpack(got, fmt))
    if vals[1] ~= #got + 1 then return 'read back to ' .. tostring(vals[1]) end
    if vals.n - 1 ~= k - 1 then return 'read back ' .. (vals.n - 1) .. ' values' end
  end
  return 'ok'
end
)";

// These are the keys of the oracle's map plus A and the byte order marks, so a format made of them
// alone does not get a "bad:" verdict from ref_unpack. A letter added to the library needs an
// entry here and in the map.
const char kLetters[] = "bchHilILfndzpPaA<=>";
// The digit 0 is wrong only where a letter is expected: at the start or after a separator. Right
// after a letter or its count it is read as part of the count, so "b3" can become "b03" and stay
// valid. The test therefore goes by the verdict, not by whether a wrong letter was asked for.
const char kWrong[] = "xqQsj?0\x01\xff";

// Builds one to eight items, each a letter with an optional separator before it and an optional
// count after it. Digits directly follow their letter, because the parser takes a count only
// there.
std::string random_format(std::mt19937 &rng, bool wrong_letter) {
    std::string fmt;
    int n = 1 + rng() % 8;
    for (int i = 0; i < n; i++) {
        if (rng() % 6 == 0) fmt += (rng() % 2) ? ' ' : ',';
        fmt += kLetters[rng() % (sizeof kLetters - 1)];
        switch (rng() % 6) {
        case 0:
            // Small counts include 0, for which the oracle reads no value at all, except that A0
            // still reads one empty string.
            fmt += std::to_string(rng() % 4);
            break;
        case 1:
            fmt += std::to_string(rng() % 40);
            break;
        case 2:
            // Rare counts of up to 99,999 ask for far more than the data holds, so unpacking has
            // to stop at the first item that does not fit.
            if (rng() % 8 == 0) fmt += std::to_string(rng() % 100000);
            break;
        default:
            break;
        }
    }
    // The extra 1 lets the letter land after the last character too; the size less one keeps the
    // terminator of kWrong out of the choice.
    if (wrong_letter) fmt.insert(rng() % (fmt.size() + 1), 1, kWrong[rng() % (sizeof kWrong - 1)]);
    return fmt;
}

// Data full of small lengths and zero bytes, so prefixed and zero-ended
// strings both fit and run out.
std::string random_data(std::mt19937 &rng) {
    // Lengths run from 0 to 63, so empty data is covered as well.
    std::string d(rng() % 64, '\0');
    for (char &c : d) {
        unsigned r = rng() % 8;
        // Of eight draws two give a zero, three a value from 0 to 5 and three a random byte. A
        // length byte such as 3 then often has its three bytes behind it, while one such as 200
        // runs out.
        c = static_cast<char>(r < 2 ? 0 : r < 5 ? rng() % 6 : rng());
    }
    return d;
}

// Reads the same random data with both implementations and counts the agreed outcomes.
TEST_F(PackFuzz, UnpackReadsAsStringUnpack) {
    ASSERT_EQ(luaL_dostring(L, kOracle), LUA_OK) << lua_tostring(L, -1);
    std::mt19937 rng(20261223);
    int ok = 0, bad = 0, refused = 0;
    for (int i = 0; i < 8000; i++) {
        std::string fmt = random_format(rng, rng() % 10 == 0);
        std::string data = random_data(rng);
        // Three quarters of the starts are 1. The rest run from -1 to size + 2: for 10 bytes that
        // is -1 to 12, of which -1, 0 and 12 lie outside the accepted range of 1 to 11.
        long start = rng() % 4 ? 1 : static_cast<long>(rng() % (data.size() + 4)) - 1;
        lua_getglobal(L, "same_unpack");
        lua_pushlstring(L, data.data(), data.size());
        lua_pushlstring(L, fmt.data(), fmt.size());
        lua_pushinteger(L, start);
        ASSERT_EQ(lua_pcall(L, 3, 1, 0), LUA_OK) << lua_tostring(L, -1);
        // The verdict is copied before the pop, since Lua may collect the string once it is off
        // the stack.
        std::string r = lua_tostring(L, -1);
        lua_pop(L, 1);
        if (r == "ok") {
            ok++;
        } else if (r == "bad") {
            bad++;
        } else if (r == "refused") {
            refused++;
        } else {
            // The data may hold zeros and unprintable bytes, so it is shown as two hex digits a
            // byte.
            std::string hex;
            for (unsigned char ch : data)
                hex += "0123456789ABCDEF"[ch >> 4], hex += "0123456789ABCDEF"[ch & 15];
            ADD_FAILURE() << r << " for format '" << fmt << "' at " << start << " over " << hex;
            break;
        }
    }
    // Without these minimums a change to the generators could leave an outcome nearly untested and
    // still pass. A bad start is refused before the letters are looked at, so such a case counts
    // as refused even with a wrong letter.
    EXPECT_GT(ok, 5000);
    EXPECT_GT(bad, 300);
    EXPECT_GT(refused, 50);
}

// Packs random values with both implementations. For formats without A, same_pack also unpacks the
// result and checks the end position and the number of values.
TEST_F(PackFuzz, PackWritesAsStringPack) {
    ASSERT_EQ(luaL_dostring(L, kOracle), LUA_OK) << lua_tostring(L, -1);
    // The 64-bit generator fills whole Lua integers, including the high bits that packing drops.
    std::mt19937_64 rng(20261224);
    const char letters[] = "bchHilILfndzpPaA<>";
    for (int i = 0; i < 4000; i++) {
        std::string fmt;
        lua_getglobal(L, "same_pack");
        // The format is complete only after the values are pushed, yet it must be the first
        // argument, so nil holds its slot.
        lua_pushnil(L); // the format, set below
        int values = 0;
        int n = 1 + static_cast<int>(rng() % 6);
        for (int k = 0; k < n; k++) {
            char c = letters[rng() % (sizeof letters - 1)];
            unsigned count = rng() % 3 ? 1 : static_cast<unsigned>(rng() % 4);
            fmt += c;
            // A count of 1 is written out now and then, so "b" and "b1" are both tried. A count of
            // 0 must be written, as no values are pushed for it.
            if (count != 1 || rng() % 4 == 0) fmt += std::to_string(count);
            // Order marks take no value, and the oracle ignores a count behind them.
            if (c == '<' || c == '>') continue;
            for (unsigned r = 0; r < count; r++, values++) {
                // Six items of up to three values make 18, on top of the function and the
                // placeholder, so stack room is requested before each push.
                ASSERT_TRUE(lua_checkstack(L, 1));
                if (c == 'f' || c == 'n' || c == 'd') {
                    // The numerator stays within one million, below 2^24, and dividing by 64 only
                    // shifts the exponent. The value therefore fits a float exactly, and the cast
                    // below loses nothing.
                    double v = static_cast<double>(static_cast<int64_t>(rng() % 2000001) - 1000000) / 64;
                    lua_pushnumber(L, c == 'd' ? v : static_cast<float>(v));
                } else if (strchr("zpPaA", c)) {
                    std::string s(rng() % (c == 'p' ? 300 : 40), 'v');
                    // The p letter has a one-byte length and string.pack raises an error above
                    // 255. Drawn lengths of 256 to 299 are cut to 255, which also exercises that
                    // edge often.
                    if (c == 'p' && s.size() > 255) s.resize(255);
                    // Bytes for z run from 1 to 255, because string.pack rejects a zero inside a
                    // zero-terminated string.
                    for (char &ch : s)
                        ch = static_cast<char>(c == 'z' ? 1 + rng() % 255 : rng());
                    lua_pushlstring(L, s.data(), s.size());
                } else {
                    // Any 64-bit integer: pack keeps the letter's low bits.
                    lua_pushinteger(L, static_cast<lua_Integer>(rng() >> (rng() % 64)));
                }
            }
        }
        lua_pushlstring(L, fmt.data(), fmt.size());
        // With three values the stack ends in nil, v1, v2, v3, format, so the placeholder is at
        // -5, which is -values - 2. The replace also pops the extra copy of the format.
        lua_replace(L, -values - 2);
        ASSERT_EQ(lua_pcall(L, values + 1, 1, 0), LUA_OK) << lua_tostring(L, -1) << " for " << fmt;
        std::string r = lua_tostring(L, -1);
        lua_pop(L, 1);
        if (r != "ok") {
            ADD_FAILURE() << r << " for format '" << fmt << "'";
            break;
        }
    }
}

} // namespace
