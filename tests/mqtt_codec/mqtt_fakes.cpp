/*
 * Backs the runtime's heap and log calls with versions that tests can inspect, and supplies their
 * byte helpers. Both allocating entry points go through take and both freeing ones through give,
 * so they share one set of live blocks and one failure countdown. Log calls append to a string
 * that tests read back. Constructing a Broker resets the countdown and the log but leaves the set
 * of live blocks as it was.
 */
#include "mqtt_fakes.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <set>

#include "vexo_log.h"
#include "vexo_mem.h"

namespace {
std::set<void *> blocks;
int fail_in = 0;
std::string lines;

void *take(size_t len) {
    // A countdown of 3 lets two allocations through, fails the third and then rests at 0, so an
    // armed failure strikes once.
    if (fail_in > 0 && --fail_in == 0) return nullptr;
    void *p = malloc(len ? len : 1);
    blocks.insert(p);
    return p;
}

void give(void *ptr) {
    if (!ptr) return;
    if (!blocks.erase(ptr)) abort(); // not ours: a fault of the caller
    free(ptr);
}
} // namespace

size_t fakes::live_blocks() {
    return blocks.size();
}
void fakes::fail_allocation(int n) {
    fail_in = n;
}
std::string &fakes::log_lines() {
    return lines;
}

extern "C" void *vexo_heap_malloc(size_t len) {
    return take(len);
}
extern "C" void vexo_heap_free(void *ptr) {
    give(ptr);
}
extern "C" void *vexo_heap_opt_malloc(VEXO_HEAP_TYPE_E, size_t len) {
    return take(len);
}
extern "C" void vexo_heap_opt_free(VEXO_HEAP_TYPE_E, void *ptr) {
    give(ptr);
}

extern "C" void vexo_log_log(int level, const char *tag, const char *fmt, ...) {
    char msg[VEXO_LOG_MSG_MAX + 1];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    lines += std::to_string(level) + "/" + tag + " " + msg + "\n";
}

Bytes hex(const char *text) {
    Bytes out;
    int hi = -1;
    for (const char *p = text; *p; p++) {
        if (*p == ' ') continue;
        // Setting bit 0x20 turns 'A' into 'a', so either case gives 10.
        int v = *p <= '9' ? *p - '0' : (*p | 0x20) - 'a' + 10;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(uint8_t(hi << 4 | v));
            hi = -1;
        }
    }
    if (hi >= 0) abort(); // odd digit count: a typo in a test
    return out;
}

Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes text(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

std::string to_hex(const Bytes &b) {
    std::string s;
    char d[4];
    for (uint8_t c : b) {
        snprintf(d, sizeof d, "%02X ", c);
        s += d;
    }
    if (!s.empty()) s.pop_back();
    return s;
}

int SendLog::hook(void *ctx, const void *buf, unsigned int count) {
    auto *log = static_cast<SendLog *>(ctx);
    auto *p = static_cast<const uint8_t *>(buf);
    log->packets.emplace_back(p, p + count);
    // The packet is already recorded here, even when result makes the send report a failure.
    return log->result.value_or(int(count));
}

Broker::Broker(const char *clientid) {
    fakes::fail_allocation(0);
    fakes::log_lines().clear();
    mqtt_init(&b, clientid);
    b.socket_info = &log;
    b.send = SendLog::hook;
}

Broker::~Broker() {
    // give aborts on a pointer it did not hand out, so will_data must come from this heap or be
    // null.
    vexo_heap_free(b.will_data);
}
