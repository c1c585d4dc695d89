// The zbuff library: byte buffers with one cursor, typed accessors, pack and
// unpack formats, copies and deletions. Every access is bounded by the
// capacity; indices and sizes that do not fit 32 bits, or are negative where
// a position is meant, are refused rather than truncated into range.
#include <math.h>
#include <string.h>

#include "vexo_pack_format.h"
#include "rotable2.h"
#include "vexo_log.h"
#include "vexo_zbuff.h"

#define VEXO_LOG_TAG "zbuff"

namespace {

constexpr lua_Integer kU32Max = 0xFFFFFFFF;

// --- storage ----------------------------------------------------------------

void put_le(uint8_t *p, uint64_t v, unsigned n) {
    for (unsigned i = 0; i < n; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t get_le(const uint8_t *p, unsigned n) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; i++)
        v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

void put_order(uint8_t *p, uint64_t v, unsigned n, bool big) {
    if (!big) return put_le(p, v, n);
    for (unsigned i = 0; i < n; i++)
        p[n - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t get_order(const uint8_t *p, unsigned n, bool big) {
    if (!big) return get_le(p, n);
    uint64_t v = 0;
    for (unsigned i = 0; i < n; i++)
        v = (v << 8) | p[i];
    return v;
}

// Sign-extends the low n bytes of v.
lua_Integer sext(uint64_t v, unsigned n) {
    if (n >= 8) return static_cast<lua_Integer>(v);
    unsigned shift = 64 - 8 * n;
    return static_cast<lua_Integer>(v << shift) >> shift;
}

uint32_t f32_bits(lua_Number n) {
    float f = static_cast<float>(n);
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}
uint64_t f64_bits(lua_Number n) {
    double d = static_cast<double>(n);
    uint64_t u;
    memcpy(&u, &d, 8);
    return u;
}
lua_Number f32_of(uint64_t bits) {
    uint32_t u = static_cast<uint32_t>(bits);
    float f;
    memcpy(&f, &u, 4);
    return static_cast<lua_Number>(f);
}
lua_Number f64_of(uint64_t bits) {
    double d;
    memcpy(&d, &bits, 8);
    return static_cast<lua_Number>(d);
}

// Grows the storage so that `need` bytes fit, to `target` bytes (at least need).
bool grow_to(vexo_zbuff_t *buff, uint64_t need, uint64_t target) {
    if (need <= buff->len) return true;
    if (target < need) target = need;
    if (target > kU32Max) {
        VLOGE("zbuff realloc failed %u -> %llu", (unsigned)buff->len, (unsigned long long)target);
        return false;
    }
    return __zbuff_resize(buff, static_cast<uint32_t>(target)) == 0;
}

// --- arguments --------------------------------------------------------------

// A position relative to the used part: negative counts back from the cursor.
// Fails when it is still negative or does not fit 32 bits.
bool rel_pos(const vexo_zbuff_t *buff, lua_Integer v, uint32_t *out) {
    if (v < 0) v += buff->cursor;
    if (v < 0 || v > kU32Max) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// A count against what remains: negative or larger means all that remains.
uint32_t cut_count(lua_Integer count, uint32_t remain) {
    if (count < 0 || count > static_cast<lua_Integer>(remain)) return remain;
    return static_cast<uint32_t>(count);
}

int refuse(lua_State *L, const char *why) {
    VLOGW("%s", why);
    lua_pushnil(L);
    lua_pushstring(L, why);
    return 2;
}

vexo_zbuff_t *self(lua_State *L) {
    return vexo_zbuff_check(L, 1);
}

// --- zbuff.create -----------------------------------------------------------

bool frame_size(lua_State *L, vexo_zbuff_t *rec, uint32_t *capacity) {
    lua_Integer v[3];
    for (int i = 0; i < 3; i++) {
        lua_geti(L, 1, i + 1);
        v[i] = lua_isinteger(L, -1) ? lua_tointeger(L, -1) : -1;
        lua_pop(L, 1);
    }
    switch (v[2]) {
    case 1:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
        break;
    default:
        return false;
    }
    // A zero or oversized frame would wrap the unsigned size formula.
    if (v[0] <= 0 || v[1] <= 0 || v[0] > kU32Max || v[1] > kU32Max) return false;
    uint64_t pixels = static_cast<uint64_t>(v[0]) * static_cast<uint64_t>(v[1]);
    if (pixels > kU32Max) return false;
    uint64_t bits = pixels * static_cast<uint64_t>(v[2]);
    if (bits > kU32Max) return false;
    *capacity = static_cast<uint32_t>(((bits - 1) >> 3) + 1);
    rec->width = static_cast<uint32_t>(v[0]);
    rec->height = static_cast<uint32_t>(v[1]);
    rec->bit = static_cast<uint8_t>(v[2]);
    return true;
}

// zbuff.create(size | {width, height, bit}, [init], [heap])
int l_zbuff_create(lua_State *L) {
    vexo_zbuff_t rec{};
    uint32_t capacity = 0;
    if (lua_istable(L, 1)) {
        if (!frame_size(L, &rec, &capacity)) {
            VLOGW("bad frame size");
            return 0;
        }
    } else {
        lua_Integer size = luaL_checkinteger(L, 1);
        if (size <= 0 || size > kU32Max) {
            if (size != 0) VLOGW("bad size %lld", (long long)size);
            return 0;
        }
        capacity = static_cast<uint32_t>(size);
    }
    rec.type = VEXO_HEAP_SRAM;
    if (lua_isinteger(L, 3)) rec.type = static_cast<uint8_t>(lua_tointeger(L, 3));
    // The userdata first, so an interpreter memory error cannot leak storage.
    auto *buff = static_cast<vexo_zbuff_t *>(lua_newuserdata(L, sizeof(vexo_zbuff_t)));
    *buff = rec;
    buff->addr =
        static_cast<uint8_t *>(vexo_heap_opt_malloc(static_cast<VEXO_HEAP_TYPE_E>(buff->type), capacity));
    if (buff->addr == nullptr) {
        VLOGE("memory not enough");
        lua_pushnil(L);
        lua_pushliteral(L, "memory not enough");
        return 2;
    }
    buff->len = capacity;
    if (rec.bit == 0 && lua_isinteger(L, 2)) {
        memset(buff->addr, static_cast<uint8_t>(lua_tointeger(L, 2)), capacity);
    } else if (rec.bit == 0 && lua_type(L, 2) == LUA_TSTRING) {
        size_t n;
        const char *s = lua_tolstring(L, 2, &n);
        if (n > capacity) n = capacity;
        memcpy(buff->addr, s, n);
        memset(buff->addr + n, 0, capacity - n);
        buff->cursor = static_cast<uint32_t>(n);
    } else {
        memset(buff->addr, 0, capacity);
    }
    luaL_setmetatable(L, VEXO_ZBUFF_META);
    return 1;
}

// --- byte access ------------------------------------------------------------

// buff:write(b1, b2, ...) or buff:write(str)
int l_zbuff_write(lua_State *L) {
    vexo_zbuff_t *buff = self(L);
    uint32_t written = 0;
    if (lua_type(L, 2) == LUA_TSTRING) {
        size_t n;
        const char *s = lua_tolstring(L, 2, &n);
        uint32_t room = buff->len - buff->cursor;
        written = n > room ? room : static_cast<uint32_t>(n);
        if (written) memcpy(buff->addr + buff->cursor, s, written);
    } else {
        int top = lua_gettop(L);
        for (int i = 2; i <= top && lua_isinteger(L, i) && buff->cursor + written < buff->len; i++)
            buff->addr[buff->cursor + written++] = static_cast<uint8_t>(lua_tointeger(L, i));
    }
    buff->cursor += written;
    lua_pushinteger(L, written);
    return 1;
}

// buff:read([count]): a negative count takes all that remains.
int l_zbuff_read(lua_State *L) {
    vexo_zbuff_t *buff = self(L);
    uint32_t n = cut_count(luaL_optinteger(L, 2, 1), buff->len - buff->cursor);
    lua_pushlstring(L, n ? reinterpret_cast<const char *>(buff->addr + buff->cursor) : "", n);
    buff->cursor += n;
    return 1;
}

// buff:clear([value])
int l_zbuff_clear(lua_State *L) {
    vexo_zbuff_t *buff = self(L);
    uint8_t v = static_cast<uint8_t>(luaL_optinteger(L, 2, 0));
    if (buff->len) memset(buff->addr, v, buff->len);
    return 0;
}

// buff:set([start], [value], [count])
int l_zbuff_set(lua_State *L) {
    vexo_zbuff_t *buff = self(L);
    lua_Integer start = luaL_optinteger(L, 2, 0);
    uint8_t v = static_cast<uint8_t>(luaL_optinteger(L, 3, 0));
    lua_Integer count = luaL_optinteger(L, 4, buff->len);
    if (start < 0 || start >= static_cast<lua_Integer>(buff->len)) return 0;
    uint32_t n = cut_count(count, buff->len - static_cast<uint32_t>(start));
    memset(buff->addr + start, v, n);
    return 0;
}

// buff:seek(offset, [whence])
int l_zbuff_seek(lua_State *L) {
    vexo_zbuff_t *buff = self(L);
    lua_Integer offset = luaL_checkinteger(L, 2);
    lua_Integer whence = luaL_optinteger(L, 3, ZBUFF_SEEK_SET);
    lua_Integer base;
    switch (whence) {
    case ZBUFF_SEEK_SET:
        base = 0;
        break;
    case ZBUFF_SEEK_CUR:
        base = buff->cursor;
        break;
    case ZBUFF_SEEK_END:
        base = buff->len;
        break;
    default:
        return 0;
    }
    // Clamp the offset first, so base + offset cannot overflow.
    const lua_Integer span = static_cast<lua_Integer>(buff->len);
    if (offset > span) offset = span;
    if (offset < -span) offset = -span;
    lua_Integer pos = base + offset;
    if (pos < 0) pos = 0;
    if (pos > span) pos = span;
    buff->cursor = static_cast<uint32_t>(pos);
    lua_pushinteger(L, buff->cursor);
    return 1;
}

int push_byte_at(lua_State *L, const vexo_zbuff_t *buff, lua_Integer idx) {
    if (idx < 0 || idx >= static_cast<lua_Integer>(buff->len)) return 0;
    lua_pushinteger(L, buff->addr[idx]);
    return 1;
}

// buff:get(index)
int l_zbuff_get(lua_State *L) {
    vexo_zbuff_t *buff = self(L);
    return push_byte_at(L, buff, luaL_checkinteger(L, 2));
}

// buff:toStr([offset], [count]): over the whole capacity.
int l_zbuff_toStr(lua_State *L) {
    vexo_zbuff_t *buff = self(L);
    lua_Integer offset = luaL_optinteger(L, 2, 0);
    if (offset < 0 || offset > static_cast<lua_Integer>(buff->len)) offset = buff->len;
    uint32_t n = cut_count(luaL_optinteger(L, 3, buff->len), buff->len - static_cast<uint32_t>(offset));
    lua_pushlstring(L, n ? reinterpret_cast<const char *>(buff->addr + offset) : "", n);
    return 1;
}

int l_zbuff_len(lua_State *L) {
    lua_pushinteger(L, self(L)->len);
    return 1;
}

int l_zbuff_used(lua_State *L) {
    lua_pushinteger(L, self(L)->used);
    return 1;
}

// --- typed accessors ----------------------------------------------------------

enum class Kind { Signed, Unsigned, F32, F64 };

template <unsigned N, Kind K> int read_typed(lua_State *L) {
    vexo_zbuff_t *buff = self(L);
    if (buff->len - buff->cursor < N) return 0;
    uint64_t raw = get_le(buff->addr + buff->cursor, N);
    buff->cursor += N;
    switch (K) {
    case Kind::Signed:
        lua_pushinteger(L, sext(raw, N));
        break;
    // Unsigned results come back non-negative (64-bit ones use the full width).
    case Kind::Unsigned:
        lua_pushinteger(L, static_cast<lua_Integer>(raw));
        break;
    case Kind::F32:
        lua_pushnumber(L, f32_of(raw));
        break;
    case Kind::F64:
        lua_pushnumber(L, f64_of(raw));
        break;
    }
    return 1;
}

template <unsigned N, Kind K> int write_typed(lua_State *L) {
    vexo_zbuff_t *buff = self(L);
    uint64_t raw;
    if (K == Kind::F32)
        raw = f32_bits(luaL_checknumber(L, 2));
    else if (K == Kind::F64)
        raw = f64_bits(luaL_checknumber(L, 2));
    else
        raw = static_cast<uint64_t>(luaL_checkinteger(L, 2));
    if (buff->len - buff->cursor < N) {
        lua_pushinteger(L, 0);
        return 1;
    }
    put_le(buff->addr + buff->cursor, raw, N);
    buff->cursor += N;
    lua_pushinteger(L, N);
    return 1;
}

// --- query, copy, del, isEqual ----------------------------------------------

// buff:query([offset], [count], [big_endian], [signed], [float]) over the used part.
int l_zbuff_query(lua_State *L) {
    vexo_zbuff_t *buff = self(L);
    lua_Integer offset = luaL_optinteger(L, 2, 0);
    if (offset < 0) offset += buff->cursor;
    if (offset < 0) return 0;
    if (offset > static_cast<lua_Integer>(buff->cursor)) offset = buff->cursor;
    uint32_t n = cut_count(luaL_optinteger(L, 3, buff->cursor), buff->cursor - static_cast<uint32_t>(offset));
    if (n == 0) return 0;
    const uint8_t *p = buff->addr + offset;
    if (!lua_isboolean(L, 4) || n > 8) {
        lua_pushlstring(L, reinterpret_cast<const char *>(p), n);
        return 1;
    }
    bool big = lua_toboolean(L, 4);
    bool is_signed = lua_isboolean(L, 5) && lua_toboolean(L, 5);
    bool is_float = lua_isboolean(L, 6) && lua_toboolean(L, 6);
    switch (n) {
    case 1:
    case 2:
        break;
    case 4:
        if (is_float) {
            lua_pushnumber(L, f32_of(get_le(p, 4)));
            return 1;
        }
        break;
    case 8:
        if (is_float) {
            lua_pushnumber(L, f64_of(get_le(p, 8)));
            return 1;
        }
        break;
    default:
        return 0;
    }
    uint64_t raw = get_order(p, n, big);
    lua_pushinteger(L, is_signed ? sext(raw, n) : static_cast<lua_Integer>(raw));
    return 1;
}

// Nothing written leaves the cursor: a start beyond a failed growth must not
// carry it past the capacity.
void after_copy(vexo_zbuff_t *buff, uint32_t start, uint32_t written) {
    if (written == 0) return;
    uint64_t end = static_cast<uint64_t>(start) + written;
    if (end > buff->cursor) buff->cursor = static_cast<uint32_t>(end);
}

// buff:copy([start], ints... | str | src, [offset], [count])
int l_zbuff_copy(lua_State *L) {
    vexo_zbuff_t *buff = self(L);
    uint32_t start;
    if (!rel_pos(buff, luaL_optinteger(L, 2, buff->cursor), &start)) {
        lua_pushinteger(L, 0);
        return 1;
    }
    uint32_t written = 0;
    if (lua_isinteger(L, 3)) {
        int top = lua_gettop(L);
        for (int i = 3; i <= top && lua_isinteger(L, i); i++) {
            uint64_t pos = static_cast<uint64_t>(start) + written;
            // Twice the position; an empty buffer written at 0 gets one byte.
            if (pos >= buff->len && !grow_to(buff, pos + 1, pos * 2)) break;
            buff->addr[pos] = static_cast<uint8_t>(lua_tointeger(L, i));
            written++;
        }
    } else if (lua_type(L, 3) == LUA_TSTRING) {
        size_t n;
        const char *s = lua_tolstring(L, 3, &n);
        uint64_t end = static_cast<uint64_t>(start) + n;
        if (!grow_to(buff, end, end + buff->len)) {
            lua_pushinteger(L, 0);
            return 1;
        }
        if (n) memcpy(buff->addr + start, s, n);
        written = static_cast<uint32_t>(n);
    } else if (vexo_zbuff_t *src = vexo_zbuff_test(L, 3)) {
        lua_Integer off = luaL_optinteger(L, 4, 0);
        lua_Integer count = luaL_optinteger(L, 5, src->cursor);
        if (off < 0 || count < 0 || off > static_cast<lua_Integer>(src->len) ||
            count > static_cast<lua_Integer>(src->len) - off) {
            VLOGW("copy range %lld+%lld outside the source's %u bytes", (long long)off, (long long)count,
                  (unsigned)src->len);
            lua_pushinteger(L, 0);
            return 1;
        }
        uint64_t end = static_cast<uint64_t>(start) + count;
        // Growing may move the storage; src can be buff itself.
        if (!grow_to(buff, end, end + buff->len)) {
            lua_pushinteger(L, 0);
            return 1;
        }
        if (count) memmove(buff->addr + start, src->addr + off, static_cast<size_t>(count));
        written = static_cast<uint32_t>(count);
    }
    after_copy(buff, start, written);
    lua_pushinteger(L, written);
    return 1;
}

// buff:del([start], [count]) on the used part.
int l_zbuff_del(lua_State *L) {
    vexo_zbuff_t *buff = self(L);
    uint32_t start;
    if (!rel_pos(buff, luaL_optinteger(L, 2, 0), &start) || start >= buff->cursor) return 0;
    uint32_t n = cut_count(luaL_optinteger(L, 3, buff->cursor), buff->cursor - start);
    if (n == 0) return 0;
    uint32_t tail = buff->cursor - start - n;
    if (tail) memmove(buff->addr + start, buff->addr + start + n, tail);
    buff->cursor -= n;
    return 0;
}

// buff:isEqual([offset1], other, [offset2], [count])
int l_zbuff_isEqual(lua_State *L) {
    vexo_zbuff_t *buff = self(L);
    lua_Integer off1 = luaL_optinteger(L, 2, 0);
    vexo_zbuff_t *other = vexo_zbuff_check(L, 3);
    lua_Integer off2 = luaL_optinteger(L, 4, 0);
    lua_Integer count = luaL_optinteger(L, 5, 1);
    auto inside = [count](const vexo_zbuff_t *b, lua_Integer off) {
        return off >= 0 && count >= 0 && off <= static_cast<lua_Integer>(b->len) &&
               count <= static_cast<lua_Integer>(b->len) - off;
    };
    if (!inside(buff, off1) || !inside(other, off2)) return refuse(L, "isEqual range outside a buffer");
    for (lua_Integer i = 0; i < count; i++) {
        if (buff->addr[off1 + i] != other->addr[off2 + i]) {
            lua_pushboolean(L, 0);
            lua_pushinteger(L, i);
            return 2;
        }
    }
    lua_pushboolean(L, 1);
    lua_pushinteger(L, 0);
    return 2;
}

// --- resize and free --------------------------------------------------------

// buff:resize(size)
int l_zbuff_resize(lua_State *L) {
    vexo_zbuff_t *buff = self(L);
    if (!lua_isinteger(L, 2)) return 0;
    lua_Integer size = lua_tointeger(L, 2);
    if (size < 0 || size > kU32Max) return refuse(L, "bad size");
    if (buff->lent) return refuse(L, "zbuff lent to a device, not resized");
    if (__zbuff_resize(buff, static_cast<uint32_t>(size)) != 0) return refuse(L, "memory not enough");
    return 0;
}

// buff:free()
int l_zbuff_free(lua_State *L) {
    vexo_zbuff_t *buff = self(L);
    if (vexo_zbuff_release(buff) != 0) return refuse(L, "zbuff lent to a device, not freed");
    return 0;
}

int l_zbuff_gc(lua_State *L) {
    vexo_zbuff_t *buff = vexo_zbuff_test(L, 1);
    // A device still writing into a collected buffer would scribble on the
    // heap: its storage is left to the device rather than freed.
    if (buff && vexo_zbuff_release(buff) != 0) VLOGE("zbuff collected while lent, storage kept");
    return 0;
}

// --- pack and unpack --------------------------------------------------------

using vexo_pack::Format;

// Value size of a letter; 0 for order letters, -1 for unknown ones.
int letter_size(char c) {
    switch (c) {
    case 'b':
    case 'c':
        return 1;
    case 'h':
    case 'H':
        return 2;
    case 'i':
    case 'l':
    case 'I':
    case 'L':
    case 'f':
    case 'n':
        return 4;
    case 'd':
        return 8;
    case 'A':
        return 1;
    case '<':
    case '=':
    case '>':
        return 0;
    default:
        return -1;
    }
}

// The format is argument 1 of the method call (2 on the stack).
int bad_code(lua_State *L, char c) {
    char msg[] = "bad code `?'";
    msg[10] = c;
    return luaL_argerror(L, 2, msg);
}

// Writes as much of the n bytes as fits; the number written.
uint32_t put_cut(vexo_zbuff_t *buff, const uint8_t *src, uint32_t n) {
    uint32_t room = buff->len - buff->cursor;
    if (n > room) n = room;
    if (n) memcpy(buff->addr + buff->cursor, src, n);
    buff->cursor += n;
    return n;
}

// buff:pack(format, values...)
int l_zbuff_pack(lua_State *L) {
    vexo_zbuff_t *buff = self(L);
    size_t flen;
    const char *fmt = luaL_checklstring(L, 2, &flen);
    Format f{fmt, fmt + flen};
    int arg = 3;
    uint32_t total = 0;
    char c;
    uint32_t count;
    bool counted;
    while (buff->cursor < buff->len && f.next(&c, &count, &counted)) {
        int size = letter_size(c);
        if (size < 0) return bad_code(L, c);
        if (size == 0) {
            f.big = (c == '>');
            continue;
        }
        for (uint32_t k = 0; k < count && buff->cursor < buff->len; k++) {
            uint8_t tmp[8];
            if (c == 'A') {
                size_t n;
                const char *s = luaL_checklstring(L, arg++, &n);
                total +=
                    put_cut(buff, reinterpret_cast<const uint8_t *>(s), n > kU32Max ? kU32Max : (uint32_t)n);
                continue;
            }
            uint64_t raw;
            if (c == 'f' || c == 'n')
                raw = f32_bits(luaL_checknumber(L, arg++));
            else if (c == 'd')
                raw = f64_bits(luaL_checknumber(L, arg++));
            else
                raw = static_cast<uint64_t>(luaL_checkinteger(L, arg++));
            put_order(tmp, raw, static_cast<unsigned>(size), f.big);
            total += put_cut(buff, tmp, static_cast<uint32_t>(size));
        }
    }
    lua_pushinteger(L, total);
    return 1;
}

// buff:unpack(format): bytes consumed, then the values.
int l_zbuff_unpack(lua_State *L) {
    vexo_zbuff_t *buff = self(L);
    size_t flen;
    const char *fmt = luaL_checklstring(L, 2, &flen);
    Format f{fmt, fmt + flen};
    lua_settop(L, 2);
    lua_pushnil(L); // slot for the count
    uint32_t pos = buff->cursor;
    int values = 0;
    char c;
    uint32_t count;
    bool counted;
    bool done = false;
    while (!done && f.next(&c, &count, &counted)) {
        int size = letter_size(c);
        if (size < 0) return bad_code(L, c);
        if (size == 0) {
            f.big = (c == '>');
            continue;
        }
        uint32_t reps = c == 'A' ? 1 : count;
        for (uint32_t k = 0; k < reps; k++) {
            uint32_t need = c == 'A' ? (counted ? count : 1) : static_cast<uint32_t>(size);
            if (buff->len - pos < need) {
                done = true;
                break;
            }
            luaL_checkstack(L, 1, "too many results to unpack");
            const uint8_t *p = buff->addr + pos;
            if (c == 'A') {
                lua_pushlstring(L, need ? reinterpret_cast<const char *>(p) : "", need);
            } else {
                uint64_t raw = get_order(p, need, f.big);
                switch (c) {
                case 'b':
                case 'H':
                case 'I':
                case 'L':
                    lua_pushinteger(L, static_cast<lua_Integer>(raw));
                    break;
                case 'c':
                case 'h':
                case 'i':
                case 'l':
                    lua_pushinteger(L, sext(raw, need));
                    break;
                case 'f':
                case 'n':
                    lua_pushnumber(L, f32_of(raw));
                    break;
                default:
                    lua_pushnumber(L, f64_of(raw));
                    break;
                }
            }
            pos += need;
            values++;
        }
    }
    lua_pushinteger(L, pos - buff->cursor);
    lua_replace(L, 3);
    buff->cursor = pos;
    return values + 1;
}

// --- tables -----------------------------------------------------------------

// Method table in lookup order. The frame-buffer methods (setFrameBuffer,
// pixel, drawLine, drawRect, drawCircle) join it with the drawing code.
const luaL_Reg lib_zbuff[] = {
    {"write", l_zbuff_write},
    {"read", l_zbuff_read},
    {"clear", l_zbuff_clear},
    {"seek", l_zbuff_seek},
    {"pack", l_zbuff_pack},
    {"unpack", l_zbuff_unpack},
    {"get", l_zbuff_get},
    {"readI8", read_typed<1, Kind::Signed>},
    {"readI16", read_typed<2, Kind::Signed>},
    {"readI32", read_typed<4, Kind::Signed>},
    {"readI64", read_typed<8, Kind::Signed>},
    {"readU8", read_typed<1, Kind::Unsigned>},
    {"readU16", read_typed<2, Kind::Unsigned>},
    {"readU32", read_typed<4, Kind::Unsigned>},
    {"readU64", read_typed<8, Kind::Unsigned>},
    {"readF32", read_typed<4, Kind::F32>},
    {"readF64", read_typed<8, Kind::F64>},
    {"writeI8", write_typed<1, Kind::Signed>},
    {"writeI16", write_typed<2, Kind::Signed>},
    {"writeI32", write_typed<4, Kind::Signed>},
    {"writeI64", write_typed<8, Kind::Signed>},
    {"writeU8", write_typed<1, Kind::Unsigned>},
    {"writeU16", write_typed<2, Kind::Unsigned>},
    {"writeU32", write_typed<4, Kind::Unsigned>},
    {"writeU64", write_typed<8, Kind::Unsigned>},
    {"writeF32", write_typed<4, Kind::F32>},
    {"writeF64", write_typed<8, Kind::F64>},
    {"toStr", l_zbuff_toStr},
    {"len", l_zbuff_len},
    {"free", l_zbuff_free},
    {"copy", l_zbuff_copy},
    {"set", l_zbuff_set},
    {"query", l_zbuff_query},
    {"del", l_zbuff_del},
    {"resize", l_zbuff_resize},
    {"reSize", l_zbuff_resize},
    {"used", l_zbuff_used},
    {"isEqual", l_zbuff_isEqual},
    {nullptr, nullptr},
};

int l_zbuff_index(lua_State *L) {
    vexo_zbuff_t *buff = self(L);
    if (lua_isinteger(L, 2)) return push_byte_at(L, buff, lua_tointeger(L, 2));
    if (lua_type(L, 2) != LUA_TSTRING) return 0;
    const char *name = lua_tostring(L, 2);
    for (const luaL_Reg *r = lib_zbuff; r->name; r++) {
        if (strcmp(r->name, name) == 0) {
            lua_pushcfunction(L, r->func);
            return 1;
        }
    }
    return 0;
}

int l_zbuff_newindex(lua_State *L) {
    vexo_zbuff_t *buff = self(L);
    if (!lua_isinteger(L, 2)) return 0;
    lua_Integer idx = lua_tointeger(L, 2);
    if (idx < 0 || idx >= static_cast<lua_Integer>(buff->len)) return 0;
    buff->addr[idx] = static_cast<uint8_t>(luaL_checkinteger(L, 3));
    return 0;
}

const luaL_Reg meta_zbuff[] = {
    {"__len", l_zbuff_len},           {"__gc", l_zbuff_gc}, {"__index", l_zbuff_index},
    {"__newindex", l_zbuff_newindex}, {nullptr, nullptr},
};

const rotable_Reg_t reg_zbuff[] = {
    {"create", ROREG_FUNC(l_zbuff_create)},     {"SEEK_SET", ROREG_INT(ZBUFF_SEEK_SET)},
    {"SEEK_CUR", ROREG_INT(ZBUFF_SEEK_CUR)},    {"SEEK_END", ROREG_INT(ZBUFF_SEEK_END)},
    {"HEAP_AUTO", ROREG_INT(VEXO_HEAP_AUTO)},   {"HEAP_SRAM", ROREG_INT(VEXO_HEAP_SRAM)},
    {"HEAP_PSRAM", ROREG_INT(VEXO_HEAP_PSRAM)}, {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" {

vexo_zbuff_t *vexo_zbuff_check(lua_State *L, int idx) {
    return static_cast<vexo_zbuff_t *>(luaL_checkudata(L, idx, VEXO_ZBUFF_META));
}

vexo_zbuff_t *vexo_zbuff_test(lua_State *L, int idx) {
    return static_cast<vexo_zbuff_t *>(luaL_testudata(L, idx, VEXO_ZBUFF_META));
}

int __zbuff_resize(vexo_zbuff_t *buff, uint32_t new_size) {
    if (buff->lent) {
        VLOGE("zbuff lent to a device, not resized");
        return -1;
    }
    auto type = static_cast<VEXO_HEAP_TYPE_E>(buff->type);
    auto *p = static_cast<uint8_t *>(vexo_heap_opt_realloc(type, buff->addr, new_size ? new_size : 1));
    if (p == nullptr) {
        VLOGE("zbuff realloc failed %d -> %d", (int)buff->len, (int)new_size);
        return -1;
    }
    // Bytes gained are zeroed, so no stale heap contents become readable.
    if (new_size > buff->len) memset(p + buff->len, 0, new_size - buff->len);
    buff->addr = p;
    buff->len = new_size;
    if (buff->cursor > new_size) buff->cursor = new_size;
    return 0;
}

int vexo_zbuff_lend(vexo_zbuff_t *buff) {
    if (buff->lent == UINT16_MAX) return -1;
    buff->lent++;
    return 0;
}

int vexo_zbuff_return(vexo_zbuff_t *buff) {
    if (buff->lent == 0) {
        VLOGE("zbuff returned without a lend");
        return -1;
    }
    buff->lent--;
    return 0;
}

int vexo_zbuff_release(vexo_zbuff_t *buff) {
    if (buff->lent) {
        VLOGE("zbuff lent to a device, not freed");
        return -1;
    }
    if (buff->addr) vexo_heap_opt_free(static_cast<VEXO_HEAP_TYPE_E>(buff->type), buff->addr);
    buff->addr = nullptr;
    buff->len = buff->cursor = buff->width = buff->height = 0;
    buff->bit = 0;
    return 0;
}

int luaopen_zbuff(lua_State *L) {
    if (luaL_newmetatable(L, VEXO_ZBUFF_META)) luaL_setfuncs(L, meta_zbuff, 0);
    lua_pop(L, 1);
    vexo_newlib2(L, reg_zbuff);
    return 1;
}

} // extern "C"
