// Library objects: lookups of every entry type, the "__index" fallback,
// iteration, length, the hidden metatable and read-only behaviour, also once
// the names looked up are kept in the library's lookup table.
#include <stdlib.h>

#include <string>

#include "lua_fixture.h"
#include "rotable2.h"

namespace {

// Called from scripts as lib.fn(), it proves that a function entry comes back as a callable value:
// the tests expect 42.
int l_answer(lua_State *L) {
    lua_pushinteger(L, 42);
    return 1;
}

// Fallback of a library: every name it does not hold.
int l_fallback(lua_State *L) {
    // The key is argument 1 here, not the library object, so fb[5] yields "fb:number:5".
    // luaL_tolstring leaves its converted text on the stack as well, but the formatted string is
    // pushed last, and returning 1 hands back just that.
    lua_pushfstring(L, "fb:%s:%s", luaL_typename(L, 1), luaL_tolstring(L, 1, nullptr));
    return 1;
}

// Only the address matters. The "ptr" entry and push_marker both use it, so a script can compare
// lib.ptr with marker() as light userdata.
char marker;

// The order is part of the tests: index 4 must stay "int" and index 5 "odd", whose type 99 matches
// no value type and therefore reads as nil. The second "str" checks that the first of two equal
// names wins, and the entry with the null name ends the array.
const rotable_Reg_t reg_test[] = {
    {"ptr", ROREG_PTR(&marker)}, {"num", ROREG_FLOAT(1.5)},
    {"str", ROREG_STR("text")},  {"fn", ROREG_FUNC(l_answer)},
    {"int", ROREG_INT(-7)},      {"odd", {99, {.intvalue = 1}}},
    {"1", ROREG_INT(100)},       {"str", ROREG_STR("second of the same name")},
    {nullptr, ROREG_INT(0)},
};

// A fallback whose answer changes with every call.
int l_counting_fallback(lua_State *L) {
    // The count outlives each call, so two lookups of the same unknown name differ by one unless
    // the first answer was kept.
    static int calls;
    lua_pushinteger(L, ++calls);
    return 1;
}

const rotable_Reg_t reg_counting[] = {
    {"__index", ROREG_FUNC(l_counting_fallback)},
    {nullptr, ROREG_INT(0)},
};

const rotable_Reg_t reg_fallback[] = {
    {"__index", ROREG_FUNC(l_fallback)},
    {"known", ROREG_INT(1)},
    {nullptr, ROREG_INT(0)},
};

int push_marker(lua_State *L) {
    lua_pushlightuserdata(L, &marker);
    return 1;
}

class Rotable : public LuaTest {
  protected:
    // The base SetUp must run first because it creates L. vexo_newlib2 leaves the new object on
    // the stack and lua_setglobal pops it, so each test starts with an empty stack, which the
    // lua_gettop check in the lookup test depends on.
    void SetUp() override {
        LuaTest::SetUp();
        vexo_newlib2(L, reg_test);
        lua_setglobal(L, "lib");
        vexo_newlib2(L, reg_fallback);
        lua_setglobal(L, "fb");
        vexo_newlib2(L, reg_counting);
        lua_setglobal(L, "counting");
        lua_register(L, "marker", push_marker);
    }
};

// Number keys are compared by their text: 1 becomes "1" and finds the entry, while 1.0 becomes
// "1.0" and finds nothing. Tables and booleans as keys give nil instead of an error.
TEST_F(Rotable, LookupsPushEachTypeAndNilForTheRest) {
    EXPECT_EQ(run(R"(
        assert(lib.ptr == marker() and type(lib.ptr) == "userdata")
        assert(lib.num == 1.5 and math.type(lib.num) == "float")
        assert(lib.str == "text") -- the first of two equal names
        assert(lib.fn() == 42)
        assert(lib.int == -7 and math.type(lib.int) == "integer")
        assert(lib.odd == nil)
        assert(lib[1] == 100 and lib["1"] == 100 and lib[1.0] == nil)
        assert(lib.missing == nil and lib[{}] == nil and lib[true] == nil)
        assert(#lib == 0 and type(lib) == "userdata")
        assert(getmetatable(lib) == false)
        assert(not pcall(setmetatable, lib, {}))
    )"),
              "");
    // The return value is the number of values pushed. The unknown type 99 gives 0 and leaves the
    // stack empty, and the integer entry gives 1 with -7 on top.
    EXPECT_EQ(rotable_push_rovalue(L, &reg_test[5]), 0);
    EXPECT_EQ(lua_gettop(L), 0);
    EXPECT_EQ(rotable_push_rovalue(L, &reg_test[4]), 1);
    EXPECT_EQ(lua_tointeger(L, -1), -7);
}

TEST_F(Rotable, AssignmentRaises) {
    std::string err = run("lib.str = 'changed'");
    // the interpreter's own error, naming the type by the metatable's __name
    EXPECT_NE(err.find("attempt to index a rotable value (global 'lib')"), std::string::npos) << err;
    // A name that is not in the array is refused like an existing one, and the next check shows
    // that neither failed assignment changed what a lookup returns.
    EXPECT_NE(run("lib.new = 1"), "");
    EXPECT_EQ(run("assert(lib.str == 'text' and lib.new == nil)"), "");
}

// The fallback sees the key with its own type, so 5 arrives as a number and true as a boolean.
// "__index" is also an ordinary entry that can be read by name, and lib, which has no such entry,
// gives nil for unknown names.
TEST_F(Rotable, FallbackAnswersUnknownNamesWithTheKey) {
    EXPECT_EQ(run(R"(
        assert(fb.known == 1)
        assert(fb.other == "fb:string:other", fb.other)
        assert(fb[5] == "fb:number:5", fb[5])
        assert(fb[true] == "fb:boolean:true", fb[true])
        assert(type(fb.__index) == "function")
        assert(lib.other == nil)
    )"),
              "");
}

// The entry "odd" is visited although its value is nil, since a generic for loop stops only at a
// nil key. Seven of the eight named entries appear: after "1" would come the second "str", and
// continuing by that name would lead back to the first.
TEST_F(Rotable, PairsVisitsEveryEntryInOrder) {
    EXPECT_EQ(run(R"(
        local seen = {}
        for k, v in pairs(lib) do seen[#seen + 1] = k .. "=" .. type(v) end
        -- "str" is in the array twice: pairs ends instead of starting over
        local want = "ptr=userdata num=number str=string fn=function int=number odd=nil 1=number"
        assert(table.concat(seen, " ") == want, table.concat(seen, " "))
        seen = {}
        for k in pairs(fb) do seen[#seen + 1] = k end
        assert(table.concat(seen, " ") == "__index known")
        -- the iterator by hand: a name not in the array ends the walk
        local iter, obj, first = pairs(lib)
        assert(first == nil and obj == lib)
        assert(iter(lib, "int") == "odd")
        assert(iter(lib, "nope") == nil and iter(lib, 3) == nil)
    )"),
              "");
}

TEST_F(Rotable, IteratorRejectsEverythingButLibraries) {
    // The registry keeps the metatable under its name, so it can be popped at once. Its __name
    // field is what the error message shows for the last case.
    luaL_newmetatable(L, "Widget");
    lua_pop(L, 1);
    EXPECT_EQ(run("iter = pairs(lib)"), "");
    struct {
        const char *arg;
        const char *got;
    } cases[] = {
        {"{}", "table"},
        {"marker()", "light userdata"},
        {"'x'", "string"},
        {"widget", "Widget"},
    };
    // A full userdata with a foreign metatable checks that the iterator looks at which metatable
    // the object has, not merely at its being userdata.
    lua_newuserdata(L, 8);
    luaL_setmetatable(L, "Widget");
    lua_setglobal(L, "widget");
    for (const auto &c : cases) {
        // Level 0 rethrows the message without a position, so it can be compared whole. Had the
        // iterator accepted the argument, the assert would fail and its different text would break
        // the comparison.
        std::string code =
            std::string("local ok, err = pcall(iter, ") + c.arg + ") assert(not ok) error(err, 0)";
        std::string err = run(code.c_str());
        EXPECT_EQ(err,
                  std::string("bad argument #1 to '__pairs iterator' (rotable expected, got ") + c.got + ")");
    }
}

// Names already asked for are answered by the library's lookup table: no
// function runs for them (the call hook sees none), and what a lookup means
// stays as it was.
TEST_F(Rotable, RepeatedLookupsRunNoFunctionAndKeepTheirMeaning) {
    // The hook also counts the call of f and the closing debug.sethook call. The empty loop
    // measures that fixed share, so equal counts mean that 50 rounds of lookups added no calls.
    EXPECT_EQ(run(R"(
        local function calls(f)
          local n = 0
          debug.sethook(function() n = n + 1 end, "c")
          f()
          debug.sethook()
          return n
        end
        local function lookups() for i = 1, 50 do local a, b, c = lib.str, lib.fn, ("x").upper end end
        lookups() -- the first lookups search the arrays
        local none = calls(function() for i = 1, 50 do local a, b, c = i, i, i end end)
        local n = calls(lookups)
        assert(n == none, n .. " calls for lookups against " .. none)

        -- the first of two equal names, also when asked for again
        assert(lib.str == "text" and lib.str == "text")
        -- number keys are looked up by their text every time
        assert(lib[1] == 100 and lib[1.0] == nil and lib[1] == 100)
        -- a key holding a zero byte names nothing
        assert(lib["str\0"] == nil and lib.str == "text")
        -- the fallback answers every time, nothing of it is kept
        local a, b = counting.x, counting.x
        assert(math.type(a) == "integer" and b == a + 1, tostring(a) .. " " .. tostring(b))
        -- still read-only, still hidden, still iterated from the array in order
        assert(not pcall(function() lib.str = "changed" end) and lib.str == "text")
        assert(getmetatable(lib) == false and #lib == 0)
        local seen = {}
        for k in pairs(lib) do seen[#seen + 1] = k end
        assert(table.concat(seen, " ") == "ptr num str fn int odd 1", table.concat(seen, " "))
        seen = {}
        for k in pairs(getmetatable("").__index) do seen[#seen + 1] = k end
        assert(seen[1] == "byte" and seen[#seen] == "trim", seen[1] .. " " .. seen[#seen])
    )"),
              "");
}

// Without memory for the lookup table, a library still answers from its array.
TEST(RotableMemory, LookupsWorkWhenTheLookupTableCannotBeMade) {
    // Static storage lets the lambda read the flag without a capture, which it needs to convert to
    // the plain function pointer lua_newstate takes.
    static bool refuse;
    lua_State *S = lua_newstate(
        [](void *, void *p, size_t old, size_t n) -> void * {
            // Lua frees a block by asking for size 0. For a new block p is null and old holds an
            // object type, not a size, so that case is tested separately from growth.
            if (n == 0) {
                free(p);
                return nullptr;
            }
            // Lua needs shrinking to succeed.
            return refuse && (p == nullptr || n > old) ? nullptr : realloc(p, n);
        },
        nullptr);
    ASSERT_NE(S, nullptr);
    vexo_open_stdlibs(S);
    // All three share one array but play different parts: warm is used while memory is available,
    // lib while it is refused, and fresh is never looked up, so it keeps its initial metatable for
    // comparison.
    for (const char *name : {"lib", "warm", "fresh"}) {
        vexo_newlib2(S, reg_test);
        lua_setglobal(S, name);
    }
    // The same calls once on another object, so the interpreter's own call
    // records and stack exist before the memory runs out (no collection
    // gives them back meanwhile).
    lua_gc(S, LUA_GCSTOP, 0);
    const char *chunks[] = {"local a, b = warm.int, warm.str; return a, b, warm.int",
                            "local a, b = lib.int, lib.str; return a, b, lib.int"};
    for (const char *code : chunks) {
        // Compiling allocates, so the chunk is loaded before refusal is switched on. Only the
        // second chunk, the one using lib, runs without memory.
        ASSERT_EQ(luaL_loadstring(S, code), LUA_OK);
        refuse = code == chunks[1];
        ASSERT_EQ(lua_pcall(S, 0, 3, 0), LUA_OK) << lua_tostring(S, -1);
        refuse = false;
        // The results from warm are dropped, while the three from lib stay for the checks after
        // the loop.
        if (code == chunks[0]) lua_settop(S, 0);
    }
    EXPECT_EQ(lua_tointeger(S, -3), -7);
    EXPECT_STREQ(lua_tostring(S, -2), "text");
    EXPECT_EQ(lua_tointeger(S, -1), -7);
    lua_settop(S, 0);
    // The first assert must come before the new lookups. While lib still has the same metatable as
    // fresh, no table of its own exists; the lookups that follow can make one, and then the two
    // differ. debug.getmetatable is needed because getmetatable shows only false.
    const char *after = "local shared = debug.getmetatable(fresh)\n"
                        "assert(debug.getmetatable(lib) == shared, 'no lookup table was made')\n"
                        "assert(lib.int == -7 and lib.fn() == 42)\n"
                        "assert(debug.getmetatable(lib) ~= shared, 'made once there is memory')";
    EXPECT_EQ(luaL_dostring(S, after), LUA_OK) << lua_tostring(S, -1);
    lua_close(S);
}

// The pushed closure becomes the __index of an ordinary table's metatable, so t, which is empty,
// answers from reg_test without a library object.
TEST_F(Rotable, NewidxClosureLooksUpTheSameArray) {
    lua_createtable(L, 0, 1);
    rotable2_newidx(L, reg_test);
    lua_setfield(L, -2, "__index");
    lua_setglobal(L, "mt");
    EXPECT_EQ(run(R"(
        local t = setmetatable({}, mt)
        assert(t.int == -7 and t.fn() == 42 and t.nothing == nil)
    )"),
              "");
}

} // namespace
