/*
 * Simulates the serial download mode of an ESP32: the ROM loader, and the stub that a host uploads
 * to RAM and starts. DTR and RTS changes drive reset and boot, while received bytes are cut into
 * SLIP frames and passed through request to one handler per command, which answers through ok or
 * fail. mode_ decides whether input is heard, which commands work and how replies are laid out.
 * Delayed steps remember epoch_, so a later reset makes them do nothing. Uploads need a BEGIN
 * before their DATA, with blocks in sequence.
 */
#include "esp32_board.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vx::boards {

namespace {

constexpr uint64_t MS = 1'000'000;
constexpr uint64_t STRAP_SAMPLE_NS = 5 * MS; // reset release to the boot-mode pins being read
constexpr uint64_t STUB_START_NS = 2 * MS;   // MEM_END's answer to the stub's greeting
const uint8_t SYNC_PATTERN[4] = {0x07, 0x07, 0x12, 0x20};
// The four pattern bytes followed by 32 bytes of 0x55.
constexpr size_t SYNC_LEN = 36;
constexpr int ROM_SYNC_ANSWERS = 8; // the ROM answers one SYNC several times

// The upper bound is exclusive, and comparing size with hi - address keeps a huge size from
// wrapping past the check.
bool in_ram(uint32_t address, uint32_t size) {
    auto within = [&](uint32_t lo, uint32_t hi) {
        return address >= lo && address <= hi && size <= hi - address;
    };
    return within(0x3FC80000, 0x3FD00000) || within(0x40370000, 0x403E0000);
}

std::string hex(uint32_t v) {
    char buf[16];
    snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

} // namespace

Esp32Board::Esp32Board(Options options) : options_(std::move(options)) {
    for (const Fault &f : options_.faults)
        faults_.add(f);
    uint32_t mib = options_.flash_mib;
    // Without an explicit size, bits 20 to 23 of the chip word give the power of two in MiB: 2
    // means 4 MiB, 4 means 16 MiB. Values above 4 fall back to 4 MiB.
    uint32_t nibble = (options_.chip_word >> 20) & 0xF;
    if (mib == 0) mib = nibble <= 4 ? 1u << nibble : 4;
    flash_size_ = mib * 1024 * 1024;
}

int Esp32Board::open() {
    return flash_.open(options_.flash_path, 0, flash_size_);
}

uint32_t Esp32Board::flash_id() const {
    // The capacity byte counts up from 0x14 for 1 MiB, so 4 MiB gives 0x16. A size between two
    // powers is rounded up.
    uint32_t capacity = 0x14;
    while ((1u << (capacity - 0x14)) * 1024 * 1024 < flash_size_)
        capacity++;
    return options_.flash_maker | 0x40 << 8 | capacity << 16;
}

void Esp32Board::note(std::string text) {
    if (options_.verbose) fprintf(stderr, "esp32: %s\n", text.c_str());
    log_.push_back(std::move(text));
}

// UART boards: two transistors, so EN is low only for RTS without DTR and IO0
// only for DTR without RTS. The USB port latches "download" while DTR is set
// alone and resets the chip while RTS is set alone.
void Esp32Board::on_lines(bool dtr, bool rts) {
    dtr_ = dtr;
    rts_ = rts;
    bool reset = rts && !dtr;
    // The latch is set before the reset is looked at, because on USB the two line states come one
    // after the other and DTR may be gone when the boot mode is chosen.
    if (options_.usb && dtr && !rts) strap_latched_ = true;
    if (reset && mode_ != Mode::RESET) {
        // Cancels a pending boot decision or stub start from before this reset.
        epoch_++;
        mode_ = Mode::RESET;
        rx_.clear();
        note("reset");
    } else if (!reset && mode_ == Mode::RESET) {
        // A fresh number for each release: if the lines bounce, only the callback of the latest
        // release gets past the check below.
        uint32_t epoch = ++epoch_;
        line_->after(STRAP_SAMPLE_NS, [this, epoch] {
            if (epoch != epoch_) return;
            // A UART board judges the lines as they stand now, 5 ms after release, not as they
            // were at release.
            bool download = options_.usb ? strap_latched_ : (dtr_ && !rts_);
            // Used up by one boot, so a later plain reset starts from flash.
            strap_latched_ = false;
            boot(download);
        });
        mode_ = Mode::OFF; // running, not yet decided
    }
}

// Clears what a reset loses: received bytes, RAM segments, transfers in progress, registers and
// the negotiated baud rate. The flash image and the fault counters carry on, so fault numbers span
// resets.
void Esp32Board::boot(bool download) {
    rx_.clear();
    ram_.clear();
    mem_active_ = flashing_ = false;
    uart_baud_ = 115200;
    regs_.clear();
    regs_[CHIP_ID_REG] = xtensa() ? 0x00000009 : 0x1B31506F;
    if (!download) {
        mode_ = Mode::OFF;
        note("boot from flash");
        return;
    }
    mode_ = Mode::ROM;
    note("rom loader");
    // Sent as plain text outside SLIP framing, without the terminating zero.
    const char text[] = "boot:0x3 (DOWNLOAD)\r\nwaiting for download\r\n";
    line_->send(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(text), sizeof text - 1));
}

void Esp32Board::on_data(std::span<const uint8_t> bytes) {
    if (mode_ != Mode::ROM && mode_ != Mode::STUB) return;
    if (line_->baud() != uart_baud_) { // the two ends disagree on the rate: nothing readable arrives
        if (!garbled_noted_)
            note("line at " + std::to_string(line_->baud()) + " baud, chip at " + std::to_string(uart_baud_));
        garbled_noted_ = true;
        return;
    }
    rx_.insert(rx_.end(), bytes.begin(), bytes.end());
    parse();
}

void Esp32Board::parse() {
    std::vector<uint8_t> body;
    for (Unstuffed got; (got = next_frame(rx_, SLIP_STUFFING, 2 * 65536, body)) != Unstuffed::NONE;) {
        if (got == Unstuffed::BAD) {
            note("bad SLIP escape, frame dropped");
            continue;
        }
        request(body);
        // A command can stop the loader, such as a reboot after FLASH_END or a failed jump. Frames
        // behind it then stay unread until a reset clears the buffer.
        if (mode_ != Mode::ROM && mode_ != Mode::STUB) return;
    }
}

// A request is a direction byte, the command, a 16-bit data size and a 32-bit checksum, then the
// data. Shorter or misdirected frames get no answer and do not advance the fault counter.
void Esp32Board::request(std::span<const uint8_t> body) {
    if (body.size() < 8 || body[0] != DIR_REQUEST) {
        note("not a request, dropped");
        return;
    }
    uint8_t command = body[1];
    uint16_t size = get_le16(&body[2]);
    uint32_t checksum = get_le32(&body[4]);
    auto data = body.subspan(8);
    uint32_t no = faults_.next_frame(loader());
    // Both flags hold until the next request, so they affect each reply to this one, including the
    // ROM's repeated SYNC answers.
    reply_lost_ = faults_.take(loader(), FaultKind::LOST).has_value();
    reply_corrupt_ = faults_.take(loader(), FaultKind::BADCRC).has_value();
    note(std::string(loader()) + " frame " + std::to_string(no) + " command " + hex(command) + " size " +
         std::to_string(size));
    if (size != data.size()) return fail(command, ROM_INVALID_MESSAGE, STUB_BAD_DATA_LEN);
    // Refuses before the handler runs, so the command leaves no trace in the board's state. The
    // fault's argument supplies the error byte.
    if (auto f = faults_.take(loader(), FaultKind::FAIL)) {
        respond(command, 0, {}, 1, uint8_t(f->arg));
        return;
    }
    switch (command) {
    case CMD_SYNC:
        return on_sync(data);
    case CMD_MEM_BEGIN:
        return on_mem_begin(data);
    case CMD_MEM_DATA:
        return on_mem_data(data, checksum);
    case CMD_MEM_END:
        return on_mem_end(data);
    case CMD_FLASH_BEGIN:
        return on_flash_begin(data);
    case CMD_FLASH_DATA:
        return on_flash_data(data, checksum);
    case CMD_FLASH_END:
        return on_flash_end(data);
    case CMD_SPI_FLASH_MD5:
        return on_md5(data);
    case CMD_READ_REG:
        return on_read_reg(data);
    case CMD_WRITE_REG:
        return on_write_reg(data);
    case CMD_CHANGE_BAUDRATE:
        return on_change_baud(data);
    default:
        return fail(command, ROM_INVALID_MESSAGE, STUB_CMD_NOT_IMPLEMENTED);
    }
}

void Esp32Board::respond(uint8_t command, uint32_t value, std::span<const uint8_t> data, uint8_t status,
                         uint8_t error) {
    if (reply_lost_) return note("reply lost");
    std::vector<uint8_t> body = {DIR_RESPONSE, command};
    // The stub ends a reply with two status bytes, the ROM with four, and the size field counts
    // them. A plain ok is therefore 10 bytes from the stub and 12 from the ROM, before stuffing.
    size_t status_len = mode_ == Mode::STUB ? 2 : 4;
    put_le16(body, uint16_t(data.size() + status_len));
    put_le32(body, value);
    body.insert(body.end(), data.begin(), data.end());
    body.push_back(status);
    body.push_back(error);
    if (status_len == 4) body.insert(body.end(), {0, 0});
    // When the reply has no data, byte 8 is the status itself, so a success reads as 1.
    if (reply_corrupt_ && body.size() > 8) body[8] ^= 0x01; // a flipped bit in the first data byte
    if (status) note("refused with " + hex(error));
    send_frame(body);
}

void Esp32Board::send_frame(std::span<const uint8_t> body) {
    line_->send(stuff(body, SLIP_STUFFING));
}

// Callers pass both codes since ROM and stub number their errors differently; the current mode
// picks one.
void Esp32Board::fail(uint8_t command, uint8_t rom_error, uint8_t stub_error) {
    respond(command, 0, {}, 1, mode_ == Mode::STUB ? stub_error : rom_error);
}

void Esp32Board::ok(uint8_t command, uint32_t value, std::span<const uint8_t> data) {
    respond(command, value, data, 0, 0);
}

void Esp32Board::on_sync(std::span<const uint8_t> d) {
    bool pattern = d.size() == SYNC_LEN && std::equal(SYNC_PATTERN, SYNC_PATTERN + 4, d.begin()) &&
                   std::all_of(d.begin() + 4, d.end(), [](uint8_t b) { return b == 0x55; });
    if (!pattern) return note("sync pattern wrong, ignored");
    int answers = mode_ == Mode::STUB ? 1 : ROM_SYNC_ANSWERS;
    for (int i = 0; i < answers; i++)
        ok(CMD_SYNC);
}

void Esp32Board::on_mem_begin(std::span<const uint8_t> d) {
    if (mode_ == Mode::STUB) return fail(CMD_MEM_BEGIN, 0, STUB_CMD_NOT_IMPLEMENTED);
    if (d.size() != 16 && d.size() != 20) return fail(CMD_MEM_BEGIN, ROM_INVALID_MESSAGE, 0);
    uint32_t size = get_le32(&d[0]), blocks = get_le32(&d[4]), block = get_le32(&d[8]),
             address = get_le32(&d[12]);
    // The product is taken in 64 bits; in 32 it could wrap to a small number and refuse a valid
    // request.
    if (block == 0 || block > RAM_BLOCK_MAX || uint64_t(blocks) * block < size || !in_ram(address, size))
        return fail(CMD_MEM_BEGIN, ROM_FAILED_TO_ACT, 0);
    mem_active_ = true;
    mem_size_ = size;
    mem_blocks_ = blocks;
    mem_block_size_ = block;
    mem_seq_ = 0;
    // Each MEM_BEGIN adds a segment and MEM_DATA fills the last one. Earlier segments stay until
    // the next boot, because MEM_END checks them together.
    ram_.push_back({address, size, {}});
    note("mem begin " + hex(address) + " size " + std::to_string(size));
    ok(CMD_MEM_BEGIN);
}

void Esp32Board::on_mem_data(std::span<const uint8_t> d, uint32_t checksum) {
    if (!mem_active_) return fail(CMD_MEM_DATA, ROM_FAILED_TO_ACT, 0);
    // The data starts with 16 bytes of its own, of which the length and the sequence number are
    // used.
    if (d.size() < 16 || get_le32(&d[0]) != d.size() - 16) return fail(CMD_MEM_DATA, ROM_INVALID_MESSAGE, 0);
    auto payload = d.subspan(16);
    // The checksum is an XOR over the payload starting at 0xEF: for 01 02 it is 0xEC. The full
    // 32-bit header field must match.
    uint8_t sum = 0xEF;
    for (uint8_t b : payload)
        sum ^= b;
    if (checksum != sum) return fail(CMD_MEM_DATA, ROM_INVALID_CRC, 0);
    // A segment exists here, as mem_active_ is set only along with adding one and boot clears
    // both.
    Segment &seg = ram_.back();
    // The sequence must match exactly, so a repeated block is refused here, unlike in
    // on_flash_data.
    if (get_le32(&d[4]) != mem_seq_ || payload.size() > mem_block_size_ ||
        seg.bytes.size() + payload.size() > mem_size_)
        return fail(CMD_MEM_DATA, ROM_FAILED_TO_ACT, 0);
    seg.bytes.insert(seg.bytes.end(), payload.begin(), payload.end());
    mem_seq_++;
    ok(CMD_MEM_DATA);
}

void Esp32Board::on_mem_end(std::span<const uint8_t> d) {
    if (d.size() != 8) return fail(CMD_MEM_END, ROM_INVALID_MESSAGE, 0);
    uint32_t no_entry = get_le32(&d[0]), entry = get_le32(&d[4]);
    // Answered before the jump, while replies still have the ROM's layout.
    ok(CMD_MEM_END);
    mem_active_ = false;
    // A non-zero first word only ends the upload and the ROM loader keeps running.
    if (no_entry) return;
    uint32_t load = xtensa() ? STUB_LOAD_XTENSA : STUB_LOAD_RISCV;
    bool stub = false;
    // The stub counts as present only if the entry point lies within bytes received for the
    // segment at this core's load address.
    for (const Segment &seg : ram_)
        if (seg.address == load && !seg.bytes.empty() && entry >= seg.address &&
            entry < seg.address + seg.bytes.size())
            stub = true;
    // A segment that got fewer bytes than it declared also makes the jump fail.
    bool whole =
        std::all_of(ram_.begin(), ram_.end(), [](const Segment &s) { return s.bytes.size() == s.declared; });
    if (!stub || !whole) {
        note("jump to " + hex(entry) + ": no stub for this core there, the chip hangs");
        mode_ = Mode::DEAD;
        return;
    }
    uint32_t epoch = epoch_;
    line_->after(STUB_START_NS, [this, epoch] {
        // A reset during the 2 ms start-up changes the epoch, and the stub must not appear after
        // it.
        if (epoch != epoch_ || mode_ != Mode::ROM) return;
        mode_ = Mode::STUB;
        note("stub running");
        const uint8_t ohai[4] = {'O', 'H', 'A', 'I'};
        // The greeting is a bare frame without reply header or status, so it skips respond and its
        // reply faults.
        send_frame(ohai);
    });
}

void Esp32Board::on_flash_begin(std::span<const uint8_t> d) {
    if (d.size() != 16 && d.size() != 20)
        return fail(CMD_FLASH_BEGIN, ROM_INVALID_MESSAGE, STUB_BAD_DATA_LEN);
    uint32_t size = get_le32(&d[0]), packets = get_le32(&d[4]), packet = get_le32(&d[8]),
             offset = get_le32(&d[12]);
    if (packet == 0 || packet > FLASH_BLOCK_MAX || uint64_t(packets) * packet < size)
        return fail(CMD_FLASH_BEGIN, ROM_FAILED_TO_ACT, STUB_BAD_BLOCKSIZE);
    if (offset % SECTOR != 0 || !flash_.contains(offset, size))
        return fail(CMD_FLASH_BEGIN, ROM_FAILED_TO_ACT, STUB_FAILED_SPI_OP);
    // Erasing works in whole sectors, so a size of 1 clears a full one; the end of the flash caps
    // the range. Programming can only clear bits, so this has to come before the data.
    uint32_t erase = std::min((size + SECTOR - 1) / SECTOR * SECTOR, flash_size_ - offset);
    flash_.erase(offset, erase);
    flashing_ = true;
    flash_offset_ = offset;
    flash_len_ = size;
    flash_packets_ = packets;
    flash_packet_size_ = packet;
    flash_seq_ = 0;
    // Otherwise a packet of the previous transfer could be taken for a repeat.
    last_packet_.clear();
    note("flash begin " + hex(offset) + " size " + std::to_string(size));
    ok(CMD_FLASH_BEGIN);
}

void Esp32Board::on_flash_data(std::span<const uint8_t> d, uint32_t checksum) {
    if (!flashing_) return fail(CMD_FLASH_DATA, ROM_FAILED_TO_ACT, STUB_NOT_IN_FLASH_MODE);
    if (d.size() < 16 || get_le32(&d[0]) != d.size() - 16)
        return fail(CMD_FLASH_DATA, ROM_INVALID_MESSAGE, STUB_BAD_DATA_LEN);
    auto payload = d.subspan(16);
    uint8_t sum = 0xEF;
    for (uint8_t b : payload)
        sum ^= b;
    if (checksum != sum) return fail(CMD_FLASH_DATA, ROM_INVALID_CRC, STUB_BAD_DATA_CHECKSUM);
    // The last packet must be full length too, so the host pads it.
    if (payload.size() != flash_packet_size_)
        return fail(CMD_FLASH_DATA, ROM_INVALID_MESSAGE, STUB_BAD_BLOCKSIZE);
    uint32_t seq = get_le32(&d[4]);
    // With flash_seq_ at 5, packet 4 is acknowledged again only if its bytes match. At 0, a
    // sequence of 0xFFFFFFFF also wraps to a match, but last_packet_ is empty then and the
    // comparison fails.
    if (seq + 1 == flash_seq_ &&
        std::equal(payload.begin(), payload.end(), last_packet_.begin(), last_packet_.end()))
        return ok(CMD_FLASH_DATA); // a repeat after our answer was lost: already written
    if (seq != flash_seq_) return fail(CMD_FLASH_DATA, ROM_FAILED_TO_ACT, STUB_BAD_DATA_LEN);
    if (seq >= flash_packets_) return fail(CMD_FLASH_DATA, ROM_FAILED_TO_ACT, STUB_TOO_MUCH_DATA);
    uint64_t at = uint64_t(seq) * flash_packet_size_;
    if (at < flash_len_) { // the padding past the declared size is not written
        // For 5000 bytes in packets of 4096, packet 1 starts at 4096 and only its first 904 bytes
        // are written.
        auto part = payload.first(std::min<size_t>(payload.size(), flash_len_ - at));
        if (!flash_.program(flash_offset_ + uint32_t(at), part))
            return fail(CMD_FLASH_DATA, ROM_FLASH_WRITE_ERR, STUB_FAILED_SPI_OP);
    }
    // State moves on only after a successful write, so a refused packet leaves the expected number
    // unchanged.
    last_packet_.assign(payload.begin(), payload.end());
    flash_seq_++;
    ok(CMD_FLASH_DATA);
}

void Esp32Board::on_flash_end(std::span<const uint8_t> d) {
    if (d.size() != 4) return fail(CMD_FLASH_END, ROM_INVALID_MESSAGE, STUB_BAD_DATA_LEN);
    flashing_ = false;
    flash_.sync();
    ok(CMD_FLASH_END);
    if (get_le32(&d[0]) == 0) { // 0 asks for a reboot into the flashed program
        note("reboot after flashing");
        // Set after the answer is sent. The board then ignores input until the lines reset it.
        mode_ = Mode::OFF;
    }
}

void Esp32Board::on_md5(std::span<const uint8_t> d) {
    if (d.size() != 16) return fail(CMD_SPI_FLASH_MD5, ROM_INVALID_MESSAGE, STUB_BAD_DATA_LEN);
    uint32_t address = get_le32(&d[0]), size = get_le32(&d[4]);
    if (!flash_.contains(address, size))
        return fail(CMD_SPI_FLASH_MD5, ROM_FAILED_TO_ACT, STUB_FAILED_SPI_OP);
    uint8_t digest[16];
    md5(flash_.read(address, size), digest);
    // The stub returns the 16 digest bytes, the ROM the same digest as 32 lowercase hex characters
    // without a terminator.
    if (mode_ == Mode::STUB) return ok(CMD_SPI_FLASH_MD5, 0, digest);
    char text[33];
    for (int i = 0; i < 16; i++)
        snprintf(text + 2 * i, 3, "%02x", digest[i]);
    ok(CMD_SPI_FLASH_MD5, 0, std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(text), 32));
}

void Esp32Board::on_read_reg(std::span<const uint8_t> d) {
    if (d.size() != 4) return fail(CMD_READ_REG, ROM_INVALID_MESSAGE, STUB_BAD_DATA_LEN);
    uint32_t address = get_le32(&d[0]);
    auto it = regs_.find(address);
    // The result travels in the reply's value field. An unknown register reads as 0 and is not
    // created.
    ok(CMD_READ_REG, it == regs_.end() ? 0 : it->second);
}

void Esp32Board::on_write_reg(std::span<const uint8_t> d) {
    if (d.size() != 16) return fail(CMD_WRITE_REG, ROM_INVALID_MESSAGE, STUB_BAD_DATA_LEN);
    uint32_t address = get_le32(&d[0]), value = get_le32(&d[4]), mask = get_le32(&d[8]);
    uint32_t &reg = regs_[address];
    // Only masked bits change: 0x12 written with value 0xFF and mask 0x0F becomes 0x1F.
    reg = (reg & ~mask) | (value & mask);
    if (address == SPI_CMD && (reg & SPI_CMD_USR)) { // a user command on the flash bus: only RDID is modelled
        if ((regs_[SPI_USER2] & SPI_USER2_COMMAND_VALUE) == SPI_FLASH_RDID) regs_[SPI_W0] = flash_id();
        // Clearing the bit tells a polling host that the command is finished. Commands other than
        // RDID finish too, leaving SPI_W0 as it was.
        reg &= ~SPI_CMD_USR;
    }
    ok(CMD_WRITE_REG);
}

void Esp32Board::on_change_baud(std::span<const uint8_t> d) {
    if (d.size() != 8) return fail(CMD_CHANGE_BAUDRATE, ROM_INVALID_MESSAGE, STUB_BAD_DATA_LEN);
    uint32_t baud = get_le32(&d[0]);
    if (baud < 9600 || baud > 5000000)
        return fail(CMD_CHANGE_BAUDRATE, ROM_FAILED_TO_ACT, STUB_INVALID_COMMAND);
    ok(CMD_CHANGE_BAUDRATE);
    // From here on_data drops input until the host's end of the line uses the same rate.
    uart_baud_ = baud; // the answer above still goes out at the old rate
    garbled_noted_ = false;
    note("uart at " + std::to_string(baud) + " baud");
}

} // namespace vx::boards
