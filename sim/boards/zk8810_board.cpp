/*
 * Plays two serial protocols against one flash image: a boot ROM that programs the boot loader,
 * and that loader, which receives images in blocks. Releasing reset enters ROM_WAIT, where a sync
 * byte leads to programming and a timer leads to the loader. on_data() passes bytes to the current
 * mode's parser, which collects them in rx_, checks the CRC and calls a handler that changes
 * flash_ and answers through line_. ROM commands must come as head, erase, writes; loader requests
 * as start, data, block end. open() and attach() must come before any traffic.
 */
#include "zk8810_board.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <lzma.h>

namespace vx::boards {

namespace {

// Times are in nanoseconds, the unit that line_->after() and now_ns() work in.
constexpr uint64_t MS = 1'000'000;
constexpr uint64_t LOADER_BOOT_NS = 20 * MS;     // reset release to the loader's banner, when it has one
constexpr uint64_t LOADER_VERIFY_NS = 10 * MS;   // the last block to the final result: the image is checked
constexpr uint64_t SYNC_ANSWER_GAP_NS = 20 * MS; // the ROM answers a stream of sync bytes this often
constexpr uint32_t HEAD_MAGIC = 0x5555AAAA;      // bytes AA AA 55 55
// Six 32-bit words (24 bytes), the SHA-256 digest (32), zeros (32) and a CRC-32 (4) make 92.
constexpr size_t HEAD_SIZE = 92;
// The largest command is a write: a 4-byte address and up to 4096 bytes of data.
constexpr size_t ROM_MAX_PAYLOAD = 4 + 4096;
// A full data request: type, offset, length, a 32 KiB chunk and the CRC, 32777 bytes before
// stuffing.
constexpr size_t BL_MAX_BODY = 1 + 4 + 2 + 32768 + 2;

// The one encoding the loader decodes: lc 3, lp 0, pb 2, a 64 KiB dictionary.
constexpr uint8_t LZMA_PROPS[5] = {0x5D, 0x00, 0x00, 0x01, 0x00};

// The preset fills in the fields not set here. Decoding and the trial compression share these
// options, so both work with the same dictionary and lc/lp/pb values.
lzma_options_lzma block_options() {
    lzma_options_lzma o{};
    lzma_lzma_preset(&o, 9);
    o.dict_size = 1u << 16;
    o.lc = 3;
    o.lp = 0;
    o.pb = 2;
    o.nice_len = 32;
    return o;
}

// Exactly `size` bytes from `in`, all of it used, and no end mark: liblzma
// refuses the mark itself once the size is known.
bool lzma_decode_block(std::span<const uint8_t> in, std::vector<uint8_t> &out, size_t size) {
    lzma_options_lzma o = block_options();
    // The LZMA1EXT filter takes the uncompressed size from the two ext_size fields. A block is at
    // most 64 KiB, so the high half is 0.
    o.ext_flags = 0; // no end-of-payload marker
    o.ext_size_low = uint32_t(size);
    o.ext_size_high = 0;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
    out.assign(size, 0);
    size_t in_pos = 0, out_pos = 0;
    lzma_ret r = lzma_raw_buffer_decode(filters, nullptr, in.data(), &in_pos, in.size(), out.data(), &out_pos,
                                        out.size());
    // All three tests are needed: leftover input or a short output means that the block does not
    // match the size the image calls for.
    return r == LZMA_OK && in_pos == in.size() && out_pos == size;
}

// A raw block is the tool's way out when compression does not fit the 64 KiB
// area. liblzma's stream carries an end mark the tool's does not, so when
// liblzma's fits, the tool's would have fitted too.
bool compresses_into_block(std::span<const uint8_t> raw) {
    // The output buffer is exactly one block area long, so the encoder fails when the result would
    // not fit, and that failure is the answer false.
    lzma_options_lzma o = block_options();
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::vector<uint8_t> out(Zk8810Board::BL_BLOCK);
    size_t pos = 0;
    return lzma_raw_buffer_encode(filters, nullptr, raw.data(), raw.size(), out.data(), &pos, out.size()) ==
           LZMA_OK;
}

// Eight digits with leading zeros, so the status 0x28 appears in the log as 00000028.
std::string hex(uint32_t v) {
    char buf[16];
    snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

} // namespace

// Only loads the fault plan; the flash file is not touched until open().
Zk8810Board::Zk8810Board(Options options) : options_(std::move(options)) {
    for (const Fault &f : options_.faults)
        faults_.add(f);
}

int Zk8810Board::open() {
    return flash_.open(options_.flash_path, FLASH_BASE, FLASH_SIZE);
}

// The log is kept even without verbose. Printing comes first because the move leaves text
// unspecified.
void Zk8810Board::note(std::string text) {
    if (options_.verbose) fprintf(stderr, "zk8810: %s\n", text.c_str());
    log_.push_back(std::move(text));
}

// A new client finds the lines as the last one left them (cleared at start).
void Zk8810Board::on_connect() {
    // With both lines clear, polarity 0 leaves the mode as it is, while polarity 1 puts the board
    // into reset.
    on_lines(line_->dtr(), line_->rts());
}

// Both lines drive the reset pin together; the polarity says which level holds it.
void Zk8810Board::on_lines(bool dtr, bool rts) {
    bool reset = options_.polarity == 0 ? (dtr && rts) : (!dtr && !rts);
    // Acts on changes only: repeating a level does nothing. From OFF, a released reset has no
    // effect either, so the chip starts only after it has been held in reset.
    if (reset && mode_ != Mode::RESET)
        enter_reset();
    else if (!reset && mode_ == Mode::RESET)
        leave_reset();
}

void Zk8810Board::enter_reset() {
    // Timers compare the epoch they captured with this one, so bumping it cancels what the
    // previous run had scheduled.
    epoch_++;
    mode_ = Mode::RESET;
    rx_.clear();
    note("reset");
}

void Zk8810Board::leave_reset() {
    // Counted again on release, and the new value is captured for the timer below.
    uint32_t epoch = ++epoch_;
    mode_ = Mode::ROM_WAIT;
    rx_.clear();
    preamble_run_ = 0;
    // Programming progress does not survive a reset: the host has to send the head again.
    isp_ = Isp::IDLE;
    note("boot rom");
    // A sync byte within the window has already moved the mode on, and the timer then does
    // nothing. The ROM keeps the line from there until the next reset.
    line_->after(uint64_t(options_.rom_window_ms) * MS, [this, epoch] {
        if (epoch == epoch_ && mode_ == Mode::ROM_WAIT) boot_from_flash();
    });
}

// Without a sync byte in its window the ROM starts the loader, when flash holds one.
void Zk8810Board::boot_from_flash() {
    // An empty read or a first word of all ones, as erased flash holds, counts as no loader. The
    // board then stays silent until the next reset.
    auto first = flash_.read(options_.loader_address, 4);
    if (first.empty() || get_le32(first.data()) == 0xFFFFFFFF) {
        mode_ = Mode::OFF;
        note("no boot loader in flash");
        return;
    }
    mode_ = Mode::LOADER;
    rx_.clear();
    // Forgets any image in progress, so data is refused until a new start request. The records in
    // images_ are kept across resets.
    image_ = {};
    clear_block();
    last_was_block_end_ = false;
    note("boot loader");
    if (options_.boot_glitch) {
        const uint8_t glitch = 0x00;
        line_->send(std::span<const uint8_t>(&glitch, 1));
    }
    // The loader says nothing of its own accord, except the banner text it may have.
    if (options_.banner.empty()) return;
    uint32_t epoch = epoch_;
    line_->after(LOADER_BOOT_NS, [this, epoch] {
        if (epoch != epoch_ || mode_ != Mode::LOADER) return;
        // A text frame is just the type and the text, without the status and length bytes of a
        // reply. It bypasses bl_reply(), so reply faults do not touch it.
        std::vector<uint8_t> body = {BL_TEXT};
        body.insert(body.end(), options_.banner.begin(), options_.banner.end());
        bl_send_body(std::move(body), false);
    });
}

void Zk8810Board::on_data(std::span<const uint8_t> bytes) {
    switch (mode_) {
    case Mode::OFF:
    case Mode::RESET:
        return; // a chip in reset, or firmware that ignores the line
    case Mode::ROM_WAIT:
    case Mode::ROM_SYNCED:
    case Mode::ROM_ISP:
        rom_byte_stream(bytes);
        return;
    case Mode::LOADER:
        // A frame may arrive in pieces; the incomplete rest stays in rx_ for the next call.
        rx_.insert(rx_.end(), bytes.begin(), bytes.end());
        bl_parse();
        return;
    }
}

// ---- Boot ROM ------------------------------------------------------------

void Zk8810Board::rom_byte_stream(std::span<const uint8_t> bytes) {
    // Taken byte by byte because one byte can change the mode and with it the meaning of the next.
    for (uint8_t b : bytes) {
        if (mode_ == Mode::ROM_WAIT || mode_ == Mode::ROM_SYNCED) {
            if (b == ROM_SYNC_BYTE) {
                uint64_t now = line_->now_ns();
                // The first sync byte is answered at once. Later ones get an answer only when the
                // transmitter is idle and 20 ms have passed, so a long stream of them does not
                // pile up replies.
                if (mode_ == Mode::ROM_WAIT ||
                    (line_->tx_idle() && now - last_sync_answer_ns_ >= SYNC_ANSWER_GAP_NS)) {
                    if (mode_ == Mode::ROM_WAIT) {
                        note("rom sync");
                        if (options_.sync_glitch) {
                            // Shaped like a frame start that promises 240 bytes.
                            const uint8_t glitch[4] = {ROM_STX, ROM_SYNC_ANSWER, 0xF0, 0x00};
                            line_->send(glitch);
                        }
                    }
                    // Leaving ROM_WAIT is what stops the window timer from starting the boot
                    // loader.
                    mode_ = Mode::ROM_SYNCED;
                    last_sync_answer_ns_ = now;
                    std::vector<uint8_t> p = {0x01};
                    p.insert(p.end(), options_.chip_id.begin(), options_.chip_id.end());
                    rom_send(ROM_SYNC_ANSWER, p);
                }
                // Sync bytes are swallowed only before programming. In ROM_ISP the same value may
                // be frame data, so it goes on to the parser.
                continue;
            }
            if (mode_ == Mode::ROM_WAIT) continue;
        }
        // The preamble that opens programming: 16 bytes 0x7C in a row, outside a frame.
        if (rx_.empty() && b == ROM_PREAMBLE_BYTE) {
            // The sixteenth byte in a row triggers the answer and restarts the count, so 32 of
            // them give two answers. This also works in ROM_ISP, between frames.
            if (++preamble_run_ >= ROM_PREAMBLE_LEN) {
                preamble_run_ = 0;
                if (mode_ != Mode::ROM_ISP) note("rom isp");
                mode_ = Mode::ROM_ISP;
                uint8_t zero = 0;
                rom_send(ROM_PREAMBLE_ANSWER, std::span<const uint8_t>(&zero, 1));
            }
            continue;
        }
        // Another byte breaks the run. A 0x7C inside a frame lands here too, because rx_ is not
        // empty then, and is kept as data.
        preamble_run_ = 0;
        if (mode_ != Mode::ROM_ISP) continue; // frames only after the preamble
        if (rx_.empty() && b != ROM_STX) continue;
        rx_.push_back(b);
        rom_parse();
    }
}

// Called after each byte, so at most one frame can be complete and clearing rx_ loses nothing that
// follows it.
void Zk8810Board::rom_parse() {
    if (rx_.size() < 4) return;
    // Little-endian payload length. The frame is 4 header bytes, n of payload and 2 of CRC, so a
    // one-byte payload makes 7 bytes.
    size_t n = get_le16(&rx_[2]);
    if (n > ROM_MAX_PAYLOAD) { // no command is that long: resynchronise on the next 0x02
        note("rom: bad length " + std::to_string(n));
        // Dropping at least one byte each time is what makes the recursion end.
        rx_.erase(rx_.begin());
        auto next = std::find(rx_.begin(), rx_.end(), ROM_STX);
        rx_.erase(rx_.begin(), next);
        return rom_parse();
    }
    if (rx_.size() < n + 6) return;
    std::vector<uint8_t> frame(rx_.begin(), rx_.begin() + long(n + 6));
    rx_.clear();
    uint16_t crc = crc16_ccitt(std::span<const uint8_t>(frame.data(), n + 4), 0xFFFF);
    // A damaged frame is answered but not counted, so fault numbers refer to valid frames only.
    if (crc != get_le16(&frame[n + 4])) {
        note("rom: crc error");
        uint8_t status = ROM_ERR_CRC;
        rom_send(ROM_RESULT, std::span<const uint8_t>(&status, 1));
        return;
    }
    uint32_t no = faults_.next_frame("rom");
    // Both faults concern the reply alone: the command is still carried out.
    rom_frame_lost_ = faults_.take("rom", FaultKind::LOST).has_value();
    rom_frame_badcrc_ = faults_.take("rom", FaultKind::BADCRC).has_value();
    note("rom frame " + std::to_string(no) + " command " + hex(frame[1]) + " length " + std::to_string(n));
    rom_frame(frame[1], std::span<const uint8_t>(frame.data() + 4, n));
}

void Zk8810Board::rom_frame(uint8_t command, std::span<const uint8_t> payload) {
    uint8_t status;
    // This fault replaces the command: nothing is executed, the programming state stays as it was,
    // and the host may send the same frame again.
    if (auto f = faults_.take("rom", FaultKind::FAIL)) {
        status = uint8_t(f->arg);
    } else {
        switch (command) {
        case ROM_HEAD:
            status = rom_head(payload);
            break;
        case ROM_ERASE:
            status = rom_erase(payload);
            break;
        case ROM_WRITE:
            status = rom_write(payload);
            break;
        default:
            status = ROM_ERR_COMMAND;
            break;
        }
    }
    if (status != ROM_OK) note("rom: refused with " + hex(status));
    // The work has been done by now. Repeating a successful erase or write gets ROM_ERR_ORDER,
    // because isp_ or written_ has moved on; repeating a head is accepted.
    if (rom_frame_lost_) return note("rom: reply lost");
    rom_send(ROM_RESULT, std::span<const uint8_t>(&status, 1), rom_frame_badcrc_);
}

// Checks all fields before storing any, so a refused head leaves the previous state intact. An
// accepted one restarts the sequence from any stage.
uint8_t Zk8810Board::rom_head(std::span<const uint8_t> p) {
    if (p.size() != HEAD_SIZE) return ROM_ERR_FIELD;
    // Covers bytes 4 to 87, all but the magic and the CRC itself. The inversion gives the final
    // CRC-32 value from the raw register.
    uint32_t crc = ~crc32_register(p.subspan(4, 84));
    bool zeros = std::all_of(p.begin() + 56, p.begin() + 88, [](uint8_t b) { return b == 0; });
    uint32_t address = get_le32(&p[8]), size = get_le32(&p[12]);
    if (get_le32(&p[0]) != HEAD_MAGIC || get_le32(&p[4]) != 0 || get_le32(&p[16]) != 0 ||
        get_le32(&p[20]) != 2 || !zeros || crc != get_le32(&p[88]))
        return ROM_ERR_FIELD;
    if (size == 0 || address % SECTOR != 0 || !flash_.contains(address, size)) return ROM_ERR_FIELD;
    head_address_ = address;
    head_size_ = size;
    written_ = 0;
    memcpy(head_sha_, &p[24], 32);
    isp_ = Isp::HEAD;
    note("rom head address " + hex(address) + " size " + std::to_string(size));
    return ROM_OK;
}

uint8_t Zk8810Board::rom_erase(std::span<const uint8_t> p) {
    if (isp_ != Isp::HEAD) return ROM_ERR_ORDER;
    if (p.size() != 12) return ROM_ERR_FIELD;
    // For a 10000-byte loader the count must be 10000 / 4096 + 2 = 4 sectors. The start is 0
    // because the erase is counted from the head's address, and the two extra sectors must lie
    // within flash as well.
    uint32_t start = get_le32(&p[0]), sectors = get_le32(&p[4]), sector = get_le32(&p[8]);
    // The count is fixed: the loader's whole sectors and two more.
    if (start != 0 || sector != SECTOR || sectors != head_size_ / SECTOR + 2 ||
        !flash_.contains(head_address_, sectors * SECTOR))
        return ROM_ERR_FIELD;
    flash_.erase(head_address_, sectors * SECTOR);
    isp_ = Isp::ERASED;
    note("rom erase " + std::to_string(sectors) + " sectors");
    return ROM_OK;
}

uint8_t Zk8810Board::rom_write(std::span<const uint8_t> p) {
    if (isp_ != Isp::ERASED) return ROM_ERR_ORDER;
    // Four address bytes and at least one byte of data.
    if (p.size() < 5) return ROM_ERR_FIELD;
    uint32_t address = get_le32(&p[0]);
    auto data = p.subspan(4);
    // Writes must follow each other without gaps: after 4096 bytes at 01000000 the next address is
    // 01001000. Data beyond the size in the head is refused too.
    if (address != head_address_ + written_ || data.size() > head_size_ - written_) return ROM_ERR_ORDER;
    if (!flash_.program(address, data)) return ROM_ERR_FLASH;
    written_ += uint32_t(data.size());
    if (written_ < head_size_) return ROM_OK;
    uint8_t sha[32];
    // The digest is taken from flash, not from the received data, so it covers what was really
    // stored.
    sha256(flash_.read(head_address_, head_size_), sha);
    // Set before the comparison: after a mismatch, too, the host must begin again with a head.
    isp_ = Isp::DONE;
    if (memcmp(sha, head_sha_, 32) != 0) {
        note("rom: boot loader digest differs from the head");
        return ROM_ERR_VERIFY;
    }
    flash_.sync();
    note("rom: boot loader written");
    return ROM_OK;
}

void Zk8810Board::rom_send(uint8_t command, std::span<const uint8_t> payload, bool bad_crc) {
    std::vector<uint8_t> f = {ROM_STX, command};
    put_le16(f, uint16_t(payload.size()));
    f.insert(f.end(), payload.begin(), payload.end());
    uint16_t crc = crc16_ccitt(f, 0xFFFF);
    // XOR with a nonzero constant guarantees a CRC that differs from the right one.
    put_le16(f, bad_crc ? uint16_t(crc ^ 0x5A5A) : crc);
    line_->send(f);
}

// ---- Boot loader -----------------------------------------------------------

void Zk8810Board::bl_parse() {
    std::vector<uint8_t> body;
    // One delivery may hold several frames, so this runs until none is left. The limit allows for
    // every byte being escaped into two, plus the two flags: 2 * 32777 + 2 = 65556.
    for (Unstuffed got; (got = next_frame(rx_, BL_STUFFING, 2 * BL_MAX_BODY + 2, body)) != Unstuffed::NONE;) {
        // A type byte and the CRC are the minimum, which is why bl_frame() can read f[0] without a
        // test.
        if (got == Unstuffed::BAD || body.size() < 3 || body.size() > BL_MAX_BODY) {
            note("bl: bad frame dropped");
            continue;
        }
        uint16_t crc = crc16_ccitt(std::span<const uint8_t>(body.data(), body.size() - 2), 0x1D0F);
        // Unlike the ROM, the loader does not answer a damaged frame, so the host has to notice
        // the silence.
        if (crc != get_le16(&body[body.size() - 2])) {
            note("bl: crc error, frame dropped");
            continue;
        }
        bl_frame(std::span<const uint8_t>(body.data(), body.size() - 2));
    }
}

void Zk8810Board::bl_frame(std::span<const uint8_t> f) {
    uint32_t no = faults_.next_frame("bl");
    reply_lost_ = faults_.take("bl", FaultKind::LOST).has_value();
    reply_badcrc_ = faults_.take("bl", FaultKind::BADCRC).has_value();
    note("bl frame " + std::to_string(no) + " type " + std::to_string(f[0]) + " length " +
         std::to_string(f.size()));
    // Remembers for one frame whether the request before this one was an accepted block end. Any
    // frame in between, even an unknown one, ends the chance to repeat it.
    prev_block_end_ = last_was_block_end_;
    last_was_block_end_ = false;
    switch (f[0]) {
    case BL_START:
        bl_start(f);
        break;
    case BL_DATA:
        bl_data(f);
        break;
    case BL_BLOCK_END:
        bl_block_end(f);
        break;
    default:
        note("bl: unknown request ignored");
        break;
    }
}

void Zk8810Board::bl_start(std::span<const uint8_t> f) {
    if (f.size() != 13) return bl_reply(BL_START, BL_ERR_FIELD);
    uint32_t address = get_le32(&f[1]), size = get_le32(&f[5]), crc = get_le32(&f[9]);
    if (address % SECTOR != 0 || !flash_.contains(address, size)) {
        note("bl: start outside flash " + hex(address) + " " + std::to_string(size));
        return bl_reply(BL_START, BL_ERR_FIELD);
    }
    // Replaces an image in progress. The CRC register starts at all ones, with nothing done yet.
    image_ = {true, address, size, crc, 0, 0xFFFFFFFF, false, 0};
    images_.push_back({address, size, line_->now_ns(), 0, 0});
    clear_block();
    note("bl start address " + hex(address) + " size " + std::to_string(size));
    bl_reply(BL_START, BL_OK);
    // No block will follow an empty image, so its result is due at once. The register is compared
    // without a final inversion, so the expected CRC is then FFFFFFFF.
    if (size == 0) bl_finish();
}

void Zk8810Board::bl_data(std::span<const uint8_t> f) {
    if (f.size() < 7 || f.size() != 7 + size_t(get_le16(&f[5]))) return bl_reply(BL_DATA, BL_ERR_FIELD);
    if (!image_.active || image_.finished) return bl_reply(BL_DATA, BL_ERR_ORDER);
    // Counts within the block as transferred, compressed or raw, not within the image.
    uint32_t offset = get_le32(&f[1]);
    size_t n = get_le16(&f[5]);
    if (n == 0 || n > BL_CHUNK || offset + n > BL_BLOCK) return bl_reply(BL_DATA, BL_ERR_FIELD);
    // The chunk just received is discarded. An offset inside the block cuts the block back to it,
    // so the host can continue from there; one beyond its end leaves the block alone.
    if (auto fault = faults_.take("bl", FaultKind::RESEND)) {
        if (fault->arg <= block_.size()) {
            block_.resize(fault->arg);
            block_closed_ = false;
        }
        std::vector<uint8_t> at;
        put_le32(at, fault->arg);
        note("bl: asks resend from " + std::to_string(fault->arg));
        return bl_reply(BL_DATA, BL_RESEND, at);
    }
    // This also settles a lost reply: if the chunk at 0 is repeated while 32768 bytes are held,
    // the answer 32768 tells the host to go on from there.
    if (offset != block_.size()) { // out of step: say where the block stands
        std::vector<uint8_t> at;
        put_le32(at, uint32_t(block_.size()));
        note("bl: offset " + std::to_string(offset) + " while at " + std::to_string(block_.size()));
        return bl_reply(BL_DATA, BL_RESEND, at);
    }
    if (block_closed_) { // chunks are 32 KiB but the last of a block
        note("bl: chunk after a short one at " + std::to_string(offset));
        return bl_reply(BL_DATA, BL_ERR_FIELD);
    }
    block_.insert(block_.end(), f.begin() + 7, f.end());
    // A chunk of less than 32 KiB closes the block, and further data is refused until the block is
    // cleared or cut back.
    block_closed_ = n < BL_CHUNK;
    bl_reply(BL_DATA, BL_OK);
}

void Zk8810Board::bl_block_end(std::span<const uint8_t> f) {
    if (f.size() < 2 || f.size() != 2 + size_t(f[1])) return bl_reply(BL_BLOCK_END, BL_ERR_FIELD);
    if (!image_.active) return bl_reply(BL_BLOCK_END, BL_ERR_ORDER);
    if (block_.empty() && prev_block_end_) { // our answer to the last one was lost: it stands
        last_was_block_end_ = true;
        bl_reply(BL_BLOCK_END, BL_OK);
        // The final result may have been lost as well, so it is scheduled again; bl_finish() does
        // not judge the image twice.
        if (image_.finished) bl_finish();
        return;
    }
    if (image_.finished || block_.empty()) return bl_reply(BL_BLOCK_END, BL_ERR_ORDER);
    auto props = f.subspan(2);
    // Properties of all zeros mark a raw block. An empty list passes this test too, but fails the
    // size check below.
    bool raw = std::all_of(props.begin(), props.end(), [](uint8_t b) { return b == 0; });
    if (props.size() != sizeof LZMA_PROPS || (!raw && !std::equal(props.begin(), props.end(), LZMA_PROPS))) {
        note("bl: properties not the loader's");
        return bl_reply(BL_BLOCK_END, BL_ERR_PROPS); // the block stands: a right block end may follow
    }
    // The block is kept, so the host only needs to repeat the block end.
    if (faults_.take("bl", FaultKind::BUSY)) {
        note("bl: busy");
        return bl_reply(BL_BLOCK_END, BL_BUSY);
    }
    // Each block but the last yields 64 KiB: an image of 100000 bytes comes as 65536 and then
    // 34464.
    size_t expect = std::min<size_t>(BL_BLOCK, image_.size - image_.done);
    std::vector<uint8_t> out;
    if (raw) {
        if (block_.size() != expect) {
            note("bl: raw block of " + std::to_string(block_.size()) + " bytes, expected " +
                 std::to_string(expect));
            clear_block();
            return bl_reply(BL_BLOCK_END, BL_ERR_LENGTH);
        }
        if (compresses_into_block(block_)) {
            note("bl: raw block that would have fitted compressed");
            clear_block();
            return bl_reply(BL_BLOCK_END, BL_ERR_RAW);
        }
        out = block_;
    } else if (!lzma_decode_block(block_, out, expect)) {
        note("bl: lzma decode failed (" + std::to_string(block_.size()) + " bytes for " +
             std::to_string(expect) + ")");
        clear_block();
        return bl_reply(BL_BLOCK_END, BL_ERR_DECODE);
    }
    // From here on the data lives in out. If programming fails, done has not advanced and the host
    // must send the block's chunks again.
    clear_block();
    uint32_t at = image_.address + image_.done;
    uint32_t erase_from = at / SECTOR * SECTOR;
    // Rounds up to whole sectors: 34464 bytes erase 9 sectors, or 36864 bytes, so whatever lay
    // behind the image in its last sector is lost.
    uint32_t erase_to = (at + uint32_t(out.size()) + SECTOR - 1) / SECTOR * SECTOR;
    flash_.erase(erase_from, std::min(erase_to, FLASH_BASE + FLASH_SIZE) - erase_from);
    if (!flash_.program(at, out)) return bl_reply(BL_BLOCK_END, BL_ERR_FLASH);
    // The CRC runs on from block to block over the decoded data.
    image_.reg = crc32_register(out, image_.reg);
    image_.done += uint32_t(out.size());
    note("bl block written at " + hex(at) + ", " + std::to_string(out.size()) + " bytes");
    last_was_block_end_ = true;
    bl_reply(BL_BLOCK_END, BL_OK);
    // The last block gets its own OK first; the verdict on the whole image follows as a separate
    // BL_RESULT frame.
    if (image_.done == image_.size) bl_finish();
}

void Zk8810Board::bl_finish() {
    if (!image_.finished) {
        image_.finished = true;
        // BL_ERR_CRC has the same value as BL_ERR_ORDER. The frame type tells them apart, as this
        // status goes out in BL_RESULT.
        image_.result = image_.reg == image_.crc ? BL_OK : BL_ERR_CRC;
        // Overrides the verdict only; the data written to flash stays.
        if (auto fault = faults_.take("bl", FaultKind::FAIL)) image_.result = uint8_t(fault->arg);
        flash_.sync();
        images_.back().end_ns = line_->now_ns();
        images_.back().result = image_.result;
        note("bl image done, result " + std::to_string(image_.result));
    }
    uint32_t epoch = epoch_;
    // Sent through bl_send(), so the lost and bad-CRC faults of the last request do not apply to
    // the result.
    line_->after(LOADER_VERIFY_NS, [this, epoch] {
        if (epoch != epoch_ || mode_ != Mode::LOADER) return;
        bl_send(BL_RESULT, image_.result);
    });
}

// The two belong together: a closed flag left on an empty block would refuse its first chunk.
void Zk8810Board::clear_block() {
    block_.clear();
    block_closed_ = false;
}

// Applies the faults that bl_frame() drew for the current request, so handlers need not know about
// them.
void Zk8810Board::bl_reply(uint8_t type, uint8_t status, std::span<const uint8_t> data) {
    if (reply_lost_) return note("bl: reply lost");
    bl_send(type, status, data, reply_badcrc_);
}

void Zk8810Board::bl_send(uint8_t type, uint8_t status, std::span<const uint8_t> data, bool bad_crc) {
    std::vector<uint8_t> body = {type, status, uint8_t(data.size())};
    body.insert(body.end(), data.begin(), data.end());
    bl_send_body(std::move(body), bad_crc);
}

void Zk8810Board::bl_send_body(std::vector<uint8_t> body, bool bad_crc) {
    // The CRC is computed over the plain body and appended before stuffing, so its own bytes are
    // escaped when they match a flag or escape.
    uint16_t crc = crc16_ccitt(body, 0x1D0F);
    put_le16(body, bad_crc ? uint16_t(crc ^ 0xA5A5) : crc);
    line_->send(stuff(body, BL_STUFFING));
}

} // namespace vx::boards
