// The gpio library in the script task of a fresh virtual board, with helpers
// the scripts call to act as the outside world on the pin net:
//   ext(pin, drive)          drive now ("high", "low", "up", "down", "off")
//   ext_at(ms, pin, drive)   the same ms of virtual time from now
//   level(pin)               the pin net's level (0 or 1)
//   changes(pin)             start recording the pin's level changes
//   changed()                the recorded levels as text ("101")
//   log_lines()              what the runtime logged so far
//   pullup(pin)              the GPIO block's pull-up enable of the pin
//   heap_used()              board heap in use
// and in Lua: run(ms) takes messages (so runs their handlers) for ms of
// virtual time; expect(what, got, want) collects mismatches, failures()
// returns them; recorder() gives a callback that notes "level@ms" since t0.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core_gpio.h"
#include "pinnet.h"
#include "test_rtos_fixture.h"

extern "C" int luaopen_gpio(lua_State *L);

namespace gpiolib_test {

using vx::sim::pins::Drive;

inline Drive ParseDrive(lua_State *L, int arg) {
    static const std::map<std::string, Drive> kDrives = {{"high", Drive::High},
                                                         {"low", Drive::Low},
                                                         {"up", Drive::PullUp},
                                                         {"down", Drive::PullDown},
                                                         {"off", Drive::Off}};
    auto it = kDrives.find(luaL_checkstring(L, arg));
    if (it == kDrives.end()) luaL_argerror(L, arg, "unknown drive");
    return it->second;
}

inline constexpr const char *kPrelude = R"(
function run(ms)
    local stop = now_ms() + ms
    while now_ms() < stop do rtos.receive(stop - now_ms()) end
end
local fails = {}
function expect(what, got, want)
    if got ~= want then
        fails[#fails + 1] = what .. ": got " .. tostring(got) .. ", want " .. tostring(want)
    end
end
function failures() return table.concat(fails, "\n") end
t0 = now_ms()
function recorder()
    local calls = {}
    local function cb(level) calls[#calls + 1] = level .. "@" .. (now_ms() - t0) end
    return cb, function() return table.concat(calls, " ") end
end
)";

class GpioLibTest : public ScriptTest {
  protected:
    void SetUp() override {
        ScriptTest::SetUp();
        GPIO_GlobalInit(nullptr); // as the board's bring-up does
        std::lock_guard g(vx::sim::board_lock());
        ext_ = vx::sim::pins::attach("test");
    }

    // Runs code (with the helpers above) in the script task; the script's
    // results are left for check.
    [[noreturn]] void RunGpio(const char *code, std::function<void(lua_State *, int)> check) {
        code_ = code;
        check_ = std::move(check);
        RunScript([](lua_State *L) {
            luaL_requiref(L, "gpio", luaopen_gpio, 1);
            lua_settop(L, 0);
            lua_register(L, "ext", Ext);
            lua_register(L, "ext_at", ExtAt);
            lua_register(L, "level", Level);
            lua_register(L, "changes", Changes);
            lua_register(L, "changed", Changed);
            lua_register(L, "log_lines", LogLines);
            lua_register(L, "pullup", PullUp);
            lua_register(L, "heap_used", HeapUsed);
            ASSERT_EQ(Exec(L, kPrelude), 0);
            int n = Exec(L, code_);
            if (n >= 0) check_(L, n);
        });
    }

    static int Ext(lua_State *L) {
        auto pin = static_cast<int>(luaL_checkinteger(L, 1));
        Drive d = ParseDrive(L, 2);
        std::lock_guard g(vx::sim::board_lock());
        vx::sim::pins::drive(ext_, pin, d);
        return 0;
    }
    static int ExtAt(lua_State *L) {
        auto ms = static_cast<vx::sim::Tick>(luaL_checkinteger(L, 1));
        auto pin = static_cast<int>(luaL_checkinteger(L, 2));
        Drive d = ParseDrive(L, 3);
        std::lock_guard g(vx::sim::board_lock());
        vx::sim::schedule(vx::sim::now() + ms * vx::sim::kTicksPerMs,
                          [pin, d] { vx::sim::pins::drive(ext_, pin, d); });
        return 0;
    }
    static int Level(lua_State *L) {
        auto pin = static_cast<int>(luaL_checkinteger(L, 1));
        std::lock_guard g(vx::sim::board_lock());
        lua_pushinteger(L, vx::sim::pins::level(pin) ? 1 : 0);
        return 1;
    }
    static int Changes(lua_State *L) {
        auto pin = static_cast<int>(luaL_checkinteger(L, 1));
        std::lock_guard g(vx::sim::board_lock());
        changes_.clear();
        if (watch_) vx::sim::pins::unwatch(watch_);
        watch_ = vx::sim::pins::watch(pin, [](int, bool level) { changes_ += level ? '1' : '0'; });
        return 0;
    }
    static int Changed(lua_State *L) {
        std::lock_guard g(vx::sim::board_lock());
        lua_pushstring(L, changes_.c_str());
        return 1;
    }
    // The GPIO block's pull-up enable of a pin.
    static int PullUp(lua_State *L) {
        auto pin = static_cast<uint32_t>(luaL_checkinteger(L, 1));
        luaL_argcheck(L, pin < HAL_GPIO_MAX, 1, "no such pin");
        GPIO_TypeDef *const ports[] = {GPIOA, GPIOB, GPIOC, GPIOD, GPIOE, GPIOF};
        uint32_t pue = ports[pin / 16]->PUE;
        lua_pushinteger(L, (pue >> (pin % 16)) & 1u);
        return 1;
    }
    static int HeapUsed(lua_State *L) {
        lua_pushinteger(L, BoardHeapUsed());
        return 1;
    }
    static int LogLines(lua_State *L) {
        lua_pushstring(L, g_log_lines.c_str());
        return 1;
    }

    static inline vx::sim::pins::Owner ext_ = -1;
    static inline std::string changes_;
    static inline vx::sim::pins::WatchId watch_ = 0;
    static inline const char *code_ = nullptr;
    static inline std::function<void(lua_State *, int)> check_;
};

} // namespace gpiolib_test
