// The TFT driver and the chip port's rectangle writer against the TFT
// controller model: each controller's bring-up stream as the model took it
// and as sigrok-cli decodes it from the traced pins, command lists with
// delays, direction bytes, the primitives' pixels on the glass, rectangles
// across the panel's edges, the frame buffer, the LCD task's throttle on a
// slow panel, and panels on a bare bus after bring-up.
#include <math.h>

#include "lcd_fixture.h"

namespace {

using namespace lcdtest;

// The controllers' lists as their descriptions give them, and the 0x36 byte
// for 0 degrees.
struct Controller {
    const char *ic, *preset;
    uint8_t dir0;
    const char *list;
} const kControllers[] = {
    {"st7735", "st7735", 0xC0,
     "B1 05 3C 3C B2 05 3C 3C B3 05 3C 3C 05 3C 3C B4 03 C0 28 08 04 C1 C0 C2 0D 00 C3 8D 2A C4 8D EE C5 1A "
     "E0 04 22 07 0A 2E 30 25 2A 28 26 2E 3A 00 01 03 13 E1 04 16 06 0D 2D 26 23 27 27 25 2D 3B 00 01 04 13 "
     "3A 05"},
    {"st7735v", "st7735v", 0xC8,
     "B1 05 3A 3A B2 05 3A 3A B3 05 3A 3A 05 3A 3A B4 03 C0 62 02 04 C1 C0 C2 0D 00 C3 8D 6A C4 8D EE C5 0E "
     "E0 10 0E 02 03 0E 07 02 07 0A 12 27 37 00 0D 0E 10 E1 10 0E 03 03 0F 06 02 08 0A 13 26 36 00 0D 0E 10 "
     "3A 05"},
    {"st7735s", "st7735s", 0x08,
     "B1 05 3C 3C B2 05 3C 3C B3 05 3C 3C 05 3C 3C B4 03 C0 AB 0B 04 C1 C5 C2 0D 00 C3 8D 6A C4 8D EE C5 0F "
     "E0 07 0E 08 07 10 07 02 07 09 0F 25 36 00 08 04 10 E1 0A 0D 08 07 0F 07 02 07 09 0F 25 35 00 09 04 10 "
     "FC 80 3A 05"},
    {"st7789", "st7789", 0x00,
     "3A 05 B2 0C 0C 00 33 33 B7 35 BB 32 C2 01 C3 15 C4 20 C6 0F D0 A4 A1 "
     "E0 D0 08 0E 09 09 05 31 33 48 17 14 15 31 34 E1 D0 08 0E 09 09 15 31 33 48 17 14 15 31 34 21"},
    {"st7796", "st7796", 0x48,
     "F0 C3 F0 96 3A 55 B4 01 B7 C6 E8 40 8A 00 00 29 19 A5 33 C1 06 C2 A7 C5 18 "
     "E0 F0 09 0B 06 04 15 2F 54 42 3C 17 14 18 1B E1 F0 09 0B 06 04 03 2D 43 42 3B 16 14 17 1B F0 3C F0 69"},
    {"gc9a01", "gc9a01", 0x08,
     "EF EB 14 FE EF EB 14 84 40 85 FF 86 FF 87 FF 88 0A 89 21 8A 00 8B 80 8C 01 8D 01 8E FF 8F FF B6 00 20 "
     "3A 05 90 08 08 08 08 BD 06 BC 00 FF 60 01 04 C3 13 C4 13 C9 22 BE 11 E1 10 0E DF 21 0C 02 "
     "F0 45 09 08 08 26 2A F1 43 70 72 36 37 6F F2 45 09 08 08 26 2A F3 43 70 72 36 37 6F ED 1B 0B AE 77 CD "
     "63 "
     "70 07 07 04 0E 0F 09 07 08 03 E8 34 62 18 0D 71 ED 70 70 18 0F 71 EF 70 70 "
     "63 18 11 71 F1 70 70 18 13 71 F3 70 70 64 28 29 F1 01 F1 00 07 66 3C 00 CD 67 45 45 10 00 00 00 "
     "67 00 3C 00 00 00 01 54 10 32 98 74 10 85 80 00 00 4E 00 98 3E 07 35 21"},
    {"gc9106l", "gc9106l", 0xC8,
     "FE EF B3 03 21 3A 05 B4 21 F0 2D 54 24 61 AB 2E 2F 00 20 10 10 17 13 0F "
     "F1 02 22 25 35 A8 08 08 00 00 09 09 17 18 0F FE FF"},
    {"gc9306x", "gc9306x", 0x48,
     "FE EF 3A 05 AD 33 AF 55 AE 2B A4 44 44 A5 42 42 AA 88 88 AE 2B E8 11 0B E3 01 10 FF 61 AC 00 AF 67 "
     "A6 2A 2A A7 2B 2B A8 18 18 A9 2A 2A 2A 00 00 00 EF 2B 00 00 01 3F 2C F0 02 00 00 1B 1F 0B "
     "F1 01 03 00 28 2B 0E F2 0B 08 3B 04 03 4C F3 0E 07 46 04 05 51 F4 08 15 15 1F 22 0F F5 0B 13 11 1F 21 "
     "0F"},
    {"ili9341", "ili9341", 0x08,
     "CF 00 D9 30 ED 64 03 12 81 E8 85 10 78 CB 39 2C 00 34 02 F7 20 EA 00 00 C0 21 C1 12 C5 32 3C C7 C1 C5 "
     "1A "
     "36 00 3A 55 B1 00 18 B6 0A A2 F2 00 26 01 E0 0F 20 1E 09 12 0B 50 BA 44 09 14 05 23 21 00 "
     "E1 00 19 19 00 12 07 2D 28 3F 02 0A 08 25 2D 0F"},
    {"ili9486", "ili9486", 0x48,
     "E0 00 07 0F 0D 1B 0A 3C 78 4A 07 0E 09 1B 1E 0F E1 00 22 24 06 12 07 36 47 47 06 0A 07 30 37 0F "
     "C0 10 10 C1 41 C5 00 22 80 3A 55 B0 00 B1 B0 11 B4 02 B6 02 02 B7 C6 E9 00 F7 A9 51 2C 82"},
    {"nv3037", "nv3037", 0x00,
     "FD 06 08 83 13 86 07 F1 01 78 84 7A 2C B0 0D 04 11 11 11 13 17 0F B1 18 33 B2 00 07 08 2C 2D 30 "
     "B3 0D 04 11 11 11 14 18 10 B4 17 34 B5 00 07 08 2C 2D 30 F6 01 10 01 3A 55"},
};

// What bring-up sends on a w x h panel, the clear's pixels aside: sleep out,
// the list, the direction, sleep out again, the clear's window (one band),
// display on.
std::vector<uint8_t> BringUpStream(const Controller &c, unsigned w, unsigned h) {
    std::vector<uint8_t> s = {0x11};
    std::vector<uint8_t> list = Bytes(c.list);
    s.insert(s.end(), list.begin(), list.end());
    std::vector<uint8_t> tail = {0x36,
                                 c.dir0,
                                 0x11,
                                 0x2A,
                                 0,
                                 0,
                                 uint8_t((w - 1) >> 8),
                                 uint8_t(w - 1),
                                 0x2B,
                                 0,
                                 0,
                                 uint8_t((h - 1) >> 8),
                                 uint8_t(h - 1),
                                 0x2C};
    s.insert(s.end(), tail.begin(), tail.end());
    return s;
}

std::vector<uint8_t> SigrokBytes(const std::string &vcd) {
    CommandOutput r = RunCommand("sigrok-cli -I vcd:compress=1000 -i " + vcd +
                                 " -P spi:clk=PC12:mosi=PC13:miso=PC15:cs=PC0 -A spi=mosi-data");
    EXPECT_EQ(r.code, 0) << r.out;
    std::vector<uint8_t> v;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line))
        if (size_t colon = line.find(": "); colon != std::string::npos)
            v.push_back(static_cast<uint8_t>(strtoul(line.c_str() + colon + 2, nullptr, 16)));
    return v;
}

class LcdDriver : public LcdTest {};

TEST_F(LcdDriver, BringUpStreamsOfEveryControllerAsTheModelAndSigrokSeeThem) {
    bool sigrok = OnPath("sigrok-cli");
    RunLcd([sigrok] {
        char dir[] = "/tmp/vx-lcd-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        constexpr unsigned kW = 16, kH = 8;
        for (const Controller &c : kControllers) {
            SCOPED_TRACE(c.ic);
            Panel p(c.preset, c.ic, 0, 0, 8000000);
            p.conf.w = kW;
            p.conf.h = kH;
            std::string vcd = std::string(dir) + "/" + c.ic + ".vcd";
            if (sigrok) {
                std::lock_guard g(board_lock());
                spi::drive_pins(kModelPort, true);
                ASSERT_TRUE(pins::trace_start("PC12,PC13,PC15,PC0,PC1", vcd));
            }
            vexo_lcd_init(&p.conf);
            std::vector<uint8_t> want = BringUpStream(c, kW, kH), pixels(kW * kH * 2, 0);
            want.push_back(0x29);
            EXPECT_EQ(p.Accepted(), want);
            EXPECT_EQ(p.Refused(), 0u);
            EXPECT_EQ(p.Pixels(), kW * kH);
            if (!sigrok) continue;
            {
                std::lock_guard g(board_lock());
                pins::trace_stop();
                spi::drive_pins(kModelPort, false);
            }
            // On the wire the clear's pixels sit between 2Ch and 29h.
            want.insert(want.end() - 1, pixels.begin(), pixels.end());
            EXPECT_EQ(SigrokBytes(vcd), want);
        }
        RunCommand(std::string("rm -rf ") + dir);
    });
}

// The description's list and direction bytes: delays before the command
// ahead of them, a last command without data, 270 degrees for any direction
// above 2; a script's list is freed after bring-up and no longer referenced.
TEST_F(LcdDriver, CommandListsDelaysAndDirections) {
    RunLcd([] {
        Panel p("st7789", "custom");
        auto *list = static_cast<uint16_t *>(vexo_heap_malloc(8 * sizeof(uint16_t)));
        uint16_t entries[] = {
            VEXO_LCD_CMD(0x3A),  VEXO_LCD_DATA(0x55), VEXO_LCD_DELAY(10), VEXO_LCD_CMD(0xB7), 0x0400,
            VEXO_LCD_DATA(0x35), 0x0213 /* kind 2 */, VEXO_LCD_CMD(0x20)};
        memcpy(list, entries, sizeof entries);
        lcd_opts_custom.init_cmds = list;
        lcd_opts_custom.init_cmds_len = 8;
        lcd_opts_custom.direction270 = 0x60;
        p.conf.direction = 7;
        p.conf.w = 4;
        p.conf.h = 4;
        vexo_lcd_init(&p.conf);
        EXPECT_EQ(lcd_opts_custom.init_cmds, nullptr);
        EXPECT_EQ(lcd_opts_custom.init_cmds_len, 0);
        std::vector<panel::Command> log = p.Log();
        ASSERT_GE(log.size(), 7u);
        EXPECT_EQ(log[0].code, 0x11);
        EXPECT_EQ(log[1].code, 0x3A);
        EXPECT_EQ(log[1].params, std::vector<uint8_t>{0x55});
        EXPECT_EQ(log[2].code, 0xB7);
        EXPECT_EQ(log[2].params, std::vector<uint8_t>{0x35});
        EXPECT_EQ(log[3].code, 0x13);
        EXPECT_EQ(log[4].code, 0x20);
        EXPECT_TRUE(log[4].params.empty());
        EXPECT_EQ(log[5].code, 0x36);
        EXPECT_EQ(log[5].params, std::vector<uint8_t>{0x60});
        EXPECT_EQ(log[6].code, 0x11);
        EXPECT_EQ(p.Refused(), 0u);
        // The delay came before 3Ah went out (after the 120 ms wait that
        // follows sleep out), not between 3Ah and B7h.
        EXPECT_GE(log[1].at - log[0].at, 130 * kTicksPerMs);
        EXPECT_LT(log[1].at - log[0].at, 131 * kTicksPerMs);
        EXPECT_LT(log[2].at - log[1].at, kTicksPerMs);
        lcd_opts_custom.direction270 = 0;

        // A second panel is brought up but does not become the default.
        Panel q("st7789", "st7789");
        q.conf.w = 4;
        q.conf.h = 4;
        EXPECT_EQ(vexo_lcd_init(&q.conf), -1);
        EXPECT_EQ(vexo_lcd_get_default(), &p.conf);
        EXPECT_EQ(q.conf.is_init_done, 1);

        // More data than a command can carry is cut at 32 bytes, never overrun.
        auto *big = static_cast<uint16_t *>(vexo_heap_malloc(41 * sizeof(uint16_t)));
        big[0] = VEXO_LCD_CMD(0xE0);
        for (int i = 1; i <= 40; i++)
            big[i] = VEXO_LCD_DATA(i);
        lcd_opts_custom.init_cmds = big;
        lcd_opts_custom.init_cmds_len = 41;
        q.ClearLog();
        q.conf.opts = &lcd_opts_custom;
        vexo_lcd_execute_cmds(&q.conf);
        vexo_heap_free(big);
        lcd_opts_custom.init_cmds = nullptr;
        lcd_opts_custom.init_cmds_len = 0;
        log = q.Log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].params.size(), 32u);
        EXPECT_NE(g_log_lines.find("E/lcd init cmd data over 32 bytes dropped"), std::string::npos)
            << g_log_lines;
    });
}

// Primitives as the glass shows them, on a 240 x 320 ST7789 upright.
TEST_F(LcdDriver, PrimitivesOnTheGlass) {
    RunLcd([] {
        Panel p("st7789", "st7789");
        vexo_lcd_init(&p.conf);
        vexo_lcd_inv_off(&p.conf); // the list's 21h is for IPS glass; the model's is not
        constexpr vexo_color_t kRed = 0xF800;
        uint64_t before = p.Pixels();
        EXPECT_EQ(vexo_lcd_draw_fill(&p.conf, 0, 5, 9, 5, kRed), 0);
        Drain();
        EXPECT_EQ(p.Pixels(), before) << "the last row is excluded";

        // A circle of radius 60: every lit pixel within one pixel of the
        // radius, the figure the same under the eight symmetries.
        const int cx = 120, cy = 160, r = 60;
        EXPECT_EQ(vexo_lcd_draw_circle(&p.conf, cx, cy, r, 0xFFFF), 0);
        Drain();
        panel::Image img = p.Glass();
        auto lit = [&](int x, int y) { return img.at(x, y) != 0; };
        int count = 0;
        for (int y = cy - r - 3; y <= cy + r + 3; y++)
            for (int x = cx - r - 3; x <= cx + r + 3; x++) {
                if (!lit(x, y)) continue;
                count++;
                int dx = x - cx, dy = y - cy;
                double d = sqrt(double(dx * dx + dy * dy));
                EXPECT_NEAR(d, r, 1.0) << x << "," << y;
                for (auto [sx, sy] : {std::pair{dx, dy},
                                      {-dx, dy},
                                      {dx, -dy},
                                      {-dx, -dy},
                                      {dy, dx},
                                      {-dy, dx},
                                      {dy, -dx},
                                      {-dy, -dx}})
                    EXPECT_TRUE(lit(cx + sx, cy + sy)) << dx << "," << dy << " -> " << sx << "," << sy;
            }
        EXPECT_GT(count, 300); // about 2 pi r: a closed ring

        // Lines: the general method reaches both ends; a rectangle's edges.
        EXPECT_EQ(vexo_lcd_draw_line(&p.conf, 10, 10, 30, 17, kRed), 0);
        EXPECT_EQ(vexo_lcd_draw_rectangle(&p.conf, 50, 250, 60, 255, 0x07E0), 0);
        EXPECT_EQ(vexo_lcd_clear(&p.conf, 0x001F), 0);
        Drain();
        img = p.Glass();
        for (auto [x, y] : {std::pair{0, 0}, {239, 0}, {0, 319}, {239, 319}})
            EXPECT_EQ(img.at(x, y), 0x0000FFu) << x << "," << y;
        EXPECT_EQ(vexo_lcd_draw_line(&p.conf, 10, 10, 30, 17, kRed), 0);
        EXPECT_EQ(vexo_lcd_draw_rectangle(&p.conf, 50, 250, 60, 255, 0x07E0), 0);
        Drain();
        img = p.Glass();
        EXPECT_EQ(img.at(10, 10), 0xFF0000u);
        EXPECT_EQ(img.at(30, 17), 0xFF0000u);
        for (auto [x, y] : {std::pair{50, 250}, {60, 250}, {50, 255}, {60, 255}, {55, 250}, {50, 252}})
            EXPECT_EQ(img.at(x, y), 0x00FF00u) << x << "," << y;
        EXPECT_EQ(img.at(55, 252), 0x0000FFu) << "not filled";
    });
}

// Rectangles across the panel's edges go out row by row with only their
// visible pixels; with a frame buffer nothing is sent until a flush, which
// sends the dirty rows once.
TEST_F(LcdDriver, EdgesAndTheFrameBuffer) {
    RunLcd([] {
        Panel p("st7789", "st7789");
        vexo_lcd_init(&p.conf);
        vexo_lcd_inv_off(&p.conf);
        vexo_color_t row[10];
        for (int i = 0; i < 10; i++)
            row[i] = vexo_lcd_panel_color(&p.conf, static_cast<vexo_color_t>(i == 5 ? 0xF800 : 0x07E0));
        p.ClearLog();
        EXPECT_EQ(vexo_lcd_draw(&p.conf, -5, 0, 4, 0, row), 0);
        Drain();
        std::vector<panel::Command> log = p.Log();
        ASSERT_EQ(log.size(), 3u);
        EXPECT_EQ(log[0].params, (std::vector<uint8_t>{0, 0, 0, 4}));
        EXPECT_EQ(log[2].data_bytes, 10u);
        panel::Image img = p.Glass();
        EXPECT_EQ(img.at(0, 0), 0xFF0000u) << "the array's sixth pixel at column 0";
        EXPECT_EQ(img.at(4, 0), 0x00FF00u);

        std::vector<vexo_color_t> wide(250, 0xFFFF);
        p.ClearLog();
        EXPECT_EQ(vexo_lcd_draw(&p.conf, 0, 1, 249, 1, wide.data()), 0);
        Drain();
        log = p.Log();
        ASSERT_EQ(log.size(), 3u);
        EXPECT_EQ(log[0].params, (std::vector<uint8_t>{0, 0, 0, 239}));
        EXPECT_EQ(log[2].data_bytes, 480u);

        // Frame buffer.
        std::vector<vexo_color_t> fb(240 * 320, 0);
        p.conf.buff = fb.data();
        p.conf.flush_y_min = 320;
        p.conf.flush_y_max = 0;
        vexo_color_t block[10 * 13];
        for (int i = 0; i < 10 * 13; i++)
            block[i] = static_cast<vexo_color_t>(i + 1);
        p.ClearLog();
        EXPECT_EQ(vexo_lcd_draw(&p.conf, 0, -3, 1, 1, block), 0);
        EXPECT_EQ(p.conf.flush_y_min, 0);
        EXPECT_EQ(p.conf.flush_y_max, 1);
        EXPECT_EQ(fb[0], 7);
        EXPECT_EQ(fb[1], 8);
        EXPECT_EQ(fb[240], 9);
        EXPECT_EQ(fb[241], 10);
        EXPECT_EQ(vexo_lcd_draw(&p.conf, 200, 318, 209, 330, block), 0); // rows cut at the bottom
        EXPECT_EQ(p.conf.flush_y_max, 319);
        EXPECT_TRUE(p.Log().empty());
        EXPECT_EQ(vexo_lcd_flush(&p.conf), 0);
        Drain();
        log = p.Log();
        ASSERT_EQ(log.size(), 3u);
        EXPECT_EQ(log[1].params, (std::vector<uint8_t>{0, 0, 0x01, 0x3F}));
        EXPECT_EQ(log[2].data_bytes, 240u * 320 * 2);
        EXPECT_EQ(p.conf.flush_y_min, 320);
        p.ClearLog();
        EXPECT_EQ(vexo_lcd_flush(&p.conf), 0);
        Drain();
        EXPECT_TRUE(p.Log().empty()) << "nothing dirty";
        p.conf.buff = nullptr;
    });
}

// With a budget of 0 bytes a queued draw waits for the one before it to be
// sent; the slow panel makes that take time. With a frame's budget the
// second draw is queued at once.
TEST_F(LcdDriver, ThrottleOnASlowPanel) {
    RunLcd([] {
        // A memory write starts no sooner than 5 ms after the one before.
        Panel p("st7789", "st7789", 0, 5 * kTicksPerMs);
        p.conf.w = 40;
        p.conf.h = 40;
        vexo_lcd_init(&p.conf);
        std::vector<vexo_color_t> px(1000, 0xFFFF);
        auto two_draws = [&] {
            Tick t0 = Now();
            EXPECT_EQ(vexo_lcd_draw(&p.conf, 0, 0, 39, 24, px.data()), 0);
            EXPECT_EQ(vexo_lcd_draw(&p.conf, 0, 15, 39, 39, px.data()), 0);
            Tick took = Now() - t0;
            Drain();
            return took;
        };
        g_log_lines.clear();
        p.conf.buffer_size = 0;
        Tick waited = two_draws();
        EXPECT_GE(waited, 5 * kTicksPerMs);
        EXPECT_NE(g_log_lines.find("D/vexo.spi lcd flush delay "), std::string::npos) << g_log_lines;
        EXPECT_NE(g_log_lines.find("ms, status 2000,40,25,0\n"), std::string::npos) << g_log_lines;
        p.conf.buffer_size = 40 * 40 * 2;
        g_log_lines.clear();
        two_draws();
        EXPECT_EQ(g_log_lines.find("lcd flush delay"), std::string::npos) << g_log_lines;
        EXPECT_EQ(p.Pixels(), 1600u + 4 * 1000u);

        // A command after queued pixels waits for them: 21h comes after the
        // whole memory write, never inside it.
        p.ClearLog();
        EXPECT_EQ(vexo_lcd_draw(&p.conf, 0, 0, 39, 24, px.data()), 0);
        EXPECT_EQ(vexo_lcd_inv_on(&p.conf), 0);
        std::vector<panel::Command> log = p.Log();
        ASSERT_EQ(log.size(), 4u);
        EXPECT_EQ(log[2].data_bytes, 2000u);
        EXPECT_EQ(log[3].code, 0x21);
    });
}

// A panel on a bare bus: bring-up and later draws go out with the bus's chip
// select; a bus that was never set up draws nothing and says so.
TEST_F(LcdDriver, PanelOnABusNumberKeepsDrawingAfterBringUp) {
    RunLcd([] {
        Panel p("st7789", "st7789");
        vexo_spi_t bus{};
        bus.id = kBus;
        bus.cs = kCs;
        bus.dataw = 8;
        bus.bandrate = 20000000;
        bus.bit_dict = 1;
        bus.master = 1;
        bus.mode = 1;
        ASSERT_EQ(vexo_spi_setup(&bus), 0);
        p.conf.port = kBus;
        p.conf.lcd_spi_device = nullptr;
        p.conf.w = 32;
        p.conf.h = 32;
        vexo_lcd_init(&p.conf);
        vexo_lcd_inv_off(&p.conf);
        EXPECT_EQ(p.Refused(), 0u);
        EXPECT_EQ(p.Pixels(), 32u * 32);
        EXPECT_EQ(vexo_lcd_draw_fill(&p.conf, 2, 3, 5, 6, 0xF800), 0);
        Drain();
        panel::Image img = p.Glass();
        EXPECT_EQ(img.at(2, 3), 0xFF0000u);
        EXPECT_EQ(img.at(5, 5), 0xFF0000u);
        EXPECT_EQ(img.at(5, 6), 0u);

        p.conf.port = 3; // a bus this chip does not have
        EXPECT_EQ(vexo_lcd_draw_point(&p.conf, 1, 1, 0xFFFF), -1);
        EXPECT_EQ(vexo_lcd_draw_fill(&p.conf, 0, 0, 3, 3, 0xFFFF), -1);
        p.conf.is_init_done = 0;
        EXPECT_EQ(vexo_lcd_draw_point(&p.conf, 1, 1, 0xFFFF), -1);
    });
}

} // namespace
