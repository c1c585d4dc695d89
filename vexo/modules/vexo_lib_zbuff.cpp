// The zbuff library: byte buffers with one cursor, typed accessors, pack and
// unpack formats, copies and deletions, and frames of pixels drawn on with
// clipped lines, rectangles and circles. Every access is bounded by the
// capacity; indices and sizes that do not fit 32 bits, or are negative where
// a position is meant, are refused rather than truncated into range.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <iterator>
#include <utility>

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

// --- frame pixels -----------------------------------------------------------

// Bytes a frame of w x h pixels of `bit` bits needs, the pixel bits rounded
// up to whole bytes. False for an empty frame, a bit count that does not fit
// the record, or a frame whose bit count passes 32 bits: the board's unsigned
// formula would wrap there and promise a frame far larger than its storage.
bool frame_bytes(lua_Integer w, lua_Integer h, lua_Integer bit, uint32_t *bytes) {
    if (w <= 0 || h <= 0 || bit <= 0 || w > kU32Max || h > kU32Max || bit > UINT8_MAX) return false;
    uint64_t pixels = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
    if (pixels > kU32Max) return false;
    uint64_t bits = pixels * static_cast<uint64_t>(bit);
    if (bits > kU32Max) return false;
    *bytes = static_cast<uint32_t>(((bits - 1) >> 3) + 1);
    return true;
}

bool has_layout(uint8_t bit) {
    return bit == 1 || bit == 4 || bit == 8 || bit == 16 || bit == 24 || bit == 32;
}

// Where pixel p starts in the storage; null when its bit count has no layout
// or the pixel lies past the storage (a frame whose buffer was resized below
// the frame since).
uint8_t *pixel_at(const vexo_zbuff_t *b, uint64_t p) {
    uint64_t off, n = 1;
    switch (b->bit) {
    case 1:
        off = p / 8;
        break;
    case 4:
        off = p / 2;
        break;
    case 8:
    case 16:
    case 24:
    case 32:
        n = b->bit / 8;
        off = p * n;
        break;
    default:
        return nullptr;
    }
    if (off + n > b->len) return nullptr;
    return b->addr + off;
}

// Colours are the low 32 bits of the value, so a negative one is split into
// its two's-complement bytes, as a 32-bit board sees it.
void set_pixel(vexo_zbuff_t *b, uint64_t p, uint32_t colour) {
    uint8_t *q = pixel_at(b, p);
    if (q == nullptr) return;
    switch (b->bit) {
    case 1: {
        uint8_t mask = static_cast<uint8_t>(0x80 >> (p % 8));
        *q = (colour & 1) ? (*q | mask) : (*q & ~mask);
        break;
    }
    case 4: // masked, so a colour above 15 cannot spill into the neighbour
        *q = (p % 2) ? ((*q & 0xF0) | (colour & 0x0F)) : ((*q & 0x0F) | (colour & 0x0F) << 4);
        break;
    default:
        put_order(q, colour, b->bit / 8u, true);
        break;
    }
}

// False when the pixel is not in the storage; a bit count without a layout reads 0.
bool get_pixel(const vexo_zbuff_t *b, uint64_t p, uint32_t *colour) {
    *colour = 0;
    if (!has_layout(b->bit)) return true;
    const uint8_t *q = pixel_at(b, p);
    if (q == nullptr) return false;
    switch (b->bit) {
    case 1:
        *colour = (*q >> (7 - p % 8)) & 1;
        break;
    case 4:
        *colour = (p % 2) ? (*q & 0x0F) : (*q >> 4);
        break;
    default:
        *colour = static_cast<uint32_t>(get_order(q, b->bit / 8u, true));
        break;
    }
    return true;
}

// Stores a point when it lies in the frame.
void plot(vexo_zbuff_t *b, int64_t x, int64_t y, uint32_t colour) {
    if (x < 0 || y < 0 || x >= static_cast<int64_t>(b->width) || y >= static_cast<int64_t>(b->height)) return;
    set_pixel(b, static_cast<uint64_t>(x) + static_cast<uint64_t>(y) * b->width, colour);
}

// Every pixel of the frame takes the colour.
void paint(vexo_zbuff_t *b, uint32_t colour) {
    uint32_t bytes;
    if (!frame_bytes(b->width, b->height, b->bit, &bytes) || bytes > b->len) return;
    switch (b->bit) {
    case 1:
        memset(b->addr, (colour & 1) ? 0xFF : 0x00, bytes);
        break;
    case 4:
        memset(b->addr, (colour & 0x0F) * 0x11, bytes);
        break;
    case 8:
    case 16:
    case 24:
    case 32: {
        unsigned n = b->bit / 8u;
        for (uint32_t off = 0; off < bytes; off += n)
            put_order(b->addr + off, colour, n, true);
        break;
    }
    default:
        break;
    }
}

// --- zbuff.create -----------------------------------------------------------

bool frame_size(lua_State *L, vexo_zbuff_t *rec, uint32_t *capacity) {
    lua_Integer v[3];
    for (int i = 0; i < 3; i++) {
        lua_geti(L, 1, i + 1);
        v[i] = lua_isinteger(L, -1) ? lua_tointeger(L, -1) : -1;
        lua_pop(L, 1);
    }
    if (v[2] < 0 || v[2] > UINT8_MAX || !has_layout(static_cast<uint8_t>(v[2]))) return false;
    if (!frame_bytes(v[0], v[1], v[2], capacity)) return false;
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
        // Zeroed also for a frame, so no stale heap contents become readable.
        memset(buff->addr, 0, capacity);
        if (rec.bit != 0 && lua_isinteger(L, 2)) paint(buff, static_cast<uint32_t>(lua_tointeger(L, 2)));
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

// --- frame buffer -----------------------------------------------------------

// buff:setFrameBuffer(width, height, bit, [colour]): the capacity and cursor
// stay; the bit count is not checked against the known layouts.
int l_zbuff_setFrameBuffer(lua_State *L) {
    vexo_zbuff_t *buff = self(L);
    lua_Integer w = luaL_checkinteger(L, 2);
    lua_Integer h = luaL_checkinteger(L, 3);
    lua_Integer bit = luaL_checkinteger(L, 4);
    uint32_t need;
    if (!frame_bytes(w, h, bit, &need) || need > buff->len) {
        VLOGW("frame %lldx%lld of %lld bits does not fit %u bytes", (long long)w, (long long)h,
              (long long)bit, (unsigned)buff->len);
        return 0;
    }
    buff->width = static_cast<uint32_t>(w);
    buff->height = static_cast<uint32_t>(h);
    buff->bit = static_cast<uint8_t>(bit);
    if (lua_isinteger(L, 5)) paint(buff, static_cast<uint32_t>(lua_tointeger(L, 5)));
    lua_pushboolean(L, 1);
    return 1;
}

// A plain buffer has width 0; height 0 is refused too, since a record filled
// in from C may carry it.
bool is_frame(const vexo_zbuff_t *b) {
    return b->width != 0 && b->height != 0;
}

// buff:pixel(x, y, [colour]): writes with an integer colour, else reads.
int l_zbuff_pixel(lua_State *L) {
    vexo_zbuff_t *buff = self(L);
    if (!is_frame(buff)) return 0;
    lua_Integer x = luaL_checkinteger(L, 2);
    lua_Integer y = luaL_checkinteger(L, 3);
    if (x < 0 || y < 0 || x >= static_cast<lua_Integer>(buff->width) ||
        y >= static_cast<lua_Integer>(buff->height))
        return 0;
    uint64_t p = static_cast<uint64_t>(x) + static_cast<uint64_t>(y) * buff->width;
    if (lua_isinteger(L, 4)) {
        if (has_layout(buff->bit) && pixel_at(buff, p) == nullptr) return 0;
        set_pixel(buff, p, static_cast<uint32_t>(lua_tointeger(L, 4)));
        lua_pushboolean(L, 1);
        return 1;
    }
    uint32_t colour;
    if (!get_pixel(buff, p, &colour)) return 0;
    lua_pushinteger(L, colour);
    return 1;
}

// Drawing coordinates are the board's 32-bit ints: with larger ones the
// call draws nothing rather than landing somewhere else.
bool coords(lua_State *L, int first, int n, int64_t *out) {
    for (int i = 0; i < n; i++)
        out[i] = luaL_checkinteger(L, first + i);
    for (int i = 0; i < n; i++) {
        if (out[i] < INT32_MIN || out[i] > INT32_MAX) {
            VLOGW("coordinate %lld out of range", (long long)out[i]);
            return false;
        }
    }
    return true;
}

// The steps k for which base + sign * k lies in 0..n-1.
void span(int64_t base, int sign, int64_t n, int64_t *lo, int64_t *hi) {
    *lo = sign > 0 ? -base : base - (n - 1);
    *hi = sign > 0 ? n - 1 - base : base;
}

// Bresenham from (x0, y0), the end point not drawn. Only the steps whose
// major coordinate lies in the frame are walked: the minor coordinate at the
// first of them is computed directly, so a line reaching far outside costs
// no more than one crossing the frame.
void draw_line(vexo_zbuff_t *b, int64_t x0, int64_t y0, int64_t x1, int64_t y1, uint32_t colour) {
    const uint64_t dx = static_cast<uint64_t>(x1 > x0 ? x1 - x0 : x0 - x1);
    const uint64_t dy = static_cast<uint64_t>(y1 > y0 ? y1 - y0 : y0 - y1);
    const bool y_major = dx < dy;
    const uint64_t big = y_major ? dy : dx, small = y_major ? dx : dy;
    if (big == 0) return;
    const int64_t m0 = y_major ? y0 : x0, n0 = y_major ? x0 : y0;
    const int sm = (y_major ? y1 > y0 : x1 > x0) ? 1 : -1;
    const int sn = (y_major ? x1 > x0 : y1 > y0) ? 1 : -1;
    int64_t first, last;
    span(m0, sm, y_major ? b->height : b->width, &first, &last);
    if (first < 0) first = 0;
    if (last > static_cast<int64_t>(big) - 1) last = static_cast<int64_t>(big) - 1;
    if (first > last) return;
    // Minor steps before step i: small * i / big rounded, halves up. Both
    // factors are below 2^32, so the product fits.
    const uint64_t prod = small * static_cast<uint64_t>(first);
    const uint64_t rem = prod % big;
    const bool up = 2 * rem >= big;
    const int64_t L2 = static_cast<int64_t>(2 * big), S2 = static_cast<int64_t>(2 * small);
    int64_t err = S2 - static_cast<int64_t>(big) + 2 * static_cast<int64_t>(rem) - (up ? L2 : 0);
    int64_t m = m0 + sm * first;
    int64_t n = n0 + sn * static_cast<int64_t>(prod / big + up);
    for (int64_t i = first; i <= last; i++) {
        if (y_major)
            plot(b, n, m, colour);
        else
            plot(b, m, n, colour);
        if (err >= 0) {
            err -= L2;
            n += sn;
        }
        err += S2;
        m += sm;
    }
}

// buff:drawLine(x0, y0, x1, y1, [colour])
int l_zbuff_drawLine(lua_State *L) {
    vexo_zbuff_t *buff = self(L);
    if (!is_frame(buff)) return 0;
    int64_t c[4];
    if (!coords(L, 2, 4, c)) return 0;
    draw_line(buff, c[0], c[1], c[2], c[3], static_cast<uint32_t>(luaL_optinteger(L, 6, 0)));
    lua_pushboolean(L, 1);
    return 1;
}

int64_t clamp_into(lua_Integer v, uint32_t n) {
    if (v < 0) return 0;
    if (v >= static_cast<lua_Integer>(n)) return static_cast<int64_t>(n) - 1;
    return v;
}

// buff:drawRect(x0, y0, x1, y1, [colour], [fill]): corners clamped into the
// frame first, in any order.
int l_zbuff_drawRect(lua_State *L) {
    vexo_zbuff_t *buff = self(L);
    if (!is_frame(buff)) return 0;
    int64_t x0 = clamp_into(luaL_checkinteger(L, 2), buff->width);
    int64_t y0 = clamp_into(luaL_checkinteger(L, 3), buff->height);
    int64_t x1 = clamp_into(luaL_checkinteger(L, 4), buff->width);
    int64_t y1 = clamp_into(luaL_checkinteger(L, 5), buff->height);
    uint32_t colour = static_cast<uint32_t>(luaL_optinteger(L, 6, 0));
    bool fill = lua_toboolean(L, 7);
    if (x0 > x1) std::swap(x0, x1);
    if (y0 > y1) std::swap(y0, y1);
    if (fill) {
        for (int64_t y = y0; y <= y1; y++)
            for (int64_t x = x0; x <= x1; x++)
                plot(buff, x, y, colour);
    } else {
        for (int64_t x = x0; x <= x1; x++) {
            plot(buff, x, y0, colour);
            plot(buff, x, y1, colour);
        }
        for (int64_t y = y0; y <= y1; y++) {
            plot(buff, x0, y, colour);
            plot(buff, x1, y, colour);
        }
    }
    lua_pushboolean(L, 1);
    return 1;
}

uint64_t isqrt(uint64_t v) {
    uint64_t s = static_cast<uint64_t>(sqrt(static_cast<double>(v)));
    while (s * s > v)
        s--;
    while ((s + 1) * (s + 1) <= v)
        s++;
    return s;
}

// The midpoint circle's y at step x, or -1 past its last step. Its decision
// term is F(x+1, y) + F(x+1, y-1) with F(a, b) = a^2 + b^2 - r^2, so the walk
// keeps y at the largest value with y(y-1) < r^2 - x^2 for as long as y >= x;
// steps far outside the frame are skipped without walking them.
int64_t circle_y(int64_t r, int64_t x) {
    if (x == 0) return r;
    if (x > r) return -1;
    const uint64_t m = static_cast<uint64_t>(r * r - x * x);
    if (m == 0) return -1;
    const uint64_t s = isqrt(m);
    return static_cast<int64_t>(s * (s + 1) < m ? s + 1 : s);
}

// Points base + sign * k for k in k0..k1 on one axis, at `at` on the other;
// only the part inside the frame is walked.
void stroke(vexo_zbuff_t *b, bool vertical, int64_t at, int64_t base, int sign, int64_t k0, int64_t k1,
            uint32_t colour) {
    if (at < 0 || at >= static_cast<int64_t>(vertical ? b->width : b->height)) return;
    int64_t lo, hi;
    span(base, sign, vertical ? b->height : b->width, &lo, &hi);
    if (k0 < lo) k0 = lo;
    if (k1 > hi) k1 = hi;
    for (int64_t k = k0; k <= k1; k++) {
        int64_t v = base + sign * k;
        if (vertical)
            plot(b, at, v, colour);
        else
            plot(b, v, at, colour);
    }
}

// The eight points (xc +- x, yc +- y), (xc +- y, yc +- x) of step x, or
// with fill the strokes from x to y behind them.
void circle_step(vexo_zbuff_t *b, int64_t xc, int64_t yc, int64_t x, int64_t y, bool fill, uint32_t colour) {
    const int64_t k0 = fill ? x : y;
    for (int sx : {1, -1}) {
        for (int sy : {1, -1}) {
            stroke(b, true, xc + sx * x, yc, sy, k0, y, colour);
            stroke(b, false, yc + sy * x, xc, sx, k0, y, colour);
        }
    }
}

void draw_circle(vexo_zbuff_t *b, int64_t xc, int64_t yc, int64_t r, bool fill, uint32_t colour) {
    if (r < 0) return;
    // A step draws only where xc +- x is a column or yc +- x a row of the frame.
    struct Range {
        int64_t lo, hi;
    } steps[4];
    span(xc, 1, b->width, &steps[0].lo, &steps[0].hi);
    span(xc, -1, b->width, &steps[1].lo, &steps[1].hi);
    span(yc, 1, b->height, &steps[2].lo, &steps[2].hi);
    span(yc, -1, b->height, &steps[3].lo, &steps[3].hi);
    std::sort(std::begin(steps), std::end(steps), [](const Range &a, const Range &c) { return a.lo < c.lo; });
    int64_t next = 0;
    for (const Range &s : steps) {
        int64_t x = s.lo > next ? s.lo : next;
        int64_t hi = s.hi < r ? s.hi : r;
        for (; x <= hi; x++) {
            int64_t y = circle_y(r, x);
            if (y < x) return;
            circle_step(b, xc, yc, x, y, fill, colour);
        }
        if (hi + 1 > next) next = hi + 1;
    }
}

// buff:drawCircle(xc, yc, r, [colour], [fill]): nothing when the circle's
// bounding box misses the frame.
int l_zbuff_drawCircle(lua_State *L) {
    vexo_zbuff_t *buff = self(L);
    if (!is_frame(buff)) return 0;
    int64_t c[3];
    if (!coords(L, 2, 3, c)) return 0;
    const int64_t xc = c[0], yc = c[1], r = c[2];
    if (xc + r < 0 || xc - r >= static_cast<int64_t>(buff->width) || yc + r < 0 ||
        yc - r >= static_cast<int64_t>(buff->height))
        return 0;
    draw_circle(buff, xc, yc, r, lua_toboolean(L, 6), static_cast<uint32_t>(luaL_optinteger(L, 5, 0)));
    lua_pushboolean(L, 1);
    return 1;
}

// --- tables -----------------------------------------------------------------

// Method table in lookup order.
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
    {"setFrameBuffer", l_zbuff_setFrameBuffer},
    {"pixel", l_zbuff_pixel},
    {"drawLine", l_zbuff_drawLine},
    {"drawRect", l_zbuff_drawRect},
    {"drawCircle", l_zbuff_drawCircle},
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
