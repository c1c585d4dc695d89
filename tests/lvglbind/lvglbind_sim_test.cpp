// The lvgl library as shipped: whole boots through vexora-sim on the TFT
// controller model, the toolkit driven by the runtime's GUI tick alone.
// What the panel shows is read from its PNG by tools nobody here wrote:
// tesseract reads labels, zbarimg a QR code, ImageMagick compares glasses.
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

bool Has(const std::string &out, const std::string &what) {
    return out.find(what) != std::string::npos;
}

// The tab-separated fields after `head` on the first line that starts with
// it; empty when there is none.
std::vector<std::string> Fields(const std::string &out, const std::string &head) {
    std::vector<std::string> f;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(head, 0) != 0) continue;
        std::istringstream rest(line.substr(head.size()));
        for (std::string x; std::getline(rest, x, '\t');)
            f.push_back(x);
        break;
    }
    return f;
}

// The panel the scripts draw on: the model's NV3037 (240 x 320) on the
// default wiring, brought up by the lcd library.
constexpr const char *kPanel = R"(
local sys = require "sys"
local dev = spi.deviceSetup(5, 32, 0, 0, 8, 40000000, spi.MSB, 1, 1)
assert(lcd.init("nv3037", {port = "device", pin_dc = 33, pin_rst = 34, w = 240, h = 320}, dev))
)";

class LvglSim : public ::testing::Test {
  protected:
    void SetUp() override {
        char d[] = "/tmp/vx-lvglsim-XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir_ = d;
    }
    void TearDown() override { RunCommand("rm -rf " + dir_); }

    // Boots the application in `app` (a directory) with the panel's glass in
    // `png`; the output lines.
    std::string Boot(const std::string &app, const std::string &png, double seconds) {
        CommandOutput r = RunCommand(std::string(VEXORA_SIM) + " --flash " + dir_ + "/flash-" +
                                     std::to_string(boots_++) + ".bin --script " + app +
                                     " --lcd nv3037:" + png + " --max-time " + std::to_string(seconds));
        EXPECT_EQ(r.code, 0) << r.out;
        return r.out;
    }
    // Boots a script of the panel's set-up followed by `body` in a task.
    std::string Script(const std::string &name, const std::string &body, double seconds) {
        std::string app = dir_ + "/" + name;
        RunCommand("mkdir -p " + app);
        std::ofstream(app + "/main.lua") << kPanel << "sys.taskInit(function()\n"
                                         << body << "\nend)\nsys.run()\n";
        return Boot(app, Png(name), seconds);
    }
    std::string Png(const std::string &name) const { return dir_ + "/" + name + ".png"; }

    std::string dir_;
    int boots_ = 0;
};

TEST_F(LvglSim, ScreenExamplePressesReachTheScriptAndShow) {
    if (!OnPath("tesseract")) GTEST_SKIP() << "tesseract is not installed";
    std::string out = Boot(VEXORA_SOURCE_DIR "/examples/lvgl_screen", Png("example"), 4);
    EXPECT_TRUE(Has(out, "I/user.lvgl_screen\tdrawn")) << out;
    EXPECT_TRUE(Has(out, "I/user.lvgl_screen\tclicked\t1\n")) << out;
    EXPECT_TRUE(Has(out, "I/user.lvgl_screen\tclicked\t2\n")) << out;
    EXPECT_TRUE(Has(out, "I/user.lvgl_screen\tdone\t2")) << out;
    // The drag ends at three quarters of the track: the value the slider's
    // events gave the script is the one it holds.
    std::vector<std::string> m = Fields(out, "I/user.lvgl_screen\tslider\t");
    ASSERT_EQ(m.size(), 2u) << out;
    EXPECT_EQ(m[0], m[1]);
    int v = std::stoi(m[0]);
    EXPECT_GE(v, 70);
    EXPECT_LE(v, 80);
    EXPECT_FALSE(Has(out, "queue full")) << out;
    CommandOutput text = RunCommand("(tesseract " + Png("example") + " - 2>/dev/null)");
    EXPECT_TRUE(Has(text.out, "Vexora GUI demo")) << text.out;
    EXPECT_TRUE(Has(text.out, "Clicks: 2")) << text.out;
    EXPECT_TRUE(Has(text.out, "Value: " + m[0])) << text.out;
}

// A label in the built-in 14-pixel font, one in a font lv_font_conv made
// that the toolkit loads from the script image through its "/" driver (there
// from start-up on), and a QR code widget: the runtime's tick refreshed the
// glass while the script only waited.
TEST_F(LvglSim, LabelsReadWithTesseractAndQrCodeWithZbarimg) {
    if (!OnPath("tesseract") || !OnPath("zbarimg")) GTEST_SKIP() << "tesseract or zbarimg is not installed";
    RunCommand("mkdir -p " + dir_ + "/text");
    CommandOutput conv =
        RunCommand(std::string(VX_LV_FONT_CONV) +
                   " --bpp 4 --size 28 --no-compress --font "
                   "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf -r 0x20-0x7F --format bin -o " +
                   dir_ + "/text/big.bin 2>&1");
    ASSERT_EQ(conv.code, 0) << conv.out;
    std::string out = Script("text", R"(
        assert(lvgl.init())
        local scr = lvgl.scr_act()
        local function label(text, font, y)
            local l = lvgl.label_create(scr, nil)
            lvgl.obj_set_style_local_text_font(l, lvgl.LABEL_PART_MAIN, lvgl.STATE_DEFAULT, font)
            lvgl.label_set_text(l, text)
            lvgl.obj_set_pos(l, 20, y)
        end
        label("Vexora reads 14 px", lvgl.font_get("montserrat_14"), 20)
        local big = lvgl.font_load("/luadb/big.bin")
        log.info("t", "loaded", big ~= nil)
        if big then label("Loaded 28", big, 50) end
        -- The fonts library hands out the same built-in fonts and loads
        -- the kit's format too.
        log.info("t", "same", fonts.get("montserrat_14", "lvgl") == lvgl.font_get("montserrat_14"),
                 fonts.get("opposans_m_16", "lvgl") == lvgl.font_get("opposans_m_16"))
        local other = fonts.load("/luadb/big.bin", "lvgl")
        log.info("t", "fonts", type(other), select("#", fonts.load("/luadb/none.bin", "lvgl")))
        if other then label("Fonts 28", other, 90) end
        local qr = lvgl.qrcode_create(scr, 150, 0x000000, 0xFFFFFF)
        log.info("t", "qr", lvgl.qrcode_update(qr, "https://vexora.example/gui?board=sim"))
        lvgl.obj_set_pos(qr, 45, 130)
    )",
                             1.5);
    EXPECT_TRUE(Has(out, "I/user.t\tloaded\ttrue")) << out;
    EXPECT_TRUE(Has(out, "I/user.t\tqr\ttrue")) << out;
    EXPECT_TRUE(Has(out, "I/user.t\tsame\ttrue\ttrue")) << out;
    EXPECT_TRUE(Has(out, "I/user.t\tfonts\tuserdata\t0")) << out;
    CommandOutput qr = RunCommand("(zbarimg -q --raw " + Png("text") + " 2>/dev/null)");
    EXPECT_EQ(qr.out, "https://vexora.example/gui?board=sim\n");
    CommandOutput text = RunCommand("(tesseract " + Png("text") + " - 2>/dev/null)");
    EXPECT_TRUE(Has(text.out, "Vexora reads 14 px")) << text.out;
    EXPECT_TRUE(Has(text.out, "Loaded 28")) << text.out;
    EXPECT_TRUE(Has(text.out, "Fonts 28")) << text.out;
}

// Objects moved step by step leave the same glass whether the toolkit's
// areas go straight to the panel or into the LCD's frame buffer first.
TEST_F(LvglSim, MovingObjectsGivesTheSameGlassWithAndWithoutAFrameBuffer) {
    if (!OnPath("compare")) GTEST_SKIP() << "ImageMagick is not installed";
    const std::string moves = R"(
        assert(lvgl.init())
        local scr = lvgl.scr_act()
        local box = lvgl.obj_create(scr, nil)
        lvgl.obj_set_size(box, 50, 30)
        lvgl.obj_set_style_local_bg_color(box, 0, 0, lvgl.color_hex(0xD02020))
        local label = lvgl.label_create(scr, nil)
        lvgl.label_set_text(label, "moving")
        local btn = lvgl.btn_create(scr, nil)
        lvgl.obj_set_size(btn, 70, 40)
        for i = 0, 12 do
            lvgl.obj_set_pos(box, 5 + i * 13, 10 + i * 19)
            lvgl.obj_set_pos(label, 180 - i * 11, 20 + i * 7)
            lvgl.obj_set_pos(btn, 10 + (i % 4) * 40, 300 - i * 21)
            sys.wait(45)
        end
        sys.wait(300)
        log.info("t", "moved")
    )";
    std::string direct = Script("direct", moves, 2.5);
    std::string fb = Script("fb", "lcd.setupBuff(nil, true)\nlcd.autoFlush(false)\n" + moves, 2.5);
    ASSERT_TRUE(Has(direct, "I/user.t\tmoved")) << direct;
    ASSERT_TRUE(Has(fb, "I/user.t\tmoved")) << fb;
    CommandOutput diff =
        RunCommand("(compare -metric AE " + Png("direct") + " " + Png("fb") + " null: 2>&1; true)");
    EXPECT_EQ(diff.out, "0") << diff.out;
    // The glass is not blank: the last positions are drawn.
    CommandOutput colours = RunCommand("(convert " + Png("fb") + " -format %k info: 2>&1)");
    EXPECT_GT(std::stoi(colours.out), 2) << colours.out;
}

// The runtime's 10 ms tick plays an animation in board time at the refresh
// period (a frame at the first tick after each 33 ms); lvgl.sleep(true)
// stops all of it until lvgl.sleep(false).
TEST_F(LvglSim, AnimationsPlayInBoardTimeOnTheTick) {
    std::string out = Script("anim", R"(
        assert(lvgl.init())
        local o = lvgl.obj_create(lvgl.scr_act(), nil)
        local frames, last, ready = 0, -1, 0
        local function anim()
            frames, last = 0, -1
            local a = lvgl.anim_create()
            lvgl.anim_set_var(a, o)
            lvgl.anim_set_values(a, 0, 1000)
            lvgl.anim_set_time(a, 1000)
            lvgl.anim_set_exec_cb(a, function(_, v)
                frames = frames + 1
                last = v
            end)
            lvgl.anim_set_ready_cb(a, function() ready = ready + 1 end)
            lvgl.anim_start(a)
            lvgl.anim_free(a)
        end
        sys.wait(100)
        anim()
        sys.wait(500)
        log.info("t", "half", last)
        sys.wait(700)
        log.info("t", "done", frames, last, ready)
        lvgl.sleep(true)
        anim()
        sys.wait(500)
        -- At most the start value, applied as it starts.
        log.info("t", "asleep", frames, last, ready)
        lvgl.sleep(false)
        sys.wait(1200)
        log.info("t", "awake", last, ready)
    )",
                             4);
    std::vector<std::string> m = Fields(out, "I/user.t\thalf\t");
    ASSERT_EQ(m.size(), 1u) << out;
    int half = std::stoi(m[0]);
    EXPECT_GE(half, 400) << out;
    EXPECT_LE(half, 600) << out;
    m = Fields(out, "I/user.t\tdone\t");
    ASSERT_EQ(m.size(), 3u) << out;
    // 33 ms periods on 10 ms ticks: a frame each 40 ms, 25 in the second
    // and the start value.
    int frames = std::stoi(m[0]);
    EXPECT_GE(frames, 24) << out;
    EXPECT_LE(frames, 32) << out;
    EXPECT_EQ(m[1], "1000");
    EXPECT_EQ(m[2], "1");
    m = Fields(out, "I/user.t\tasleep\t");
    ASSERT_EQ(m.size(), 3u) << out;
    EXPECT_LE(std::stoi(m[0]), 1) << out;
    EXPECT_LE(std::stoi(m[1]), 0) << out;
    EXPECT_EQ(m[2], "1") << out;
    EXPECT_TRUE(Has(out, "I/user.t\tawake\t1000\t2")) << out;
}

} // namespace
