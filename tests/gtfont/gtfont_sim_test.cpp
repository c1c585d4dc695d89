// Font-chip text as a user runs it: vexora-sim with the font chip over the
// ROM image, tesseract (Simplified Chinese) reading what the TFT and the
// e-paper panels' PNGs show; the fonts library's lists, look-ups and loads.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "font_encoder.h"
#include "host_command.h"

namespace {

// The shell's own look-up decides: exit status 0 means the tool was found, and its output is
// thrown away.
bool OnPath(const char *tool) {
    return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Error output is searched as well, so a tesseract that cannot run simply yields text without the
// language name, and the answer is false.
bool HasChiSim() {
    return RunCommand("tesseract --list-langs 2>&1").out.find("chi_sim") != std::string::npos;
}

// Each test gets a temporary directory holding the script folder, the flash image and the PNGs.
// The order is Write, then Run, then Read: the simulator takes the scripts from the folder, and
// the pictures exist once it has run.
class GtfontSim : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the template has to be a writable array and is
        // copied to dir_ afterwards.
        char d[] = "/tmp/vx-gtfont-sim-XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir_ = d;
        ASSERT_EQ(mkdir((dir_ + "/app").c_str(), 0755), 0);
    }
    void TearDown() override { RunCommand("rm -rf " + dir_); }

    void Write(const std::string &name, const std::string &text) {
        // Binary mode and the string's own length keep zero bytes intact, which the font file
        // needs. The temporary stream closes at the end of the statement, so the file is complete
        // before Run.
        std::ofstream(dir_ + "/app/" + name, std::ios::binary) << text;
    }
    std::string Run(const std::string &panels) {
        CommandOutput r =
            RunCommand(std::string(VEXORA_SIM) + " --flash " + dir_ + "/flash.bin --script " + dir_ +
                       "/app --fontchip " VX_GTFONT_ROM " " + panels + " --max-time 5 </dev/null");
        // A bad exit code is recorded without stopping, so the caller still gets the output to
        // search and to print.
        EXPECT_EQ(r.code, 0) << r.out;
        return r.out;
    }
    // tesseract's reading of a strip of the PNG, enlarged for it.
    std::string Read(const std::string &png, const std::string &crop) {
        // The crop is width x height + x + y, and +repage drops the offset the crop leaves behind.
        // Page mode 7 takes the strip as a single text line; spaces and newlines are removed, so
        // the result compares with the bare characters.
        RunCommand("convert " + png + " -crop " + crop + " +repage -scale 200% " + dir_ + "/strip.png");
        return RunCommand("tesseract " + dir_ + "/strip.png - -l chi_sim --psm 7 2>/dev/null | tr -d ' \\n'")
            .out;
    }

    std::string dir_;
};

// The chip shares bus 5 with the panel, each behind its own chip select.
TEST_F(GtfontSim, LcdTextReadsWithTesseractChiSim) {
    // The order matters: the language list is asked for only once tesseract is known to be there.
    if (!OnPath("tesseract") || !OnPath("convert") || !HasChiSim())
        GTEST_SKIP() << "tesseract with chi_sim or ImageMagick is not installed";
    // The raw string passes the backslashes through untouched, so Lua, not C++, turns the \x
    // escapes into GB2312 bytes.
    Write("main.lua", R"lua(
local dev = spi.deviceSetup(5, 32, 0, 0, 8, 40000000, spi.MSB, 1, 1)
print("E2E lcd", lcd.init("nv3037", {port = "device", pin_dc = 33, pin_rst = 34, w = 240, h = 320}, dev))
print("E2E gtfont", gtfont.init(spi.deviceSetup(5, 35, 0, 0, 8, 20000000)))
lcd.clear(0xFFFF)
lcd.drawGtfontUtf8("中文测试", 24, 10, 20)
-- 灰度显示 in GB2312, grey at grade 4
lcd.drawGtfontGb2312Gray("\xBB\xD2\xB6\xC8\xCF\xD4\xCA\xBE", 24, 4, 10, 70, 0)
lcd.drawGtfontUtf8Gray("北京上海", 32, 2, 10, 120)
lcd.drawGtfontUtf8("open the door", 24, 10, 170)
print("E2E done")
)lua");
    std::string out = Run("--lcd nv3037:" + dir_ + "/lcd.png");
    // These two stop the test, since the readings below mean nothing if the chip did not answer or
    // the script broke off.
    ASSERT_NE(out.find("E2E gtfont\ttrue"), std::string::npos) << out;
    ASSERT_NE(out.find("E2E done"), std::string::npos) << out;
    EXPECT_NE(RunCommand("tesseract " + dir_ + "/lcd.png - -l chi_sim 2>/dev/null | tr -d ' '")
                  .out.find("中文测试"),
              std::string::npos)
        << "the whole panel as it is";
    // Each strip starts 8 pixels above the y the text was drawn at and ends 8 below it: y 20 at
    // size 24 gives 12 to 52, and y 120 at size 32 gives 112 to 160.
    EXPECT_EQ(Read(dir_ + "/lcd.png", "240x40+0+12"), "中文测试");
    EXPECT_EQ(Read(dir_ + "/lcd.png", "240x40+0+62"), "灰度显示");
    EXPECT_EQ(Read(dir_ + "/lcd.png", "240x48+0+112"), "北京上海");
    // ASCII advances by its inked width, and a space by half a cell.
    RunCommand("convert " + dir_ + "/lcd.png -crop 240x40+0+162 +repage -scale 200% " + dir_ + "/words.png");
    // Read is not used here because it strips spaces, and the gaps between the words are part of
    // what is tested.
    EXPECT_EQ(RunCommand("tesseract " + dir_ + "/words.png - -l eng --psm 7 2>/dev/null | tr -d '\\n'").out,
              "open the door");
}

TEST_F(GtfontSim, EinkTextReadsWithTesseractChiSim) {
    if (!OnPath("tesseract") || !OnPath("convert") || !HasChiSim())
        GTEST_SKIP() << "tesseract with chi_sim or ImageMagick is not installed";
    Write("main.lua", R"lua(
local dev = spi.deviceSetup(1, 10, 0, 0, 8, 4000000)
print("E2E init", eink.init(eink.MODEL_1in54, {pin_busy = 13, pin_rst = 12, pin_dc = 11, pin_cs = 10}, dev))
gtfont.init(spi.deviceSetup(5, 35, 0, 0, 8, 20000000))
eink.drawGtfontUtf8("电子纸屏", 32, 20, 40)
print("E2E show", eink.show(0, 0, true))
)lua");
    std::string out = Run("--eink bw-200x200:" + dir_ + "/eink.png");
    ASSERT_NE(out.find("E2E show\ttrue"), std::string::npos) << out;
    // Drawn at y 40 in size 32, so the strip runs from 32 to 80.
    EXPECT_EQ(Read(dir_ + "/eink.png", "200x48+0+32"), "电子纸屏");
}

// A font file in the kit's format whose 'a' is a solid 12 x 12 box.
std::string BoxFont() {
    // The bitmap has one byte per pixel, 12 x 12 = 144 of them, all inked.
    vx::fontenc::Glyph a{'a', 12, 12, 0, 0, 12, std::vector<uint8_t>(144, 1)};
    std::vector<uint8_t> f = vx::fontenc::Encode({a});
    return std::string(f.begin(), f.end());
}

TEST_F(GtfontSim, FontsListsGetsAndLoads) {
    Write("box.fnt", BoxFont());
    Write("short.fnt", "0123456789");
    // select("#", ...) counts the values returned, so a 0 in the output means the call returned
    // nothing at all, not even nil.
    Write("main.lua", R"lua(
print("E2E list", table.concat(fonts.list(), ","))
print("E2E lvgl", table.concat(fonts.list("lvgl"), ","))
print("E2E same", fonts.get("opposansm12") == u8g2.font_opposansm12, fonts.get("opposansm32") == lcd.font_opposansm32)
print("E2E unknown", select("#", fonts.get("nosuch")), select("#", fonts.get("opposansm12", "lvgl")))
print("E2E short", select("#", fonts.load("/luadb/short.fnt")))
print("E2E missing", select("#", fonts.load("/luadb/none.fnt")))
-- Loaded from the script image and from a copy on the file system; each
-- draws its box on the panel.
local copy = "/box_copy.fnt"
io.writeFile(copy, io.readFile("/luadb/box.fnt"))
local dev = spi.deviceSetup(5, 32, 0, 0, 8, 40000000, spi.MSB, 1, 1)
lcd.init("nv3037", {port = "device", pin_dc = 33, pin_rst = 34, w = 240, h = 320}, dev)
lcd.clear(0xFFFF)
for i, path in ipairs({"/luadb/box.fnt", copy}) do
    local f = fonts.load(path)
    print("E2E load" .. i, type(f))
    lcd.setFont(f)
    lcd.drawStr(20, 40 * i, "a", 0x0000)
end
)lua");
    std::string out = Run("--lcd nv3037:" + dir_ + "/lcd.png");
    // The strings looked for end in a newline, so a longer list or number cannot match by its
    // beginning. Where a log line comes first, it must stand directly before the printed one.
    auto has = [&](const std::string &s) { return out.find(s) != std::string::npos; };
    EXPECT_TRUE(
        has("E2E list\tunifont_t_symbols,open_iconic_weather_6x_t,opposansm10,opposansm12,opposansm16,"
            "opposansm20,opposansm24,opposansm32,opposansm12_chinese\n"))
        << out;
    EXPECT_TRUE(has("E2E lvgl\tmontserrat_14,opposans_m_16\n")) << out;
    EXPECT_TRUE(has("E2E same\ttrue\ttrue\n")) << out;
    EXPECT_TRUE(has("E2E unknown\t0\t0\n")) << out;
    EXPECT_TRUE(has("E/fonts not a good font file /luadb/short.fnt\nE2E short\t0\n")) << out;
    EXPECT_TRUE(has("E/fonts not a good font file /luadb/none.fnt\nE2E missing\t0\n")) << out;
    EXPECT_TRUE(has("E2E load1\tuserdata\n")) << out;
    EXPECT_TRUE(has("E2E load2\tuserdata\n")) << out;
    // Each box: 12 x 12 black pixels above the baseline at x = 20.
    for (int y : {40, 80}) {
        // The mean is 0 only if each pixel of the crop is black. For baseline 40 the crop covers
        // rows 28 to 39, for 80 rows 68 to 79.
        CommandOutput px = RunCommand("convert " + dir_ + "/lcd.png -crop 12x12+20+" +
                                      std::to_string(y - 12) + " +repage -format '%[fx:mean]' info:");
        EXPECT_EQ(px.out, "0") << "box at baseline " << y;
    }
}

} // namespace
