/*
 * Gives each test a fresh Lua state with the json library and two script helpers, and turns a
 * script's results into one string to compare. SetUp resets the fakes before anything runs.
 * TearDown closes the state first and counts heap blocks after, so blocks released by closing are
 * not taken for leaks.
 */
#include "json_harness.h"

#include "vexo_json.h"
#include "zbuff_fakes.h"

namespace {
// same(a, b): deep equality that also tells integers from floats.
const char *kHelpers = R"(
function same(a, b)
  if type(a) ~= type(b) then return false end
  if type(a) == 'number' then return math.type(a) == math.type(b) and a == b end
  if type(a) ~= 'table' then return a == b end
  for k, v in pairs(a) do if not same(v, b[k]) then return false end end
  for k in pairs(b) do if a[k] == nil then return false end end
  return true
end
function hex(s) return (s:gsub('.', function(c) return string.format('%02X', c:byte()) end)) end
)";
} // namespace

void JsonTest::SetUp() {
    fakes::fail_alloc(false);
    fakes::log_lines().clear();
    L = luaL_newstate();
    luaL_openlibs(L);
    luaL_requiref(L, "json", luaopen_json, 1);
    lua_pop(L, 1);
    ASSERT_EQ(luaL_dostring(L, kHelpers), LUA_OK);
}

void JsonTest::TearDown() {
    if (L) lua_close(L);
    fakes::fail_alloc(false);
    EXPECT_EQ(fakes::live_blocks(), 0u) << "heap blocks leaked";
}

std::string JsonTest::run(const std::string &code) {
    int base = lua_gettop(L);
    if (luaL_loadstring(L, code.c_str()) != LUA_OK || lua_pcall(L, 0, LUA_MULTRET, 0) != LUA_OK) {
        std::string err = lua_tostring(L, -1);
        lua_settop(L, base);
        return "error: " + err;
    }
    std::string out;
    // luaL_tolstring pushes its text on top, and the pop must come before lua_gettop is read
    // again, or the converted texts would count as further results.
    for (int i = base + 1; i <= lua_gettop(L); i++) {
        if (i > base + 1) out += ",";
        size_t len;
        const char *s = luaL_tolstring(L, i, &len);
        out.append(s, len);
        lua_pop(L, 1);
    }
    lua_settop(L, base);
    return out;
}
