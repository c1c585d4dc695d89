// The panel table: each model's size and colour count over the generic
// routines, and the selection the library makes.
#include <stddef.h>

#include "epd_kit.h"

extern "C" {
// Keeps one row of size, colour count and routine pointers per model and passes the EPD_* calls on
// to the row that g_row selects. EPD_Init gives the row's size to the generic routines; the clear
// and display calls that follow work from that stored size, not from the table. A change of model
// therefore needs a new EPD_Init before the next picture.
void EPD_Generic_Size(uint16_t w, uint16_t h, uint8_t colors);
void EPD_Generic_Init(uint8_t mode);
void EPD_Generic_Clear(void);
void EPD_Generic_Sleep(void);
void EPD_Generic_Display(const uint8_t *image1, const uint8_t *image2);
}

#define EPD_ROW(tp, colors, w, h)                                                                            \
    { tp, colors, w, h, EPD_Generic_Init, EPD_Generic_Clear, EPD_Generic_Sleep, EPD_Generic_Display }

// The search in EPD_Model stops at tp 255, so that row stays last. No row has tp 34, which puts
// model 35 at index 33.
extern "C" const eink_reg_t eink_regs[] = {
    EPD_ROW(1, 1, 80, 128),   EPD_ROW(2, 1, 200, 200),  EPD_ROW(3, 1, 200, 200),
    EPD_ROW(4, 1, 200, 200),  EPD_ROW(5, 1, 152, 152),  EPD_ROW(6, 1, 200, 200),
    EPD_ROW(7, 1, 200, 200),  EPD_ROW(8, 2, 152, 152),  EPD_ROW(9, 1, 122, 250),
    EPD_ROW(10, 1, 104, 212), EPD_ROW(11, 1, 104, 212), EPD_ROW(12, 1, 104, 212),
    EPD_ROW(13, 1, 122, 250), EPD_ROW(14, 1, 152, 296), EPD_ROW(15, 1, 152, 296),
    EPD_ROW(16, 1, 176, 264), EPD_ROW(17, 1, 176, 264), EPD_ROW(18, 1, 128, 296),
    EPD_ROW(19, 1, 128, 296), EPD_ROW(20, 1, 128, 296), EPD_ROW(21, 1, 128, 296),
    EPD_ROW(22, 1, 128, 296), EPD_ROW(23, 1, 240, 360), EPD_ROW(24, 1, 280, 480),
    EPD_ROW(25, 1, 240, 416), EPD_ROW(26, 1, 400, 300), EPD_ROW(27, 1, 400, 300),
    EPD_ROW(28, 2, 400, 300), EPD_ROW(29, 1, 400, 300), EPD_ROW(30, 1, 600, 448),
    EPD_ROW(31, 1, 600, 448), EPD_ROW(32, 1, 600, 448), EPD_ROW(33, 1, 648, 480),
    EPD_ROW(35, 1, 640, 384), EPD_ROW(36, 1, 640, 384), EPD_ROW(37, 2, 880, 528),
    EPD_ROW(38, 2, 800, 480), EPD_ROW(39, 2, 880, 528), {255, 0, 0, 0, nullptr, nullptr, nullptr, nullptr},
};

namespace {
// An index into eink_regs, not a model number: index 1 is the row with tp 2.
size_t g_row = 1; // MODEL_1in54
}

extern "C" {

void EPD_Model(uint8_t tp) {
    if (tp > 40) return;
    // Without a matching row, as for 0, 34 or 40, the earlier selection stays.
    for (size_t i = 0; eink_regs[i].tp != 255; i++)
        if (eink_regs[i].tp == tp) {
            g_row = i;
            return;
        }
}

uint8_t EPD_Model_Current(void) {
    return eink_regs[g_row].tp;
}

int EPD_Init(uint8_t mode, uint16_t *w, uint16_t *h, uint8_t *colors) {
    const eink_reg_t &r = eink_regs[g_row];
    // Comes before init, which works out the gate count and the RAM window from this size.
    EPD_Generic_Size(r.w, r.h, r.colors);
    r.init(mode);
    *w = r.w;
    *h = r.h;
    *colors = r.colors;
    return 0;
}

void EPD_Clear(void) {
    eink_regs[g_row].clear();
}

void EPD_Sleep(void) {
    eink_regs[g_row].sleep();
}

void EPD_Display(const uint8_t *image1, const uint8_t *image2) {
    eink_regs[g_row].display(image1, image2 ? image2 : image1);
}

} // extern "C"
