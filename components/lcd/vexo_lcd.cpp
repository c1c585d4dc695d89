// The TFT controller driver: commands and their data over SPI with the
// data/command pin, the controller's command list, bring-up, and the drawing
// primitives, all of which end in the chip port's rectangle writer.
#include <stdlib.h>

#include "vexo_gpio.h"
#include "vexo_lcd.h"
#include "vexo_mem.h"
#include "vexo_timer.h"

// The tag is defined ahead of the include below, so it is already in place when the log header is
// read.
#define VEXO_LOG_TAG "lcd"
#include "vexo_log.h"

namespace {

// DCS commands the driver sends itself.
constexpr uint8_t kSleepIn = 0x10, kSleepOut = 0x11;
constexpr uint8_t kInvertOff = 0x20, kInvertOn = 0x21;
constexpr uint8_t kDisplayOff = 0x28, kDisplayOn = 0x29;
constexpr uint8_t kColumnSet = 0x2A, kRowSet = 0x2B, kMemoryWrite = 0x2C;
constexpr uint8_t kMemoryAccessControl = 0x36;

constexpr int16_t kDefaultW = 240, kDefaultH = 320;
// Bring-up spends these waits in order: 100 ms with reset low, 120 ms after its release, 120 ms
// after the first wake-up and 100 ms after the second. With kPowerWaitMs inside both wake-ups,
// vexo_lcd_init blocks its caller for at least 450 ms, before any delay entries in the command
// list.
constexpr uint32_t kResetLowMs = 100, kResetWaitMs = 120, kWakeWaitMs = 120, kSecondWakeWaitMs = 100;
constexpr uint32_t kPowerWaitMs = 5;
// Pixels of one fill band: a few rows in one window, not a frame's worth of heap.
constexpr int32_t kFillBandPixels = 4096;

// The first panel that vexo_lcd_init brought up. It is set once and not cleared here, so the
// structure behind it has to stay alive as long as vexo_lcd_get_default may hand it out.
vexo_lcd_conf_t *default_conf;

// Bit 3 is masked off, so a mode and the same mode plus 8 both count as four-wire. The answer
// decides whether the data/command pin is set up and driven; in other modes it is left alone.
bool prvFourWire(const vexo_lcd_conf_t *conf) {
    return (conf->interface_mode & ~8u) == VEXO_LCD_WIRE_4_BIT_8_INTERFACE_I;
}

// The chip select of a panel on a bare bus: the one its bus was set up with.
int prvBusCs(const vexo_lcd_conf_t *conf) {
    vexo_spi_t c;
    // A port whose setup cannot be read yields VEXO_SPI_NO_CS, on which prvSend and vexo_lcd_init
    // leave the chip select alone.
    if (vexo_spi_get_setup(conf->port, &c) != 0) return VEXO_SPI_NO_CS;
    return c.cs;
}

// Bytes sent, through the SPI device or on the bus with its chip select.
int prvSend(vexo_lcd_conf_t *conf, const uint8_t *p, size_t n) {
    auto *s = reinterpret_cast<const char *>(p);
    if (conf->port == VEXO_LCD_PORT_DEVICE) {
        // Without a device no byte goes out and 0 comes back, which the callers see as a short
        // send and turn into -1.
        if (!conf->lcd_spi_device) return 0;
        return vexo_spi_device_send(conf->lcd_spi_device, s, n);
    }
    // The chip select is held low for one send, so a command and its data go out as two separate
    // selections; the data/command pin, not the chip select, tells them apart.
    int cs = prvBusCs(conf);
    if (cs != VEXO_SPI_NO_CS) vexo_gpio_set(cs, VEXO_GPIO_LOW);
    int r = vexo_spi_send(conf->port, s, n);
    if (cs != VEXO_SPI_NO_CS) vexo_gpio_set(cs, VEXO_GPIO_HIGH);
    return r;
}

void prvPin(uint8_t pin, int level) {
    if (pin != VEXO_LCD_NO_PIN) vexo_gpio_set(pin, level);
}

void prvPinOutput(uint8_t pin, int level) {
    if (pin != VEXO_LCD_NO_PIN) vexo_gpio_mode(pin, VEXO_GPIO_OUTPUT, VEXO_GPIO_PULL_NONE, level);
}

int prvCmd(vexo_lcd_conf_t *conf, uint8_t cmd) {
    return lcd_write_cmd_data(conf, cmd, nullptr, 0);
}

int prvCmdByte(vexo_lcd_conf_t *conf, uint8_t cmd, uint8_t data) {
    return lcd_write_cmd_data(conf, cmd, &data, 1);
}

// Both arguments are evaluated before the call, so a failure in the first command does not keep
// the second from being sent.
int prvResult(int a, int b) {
    return (a == 0 && b == 0) ? 0 : -1;
}

// A run of n pixels of one colour from the heap, in the panel's order.
vexo_color_t *prvRun(const vexo_lcd_conf_t *conf, int32_t n, vexo_color_t color) {
    // The conversion to panel order happens once here, so the run goes to vexo_lcd_draw as it is.
    // The caller frees it. On null, the line code falls back to single points and the fill code to
    // single rows.
    auto *run = static_cast<vexo_color_t *>(vexo_heap_malloc(static_cast<size_t>(n) * sizeof(vexo_color_t)));
    if (!run) return nullptr;
    vexo_color_t c = vexo_lcd_panel_color(conf, color);
    for (int32_t i = 0; i < n; i++)
        run[i] = c;
    return run;
}

} // namespace

extern "C" {

vexo_color_t BACK_COLOR = 0xFFFF, FORE_COLOR = 0x0000;

// Ports other than VEXO_LCD_HWID_0 take the high byte first, so the two bytes are swapped: 0xF800
// becomes 0x00F8. A second call would swap them back, so a colour must pass through here exactly
// once on its way to vexo_lcd_draw.
vexo_color_t vexo_lcd_panel_color(const vexo_lcd_conf_t *conf, vexo_color_t color) {
    if (conf->port == VEXO_LCD_HWID_0) return color;
    return static_cast<vexo_color_t>((color >> 8) | (color << 8));
}

// Sends one command and up to 255 data bytes, or leaves all of it to the controller's own
// write_cmd_data if it has one. After bring-up it first waits for earlier drawing through
// vexo_lcd_wait_drawn, because the data/command pin is about to change. Returns 0, or -1 on a
// short send.
int lcd_write_cmd_data(vexo_lcd_conf_t *conf, uint8_t cmd, const uint8_t *data, uint8_t len) {
    if (conf->opts && conf->opts->write_cmd_data) return conf->opts->write_cmd_data(conf, cmd, data, len);
    if (conf->is_init_done) vexo_lcd_wait_drawn(conf);
    bool four = prvFourWire(conf);
    if (four) prvPin(conf->pin_dc, VEXO_GPIO_LOW);
    if (conf->dc_delay_us) vexo_timer_us_delay(conf->dc_delay_us);
    int r = prvSend(conf, &cmd, 1);
    // The pin goes back high even if the command failed. lcd_write_data does not touch the pin and
    // relies on this level for its byte to count as data.
    if (four) prvPin(conf->pin_dc, VEXO_GPIO_HIGH);
    if (r != 1) {
        VLOGI("lcd_write_cmd error. %d", r);
        return -1;
    }
    if (conf->dc_delay_us) vexo_timer_us_delay(conf->dc_delay_us);
    if (len) {
        r = prvSend(conf, data, len);
        if (r != len) {
            VLOGI("lcd_write_data error. %d", r);
            return -1;
        }
    }
    return 0;
}

int lcd_write_data(vexo_lcd_conf_t *conf, uint8_t data) {
    if (conf->is_init_done) vexo_lcd_wait_drawn(conf);
    int r = prvSend(conf, &data, 1);
    if (r != 1) {
        VLOGI("lcd_write_data error. %d", r);
        return -1;
    }
    return 0;
}

// One command is held with its data until the next command (or the end of
// the list) sends it; a delay therefore comes before the command ahead of it.
int vexo_lcd_execute_cmds(vexo_lcd_conf_t *conf) {
    const vexo_lcd_opts_t *o = conf->opts;
    if (!o || !o->init_cmds) return 0;
    uint8_t cmd = 0, data[VEXO_LCD_CMD_DATA_MAX];
    uint8_t len = 0;
    bool held = false, cut = false;
    int result = 0;
    for (uint16_t i = 0; i < o->init_cmds_len; i++) {
        uint16_t e = o->init_cmds[i];
        // Kinds of 4 and above are skipped. The 0xFFFF that prvEntry stores for out-of-range
        // script values falls here and has no effect.
        if (e >= 0x0400) continue;
        uint8_t kind = static_cast<uint8_t>(e >> 8), v = static_cast<uint8_t>(e);
        if (kind == VEXO_LCD_CMD_KIND_DELAY) {
            vexo_timer_mdelay(v);
        } else if (kind == VEXO_LCD_CMD_KIND_DATA) {
            if (len < VEXO_LCD_CMD_DATA_MAX)
                data[len++] = v;
            else
                cut = true;
        } else {
            // At the first command nothing is held yet, so data entries ahead of it are dropped by
            // len = 0. For command B4, data 03, command C1, data C0, the second command sends B4
            // with 03, and the call after the loop sends C1 with C0. A failed send is remembered
            // but does not stop the list.
            if (held && lcd_write_cmd_data(conf, cmd, data, len) != 0) result = -1;
            cmd = v;
            len = 0;
            held = true;
        }
    }
    if (held && lcd_write_cmd_data(conf, cmd, data, len) != 0) result = -1;
    if (cut) VLOGE("init cmd data over %d bytes dropped", VEXO_LCD_CMD_DATA_MAX);
    return result;
}

int vexo_lcd_init(vexo_lcd_conf_t *conf) {
    // While this is 0, lcd_write_cmd_data and lcd_write_data skip vexo_lcd_wait_drawn; it turns 1
    // again once the panel is cleared and on.
    conf->is_init_done = 0;
    if (conf->w == 0) conf->w = kDefaultW;
    if (conf->h == 0) conf->h = kDefaultH;
    bool four = prvFourWire(conf);
    prvPinOutput(conf->pin_pwr, VEXO_GPIO_LOW);
    if (four) prvPinOutput(conf->pin_dc, VEXO_GPIO_HIGH);
    prvPinOutput(conf->pin_rst, VEXO_GPIO_LOW);
    if (conf->port != VEXO_LCD_PORT_DEVICE) {
        int cs = prvBusCs(conf);
        if (cs != VEXO_SPI_NO_CS) vexo_gpio_mode(cs, VEXO_GPIO_OUTPUT, VEXO_GPIO_PULL_NONE, VEXO_GPIO_HIGH);
    }

    prvPin(conf->pin_pwr, VEXO_GPIO_LOW);
    prvPin(conf->pin_rst, VEXO_GPIO_LOW);
    vexo_timer_mdelay(kResetLowMs);
    prvPin(conf->pin_rst, VEXO_GPIO_HIGH);
    vexo_timer_mdelay(kResetWaitMs);

    vexo_lcd_wakeup(conf);
    vexo_timer_mdelay(kWakeWaitMs);

    vexo_lcd_opts_t *o = conf->opts;
    if (o && o->init) {
        o->init(conf);
    } else {
        vexo_lcd_execute_cmds(conf);
        // A script's list came from the heap and is done with.
        if (o == &lcd_opts_custom && o->init_cmds) {
            vexo_heap_free(o->init_cmds);
            // lcd_opts_custom outlives this call, so the pointer and length are cleared; otherwise
            // the next bring-up would read and free the same memory again.
            o->init_cmds = nullptr;
            o->init_cmds_len = 0;
        }
        // The direction comes after the list because a list may set memory access control itself:
        // the ili9341 one contains 36 00, which would undo an earlier setting. A controller with
        // its own init function has to set the direction there.
        vexo_lcd_set_direction(conf, conf->direction);
    }

    vexo_lcd_wakeup(conf);
    vexo_timer_mdelay(kSecondWakeWaitMs);
    // Clearing to black before the display-on command keeps the old contents of the controller's
    // memory from being shown.
    vexo_lcd_clear(conf, 0x0000);
    vexo_lcd_display_on(conf);
    conf->is_init_done = 1;

    // Just the first panel becomes the default. For a later one the result is -1 although its
    // bring-up has run to the end, and lcd.init treats that as a failure.
    if (default_conf) return -1;
    default_conf = conf;
    return 0;
}

vexo_lcd_conf_t *vexo_lcd_get_default(void) {
    return default_conf;
}

// Sets the inclusive window x1..x2, y1..y2, shifted by the panel's offsets, and leaves the
// controller waiting for pixels after the memory-write command. Each bound goes out high byte
// first: columns 0 to 239 without an offset are sent as 00 00 00 EF.
int vexo_lcd_set_address(vexo_lcd_conf_t *conf, int16_t x1, int16_t y1, int16_t x2, int16_t y2) {
    auto pair = [](uint8_t *p, int a, int b) {
        p[0] = static_cast<uint8_t>(a >> 8);
        p[1] = static_cast<uint8_t>(a);
        p[2] = static_cast<uint8_t>(b >> 8);
        p[3] = static_cast<uint8_t>(b);
    };
    uint8_t win[4];
    pair(win, x1 + conf->xoffset, x2 + conf->xoffset);
    int r = lcd_write_cmd_data(conf, kColumnSet, win, sizeof win);
    pair(win, y1 + conf->yoffset, y2 + conf->yoffset);
    r = prvResult(r, lcd_write_cmd_data(conf, kRowSet, win, sizeof win));
    return prvResult(r, prvCmd(conf, kMemoryWrite));
}

// Directions 0, 1 and 2 pick the bytes for 0, 90 and 180 degrees, and any other value picks the
// one for 270. The panel's w and h are not exchanged here.
int vexo_lcd_set_direction(vexo_lcd_conf_t *conf, uint8_t direction) {
    const vexo_lcd_opts_t *o = conf->opts;
    if (!o) return -1;
    uint8_t v = direction == 0   ? o->direction0
                : direction == 1 ? o->direction90
                : direction == 2 ? o->direction180
                                 : o->direction270;
    return prvCmdByte(conf, kMemoryAccessControl, v);
}

// Power pin low first, then the sleep command after 5 ms; vexo_lcd_wakeup mirrors this with the
// pin high. A sleep_cmd of 0 in the description means the standard command is used.
int vexo_lcd_sleep(vexo_lcd_conf_t *conf) {
    prvPin(conf->pin_pwr, VEXO_GPIO_LOW);
    vexo_timer_mdelay(kPowerWaitMs);
    uint8_t c = conf->opts && conf->opts->sleep_cmd ? conf->opts->sleep_cmd : kSleepIn;
    return prvCmd(conf, c);
}

int vexo_lcd_wakeup(vexo_lcd_conf_t *conf) {
    prvPin(conf->pin_pwr, VEXO_GPIO_HIGH);
    vexo_timer_mdelay(kPowerWaitMs);
    uint8_t c = conf->opts && conf->opts->wakeup_cmd ? conf->opts->wakeup_cmd : kSleepOut;
    return prvCmd(conf, c);
}

int vexo_lcd_display_off(vexo_lcd_conf_t *conf) {
    prvPin(conf->pin_pwr, VEXO_GPIO_LOW);
    return prvCmd(conf, kDisplayOff);
}

int vexo_lcd_display_on(vexo_lcd_conf_t *conf) {
    prvPin(conf->pin_pwr, VEXO_GPIO_HIGH);
    return prvCmd(conf, kDisplayOn);
}

int vexo_lcd_inv_off(vexo_lcd_conf_t *conf) {
    return prvCmd(conf, kInvertOff);
}

int vexo_lcd_inv_on(vexo_lcd_conf_t *conf) {
    return prvCmd(conf, kInvertOn);
}

int vexo_lcd_close(vexo_lcd_conf_t *conf) {
    prvPin(conf->pin_pwr, VEXO_GPIO_LOW);
    return 0;
}

int vexo_lcd_set_color(vexo_color_t back, vexo_color_t fore) {
    BACK_COLOR = back;
    FORE_COLOR = fore;
    return 0;
}

int vexo_lcd_draw_point(vexo_lcd_conf_t *conf, int16_t x, int16_t y, vexo_color_t color) {
    vexo_color_t c = vexo_lcd_panel_color(conf, color);
    return vexo_lcd_draw(conf, x, y, x, y, &c);
}

int vexo_lcd_draw_line(vexo_lcd_conf_t *conf, int16_t x1, int16_t y1, int16_t x2, int16_t y2,
                       vexo_color_t color) {
    if (x1 == x2 || y1 == y2) {
        // A level or upright line is one rectangle of n pixels, since one of the two factors is 1.
        // If there is no memory for the run, control falls through to the point loop below, which
        // handles these lines too.
        int32_t n = (abs(x2 - x1) + 1) * (abs(y2 - y1) + 1);
        if (vexo_color_t *run = prvRun(conf, n, color)) {
            int r = vexo_lcd_draw(conf, x1 < x2 ? x1 : x2, y1 < y2 ? y1 : y2, x1 < x2 ? x2 : x1,
                                  y1 < y2 ? y2 : y1, run);
            vexo_heap_free(run);
            return r;
        }
    }
    int dx = x2 - x1, dy = y2 - y1;
    int step_x = dx > 0 ? 1 : dx < 0 ? -1 : 0, step_y = dy > 0 ? 1 : dy < 0 ? -1 : 0;
    dx = abs(dx);
    dy = abs(dy);
    int distance = dx > dy ? dx : dy;
    int err_x = 0, err_y = 0, x = x1, y = y1, result = 0;
    // An error term must exceed distance before a step is taken, so the first two passes both draw
    // the start point, and distance + 2 passes are needed to reach the end. From x 0 to 3 on a
    // slope, the points are 0, 0, 1, 2, 3.
    for (int i = 0; i < distance + 2; i++) {
        if (vexo_lcd_draw_point(conf, static_cast<int16_t>(x), static_cast<int16_t>(y), color) != 0)
            result = -1;
        err_x += dx;
        err_y += dy;
        if (err_x > distance) {
            err_x -= distance;
            x += step_x;
        }
        if (err_y > distance) {
            err_y -= distance;
            y += step_y;
        }
    }
    return result;
}

// The end is inclusive, hence x + w - 1. A width of zero or less draws nothing and still counts as
// success.
int vexo_lcd_draw_hline(vexo_lcd_conf_t *conf, int16_t x, int16_t y, int16_t w, vexo_color_t color) {
    if (w <= 0) return 0;
    return vexo_lcd_draw_line(conf, x, y, static_cast<int16_t>(x + w - 1), y, color);
}

int vexo_lcd_draw_vline(vexo_lcd_conf_t *conf, int16_t x, int16_t y, int16_t h, vexo_color_t color) {
    if (h <= 0) return 0;
    return vexo_lcd_draw_line(conf, x, y, x, static_cast<int16_t>(y + h - 1), color);
}

// Columns x1..x2 on rows y1 up to y2, the last row excluded. The rows go out
// in bands of one window each; without memory for a band, row by row.
int vexo_lcd_draw_fill(vexo_lcd_conf_t *conf, int16_t x1, int16_t y1, int16_t x2, int16_t y2,
                       vexo_color_t color) {
    if (y2 <= y1) return 0;
    int16_t xs = x1 < x2 ? x1 : x2, xe = x1 < x2 ? x2 : x1;
    int32_t width = xe - xs + 1;
    // At 240 columns, 4096 / 240 gives bands of 17 rows, so 320 rows go out as 18 full bands and
    // one of 14. A width above 4096 still gets one row per band.
    int32_t rows = kFillBandPixels / width;
    if (rows < 1) rows = 1;
    if (rows > y2 - y1) rows = y2 - y1;
    vexo_color_t *run = prvRun(conf, width * rows, color);
    int result = 0;
    for (int32_t y = y1; y < y2; y += rows) {
        int32_t n = y2 - y < rows ? y2 - y : rows;
        int r =
            run ? vexo_lcd_draw(conf, xs, static_cast<int16_t>(y), xe, static_cast<int16_t>(y + n - 1), run)
                : vexo_lcd_draw_line(conf, xs, static_cast<int16_t>(y), xe, static_cast<int16_t>(y), color);
        if (r != 0) result = -1;
        // Without a band just one row was drawn in this pass, so the step becomes 1 before y
        // advances; otherwise the remaining rows of the planned band would be skipped.
        if (!run) rows = 1;
    }
    vexo_heap_free(run);
    return result;
}

int vexo_lcd_clear(vexo_lcd_conf_t *conf, vexo_color_t color) {
    return vexo_lcd_draw_fill(conf, 0, 0, static_cast<int16_t>(conf->w - 1), conf->h, color);
}

int vexo_lcd_draw_rectangle(vexo_lcd_conf_t *conf, int16_t x1, int16_t y1, int16_t x2, int16_t y2,
                            vexo_color_t color) {
    int r = vexo_lcd_draw_line(conf, x1, y1, x2, y1, color);
    r = prvResult(r, vexo_lcd_draw_line(conf, x1, y1, x1, y2, color));
    r = prvResult(r, vexo_lcd_draw_line(conf, x1, y2, x2, y2, color));
    return prvResult(r, vexo_lcd_draw_line(conf, x2, y1, x2, y2, color));
}

// Walks one eighth of the circle from a = 0 up to a = b and mirrors each point into eight. The
// sign of d decides whether b shrinks by one. Radius 0 gives the centre point alone, drawn eight
// times.
int vexo_lcd_draw_circle(vexo_lcd_conf_t *conf, int16_t x0, int16_t y0, uint8_t r, vexo_color_t color) {
    int a = 0, b = r, d = 3 - 2 * r, result = 0;
    auto point = [&](int x, int y) {
        if (vexo_lcd_draw_point(conf, static_cast<int16_t>(x), static_cast<int16_t>(y), color) != 0)
            result = -1;
    };
    while (a <= b) {
        point(x0 + b, y0 + a);
        point(x0 - b, y0 + a);
        point(x0 + b, y0 - a);
        point(x0 - b, y0 - a);
        point(x0 + a, y0 + b);
        point(x0 - a, y0 + b);
        point(x0 + a, y0 - b);
        point(x0 - a, y0 - b);
        a++;
        if (d < 0) {
            d += 4 * a + 6;
        } else {
            d += 10 + 4 * (a - b);
            b--;
        }
    }
    return result;
}

} // extern "C"
