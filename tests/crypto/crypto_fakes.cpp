/*
 * Supplies the heap, log, random generator, file and clock functions that the crypto code calls,
 * backed by the host's C library and by state the tests read or set. Both heap families record
 * their blocks in one set, so a test can assert that nothing is left allocated. That state lives
 * as long as the process: a test that needs an empty log, a zero read count or a working generator
 * has to set it first.
 */
#include "crypto_fakes.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <set>

#include "core_rng.h"
#include "vexo_fs.h"
#include "vexo_log.h"
#include "vexo_crypto.h"
#include "vexo_mem.h"
#include <gtest/gtest.h>
#include <string.h>

int fakes::rng_reads = 0;
int fakes::attack_from = -1;
uint64_t fakes::now = 0;

namespace {
std::set<void *> blocks;
std::string lines;
FILE *files[17]; // descriptors 1 to 16, as the virtual file system hands out
uint32_t rng_state = 0x12345678;
} // namespace

size_t fakes::live_blocks() {
    return blocks.size();
}
std::string &fakes::log_lines() {
    return lines;
}

std::string unhex(const std::string &h) {
    std::string out;
    // Takes two digits at a time. The i + 1 bound drops an odd last digit, so "7f0" gives the
    // single byte 0x7f.
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

std::string hex(const void *data, size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < len; i++) {
        uint8_t b = static_cast<const uint8_t *>(data)[i];
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

CipherResult cipher_request(const char *cipher, const char *pad, const std::string &key,
                            const std::string &iv, const std::string &in, bool encrypt) {
    std::string out(in.size() + VEXO_CRYPTO_CIPHER_EXTRA, '\x5a');
    vexo_crypto_cipher_ctx_t c{};
    c.cipher = cipher;
    c.cipher_size = strlen(cipher);
    c.pad = pad;
    c.pad_size = strlen(pad);
    c.str = in.data();
    c.str_size = in.size();
    c.key = key.data();
    c.key_size = key.size();
    c.iv = iv.data();
    c.iv_size = iv.size();
    c.outbuff = reinterpret_cast<uint8_t *>(out.data());
    c.flags = encrypt ? VEXO_CRYPTO_ENCRYPT : 0;
    int ret = vexo_crypto_cipher_xxx(&c);
    EXPECT_LE(c.outlen, out.size()) << cipher;
    // A failed request gives an empty string, so the 0x5a filler can't pass for output.
    out.resize(ret == 0 ? c.outlen : 0);
    return {ret, out};
}

extern "C" {

void *vexo_heap_malloc(size_t len) {
    // malloc(0) may return null, so a zero length asks for one byte and still gets a block that
    // can be tracked.
    void *p = malloc(len ? len : 1);
    blocks.insert(p);
    return p;
}

void vexo_heap_free(void *ptr) {
    if (!ptr) return;
    if (!blocks.erase(ptr)) abort(); // not ours: a fault of the caller
    free(ptr);
}

void vexo_log_log(int level, const char *tag, const char *fmt, ...) {
    char msg[VEXO_LOG_MSG_MAX + 1];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    lines += std::to_string(level) + "/" + tag + " " + msg + "\n";
}

// The driver zeroes its output when the generator reports an attack.
int32_t RNG_GetData(uint32_t Buf[4]) {
    // Worked out before the count goes up: with attack_from = 1, read 0 succeeds and read 1 is the
    // first to fail.
    bool attacked = fakes::attack_from >= 0 && fakes::rng_reads >= fakes::attack_from;
    fakes::rng_reads++;
    for (int i = 0; i < 4; i++) {
        rng_state = rng_state * 1664525u + 1013904223u;
        Buf[i] = attacked ? 0 : rng_state;
    }
    return attacked ? -ERROR_OPERATION_FAILED : 0;
}

int vexo_fs_fopen(const char *path, const char *mode) {
    // Descriptors start at 1 because 0 reports failure. The lowest free slot is taken, and a
    // failed fopen leaves it null, so it stays free.
    for (int fd = 1; fd <= 16; fd++) {
        if (files[fd]) continue;
        files[fd] = fopen(path, mode);
        return files[fd] ? fd : 0;
    }
    return 0;
}

size_t vexo_fs_fread(void *ptr, size_t size, size_t nmemb, int fd) {
    return fread(ptr, size, nmemb, files[fd]);
}

int vexo_fs_fclose(int fd) {
    int ret = fclose(files[fd]);
    files[fd] = nullptr;
    return ret;
}

} // extern "C"

// What the script library needs beyond the backend: the zbuff heap and the
// RTC's time.
extern "C" {

void *vexo_heap_opt_malloc(VEXO_HEAP_TYPE_E, size_t len) {
    return vexo_heap_malloc(len);
}
void vexo_heap_opt_free(VEXO_HEAP_TYPE_E, void *ptr) {
    vexo_heap_free(ptr);
}
void *vexo_heap_opt_realloc(VEXO_HEAP_TYPE_E, void *ptr, size_t len) {
    // The old address leaves the set before realloc, which may move the block. A null pointer
    // counts as a new allocation.
    if (ptr && !blocks.erase(ptr)) abort();
    void *p = realloc(ptr, len ? len : 1);
    blocks.insert(p);
    return p;
}

uint64_t vexo_time(uint64_t *out) {
    if (out) *out = fakes::now;
    return fakes::now;
}

} // extern "C"
