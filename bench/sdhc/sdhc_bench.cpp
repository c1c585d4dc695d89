// The SD card model through the whole stack on the virtual board: a 1 MiB
// file written and read back through the FAT layer in 4 KiB pieces on a card
// at 12 MHz (KB/s in board time and in host time, beside the bus's own limit
// at that bit rate), and single-block reads through the driver (card commands
// per board second and per host second). One line per figure.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "core_dma.h"
#include "core_heap.h"
#include "core_sdhc.h"
#include "core_spi.h"
#include "core_task.h"
#include "core_tick.h"
#include "core_timer.h"
#include "diskio.h"
#include "kernel.h"
#include "sdcard.h"
#include "sim/board.h"
#include "spi.h"
#include "zk8810.h"

// Measures file and block throughput of a simulated SD card, in simulated and in host time. The
// main program makes a FAT image in a temporary file, brings up the board, attaches the card to
// the SPI bus and starts one task, which does the measuring. That task writes a file, reads it
// back and compares it, then reads single blocks through the driver below the file system. The
// task ends the whole process itself, and the image is deleted on the way out.
extern "C" void SystemInit(void);

namespace {

using Clock = std::chrono::steady_clock;
using namespace vx::sim;

// kFile must be a multiple of kPiece, as the loops move whole pieces: 256 of them here.
constexpr UINT kFile = 1024 * 1024, kPiece = 4096;
constexpr uint32_t kSpeed = 12000000;
constexpr int kCommandRounds = 1000;

sdcard::SdCard g_card;
std::string g_image;

// Both clocks start when a Span is created. Each reading runs up to the moment of the call, so
// results are taken straight after the measured work.
struct Span {
    Clock::time_point wall = Clock::now();
    uint64_t board = GetSysTick();
    double WallSecs() const { return std::chrono::duration<double>(Clock::now() - wall).count(); }
    double BoardSecs() const { return static_cast<double>(GetSysTick() - board) / (kTicksPerMs * 1000.0); }
};

// The card model is shared with the simulation, so its counters are read under the board lock.
uint32_t CardCommands() {
    std::lock_guard g(board_lock());
    return g_card.stats().commands;
}

// Ends the process from inside a task, where returning to main is not possible. _exit skips stdio
// flushing, hence the explicit flush.
[[noreturn]] void Finish(int code) {
    unlink(g_image.c_str());
    fflush(stdout);
    _exit(code);
}

void Bench(void *) {
    static vexo_fatfs_spi_t spi{};
    spi.type = 0;
    spi.spi_id = 0;
    spi.spi_cs = 3;
    spi.fast_speed = kSpeed;
    // f_mount registers the address of this object, so it has to outlive the call; static also
    // keeps it off the task's stack.
    static FATFS fs;
    // The last argument of f_mount asks for mounting at once, so an unreadable card shows here and
    // not at the first f_open.
    if (diskio_open_spitf(0, &spi) != 0 || f_mount(&fs, "/", 1) != FR_OK) {
        fprintf(stderr, "no volume on the card\n");
        Finish(1);
    }
    auto *data = static_cast<BYTE *>(__wrap_malloc(kPiece));
    // The top byte of a 32-bit product that wraps, giving a scattered pattern: 0, 158, 60 for the
    // first three bytes.
    for (UINT i = 0; i < kPiece; i++)
        data[i] = static_cast<BYTE>(i * 2654435761u >> 24);
    FIL f;
    UINT n;
    Span w;
    f_open(&f, "bench.bin", FA_CREATE_ALWAYS | FA_WRITE);
    for (UINT at = 0; at < kFile; at += kPiece)
        f_write(&f, data, kPiece, &n);
    // Closing writes out cached data and the directory entry, so it belongs inside the measured
    // time.
    f_close(&f);
    double ww = w.WallSecs(), wb = w.BoardSecs();
    Span r;
    bool same = true;
    auto *back = static_cast<BYTE *>(__wrap_malloc(kPiece));
    f_open(&f, "bench.bin", FA_READ);
    for (UINT at = 0; at < kFile; at += kPiece) {
        f_read(&f, back, kPiece, &n);
        // A short read counts as a difference too, even if the bytes that did arrive match.
        same = same && n == kPiece && memcmp(back, data, kPiece) == 0;
    }
    f_close(&f);
    double rw = r.WallSecs(), rb = r.BoardSecs();
    if (!same) {
        fprintf(stderr, "read back differs\n");
        Finish(1);
    }
    double kb = kFile / 1024.0;
    // The bus limit uses the speed really set, not the one requested: 12000000 bit/s would be
    // 1464.8 KB/s.
    printf("fat on sd at 12 MHz, 1 MiB in 4096-byte pieces: write %.0f KB/s board, %.0f KB/s host; "
           "read %.0f KB/s board, %.0f KB/s host; the bus alone %.0f KB/s\n",
           kb / wb, kb / ww, kb / rb, kb / rw, SPI_GetSpeed(SPI_ID0) / 8.0 / 1024.0);

    auto *card = static_cast<SDHC_SPICtrlStruct *>(vexo_spi_get_sdhc_ctrl());
    uint32_t c0 = CardCommands();
    Span c;
    // Reads blocks 0 to 999, one per call; the 8 MiB image has 16384 blocks of 512 bytes.
    for (int i = 0; i < kCommandRounds; i++)
        SDHC_SpiReadBlocks(card, back, static_cast<uint32_t>(i), 1);
    // Commands are counted by the card itself, so any extra ones the driver sends are included.
    double cmds = CardCommands() - c0;
    printf("sd single-block reads (CMD18 + CMD12): %.0f card commands per board second, %.0f per host "
           "second\n",
           cmds / c.BoardSecs(), cmds / c.WallSecs());
    Finish(0);
}

} // namespace

int main() {
    char tmpl[] = "/tmp/vx-sdhc-bench-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) return 1;
    // Only the unique name is needed; the shell commands below size and format the file.
    close(fd);
    g_image = tmpl;
    if (system(("truncate -s 8M " + g_image + " && mkfs.fat " + g_image + " >/dev/null").c_str()) != 0) {
        unlink(tmpl);
        return 1;
    }
    board_init({});
    SystemInit();
    SystemCoreClockUpdate();
    CoreTick_Init();
    OS_HeapInit(__os_heap_start, SRAM_HEAP_SIZE);
    Timer_Init();
    DMA_GlobalInit();
    {
        // The lock is confined to this block, so it is free again before the scheduler starts and
        // Bench needs it.
        std::lock_guard g(board_lock());
        std::string error;
        if (!g_card.open(g_image, sdcard::Kind::Sdhc, error)) {
            fprintf(stderr, "%s\n", error.c_str());
            Finish(1);
        }
        // The 3 must equal spi_cs in Bench, or the driver would select a line with no card on it.
        spi::attach(SPI_ID0, &g_card, 3);
    }
    if (!Task_Create(Bench, nullptr, 8192, 3, "bench")) Finish(1);
    vTaskStartScheduler();
    // Reached only if the scheduler comes back, since Bench leaves through Finish.
    return 1;
}
