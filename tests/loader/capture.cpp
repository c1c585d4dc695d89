// The runtime's log and print output, kept for the cases to look at.
#include <stddef.h>

#include <string>

namespace {
std::string output;
}

namespace loader_test {
std::string TakeOutput() {
    std::string t;
    t.swap(output);
    return t;
}
} // namespace loader_test

extern "C" void vexo_log_write(const char *s, size_t len) {
    output.append(s, len);
}
extern "C" void vexo_nprint(const char *s, size_t len) {
    output.append(s, len);
}
