// The lcd script library: a TFT panel built from a script table and brought
// up by the driver, drawing on the library's default panel (primitives, raw
// pixel rectangles, XBM bitmaps, JPEG files, QR codes) and an optional frame
// buffer flushed after every call or on request.
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include <qrcodegen.h>

#include "rotable2.h"
#include "tjpgd.h"
#include "vexo_fs.h"
#include "vexo_gtfont.h"
#include "vexo_lcd.h"
#include "vexo_mem.h"
#include "vexo_zbuff.h"
#ifdef VX_LCD_BUILTIN_FONTS
#include "vexofonts.h"
#endif

#define VEXO_LOG_TAG "lcd"
#include "vexo_log.h"

namespace {

// Has to hold the decoder's state, which includes its input buffer and one pixel block: jd_prepare
// answers JDR_MEM1 when the area is smaller than that.
constexpr size_t kJpegWork = 10500;
constexpr size_t kQrBuffer = qrcodegen_BUFFER_LEN_MAX; // 3,918 bytes
constexpr int kInitCmdLine = 127;
// Pixels one QR band carries: a few rows of the symbol in one window.
constexpr int32_t kQrBandPixels = 4096;

// The panel the script functions draw on. It is separate from the driver's own default:
// lcd.setDefault changes this one alone.
vexo_lcd_conf_t *default_conf;

#ifdef VX_LCD_BUILTIN_FONTS
const uint8_t *const kDefaultFont = u8g2_font_opposansm12;
#else
const uint8_t *const kDefaultFont = nullptr;
#endif

void prvLog(int level, const char *fmt, const char *arg = "") {
    vexo_log_log(level, VEXO_LOG_TAG, fmt, arg);
}

// Null means no panel yet; the drawing functions then return no value to the script, after this
// warning.
vexo_lcd_conf_t *prvConf() {
    if (!default_conf) VLOGW("lcd not init");
    return default_conf;
}

// The instance given as the only argument, else the default.
vexo_lcd_conf_t *prvConfArg(lua_State *L) {
    if (lua_gettop(L) == 1 && lua_islightuserdata(L, 1))
        return static_cast<vexo_lcd_conf_t *>(lua_touserdata(L, 1));
    return default_conf;
}

// Raises a Lua error if the argument is not an integer, and that jump skips any cleanup. The
// callers therefore read their arguments before they open files or take heap memory. Larger values
// wrap: 40000 becomes -25536.
int16_t prvI16(lua_State *L, int idx) {
    return static_cast<int16_t>(luaL_checkinteger(L, idx));
}

vexo_color_t prvColor(lua_State *L, int idx, vexo_color_t dflt) {
    return static_cast<vexo_color_t>(luaL_optinteger(L, idx, dflt));
}

// Without a frame buffer the drawing has gone straight to the panel, so there is nothing to flush
// and the result is 0.
int prvAutoFlush(vexo_lcd_conf_t *conf) {
    if (conf->buff && conf->auto_flush) return vexo_lcd_flush(conf);
    return 0;
}

// Auto-flush, then true when the drawing and the flush both reached the
// panel (or its frame buffer).
int prvDone(lua_State *L, vexo_lcd_conf_t *conf, int drawn) {
    int flushed = prvAutoFlush(conf);
    lua_pushboolean(L, drawn == 0 && flushed == 0);
    return 1;
}

// ---- lcd.init ----

bool prvField(lua_State *L, int t, const char *key, lua_Integer *v) {
    // Accepts real numbers, not numeric strings, and leaves *v as it was otherwise. lcd.init uses
    // the return value to keep its defaults for absent keys.
    lua_getfield(L, t, key);
    bool ok = lua_type(L, -1) == LUA_TNUMBER;
    if (ok) *v = lua_tointeger(L, -1);
    lua_pop(L, 1);
    return ok;
}

// A script value holds the kind above bit 16 and the byte in its low 8 bits: 0x020036 becomes
// 0x0236. Bits 8 to 15 are dropped. Values too large for 16 bits, negative ones included, turn
// into 0xFFFF.
uint16_t prvEntry(uint64_t v) {
    uint64_t e = ((v >> 16) << 8) | (v & 0xFF);
    return static_cast<uint16_t>(e > 0xFFFF ? 0xFFFF : e); // past every kind: skipped
}

// Owns the heap array until lcd.init hands it to lcd_opts_custom.
struct CmdList {
    uint16_t *entries = nullptr;
    uint16_t len = 0, cap = 0;
};

bool prvAppend(CmdList &l, uint16_t e) {
    if (l.len == l.cap) {
        // Capacity starts at 64 and doubles up to 0x8000; another doubling would not fit its 16
        // bits, so a list ends at 32,768 entries.
        if (l.cap >= 0x8000) return false;
        uint16_t cap = static_cast<uint16_t>(l.cap ? l.cap * 2 : 64);
        auto *n = static_cast<uint16_t *>(vexo_heap_malloc(cap * sizeof(uint16_t)));
        // The old array is still intact and owned by the list here, so the caller can free it
        // through prvInitFail.
        if (!n) return false;
        if (l.len) memcpy(n, l.entries, l.len * sizeof(uint16_t));
        vexo_heap_free(l.entries);
        l.entries = n;
        l.cap = cap;
    }
    l.entries[l.len++] = e;
    return true;
}

void prvListFree(CmdList &l) {
    vexo_heap_free(l.entries);
    l = CmdList{};
}

bool prvListFromTable(lua_State *L, int t, CmdList &l) {
    lua_Integer n = luaL_len(L, t);
    for (lua_Integer i = 1; i <= n; i++) {
        lua_geti(L, t, i);
        int isint = 0;
        lua_Integer v = lua_tointegerx(L, -1, &isint);
        lua_pop(L, 1);
        // Elements that do not convert to an integer are passed over without an error. False means
        // the list could not grow.
        if (isint && !prvAppend(l, prvEntry(static_cast<uint64_t>(v)))) return false;
    }
    return true;
}

// Lines of comma-separated hexadecimal numbers; "#" starts a comment line,
// and a line ends at its first token that is not a number.
bool prvListFromFile(const char *path, CmdList &l) {
    int fd = vexo_fs_fopen(path, "rb");
    if (!fd) {
        VLOGE("init_cmd fail open error");
        // A missing file is logged but is not a failure: bring-up goes on with an empty list.
        return true;
    }
    char line[kInitCmdLine + 2];
    bool ok = true;
    for (;;) {
        int n = vexo_fs_readline(line, kInitCmdLine + 1, fd);
        if (n <= 0) break;
        bool whole = line[n - 1] == '\n';
        // n can reach kInitCmdLine + 1, that is 128, and the buffer has 129 bytes, so the
        // terminator still fits.
        line[n] = 0;
        if (!whole) { // longer than a line may be: the rest is dropped
            char rest[32];
            int m;
            while ((m = vexo_fs_readline(rest, sizeof rest, fd)) > 0 && rest[m - 1] != '\n') {
            }
        }
        if (line[0] == '#') continue;
        for (char *p = line; ok && *p;) {
            char *end;
            while (*p == ' ' || *p == '\t')
                p++;
            uint64_t v = strtoull(p, &end, 16);
            // This also ends a line after a trailing comma, where only the line break is left and
            // strtoull finds no digits.
            if (end == p) break;
            ok = prvAppend(l, prvEntry(v));
            p = end;
            while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
                p++;
            if (*p != ',') break;
            p++;
        }
        if (!ok) break;
    }
    vexo_fs_fclose(fd);
    return ok;
}

// A command may carry at most the driver's buffer of data bytes.
bool prvListFits(const CmdList &l) {
    // Counts data bytes since the last command. A delay entry does not reset the count, because
    // the driver keeps the command and its data held across a delay. Data ahead of the first
    // command counts as well.
    int data = 0;
    for (uint16_t i = 0; i < l.len; i++) {
        uint8_t kind = static_cast<uint8_t>(l.entries[i] >> 8);
        if (kind == VEXO_LCD_CMD_KIND_DATA) {
            if (++data > VEXO_LCD_CMD_DATA_MAX) return false;
        } else if (kind == VEXO_LCD_CMD_KIND_CMD || kind == VEXO_LCD_CMD_KIND_CMD2) {
            data = 0;
        }
    }
    return true;
}

// What init took, given back when it fails.
void prvInitFail(lua_State *L, vexo_lcd_conf_t *conf, CmdList &list) {
    // Releasing the reference lets Lua collect the SPI device again. The function pushes false
    // itself, so its callers just return 1.
    if (conf->lcd_spi_ref != LUA_NOREF) luaL_unref(L, LUA_REGISTRYINDEX, conf->lcd_spi_ref);
    prvListFree(list);
    vexo_heap_free(conf);
    lua_pushboolean(L, 0);
}

int l_lcd_init(lua_State *L) {
    // A second init is answered with true and changes nothing, whatever its arguments are.
    if (default_conf) {
        VLOGD("lcd was inited, skip");
        lua_pushboolean(L, 1);
        return 1;
    }
    const char *ic = luaL_checkstring(L, 1);
    auto *conf = static_cast<vexo_lcd_conf_t *>(vexo_heap_malloc(sizeof(vexo_lcd_conf_t)));
    if (!conf) {
        VLOGE("out of system memory!!!");
        return 0;
    }
    memset(conf, 0, sizeof *conf);
    // After the memset these pins would read as pin 0, a real pin number, so they are set to "no
    // pin". The reset pin does stay 0 unless the table names another.
    conf->pin_dc = conf->pin_pwr = conf->lcd_cs_pin = VEXO_LCD_NO_PIN;
    conf->pin_rst = 0;
    conf->interface_mode = VEXO_LCD_WIRE_4_BIT_8_INTERFACE_I;
    // LUA_NOREF marks "nothing held". The zero left by memset would make prvInitFail release a
    // reference that was never taken.
    conf->lcd_spi_ref = conf->buff_ref = LUA_NOREF;
    CmdList list;

    // The test returns null for any other argument instead of raising an error, which would leave
    // conf allocated.
    auto *device = static_cast<vexo_spi_device_t *>(luaL_testudata(L, 3, VEXO_SPI_META_DEVICE));
    if (device) {
        conf->port = VEXO_LCD_PORT_DEVICE;
        conf->lcd_spi_device = device;
        // The registry reference keeps the device from being collected while the driver holds the
        // bare pointer to it.
        lua_pushvalue(L, 3);
        conf->lcd_spi_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    }

    const vexo_lcd_reg_t *reg = vexo_lcd_find(ic);
    if (!reg) {
        prvLog(VEXO_LOG_ERROR, "ic not support: %s", ic);
        prvInitFail(L, conf, list);
        return 1;
    }
    prvLog(VEXO_LOG_DEBUG, "ic support: %s", ic);
    conf->opts = reg->opts;

    if (lua_istable(L, 2)) {
        lua_getfield(L, 2, "port");
        int type = lua_type(L, -1);
        bool is_device = type == LUA_TSTRING && strcmp(lua_tostring(L, -1), "device") == 0;
        if (type == LUA_TNUMBER && !device) conf->port = static_cast<uint8_t>(lua_tointeger(L, -1));
        lua_pop(L, 1);
        // The port field and the third argument must agree: "device" needs a device object, and a
        // numeric port must come without one. With a device and no port field, the device is used.
        if (is_device && !device) {
            VLOGE("port is device but not find vexo_spi_device_t");
            prvInitFail(L, conf, list);
            return 1;
        }
        if (type == LUA_TNUMBER && device) {
            VLOGE("port is not device but find vexo_spi_device_t");
            prvInitFail(L, conf, list);
            return 1;
        }
        lua_Integer v = 0, w = 0, h = 0;
        if (prvField(L, 2, "pin_dc", &v)) conf->pin_dc = static_cast<uint8_t>(v);
        if (prvField(L, 2, "pin_pwr", &v)) conf->pin_pwr = static_cast<uint8_t>(v);
        if (prvField(L, 2, "pin_rst", &v)) conf->pin_rst = static_cast<uint8_t>(v);
        if (prvField(L, 2, "direction", &v)) conf->direction = static_cast<uint8_t>(v);
        if (prvField(L, 2, "w", &w)) conf->w = static_cast<int16_t>(w);
        if (prvField(L, 2, "h", &h)) conf->h = static_cast<int16_t>(h);
        if (prvField(L, 2, "xoffset", &v)) conf->xoffset = static_cast<uint8_t>(v);
        if (prvField(L, 2, "yoffset", &v)) conf->yoffset = static_cast<uint8_t>(v);
        if (prvField(L, 2, "interface_mode", &v)) conf->interface_mode = static_cast<uint8_t>(v);
        vexo_lcd_opts_t *o = conf->opts;
        // These bytes go into the shared controller description, not into conf, so they affect
        // later panels of the same kind too.
        if (prvField(L, 2, "direction0", &v)) o->direction0 = static_cast<uint8_t>(v);
        if (prvField(L, 2, "direction90", &v)) o->direction90 = static_cast<uint8_t>(v);
        if (prvField(L, 2, "direction180", &v)) o->direction180 = static_cast<uint8_t>(v);
        if (prvField(L, 2, "direction270", &v)) o->direction270 = static_cast<uint8_t>(v);
        if (prvField(L, 2, "sleepcmd", &v)) o->sleep_cmd = static_cast<uint8_t>(v);
        if (prvField(L, 2, "wakecmd", &v)) o->wakeup_cmd = static_cast<uint8_t>(v);
        conf->buffer_size = static_cast<uint32_t>(static_cast<uint16_t>(w) * static_cast<uint16_t>(h) * 2);

        // An initcmd is read for the custom controller alone, as a table of numbers or as the path
        // of a text file; built-in controllers ignore it.
        if (conf->opts == &lcd_opts_custom) {
            lua_getfield(L, 2, "initcmd");
            bool ok = true;
            if (lua_istable(L, -1))
                ok = prvListFromTable(L, lua_gettop(L), list);
            else if (lua_type(L, -1) == LUA_TSTRING)
                ok = prvListFromFile(lua_tostring(L, -1), list);
            // Popped after the reading, because the path string belongs to the value on the stack.
            lua_pop(L, 1);
            if (!ok) {
                VLOGE("out of system memory!!!");
                prvInitFail(L, conf, list);
                return 1;
            }
            // The driver would cut the surplus bytes and carry on; here the script gets false
            // before anything is sent to the panel.
            if (!prvListFits(list)) {
                vexo_log_log(VEXO_LOG_ERROR, VEXO_LOG_TAG, "initcmd: more than %d data bytes for one command",
                             VEXO_LCD_CMD_DATA_MAX);
                prvInitFail(L, conf, list);
                return 1;
            }
        }
    }

    conf->auto_flush = 1;
    if (conf->port == VEXO_LCD_HWID_0) vexo_lcd_IF_init(conf);
    if (conf->opts == &lcd_opts_custom) {
        // The driver frees the list after bring-up.
        lcd_opts_custom.init_cmds = list.entries;
        lcd_opts_custom.init_cmds_len = list.len;
        // Ownership has moved to lcd_opts_custom. Emptying the local list keeps prvInitFail from
        // freeing the same array again if bring-up fails.
        list = CmdList{};
    }
    int r = vexo_lcd_init(conf);
    if (r != 0) {
        vexo_log_log(VEXO_LOG_ERROR, VEXO_LOG_TAG, "lcd init fail %d", r);
        prvInitFail(L, conf, list);
        return 1;
    }
    // Set after success, so that a failed init can be tried again.
    default_conf = conf;
    vexo_font_engine_set_font(&conf->vexo_lcd_u8g2, kDefaultFont);
    lua_pushboolean(L, 1);
    return 1;
}

// ---- drawing ----

int l_lcd_clear(lua_State *L) {
    vexo_lcd_conf_t *conf = prvConf();
    if (!conf) return 0;
    return prvDone(L, conf, vexo_lcd_clear(conf, prvColor(L, 1, BACK_COLOR)));
}

// The row y2 is not filled while column x2 is, as in vexo_lcd_draw_fill; lines and rectangles
// include both ends.
int l_lcd_fill(lua_State *L) {
    vexo_lcd_conf_t *conf = prvConf();
    if (!conf) return 0;
    return prvDone(L, conf,
                   vexo_lcd_draw_fill(conf, prvI16(L, 1), prvI16(L, 2), prvI16(L, 3), prvI16(L, 4),
                                      prvColor(L, 5, BACK_COLOR)));
}

int l_lcd_draw_point(lua_State *L) {
    vexo_lcd_conf_t *conf = prvConf();
    if (!conf) return 0;
    return prvDone(L, conf,
                   vexo_lcd_draw_point(conf, prvI16(L, 1), prvI16(L, 2), prvColor(L, 3, FORE_COLOR)));
}

int l_lcd_draw_line(lua_State *L) {
    vexo_lcd_conf_t *conf = prvConf();
    if (!conf) return 0;
    return prvDone(L, conf,
                   vexo_lcd_draw_line(conf, prvI16(L, 1), prvI16(L, 2), prvI16(L, 3), prvI16(L, 4),
                                      prvColor(L, 5, FORE_COLOR)));
}

int l_lcd_draw_rectangle(lua_State *L) {
    vexo_lcd_conf_t *conf = prvConf();
    if (!conf) return 0;
    return prvDone(L, conf,
                   vexo_lcd_draw_rectangle(conf, prvI16(L, 1), prvI16(L, 2), prvI16(L, 3), prvI16(L, 4),
                                           prvColor(L, 5, FORE_COLOR)));
}

int l_lcd_draw_circle(lua_State *L) {
    vexo_lcd_conf_t *conf = prvConf();
    if (!conf) return 0;
    // The radius keeps its low 8 bits, so 256 becomes 0.
    auto r = static_cast<uint8_t>(luaL_checkinteger(L, 3));
    return prvDone(L, conf,
                   vexo_lcd_draw_circle(conf, prvI16(L, 1), prvI16(L, 2), r, prvColor(L, 4, FORE_COLOR)));
}

// Raw pixels in the panel's order: a zbuff's storage, a string, or one pixel
// value. The data must cover the whole rectangle.
int l_lcd_draw(lua_State *L) {
    vexo_lcd_conf_t *conf = prvConf();
    if (!conf) return 0;
    int16_t x1 = prvI16(L, 1), y1 = prvI16(L, 2), x2 = prvI16(L, 3), y2 = prvI16(L, 4);
    // The product is taken in 64 bits, as two sides of up to 65,536 pixels would overflow an int.
    // A rectangle with swapped corners needs 0 bytes: nothing is drawn and the call still reports
    // success.
    int64_t need = (x2 >= x1 && y2 >= y1) ? int64_t{x2 - x1 + 1} * (y2 - y1 + 1) * 2 : 0;
    const void *data = nullptr;
    size_t have = 0;
    vexo_color_t one = 0;
    if (vexo_zbuff_t *z = vexo_zbuff_test(L, 5)) {
        data = z->addr;
        have = z->len;
    } else if (lua_type(L, 5) == LUA_TSTRING) {
        data = lua_tolstring(L, 5, &have);
    } else if (lua_isinteger(L, 5)) {
        one = static_cast<vexo_color_t>(lua_tointeger(L, 5));
        // One value covers one pixel: for a 1 x 1 rectangle 2 bytes are needed and present, while
        // a 10 x 10 one needs 200 and is refused. The value is not replicated or converted.
        data = &one;
        have = sizeof one;
    } else {
        return 0;
    }
    if (static_cast<int64_t>(have) < need) {
        vexo_log_log(VEXO_LOG_WARN, VEXO_LOG_TAG, "draw needs %lld bytes of pixels, got %u",
                     static_cast<long long>(need), static_cast<unsigned>(have));
        lua_pushboolean(L, 0);
        return 1;
    }
    // The panel reads whole pixels; a copy keeps them aligned whatever holds them.
    int r;
    if (need > 0 && reinterpret_cast<uintptr_t>(data) % alignof(vexo_color_t) == 0) {
        r = vexo_lcd_draw(conf, x1, y1, x2, y2, static_cast<vexo_color_t *>(const_cast<void *>(data)));
    } else if (need > 0) {
        // Reached when the bytes start at an odd address, which a string or a buffer may do.
        auto *copy = static_cast<vexo_color_t *>(vexo_heap_malloc(static_cast<size_t>(need)));
        if (!copy) {
            lua_pushboolean(L, 0);
            return 1;
        }
        memcpy(copy, data, static_cast<size_t>(need));
        r = vexo_lcd_draw(conf, x1, y1, x2, y2, copy);
        vexo_heap_free(copy);
    } else {
        r = 0;
    }
    return prvDone(L, conf, r);
}

int l_lcd_draw_xbm(lua_State *L) {
    vexo_lcd_conf_t *conf = prvConf();
    if (!conf) return 0;
    int16_t x = prvI16(L, 1), y = prvI16(L, 2), w = prvI16(L, 3), h = prvI16(L, 4);
    size_t len = 0;
    const auto *data = reinterpret_cast<const uint8_t *>(luaL_checklstring(L, 5, &len));
    if (h <= 0 || w <= 0) return 0;
    size_t per_row = (static_cast<size_t>(w) + 7) / 8;
    // Rows are padded to whole bytes and the length must match exactly: 12 x 2 pixels take 2 bytes
    // per row and 4 in all. Otherwise nothing is drawn and no value is returned.
    if (len != per_row * static_cast<size_t>(h)) return 0;
    auto *row = static_cast<vexo_color_t *>(vexo_heap_malloc(static_cast<size_t>(w) * sizeof(vexo_color_t)));
    if (!row) {
        lua_pushboolean(L, 0);
        return 1;
    }
    vexo_color_t fore = vexo_lcd_panel_color(conf, FORE_COLOR), back = vexo_lcd_panel_color(conf, BACK_COLOR);
    int r = 0;
    for (int16_t j = 0; j < h; j++) {
        const uint8_t *bits = data + per_row * static_cast<size_t>(j);
        // The lowest bit of a byte is its leftmost pixel, as XBM defines it: pixel 9 is bit 1 of
        // the second byte.
        for (int16_t i = 0; i < w; i++)
            row[i] = (bits[i / 8] >> (i % 8)) & 1 ? fore : back;
        if (vexo_lcd_draw(conf, x, static_cast<int16_t>(y + j), static_cast<int16_t>(x + w - 1),
                          static_cast<int16_t>(y + j), row) != 0)
            r = -1;
    }
    vexo_heap_free(row);
    return prvDone(L, conf, r);
}

// ---- text ----

struct TextPen {
    // Handed through the font engine's context pointer; result turns -1 at the first failed run
    // and stays so.
    vexo_lcd_conf_t *conf;
    int result;
};

// A glyph's ink run as a line in the pen's direction; its background is
// left as it is.
void prvTextRun(void *ctx, int16_t x, int16_t y, uint16_t len, uint8_t dir, uint8_t fg) {
    auto *pen = static_cast<TextPen *>(ctx);
    // Runs of background are ignored, so what is already on the panel shows between the strokes.
    if (!fg || len == 0) return;
    auto n = static_cast<int16_t>(len);
    int r;
    switch (dir) {
    case 0:
        r = vexo_lcd_draw_hline(pen->conf, x, y, n, lcd_str_fg_color);
        break;
    case 1:
        r = vexo_lcd_draw_vline(pen->conf, x, y, n, lcd_str_fg_color);
        break;
    case 2:
        // Directions 2 and 3 run left and up from the pen, but the line functions grow right and
        // down, so the start is moved back: x = 10 with 4 pixels covers columns 7 to 10.
        r = vexo_lcd_draw_hline(pen->conf, static_cast<int16_t>(x - n + 1), y, n, lcd_str_fg_color);
        break;
    default:
        r = vexo_lcd_draw_vline(pen->conf, x, static_cast<int16_t>(y - n + 1), n, lcd_str_fg_color);
        break;
    }
    if (r != 0) pen->result = -1;
}

int l_lcd_draw_str(lua_State *L) {
    vexo_lcd_conf_t *conf = prvConf();
    if (!conf) return 0;
    int16_t x = prvI16(L, 1), y = prvI16(L, 2);
    size_t len = 0;
    const char *text = luaL_checklstring(L, 3, &len);
    if (len == 0) return 0;
    // prvTextRun reads this global for each run, so it must be set before the engine starts.
    lcd_str_fg_color = prvColor(L, 4, FORE_COLOR);
    TextPen pen{conf, 0};
    vexo_font_engine_t *e = &conf->vexo_lcd_u8g2;
    // The setting belongs to the panel's font engine and is put back after the text, so other
    // users of the engine find it unchanged.
    uint8_t with_bg = e->with_bg;
    e->with_bg = 0; // only the ink is drawn
    vexo_font_engine_draw_utf8(e, x, y, text, static_cast<uint32_t>(len), prvTextRun, &pen);
    e->with_bg = with_bg;
    prvAutoFlush(conf);
    return 0;
}

// Takes a font as a bare pointer, such as the font_ entries of the library table. The indentation
// is a global, so it applies to text on any panel, and leaving the argument out sets it back to
// 255.
int l_lcd_set_font(lua_State *L) {
    if (!lua_islightuserdata(L, 1)) {
        VLOGE("only font pointer is allow");
        return 0;
    }
    vexo_lcd_conf_t *conf = prvConf();
    if (!conf) return 0;
    vexo_font_engine_set_font(&conf->vexo_lcd_u8g2, static_cast<const uint8_t *>(lua_touserdata(L, 1)));
    vexo_u8g2_ascii_indentation =
        lua_isinteger(L, 2) ? static_cast<uint8_t>(lua_tointeger(L, 2)) : static_cast<uint8_t>(255);
    lua_pushboolean(L, 1);
    return 1;
}

// ---- font-chip glyphs ----

void prvGtPoint(void *ud, int x, int y, uint32_t colour) {
    vexo_lcd_draw_point(static_cast<vexo_lcd_conf_t *>(ud), static_cast<int16_t>(x), static_cast<int16_t>(y),
                        static_cast<vexo_color_t>(colour));
}

void prvGtBeforeRead(void *ud) {
    vexo_lcd_wait_drawn(static_cast<vexo_lcd_conf_t *>(ud));
}

// codes or text, size, [grade], x, y, colour: 1-bit glyphs in the colour
// (ASCII of UTF-8 text advancing by its ink), or grey ones.
template <bool kUtf8, bool kGray> int l_lcd_draw_gtfont(lua_State *L) {
    vexo_lcd_conf_t *conf = prvConf();
    if (!conf) return 0;
    size_t len = 0;
    const char *text = luaL_checklstring(L, 1, &len);
    const auto size = static_cast<int>(luaL_checkinteger(L, 2));
    int arg = 3, grade = 0;
    // The grade sits between size and x in the grey variants, so the later arguments move by one:
    // x, y and colour are 4, 5 and 6 there, and 3, 4 and 5 otherwise.
    if (kGray) grade = static_cast<int>(luaL_checkinteger(L, arg++));
    const auto x = static_cast<int>(luaL_checkinteger(L, arg)),
               y = static_cast<int>(luaL_checkinteger(L, arg + 1));
    lcd_str_fg_color = prvColor(L, arg + 2, FORE_COLOR);
    const vexo_gtfont_pen_t pen{prvGtPoint, conf, 0, 0, !kGray, prvGtBeforeRead};
    vexo_gtfont_draw_text(&pen, text, len, kUtf8, size, kGray, grade, x, y);
    prvAutoFlush(conf);
    return 0;
}

// ---- JPEG files ----

struct JpegContext {
    // Reaches both decoder callbacks through jd->device. The block is a second copy in panel
    // order, so the decoder's own block stays as it was. The file handle is borrowed:
    // l_lcd_show_image closes it.
    int fd;
    vexo_lcd_conf_t *conf;
    int16_t x, y;
    bool failed;
    vexo_color_t block[JD_BLOCK_MAX * JD_BLOCK_MAX];
};

size_t prvJpegIn(JDEC *jd, uint8_t *buf, size_t n) {
    auto *c = static_cast<JpegContext *>(jd->device);
    // A null buffer asks to skip n bytes. The decoder compares the answer with n, so a failed seek
    // must give 0, and a read that gives 0 ends decoding with JDR_INP.
    if (buf) return vexo_fs_fread(buf, 1, n, c->fd);
    return vexo_fs_fseek(c->fd, static_cast<long>(n), SEEK_CUR) == 0 ? n : 0;
}

int prvJpegOut(JDEC *jd, void *bitmap, JRECT *rect) {
    auto *c = static_cast<JpegContext *>(jd->device);
    const auto *src = static_cast<const vexo_color_t *>(bitmap);
    // The rectangle is inclusive and holds at most 16 x 16 pixels. Blocks at the right and bottom
    // edges are narrower but packed without gaps, so one running index covers them.
    size_t n = size_t{rect->right - rect->left + 1u} * (rect->bottom - rect->top + 1u);
    for (size_t i = 0; i < n; i++)
        c->block[i] = vexo_lcd_panel_color(c->conf, src[i]);
    int r = vexo_lcd_draw(c->conf, static_cast<int16_t>(c->x + rect->left),
                          static_cast<int16_t>(c->y + rect->top), static_cast<int16_t>(c->x + rect->right),
                          static_cast<int16_t>(c->y + rect->bottom), c->block);
    if (r != 0) c->failed = true;
    // Zero makes jd_decomp stop at once with JDR_INTR, so no further blocks are decoded after a
    // failed draw.
    return r == 0;
}

bool prvJpegName(const char *path) {
    size_t n = strlen(path);
    // Judges by the ending alone, in all lower or all upper case; a mixed ending such as .Jpg is
    // turned down.
    for (const char *ext : {".jpg", ".JPG", ".jpeg", ".JPEG"}) {
        size_t e = strlen(ext);
        if (n >= e && strcmp(path + n - e, ext) == 0) return true;
    }
    return false;
}

int l_lcd_show_image(lua_State *L) {
    vexo_lcd_conf_t *conf = prvConf();
    if (!conf) return 0;
    int16_t x = prvI16(L, 1), y = prvI16(L, 2);
    const char *path = luaL_checkstring(L, 3);
    if (!prvJpegName(path)) {
        VLOGE("input_file not support");
        lua_pushboolean(L, 0);
        return 1;
    }
    int fd = vexo_fs_fopen(path, "rb");
    if (!fd) {
        prvLog(VEXO_LOG_WARN, "no such file %s", path);
        lua_pushboolean(L, 0);
        return 1;
    }
    void *work = vexo_heap_malloc(kJpegWork);
    auto *ctx = static_cast<JpegContext *>(vexo_heap_malloc(sizeof(JpegContext)));
    // Either allocation may have succeeded alone, so both pointers and the file are released.
    if (!work || !ctx) {
        VLOGE("out of memory when malloc jpeg decode workbuff");
        vexo_heap_free(work);
        vexo_heap_free(ctx);
        vexo_fs_fclose(fd);
        lua_pushboolean(L, 0);
        return 1;
    }
    *ctx = JpegContext{fd, conf, x, y, false, {}};
    JDEC jd;
    bool ok = false;
    // Both decoder calls release what libjpeg allocated when they fail, and jd_decomp also does so
    // on success. What remains here is to free the work area after the last of them. Scale 0
    // decodes at full size.
    JRESULT res = jd_prepare(&jd, prvJpegIn, work, kJpegWork, ctx);
    if (res != JDR_OK) {
        vexo_log_log(VEXO_LOG_WARN, VEXO_LOG_TAG, "jd_prepare file %s error %d", path, res);
    } else if ((res = jd_decomp(&jd, prvJpegOut, 0)) != JDR_OK) {
        vexo_log_log(VEXO_LOG_WARN, VEXO_LOG_TAG, "jd_decomp file %s error %d", path, res);
    } else {
        ok = !ctx->failed;
    }
    vexo_heap_free(work);
    vexo_heap_free(ctx);
    vexo_fs_fclose(fd);
    // Flushes complete pictures alone. Blocks drawn before an error stay in the frame buffer until
    // a later flush.
    if (ok) ok = prvAutoFlush(conf) == 0;
    lua_pushboolean(L, ok);
    return 1;
}

// ---- QR codes ----

// The symbol in a square of `size` pixels: scale-pixel modules, centred,
// the rest background; drawn in bands of whole module rows.
int prvQrDraw(vexo_lcd_conf_t *conf, const uint8_t *qr, int16_t x, int16_t y, int size) {
    int n = qrcodegen_getSize(qr);
    // With a size of 100 and a symbol of 21 modules, scale is 4 and margin (100 - 84) / 2 = 8; the
    // band could hold 40 rows but is cut to the 4 of one module. The caller has checked size >= n,
    // so size is not zero here.
    int scale = size / n > 1 ? size / n : 1;
    int margin = (size - n * scale) / 2;
    int rows = kQrBandPixels / size;
    if (rows < 1) rows = 1;
    if (rows > scale) rows = scale;
    auto *band = static_cast<vexo_color_t *>(
        vexo_heap_malloc(static_cast<size_t>(size) * rows * sizeof(vexo_color_t)));
    if (!band) return -1;
    vexo_color_t fore = vexo_lcd_panel_color(conf, FORE_COLOR), back = vexo_lcd_panel_color(conf, BACK_COLOR);
    auto xe = static_cast<int16_t>(x + size - 1);
    int r = vexo_lcd_draw_fill(conf, x, y, xe, static_cast<int16_t>(y + margin), BACK_COLOR);
    for (int j = 0; j < n; j++) {
        for (int c = 0; c < size; c++) {
            int i = c - margin;
            // The lower bound is needed because division rounds towards zero: with scale 4, i = -3
            // would give module 0 and stretch a dark first column into the margin.
            bool dark = i >= 0 && i < n * scale && qrcodegen_getModule(qr, i / scale, j);
            band[c] = dark ? fore : back;
        }
        for (int k = 1; k < rows; k++)
            memcpy(band + k * size, band, static_cast<size_t>(size) * sizeof(vexo_color_t));
        int top = y + margin + j * scale;
        // A module row taller than the band goes out in parts: size 400 with 21 modules gives
        // scale 19 and 10 rows per band, so 10 rows and then 9.
        for (int done = 0; done < scale; done += rows) {
            int n_rows = scale - done < rows ? scale - done : rows;
            if (vexo_lcd_draw(conf, x, static_cast<int16_t>(top + done), xe,
                              static_cast<int16_t>(top + done + n_rows - 1), band) != 0)
                r = -1;
        }
    }
    // Counted from the symbol's end, so this fill also takes the odd row left by halving the
    // margin: in the 400-pixel case the top margin is 0 and the bottom one 1.
    int bottom = y + margin + n * scale;
    if (vexo_lcd_draw_fill(conf, x, static_cast<int16_t>(bottom), xe, static_cast<int16_t>(y + size),
                           BACK_COLOR) != 0)
        r = -1;
    vexo_heap_free(band);
    return r;
}

int l_lcd_draw_qrcode(lua_State *L) {
    vexo_lcd_conf_t *conf = prvConf();
    if (!conf) return 0;
    int16_t x = prvI16(L, 1), y = prvI16(L, 2);
    const char *text = luaL_checkstring(L, 3);
    int size = static_cast<int>(luaL_checkinteger(L, 4));
    // The encoder needs two buffers of full size, one for scratch work and one for the symbol. Its
    // last argument lets it raise the error correction level when the symbol does not grow by it.
    auto *qr = static_cast<uint8_t *>(vexo_heap_malloc(kQrBuffer));
    auto *tmp = static_cast<uint8_t *>(vexo_heap_malloc(kQrBuffer));
    if (!qr || !tmp) {
        VLOGE("qrcode out of memory");
    } else if (!qrcodegen_encodeText(text, tmp, qr, qrcodegen_Ecc_LOW, qrcodegen_VERSION_MIN,
                                     qrcodegen_VERSION_MAX, qrcodegen_Mask_AUTO, true)) {
        VLOGE("qrcodegen_encodeText false");
    } else if (size < qrcodegen_getSize(qr)) {
        vexo_log_log(VEXO_LOG_ERROR, VEXO_LOG_TAG, "size must be greater than qr_size %d",
                     qrcodegen_getSize(qr));
    } else {
        prvQrDraw(conf, qr, x, y, size);
        vexo_heap_free(qr);
        vexo_heap_free(tmp);
        prvAutoFlush(conf);
        return 0;
    }
    vexo_heap_free(qr);
    vexo_heap_free(tmp);
    return 0;
}

// ---- control ----

// A frame buffer of w x h pixels: board heap, or a script object pinned by
// the registry.
int prvNewBuffer(lua_State *L) {
    // Runs under lua_pcall, so the error Lua raises when memory is short comes back as a status
    // instead of leaving l_lcd_setup_buff.
    auto n = static_cast<size_t>(lua_tointeger(L, 1));
    lua_newuserdata(L, n);
    return 1;
}

int l_lcd_setup_buff(lua_State *L) {
    // The second argument chooses the board heap, and with two arguments the default panel is used
    // whatever the first one is.
    vexo_lcd_conf_t *conf = lua_gettop(L) == 1 ? prvConfArg(L) : default_conf;
    if (!conf) {
        VLOGW("lcd not init");
        return 0;
    }
    if (conf->buff) {
        VLOGW("lcd buff is ok");
        return 0;
    }
    size_t bytes = static_cast<size_t>(conf->w) * static_cast<size_t>(conf->h) * sizeof(vexo_color_t);
    if (lua_toboolean(L, 2)) {
        conf->buff = static_cast<vexo_color_t *>(vexo_heap_malloc(bytes));
    } else {
        lua_pushcfunction(L, prvNewBuffer);
        lua_pushinteger(L, static_cast<lua_Integer>(bytes));
        if (lua_pcall(L, 1, 1, 0) == LUA_OK) {
            conf->buff = static_cast<vexo_color_t *>(lua_touserdata(L, -1));
            // The reference keeps the buffer from being collected while conf->buff points into it;
            // luaL_ref also pops it from the stack.
            conf->buff_ref = luaL_ref(L, LUA_REGISTRYINDEX);
        } else {
            lua_pop(L, 1);
        }
    }
    if (!conf->buff) {
        VLOGE("lcd buff malloc fail, out of memory?");
        return 0;
    }
    vexo_color_t back = vexo_lcd_panel_color(conf, BACK_COLOR);
    size_t count = bytes / sizeof(vexo_color_t);
    for (size_t i = 0; i < count; i++)
        conf->buff[i] = back;
    // Marks all rows, 0 to h - 1, as waiting, so the first flush covers the whole background.
    conf->flush_y_min = 0;
    conf->flush_y_max = static_cast<int16_t>(conf->h - 1);
    lua_pushboolean(L, 1);
    return 1;
}

int l_lcd_flush(lua_State *L) {
    vexo_lcd_conf_t *conf = prvConfArg(L);
    // With auto-flush on, the drawing calls have already flushed, so this does nothing.
    if (conf && conf->buff && !conf->auto_flush) vexo_lcd_flush(conf);
    return 0;
}

int l_lcd_auto_flush(lua_State *L) {
    if (!default_conf) {
        VLOGW("lcd not init");
        return 0;
    }
    // A missing argument reads as false and turns auto-flush off. The new state is returned.
    default_conf->auto_flush = static_cast<uint8_t>(lua_toboolean(L, 1));
    lua_pushboolean(L, default_conf->auto_flush);
    return 1;
}

int l_lcd_set_default(lua_State *L) {
    if (lua_gettop(L) == 1 && lua_islightuserdata(L, 1))
        default_conf = static_cast<vexo_lcd_conf_t *>(lua_touserdata(L, 1));
    lua_pushboolean(L, 1);
    return 1;
}

int l_lcd_get_default(lua_State *L) {
    if (!default_conf) return 0;
    lua_pushlightuserdata(L, default_conf);
    return 1;
}

int l_lcd_get_size(lua_State *L) {
    vexo_lcd_conf_t *conf = prvConfArg(L);
    lua_pushinteger(L, conf ? conf->w : 0);
    lua_pushinteger(L, conf ? conf->h : 0);
    return 2;
}

int l_lcd_set_color(lua_State *L) {
    vexo_lcd_set_color(static_cast<vexo_color_t>(luaL_checkinteger(L, 1)),
                       static_cast<vexo_color_t>(luaL_checkinteger(L, 2)));
    lua_pushboolean(L, 1);
    return 1;
}

int l_lcd_set_direction(lua_State *L) {
    vexo_lcd_conf_t *conf = prvConf();
    if (!conf) return 0;
    // Sends the direction byte only; the size reported by lcd.getSize stays the same after a
    // quarter turn.
    vexo_lcd_set_direction(conf, static_cast<uint8_t>(luaL_checkinteger(L, 1)));
    lua_pushboolean(L, 1);
    return 1;
}

// One wrapper for the driver calls that take just the panel, chosen at compile time. The script
// gets true once a panel exists, whatever F returned.
template <int (*F)(vexo_lcd_conf_t *)> int l_lcd_control(lua_State *L) {
    vexo_lcd_conf_t *conf = prvConf();
    if (!conf) return 0;
    F(conf);
    lua_pushboolean(L, 1);
    return 1;
}

int l_lcd_cmd(lua_State *L) {
    vexo_lcd_conf_t *conf = prvConf();
    if (!conf) return 0;
    auto c = static_cast<uint8_t>(luaL_checkinteger(L, 1));
    lua_pushboolean(L, lcd_write_cmd_data(conf, c, nullptr, 0) == 0);
    return 1;
}

int l_lcd_data(lua_State *L) {
    vexo_lcd_conf_t *conf = prvConf();
    if (!conf) return 0;
    auto d = static_cast<uint8_t>(luaL_checkinteger(L, 1));
    // Sends one byte as data for the last command, so a script follows lcd.cmd with one lcd.data
    // call per byte.
    lua_pushboolean(L, lcd_write_data(conf, d) == 0);
    return 1;
}

int l_lcd_rgb565(lua_State *L) {
    int n = lua_gettop(L);
    uint32_t r, g, b;
    int flag;
    if (n == 1 || n == 2) {
        auto rgb = static_cast<uint32_t>(luaL_checkinteger(L, 1));
        r = (rgb >> 16) & 0xFF;
        g = (rgb >> 8) & 0xFF;
        b = rgb & 0xFF;
        flag = 2;
    } else if (n == 3 || n == 4) {
        r = static_cast<uint32_t>(luaL_checkinteger(L, 1)) & 0xFF;
        g = static_cast<uint32_t>(luaL_checkinteger(L, 2)) & 0xFF;
        b = static_cast<uint32_t>(luaL_checkinteger(L, 3)) & 0xFF;
        flag = 4;
    } else {
        vexo_log_log(VEXO_LOG_WARN, VEXO_LOG_TAG, "unkown args count %d", n);
        lua_pushinteger(L, 0);
        return 1;
    }
    uint32_t v = ((r << 8) & 0xF800) | ((g << 3) & 0x07E0) | (b >> 3);
    // Bytes are swapped unless the flag is an explicit false; nil or a missing flag swaps too.
    // 0x123456 packs to 0x11AA and comes back as 0xAA11. The swapped form suits raw pixels for
    // lcd.draw on SPI panels, while colour arguments of the drawing calls take the plain form, as
    // the driver converts those.
    bool swap = !(lua_isboolean(L, flag) && !lua_toboolean(L, flag));
    if (swap) v = ((v >> 8) | (v << 8)) & 0xFFFF;
    lua_pushinteger(L, v);
    return 1;
}

// The double parentheses around the gtfont entries keep the comma between template arguments from
// splitting the macro's argument. The GB2312 and GBK names share the same functions. The direction
// values 0 to 3 are those vexo_lcd_set_direction tests for, and the null name ends the table.
const rotable_Reg_t reg_lcd[] = {
    {"init", ROREG_FUNC(l_lcd_init)},
    {"clear", ROREG_FUNC(l_lcd_clear)},
    {"fill", ROREG_FUNC(l_lcd_fill)},
    {"drawPoint", ROREG_FUNC(l_lcd_draw_point)},
    {"drawLine", ROREG_FUNC(l_lcd_draw_line)},
    {"drawRectangle", ROREG_FUNC(l_lcd_draw_rectangle)},
    {"drawCircle", ROREG_FUNC(l_lcd_draw_circle)},
    {"drawQrcode", ROREG_FUNC(l_lcd_draw_qrcode)},
    {"drawStr", ROREG_FUNC(l_lcd_draw_str)},
    {"flush", ROREG_FUNC(l_lcd_flush)},
    {"setupBuff", ROREG_FUNC(l_lcd_setup_buff)},
    {"autoFlush", ROREG_FUNC(l_lcd_auto_flush)},
    {"setFont", ROREG_FUNC(l_lcd_set_font)},
    {"setDefault", ROREG_FUNC(l_lcd_set_default)},
    {"getDefault", ROREG_FUNC(l_lcd_get_default)},
    {"getSize", ROREG_FUNC(l_lcd_get_size)},
    {"drawXbm", ROREG_FUNC(l_lcd_draw_xbm)},
    {"close", ROREG_FUNC(l_lcd_control<vexo_lcd_close>)},
    {"on", ROREG_FUNC(l_lcd_control<vexo_lcd_display_on>)},
    {"off", ROREG_FUNC(l_lcd_control<vexo_lcd_display_off>)},
    {"sleep", ROREG_FUNC(l_lcd_control<vexo_lcd_sleep>)},
    {"wakeup", ROREG_FUNC(l_lcd_control<vexo_lcd_wakeup>)},
    {"invon", ROREG_FUNC(l_lcd_control<vexo_lcd_inv_on>)},
    {"invoff", ROREG_FUNC(l_lcd_control<vexo_lcd_inv_off>)},
    {"cmd", ROREG_FUNC(l_lcd_cmd)},
    {"data", ROREG_FUNC(l_lcd_data)},
    {"setColor", ROREG_FUNC(l_lcd_set_color)},
    {"draw", ROREG_FUNC(l_lcd_draw)},
    {"rgb565", ROREG_FUNC(l_lcd_rgb565)},
    {"showImage", ROREG_FUNC(l_lcd_show_image)},
    {"set_direction", ROREG_FUNC(l_lcd_set_direction)},
    {"drawGtfontGb2312", ROREG_FUNC((l_lcd_draw_gtfont<false, false>))},
    {"drawGtfontGbk", ROREG_FUNC((l_lcd_draw_gtfont<false, false>))},
    {"drawGtfontGb2312Gray", ROREG_FUNC((l_lcd_draw_gtfont<false, true>))},
    {"drawGtfontGbkGray", ROREG_FUNC((l_lcd_draw_gtfont<false, true>))},
    {"drawGtfontUtf8", ROREG_FUNC((l_lcd_draw_gtfont<true, false>))},
    {"drawGtfontUtf8Gray", ROREG_FUNC((l_lcd_draw_gtfont<true, true>))},
#ifdef VX_LCD_BUILTIN_FONTS
    {"font_opposansm12", ROREG_PTR(u8g2_font_opposansm12)},
    {"font_opposansm16", ROREG_PTR(u8g2_font_opposansm16)},
    {"font_opposansm18", ROREG_PTR(u8g2_font_opposansm18)},
    {"font_opposansm20", ROREG_PTR(u8g2_font_opposansm20)},
    {"font_opposansm22", ROREG_PTR(u8g2_font_opposansm22)},
    {"font_opposansm24", ROREG_PTR(u8g2_font_opposansm24)},
    {"font_opposansm32", ROREG_PTR(u8g2_font_opposansm32)},
    {"font_opposansm12_chinese", ROREG_PTR(u8g2_font_opposansm12_chinese)},
    {"font_unifont_t_symbols", ROREG_PTR(u8g2_font_unifont_t_symbols)},
    {"font_open_iconic_weather_6x_t", ROREG_PTR(u8g2_font_open_iconic_weather_6x_t)},
#endif
    {"direction_0", ROREG_INT(0)},
    {"direction_90", ROREG_INT(1)},
    {"direction_180", ROREG_INT(2)},
    {"direction_270", ROREG_INT(3)},
    {"HWID_0", ROREG_INT(VEXO_LCD_HWID_0)},
    {"WIRE_3_BIT_9_INTERFACE_I", ROREG_INT(VEXO_LCD_WIRE_3_BIT_9_INTERFACE_I)},
    {"WIRE_4_BIT_8_INTERFACE_I", ROREG_INT(VEXO_LCD_WIRE_4_BIT_8_INTERFACE_I)},
    {"WIRE_3_BIT_9_INTERFACE_II", ROREG_INT(VEXO_LCD_WIRE_3_BIT_9_INTERFACE_II)},
    {"WIRE_4_BIT_8_INTERFACE_II", ROREG_INT(VEXO_LCD_WIRE_4_BIT_8_INTERFACE_II)},
    {"DATA_2_LANE", ROREG_INT(VEXO_LCD_DATA_2_LANE)},
    {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" int luaopen_lcd(lua_State *L) {
    vexo_newlib2(L, reg_lcd);
    return 1;
}
