// The card's SPI-mode protocol. Each frame the card shifts out the next byte
// of what it owes (a response after its NCR delay, a data block after its
// read latency, busy while programming) and reads what the host sent: a
// command, a data token, a block. Commands carry CRC7, data blocks CRC-16
// (polynomial 0x1021, initial 0); in SPI mode the card checks them only after
// CMD59 turns checking on, except CMD0 and CMD8, which are always checked.
#include "sdcard.h"

#include <string.h>

#include <algorithm>

namespace vx::sim::sdcard {
namespace {

// Sets bits msb..lsb of a 128-bit register (bit 127 is the first byte's top).
void put_bits(std::array<uint8_t, 16> &r, unsigned msb, unsigned lsb, uint64_t v) {
    for (unsigned b = lsb; b <= msb; b++) {
        unsigned byte = 15 - b / 8, bit = b % 8;
        if ((v >> (b - lsb)) & 1)
            r[byte] |= static_cast<uint8_t>(1u << bit);
        else
            r[byte] &= static_cast<uint8_t>(~(1u << bit));
    }
}

constexpr uint32_t kOcrVoltages = 0x00FF8000; // 2.7-3.6 V
constexpr uint32_t kOcrReady = 0x80000000, kOcrCcs = 0x40000000;

} // namespace

uint8_t SdCard::crc7(const uint8_t *data, size_t len) {
    uint8_t crc = 0;
    for (size_t i = 0; i < len; i++) {
        for (int b = 7; b >= 0; b--) {
            bool in = ((data[i] >> b) & 1) ^ ((crc >> 6) & 1);
            crc = static_cast<uint8_t>((crc << 1) & 0x7F);
            if (in) crc ^= 0x09; // x^7 + x^3 + 1
        }
    }
    return crc;
}

uint16_t SdCard::crc16(const uint8_t *data, size_t len) {
    uint16_t crc = 0;
    for (size_t i = 0; i < len; i++) {
        crc ^= static_cast<uint16_t>(data[i] << 8);
        for (int b = 0; b < 8; b++)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

bool SdCard::open(const std::string &path, Kind kind, std::string &error) {
    kind_ = kind;
    if (!image_.open(path, 0, 0, error)) return false;
    size_t n = image_.size();
    bool ok = n % 512 == 0;
    if (kind == Kind::Sdhc) {
        ok = ok && n % (512 * 1024) == 0 && n / (512 * 1024) <= (1u << 22);
        if (!ok) error = path + ": a high-capacity card's image is a multiple of 512 KiB";
    } else {
        ok = ok && n <= (uint64_t{2} << 30);
        if (!ok) error = path + ": a standard-capacity card's image is whole blocks, at most 2 GiB";
    }
    if (!ok) {
        image_.close();
        return false;
    }
    build_registers();
    if (csd_[0] == 0xFF) {
        error = path + ": the size cannot be stated in a version 1 CSD";
        image_.close();
        return false;
    }
    power_on();
    return true;
}

void SdCard::build_registers() {
    // CID: manufacturer, OEM "VX", product "VXSIM", revision 1.0, serial,
    // made 2024-01.
    cid_.fill(0);
    put_bits(cid_, 127, 120, 0x56);
    put_bits(cid_, 119, 104, ('V' << 8) | 'X');
    const char *pnm = "VXSIM";
    for (int i = 0; i < 5; i++)
        put_bits(cid_, 103 - 8 * i, 96 - 8 * i, static_cast<uint8_t>(pnm[i]));
    put_bits(cid_, 63, 56, 0x10);
    put_bits(cid_, 55, 24, 0x5D0C0A11u ^ static_cast<uint32_t>(image_.size() >> 9));
    put_bits(cid_, 19, 8, (24 << 4) | 1);
    cid_[15] = static_cast<uint8_t>(crc7(cid_.data(), 15) << 1 | 1);

    csd_.fill(0);
    put_bits(csd_, 119, 112, 0x0E); // TAAC 1.0 ms
    put_bits(csd_, 103, 96, 0x32);  // TRAN_SPEED 25 MHz
    put_bits(csd_, 95, 84, 0x5B5);  // command classes 0, 2, 4, 5, 7, 8, 10
    put_bits(csd_, 83, 80, 9);      // READ_BL_LEN 512
    put_bits(csd_, 46, 46, 1);      // ERASE_BLK_EN
    put_bits(csd_, 45, 39, 0x7F);   // SECTOR_SIZE 128 blocks
    put_bits(csd_, 28, 26, 2);      // R2W_FACTOR
    put_bits(csd_, 25, 22, 9);      // WRITE_BL_LEN 512
    uint64_t size = image_.size();
    if (kind_ == Kind::Sdhc) {
        put_bits(csd_, 127, 126, 1);
        put_bits(csd_, 69, 48, size / (512 * 1024) - 1);
    } else {
        // capacity = (C_SIZE + 1) << (C_SIZE_MULT + 2) << READ_BL_LEN
        bool found = false;
        for (unsigned bl = 9; bl <= 10 && !found; bl++) {
            for (unsigned mult = 0; mult <= 7 && !found; mult++) {
                uint64_t unit = uint64_t{1} << (mult + 2 + bl);
                if (size % unit || size / unit > 4096 || size / unit == 0) continue;
                put_bits(csd_, 83, 80, bl);
                put_bits(csd_, 79, 79, 1); // READ_BL_PARTIAL
                put_bits(csd_, 73, 62, size / unit - 1);
                put_bits(csd_, 61, 50, 0xFFF); // VDD currents at their maximum
                put_bits(csd_, 49, 47, mult);
                found = true;
            }
        }
        if (!found) csd_[0] = 0xFF;
    }
    if (csd_[0] != 0xFF) csd_[15] = static_cast<uint8_t>(crc7(csd_.data(), 15) << 1 | 1);
}

void SdCard::power_on() {
    state_ = State::SdMode;
    power_clocks_ = 0;
    crc_on_ = false;
    app_cmd_ = false;
    if_cond_ = false;
    init_started_ = false;
    block_len_ = 512;
    status_bits_ = 0;
    phase_ = Phase::None;
    busy_until_ = 0;
    pending_busy_ = 0;
    data_scheduled_ = false;
    cmd_len_ = 0;
    out_.clear();
}

void SdCard::set_present(bool present) {
    if (present && !present_) power_on();
    present_ = present;
}

void SdCard::select(bool selected) {
    if (selected) return;
    // Chip select high drops a half-received command and what was still owed;
    // programming goes on, and an open multi-block read or write stays open.
    cmd_len_ = 0;
    out_.clear();
    if (pending_busy_) busy_until_ = now() + pending_busy_;
    pending_busy_ = 0;
    data_scheduled_ = false;
    if (phase_ == Phase::ReadSingle) phase_ = Phase::None;
    if (phase_ == Phase::WriteData) phase_ = multi_ ? Phase::WaitToken : Phase::None;
}

void SdCard::clock_deselected(uint32_t, unsigned bits) {
    if (present_ && state_ == State::SdMode) power_clocks_ += bits;
}

uint32_t SdCard::exchange(uint32_t mosi, unsigned bits) {
    uint32_t ones = (1u << bits) - 1u;
    if (!present_ || faults.no_response) return ones;
    if (bits != 8) return ones; // the card only speaks in bytes
    uint8_t in = static_cast<uint8_t>(mosi);
    if (state_ == State::SdMode && in == 0xFF) power_clocks_ += 8;
    bool responding = !out_.empty() || now() < busy_until_;
    uint8_t out = next_out();
    on_input(in, responding);
    return out;
}

uint8_t SdCard::next_out() {
    if (!out_.empty()) {
        uint8_t b = out_.front();
        out_.pop_front();
        if (out_.empty() && pending_busy_) {
            busy_until_ = now() + pending_busy_;
            pending_busy_ = 0;
        }
        if (out_.empty()) gap_ = 0;
        return b;
    }
    if (now() < busy_until_) return 0x00;
    if (phase_ == Phase::ReadSingle || phase_ == Phase::ReadMulti) {
        if (!data_scheduled_) { // the next block of a multi-block read
            data_scheduled_ = true;
            data_at_ = now() + timing.block_gap;
        }
        if (gap_ == 0 || now() < data_at_) { // at least one byte before a token
            gap_ = 1;
            return 0xFF;
        }
        data_scheduled_ = false;
        queue_read_block();
        uint8_t b = out_.front();
        out_.pop_front();
        return b;
    }
    return 0xFF;
}

void SdCard::respond(std::initializer_list<uint8_t> bytes) {
    for (unsigned i = 0; i < std::min(timing.ncr, 8u); i++)
        out_.push_back(0xFF);
    for (uint8_t b : bytes)
        out_.push_back(b);
}

void SdCard::queue_block(const uint8_t *data, size_t len, bool bad_crc) {
    uint16_t crc = crc16(data, len);
    if (bad_crc) crc ^= 0x0100;
    out_.push_back(kStartBlock);
    out_.insert(out_.end(), data, data + len);
    out_.push_back(static_cast<uint8_t>(crc >> 8));
    out_.push_back(static_cast<uint8_t>(crc));
}

// The block at addr_: a data token and the block, or the out-of-range error
// token when a multi-block read runs past the end of the card.
void SdCard::queue_read_block() {
    uint64_t len = block_len_;
    if (addr_ + len > image_.size()) {
        out_.push_back(kErrorOutOfRange);
        phase_ = Phase::ReadMultiEnded;
        return;
    }
    uint64_t block = addr_ / 512;
    bool bad = false;
    if (faults.crc_error_block >= 0 && block == static_cast<uint64_t>(faults.crc_error_block) &&
        faults.crc_error_count) {
        faults.crc_error_count--;
        bad = true;
    }
    queue_block(memory() + addr_, len, bad);
    stats_.blocks_read++;
    if (phase_ == Phase::ReadSingle)
        phase_ = Phase::None;
    else
        addr_ += len;
}

bool SdCard::address_of(uint32_t arg, uint64_t &byte_addr) const {
    byte_addr = kind_ == Kind::Sdhc ? uint64_t{arg} * 512 : arg;
    return byte_addr < image_.size();
}

void SdCard::on_input(uint8_t in, bool responding) {
    switch (phase_) {
    case Phase::ReadSingle:
        return; // the card is sending; it does not listen
    case Phase::WaitToken:
        if (responding) return;
        if (gap_ == 0) { // at least one byte between the response and the token
            gap_ = 1;
            return;
        }
        if (!multi_ && in == kStartBlock) {
            phase_ = Phase::WriteData;
            rx_len_ = 0;
        } else if (multi_ && in == kStartMultiWrite) {
            phase_ = Phase::WriteData;
            rx_len_ = 0;
        } else if (multi_ && in == kStopTran) {
            phase_ = Phase::None;
            out_.push_back(0xFF); // one byte, then busy
            pending_busy_ = timing.stop_busy;
        }
        return;
    case Phase::WriteData:
        rx_[rx_len_++] = in;
        if (rx_len_ == rx_.size()) finish_write_block();
        return;
    case Phase::ReadMulti:
    case Phase::ReadMultiEnded:
        break; // listens for CMD12 while it streams
    case Phase::None:
        if (responding) return;
        break;
    }
    if (cmd_len_ == 0 && (in & 0xC0) != 0x40) return;
    cmd_[cmd_len_++] = in;
    if (cmd_len_ < 6) return;
    cmd_len_ = 0;
    uint32_t arg = uint32_t{cmd_[1]} << 24 | uint32_t{cmd_[2]} << 16 | uint32_t{cmd_[3]} << 8 | cmd_[4];
    bool crc_ok = (cmd_[5] & 1) && (cmd_[5] >> 1) == crc7(cmd_, 5);
    on_command(cmd_[0] & 0x3F, arg, crc_ok);
}

void SdCard::finish_write_block() {
    uint16_t sent = static_cast<uint16_t>(rx_[512] << 8 | rx_[513]);
    bool crc_bad = crc_on_ && sent != crc16(rx_.data(), 512);
    phase_ = multi_ ? Phase::WaitToken : Phase::None;
    if (crc_bad) {
        stats_.crc_rejected++;
        write_error_ = multi_;
        out_.push_back(kDataCrcError);
        return;
    }
    uint64_t block = addr_ / 512;
    bool fail = write_error_ || addr_ + 512 > image_.size() ||
                (faults.write_fail_block >= 0 && block == static_cast<uint64_t>(faults.write_fail_block));
    if (fail) {
        // After a failed block of a multi-block write the card takes no more
        // data until the stop token.
        write_error_ = multi_;
        status_bits_ |= 0x04; // error
        out_.push_back(kDataWriteError);
        pending_busy_ = timing.write_busy;
        return;
    }
    memcpy(memory() + addr_, rx_.data(), 512);
    stats_.blocks_written++;
    addr_ += 512;
    out_.push_back(kDataAccepted);
    pending_busy_ = timing.write_busy;
}

void SdCard::on_command(uint8_t index, uint32_t arg, bool crc_ok) {
    if (state_ == State::SdMode) {
        // The card enters SPI mode on a CMD0 (with its CRC) with chip select
        // low, after at least 74 clocks from power-up.
        if (index != 0 || !crc_ok || power_clocks_ < 74) return;
        state_ = State::Idle;
        respond({kR1Idle});
        stats_.commands++;
        return;
    }
    stats_.commands++;
    bool app = app_cmd_;
    app_cmd_ = false;
    bool streaming = phase_ == Phase::ReadMulti || phase_ == Phase::ReadMultiEnded;
    if ((crc_on_ || index == 0 || index == 8) && !crc_ok) {
        stats_.crc_rejected++;
        if (!streaming) respond({r1(kR1CrcError)});
        return;
    }
    if (streaming) {
        // A multi-block read ends with CMD12: one stuff byte, then the
        // response and a short busy.
        if (index != 12 && index != 0) return;
        uint8_t stuff = out_.empty() ? 0xFF : out_.front();
        out_.clear();
        data_scheduled_ = false;
        phase_ = Phase::None;
        if (index == 0) {
            power_on();
            state_ = State::Idle;
            respond({kR1Idle});
            return;
        }
        out_.push_back(stuff);
        respond({r1(0)});
        pending_busy_ = timing.stop_busy;
        return;
    }
    bool idle = state_ == State::Idle;
    auto illegal = [&] { respond({r1(kR1Illegal)}); };
    if (app) {
        if (index == 41) {
            if (!idle) return illegal();
            if (!init_started_) {
                init_started_ = true;
                init_start_ = now();
            }
            // A high-capacity card completes only for a host that sent CMD8
            // and set HCS; a standard one ignores HCS.
            bool able = kind_ == Kind::Sdsc || (if_cond_ && (arg & 0x40000000));
            if (able && now() - init_start_ >= timing.init) state_ = State::Ready;
            respond({r1(0)});
            return;
        }
        if (index == 23 && !idle) { // pre-erase count: a hint
            respond({r1(0)});
            return;
        }
        if (index == 55) { // a second CMD55 is again CMD55
            app_cmd_ = true;
            respond({r1(0)});
            return;
        }
        return illegal();
    }
    switch (index) {
    case 0:
        power_on();
        state_ = State::Idle;
        respond({kR1Idle});
        return;
    case 8: {
        if (kind_ == Kind::Sdsc || !idle) return illegal();
        uint8_t vhs = (arg >> 8) & 0x0F;
        if_cond_ = vhs == 0x1;
        respond({r1(0), 0x00, 0x00, static_cast<uint8_t>(if_cond_ ? 0x01 : 0x00), static_cast<uint8_t>(arg)});
        return;
    }
    case 55:
        app_cmd_ = true;
        respond({r1(0)});
        return;
    case 58: {
        uint32_t ocr = kOcrVoltages;
        if (state_ == State::Ready) ocr |= kOcrReady | (kind_ == Kind::Sdhc ? kOcrCcs : 0);
        respond({r1(0), static_cast<uint8_t>(ocr >> 24), static_cast<uint8_t>(ocr >> 16),
                 static_cast<uint8_t>(ocr >> 8), static_cast<uint8_t>(ocr)});
        return;
    }
    case 59:
        crc_on_ = arg & 1;
        respond({r1(0)});
        return;
    default:
        break;
    }
    if (idle) return illegal();
    switch (index) {
    case 9:
    case 10:
        respond({r1(0), 0xFF});
        queue_block(index == 9 ? csd_.data() : cid_.data(), 16, false);
        return;
    case 13:
        respond({r1(0), status_bits_});
        status_bits_ = 0;
        return;
    case 16:
        if (arg == 0 || arg > 512) {
            respond({r1(kR1Parameter)});
            return;
        }
        if (kind_ == Kind::Sdsc) block_len_ = arg; // fixed at 512 on high-capacity cards
        respond({r1(0)});
        return;
    case 17:
    case 18: {
        uint64_t a;
        if (!address_of(arg, a) || a + block_len_ > image_.size()) {
            respond({r1(kR1Parameter)});
            return;
        }
        if (a % 512 + block_len_ > 512) { // may not cross a block
            respond({r1(kR1Address)});
            return;
        }
        addr_ = a;
        multi_ = index == 18;
        phase_ = multi_ ? Phase::ReadMulti : Phase::ReadSingle;
        respond({r1(0)});
        // The first token comes after the read latency, counted from here.
        data_scheduled_ = true;
        data_at_ = now() + timing.read_latency;
        return;
    }
    case 24:
    case 25: {
        uint64_t a;
        if (!address_of(arg, a) || block_len_ != 512) {
            respond({r1(kR1Parameter)});
            return;
        }
        if (a % 512) {
            respond({r1(kR1Address)});
            return;
        }
        addr_ = a;
        multi_ = index == 25;
        write_error_ = false;
        phase_ = Phase::WaitToken;
        respond({r1(0)});
        gap_ = 0;
        return;
    }
    case 12:
    default:
        return illegal();
    }
}

} // namespace vx::sim::sdcard
