// The softkb library: a key matrix on GPIO pins read by the board's software
// scanner, each confirmed change published as "SOFT_KB_INC" (0, key code,
// pressed).
#include "rotable2.h"
#include "vexo_keyboard.h"
#include "vexo_mem.h"
#include "vexo_msgbus.h"

namespace {

vexo_softkeyboard_conf_t confs[VEXO_SOFTKB_PORTS];

int l_softkeyboard_handler(lua_State *L, void *ptr) {
    auto *msg = static_cast<rtos_msg_t *>(lua_touserdata(L, -1));
    if (!msg || lua_getglobal(L, "sys_pub") != LUA_TFUNCTION) return 0;
    lua_pushliteral(L, "SOFT_KB_INC");
    lua_pushinteger(L, msg->arg1);
    lua_pushinteger(L, msg->arg2);
    lua_pushinteger(L, static_cast<lua_Integer>(reinterpret_cast<uintptr_t>(ptr)));
    lua_call(L, 4, 0);
    return 0;
}

// Port 0 or 1, else -1.
int prvPort(lua_State *L) {
    lua_Integer port = luaL_checkinteger(L, 1);
    return port >= 0 && port < VEXO_SOFTKB_PORTS ? static_cast<int>(port) : -1;
}

void prvFree(vexo_softkeyboard_conf_t &c) {
    vexo_heap_free(c.inio);
    vexo_heap_free(c.outio);
    c.inio = c.outio = nullptr;
    c.inio_num = c.outio_num = 0;
}

// A heap copy of the table's pins (low 8 bits each). A table longer than a
// count can hold is kept at 255 pins, which the scanner refuses like any
// list of more than 16.
bool prvPins(lua_State *L, int arg, uint8_t **list, uint8_t *num) {
    if (!lua_istable(L, arg)) return true;
    lua_Integer n = static_cast<lua_Integer>(luaL_len(L, arg));
    if (n > UINT8_MAX) n = UINT8_MAX;
    auto *pins = static_cast<uint8_t *>(vexo_heap_malloc(n > 0 ? static_cast<size_t>(n) : 1));
    if (!pins) return false;
    for (lua_Integer i = 0; i < n; i++) {
        lua_geti(L, arg, i + 1);
        pins[i] = static_cast<uint8_t>(lua_tointeger(L, -1) & 0xFF);
        lua_pop(L, 1);
    }
    vexo_heap_free(*list);
    *list = pins;
    *num = static_cast<uint8_t>(n);
    return true;
}

int l_softkb_init(lua_State *L) {
    int port = prvPort(L);
    if (port < 0) {
        lua_pushboolean(L, 0);
        return 1;
    }
    vexo_softkeyboard_conf_t &c = confs[port];
    c.port = static_cast<uint8_t>(port);
    if (!prvPins(L, 2, &c.inio, &c.inio_num) || !prvPins(L, 3, &c.outio, &c.outio_num)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    vexo_softkeyboard_init(&c);
    lua_pushboolean(L, 1);
    return 1;
}

int l_softkb_deinit(lua_State *L) {
    int port = prvPort(L);
    if (port < 0) {
        lua_pushboolean(L, 0);
        return 1;
    }
    vexo_softkeyboard_deinit(&confs[port]);
    prvFree(confs[port]);
    lua_pushboolean(L, 1);
    return 1;
}

const rotable_Reg_t reg_softkb[] = {
    {"init", ROREG_FUNC(l_softkb_init)},
    {"deinit", ROREG_FUNC(l_softkb_deinit)},
    {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" {

int32_t l_softkeyboard_irq_cb(void *pData, void *) {
    auto event = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pData));
    rtos_msg_t msg{l_softkeyboard_handler, reinterpret_cast<void *>(uintptr_t{(event >> 16) & 1u}), 0,
                   static_cast<int>(event & 0xFFFFu)};
    vexo_msgbus_put(&msg, 0);
    return 0;
}

int luaopen_softkb(lua_State *L) {
    vexo_newlib2(L, reg_softkb);
    return 1;
}

} // extern "C"
