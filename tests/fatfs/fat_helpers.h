// Helpers for the FAT layer's tests: files and listings through the FAT API,
// and the independent tools (mkfs.fat, fsck.fat, mtools) on image files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ff.h"
#include "host_command.h"

namespace fat {

// A temporary directory, removed with the object.
class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/vexora-fat-XXXXXX";
        path_ = mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir() {
        if (!path_.empty()) RunCommand("rm -rf '" + path_ + "'");
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

inline std::string Quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') {
            q += "'\\''";
        } else {
            q += c;
        }
    }
    return q + "'";
}

// mtools and the FAT tools, with UTF-8 names and no geometry checks.
inline CommandOutput Tool(const std::string &cmd) {
    return RunCommand("env MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 " + cmd);
}

// A fresh image of kib KiB made by mkfs.fat with this FAT size.
inline bool MkfsFat(const std::string &image, int fat_bits, int kib) {
    RunCommand("rm -f " + Quote(image));
    return Tool("mkfs.fat -C -F " + std::to_string(fat_bits) + " " + Quote(image) + " " + std::to_string(kib))
               .code == 0;
}

// fsck.fat in read-only mode: its exit code and report.
inline CommandOutput Fsck(const std::string &image) {
    return Tool("fsck.fat -n -v " + Quote(image));
}

// mdir's "N bytes free" figure, -1 when absent.
inline long long MdirBytesFree(const std::string &image) {
    std::string out = Tool("mdir -i " + Quote(image) + " ::").out;
    size_t at = out.find("bytes free");
    if (at == std::string::npos) return -1;
    size_t start = out.rfind('\n', at);
    std::string digits;
    for (size_t i = start == std::string::npos ? 0 : start; i < at; i++)
        if (out[i] >= '0' && out[i] <= '9') digits += out[i];
    return digits.empty() ? -1 : std::stoll(digits);
}

// A field of minfo's report ("cluster size: 4 sectors" -> 4), -1 when absent.
inline long long MinfoField(const std::string &report, const std::string &key) {
    size_t at = report.find("\n" + key + ":");
    if (at == std::string::npos) return -1;
    return std::stoll(report.substr(at + key.size() + 2));
}

// Clusters of the volume from minfo's boot-sector report.
inline long long MinfoClusters(const std::string &image) {
    std::string r = Tool("minfo -i " + Quote(image) + " ::").out;
    long long cs = MinfoField(r, "cluster size");
    long long rsv = MinfoField(r, "reserved (boot) sectors");
    long long fats = MinfoField(r, "fats");
    long long root = MinfoField(r, "max available root directory slots");
    long long total = MinfoField(r, "small size");
    if (total <= 0) total = MinfoField(r, "big size");
    long long fatlen = MinfoField(r, "sectors per fat");
    if (fatlen <= 0) {
        size_t at = r.find("Big fatlen=");
        if (at != std::string::npos) fatlen = std::stoll(r.substr(at + 11));
    }
    if (cs <= 0 || total <= 0 || fatlen <= 0) return -1;
    return (total - rsv - fats * fatlen - root * 32 / 512) / cs;
}

inline std::string RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(rng());
    return s;
}

// Writes the whole file (created or emptied); the FatFs result.
inline FRESULT WriteFile(const std::string &path, const std::string &data,
                         BYTE mode = FA_CREATE_ALWAYS | FA_WRITE) {
    FIL f;
    FRESULT r = f_open(&f, path.c_str(), mode);
    if (r != FR_OK) return r;
    UINT bw = 0;
    r = f_write(&f, data.data(), static_cast<UINT>(data.size()), &bw);
    FRESULT c = f_close(&f);
    if (r == FR_OK && bw != data.size()) r = FR_DENIED;
    return r != FR_OK ? r : c;
}

inline std::optional<std::string> ReadFile(const std::string &path) {
    FIL f;
    if (f_open(&f, path.c_str(), FA_READ) != FR_OK) return std::nullopt;
    std::string out(f_size(&f), '\0');
    UINT br = 0;
    FRESULT r = f_read(&f, out.data(), static_cast<UINT>(out.size()), &br);
    f_close(&f);
    if (r != FR_OK || br != out.size()) return std::nullopt;
    return out;
}

// Names in a directory ("/" marks directories), in directory order.
inline std::vector<std::string> List(const std::string &path) {
    std::vector<std::string> names;
    DIR d;
    if (f_opendir(&d, path.c_str()) != FR_OK) return {"<no dir>"};
    FILINFO fi;
    while (f_readdir(&d, &fi) == FR_OK && fi.fname[0] != 0)
        names.push_back(std::string(fi.fname) + ((fi.fattrib & AM_DIR) ? "/" : ""));
    f_closedir(&d);
    return names;
}

// Every file below path with its content ("dir/" for directories), read
// through the FAT API; depth-limited against damaged trees.
inline void Tree(const std::string &path, std::map<std::string, std::string> &out, int depth = 0) {
    if (depth > 16) return;
    for (const std::string &n : List(path)) {
        if (n == "<no dir>") return;
        std::string full = path + "/" + n;
        if (n.back() == '/') {
            out[full] = "";
            Tree(full.substr(0, full.size() - 1), out, depth + 1);
        } else {
            auto data = ReadFile(full);
            out[full] = data ? *data : "<unreadable>";
        }
    }
}

} // namespace fat
