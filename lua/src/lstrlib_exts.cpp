// String methods scripts need all the time, bit32 with the board's signed
// 32-bit results, and math.random drawn from the hardware generator.
#include "lstrlib_exts.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <random>

// Weak so the interpreter links without the crypto backend (plain-interpreter
// tests, host tools); the firmware and the virtual board always provide it.
extern "C" int vexo_crypto_trng(char *buff, size_t len) __attribute__((weak));

namespace {

// Digit tables indexed by value: the hex one by a nibble, the base64 one by six bits, the base32
// one by five. Base64 decoding also searches its table in reverse, so the order of the characters
// is the encoding itself.
const char kHex[] = "0123456789ABCDEF";
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kB32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Returns 0 to 15 for a digit of either case and -1 for anything else. Callers either test for the
// negative value or mask it.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int b64_value(unsigned char c) {
    // strchr also matches the terminating zero, so without the test a zero byte would come back as
    // value 64 instead of -1.
    const char *p = c ? strchr(kB64, c) : nullptr;
    return p ? static_cast<int>(p - kB64) : -1;
}

// Only a boolean argument counts; anything else leaves the default.
bool opt_bool(lua_State *L, int arg, bool def) {
    return lua_type(L, arg) == LUA_TBOOLEAN ? lua_toboolean(L, arg) != 0 : def;
}

// Script integers are the board's 32 bits: arguments truncate, results are
// sign-extended.
uint32_t check_u32(lua_State *L, int arg) {
    return static_cast<uint32_t>(luaL_checkinteger(L, arg));
}

// The cast through int32_t makes the top bit a sign: 0xFFFFFFFF reaches the script as -1 and
// 0x80000000 as -2147483648.
void push_i32(lua_State *L, uint32_t v) {
    lua_pushinteger(L, static_cast<int32_t>(v));
}

// A positive n shifts left and a negative one right, filling with zeros both ways: 1 by 4 gives
// 16, 16 by -4 gives 1. Counts of 32 or more are answered with 0 beforehand, because C leaves such
// shifts of a 32-bit value undefined.
uint32_t shift_left(uint32_t v, lua_Integer n) {
    if (n < 0) {
        if (n <= -32) return 0;
        return v >> -n;
    }
    if (n >= 32) return 0;
    return v << n;
}

uint32_t rotate_left(uint32_t v, lua_Integer n) {
    // Masking handles negative counts too: -1 becomes 31, and a left turn by 31 is a right turn by
    // 1. Zero is handled apart because v >> 32 would be undefined.
    unsigned k = static_cast<unsigned>(n & 31);
    return k == 0 ? v : (v << k) | (v >> (32 - k));
}

// Reads the field position at farg and an optional width, 1 by default, from the argument after
// it. Field 28 with width 4 just fits; width 5 raises a Lua error, which does not return to the
// caller.
int check_field(lua_State *L, int farg, int *width) {
    lua_Integer f = luaL_checkinteger(L, farg);
    lua_Integer w = luaL_optinteger(L, farg + 1, 1);
    luaL_argcheck(L, f >= 0, farg, "field cannot be negative");
    luaL_argcheck(L, w > 0, farg + 1, "width must be positive");
    if (f + w > 32) luaL_error(L, "trying to access non-existent bits");
    *width = static_cast<int>(w);
    return static_cast<int>(f);
}

uint32_t field_mask(int width) {
    // Width 4 gives 0xF. Width 32 needs its own case since 1u << 32 is undefined.
    return width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1);
}

// Bit positions are bytes on the board: taken modulo 256; 32 and above name no bit.
uint32_t pos_mask(lua_State *L, int arg) {
    // The wrap applies to negative numbers as well: -1 becomes 255 and names no bit, while 256
    // becomes 0 and names the lowest one.
    unsigned pos = static_cast<unsigned>(luaL_checkinteger(L, arg)) & 0xFF;
    return pos < 32 ? (1u << pos) : 0;
}

} // namespace

extern "C" {

// The separator follows each byte, the last one included: "AB" with "-" gives "41-42-". The caller
// must supply len * (len_j + 2) characters of room, and no terminating zero is written.
void vexo_str_tohexwithsep(const char *str, size_t len, const char *separator, size_t len_j, char *buff) {
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(str[i]);
        *buff++ = kHex[c >> 4];
        *buff++ = kHex[c & 0x0F];
        if (len_j) memcpy(buff, separator, len_j);
        buff += len_j;
    }
}

// Works on fixed pairs and ignores an odd last character. A non-digit's -1 is masked to 15, so
// "G1" yields the byte 0xF1. The caller provides len / 2 bytes.
void vexo_str_fromhex(const char *str, size_t len, char *buff) {
    // Characters are not checked: a non-digit contributes its low nibble's guess.
    for (size_t i = 0; i + 1 < len; i += 2) {
        int hi = hex_value(static_cast<unsigned char>(str[i]));
        int lo = hex_value(static_cast<unsigned char>(str[i + 1]));
        *buff++ = static_cast<char>(((hi & 0x0F) << 4) | (lo & 0x0F));
    }
}

// Pairs up digits as they come and returns the number of bytes written, at most len / 2. A
// non-digit separates pairs and also discards a half-read one: "4 142" drops the 4, makes 0x14 and
// drops the final 2.
size_t vexo_str_fromhex_ex(const char *str, size_t len, char *buff) {
    size_t n = 0;
    // The high nibble waiting for its partner, or -1 when the next digit starts a new byte.
    int pending = -1;
    for (size_t i = 0; i < len; i++) {
        int v = hex_value(static_cast<unsigned char>(str[i]));
        if (v < 0) {
            pending = -1;
        } else if (pending < 0) {
            pending = v;
        } else {
            buff[n++] = static_cast<char>((pending << 4) | v);
            pending = -1;
        }
    }
    return n;
}

// Returns 0 with the text length in olen, not counting the terminating zero, or -1 when dst is
// null or too small. In that case olen holds the size needed including the zero, so a first call
// with a null dst can measure.
int vexo_str_base64_encode(unsigned char *dst, size_t dlen, size_t *olen, const unsigned char *src,
                           size_t slen) {
    if (slen == 0) {
        *olen = 0;
        if (dst && dlen) dst[0] = 0;
        return 0;
    }
    // Each started group of three bytes becomes four characters, plus the zero: 4 bytes need 4 * 2
    // + 1 = 9.
    size_t need = 4 * ((slen + 2) / 3) + 1;
    if (dst == nullptr || dlen < need) {
        *olen = need;
        return -1;
    }
    unsigned char *p = dst;
    size_t i = 0;
    for (; i + 3 <= slen; i += 3) {
        uint32_t v = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8) | src[i + 2];
        *p++ = kB64[(v >> 18) & 63];
        *p++ = kB64[(v >> 12) & 63];
        *p++ = kB64[(v >> 6) & 63];
        *p++ = kB64[v & 63];
    }
    // One or two bytes are left over. The missing ones count as zero bits and '=' replaces the
    // characters that carry no data: the single byte 0x41 becomes "QQ==".
    if (i < slen) {
        uint32_t v = uint32_t{src[i]} << 16;
        if (i + 1 < slen) v |= uint32_t{src[i + 1]} << 8;
        *p++ = kB64[(v >> 18) & 63];
        *p++ = kB64[(v >> 12) & 63];
        *p++ = i + 1 < slen ? kB64[(v >> 6) & 63] : '=';
        *p++ = '=';
    }
    *p = 0;
    *olen = static_cast<size_t>(p - dst);
    return 0;
}

// Returns 0 on success, -1 when dst is null or too small, with the needed size in olen, and -2 for
// malformed text, leaving olen untouched. Validating everything first means nothing is written to
// dst unless the whole text is good.
int vexo_str_base64_decode(unsigned char *dst, size_t dlen, size_t *olen, const unsigned char *src,
                           size_t slen) {
    // First pass: validate and count the data characters.
    size_t n = 0, pads = 0;
    for (size_t i = 0; i < slen; i++) {
        unsigned char c = src[i];
        if (c == ' ' || c == '\n' || c == '\t') continue;
        // A carriage return is accepted only as part of a CR LF pair.
        if (c == '\r') {
            if (i + 1 < slen && src[i + 1] == '\n') continue;
            return -2;
        }
        if (c == '=') {
            if (++pads > 2) return -2;
        } else {
            // Once padding has begun, only more padding or white space may follow.
            if (pads || b64_value(c) < 0) return -2;
        }
        n++;
    }
    if (n == 0) {
        *olen = 0;
        return 0;
    }
    // Groups of four: an incomplete last group cannot be decoded.
    if (n % 4 != 0) return -2;
    // Each pad stands for one byte that is absent: "QQ==" gives 4 / 4 * 3 - 2 = 1. At least four
    // characters and at most two pads have been counted here, so this cannot go below zero.
    size_t need = n / 4 * 3 - pads;
    if (dst == nullptr || dlen < need) {
        *olen = need;
        return -1;
    }
    // Collects six bits per character. Only the low 24 bits are read after every fourth one, so
    // older groups can simply shift out at the top.
    uint32_t acc = 0;
    int j = 0;
    unsigned char *p = dst;
    for (size_t i = 0; i < slen; i++) {
        unsigned char c = src[i];
        // Any carriage return can be skipped now, since the first pass has already checked what
        // follows it.
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') continue;
        acc = (acc << 6) | (c == '=' ? 0 : static_cast<uint32_t>(b64_value(c)));
        if (++j == 4) {
            j = 0;
            unsigned char b[3] = {static_cast<unsigned char>(acc >> 16), static_cast<unsigned char>(acc >> 8),
                                  static_cast<unsigned char>(acc)};
            // Stopping at need drops the zero bytes that the padding produced in the last group.
            for (int k = 0; k < 3 && static_cast<size_t>(p - dst) < need; k++)
                *p++ = b[k];
        }
    }
    *olen = static_cast<size_t>(p - dst);
    return 0;
}

// Returns the number of characters written, or -1 for a length out of range. No '=' padding is
// added. Output stops without an error when bufSize is reached, and the terminating zero is
// written only if there is room left.
int vexo_str_base32_encode(const unsigned char *data, int length, char *result, int bufSize) {
    if (length < 0 || length > 0x10000000) return -1;
    int count = 0;
    if (length > 0) {
        unsigned buffer = data[0];
        int next = 1, bitsLeft = 8;
        while (count < bufSize && (bitsLeft > 0 || next < length)) {
            // Fewer than five bits remain, so either another byte is pulled in or, at the end,
            // zeros fill the group. The byte 0x66 gives 01100 for 'M', then 110 filled to 11000
            // for 'Y'.
            if (bitsLeft < 5) {
                if (next < length) {
                    buffer = (buffer << 8) | data[next++];
                    bitsLeft += 8;
                } else {
                    int pad = 5 - bitsLeft;
                    buffer <<= pad;
                    bitsLeft += pad;
                }
            }
            unsigned index = 0x1F & (buffer >> (bitsLeft - 5));
            bitsLeft -= 5;
            result[count++] = kB32[index];
        }
    }
    if (count < bufSize) result[count] = 0;
    return count;
}

// Reads up to the zero byte and returns the number of bytes written. Upper and lower case are
// equal, and blanks and hyphens are skipped. Any other character outside the alphabet, '='
// included, returns -1 if it is reached before the buffer is full.
int vexo_str_base32_decode(const char *encoded, unsigned char *result, int bufSize) {
    unsigned buffer = 0;
    int bitsLeft = 0, count = 0;
    for (const char *p = encoded; count < bufSize && *p; p++) {
        unsigned char ch = static_cast<unsigned char>(*p);
        if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '-') continue;
        buffer <<= 5;
        // Digits outside the alphabet are read as the letters they resemble.
        if (ch == '0')
            ch = 'O';
        else if (ch == '1')
            ch = 'L';
        else if (ch == '8')
            ch = 'B';
        // The low five bits of a letter are its place in the alphabet counted from 1, whatever its
        // case, so 'a' and 'A' both give 0. The digits '2' to '7' continue at 26 to 31.
        if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'))
            ch = (ch & 0x1F) - 1;
        else if (ch >= '2' && ch <= '7')
            ch -= '2' - 26;
        else
            return -1;
        buffer |= ch;
        bitsLeft += 5;
        // A byte is emitted as soon as eight bits are present. "MY" collects ten bits, yields
        // 0x66, and the two left over are dropped.
        if (bitsLeft >= 8) {
            result[count++] = static_cast<unsigned char>(buffer >> (bitsLeft - 8));
            bitsLeft -= 8;
        }
    }
    if (count < bufSize) result[count] = 0;
    return count;
}

// --- string methods ---------------------------------------------------------

int vexo_str_l_toHex(lua_State *L) {
    size_t len, len_j;
    const char *s = luaL_checklstring(L, 1, &len);
    const char *sep = luaL_optlstring(L, 2, "", &len_j);
    luaL_Buffer b;
    char *out = luaL_buffinitsize(L, &b, len * (len_j + 2));
    vexo_str_tohexwithsep(s, len, sep, len_j, out);
    luaL_pushresultsize(&b, len * (len_j + 2));
    // The second result counts hex digits only, not separators: three bytes with a one-character
    // separator give a string of 9 and the number 6.
    lua_pushinteger(L, static_cast<lua_Integer>(len * 2));
    return 2;
}

int vexo_str_l_fromHex(lua_State *L) {
    size_t len;
    const char *s = luaL_checklstring(L, 1, &len);
    luaL_Buffer b;
    // Each output byte consumes two digits, so this is enough room; the helper's return value then
    // sets the real length.
    char *out = luaL_buffinitsize(L, &b, len / 2 + 1);
    luaL_pushresultsize(&b, vexo_str_fromhex_ex(s, len, out));
    return 1;
}

// Returns a table of the pieces. Empty pieces are dropped unless the third argument is true:
// "a,,b" gives two entries by default and three with it. An empty delimiter means a comma, and an
// empty string gives an empty table in either mode.
int vexo_str_l_split(lua_State *L) {
    size_t len, dlen;
    const char *s = luaL_checklstring(L, 1, &len);
    const char *d = luaL_checklstring(L, 2, &dlen);
    if (dlen == 0) {
        d = ",";
        dlen = 1;
    }
    bool keep = lua_type(L, 3) == LUA_TBOOLEAN && lua_toboolean(L, 3);
    lua_newtable(L);
    lua_Integer n = 0;
    if (len == 0) return 1;
    size_t start = 0, i = 0;
    while (i + dlen <= len) {
        if (memcmp(s + i, d, dlen) == 0) {
            if (i > start || keep) {
                lua_pushlstring(L, s + start, i - start);
                lua_rawseti(L, -2, ++n);
            }
            // Jumping over the whole delimiter keeps matches from overlapping: "aaa" split at "aa"
            // leaves the piece "a" at the end.
            i += dlen;
            start = i;
        } else {
            i++;
        }
    }
    // The text after the last delimiter. When the string ends in a delimiter this piece is empty
    // and is added only in keep mode, so "a," then gives "a" and "".
    if (len > start || (keep && start == len)) {
        lua_pushlstring(L, s + start, len - start);
        lua_rawseti(L, -2, ++n);
    }
    return 1;
}

// Turns each character into one byte holding its hex digit value, so the result is as long as the
// input; two digits are not joined.
int vexo_str_l_toValue(lua_State *L) {
    size_t len;
    const char *s = luaL_checklstring(L, 1, &len);
    if (len == 0) {
        lua_pushliteral(L, "");
        lua_pushinteger(L, 0);
        return 2;
    }
    luaL_Buffer b;
    char *out = luaL_buffinitsize(L, &b, len);
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // Letters have their low nibble one above a multiple of 16, so adding 9 brings 'A' (0x41)
        // to 0x4A and 'a' (0x61) to 0x6A, both 10. Characters are not checked: 'G' gives 0.
        out[i] = static_cast<char>((c > '9' ? c + 9 : c) & 0x0F);
    }
    luaL_pushresultsize(&b, len);
    lua_pushinteger(L, static_cast<lua_Integer>(len));
    return 2;
}

// Mode 0 leaves ".-*_" alone and writes a space as '+'; mode 1 leaves ".-_" alone and writes
// "%20". Mode -1 takes the space flag and the set of unescaped characters from arguments 3 and 4.
// Other modes act like 0.
int vexo_str_l_urlEncode(lua_State *L) {
    size_t len, safe_len = 4;
    const char *s = luaL_checklstring(L, 1, &len);
    const char *safe = ".-*_";
    lua_Integer space = 0;
    lua_Integer mode = luaL_optinteger(L, 2, 0);
    if (mode == 1) {
        safe = ".-_";
        safe_len = 3;
        space = 1;
    } else if (mode == -1) {
        space = luaL_optinteger(L, 3, 0);
        safe = luaL_optlstring(L, 4, "", &safe_len);
    }
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        // The safe set is tested before the space rule, so a space listed in it stays a space. A
        // zero byte is escaped as "%00" even if the set contains one.
        if (alnum || (c && memchr(safe, c, safe_len))) {
            luaL_addchar(&b, static_cast<char>(c));
        } else if (c == ' ' && space == 0) {
            luaL_addchar(&b, '+');
        } else {
            luaL_addchar(&b, '%');
            luaL_addchar(&b, kHex[c >> 4]);
            luaL_addchar(&b, kHex[c & 0x0F]);
        }
    }
    luaL_pushresult(&b);
    return 1;
}

int vexo_str_l_fromBase64(lua_State *L) {
    size_t len, olen = 0;
    const char *s = luaL_checklstring(L, 1, &len);
    const unsigned char *src = reinterpret_cast<const unsigned char *>(s);
    luaL_Buffer b;
    unsigned char *out = reinterpret_cast<unsigned char *>(luaL_buffinitsize(L, &b, len * 3 / 4 + 1));
    // Malformed text gives an empty string, not a Lua error, so a script cannot tell it from empty
    // input.
    if (len == 0 || vexo_str_base64_decode(out, len * 3 / 4 + 1, &olen, src, len) != 0) olen = 0;
    luaL_pushresultsize(&b, olen);
    return 1;
}

int vexo_str_l_toBase64(lua_State *L) {
    size_t len, olen = 0;
    const char *s = luaL_checklstring(L, 1, &len);
    // Must match the encoder's own size formula, its terminating zero included; that zero is not
    // part of the pushed string.
    size_t size = 4 * ((len + 2) / 3) + 1;
    luaL_Buffer b;
    unsigned char *out = reinterpret_cast<unsigned char *>(luaL_buffinitsize(L, &b, size));
    if (vexo_str_base64_encode(out, size, &olen, reinterpret_cast<const unsigned char *>(s), len) != 0)
        olen = 0;
    luaL_pushresultsize(&b, olen);
    return 1;
}

int vexo_str_l_fromBase32(lua_State *L) {
    size_t len;
    const char *s = luaL_checklstring(L, 1, &len);
    luaL_Buffer b;
    size_t size = len * 5 / 8 + 1;
    unsigned char *out = reinterpret_cast<unsigned char *>(luaL_buffinitsize(L, &b, size));
    // The text stops at its first zero byte, as the C helper reads it.
    int n = len ? vexo_str_base32_decode(s, out, static_cast<int>(size)) : 0;
    // The decoder's -1 becomes an empty string here.
    luaL_pushresultsize(&b, n > 0 ? static_cast<size_t>(n) : 0);
    return 1;
}

int vexo_str_l_toBase32(lua_State *L) {
    size_t len;
    const char *s = luaL_checklstring(L, 1, &len);
    // The same limit as in the encoder, checked first so that the length fits an int and the
    // script gets an error.
    if (len > 0x10000000) return luaL_argerror(L, 1, "too long");
    // Rounds the bits up to whole groups of five and adds the terminating zero: 1 byte needs (8 +
    // 4) / 5 + 1 = 3.
    size_t size = (len * 8 + 4) / 5 + 1;
    luaL_Buffer b;
    char *out = luaL_buffinitsize(L, &b, size);
    int n = vexo_str_base32_encode(reinterpret_cast<const unsigned char *>(s), static_cast<int>(len), out,
                                   static_cast<int>(size));
    luaL_pushresultsize(&b, n > 0 ? static_cast<size_t>(n) : 0);
    return 1;
}

int vexo_str_l_startsWith(lua_State *L) {
    size_t len, plen;
    const char *s = luaL_checklstring(L, 1, &len);
    const char *p = luaL_checklstring(L, 2, &plen);
    // The length test must come first, or memcmp could read past the shorter string. An empty
    // prefix matches.
    lua_pushboolean(L, len >= plen && memcmp(s, p, plen) == 0);
    return 1;
}

int vexo_str_l_endsWith(lua_State *L) {
    size_t len, plen;
    const char *s = luaL_checklstring(L, 1, &len);
    const char *p = luaL_checklstring(L, 2, &plen);
    // With a suffix longer than the string, len - plen would wrap round, so the length test guards
    // the pointer as well.
    lua_pushboolean(L, len >= plen && memcmp(s + len - plen, p, plen) == 0);
    return 1;
}

// string.rep(s, n [, sep]) as stock Lua has it, except that an empty result
// returns at once: repeating "" 2^53 times would loop in C for ever.
int vexo_str_l_rep(lua_State *L) {
    size_t l = 0, lsep = 0;
    const char *s = luaL_checklstring(L, 1, &l);
    lua_Integer n = luaL_checkinteger(L, 2);
    const char *sep = luaL_optlstring(L, 3, "", &lsep);
    if (n <= 0 || l + lsep == 0) {
        lua_pushliteral(L, "");
        return 1;
    }
    const size_t max =
        static_cast<size_t>(LUA_MAXINTEGER) < SIZE_MAX ? static_cast<size_t>(LUA_MAXINTEGER) : SIZE_MAX;
    // The first test catches the sum wrapping round. Dividing the limit by n, not multiplying the
    // sum, keeps the check itself from overflowing.
    if (l + lsep < l || l + lsep > max / static_cast<size_t>(n))
        return luaL_error(L, "resulting string too large");
    // Separators go only between copies: "ab" three times with "-" takes 3 * 2 + 2 * 1 = 8
    // characters.
    size_t total = static_cast<size_t>(n) * l + static_cast<size_t>(n - 1) * lsep;
    luaL_Buffer b;
    char *p = luaL_buffinitsize(L, &b, total);
    for (lua_Integer i = 0; i < n; i++) {
        if (i > 0 && lsep > 0) {
            memcpy(p, sep, lsep);
            p += lsep;
        }
        memcpy(p, s, l);
        p += l;
    }
    luaL_pushresultsize(&b, total);
    return 1;
}

// Each side is trimmed unless its flag is false. For an all-blank string the left loop runs to the
// end and the right one has nothing left, which gives "".
int vexo_str_l_trim(lua_State *L) {
    size_t len;
    const char *s = luaL_checklstring(L, 1, &len);
    bool left = opt_bool(L, 2, true), right = opt_bool(L, 3, true);
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    size_t from = 0, to = len;
    if (left)
        while (from < to && blank(s[from]))
            from++;
    if (right)
        while (to > from && blank(s[to - 1]))
            to--;
    lua_pushlstring(L, s + from, to - from);
    return 1;
}

// --- bit32 ------------------------------------------------------------------

int vexo_bit32_band(lua_State *L) {
    // All ones is the neutral start for "and", so a call without arguments returns -1.
    uint32_t r = 0xFFFFFFFFu;
    for (int i = 1, n = lua_gettop(L); i <= n; i++)
        r &= check_u32(L, i);
    push_i32(L, r);
    return 1;
}

int vexo_bit32_bor(lua_State *L) {
    uint32_t r = 0;
    for (int i = 1, n = lua_gettop(L); i <= n; i++)
        r |= check_u32(L, i);
    push_i32(L, r);
    return 1;
}

int vexo_bit32_bxor(lua_State *L) {
    uint32_t r = 0;
    for (int i = 1, n = lua_gettop(L); i <= n; i++)
        r ^= check_u32(L, i);
    push_i32(L, r);
    return 1;
}

int vexo_bit32_btest(lua_State *L) {
    // Without arguments all bits stay set and the result is true.
    uint32_t r = 0xFFFFFFFFu;
    for (int i = 1, n = lua_gettop(L); i <= n; i++)
        r &= check_u32(L, i);
    lua_pushboolean(L, r != 0);
    return 1;
}

int vexo_bit32_bnot(lua_State *L) {
    push_i32(L, ~check_u32(L, 1));
    return 1;
}

int vexo_bit32_lshift(lua_State *L) {
    push_i32(L, shift_left(check_u32(L, 1), luaL_checkinteger(L, 2)));
    return 1;
}

int vexo_bit32_rshift(lua_State *L) {
    lua_Integer n = luaL_checkinteger(L, 2);
    // A right shift is a left shift by the negated count. The smallest integer has no negation, so
    // the largest replaces it; both are far beyond 32 and give 0. Zeros come in at the top: -1
    // shifted by 28 is 15.
    push_i32(L, shift_left(check_u32(L, 1), n == LUA_MININTEGER ? LUA_MAXINTEGER : -n));
    return 1;
}

int vexo_bit32_arshift(lua_State *L) {
    uint32_t v = check_u32(L, 1);
    lua_Integer n = luaL_checkinteger(L, 2);
    if (n < 0 || !(v & 0x80000000u)) {
        push_i32(L, shift_left(v, n == LUA_MININTEGER ? LUA_MAXINTEGER : -n));
    } else {
        // Inverting, shifting zeros in and inverting back fills the top with ones: -16 by 2 is
        // ~(0xF >> 2), which is -4. From 32 on only sign bits remain, hence -1.
        push_i32(L, n >= 32 ? 0xFFFFFFFFu : ~(~v >> n));
    }
    return 1;
}

int vexo_bit32_lrotate(lua_State *L) {
    push_i32(L, rotate_left(check_u32(L, 1), luaL_checkinteger(L, 2)));
    return 1;
}

int vexo_bit32_rrotate(lua_State *L) {
    // The count is masked before it is negated so that the smallest integer cannot overflow. Right
    // by 4 becomes -4, which rotate_left reads as left by 28.
    push_i32(L, rotate_left(check_u32(L, 1), -(luaL_checkinteger(L, 2) & 31)));
    return 1;
}

int vexo_bit32_extract(lua_State *L) {
    uint32_t v = check_u32(L, 1);
    int width;
    int field = check_field(L, 2, &width);
    // Field 4 with width 8 of 0xABCD is 0xABC & 0xFF = 0xBC. A full 32-bit field can come back
    // negative.
    push_i32(L, (v >> field) & field_mask(width));
    return 1;
}

int vexo_bit32_replace(lua_State *L) {
    uint32_t v = check_u32(L, 1);
    uint32_t x = check_u32(L, 2);
    int width;
    int field = check_field(L, 3, &width);
    uint32_t m = field_mask(width);
    // Clears the field, then inserts x cut to the width so that its higher bits cannot spill over:
    // 0xFF with 0 at field 4, width 4, gives 0x0F.
    push_i32(L, (v & ~(m << field)) | ((x & m) << field));
    return 1;
}

int vexo_bit32_bit(lua_State *L) {
    lua_Integer n = luaL_checkinteger(L, 1);
    // Positions are not wrapped here, unlike in set and clear: 256 gives 0. Bit 31 comes back as
    // -2147483648.
    push_i32(L, n >= 0 && n < 32 ? 1u << n : 0);
    return 1;
}

int vexo_bit32_set(lua_State *L) {
    uint32_t v = check_u32(L, 1);
    // Any number of positions may follow the value; one that names no bit leaves it unchanged.
    for (int i = 2, n = lua_gettop(L); i <= n; i++)
        v |= pos_mask(L, i);
    push_i32(L, v);
    return 1;
}

int vexo_bit32_clear(lua_State *L) {
    uint32_t v = check_u32(L, 1);
    for (int i = 2, n = lua_gettop(L); i <= n; i++)
        v &= ~pos_mask(L, i);
    push_i32(L, v);
    return 1;
}

int vexo_bit32_isset(lua_State *L) {
    uint32_t v = check_u32(L, 1);
    uint32_t m = pos_mask(L, 2);
    lua_pushboolean(L, m != 0 && (v & m) != 0);
    return 1;
}

int vexo_bit32_isclear(lua_State *L) {
    uint32_t v = check_u32(L, 1);
    uint32_t m = pos_mask(L, 2);
    // A position that names no bit counts as clear, which keeps this the exact opposite of isset.
    lua_pushboolean(L, m == 0 || (v & m) == 0);
    return 1;
}

// --- math.random ------------------------------------------------------------

int vexo_math_random(lua_State *L) {
    uint32_t raw = 0;
    // An unresolved weak function has a null address, so this tests whether the backend was linked
    // in.
    if (vexo_crypto_trng != nullptr) {
        vexo_crypto_trng(reinterpret_cast<char *>(&raw), sizeof raw);
    } else {
        // No crypto backend linked (plain interpreter): the host's generator.
        static std::random_device rd;
        raw = rd();
    }
    // Uses 31 random bits, giving x from 0 up to but not including 1. Staying below 1 is what
    // keeps the scaled result from exceeding up.
    double x = static_cast<double>(raw & 0x7FFFFFFFu) * (1.0 / 2147483648.0);
    lua_Integer low, up;
    switch (lua_gettop(L)) {
    case 0:
        lua_pushnumber(L, x);
        return 1;
    case 1:
        low = 1;
        up = static_cast<int32_t>(luaL_checkinteger(L, 1));
        break;
    case 2:
        low = static_cast<int32_t>(luaL_checkinteger(L, 1));
        up = static_cast<int32_t>(luaL_checkinteger(L, 2));
        break;
    default:
        return luaL_error(L, "wrong number of arguments");
    }
    // A single argument sets the upper end with 1 as the lower, so random(0) fails here.
    luaL_argcheck(L, low <= up, 1, "interval is empty");
    // The board's integers are 32 bits (arguments truncate): its range limit is theirs.
    luaL_argcheck(L, up - low <= INT32_MAX, 1, "interval too large");
    // Both ends can occur: for random(6) the factor is 6, and x = 0.5 gives 1 + 3 = 4.
    lua_pushinteger(L, low + static_cast<lua_Integer>(floor(static_cast<double>(up - low + 1) * x)));
    return 1;
}

// Accepts and ignores any seed, so a script cannot make the numbers from vexo_math_random repeat.
int vexo_math_randomseed(lua_State *L) {
    (void)L;
    return 0;
}

} // extern "C"
