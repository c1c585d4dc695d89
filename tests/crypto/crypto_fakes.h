// Stand-ins under the crypto backend, and hex helpers for the tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace fakes {
size_t live_blocks();
std::string &log_lines();
// Reads of the random generator so far; the reads from `attack_from` on
// (counting from 0) report an attack. -1: never.
extern int rng_reads;
extern int attack_from;
// The RTC's seconds.
extern uint64_t now;
} // namespace fakes

std::string unhex(const std::string &hex);
std::string hex(const void *data, size_t len);
// One cipher request through the backend: its result and the output bytes
// (empty on failure).
struct CipherResult {
    int ret;
    std::string out;
};
CipherResult cipher_request(const char *cipher, const char *pad, const std::string &key,
                            const std::string &iv, const std::string &in, bool encrypt);

inline std::string hex(const std::string &s) {
    return hex(s.data(), s.size());
}
