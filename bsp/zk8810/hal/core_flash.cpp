// Internal flash driver over the boot ROM's erase and program routines. Each
// step masks all interrupts: code may not run from flash while it is written.
#include "core_flash.h"

#include <string.h>

#include "zk8810.h"

namespace {

constexpr uint32_t kCacheWaitPolls = 5000;
constexpr uint32_t kCacheConfigPolls = 10000;

// The boot ROM publishes its routines as 32-bit addresses in a table. The value is widened through
// uintptr_t before it becomes a function pointer.
ROM_QSPI_EraseFun prvRomErase() {
    return reinterpret_cast<ROM_QSPI_EraseFun>(
        static_cast<uintptr_t>(static_cast<uint32_t>(BOOTROM->FLASH_ERASE)));
}
ROM_QSPI_ProgramFun prvRomProgram() {
    return reinterpret_cast<ROM_QSPI_ProgramFun>(
        static_cast<uintptr_t>(static_cast<uint32_t>(BOOTROM->FLASH_PROGRAM)));
}

// Written so that no sum can wrap: Len is bounded first, which keeps FLASH_SIZE - Len from going
// negative. A zero Len at the very end of the flash passes; one byte there fails.
bool prvInFlash(uint32_t Address, uint32_t Len) {
    return Address >= FLASH_BASE && Len <= FLASH_SIZE && Address - FLASH_BASE <= FLASH_SIZE - Len;
}

// Runs one ROM step with every interrupt masked.
template <class F> int32_t prvMasked(F step) {
    // Interrupts come back on only if they were on at entry, so a caller that already masked them
    // keeps them masked.
    uint32_t primask = __get_PRIMASK();
    __disable_irq();
    int32_t r = step();
    if (!primask) __enable_irq();
    return r;
}

uint32_t prvLoadBe32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

} // namespace

extern "C" {

// Rounds outward to whole sectors: asking for one byte erases the entire sector around it, so the
// caller must save any neighbours it needs. A length of zero touches nothing.
int32_t Flash_Erase(uint32_t Address, uint32_t Length) {
    if (!prvInFlash(Address, Length)) return -ERROR_PARAM_INVALID;
    if (!Length) return 0;
    uint32_t addr = Address & ~(FLASH_SECTOR_SIZE - 1u);
    uint32_t end = (Address + Length + FLASH_SECTOR_SIZE - 1u) & ~(FLASH_SECTOR_SIZE - 1u);
    QSPI_CommandTypeDef cmd = {0, QSPI_BUSMODE_111, QSPI_CMDFORMAT_CMD8_ADDR24};
    ROM_QSPI_EraseFun erase = prvRomErase();
    int32_t result = 0;
    while (addr < end) {
        uint32_t step = FLASH_SECTOR_SIZE;
        cmd.Instruction = QSPI_INSTR_SECTOR_ERASE;
        // A block erase is used only when the address is block aligned and a whole block remains;
        // otherwise the loop goes sector by sector. A range starting one sector before a block
        // boundary takes one sector first, then blocks.
        if (!(addr & (FLASH_BLOCK_SIZE - 1u)) && end - addr >= FLASH_BLOCK_SIZE) {
            step = FLASH_BLOCK_SIZE;
            cmd.Instruction = QSPI_INSTR_BLOCK_ERASE;
        }
        // A failed step is remembered but does not end the loop, so an error return can still
        // leave other parts erased. Masking per step lets interrupts run between steps.
        if (prvMasked([&] { return erase(&cmd, addr); }) != 0) result = -ERROR_OPERATION_FAILED;
        addr += step;
    }
    CACHE_CleanAll(CACHE);
    return result;
}

int32_t Flash_Program(uint32_t Address, const uint8_t *pBuf, uint32_t Len) {
    if (!prvInFlash(Address, Len) || (Len && !pBuf)) return -ERROR_PARAM_INVALID;
    // The padded tail must stay inside the flash too.
    uint32_t padded = (Len + 3u) & ~3u;
    if (padded < Len || !prvInFlash(Address, padded)) return -ERROR_PARAM_INVALID;
    QSPI_CommandTypeDef cmd = {QSPI_INSTR_QUAD_PROGRAM, QSPI_BUSMODE_114, QSPI_CMDFORMAT_CMD8_ADDR24_PDAT};
    ROM_QSPI_ProgramFun program = prvRomProgram();
    void *dma = FLASH_PROGRAM_DMA_CHANNEL;
    uint8_t piece[FLASH_PAGE_SIZE];
    int32_t result = 0;
    uint32_t done = 0;
    while (done < padded) {
        uint32_t addr = Address + done;
        // At most one page, and never across a page boundary.
        uint32_t n = FLASH_PAGE_SIZE - (addr % FLASH_PAGE_SIZE);
        // The last piece is trimmed to what remains, so the loop ends exactly at padded. With a
        // length of zero it does not run at all.
        if (n > padded - done) n = padded - done;
        uint32_t from_buf = Len - done < n ? Len - done : n;
        memcpy(piece, pBuf + done, from_buf);
        memset(piece + from_buf, 0xFF, n - from_buf);
        if (prvMasked([&] { return program(&cmd, dma, addr, n, piece); }) != 0)
            result = -ERROR_OPERATION_FAILED;
        done += n;
    }
    // Cached lines may still hold the old flash contents, so they are dropped even after a failed
    // step.
    CACHE_CleanAll(CACHE);
    return result;
}

// Despite the name this invalidates: it waits for an idle cache, requests the refresh, then waits
// for the request bit to clear. Neither wait has a limit, unlike those in CACHE_EncryptInit.
void CACHE_CleanAll(void *Cache) {
    CACHE_TypeDef *cache = static_cast<CACHE_TypeDef *>(Cache);
    while (cache->CACHE_CS & CACHE_CS_BUSY) {
    }
    cache->CACHE_REF = CACHE_REF_INVALIDATE_ALL;
    while (cache->CACHE_REF & CACHE_REF_INVALIDATE_ALL) {
    }
}

// Key and iv must each point to 16 readable bytes; neither is tested. A timeout returns with both
// already loaded but the address range and the encrypt setting not yet written.
int32_t CACHE_EncryptInit(const uint8_t *key, const uint8_t *iv, uint32_t start, uint32_t end) {
    // Four big-endian words each, in reverse word order.
    CACHE->CACHE_K3 = prvLoadBe32(key);
    CACHE->CACHE_K2 = prvLoadBe32(key + 4);
    CACHE->CACHE_K1 = prvLoadBe32(key + 8);
    CACHE->CACHE_K0 = prvLoadBe32(key + 12);
    CACHE->CACHE_I3 = prvLoadBe32(iv);
    CACHE->CACHE_I2 = prvLoadBe32(iv + 4);
    CACHE->CACHE_I1 = prvLoadBe32(iv + 8);
    CACHE->CACHE_I0 = prvLoadBe32(iv + 12);
    uint32_t polls = 0;
    while ((CACHE->CACHE_CS & CACHE_CS_BUSY) && ++polls < kCacheWaitPolls) {
    }
    if (polls >= kCacheWaitPolls) return -ERROR_TIMEOUT;
    CACHE->CACHE_REF = CACHE_REF_INVALIDATE_ALL;
    polls = 0;
    while ((CACHE->CACHE_REF & CACHE_REF_INVALIDATE_ALL) && ++polls < kCacheConfigPolls) {
    }
    if (polls >= kCacheConfigPolls) return -ERROR_TIMEOUT;
    CACHE->CACHE_SADDR = start;
    CACHE->CACHE_EADDR = end;
    // Written last, when the key, the iv and the range are all in place and the old lines are
    // gone.
    CACHE->CACHE_CONFIG = CACHE_CONFIG_ENCRYPT;
    return 0;
}

} // extern "C"
