// Update files for the tests: a script image (or any bytes) followed by its
// MD5, the digest computed by OpenSSL, not by the firmware's own code.
#pragma once

#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "script_image.h"

namespace ota_test {

inline std::string Md5(const std::string &data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char *>(out), n);
}

inline std::string WithDigest(const std::string &body) {
    return body + Md5(body);
}

inline std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(rng());
    return s;
}

inline std::string ScriptImage(const std::vector<vx::scriptimage::File> &files) {
    std::string image, error;
    if (!vx::scriptimage::build(files, &image, &error)) return "";
    return image;
}

} // namespace ota_test
