// The pm library: sleep permission and the deep-sleep timer act; the rest
// of the common power interface answers with fixed results on this board.
#include "rotable2.h"
#include "vexo_pm.h"
#include "vexo_rtos.h"

namespace {

// Answers true whatever mode was passed, since nothing from vexo_pm_request is looked at; a
// non-integer argument raises a Lua error before the call.
int l_pm_request(lua_State *L) {
    vexo_pm_request(static_cast<int>(luaL_checkinteger(L, 1)));
    lua_pushboolean(L, 1);
    return 1;
}

// Unlike request, this hands the number from vexo_pm_force straight back to the script.
int l_pm_force(lua_State *L) {
    lua_pushinteger(L, vexo_pm_force(static_cast<int>(luaL_checkinteger(L, 1))));
    return 1;
}

// pm.dtimerStart(id, ms): only timer 0, in whole seconds.
int l_pm_dtimer_start(lua_State *L) {
    int id = static_cast<int>(luaL_checkinteger(L, 1));
    uint32_t timeout = static_cast<uint32_t>(luaL_checkinteger(L, 2));
    // The C call reports success as 0, so the comparison turns it into true for the script; any
    // other code becomes false.
    lua_pushboolean(L, vexo_pm_dtimer_start(id, timeout) == 0);
    return 1;
}

int l_pm_dtimer_stop(lua_State *L) {
    vexo_pm_dtimer_stop(static_cast<int>(luaL_checkinteger(L, 1)));
    return 0;
}

// The answer is the fixed pair true, -1 for every id; the argument must still be an integer, or
// luaL_checkinteger raises.
int l_pm_dtimer_check(lua_State *L) {
    vexo_pm_dtimer_check(static_cast<int>(luaL_checkinteger(L, 1)));
    lua_pushboolean(L, 1);
    lua_pushinteger(L, -1);
    return 2;
}

// The script gets a new empty table each time; count is only there to be passed and does not shape
// the result.
int l_pm_dtimer_list(lua_State *L) {
    size_t count = 0;
    vexo_pm_dtimer_list(&count, nullptr);
    lua_createtable(L, 0, 0);
    return 1;
}

int l_pm_dtimer_wakeup_id(lua_State *L) {
    // Starts at -1 so that a call which writes nothing gives the script -1 rather than 0, which is
    // a valid timer id.
    int id = -1;
    vexo_pm_dtimer_wakeup_id(&id);
    lua_pushinteger(L, id);
    return 1;
}

// Only the second result carries information; the first is a constant true.
int l_pm_check(lua_State *L) {
    lua_pushboolean(L, 1);
    lua_pushinteger(L, vexo_pm_check());
    return 2;
}

// The order of the three pushes is the order of the script's results. The first two stay 0 if
// vexo_pm_last_state leaves them unwritten.
int l_pm_last_reason(lua_State *L) {
    int last = 0, rtc_or_pad = 0;
    vexo_pm_last_state(&last, &rtc_or_pad);
    lua_pushinteger(L, last);
    lua_pushinteger(L, rtc_or_pad);
    lua_pushinteger(L, vexo_pm_get_poweron_reason());
    return 3;
}

int l_pm_shutdown(lua_State *) {
    vexo_pm_poweroff();
    return 0;
}

// pm.reboot(code = 0): as rtos.reboot, does not return.
int l_pm_reboot(lua_State *L) {
    (void)luaL_optinteger(L, 1, 0);
    // No return follows in this int function, so this call must never come back.
    vexo_os_reboot();
}

// Reads a switch argument as 0 or 1: booleans as they are, integers by comparison with zero,
// missing or nil as 0; other types raise. Comparing before the cast matters: 256 gives 1, while
// narrowing it first would give 0.
uint8_t prvOnOff(lua_State *L, int idx) {
    return lua_isboolean(L, idx) ? static_cast<uint8_t>(lua_toboolean(L, idx))
                                 : static_cast<uint8_t>(luaL_optinteger(L, idx, 0) != 0);
}

int l_pm_power(lua_State *L) {
    int id = static_cast<int>(luaL_checkinteger(L, 1));
    lua_pushboolean(L, vexo_pm_power_ctrl(id, prvOnOff(L, 2)) == 0);
    return 1;
}

int l_pm_io_vol(lua_State *L) {
    // A missing or nil id selects all GPIOs, so pm.ioVol(nil, true) is valid.
    int id = static_cast<int>(luaL_optinteger(L, 1, VEXO_PM_IOVOLT_ALL_GPIO));
    lua_pushboolean(L, vexo_pm_iovolt_ctrl(id, prvOnOff(L, 2)) == 0);
    return 1;
}

// pm.wakeupPin(pin | {pins}, [level = 0]): true, though no pin is armed here.
int l_pm_wakeup_pin(lua_State *L) {
    // Read before the branch, so a bad level raises before any pin is passed on.
    int level = static_cast<int>(luaL_optinteger(L, 2, 0));
    if (lua_istable(L, 1)) {
        lua_Integer n = luaL_len(L, 1);
        for (lua_Integer i = 1; i <= n; i++) {
            lua_geti(L, 1, i);
            // A bad element raises here, after the pins before it have already been passed on.
            vexo_pm_wakeup_pin(static_cast<int>(luaL_checkinteger(L, -1)), level);
            // Keeps the stack level across iterations; without it a long table would overflow the
            // Lua stack.
            lua_pop(L, 1);
        }
    } else {
        vexo_pm_wakeup_pin(static_cast<int>(luaL_checkinteger(L, 1)), level);
    }
    lua_pushboolean(L, 1);
    return 1;
}

// The strings are what scripts use, so changing one changes the script interface. The entry with
// the null name closes the list and must stay last.
const rotable_Reg_t reg_pm[] = {
    {"request", ROREG_FUNC(l_pm_request)},
    {"force", ROREG_FUNC(l_pm_force)},
    {"dtimerStart", ROREG_FUNC(l_pm_dtimer_start)},
    {"dtimerStop", ROREG_FUNC(l_pm_dtimer_stop)},
    {"dtimerCheck", ROREG_FUNC(l_pm_dtimer_check)},
    {"dtimerList", ROREG_FUNC(l_pm_dtimer_list)},
    {"dtimerWkId", ROREG_FUNC(l_pm_dtimer_wakeup_id)},
    {"check", ROREG_FUNC(l_pm_check)},
    {"lastReson", ROREG_FUNC(l_pm_last_reason)},
    {"shutdown", ROREG_FUNC(l_pm_shutdown)},
    {"reboot", ROREG_FUNC(l_pm_reboot)},
    {"power", ROREG_FUNC(l_pm_power)},
    {"ioVol", ROREG_FUNC(l_pm_io_vol)},
    {"wakeupPin", ROREG_FUNC(l_pm_wakeup_pin)},
    {"NONE", ROREG_INT(VEXO_PM_SLEEP_MODE_NONE)},
    {"IDLE", ROREG_INT(VEXO_PM_SLEEP_MODE_IDLE)},
    {"LIGHT", ROREG_INT(VEXO_PM_SLEEP_MODE_LIGHT)},
    {"DEEP", ROREG_INT(VEXO_PM_SLEEP_MODE_DEEP)},
    {"HIB", ROREG_INT(VEXO_PM_SLEEP_MODE_STANDBY)},
    {"USB", ROREG_INT(VEXO_PM_POWER_USB)},
    {"GPS", ROREG_INT(VEXO_PM_POWER_GPS)},
    {"GPS_ANT", ROREG_INT(VEXO_PM_POWER_GPS_ANT)},
    {"CAMERA", ROREG_INT(VEXO_PM_POWER_CAMERA)},
    {"DAC_EN", ROREG_INT(VEXO_PM_POWER_DAC_EN_PIN)},
    {"PWK_MODE", ROREG_INT(VEXO_PM_POWER_POWERKEY_MODE)},
    {"WORK_MODE", ROREG_INT(VEXO_PM_POWER_WORK_MODE)},
    {"LDO_CTL", ROREG_INT(VEXO_PM_POWER_LDO_CTL_PIN)},
    {"IOVOL_ALL_GPIO", ROREG_INT(VEXO_PM_IOVOLT_ALL_GPIO)},
    {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" int luaopen_pm(lua_State *L) {
    vexo_newlib2(L, reg_pm);
    return 1;
}
