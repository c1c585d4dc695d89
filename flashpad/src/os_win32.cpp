// OS layer for Windows.
#include <windows.h>

#include "os.h"

// Maps the clock, sleep and file opening onto Win32 calls, converting narrow paths to UTF-16
// first.
uint64_t OS_GetTickMS() {
    return GetTickCount64();
}

void OS_SleepMS(uint32_t ms) {
    Sleep(ms);
}

// Command-line text is in the ANSI code page.
OS_NativePath OS_ConvertPath(const char *path) {
    if (!path || !*path) return OS_NativePath();
    int n = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
    if (n <= 0) return OS_NativePath();
    OS_NativePath w(size_t(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, path, -1, w.data(), n);
    // With length -1 the count includes the terminator: "abc" gives n = 4, and the string is cut
    // back to 3.
    w.resize(size_t(n - 1));
    return w;
}

FILE *OS_FOpen(const char *path, const char *mode) {
    OS_NativePath w = OS_ConvertPath(path);
    OS_NativePath m = OS_ConvertPath(mode);
    if (w.empty()) return nullptr;
    return _wfopen(w.c_str(), m.c_str());
}
