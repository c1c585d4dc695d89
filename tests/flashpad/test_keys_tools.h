// Helpers for the file-command tests: a scratch folder, running flashpad
// commands with their report lines captured, and running outside tools
// (openssl, xz, python3) on bytes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "flashpad.h"

namespace fptest {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

inline Bytes Pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        b[i] = uint8_t(seed >> 16);
    }
    return b;
}

inline void WriteBytes(const fs::path &p, const Bytes &b) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
}

inline Bytes ReadBytes(const fs::path &p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

inline std::string LowerHex(const uint8_t *p, size_t n) {
    static const char *d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// A folder of its own for one test, removed afterwards.
class ScratchDir {
  public:
    ScratchDir() {
        char tmpl[] = "/tmp/fp_files_XXXXXX";
        if (mkdtemp(tmpl)) path_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path operator/(const std::string &name) const { return path_ / name; }
    const fs::path &path() const { return path_; }

  private:
    fs::path path_;
};

// Standard output of a shell command, with the input bytes in a file named
// by {in} in the command.
inline Bytes Tool(const ScratchDir &dir, std::string command, const Bytes &input = {}) {
    const fs::path in = dir / "tool-input.bin";
    WriteBytes(in, input);
    for (size_t at; (at = command.find("{in}")) != std::string::npos;) {
        command.replace(at, 4, in.string());
    }
    Bytes out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.insert(out.end(), buf, buf + n);
    EXPECT_EQ(pclose(p), 0) << command;
    return out;
}

struct CommandRun {
    int rc;
    std::vector<std::string> lines; // texts after "<function> <line>:"
    std::string out;
};

inline CommandRun RunCommand(std::vector<std::string> args) {
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    CommandRun r;
    r.rc = Flashpad_Main(int(args.size()), argv.data());
    r.out = testing::internal::GetCapturedStdout();
    for (size_t pos = 0; pos < r.out.size();) {
        size_t end = r.out.find('\n', pos);
        std::string line = r.out.substr(pos, end - pos);
        r.lines.push_back(line.substr(line.find(':') + 1));
        pos = end + 1;
    }
    return r;
}

} // namespace fptest
