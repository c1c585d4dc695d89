// A disk image in host memory behind the FAT layer's disk interface, with
// the faults a real medium shows: write errors, read errors and a power cut
// (every write from the N-th on is lost). Images come from and go to files,
// so mkfs.fat, fsck.fat and mtools see the same bytes.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "ff.h"

namespace test_disk {

struct Disk {
    std::vector<uint8_t> image; // 512-byte sectors
    long writes = 0;            // sector writes so far
    long fail_write_at = -1;    // this write and the following fail
    long fail_read_at = -1;     // reads from this count on fail
    long reads = 0;
    long cut_at = -1;    // writes from this count on are lost
    bool present = true; // false: not ready
};

Disk &disk();
// A fresh zeroed disk of this many sectors.
void reset(size_t sectors);
bool load(const std::string &path);
bool save(const std::string &path);

// Mounts drive 0 on the disk at once; the FatFs result.
FRESULT mount(FATFS *fs);

} // namespace test_disk
