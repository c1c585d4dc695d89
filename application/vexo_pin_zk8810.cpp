// Pin names on the zk8810: "PA0" to "PF15", pin number port * 16 + index.
#include "vexo_pin.h"

namespace {

constexpr size_t kPorts = 6;
constexpr size_t kPinsPerPort = 16;

} // namespace

extern "C" {

// A lower-case port letter is taken after either P or p; an upper-case one
// only after an upper-case P.
int vexo_pin_parse(const char *pin_name, size_t *zone, size_t *index) {
    if (!pin_name || (pin_name[0] != 'P' && pin_name[0] != 'p')) return -1;
    char c = pin_name[1];
    size_t port;
    if (c >= 'a' && c <= 'z') {
        port = static_cast<size_t>(c - 'a');
    } else if (c >= 'A' && c <= 'Z' && pin_name[0] == 'P') {
        port = static_cast<size_t>(c - 'A');
    } else {
        return -1;
    }
    if (port >= kPorts) return -1;
    const char *p = pin_name + 2;
    if (*p < '0' || *p > '9') return -1;
    size_t n = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        n = n * 10 + static_cast<size_t>(*p - '0');
        if (n >= kPinsPerPort) return -1;
    }
    if (*p) return -1;
    if (zone) *zone = port;
    if (index) *index = n;
    return 0;
}

int vexo_pin_to_gpio(const char *pin_name) {
    size_t zone = 0, index = 0;
    if (vexo_pin_parse(pin_name, &zone, &index) != 0) return -1;
    return static_cast<int>(zone * kPinsPerPort + index);
}

} // extern "C"
