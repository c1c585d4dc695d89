// The json script library: a recursive encoder writing into one strbuf and a
// tokenising recursive-descent decoder. Integers and floats stay distinct in
// both directions; the float text format is chosen per encode call.
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lua.hpp"
#include "rotable2.h"
#include "strbuf.h"
#include "vexo_json.h"

#define VEXO_LOG_TAG "json"
#include "vexo_log.h"

namespace {

// Shared by both directions: 1000 nested tables or arrays pass and the next level fails, which
// bounds the recursion on the task's stack.
constexpr int kMaxDepth = 1000;
constexpr char kDefaultFloatFormat[] = "%.7f";
// Magnitudes at or below 2^-23 are written as 0.
constexpr double kFloatZero = 1.1920929e-7;

// Per-call float format; reset at the start of every encode.
char float_format[12] = "%.7f";
// The widest text the format makes of a finite number.
constexpr size_t kDefaultFloatRoom = 330 + 7;
// Changes together with float_format: append_number reserves this much, so a format with a stale
// room could have its text cut off and left out.
size_t float_format_room = kDefaultFloatRoom;

// Escapes of the bytes below 128; null for a byte copied as it is.
const char *const kEscapes[128] = {
    "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007", "\\b",
    "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f", "\\u0010", "\\u0011",
    "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017", "\\u0018", "\\u0019", "\\u001a",
    "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f", nullptr,   nullptr,   "\\\"",    nullptr,
    nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,
    nullptr,   nullptr,   "\\/",     nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,
    nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,
    nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,
    nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,
    nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,
    nullptr,   nullptr,   "\\\\",    nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,
    nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,
    nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,
    nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,
    nullptr,   "\\u007f",
};

// Frees the buffer however the call leaves (interpreter errors unwind C++ frames).
struct BufGuard {
    strbuf_t *s;
    // A buffer whose allocation failed has a null buf and is skipped.
    ~BufGuard() {
        if (s && s->buf) strbuf_free(s);
    }
};

// ---- encoding --------------------------------------------------------------

struct Encoder {
    lua_State *L;
    strbuf_t *sb;
    // Filled by enc_fail; longer messages are cut to fit.
    char err[96];
};

// Stores the message and returns false, so a caller can fail in one return statement and each
// level above passes the false on.
bool enc_fail(Encoder &e, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
bool enc_fail(Encoder &e, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(e.err, sizeof e.err, fmt, ap);
    va_end(ap);
    return false;
}

// Digits are produced from the lowest up, so they are written backwards from the end of tmp: for
// -42 that is 2, 4, then the sign, and the last three bytes are copied.
void append_integer(strbuf_t *sb, lua_Integer v) {
    if (!strbuf_reserve(sb, 24)) return;
    char tmp[24];
    char *p = tmp + sizeof tmp;
    // Negating in unsigned arithmetic also works for the most negative integer, whose positive
    // counterpart doesn't exist in the signed type.
    uint64_t u = v < 0 ? 0 - (uint64_t)v : (uint64_t)v;
    // The body runs at least once, so 0 still yields a digit.
    do {
        *--p = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0) *--p = '-';
    size_t n = (size_t)(tmp + sizeof tmp - p);
    memcpy(sb->buf + sb->length, p, n);
    sb->length += n;
    sb->buf[sb->length] = 0;
}

bool append_number(Encoder &e, int idx) {
    if (lua_isinteger(e.L, idx)) {
        append_integer(e.sb, lua_tointeger(e.L, idx));
        return true;
    }
    double v = lua_tonumber(e.L, idx);
    // JSON has no notation for these values, so the whole encode fails.
    if (isnan(v) || isinf(v)) return enc_fail(e, "Cannot serialise number: must not be NaN or Inf");
    if (fabs(v) <= kFloatZero) {
        strbuf_append_char(e.sb, '0');
        return true;
    }
    // One byte more than the widest text, for the NUL that snprintf writes.
    size_t room = float_format_room + 1;
    // Running out of memory isn't reported as false: the buffer's is_err stays set and
    // l_json_encode checks it first.
    if (!strbuf_reserve(e.sb, room)) return true;
    int n = snprintf(e.sb->buf + e.sb->length, room, float_format, v);
    // The length moves on only when the whole text fitted, so a cut-off number is never kept. With
    // the default format 3.14 is written as 3.1400000.
    if (n > 0 && (size_t)n < room) e.sb->length += (size_t)n;
    e.sb->buf[e.sb->length] = 0;
    return true;
}

void append_string(strbuf_t *sb, const char *s, size_t len) {
    strbuf_append_char(sb, '"');
    // Room is taken a block at a time for the worst case of six bytes per
    // byte, so a long string never asks for six times its size at once.
    constexpr size_t kBlock = 256;
    for (size_t at = 0; at < len; at += kBlock) {
        size_t n = len - at < kBlock ? len - at : kBlock;
        // A full block asks for 256 * 6 = 1536 bytes. Once this succeeds the inner loop can write
        // without further checks.
        if (!strbuf_reserve(sb, n * 6)) return;
        char *out = sb->buf + sb->length;
        for (size_t i = at; i < at + n; i++) {
            // char may be signed, and a byte of 128 or more would then be a negative index. Such
            // bytes are copied unchanged, so UTF-8 text passes through without being checked.
            unsigned char c = (unsigned char)s[i];
            const char *esc = c < 128 ? kEscapes[c] : nullptr;
            if (!esc) {
                *out++ = (char)c;
            } else {
                while (*esc)
                    *out++ = *esc++;
            }
        }
        *out = 0;
        sb->length = (size_t)(out - sb->buf);
    }
    strbuf_append_char(sb, '"');
}

bool append_value(Encoder &e, int idx, int depth);

bool append_table(Encoder &e, int idx, int depth) {
    lua_State *L = e.L;
    // idx must be an absolute stack position, because the pushes below would shift a relative one.
    // The four slots cover the key, the value and what is pushed while they are handled.
    if (depth + 1 > kMaxDepth || !lua_checkstack(L, 4))
        return enc_fail(e, "Cannot serialise, excessive nesting (%d)", depth + 1);

    // An array when every key is an integer of at least 1.
    lua_Integer n = 0, max = 0;
    bool array = true, huge = false;
    // The first of two passes over the table: this one only looks at the keys, since the opening
    // bracket depends on all of them.
    lua_pushnil(L);
    while (lua_next(L, idx)) {
        // The value goes and the key stays on top, where lua_next expects it for the next step.
        lua_pop(L, 1);
        if (array) {
            if (lua_isinteger(L, -1)) {
                lua_Integer k = lua_tointeger(L, -1);
                if (k >= 1) {
                    n++;
                    if (k > max) max = k;
                } else {
                    array = false;
                }
            } else if (lua_type(L, -1) == LUA_TNUMBER) {
                // The interpreter keeps integral floats as integers unless
                // they are out of its range: such a key is a sparse index.
                double k = lua_tonumber(L, -1);
                if (k >= 1 && floor(k) == k) {
                    n++;
                    huge = true;
                } else {
                    array = false;
                }
            } else {
                array = false;
            }
        }
    }
    // An empty table has no keys to judge by and is written as an object, {}.
    if (n == 0) array = false;

    if (array) {
        // The limit spares the output from long runs of null. Keys 1 and 10 pass, as max is not
        // above 10; keys 1 and 11 fail, since 11 is more than twice the two entries and more than
        // 10. A key beyond the integer range fails outright.
        if (huge || (max > 2 * n && max > 10))
            return enc_fail(e, "Cannot serialise table: excessively sparse array");
        strbuf_append_char(e.sb, '[');
        for (lua_Integer i = 1; i <= max; i++) {
            if (i > 1) strbuf_append_char(e.sb, ',');
            // A hole in the array gives nil here, which append_value writes as null, so later
            // elements keep their positions.
            lua_rawgeti(L, idx, i);
            // The value has just been pushed, so lua_gettop is its absolute index.
            bool ok = append_value(e, lua_gettop(L), depth + 1);
            lua_pop(L, 1);
            if (!ok) return false;
        }
        strbuf_append_char(e.sb, ']');
        return true;
    }

    strbuf_append_char(e.sb, '{');
    bool first = true;
    lua_pushnil(L);
    while (lua_next(L, idx)) {
        if (!first) strbuf_append_char(e.sb, ',');
        first = false;
        int kt = lua_type(L, -2);
        // The type is tested first because lua_tolstring turns a number key into a string in
        // place, which would confuse lua_next.
        if (kt == LUA_TSTRING) {
            size_t len;
            const char *k = lua_tolstring(L, -2, &len);
            append_string(e.sb, k, len);
        } else if (kt == LUA_TNUMBER) {
            // Object keys must be strings in JSON, so numbers go between quotation marks. A mixed
            // table such as {5, a=6} therefore gets the keys "1" and "a".
            strbuf_append_char(e.sb, '"');
            if (!append_number(e, lua_gettop(L) - 1)) {
                lua_pop(L, 2);
                return false;
            }
            strbuf_append_char(e.sb, '"');
        } else {
            // Key and value are both still on the stack and must go before the failure is
            // returned.
            lua_pop(L, 2);
            return enc_fail(e, "Cannot serialise table: table key must be a number or string");
        }
        strbuf_append_char(e.sb, ':');
        bool ok = append_value(e, lua_gettop(L), depth + 1);
        // Only the value is popped, as lua_next needs the key; after a failure the key goes too.
        lua_pop(L, 1);
        if (!ok) {
            lua_pop(L, 1);
            return false;
        }
    }
    strbuf_append_char(e.sb, '}');
    return true;
}

bool append_value(Encoder &e, int idx, int depth) {
    lua_State *L = e.L;
    switch (lua_type(L, idx)) {
    case LUA_TSTRING: {
        size_t len;
        const char *s = lua_tolstring(L, idx, &len);
        append_string(e.sb, s, len);
        return true;
    }
    case LUA_TNUMBER:
        return append_number(e, idx);
    case LUA_TBOOLEAN:
        if (lua_toboolean(L, idx))
            strbuf_append_mem(e.sb, "true", 4);
        else
            strbuf_append_mem(e.sb, "false", 5);
        return true;
    case LUA_TTABLE:
        return append_table(e, idx, depth);
    // Reached for holes in arrays, since a table can't store nil and l_json_encode returns early
    // for a nil argument.
    case LUA_TNIL:
        strbuf_append_mem(e.sb, "null", 4);
        return true;
    case LUA_TLIGHTUSERDATA:
        // A null pointer is how decode and json.null represent null, so it survives a round trip.
        // Other light userdata falls through to the error.
        if (lua_touserdata(L, idx) == nullptr) {
            strbuf_append_mem(e.sb, "null", 4);
            return true;
        }
        break;
    default:
        break;
    }
    return enc_fail(e, "Cannot serialise %s: type not supported", luaL_typename(L, idx));
}

} // namespace

bool vexo_json_parse_float_format(const char *arg, size_t len, char out[12], size_t *widest) {
    // Seven characters, the two that may be put in front and the NUL make ten bytes, which fit in
    // fmt and out.
    if (len < 2 || len > 7) return false;
    char last = arg[len - 1];
    if (last != 'f' && last != 'g') return false;
    char fmt[12];
    if (arg[0] == '%') {
        memcpy(fmt, arg, len);
        fmt[len] = 0;
    } else {
        fmt[0] = '%';
        fmt[1] = '.';
        memcpy(fmt + 2, arg, len);
        fmt[len + 2] = 0;
    }
    // The text goes to printf as its format: nothing but one conversion.
    const char *p = fmt + 1;
    // strchr also finds the terminating NUL, so without the first test the loop would run past the
    // end of the text.
    while (*p != 0 && strchr("-+ #0", *p) != nullptr)
        p++;
    // 6 is printf's precision when none is given. A point without digits, as in "%.f", means 0.
    size_t width = 0, precision = 6;
    while (*p >= '0' && *p <= '9')
        width = width * 10 + (size_t)(*p++ - '0');
    if (*p == '.') {
        precision = 0;
        for (p++; *p >= '0' && *p <= '9'; p++)
            precision = precision * 10 + (size_t)(*p - '0');
    }
    // The conversion letter must be the last character: "%d%f" stops at the d and is refused, so
    // printf never expects an argument that isn't passed. out and widest are written only after
    // this test.
    if ((*p != 'f' && *p != 'g') || p[1] != 0) return false;
    memcpy(out, fmt, strlen(fmt) + 1);
    // Sign, 309 integral digits, point, the precision, an exponent; or the width.
    *widest = 330 + width + precision;
    return true;
}

static int l_json_encode(lua_State *L) {
    // The format is global, so without this reset one call's format would carry over into the
    // next.
    memcpy(float_format, kDefaultFloatFormat, sizeof kDefaultFloatFormat);
    float_format_room = kDefaultFloatRoom;
    // Only a string names a format: json.encode(json.decode(s)) hands decode's
    // second result on, and that must keep the default.
    if (lua_type(L, 2) == LUA_TSTRING) {
        size_t len;
        const char *arg = lua_tolstring(L, 2, &len);
        char fmt[12];
        size_t widest;
        // Any other format keeps the default.
        if (vexo_json_parse_float_format(arg, len, fmt, &widest)) {
            // The format and its room are replaced together, and only once the whole argument has
            // been accepted.
            memcpy(float_format, fmt, sizeof fmt);
            float_format_room = widest;
        }
    }
    if (lua_isnoneornil(L, 1)) {
        lua_pushliteral(L, "");
        return 1;
    }
    // Drops the format argument, already copied by now, and leaves the value alone at index 1,
    // where append_value is told to find it.
    lua_settop(L, 1);

    strbuf_t sb;
    if (strbuf_init(&sb, 0) != 0) {
        VLOGE("json encode out of memory!!!");
        lua_pushnil(L);
        return 1;
    }
    // From here on the buffer is released on every way out, including an error raised by the
    // interpreter.
    BufGuard guard{&sb};
    Encoder e{L, &sb, {0}};
    bool ok = append_value(e, 1, 0);
    // Checked before ok, because appends do nothing after a failed growth and the encoder may
    // still report success with text missing. This case returns nil alone, while a value that
    // can't be encoded returns nil and a message.
    if (sb.is_err) {
        VLOGE("json encode failed by memory less");
        lua_pushnil(L);
        return 1;
    }
    if (!ok) {
        VLOGW("%s", e.err);
        lua_pushnil(L);
        lua_pushstring(L, e.err);
        return 2;
    }
    lua_pushlstring(L, sb.buf, sb.length);
    return 1;
}

// ---- decoding --------------------------------------------------------------

typedef enum {
    // The order must match json_token_type_name, which is indexed by these values.
    T_OBJ_BEGIN,
    T_OBJ_END,
    T_ARR_BEGIN,
    T_ARR_END,
    T_STRING,
    T_NUMBER,
    T_INTEGER,
    T_BOOLEAN,
    T_NULL,
    T_COLON,
    T_COMMA,
    T_END,
    T_WHITESPACE,
    T_ERROR,
    T_UNKNOWN,
} json_token_type_t;

static const char *const json_token_type_name[] = {
    "T_OBJ_BEGIN", "T_OBJ_END", "T_ARR_BEGIN",  "T_ARR_END", "T_STRING",
    "T_NUMBER",    "T_INTEGER", "T_BOOLEAN",    "T_NULL",    "T_COLON",
    "T_COMMA",     "T_END",     "T_WHITESPACE", "T_ERROR",   "T_UNKNOWN",
};

typedef struct {
    json_token_type_t type;
    // Offset of the token's first byte from the start of the text, counted from 0; error messages
    // add 1.
    size_t index;
    union {
        // Points into the source text, into the shared tmp buffer, or at a fixed message when the
        // type is T_ERROR. A pointer into tmp is good only until the next string with escapes is
        // read.
        const char *string;
        double number;
        lua_Integer integer;
        int boolean;
    } value;
    size_t string_len;
} json_token_t;

typedef struct {
    const char *data;
    const char *ptr;
    const char *end;
    // Holds the decoded text of one string at a time and is created once for the whole decode,
    // with room for the entire source.
    strbuf_t *tmp;
    // Counts the objects and arrays now open. It goes up in enter and down when one closes
    // properly; a failure ends the decode, so it isn't restored then.
    int current_depth;
    char err[128];
} json_parse_t;

namespace {

bool dec_fail(json_parse_t &p, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
bool dec_fail(json_parse_t &p, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(p.err, sizeof p.err, fmt, ap);
    va_end(ap);
    return false;
}

void token_error(json_token_t &t, const char *msg) {
    t.type = T_ERROR;
    // Only the pointer is kept, so msg must outlive the token; the callers pass literals.
    t.value.string = msg;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hexadecimal digits at s (bounded by end); -1 when they are not there.
long read_hex4(const char *s, const char *end) {
    if (end - s < 4) return -1;
    long v = 0;
    for (int i = 0; i < 4; i++) {
        int h = hex_value(s[i]);
        if (h < 0) return -1;
        // Each digit shifts the earlier ones up by four bits: 00e9 gives 0xE9.
        v = v << 4 | h;
    }
    return v;
}

// p.ptr is on the opening quotation mark.
void next_string(json_parse_t &p, json_token_t &t) {
    const char *s = p.ptr + 1;
    const char *end = p.end;
    // Without escapes the text is used in place.
    const char *q = s;
    while (q < end && *q != '"' && *q != '\\')
        q++;
    // The text ran out before a closing quotation mark.
    if (q == end) return token_error(t, "unexpected end of string");
    if (*q == '"') {
        t.type = T_STRING;
        t.value.string = s;
        t.string_len = (size_t)(q - s);
        p.ptr = q + 1;
        return;
    }
    strbuf_t *b = p.tmp;
    b->length = 0;
    // The decoded text is never longer than its source, which tmp can hold.
    char *out = b->buf;
    // The scan stopped at the first backslash, so the plain text before it is copied over in one
    // go and decoding continues from there.
    memcpy(out, s, (size_t)(q - s));
    out += q - s;
    while (true) {
        if (q == end) return token_error(t, "unexpected end of string");
        char c = *q;
        if (c == '"') break;
        // Everything but a quotation mark or backslash is taken as it is, raw control characters
        // and line breaks included.
        if (c != '\\') {
            *out++ = c;
            q++;
            continue;
        }
        // A backslash as the last byte has no escape letter to read.
        if (end - q < 2) return token_error(t, "unexpected end of string");
        char e = q[1];
        switch (e) {
        case '"':
        case '\\':
        case '/':
            *out++ = e;
            q += 2;
            continue;
        case 'b':
            *out++ = '\b';
            q += 2;
            continue;
        case 'f':
            *out++ = '\f';
            q += 2;
            continue;
        case 'n':
            *out++ = '\n';
            q += 2;
            continue;
        case 'r':
            *out++ = '\r';
            q += 2;
            continue;
        case 't':
            *out++ = '\t';
            q += 2;
            continue;
        case 'u':
            break;
        default:
            return token_error(t, "invalid escape code");
        }
        long cp = read_hex4(q + 2, end);
        if (cp < 0) return token_error(t, "invalid unicode escape code");
        q += 6;
        // A low surrogate has no meaning without the high one before it.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return token_error(t, "invalid unicode escape code");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end - q < 2 || q[0] != '\\' || q[1] != 'u')
                return token_error(t, "invalid unicode escape code");
            long lo = read_hex4(q + 2, end);
            // This also catches the -1 that read_hex4 returns when the digits are missing.
            if (lo < 0xDC00 || lo > 0xDFFF) return token_error(t, "invalid unicode escape code");
            q += 6;
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        // The code point is written as UTF-8 in one to four bytes: 0xE9 becomes C3 A9. Six source
        // characters make at most three bytes and a surrogate pair's twelve make four, so the
        // output stays shorter than the source.
        if (cp < 0x80) {
            *out++ = (char)cp;
        } else if (cp < 0x800) {
            *out++ = (char)(0xC0 | cp >> 6);
            *out++ = (char)(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            *out++ = (char)(0xE0 | cp >> 12);
            *out++ = (char)(0x80 | (cp >> 6 & 0x3F));
            *out++ = (char)(0x80 | (cp & 0x3F));
        } else {
            *out++ = (char)(0xF0 | cp >> 18);
            *out++ = (char)(0x80 | (cp >> 12 & 0x3F));
            *out++ = (char)(0x80 | (cp >> 6 & 0x3F));
            *out++ = (char)(0x80 | (cp & 0x3F));
        }
    }
    b->length = (size_t)(out - b->buf);
    t.type = T_STRING;
    t.value.string = b->buf;
    t.string_len = b->length;
    p.ptr = q + 1;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The strict number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?,
// not followed by anything that could continue a number.
void next_number(json_parse_t &p, json_token_t &t) {
    const char *s = p.ptr, *q = s, *end = p.end;
    bool neg = false;
    if (q < end && *q == '-') {
        neg = true;
        q++;
    }
    if (q == end || !is_digit(*q)) return token_error(t, "invalid number");
    const char *digits = q;
    // A leading zero stands alone: in 01 the scan stops after the 0, and the check for a following
    // digit below refuses the text.
    if (*q == '0') {
        q++;
    } else {
        while (q < end && is_digit(*q))
            q++;
    }
    bool integral = true;
    if (q < end && *q == '.') {
        integral = false;
        q++;
        if (q == end || !is_digit(*q)) return token_error(t, "invalid number");
        while (q < end && is_digit(*q))
            q++;
    }
    if (q < end && (*q == 'e' || *q == 'E')) {
        integral = false;
        q++;
        if (q < end && (*q == '+' || *q == '-')) q++;
        if (q == end || !is_digit(*q)) return token_error(t, "invalid number");
        while (q < end && is_digit(*q))
            q++;
    }
    // Without this, 1.2.3 or 0x10 would be split into a valid number and a stray rest, and the
    // error would point at the wrong place.
    if (q < end) {
        char c = *q;
        if (is_digit(c) || c == '.' || c == '+' || c == '-' || (c >= 'a' && c <= 'z') ||
            (c >= 'A' && c <= 'Z'))
            return token_error(t, "invalid number");
    }
    p.ptr = q;
    if (integral) {
        // The board's integers are 32 bits: integral texts outside that range
        // stay floats rather than being clamped.
        size_t nd = (size_t)(q - digits);
        // Ten digits can't overflow v, and a longer text can't be in range because leading zeros
        // were refused above.
        if (nd <= 10) {
            int64_t v = 0;
            for (const char *d = digits; d < q; d++)
                v = v * 10 + (*d - '0');
            if (neg) v = -v;
            // 2147483647 becomes an integer and 2147483648 a float. -0 is kept as a float too,
            // since an integer would lose the sign.
            if (v >= INT32_MIN && v <= INT32_MAX && !(v == 0 && neg)) {
                t.type = T_INTEGER;
                t.value.integer = (lua_Integer)v;
                return;
            }
        }
    }
    // The text is validated and NUL- or delimiter-terminated, so strtod reads
    // exactly this span.
    t.type = T_NUMBER;
    t.value.number = strtod(s, nullptr);
}

bool starts_with_ci(const char *s, const char *end, const char *word) {
    // word must be in lower case, as only the text is folded before comparing.
    size_t n = strlen(word);
    if ((size_t)(end - s) < n) return false;
    for (size_t i = 0; i < n; i++) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

bool literal(json_parse_t &p, const char *word, size_t n) {
    // Exact case is required. What follows the word isn't checked here: in "truex" the x becomes a
    // token of its own and fails there.
    if ((size_t)(p.end - p.ptr) < n || memcmp(p.ptr, word, n) != 0) return false;
    p.ptr += n;
    return true;
}

void next_token(json_parse_t &p, json_token_t &t) {
    while (p.ptr < p.end && (*p.ptr == ' ' || *p.ptr == '\t' || *p.ptr == '\r' || *p.ptr == '\n'))
        p.ptr++;
    // Taken after the white space, so error positions point at the token itself.
    t.index = (size_t)(p.ptr - p.data);
    // The end is tested before the character is read. Further calls keep giving T_END.
    if (p.ptr == p.end) {
        t.type = T_END;
        return;
    }
    char c = *p.ptr;
    switch (c) {
    case '{':
        t.type = T_OBJ_BEGIN;
        p.ptr++;
        return;
    case '}':
        t.type = T_OBJ_END;
        p.ptr++;
        return;
    case '[':
        t.type = T_ARR_BEGIN;
        p.ptr++;
        return;
    case ']':
        t.type = T_ARR_END;
        p.ptr++;
        return;
    case ':':
        t.type = T_COLON;
        p.ptr++;
        return;
    case ',':
        t.type = T_COMMA;
        p.ptr++;
        return;
    case '"':
        return next_string(p, t);
    case '-':
        if (starts_with_ci(p.ptr + 1, p.end, "inf") || starts_with_ci(p.ptr + 1, p.end, "nan"))
            return token_error(t, "invalid number");
        return next_number(p, t);
    case '+':
        return token_error(t, "invalid number");
    case 't':
        if (literal(p, "true", 4)) {
            t.type = T_BOOLEAN;
            t.value.boolean = 1;
            return;
        }
        break;
    case 'f':
        if (literal(p, "false", 5)) {
            t.type = T_BOOLEAN;
            t.value.boolean = 0;
            return;
        }
        break;
    case 'n':
        if (literal(p, "null", 4)) {
            t.type = T_NULL;
            return;
        }
        break;
    default:
        if (is_digit(c)) return next_number(p, t);
        break;
    }
    // Spellings such as NaN or Infinity are reported as bad numbers and not as unknown tokens. The
    // n case also gets here when the word isn't null.
    if (starts_with_ci(p.ptr, p.end, "inf") || starts_with_ci(p.ptr, p.end, "nan"))
        return token_error(t, "invalid number");
    token_error(t, "invalid token");
}

bool unexpected(json_parse_t &p, const char *expected, const json_token_t &t) {
    // An error token supplies its own message; the others are shown by name. For "[1,]" the result
    // is "Expected value but found T_ARR_END at character 4".
    const char *found = t.type == T_ERROR ? t.value.string : json_token_type_name[t.type];
    return dec_fail(p, "Expected %s but found %s at character %d", expected, found, (int)(t.index + 1));
}

// Declared ahead because values, objects and arrays call each other.
bool parse_value(lua_State *L, json_parse_t &p, json_token_t &t);

bool enter(lua_State *L, json_parse_t &p, const json_token_t &t) {
    p.current_depth++;
    // Three stack slots are enough for one level: the table, a key and a value.
    if (p.current_depth > kMaxDepth || !lua_checkstack(L, 3))
        return dec_fail(p, "Found too many nested data structures (%d) at character %d", p.current_depth,
                        (int)(t.index + 1));
    return true;
}

bool parse_object(lua_State *L, json_parse_t &p, const json_token_t &open) {
    if (!enter(L, p, open)) return false;
    lua_newtable(L);
    json_token_t t;
    next_token(p, t);
    // The closing brace is accepted here and after a value, but not after a comma, so {"a":1,}
    // fails for want of a key.
    if (t.type == T_OBJ_END) {
        p.current_depth--;
        return true;
    }
    while (true) {
        if (t.type != T_STRING) return unexpected(p, "object key string", t);
        // The key is pushed before the next token is read, because a value with escapes would
        // overwrite it in tmp.
        lua_pushlstring(L, t.value.string, t.string_len);
        next_token(p, t);
        if (t.type != T_COLON) return unexpected(p, "colon", t);
        next_token(p, t);
        if (!parse_value(L, p, t)) return false;
        // Stores the pair and takes both off the stack, leaving the table on top. When a key
        // occurs twice the later value wins.
        lua_rawset(L, -3);
        next_token(p, t);
        if (t.type == T_OBJ_END) break;
        if (t.type != T_COMMA) return unexpected(p, "comma or object end", t);
        next_token(p, t);
    }
    p.current_depth--;
    return true;
}

bool parse_array(lua_State *L, json_parse_t &p, const json_token_t &open) {
    if (!enter(L, p, open)) return false;
    lua_newtable(L);
    json_token_t t;
    next_token(p, t);
    if (t.type == T_ARR_END) {
        p.current_depth--;
        return true;
    }
    // Script arrays count from 1. The token in t is already the first element, since the check for
    // an empty array had to read it.
    for (lua_Integer i = 1;; i++) {
        if (!parse_value(L, p, t)) return false;
        lua_rawseti(L, -2, i);
        next_token(p, t);
        if (t.type == T_ARR_END) break;
        if (t.type != T_COMMA) return unexpected(p, "comma or array end", t);
        next_token(p, t);
    }
    p.current_depth--;
    return true;
}

bool parse_value(lua_State *L, json_parse_t &p, json_token_t &t) {
    // t has already been read by the caller. Success leaves exactly one new value on the stack; a
    // failure may leave unfinished tables, which l_json_decode clears.
    switch (t.type) {
    case T_STRING:
        lua_pushlstring(L, t.value.string, t.string_len);
        return true;
    case T_INTEGER:
        lua_pushinteger(L, t.value.integer);
        return true;
    case T_NUMBER:
        lua_pushnumber(L, t.value.number);
        return true;
    case T_BOOLEAN:
        lua_pushboolean(L, t.value.boolean);
        return true;
    case T_NULL:
        // nil would delete the key or leave a hole in the array, so null is kept as a null
        // pointer, which the encoder writes as null again.
        lua_pushlightuserdata(L, nullptr);
        return true;
    case T_OBJ_BEGIN:
        return parse_object(L, p, t);
    case T_ARR_BEGIN:
        return parse_array(L, p, t);
    default:
        return unexpected(p, "value", t);
    }
}

int decode_failed(lua_State *L, const char *msg) {
    VLOGW("%s", msg);
    lua_pushnil(L);
    lua_pushboolean(L, 0);
    // The interpreter copies the text, so msg may point into the caller's parse state.
    lua_pushstring(L, msg);
    return 3;
}

} // namespace

static int l_json_decode(lua_State *L) {
    luaL_argcheck(L, lua_gettop(L) == 1, 1, "expected 1 argument");
    size_t len;
    const char *text = luaL_checklstring(L, 1, &len);
    // In UTF-16 or UTF-32 an opening ASCII character has a zero byte among its first two, and JSON
    // text otherwise never starts that way.
    if (len >= 2 && (text[0] == 0 || text[1] == 0))
        return decode_failed(L, "JSON parser does not support UTF-16 or UTF-32");

    strbuf_t tmp;
    // tmp gets room for the whole source because next_string writes to it without growing it. The
    // size test catches a text too long for strbuf_init's int length.
    if (strbuf_init(&tmp, (int)(len > INT_MAX - 1 ? INT_MAX - 1 : len)) != 0 || tmp.size < len + 1) {
        VLOGE("json decode out of memory!");
        BufGuard g{&tmp};
        lua_pushnil(L);
        return 1;
    }
    BufGuard guard{&tmp};
    json_parse_t p;
    p.data = text;
    p.ptr = text;
    p.end = text + len;
    p.tmp = &tmp;
    p.current_depth = 0;
    p.err[0] = 0;

    json_token_t t;
    next_token(p, t);
    bool ok = parse_value(L, p, t);
    if (ok) {
        // Anything but white space after the value is an error, so "1 2" is refused.
        next_token(p, t);
        if (t.type != T_END) ok = unexpected(p, "the end", t);
    }
    if (!ok) {
        // Removes the tables and keys a failed parse left behind, keeping just the argument.
        lua_settop(L, 1);
        return decode_failed(L, p.err);
    }
    // The second result marks success with 1, where a failed parse has false and then a message.
    // Running out of memory returns nil alone.
    lua_pushinteger(L, 1);
    return 2;
}

// null is the same null pointer that decode stores for JSON null, so scripts can use it both to
// recognise such values and to encode them.
static const rotable_Reg_t reg_json[] = {
    {"decode", ROREG_FUNC(l_json_decode)},
    {"encode", ROREG_FUNC(l_json_encode)},
    {"null", ROREG_PTR(NULL)},
    {NULL, ROREG_INT(0)},
};

extern "C" int luaopen_json(lua_State *L) {
    vexo_newlib2(L, reg_json);
    return 1;
}
