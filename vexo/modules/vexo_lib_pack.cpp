// The pack library: script values to and from binary strings by a format of
// one-letter codes. Integers are the board's 32 bits: packing truncates to
// the letter's width, unpacking gives signed letters sign-extended and
// unsigned ones non-negative. Unpacking never reads outside the data: an
// item that does not fit ends the reading, a start outside it is refused.
#include <string.h>

#include "vexo_pack_format.h"
#include "rotable2.h"
#include "vexo_log.h"

// Converts between Lua values and packed bytes by walking a format string. Both directions take
// letter, count and byte order from a Format cursor and look the letter up in one shared table, so
// a change to a code affects packing and unpacking alike. Integers and floating-point bit patterns
// pass through a 64-bit raw value that is written or read byte by byte, independent of the
// processor's own order. An order letter changes the cursor's state and holds until the next one.
#define VEXO_LOG_TAG "pack"

namespace {


using vexo_pack::Format;

enum class Kind { Order, Int, Uint, Float, Double, Zstr, Prefixed, Raw, Bad };

struct Code {
    Kind kind;
    // Zero for kinds whose length comes from the data or the count, and for order and bad codes.
    unsigned size; // value or prefix bytes
};

// The letters do not follow one case rule: 'b' is the unsigned byte and 'c' the signed one, while
// 'h' is signed and 'H' unsigned.
Code code_of(char c) {
    switch (c) {
    case 'b':
        return {Kind::Uint, 1};
    case 'c':
        return {Kind::Int, 1};
    case 'h':
        return {Kind::Int, 2};
    case 'H':
        return {Kind::Uint, 2};
    case 'i':
    case 'l':
        return {Kind::Int, 4};
    case 'I':
    case 'L':
        return {Kind::Uint, 4};
    case 'f':
    case 'n':
        return {Kind::Float, 4};
    case 'd':
        return {Kind::Double, 8};
    case 'z':
        return {Kind::Zstr, 0};
    case 'p':
        return {Kind::Prefixed, 1};
    case 'P':
        return {Kind::Prefixed, 2};
    case 'a':
        return {Kind::Prefixed, 4};
    case 'A':
        return {Kind::Raw, 0};
    case '<':
    case '=':
    case '>':
        return {Kind::Order, 0};
    default:
        return {Kind::Bad, 0};
    }
}

int bad_code(lua_State *L, int fmt_arg, char c) {
    char msg[] = "bad code `?'";
    // A local array, not a pointer to the literal, because index 10, the question mark, is
    // overwritten with the offending letter.
    msg[10] = c;
    return luaL_argerror(L, fmt_arg, msg);
}

// Byte i counts from the least significant. With n = 2, 0x1234 is stored as 34 12, or as 12 34
// when big is set.
void put_order(char *p, uint64_t v, unsigned n, bool big) {
    for (unsigned i = 0; i < n; i++)
        p[big ? n - 1 - i : i] = static_cast<char>(v >> (8 * i));
}

// The inverse of put_order. Each char goes through uint8_t first, since a negative char would
// otherwise spread ones over the higher bytes.
uint64_t get_order(const char *p, unsigned n, bool big) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; i++)
        v |= static_cast<uint64_t>(static_cast<uint8_t>(p[big ? n - 1 - i : i])) << (8 * i);
    return v;
}

// Moves the value's sign bit to bit 63, then shifts back arithmetically: 0xFE with n = 1 is
// shifted by 56 each way and gives -2. n must be 1 to 8, as 0 would shift by the full 64 bits.
lua_Integer sext(uint64_t v, unsigned n) {
    unsigned shift = 64 - 8 * n;
    return static_cast<lua_Integer>(v << shift) >> shift;
}

// pack.pack(format, values...) -> string
int l_pack_pack(lua_State *L) {
    size_t flen;
    const char *fmt = luaL_checklstring(L, 1, &flen);
    Format f{fmt, fmt + flen};
    luaL_Buffer out;
    luaL_buffinit(L, &out);
    int arg = 2;
    char c;
    uint32_t count;
    bool counted;
    while (f.next(&c, &count, &counted)) {
        Code code = code_of(c);
        if (code.kind == Kind::Bad) return bad_code(L, 1, c);
        if (code.kind == Kind::Order) {
            f.big = (c == '>');
            continue;
        }
        // The count repeats the item here, and each round consumes one argument, for 'A' too; a
        // count of 0 consumes none.
        for (uint32_t k = 0; k < count; k++) {
            char tmp[8];
            uint64_t raw;
            switch (code.kind) {
            case Kind::Int:
            case Kind::Uint:
                raw = static_cast<uint64_t>(luaL_checkinteger(L, arg++));
                break;
            case Kind::Float: {
                float v = static_cast<float>(luaL_checknumber(L, arg++));
                uint32_t u;
                // Copies the bit pattern rather than converting the value: 1.0 becomes 0x3F800000,
                // which put_order then lays out.
                memcpy(&u, &v, 4);
                raw = u;
                break;
            }
            case Kind::Double: {
                double v = static_cast<double>(luaL_checknumber(L, arg++));
                memcpy(&raw, &v, 8);
                break;
            }
            default: {
                size_t n;
                const char *s = luaL_checklstring(L, arg++, &n);
                if (code.kind == Kind::Prefixed) {
                    // Bits left after the shift mean the length does not fit its prefix: for 'p',
                    // 255 passes, but 256 >> 8 is 1 and the whole pack returns nil.
                    if (code.size < 8 && n >> (8 * code.size)) {
                        VLOGW("string of %zu bytes too long for `%c'", n, c);
                        lua_pushnil(L);
                        return 1;
                    }
                    put_order(tmp, n, code.size, f.big);
                    luaL_addlstring(&out, tmp, code.size);
                }
                luaL_addlstring(&out, s, n);
                if (code.kind == Kind::Zstr) luaL_addchar(&out, '\0');
                // Strings are already written, so this skips the numeric store below, where raw
                // would be unset.
                continue;
            }
            }
            put_order(tmp, raw, code.size, f.big);
            luaL_addlstring(&out, tmp, code.size);
        }
    }
    luaL_pushresult(&out);
    return 1;
}

// pack.unpack(data, format, position) -> next position, values...
int l_pack_unpack(lua_State *L) {
    size_t dlen, flen;
    const char *data = luaL_checklstring(L, 1, &dlen);
    const char *fmt = luaL_checklstring(L, 2, &flen);
    lua_Integer start = luaL_optinteger(L, 3, 1);
    // One past the end is a valid start: 4 bytes of data accept 1 to 5, and 5 simply has nothing
    // left to read.
    if (start < 1 || static_cast<uint64_t>(start) > static_cast<uint64_t>(dlen) + 1) {
        VLOGW("start %lld outside data of %zu bytes", static_cast<long long>(start), dlen);
        lua_pushnil(L);
        return 1;
    }
    Format f{fmt, fmt + flen};
    // Drops the position argument so that the placeholder lands in slot 3, with the values
    // following from slot 4.
    lua_settop(L, 2);
    lua_pushnil(L); // slot for the position
    size_t pos = static_cast<size_t>(start - 1);
    int values = 0;
    char c;
    uint32_t count;
    bool counted;
    bool done = false;
    while (!done && f.next(&c, &count, &counted)) {
        Code code = code_of(c);
        if (code.kind == Kind::Bad) return bad_code(L, 2, c);
        if (code.kind == Kind::Order) {
            f.big = (c == '>');
            continue;
        }
        // For 'A' the count is a byte length, not a repetition, so it runs once and yields one
        // string.
        uint32_t reps = code.kind == Kind::Raw ? 1 : count;
        for (uint32_t k = 0; k < reps; k++) {
            const char *p = data + pos;
            // Cannot wrap, because pos never passes dlen: each branch checks its size against left
            // before pos advances.
            size_t left = dlen - pos;
            size_t used; // bytes this item takes
            if (code.kind == Kind::Raw) {
                used = counted ? count : 1;
                if (used > left) {
                    done = true;
                    break;
                }
                luaL_checkstack(L, 1, "too many results to unpack");
                lua_pushlstring(L, p, used);
            } else if (code.kind == Kind::Zstr) {
                const void *zero = memchr(p, 0, left);
                if (!zero) {
                    done = true;
                    break;
                }
                // Counts the terminator so that the next item starts after it; the pushed string
                // leaves it out.
                used = static_cast<size_t>(static_cast<const char *>(zero) - p) + 1;
                luaL_checkstack(L, 1, "too many results to unpack");
                lua_pushlstring(L, p, used - 1);
            } else if (code.kind == Kind::Prefixed) {
                if (code.size > left) {
                    done = true;
                    break;
                }
                uint64_t n = get_order(p, code.size, f.big);
                // Compares with what remains after the prefix instead of adding to n, so a huge
                // length cannot overflow the check. With data bytes 02 68 69 and 'p', n is 2, 2
                // remain, and "hi" is pushed with used = 3.
                if (n > left - code.size) {
                    done = true;
                    break;
                }
                used = code.size + static_cast<size_t>(n);
                luaL_checkstack(L, 1, "too many results to unpack");
                lua_pushlstring(L, p + code.size, static_cast<size_t>(n));
            } else {
                used = code.size;
                if (used > left) {
                    done = true;
                    break;
                }
                luaL_checkstack(L, 1, "too many results to unpack");
                uint64_t raw = get_order(p, code.size, f.big);
                if (code.kind == Kind::Int) {
                    lua_pushinteger(L, sext(raw, code.size));
                } else if (code.kind == Kind::Uint) {
                    lua_pushinteger(L, static_cast<lua_Integer>(raw));
                } else if (code.kind == Kind::Float) {
                    uint32_t u = static_cast<uint32_t>(raw);
                    float v;
                    memcpy(&v, &u, 4);
                    lua_pushnumber(L, static_cast<lua_Number>(v));
                } else {
                    double v;
                    memcpy(&v, &raw, 8);
                    lua_pushnumber(L, static_cast<lua_Number>(v));
                }
            }
            pos += used;
            values++;
        }
    }
    // A wrong letter is an error whatever the data, also past where reading stopped.
    while (f.next(&c, &count, &counted))
        if (code_of(c).kind == Kind::Bad) return bad_code(L, 2, c);
    // Back to a 1-based position, pointing at the first byte not consumed. It is pushed as a
    // float, which luaL_optinteger accepts as a later start because it has an integral value.
    lua_pushnumber(L, static_cast<lua_Number>(pos + 1));
    lua_replace(L, 3);
    // The extra result is the position in slot 3, returned even if no value was read.
    return values + 1;
}

const rotable_Reg_t reg_pack[] = {
    {"unpack", ROREG_FUNC(l_pack_unpack)},
    {"pack", ROREG_FUNC(l_pack_pack)},
    {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" int luaopen_pack(lua_State *L) {
    vexo_newlib2(L, reg_pack);
    return 1;
}
