// The board's memory at its real addresses: RAM, flash (a shared mapping of
// the image file), a low arena for task host stacks, and reserved windows for
// the peripheral registers and the System Control Space, so a raw pointer
// access to a register faults instead of reading host memory.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "core.h"
#include "zk8810.h"

namespace vx::sim {
namespace {

constexpr uintptr_t kArenaBase = 0x30000000u;
constexpr size_t kArenaSize = 0x10000000u; // 256 MiB, below the peripheral window
constexpr size_t kPage = 4096;

struct Memory {
    bool mapped = false;
    uint8_t *flash_rw = nullptr; // writable alias of the same pages
    int flash_fd = -1;
    size_t arena_top = 0;
    std::multimap<size_t, uintptr_t> arena_free; // size -> address
};
Memory g_mem;
std::mutex g_arena_lock; // not the board lock: task creation holds that one

[[noreturn]] void die(const char *what, const char *detail) {
    fprintf(stderr, "vexora-sim: %s: %s\n", what, detail);
    fflush(stderr);
    _exit(3);
}

void *map_fixed(uintptr_t addr, size_t size, int prot, int flags, int fd, const char *what) {
    void *p = mmap(reinterpret_cast<void *>(addr), size, prot, flags | MAP_FIXED_NOREPLACE, fd, 0);
    if (p == MAP_FAILED) die(what, strerror(errno));
    if (p != reinterpret_cast<void *>(addr)) die(what, "kernel placed the mapping elsewhere");
    return p;
}

// A window nobody may touch. Under the address sanitizer the System Control
// Space lies in its shadow gap, which is already inaccessible.
void reserve(uintptr_t addr, size_t size) {
    void *p = mmap(reinterpret_cast<void *>(addr), size, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p != MAP_FAILED && p != reinterpret_cast<void *>(addr)) munmap(p, size);
}

int open_flash(const std::string &path) {
    if (path.empty()) {
        int fd = memfd_create("vexora-flash", 0);
        if (fd < 0 || ftruncate(fd, FLASH_SIZE) != 0) die("flash", strerror(errno));
        return fd;
    }
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) die(path.c_str(), strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0) die(path.c_str(), strerror(errno));
    if (st.st_size == 0) {
        return fd; // filled with 0xFF below: an erased part
    }
    if (st.st_size != static_cast<off_t>(FLASH_SIZE)) die(path.c_str(), "flash image is not 4 MiB");
    return fd;
}

} // namespace

void memory_map_once(const std::string &flash_path) {
    if (g_mem.mapped) return;
    map_fixed(SRAM_BASE, SRAM_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, "RAM");

    int fd = open_flash(flash_path);
    struct stat st;
    fstat(fd, &st);
    bool fresh = st.st_size == 0 || flash_path.empty();
    if (ftruncate(fd, FLASH_SIZE) != 0) die("flash", strerror(errno));
    // Firmware sees flash read-only, as on the chip: programming goes through
    // the flash model, which writes through the alias.
    map_fixed(FLASH_BASE, FLASH_SIZE, PROT_READ, MAP_SHARED, fd, "flash");
    void *rw = mmap(nullptr, FLASH_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (rw == MAP_FAILED) die("flash", strerror(errno));
    g_mem.flash_rw = static_cast<uint8_t *>(rw);
    g_mem.flash_fd = fd;
    if (fresh) {
        memset(g_mem.flash_rw, 0xFF, FLASH_SIZE);
        msync(g_mem.flash_rw, FLASH_SIZE, MS_SYNC);
    }

    map_fixed(kArenaBase, kArenaSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, "arena");
    reserve(PERIPH_BASE, PERIPH_SIZE);
    reserve(SCS_BASE & ~(kPage - 1), kPage);
    g_mem.mapped = true;
}

uint8_t *flash_memory() {
    return g_mem.flash_rw;
}
uint8_t *ram_memory() {
    return reinterpret_cast<uint8_t *>(SRAM_BASE);
}

void flash_sync() {
    if (g_mem.flash_rw) msync(g_mem.flash_rw, FLASH_SIZE, MS_SYNC);
}

bool in_ram(uint32_t addr, uint32_t len) {
    return addr >= SRAM_BASE && addr - SRAM_BASE + len <= SRAM_SIZE;
}
bool in_flash(uint32_t addr, uint32_t len) {
    return addr >= FLASH_BASE && addr - FLASH_BASE + len <= FLASH_SIZE;
}

// The program's own image (linker symbols of the non-PIE link): its data and
// bss are the firmware's statics, which the chip keeps in RAM; code and
// constants are read-only, as the chip's flash is.
extern "C" char __executable_start[], __data_start[], end[];
bool in_image(uint32_t addr, uint32_t len, bool write) {
    auto lo = reinterpret_cast<uintptr_t>(write ? __data_start : __executable_start);
    auto hi = reinterpret_cast<uintptr_t>(end);
    return addr >= lo && addr + static_cast<uintptr_t>(len) <= hi;
}

// Stacks are whole pages with a guard page below, so an overflow faults.
void *arena_alloc(size_t bytes) {
    size_t size = (bytes + kPage - 1) / kPage * kPage + kPage;
    std::lock_guard<std::mutex> g(g_arena_lock);
    uintptr_t addr;
    auto it = g_mem.arena_free.lower_bound(size);
    if (it != g_mem.arena_free.end() && it->first == size) {
        addr = it->second;
        g_mem.arena_free.erase(it);
    } else {
        if (g_mem.arena_top + size > kArenaSize) return nullptr;
        addr = kArenaBase + g_mem.arena_top;
        g_mem.arena_top += size;
    }
    if (mprotect(reinterpret_cast<void *>(addr + kPage), size - kPage, PROT_READ | PROT_WRITE) != 0)
        return nullptr;
    return reinterpret_cast<void *>(addr + kPage);
}

void arena_free(void *p, size_t bytes) {
    if (!p) return;
    size_t size = (bytes + kPage - 1) / kPage * kPage + kPage;
    uintptr_t addr = reinterpret_cast<uintptr_t>(p) - kPage;
    madvise(reinterpret_cast<void *>(addr), size, MADV_DONTNEED);
    mprotect(reinterpret_cast<void *>(addr), size, PROT_NONE);
    std::lock_guard<std::mutex> g(g_arena_lock);
    g_mem.arena_free.emplace(size, addr);
}

} // namespace vx::sim
