// FAT sequential throughput on the disk glue's RAM disk: a 1 MiB file
// written and read back in 4 KiB, 512-byte and 100-byte pieces, beside the
// RAM disk itself moving the same bytes to the same sectors in 4 KiB
// transfers (the peer: what the FAT layer adds). Host time; one line per
// figure.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "diskio.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr UINT kFile = 1024 * 1024;
constexpr size_t kDisk = 4 * 1024 * 1024;
constexpr int kRounds = 10;
constexpr int kRepeat = 10; // 1 MiB operations per timed sample

double Best(const std::vector<double> &secs) {
    return *std::min_element(secs.begin(), secs.end());
}

// Seconds per run of f, from kRepeat runs.
template <class F> double Time(F f) {
    auto a = Clock::now();
    for (int i = 0; i < kRepeat; i++)
        f();
    return std::chrono::duration<double>(Clock::now() - a).count() / kRepeat;
}

double MiBps(double secs) {
    return kFile / (1024.0 * 1024.0) / secs;
}

} // namespace

int main() {
    if (diskio_open_ramdisk(0, kDisk) != 0) return 1;
    static FATFS fs;
    BYTE work[512];
    MKFS_PARM parm{FM_ANY, 0, 0, 0, 0};
    if (f_mount(&fs, "/", 0) != FR_OK || f_mkfs("/", &parm, work, sizeof work) != FR_OK ||
        f_mount(&fs, "/", 1) != FR_OK)
        return 1;
    std::vector<BYTE> data(kFile), back(kFile);
    for (UINT i = 0; i < kFile; i++)
        data[i] = static_cast<BYTE>(i * 2654435761u >> 24);

    std::vector<double> rw, rr;
    for (int r = 0; r < kRounds; r++) {
        rw.push_back(Time([&] {
            for (UINT at = 0; at < kFile; at += 4096)
                disk_write(0, data.data() + at, fs.database + at / 512, 8);
        }));
        rr.push_back(Time([&] {
            for (UINT at = 0; at < kFile; at += 4096)
                disk_read(0, back.data() + at, fs.database + at / 512, 8);
        }));
    }
    printf("ramdisk 1 MiB in 4096-byte transfers: write %.0f MiB/s, read %.0f MiB/s\n", MiBps(Best(rw)),
           MiBps(Best(rr)));

    for (UINT piece : {4096u, 512u, 100u}) {
        std::vector<double> w, rd;
        for (int r = 0; r < kRounds; r++) {
            FIL f;
            UINT n;
            w.push_back(Time([&] {
                f_open(&f, "bench.bin", FA_CREATE_ALWAYS | FA_WRITE);
                for (UINT at = 0; at < kFile; at += piece)
                    f_write(&f, data.data() + at, std::min(piece, kFile - at), &n);
                f_close(&f);
            }));
            memset(back.data(), 0, kFile);
            rd.push_back(Time([&] {
                f_open(&f, "bench.bin", FA_READ);
                for (UINT at = 0; at < kFile; at += piece)
                    f_read(&f, back.data() + at, std::min(piece, kFile - at), &n);
                f_close(&f);
            }));
            if (back != data) {
                fprintf(stderr, "read back differs\n");
                return 1;
            }
        }
        printf(
            "fatfs 1 MiB in %u-byte pieces: write %.0f MiB/s (%.2f of the ramdisk), read %.0f MiB/s (%.2f)\n",
            piece, MiBps(Best(w)), Best(rw) / Best(w), MiBps(Best(rd)), Best(rr) / Best(rd));
    }
    return 0;
}
