// The flash controller side of the on-chip NOR: the cache controller's
// registers and the boot ROM's erase and program routines. The ROM window holds
// the routines' addresses at the chip's table offsets; the routines are host
// functions (the image is non-PIE below 4 GiB, so their addresses fit a word)
// that write the mapped flash under NOR rules: erase sets 0xFF, program only
// clears bits, and a program that needs a 0 bit back at 1 is reported and
// refused.
#include "flashctl.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "sim/model.h"
#include "zk8810.h"

namespace vx::sim {
namespace {

// The ROM window: the routines' addresses, and what the routines did.
class BootRom final : public TableModel<BootRom> {
  public:
    BootRom() : TableModel("bootrom", BOOTROM_BASE, BOOTROM_SIZE, kRegs) {}
    void on_reset() { stats = {}; }
    void update_irq() {}

    FlashStats stats{};
    uint64_t cut_left = 0; // accepted operations until the power cut
    std::function<void()> cut_fn;

    // True once for the operation the cut falls on.
    bool cut_now() { return cut_left && --cut_left == 0; }

  private:
    uint32_t on_read_erase(const Def &);
    uint32_t on_read_program(const Def &);

    static constexpr Def kRegs[] = {
        {BOOTROM_FLASH_ERASE_ADDR - BOOTROM_BASE, "FLASH_ERASE", 0, 0, 0, &BootRom::on_read_erase},
        {BOOTROM_FLASH_PROGRAM_ADDR - BOOTROM_BASE, "FLASH_PROGRAM", 0, 0, 0, &BootRom::on_read_program},
    };
};

BootRom *rom() {
    return static_cast<BootRom *>(find_model("bootrom"));
}

void report(const char *what, uint32_t addr) {
    rom()->stats.refused++;
    fprintf(stderr, "vexora-sim: flash %s at 0x%08X refused\n", what, addr);
}

bool in_flash(uint32_t addr, uint32_t len) {
    return addr >= FLASH_BASE && len <= FLASH_SIZE && addr - FLASH_BASE <= FLASH_SIZE - len;
}

void report(const char *what, uint32_t addr);

int32_t rom_flash_erase(QSPI_CommandTypeDef *cmd, uint32_t addr) {
    std::lock_guard g(board_lock());
    uint32_t size = 0;
    if (cmd && cmd->Instruction == QSPI_INSTR_SECTOR_ERASE) size = FLASH_SECTOR_SIZE;
    if (cmd && cmd->Instruction == QSPI_INSTR_BLOCK_ERASE) size = FLASH_BLOCK_SIZE;
    if (!size || cmd->CmdFormat != QSPI_CMDFORMAT_CMD8_ADDR24) {
        report("erase command", addr);
        return -1;
    }
    addr &= ~(size - 1); // the flash erases the unit the address falls in
    if (!in_flash(addr, size)) {
        report("erase address", addr);
        return -1;
    }
    if (rom()->cut_now()) {
        memset(flash_memory() + (addr - FLASH_BASE), 0xFF, size / 2);
        rom()->cut_fn();
    }
    memset(flash_memory() + (addr - FLASH_BASE), 0xFF, size);
    (size == FLASH_BLOCK_SIZE ? rom()->stats.block_erases : rom()->stats.sector_erases)++;
    return 0;
}

int32_t rom_flash_program(QSPI_CommandTypeDef *cmd, void *dma_channel, uint32_t addr, uint32_t len,
                          uint8_t *data) {
    std::lock_guard g(board_lock());
    if (!cmd || cmd->Instruction != QSPI_INSTR_QUAD_PROGRAM ||
        cmd->CmdFormat != QSPI_CMDFORMAT_CMD8_ADDR24_PDAT || !dma_channel || !data) {
        report("program command", addr);
        return -1;
    }
    // One page program stays within its page.
    if (len == 0 || len > FLASH_PAGE_SIZE || !in_flash(addr, len) ||
        (addr % FLASH_PAGE_SIZE) + len > FLASH_PAGE_SIZE) {
        report("program range", addr);
        return -1;
    }
    // The data is the caller's memory (RAM, a task stack or flash), read as
    // the DMA stream would read it.
    uint8_t bytes[FLASH_PAGE_SIZE];
    memcpy(bytes, data, len);
    uint8_t *dst = flash_memory() + (addr - FLASH_BASE);
    for (uint32_t i = 0; i < len; i++)
        if ((dst[i] & bytes[i]) != bytes[i]) {
            report("program over programmed bits", addr + i);
            return -1;
        }
    if (rom()->cut_now()) {
        memcpy(dst, bytes, len / 2);
        rom()->cut_fn();
    }
    memcpy(dst, bytes, len);
    rom()->stats.programmed += len;
    return 0;
}

uint32_t addr_of(void *fn) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(fn));
}
uint32_t BootRom::on_read_erase(const Def &) {
    return addr_of(reinterpret_cast<void *>(&rom_flash_erase));
}
uint32_t BootRom::on_read_program(const Def &) {
    return addr_of(reinterpret_cast<void *>(&rom_flash_program));
}

// Cache controller: invalidation takes a moment (CACHE_REF reads back its
// request bit and CACHE_CS shows busy until done); the key, IV and region
// registers are kept as written (the flash image holds plain data).
class Cache final : public TableModel<Cache> {
  public:
    Cache() : TableModel("cache", CACHE_BASE, CACHE_BLOCK_SIZE, kRegs) {}
    void on_reset() {
        cancel(done_);
        done_ = 0;
        invalidations_ = 0;
    }
    void update_irq() {}

  private:
    static constexpr Tick kInvalidateTicks = 2 * kTicksPerUs;
    uint32_t on_read_cs(const Def &d) { return value(d) | (done_ ? CACHE_CS_BUSY : 0); }
    uint32_t on_read_ref(const Def &) { return done_ ? CACHE_REF_INVALIDATE_ALL : 0; }
    void on_write_ref(const Def &, uint32_t v) {
        if ((v & CACHE_REF_INVALIDATE_ALL) && !done_)
            done_ = schedule(now() + kInvalidateTicks, [this] {
                done_ = 0;
                invalidations_++;
            });
    }

  public:
    uint32_t invalidations_ = 0;

  private:
    static constexpr uint32_t kAll = 0xFFFFFFFFu;
    static constexpr Def kRegs[] = {
        {0x00, "CACHE_I0", 0, kAll, 0},
        {0x04, "CACHE_I1", 0, kAll, 1},
        {0x08, "CACHE_I2", 0, kAll, 2},
        {0x0C, "CACHE_I3", 0, kAll, 3},
        {0x10, "CACHE_K0", 0, kAll, 0},
        {0x14, "CACHE_K1", 0, kAll, 1},
        {0x18, "CACHE_K2", 0, kAll, 2},
        {0x1C, "CACHE_K3", 0, kAll, 3},
        {0x20, "CACHE_CS", 0, ~CACHE_CS_BUSY, 0, &Cache::on_read_cs},
        {0x24, "CACHE_REF", 0, 0, 0, &Cache::on_read_ref, &Cache::on_write_ref},
        {0x40, "CACHE_CONFIG", 0, kAll, 0},
        {0x60, "CACHE_SADDR", 0, kAll, 0},
        {0x64, "CACHE_EADDR", 0, kAll, 0},
    };
    EventId done_ = 0;
};

VX_SIM_REGISTER_MODEL("bootrom", [] { return std::unique_ptr<Model>(new BootRom); });
VX_SIM_REGISTER_MODEL("cache", [] { return std::unique_ptr<Model>(new Cache); });

} // namespace

FlashStats flash_stats() {
    auto *c = static_cast<Cache *>(find_model("cache"));
    FlashStats s = rom() ? rom()->stats : FlashStats{};
    s.invalidations = c ? c->invalidations_ : 0;
    return s;
}

void flash_cut_at(uint64_t nth, std::function<void()> fn) {
    if (BootRom *r = rom()) {
        r->cut_left = nth;
        r->cut_fn = std::move(fn);
    }
}

} // namespace vx::sim
