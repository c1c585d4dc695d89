// Loaded schema: one heap block per message or enum type (its fields, enum
// values, oneof names and all their names inside), kept in a table sorted by
// full name. Field types are found by name when used and cached against the
// table's generation, so clearing or replacing a type never leaves a field
// pointing at freed memory.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string_view>

namespace pb {

// Field types as descriptors number them.
enum FieldType : uint8_t {
    TYPE_DOUBLE = 1,
    TYPE_FLOAT = 2,
    TYPE_INT64 = 3,
    TYPE_UINT64 = 4,
    TYPE_INT32 = 5,
    TYPE_FIXED64 = 6,
    TYPE_FIXED32 = 7,
    TYPE_BOOL = 8,
    TYPE_STRING = 9,
    TYPE_GROUP = 10,
    TYPE_MESSAGE = 11,
    TYPE_BYTES = 12,
    TYPE_UINT32 = 13,
    TYPE_ENUM = 14,
    TYPE_SFIXED32 = 15,
    TYPE_SFIXED64 = 16,
    TYPE_SINT32 = 17,
    TYPE_SINT64 = 18,
};

struct Type;

struct Field {
    const char *name;
    const char *type_name; // full name without the leading dot; message, group and enum fields only
    uint32_t number;
    uint8_t type; // FieldType
    bool repeated;
    bool packed;   // repeated scalars written as one packed run
    bool presence; // written even when it holds the zero value
    bool removed;  // cleared by the script
    int16_t oneof; // index into the type's oneof names, -1 for none (also proto3 optional)
    mutable const Type *cache;
    mutable uint32_t cache_gen;
};

struct EnumValue {
    const char *name;
    int32_t number;
};

struct Type {
    const char *name; // full name without the leading dot
    bool is_enum;
    bool is_map; // a map's entry message: key = 1, value = 2
    bool proto3;
    uint16_t nfields;
    uint16_t nvalues;
    uint16_t noneofs;
    Field *fields;     // sorted by number
    EnumValue *values; // in declaration order; the first is the enum's default
    const char **oneofs;
};

struct State {
    Type **types; // sorted by name
    uint32_t ntypes;
    uint32_t cap;
    uint32_t gen; // bumped whenever a type goes away or is replaced
};

// Strips one leading dot.
std::string_view bare_name(std::string_view name);

const Type *find_type(const State &s, std::string_view name);
const Field *find_field(const Type *t, uint32_t number);
const Field *find_field(const Type *t, std::string_view name);
// The type a message, group or enum field refers to, or null when it is not loaded.
const Type *field_type(const State &s, const Field *f);
const EnumValue *find_enum(const Type *e, int32_t number);
const EnumValue *find_enum(const Type *e, std::string_view name);

enum LoadResult { LOAD_OK, LOAD_BAD, LOAD_NOMEM };
// Loads a serialised descriptor set, all or nothing. *pos is where reading
// stopped: the end on success, the offending item otherwise.
LoadResult load(State &s, const uint8_t *data, size_t len, size_t *pos);
// Removes every type, one type, or one field of a type.
void clear_all(State &s);
void clear_type(State &s, std::string_view name);
void clear_field(State &s, std::string_view type, std::string_view field);

} // namespace pb
