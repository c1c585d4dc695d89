// The controllers: their init sequences from the command sets in their data
// sheets, power save, flip, contrast and the tile transfer into page memory.
// Every sequence leaves the display off; the caller switches it on by
// leaving power save.
#include "u8g2.h"

namespace {

// How a controller is told the page of the next data bytes.
enum class PageCmd : uint8_t {
    Nibble,    // 0xB0 | page (up to 16 pages)
    DoubleByte // 0xB0, then the page (SH1108: 20 pages)
};

struct PageController {
    const u8x8_display_info_t *info;
    const uint8_t *init;
    const uint8_t *flip0, *flip1;
    uint8_t sleep_cmd, wake_cmd; // power save on, off
    PageCmd page_cmd;
};

// Chip select low, data on the rising edge of SCK; reset timings as the
// panels' modules want them.
constexpr u8x8_display_info_t Info(uint8_t tiles_w, uint8_t tiles_h, uint16_t px_w, uint16_t px_h,
                                   uint32_t sck_hz, uint8_t x_offset, uint8_t flip_offset) {
    return u8x8_display_info_t{/*chip_enable_level=*/0,
                               /*chip_disable_level=*/1,
                               /*post_chip_enable_wait_ns=*/20,
                               /*pre_chip_disable_wait_ns=*/10,
                               /*reset_pulse_width_ms=*/100,
                               /*post_reset_wait_ms=*/100,
                               /*sck_clock_hz=*/sck_hz,
                               /*spi_mode=*/0,
                               /*i2c_bus_clock_100kHz=*/4,
                               /*tile_width=*/tiles_w,
                               /*tile_height=*/tiles_h,
                               /*default_x_offset=*/x_offset,
                               /*flipmode_x_offset=*/flip_offset,
                               /*pixel_width=*/px_w,
                               /*pixel_height=*/px_h};
}

constexpr u8x8_display_info_t kSsd1306_128x64 = Info(16, 8, 128, 64, 8000000, 0, 0);
constexpr u8x8_display_info_t kSsd1306_128x32 = Info(16, 4, 128, 32, 8000000, 0, 0);
constexpr u8x8_display_info_t kSsd1309_128x64 = Info(16, 8, 128, 64, 8000000, 0, 0);
// 132-column memory, the 128 visible columns in its middle.
constexpr u8x8_display_info_t kSh1106_128x64 = Info(16, 8, 128, 64, 8000000, 2, 2);
// 64 columns of 128 rows: 16 pages.
constexpr u8x8_display_info_t kSh1107_64x128 = Info(8, 16, 64, 128, 8000000, 0, 0);
constexpr u8x8_display_info_t kSh1108_160x160 = Info(20, 20, 160, 160, 8000000, 0, 0);
constexpr u8x8_display_info_t kSt7567_128x64 = Info(16, 8, 128, 64, 4000000, 0, 4);
// ADC reversed: the 128 columns sit at the end of the 132-column memory.
constexpr u8x8_display_info_t kUc1701_128x64 = Info(16, 8, 128, 64, 4000000, 4, 0);
constexpr u8x8_display_info_t kSt7565_132x64 = Info(17, 8, 132, 64, 4000000, 0, 0);
constexpr u8x8_display_info_t kSt7565_128x64 = Info(16, 8, 128, 64, 4000000, 0, 4);
// Column addresses count 4-pixel groups; the panel's 256 columns start at 28.
constexpr u8x8_display_info_t kSsd1322_256x64 = Info(32, 8, 256, 64, 8000000, 0x1C, 0x1C);

const uint8_t kFlipSsd13xx0[] = {U8X8_START_TRANSFER(), U8X8_C(0xA1), U8X8_C(0xC8), U8X8_END_TRANSFER(),
                                 U8X8_END()};
const uint8_t kFlipSsd13xx1[] = {U8X8_START_TRANSFER(), U8X8_C(0xA0), U8X8_C(0xC0), U8X8_END_TRANSFER(),
                                 U8X8_END()};
const uint8_t kFlipSt75xx0[] = {U8X8_START_TRANSFER(), U8X8_C(0xA0), U8X8_C(0xC8), U8X8_END_TRANSFER(),
                                U8X8_END()};
const uint8_t kFlipSt75xx1[] = {U8X8_START_TRANSFER(), U8X8_C(0xA1), U8X8_C(0xC0), U8X8_END_TRANSFER(),
                                U8X8_END()};

const uint8_t kInitSsd1306_128x64[] = {U8X8_START_TRANSFER(),
                                       U8X8_C(0xAE),        // display off
                                       U8X8_CA(0xD5, 0x80), // clock divide ratio and oscillator
                                       U8X8_CA(0xA8, 0x3F), // multiplex ratio: 64
                                       U8X8_CA(0xD3, 0x00), // display offset
                                       U8X8_C(0x40),        // start line 0
                                       U8X8_CA(0x8D, 0x14), // charge pump on
                                       U8X8_CA(0x20, 0x02), // page addressing
                                       U8X8_C(0xA1),        // column 127 on SEG0
                                       U8X8_C(0xC8),        // COM scan remapped
                                       U8X8_CA(0xDA, 0x12), // alternative COM pins
                                       U8X8_CA(0x81, 0xCF), // contrast
                                       U8X8_CA(0xD9, 0xF1), // pre-charge
                                       U8X8_CA(0xDB, 0x40), // VCOMH deselect level
                                       U8X8_C(0x2E),        // scrolling off
                                       U8X8_C(0xA4),        // show the memory
                                       U8X8_C(0xA6),        // not inverted
                                       U8X8_END_TRANSFER(),   U8X8_END()};

const uint8_t kInitSsd1306_128x32[] = {
    U8X8_START_TRANSFER(), U8X8_C(0xAE),        U8X8_CA(0xD5, 0x80), U8X8_CA(0xA8, 0x1F),
    U8X8_CA(0xD3, 0x00),   U8X8_C(0x40),        U8X8_CA(0x8D, 0x14), U8X8_CA(0x20, 0x02),
    U8X8_C(0xA1),          U8X8_C(0xC8),        U8X8_CA(0xDA, 0x02), // sequential COM pins
    U8X8_CA(0x81, 0x8F),   U8X8_CA(0xD9, 0xF1), U8X8_CA(0xDB, 0x40), U8X8_C(0x2E),
    U8X8_C(0xA4),          U8X8_C(0xA6),        U8X8_END_TRANSFER(), U8X8_END()};

// SSD1309: no charge pump (external VCC), the command lock opened first.
const uint8_t kInitSsd1309_128x64[] = {
    U8X8_START_TRANSFER(), U8X8_CA(0xFD, 0x12), U8X8_C(0xAE),        U8X8_CA(0xD5, 0xA0), U8X8_CA(0xA8, 0x3F),
    U8X8_CA(0xD3, 0x00),   U8X8_C(0x40),        U8X8_CA(0x20, 0x02), U8X8_C(0xA1),        U8X8_C(0xC8),
    U8X8_CA(0xDA, 0x12),   U8X8_CA(0x81, 0x6F), U8X8_CA(0xD9, 0xD3), U8X8_CA(0xDB, 0x20), U8X8_C(0xA4),
    U8X8_C(0xA6),          U8X8_END_TRANSFER(), U8X8_END()};

// SH1106: page addressing only; DC-DC converter on, pump 8.0 V.
const uint8_t kInitSh1106_128x64[] = {
    U8X8_START_TRANSFER(), U8X8_C(0xAE),        U8X8_CA(0xD5, 0x80), U8X8_CA(0xA8, 0x3F), U8X8_CA(0xD3, 0x00),
    U8X8_C(0x40),          U8X8_CA(0xAD, 0x8B), U8X8_C(0x32),        U8X8_C(0xA1),        U8X8_C(0xC8),
    U8X8_CA(0xDA, 0x12),   U8X8_CA(0x81, 0x80), U8X8_CA(0xD9, 0x1F), U8X8_CA(0xDB, 0x40), U8X8_C(0xA4),
    U8X8_C(0xA6),          U8X8_END_TRANSFER(), U8X8_END()};

// SH1107 on a 64 x 128 module: page addressing (0x20), 128 rows multiplexed,
// the module's rows start at COM 0x60.
const uint8_t kInitSh1107_64x128[] = {
    U8X8_START_TRANSFER(), U8X8_C(0xAE),        U8X8_CA(0xDC, 0x00), U8X8_CA(0x81, 0x2F), U8X8_C(0x20),
    U8X8_C(0xA0),          U8X8_C(0xC0),        U8X8_CA(0xA8, 0x7F), U8X8_CA(0xD3, 0x60), U8X8_CA(0xD5, 0x51),
    U8X8_CA(0xD9, 0x22),   U8X8_CA(0xDB, 0x35), U8X8_CA(0xAD, 0x8A), U8X8_C(0xA4),        U8X8_C(0xA6),
    U8X8_END_TRANSFER(),   U8X8_END()};

// SH1108, 160 x 160: page addressing, start line as a double-byte command.
const uint8_t kInitSh1108_160x160[] = {
    U8X8_START_TRANSFER(), U8X8_C(0xAE),        U8X8_CA(0xD5, 0x50), U8X8_CA(0x81, 0x80), U8X8_C(0x20),
    U8X8_C(0xA0),          U8X8_C(0xC0),        U8X8_CA(0xA8, 0x9F), U8X8_CA(0xD3, 0x00), U8X8_CA(0xDC, 0x00),
    U8X8_CA(0xD9, 0x22),   U8X8_CA(0xDB, 0x35), U8X8_CA(0xAD, 0x8A), U8X8_C(0xA4),        U8X8_C(0xA6),
    U8X8_END_TRANSFER(),   U8X8_END()};

// ST7567 (JLX12864): software reset, bias 1/9, COM reversed, all power
// circuits on, regulation ratio 5, electronic volume 0x20.
const uint8_t kInitSt7567_jlx12864[] = {U8X8_START_TRANSFER(), U8X8_C(0xE2), U8X8_DLY(10), U8X8_C(0xA2),
                                        U8X8_C(0xA0),          U8X8_C(0xC8), U8X8_C(0x2F), U8X8_C(0x25),
                                        U8X8_CA(0x81, 0x20),   U8X8_C(0x40), U8X8_C(0xA6), U8X8_C(0xA4),
                                        U8X8_END_TRANSFER(),   U8X8_END()};

// UC1701 (mini 12864): reset, SEG reversed, bias 1/9, power on, resistor
// ratio 7, contrast 14, temperature compensation.
const uint8_t kInitUc1701_mini12864[] = {
    U8X8_START_TRANSFER(), U8X8_C(0xE2),        U8X8_DLY(10), U8X8_C(0x40),        U8X8_C(0xA1),
    U8X8_C(0xC0),          U8X8_C(0xA6),        U8X8_C(0xA2), U8X8_C(0x2F),        U8X8_C(0x27),
    U8X8_CA(0x81, 0x0E),   U8X8_CA(0xFA, 0x90), U8X8_C(0xA4), U8X8_END_TRANSFER(), U8X8_END()};

// ST7565 (DOGM132): ADC reversed, bias 1/9, booster 4x, regulator 3,
// volume 0x1F, static indicator off.
const uint8_t kInitSt7565_dogm132[] = {
    U8X8_START_TRANSFER(), U8X8_C(0x40), U8X8_C(0xA1),        U8X8_C(0xC0), U8X8_C(0xA6),
    U8X8_C(0xA2),          U8X8_C(0x2F), U8X8_CA(0xF8, 0x00), U8X8_C(0x23), U8X8_CA(0x81, 0x1F),
    U8X8_CA(0xAC, 0x00),   U8X8_C(0xA4), U8X8_END_TRANSFER(), U8X8_END()};

const uint8_t kInitSt7565_jlx12864g109pc[] = {U8X8_START_TRANSFER(), U8X8_C(0xE2), U8X8_DLY(10), U8X8_C(0xA2),
                                              U8X8_C(0xA0),          U8X8_C(0xC8), U8X8_C(0x2F), U8X8_C(0x24),
                                              U8X8_CA(0x81, 0x18),   U8X8_C(0x40), U8X8_C(0xA4), U8X8_C(0xA6),
                                              U8X8_END_TRANSFER(),   U8X8_END()};

const PageController kSsd1306_64{
    &kSsd1306_128x64, kInitSsd1306_128x64, kFlipSsd13xx0, kFlipSsd13xx1, 0xAE, 0xAF, PageCmd::Nibble};
const PageController kSsd1306_32{
    &kSsd1306_128x32, kInitSsd1306_128x32, kFlipSsd13xx0, kFlipSsd13xx1, 0xAE, 0xAF, PageCmd::Nibble};
const PageController kSsd1309{&kSsd1309_128x64, kInitSsd1309_128x64, kFlipSsd13xx0, kFlipSsd13xx1, 0xAE, 0xAF,
                              PageCmd::Nibble};
const PageController kSh1106{&kSh1106_128x64, kInitSh1106_128x64, kFlipSsd13xx0, kFlipSsd13xx1, 0xAE, 0xAF,
                             PageCmd::Nibble};
const PageController kSh1107{&kSh1107_64x128, kInitSh1107_64x128, kFlipSsd13xx1, kFlipSsd13xx0, 0xAE, 0xAF,
                             PageCmd::Nibble};
const PageController kSh1108{
    &kSh1108_160x160, kInitSh1108_160x160, kFlipSsd13xx1, kFlipSsd13xx0, 0xAE, 0xAF, PageCmd::DoubleByte};
const PageController kSt7567{&kSt7567_128x64, kInitSt7567_jlx12864, kFlipSt75xx0, kFlipSt75xx1, 0xAE, 0xAF,
                             PageCmd::Nibble};
const PageController kUc1701{&kUc1701_128x64, kInitUc1701_mini12864, kFlipSt75xx1, kFlipSt75xx0, 0xAE, 0xAF,
                             PageCmd::Nibble};
const PageController kSt7565Dogm{&kSt7565_132x64, kInitSt7565_dogm132, kFlipSt75xx1, kFlipSt75xx0, 0xAE, 0xAF,
                                 PageCmd::Nibble};
const PageController kSt7565Jlx{
    &kSt7565_128x64, kInitSt7565_jlx12864g109pc, kFlipSt75xx0, kFlipSt75xx1, 0xAE, 0xAF, PageCmd::Nibble};

// One run of tiles into page memory: column, page, then the bytes (the part
// of the run past the panel's width is not sent).
void DrawPageTiles(u8x8_t *u, const u8x8_tile_t *t, uint8_t repeat, PageCmd page_cmd) {
    const uint16_t width = u->display_info->pixel_width;
    uint16_t x = static_cast<uint16_t>(t->x_pos * 8);
    u8x8_cad_StartTransfer(u);
    const uint16_t col = static_cast<uint16_t>(x + u->x_offset);
    u8x8_cad_SendCmd(u, static_cast<uint8_t>(0x10 | ((col >> 4) & 0x0F)));
    u8x8_cad_SendCmd(u, static_cast<uint8_t>(col & 0x0F));
    if (page_cmd == PageCmd::Nibble) {
        u8x8_cad_SendCmd(u, static_cast<uint8_t>(0xB0 | (t->y_pos & 0x0F)));
    } else {
        u8x8_cad_SendCmd(u, 0xB0);
        u8x8_cad_SendCmd(u, t->y_pos);
    }
    for (uint8_t r = 0; r < repeat; r++) {
        for (uint8_t i = 0; i < t->cnt && x < width; i++, x = static_cast<uint16_t>(x + 8)) {
            uint8_t n = static_cast<uint8_t>(width - x < 8 ? width - x : 8);
            u8x8_cad_SendData(u, n, t->tile_ptr + i * 8);
        }
    }
    u8x8_cad_EndTransfer(u);
}

void SendCmdSeq(u8x8_t *u, uint8_t cmd) {
    u8x8_cad_StartTransfer(u);
    u8x8_cad_SendCmd(u, cmd);
    u8x8_cad_EndTransfer(u);
}

uint8_t PageDisplay(const PageController &c, u8x8_t *u, uint8_t msg, uint8_t arg_int, void *arg_ptr) {
    switch (msg) {
    case U8X8_MSG_DISPLAY_SETUP_MEMORY:
        u8x8_d_helper_display_setup_memory(u, c.info);
        return 1;
    case U8X8_MSG_DISPLAY_INIT:
        u8x8_d_helper_display_init(u);
        u8x8_cad_SendSequence(u, c.init);
        return 1;
    case U8X8_MSG_DISPLAY_SET_POWER_SAVE:
        SendCmdSeq(u, arg_int ? c.sleep_cmd : c.wake_cmd);
        return 1;
    case U8X8_MSG_DISPLAY_SET_FLIP_MODE:
        u8x8_cad_SendSequence(u, arg_int ? c.flip1 : c.flip0);
        u->x_offset = arg_int ? c.info->flipmode_x_offset : c.info->default_x_offset;
        return 1;
    case U8X8_MSG_DISPLAY_SET_CONTRAST:
        u8x8_cad_StartTransfer(u);
        u8x8_cad_SendCmd(u, 0x81);
        u8x8_cad_SendArg(u, arg_int);
        u8x8_cad_EndTransfer(u);
        return 1;
    case U8X8_MSG_DISPLAY_DRAW_TILE:
        DrawPageTiles(u, static_cast<const u8x8_tile_t *>(arg_ptr), arg_int, c.page_cmd);
        return 1;
    case U8X8_MSG_DISPLAY_REFRESH:
        return 1;
    default:
        return 0;
    }
}

// SSD1322: 4-bit grey in memory, commands with DC low and their arguments
// with DC high; horizontal address increment, column and nibble remap (the
// 256 x 64 glass is mounted mirrored, so this shows the first byte's high
// nibble at the left), COM scan not remapped, dual COM lines.
const uint8_t kInitSsd1322_256x64[] = {U8X8_START_TRANSFER(),
                                       U8X8_CA(0xFD, 0x12),        // unlock commands
                                       U8X8_C(0xAE),               // display off
                                       U8X8_CA(0xB3, 0x91),        // clock
                                       U8X8_CA(0xCA, 0x3F),        // multiplex: 64
                                       U8X8_CA(0xA2, 0x00),        // display offset
                                       U8X8_CA(0xA1, 0x00),        // start line
                                       U8X8_CAA(0xA0, 0x06, 0x11), // remap
                                       U8X8_CA(0xB5, 0x00),        // GPIO off
                                       U8X8_CA(0xAB, 0x01),        // internal VDD
                                       U8X8_CAA(0xB4, 0xA0, 0xFD), // display enhancement A
                                       U8X8_CA(0xC1, 0x9F),        // contrast current
                                       U8X8_CA(0xC7, 0x0F),        // master current
                                       U8X8_C(0xB9),               // linear grey table
                                       U8X8_CA(0xB1, 0xE2),        // phase lengths
                                       U8X8_CAA(0xD1, 0x82, 0x20), // display enhancement B
                                       U8X8_CA(0xBB, 0x1F),        // pre-charge voltage
                                       U8X8_CA(0xB6, 0x08),        // second pre-charge period
                                       U8X8_CA(0xBE, 0x07),        // VCOMH
                                       U8X8_C(0xA6),               // normal display
                                       U8X8_C(0xA9),               // exit partial display
                                       U8X8_END_TRANSFER(),
                                       U8X8_END()};

// A run of 1-bit tiles as 4-bit pixels: a window of cnt x 8 columns by 8
// rows, then the rows left to right, full pixels 0xF.
void DrawSsd1322Tiles(u8x8_t *u, const u8x8_tile_t *t, uint8_t repeat) {
    const unsigned tiles = static_cast<unsigned>(t->cnt) * repeat;
    const unsigned col = u->x_offset + t->x_pos * 2u; // 4 pixels per column address
    u8x8_cad_StartTransfer(u);
    u8x8_cad_SendCmd(u, 0x15);
    u8x8_cad_SendArg(u, static_cast<uint8_t>(col));
    u8x8_cad_SendArg(u, static_cast<uint8_t>(col + tiles * 2 - 1));
    u8x8_cad_SendCmd(u, 0x75);
    u8x8_cad_SendArg(u, static_cast<uint8_t>(t->y_pos * 8));
    u8x8_cad_SendArg(u, static_cast<uint8_t>(t->y_pos * 8 + 7));
    u8x8_cad_SendCmd(u, 0x5C);
    uint8_t row[4 * 32];
    for (unsigned r = 0; r < 8; r++) {
        unsigned n = 0;
        for (unsigned i = 0; i < tiles; i++) {
            const uint8_t *tile = t->tile_ptr + (i % t->cnt) * 8;
            for (unsigned px = 0; px < 8; px += 2) {
                uint8_t b = 0;
                if (tile[px] & (1u << r)) b |= 0xF0;
                if (tile[px + 1] & (1u << r)) b |= 0x0F;
                row[n++] = b;
                if (n == sizeof row) {
                    u8x8_cad_SendData(u, static_cast<uint8_t>(n), row);
                    n = 0;
                }
            }
        }
        if (n) u8x8_cad_SendData(u, static_cast<uint8_t>(n), row);
    }
    u8x8_cad_EndTransfer(u);
}

uint8_t Ssd1322Display(u8x8_t *u, uint8_t msg, uint8_t arg_int, void *arg_ptr) {
    switch (msg) {
    case U8X8_MSG_DISPLAY_SETUP_MEMORY:
        u8x8_d_helper_display_setup_memory(u, &kSsd1322_256x64);
        return 1;
    case U8X8_MSG_DISPLAY_INIT:
        u8x8_d_helper_display_init(u);
        u8x8_cad_SendSequence(u, kInitSsd1322_256x64);
        return 1;
    case U8X8_MSG_DISPLAY_SET_POWER_SAVE:
        SendCmdSeq(u, arg_int ? 0xAE : 0xAF);
        return 1;
    case U8X8_MSG_DISPLAY_SET_FLIP_MODE:
        u8x8_cad_StartTransfer(u);
        u8x8_cad_SendCmd(u, 0xA0);
        u8x8_cad_SendArg(u, arg_int ? 0x14 : 0x06);
        u8x8_cad_SendArg(u, 0x11);
        u8x8_cad_EndTransfer(u);
        return 1;
    case U8X8_MSG_DISPLAY_SET_CONTRAST:
        u8x8_cad_StartTransfer(u);
        u8x8_cad_SendCmd(u, 0xC1);
        u8x8_cad_SendArg(u, arg_int);
        u8x8_cad_EndTransfer(u);
        return 1;
    case U8X8_MSG_DISPLAY_DRAW_TILE:
        DrawSsd1322Tiles(u, static_cast<const u8x8_tile_t *>(arg_ptr), arg_int);
        return 1;
    case U8X8_MSG_DISPLAY_REFRESH:
        return 1;
    default:
        return 0;
    }
}

template <const PageController &C> uint8_t Display(u8x8_t *u, uint8_t msg, uint8_t arg_int, void *arg_ptr) {
    return PageDisplay(C, u, msg, arg_int, arg_ptr);
}

// A setup: display and framing, I2C address 0x3C, a full-frame buffer.
void Setup(u8g2_t *u8g2, const u8g2_cb_t *rotation, u8x8_msg_cb display, u8x8_msg_cb cad, u8x8_msg_cb byte_cb,
           u8x8_msg_cb gpio) {
    u8g2_SetupDisplay(u8g2, display, cad, byte_cb, gpio);
    u8x8_SetI2CAddress(&u8g2->u8x8, 0x3C << 1);
    u8g2_SetupBuffer(u8g2, nullptr, u8g2->u8x8.display_info->tile_height, rotation);
}

} // namespace

extern "C" {

uint8_t u8x8_d_ssd1306_128x64_noname(u8x8_t *u8x8, uint8_t msg, uint8_t arg_int, void *arg_ptr) {
    return PageDisplay(kSsd1306_64, u8x8, msg, arg_int, arg_ptr);
}

void u8g2_Setup_ssd1306_i2c_128x64_noname_f(u8g2_t *u8g2, const u8g2_cb_t *r, u8x8_msg_cb b, u8x8_msg_cb g) {
    Setup(u8g2, r, u8x8_d_ssd1306_128x64_noname, u8x8_cad_ssd13xx_fast_i2c, b, g);
}
void u8g2_Setup_ssd1306_128x64_noname_f(u8g2_t *u8g2, const u8g2_cb_t *r, u8x8_msg_cb b, u8x8_msg_cb g) {
    Setup(u8g2, r, u8x8_d_ssd1306_128x64_noname, u8x8_cad_001, b, g);
}
void u8g2_Setup_ssd1306_i2c_128x32_univision_f(u8g2_t *u8g2, const u8g2_cb_t *r, u8x8_msg_cb b,
                                               u8x8_msg_cb g) {
    Setup(u8g2, r, Display<kSsd1306_32>, u8x8_cad_ssd13xx_fast_i2c, b, g);
}
void u8g2_Setup_ssd1309_i2c_128x64_noname2_f(u8g2_t *u8g2, const u8g2_cb_t *r, u8x8_msg_cb b, u8x8_msg_cb g) {
    Setup(u8g2, r, Display<kSsd1309>, u8x8_cad_ssd13xx_fast_i2c, b, g);
}
void u8g2_Setup_ssd1309_128x64_noname2_f(u8g2_t *u8g2, const u8g2_cb_t *r, u8x8_msg_cb b, u8x8_msg_cb g) {
    Setup(u8g2, r, Display<kSsd1309>, u8x8_cad_001, b, g);
}
void u8g2_Setup_ssd1322_nhd_256x64_f(u8g2_t *u8g2, const u8g2_cb_t *r, u8x8_msg_cb b, u8x8_msg_cb g) {
    Setup(u8g2, r, Ssd1322Display, u8x8_cad_011, b, g);
}
void u8g2_Setup_sh1106_i2c_128x64_noname_f(u8g2_t *u8g2, const u8g2_cb_t *r, u8x8_msg_cb b, u8x8_msg_cb g) {
    Setup(u8g2, r, Display<kSh1106>, u8x8_cad_ssd13xx_fast_i2c, b, g);
}
void u8g2_Setup_sh1106_128x64_noname_f(u8g2_t *u8g2, const u8g2_cb_t *r, u8x8_msg_cb b, u8x8_msg_cb g) {
    Setup(u8g2, r, Display<kSh1106>, u8x8_cad_001, b, g);
}
void u8g2_Setup_sh1107_i2c_64x128_f(u8g2_t *u8g2, const u8g2_cb_t *r, u8x8_msg_cb b, u8x8_msg_cb g) {
    Setup(u8g2, r, Display<kSh1107>, u8x8_cad_ssd13xx_fast_i2c, b, g);
}
void u8g2_Setup_sh1108_i2c_160x160_f(u8g2_t *u8g2, const u8g2_cb_t *r, u8x8_msg_cb b, u8x8_msg_cb g) {
    Setup(u8g2, r, Display<kSh1108>, u8x8_cad_ssd13xx_fast_i2c, b, g);
}
void u8g2_Setup_st7567_jlx12864_f(u8g2_t *u8g2, const u8g2_cb_t *r, u8x8_msg_cb b, u8x8_msg_cb g) {
    Setup(u8g2, r, Display<kSt7567>, u8x8_cad_001, b, g);
}
void u8g2_Setup_uc1701_mini12864_f(u8g2_t *u8g2, const u8g2_cb_t *r, u8x8_msg_cb b, u8x8_msg_cb g) {
    Setup(u8g2, r, Display<kUc1701>, u8x8_cad_001, b, g);
}
void u8g2_Setup_st7565_ea_dogm132_f(u8g2_t *u8g2, const u8g2_cb_t *r, u8x8_msg_cb b, u8x8_msg_cb g) {
    Setup(u8g2, r, Display<kSt7565Dogm>, u8x8_cad_001, b, g);
}
void u8g2_Setup_st7565_jlx12864g109pc_f(u8g2_t *u8g2, const u8g2_cb_t *r, u8x8_msg_cb b, u8x8_msg_cb g) {
    Setup(u8g2, r, Display<kSt7565Jlx>, u8x8_cad_001, b, g);
}

} // extern "C"
