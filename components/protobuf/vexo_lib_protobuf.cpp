// The protobuf script library: protobuf.load, encode, decode and clear.
// Encoding walks the schema's fields in number order (the bytes then match
// other encoders') and reads tables raw, without metamethods. Decoding builds
// tables as it reads and raises on malformed data, naming the offset.
#include <float.h>
#include <math.h>
#include <string.h>

#include <string_view>

#include "lua.hpp"
#include "pb_schema.h"
#include "pb_wire.h"
#include "rotable2.h"
#include "vexo_mem.h"
#include "vexo_protobuf.h"
#include "vexo_vm_memory.h"

// Turns Lua tables into protobuf bytes and back, guided by the loaded schema held in a
// per-interpreter state. Encode and decode check their arguments, then pass a type pointer to
// run_counted, which calls the matching body under lua_pcall. From there enc_message or
// dec_message handles one table per level and recurses through the field helpers; encoding appends
// to one shared buffer, decoding consumes a slice of the input string. Both hold schema pointers
// across Lua calls, so load and clear raise while either is running. Errors leave by a Lua raise,
// so run_counted is where the shared counters are put right.
#define VEXO_LOG_TAG "protobuf"
#include "vexo_log.h"

using namespace pb;

namespace {

// The interpreter's schema state and the encoder's output buffer, in one
// userdata kept in the registry; its __gc frees both. The collector may run
// finalisers in the middle of an encode or decode, and those may call us
// again: `busy` counts the calls under way (load and clear wait for none),
// and a nested encode writes behind the outer one's bytes, from `top`.
struct LState {
    State schema;
    // Use it through this struct each time and keep no copy across a Lua call or need(), since
    // growing the buffer may move the block.
    uint8_t *buf;
    // Bytes allocated at buf. top must not pass it, or the unsigned subtraction in need() would
    // wrap and report plenty of room.
    size_t cap;
    size_t top;
    int busy;
};

// A buffer grown past this is given back after the call.
constexpr size_t kKeepBuffer = 4096;

// Its address is the registry key; the value is not read.
const char kStateKey = 0;

// Resetting buf and cap together keeps them consistent: a later need() would then allocate afresh
// and not write into the freed block.
int state_gc(lua_State *L) {
    LState *ls = (LState *)lua_touserdata(L, 1);
    clear_all(ls->schema);
    vexo_heap_opt_free(VEXO_HEAP_AUTO, ls->buf);
    ls->buf = nullptr;
    ls->cap = 0;
    return 0;
}

// Finds the state in the registry, or creates it on first use. The registry entry keeps the
// userdata alive, so the returned pointer stays good after the stack slot is popped.
LState *get_state(lua_State *L) {
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kStateKey) == LUA_TUSERDATA) {
        LState *ls = (LState *)lua_touserdata(L, -1);
        lua_pop(L, 1);
        return ls;
    }
    lua_pop(L, 1);
    LState *ls = (LState *)lua_newuserdata(L, sizeof(LState));
    // Must come before the metatable is attached: from then on __gc may run, and it would
    // otherwise free whatever the raw memory held. Zeroes also mean no types, no buffer and no
    // call under way.
    memset(ls, 0, sizeof *ls);
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, state_gc);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kStateKey);
    return ls;
}

// Maps a field type to the wire type its single value is written with. Bool, enum and the plain
// and zigzag integers share the default, so a new fixed-size or length-delimited type needs a case
// here or it would be treated as a varint.
uint32_t wire_type(uint8_t t) {
    switch (t) {
    case TYPE_DOUBLE:
    case TYPE_FIXED64:
    case TYPE_SFIXED64:
        return WT_I64;
    case TYPE_FLOAT:
    case TYPE_FIXED32:
    case TYPE_SFIXED32:
        return WT_I32;
    case TYPE_STRING:
    case TYPE_BYTES:
    case TYPE_MESSAGE:
        return WT_LEN;
    case TYPE_GROUP:
        return WT_SGROUP;
    default:
        return WT_VARINT;
    }
}

// Indexed by the three tag bits. Slice::tag refuses values above 5, so the last two entries just
// fill the range.
const char *const kWireNames[8] = {"varint", "64bit", "bytes", "gstart", "gend", "32bit", "?", "?"};
// Indexed by FieldType, whose numbering starts at 1; the order must follow that enum.
const char *const kTypeNames[19] = {
    "?",     "double",  "float", "int64",  "uint64", "int32",    "fixed64",  "fixed32", "bool",  "string",
    "group", "message", "bytes", "uint32", "enum",   "sfixed32", "sfixed64", "sint32",  "sint64"};

// ---- encoding --------------------------------------------------------------

struct Enc {
    lua_State *L;
    LState *ls;
    size_t &len; // ls->top, so a nested encode starts behind these bytes

    // Makes room for n more bytes by doubling. With cap 256, len 250 and n 10, only 6 bytes are
    // free, so the buffer becomes 512. buf and cap change only once the allocation has succeeded;
    // on failure the raise unwinds to run_counted with both still describing the old block.
    void need(size_t n) {
        if (ls->cap - len >= n) return;
        size_t cap = ls->cap ? ls->cap : 256;
        while (cap - len < n)
            cap *= 2;
        void *p = vexo_heap_opt_realloc(VEXO_HEAP_AUTO, ls->buf, cap);
        if (!p) luaL_error(L, "out of memory");
        ls->buf = (uint8_t *)p;
        ls->cap = cap;
    }
    // Writes seven bits a byte, lowest first, with the top bit set on every byte but the last: 300
    // becomes AC 02. Ten bytes are reserved because 64 bits in groups of seven need at most ten.
    void varint(uint64_t v) {
        need(10);
        while (v >= 0x80) {
            ls->buf[len++] = (uint8_t)(v | 0x80);
            v >>= 7;
        }
        ls->buf[len++] = (uint8_t)v;
    }
    void tag(uint32_t number, uint32_t wt) { varint((uint64_t)number << 3 | wt); }
    // Writes the low n bytes of v, least significant first, whatever the byte order of the host. n
    // must not exceed the 8 bytes reserved.
    void fixed(uint64_t v, int n) {
        need(8);
        for (int i = 0; i < n; i++)
            ls->buf[len++] = (uint8_t)(v >> (8 * i));
    }
    void raw(const void *p, size_t n) {
        need(n);
        memcpy(ls->buf + len, p, n);
        len += n;
    }
    // A length-delimited block: one byte is kept for the length, and the body
    // moves up when its length needs more.
    size_t open() {
        need(1);
        return ++len;
    }
    // Every open() must be closed with its own mark, inner blocks first, since the body is taken
    // to run from mark to the current end. A 300-byte body needs the two-byte length AC 02, so it
    // moves up by one; up to 127 bytes nothing moves.
    void close(size_t mark) {
        size_t body = len - mark;
        uint8_t head[10];
        int n = 0;
        // The n == 0 test makes an empty body still produce one length byte, 0.
        for (uint64_t v = body; n == 0 || v; v >>= 7)
            head[n++] = (uint8_t)(v >= 0x80 ? (v & 0x7F) | 0x80 : v);
        if (n > 1) {
            need((size_t)n - 1);
            memmove(ls->buf + mark + n - 1, ls->buf + mark, body);
            len += (size_t)n - 1;
        }
        memcpy(ls->buf + mark - 1, head, (size_t)n);
    }
};

[[noreturn]] void enc_type_error(Enc &e, const Field *f, const char *want, int idx) {
    luaL_error(e.L, "%s expected for field '%s', got %s", want, f->name, luaL_typename(e.L, idx));
    __builtin_unreachable();
}

// lua_tointegerx also takes floats with an integral value and numeric strings, so 3.0 and "3" both
// give 3. Range is not checked here; scalar_bits narrows the result.
lua_Integer to_integer(Enc &e, const Field *f, int idx) {
    lua_State *L = e.L;
    int isint;
    lua_Integer v = lua_tointegerx(L, idx, &isint);
    if (isint) return v;
    // Numbers without an integer value ("1.5", 2^70) are refused by name.
    if (lua_isnumber(L, idx))
        luaL_error(L, "integer expected for field '%s', got %s", f->name, lua_tostring(L, idx));
    enc_type_error(e, f, "number", idx);
}

lua_Number to_number(Enc &e, const Field *f, int idx) {
    int isnum;
    lua_Number v = lua_tonumberx(e.L, idx, &isnum);
    if (!isnum) enc_type_error(e, f, "number", idx);
    return v;
}

// Raises when the referenced type is not loaded, so callers can use the result without a null
// check.
const Type *need_type(Enc &e, const Field *f) {
    const Type *t = field_type(e.ls->schema, f);
    if (!t) luaL_error(e.L, "type '%s' does not exists", f->type_name);
    return t;
}

// The wire bits of a varint or fixed-size scalar.
uint64_t scalar_bits(Enc &e, const Field *f, int idx) {
    lua_State *L = e.L;
    switch (f->type) {
    case TYPE_BOOL:
        if (lua_isboolean(L, idx)) return lua_toboolean(L, idx);
        if (!lua_isnumber(L, idx)) enc_type_error(e, f, "boolean", idx);
        return lua_tonumber(L, idx) != 0;
    case TYPE_FLOAT: {
        // Beyond float's range is infinity, said outright (the cast alone is undefined).
        double v = to_number(e, f, idx);
        float x = v > FLT_MAX ? INFINITY : v < -FLT_MAX ? -INFINITY : (float)v;
        uint32_t u;
        memcpy(&u, &x, 4);
        return u;
    }
    case TYPE_DOUBLE: {
        double x = to_number(e, f, idx);
        uint64_t u;
        memcpy(&u, &x, 8);
        return u;
    }
    case TYPE_ENUM:
        // Names need the enum's type to be loaded; plain numbers take the path below and do not
        // look it up.
        if (lua_type(L, idx) == LUA_TSTRING) {
            size_t n;
            const char *s = lua_tolstring(L, idx, &n);
            const EnumValue *v = find_enum(need_type(e, f), std::string_view(s, n));
            if (v) return (uint64_t)(int64_t)v->number;
            // "2" is the number 2, as for the other integer fields.
            int isint;
            lua_Integer i = lua_tointegerx(L, idx, &isint);
            if (!isint) luaL_error(L, "unknown enum value '%s' for field '%s'", s, f->name);
            return (uint64_t)(int64_t)(int32_t)i;
        }
        return (uint64_t)(int64_t)(int32_t)to_integer(e, f, idx);
    default:
        break;
    }
    // 32-bit types take the low 32 bits, as the board's integers would give them.
    uint64_t v = (uint64_t)to_integer(e, f, idx);
    switch (f->type) {
    case TYPE_INT32:
        // Sign-extended to 64 bits, as the wire format wants for negative int32 and enum values:
        // -1 becomes 64 one bits and takes ten varint bytes.
        return (uint64_t)(int64_t)(int32_t)(uint32_t)v;
    case TYPE_UINT32:
    case TYPE_FIXED32:
    case TYPE_SFIXED32:
        return (uint32_t)v;
    // Zigzag puts the sign in the lowest bit so that small negatives stay short. For -3, n << 1 is
    // FFFFFFFA, and XOR with the all-ones sign mask gives 5; 2 gives 4.
    case TYPE_SINT32: {
        uint32_t n = (uint32_t)v;
        return (n << 1) ^ (uint32_t)((int32_t)n >> 31);
    }
    case TYPE_SINT64:
        return (v << 1) ^ (uint64_t)((int64_t)v >> 63);
    default:
        return v;
    }
}

// Writes the bits without a tag, so packed runs can share it with single values.
void enc_scalar_body(Enc &e, const Field *f, uint64_t bits) {
    switch (wire_type(f->type)) {
    case WT_I32:
        e.fixed(bits, 4);
        break;
    case WT_I64:
        e.fixed(bits, 8);
        break;
    default:
        e.varint(bits);
    }
}

void enc_message(Enc &e, const Type *t, int idx, int depth);

// One value with its tag; `implicit` skips the zero value (proto3 fields
// without presence).
void enc_value(Enc &e, const Field *f, int idx, bool implicit, int depth) {
    lua_State *L = e.L;
    switch (f->type) {
    case TYPE_MESSAGE:
    case TYPE_GROUP: {
        const Type *t = need_type(e, f);
        if (!lua_istable(L, idx)) enc_type_error(e, f, "table", idx);
        // A group has no length; the end tag with the same number closes it. A message is wrapped
        // in open() and close() because its size is known only after the body is written.
        if (f->type == TYPE_GROUP) {
            e.tag(f->number, WT_SGROUP);
            enc_message(e, t, idx, depth + 1);
            e.tag(f->number, WT_EGROUP);
        } else {
            e.tag(f->number, WT_LEN);
            size_t mark = e.open();
            enc_message(e, t, idx, depth + 1);
            e.close(mark);
        }
        return;
    }
    case TYPE_STRING:
    case TYPE_BYTES: {
        int t = lua_type(L, idx);
        if (t != LUA_TSTRING && t != LUA_TNUMBER) enc_type_error(e, f, "string", idx);
        // A copy, so a number key under lua_next is not turned into a string.
        lua_pushvalue(L, idx);
        size_t n;
        const char *s = lua_tolstring(L, -1, &n);
        // With implicit set, an empty string is left out; list elements and map entries pass
        // false, since dropping one there would lose the entry.
        if (!(implicit && n == 0)) {
            e.tag(f->number, WT_LEN);
            e.varint(n);
            e.raw(s, n);
        }
        lua_pop(L, 1);
        return;
    }
    default: {
        uint64_t bits = scalar_bits(e, f, idx);
        if (implicit && bits == 0) return;
        e.tag(f->number, wire_type(f->type));
        enc_scalar_body(e, f, bits);
    }
    }
}

// Picks the form for one non-nil value: single, map, packed run or one tag per element. Any
// repeated field must be given as a table.
void enc_field(Enc &e, const Field *f, int idx, int depth) {
    lua_State *L = e.L;
    if (!f->repeated) {
        enc_value(e, f, idx, !f->presence, depth);
        return;
    }
    if (!lua_istable(L, idx)) enc_type_error(e, f, "table", idx);
    const Type *entry = f->type == TYPE_MESSAGE ? need_type(e, f) : nullptr;
    // Each key and value pair becomes a small message with the key as field 1 and the value as
    // field 2. Entries come out in lua_next order, which Lua does not define, so equal maps may
    // give different bytes.
    if (entry && entry->is_map) {
        const Field *kf = find_field(entry, 1), *vf = find_field(entry, 2);
        if (!kf || !vf) luaL_error(L, "map entry '%s' has lost its key or value", entry->name);
        lua_pushnil(L);
        while (lua_next(L, idx)) {
            int top = lua_gettop(L);
            e.tag(f->number, WT_LEN);
            size_t mark = e.open();
            enc_value(e, kf, top - 1, false, depth + 1);
            enc_value(e, vf, top, false, depth + 1);
            e.close(mark);
            lua_pop(L, 1);
        }
        return;
    }
    // The raw length bounds the loop, so entries under non-integer keys are ignored. A nil inside
    // that range reaches the value encoder and raises a type error.
    lua_Integer n = (lua_Integer)lua_rawlen(L, idx);
    if (f->packed) {
        // An empty packed list writes nothing, not even a tag.
        if (n == 0) return;
        e.tag(f->number, WT_LEN);
        size_t mark = e.open();
        for (lua_Integer i = 1; i <= n; i++) {
            lua_rawgeti(L, idx, i);
            enc_scalar_body(e, f, scalar_bits(e, f, lua_gettop(L)));
            lua_pop(L, 1);
        }
        e.close(mark);
        return;
    }
    for (lua_Integer i = 1; i <= n; i++) {
        lua_rawgeti(L, idx, i);
        enc_value(e, f, lua_gettop(L), false, depth);
        lua_pop(L, 1);
    }
}

// Writes the fields of the table at idx without a tag or length, which belong to the caller. Nil
// entries are left out, and table keys that match no field are ignored.
void enc_message(Enc &e, const Type *t, int idx, int depth) {
    lua_State *L = e.L;
    // The outermost message is level 1, so 100 levels of nesting below it pass and level 102
    // raises. This also stops a table that contains itself.
    if (depth > kMaxDepth + 1) luaL_error(L, "message nesting too deep in '%s'", t->name);
    // Each level keeps values on the Lua stack while it recurses, so room is asked for per level.
    luaL_checkstack(L, 8, "message nesting");
    for (uint32_t i = 0; i < t->nfields; i++) {
        const Field *f = &t->fields[i];
        if (f->removed) continue;
        lua_pushstring(L, f->name);
        if (lua_rawget(L, idx) != LUA_TNIL) enc_field(e, f, lua_gettop(L), depth);
        lua_pop(L, 1);
    }
}

// ---- decoding --------------------------------------------------------------

struct Dec {
    lua_State *L;
    LState *ls;
    const uint8_t *base;
    // Offsets are one-based, like Lua string positions: the first input byte is 1.
    int offset(const uint8_t *p) const { return (int)(p - base) + 1; }
};

[[noreturn]] void dec_error(Dec &d, const char *what, const uint8_t *at) {
    luaL_error(d.L, "%s at offset %d", what, d.offset(at));
    __builtin_unreachable();
}

void dec_message(Dec &d, const Type *t, Slice &s, int depth, uint32_t group, bool defaults);

// The value of a field that is absent: what a reader of proto3 data expects.
void push_zero(Dec &d, const Field *f) {
    lua_State *L = d.L;
    switch (f->type) {
    case TYPE_MESSAGE:
    case TYPE_GROUP: {
        lua_newtable(L);
        const Type *t = field_type(d.ls->schema, f);
        // An empty slice makes dec_message fill in defaults and read nothing.
        Slice none{d.base, d.base};
        if (t) dec_message(d, t, none, kMaxDepth, 0, true);
        break;
    }
    case TYPE_STRING:
    case TYPE_BYTES:
        lua_pushliteral(L, "");
        break;
    case TYPE_BOOL:
        lua_pushboolean(L, 0);
        break;
    case TYPE_FLOAT:
    case TYPE_DOUBLE:
        lua_pushnumber(L, 0);
        break;
    case TYPE_ENUM: {
        const Type *t = field_type(d.ls->schema, f);
        // Zero is given by name when the enum has a value numbered 0, and as the integer 0 when it
        // has none or is not loaded, matching how push_scalar reports enum values.
        const EnumValue *v = t ? find_enum(t, 0) : nullptr;
        if (v)
            lua_pushstring(L, v->name);
        else
            lua_pushinteger(L, 0);
        break;
    }
    default:
        lua_pushinteger(L, 0);
    }
}

// Reads one value and pushes one Lua value, or raises at the offset where the value began. The
// wire type comes from the schema, so the caller must already have matched it against the tag.
void push_scalar(Dec &d, const Field *f, Slice &s) {
    lua_State *L = d.L;
    const uint8_t *at = s.p;
    uint64_t v = 0;
    switch (wire_type(f->type)) {
    case WT_I32: {
        uint32_t w = 0;
        if (!s.fixed32(w)) dec_error(d, "invalid fixed32 value", at);
        v = w;
        break;
    }
    case WT_I64:
        if (!s.fixed64(v)) dec_error(d, "invalid fixed64 value", at);
        break;
    case WT_LEN: {
        Slice b;
        if (!s.bytes(b)) dec_error(d, "bytes length past the end", at);
        lua_pushlstring(L, (const char *)b.p, b.left());
        return;
    }
    default:
        if (!s.varint(v)) dec_error(d, "invalid varint value", at);
    }
    switch (f->type) {
    case TYPE_INT32:
    case TYPE_SFIXED32:
        lua_pushinteger(L, (int32_t)(uint32_t)v);
        break;
    case TYPE_UINT32:
    case TYPE_FIXED32:
        // Read as unsigned before widening, so FFFFFFFF is not sign-extended as it is for int32.
        lua_pushinteger(L, (lua_Integer)(uint32_t)v);
        break;
    case TYPE_SINT32: {
        // Undoes the zigzag of scalar_bits: 5 gives 2 XOR all ones, which is -3, and 4 gives 2.
        uint32_t n = (uint32_t)v;
        lua_pushinteger(L, (int32_t)((n >> 1) ^ (0u - (n & 1))));
        break;
    }
    case TYPE_SINT64:
        lua_pushinteger(L, (lua_Integer)((v >> 1) ^ (0 - (v & 1))));
        break;
    case TYPE_BOOL:
        lua_pushboolean(L, v != 0);
        break;
    case TYPE_FLOAT: {
        uint32_t u = (uint32_t)v;
        float x;
        memcpy(&x, &u, 4);
        lua_pushnumber(L, x);
        break;
    }
    case TYPE_DOUBLE: {
        double x;
        memcpy(&x, &v, 8);
        lua_pushnumber(L, x);
        break;
    }
    case TYPE_ENUM: {
        const Type *t = field_type(d.ls->schema, f);
        const EnumValue *ev = t ? find_enum(t, (int32_t)(uint32_t)v) : nullptr;
        if (ev)
            lua_pushstring(L, ev->name);
        else
            lua_pushinteger(L, (int32_t)(uint32_t)v);
        break;
    }
    default: // 64-bit integers keep all their bits
        lua_pushinteger(L, (lua_Integer)v);
    }
}

// Pushes the table under `name` in the table at ti, creating it when missing.
void field_table(Dec &d, int ti, const char *name) {
    lua_State *L = d.L;
    lua_pushstring(L, name);
    if (lua_rawget(L, ti) == LUA_TTABLE) return;
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushstring(L, name);
    lua_pushvalue(L, -2);
    lua_rawset(L, ti);
}

void dec_message(Dec &d, const Type *t, Slice &s, int depth, uint32_t group, bool defaults);

// Decodes a nested message or group into the table on top.
void dec_nested(Dec &d, const Field *f, const Type *ft, Slice &s, int depth, const uint8_t *at) {
    if (f->type == TYPE_GROUP) {
        dec_message(d, ft, s, depth - 1, f->number, true);
        return;
    }
    Slice body;
    if (!s.bytes(body)) dec_error(d, "message length past the end", at);
    dec_message(d, ft, body, depth - 1, 0, true);
}

// Decodes the entry into a temporary table, then moves its key and value into the map. A key seen
// again replaces the earlier value.
void dec_map_entry(Dec &d, const Field *f, const Type *entry, Slice &s, int ti, int depth,
                   const uint8_t *at) {
    lua_State *L = d.L;
    Slice body;
    if (!s.bytes(body)) dec_error(d, "map entry length past the end", at);
    field_table(d, ti, f->name);
    int mi = lua_gettop(L);
    lua_newtable(L);
    dec_message(d, entry, body, depth - 1, 0, false);
    // A missing key or value reads as its zero value.
    for (uint32_t n = 1; n <= 2; n++) {
        const Field *kv = find_field(entry, n);
        lua_pushstring(L, kv ? kv->name : "");
        if (lua_rawget(L, mi + 1) == LUA_TNIL && kv) {
            lua_pop(L, 1);
            push_zero(d, kv);
        }
    }
    // The key stays nil when the entry type has no field 1. Lua would refuse a nil key anyway;
    // checking here gives the offset.
    if (lua_isnil(L, -2)) dec_error(d, "map entry without a usable key", at);
    lua_rawset(L, mi);
    lua_pop(L, 2);
}

// Reads one field whose tag has just been consumed; at points to that tag, so errors name where
// the field starts.
void dec_field(Dec &d, const Field *f, Slice &s, uint32_t wt, int ti, int depth, const uint8_t *at) {
    lua_State *L = d.L;
    const Type *ft = nullptr;
    if (f->type == TYPE_MESSAGE || f->type == TYPE_GROUP) {
        ft = field_type(d.ls->schema, f);
        if (!ft) { // its type was cleared: read it as an unknown field
            if (!skip_value(s, f->number, wt, depth)) dec_error(d, "invalid field value", at);
            return;
        }
    }
    // Repeated scalars are accepted packed or one per tag, whatever the schema says about packing,
    // so f->packed is not consulted here.
    bool packed_run = f->repeated && wt == WT_LEN && f->type != TYPE_STRING && f->type != TYPE_BYTES &&
                      f->type != TYPE_MESSAGE && f->type != TYPE_GROUP;
    if (wt != wire_type(f->type) && !packed_run)
        luaL_error(L, "type mismatch for field '%s' at offset %d, %s expected for type %s, got %s", f->name,
                   d.offset(at), kWireNames[wire_type(f->type)], kTypeNames[f->type], kWireNames[wt]);
    if (ft && ft->is_map && f->repeated) {
        dec_map_entry(d, f, ft, s, ti, depth, at);
        return;
    }
    if (f->repeated) {
        field_table(d, ti, f->name);
        int li = lua_gettop(L);
        // New elements go after those already there, since the same field may come in several runs
        // or the caller may have passed a filled table. With two elements present, the next lands
        // at index 3.
        lua_Integer n = (lua_Integer)lua_rawlen(L, li);
        if (packed_run) {
            Slice run;
            if (!s.bytes(run)) dec_error(d, "packed length past the end", at);
            while (!run.empty()) {
                push_scalar(d, f, run);
                lua_rawseti(L, li, ++n);
            }
        } else if (ft) {
            lua_newtable(L);
            dec_nested(d, f, ft, s, depth, at);
            lua_rawseti(L, li, ++n);
        } else {
            push_scalar(d, f, s);
            lua_rawseti(L, li, ++n);
        }
        lua_pop(L, 1);
        return;
    }
    if (ft) {
        // A message seen twice merges into the first.
        field_table(d, ti, f->name);
        dec_nested(d, f, ft, s, depth, at);
        lua_pop(L, 1);
    } else {
        lua_pushstring(L, f->name);
        // For a plain field seen more than once, the last value stays.
        push_scalar(d, f, s);
        lua_rawset(L, ti);
    }
}

// Fills the table on top of the stack from s and leaves it there. group is the number of the
// enclosing group, or 0 when the end of the slice ends the message; 0 is free for this because
// tag() refuses field number 0.
void dec_message(Dec &d, const Type *t, Slice &s, int depth, uint32_t group, bool defaults) {
    lua_State *L = d.L;
    // Decoding starts at kMaxDepth + 1 and counts down, so 100 nested levels are read and the next
    // one raises.
    if (depth <= 0) dec_error(d, "message nesting too deep", s.p);
    luaL_checkstack(L, 8, "message nesting");
    int ti = lua_gettop(L);
    // Done before reading, so values from the data overwrite the zeroes. Fields with presence stay
    // nil, which lets a script tell absent from zero.
    if (defaults && t->proto3) {
        for (uint32_t i = 0; i < t->nfields; i++) {
            const Field *f = &t->fields[i];
            if (f->removed || f->repeated || f->presence) continue;
            // Only where nothing is: a message read twice merges.
            lua_pushstring(L, f->name);
            if (lua_rawget(L, ti) != LUA_TNIL) {
                lua_pop(L, 1);
                continue;
            }
            lua_pop(L, 1);
            lua_pushstring(L, f->name);
            push_zero(d, f);
            lua_rawset(L, ti);
        }
    }
    while (!s.empty()) {
        const uint8_t *at = s.p;
        uint32_t number = 0, wt = 0;
        if (!s.tag(number, wt)) dec_error(d, "invalid tag", at);
        if (wt == WT_EGROUP) {
            if (group == number) return;
            dec_error(d, "unexpected end of group", at);
        }
        const Field *f = find_field(t, number);
        if (!f) {
            if (!skip_value(s, number, wt, depth)) dec_error(d, "invalid unknown field", at);
            continue;
        }
        dec_field(d, f, s, wt, ti, depth, at);
        if (f->oneof >= 0) {
            // Records which member was set, under the oneof's own name. With several members in
            // the data, the last one read is named.
            lua_pushstring(L, t->oneofs[f->oneof]);
            lua_pushstring(L, f->name);
            lua_rawset(L, ti);
        }
    }
    // The data ran out before the end tag, so the group is incomplete.
    if (group) dec_error(d, "group without its end", s.p);
}

// ---- script functions ------------------------------------------------------

const Type *check_message_type(lua_State *L, LState *ls, int arg) {
    const char *name = luaL_checkstring(L, arg);
    const Type *t = find_type(ls->schema, name);
    if (!t || t->is_enum) luaL_argerror(L, arg, lua_pushfstring(L, "type '%s' does not exists", name));
    return t;
}

[[noreturn]] void refuse_busy(lua_State *L) {
    luaL_error(L, "protobuf schema in use by an encode or decode");
    __builtin_unreachable();
}

// protobuf.load(descriptor_set) -> true, next position | false, position of the fault
int l_protobuf_load(lua_State *L) {
    size_t len;
    const char *data = luaL_checklstring(L, 1, &len);
    LState *ls = get_state(L);
    // Loading may replace types, which would free blocks that a running encode or decode still
    // points into. This happens when a finaliser calls load in the middle of one.
    if (ls->busy) refuse_busy(L);
    size_t pos = 0;
    LoadResult r = load(ls->schema, (const uint8_t *)data, len, &pos);
    if (r == LOAD_NOMEM)
        VLOGE("out of memory loading the schema");
    else if (r == LOAD_BAD)
        VLOGW("bad schema data at byte %d", (int)pos + 1);
    // Bad data and lack of memory both return false and do not raise. The position is one-based,
    // so a successful load of n bytes returns n + 1.
    lua_pushboolean(L, r == LOAD_OK);
    lua_pushinteger(L, (lua_Integer)pos + 1);
    return 2;
}

// Runs fn(type, args...) protected, counted in `busy`, and raises its error
// again once the count and the buffer are back in order.
int run_counted(lua_State *L, LState *ls, const Type *t, lua_CFunction fn) {
    int nargs = lua_gettop(L) - 1;
    lua_pushcfunction(L, fn);
    lua_pushlightuserdata(L, (void *)t);
    for (int i = 2; i <= nargs + 1; i++)
        lua_pushvalue(L, i);
    size_t top = ls->top;
    ls->busy++;
    // Protected because an error that jumped past the next lines would leave busy raised, and load
    // and clear would then be refused from there on.
    int status = lua_pcall(L, nargs + 1, 1, 0);
    ls->busy--;
    ls->top = top;
    // Only the outermost call may free the buffer: an outer encode still has bytes in it. The
    // result is already a Lua string by now.
    if (!ls->busy && ls->cap > kKeepBuffer) {
        vexo_heap_opt_free(VEXO_HEAP_AUTO, ls->buf);
        ls->buf = nullptr;
        ls->cap = 0;
    }
    if (status != LUA_OK) {
        if (status == LUA_ERRMEM) {
            vexo_vm_name_memory_error(L);
        } else if (lua_type(L, -1) == LUA_TSTRING) {
            // Where the script called us, as a direct error would say.
            luaL_where(L, 1);
            lua_insert(L, -2);
            lua_concat(L, 2);
        }
        lua_error(L);
    }
    return 1;
}

int encode_body(lua_State *L) {
    LState *ls = get_state(L);
    // Zero for an outermost call; a nested one begins after the outer bytes and returns just its
    // own part.
    size_t start = ls->top;
    Enc e{L, ls, ls->top};
    enc_message(e, (const Type *)lua_touserdata(L, 1), 2, 1);
    lua_pushlstring(L, (const char *)ls->buf + start, ls->top - start);
    return 1;
}

// protobuf.encode(type, table) -> bytes
int l_protobuf_encode(lua_State *L) {
    LState *ls = get_state(L);
    const Type *t = check_message_type(L, ls, 1);
    luaL_checktype(L, 2, LUA_TTABLE);
    lua_settop(L, 2);
    return run_counted(L, ls, t, encode_body);
}

int decode_body(lua_State *L) {
    size_t len;
    const char *data = lua_tolstring(L, 2, &len);
    Dec d{L, get_state(L), (const uint8_t *)data};
    // Leaves the target table on top, where dec_message expects it, with the input string below it
    // at index 2 so that its bytes stay alive while slices point into them.
    lua_settop(L, 3);
    Slice s{d.base, d.base + len};
    dec_message(d, (const Type *)lua_touserdata(L, 1), s, kMaxDepth + 1, 0, true);
    return 1;
}

// protobuf.decode(type, bytes[, table]) -> table
int l_protobuf_decode(lua_State *L) {
    LState *ls = get_state(L);
    const Type *t = check_message_type(L, ls, 1);
    // Called for its check alone: it raises for values that are neither strings nor numbers,
    // before the body runs.
    luaL_optlstring(L, 2, "", nullptr);
    if (lua_isnoneornil(L, 2)) {
        lua_pushliteral(L, "");
        lua_replace(L, 2);
    }
    // A table given by the caller is filled in place and returned, so repeated decodes merge into
    // it.
    if (!lua_istable(L, 3)) {
        lua_settop(L, 2);
        lua_newtable(L);
    }
    lua_settop(L, 3);
    return run_counted(L, ls, t, decode_body);
}

// protobuf.clear([type[, field]])
int l_protobuf_clear(lua_State *L) {
    LState *ls = get_state(L);
    // Refused for the same reason as in load: clearing frees types that a running call may still
    // use.
    if (ls->busy) refuse_busy(L);
    if (lua_isnoneornil(L, 1)) {
        clear_all(ls->schema);
        return 0;
    }
    size_t n;
    const char *type = luaL_checklstring(L, 1, &n);
    if (lua_isnoneornil(L, 2)) {
        clear_type(ls->schema, std::string_view(type, n));
    } else {
        size_t fn;
        const char *field = luaL_checklstring(L, 2, &fn);
        clear_field(ls->schema, std::string_view(type, n), std::string_view(field, fn));
    }
    return 0;
}

const rotable_Reg_t reg_protobuf[] = {
    {"load", ROREG_FUNC(l_protobuf_load)},
    {"encode", ROREG_FUNC(l_protobuf_encode)},
    {"decode", ROREG_FUNC(l_protobuf_decode)},
    {"clear", ROREG_FUNC(l_protobuf_clear)},
    {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" int luaopen_protobuf(lua_State *L) {
    // Creates the state when the library is opened, so later calls find it ready.
    get_state(L);
    vexo_newlib2(L, reg_protobuf);
    return 1;
}
