// A runtime heap that counts live blocks, so tests see what was freed.
#pragma once

#include <stddef.h>

namespace fake_heap {
size_t live();
}
