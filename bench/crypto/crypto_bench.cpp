// SHA-256 throughput over 1 KiB messages through vexo_crypto_md (name lookup,
// the message-digest layer) against mbedtls_sha256_ret called directly: the
// binding's overhead. Best of several alternating rounds, host time.
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <vector>

#include "mbedtls/sha256.h"
#include "vexo_crypto.h"
#include "vexo_log.h"
#include "vexo_mem.h"

// The backend's runtime services, reduced to what a digest needs.
extern "C" {
void *vexo_heap_malloc(size_t len) {
    return malloc(len ? len : 1);
}
void vexo_heap_free(void *ptr) {
    free(ptr);
}
void vexo_log_log(int, const char *, const char *, ...) {}
int vexo_fs_fopen(const char *, const char *) {
    return 0;
}
size_t vexo_fs_fread(void *, size_t, size_t, int) {
    return 0;
}
int vexo_fs_fclose(int) {
    return 0;
}
}

namespace {

constexpr size_t kMessage = 1024;
constexpr int kMessages = 16 * 1024; // 16 MiB per round
constexpr int kRounds = 5;

template <typename F> double mb_per_s(F digest) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kMessages; i++)
        digest(i);
    std::chrono::duration<double> s = std::chrono::steady_clock::now() - t0;
    return kMessages * static_cast<double>(kMessage) / s.count() / 1e6;
}

} // namespace

int main() {
    std::vector<unsigned char> data(kMessage);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<unsigned char>(i * 31);
    unsigned char out[32];
    volatile unsigned sink = 0; // keeps the digests from being optimised away
    double backend = 0, direct = 0;
    for (int r = 0; r < kRounds; r++) {
        double b = mb_per_s([&](int i) {
            data[0] = static_cast<unsigned char>(i);
            vexo_crypto_md("SHA256", reinterpret_cast<const char *>(data.data()), data.size(), out, nullptr,
                           0);
            sink = sink + out[0];
        });
        double d = mb_per_s([&](int i) {
            data[0] = static_cast<unsigned char>(i);
            mbedtls_sha256_ret(data.data(), data.size(), out, 0);
            sink = sink + out[0];
        });
        if (b > backend) backend = b;
        if (d > direct) direct = d;
    }
    printf("sha256 1 KiB messages: backend %.1f MB/s, Mbed TLS direct %.1f MB/s, overhead %.1f%%\n", backend,
           direct, (direct / backend - 1.0) * 100.0);
    return 0;
}
