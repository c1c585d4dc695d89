// Stand-ins for the ports the file system reaches: the system heap (with an
// allocation budget, to reach the out-of-memory paths), the runtime logger
// (lines kept for the tests) and board mutexes (host mutexes).
#pragma once

#include <string>
#include <vector>

namespace vfs_stubs {

// "level tag message" of every line logged since the last clear.
std::vector<std::string> &log_lines();
bool logged(const std::string &line);
// Allocations left before the heap reports no memory; negative: unlimited.
void set_alloc_budget(int n);

} // namespace vfs_stubs
