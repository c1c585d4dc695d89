// The root volume on the virtual board's flash: write and read throughput of
// a 64 KiB file (host time and the board's own time), erases per KiB written,
// and beside them the bare flash driver erasing and programming as many
// bytes. One line per figure.
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <vector>

#include "core_flash.h"
#include "core_heap.h"
#include "core_tick.h"
#include "core_timer.h"
#include "flashctl.h"
#include "sim/board.h"
#include "vexo_vfs_lfs2.h"
#include "zk8810.h"

// Each timed stage lies between two snapshots of host clock, board tick and flash counters, and
// every figure is a difference between snapshots. The file system must be mounted before the first
// one, so start-up cost stays out of the results. The write stage leaves the file that the read
// stage opens and checks, and one snapshot both ends the writing and begins the reading.
extern "C" void SystemInit(void);

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kFileSize = 64 * 1024;
constexpr uint32_t kChunk = 256;
constexpr int kRounds = 20;

struct Span {
    Clock::time_point host;
    vx::sim::Tick board;
    vx::sim::FlashStats flash;
};

// The board lock is held across all three reads, so tick and erase counters describe one moment;
// the host clock is read after the lock is taken.
Span Mark() {
    std::lock_guard g(vx::sim::board_lock());
    return {Clock::now(), vx::sim::now(), vx::sim::flash_stats()};
}

double Seconds(const Span &a, const Span &b) { return std::chrono::duration<double>(b.host - a.host).count(); }
double BoardSeconds(const Span &a, const Span &b) {
    return static_cast<double>(b.board - a.board) / (vx::sim::kTicksPerMs * 1000.0);
}
void Line(const char *what, double kib, const Span &a, const Span &b) {
    double board = BoardSeconds(a, b);
    printf("%s: %.0f KiB/s host", what, kib / Seconds(a, b));
    // A stage that used no board time gets no board figure, which avoids a division by zero.
    if (board > 0) printf(", %.0f KiB/s board time", kib / board);
    printf("\n");
}

} // namespace

int main() {
    vx::sim::board_init({});
    SystemInit();
    SystemCoreClockUpdate();
    CoreTick_Init();
    OS_HeapInit(__os_heap_start, SRAM_HEAP_SIZE);
    Timer_Init();
    if (FileSystem_Init() != 0) return 1;
    std::vector<uint8_t> data(kFileSize), back(kFileSize);
    // The i >> 8 term shifts the pattern by one per 256 bytes: byte 0 is 0, byte 256 is 1793 cut
    // to 1. All 256 chunks therefore differ, and a misplaced one fails the compare.
    for (uint32_t i = 0; i < kFileSize; i++) data[i] = static_cast<uint8_t>(i * 7 + (i >> 8));

    Span w0 = Mark();
    for (int r = 0; r < kRounds; r++) {
        flashfs_file_t f;
        if (flashfs_file_open(&LFS, &f, "/bench.bin", FLASHFS_O_WRONLY | FLASHFS_O_CREAT | FLASHFS_O_TRUNC)) return 1;
        for (uint32_t off = 0; off < kFileSize; off += kChunk)
            if (flashfs_file_write(&LFS, &f, data.data() + off, kChunk) != static_cast<int32_t>(kChunk)) return 1;
        // Closing is timed with the writes, and a failure here ends the run.
        if (flashfs_file_close(&LFS, &f)) return 1;
    }
    Span w1 = Mark();
    for (int r = 0; r < kRounds; r++) {
        flashfs_file_t f;
        if (flashfs_file_open(&LFS, &f, "/bench.bin", FLASHFS_O_RDONLY)) return 1;
        for (uint32_t off = 0; off < kFileSize; off += kChunk)
            if (flashfs_file_read(&LFS, &f, back.data() + off, kChunk) != static_cast<int32_t>(kChunk)) return 1;
        flashfs_file_close(&LFS, &f);
        if (memcmp(back.data(), data.data(), kFileSize) != 0) return 1;
    }
    Span r1 = Mark();
    // The peer: the flash driver alone, erasing and programming 64 KiB.
    const uint32_t raw = FLASH_KV_ADDR;
    Span p0 = Mark();
    for (int r = 0; r < kRounds; r++) {
        for (uint32_t s = 0; s < kFileSize; s += 4096) Flash_Erase(raw + s, 4096);
        for (uint32_t off = 0; off < kFileSize; off += kChunk) Flash_Program(raw + off, data.data() + off, kChunk);
    }
    Span p1 = Mark();

    // 20 rounds of 65536 bytes give 1280 KiB, the divisor for all three stages.
    const double kib = kRounds * kFileSize / 1024.0;
    Line("flashfs write 64 KiB file", kib, w0, w1);
    Line("flashfs read 64 KiB file", kib, w1, r1);
    Line("bare flash erase + program 64 KiB", kib, p0, p1);
    // A block erase is weighted as 16 sector erases, so both kinds add up in one unit.
    uint32_t erases = (w1.flash.sector_erases - w0.flash.sector_erases) + 16 * (w1.flash.block_erases - w0.flash.block_erases);
    printf("flashfs erases per KiB written: %.3f (bare flash %.3f)\n", erases / kib,
           ((p1.flash.sector_erases - p0.flash.sector_erases) + 16.0 * (p1.flash.block_erases - p0.flash.block_erases)) / kib);
    return 0;
}
