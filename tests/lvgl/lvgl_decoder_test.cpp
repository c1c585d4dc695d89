// The file decoders behind image widgets: PNG pictures written by
// ImageMagick, JPEG and split-JPEG pictures written by Debian's cjpeg (the
// split ones through tools/mksjpg.py), drawn by image widgets and compared
// with the source pixels; damaged and oversized files draw nothing.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "lv_test_display.h"

using lvtest::Display;

// The board heap's largest free block, for the pictures that must not fit.
static size_t g_block_limit = SIZE_MAX;
// The limit is checked against each request on its own, not against the total in use: with 6399
// set, a request for 6400 bytes gets null and one for 6399 still goes to malloc. SIZE_MAX turns
// the check off.
extern "C" void *lv_port_alloc(size_t size) {
    return size > g_block_limit ? nullptr : malloc(size);
}
extern "C" void lv_port_free(void *p) {
    free(p);
}

namespace {

// Host files under the '/' drive: the toolkit hands over the path without
// its leading '/'.
lv_fs_res_t host_open(lv_fs_drv_t *, void *fd, const char *path, lv_fs_mode_t) {
    // The leading slash goes back on, so "tmp/a.png" opens "/tmp/a.png".
    FILE *f = fopen(("/" + std::string(path)).c_str(), "rb");
    if (!f) return LV_FS_RES_NOT_EX;
    *static_cast<FILE **>(fd) = f;
    return LV_FS_RES_OK;
}
lv_fs_res_t host_close(lv_fs_drv_t *, void *fd) {
    fclose(*static_cast<FILE **>(fd));
    return LV_FS_RES_OK;
}
lv_fs_res_t host_read(lv_fs_drv_t *, void *fd, void *buf, uint32_t n, uint32_t *br) {
    *br = (uint32_t)fread(buf, 1, n, *static_cast<FILE **>(fd));
    // A short read is a success with the smaller count in *br. Zero bytes, as at the end of the
    // file, is reported as an error.
    return *br ? LV_FS_RES_OK : LV_FS_RES_FS_ERR;
}
lv_fs_res_t host_seek(lv_fs_drv_t *, void *fd, uint32_t pos) {
    return fseek(*static_cast<FILE **>(fd), pos, SEEK_SET) ? LV_FS_RES_FS_ERR : LV_FS_RES_OK;
}
lv_fs_res_t host_tell(lv_fs_drv_t *, void *fd, uint32_t *pos) {
    *pos = (uint32_t)ftell(*static_cast<FILE **>(fd));
    return LV_FS_RES_OK;
}
// The size comes from seeking to the end. The old position is restored afterwards, so a read that
// follows goes on where it was.
lv_fs_res_t host_size(lv_fs_drv_t *, void *fd, uint32_t *size) {
    FILE *f = *static_cast<FILE **>(fd);
    long here = ftell(f);
    fseek(f, 0, SEEK_END);
    *size = (uint32_t)ftell(f);
    fseek(f, here, SEEK_SET);
    return LV_FS_RES_OK;
}

struct Rgb {
    uint8_t r, g, b;
};

// Set by SetUpTestSuite, so Path() is of use only after it has run. Suites run one after another
// and each gets its own directory here.
std::string g_dir;

std::string Path(const std::string &name) {
    return g_dir + "/" + name;
}

// The temporary stream is closed at the end of the statement, so the bytes are on disk before a
// command or decoder opens the file. An empty vector still creates an empty file, which the
// "empty.png" case needs.
void Write(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), (long)bytes.size());
}

// A file that can't be opened gives an empty vector, not an error, so the tests check the size
// before they slice or index the result.
std::vector<uint8_t> Read(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A non-zero exit status records a fatal failure but leaves only this function; the calling test
// goes on. Error output is merged into the normal output.
void Sh(const std::string &cmd) {
    ASSERT_EQ(system((cmd + " 2>&1").c_str()), 0) << cmd;
}

// A picture with smooth areas and sharp edges, written as a binary PPM.
std::vector<Rgb> Picture(int w, int h, const std::string &ppm) {
    std::vector<Rgb> px((size_t)w * h);
    std::vector<uint8_t> file;
    // The maximum of 255 in the header means one byte per sample, so the pixels follow as plain R,
    // G, B triples, row by row.
    std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    file.assign(head.begin(), head.end());
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // Dividing by the last index makes the ramps reach 255 exactly: with w = 48, column 24
            // gives 130 and column 47 gives 255. Both w and h must be at least 2, or the division
            // is by zero.
            Rgb c{(uint8_t)(x * 255 / (w - 1)), (uint8_t)(y * 255 / (h - 1)),
                  (uint8_t)((x + y) * 255 / (w + h - 2))};
            // A flat disc of radius w / 4 around the middle supplies the sharp edge. For w = 48
            // the radius is 12, and a pixel exactly 12 away keeps the ramp colour.
            int dx = x - w / 2, dy = y - h / 2;
            if (dx * dx + dy * dy < (w / 4) * (w / 4)) c = {250, 250, 40};
            px[(size_t)y * w + x] = c;
            file.push_back(c.r);
            file.push_back(c.g);
            file.push_back(c.b);
        }
    Write(ppm, file);
    return px;
}

// Show() places the picture here and Psnr() and Untouched() read back from the same offset, so
// these must change together.
constexpr lv_coord_t kX = 20, kY = 30;
const lv_color_t kBack = LV_COLOR_MAKE(0x40, 0x80, 0xC0);

class Decoders : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/lvdecXXXXXX";
        // mkdtemp writes the generated name into the array itself, which is why tmpl is a writable
        // array and not a pointer to a literal.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        g_dir = tmpl;
        static lv_fs_drv_t drv;
        lv_fs_drv_init(&drv);
        drv.letter = '/';
        // Room for one FILE pointer per open file: host_open stores it there and the other
        // callbacks read it back through the same cast.
        drv.file_size = sizeof(FILE *);
        drv.open_cb = host_open;
        drv.close_cb = host_close;
        drv.read_cb = host_read;
        drv.seek_cb = host_seek;
        drv.tell_cb = host_tell;
        drv.size_cb = host_size;
        lv_fs_drv_register(&drv);
        lv_png_init();
        lv_split_jpeg_init();
        lv_png_init(); // once only
    }
    static void TearDownTestSuite() { Sh("rm -rf " + g_dir); }

    void SetUp() override {
        Display::Start();
        // DamagedJpegDrawsNothing ends with a lowered limit, and the variable outlives the test,
        // so it is put back before widgets are created.
        g_block_limit = SIZE_MAX;
        lvtest::Box(0, 0, lvtest::kW, lvtest::kH, kBack);
    }
    // A null source drops every cached image, so no decoder session stays open into the next test.
    void TearDown() override { lv_img_cache_invalidate_src(nullptr); }

    // An image widget showing the file, drawn.
    static lv_obj_t *Show(const std::string &path) {
        lv_obj_t *img = lv_img_create(lv_scr_act(), nullptr);
        lv_obj_set_pos(img, kX, kY);
        lv_img_set_src(img, path.c_str());
        // Drawing is finished before the widget is returned, so callers can read the frame at
        // once.
        Display::Refresh();
        return img;
    }

    // PSNR of the drawn picture against the source quantised as the panel
    // takes it.
    static double Psnr(const std::vector<Rgb> &src, int w, int h) {
        double se = 0;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const Rgb &s = src[(size_t)y * w + x];
                // The source takes the same conversion to the display's colour, so only the
                // decoder's error is measured and not the loss from 8 bits to 5 or 6.
                uint16_t want = Display::C(LV_COLOR_MAKE(s.r, s.g, s.b));
                uint16_t got = Display::Px(kX + x, kY + y);
                // Differences are scaled back to the 0..255 range before squaring: one step of red
                // or blue counts as 8, one step of green as 4.
                int dr = ((want >> 11) - (got >> 11)) * 255 / 31;
                int dg = (((want >> 5) & 63) - ((got >> 5) & 63)) * 255 / 63;
                int db = ((want & 31) - (got & 31)) * 255 / 31;
                se += dr * dr + dg * dg + db * db;
            }
        double mse = se / (3.0 * w * h);
        // Identical pictures have no error to divide by, so 99 stands for a perfect match.
        return mse == 0 ? 99 : 10 * log10(255.0 * 255.0 / mse);
    }

    static bool Untouched(int w, int h) {
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                if (Display::Px(kX + x, kY + y) != Display::C(kBack)) return false;
        return true;
    }
};

TEST_F(Decoders, PngEqualsTheSourceInTheDisplaysColour) {
    const int w = 48, h = 36;
    std::vector<Rgb> src = Picture(w, h, Path("src.ppm"));
    // PNG is lossless, so the test can ask for exact equality, where the JPEG tests need a
    // tolerance.
    Sh("convert " + Path("src.ppm") + " " + Path("opaque.png"));
    lv_obj_t *img = Show(Path("opaque.png"));
    EXPECT_EQ(lv_obj_get_width(img), w);
    EXPECT_EQ(lv_obj_get_height(img), h);
    int wrong = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const Rgb &s = src[(size_t)y * w + x];
            wrong += Display::Px(kX + x, kY + y) != Display::C(LV_COLOR_MAKE(s.r, s.g, s.b));
        }
    EXPECT_EQ(wrong, 0);
    // The first column to the right and the first row below must still be background, which shows
    // that the picture doesn't spill over its size.
    EXPECT_EQ(Display::Px(kX + w, kY), Display::C(kBack));
    EXPECT_EQ(Display::Px(kX, kY + h), Display::C(kBack));
}

TEST_F(Decoders, PngAlphaBlendsOverWhatIsBehind) {
    // Columns of alpha 0, 128 and 255 over one colour, as RGBA samples.
    const int w = 30, h = 10;
    std::vector<uint8_t> rgba;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // Columns 0-9, 10-19 and 20-29 form the three stripes. The checks below read columns
            // 5, 15 and 25, well inside each, away from the borders.
            uint8_t a = x < 10 ? 0 : x < 20 ? 128 : 255;
            rgba.insert(rgba.end(), {0xF0, 0x10, 0x20, a});
        }
    Write(Path("a.rgba"), rgba);
    // Raw RGBA has no header, so the size and depth must be given here and must agree with w and
    // h.
    Sh("convert -size 30x10 -depth 8 rgba:" + Path("a.rgba") + " " + Path("alpha.png"));
    Show(Path("alpha.png"));
    const uint16_t back = Display::C(kBack), fore = Display::C(LV_COLOR_MAKE(0xF0, 0x10, 0x20));
    EXPECT_EQ(Display::Px(kX + 5, kY + 5), back);
    EXPECT_EQ(Display::Px(kX + 25, kY + 5), fore);
    // Half: each channel halfway between, within one step.
    uint16_t half = Display::Px(kX + 15, kY + 5);
    // Doubling the drawn value avoids a fraction in the midpoint. For red, 8 behind and 30 in
    // front add up to 38, so 18, 19 and 20 pass.
    auto near_mid = [](int got, int a, int b) { return abs(2 * got - (a + b)) <= 2; };
    EXPECT_TRUE(near_mid(half >> 11, back >> 11, fore >> 11)) << std::hex << half;
    EXPECT_TRUE(near_mid((half >> 5) & 63, (back >> 5) & 63, (fore >> 5) & 63)) << std::hex << half;
    EXPECT_TRUE(near_mid(half & 31, back & 31, fore & 31)) << std::hex << half;
}

TEST_F(Decoders, DamagedOrOversizedPngDrawsNothing) {
    Picture(40, 40, Path("p.ppm"));
    Sh("convert " + Path("p.ppm") + " " + Path("good.png"));
    std::vector<uint8_t> good = Read(Path("good.png"));
    ASSERT_GT(good.size(), 100u);
    std::vector<uint8_t> cut(good.begin(), good.begin() + (long)good.size() / 2);
    std::vector<uint8_t> flipped = good;
    // Starting at byte 40 leaves the 8-byte signature and the 25-byte IHDR chunk intact, so the
    // size can still be read and the damage is met later.
    for (size_t i = 40; i < flipped.size() - 20; i += 7)
        flipped[i] ^= 0x5A; // checksums and deflate data both broken
    // The signature and IHDR alone, with no pixel data. The width is big-endian in bytes 16 to 19,
    // and byte 19 keeps its old value.
    std::vector<uint8_t> huge(good.begin(), good.begin() + 33);
    huge[16] = huge[17] = 0;
    huge[18] = 0x10; // 4096 pixels wide
    std::string text = "this is not a picture at all, only text";
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        size_t heap_block; // the heap's largest block
    } cases[] = {
        {"cut.png", cut, SIZE_MAX},
        {"flipped.png", flipped, SIZE_MAX},
        {"huge.png", huge, SIZE_MAX},
        {"text.png", std::vector<uint8_t>(text.begin(), text.end()), SIZE_MAX},
        {"empty.png", {}, SIZE_MAX},
        {"heap.png", good, 40 * 40 * 4 - 1}, // the decoder's 32-bit output does not fit the heap
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Write(Path(c.name), c.bytes);
        g_block_limit = c.heap_block;
        // Memory is measured before the first attempt, so anything that the failed open, the
        // widget or the cache leaves behind shows up at the end of the case.
        size_t used = lv_mem_used();
        lv_img_decoder_dsc_t dsc;
        EXPECT_EQ(lv_img_decoder_open(&dsc, Path(c.name).c_str(), LV_COLOR_BLACK), LV_RES_INV);
        lv_obj_t *img = Show(Path(c.name));
        EXPECT_TRUE(Untouched(40, 40));
        lv_obj_del(img);
        // Cache entries take memory too, so they are dropped before the comparison.
        lv_img_cache_invalidate_src(nullptr);
        EXPECT_EQ(lv_mem_used(), used);
    }
    g_block_limit = SIZE_MAX;
    // The intact file must still draw after all the failures. This also proves that Untouched()
    // can return false, so the checks above mean something.
    lv_obj_t *img = Show(Path("good.png"));
    EXPECT_FALSE(Untouched(40, 40));
    lv_obj_del(img);
}

class JpegDecoders : public Decoders {
  protected:
    static constexpr int kW = 64, kH = 100; // bands of 16 rows, the last one 4
    static void SetUpTestSuite() {
        // The base set-up goes first: it creates the directory that Path() points into and
        // registers the file driver and decoders.
        Decoders::SetUpTestSuite();
        src = Picture(kW, kH, Path("j.ppm"));
        // Both files are encoded from the same PPM at quality 90, so one source picture serves for
        // comparing either.
        Sh("cjpeg -baseline -quality 90 -outfile " + Path("plain.jpg") + " " + Path("j.ppm"));
        Sh(std::string(LV_PYTHON) + " " + LV_TOOLS_DIR + "/mksjpg.py --rows 16 --quality 90 " +
           Path("j.ppm") + " " + Path("split.sjpg"));
    }
    static inline std::vector<Rgb> src;
};

TEST_F(JpegDecoders, SplitAndPlainMatchTheSource) {
    for (const char *name : {"plain.jpg", "split.sjpg"}) {
        SCOPED_TRACE(name);
        lv_obj_t *img = Show(Path(name));
        EXPECT_EQ(lv_obj_get_width(img), kW);
        EXPECT_EQ(lv_obj_get_height(img), kH);
        // JPEG is lossy, so closeness is asked for: 30 dB means a mean squared error below about
        // 65, or roughly 8 levels per channel.
        EXPECT_GT(Psnr(src, kW, kH), 30.0);
        EXPECT_EQ(Display::Px(kX + kW, kY + kH - 1), Display::C(kBack));
        EXPECT_EQ(Display::Px(kX, kY + kH), Display::C(kBack));
        lv_obj_del(img);
    }
}

TEST_F(JpegDecoders, SplitPictureKeepsOneBandDecoded) {
    size_t before = lv_mem_used();
    lv_img_decoder_dsc_t dsc;
    ASSERT_EQ(lv_img_decoder_open(&dsc, Path("split.sjpg").c_str(), LV_COLOR_BLACK), LV_RES_OK);
    // No pointer to a whole picture is offered, so rows have to be fetched one at a time with
    // read_line.
    EXPECT_EQ(dsc.img_data, nullptr);
    // Three bytes per pixel: the 16-bit colour, then an alpha byte.
    std::vector<uint8_t> line(kW * 3);
    // Rows out of order, across bands, the last band's last row included.
    for (int y : {98, 0, 17, 99, 33}) {
        // These rows fall in bands 6, 0, 1, 6 and 2, so each request needs a different band from
        // the one before.
        ASSERT_EQ(lv_img_decoder_read_line(&dsc, 0, (lv_coord_t)y, kW, line.data()), LV_RES_OK) << y;
        uint16_t c;
        memcpy(&c, &line[(size_t)(kW / 2) * 3], 2);
        EXPECT_EQ(line[(size_t)(kW / 2) * 3 + 2], LV_OPA_COVER);
    }
    // Row 100 is one past the last. In the next call, 64 pixels from x = 1 would end one past the
    // right edge.
    EXPECT_EQ(lv_img_decoder_read_line(&dsc, 0, kH, kW, line.data()), LV_RES_INV);
    EXPECT_EQ(lv_img_decoder_read_line(&dsc, 1, 0, kW, line.data()), LV_RES_INV);
    // One band of rows and the decoder's work area, never the whole frame.
    size_t held = lv_mem_used() - before;
    // The bound is 2048 bytes for 16 rows of 64 two-byte pixels plus 12288 for everything else,
    // 14336 in all.
    EXPECT_LT(held, (size_t)kW * 16 * 2 + 12 * 1024);
    lv_img_decoder_close(&dsc);
    EXPECT_EQ(lv_mem_used(), before);
}

TEST_F(JpegDecoders, DamagedSplitTableIsRefused) {
    std::vector<uint8_t> good = Read(Path("split.sjpg"));
    ASSERT_GT(good.size(), 30u);
    // Overwrites bytes in a copy and never lengthens it, so `at` plus the count must stay inside
    // the file.
    auto with = [&](size_t at, std::vector<uint8_t> bytes) {
        std::vector<uint8_t> v = good;
        for (size_t i = 0; i < bytes.size(); i++)
            v[at + i] = bytes[i];
        return v;
    };
    // One byte moved from the second band to the first: the table still adds up.
    uint16_t len0 = (uint16_t)(good[22] | good[23] << 8) + 1, len1 = (uint16_t)(good[24] | good[25] << 8) - 1;
    // Two-byte fields are low byte first: the width at 14, the band count at 18, the band height
    // at 20, then one length per band from 22. So {0x00, 0x10} at 14 reads as 0x1000, and cutting
    // at byte 26 leaves two of the seven lengths.
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"magic", with(1, {'X'})},
        {"version", with(8, {'V', '9'})},
        {"count", with(18, {6, 0})},          // 100 rows of 16 need 7 bands
        {"band_height", with(20, {0, 0})},    //
        {"zero_length", with(24, {0, 0})},    // the second band
        {"past_end", with(30, {0xFF, 0xFF})}, // the last band runs past the file
        {"cut", std::vector<uint8_t>(good.begin(), good.end() - 10)},
        {"table_cut", std::vector<uint8_t>(good.begin(), good.begin() + 26)},
        {"width", with(14, {0, 0})},
        {"wide", with(14, {0x00, 0x10})}, // 4096: more than an image can be
        {"first_band_longer",
         with(22, {(uint8_t)len0, (uint8_t)(len0 >> 8), (uint8_t)len1, (uint8_t)(len1 >> 8)})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = Path(std::string(c.name) + ".sjpg");
        Write(path, c.bytes);
        size_t used = lv_mem_used();
        lv_img_header_t h;
        lv_img_decoder_dsc_t dsc;
        bool refused = lv_img_decoder_get_info(path.c_str(), &h) == LV_RES_INV &&
                       lv_img_decoder_open(&dsc, path.c_str(), LV_COLOR_BLACK) == LV_RES_INV;
        if (!refused) {
            // A table that adds up but cuts a band in the wrong place: the
            // bands it spoils are not drawn and nothing else breaks.
            std::vector<uint8_t> line(kW * 3);
            int bad = 0;
            for (int y = 0; y < kH; y++)
                bad += lv_img_decoder_read_line(&dsc, 0, (lv_coord_t)y, kW, line.data()) != LV_RES_OK;
            EXPECT_GT(bad, 0);
            lv_img_decoder_close(&dsc);
            EXPECT_STREQ(c.name, "first_band_longer");
        }
        lv_obj_t *img = Show(path);
        // Only a refused file must leave the background alone. With an accepted one, bands that
        // still decode may be drawn.
        if (refused) {
            EXPECT_TRUE(Untouched(kW, kH));
        }
        lv_obj_del(img);
        lv_img_cache_invalidate_src(nullptr);
        EXPECT_EQ(lv_mem_used(), used);
    }
}

TEST_F(JpegDecoders, DamagedJpegDrawsNothing) {
    std::vector<uint8_t> good = Read(Path("plain.jpg"));
    std::vector<uint8_t> cut(good.begin(), good.begin() + (long)good.size() / 2);
    Write(Path("cut.jpg"), cut);
    // Just the start and end markers, with no frame or scan between them.
    Write(Path("soi.jpg"), {0xFF, 0xD8, 0xFF, 0xD9});
    g_block_limit = SIZE_MAX;
    for (const char *name : {"cut.jpg", "soi.jpg"}) {
        SCOPED_TRACE(name);
        size_t used = lv_mem_used();
        lv_obj_t *img = Show(Path(name));
        EXPECT_TRUE(Untouched(kW, kH));
        lv_obj_del(img);
        lv_img_cache_invalidate_src(nullptr);
        EXPECT_EQ(lv_mem_used(), used);
    }
    // A plain JPEG is one band: a picture bigger than the heap's block is
    // refused.
    g_block_limit = (size_t)kW * kH * 2 - 1;
    lv_img_decoder_dsc_t dsc;
    EXPECT_EQ(lv_img_decoder_open(&dsc, Path("plain.jpg").c_str(), LV_COLOR_BLACK), LV_RES_INV);
    EXPECT_EQ(lv_img_decoder_open(&dsc, Path("split.sjpg").c_str(), LV_COLOR_BLACK), LV_RES_OK);
    lv_img_decoder_close(&dsc);
}

} // namespace
