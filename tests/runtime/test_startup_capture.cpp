// The runtime's raw output, captured: into the test's sink when one is set,
// otherwise (the death tests) to stderr behind the virtual time at which
// each line began.
#include <stdio.h>
#include <string.h>

#include <string>

#include "core_tick.h"

namespace runtime_test {
std::string *g_output_sink = nullptr;
}

namespace {

bool at_line_start = true;

void capture(const char *s, size_t len) {
    if (runtime_test::g_output_sink != nullptr) {
        runtime_test::g_output_sink->append(s, len);
        return;
    }
    while (len > 0) {
        if (at_line_start) {
            fprintf(stderr, "@%llu ", static_cast<unsigned long long>(GetSysTickMS()));
            at_line_start = false;
        }
        const char *nl = static_cast<const char *>(memchr(s, '\n', len));
        size_t n = nl ? static_cast<size_t>(nl - s) + 1 : len;
        fwrite(s, 1, n, stderr);
        if (nl) at_line_start = true;
        s += n;
        len -= n;
    }
}

} // namespace

extern "C" void vexo_log_write(const char *s, size_t len) {
    capture(s, len);
}
extern "C" void vexo_nprint(const char *s, size_t len) {
    capture(s, len);
}
