// The openssl command line as the outside party of the public-key tests: a
// scratch directory of files, commands run there, and the random-number
// stand-in under the libraries.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

namespace fakes {
// vexo_crypto_trng calls so far; every call fails while trng_fails is set.
extern int trng_calls;
extern bool trng_fails;
} // namespace fakes

class Scratch {
  public:
    Scratch() {
        char tmpl[] = "/tmp/vx-pk-XXXXXX";
        if (mkdtemp(tmpl)) dir_ = tmpl;
    }
    ~Scratch() {
        if (!dir_.empty()) (void)!system(("rm -rf '" + dir_ + "'").c_str());
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    // Runs a shell command in the directory, its output discarded: true on exit 0.
    bool sh(const std::string &cmd) const {
        return system(("cd '" + dir_ + "' && (" + cmd + ") >/dev/null 2>&1").c_str()) == 0;
    }
    std::string read(const std::string &name) const {
        std::ifstream f(path(name), std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    void write(const std::string &name, const std::string &data) const {
        std::ofstream(path(name), std::ios::binary) << data;
    }

  private:
    std::string dir_;
};

inline bool have_openssl() {
    return system("command -v openssl >/dev/null 2>&1") == 0;
}
