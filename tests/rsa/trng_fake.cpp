// Random bytes for the libraries under test: the host's generator, or a
// failing board generator on request.
#include <stdio.h>
#include <string.h>

#include "openssl_cli.h"
#include "vexo_crypto.h"

int fakes::trng_calls = 0;
bool fakes::trng_fails = false;

extern "C" int vexo_crypto_trng(char *buff, size_t len) {
    fakes::trng_calls++;
    if (fakes::trng_fails) {
        memset(buff, 0, len);
        return -1;
    }
    FILE *f = fopen("/dev/urandom", "rb");
    size_t n = f ? fread(buff, 1, len, f) : 0;
    if (f) fclose(f);
    return n == len ? 0 : -1;
}
