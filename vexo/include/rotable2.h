// Read-only library tables: every script library is a constant array of
// entries, exposed through a 4-byte userdata whose metatable looks names up
// in the array. A library in use keeps the names it was asked for in a lookup
// table, so a repeated lookup costs a table lookup, not a search.
#pragma once

#include <stdint.h>

#include "lua.hpp"

// Entry types; the numbers are part of the entry format.
#define ROTABLE_TYPE_PTR 2
#define ROTABLE_TYPE_FLOAT 3
#define ROTABLE_TYPE_STR 4
#define ROTABLE_TYPE_FUNC 6
#define ROTABLE_TYPE_INT 21

typedef struct rotable_Reg_Value {
    int type;
    union {
        lua_CFunction func;
        lua_Number numvalue;
        const char *strvalue;
        int32_t intvalue;
        void *ptr;
    } value;
} rotable_Reg_Value_t;

typedef struct rotable_Reg {
    const char *name; // null ends the array
    rotable_Reg_Value_t value;
} rotable_Reg_t;

// Entry values: {"name", ROREG_FUNC(l_lib_name)}, ..., {NULL, ROREG_INT(0)}.
#define ROREG_FUNC(f)                                                                                        \
    {                                                                                                        \
        ROTABLE_TYPE_FUNC, {                                                                                 \
            .func = (f)                                                                                      \
        }                                                                                                    \
    }
#define ROREG_FLOAT(n)                                                                                       \
    {                                                                                                        \
        ROTABLE_TYPE_FLOAT, {                                                                                \
            .numvalue = (n)                                                                                  \
        }                                                                                                    \
    }
#define ROREG_STR(s)                                                                                         \
    {                                                                                                        \
        ROTABLE_TYPE_STR, {                                                                                  \
            .strvalue = (s)                                                                                  \
        }                                                                                                    \
    }
#define ROREG_INT(i)                                                                                         \
    {                                                                                                        \
        ROTABLE_TYPE_INT, {                                                                                  \
            .intvalue = (i)                                                                                  \
        }                                                                                                    \
    }
#define ROREG_PTR(p)                                                                                         \
    {                                                                                                        \
        ROTABLE_TYPE_PTR, {                                                                                  \
            .ptr = (void *)(p)                                                                               \
        }                                                                                                    \
    }

#ifdef __cplusplus
extern "C" {
#endif

// Pushes a new library object for reg (which must outlive the interpreter).
void rotable2_newlib(lua_State *L, const rotable_Reg_t *reg);
#define vexo_newlib2(L, reg) rotable2_newlib((L), (reg))

// Pushes a closure doing the same lookup as a library object's __index, for
// plain tables that need a read-only __index (the string metatable).
void rotable2_newidx(lua_State *L, const rotable_Reg_t *reg);

// Pushes the lookup table of the library object at idx: a plain table's
// __index can be it (the string metatable's is), with the lookups of the
// library itself.
void rotable2_lookup_table(lua_State *L, int idx);

// Pushes the entry's value: 1, or 0 (nothing pushed) for an unknown type.
int rotable_push_rovalue(lua_State *L, const rotable_Reg_t *entry);

#ifdef __cplusplus
}
#endif
