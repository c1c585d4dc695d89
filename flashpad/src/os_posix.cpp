// OS layer for Linux.
#include <time.h>

#include <cerrno>

#include "os.h"

uint64_t OS_GetTickMS() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

void OS_SleepMS(uint32_t ms) {
    timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The download commands join with a backslash; here that is a separator.
OS_NativePath OS_ConvertPath(const char *path) {
    std::string p(path ? path : "");
    for (char &c : p) {
        if (c == '\\') c = '/';
    }
    return p;
}

FILE *OS_FOpen(const char *path, const char *mode) {
    return fopen(OS_ConvertPath(path).c_str(), mode);
}
