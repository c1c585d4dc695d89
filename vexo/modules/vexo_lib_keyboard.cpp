// The keyboard library: the chip's key-matrix controller, each key event
// published to scripts as "KB_INC" (port, key code, state).
#include "rotable2.h"
#include "vexo_keyboard.h"
#include "vexo_msgbus.h"

namespace {

// Carries key events from the controller's callback to Lua. The callback packs port, key data and
// state into a message and queues it; the handler is given a Lua state, rebuilds the arguments and
// calls the global sys_pub, dropping the event if that is not a function. Init and deinit parse
// one argument list through the same helper, so a script must pass port, pin configuration and pin
// map to both.
int l_keyboard_handler(lua_State *L, void *ptr) {
    auto *msg = static_cast<rtos_msg_t *>(lua_touserdata(L, -1));
    if (!msg || lua_getglobal(L, "sys_pub") != LUA_TFUNCTION) return 0;
    lua_pushliteral(L, "KB_INC");
    lua_pushinteger(L, msg->arg1);
    lua_pushinteger(L, msg->arg2);
    lua_pushinteger(L, static_cast<lua_Integer>(reinterpret_cast<uintptr_t>(ptr)));
    lua_call(L, 4, 0);
    return 0;
}

// Interrupt context.
int prvKeyEvent(vexo_keyboard_ctx_t *ctx) {
    // The state travels as the message's pointer value, not as an address: the handler casts it
    // back to an integer and must not dereference it.
    rtos_msg_t msg{l_keyboard_handler, reinterpret_cast<void *>(uintptr_t{ctx->state}), ctx->port,
                   ctx->pin_data};
    vexo_msgbus_put(&msg, 0);
    return 0;
}

vexo_keyboard_conf_t prvConf(lua_State *L) {
    vexo_keyboard_conf_t conf{};
    conf.port = static_cast<uint16_t>(luaL_checkinteger(L, 1));
    conf.pin_conf = static_cast<uint16_t>(luaL_checkinteger(L, 2));
    conf.pin_map = static_cast<uint16_t>(luaL_checkinteger(L, 3));
    conf.debounce = static_cast<uint16_t>(luaL_optinteger(L, 4, 1));
    conf.cb = prvKeyEvent;
    return conf;
}

int l_keyboard_init(lua_State *L) {
    vexo_keyboard_conf_t conf = prvConf(L);
    vexo_keyboard_init(&conf);
    lua_pushboolean(L, 1);
    return 1;
}

int l_keyboard_deinit(lua_State *L) {
    vexo_keyboard_conf_t conf = prvConf(L);
    vexo_keyboard_deinit(&conf);
    lua_pushboolean(L, 1);
    return 1;
}

const rotable_Reg_t reg_keyboard[] = {
    {"init", ROREG_FUNC(l_keyboard_init)},
    {"deinit", ROREG_FUNC(l_keyboard_deinit)},
    {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" int luaopen_keyboard(lua_State *L) {
    vexo_newlib2(L, reg_keyboard);
    return 1;
}
