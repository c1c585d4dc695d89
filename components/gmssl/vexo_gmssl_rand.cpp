// OpenSSL's random numbers from the board's generator, as the SM2 nonces
// must be. The method hook is the one way in short of a provider of our own.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>

#include <mutex>

#include "vexo_crypto.h"
#include "vexo_gmssl.h"

namespace {

int board_bytes(unsigned char *buf, int num) {
    if (num < 0) return 0;
    return vexo_crypto_trng(reinterpret_cast<char *>(buf), static_cast<size_t>(num)) == 0 ? 1 : 0;
}
int board_seed(const void *, int) {
    return 1;
}
int board_add(const void *, int, double) {
    return 1;
}
int board_status() {
    return 1;
}

const RAND_METHOD board_rand = {board_seed, board_bytes, nullptr, board_add, board_bytes, board_status};

} // namespace

extern "C" void vexo_gmssl_use_board_rng(void) {
    static std::once_flag once;
    std::call_once(once, [] { RAND_set_rand_method(&board_rand); });
}
