// Whole-file helpers and a directory model the file system is compared with.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "flashfs.h"
#include "nor_device.h"

// What the volume should hold: files with contents, and directories.
struct Model {
    // Keys are full paths with a leading slash and no trailing one, such as "/d/g"; the root
    // itself has no entry.
    std::map<std::string, std::string> files;
    std::set<std::string> dirs;
    bool operator==(const Model &) const = default;
};

inline int WriteFile(flashfs_t *fs, const std::string &path, const std::string &data, int extra = 0) {
    flashfs_file_t f;
    int err = flashfs_file_open(fs, &f, path.c_str(), FLASHFS_O_WRONLY | FLASHFS_O_CREAT | FLASHFS_O_TRUNC | extra);
    if (err) return err;
    int32_t n = flashfs_file_write(fs, &f, data.data(), static_cast<uint32_t>(data.size()));
    // The close comes before the checks on n, so a failed or short write leaves no open handle. A
    // write error wins over the close result, and a short count is reported as FLASHFS_ERR_NOSPC.
    int c = flashfs_file_close(fs, &f);
    if (n < 0) return n;
    if (n != static_cast<int32_t>(data.size())) return FLASHFS_ERR_NOSPC;
    return c;
}

inline int ReadFile(flashfs_t *fs, const std::string &path, std::string *out) {
    flashfs_file_t f;
    int err = flashfs_file_open(fs, &f, path.c_str(), FLASHFS_O_RDONLY);
    if (err) return err;
    int32_t size = flashfs_file_size(fs, &f);
    out->assign(static_cast<size_t>(size), '\0');
    int32_t n = flashfs_file_read(fs, &f, out->data(), static_cast<uint32_t>(size));
    flashfs_file_close(fs, &f);
    return n == size ? 0 : FLASHFS_ERR_CORRUPT;
}

// Walks the whole volume into a model.
inline void Scan(flashfs_t *fs, const std::string &dir, Model *m) {
    flashfs_dir_t d;
    // The root is passed as "", so that its entries become "/name" and not "//name"; only the open
    // call needs "/".
    ASSERT_EQ(flashfs_dir_open(fs, &d, dir.empty() ? "/" : dir.c_str()), 0) << dir;
    flashfs_info info;
    std::string prev;
    int n = 0;
    while (flashfs_dir_read(fs, &d, &info) == 1) {
        std::string name = info.name;
        if (n++ < 2) continue; // "." and ".."
        // The comparison is strict, so a name listed twice fails as well as one out of order. The
        // empty prev lets the first name through.
        EXPECT_LT(prev, name) << "listing in name order";
        prev = name;
        std::string path = dir + "/" + name;
        if (info.type == FLASHFS_TYPE_DIR) {
            m->dirs.insert(path);
            Scan(fs, path, m);
        } else {
            std::string data;
            ASSERT_EQ(ReadFile(fs, path, &data), 0) << path;
            EXPECT_EQ(data.size(), info.size) << path;
            m->files[path] = data;
        }
    }
    flashfs_dir_close(fs, &d);
}

inline Model ScanAll(flashfs_t *fs) {
    Model m;
    Scan(fs, "", &m);
    return m;
}

// Content that tells its origin apart at every byte.
inline std::string Pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    // The arithmetic is unsigned and wraps, so the same seed gives the same bytes on each run, and
    // a shorter pattern is the start of a longer one. Bytes come from bits 16 to 23 because the
    // low bits of such a generator repeat quickly.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}
