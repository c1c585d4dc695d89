// The bit64 library: 64-bit integers and doubles for scripts whose own
// numbers are 32 bits, each carried in a 9-byte string (eight value bytes
// little-endian, then a type byte: 0 integer, 1 double). Every operation is
// defined for every input: integer division by zero and overflow, shifts of
// any count and doubles out of the integer range give fixed results.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "rotable2.h"
#include "vexo_log.h"

#define VEXO_LOG_TAG "bit64"

namespace {

constexpr size_t kValueLen = 9;
constexpr uint8_t kTypeInt = 0;
constexpr uint8_t kTypeDouble = 1;

struct Value {
    uint64_t bits = 0;
    uint8_t type = kTypeInt;

    bool is_double() const { return type == kTypeDouble; }
    int64_t i() const { return static_cast<int64_t>(bits); }
    double d() const {
        double v;
        memcpy(&v, &bits, 8);
        return v;
    }
};

Value of_int(int64_t v) {
    return {static_cast<uint64_t>(v), kTypeInt};
}
Value of_double(double v) {
    Value r;
    memcpy(&r.bits, &v, 8);
    r.type = kTypeDouble;
    return r;
}

void push_value(lua_State *L, Value v) {
    char s[kValueLen];
    for (int i = 0; i < 8; i++)
        s[i] = static_cast<char>(v.bits >> (8 * i));
    s[8] = static_cast<char>(v.type);
    lua_pushlstring(L, s, kValueLen);
}

// True when the argument is a 9-byte string; the value in *out.
bool get_value(lua_State *L, int idx, Value *out) {
    if (lua_type(L, idx) != LUA_TSTRING) return false;
    size_t n;
    const char *s = lua_tolstring(L, idx, &n);
    if (n != kValueLen) return false;
    out->bits = 0;
    for (int i = 0; i < 8; i++)
        out->bits |= static_cast<uint64_t>(static_cast<uint8_t>(s[i])) << (8 * i);
    // Any type byte other than 1 is read as an integer.
    out->type = static_cast<uint8_t>(s[8]) == kTypeDouble ? kTypeDouble : kTypeInt;
    return true;
}

// The failure result of the functions that take one value: nil, logged.
int not_a_value(lua_State *L) {
    VLOGW("not a 64-bit value");
    lua_pushnil(L);
    return 1;
}

// A script integer as the board holds it: its low 32 bits.
uint32_t low32(lua_Integer v) {
    return static_cast<uint32_t>(v);
}

// Truncation toward zero with the out-of-range cases a C cast leaves
// undefined pinned: NaN gives 0, beyond the range the nearest end.
int64_t trunc_to_int(double v) {
    if (isnan(v)) return 0;
    if (v >= 9223372036854775808.0) return INT64_MAX;
    if (v < -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(v);
}

// bit64.to64(n) -> value
int l_bit64_to64(lua_State *L) {
    if (lua_isinteger(L, 1))
        push_value(L, of_int(static_cast<int64_t>(low32(lua_tointeger(L, 1)))));
    else if (lua_type(L, 1) == LUA_TNUMBER)
        push_value(L, of_double(static_cast<double>(lua_tonumber(L, 1))));
    else
        push_value(L, of_int(0));
    return 1;
}

// bit64.to32(value) -> integer or number; nil for anything else
int l_bit64_to32(lua_State *L) {
    Value v;
    if (!get_value(L, 1, &v)) return not_a_value(L);
    if (v.is_double())
        lua_pushnumber(L, static_cast<lua_Number>(v.d()));
    else
        lua_pushinteger(L, static_cast<int32_t>(static_cast<uint32_t>(v.bits)));
    return 1;
}

enum class Op { Plus, Minus, Multi, Pide };

uint64_t int_op(Op op, uint64_t a, uint64_t b, bool is_unsigned) {
    switch (op) {
    case Op::Plus:
        return a + b;
    case Op::Minus:
        return a - b;
    case Op::Multi:
        return a * b;
    case Op::Pide:
        break;
    }
    if (is_unsigned) {
        if (b == 0) return a ? UINT64_MAX : 0;
        return a / b;
    }
    int64_t sa = static_cast<int64_t>(a), sb = static_cast<int64_t>(b);
    if (sb == 0) return static_cast<uint64_t>(sa > 0 ? INT64_MAX : sa < 0 ? INT64_MIN : 0);
    // The one quotient that does not fit wraps like the other operations.
    if (sa == INT64_MIN && sb == -1) return static_cast<uint64_t>(INT64_MIN);
    return static_cast<uint64_t>(sa / sb);
}

double double_op(Op op, double a, double b) {
    switch (op) {
    case Op::Plus:
        return a + b;
    case Op::Minus:
        return a - b;
    case Op::Multi:
        return a * b;
    case Op::Pide:
        break;
    }
    return a / b;
}

// bit64.<op>(a, b, unsigned, to_integer) -> value
template <Op op> int l_bit64_arith(lua_State *L) {
    bool is_unsigned = lua_toboolean(L, 3);
    bool to_int = lua_toboolean(L, 4);
    Value a, b;
    if (!get_value(L, 1, &a)) {
        VLOGW("first operand is not a 64-bit value");
        push_value(L, of_int(0));
        return 1;
    }
    if (lua_isinteger(L, 2)) {
        b = of_int(static_cast<int32_t>(low32(lua_tointeger(L, 2))));
    } else if (lua_type(L, 2) == LUA_TNUMBER) {
        b = of_double(static_cast<double>(lua_tonumber(L, 2)));
    } else if (!get_value(L, 2, &b)) {
        VLOGW("second operand is not a number or a 64-bit value");
        push_value(L, of_int(0));
        return 1;
    }
    if (!a.is_double() && !b.is_double()) {
        push_value(L, of_int(static_cast<int64_t>(int_op(op, a.bits, b.bits, is_unsigned))));
        return 1;
    }
    double x = a.is_double() ? a.d() : static_cast<double>(a.i());
    double y = b.is_double() ? b.d() : static_cast<double>(b.i());
    double r = double_op(op, x, y);
    push_value(L, to_int ? of_int(trunc_to_int(r)) : of_double(r));
    return 1;
}

// bit64.shift(value, count, left) -> value
int l_bit64_shift(lua_State *L) {
    Value v;
    if (!get_value(L, 1, &v)) return not_a_value(L);
    int64_t count = lua_isinteger(L, 2) ? static_cast<int32_t>(low32(lua_tointeger(L, 2))) : 0;
    bool left = lua_toboolean(L, 3);
    // A negative count shifts the other way, as the interpreter's own << and >>.
    if (count < 0) {
        count = -count;
        left = !left;
    }
    if (count >= 64)
        v.bits = 0;
    else if (count > 0)
        v.bits = left ? v.bits << count : v.bits >> count;
    push_value(L, v);
    return 1;
}

// bit64.show(value, base, unsigned) -> text; nil for anything else
int l_bit64_show(lua_State *L) {
    Value v;
    if (!get_value(L, 1, &v)) return not_a_value(L);
    lua_Integer base = luaL_optinteger(L, 2, 10);
    char text[400]; // "%f" of the largest double is 316 characters
    if (base == 16)
        snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v.bits));
    else if (v.is_double())
        snprintf(text, sizeof text, "%f", v.d());
    else if (lua_toboolean(L, 3))
        snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(v.bits));
    else
        snprintf(text, sizeof text, "%lld", static_cast<long long>(v.i()));
    lua_pushstring(L, text);
    return 1;
}

// bit64.strtoll(text, base) -> value; nothing for an empty text
int l_bit64_strtoll(lua_State *L) {
    size_t n;
    const char *s = luaL_checklstring(L, 1, &n);
    lua_Integer base = luaL_optinteger(L, 2, 10);
    if (n == 0) return 0;
    if (base != 0 && (base < 2 || base > 36)) {
        VLOGW("base %lld not 0 or 2 to 36", static_cast<long long>(base));
        lua_pushnil(L);
        return 1;
    }
    long long r = strtoll(s, nullptr, static_cast<int>(base));
    push_value(L, of_int(r));
    return 1;
}

const rotable_Reg_t reg_bit64[] = {
    {"to64", ROREG_FUNC(l_bit64_to64)},
    {"to32", ROREG_FUNC(l_bit64_to32)},
    {"plus", ROREG_FUNC(l_bit64_arith<Op::Plus>)},
    {"minus", ROREG_FUNC(l_bit64_arith<Op::Minus>)},
    {"multi", ROREG_FUNC(l_bit64_arith<Op::Multi>)},
    {"pide", ROREG_FUNC(l_bit64_arith<Op::Pide>)},
    {"shift", ROREG_FUNC(l_bit64_shift)},
    {"show", ROREG_FUNC(l_bit64_show)},
    {"strtoll", ROREG_FUNC(l_bit64_strtoll)},
    {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" int luaopen_bit64(lua_State *L) {
    vexo_newlib2(L, reg_bit64);
    return 1;
}
