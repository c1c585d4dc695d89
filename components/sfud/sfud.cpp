// The serial-flash layer: identification (JEDEC ID, then the JESD216 basic
// flash parameter table, else the chip table), unprotection at start, and
// reads, writes and erases with the standard 25-series instructions.
#include "sfud.h"

#include <string.h>

namespace {

// Takes a 25-series flash from an unknown state to a described one, then moves data through it.
// Initialisation installs the port, resets and identifies the part, records its capacity and erase
// sizes, picks the address width and clears protection. The ready flag is set last, and reads,
// writes and erases are refused until then. Each operation builds an instruction and sends it
// through one transfer helper; programs and erases add a write enable before it and a busy poll
// after it. The device record holds all this state, and operations after initialisation only read
// it.
enum : uint8_t {
    CMD_WRITE_STATUS = 0x01,
    CMD_PAGE_PROGRAM = 0x02,
    CMD_READ = 0x03,
    CMD_READ_STATUS = 0x05,
    CMD_WRITE_ENABLE = 0x06,
    CMD_SFDP = 0x5A,
    CMD_ENABLE_RESET = 0x66,
    CMD_RESET = 0x99,
    CMD_JEDEC_ID = 0x9F,
    CMD_ENTER_4B = 0xB7,
    CMD_CHIP_ERASE = 0xC7,
};
constexpr uint8_t kSrBusy = 0x01;
constexpr uint8_t kSrProtect = 0xFC; // BP0-BP2, TB, SEC, SRP0
constexpr uint32_t kPage = 256;
constexpr uint32_t k16MiB = 16u << 20;

// SFDP (JESD216): the header's signature and the basic table's id.
constexpr uint32_t kSfdpSignature = 0x50444653; // "SFDP"
constexpr uint8_t kBasicTableId = 0x00;
constexpr unsigned kBasicDwords = 9; // the first revision's table

// Chips known without SFDP.
const sfud_flash_chip kChips[] = {
    {"W25Q16", 0xEF, 0x40, 0x15, 2u << 20, SFUD_WM_PAGE_256B, 4096, 0x20},
    {"W25Q32", 0xEF, 0x40, 0x16, 4u << 20, SFUD_WM_PAGE_256B, 4096, 0x20},
    {"W25Q64", 0xEF, 0x40, 0x17, 8u << 20, SFUD_WM_PAGE_256B, 4096, 0x20},
    {"W25Q128", 0xEF, 0x40, 0x18, 16u << 20, SFUD_WM_PAGE_256B, 4096, 0x20},
    {"GD25Q32", 0xC8, 0x40, 0x16, 4u << 20, SFUD_WM_PAGE_256B, 4096, 0x20},
    {"GD25Q64", 0xC8, 0x40, 0x17, 8u << 20, SFUD_WM_PAGE_256B, 4096, 0x20},
    {"MX25L3206E", 0xC2, 0x20, 0x16, 4u << 20, SFUD_WM_PAGE_256B, 4096, 0x20},
    {"MX25L6406E", 0xC2, 0x20, 0x17, 8u << 20, SFUD_WM_PAGE_256B, 4096, 0x20},
};
constexpr uint32_t kTableBlock = 65536; // the chips above also erase 64 KB with 0xD8
constexpr uint8_t kTableBlockCmd = 0xD8;

// One device, with its chip description, port hooks and retry limits empty until initialisation
// fills them. The last member must say how to reach the bus before that, because the port's
// transfer looks there.
sfud_flash flash_table[] = {{"Vexora-sfud", 0, {}, {}, false, false, {nullptr, 0}, nullptr, {}, {}}};
constexpr size_t kDevices = sizeof flash_table / sizeof flash_table[0];

// Assembles a little-endian word byte by byte, so the buffer needs no alignment. Each byte is
// widened before its shift, which keeps a high top byte out of the sign bit of an int.
uint32_t get32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Performs one chip selection. An instruction and its answer must share a call, since deselecting
// the part ends the instruction. Missing lock hooks are skipped, and the unlock runs whether or
// not the transfer succeeded.
sfud_err prvWR(const sfud_flash *f, const uint8_t *w, size_t wn, uint8_t *r, size_t rn) {
    if (f->spi.lock) f->spi.lock(&f->spi);
    sfud_err e = f->spi.wr(&f->spi, w, wn, r, rn);
    if (f->spi.unlock) f->spi.unlock(&f->spi);
    return e;
}

sfud_err prvCommand(const sfud_flash *f, uint8_t cmd) {
    return prvWR(f, &cmd, 1, nullptr, 0);
}

// The instruction and its address (3 or 4 bytes); the frame's length.
size_t prvFrame(const sfud_flash *f, uint8_t *p, uint8_t cmd, uint32_t addr) {
    p[0] = cmd;
    size_t n = 1;
    // The address goes out most significant byte first, and its width must match the mode the part
    // is in. For 0x012345 the frame is the opcode, 01, 23, 45 (4 bytes), or the opcode, 00, 01,
    // 23, 45 (5 bytes) in 4-byte mode.
    if (f->addr_in_4_byte) p[n++] = static_cast<uint8_t>(addr >> 24);
    p[n++] = static_cast<uint8_t>(addr >> 16);
    p[n++] = static_cast<uint8_t>(addr >> 8);
    p[n++] = static_cast<uint8_t>(addr);
    return n;
}

// Polls the status register until the busy bit clears. A failed status read ends the wait at once
// with its own error; a part that stays busy for retry.times polls gives a time-out.
sfud_err prvWaitBusy(const sfud_flash *f) {
    for (size_t i = 0; i < f->retry.times; i++) {
        uint8_t sr = 0xFF;
        sfud_err e = sfud_read_status(f, &sr);
        if (e != SFUD_SUCCESS) return e;
        if (!(sr & kSrBusy)) return SFUD_SUCCESS;
        if (f->retry.delay) f->retry.delay();
    }
    return SFUD_ERR_TIMEOUT;
}

sfud_err prvWriteEnable(const sfud_flash *f) {
    return prvCommand(f, CMD_WRITE_ENABLE);
}

// The basic flash parameter table: capacity, address width, erase types.
bool prvReadSfdp(sfud_flash *f) {
    sfud_sfdp &s = f->sfdp;
    s = sfud_sfdp{};
    uint8_t cmd[5] = {CMD_SFDP, 0, 0, 0, 0xFF}; // address 0, one dummy byte
    uint8_t head[16];
    if (prvWR(f, cmd, sizeof cmd, head, sizeof head) != SFUD_SUCCESS) return false;
    if (get32(head) != kSfdpSignature) return false;
    s.minor_rev = head[4];
    s.major_rev = head[5];
    // The first parameter header is the basic table's (JESD216 requires it).
    const uint8_t *ph = head + 8;
    if (ph[0] != kBasicTableId || ph[3] < kBasicDwords) return false;
    // The table's address is stored low byte first in the header but sent high byte first in the
    // command. The SFDP read takes three address bytes whatever the part's mode, so it does not
    // use prvFrame.
    uint32_t ptr = uint32_t{ph[4]} | uint32_t{ph[5]} << 8 | uint32_t{ph[6]} << 16;
    uint8_t t[kBasicDwords * 4];
    cmd[1] = static_cast<uint8_t>(ptr >> 16);
    cmd[2] = static_cast<uint8_t>(ptr >> 8);
    cmd[3] = static_cast<uint8_t>(ptr);
    if (prvWR(f, cmd, sizeof cmd, t, sizeof t) != SFUD_SUCCESS) return false;
    uint32_t d1 = get32(t), d2 = get32(t + 4);
    s.addr_4_byte = ((d1 >> 17) & 3) == 2;
    // With bit 31 clear the field is the last bit's number, otherwise it is a power-of-two
    // exponent. For example 0x07FFFFFF gives 134217728 bits, which is 16777216 bytes.
    uint64_t bits = (d2 & 0x80000000u) ? (uint64_t{1} << (d2 & 0x7FFFFFFFu)) : uint64_t{d2} + 1;
    if (bits < 8 || bits / 8 > 0xFFFFFFFFu) return false;
    s.capacity = static_cast<uint32_t>(bits / 8);
    for (unsigned i = 0; i < 4; i++) {
        uint8_t n = t[28 + 2 * i], op = t[29 + 2 * i];
        // The size is stored as an exponent: 12 means 4096 bytes and 16 means 65536. Zero marks an
        // unused slot, and above 31 the size would not fit in 32 bits.
        if (n == 0 || n > 31) continue;
        s.eraser[i].size = 1u << n;
        s.eraser[i].cmd = op;
    }
    // A table that states no erase type falls back on the 4 KB opcode.
    if (!s.eraser[0].size && !s.eraser[1].size && !s.eraser[2].size && !s.eraser[3].size) {
        // The low two bits of the first word equal 1 when the part has a 4 KB erase, whose opcode
        // is in the next byte. With no erase size at all the table is rejected and the chip table
        // gets its turn.
        if ((d1 & 3) != 1) return false;
        s.eraser[0] = {4096, static_cast<uint8_t>(d1 >> 8)};
    }
    s.available = true;
    return true;
}

// The largest erase type that starts at addr and ends by end.
bool prvEraser(const sfud_flash *f, uint32_t addr, uint64_t end, uint32_t *size, uint8_t *cmd) {
    *size = 0;
    if (f->sfdp.available) {
        for (const auto &e : f->sfdp.eraser)
            if (e.size > *size && addr % e.size == 0 && addr + uint64_t{e.size} <= end) {
                *size = e.size;
                *cmd = e.cmd;
            }
    } else {
        // Tries the large block first. Erasing from 0xF000 to 0x21000 takes 4 KB at 0xF000, 64 KB
        // at 0x10000 and 4 KB at 0x20000.
        if (addr % kTableBlock == 0 && addr + uint64_t{kTableBlock} <= end) {
            *size = kTableBlock;
            *cmd = kTableBlockCmd;
        } else if (addr % f->chip.erase_gran == 0 && addr + uint64_t{f->chip.erase_gran} <= end) {
            *size = f->chip.erase_gran;
            *cmd = f->chip.erase_gran_cmd;
        }
    }
    return *size != 0;
}

bool prvInside(const sfud_flash *f, uint32_t addr, size_t size) {
    // Comparing size with the room left avoids addr + size, which could overflow. An addr equal to
    // the capacity passes only with size 0.
    return f->init_ok && addr <= f->chip.capacity && size <= f->chip.capacity - addr;
}

} // namespace

extern "C" {

sfud_err sfud_read_status(const sfud_flash *flash, uint8_t *status) {
    uint8_t cmd = CMD_READ_STATUS;
    return prvWR(flash, &cmd, 1, status, 1);
}

sfud_err sfud_device_init(sfud_flash *flash) {
    // Cleared first, so a failed re-initialisation leaves the flash refused rather than usable
    // with an old description.
    flash->init_ok = false;
    flash->addr_in_4_byte = false;
    sfud_err e = sfud_spi_port_init(flash);
    if (e != SFUD_SUCCESS) return e;
    // A part left inside an operation by a reset of the board comes back.
    // The part takes no command for tens of microseconds after a reset: one
    // retry delay (a millisecond here) covers it.
    prvCommand(flash, CMD_ENABLE_RESET);
    prvCommand(flash, CMD_RESET);
    if (flash->retry.delay) flash->retry.delay();
    uint8_t cmd = CMD_JEDEC_ID, id[3] = {};
    if (prvWR(flash, &cmd, 1, id, 3) != SFUD_SUCCESS) return SFUD_ERR_READ;
    // An idle or unconnected data line reads as all zeros or all ones, so neither counts as a
    // manufacturer.
    if (id[0] == 0x00 || id[0] == 0xFF) return SFUD_ERR_NOT_FOUND;
    sfud_flash_chip &c = flash->chip;
    c = sfud_flash_chip{};
    c.mf_id = id[0];
    c.type_id = id[1];
    c.capacity_id = id[2];
    if (prvReadSfdp(flash)) {
        c.name = "SFDP";
        c.capacity = flash->sfdp.capacity;
        c.write_mode = SFUD_WM_PAGE_256B;
        // The smallest erase type becomes the granularity that erase ranges are rounded to. A
        // granularity of 0 here means none has been taken yet.
        for (const auto &er : flash->sfdp.eraser)
            if (er.size && (!c.erase_gran || er.size < c.erase_gran)) {
                c.erase_gran = er.size;
                c.erase_gran_cmd = er.cmd;
            }
    } else {
        const sfud_flash_chip *known = nullptr;
        for (const sfud_flash_chip &k : kChips)
            if (k.mf_id == id[0] && k.type_id == id[1] && k.capacity_id == id[2]) known = &k;
        if (!known) return SFUD_ERR_NOT_FOUND;
        c = *known;
    }
    // Three address bytes reach exactly 16 MiB, so a part of that size stays in 3-byte mode. The
    // flag changes only after the command went out, because prvFrame follows it from then on.
    if (c.capacity > k16MiB) {
        if (prvCommand(flash, CMD_ENTER_4B) != SFUD_SUCCESS) return SFUD_ERR_WRITE;
        flash->addr_in_4_byte = true;
    }
    // Block protection off, so that every address can be written.
    uint8_t sr = 0;
    if (sfud_read_status(flash, &sr) != SFUD_SUCCESS) return SFUD_ERR_READ;
    if (sr & kSrProtect) {
        uint8_t ws[2] = {CMD_WRITE_STATUS, 0x00};
        // The status register takes a write only after a write enable, and the part then stays
        // busy while it stores the value.
        if (prvWriteEnable(flash) != SFUD_SUCCESS || prvWR(flash, ws, 2, nullptr, 0) != SFUD_SUCCESS)
            return SFUD_ERR_WRITE;
        e = prvWaitBusy(flash);
        if (e != SFUD_SUCCESS) return e;
    }
    flash->init_ok = true;
    return SFUD_SUCCESS;
}

sfud_err sfud_init(void) {
    sfud_err result = SFUD_SUCCESS;
    for (size_t i = 0; i < kDevices; i++) {
        flash_table[i].index = i;
        sfud_err e = sfud_device_init(&flash_table[i]);
        // Later devices are still tried after a failure; the last error is the one returned.
        if (e != SFUD_SUCCESS) result = e;
    }
    return result;
}

sfud_flash *sfud_get_device(size_t index) {
    return index < kDevices ? &flash_table[index] : nullptr;
}

size_t sfud_get_device_num(void) {
    return kDevices;
}

const sfud_flash *sfud_get_device_table(void) {
    return flash_table;
}

sfud_err sfud_read(const sfud_flash *flash, uint32_t addr, size_t size, uint8_t *data) {
    if (!prvInside(flash, addr, size)) return SFUD_ERR_ADDR_OUT_OF_BOUND;
    if (size == 0) return SFUD_SUCCESS;
    uint8_t f[5];
    size_t n = prvFrame(flash, f, CMD_READ, addr);
    return prvWR(flash, f, n, data, size);
}

sfud_err sfud_write(const sfud_flash *flash, uint32_t addr, size_t size, const uint8_t *data) {
    if (!prvInside(flash, addr, size)) return SFUD_ERR_ADDR_OUT_OF_BOUND;
    uint8_t frame[5 + kPage];
    size_t done = 0;
    while (done < size) {
        uint32_t at = static_cast<uint32_t>(addr + done);
        // At address 4000 with 200 bytes to write, the first program takes 96 bytes up to 4096 and
        // the second takes the remaining 104. Programming only turns ones into zeros, so the range
        // must have been erased before.
        size_t n = kPage - at % kPage; // a program wraps inside its page
        if (n > size - done) n = size - done;
        size_t head = prvFrame(flash, frame, CMD_PAGE_PROGRAM, at);
        memcpy(frame + head, data + done, n);
        // The part drops its write enable after each program, so every page needs a new one, and
        // it accepts the next program only once the busy bit has cleared.
        sfud_err e = prvWriteEnable(flash);
        if (e == SFUD_SUCCESS) e = prvWR(flash, frame, head + n, nullptr, 0);
        if (e == SFUD_SUCCESS) e = prvWaitBusy(flash);
        if (e != SFUD_SUCCESS) return e;
        done += n;
    }
    return SFUD_SUCCESS;
}

sfud_err sfud_erase(const sfud_flash *flash, uint32_t addr, size_t size) {
    if (!prvInside(flash, addr, size)) return SFUD_ERR_ADDR_OUT_OF_BOUND;
    if (size == 0) return SFUD_SUCCESS;
    // One instruction replaces the block-by-block loop when the range is the whole flash.
    if (addr == 0 && size == flash->chip.capacity) return sfud_chip_erase(flash);
    uint32_t gran = flash->chip.erase_gran;
    uint32_t at = addr - addr % gran;
    // Rounds outwards to whole units, in 64 bits so that the sum cannot wrap. With 4096-byte
    // units, addr 4000 and size 200 give at = 0 and end = 8192, so two units are erased.
    uint64_t end = (uint64_t{addr} + size + gran - 1) / gran * gran;
    while (at < end) {
        uint32_t n = 0;
        uint8_t op = 0;
        // Both ends are multiples of the smallest erase size, so that size fits at every step and
        // larger ones are taken where they align.
        if (!prvEraser(flash, at, end, &n, &op)) return SFUD_ERR_WRITE;
        uint8_t f[5];
        size_t len = prvFrame(flash, f, op, at);
        sfud_err e = prvWriteEnable(flash);
        if (e == SFUD_SUCCESS) e = prvWR(flash, f, len, nullptr, 0);
        if (e == SFUD_SUCCESS) e = prvWaitBusy(flash);
        if (e != SFUD_SUCCESS) return e;
        at += n;
    }
    return SFUD_SUCCESS;
}

// Nothing is read back first: whatever else the touched erase units held is lost, not just the
// bytes being replaced. A failed erase stops the write.
sfud_err sfud_erase_write(const sfud_flash *flash, uint32_t addr, size_t size, const uint8_t *data) {
    sfud_err e = sfud_erase(flash, addr, size);
    return e != SFUD_SUCCESS ? e : sfud_write(flash, addr, size, data);
}

sfud_err sfud_chip_erase(const sfud_flash *flash) {
    if (!flash->init_ok) return SFUD_ERR_NOT_FOUND;
    sfud_err e = prvWriteEnable(flash);
    if (e == SFUD_SUCCESS) e = prvCommand(flash, CMD_CHIP_ERASE);
    return e != SFUD_SUCCESS ? e : prvWaitBusy(flash);
}

} // extern "C"
