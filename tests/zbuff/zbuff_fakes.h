// Stand-ins for the runtime heap and logger: the heap counts live blocks and
// fails on request, the logger keeps what it was given.
#pragma once

#include <stddef.h>

#include <string>

namespace fakes {
size_t live_blocks();
// Every allocation fails while set.
void fail_alloc(bool fail);
std::string &log_lines();
} // namespace fakes
