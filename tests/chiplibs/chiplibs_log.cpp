// The runtime logger's output, captured in place of the debug channel.
#include <stddef.h>

#include <string>

std::string g_log;

extern "C" void vexo_log_write(const char *s, size_t len) {
    g_log.append(s, len);
}
