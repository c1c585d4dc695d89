// The NOR flash's instruction decoder. An instruction is the bytes clocked
// between chip select falling and rising. Reads answer byte by byte; program,
// erase and status writes latch their bytes and are carried out when chip
// select rises right after a whole byte, as the part does, and only with the
// write-enable latch set. The latch clears when they finish.
#include "spi_nor.h"

#include <bit>

namespace vx::sim::spinor {
namespace {

bool needs_wel(uint8_t op) {
    switch (op) {
    case kWriteStatus:
    case kPageProgram:
    case kSectorErase:
    case kBlockErase32:
    case kBlockErase64:
    case kChipErase:
    case kChipErase2:
        return true;
    default:
        return false;
    }
}

bool known(uint8_t op) {
    switch (op) {
    case kWriteStatus:
    case kPageProgram:
    case kRead:
    case kWriteDisable:
    case kReadStatus1:
    case kWriteEnable:
    case kFastRead:
    case kSectorErase:
    case kReadStatus2:
    case kUniqueId:
    case kBlockErase32:
    case kSfdp:
    case kChipErase2:
    case kEnableReset:
    case kManufacturerId:
    case kReset:
    case kJedecId:
    case kReleasePowerDown:
    case kPowerDown:
    case kChipErase:
    case kBlockErase64:
        return true;
    default:
        return false;
    }
}

void put32(std::array<uint8_t, 256> &t, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++)
        t[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

} // namespace

bool SpiNor::open(const std::string &path, const Config &config, std::string &error) {
    config_ = config;
    if (!image_.open(path, config.size, 0xFF, error)) return false;
    size_t n = image_.size();
    if (!std::has_single_bit(n) || n < 64 * 1024 || n > 16 * 1024 * 1024) {
        error = path + ": a NOR flash image is a power of two from 64 KiB to 16 MiB";
        image_.close();
        return false;
    }
    config_.size = n;
    build_sfdp();
    return true;
}

uint8_t SpiNor::capacity_byte() const {
    return static_cast<uint8_t>(std::countr_zero(size()));
}

// JESD216 (1.0) header, one parameter header and the nine double words of the
// basic flash parameter table: uniform 4 KiB erase, page programming, 3-byte
// addresses, single-bit reads only, erase types 4/32/64 KiB.
void SpiNor::build_sfdp() {
    sfdp_.fill(0xFF);
    const uint8_t head[16] = {'S',  'F',  'D',  'P', 0x00, 0x01, 0x00, 0xFF,  // revision 1.0, one header
                              0x00, 0x00, 0x01, 9,   0x80, 0x00, 0x00, 0xFF}; // basic table at 0x80
    for (size_t i = 0; i < sizeof head; i++)
        sfdp_[i] = head[i];
    constexpr size_t t = 0x80;
    // 1: bits 1:0 = 01 (4 KiB erase everywhere), bit 2 write granularity of 64
    // bytes or more, status bits non-volatile, erase opcode 0x20, no multi-bit
    // reads, 3-byte addresses only.
    put32(sfdp_, t + 0, 0xFF8020E5u);
    put32(sfdp_, t + 4, static_cast<uint32_t>(size() * 8 - 1)); // density in bits - 1
    put32(sfdp_, t + 8, 0);                                     // no 1-4-4 / 1-1-4 reads
    put32(sfdp_, t + 12, 0);                                    // no 1-1-2 / 1-2-2 reads
    put32(sfdp_, t + 16, 0xFFFFFFEEu);                          // no 2-2-2 / 4-4-4 reads
    put32(sfdp_, t + 20, 0x0000FFFFu);
    put32(sfdp_, t + 24, 0x0000FFFFu);
    put32(sfdp_, t + 28, 0x520F200Cu); // 2^12 with 0x20, 2^15 with 0x52
    put32(sfdp_, t + 32, 0x0000D810u); // 2^16 with 0xD8, no fourth type
}

// Block protection from BP2-BP0, TB, SEC and CMP: the part refuses programs
// and erases that touch the protected area.
bool SpiNor::protected_range(uint32_t start, uint32_t len) const {
    unsigned bp = (sr1_ & kSr1Bp) >> 2;
    bool top = !(sr1_ & kSr1Tb), cmp = sr2_ & kSr2Cmp;
    size_t lo = 0, hi = 0; // [lo, hi) protected before CMP
    if (bp == 7) {
        hi = size();
    } else if (bp != 0) {
        size_t len_p = (sr1_ & kSr1Sec) ? size_t{4096} << std::min(bp - 1, 3u) : size() >> (7 - bp);
        lo = top ? size() - len_p : 0;
        hi = lo + len_p;
    }
    uint64_t a = start, b = uint64_t{start} + len;
    bool in = a < hi && b > lo;
    if (!cmp) return in;
    return a < lo || b > hi; // the complement: anything outside [lo, hi)
}

void SpiNor::settle() {
    if (clear_wel_at_end_ && now() >= busy_until_) {
        sr1_ &= static_cast<uint8_t>(~kSr1Wel);
        clear_wel_at_end_ = false;
    }
}

uint8_t SpiNor::status1() {
    settle();
    return static_cast<uint8_t>((sr1_ & ~kSr1Busy) | (busy() ? kSr1Busy : 0));
}

void SpiNor::start_busy(Tick duration) {
    busy_until_ = now() + duration;
    clear_wel_at_end_ = true;
    settle();
}

void SpiNor::select(bool selected) {
    if (selected == selected_) return;
    if (!selected) on_end();
    selected_ = selected;
    count_ = 0;
    framing_bad_ = false;
    accepted_ = false;
    data_bytes_ = 0;
    page_.fill(0xFF);
    sent_.fill(false);
}

uint32_t SpiNor::exchange(uint32_t mosi, unsigned bits) {
    if (bits != 8) {
        framing_bad_ = true; // the instruction no longer ends on a byte boundary
        return (1u << bits) - 1u;
    }
    return on_byte(static_cast<uint8_t>(mosi));
}

uint8_t SpiNor::on_byte(uint8_t in) {
    settle();
    size_t i = count_++;
    if (i == 0) {
        op_ = in;
        if (power_down_)
            accepted_ = op_ == kReleasePowerDown;
        else if (now() < awake_at_)
            accepted_ = false;
        else if (busy())
            accepted_ = op_ == kReadStatus1 || op_ == kReadStatus2 || op_ == kEnableReset || op_ == kReset;
        else
            accepted_ = known(op_) && (!needs_wel(op_) || (sr1_ & kSr1Wel));
        return 0xFF; // the output is high impedance during the opcode
    }
    if (!accepted_) return 0xFF;
    if (i <= 4) arg_[i - 1] = in;
    switch (op_) {
    case kReadStatus1:
        return status1();
    case kReadStatus2:
        return sr2_;
    case kJedecId: {
        const uint8_t id[3] = {config_.manufacturer, config_.memory_type, capacity_byte()};
        return id[(i - 1) % 3];
    }
    case kManufacturerId:
        if (i <= 3) return 0xFF;
        return ((i - 4 + (arg_[2] & 1)) % 2) ? device_id() : config_.manufacturer;
    case kReleasePowerDown:
        return i <= 3 ? 0xFF : device_id();
    case kRead:
    case kFastRead: {
        size_t first = op_ == kRead ? 4 : 5; // fast read has one dummy byte
        if (i == 3) ptr_ = address();
        if (i < first) return 0xFF;
        uint8_t v = memory()[ptr_];
        ptr_ = (ptr_ + 1) & (size() - 1);
        return v;
    }
    case kSfdp: {
        if (i == 3) ptr_ = uint32_t{arg_[0]} << 16 | uint32_t{arg_[1]} << 8 | arg_[2];
        if (i < 5) return 0xFF;
        uint8_t v = ptr_ < sfdp_.size() ? sfdp_[ptr_] : 0xFF;
        ptr_ = (ptr_ + 1) & 0xFFFFFFu;
        return v;
    }
    case kUniqueId:
        return i >= 5 && i < 13 ? config_.unique_id[i - 5] : 0xFF;
    case kPageProgram:
        if (i == 3) ptr_ = address();
        if (i >= 4) { // wraps inside the page
            size_t at = (ptr_ + data_bytes_++) % kPageSize;
            page_[at] = in;
            sent_[at] = true;
        }
        return 0xFF;
    default:
        return 0xFF;
    }
}

void SpiNor::on_end() {
    settle();
    size_t n = count_;
    if (n == 0) return;
    bool was_reset_enable = reset_enabled_;
    reset_enabled_ = false;
    if (framing_bad_ || !accepted_) {
        if (needs_wel(op_) || op_ == kWriteEnable || op_ == kWriteDisable) stats_.ignored++;
        return;
    }
    const Timing &t = config_.timing;
    auto erase = [&](size_t unit, Tick duration) {
        if (n != 4) { // chip select must rise right after the address
            stats_.ignored++;
            return;
        }
        uint32_t start = address() & ~static_cast<uint32_t>(unit - 1);
        if (protected_range(start, static_cast<uint32_t>(unit))) {
            stats_.ignored++;
            return;
        }
        if (cut_now()) {
            std::fill(memory() + start, memory() + start + unit / 2, 0xFF);
            cut_fn_();
        }
        std::fill(memory() + start, memory() + start + unit, 0xFF);
        stats_.erases++;
        start_busy(duration);
    };
    switch (op_) {
    case kWriteEnable:
        sr1_ |= kSr1Wel;
        break;
    case kWriteDisable:
        sr1_ &= static_cast<uint8_t>(~kSr1Wel);
        break;
    case kWriteStatus:
        if (n != 2 && n != 3) {
            stats_.ignored++;
            break;
        }
        sr1_ = static_cast<uint8_t>((sr1_ & (kSr1Busy | kSr1Wel)) | (arg_[0] & 0xFC));
        if (n == 3)
            sr2_ = static_cast<uint8_t>((sr2_ & ~(kSr2Srp1 | kSr2Qe | kSr2Cmp)) |
                                        (arg_[1] & (kSr2Srp1 | kSr2Qe | kSr2Cmp)));
        else // one data byte: the older parts' rule clears QE and SRP1
            sr2_ &= static_cast<uint8_t>(~(kSr2Srp1 | kSr2Qe));
        start_busy(t.write_status);
        break;
    case kPageProgram: {
        if (n < 5) {
            stats_.ignored++;
            break;
        }
        uint32_t base = ptr_ & ~static_cast<uint32_t>(kPageSize - 1);
        if (protected_range(base, kPageSize)) {
            stats_.ignored++;
            break;
        }
        uint8_t *cell = memory() + base;
        if (cut_now()) { // the first half of the page's bytes are programmed
            for (size_t k = 0; k < kPageSize / 2; k++)
                cell[k] &= page_[k];
            cut_fn_();
        }
        for (size_t k = 0; k < kPageSize; k++) {
            if (sent_[k])
                stats_.bits_kept_zero += static_cast<uint32_t>(std::popcount(page_[k] & ~cell[k] & 0xFFu));
            cell[k] &= page_[k]; // programming only clears bits
        }
        stats_.page_programs++;
        start_busy(t.page_program);
        break;
    }
    case kSectorErase:
        erase(4096, t.sector_erase);
        break;
    case kBlockErase32:
        erase(32768, t.block_erase32);
        break;
    case kBlockErase64:
        erase(65536, t.block_erase64);
        break;
    case kChipErase:
    case kChipErase2:
        if (n != 1 || protected_range(0, static_cast<uint32_t>(size()))) {
            stats_.ignored++;
            break;
        }
        if (cut_now()) {
            std::fill(memory(), memory() + size() / 2, 0xFF);
            cut_fn_();
        }
        std::fill(memory(), memory() + size(), 0xFF);
        stats_.erases++;
        start_busy(t.chip_erase);
        break;
    case kPowerDown:
        power_down_ = true;
        break;
    case kReleasePowerDown:
        if (power_down_) awake_at_ = now() + t.power_down;
        power_down_ = false;
        break;
    case kEnableReset:
        reset_enabled_ = true;
        break;
    case kReset:
        if (!was_reset_enable) break;
        busy_until_ = 0; // an operation in progress stops where it is
        clear_wel_at_end_ = false;
        sr1_ &= static_cast<uint8_t>(~kSr1Wel);
        awake_at_ = now() + t.reset;
        break;
    default:
        break;
    }
}

} // namespace vx::sim::spinor
