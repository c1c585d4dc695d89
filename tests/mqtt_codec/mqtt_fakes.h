// Stand-ins for the runtime heap and logger, and a send hook that keeps what
// the codec hands it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "mqtt_codec.h"

namespace fakes {
size_t live_blocks();
// The n-th allocation from now on fails (1 = the next one); 0 fails none.
void fail_allocation(int n);
std::string &log_lines();
} // namespace fakes

using Bytes = std::vector<uint8_t>;

// "10 0D 00 04" to bytes; blanks are ignored.
Bytes hex(const char *text);
Bytes operator+(Bytes a, const Bytes &b);
Bytes text(const std::string &s);
std::string to_hex(const Bytes &b);

// One packet per send call; returns the count given unless `result` is set.
struct SendLog {
    std::vector<Bytes> packets;
    std::optional<int> result;
    static int hook(void *ctx, const void *buf, unsigned int count);
};

// A record set up as the client does it: zeroed, init, hook installed.
struct Broker {
    mqtt_broker_handle_t b{};
    SendLog log;
    explicit Broker(const char *clientid = "a");
    ~Broker();
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;
};
