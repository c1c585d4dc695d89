// The toolkit through the board's LCD draw port into the TFT controller
// model: its glass, written as PNG, read by tesseract (a label in the
// built-in 14-pixel font) and zbarimg (a QR code widget); an object moved
// with and without the LCD's frame buffer leaves the same glass.
#include <gtest/gtest.h>

#include <string>

#include "lcd_fixture.h"
#include "lvgl.h"
#include "panel.h"

using namespace lcdtest;

namespace {

vexo_lcd_conf_t *lcd;

void flush_to_lcd(lv_disp_drv_t *drv, const lv_area_t *a, lv_color_t *px) {
    // The colour words are already in the panel's byte order.
    vexo_lcd_draw(lcd, a->x1, a->y1, a->x2, a->y2, reinterpret_cast<vexo_color_t *>(px));
    if (lv_disp_flush_is_last(drv)) vexo_lcd_flush(lcd);
    lv_disp_flush_ready(drv);
}

lv_color_t draw_buf[240 * 10];
lv_disp_buf_t disp_buf;
lv_disp_drv_t drv;

void StartToolkit(vexo_lcd_conf_t *conf) {
    lcd = conf;
    lv_init();
    lv_theme_set_act(lv_theme_empty_init(LV_COLOR_BLUE, LV_COLOR_RED, 0, &lv_font_montserrat_14,
                                         &lv_font_montserrat_14, &lv_font_montserrat_14,
                                         &lv_font_montserrat_14));
    lv_disp_buf_init(&disp_buf, draw_buf, nullptr, 240 * 10);
    lv_disp_drv_init(&drv);
    drv.hor_res = conf->w;
    drv.ver_res = conf->h;
    drv.buffer = &disp_buf;
    drv.flush_cb = flush_to_lcd;
    ASSERT_NE(lv_disp_drv_register(&drv), nullptr);
}

// The firmware's toolkit counts board milliseconds: board time passes.
void Settle() {
    for (int i = 0; i < 10; i++) {
        vexo_timer_mdelay(10);
        lv_task_handler();
    }
    Drain();
}

std::string TempDir() {
    char dir[] = "/tmp/vx-lvgl-XXXXXX";
    return mkdtemp(dir) ? dir : "";
}

} // namespace

class LvglPanel : public LcdTest {};

TEST_F(LvglPanel, LabelReadsWithTesseractAndQrWithZbarimg) {
    if (!OnPath("tesseract") || !OnPath("zbarimg") || !OnPath("convert"))
        GTEST_SKIP() << "tesseract, zbarimg or ImageMagick is not installed";
    RunLcd([] {
        Panel p("nv3037", "nv3037");
        p.conf.w = 240;
        p.conf.h = 320;
        vexo_lcd_init(&p.conf);
        StartToolkit(&p.conf);
        lv_obj_t *label = lv_label_create(lv_scr_act(), nullptr);
        lv_label_set_text(label, "Vexora 14 px");
        lv_obj_set_pos(label, 20, 30);
        lv_obj_t *qr = lv_qrcode_create(lv_scr_act(), 150, LV_COLOR_BLACK, LV_COLOR_WHITE);
        const char *url = "https://vexora.example/gui";
        ASSERT_EQ(lv_qrcode_update(qr, url, (uint32_t)strlen(url)), LV_RES_OK);
        lv_obj_set_pos(qr, 45, 120);
        Settle();
        std::string dir = TempDir();
        ASSERT_FALSE(dir.empty());
        std::string png = dir + "/glass.png";
        ASSERT_TRUE(panel::write_png(png, p.Glass()));
        ASSERT_EQ(
            RunCommand("convert " + png + " -crop 240x30+0+22 +repage -scale 300% " + dir + "/line.png").code,
            0);
        CommandOutput text = RunCommand("(tesseract " + dir + "/line.png - --psm 7 2>/dev/null)");
        EXPECT_EQ(text.out.substr(0, text.out.find('\n')), "Vexora 14 px");
        CommandOutput code = RunCommand("(zbarimg -q --raw " + png + " 2>/dev/null)");
        EXPECT_EQ(code.out, std::string(url) + "\n");
        lv_qrcode_delete(qr);
        lv_obj_del(label);
        RunCommand("rm -rf " + dir);
    });
}

// Moving an object redraws its old and new places; the glass is the same
// whether the areas go straight to the panel or through the frame buffer.
TEST_F(LvglPanel, MovingWithAndWithoutAFrameBufferGivesTheSameGlass) {
    RunLcd([] {
        Panel direct("nv3037", "nv3037");
        direct.conf.w = 240;
        direct.conf.h = 320;
        vexo_lcd_init(&direct.conf);
        StartToolkit(&direct.conf);
        lv_obj_t *box = lv_obj_create(lv_scr_act(), nullptr);
        lv_obj_set_style_local_bg_opa(box, 0, 0, LV_OPA_COVER);
        lv_obj_set_style_local_bg_color(box, 0, 0, LV_COLOR_RED);
        lv_obj_set_style_local_radius(box, 0, 0, 8);
        lv_obj_set_size(box, 60, 40);
        lv_obj_set_pos(box, 10, 10);
        lv_obj_t *label = lv_label_create(lv_scr_act(), nullptr);
        lv_label_set_text(label, "moved");
        lv_obj_set_pos(label, 100, 200);
        Settle();
        lv_obj_set_pos(box, 150, 250);
        lv_obj_set_pos(label, 30, 100);
        Settle();
        panel::Image without = direct.Glass();
        // The same through the LCD's frame buffer: the areas land in it, the
        // last one of each refresh flushes the dirty rows.
        std::vector<vexo_color_t> fb(240 * 320);
        direct.conf.buff = fb.data();
        direct.conf.flush_y_min = 320;
        direct.conf.flush_y_max = 0;
        lv_obj_set_pos(box, 10, 10);
        lv_obj_set_pos(label, 100, 200);
        lv_obj_invalidate(lv_scr_act());
        Settle();
        lv_obj_set_pos(box, 150, 250);
        lv_obj_set_pos(label, 30, 100);
        Settle();
        panel::Image with = direct.Glass();
        direct.conf.buff = nullptr;
        ASSERT_EQ(with.w, without.w);
        ASSERT_EQ(with.h, without.h);
        EXPECT_TRUE(with.rgb == without.rgb);
        EXPECT_EQ(without.at(175, 270), 0xFF0000u) << "the box in its new place";
        EXPECT_EQ(without.at(20, 20), 0xFFFFFFu) << "its old place cleared";
    });
}
