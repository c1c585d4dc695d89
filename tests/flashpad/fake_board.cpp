/*
 * Plays a chip behind a network serial port, so that the flashing tool can be run against it over
 * loopback TCP. One thread accepts a single client, strips the telnet layer and hands data bytes
 * to the ROM stage or the boot loader stage, whichever is active. The client's DTR and RTS
 * commands drive the reset that moves from the first to the second. Answers gather in one buffer
 * and are sent after each received batch. What the board was told is recorded in members without a
 * lock, so join() must come before they are read.
 */
#include "fake_board.h"

#include <LzmaDec.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "flashpad.h"

namespace {
// Allocator callbacks in the form the LZMA decoder asks for. The first argument is its context
// pointer, which malloc and free don't need.
void *SzAlloc(void *, size_t n) {
    return malloc(n);
}
void SzFree(void *, void *p) {
    free(p);
}
ISzAlloc g_alloc = {SzAlloc, SzFree};

// Telnet command bytes: IAC introduces a command, SB and SE enclose a subnegotiation.
enum : uint8_t { IAC = 255, SB = 250, SE = 240 };
} // namespace

// Binds and listens before the thread starts, so a client can connect as soon as the constructor
// returns.
FakeBoard::FakeBoard(FakeBoardFaults faults) : faults_(faults) {
    for (int i = 0; i < 16; i++)
        chip_id[i] = uint8_t(0xA0 + i);
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(l, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    listen(l, 1);
    // The port was left at 0, so the system picked a free one. getsockname tells which.
    socklen_t len = sizeof(a);
    getsockname(l, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, l] { Serve(l); });
}

FakeBoard::~FakeBoard() {
    join();
}

// stop_ ends just the wait for a connection. Once a client is connected, this blocks until that
// client closes its end. The joinable check lets the destructor call it again after a test already
// has.
void FakeBoard::join() {
    stop_ = true; // a client that never came is not waited for
    if (thread_.joinable()) thread_.join();
}

void FakeBoard::Serve(int listener) {
    // Polls in 20 ms slices so that stop_ is noticed quickly, and gives up by itself after about
    // 20 seconds.
    for (int waited = 0;; waited += 20) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 20) == 1) break;
        if (stop_ || waited > 20000) {
            close(listener);
            return;
        }
    }
    int fd = accept(listener, nullptr, nullptr);
    // One client is served per board, so the listener can go at once.
    close(listener);
    if (fd < 0) return;

    // Telnet state
    enum { DATA, GOT_IAC, VERB, IN_SB, SB_IAC } tn = DATA;
    std::vector<uint8_t> sb;
    bool dtr = false, rts = false, held = false;
    // Board state
    enum { ROM_WAIT, ROM_ISP, LOADER } mode = ROM_WAIT;
    // synced is never cleared: it records that the ROM stage was reached, which decides what a
    // later reset starts.
    bool synced = false, preamble_acked = false;
    std::vector<uint8_t> rom_rx, bl_rx;
    uint32_t cur_addr = 0;
    std::vector<uint8_t> block;
    bool first_chunk = true;
    int busy_left = faults_.busy_block_ends;
    uint32_t bad_crc_left = faults_.bad_crc_frames;
    uint32_t crc_table[256] = {};
    CRC32_CreateTable(crc_table);

    // Answers to one batch of input leave together, so that a reply never
    // trails its companion frames by more than the tool's quiet gap.
    std::vector<uint8_t> out;
    // A data byte of 255 is doubled, or the client's telnet layer would take it for a command.
    auto send_data = [&](const uint8_t *d, size_t n) {
        for (size_t i = 0; i < n; i++) {
            out.push_back(d[i]);
            if (d[i] == IAC) out.push_back(IAC);
        }
    };
    // Builds a ROM frame: 0x02, command, 16-bit length with the low byte first, payload, then a
    // CRC over everything before it. A payload of {0x28} makes 4 + 1 + 2 = 7 bytes.
    auto rom_frame = [&](uint8_t cmd, const std::vector<uint8_t> &payload) {
        std::vector<uint8_t> f = {0x02, cmd, uint8_t(payload.size()), uint8_t(payload.size() >> 8)};
        f.insert(f.end(), payload.begin(), payload.end());
        uint16_t crc = CRC16_Cal(f.data(), f.size(), kCRC16_BootROM);
        f.push_back(uint8_t(crc));
        f.push_back(uint8_t(crc >> 8));
        send_data(f.data(), f.size());
    };
    // The CRC is added before packing, so its bytes are escaped like the rest. break_crc flips
    // some of its bits, which makes it wrong for certain.
    auto bl_frame = [&](std::vector<uint8_t> body, bool break_crc = false) {
        uint16_t crc = CRC16_Cal(body.data(), body.size(), kCRC16_BootLoader);
        if (break_crc) crc ^= 0x5555;
        body.push_back(uint8_t(crc));
        body.push_back(uint8_t(crc >> 8));
        std::vector<uint8_t> packed(2 * body.size() + 2);
        packed.resize(Frame_Pack(kFrameBootLoader, body.data(), uint32_t(body.size()), packed.data()));
        send_data(packed.data(), packed.size());
    };
    auto announce = [&] { bl_frame({0x00, 0x00, 0x00}); };

    // Both lines on hold the chip in reset, and both must be off to release it. With one on and
    // one off the state stays as it was, so changing the lines one after the other gives a single
    // event.
    auto on_lines = [&] {
        bool assert_now = dtr && rts; // polarity 0
        if (assert_now && !held) {
            held = true;
            events.push_back("held");
        } else if (held && !dtr && !rts) {
            held = false;
            events.push_back("released");
            // Before the first sync a release leaves the board waiting in the ROM stage.
            if (synced) {
                mode = LOADER; // a reset after the ROM stage starts the boot loader
                announce();
            }
        }
    };

    // Records a ROM command whose CRC was right and answers it. A 0x21 payload is a 4-byte address
    // and then data, so 260 bytes add 256 to loader. Commands without a branch here get the same
    // 0x80 answer.
    auto on_rom_frame = [&](uint8_t cmd, const std::vector<uint8_t> &payload) {
        if (cmd == 0x20) {
            head = payload;
            events.push_back("head");
            // This fault puts a 0x82 frame and a loose zero byte ahead of the real answer, which
            // the tool has to skip.
            if (faults_.late_rom_answers) {
                rom_frame(0x82, {0x00});
                const uint8_t stray = 0x00;
                send_data(&stray, 1);
            }
        }
        if (cmd == 0x22) erase = payload;
        if (cmd == 0x21 && payload.size() >= 4) {
            write_addrs.push_back(Get_U32LE(payload.data()));
            write_lens.push_back(uint32_t(payload.size() - 4));
            loader.insert(loader.end(), payload.begin() + 4, payload.end());
        }
        rom_frame(0x80, {0x28});
    };

    auto on_rom_byte = [&](uint8_t b) {
        if (mode == ROM_WAIT) {
            // The sync byte is answered once. Under reset it is ignored unless the fault asks
            // otherwise.
            if (b == 0xF8 && (!held || faults_.sync_while_held) && !synced) {
                synced = true;
                events.push_back("sync");
                mode = ROM_ISP;
                // The chip id sits at offsets 1 to 16 of a 20-byte payload, the rest being zero.
                std::vector<uint8_t> id(20, 0);
                memcpy(id.data() + 1, chip_id, 16);
                rom_frame(0x81, id);
            }
            return;
        }
        rom_rx.push_back(b);
        // Preamble bytes until the first frame
        while (!rom_rx.empty() && rom_rx[0] != 0x02) {
            // Bytes before a 0x02 are thrown away, and the first 0x7C among them gets the one
            // acknowledgement. The loop also runs between frames, so it finds the next start after
            // noise.
            if (rom_rx[0] == 0x7C && !preamble_acked) {
                preamble_acked = true;
                rom_frame(0x82, {0x00});
            }
            rom_rx.erase(rom_rx.begin());
        }
        if (rom_rx.size() >= 4) {
            uint32_t n = Get_U16LE(&rom_rx[2]);
            // A frame is 4 header bytes, n of payload and 2 of CRC: n = 5 needs 11. Bytes arrive
            // here one by one, so one call completes at most one frame.
            if (rom_rx.size() >= n + 6) {
                uint16_t crc = CRC16_Cal(rom_rx.data(), 4 + n, kCRC16_BootROM);
                // A frame with a wrong CRC is removed without an answer, leaving the tool to time
                // out.
                if (crc == Get_U16LE(&rom_rx[4 + n])) {
                    on_rom_frame(rom_rx[1], std::vector<uint8_t>(rom_rx.begin() + 4, rom_rx.begin() + 4 + n));
                }
                rom_rx.erase(rom_rx.begin(), rom_rx.begin() + 6 + n);
            }
        }
    };

    // Handles one unpacked boot loader message: 1 starts an image, 2 brings a chunk of the current
    // block, 5 ends the block. The last two bytes are the CRC. A body that is too short or fails
    // it gets no answer.
    auto on_bl_body = [&](const std::vector<uint8_t> &b) {
        if (b.size() < 3) return;
        uint16_t crc = CRC16_Cal(b.data(), b.size() - 2, kCRC16_BootLoader);
        if (crc != Get_U16LE(&b[b.size() - 2])) return;
        switch (b[0]) {
        case 1: {
            cur_addr = Get_U32LE(&b[1]);
            // Images are keyed by their address, and later chunks go to whichever start came last.
            Image &img = images[cur_addr];
            img.size = Get_U32LE(&b[5]);
            img.crc = Get_U32LE(&b[9]);
            block.clear();
            if (faults_.text_before_start) bl_frame({0xFF, 'h', 'e', 'l', 'l', 'o'});
            bl_frame({1, 0, 0});
            // An empty image has no block end to trigger the result, so it is sent right away.
            if (img.size == 0) bl_frame({0x81, faults_.result_status, 0});
            break;
        }
        case 2: {
            // 9 is the type, a 4-byte offset, a 2-byte length and the 2-byte CRC. The data starts
            // at 7.
            if (b.size() < 9) return;
            uint32_t off = Get_U32LE(&b[1]);
            uint32_t n = Get_U16LE(&b[5]);
            if (b.size() < 9 + n) return;
            Image &img = images[cur_addr];
            // first_chunk is cleared for the whole connection, so resend_first_chunk refuses one
            // chunk in all, not one per image. A refused chunk is neither stored nor recorded.
            if ((first_chunk && faults_.resend_first_chunk) || faults_.resend_always) {
                first_chunk = false;
                if (faults_.short_resend) {
                    bl_frame({2, 4, 0});
                } else {
                    // The third byte counts the four offset bytes that follow. An offset of 4096
                    // gives 2, 4, 4, 0x00, 0x10, 0, 0. The short form above leaves the offset out.
                    std::vector<uint8_t> r = {2, 4, 4, 0, 0, 0, 0};
                    Put_U32LE(&r[3], faults_.resend_offset);
                    bl_frame(r);
                }
                break;
            }
            first_chunk = false;
            img.chunk_offsets.push_back(off);
            img.chunk_lengths.push_back(n);
            // The block grows to the furthest chunk end, so chunks may come in any order and a
            // repeated one overwrites itself.
            if (block.size() < off + n) block.resize(off + n);
            memcpy(block.data() + off, &b[7], n);
            // The chunk is stored even when its answer is spoilt. A repeat then leaves the data
            // unchanged but is listed a second time. The test before the decrement keeps the
            // unsigned count from wrapping.
            bl_frame({2, 0, 0}, bad_crc_left > 0 && bad_crc_left-- > 0);
            break;
        }
        case 5: {
            // A busy answer keeps the block, so that the same block end can be sent again.
            if (busy_left > 0) {
                busy_left--;
                bl_frame({5, 7, 0});
                break;
            }
            Image &img = images[cur_addr];
            std::vector<uint8_t> props(b.begin() + 2, b.begin() + 2 + b[1]);
            img.props.push_back(props);
            // A block expands to at most 65536 bytes and the last one to what is left: an image of
            // 70000 gives 65536, then 4464.
            uint32_t raw = std::min<uint32_t>(65536, img.size - uint32_t(img.data.size()));
            // Five zero property bytes mark a block that is stored uncompressed.
            if (props == std::vector<uint8_t>(5, 0)) {
                img.data.insert(img.data.end(), block.begin(),
                                block.begin() + std::min<size_t>(raw, block.size()));
            } else {
                std::vector<uint8_t> out(raw);
                // Both lengths go in as limits and come back as the bytes produced and used, so
                // out is cut to what was really decoded.
                SizeT out_len = raw, in_len = block.size();
                ELzmaStatus st;
                LzmaDecode(out.data(), &out_len, block.data(), &in_len, props.data(), unsigned(props.size()),
                           LZMA_FINISH_END, &st, &g_alloc);
                out.resize(out_len);
                img.data.insert(img.data.end(), out.begin(), out.end());
            }
            block.clear();
            bl_frame({5, 0, 0});
            if (img.data.size() >= img.size) {
                // The announced CRC is compared with the raw register, without a final inversion.
                // A mismatch reports 0x33 in place of the configured status.
                uint32_t crc = CRC32_Update(crc_table, 0xFFFFFFFFu, img.data.data(), img.data.size());
                uint8_t status = crc == img.crc ? faults_.result_status : 0x33;
                bl_frame({0x81, status, 0});
                announce();
            }
            break;
        }
        default:
            break;
        }
    };

    auto on_bl_byte = [&](uint8_t c) {
        bl_rx.push_back(c);
        if (c != 0x7E) return;
        // A flag may open or close a frame. It closes one if bytes were collected since an opening
        // flag. Otherwise it becomes the new opening flag, which drops noise and copes with two
        // flags in a row.
        if (bl_rx.size() >= 3 && bl_rx[0] == 0x7E) {
            std::vector<uint8_t> body(bl_rx.size());
            uint32_t n =
                Frame_Unpack(kFrameBootLoader, bl_rx.data() + 1, uint32_t(bl_rx.size() - 2), body.data());
            body.resize(n);
            on_bl_body(body);
            bl_rx.clear();
        } else {
            bl_rx.assign(1, 0x7E);
        }
    };

    // Asked for transmitter-empty notices, the board sends one after each batch
    // of data it has taken in: it has no line to cross.
    bool notify_temt = false, got_data = false;
    auto on_data = [&](uint8_t c) {
        got_data = true;
        // The stage is looked up for each byte, so a reset in the middle of a batch takes effect
        // at the right place.
        if (mode == LOADER)
            on_bl_byte(c);
        else
            on_rom_byte(c);
    };

    // Option 44 is the telnet serial port option of RFC 2217. Anything else is ignored.
    auto on_sb = [&] {
        if (sb.size() < 2 || sb[0] != 44) return;
        // Bit 0x40 of the line state mask asks for notices that the transmitter is empty.
        if (sb[1] == 10 && sb.size() >= 3) notify_temt = (sb[2] & 0x40) != 0;
        if (sb[1] == 1 && sb.size() >= 6) {
            // The rate comes high byte first: 00 01 C2 00 is 115200. The answer repeats it under
            // the command number plus 100.
            bauds.push_back(uint32_t(sb[2]) << 24 | uint32_t(sb[3]) << 16 | uint32_t(sb[4]) << 8 | sb[5]);
            out.insert(out.end(), {IAC, SB, 44, 101, sb[2], sb[3], sb[4], sb[5], IAC, SE});
        }
        // Control values 8 and 9 switch DTR on and off, 11 and 12 do so for RTS. Others change no
        // line and return before on_lines.
        if (sb[1] == 5 && sb.size() >= 3) {
            switch (sb[2]) {
            case 8:
                dtr = true;
                break;
            case 9:
                dtr = false;
                break;
            case 11:
                rts = true;
                break;
            case 12:
                rts = false;
                break;
            default:
                return;
            }
            on_lines();
        }
    };

    uint8_t buf[65536];
    for (;;) {
        // The telnet state lives outside this loop, so a command split between two reads is still
        // understood.
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; i++) {
            uint8_t c = buf[i];
            switch (tn) {
            case DATA:
                if (c == IAC)
                    tn = GOT_IAC;
                else
                    on_data(c);
                break;
            case GOT_IAC:
                if (c == IAC) {
                    on_data(c);
                    tn = DATA;
                } else if (c == SB) {
                    sb.clear();
                    tn = IN_SB;
                } else if (c >= 251) {
                    // WILL, WONT, DO and DONT carry one option byte, which VERB swallows.
                    // Negotiation gets no reply.
                    tn = VERB;
                } else {
                    tn = DATA;
                }
                break;
            case VERB:
                tn = DATA;
                break;
            case IN_SB:
                if (c == IAC)
                    tn = SB_IAC;
                else
                    sb.push_back(c);
                break;
            case SB_IAC:
                if (c == SE) {
                    on_sb();
                    tn = DATA;
                } else {
                    // A doubled 255 inside a subnegotiation stands for one data byte.
                    sb.push_back(c);
                    tn = IN_SB;
                }
                break;
            }
        }
        // The notice goes in front of the answers, as the data was taken in before they were made.
        if (got_data && notify_temt) out.insert(out.begin(), {IAC, SB, 44, 106, 0x40, IAC, SE});
        got_data = false;
        if (!out.empty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a signal
            // that would end the test program.
            send(fd, out.data(), out.size(), MSG_NOSIGNAL);
            out.clear();
        }
    }
    close(fd);
}
