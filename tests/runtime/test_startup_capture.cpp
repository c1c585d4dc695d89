// The runtime's raw output, captured for the death tests: each line goes to
// stderr behind the virtual time at which it began.
#include <stdio.h>
#include <string.h>

#include "core_tick.h"

namespace {

bool at_line_start = true;

void capture(const char *s, size_t len) {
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

extern "C" void vexo_log_write(const char *s, size_t len) { capture(s, len); }
extern "C" void vexo_nprint(const char *s, size_t len) { capture(s, len); }
