// W25Q-family SPI NOR flash on a script SPI bus and a GPIO chip select:
// JEDEC ID and unique ID at start, reads, page programs split at the 256-byte
// pages, 4 KB sector erases; each program and erase waits (bounded) until the
// busy bit clears, so the next command is never ignored.
#include <string.h>

#include "vexo_gpio.h"
#include "vexo_log.h"
#include "vexo_mcu.h"
#include "vexo_rtos.h"
#include "vexo_sfd.h"
#include "vexo_spi.h"

// Each driver operation builds a short command frame and hands it to prvCommand, which keeps the
// chip selected for exactly one instruction. Programs and erases run as a fixed sequence of write
// enable, command, then status polling, repeated for each page or sector. The driver stores
// nothing but the page count and unique ID, which w25q_initialize puts in the device record, so
// that function has to succeed before the others are used.
#define VEXO_LOG_TAG "sfd"

namespace {

enum : uint8_t {
    CMD_READ_ID = 0x9F,
    CMD_UNIQUE_ID = 0x4B,
    CMD_READ = 0x03,
    CMD_WRITE_ENABLE = 0x06,
    CMD_PAGE_PROGRAM = 0x02,
    CMD_SECTOR_ERASE = 0x20,
    CMD_READ_SR = 0x05,
};
constexpr uint8_t kWinbond = 0xEF;
constexpr uint8_t kTypeW25Q = 0x40;
constexpr uint8_t kSrBusy = 0x01;
// 4096 pages of 256 bytes are 1 MB, which is also the right answer for capacity code 0x14.
constexpr uint32_t kDefaultPages = 4096;
// The limits apply to one page or one sector, not to a whole call: a write across three pages may
// wait about 60 ms in total.
constexpr uint64_t kProgramLimitMs = 20, kEraseLimitMs = 1000;

// Holds chip select low for its lifetime, so every return path raises it again. Copying is
// disabled because a copy's destructor would end the instruction early.
class Selected {
  public:
    explicit Selected(const sfd_drv_t *d) : cs_(d->cfg.spi.cs) { vexo_gpio_set(cs_, VEXO_GPIO_LOW); }
    ~Selected() { vexo_gpio_set(cs_, VEXO_GPIO_HIGH); }
    Selected(const Selected &) = delete;
    Selected &operator=(const Selected &) = delete;

  private:
    int cs_;
};

bool prvSend(const sfd_drv_t *d, const void *p, size_t n) {
    return vexo_spi_send(d->cfg.spi.id, static_cast<const char *>(p), n) == static_cast<int>(n);
}

bool prvRecv(const sfd_drv_t *d, void *p, size_t n) {
    // Bytes that a short transfer does not deliver stay 0xFF, which in a status byte reads as
    // busy.
    memset(p, 0xFF, n);
    return vexo_spi_recv(d->cfg.spi.id, static_cast<char *>(p), n) == static_cast<int>(n);
}

// One instruction: command bytes, then n bytes in (or out when out is set).
bool prvCommand(const sfd_drv_t *d, const uint8_t *cmd, size_t cmd_len, void *in, size_t in_len,
                const void *out = nullptr, size_t out_len = 0) {
    // The select spans command, data and reply: raising it between them would end the instruction
    // and lose the reply. Its rise at the return is also what starts a program or erase inside the
    // chip.
    Selected s(d);
    if (!prvSend(d, cmd, cmd_len)) return false;
    if (out_len && !prvSend(d, out, out_len)) return false;
    return !in_len || prvRecv(d, in, in_len);
}

// Builds the opcode and a 24-bit address, high byte first: 0x012345 becomes 01 23 45. Addresses
// must therefore lie below 16 MB.
void prvAddr(uint8_t *f, uint8_t cmd, size_t addr) {
    f[0] = cmd;
    f[1] = static_cast<uint8_t>(addr >> 16);
    f[2] = static_cast<uint8_t>(addr >> 8);
    f[3] = static_cast<uint8_t>(addr);
}

// The chip drops its write-enable latch after each program or erase, so this goes before every one
// of them, as an instruction of its own.
bool prvWriteEnable(const sfd_drv_t *d) {
    const uint8_t c = CMD_WRITE_ENABLE;
    return prvCommand(d, &c, 1, nullptr, 0);
}

// Polls the status register until the program or erase has ended.
bool prvWaitReady(const sfd_drv_t *d, uint64_t limit_ms) {
    uint64_t end = vexo_mcu_tick64_ms() + limit_ms;
    const uint8_t c = CMD_READ_SR;
    for (;;) {
        uint8_t sr = 0xFF;
        if (!prvCommand(d, &c, 1, &sr, 1)) return false;
        if (!(sr & kSrBusy)) return true;
        // The clock is checked only after a busy reading, so a chip that has finished is accepted
        // even if this task was held up past the limit.
        if (vexo_mcu_tick64_ms() > end) {
            VLOGE("spi flash still busy after %u ms", static_cast<unsigned>(limit_ms));
            return false;
        }
        vexo_rtos_task_sleep(1);
    }
}

// The capacity code is the power of two of the size in bytes: 0x15 means 2^21 bytes, and divided
// by 256 that gives 8192 pages.
uint32_t prvPages(uint8_t type, uint8_t capacity) {
    if (type != kTypeW25Q) return kDefaultPages;
    switch (capacity) {
    case 0x13:
        return 2048;
    case 0x15:
        return 8192;
    case 0x16:
        return 16384;
    case 0x17:
        return 32768;
    case 0x18:
        return 65536;
    case 0x19:
        return 131072;
    default:
        return kDefaultPages;
    }
}

int w25q_initialize(sfd_drv_t *d) {
    vexo_gpio_t g{};
    g.pin = d->cfg.spi.cs;
    g.mode = VEXO_GPIO_OUTPUT;
    g.pull = VEXO_GPIO_PULL_NONE;
    g.irq = VEXO_GPIO_HIGH;
    vexo_gpio_setup(&g);
    const uint8_t c = CMD_READ_ID;
    uint8_t id[3] = {};
    // The manufacturer byte tells a present chip from an idle bus, which would typically read as
    // all zeros or all ones.
    if (!prvCommand(d, &c, 1, id, 3) || id[0] != kWinbond) {
        VLOGW("can't read spi flash: cmd 9F");
        return -1;
    }
    VLOGD("spi flash %02X %02X %02X", id[0], id[1], id[2]);
    d->sector_count = prvPages(id[1], id[2]);
    // The unique ID instruction takes four dummy bytes after the opcode before the chip sends its
    // eight ID bytes.
    const uint8_t uid[5] = {CMD_UNIQUE_ID, 0, 0, 0, 0};
    if (!prvCommand(d, uid, sizeof uid, d->chip_id, sizeof d->chip_id)) return -1;
    return 0;
}

int w25q_status(sfd_drv_t *d) {
    return d->sector_count ? 1 : 0;
}

// One command covers any length, since the chip advances the address across page borders by
// itself. Success is 0, not a byte count.
int w25q_read(sfd_drv_t *d, char *buff, size_t offset, size_t len) {
    uint8_t f[4];
    prvAddr(f, CMD_READ, offset);
    return prvCommand(d, f, sizeof f, buff, len) ? 0 : -1;
}

// Programming can only turn ones into zeros, so the range must have been erased before. With
// offset 250 and len 300 the pieces are 6, 256 and 38 bytes. After a failure the earlier pages
// stay programmed.
int w25q_write(sfd_drv_t *d, const char *buff, size_t offset, size_t len) {
    size_t done = 0;
    while (done < len) {
        size_t at = offset + done;
        size_t n = SFD_PAGE - at % SFD_PAGE; // a program wraps inside its page
        if (n > len - done) n = len - done;
        uint8_t f[4];
        prvAddr(f, CMD_PAGE_PROGRAM, at);
        if (!prvWriteEnable(d) || !prvCommand(d, f, sizeof f, nullptr, 0, buff + done, n) ||
            !prvWaitReady(d, kProgramLimitMs))
            return -1;
        done += n;
    }
    return 0;
}

// Every 4 KB sector that [offset, offset + len) touches.
int w25q_erase(sfd_drv_t *d, size_t offset, size_t len) {
    // A zero len still erases the sector holding offset. With offset 4000 and len 200 the end is
    // 4200, so the sectors at 0 and 4096 are both erased, including their bytes outside the range.
    size_t end = offset + (len ? len : 1);
    for (size_t at = offset - offset % SFD_SECTOR; at < end; at += SFD_SECTOR) {
        uint8_t f[4];
        prvAddr(f, CMD_SECTOR_ERASE, at);
        if (!prvWriteEnable(d) || !prvCommand(d, f, sizeof f, nullptr, 0) || !prvWaitReady(d, kEraseLimitMs))
            return -1;
    }
    return 0;
}

int w25q_ioctl(sfd_drv_t *, size_t, void *) {
    return -1;
}

} // namespace

extern "C" const sdf_opts_t sfd_w25q_opts = {w25q_initialize, w25q_status, w25q_read,
                                             w25q_write,      w25q_erase,  w25q_ioctl};
