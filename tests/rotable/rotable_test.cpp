// Library objects: lookups of every entry type, the "__index" fallback,
// iteration, length, the hidden metatable and read-only behaviour.
#include <string>

#include "lua_fixture.h"
#include "rotable2.h"

namespace {

int l_answer(lua_State *L) {
    lua_pushinteger(L, 42);
    return 1;
}

// Fallback of a library: every name it does not hold.
int l_fallback(lua_State *L) {
    lua_pushfstring(L, "fb:%s:%s", luaL_typename(L, 1), luaL_tolstring(L, 1, nullptr));
    return 1;
}

char marker;

const rotable_Reg_t reg_test[] = {
    {"ptr", ROREG_PTR(&marker)}, {"num", ROREG_FLOAT(1.5)},
    {"str", ROREG_STR("text")},  {"fn", ROREG_FUNC(l_answer)},
    {"int", ROREG_INT(-7)},      {"odd", {99, {.intvalue = 1}}},
    {"1", ROREG_INT(100)},       {"str", ROREG_STR("second of the same name")},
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
    void SetUp() override {
        LuaTest::SetUp();
        vexo_newlib2(L, reg_test);
        lua_setglobal(L, "lib");
        vexo_newlib2(L, reg_fallback);
        lua_setglobal(L, "fb");
        lua_register(L, "marker", push_marker);
    }
};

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
    EXPECT_EQ(rotable_push_rovalue(L, &reg_test[5]), 0);
    EXPECT_EQ(lua_gettop(L), 0);
    EXPECT_EQ(rotable_push_rovalue(L, &reg_test[4]), 1);
    EXPECT_EQ(lua_tointeger(L, -1), -7);
}

TEST_F(Rotable, AssignmentRaises) {
    std::string err = run("lib.str = 'changed'");
    // the interpreter's own error, naming the type by the metatable's __name
    EXPECT_NE(err.find("attempt to index a rotable value (global 'lib')"), std::string::npos) << err;
    EXPECT_NE(run("lib.new = 1"), "");
    EXPECT_EQ(run("assert(lib.str == 'text' and lib.new == nil)"), "");
}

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
    lua_newuserdata(L, 8);
    luaL_setmetatable(L, "Widget");
    lua_setglobal(L, "widget");
    for (const auto &c : cases) {
        std::string code =
            std::string("local ok, err = pcall(iter, ") + c.arg + ") assert(not ok) error(err, 0)";
        std::string err = run(code.c_str());
        EXPECT_EQ(err,
                  std::string("bad argument #1 to '__pairs iterator' (rotable expected, got ") + c.got + ")");
    }
}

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
