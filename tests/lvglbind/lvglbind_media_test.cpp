// The lvgl library as a user runs it: vexora-sim with a script image holding
// a PNG (ImageMagick's) and a split JPEG (tools/mksjpg.py over cjpeg) shown by
// image widgets through the firmware's paths, and a label in the themes'
// font that tesseract reads in Simplified Chinese from the panel's PNG.
#include <gtest/gtest.h>
#include <lodepng.h>
#include <math.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "host_command.h"

namespace {

// Asks the shell, so the answer follows the PATH that RunCommand's children are likely to see. The
// name goes into the command unquoted and must be a plain word.
bool OnPath(const char *tool) {
    return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Pixels are packed row by row, three bytes each with no padding. Load has the decoder convert
// other PNG colour types to 8-bit RGB, so two images compare byte for byte.
struct Rgb {
    std::vector<unsigned char> px;
    unsigned w = 0, h = 0;
    bool Load(const std::string &png) { return lodepng::decode(px, w, h, png, LCT_RGB, 8) == 0; }
    const unsigned char *At(unsigned x, unsigned y) const {
        // With w = 240, At(10, 10) starts at byte (10 * 240 + 10) * 3 = 7230. Nothing checks x and
        // y, so callers must stay inside the image.
        return &px[(static_cast<size_t>(y) * w + x) * 3];
    }
};

// As the panel shows a colour: five, six and five bits.
int Q(int v, int bits) {
    // Keeps the top bits: with five bits 0x20 becomes 4, and so does 0x27, so values the panel
    // cannot tell apart compare equal.
    return v >> (8 - bits);
}

class LvglMedia : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!OnPath("convert") || !OnPath("cjpeg")) GTEST_SKIP() << "ImageMagick or cjpeg is not installed";
        // mkdtemp writes the final name over the X's, hence a writable array and not a literal.
        char d[] = "/tmp/vx-lvgl-media-XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir_ = d;
        ASSERT_EQ(mkdir((dir_ + "/app").c_str(), 0755), 0);
    }
    void TearDown() override {
        // dir_ is still empty when SetUp skipped or mkdtemp failed, as TearDown runs even then.
        if (!dir_.empty()) RunCommand("rm -rf " + dir_);
    }
    std::string dir_;
};

TEST_F(LvglMedia, FilesAndTheThemeFontOnThePanel) {
    // Sources: a PNG with colour steps, a photo-like picture for the JPEG.
    ASSERT_EQ(
        RunCommand("convert -size 48x40 gradient:'#FF2000-#0030FF' -rotate 90 " + dir_ + "/app/logo.png")
            .code,
        0);
    ASSERT_EQ(RunCommand("convert -size 80x70 radial-gradient:'#F0E020-#2040A0' " + dir_ + "/photo.ppm").code,
              0);
    CommandOutput mk = RunCommand(std::string(VX_PYTHON) + " " VX_TOOLS_DIR "/mksjpg.py --rows 16 " + dir_ +
                                  "/photo.ppm " + dir_ + "/app/photo.sjpg");
    ASSERT_EQ(mk.code, 0) << mk.out;
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before the simulator starts.
    std::ofstream(dir_ + "/app/main.lua") << R"lua(
local sys = require "sys"
local dev = spi.deviceSetup(5, 32, 0, 0, 8, 40000000, spi.MSB, 1, 1)
print("E2E lcd", lcd.init("nv3037", {port = "device", pin_dc = 33, pin_rst = 34, w = 240, h = 320}, dev))
print("E2E lvgl", lvgl.init())
local scr = lvgl.scr_act()
local png = lvgl.img_create(scr, nil)
lvgl.img_set_src(png, "/luadb/logo.png")
lvgl.obj_set_pos(png, 10, 10)
local jpg = lvgl.img_create(scr, nil)
lvgl.img_set_src(jpg, "/luadb/photo.sjpg")
lvgl.obj_set_pos(jpg, 100, 10)
local label = lvgl.label_create(scr, nil)
lvgl.label_set_text(label, "中文测试")
lvgl.obj_set_pos(label, 20, 200)
print("E2E sizes", lvgl.obj_get_width(png), lvgl.obj_get_height(png), lvgl.obj_get_width(jpg),
      lvgl.obj_get_height(jpg), lvgl.obj_get_height(label))
sys.taskInit(function()
    sys.wait(300)
    print("E2E done")
end)
sys.run()
)lua";
    CommandOutput r = RunCommand(std::string(VEXORA_SIM) + " --flash " + dir_ + "/flash.bin --script " +
                                 dir_ + "/app --lcd nv3037:" + dir_ + "/lcd.png --max-time 2 </dev/null");
    ASSERT_EQ(r.code, 0) << r.out;
    ASSERT_NE(r.out.find("E2E lvgl\ttrue"), std::string::npos) << r.out;
    // The logo is made 48x40 and then turned by 90 degrees, hence 40 by 48. The closing tab ends
    // the 70 and leaves the label's height open.
    EXPECT_NE(r.out.find("E2E sizes\t40\t48\t80\t70\t"), std::string::npos) << r.out;
    ASSERT_NE(r.out.find("E2E done"), std::string::npos) << r.out;

    Rgb glass, logo;
    ASSERT_TRUE(glass.Load(dir_ + "/lcd.png"));
    ASSERT_TRUE(logo.Load(dir_ + "/app/logo.png"));
    int wrong = 0;
    for (unsigned y = 0; y < logo.h; y++)
        for (unsigned x = 0; x < logo.w; x++) {
            const unsigned char *s = logo.At(x, y), *g = glass.At(10 + x, 10 + y);
            // Counts pixels, not channels: the ors give at most one per pixel. The offset of 10
            // must match the script's obj_set_pos.
            wrong += Q(s[0], 5) != Q(g[0], 5) || Q(s[1], 6) != Q(g[1], 6) || Q(s[2], 5) != Q(g[2], 5);
        }
    EXPECT_EQ(wrong, 0) << "the PNG on the glass differs from its source";

    ASSERT_EQ(RunCommand("convert " + dir_ + "/photo.ppm " + dir_ + "/photo.png").code, 0);
    Rgb photo;
    ASSERT_TRUE(photo.Load(dir_ + "/photo.png"));
    double se = 0;
    for (unsigned y = 0; y < photo.h; y++)
        for (unsigned x = 0; x < photo.w; x++)
            for (int c = 0; c < 3; c++) {
                double d = photo.At(x, y)[c] - glass.At(100 + x, 10 + y)[c];
                se += d * d;
            }
    // JPEG is lossy, so this takes the mean square error over 80 * 70 * 3 = 16800 samples. The 30
    // dB limit allows a mean of about 65, some 8 levels. The 1e-9 avoids a division by zero for
    // identical pictures.
    double psnr = 10 * log10(255.0 * 255.0 / (se / (3.0 * photo.w * photo.h) + 1e-9));
    EXPECT_GT(psnr, 30.0) << "the split JPEG on the glass";

    if (!OnPath("tesseract") ||
        RunCommand("tesseract --list-langs 2>&1").out.find("chi_sim") == std::string::npos)
        GTEST_SKIP() << "tesseract with chi_sim is not installed";
    // Cuts rows 190 to 229 around the label placed at y = 200, and enlarges them to 720x120 for
    // the reader.
    RunCommand("convert " + dir_ + "/lcd.png -crop 240x40+0+190 +repage -scale 300% " + dir_ + "/strip.png");
    EXPECT_EQ(
        RunCommand("tesseract " + dir_ + "/strip.png - -l chi_sim --psm 7 2>/dev/null | tr -d ' \\n'").out,
        "中文测试");
}

} // namespace
