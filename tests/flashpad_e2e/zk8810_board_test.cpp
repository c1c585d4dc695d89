// The simulated zk8810 boot ROM and boot loader refuse what the real ones would.
#include "e2e_support.h"
#include "zk8810_board.h"
#ifdef FLASHPAD_CORE
#include "flashpad.h"
#endif

namespace {

using e2e::Bytes;
using Board = vx::boards::Zk8810Board;
using vx::boards::crc16_ccitt;
using vx::boards::crc32_register;
using vx::boards::put_le32;

// Frames a boot ROM request: 0x02, command, 16-bit length, payload, then a CRC-16 over all of
// these, low byte first. Three payload bytes make a frame of 9.
Bytes rom_frame(uint8_t command, const Bytes &payload) {
    Bytes f = {0x02, command, uint8_t(payload.size()), uint8_t(payload.size() >> 8)};
    f.insert(f.end(), payload.begin(), payload.end());
    uint16_t crc = crc16_ccitt(f, 0xFFFF);
    f.insert(f.end(), {uint8_t(crc), uint8_t(crc >> 8)});
    return f;
}

// Builds the 92-byte head: 4 magic bytes, five words, the loader's SHA-256 at offset 24, zeros up
// to 88, then a CRC-32.
Bytes head(uint32_t address, const Bytes &loader) {
    Bytes p = {0xAA, 0xAA, 0x55, 0x55};
    for (uint32_t w : {0u, address, uint32_t(loader.size()), 0u, 2u})
        put_le32(p, w);
    uint8_t sha[32];
    vx::boards::sha256(loader, sha);
    p.insert(p.end(), sha, sha + 32);
    p.resize(88, 0);
    // The CRC covers bytes 4 to 87 and leaves out the magic, so the BadMagic case can change byte
    // 0 and still carry a valid CRC.
    put_le32(p, ~crc32_register(std::span<const uint8_t>(p).subspan(4, 84)));
    return p;
}

Bytes erase(uint32_t sectors) {
    Bytes p;
    for (uint32_t w : {0u, sectors, 4096u})
        put_le32(p, w);
    return p;
}

Bytes write(uint32_t address, const Bytes &data) {
    Bytes p;
    put_le32(p, address);
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

// A client that resets the board into its boot ROM and talks ISP to it.
struct RomClient {
    e2e::TempDir dir;
    std::unique_ptr<e2e::Served<Board>> served;
    e2e::LineClient c;
    // reply() continues from here, so a frame is returned once and a partial one is looked at
    // again when more bytes arrive.
    size_t seen = 0; // bytes of c.rx already parsed

    RomClient() {
        Board::Options o;
        o.flash_path = dir.file("flash.bin");
        served = std::make_unique<e2e::Served<Board>>(o);
        EXPECT_TRUE(c.connect(served->port()));
    }
    // The next complete, valid 0x02 frame from the board: {command, payload...}.
    Bytes reply(int timeout_ms = 2000) {
        Bytes out;
        c.read_until(timeout_ms, [&] {
            while (seen < c.rx.size()) {
                // Anything ahead of a frame start is skipped one byte at a time.
                if (c.rx[seen] != 0x02) {
                    seen++;
                    continue;
                }
                // Six bytes are the smallest frame: four of header and two of CRC. Returning false
                // leaves seen at the frame start, so parsing resumes there with more data.
                if (c.rx.size() - seen < 6) return false;
                size_t n = c.rx[seen + 2] | c.rx[seen + 3] << 8;
                if (c.rx.size() - seen < n + 6) return false;
                Bytes f(c.rx.begin() + long(seen), c.rx.begin() + long(seen + n + 6));
                // Moves past the frame before its CRC is checked, so a damaged frame is dropped
                // whole and the search goes on behind it.
                seen += n + 6;
                uint16_t crc = crc16_ccitt(std::span<const uint8_t>(f).first(n + 4), 0xFFFF);
                if (crc != (f[n + 4] | f[n + 5] << 8)) continue;
                out.assign(f.begin() + 1, f.begin() + 2);
                out.insert(out.end(), f.begin() + 4, f.begin() + long(4 + n));
                return true;
            }
            return false;
        });
        return out;
    }
    // Resets the board, then repeats 0xF8 until a valid frame comes back, at most 100 times with
    // 20 ms each, about two seconds. Empty means that the ROM never answered.
    Bytes sync() {
        c.lines(true, true); // polarity 0: both set holds the reset
        c.lines(false, false);
        for (int i = 0; i < 100; i++) {
            c.data({0xF8});
            Bytes r = reply(20);
            if (!r.empty()) return r;
        }
        return {};
    }
    bool enter_isp() {
        if (sync().empty()) return false;
        c.data(Bytes(16, 0x7C));
        // Late answers to repeated sync bytes may still arrive here, so other frames are passed
        // over until 0x82 comes or the board falls silent.
        for (Bytes r = reply(); !r.empty(); r = reply())
            if (r[0] == 0x82) return true;
        return false;
    }
    // Returns the status of a 0x80 answer, where 0x28 means accepted. 0 stands for no answer or
    // another kind of frame, and no test expects it as a status.
    uint8_t send(const Bytes &frame) {
        c.data(frame);
        Bytes r = reply();
        return r.size() >= 2 && r[0] == 0x80 ? r[1] : 0;
    }
};

TEST(Zk8810BootRom, AnswersSyncWithItsChipIdOnlyAfterAReset) {
    RomClient rom;
    rom.c.data({0xF8, 0xF8}); // running firmware, not the ROM: no answer
    EXPECT_TRUE(rom.reply(200).empty());
    Bytes r = rom.sync();
    ASSERT_GE(r.size(), 18u);
    EXPECT_EQ(r[0], 0x81);
    Board::Options defaults;
    EXPECT_TRUE(std::equal(defaults.chip_id.begin(), defaults.chip_id.end(), r.begin() + 2));
}

TEST(Zk8810BootRom, WritesTheLoaderAndChecksItsDigest) {
    RomClient rom;
    ASSERT_TRUE(rom.enter_isp());
    Bytes loader = e2e::noise(5000, 4);
    const uint32_t at = Board::FLASH_BASE;
    // 5,000 bytes take one whole sector and two more, so three are erased, and the writes carry
    // 4,096 and 904 bytes. The digest is settled by the answer to the last write.
    EXPECT_EQ(rom.send(rom_frame(0x20, head(at, loader))), 0x28);
    EXPECT_EQ(rom.send(rom_frame(0x22, erase(3))), 0x28);
    EXPECT_EQ(rom.send(rom_frame(0x21, write(at, e2e::slice(loader, 0, 4096)))), 0x28);
    EXPECT_EQ(rom.send(rom_frame(0x21, write(at + 4096, e2e::slice(loader, 4096, 904)))), 0x28);
    // The board is stopped before its flash file is read.
    rom.served->finish();
    EXPECT_EQ(e2e::slice(e2e::read_file(rom.dir.file("flash.bin")), 0, loader.size()), loader);
}

struct RomCase {
    const char *name;
    // A function instead of a fixed list, because the frames are built from the loader that the
    // test body makes.
    std::function<std::vector<Bytes>(const Bytes &loader)> frames; // the last one's answer is checked
    uint8_t status;
};

class Zk8810BootRomRefuses : public ::testing::TestWithParam<RomCase> {};

TEST_P(Zk8810BootRomRefuses, WithItsErrorResult) {
    RomClient rom;
    ASSERT_TRUE(rom.enter_isp());
    Bytes loader = e2e::noise(5000, 5);
    auto frames = GetParam().frames(loader);
    // Every frame before the last must be accepted; otherwise the status checked below could come
    // from an earlier mistake.
    for (size_t i = 0; i + 1 < frames.size(); i++)
        ASSERT_EQ(rom.send(frames[i]), 0x28) << "frame " << i;
    EXPECT_EQ(rom.send(frames.back()), GetParam().status);
}

const uint32_t BASE = Board::FLASH_BASE;
Bytes with(Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
}
Bytes good_head(const Bytes &l) {
    return rom_frame(0x20, head(BASE, l));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Zk8810BootRomRefuses,
    ::testing::Values(
        RomCase{
            "BadMagic",
            [](const Bytes &l) { return std::vector<Bytes>{rom_frame(0x20, with(head(BASE, l), 0, 0xAB))}; },
            0x31},
        RomCase{
            "BadHeadCrc32",
            [](const Bytes &l) { return std::vector<Bytes>{rom_frame(0x20, with(head(BASE, l), 88, 0))}; },
            0x31},
        RomCase{"ShortHead",
                [](const Bytes &l) {
                    // One byte short of the 92, but framed with a matching length and CRC-16, so
                    // only the head's size is wrong.
                    return std::vector<Bytes>{rom_frame(0x20, e2e::slice(head(BASE, l), 0, 91))};
                },
                0x31},
        RomCase{"HeadOutsideFlash",
                [](const Bytes &l) { return std::vector<Bytes>{rom_frame(0x20, head(0x01400000, l))}; },
                0x31},
        RomCase{"BadFrameCrc16",
                [](const Bytes &l) {
                    Bytes f = good_head(l);
                    // Damages the frame CRC alone. The boot ROM answers this with 0x30, while the
                    // boot loader further down drops a damaged frame silently.
                    f.back() ^= 1;
                    return std::vector<Bytes>{f};
                },
                0x30},
        RomCase{"UnknownCommand",
                [](const Bytes &) {
                    return std::vector<Bytes>{rom_frame(0x23, {1, 2, 3})};
                },
                0x34},
        RomCase{"EraseBeforeHead",
                [](const Bytes &) { return std::vector<Bytes>{rom_frame(0x22, erase(3))}; }, 0x32},
        RomCase{
            "WriteBeforeErase",
            [](const Bytes &l) {
                return std::vector<Bytes>{good_head(l), rom_frame(0x21, write(BASE, e2e::slice(l, 0, 100)))};
            },
            0x32},
        RomCase{"TooFewSectors",
                [](const Bytes &l) {
                    return std::vector<Bytes>{good_head(l), rom_frame(0x22, erase(1))};
                },
                0x31},
        // 5,000 bytes: one whole sector and two more, exactly.
        RomCase{"MoreSectorsThanTheLoaderAndTwo",
                [](const Bytes &l) {
                    return std::vector<Bytes>{good_head(l), rom_frame(0x22, erase(4))};
                },
                0x31},
        RomCase{"OtherSectorSize",
                [](const Bytes &l) {
                    Bytes e = erase(3);
                    // Bytes 8 to 11 hold the sector size, low byte first: 0x1000 becomes 0x2000,
                    // or 8,192.
                    e[8] = 0;
                    e[9] = 0x20;
                    return std::vector<Bytes>{good_head(l), rom_frame(0x22, e)};
                },
                0x31},
        RomCase{"WriteOutOfOrder",
                [](const Bytes &l) {
                    // Skips the first sector: the address is inside the loader and erased, but the
                    // ROM expects the writes in sequence from the start.
                    return std::vector<Bytes>{good_head(l), rom_frame(0x22, erase(3)),
                                              rom_frame(0x21, write(BASE + 4096, e2e::slice(l, 4096, 904)))};
                },
                0x32},
        RomCase{"DigestMismatch",
                [](const Bytes &l) {
                    // The head carries the digest of the unchanged loader. The first write still
                    // gets 0x28, since the difference can show only when all 5,000 bytes are in.
                    Bytes other = with(l, 10, uint8_t(l[10] ^ 0xFF));
                    return std::vector<Bytes>{
                        good_head(l), rom_frame(0x22, erase(3)),
                        rom_frame(0x21, write(BASE, e2e::slice(other, 0, 4096))),
                        rom_frame(0x21, write(BASE + 4096, e2e::slice(other, 4096, 904)))};
                },
                0x33}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Boot loader ---------------------------------------------------------

Bytes bl_frame(const Bytes &body) {
    // The CRC is taken over the plain body and added before escaping, so a CRC byte of 0x7E or
    // 0x7D is escaped too and 0x7E appears only as a frame border. 0x7E travels as 7D 02, and 0x7D
    // as 7D 01.
    Bytes b = body;
    uint16_t crc = crc16_ccitt(b, 0x1D0F);
    b.insert(b.end(), {uint8_t(crc), uint8_t(crc >> 8)});
    Bytes f = {0x7E};
    for (uint8_t x : b) {
        if (x == 0x7E || x == 0x7D)
            f.insert(f.end(), {0x7D, uint8_t(x == 0x7E ? 0x02 : 0x01)});
        else
            f.push_back(x);
    }
    f.push_back(0x7E);
    return f;
}
// Announces an image by address, size and CRC. Here the CRC-32 register goes out as it is, whereas
// head() inverts it. The CRC begins at byte 9.
Bytes start(uint32_t address, const Bytes &image) {
    Bytes b = {1};
    for (uint32_t w : {address, uint32_t(image.size()), crc32_register(image)})
        put_le32(b, w);
    return b;
}
// The offset counts from the start of the current block, not of the image, so each new block
// begins at 0 again.
Bytes data(uint32_t offset, const Bytes &chunk) {
    Bytes b = {2};
    put_le32(b, offset);
    b.insert(b.end(), {uint8_t(chunk.size()), uint8_t(chunk.size() >> 8)});
    b.insert(b.end(), chunk.begin(), chunk.end());
    return b;
}
// The property bytes tell how the block was sent: five zeros mean raw, other values are the LZMA
// properties for decoding it.
Bytes block_end(const Bytes &props) {
    Bytes b = {5, uint8_t(props.size())};
    b.insert(b.end(), props.begin(), props.end());
    return b;
}

// A board whose flash holds a loader, reset into it.
struct LoaderClient {
    e2e::TempDir dir;
    std::unique_ptr<e2e::Served<Board>> served;
    e2e::LineClient c;
    size_t seen = 0;

    LoaderClient() {
        Board::Options o;
        o.flash_path = dir.file("flash.bin");
        Bytes flash(Board::FLASH_SIZE, 0xFF);
        flash[0] = 0x00; // something that is not erased flash
        e2e::write_file(o.flash_path, flash);
        served = std::make_unique<e2e::Served<Board>>(o);
        EXPECT_TRUE(c.connect(served->port()));
        // The same reset as in RomClient::sync(), but no 0xF8 follows, so the board goes on into
        // the loader in its flash.
        c.lines(true, true);
        c.lines(false, false);
        // The loader says nothing when it starts: ask it something it refuses
        // until it answers (data before any start).
        Bytes first;
        for (int i = 0; i < 100 && first.empty(); i++) {
            c.data(bl_frame(data(0, {1})));
            first = reply(30);
        }
        EXPECT_EQ(first, (Bytes{2, 2, 0}));
        // An answer left over from a probe would be taken for the reply to a test's first request,
        // so the line must be quiet for 100 ms first.
        while (!reply(100).empty()) { // answers to earlier probes
        }
    } // The next reply body without its CRC, or empty after the time-out.
    Bytes reply(int timeout_ms = 1000) {
        Bytes out;
        c.read_until(timeout_ms, [&] {
            for (;;) {
                while (seen < c.rx.size() && c.rx[seen] != 0x7E)
                    seen++;
                auto close = std::find(c.rx.begin() + long(seen) + 1, c.rx.end(), uint8_t(0x7E));
                if (seen >= c.rx.size() || close == c.rx.end()) return false;
                Bytes body;
                for (auto it = c.rx.begin() + long(seen) + 1; it != close; ++it)
                    body.push_back(*it == 0x7D ? uint8_t(*++it == 0x02 ? 0x7E : 0x7D) : *it);
                // Set before the length and CRC checks, so a rejected frame is not parsed again.
                seen = size_t(close - c.rx.begin()) + 1;
                // A reply has at least a command, a status, a count of extra bytes and the two CRC
                // bytes.
                if (body.size() < 5) continue;
                if (crc16_ccitt(std::span<const uint8_t>(body).first(body.size() - 2), 0x1D0F) !=
                    (body[body.size() - 2] | body[body.size() - 1] << 8))
                    continue;
                out.assign(body.begin(), body.end() - 2);
                return true;
            }
        });
        return out;
    }
    // Returns whatever reply comes next. The image result 0x81 comes without being asked for, so a
    // test has to fetch it with reply() before its next request. Empty means that the board let
    // the frame pass unanswered.
    Bytes ask(const Bytes &body) {
        c.data(bl_frame(body));
        return reply();
    }
};

// xz makes LZMA streams the loader must refuse: with its own properties, or,
// with the loader's, ending in an end mark.
TEST(Zk8810BootLoader, RefusesXzStreamsWithOtherPropertiesOrAnEndMark) {
    e2e::TempDir tmp;
    Bytes block = e2e::text_like(20000, 6);
    e2e::write_file(tmp.file("in"), block);
    auto xz = [&](const std::string &options) {
        std::string cmd =
            "xz --format=lzma " + options + " -c '" + tmp.file("in") + "' > '" + tmp.file("out") + "'";
        EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
        return e2e::read_file(tmp.file("out")); // 5 property bytes, 8 size bytes, the stream
    };
    // 0x5D is 93, which is (2 * 5 + 0) * 9 + 3 for pb, lp and lc. The other four bytes are the
    // dictionary size 0x00010000, low byte first.
    const Bytes props = {0x5D, 0, 0, 1, 0}; // lc 3, lp 0, pb 2, 64 KiB dictionary
    Bytes own = xz("-6"), marked = xz("--lzma1=preset=9,dict=64KiB,lc=3,lp=0,pb=2");
    // These two guards keep the test meaningful: the first stream must differ in its properties,
    // the second must differ from a good one only by its end mark.
    ASSERT_NE(e2e::slice(own, 0, 5), props);
    ASSERT_EQ(e2e::slice(marked, 0, 5), props);

    LoaderClient bl;
    EXPECT_EQ(bl.ask(start(0x01300000, block)), (Bytes{1, 0, 0}));
    // The 13 header bytes are cut off, because the loader takes the bare stream and gets the
    // properties with the block end.
    EXPECT_EQ(bl.ask(data(0, e2e::slice(own, 13, own.size()))), (Bytes{2, 0, 0}));
    EXPECT_EQ(bl.ask(block_end(e2e::slice(own, 0, 5))), (Bytes{5, 3, 0})) << "xz's own properties";
    // No data is sent again: the chunk must still be held after the refusal for status 3, so this
    // request gets as far as decoding.
    EXPECT_EQ(bl.ask(block_end(props)), (Bytes{5, 5, 0})) << "the loader's properties, xz's stream";
    // Status 5 discards the block, so the next data starts at offset 0.
    EXPECT_EQ(bl.ask(data(0, e2e::slice(marked, 13, marked.size()))), (Bytes{2, 0, 0}));
    EXPECT_EQ(bl.ask(block_end(props)), (Bytes{5, 5, 0})) << "a stream with an end mark";
}

#ifdef FLASHPAD_CORE
// Blocks from flashpad's encoder, decoded by liblzma on the board: a
// compressed block, then one that goes raw because it does not fit.
TEST(Zk8810BootLoader, TakesCompressedBlocksAndRawOnesThatDoNotFit) {
    Bytes image = e2e::text_like(65536, 16), noise = e2e::noise(65536, 17);
    image.insert(image.end(), noise.begin(), noise.end());
    LoaderClient bl;
    EXPECT_EQ(bl.ask(start(0x01300000, image)), (Bytes{1, 0, 0}));
    for (int b = 0; b < 2; b++) {
        Bytes packed(kLzmaBlockSize), props(kLzmaPropsSize);
        // The buffer has room for a full block and is then cut to the length the encoder returns.
        packed.resize(Lzma_PackBlock(image.data() + b * 65536, 65536, packed.data(), props.data()));
        // All-zero properties mark a raw block, so this checks that the text was compressed and
        // the noise was not.
        EXPECT_EQ(props == Bytes(5, 0), b == 1);
        for (size_t at = 0; at < packed.size(); at += 32768)
            EXPECT_EQ(bl.ask(data(uint32_t(at), e2e::slice(packed, at, 32768))), (Bytes{2, 0, 0}));
        EXPECT_EQ(bl.ask(block_end(props)), (Bytes{5, 0, 0})) << "block " << b;
    }
    // Sent by itself after the last block end: the result for the image as a whole, status 0.
    EXPECT_EQ(bl.reply(), (Bytes{0x81, 0, 0}));
    bl.served->finish();
    EXPECT_EQ(e2e::slice(e2e::read_file(bl.dir.file("flash.bin")), 0x300000, image.size()), image);
}
#endif

TEST(Zk8810BootLoader, RefusesShortChunksBeforeTheLastAndRawBlocksThatWouldFit) {
    Bytes text = e2e::text_like(65536, 18);
    LoaderClient bl;
    EXPECT_EQ(bl.ask(start(0x01300000, text)), (Bytes{1, 0, 0}));
    // Accepted, because a short chunk may be the last of its block. Only the chunk that follows it
    // breaks the rule.
    EXPECT_EQ(bl.ask(data(0, e2e::slice(text, 0, 1000))), (Bytes{2, 0, 0}));
    EXPECT_EQ(bl.ask(data(1000, e2e::slice(text, 1000, 1000))), (Bytes{2, 1, 0}))
        << "data after a chunk shorter than 32 KiB";
    // Only 1,000 bytes are held, while a raw block here needs all 65,536. The refusal empties the
    // block, so the data below starts at 0.
    EXPECT_EQ(bl.ask(block_end({0, 0, 0, 0, 0})), (Bytes{5, 6, 0}));
    EXPECT_EQ(bl.ask(data(0, e2e::slice(text, 0, 32768))), (Bytes{2, 0, 0}));
    EXPECT_EQ(bl.ask(data(32768, e2e::slice(text, 32768, 32768))), (Bytes{2, 0, 0}));
    // The length is right this time. Status 9 says that the block would have fitted compressed and
    // should not have come raw.
    EXPECT_EQ(bl.ask(block_end({0, 0, 0, 0, 0})), (Bytes{5, 9, 0})) << "raw, though it compresses";
}

TEST(Zk8810BootLoader, RefusesRequestsOutOfPlace) {
    LoaderClient bl;
    Bytes image = e2e::noise(1000, 7);
    EXPECT_EQ(bl.ask(data(0, {1, 2, 3})), (Bytes{2, 2, 0})) << "data before start";
    // 0x01400000 is the flash base plus 4 MiB, the first address past the end. The next one is off
    // by 0x100 from a 4,096-byte sector border.
    EXPECT_EQ(bl.ask(start(0x01400000, image)), (Bytes{1, 1, 0})) << "outside flash";
    EXPECT_EQ(bl.ask(start(0x01300100, image)), (Bytes{1, 1, 0})) << "not on a sector";
    EXPECT_EQ(bl.ask(start(0x01300000, image)), (Bytes{1, 0, 0}));
    // One byte over the 32 KiB chunk limit.
    EXPECT_TRUE(bl.ask(data(0, Bytes(32769, 0))).empty()) << "a frame longer than any request is dropped";
    // 65,000 + 1,000 is 66,000, more than the 65,536 bytes of a block.
    EXPECT_EQ(bl.ask(data(65000, Bytes(1000, 0))), (Bytes{2, 1, 0})) << "past the end of a block";
    EXPECT_EQ(bl.ask(data(0, e2e::slice(image, 0, 600))), (Bytes{2, 0, 0}));
    // Offset 0 is already taken, so status 4 comes with four extra bytes naming the offset to go
    // on from: 0x0258 is 600.
    EXPECT_EQ(bl.ask(data(0, e2e::slice(image, 0, 600))), (Bytes{2, 4, 4, 0x58, 0x02, 0, 0}))
        << "resend from 600";
    EXPECT_EQ(bl.ask(block_end({0, 0, 0, 0})), (Bytes{5, 3, 0})) << "four property bytes";
    EXPECT_EQ(bl.ask(block_end({0, 0, 0, 0, 0})), (Bytes{5, 6, 0})) << "raw block shorter than the image";
    Bytes f = bl_frame(data(0, e2e::slice(image, 0, 1000)));
    // Changes the last byte ahead of the closing 0x7E, which belongs to the CRC, so the frame
    // borders stay intact.
    f[f.size() - 2] ^= 0x10;
    bl.c.data(f);
    EXPECT_TRUE(bl.reply(200).empty()) << "a damaged frame gets no answer";
    // Offset 0 is accepted, which shows that the damaged frame left nothing behind; stored data
    // would have brought a resend answer with status 4.
    EXPECT_EQ(bl.ask(data(0, image)), (Bytes{2, 0, 0}));
    EXPECT_EQ(bl.ask(block_end({0x5D, 0, 0, 1, 0})), (Bytes{5, 5, 0})) << "noise is no LZMA stream";
}

TEST(Zk8810BootLoader, ReportsAnImageWhoseCrcDiffersFromItsStart) {
    LoaderClient bl;
    Bytes image = e2e::noise(65536, 8); // goes raw: it does not compress into 64 KiB
    Bytes announce = start(0x01380000, image);
    // Byte 9 is the first CRC byte, after the command, address and size.
    announce[9] ^= 0xFF;
    EXPECT_EQ(bl.ask(announce), (Bytes{1, 0, 0}));
    EXPECT_EQ(bl.ask(data(0, e2e::slice(image, 0, 32768))), (Bytes{2, 0, 0}));
    EXPECT_EQ(bl.ask(data(32768, e2e::slice(image, 32768, 32768))), (Bytes{2, 0, 0}));
    // The block itself is fine and is accepted. The wrong CRC can show only once the whole image
    // is in, so it comes in the 0x81 result as status 2.
    EXPECT_EQ(bl.ask(block_end({0, 0, 0, 0, 0})), (Bytes{5, 0, 0}));
    EXPECT_EQ(bl.reply(), (Bytes{0x81, 2, 0}));
}

} // namespace
