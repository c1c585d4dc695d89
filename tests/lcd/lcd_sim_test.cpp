// The lcd library through vexora-sim on the TFT controller model, read back
// from the panel's PNG by tools nobody here wrote: zbarimg decodes a QR code,
// ImageMagick measures a JPEG against its own decode, tesseract reads text;
// command lists from a file, and the dashboard example.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host_command.h"

namespace {

bool OnPath(const char *tool) {
    return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// The panel every script here uses: the model's NV3037 preset (240 x 320,
// upright with 0x36 = 00, no inversion in its list) on the default wiring.
constexpr const char *kInit = R"(
local dev = spi.deviceSetup(5, 32, 0, 0, 8, 40000000, spi.MSB, 1, 1)
local ok = lcd.init("nv3037", {port = "device", pin_dc = 33, pin_rst = 34, w = 240, h = 320}, dev)
log.info("t", "init", ok)
)";

class LcdSim : public ::testing::Test {
  protected:
    void SetUp() override {
        char d[] = "/tmp/vx-lcdsim-XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir_ = d;
        ASSERT_EQ(system(("mkdir -p " + dir_ + "/app").c_str()), 0);
    }
    void TearDown() override { RunCommand("rm -rf " + dir_); }

    void Write(const std::string &name, const std::string &text) {
        std::ofstream(dir_ + "/app/" + name, std::ios::binary) << text;
    }
    // Boots the application in app/ (or `script`) with the panel's PNG in
    // out.png; the output lines.
    std::string Run(const std::string &script = "", double seconds = 3) {
        std::string app = script.empty() ? dir_ + "/app" : script;
        CommandOutput r =
            RunCommand(std::string(VEXORA_SIM) + " --flash " + dir_ + "/flash.bin --script " + app +
                       " --lcd nv3037:" + Png() + " --max-time " + std::to_string(seconds));
        EXPECT_EQ(r.code, 0) << r.out;
        return r.out;
    }
    std::string Png() const { return dir_ + "/out.png"; }
    std::string Path(const std::string &name) const { return dir_ + "/" + name; }

    std::string dir_;
};

bool Has(const std::string &out, const std::string &what) {
    return out.find(what) != std::string::npos;
}

TEST_F(LcdSim, QrCodeOfAUrlReadsWithZbarimg) {
    if (!OnPath("zbarimg")) GTEST_SKIP() << "zbarimg is not installed";
    const std::string url = "https://example.org/vexora/lcd?panel=1";
    Write("main.lua", std::string(kInit) + "lcd.clear(0xFFFF)\nlcd.drawQrcode(20, 40, '" + url + "', 200)\n");
    std::string out = Run();
    ASSERT_TRUE(Has(out, "I/user.t\tinit\ttrue")) << out;
    CommandOutput r = RunCommand("(zbarimg -q --raw " + Png() + " 2>/dev/null)");
    EXPECT_EQ(r.out, url + "\n");
}

// A JPEG made by ImageMagick, shown at (40, 60): the panel's pixels against
// ImageMagick's decode of the same file quantised to RGB565, by PSNR.
TEST_F(LcdSim, JpegMatchesImageMagicksDecodeAbove30dB) {
    if (!OnPath("convert") || !OnPath("compare")) GTEST_SKIP() << "ImageMagick is not installed";
    ASSERT_EQ(
        RunCommand("convert -seed 7 -size 160x120 plasma:fractal -quality 85 " + Path("app/img.jpg")).code,
        0);
    ASSERT_EQ(RunCommand("head -c 1500 " + Path("app/img.jpg") + " > " + Path("app/cut.jpg")).code, 0);
    Write("main.lua", std::string(kInit) + R"(
log.info("t", "jpg", lcd.showImage(40, 60, "/luadb/img.jpg"))
log.info("t", "png", lcd.showImage(0, 0, "/luadb/img.png"))
log.info("t", "missing", lcd.showImage(0, 0, "/luadb/none.jpg"))
log.info("t", "cut", lcd.showImage(0, 200, "/luadb/cut.jpg"))
)");
    std::string out = Run();
    EXPECT_TRUE(Has(out, "I/user.t\tjpg\ttrue")) << out;
    EXPECT_TRUE(Has(out, "E/lcd input_file not support\nI/user.t\tpng\tfalse")) << out;
    EXPECT_TRUE(Has(out, "W/lcd no such file /luadb/none.jpg\nI/user.t\tmissing\tfalse")) << out;
    EXPECT_TRUE(Has(out, "W/lcd jd_decomp file /luadb/cut.jpg error 2\nI/user.t\tcut\tfalse")) << out;

    // ImageMagick's decode, quantised as the panel stores it (5, 6, 5 bits,
    // the top bits repeated below).
    CommandOutput raw = RunCommand("convert " + Path("app/img.jpg") + " -depth 8 rgb:- 2>/dev/null");
    ASSERT_EQ(raw.out.size(), 160u * 120 * 3);
    std::string q = "P6\n160 120\n255\n";
    for (size_t i = 0; i < raw.out.size(); i += 3) {
        auto r = static_cast<uint8_t>(raw.out[i]) >> 3, g = static_cast<uint8_t>(raw.out[i + 1]) >> 2,
             b = static_cast<uint8_t>(raw.out[i + 2]) >> 3;
        q += static_cast<char>(r << 3 | r >> 2);
        q += static_cast<char>(g << 2 | g >> 4);
        q += static_cast<char>(b << 3 | b >> 2);
    }
    std::ofstream(Path("ref.ppm"), std::ios::binary) << q;
    ASSERT_EQ(RunCommand("convert " + Png() + " -crop 160x120+40+60 +repage " + Path("shown.ppm")).code, 0);
    CommandOutput psnr =
        RunCommand("compare -metric PSNR " + Path("shown.ppm") + " " + Path("ref.ppm") + " null:");
    double db = strtod(psnr.out.c_str(), nullptr);
    EXPECT_GT(db, 30.0) << psnr.out;
    RecordProperty("psnr_db", std::to_string(db));
}

TEST_F(LcdSim, DrawStrReadsWithTesseract) {
    if (!OnPath("tesseract") || !OnPath("convert"))
        GTEST_SKIP() << "tesseract or ImageMagick is not installed";
    Write("main.lua", std::string(kInit) + R"(
lcd.clear(0xFFFF)
lcd.drawStr(20, 40, "Hello 123")
lcd.setFont(lcd.font_opposansm24)
lcd.drawStr(20, 120, "Hello 123", lcd.rgb565(0x0000A0))
log.info("t", "font", lcd.setFont("opposansm12"))
)");
    std::string out = Run();
    EXPECT_TRUE(Has(out, "E/lcd only font pointer is allow\nI/user.t\tfont\n")) << out;
    // The default font (12 pixels) and 24 pixels, each read alone, enlarged.
    for (const char *crop : {"240x30+0+25", "240x40+0+95"}) {
        ASSERT_EQ(
            RunCommand("convert " + Png() + " -crop " + crop + " +repage -scale 300% " + Path("line.png"))
                .code,
            0);
        CommandOutput r = RunCommand("(tesseract " + Path("line.png") + " - --psm 7 2>/dev/null)");
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Hello 123") << crop;
    }
}

// A custom controller's list from a file: comment lines skipped, a line
// ends at its first token that is not a number (so the inversion after
// "zz" is never sent and white stays white); a missing file leaves the list
// empty and is logged.
TEST_F(LcdSim, CustomListFromAFile) {
    Write("cmds.txt", "# pixel format\n0x2003A,0x30055\n0x20013 , zz, 0x20021\n");
    Write("main.lua", R"(
local dev = spi.deviceSetup(5, 32, 0, 0, 8, 40000000, spi.MSB, 1, 1)
log.info("t", "init", lcd.init("custom", {port = "device", pin_dc = 33, pin_rst = 34, initcmd = "/luadb/cmds.txt"}, dev))
lcd.clear(0xFFFF)
lcd.fill(0, 0, 10, 10, 0xF800)
)");
    std::string out = Run();
    EXPECT_TRUE(Has(out, "I/user.t\tinit\ttrue")) << out;
    if (!OnPath("convert")) GTEST_SKIP() << "ImageMagick is not installed";
    CommandOutput px =
        RunCommand("convert " + Png() + " -format '%[pixel:p{100,100}] %[pixel:p{5,5}]' info:");
    EXPECT_EQ(px.out, "srgb(255,255,255) srgb(255,0,0)");

    Write("main.lua", R"(
local dev = spi.deviceSetup(5, 32, 0, 0, 8, 40000000, spi.MSB, 1, 1)
log.info("t", "init", lcd.init("custom", {port = "device", pin_dc = 33, pin_rst = 34, initcmd = "/nothing.txt"}, dev))
)");
    out = Run();
    EXPECT_TRUE(Has(out, "E/lcd init_cmd fail open error")) << out;
    EXPECT_TRUE(Has(out, "I/user.t\tinit\ttrue")) << out;
}

TEST_F(LcdSim, DashboardExample) {
    if (!OnPath("zbarimg") || !OnPath("tesseract")) GTEST_SKIP() << "zbarimg or tesseract is not installed";
    std::string out = Run(VEXORA_SOURCE_DIR "/examples/dashboard", 5);
    EXPECT_TRUE(Has(out, "I/user.dashboard\tdrawn")) << out;
    EXPECT_FALSE(Has(out, "queue full")) << out;
    CommandOutput qr = RunCommand("(zbarimg -q --raw " + Png() + " 2>/dev/null)");
    EXPECT_EQ(qr.out, "https://example.org/vexora/dashboard\n");
    CommandOutput text = RunCommand("(tesseract " + Png() + " - 2>/dev/null)");
    EXPECT_TRUE(Has(text.out, "Humidity 48 %")) << text.out;
    EXPECT_TRUE(Has(text.out, "Uptime 4")) << text.out;
}

} // namespace
