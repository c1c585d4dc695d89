// What the lvgl library's wrappers share: the argument and result
// conversions, the hook for objects made as copies, and the tables.
#pragma once

#include <stdint.h>

#include "lua.hpp"
#include "lvgl.h"
#include "rotable2.h"
#include "vexo_lv_have.h"

#ifdef __cplusplus
extern "C" {
#endif

// A key of the library's full key list; registered = 0 while the toolkit
// lacks what it needs.
typedef struct vexo_lv_key {
    const char *name;
    int registered;
} vexo_lv_key_t;

extern const rotable_Reg_t reg_lvgl[];
extern const vexo_lv_key_t vexo_lv_keys[];

int luaopen_lvgl(lua_State *L);
void vexo_lv_disp_flush(lv_disp_drv_t *drv, const lv_area_t *area, lv_color_t *color_p);

// Any userdata's address; null for every other value.
void *vx_lv_ptr(lua_State *L, int idx);
// A number toward zero, saturated to 32 bits, then cut to 16.
int16_t vx_lv_coord(lua_State *L, int idx);
// A number toward zero, negatives 0, saturated to 32 bits unsigned.
uint32_t vx_lv_unumber(lua_State *L, int idx);
// An integer as the 16-bit colour word.
lv_color_t vx_lv_color(lua_State *L, int idx);
// A light userdata, nil for null.
void vx_lv_push_ptr(lua_State *L, const void *p);
// Keeps the value at idx alive under (obj, slot) while the run lasts: the
// toolkit holds its address past the call (a static text).
void vx_lv_anchor(lua_State *L, const void *obj, int slot, int idx);
// An object made as a copy of another gets its own references to the
// template's script functions.
void vx_lv_obj_created(lua_State *L, lv_obj_t *obj, const lv_obj_t *copy);

// A template's animation references go: released once no running copy
// holds them any more.
void vx_lv_anim_release(lv_anim_t *a);

// The struct metatables (constructors in vexo_lv_struct.cpp).
void vexo_lvgl_struct_init(lua_State *L);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
// A userdata's address for a record of type T: a full userdata smaller than
// T raises an argument error instead of letting the toolkit run past it.
template <typename T> T *vx_lv_rec(lua_State *L, int idx) {
    if (lua_type(L, idx) == LUA_TUSERDATA && lua_rawlen(L, idx) < sizeof(T)) {
        luaL_argerror(L, idx, "userdata too small for the record");
    }
    return static_cast<T *>(vx_lv_ptr(L, idx));
}

// A full userdata given as a buffer of n bytes must hold them.
inline void vx_lv_buf_check(lua_State *L, int idx, long long n) {
    if (lua_type(L, idx) == LUA_TUSERDATA && n > 0 && static_cast<long long>(lua_rawlen(L, idx)) < n) {
        luaL_argerror(L, idx, "userdata too small for the buffer");
    }
}
#endif
