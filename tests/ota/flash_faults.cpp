/*
 * Holds one process-wide fault, parsed on first use from the environment or set directly, and
 * checks it against the address range of each wrapped flash call. Erase and program faults return
 * an error before the real driver is reached, so the flash keeps its bytes. A cut lets the real
 * erase run first and then ends the process.
 */
#include "flash_faults.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string_view>

#include "core_flash.h"
#include "zk8810.h"

extern "C" {
int32_t __real_Flash_Erase(uint32_t Address, uint32_t Length);
int32_t __real_Flash_Program(uint32_t Address, const uint8_t *pBuf, uint32_t Len);
}

namespace {

enum class Kind { None, Erase, Program, Cut };

struct Fault {
    Kind kind = Kind::None;
    uint32_t sector = 0;
    bool loaded = false;
} g_fault;

bool parse(const char *spec, Fault *f) {
    *f = Fault{};
    // Set before anything can fail, so a spec given by flash_fault_set, even an empty one, is not
    // replaced by the environment later.
    f->loaded = true;
    if (spec == nullptr || *spec == 0) return true;
    const char *at = strchr(spec, '@');
    if (at == nullptr) return false;
    std::string_view kind(spec, static_cast<size_t>(at - spec));
    if (kind == "erase")
        f->kind = Kind::Erase;
    else if (kind == "program")
        f->kind = Kind::Program;
    else if (kind == "cut")
        f->kind = Kind::Cut;
    else
        return false;
    char *end = nullptr;
    f->sector = static_cast<uint32_t>(strtoul(at + 1, &end, 0)) & ~(FLASH_SECTOR_SIZE - 1u);
    return end != nullptr && *end == 0;
}

const Fault &fault() {
    if (!g_fault.loaded && !parse(getenv("VEXORA_TEST_FLASH_FAULT"), &g_fault)) {
        fprintf(stderr, "flash faults: bad VEXORA_TEST_FLASH_FAULT\n");
        _exit(3);
    }
    return g_fault;
}

bool hits(uint32_t addr, uint32_t len) {
    const Fault &f = fault();
    // Half-open ranges: for sector 0x01301000, an erase of 0x1000 bytes at 0x01300000 ends where
    // the sector starts and does not hit.
    return f.kind != Kind::None && len > 0 && f.sector + FLASH_SECTOR_SIZE > addr && f.sector < addr + len;
}

} // namespace

bool flash_fault_set(const char *spec) {
    return parse(spec, &g_fault);
}

extern "C" int32_t __wrap_Flash_Erase(uint32_t Address, uint32_t Length) {
    if (hits(Address, Length) && fault().kind == Kind::Erase) return -ERROR_OPERATION_FAILED;
    int32_t r = __real_Flash_Erase(Address, Length);
    if (hits(Address, Length) && fault().kind == Kind::Cut) {
        // _exit does not flush stdio, so buffered output would be lost without this.
        fflush(nullptr);
        _exit(kCutExit);
    }
    return r;
}

extern "C" int32_t __wrap_Flash_Program(uint32_t Address, const uint8_t *pBuf, uint32_t Len) {
    if (hits(Address, Len) && fault().kind == Kind::Program) return -ERROR_OPERATION_FAILED;
    return __real_Flash_Program(Address, pBuf, Len);
}
