// Rewrites a Lua 5.3 binary chunk between the board's layout and the
// interpreter's while reading it, one field at a time. Nothing is read ahead
// of what a field claims, and what is written grows only with what was read,
// so a damaged length runs into the end of the input ("truncated") instead of
// past it.
#include "vexo_bytecode.h"

#include <limits.h>
#include <string.h>

extern "C" {
// Parses a Lua 5.3 chunk in one forward pass and emits it again with the size_t, integer and
// number widths of a second format. Bytes arrive through a pull callback and leave through a push
// callback, so fields must be handled strictly in dump order. The header comes first and fixes
// what may follow, then the main function, which recurses into its nested ones. A failure is
// thrown as Fail and becomes a returned text at the C boundary; by then part of the output may
// already have been pushed.
const vexo_chunk_format_t vexo_chunk_board = {4, 4, 4};
const vexo_chunk_format_t vexo_chunk_native = {8, 8, 8};
}

namespace {

constexpr char kSignature[] = "\x1bLua";
constexpr uint8_t kVersion = 0x53;
constexpr uint8_t kFormat = 0;
constexpr char kData[] = "\x19\x93\r\n\x1a\n";
// Its bytes are not symmetric, so a chunk of the other byte order yields a different number.
constexpr int64_t kCheckInt = 0x5678;
// Exactly representable as float and as double, so the equality test holds at either width.
constexpr double kCheckNum = 370.5;
// Where the layouts first differ: the size of size_t.
constexpr size_t kSizeTByte = 13;
// As the compiler nests functions at most this deep, so does a sound chunk.
constexpr int kMaxDepth = 200;

// Constant tags of the dump format.
constexpr uint8_t kTagNil = 0;
constexpr uint8_t kTagBool = 1;
constexpr uint8_t kTagFloat = 3;
constexpr uint8_t kTagShortStr = 4;
constexpr uint8_t kTagInt = 3 | (1 << 4);
constexpr uint8_t kTagLongStr = 4 | (1 << 4);

// Carries only a pointer, which is returned after the Translator is gone: use string literals.
struct Fail {
    const char *why;
};

class Translator {
  public:
    Translator(const vexo_chunk_format_t &from, const vexo_chunk_format_t &to, vexo_chunk_pull pull,
               void *pull_ud, vexo_chunk_push push, void *push_ud, const char *main_source)
        : from_(from), to_(to), pull_(pull), pull_ud_(pull_ud), push_(push), push_ud_(push_ud),
          main_source_(main_source) {}

    // Set only by write(), to tell a refused push from a bad chunk, as both end in a Fail.
    bool nomem = false;

    void run() {
        header();
        // Precedes the main function in the dump, so it is kept until function() has read the
        // count it must equal.
        main_upvalues_ = byte(); // of the main closure: its function's count
        write(&main_upvalues_, 1);
        function(0);
    }

  private:
    // Accepts short reads and pulls again until n bytes are there. A result above n is refused, as
    // n would wrap around.
    void read(void *dst, size_t n) {
        auto p = static_cast<uint8_t *>(dst);
        while (n > 0) {
            size_t got = pull_(pull_ud_, p, n);
            if (got == 0 || got > n) throw Fail{"truncated"};
            p += got;
            n -= got;
        }
    }
    void write(const void *src, size_t n) {
        if (n > 0 && !push_(push_ud_, src, n)) {
            nomem = true;
            throw Fail{"not enough memory for"};
        }
    }
    uint8_t byte() {
        uint8_t b;
        read(&b, 1);
        return b;
    }
    // Passes n bytes through unchanged.
    void copy(uint64_t n) {
        // A fixed buffer keeps a huge claimed length from costing memory: 600 bytes pass as 256,
        // 256 and 88.
        uint8_t buf[256];
        while (n > 0) {
            size_t part = n < sizeof(buf) ? static_cast<size_t>(n) : sizeof(buf);
            read(buf, part);
            write(buf, part);
            n -= part;
        }
    }
    // Little-endian unsigned value of len bytes (both layouts are little-endian).
    uint64_t unsigned_of(size_t len) {
        // Holds the widest field, so len must not exceed 8.
        uint8_t b[8];
        read(b, len);
        uint64_t v = 0;
        // Starts at the last, most significant byte: 78 56 00 00 gives 0x5678.
        for (size_t i = len; i-- > 0;)
            v = (v << 8) | b[i];
        return v;
    }
    // Drops whatever lies above len bytes, so callers check the range first.
    void put_unsigned(uint64_t v, size_t len) {
        uint8_t b[8];
        for (size_t i = 0; i < len; i++, v >>= 8)
            b[i] = static_cast<uint8_t>(v);
        write(b, len);
    }
    int64_t integer() {
        uint64_t v = unsigned_of(from_.integer_len);
        // The signed cast extends the sign: FF FF FF FF becomes -1, not 4294967295.
        if (from_.integer_len == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
        return static_cast<int64_t>(v);
    }
    void put_integer(int64_t v) {
        // A constant that does not fit stops the translation, as cutting it would change the
        // script: 2147483648 fails for a 4-byte target.
        if (to_.integer_len == 4 && (v < INT32_MIN || v > INT32_MAX)) throw Fail{"integer overflow in"};
        put_unsigned(static_cast<uint64_t>(v), to_.integer_len);
    }
    double number() {
        if (from_.number_len == 4) {
            uint32_t bits = static_cast<uint32_t>(unsigned_of(4));
            float f;
            memcpy(&f, &bits, 4);
            return f;
        }
        uint64_t bits = unsigned_of(8);
        double d;
        memcpy(&d, &bits, 8);
        return d;
    }
    void put_number(double d) {
        if (to_.number_len == 4) {
            // Narrowing rounds to float precision; unlike integers, numbers are not refused for
            // being inexact.
            float f = static_cast<float>(d);
            uint32_t bits;
            memcpy(&bits, &f, 4);
            put_unsigned(bits, 4);
        } else {
            uint64_t bits;
            memcpy(&bits, &d, 8);
            put_unsigned(bits, 8);
        }
    }
    // An int count of items that follow; negative ones exist in no sound chunk.
    int32_t count() {
        int32_t n = static_cast<int32_t>(static_cast<uint32_t>(unsigned_of(4)));
        if (n < 0) throw Fail{"corrupted"};
        put_unsigned(static_cast<uint32_t>(n), 4);
        return n;
    }
    void put_size(uint64_t size) {
        // 0xFF marks the long form, so 254 is the largest size in one byte; 255 becomes FF
        // followed by the full-width value.
        if (size < 0xFF) {
            uint8_t b = static_cast<uint8_t>(size);
            write(&b, 1);
            return;
        }
        if (to_.size_t_len == 4 && size > UINT32_MAX) throw Fail{"corrupted"};
        uint8_t mark = 0xFF;
        write(&mark, 1);
        put_unsigned(size, to_.size_t_len);
    }
    // A string: its size (length + 1; 0 for none), then its bytes. Returns
    // false for none.
    bool string() {
        // Nothing is written when the size is 0, so a caller that accepts a missing string must
        // emit its size byte itself.
        uint64_t size = byte();
        if (size == 0xFF) size = unsigned_of(from_.size_t_len);
        if (size == 0) return false;
        put_size(size);
        // The size counts a terminator that is not stored: "abc" has size 4 and 3 bytes.
        copy(size - 1);
        return true;
    }

    void header() {
        char sig[4];
        read(sig, 4);
        if (memcmp(sig, kSignature, 4) != 0) throw Fail{"not a"};
        write(sig, 4);
        if (byte() != kVersion) throw Fail{"version mismatch in"};
        if (byte() != kFormat) throw Fail{"format mismatch in"};
        char data[6];
        read(data, 6);
        if (memcmp(data, kData, 6) != 0) throw Fail{"corrupted"};
        const uint8_t head[] = {kVersion, kFormat};
        write(head, 2);
        write(data, 6);
        struct {
            const char *why;
            uint8_t from, to;
        } sizes[] = {
            {"int size mismatch in", 4, 4},
            {"size_t size mismatch in", from_.size_t_len, to_.size_t_len},
            {"Instruction size mismatch in", 4, 4},
            {"lua_Integer size mismatch in", from_.integer_len, to_.integer_len},
            {"lua_Number size mismatch in", from_.number_len, to_.number_len},
        };
        // Each width is checked against the source layout and replaced by the target's. Later
        // reads rely on these widths, so this precedes the check values.
        for (const auto &s : sizes) {
            if (byte() != s.from) throw Fail{s.why};
            write(&s.to, 1);
        }
        if (integer() != kCheckInt) throw Fail{"endianness mismatch in"};
        put_integer(kCheckInt);
        if (number() != kCheckNum) throw Fail{"float format mismatch in"};
        put_number(kCheckNum);
    }

    void function(int depth) {
        // The main function has depth 0, so depth 200 still passes and 201 fails. This bounds the
        // native stack used by recursion.
        if (depth > kMaxDepth) throw Fail{"corrupted"};
        if (!string()) {
            // Only the main function gets the substitute name; a nested one keeps its "none" mark.
            if (depth == 0 && main_source_ != nullptr) {
                size_t len = strlen(main_source_);
                put_size(len + 1);
                write(main_source_, len);
            } else {
                uint8_t none = 0;
                write(&none, 1);
            }
        }
        copy(4 + 4 + 3); // line defined, last line defined, params, vararg, stack size
        int32_t code = count();
        // Widened before multiplying, since a large count times 4 would overflow 32 bits.
        copy(static_cast<uint64_t>(code) * 4);
        for (int32_t n = count(); n > 0; n--) { // constants
            uint8_t tag = byte();
            // Written before the switch validates it; an unknown tag fails the whole translation
            // anyway.
            write(&tag, 1);
            switch (tag) {
            case kTagNil:
                break;
            case kTagBool:
                copy(1);
                break;
            case kTagFloat:
                put_number(number());
                break;
            case kTagInt:
                put_integer(integer());
                break;
            case kTagShortStr:
            case kTagLongStr:
                if (!string()) throw Fail{"corrupted"}; // a string constant must exist
                break;
            default:
                throw Fail{"corrupted"};
            }
        }
        int32_t upvalues = count();
        if (depth == 0 && upvalues != main_upvalues_) throw Fail{"corrupted"};
        copy(static_cast<uint64_t>(upvalues) * 2); // in stack, index
        // Nested functions sit inside their parent's record, so each must be consumed completely
        // before the parent's line information can be read.
        for (int32_t n = count(); n > 0; n--)
            function(depth + 1);
        // Line information is looked up by instruction: one per instruction or none.
        int32_t lines = count();
        if (lines != 0 && lines != code) throw Fail{"corrupted"};
        copy(static_cast<uint64_t>(lines) * 4);
        for (int32_t n = count(); n > 0; n--) { // local variables
            if (!string()) throw Fail{"corrupted"};
            copy(8); // start and end pc
        }
        // Names go into the upvalue descriptions read above: never more of them.
        int32_t names = count();
        if (names > upvalues) throw Fail{"corrupted"};
        for (int32_t n = names; n > 0; n--) {
            // A missing name is allowed here, unlike for locals. string() wrote nothing for it, so
            // one byte goes out to keep the following names in place.
            if (!string()) write("", 1);
        }
    }

    const vexo_chunk_format_t from_, to_;
    vexo_chunk_pull pull_;
    void *pull_ud_;
    vexo_chunk_push push_;
    void *push_ud_;
    const char *main_source_;
    uint8_t main_upvalues_ = 0;
};

} // namespace

// Compares only the signature and the size_t width. Needs at least 14 bytes: 4 signature, version,
// format, 6 data and the int size come before index 13.
extern "C" int vexo_chunk_is_format(const void *head, size_t len, const vexo_chunk_format_t *fmt) {
    auto h = static_cast<const uint8_t *>(head);
    return len > kSizeTByte && memcmp(h, kSignature, 4) == 0 && h[kSizeTByte] == fmt->size_t_len;
}

// Returns null on success, else the reason. Fail is caught here, so it does not cross into C
// callers.
extern "C" const char *vexo_chunk_translate(const vexo_chunk_format_t *from, const vexo_chunk_format_t *to,
                                            vexo_chunk_pull pull, void *pull_ud, vexo_chunk_push push,
                                            void *push_ud, const char *main_source, int *nomem) {
    Translator t(*from, *to, pull, pull_ud, push, push_ud, main_source);
    const char *why = nullptr;
    try {
        t.run();
    } catch (const Fail &f) {
        why = f.why;
    }
    // Also stored on success, as 0, so the caller need not clear it.
    if (nomem != nullptr) *nomem = t.nomem;
    return why;
}

namespace {

struct Memory {
    const uint8_t *p;
    size_t n;
};

// Hands out what is left when asked for more, then 0, which read() reports as "truncated".
size_t pull_memory(void *ud, void *dst, size_t n) {
    auto m = static_cast<Memory *>(ud);
    size_t k = n < m->n ? n : m->n;
    memcpy(dst, m->p, k);
    m->p += k;
    m->n -= k;
    return k;
}

} // namespace

extern "C" const char *vexo_chunk_translate_mem(const vexo_chunk_format_t *from,
                                                const vexo_chunk_format_t *to, const void *in, size_t len,
                                                vexo_chunk_push push, void *push_ud, const char *main_source,
                                                int *nomem) {
    // Lives on this stack frame, which suffices because the translation finishes before the
    // return.
    Memory m{static_cast<const uint8_t *>(in), len};
    return vexo_chunk_translate(from, to, pull_memory, &m, push, push_ud, main_source, nomem);
}
