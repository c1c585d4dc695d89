// protobuf.load / encode / decode / clear through scripts on hand-made bytes:
// defaults, packed and unpacked runs, unknown fields, oneof names, schema
// replacement and clearing, malformed data and descriptors, a failing heap.
#include <string>

#include "protobuf_harness.h"
#include "zbuff_fakes.h"

namespace {

struct Case {
    const char *code;
    const char *want;
};
} // namespace
