// Descriptor-set loading and the type table. A descriptor is read twice: once
// to check it and size its type's block, once to fill the block, so each type
// costs one allocation and a bad descriptor costs none that survive.
#include "pb_schema.h"

#include <string.h>

#include "pb_wire.h"
#include "vexo_mem.h"

namespace pb {

namespace {

// Descriptor field numbers.
enum : uint32_t {
    SET_FILE = 1,
    FILE_PACKAGE = 2,
    FILE_MESSAGE = 4,
    FILE_ENUM = 5,
    FILE_EXTENSION = 7,
    FILE_SYNTAX = 12,
    MSG_NAME = 1,
    MSG_FIELD = 2,
    MSG_NESTED = 3,
    MSG_ENUM = 4,
    MSG_EXTENSION = 6,
    MSG_OPTIONS = 7,
    MSG_ONEOF = 8,
    MSGOPT_MAP_ENTRY = 7,
    FLD_NAME = 1,
    FLD_EXTENDEE = 2,
    FLD_NUMBER = 3,
    FLD_LABEL = 4,
    FLD_TYPE = 5,
    FLD_TYPE_NAME = 6,
    FLD_OPTIONS = 8,
    FLD_ONEOF_INDEX = 9,
    FLD_PROTO3_OPTIONAL = 17,
    FLDOPT_PACKED = 2,
    ONEOF_NAME = 1,
    ENUM_NAME = 1,
    ENUM_VALUE = 2,
    ENUMVAL_NAME = 1,
    ENUMVAL_NUMBER = 2,
};

// A label equal to this makes a field repeated. Any other label the reader lets through leaves it
// single.
constexpr uint32_t LABEL_REPEATED = 3;

void *heap_alloc(size_t n) {
    return vexo_heap_opt_malloc(VEXO_HEAP_AUTO, n);
}
void heap_free(void *p) {
    vexo_heap_opt_free(VEXO_HEAP_AUTO, p);
}

// The view borrows the input bytes without copying, so it lasts only as long as the descriptor
// buffer. Names that must outlive the load are copied into a type's block by Carver::str.
std::string_view view(const Slice &s) {
    return std::string_view((const char *)s.p, s.left());
}

// Booleans and enums count as numeric here, because packing depends on how a value is encoded, not
// on its meaning. Map keys use the same test and exclude enums and floats themselves.
bool is_scalar_numeric(uint8_t type) {
    return type != TYPE_STRING && type != TYPE_BYTES && type != TYPE_MESSAGE && type != TYPE_GROUP;
}

// The next length-delimited field of a message read once already (so known
// to be well formed); false at its end.
bool next_len(Slice &s, uint32_t &n, Slice &sub) {
    // Results of skip_value are ignored on the strength of the earlier checking pass. Running this
    // over unchecked bytes would lose that guarantee.
    while (!s.empty()) {
        uint32_t wt = 0;
        s.tag(n, wt);
        if (wt == WT_LEN) return s.bytes(sub);
        skip_value(s, n, wt, kMaxDepth);
    }
    return false;
}

// One field descriptor as read, its strings still in the input.
struct FieldInfo {
    // Zero in number or type means "not seen or out of range", which checked_field turns into a
    // failure. An absent label stays 1, so the field is single.
    std::string_view name, type_name, extendee;
    uint32_t number = 0, label = 1, type = 0;
    int64_t oneof_index = -1;
    bool packed_set = false, packed = false, proto3_optional = false;
};

// Hands out pieces of a type's block in order.
struct Carver {
    char *p;
    // Alignment is the caller's business. take(0) returns the current position without moving, and
    // the caller then advances p by the rounded-up array size.
    template <class T> T *take(size_t n) {
        T *r = (T *)p;
        p += n * sizeof(T);
        return r;
    }
    // Joins up to three parts and ends them with one zero byte, so "pkg", "." and "Msg" become
    // "pkg.Msg" and use 8 bytes.
    const char *str(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
        char *r = p;
        for (std::string_view part : {a, b, c}) {
            if (part.empty()) continue; // an empty view may have no data pointer
            memcpy(p, part.data(), part.size());
            p += part.size();
        }
        *p++ = 0;
        return r;
    }
};

// Rounds up to a multiple of 8, so what follows an array in the block starts aligned: 13 becomes
// 16, and 16 stays 16.
constexpr size_t align8(size_t n) {
    return (n + 7) & ~(size_t)7;
}

bool needs_type(const FieldInfo &f) {
    return f.type == TYPE_MESSAGE || f.type == TYPE_GROUP || f.type == TYPE_ENUM;
}

// The bytes a field's names take in its type's block.
size_t field_strings(const FieldInfo &f) {
    return f.name.size() + 1 + (needs_type(f) ? bare_name(f.type_name).size() + 1 : 0);
}

void fill_field(Field &d, const FieldInfo &f, bool proto3, Carver &c) {
    d.name = c.str(f.name);
    d.type_name = needs_type(f) ? c.str(bare_name(f.type_name)) : nullptr;
    d.number = f.number;
    d.type = (uint8_t)f.type;
    d.repeated = f.label == LABEL_REPEATED;
    // An explicit packed option wins; without one the syntax decides. A repeated int32 with no
    // option is packed under proto3 and not under proto2, while repeated strings and messages
    // cannot be packed.
    d.packed = d.repeated && is_scalar_numeric(d.type) && (f.packed_set ? f.packed : proto3);
    // A plain proto3 scalar is the case left without presence. Under proto2, or for optional
    // fields, oneof members, messages, groups and extensions, unset is told apart from a zero
    // value.
    d.presence = !proto3 || f.proto3_optional || f.oneof_index >= 0 || f.type == TYPE_MESSAGE ||
                 f.type == TYPE_GROUP || !f.extendee.empty();
    // A proto3 optional field sits in a oneof made up just for it, so it is recorded as belonging
    // to none. The cast cannot lose bits, because message() has already checked the index against
    // a count of at most INT16_MAX.
    d.oneof = f.oneof_index >= 0 && !f.proto3_optional ? (int16_t)f.oneof_index : -1;
}

// Fields by number; a number or a name used twice is a broken descriptor.
bool sort_fields(Type *t) {
    uint32_t nfields = t->nfields;
    for (uint32_t i = 1; i < nfields; i++) {
        Field f = t->fields[i];
        uint32_t j = i;
        for (; j > 0 && t->fields[j - 1].number > f.number; j--)
            t->fields[j] = t->fields[j - 1];
        t->fields[j] = f;
    }
    for (uint32_t i = 0; i < nfields; i++) {
        // After sorting, equal numbers are neighbours, so one comparison per field finds them.
        // Names have no order here and need the pairwise check below.
        if (i > 0 && t->fields[i].number == t->fields[i - 1].number) return false;
        for (uint32_t j = i + 1; j < nfields; j++)
            if (!strcmp(t->fields[i].name, t->fields[j].name)) return false;
    }
    return true;
}

// An extension field as read, waiting for its extended type.
struct Extension {
    FieldInfo f;
    bool proto3;
};

// Holds the results of one load apart from the table: made owns the new types and exts the
// extensions waiting for their targets. The state is only read here, to look up extended types, so
// a failed load can drop everything without touching the table.
struct Loader {
    State &st;
    const uint8_t *fault = nullptr;
    bool nomem = false;
    Type **made = nullptr;
    uint32_t nmade = 0, capmade = 0;
    Extension *exts = nullptr;
    uint32_t nexts = 0, capexts = 0;

    // The first position reported wins, so the innermost fault survives when callers fail again on
    // the way out. It returns false so that callers can report and leave in one statement.
    bool fail(const uint8_t *at) {
        if (!fault) fault = at;
        return false;
    }
    // Takes ownership of t in either case: it is stored in made, or freed when the array cannot
    // grow. Callers must not touch t after a false return.
    bool keep(Type *t) {
        if (nmade == capmade) {
            uint32_t cap = capmade ? capmade * 2 : 16;
            void *p = vexo_heap_opt_realloc(VEXO_HEAP_AUTO, made, cap * sizeof(Type *));
            if (!p) {
                heap_free(t);
                nomem = true;
                return false;
            }
            made = (Type **)p;
            capmade = cap;
        }
        made[nmade++] = t;
        return true;
    }
    Type *alloc_type(size_t n, const uint8_t *at) {
        void *p = heap_alloc(n);
        if (!p) {
            nomem = true;
            fail(at);
            return nullptr;
        }
        // The zeroing is relied on later: fields start with no cached type and not removed, an
        // enum value without a number reads as 0, and a message is not marked as an enum.
        memset(p, 0, n);
        return (Type *)p;
    }

    bool string_field(Slice &s, std::string_view &out) {
        Slice v;
        if (!s.bytes(v)) return false;
        out = view(v);
        return true;
    }
    bool read_field(Slice s, FieldInfo &f);
    bool checked_field(Slice s, FieldInfo &f) {
        if (!read_field(s, f)) return false;
        // read_field works on its own copy of the slice, so s.p still points at the start of this
        // field's descriptor and is reported as the fault.
        if (f.name.empty() || !f.number || !f.type || (needs_type(f) && f.type_name.empty()))
            return fail(s.p);
        return true;
    }
    bool extension(Slice s, bool proto3);
    bool extend_types();
    bool read_oneof(Slice s, std::string_view &name);
    bool message(Slice m, std::string_view prefix, bool proto3, int depth);
    bool enumeration(Slice e, std::string_view prefix, bool proto3);
    bool file(Slice f);
    bool set(Slice s);
};

bool Loader::read_field(Slice s, FieldInfo &f) {
    while (!s.empty()) {
        const uint8_t *at = s.p;
        uint32_t n = 0, wt = 0;
        uint64_t v = 0;
        if (!s.tag(n, wt)) return fail(at);
        bool ok = true;
        if (n == FLD_NAME && wt == WT_LEN) {
            ok = string_field(s, f.name);
        } else if (n == FLD_TYPE_NAME && wt == WT_LEN) {
            ok = string_field(s, f.type_name);
        } else if (n == FLD_EXTENDEE && wt == WT_LEN) {
            ok = string_field(s, f.extendee);
        } else if ((n == FLD_NUMBER || n == FLD_LABEL || n == FLD_TYPE || n == FLD_ONEOF_INDEX ||
                    n == FLD_PROTO3_OPTIONAL) &&
                   wt == WT_VARINT) {
            ok = s.varint(v);
            // Out-of-range values are turned into 0, which the check below rejects at this tag. A
            // number above kMaxFieldNumber therefore fails here and is not cut down to some other
            // valid number.
            if (n == FLD_NUMBER) f.number = v >= 1 && v <= kMaxFieldNumber ? (uint32_t)v : 0;
            if (n == FLD_LABEL) f.label = (uint32_t)(v > 3 ? 0 : v);
            if (n == FLD_TYPE) f.type = (uint32_t)(v > TYPE_SINT64 ? 0 : v);
            // Clamping keeps a huge index recognisably bad. An index of 40000 becomes 32767, and
            // as a message has at most 32767 oneofs, with indexes up to 32766, message() still
            // rejects it.
            if (n == FLD_ONEOF_INDEX) f.oneof_index = v > INT16_MAX ? INT16_MAX : (int64_t)v;
            if (n == FLD_PROTO3_OPTIONAL) f.proto3_optional = v != 0;
            if (ok && ((n == FLD_NUMBER && !f.number) || (n == FLD_LABEL && !f.label) ||
                       (n == FLD_TYPE && !f.type)))
                return fail(at);
        } else if (n == FLD_OPTIONS && wt == WT_LEN) {
            Slice o;
            ok = s.bytes(o);
            // Options are a nested message, of which only the packed setting matters. packed_set
            // records that it was given, so an explicit false can override the proto3 default.
            while (ok && !o.empty()) {
                const uint8_t *oat = o.p;
                uint32_t on = 0, owt = 0;
                if (!o.tag(on, owt)) return fail(oat);
                if (on == FLDOPT_PACKED && owt == WT_VARINT) {
                    ok = o.varint(v);
                    f.packed_set = true;
                    f.packed = v != 0;
                } else {
                    ok = skip_value(o, on, owt, kMaxDepth);
                }
                if (!ok) return fail(oat);
            }
        } else {
            ok = skip_value(s, n, wt, kMaxDepth);
        }
        if (!ok) return fail(at);
    }
    return true;
}

bool Loader::read_oneof(Slice s, std::string_view &name) {
    while (!s.empty()) {
        const uint8_t *at = s.p;
        uint32_t n = 0, wt = 0;
        if (!s.tag(n, wt)) return fail(at);
        bool ok = n == ONEOF_NAME && wt == WT_LEN ? string_field(s, name) : skip_value(s, n, wt, kMaxDepth);
        if (!ok) return fail(at);
    }
    return !name.empty() || fail(s.p);
}

bool Loader::message(Slice m, std::string_view prefix, bool proto3, int depth) {
    // Each nested message gets one less, which bounds the recursion and so the stack a deeply
    // nested descriptor can use.
    if (depth <= 0) return fail(m.p);
    const uint8_t *start = m.p;
    // First reading: check everything and add up the sizes.
    std::string_view name;
    uint32_t nfields = 0, noneofs = 0;
    bool map_entry = false;
    size_t strings = 0;
    for (Slice s = m; !s.empty();) {
        const uint8_t *at = s.p;
        uint32_t n = 0, wt = 0;
        Slice sub;
        if (!s.tag(n, wt)) return fail(at);
        if (wt != WT_LEN) {
            if (!skip_value(s, n, wt, kMaxDepth)) return fail(at);
            continue;
        }
        // Nested types, enums and extensions are only stepped over in this pass. They are read in
        // the last loop, once this type has its full name.
        if (!s.bytes(sub)) return fail(at);
        if (n == MSG_NAME) {
            name = view(sub);
        } else if (n == MSG_FIELD) {
            FieldInfo f;
            if (!checked_field(sub, f)) return false;
            // Type stores the field count in 16 bits, so a larger count would wrap and no longer
            // match the array.
            if (++nfields > UINT16_MAX) return fail(at);
            strings += field_strings(f);
        } else if (n == MSG_ONEOF) {
            std::string_view on;
            if (!read_oneof(sub, on)) return false;
            // The limit is INT16_MAX, not UINT16_MAX, because a field keeps its oneof index in a
            // signed 16-bit number with -1 for none.
            if (++noneofs > INT16_MAX) return fail(at);
            strings += on.size() + 1;
        } else if (n == MSG_OPTIONS) {
            while (!sub.empty()) {
                const uint8_t *oat = sub.p;
                uint32_t on = 0, owt = 0;
                uint64_t v = 0;
                if (!sub.tag(on, owt)) return fail(oat);
                if (on == MSGOPT_MAP_ENTRY && owt == WT_VARINT) {
                    if (!sub.varint(v)) return fail(oat);
                    map_entry = v != 0;
                } else if (!skip_value(sub, on, owt, kMaxDepth)) {
                    return fail(oat);
                }
            }
        }
    }
    if (name.empty()) return fail(start);
    // The extra 1 after a non-empty prefix is for the dot and the last 1 for the zero byte: "pkg"
    // and "Msg" need 3 + 1 + 3 + 1 = 8.
    size_t name_size = prefix.size() + (prefix.empty() ? 0 : 1) + name.size() + 1;
    size_t size = align8(sizeof(Type)) + align8(nfields * sizeof(Field)) + align8(noneofs * sizeof(char *)) +
                  name_size + strings;
    Type *t = alloc_type(size, start);
    if (!t) return false;
    Carver c{(char *)t + align8(sizeof(Type))};
    // Lays out the block as the Type, the fields, the oneof name pointers and then the strings.
    // The steps must follow the order and rounding used for size above.
    t->fields = c.take<Field>(0);
    c.p += align8(nfields * sizeof(Field));
    t->oneofs = c.take<const char *>(0);
    c.p += align8(noneofs * sizeof(char *));
    t->name = prefix.empty() ? c.str(name) : c.str(prefix, ".", name);
    t->is_map = map_entry;
    t->proto3 = proto3;
    t->nfields = (uint16_t)nfields;
    t->noneofs = (uint16_t)noneofs;
    // The type is handed over before it is filled, so the failures below can simply return: load()
    // frees whatever is in made.
    if (!keep(t)) return fail(start);

    // Second reading: fill the block.
    uint32_t fi = 0, oi = 0;
    uint32_t n;
    Slice sub;
    for (Slice s = m; next_len(s, n, sub);) {
        if (n == MSG_FIELD) {
            FieldInfo f;
            read_field(sub, f);
            // This waits for the second pass because oneofs may be declared after the fields that
            // use them, and only now is their number known.
            if (f.oneof_index >= (int64_t)noneofs) return fail(sub.p);
            fill_field(t->fields[fi++], f, proto3, c);
        } else if (n == MSG_ONEOF) {
            std::string_view on;
            read_oneof(sub, on);
            t->oneofs[oi++] = c.str(on);
        }
    }
    if (!sort_fields(t)) return fail(start);
    if (map_entry) {
        // Keys are integers, booleans or strings.
        const Field *k = find_field(t, 1), *v = find_field(t, 2);
        // A map entry must have exactly two single fields, "key" as number 1 and "value" as number
        // 2. Checking it once at load means a type marked is_map has this shape.
        bool key_ok = k && !k->repeated && !strcmp(k->name, "key") &&
                      (k->type == TYPE_STRING || (is_scalar_numeric(k->type) && k->type != TYPE_ENUM &&
                                                  k->type != TYPE_FLOAT && k->type != TYPE_DOUBLE));
        if (nfields != 2 || !key_ok || !v || v->repeated || strcmp(v->name, "value")) return fail(start);
    }

    // Nested types are named after this one.
    std::string_view full = t->name;
    // Runs after this type is complete, because its name is the prefix of the nested ones: "Inner"
    // in "pkg.Outer" becomes "pkg.Outer.Inner". Extensions get no prefix and keep their plain
    // field name.
    for (Slice s = m; next_len(s, n, sub);) {
        if (n == MSG_NESTED && !message(sub, full, proto3, depth - 1)) return false;
        if (n == MSG_EXTENSION && !extension(sub, proto3)) return false;
        if (n == MSG_ENUM && !enumeration(sub, full, proto3)) return false;
    }
    return true;
}

bool Loader::extension(Slice s, bool proto3) {
    FieldInfo f;
    if (!checked_field(s, f)) return false;
    // Requiring an extendee also lets extend_types use an empty one as its "already handled" mark.
    if (f.extendee.empty() || f.oneof_index >= 0) return fail(s.p);
    if (nexts == capexts) {
        uint32_t cap = capexts ? capexts * 2 : 8;
        void *p = vexo_heap_opt_realloc(VEXO_HEAP_AUTO, exts, cap * sizeof(Extension));
        if (!p) {
            nomem = true;
            return fail(s.p);
        }
        exts = (Extension *)p;
        capexts = cap;
    }
    // Only views into the input are stored, so the descriptor buffer must stay in place until
    // extend_types has copied the names. The syntax is that of the declaring file, which decides
    // the packing default.
    exts[nexts++] = Extension{f, proto3};
    return true;
}

// Each extended type is built anew with its extensions, replacing a field of
// the same number or name (the same file loaded again). Extensions of types
// that are not loaded, such as the descriptor's own options, are left out.
bool Loader::extend_types() {
    for (uint32_t i = 0; i < nexts; i++) {
        if (exts[i].f.extendee.empty()) continue; // done with an earlier one
        std::string_view target = bare_name(exts[i].f.extendee);
        const Type *base = nullptr;
        // Searches the newest types first, so a definition from this load is preferred to one
        // already in the table, and the latest of several with the same name is used.
        for (uint32_t m = nmade; m-- > 0 && !base;)
            if (target == made[m]->name) base = made[m];
        if (!base) base = find_type(st, target);
        // Entries for this target before i cannot exist, as one pass handles and marks all of them
        // together. So counting, filling and marking can start at i.
        uint32_t first = i, count = 0;
        size_t strings = strlen(base ? base->name : "") + 1;
        for (uint32_t j = i; j < nexts; j++) {
            if (bare_name(exts[j].f.extendee) != target) continue;
            count++;
            strings += field_strings(exts[j].f);
        }
        if (!base || base->is_enum) {
            for (uint32_t j = i; j < nexts; j++)
                if (bare_name(exts[j].f.extendee) == target) exts[j].f.extendee = {};
            continue;
        }
        // Tells whether a waiting extension takes the place of an old field. If the base has field
        // 100 "a" and an extension is 100 "b", the old one is left out; otherwise sort_fields
        // would reject the clash.
        auto replaced = [&](const Field &bf) {
            for (uint32_t j = first; j < nexts; j++)
                if (bare_name(exts[j].f.extendee) == target &&
                    (exts[j].f.number == bf.number || exts[j].f.name == bf.name))
                    return true;
            return false;
        };
        // Starts with the new extensions and adds the old fields that survive. The filling loop
        // below applies the same replaced test, so both passes must see the extendees unchanged.
        uint32_t nfields = count;
        for (uint32_t k = 0; k < base->nfields; k++) {
            if (replaced(base->fields[k])) continue;
            nfields++;
            strings += strlen(base->fields[k].name) + 1 +
                       (base->fields[k].type_name ? strlen(base->fields[k].type_name) + 1 : 0);
        }
        for (uint32_t k = 0; k < base->noneofs; k++)
            strings += strlen(base->oneofs[k]) + 1;
        if (nfields > UINT16_MAX) return fail(nullptr);
        size_t size = align8(sizeof(Type)) + align8(nfields * sizeof(Field)) +
                      align8(base->noneofs * sizeof(char *)) + strings;
        Type *t = alloc_type(size, nullptr);
        if (!t) return false;
        Carver c{(char *)t + align8(sizeof(Type))};
        t->fields = c.take<Field>(0);
        c.p += align8(nfields * sizeof(Field));
        t->oneofs = c.take<const char *>(0);
        c.p += align8(base->noneofs * sizeof(char *));
        // Names are copied, not shared, because the base's block is freed when insert() puts this
        // type in its place.
        t->name = c.str(base->name);
        t->is_map = base->is_map;
        t->proto3 = base->proto3;
        t->nfields = (uint16_t)nfields;
        t->noneofs = base->noneofs;
        for (uint32_t k = 0; k < base->noneofs; k++)
            t->oneofs[k] = c.str(base->oneofs[k]);
        uint32_t fi = 0;
        for (uint32_t k = 0; k < base->nfields; k++) {
            const Field &bf = base->fields[k];
            if (replaced(bf)) continue;
            Field &d = t->fields[fi++];
            d = bf;
            d.name = c.str(bf.name);
            d.type_name = bf.type_name ? c.str(bf.type_name) : nullptr;
            // The copied cache belongs to the old field and may point to a type about to be
            // replaced. Clearing it makes field_type look the name up again.
            d.cache = nullptr;
            d.cache_gen = 0;
        }
        for (uint32_t j = first; j < nexts; j++) {
            if (bare_name(exts[j].f.extendee) != target) continue;
            fill_field(t->fields[fi++], exts[j].f, exts[j].proto3, c);
        }
        for (uint32_t j = first; j < nexts; j++)
            if (bare_name(exts[j].f.extendee) == target) exts[j].f.extendee = {};
        // Two new extensions with the same number or name are both copied in and fail here. The
        // type is not in made yet, so it has to be freed by hand.
        if (!sort_fields(t)) {
            heap_free(t);
            return fail(nullptr);
        }
        if (!keep(t)) return fail(nullptr);
    }
    return true;
}

// Follows the same pattern as message(): check and measure, allocate one block, hand it to made,
// then fill it. Values stay in descriptor order, and an enum without values is accepted.
bool Loader::enumeration(Slice e, std::string_view prefix, bool proto3) {
    const uint8_t *start = e.p;
    std::string_view name;
    uint32_t nvalues = 0;
    size_t strings = 0;
    for (Slice s = e; !s.empty();) {
        const uint8_t *at = s.p;
        uint32_t n = 0, wt = 0;
        Slice sub;
        if (!s.tag(n, wt)) return fail(at);
        if (wt != WT_LEN || (n != ENUM_NAME && n != ENUM_VALUE)) {
            if (!skip_value(s, n, wt, kMaxDepth)) return fail(at);
            continue;
        }
        if (!s.bytes(sub)) return fail(at);
        if (n == ENUM_NAME) {
            name = view(sub);
            continue;
        }
        std::string_view vname;
        while (!sub.empty()) {
            const uint8_t *vat = sub.p;
            uint32_t vn = 0, vwt = 0;
            uint64_t v = 0;
            if (!sub.tag(vn, vwt)) return fail(vat);
            bool ok = vn == ENUMVAL_NAME && vwt == WT_LEN        ? string_field(sub, vname)
                      : vn == ENUMVAL_NUMBER && vwt == WT_VARINT ? sub.varint(v)
                                                                 : skip_value(sub, vn, vwt, kMaxDepth);
            if (!ok) return fail(vat);
        }
        // A value without a name is refused, while one without a number is accepted and reads as
        // 0.
        if (vname.empty() || ++nvalues > UINT16_MAX) return fail(at);
        strings += vname.size() + 1;
    }
    if (name.empty()) return fail(start);
    size_t name_size = prefix.size() + (prefix.empty() ? 0 : 1) + name.size() + 1;
    size_t size = align8(sizeof(Type)) + align8(nvalues * sizeof(EnumValue)) + name_size + strings;
    Type *t = alloc_type(size, start);
    if (!t) return false;
    Carver c{(char *)t + align8(sizeof(Type))};
    t->values = c.take<EnumValue>(0);
    c.p += align8(nvalues * sizeof(EnumValue));
    t->name = prefix.empty() ? c.str(name) : c.str(prefix, ".", name);
    t->is_enum = true;
    t->proto3 = proto3;
    t->nvalues = (uint16_t)nvalues;
    if (!keep(t)) return fail(start);
    uint32_t vi = 0;
    uint32_t n;
    Slice sub;
    for (Slice s = e; next_len(s, n, sub);) {
        if (n != ENUM_VALUE) continue;
        EnumValue &d = t->values[vi++];
        while (!sub.empty()) {
            uint32_t vn = 0, vwt = 0;
            uint64_t v = 0;
            sub.tag(vn, vwt);
            if (vn == ENUMVAL_NAME && vwt == WT_LEN) {
                std::string_view vname;
                string_field(sub, vname);
                d.name = c.str(vname);
            } else if (vn == ENUMVAL_NUMBER && vwt == WT_VARINT) {
                sub.varint(v);
                // Negative enum numbers are sent as sign-extended 64-bit varints, so only the low
                // 32 bits are kept: 0xFFFFFFFFFFFFFFFF becomes -1.
                d.number = (int32_t)(uint32_t)v;
            } else {
                skip_value(sub, vn, vwt, kMaxDepth);
            }
        }
    }
    return true;
}

bool Loader::file(Slice f) {
    std::string_view package;
    bool proto3 = false;
    // Package and syntax are gathered before any type is read, since both shape the types. Syntax
    // is field 12 and messages are field 4, so in number order it comes after them. Any syntax
    // other than "proto3", or none, gets proto2 rules.
    for (Slice s = f; !s.empty();) {
        const uint8_t *at = s.p;
        uint32_t n = 0, wt = 0;
        std::string_view str;
        if (!s.tag(n, wt)) return fail(at);
        bool ok = true;
        if ((n == FILE_PACKAGE || n == FILE_SYNTAX) && wt == WT_LEN) {
            ok = string_field(s, str);
            if (n == FILE_PACKAGE)
                package = str;
            else
                proto3 = str == "proto3";
        } else {
            ok = skip_value(s, n, wt, kMaxDepth);
        }
        if (!ok) return fail(at);
    }
    uint32_t n;
    Slice sub;
    for (Slice s = f; next_len(s, n, sub);) {
        if (n == FILE_MESSAGE && !message(sub, package, proto3, kMaxDepth)) return false;
        if (n == FILE_EXTENSION && !extension(sub, proto3)) return false;
        if (n == FILE_ENUM && !enumeration(sub, package, proto3)) return false;
    }
    return true;
}

// Fields other than files are skipped. Empty input is valid and yields no types.
bool Loader::set(Slice s) {
    while (!s.empty()) {
        const uint8_t *at = s.p;
        uint32_t n = 0, wt = 0;
        Slice sub;
        if (!s.tag(n, wt)) return fail(at);
        if (n == SET_FILE && wt == WT_LEN) {
            if (!s.bytes(sub)) return fail(at);
            if (!file(sub)) return false;
        } else if (!skip_value(s, n, wt, kMaxDepth)) {
            return fail(at);
        }
    }
    return true;
}

// Index of the first type whose name is not below `name`.
uint32_t lower_bound(const State &s, std::string_view name) {
    uint32_t lo = 0, hi = s.ntypes;
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        if (std::string_view(s.types[mid]->name) < name)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Puts t into the table, replacing a type of the same name; room is reserved.
void insert(State &s, Type *t) {
    uint32_t i = lower_bound(s, t->name);
    // The old type is freed, so pointers to it held elsewhere become invalid. Raising gen makes
    // field_type drop its cached copies.
    if (i < s.ntypes && !strcmp(s.types[i]->name, t->name)) {
        heap_free(s.types[i]);
        s.types[i] = t;
        s.gen++;
        return;
    }
    memmove(s.types + i + 1, s.types + i, (s.ntypes - i) * sizeof(Type *));
    s.types[i] = t;
    s.ntypes++;
}

} // namespace

std::string_view bare_name(std::string_view name) {
    if (!name.empty() && name[0] == '.') name.remove_prefix(1);
    return name;
}

// Works with or without the leading dot that descriptors put on full names, so ".pkg.Msg" and
// "pkg.Msg" find the same type. The pointer is valid until that type is replaced or cleared.
const Type *find_type(const State &s, std::string_view name) {
    name = bare_name(name);
    uint32_t i = lower_bound(s, name);
    return i < s.ntypes && std::string_view(s.types[i]->name) == name ? s.types[i] : nullptr;
}

const Field *find_field(const Type *t, uint32_t number) {
    uint32_t lo = 0, hi = t->nfields;
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        const Field *f = &t->fields[mid];
        // Numbers are unique within a type, so a removed match ends the search: no other field can
        // have this number.
        if (f->number == number) return f->removed ? nullptr : f;
        if (f->number < number)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

const Field *find_field(const Type *t, std::string_view name) {
    for (uint32_t i = 0; i < t->nfields; i++)
        if (!t->fields[i].removed && name == t->fields[i].name) return &t->fields[i];
    return nullptr;
}

const Type *field_type(const State &s, const Field *f) {
    // The cached pointer is trusted only while gen is unchanged, so whatever frees a type must
    // raise gen. A name that was not found is looked up again on each call, as a null cache does
    // not count as a hit.
    if (f->cache_gen != s.gen || !f->cache) {
        f->cache = f->type_name ? find_type(s, f->type_name) : nullptr;
        f->cache_gen = s.gen;
    }
    return f->cache;
}

// When several names share a number, the one listed first in the descriptor is returned.
const EnumValue *find_enum(const Type *e, int32_t number) {
    for (uint32_t i = 0; i < e->nvalues; i++)
        if (e->values[i].number == number) return &e->values[i];
    return nullptr;
}

const EnumValue *find_enum(const Type *e, std::string_view name) {
    for (uint32_t i = 0; i < e->nvalues; i++)
        if (name == e->values[i].name) return &e->values[i];
    return nullptr;
}

// The table changes only once parsing, extending and growing have all succeeded; a failure leaves
// its types as they were. Names are copied, so the input may be released after the call.
LoadResult load(State &s, const uint8_t *data, size_t len, size_t *pos) {
    Loader ld{s};
    bool ok = ld.set(Slice{data, data + len});
    size_t parsed = ok ? len : ld.fault ? (size_t)(ld.fault - data) : 0;
    ok = ok && ld.extend_types();
    // Counts each new type as an addition, though some will replace old ones, so the room is an
    // upper bound and insert() needs no check of its own. The extra 16 spares small later loads a
    // reallocation.
    if (ok && s.ntypes + ld.nmade > s.cap) {
        uint32_t cap = s.ntypes + ld.nmade + 16;
        void *p = vexo_heap_opt_realloc(VEXO_HEAP_AUTO, s.types, cap * sizeof(Type *));
        if (p) {
            s.types = (Type **)p;
            s.cap = cap;
        } else {
            ld.nomem = true;
            ok = false;
        }
    }
    if (ok) {
        // Fields cache types by name: any new type may change what a name finds.
        s.gen++;
        // The order matters: a type rebuilt with extensions comes after its original in made, so
        // it replaces the original in the table.
        for (uint32_t i = 0; i < ld.nmade; i++)
            insert(s, ld.made[i]);
    } else {
        for (uint32_t i = 0; i < ld.nmade; i++)
            heap_free(ld.made[i]);
    }
    heap_free(ld.made);
    heap_free(ld.exts);
    // A clash found while extending has no place of its own: the end is reported.
    *pos = parsed;
    // Memory is tested first because running out also goes through fail() to record a position,
    // and would otherwise be reported as a bad descriptor.
    return ok ? LOAD_OK : ld.nomem ? LOAD_NOMEM : LOAD_BAD;
}

void clear_all(State &s) {
    for (uint32_t i = 0; i < s.ntypes; i++)
        heap_free(s.types[i]);
    heap_free(s.types);
    // Resetting the pointer and cap together leaves an empty state that load() can fill again from
    // nothing.
    s.types = nullptr;
    s.ntypes = s.cap = 0;
    s.gen++;
}

void clear_type(State &s, std::string_view name) {
    name = bare_name(name);
    uint32_t i = lower_bound(s, name);
    if (i >= s.ntypes || std::string_view(s.types[i]->name) != name) return;
    heap_free(s.types[i]);
    // Closes the gap so the order holds for binary search. Removing index 1 of 4 moves the last
    // two pointers down.
    memmove(s.types + i, s.types + i + 1, (s.ntypes - i - 1) * sizeof(Type *));
    s.ntypes--;
    s.gen++;
}

void clear_field(State &s, std::string_view type, std::string_view field) {
    const Type *t = find_type(s, type);
    if (!t) return;
    const Field *f = find_field(t, field);
    // The field is only marked, so the array keeps its order and count for the binary search.
    // Lookups then treat it as absent until the type is loaded again, which builds a fresh block.
    // gen can stay, since caches point to types and no type is freed.
    if (f) const_cast<Field *>(f)->removed = true;
}

} // namespace pb
