// A booted virtual board with its time base, and an interpreter with the
// libraries a case names opened as globals; what the runtime logs is captured.
#pragma once

#include <string>

#include "chip_fixture.h"
#include "core_tick.h"
#include "lua.hpp"
#include <initializer_list>

// Every line the runtime logged (chiplibs_log.cpp).
extern std::string g_log;

extern "C" int vexo_luaopen_os(lua_State *L);

// A library opened as the global `name`.
struct Lib {
    const char *name;
    lua_CFunction open;
};

class LibTest : public ChipTest {
  protected:
    void TearDown() override {
        if (L_) lua_close(L_);
        L_ = nullptr;
        ChipTest::TearDown();
    }

    // Boots the board (also inside a child boot) and opens the libraries.
    lua_State *Start(std::initializer_list<Lib> libs) {
        Boot();
        SystemCoreClockUpdate();
        CoreTick_Init();
        g_log.clear();
        if (L_) lua_close(L_);
        L_ = luaL_newstate();
        luaL_openlibs(L_);
        for (const auto &l : libs) {
            // Called directly: requiref would keep the standard os library.
            lua_pushcfunction(L_, l.open);
            lua_call(L_, 0, 1);
            lua_setglobal(L_, l.name);
        }
        return L_;
    }

    // Runs a chunk; its results as one string, joined by ",", nil shown as
    // "nil"; "error: ..." when it raised.
    std::string Run(const char *code) {
        lua_settop(L_, 0);
        if (luaL_loadstring(L_, code) != LUA_OK || lua_pcall(L_, 0, LUA_MULTRET, 0) != LUA_OK) {
            std::string e = std::string("error: ") + lua_tostring(L_, -1);
            lua_settop(L_, 0);
            return e;
        }
        std::string out;
        for (int i = 1; i <= lua_gettop(L_); i++) {
            if (i > 1) out += ",";
            size_t len = 0;
            const char *s = luaL_tolstring(L_, i, &len);
            out.append(s, len);
            lua_pop(L_, 1);
        }
        lua_settop(L_, 0);
        return out;
    }

    lua_State *L_ = nullptr;
};
