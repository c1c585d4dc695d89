// Report lines on standard output.
#include <cstdarg>
#include <cstdio>

#include "flashpad.h"

void Report_Printf(const char *format, ...) {
    char text[kReportBufferSize];
    va_list ap;
    va_start(ap, format);
    // Limit 1,023 with snprintf semantics: at most 1,022 characters survive.
    int n = vsnprintf(text, kReportBufferSize - 1, format, ap);
    va_end(ap);
    if (n < 0) return;
    fputs(text, stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

void Report_HexDump16(const uint8_t data[16]) {
    char text[33];
    Hex_Encode(data, 16, text);
    text[32] = 0;
    fputs(text, stdout);
    fputc('\n', stdout);
    fflush(stdout);
}
