// esp32_download against an in-process chip: a ROM loader that answers with
// 4 status bytes, becomes a stub (2 status bytes) once the stub record's code
// is started, keeps a flash array and computes flash MD5s. Time is a counter
// that moves on every look and every sleep, so nothing waits on the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "esp32_download.h"
#include "os.h"
#include "test_keys_tools.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

uint32_t Le32(const uint8_t *p) {
    return Get_U32LE(p);
}

// Data takes one path here: the port operations pass host bytes to Write, which cuts them into
// frames for Request, and Request queues its answers in `out` through Respond. The fields at the
// top steer the answers and the middle ones record what arrived. Assigning a new FakeChip resets
// all of it in place, so g_chip stays valid.
struct FakeChip {
    // Behaviour.
    bool present = true;
    uint32_t flash_id = 0x00164020;          // capacity byte 0x16
    // Keyed by packet sequence, not by address. Sequences start again with each image, so a test
    // that uses this flashes a single image to know which packet loses its answers.
    std::map<uint32_t, int> drop_flash_data; // sequence -> replies to drop
    bool corrupt_md5 = false;
    Bytes flash_end_status = {0, 0}; // the stub's two status bytes for FLASH_END; empty: no answer
    bool stray_flag = false;         // a stray 0xC0 and two bytes ahead of the first SYNC answer

    // What it saw.
    std::vector<std::string> lines; // "DTR1", "RTS0", ...
    std::vector<uint8_t> commands;
    std::vector<uint32_t> bauds;
    std::vector<uint32_t> mem_begin_addresses;
    std::vector<std::vector<uint32_t>> mem_begins; // size, blocks, block size, address
    std::vector<Bytes> mem_data;                   // payloads, in order
    uint32_t mem_end_entry = 0;
    // The address is where the packet landed in flash, base plus sequence times packet size, not
    // the start of its image.
    struct Packet {
        uint32_t address, sequence;
        Bytes data;
    };
    std::vector<Packet> packets;
    std::vector<std::pair<uint32_t, uint32_t>> md5_requests;
    // 4 MiB, starting as erased flash. FLASH_BEGIN leaves the array as it is; its contents change
    // in FLASH_DATA.
    Bytes flash = Bytes(0x400000, 0xFF);

    // Wire state.
    Bytes frame;
    bool in_frame = false;
    // Bytes waiting for the host: OpStatus reports the count, OpStartRead takes from the front and
    // OpPurge empties it.
    std::deque<uint8_t> out;
    // Set by MEM_END and not cleared by any line change, so a test that runs the command twice
    // assigns a fresh FakeChip in between.
    bool stub = false;
    uint32_t flash_address = 0, flash_packet = 0;

    void Send(const Bytes &body) {
        // In the worst case SLIP turns each body byte into two and adds a flag at both ends, hence
        // 2n + 2. Frame_Pack returns the length really used, and the buffer is cut to that.
        std::vector<uint8_t> framed(2 * body.size() + 2);
        framed.resize(Frame_Pack(kFrameSLIP, body.data(), uint32_t(body.size()), framed.data()));
        out.insert(out.end(), framed.begin(), framed.end());
    }

    // Builds direction, command, length, value, data and status bytes. A ROM answer without data
    // is 8 + 4 = 12 bytes with a length field of 4; the stub's is 10 bytes with a length field of
    // 2.
    void Respond(uint8_t command, uint32_t value, const Bytes &data, uint8_t status = 0, uint8_t error = 0) {
        Bytes body = {kEspDirResponse, command, 0, 0, 0, 0, 0, 0};
        Put_U32LE(&body[4], value);
        body.insert(body.end(), data.begin(), data.end());
        body.push_back(status);
        body.push_back(error);
        if (!stub) body.insert(body.end(), {0, 0});
        // Filled in last, because the length counts the data and status bytes appended above but
        // not the 8 header bytes.
        Put_U16LE(&body[2], uint16_t(body.size() - kEspHeaderSize));
        Send(body);
    }

    void Request(const Bytes &req) {
        // A chip that is not present, a body shorter than the header or a wrong direction byte
        // gets no answer and leaves no trace in `commands`.
        if (!present || req.size() < kEspHeaderSize || req[0] != kEspDirRequest) return;
        const uint8_t cmd = req[1];
        const uint8_t *d = req.data() + kEspHeaderSize;
        // Recorded before the command is handled, so requests whose answer is dropped count as
        // well. The retry test relies on this.
        commands.push_back(cmd);
        switch (cmd) {
        case ESP_SYNC:        // the ROM answers a sync more than once
            if (stray_flag) { // then one answer only
                out.insert(out.end(), {0xC0, 0x11, 0x22});
                stray_flag = false;
            } else {
                Respond(cmd, 0, {});
            }
            Respond(cmd, 0, {});
            break;
        case ESP_MEM_BEGIN:
            mem_begin_addresses.push_back(Le32(d + 12));
            mem_begins.push_back({Le32(d), Le32(d + 4), Le32(d + 8), Le32(d + 12)});
            Respond(cmd, 0, {});
            break;
        case ESP_MEM_DATA:
            // The first word is the payload length, and the payload starts behind the packet head.
            // The bytes are kept as sent, which lets a test see whether RAM blocks were padded.
            mem_data.emplace_back(d + kEspDataPacketHead, d + kEspDataPacketHead + Le32(d));
            Respond(cmd, 0, {});
            break;
        case ESP_FLASH_END:
            // A status vector of any size but two means silence, which the host sees as a missing
            // response.
            if (flash_end_status.size() == 2) Respond(cmd, 0, {}, flash_end_status[0], flash_end_status[1]);
            break;
        case ESP_MEM_END:
            // The second word is the entry address; a stub test compares it with the entry named
            // in the stub file.
            mem_end_entry = Le32(d + 4);
            // The order matters: this answer still belongs to the ROM and needs four status bytes,
            // so `stub` is set after it. The greeting follows as a bare four-byte frame without a
            // response header.
            Respond(cmd, 0, {});
            stub = true;
            Send({'O', 'H', 'A', 'I'});
            break;
        case ESP_CHANGE_BAUDRATE:
            bauds.push_back(Le32(d));
            Respond(cmd, 0, {});
            break;
        case ESP_READ_REG:
            // One register carries the flash identifier; each other address reads as 0.
            Respond(cmd, Le32(d) == 0x60002058 ? flash_id : 0, {});
            break;
        case ESP_FLASH_BEGIN:
            // Remembered for the FLASH_DATA requests that follow, which carry a sequence number
            // but no address.
            flash_address = Le32(d + 12);
            flash_packet = Le32(d + 8);
            Respond(cmd, 0, {});
            break;
        case ESP_FLASH_DATA: {
            const uint32_t len = Le32(d), seq = Le32(d + 4);
            // Indexing the map creates a zero entry for an unlisted sequence, and zero means
            // nothing is dropped.
            int &drops = drop_flash_data[seq];
            if (drops > 0) {
                drops--;
                // Leaves before the payload is stored, so a dropped request changes neither
                // `flash` nor `packets`. The host has to send the packet again for the image to be
                // complete.
                break;
            }
            Bytes payload(d + kEspDataPacketHead, d + kEspDataPacketHead + len);
            // The request's value field, bytes 4 to 7, holds the checksum of the payload alone,
            // without the packet head. On a mismatch the chip answers with an error and stores
            // nothing.
            if (ESP_Checksum(payload.data(), len) != Le32(req.data() + 4)) {
                Respond(cmd, 0, {}, 1, 0xC1);
                break;
            }
            // For the application at 0x10000 with packets of 0x4000, sequence 2 lands at 0x18000.
            const uint32_t at = flash_address + seq * flash_packet;
            std::copy(payload.begin(), payload.end(), flash.begin() + at);
            packets.push_back({at, seq, payload});
            Respond(cmd, 0, {});
            break;
        }
        case ESP_SPI_FLASH_MD5: {
            const uint32_t at = Le32(d), size = Le32(d + 4);
            md5_requests.push_back({at, size});
            Bytes digest(16);
            // Hashed from the array itself, so the digest vouches for what was stored and not for
            // what the host meant to send.
            Crypto_MD5(flash.data() + at, size, digest.data());
            // One flipped bit keeps the digest at 16 bytes but makes it differ from the host's.
            if (corrupt_md5) digest[0] ^= 1;
            Respond(cmd, 0, digest);
            break;
        }
        default:
            // Commands without a case of their own succeed with value 0. They still appear in
            // `commands`.
            Respond(cmd, 0, {});
        }
    }

    // A frame may arrive spread over several calls, since `frame` and `in_frame` live in the chip.
    // Bytes ahead of the first flag are ignored.
    void Write(const uint8_t *p, uint32_t n) {
        for (uint32_t i = 0; i < n; i++) {
            if (p[i] == 0xC0) {
                if (in_frame && !frame.empty()) {
                    // Unescaping cannot lengthen the data, so a buffer of the frame's size is
                    // enough.
                    Bytes body(frame.size());
                    body.resize(Frame_Unpack(kFrameSLIP, frame.data(), uint32_t(frame.size()), body.data()));
                    Request(body);
                }
                // A flag closes one frame and opens the next, so `in_frame` stays true from the
                // first flag on. Two flags in a row give an empty frame, which is skipped.
                frame.clear();
                in_frame = true;
            } else if (in_frame) {
                frame.push_back(p[i]);
            }
        }
    }
};

// The port operations are plain functions without a context of their own, so they find the chip
// here. It points at the fixture's member from SetUp to TearDown.
FakeChip *g_chip = nullptr;
uint64_t g_clock = 0;

uint64_t FakeNow() {
    // Moving one millisecond per look lets a loop that polls without sleeping still reach its
    // deadline.
    return ++g_clock;
}
void FakeSleep(uint32_t ms) {
    g_clock += ms;
}

int32_t OpOpen(COM_Port *p) {
    // A non-null handle marks the port as open. The other operations go through g_chip and do not
    // read it.
    p->handle = g_chip;
    return FP_OK;
}
int32_t OpConfigure(COM_Port *, uint32_t baud) {
    // Baud rates share one list with the DTR and RTS changes, so a test can compare the order of
    // all of them at once.
    g_chip->lines.push_back("BAUD" + std::to_string(baud));
    return FP_OK;
}
int32_t OpDTR(COM_Port *, int on) {
    g_chip->lines.push_back(on ? "DTR1" : "DTR0");
    return FP_OK;
}
int32_t OpRTS(COM_Port *, int on) {
    g_chip->lines.push_back(on ? "RTS1" : "RTS0");
    return FP_OK;
}
int32_t OpStatus(COM_Port *p, uint32_t *queued) {
    p->comm_errors = 0;
    *queued = uint32_t(g_chip->out.size());
    return FP_OK;
}
int32_t OpStartWrite(COM_Port *, const uint8_t *data, uint32_t len, bool *pending) {
    // The chip handles the bytes inside this call. When it returns, any answer is already queued,
    // so the write has nothing left pending.
    g_chip->Write(data, len);
    *pending = false;
    return FP_OK;
}
int32_t OpTestWrite(COM_Port *, bool *done) {
    *done = true;
    return FP_OK;
}
int32_t OpStartRead(COM_Port *, uint8_t *dst, uint32_t len, uint32_t *got, bool *pending) {
    // An empty queue gives a finished read of 0 bytes with FP_OK; the caller has to notice a
    // timeout by the clock.
    uint32_t n = std::min<uint32_t>(len, uint32_t(g_chip->out.size()));
    std::copy_n(g_chip->out.begin(), n, dst);
    g_chip->out.erase(g_chip->out.begin(), g_chip->out.begin() + n);
    *got = n;
    *pending = false;
    return FP_OK;
}
int32_t OpTestRead(COM_Port *, uint32_t *got, bool *done) {
    *got = 0;
    *done = true;
    return FP_OK;
}
void OpPurge(COM_Port *) {
    // Discards answers the host has not read yet. A frame the chip has half received is not
    // touched.
    g_chip->out.clear();
}
void OpClose(COM_Port *p) {
    g_chip->lines.push_back("CLOSE");
    p->handle = nullptr;
}
// The initialisers are positional and must follow the order of the members of PortOps.
const PortOps kFakeOps = {OpOpen,      OpConfigure, OpDTR,      OpRTS,   OpStatus, OpStartWrite,
                          OpTestWrite, OpStartRead, OpTestRead, OpPurge, OpClose};
const ESP32_Env kFakeEnv = {&kFakeOps, FakeNow, FakeSleep};

using fptest::Pattern;

struct Outcome {
    int rc;
    std::vector<std::string> lines; // report texts, after "<func> <line>:"
    std::string out;

    // Matches on the start of a line, because rfind from position 0 can find the prefix nowhere
    // else. "download error:" thus counts errors of every kind.
    int Count(const std::string &prefix) const {
        return int(std::count_if(lines.begin(), lines.end(),
                                 [&](const std::string &l) { return l.rfind(prefix, 0) == 0; }));
    }
    bool Has(const std::string &line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // Gives lines.size() when the line is missing, so callers compare the result with the size or
    // with another index before they use it.
    size_t Index(const std::string &line) const {
        return size_t(std::find(lines.begin(), lines.end(), line) - lines.begin());
    }
};

// Each test gets a temporary directory with four images, a chip and a clock at 0. A run goes
// through the command itself, and the tests look at its report and at what the chip recorded.
class Esp32Download : public testing::Test {
  protected:
    fs::path dir;
    FakeChip chip;
    // The sizes cover different cases: 40,000 bytes need three packets of 0x4000, and 3,001 is not
    // a multiple of 4. Different pattern arguments keep the images apart.
    Bytes boot = Pattern(5000, 1), app = Pattern(40000, 2), script = Pattern(3001, 3),
          part = Pattern(3072, 4);

    void SetUp() override {
        // A writable array and not a literal, because mkdtemp puts the real name in place of the X
        // characters.
        char tmpl[] = "/tmp/fp_esp32_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        Put("boot.bin", boot);
        Put("app.bin", app);
        Put("script.bin", script);
        Put("part.bin", part);
        g_chip = &chip;
        g_clock = 0;
        // Installed once g_chip is set, because the operations dereference it without a check.
        ESP32_SetEnv(&kFakeEnv);
    }
    void TearDown() override {
        // The environment is taken away before g_chip becomes null, so no fake operation is left
        // in place without a chip.
        ESP32_SetEnv(nullptr);
        g_chip = nullptr;
        fs::remove_all(dir);
    }
    void Put(const std::string &name, const Bytes &data) {
        ASSERT_EQ(OS_WriteFile((dir / name).c_str(), data.data(), data.size()), 0);
    }

    // Everything in the order of the command line; fields can be replaced.
    std::vector<std::string> Args(std::map<int, std::string> over = {}) {
        // By index: 2 port, 3 baud rate, 4 directory, then file and address pairs for boot loader
        // (5), application (7), script (9) and partition table (11), 13 the word with stub and
        // flash bits, 14 script only. Tests add 15 and 16, address and size of the file system
        // area. Addresses are hexadecimal.
        std::vector<std::string> a = {
            "flashpad", "esp32_download", "3",      "921600",   dir.string(), "boot.bin", "0", "app.bin",
            "10000",    "script.bin",     "200000", "part.bin", "8000",       "00F60000", "0"};
        for (auto &[i, v] : over) {
            // An index past the end lengthens the list, and positions skipped on the way become
            // empty arguments.
            if (size_t(i) >= a.size()) a.resize(size_t(i) + 1);
            a[size_t(i)] = v;
        }
        return a;
    }

    Outcome Download(std::vector<std::string> args) {
        fptest::CommandRun c = fptest::RunCommand(std::move(args));
        return Outcome{c.rc, c.lines, c.out};
    }

    bool FlashHolds(uint32_t address, const Bytes &data) {
        Bytes padded = data;
        // Images are written in whole words filled up with 0xFF: the script's 3,001 bytes become
        // (3001 + 3) / 4 * 4 = 3004.
        padded.resize((data.size() + 3) / 4 * 4, 0xFF);
        return std::equal(padded.begin(), padded.end(), chip.flash.begin() + address);
    }
};

TEST_F(Esp32Download, UartRunWritesEveryImageInOrder) {
    Outcome r = Download(Args());
    EXPECT_EQ(r.rc, 0);
    ASSERT_EQ(r.lines.back(), "download OK") << r.out;
    EXPECT_EQ(r.Count("download error:"), 0) << r.out;
    EXPECT_TRUE(FlashHolds(0x0, boot) && FlashHolds(0x10000, app) && FlashHolds(0x200000, script) &&
                FlashHolds(0x8000, part));

    // Stage lines in order; boot loader, partition table, application, script image.
    std::vector<std::string> order = {"download stage ramrun:0",
                                      "download stage ramrun:1",
                                      "ramrun ok",
                                      "download stage ramrun:2",
                                      "download stage ramrun:3",
                                      "spiinfo 26",
                                      "download stage boot.bin:1",
                                      "download stage part.bin:1",
                                      "download stage app.bin:1",
                                      "download stage script.bin:3",
                                      "download OK"};
    // Comparing neighbours is enough for the whole order. A missing line has the index
    // lines.size(), so the comparison with its successor fails; the last line was asserted above.
    for (size_t i = 1; i < order.size(); i++) {
        EXPECT_LT(r.Index(order[i - 1]), r.Index(order[i])) << order[i] << "\n" << r.out;
    }
    EXPECT_EQ(r.Count("download by usb mode"), 0);
    EXPECT_EQ(chip.bauds, std::vector<uint32_t>{921600});
    // Two RAM loads, the stub's code first and its data segment second.
    EXPECT_EQ(chip.mem_begin_addresses, (std::vector<uint32_t>{0x40380000, 0x3FC8E000}));
    EXPECT_EQ(chip.mem_end_entry, 0x40380000u);
    // One digest request for each of the four images.
    EXPECT_EQ(chip.md5_requests.size(), 4u);

    // The UART reset into download mode, the baud switch, and the closing reset.
    std::vector<std::string> expect_lines = {"BAUD115200", "DTR0", "RTS0", "RTS1",       "DTR0",
                                             "RTS0",       "DTR1", "DTR0", "BAUD921600", "RTS1",
                                             "RTS0",       "DTR0", "CLOSE"};
    // Comparing the complete list also catches an extra or repeated line change, which on a real
    // board could reset the chip again.
    EXPECT_EQ(chip.lines, expect_lines);
    // FLASH_END is the last command, sent after all images have been written and checked.
    EXPECT_EQ(chip.commands.back(), ESP_FLASH_END);
}

TEST_F(Esp32Download, ApplicationPacketsArePaddedToThePacketSize) {
    // The address FFFFFFFF leaves out an image, so the missing boot loader file "x" is no error. A
    // script file that does not exist is left out as well, and the application remains alone.
    Outcome r = Download(Args({{5, "x"}, {6, "FFFFFFFF"}, {12, "FFFFFFFF"}, {9, "none.bin"}}));
    ASSERT_EQ(r.lines.back(), "download OK") << r.out;
    // 40,000 bytes in packets of 0x4000: the last holds 7,232 bytes and 9,152 of 0xFF.
    ASSERT_EQ(chip.packets.size(), 3u);
    for (uint32_t k = 0; k < 3; k++) {
        EXPECT_EQ(chip.packets[k].sequence, k);
        EXPECT_EQ(chip.packets[k].data.size(), 0x4000u);
    }
    const Bytes &last = chip.packets[2].data;
    EXPECT_TRUE(std::equal(last.begin(), last.begin() + 7232, app.begin() + 2 * 0x4000));
    EXPECT_TRUE(std::all_of(last.begin() + 7232, last.end(), [](uint8_t b) { return b == 0xFF; }));
    std::vector<std::string> percents;
    for (auto &l : r.lines) {
        // 17 is the length of "download percent:", so the number alone is kept.
        if (l.rfind("download percent:", 0) == 0) percents.push_back(l.substr(17));
    }
    // One report per packet, counted before it is written and rounded down: 0/3, 1/3 and 2/3 give
    // 0, 33 and 66. No 100 is printed.
    EXPECT_EQ(percents, (std::vector<std::string>{"0", "33", "66"}));
    // Neither the boot loader nor the missing partition file was asked for.
    EXPECT_EQ(r.Count("download stage x:"), 0);
    EXPECT_EQ(r.Count("download stage part.bin:"), 0);
}

TEST_F(Esp32Download, UsbModeKeeps115200AndUsesItsResetSequence) {
    // A baud rate of 0 selects USB mode.
    Outcome r = Download(Args({{3, "0"}}));
    ASSERT_EQ(r.lines.back(), "download OK") << r.out;
    EXPECT_TRUE(r.Has("download by usb mode"));
    // These two stages follow "ramrun ok" in a UART run. USB mode has no baud switch, so both are
    // missing and the chip sees no baud command.
    EXPECT_EQ(r.Count("download stage ramrun:2") + r.Count("download stage ramrun:3"), 0);
    EXPECT_TRUE(chip.bauds.empty());
    std::vector<std::string> expect_lines = {"BAUD115200", "DTR0", "RTS0", // port open
                                             "RTS0",       "DTR0", "RTS0", "DTR1", "RTS1",
                                             "DTR0",       "RTS1", "DTR0", "RTS0", // reset
                                             "DTR0",       "RTS1",                 // close
                                             "DTR0",       "CLOSE"};
    EXPECT_EQ(chip.lines, expect_lines);
}

// The top byte of the word picks the stub and the byte below it carries the flash bits. 01F40000
// loads stub 1 at 0x40378000 and prints a line; 00400000 still reads the identifier but prints
// none.
TEST_F(Esp32Download, StubChoiceAndFlashReport) {
    struct Case {
        const char *word;
        uint32_t load;
        bool reads_id;
        const char *spiinfo; // null: no line
    };
    const Case cases[] = {
        {"00F60000", 0x40380000, true, "spiinfo 26"},
        {"01F40000", 0x40378000, true, "spiinfo 24"},
        {"02F40000", 0x40380000, false, nullptr}, // other stub values: stub 0, no identifier
        {"00400000", 0x40380000, true, nullptr},  // flash bits below 0xF0: report only
    };
    for (const Case &c : cases) {
        // Without a fresh chip, the commands and load addresses of the previous case would be
        // counted again, and the chip would still answer as a stub.
        chip = FakeChip{};
        Outcome r = Download(Args({{13, c.word}}));
        ASSERT_EQ(r.lines.back(), "download OK") << c.word << "\n" << r.out;
        EXPECT_EQ(chip.mem_begin_addresses.front(), c.load) << c.word;
        // A stub value of 2 loads the same code as 0, so the absence of a register read is what
        // tells the two apart.
        EXPECT_EQ(std::count(chip.commands.begin(), chip.commands.end(), ESP_READ_REG) > 0, c.reads_id)
            << c.word;
        EXPECT_EQ(r.Count("spiinfo"), c.spiinfo ? 1 : 0) << c.word;
        if (c.spiinfo) {
            EXPECT_TRUE(r.Has(c.spiinfo)) << r.out;
        }
    }
}

TEST_F(Esp32Download, FlashDataIsRetriedPerPacket) {
    // Two lost answers for packet 1, then success: no error line at all.
    chip.drop_flash_data[1] = 2;
    Outcome ok = Download(Args({{5, "x"}, {6, "FFFFFFFF"}, {12, "FFFFFFFF"}, {9, "none.bin"}}));
    EXPECT_EQ(ok.lines.back(), "download OK") << ok.out;
    EXPECT_EQ(ok.Count("download error:"), 0) << ok.out;
    // Three packets plus two repeats of packet 1. The chip records a request before it drops the
    // answer, so all five are seen.
    EXPECT_EQ(std::count(chip.commands.begin(), chip.commands.end(), ESP_FLASH_DATA), 5);

    // Seven lost answers for one packet end the run with one error line.
    chip = FakeChip{};
    // The limit holds for a single packet. Packets 0 and 1 go through first, and then all seven
    // tries for packet 2 stay without an answer.
    chip.drop_flash_data[2] = 7;
    Outcome bad = Download(Args({{5, "x"}, {6, "FFFFFFFF"}, {12, "FFFFFFFF"}, {9, "none.bin"}}));
    EXPECT_EQ(bad.Count("download error:"), 1) << bad.out;
    EXPECT_TRUE(bad.Has("download error:device no response for cmd 3")) << bad.out;
    EXPECT_FALSE(bad.Has("download OK"));
    // The closing FLASH_END is sent after a failure too, and its result adds no second error line.
    EXPECT_EQ(chip.commands.back(), ESP_FLASH_END);
}

TEST_F(Esp32Download, Md5MismatchPrintsBothDigests) {
    chip.corrupt_md5 = true;
    Outcome r = Download(Args());
    // The chip spoils each digest, so a single error line shows that the run stops at the first
    // image, the boot loader.
    ASSERT_EQ(r.Count("download error:"), 1) << r.out;
    size_t at = r.Index("download error:MD5 error");
    // Index gives the line count when the text is missing, so this check also guards the two
    // element accesses below.
    ASSERT_LT(at + 2, r.lines.size()) << r.out;
    uint8_t local[16];
    Crypto_MD5(boot.data(), boot.size() / 4 * 4, local); // 5,000 is a multiple of 4
    // 32 digits and a terminator; the zero fill supplies the terminator.
    char hex[33] = {};
    Hex_Encode(local, 16, hex);
    // The chip's digest is printed first and the host's second. The host's is the one that can be
    // recomputed here from the file.
    EXPECT_EQ(r.lines[at + 2], hex);
    EXPECT_EQ(r.lines[at + 1].size(), 32u);
    EXPECT_NE(r.lines[at + 1], r.lines[at + 2]);
    EXPECT_FALSE(r.Has("download OK"));
}

TEST_F(Esp32Download, FailuresPrintOneErrorLine) {
    struct Case {
        std::map<int, std::string> over;
        bool present;
        const char *error;
        bool port_opened;
    };
    // Each row makes one change to a working command line or takes the chip away. The missing
    // script needs script-only mode to count as an error, and the 1,100-character name has to end
    // as an ordinary open error.
    const Case cases[] = {
        {{{5, "missing.bin"}}, true, "download error:open bootloader file error", false},
        {{{7, "missing.bin"}}, true, "download error:open app file error", false},
        {{{11, "missing.bin"}}, true, "download error:open partition file error", false},
        {{{9, "missing.bin"}, {14, "1"}}, true, "download error:open script file error", false},
        {{{2, "0"}}, true, "download error:open COM0 failed", false},
        {{}, false, "download error:no device connected", true},
        {{{5, std::string(1100, 'n')}}, true, "download error:open bootloader file error", false},
    };
    for (const Case &c : cases) {
        chip = FakeChip{};
        chip.present = c.present;
        Outcome r = Download(Args(c.over));
        // A failed download still returns 0; the error line is what tells. The return value -1
        // belongs to a wrong argument count.
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.Count("download error:"), 1) << c.error << "\n" << r.out;
        EXPECT_TRUE(r.Has(c.error)) << r.out;
        EXPECT_FALSE(r.Has("download OK"));
        // The closing FLASH_END and line changes only on a port that was opened.
        EXPECT_EQ(std::count(chip.lines.begin(), chip.lines.end(), "CLOSE"), c.port_opened ? 1 : 0)
            << c.error;
    }
}

TEST_F(Esp32Download, EveryStubAnswerIsCheckedUpToFlashEnd) {
    struct Case {
        Bytes status; // the stub's FLASH_END status bytes; empty: it does not answer
        const char *error;
    };
    // The second byte is what gets printed, in lower-case hex. It is an error even when the first
    // byte is 0, as the row with 0xC4 shows.
    const Case cases[] = {
        {{0, 0}, nullptr},
        {{1, 0xC6}, "download error:device resp c6"},
        {{0, 0xC4}, "download error:device resp c4"},
        {{}, "download error:device no response for cmd 4"},
    };
    for (const Case &c : cases) {
        chip = FakeChip{};
        chip.flash_end_status = c.status;
        Outcome r = Download(Args());
        EXPECT_EQ(chip.commands.back(), ESP_FLASH_END);
        if (!c.error) {
            EXPECT_EQ(r.lines.back(), "download OK") << r.out;
            EXPECT_EQ(r.Count("download error:"), 0) << r.out;
            continue;
        }
        EXPECT_EQ(r.Count("download error:"), 1) << r.out;
        EXPECT_TRUE(r.Has(c.error)) << r.out;
        EXPECT_FALSE(r.Has("download OK")) << r.out;
    }
}

TEST_F(Esp32Download, EmptyImageFilesAreRefusedBeforeThePortOpens) {
    struct Case {
        const char *file;
        const char *script_only;
        const char *error;
    };
    const Case cases[] = {
        {"boot.bin", "0", "download error:empty bootloader file"},
        {"app.bin", "0", "download error:empty app file"},
        {"script.bin", "0", "download error:empty script file"},
        {"script.bin", "1", "download error:empty script file"},
    };
    for (const Case &c : cases) {
        // Creates a new directory with all four images, so the file emptied by the previous case
        // is whole again.
        SetUp();
        chip = FakeChip{};
        Put(c.file, {});
        Outcome r = Download(Args({{14, c.script_only}}));
        // Compares the whole report: the refusal is its one line, with no stage line ahead of it.
        EXPECT_EQ(r.lines, std::vector<std::string>{c.error}) << r.out;
        EXPECT_TRUE(chip.lines.empty()) << c.file; // the port was never opened
    }
    // A missing script is no script at all, as before.
    SetUp();
    chip = FakeChip{};
    fs::remove(dir / "script.bin");
    EXPECT_EQ(Download(Args()).lines.back(), "download OK");
}

TEST_F(Esp32Download, StubFromTheFileItsSettingNames) {
    // Code over two RAM blocks and a data segment of more than one word.
    const Bytes code = Pattern(0x1800 + 100, 21), data = Pattern(300, 22);
    // A stub image starts with four letters and five little-endian words: entry, code address,
    // code length, data address and data length. The code follows at byte 24, and the data comes
    // directly behind it.
    Bytes file = {'F', 'P', 'S', 'B'};
    file.resize(kEspStubImageHead);
    // The entry lies 0x10 past the load address, so a loader that simply started at the load
    // address would fail the last check on this file.
    Put_U32LE(&file[4], 0x40380010);
    Put_U32LE(&file[8], 0x40380000);
    Put_U32LE(&file[12], uint32_t(code.size()));
    Put_U32LE(&file[16], 0x3FC88000);
    Put_U32LE(&file[20], uint32_t(data.size()));
    file.insert(file.end(), code.begin(), code.end());
    file.insert(file.end(), data.begin(), data.end());
    Put("stub0.bin", file);
    setenv(kEspStub0Env, (dir / "stub0.bin").c_str(), 1);
    Outcome r = Download(Args());
    EXPECT_EQ(r.lines.back(), "download OK") << r.out;
    // 0x1800 + 100 = 0x1864 bytes of code need two blocks of 0x1800; the 300 bytes of data fit in
    // one.
    EXPECT_EQ(chip.mem_begins, (std::vector<std::vector<uint32_t>>{{0x1864, 2, 0x1800, 0x40380000},
                                                                   {300, 1, 0x1800, 0x3FC88000}}));
    ASSERT_EQ(chip.mem_data.size(), 3u);
    EXPECT_EQ(chip.mem_data[0], Bytes(code.begin(), code.begin() + 0x1800));
    // The last RAM block carries its 100 bytes as they are. Padding up to the packet size is done
    // for flash data, not for RAM.
    EXPECT_EQ(chip.mem_data[1], Bytes(code.begin() + 0x1800, code.end()));
    EXPECT_EQ(chip.mem_data[2], data);
    EXPECT_EQ(chip.mem_end_entry, 0x40380010u);

    // The Xtensa stub's setting is another one: stub 1 is still the placeholder.
    chip = FakeChip{};
    // The setting for stub 0 is still in the environment during this run, which shows that it has
    // no effect on stub 1.
    r = Download(Args({{13, "01F40000"}}));
    EXPECT_EQ(r.lines.back(), "download OK") << r.out;
    EXPECT_EQ(chip.mem_begins.front(), (std::vector<uint32_t>{64, 1, 0x1800, 0x40378000}));

    // A named file that does not load stops the run before the port opens.
    chip = FakeChip{};
    setenv(kEspStub0Env, (dir / "missing.bin").c_str(), 1);
    r = Download(Args());
    // The environment belongs to the whole test process, so the setting is removed as soon as the
    // run is over.
    unsetenv(kEspStub0Env);
    EXPECT_EQ(r.lines, std::vector<std::string>{"download error:stub file error"}) << r.out;
    EXPECT_TRUE(chip.lines.empty());
}

TEST_F(Esp32Download, StrayFlagAheadOfTheRomAnswer) {
    // Sent once, with a ROM that answers once: a parser that took the stray
    // flag for a frame start would lose the answer for good.
    chip.stray_flag = true;
    Outcome r = Download(Args());
    EXPECT_EQ(r.lines.back(), "download OK") << r.out;
    // A single SYNC shows that the one answer was found. The stray bytes read as a short frame, 11
    // 22, whose closing flag is the opening flag of the real answer.
    EXPECT_EQ(std::count(chip.commands.begin(), chip.commands.end(), ESP_SYNC), 1);
}

TEST_F(Esp32Download, ScriptOnlyAndFileSystemArea) {
    // Files "x" and "y" do not exist, yet this is no error: script-only mode leaves out the boot
    // loader and the application.
    Outcome r = Download(Args({{14, "1"}, {15, "300000"}, {16, "6000"}, {5, "x"}, {7, "y"}}));
    ASSERT_EQ(r.lines.back(), "download OK") << r.out;
    EXPECT_EQ(r.Count("download stage script.bin:1"), 1);
    EXPECT_EQ(r.Count("download stage FileSystem:3"), 1);
    EXPECT_EQ(r.Count("download stage app.bin"), 0);
    EXPECT_TRUE(FlashHolds(0x200000, script));
    EXPECT_TRUE(FlashHolds(0x300000, Bytes(0x6000, 0xFF)));
    // Only the script image is checked: the erased area has no digest.
    ASSERT_EQ(chip.md5_requests.size(), 1u);
    // The digest covers the padded length, 3,001 bytes rounded up to 3,004.
    EXPECT_EQ(chip.md5_requests[0], (std::pair<uint32_t, uint32_t>{0x200000, 3004}));
}

TEST_F(Esp32Download, TooFewArguments) {
    std::vector<std::string> a = Args();
    // Takes off the script-only flag, leaving one argument fewer than the command accepts.
    a.pop_back();
    Outcome r = Download(a);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.lines, std::vector<std::string>{"download error:param error"});
    EXPECT_EQ(r.out.rfind("ESP32_Download ", 0), 0u);
}

// ---------------------------------------------------------------------------
// Frames
// ---------------------------------------------------------------------------
Bytes Unslip(const uint8_t *frame, uint32_t len) {
    // The outer flags are checked here because Frame_Unpack below is given just the bytes between
    // them.
    EXPECT_EQ(frame[0], 0xC0);
    EXPECT_EQ(frame[len - 1], 0xC0);
    Bytes body(len);
    body.resize(Frame_Unpack(kFrameSLIP, frame + 1, len - 2, body.data()));
    return body;
}

TEST(Esp32Frames, DataRequestCarriesPayloadChecksum) {
    // 0xC0 and 0xDB are the two bytes SLIP has to escape, so the test also shows that checksum and
    // length are taken from the unescaped payload.
    const Bytes payload = {0xC0, 0xDB, 0x01, 0xEF};
    ByteBuffer req{};
    ASSERT_EQ(ESP_BuildDataRequest(ESP_FLASH_DATA, 7, payload.data(), 4, &req), 0);
    Bytes body = Unslip(req.data, req.length);
    ASSERT_EQ(body.size(), kEspHeaderSize + kEspDataPacketHead + 4);
    EXPECT_EQ(body[0], 0);
    EXPECT_EQ(body[1], ESP_FLASH_DATA);
    EXPECT_EQ(Get_U16LE(&body[2]), kEspDataPacketHead + 4);
    // The checksum is the XOR of all payload bytes, starting from 0xEF. The payload's own 0xEF
    // cancels the start value, which leaves 0xC0 ^ 0xDB ^ 0x01 = 0x1A.
    EXPECT_EQ(Le32(&body[4]), uint32_t(0xEF ^ 0xC0 ^ 0xDB ^ 0x01 ^ 0xEF));
    EXPECT_EQ(Le32(&body[8]), 4u);
    EXPECT_EQ(Le32(&body[12]), 7u);
    // The packet head is four words: length, sequence and two zeros.
    EXPECT_EQ(Le32(&body[16]) | Le32(&body[20]), 0u);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), body.begin() + 24));
    // The request builder leaves the buffer to its caller, who has to free it.
    Buffer_Free(&req);
}

TEST(Esp32Stubs, PlaceholdersAndStubImageFiles) {
    const struct {
        const char *arch;
        uint32_t load;
    } expect[] = {{"RISC-V", 0x40380000}, {"Xtensa", 0x40378000}};
    for (int i = 0; i < 2; i++) {
        const ESP32_Stub s = ESP32_PlaceholderStub(i);
        EXPECT_STREQ(s.arch, expect[i].arch);
        EXPECT_EQ(s.load_address, expect[i].load);
        EXPECT_EQ(s.ram_block_size, 0x1800u);
        EXPECT_EQ(s.flash_packet_size, 0x4000u);
        EXPECT_LE(s.code.size(), s.ram_block_size);
        // The entry must fall inside the loaded code, or MEM_END would start the chip outside it.
        EXPECT_TRUE(s.entry >= s.load_address && s.entry < s.load_address + s.code.size());
        EXPECT_EQ(s.data.size(), 4u); // one data word
    }
    EXPECT_EQ(ESP32_StubIndex(0x01000000), 1);
    // An index without a stub falls back to stub 0.
    EXPECT_EQ(ESP32_StubIndex(0x02000000), 0);

    // `extra` adds or cuts bytes at the end while the lengths in the head stay as given. That
    // makes a file whose size contradicts its head: image(100, 4, 1) is 129 bytes where the head
    // accounts for 24 + 104 = 128.
    auto image = [](uint32_t code_len, uint32_t data_len, int extra) {
        Bytes f = {'F', 'P', 'S', 'B'};
        f.resize(kEspStubImageHead);
        Put_U32LE(&f[4], 0x40380400);
        Put_U32LE(&f[8], 0x40380000);
        Put_U32LE(&f[12], code_len);
        Put_U32LE(&f[16], 0x3FC90000);
        Put_U32LE(&f[20], data_len);
        Bytes body = Pattern(code_len + data_len, 7);
        f.insert(f.end(), body.begin(), body.end());
        f.resize(size_t(int(f.size()) + extra), 0);
        return f;
    };
    const struct {
        const char *name;
        Bytes file;
        bool ok;
    } cases[] = {
        {"code and data", image(7000, 300, 0), true},
        {"no data segment", image(100, 0, 0), true},
        {"no code", image(0, 300, 0), false},
        {"a byte too many", image(100, 4, 1), false},
        {"cut short", image(100, 4, -1), false},
        {"too short for its head", Bytes{'F', 'P', 'S', 'B', 0}, false},
        {"not a stub image",
         [&] {
             Bytes f = image(100, 4, 0);
             f[0] = 'X';
             return f;
         }(),
         false},
    };
    for (const auto &c : cases) {
        // Starting from a filled stub means that a successful parse has to replace the old values
        // for the checks below to hold.
        ESP32_Stub s = ESP32_PlaceholderStub(0);
        // The parser returns 0 on success, so the comparison with 0 gives the same truth value as
        // `ok`.
        EXPECT_EQ(ESP32_ParseStubImage(c.file.data(), uint32_t(c.file.size()), &s) == 0, c.ok) << c.name;
        if (!c.ok) continue;
        const uint32_t code_len = Get_U32LE(&c.file[12]);
        EXPECT_EQ(s.entry, 0x40380400u) << c.name;
        EXPECT_EQ(s.load_address, 0x40380000u) << c.name;
        EXPECT_EQ(s.data_address, 0x3FC90000u) << c.name;
        EXPECT_EQ(s.code, Bytes(c.file.begin() + 24, c.file.begin() + 24 + code_len)) << c.name;
        EXPECT_EQ(s.data, Bytes(c.file.begin() + 24 + code_len, c.file.end())) << c.name;
    }
}

TEST(Esp32Frames, ResponseAnalyzeFindsTheWantedFrame) {
    // Direction, command, length 2, the value 0x12345678 with its low byte first, and two status
    // bytes: 10 bytes in all.
    const Bytes answer = {0x01, ESP_READ_REG, 2, 0, 0x78, 0x56, 0x34, 0x12, 0, 0};
    Bytes framed(2 * answer.size() + 2);
    framed.resize(Frame_Pack(kFrameSLIP, answer.data(), uint32_t(answer.size()), framed.data()));
    const Bytes other = {0xC0, 0x01, ESP_SYNC, 2, 0, 0, 0, 0, 0, 0, 0, 0xC0};
    const Bytes ohai = {0xC0, 'O', 'H', 'A', 'I', 0xC0};
    // In SLIP 0xDB must be followed by 0xDC or 0xDD, so 0xDB 0x00 cannot be unescaped.
    const Bytes bad_escape = {0xC0, 0x01, 0xDB, 0x00, 0xC0};

    struct Case {
        const char *name;
        Bytes in;
        bool raw;
        uint32_t expect_len;
        size_t left; // bytes left in the buffer afterwards
    };
    Bytes garbage_first = {0x11, 0x22};
    garbage_first.insert(garbage_first.end(), framed.begin(), framed.end());
    // The extra flag makes an empty frame ahead of the real one.
    Bytes doubled = {0xC0};
    doubled.insert(doubled.end(), framed.begin(), framed.end());
    Bytes other_first = other;
    other_first.insert(other_first.end(), framed.begin(), framed.end());
    Bytes escape_first = bad_escape;
    escape_first.insert(escape_first.end(), framed.begin(), framed.end());
    // Without the closing flag the frame may still be growing. The call has to return 0 and leave
    // all bytes in the buffer for the next read to extend.
    Bytes partial(framed.begin(), framed.end() - 1);
    // Complete frames that do not fit are consumed: another command, a body too short for a
    // response, or, in raw mode, a body that is not 4 bytes long. That is why both frames are gone
    // after the raw case that returns 0.
    const Case cases[] = {
        {"plain", framed, false, 10, 0},
        {"garbage before", garbage_first, false, 10, 0},
        {"two flags", doubled, false, 10, 0},
        {"another command first", other_first, false, 10, 0},
        {"bad escape skipped", escape_first, false, 10, 0},
        {"not complete", partial, false, 0, partial.size()},
        {"greeting is short", ohai, false, 0, 0},
        {"raw takes 4 bytes only", other_first, true, 0, 0},
        {"raw greeting", ohai, true, 4, 0},
    };
    for (const Case &c : cases) {
        ByteBuffer buf{};
        Buffer_Append(&buf, c.in.data(), uint32_t(c.in.size()));
        uint8_t body[kEspMaxBody];
        // Whatever the analyser prints is caught and thrown away, which keeps it out of the test
        // log.
        testing::internal::CaptureStdout();
        uint32_t n = ESP_ResponseAnalyze(&buf, body, ESP_READ_REG, c.raw);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(n, c.expect_len) << c.name;
        EXPECT_EQ(buf.length, c.left) << c.name;
        if (n == 10) {
            EXPECT_EQ(Le32(body + 4), 0x12345678u) << c.name;
        }
        Buffer_Free(&buf);
    }
}

} // namespace
