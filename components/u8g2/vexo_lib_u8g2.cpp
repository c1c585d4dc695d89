// The u8g2 and disp libraries: small monochrome displays through our kit,
// wired to the board's I2C, SPI and GPIO, one display open at a time.
#include <string.h>

#include "rotable2.h"
#include "u8g2.h"
#include "vexo_gpio.h"
#include "vexo_gtfont.h"
#include "vexo_i2c.h"
#include "vexo_log.h"
#include "vexo_mem.h"
#include "vexo_qrcode.h"
#include "vexo_spi.h"
#include "vexo_timer.h"
#include "vexo_u8g2.h"
#include "vexo_zbuff.h"
#include "vexofonts.h"

// Binds a monochrome graphics kit to Lua scripts under two module names that share one state. A
// begin call reads the options table, picks a setup routine by controller name and bus, and hands
// the kit callbacks that turn its byte, pin and delay messages into board calls. Draw functions
// then change just a frame buffer in RAM; SendBuffer moves it to the panel. The callbacks take
// their pins and bus ids from the shared state, so begin must fill that before setup runs. Close
// frees the buffer and lets Lua collect the instance.
#define VEXO_LOG_TAG "u8g2"

namespace {

// Interface kinds, by the index of their mode string.
enum PinType : uint8_t {
    // Lies outside the range of kModes indexes, so it can double as "no match" in the mode lookup.
    kPinNone = 255,
    kI2cSw = 1,
    kI2cHw = 2,
    kSpiSw3 = 3,
    kSpiSw4 = 4,
    kSpiHw4 = 5,
};
// The position of a string is its PinType value, so both lists must change together. Entry 0 is
// null and must never reach strcmp.
const char *const kModes[] = {nullptr, "i2c_sw", "i2c_hw", "spi_sw_3pin", "spi_sw_4pin", "spi_hw_4pin"};

// The library's state: the open instance and the bus settings kept between
// opens.
struct LibState {
    // Non-null means a display is open. The memory is a Lua userdata, kept alive by the registry
    // reference in its lua_ref and not by this pointer.
    vexo_u8g2_conf_t *conf = nullptr;
    uint8_t pinType = kPinNone;
    // An option missing from a later begin call keeps the value of the earlier one, since close
    // does not reset these.
    uint8_t i2c_id = 0, i2c_scl = VEXO_GPIO_NONE, i2c_sda = VEXO_GPIO_NONE;
    int i2c_speed = VEXO_I2C_FAST;
    uint8_t spi_id = 0, spi_res = VEXO_GPIO_NONE, spi_dc = VEXO_GPIO_NONE, spi_cs = VEXO_GPIO_NONE;
    // Hardware I2C: one transfer is gathered here and sent at its end.
    uint8_t i2c_buff[VEXO_U8G2_I2C_BUFF_SIZE];
    // Eight bits wide, so the buffer must not exceed 255 bytes: at 256 the count would wrap to 0
    // before the bounds test could stop it.
    uint8_t i2c_count = 0;
    uint8_t i2c_overflow = 0;
};
LibState g;

// Call this only after checking g.conf, as it dereferences it without a test.
u8g2_t *Kit() {
    return &g.conf->u8g2;
}

// The custom controller over SPI: page memory addressed by 0x40 (start
// line), column and page commands; its init sequence comes from the script.
uint8_t CustomDisplay(u8x8_t *u, uint8_t msg, uint8_t arg_int, void *arg_ptr) {
    // Set by Setup before the setup routine runs, because the first message already reads the size
    // from it.
    auto *conf = static_cast<vexo_u8g2_conf_t *>(u->user_ptr);
    switch (msg) {
    case U8X8_MSG_DISPLAY_SETUP_MEMORY: {
        // The description lives inside the display object because the kit keeps a pointer to it; a
        // local variable would be gone by the next message.
        u8x8_display_info_t &i = u->custom_info;
        i = u8x8_display_info_t{};
        i.chip_enable_level = 0;
        i.chip_disable_level = 1;
        i.post_chip_enable_wait_ns = 20;
        i.pre_chip_disable_wait_ns = 10;
        i.reset_pulse_width_ms = 100;
        i.post_reset_wait_ms = 100;
        i.sck_clock_hz = 8000000;
        i.spi_mode = 0;
        i.i2c_bus_clock_100kHz = 4;
        // Tiles are 8 pixels wide and the division drops the rest: a width of 132 gives 16 tiles,
        // which cover 128 columns.
        i.tile_width = static_cast<uint8_t>(conf->w / 8);
        i.tile_height = static_cast<uint8_t>(conf->h / 8);
        i.pixel_width = conf->w;
        i.pixel_height = conf->h;
        u8x8_d_helper_display_setup_memory(u, &i);
        return 1;
    }
    case U8X8_MSG_DISPLAY_INIT: {
        // Brings up pins and bus and pulses the reset line, so it has to come before the script's
        // commands.
        u8x8_d_helper_display_init(u);
        const vexo_u8g2_custom_t *list = conf->userdata;
        u8x8_cad_StartTransfer(u);
        // Without a script list the controller gets its reset and no commands.
        for (uint32_t k = 0; list && k < list->init_cmd_count; k++) {
            const uint32_t e = list->initcmd[k];
            // An entry holds its kind in bits 16 to 23 and its value in bits 0 to 7; the other
            // bits are dropped. 0x010032 is kind 1, value 50: wait 50 ms. 0x0000AE is kind 0: send
            // command 0xAE. Kinds 0, 2 and 3 all go out as commands, and kinds above 3 are
            // skipped.
            const uint8_t kind = static_cast<uint8_t>(e >> 16), value = static_cast<uint8_t>(e);
            if (kind == 1)
                u8x8_gpio_call(u, U8X8_MSG_DELAY_MILLI, value);
            else if (kind <= 3)
                u8x8_cad_SendCmd(u, value);
        }
        u8x8_cad_EndTransfer(u);
        return 1;
    }
    case U8X8_MSG_DISPLAY_SET_POWER_SAVE:
        u8x8_cad_StartTransfer(u);
        // A nonzero argument means sleep. Both bytes come from the script's second table and are 0
        // if it did not give them.
        u8x8_cad_SendCmd(u, arg_int ? conf->sleepcmd : conf->wakecmd);
        u8x8_cad_EndTransfer(u);
        return 1;
    case U8X8_MSG_DISPLAY_SET_FLIP_MODE:
        u8x8_cad_StartTransfer(u);
        u8x8_cad_SendCmd(u, arg_int ? 0xA0 : 0xA1);
        u8x8_cad_SendCmd(u, arg_int ? 0xC0 : 0xC8);
        u8x8_cad_EndTransfer(u);
        // An x_offset given to begin is dropped by a flip and would have to be set again.
        u->x_offset = 0;
        return 1;
    case U8X8_MSG_DISPLAY_SET_CONTRAST:
        u8x8_cad_StartTransfer(u);
        u8x8_cad_SendCmd(u, 0x81);
        u8x8_cad_SendArg(u, arg_int);
        u8x8_cad_EndTransfer(u);
        return 1;
    case U8X8_MSG_DISPLAY_DRAW_TILE: {
        auto *t = static_cast<u8x8_tile_t *>(arg_ptr);
        // The column is sent as two nibbles. With an offset of 2 and tile 5, x is 42 or 0x2A, so
        // the commands are 0x12 and 0x0A. Bits above the low eight are lost, so columns wrap at
        // 256.
        const unsigned x = u->x_offset + t->x_pos * 8u;
        u8x8_cad_StartTransfer(u);
        u8x8_cad_SendCmd(u, 0x40);
        u8x8_cad_SendCmd(u, static_cast<uint8_t>(0x10 | ((x >> 4) & 0x0F)));
        u8x8_cad_SendCmd(u, static_cast<uint8_t>(x & 0x0F));
        // The row is merged in with OR, so it must stay below 16 to leave the command bits alone;
        // row 3 gives 0xB3.
        u8x8_cad_SendCmd(u, static_cast<uint8_t>(0xB0 | t->y_pos));
        // arg_int is how often the run of cnt tiles is repeated, 8 bytes per tile. The position is
        // sent once, so the repeats rely on the controller advancing its own column.
        for (uint8_t r = 0; r < arg_int; r++)
            for (uint8_t i = 0; i < t->cnt; i++)
                u8x8_cad_SendData(u, 8, t->tile_ptr + i * 8);
        u8x8_cad_EndTransfer(u);
        return 1;
    }
    // Messages without a case count as handled.
    default:
        return 1;
    }
}

// Name and bus together form the key, so one controller can have a row for I2C and another for
// SPI.
struct DevReg {
    const char *name;
    u8g2_setup_fn setup;
    uint16_t w, h;
    uint8_t spi; // 0 I2C, 1 SPI
};

// The first matching row wins, and row 0 is also the fallback, so its place matters. The custom
// rows hold no size because it comes from the script or the driver.
const DevReg kDevregs[] = {
    {"ssd1306", u8g2_Setup_ssd1306_i2c_128x64_noname_f, 128, 64, 0},
    {"ssd1306", u8g2_Setup_ssd1306_128x64_noname_f, 128, 64, 1},
    {"ssd1309", u8g2_Setup_ssd1309_i2c_128x64_noname2_f, 128, 64, 0},
    {"ssd1309", u8g2_Setup_ssd1309_128x64_noname2_f, 128, 64, 1},
    // Its command set is driven with the data/command line: SPI.
    {"ssd1322", u8g2_Setup_ssd1322_nhd_256x64_f, 256, 64, 1},
    {"sh1106", u8g2_Setup_sh1106_i2c_128x64_noname_f, 128, 64, 0},
    {"sh1106", u8g2_Setup_sh1106_128x64_noname_f, 128, 64, 1},
    {"sh1107", u8g2_Setup_sh1107_i2c_64x128_f, 64, 128, 0},
    {"sh1108", u8g2_Setup_sh1108_i2c_160x160_f, 160, 160, 0},
    {"st7567", u8g2_Setup_st7567_jlx12864_f, 128, 64, 1},
    {"uc1701", u8g2_Setup_uc1701_mini12864_f, 128, 64, 1},
    {"ssd1306_128x32", u8g2_Setup_ssd1306_i2c_128x32_univision_f, 128, 32, 0},
    {"st7565", u8g2_Setup_st7565_ea_dogm132_f, 132, 64, 1},
    {"st7565_jlx12864g109pc", u8g2_Setup_st7565_jlx12864g109pc_f, 128, 64, 1},
    {"custom", u8g2_Setup_custom_i2c_noname_f, 0, 0, 0},
    {"custom", u8g2_Setup_custom_noname_f, 0, 0, 1},
};

// Indexed by the quarter turns stored in conf->direction, 0 to 3.
const u8g2_cb_t *const kRotations[] = {U8G2_R0, U8G2_R1, U8G2_R2, U8G2_R3};

// Turns the parsed options into a running display. It needs g.pinType, the pins in g and
// conf->cname to be set. On false the caller must release buff_ptr and the command list.
bool Setup(vexo_u8g2_conf_t *conf) {
    const uint8_t want_spi = g.pinType == kSpiHw4 ? 1 : 0;
    // A name with no row for the chosen bus is not an error: it gets this first row.
    const DevReg *reg = &kDevregs[0];
    for (const DevReg &r : kDevregs)
        if (strcmp(r.name, conf->cname) == 0 && r.spi == want_spi) {
            reg = &r;
            break;
        }
    u8x8_msg_cb byte_cb;
    switch (g.pinType) {
    case kI2cSw:
        byte_cb = u8x8_byte_sw_i2c;
        break;
    case kI2cHw:
        byte_cb = u8x8_vexo_byte_hw_i2c_default;
        break;
    case kSpiHw4:
        byte_cb = u8x8_vexo_byte_4wire_hw_spi_default;
        VLOGD("spi_id %d cs %d dc %d res %d", g.spi_id, g.spi_cs, g.spi_dc, g.spi_res);
        break;
    // The two software SPI modes pass the name lookup in begin but have no transport here, so they
    // end in this branch and begin returns 4.
    default:
        VLOGI("no such u8g2 mode!!");
        return false;
    }
    u8g2_t *u8g2 = &conf->u8g2;
    // Must precede reg->setup, since the custom SPI setup reads its width and height through this
    // pointer.
    u8g2_SetUserPtr(u8g2, conf);
    reg->setup(u8g2, kRotations[conf->direction & 3], byte_cb, u8x8_vexo_gpio_and_delay_default);
    u8x8_t *u = u8g2_GetU8x8(u8g2);
    if (g.pinType == kI2cSw) {
        // The pin map is filled after setup, which resets it to "not connected", and before
        // InitDisplay, which starts to drive the lines. The software I2C code toggles these two
        // through the GPIO callback.
        u->pins[U8X8_PIN_I2C_CLOCK] = g.i2c_scl;
        u->pins[U8X8_PIN_I2C_DATA] = g.i2c_sda;
    } else if (g.pinType == kSpiHw4) {
        u->pins[U8X8_PIN_CS] = g.spi_cs;
        u->pins[U8X8_PIN_DC] = g.spi_dc;
        u->pins[U8X8_PIN_RESET] = g.spi_res;
    }
    u8g2_InitDisplay(u8g2);
    // The size is known only once setup has described the display: 16 tiles by 8 bytes by 8 rows
    // makes 1024 bytes for 128 x 64.
    const size_t len = u8g2_GetBufferSize(u8g2);
    conf->buff_ptr = static_cast<uint8_t *>(vexo_heap_malloc(len));
    if (conf->buff_ptr == nullptr) return false;
    // Heap memory starts with arbitrary content, which the first SendBuffer would otherwise show.
    memset(conf->buff_ptr, 0, len);
    u8g2_SetBufferPtr(u8g2, conf->buff_ptr);
    // The kit leaves the display asleep after InitDisplay; this turns it on.
    u8g2_SetPowerSave(u8g2, 0);
    return true;
}

// Clears the pointer as well, so that a later init message cannot walk a freed list.
void FreeCustom(vexo_u8g2_conf_t *conf) {
    vexo_heap_free(conf->userdata);
    conf->userdata = nullptr;
}

// Integer fields of a table; absent or non-numbers keep the old value.
bool OptInt(lua_State *L, int t, const char *key, lua_Integer &v) {
    bool got = false;
    if (lua_getfield(L, t, key) == LUA_TNUMBER) {
        v = lua_tointeger(L, -1);
        got = true;
    }
    lua_pop(L, 1);
    return got;
}
// Narrows to the field's type without a range check: 300 stored in a uint8_t becomes 44.
template <typename T> void OptField(lua_State *L, int t, const char *key, T &out) {
    lua_Integer v;
    if (OptInt(L, t, key, v)) out = static_cast<T>(v);
}

// Returns 1 when open, 2 if a display is already open, 3 without memory and 4 if setup fails. A
// missing or unknown mode returns nothing at all. Argument 1 is the options table; argument 2
// describes a custom controller.
int l_u8g2_begin(lua_State *L) {
    if (g.conf != nullptr) {
        VLOGW("disp is aready inited");
        lua_pushinteger(L, 2);
        return 1;
    }
    auto *conf = static_cast<vexo_u8g2_conf_t *>(lua_newuserdata(L, sizeof(vexo_u8g2_conf_t)));
    if (conf == nullptr) {
        VLOGE("lua_newuserdata return NULL, out of memory ?!");
        lua_pushinteger(L, 3);
        return 1;
    }
    // Remembered because the instance must be pushed again at the end to take a reference to it.
    const int ud = lua_gettop(L);
    // The zeroes matter: they end the name that strncpy may leave open, and they mark the buffer
    // and the command list as not allocated.
    memset(conf, 0, sizeof *conf);
    conf->lua_ref = LUA_NOREF;
    conf->direction = 0;
    lua_Integer x_offset = -1;
    bool has_x_offset = false;
    const char *mode = nullptr;
    if (lua_istable(L, 1)) {
        if (lua_getfield(L, 1, "ic") == LUA_TSTRING) {
            strncpy(conf->cname, lua_tostring(L, -1), sizeof conf->cname - 1);
        }
        lua_pop(L, 1);
        lua_Integer dir;
        if (OptInt(L, 1, "direction", dir))
            conf->direction = dir == 90 ? 1 : dir == 180 ? 2 : dir == 270 ? 3 : 0;
        // The pointer outlives the pop because the options table still holds the string.
        if (lua_getfield(L, 1, "mode") == LUA_TSTRING) mode = lua_tostring(L, -1);
        lua_pop(L, 1);
        if (mode == nullptr) {
            VLOGE("need mode!!!");
            return 0;
        }
        size_t mlen = strlen(mode);
        if (mlen < 1 || mlen > 16) {
            VLOGE("mode string too short or too long!!");
            return 0;
        }
        uint8_t kind = kPinNone;
        // Starts at 1 to step over the null entry.
        for (uint8_t k = 1; k < sizeof kModes / sizeof kModes[0]; k++)
            if (strcmp(mode, kModes[k]) == 0) kind = k;
        if (kind == kPinNone) {
            VLOGE("no such mode [%s]", mode);
            return 0;
        }
        // Reached only with a valid mode, so a rejected call leaves the stored bus settings as
        // they were.
        g.pinType = kind;
        OptField(L, 1, "i2c_scl", g.i2c_scl);
        OptField(L, 1, "i2c_sda", g.i2c_sda);
        OptField(L, 1, "i2c_id", g.i2c_id);
        OptField(L, 1, "i2c_speed", g.i2c_speed);
        OptField(L, 1, "spi_id", g.spi_id);
        OptField(L, 1, "spi_res", g.spi_res);
        OptField(L, 1, "spi_dc", g.spi_dc);
        OptField(L, 1, "spi_cs", g.spi_cs);
        // Kept aside until setup is done; see below where it is applied.
        has_x_offset = OptInt(L, 1, "x_offset", x_offset);
    } else {
        VLOGE("need mode!!!");
        return 0;
    }
    // With a single argument, index 2 is the new userdata itself and fails the table test, so the
    // custom block is skipped.
    if (strcmp(conf->cname, "custom") == 0 && lua_istable(L, 2)) {
        OptField(L, 2, "width", conf->w);
        OptField(L, 2, "height", conf->h);
        OptField(L, 2, "sleepcmd", conf->sleepcmd);
        OptField(L, 2, "wakecmd", conf->wakecmd);
        if (lua_getfield(L, 2, "initcmd") == LUA_TTABLE) {
            // The list is a plain array with indexes from 1, read without metamethods. An item
            // that is not a number turns into 0, which is sent as command 0x00.
            const size_t n = lua_rawlen(L, -1);
            conf->userdata = static_cast<vexo_u8g2_custom_t *>(
                vexo_heap_malloc(sizeof(vexo_u8g2_custom_t) + n * sizeof(uint32_t)));
            // If this allocation fails, begin goes on and the controller is started without
            // commands.
            if (conf->userdata) {
                conf->userdata->init_cmd_count = static_cast<uint32_t>(n);
                for (size_t k = 0; k < n; k++) {
                    lua_rawgeti(L, -1, static_cast<lua_Integer>(k + 1));
                    conf->userdata->initcmd[k] = static_cast<uint32_t>(lua_tointeger(L, -1));
                    lua_pop(L, 1);
                }
            }
        }
        lua_pop(L, 1);
    }
    VLOGD("driver %s mode %s", conf->cname, mode);
    g.conf = conf;
    if (!Setup(conf)) {
        VLOGW("disp init fail");
        // Setup may fail before or after the buffer step. The instance itself needs no free:
        // without a reference Lua collects it.
        vexo_heap_free(conf->buff_ptr);
        FreeCustom(conf);
        g.conf = nullptr;
        lua_pushinteger(L, 4);
        return 1;
    }
    // Must follow Setup, which loads the controller's default offset. The value is cut to 8 bits,
    // so -2 is stored as 254; in CustomDisplay tile 1 then lands at 254 + 8 = 262, which wraps to
    // column 6, two to the left.
    if (has_x_offset) {
        VLOGD("设置x偏移量 %d", static_cast<int>(x_offset));
        conf->u8g2.u8x8.x_offset = static_cast<uint8_t>(x_offset);
    }
    VLOGD("setup done");
    lua_pushvalue(L, ud);
    // Without this reference the collector could free the instance while g.conf still points to
    // it, since scripts never receive the userdata.
    conf->lua_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    // Gives text calls a font even if the script never picks one.
    u8g2_SetFont(&conf->u8g2, u8g2_font_ncenB08_tr);
    lua_pushinteger(L, 1);
    return 1;
}

// Sends nothing to the panel, so a script that wants it dark must call SetPowerSave first. Closing
// twice is harmless, as the second call finds no instance.
int l_u8g2_close(lua_State *L) {
    if (g.conf == nullptr) return 0;
    vexo_u8g2_conf_t *conf = g.conf;
    g.conf = nullptr;
    vexo_heap_free(conf->buff_ptr);
    conf->buff_ptr = nullptr;
    FreeCustom(conf);
    luaL_unref(L, LUA_REGISTRYINDEX, conf->lua_ref);
    // Nothing refers to the instance any more, so a full collection returns its memory now and not
    // at some later time.
    lua_gc(L, LUA_GCCOLLECT, 0);
    lua_gc(L, LUA_GCCOLLECT, 0);
    return 0;
}

// Touches the RAM buffer only; the panel keeps its picture until SendBuffer. Does nothing while no
// display is open.
int l_u8g2_ClearBuffer(lua_State *) {
    if (g.conf) u8g2_ClearBuffer(Kit());
    return 0;
}

int l_u8g2_SendBuffer(lua_State *) {
    if (g.conf) u8g2_SendBuffer(Kit());
    return 0;
}

// Raises a Lua error for a missing or non-integer argument and wraps large values: 40000 becomes
// -25536. Callers test g.conf first, so bad arguments go unnoticed while the display is closed.
int16_t I16(lua_State *L, int i) {
    return static_cast<int16_t>(luaL_checkinteger(L, i));
}
int16_t OptI16(lua_State *L, int i, lua_Integer d) {
    return static_cast<int16_t>(luaL_optinteger(L, i, d));
}

int l_u8g2_DrawUTF8(lua_State *L) {
    if (g.conf == nullptr) {
        VLOGW("disp not init yet!!!");
        return 0;
    }
    const char *s = luaL_checkstring(L, 1);
    u8g2_DrawUTF8(Kit(), I16(L, 2), I16(L, 3), s);
    return 0;
}

// Arguments are text, x, y, then optional flags, width, horizontal and vertical padding. The flags
// are the BTN_ constants, joined with OR.
int l_u8g2_DrawButtonUTF8(lua_State *L) {
    if (g.conf == nullptr) {
        VLOGW("disp not init yet!!!");
        return 0;
    }
    const char *s = luaL_checkstring(L, 1);
    u8g2_DrawButtonUTF8(Kit(), I16(L, 2), I16(L, 3), static_cast<uint16_t>(luaL_optinteger(L, 4, 0)),
                        OptI16(L, 5, 0), OptI16(L, 6, 0), OptI16(L, 7, 0), s);
    return 0;
}

int l_u8g2_SetFontMode(lua_State *L) {
    if (g.conf == nullptr) return 0;
    u8g2_SetFontMode(Kit(), static_cast<uint8_t>(luaL_checkinteger(L, 1)));
    // Setting the mode also puts the text direction back to left to right.
    u8g2_SetFontDirection(Kit(), 0);
    lua_pushboolean(L, 1);
    return 1;
}

int l_u8g2_SetFont(lua_State *L) {
    if (g.conf == nullptr) {
        VLOGI("u8g2 not init yet!!!");
        lua_pushboolean(L, 0);
        return 1;
    }
    // Fonts come in as raw pointers, such as the font_ entries of the module table. The kit keeps
    // the pointer, so the data must outlive its use. A wrong type returns nothing, whereas a
    // closed display returns false.
    if (!lua_islightuserdata(L, 1)) {
        VLOGE("no such font");
        return 0;
    }
    // A global outside the instance: it survives close, and each SetFont call without a second
    // argument sets it back to 255.
    vexo_u8g2_ascii_indentation = static_cast<uint8_t>(luaL_optinteger(L, 2, 255));
    u8g2_SetFont(Kit(), static_cast<const uint8_t *>(lua_touserdata(L, 1)));
    lua_pushboolean(L, 1);
    return 1;
}

// Gives the height after rotation: a 128 x 64 panel opened with direction 90 reports 128.
int l_u8g2_GetDisplayHeight(lua_State *L) {
    if (g.conf == nullptr) return 0;
    lua_pushinteger(L, u8g2_GetDisplayHeight(Kit()));
    return 1;
}

int l_u8g2_GetDisplayWidth(lua_State *L) {
    if (g.conf == nullptr) return 0;
    lua_pushinteger(L, u8g2_GetDisplayWidth(Kit()));
    return 1;
}

int l_u8g2_SetDrawColor(lua_State *L) {
    if (g.conf) u8g2_SetDrawColor(Kit(), static_cast<uint8_t>(luaL_checkinteger(L, 1)));
    return 0;
}

int l_u8g2_SetBitmapMode(lua_State *L) {
    if (g.conf) u8g2_SetBitmapMode(Kit(), static_cast<uint8_t>(luaL_checkinteger(L, 1)));
    return 0;
}

int l_u8g2_SetContrast(lua_State *L) {
    if (g.conf) u8g2_SetContrast(Kit(), static_cast<uint8_t>(luaL_checkinteger(L, 1)));
    return 0;
}

// An integer is cut to 8 bits and a boolean becomes 0 or 1. Anything else, including no argument
// or the float 1.0, counts as 0 and wakes the display.
int l_u8g2_SetPowerSave(lua_State *L) {
    if (g.conf == nullptr) return 0;
    uint8_t on = 0;
    if (lua_isinteger(L, 1))
        on = static_cast<uint8_t>(lua_tointeger(L, 1));
    else if (lua_isboolean(L, 1))
        on = static_cast<uint8_t>(lua_toboolean(L, 1));
    u8g2_SetPowerSave(Kit(), on);
    return 0;
}

int l_u8g2_DrawPixel(lua_State *L) {
    if (g.conf) u8g2_DrawPixel(Kit(), I16(L, 1), I16(L, 2));
    return 0;
}

int l_u8g2_DrawLine(lua_State *L) {
    if (g.conf) u8g2_DrawLine(Kit(), I16(L, 1), I16(L, 2), I16(L, 3), I16(L, 4));
    return 0;
}

// The optional fourth argument is a mask of quadrants built from the DRAW_ constants; without it
// the whole circle is drawn.
int l_u8g2_DrawCircle(lua_State *L) {
    if (g.conf)
        u8g2_DrawCircle(Kit(), I16(L, 1), I16(L, 2), I16(L, 3),
                        static_cast<uint8_t>(luaL_optinteger(L, 4, U8G2_DRAW_ALL)));
    return 0;
}

int l_u8g2_DrawDisc(lua_State *L) {
    if (g.conf)
        u8g2_DrawDisc(Kit(), I16(L, 1), I16(L, 2), I16(L, 3),
                      static_cast<uint8_t>(luaL_optinteger(L, 4, U8G2_DRAW_ALL)));
    return 0;
}

// Takes the centre, the horizontal and vertical radius, then the optional quadrant mask.
int l_u8g2_DrawEllipse(lua_State *L) {
    if (g.conf)
        u8g2_DrawEllipse(Kit(), I16(L, 1), I16(L, 2), I16(L, 3), I16(L, 4),
                         static_cast<uint8_t>(luaL_optinteger(L, 5, U8G2_DRAW_ALL)));
    return 0;
}

int l_u8g2_DrawFilledEllipse(lua_State *L) {
    if (g.conf)
        u8g2_DrawFilledEllipse(Kit(), I16(L, 1), I16(L, 2), I16(L, 3), I16(L, 4),
                               static_cast<uint8_t>(luaL_optinteger(L, 5, U8G2_DRAW_ALL)));
    return 0;
}

int l_u8g2_DrawBox(lua_State *L) {
    if (g.conf) u8g2_DrawBox(Kit(), I16(L, 1), I16(L, 2), I16(L, 3), I16(L, 4));
    return 0;
}

int l_u8g2_DrawFrame(lua_State *L) {
    if (g.conf) u8g2_DrawFrame(Kit(), I16(L, 1), I16(L, 2), I16(L, 3), I16(L, 4));
    return 0;
}

int l_u8g2_DrawRBox(lua_State *L) {
    if (g.conf) u8g2_DrawRBox(Kit(), I16(L, 1), I16(L, 2), I16(L, 3), I16(L, 4), I16(L, 5));
    return 0;
}

int l_u8g2_DrawRFrame(lua_State *L) {
    if (g.conf) u8g2_DrawRFrame(Kit(), I16(L, 1), I16(L, 2), I16(L, 3), I16(L, 4), I16(L, 5));
    return 0;
}

// The character code is cut to 16 bits, so 0x1F600 would be looked up as 0xF600.
int l_u8g2_DrawGlyph(lua_State *L) {
    if (g.conf) u8g2_DrawGlyph(Kit(), I16(L, 1), I16(L, 2), static_cast<uint16_t>(luaL_checkinteger(L, 3)));
    return 0;
}

int l_u8g2_DrawTriangle(lua_State *L) {
    if (g.conf) u8g2_DrawTriangle(Kit(), I16(L, 1), I16(L, 2), I16(L, 3), I16(L, 4), I16(L, 5), I16(L, 6));
    return 0;
}

// Returns true once drawn, and nothing if the data does not fit the size.
int l_u8g2_DrawXBM(lua_State *L) {
    if (g.conf == nullptr) return 0;
    const int16_t x = I16(L, 1), y = I16(L, 2), w = I16(L, 3), h = I16(L, 4);
    size_t len = 0;
    const char *data = luaL_checklstring(L, 5, &len);
    // Has to come before the cast below, where a negative height would turn into a huge number.
    if (h <= 0) return 0;
    // Rows are padded to whole bytes: 12 pixels need 2 bytes, so 12 x 10 takes exactly 20 bytes.
    // The kit reads that many without knowing the string's length, hence the exact match.
    const size_t stride = w > 0 ? (static_cast<size_t>(w) + 7) / 8 : 0;
    if (len != stride * static_cast<size_t>(h)) return 0;
    u8g2_DrawXBM(Kit(), x, y, w, h, reinterpret_cast<const uint8_t *>(data));
    lua_pushboolean(L, 1);
    return 1;
}

// Takes x, y, text and size. Only dark modules are drawn, in the current draw colour, so whatever
// lies under the light ones stays visible.
int l_u8g2_DrawDrcode(lua_State *L) {
    if (g.conf == nullptr) return 0;
    const int16_t x = I16(L, 1), y = I16(L, 2);
    const char *text = luaL_checkstring(L, 3);
    const int size = static_cast<int>(luaL_checkinteger(L, 4));
    vexo_qrcode_t q;
    // All arguments are read before this point, because a Lua error raised later would jump past
    // the free below.
    if (vexo_qrcode_encode(VEXO_LOG_TAG, text, size, &q) != 0) return 0;
    for (int j = 0; j < q.n; j++)
        for (int i = 0; i < q.n; i++)
            if (vexo_qrcode_dark(&q, i, j))
                u8g2_DrawBox(Kit(), static_cast<int16_t>(x + q.margin + i * q.scale),
                             static_cast<int16_t>(y + q.margin + j * q.scale), static_cast<int16_t>(q.scale),
                             static_cast<int16_t>(q.scale));
    // Pairs with the successful encode above; a new early return in between must free too.
    vexo_qrcode_free(&q);
    return 0;
}

// Callback for the font-chip renderer. It ignores the colour it is passed, so the pixels follow
// SetDrawColor.
void GtPoint(void *ud, int x, int y, uint32_t) {
    u8g2_DrawPixel(static_cast<u8g2_t *>(ud), static_cast<int16_t>(x), static_cast<int16_t>(y));
}

// codes or text, size, x, y: font-chip glyphs in the draw colour.
template <bool kUtf8> int l_u8g2_drawGtfont(lua_State *L) {
    if (g.conf == nullptr) return 0;
    size_t len = 0;
    const char *text = luaL_checklstring(L, 1, &len);
    const auto size = static_cast<int>(luaL_checkinteger(L, 2));
    const auto x = static_cast<int>(luaL_checkinteger(L, 3)), y = static_cast<int>(luaL_checkinteger(L, 4));
    const vexo_gtfont_pen_t pen{GtPoint, Kit(), 2, 1, 0, nullptr};
    vexo_gtfont_draw_text(&pen, text, len, kUtf8, size, 0, 0, x, y);
    return 0;
}

// Returns the buffer size in bytes. Without a zbuff it copies nothing, so a script can ask for the
// size first and then allocate. A zbuff that is too small gets no partial copy and the call
// returns nothing.
int l_u8g2_CopyBuffer(lua_State *L) {
    if (g.conf == nullptr) return 0;
    const size_t len = u8g2_GetBufferSize(Kit());
    if (vexo_zbuff_t *zb = vexo_zbuff_test(L, 1)) {
        if (zb->len < len) {
            VLOGD("zbuff数据长度不够,需要%d 但只有 %d", static_cast<int>(len), static_cast<int>(zb->len));
            return 0;
        }
        // Writes from the start of the zbuff and does not change its recorded length.
        memcpy(zb->addr, u8g2_GetBufferPtr(Kit()), len);
    }
    lua_pushinteger(L, static_cast<lua_Integer>(len));
    return 1;
}

} // namespace

extern "C" {

// The custom controller over SPI: its size from the instance, a buffer of
// h / 8 tile rows.
void u8g2_Setup_custom_noname_f(u8g2_t *u8g2, const u8g2_cb_t *rotation, u8x8_msg_cb byte_cb,
                                u8x8_msg_cb gpio_and_delay_cb) {
    // Sends the memory setup message at once, so the user pointer must already be in place.
    u8g2_SetupDisplay(u8g2, CustomDisplay, u8x8_cad_001, byte_cb, gpio_and_delay_cb);
    auto *conf = static_cast<vexo_u8g2_conf_t *>(u8g2_GetUserPtr(u8g2));
    // No buffer yet: Setup allocates one and attaches it. A height of 64 gives 8 rows, so the
    // whole picture is held in RAM.
    u8g2_SetupBuffer(u8g2, nullptr, static_cast<uint8_t>(conf->h / 8), rotation);
}

// The custom controller over I2C: the SSD1306 128 x 64 driver.
void u8g2_Setup_custom_i2c_noname_f(u8g2_t *u8g2, const u8g2_cb_t *rotation, u8x8_msg_cb byte_cb,
                                    u8x8_msg_cb gpio_and_delay_cb) {
    // This driver brings its own size and init sequence, so width, height and commands from the
    // script have no effect over I2C.
    u8g2_SetupDisplay(u8g2, u8x8_d_ssd1306_128x64_noname, u8x8_cad_ssd13xx_fast_i2c, byte_cb,
                      gpio_and_delay_cb);
    // The kit stores the address shifted left by one, 0x78 here; the hardware callback shifts it
    // back.
    u8x8_SetI2CAddress(u8g2_GetU8x8(u8g2), 0x3C << 1);
    u8g2_SetupBuffer(u8g2, nullptr, 8, rotation);
}

// Hardware I2C transport. The kit opens a transfer, sends its bytes in several pieces and closes
// it; the pieces are collected so that the bus sees one transaction.
uint8_t u8x8_vexo_byte_hw_i2c_default(u8x8_t *u8x8, uint8_t msg, uint8_t arg_int, void *arg_ptr) {
    switch (msg) {
    case U8X8_MSG_BYTE_INIT:
        vexo_i2c_setup(g.i2c_id, g.i2c_speed);
        return 1;
    case U8X8_MSG_BYTE_START_TRANSFER:
        g.i2c_count = 0;
        g.i2c_overflow = 0;
        return 1;
    case U8X8_MSG_BYTE_SEND: {
        const auto *p = static_cast<const uint8_t *>(arg_ptr);
        for (uint8_t i = 0; i < arg_int; i++) {
            if (g.i2c_count < sizeof g.i2c_buff)
                g.i2c_buff[g.i2c_count++] = p[i];
            else
                g.i2c_overflow = 1;
        }
        return 1;
    }
    case U8X8_MSG_BYTE_END_TRANSFER:
        // What did not fit is left out rather than sent as a second transfer,
        // which the display would read as a new control byte.
        if (g.i2c_overflow)
            VLOGW("i2c transfer longer than %d bytes cut", static_cast<int>(sizeof g.i2c_buff));
        // Success is reported whatever happens on the bus, so a return of 1 from begin means that
        // setup ran, not that a display answered.
        vexo_i2c_send(g.i2c_id, u8x8_GetI2CAddress(u8x8) >> 1, g.i2c_buff, g.i2c_count);
        return 1;
    default:
        return 0;
    }
}

// Four-wire SPI transport: bytes go out directly, while chip select and the data/command line are
// switched by hand around them.
uint8_t u8x8_vexo_byte_4wire_hw_spi_default(u8x8_t *u8x8, uint8_t msg, uint8_t arg_int, void *arg_ptr) {
    const u8x8_display_info_t *info = u8x8->display_info;
    switch (msg) {
    case U8X8_MSG_BYTE_INIT: {
        // Deselects the display before the bus is configured, so that it ignores level changes on
        // the clock.
        vexo_gpio_set(g.spi_cs, info->chip_disable_level);
        vexo_spi_t spi{};
        spi.id = g.spi_id;
        // The mode number packs phase in bit 0 and polarity in bit 1: mode 3 sets both, mode 0
        // neither.
        spi.CPHA = info->spi_mode & 1;
        spi.CPOL = (info->spi_mode >> 1) & 1;
        spi.dataw = 8;
        spi.bit_dict = 1;
        spi.master = 1;
        spi.mode = 1;
        spi.bandrate = static_cast<int>(info->sck_clock_hz);
        // Chip select stays out of the SPI driver's hands because one transfer spans several sends
        // and data/command changes.
        spi.cs = VEXO_SPI_NO_CS;
        vexo_spi_setup(&spi);
        VLOGI("spi_mode:%d bandrate:%d cs_pin:%d", info->spi_mode, spi.bandrate, g.spi_cs);
        vexo_gpio_mode(g.spi_res, VEXO_GPIO_OUTPUT, VEXO_GPIO_PULLUP, 1);
        vexo_gpio_mode(g.spi_dc, VEXO_GPIO_OUTPUT, VEXO_GPIO_PULLUP, 1);
        return 1;
    }
    case U8X8_MSG_BYTE_SEND:
        vexo_spi_send(g.spi_id, static_cast<const char *>(arg_ptr), arg_int);
        return 1;
    case U8X8_MSG_BYTE_SET_DC:
        vexo_gpio_set(g.spi_dc, arg_int);
        return 1;
    case U8X8_MSG_BYTE_START_TRANSFER:
        vexo_gpio_set(g.spi_cs, info->chip_enable_level);
        // Select first, then wait; the end of a transfer mirrors this by waiting before it
        // deselects.
        u8x8_gpio_call(u8x8, U8X8_MSG_DELAY_NANO, info->post_chip_enable_wait_ns);
        return 1;
    case U8X8_MSG_BYTE_END_TRANSFER:
        u8x8_gpio_call(u8x8, U8X8_MSG_DELAY_NANO, info->pre_chip_disable_wait_ns);
        vexo_gpio_set(g.spi_cs, info->chip_disable_level);
        return 1;
    default:
        return 0;
    }
}

// Serves the kit's pin and delay requests for all modes. Hardware I2C needs no pins set up here.
uint8_t u8x8_vexo_gpio_and_delay_default(u8x8_t *u8x8, uint8_t msg, uint8_t arg_int, void *) {
    switch (msg) {
    case U8X8_MSG_GPIO_AND_DELAY_INIT:
        if (g.pinType == kI2cSw) {
            // Both lines start high, the idle state of an I2C bus.
            vexo_gpio_mode(g.i2c_scl, VEXO_GPIO_OUTPUT, VEXO_GPIO_PULL_NONE, 1);
            vexo_gpio_mode(g.i2c_sda, VEXO_GPIO_OUTPUT, VEXO_GPIO_PULL_NONE, 1);
        } else if (g.pinType == kSpiHw4) {
            vexo_gpio_mode(g.spi_res, VEXO_GPIO_OUTPUT, VEXO_GPIO_PULLUP, 1);
            vexo_gpio_mode(g.spi_dc, VEXO_GPIO_OUTPUT, VEXO_GPIO_PULLUP, 1);
            vexo_gpio_mode(g.spi_cs, VEXO_GPIO_OUTPUT, VEXO_GPIO_PULLUP, 1);
        }
        return 1;
    case U8X8_MSG_DELAY_MILLI:
        vexo_timer_mdelay(arg_int);
        return 1;
    case U8X8_MSG_DELAY_10MICRO:
    case U8X8_MSG_DELAY_100NANO:
    // The argument is at most 255 ns, so one microsecond covers it; a request for 20 ns waits 1
    // us.
    case U8X8_MSG_DELAY_NANO:
        vexo_timer_us_delay(1);
        return 1;
    case U8X8_MSG_DELAY_I2C:
        // The argument is the bus clock in units of 100 kHz: 1 waits 5 us, 4 waits 2 us. It comes
        // from the display description, so the i2c_speed option does not affect software I2C.
        vexo_timer_us_delay(arg_int < 3 ? 5 : 2);
        return 1;
    default:
        // Messages from the base upward carry a pin index, which the map filled in Setup turns
        // into a board pin.
        if (msg >= U8X8_MSG_GPIO_BASE && msg < U8X8_MSG_GPIO_BASE + U8X8_PIN_CNT) {
            uint8_t pin = u8x8->pins[msg - U8X8_MSG_GPIO_BASE];
            // Unconnected lines, such as reset on an I2C display, are skipped and still reported
            // as handled.
            if (pin != U8X8_PIN_NONE) vexo_gpio_set(pin, arg_int);
            return 1;
        }
        return 0;
    }
}

} // extern "C"

namespace {

// One list feeds both module tables, so the two names cannot drift apart.
#define VEXO_U8G2_REG_ENTRIES                                                                                \
    {"begin", ROREG_FUNC(l_u8g2_begin)}, {"init", ROREG_FUNC(l_u8g2_begin)},                                 \
        {"close", ROREG_FUNC(l_u8g2_close)}, {"ClearBuffer", ROREG_FUNC(l_u8g2_ClearBuffer)},                \
        {"SendBuffer", ROREG_FUNC(l_u8g2_SendBuffer)}, {"DrawUTF8", ROREG_FUNC(l_u8g2_DrawUTF8)},            \
        {"DrawButtonUTF8", ROREG_FUNC(l_u8g2_DrawButtonUTF8)},                                               \
        {"SetFontMode", ROREG_FUNC(l_u8g2_SetFontMode)}, {"SetFont", ROREG_FUNC(l_u8g2_SetFont)},            \
        {"GetDisplayHeight", ROREG_FUNC(l_u8g2_GetDisplayHeight)},                                           \
        {"GetDisplayWidth", ROREG_FUNC(l_u8g2_GetDisplayWidth)},                                             \
        {"SetDrawColor", ROREG_FUNC(l_u8g2_SetDrawColor)}, {"DrawPixel", ROREG_FUNC(l_u8g2_DrawPixel)},      \
        {"DrawLine", ROREG_FUNC(l_u8g2_DrawLine)}, {"DrawCircle", ROREG_FUNC(l_u8g2_DrawCircle)},            \
        {"DrawDisc", ROREG_FUNC(l_u8g2_DrawDisc)}, {"DrawEllipse", ROREG_FUNC(l_u8g2_DrawEllipse)},          \
        {"DrawFilledEllipse", ROREG_FUNC(l_u8g2_DrawFilledEllipse)},                                         \
        {"DrawBox", ROREG_FUNC(l_u8g2_DrawBox)}, {"DrawFrame", ROREG_FUNC(l_u8g2_DrawFrame)},                \
        {"DrawRBox", ROREG_FUNC(l_u8g2_DrawRBox)}, {"DrawRFrame", ROREG_FUNC(l_u8g2_DrawRFrame)},            \
        {"DrawGlyph", ROREG_FUNC(l_u8g2_DrawGlyph)}, {"DrawTriangle", ROREG_FUNC(l_u8g2_DrawTriangle)},      \
        {"SetBitmapMode", ROREG_FUNC(l_u8g2_SetBitmapMode)}, {"DrawXBM", ROREG_FUNC(l_u8g2_DrawXBM)},        \
        {"DrawDrcode", ROREG_FUNC(l_u8g2_DrawDrcode)}, {"SetContrast", ROREG_FUNC(l_u8g2_SetContrast)},      \
        {"CopyBuffer", ROREG_FUNC(l_u8g2_CopyBuffer)}, {"SetPowerSave", ROREG_FUNC(l_u8g2_SetPowerSave)},    \
        {"drawGtfontGb2312", ROREG_FUNC(l_u8g2_drawGtfont<false>)},                                          \
        {"drawGtfontUtf8", ROREG_FUNC(l_u8g2_drawGtfont<true>)},                                             \
        {"font_opposansm10", ROREG_PTR(u8g2_font_opposansm10)},                                              \
        {"font_opposansm12", ROREG_PTR(u8g2_font_opposansm12)},                                              \
        {"font_opposansm16", ROREG_PTR(u8g2_font_opposansm16)},                                              \
        {"font_opposansm18", ROREG_PTR(u8g2_font_opposansm18)},                                              \
        {"font_opposansm20", ROREG_PTR(u8g2_font_opposansm20)},                                              \
        {"font_opposansm22", ROREG_PTR(u8g2_font_opposansm22)},                                              \
        {"font_opposansm24", ROREG_PTR(u8g2_font_opposansm24)},                                              \
        {"font_opposansm32", ROREG_PTR(u8g2_font_opposansm32)},                                              \
        {"font_opposansm12_chinese", ROREG_PTR(u8g2_font_opposansm12_chinese)},                              \
        {"font_unifont_t_symbols", ROREG_PTR(u8g2_font_unifont_t_symbols)},                                  \
        {"font_open_iconic_weather_6x_t", ROREG_PTR(u8g2_font_open_iconic_weather_6x_t)},                    \
        {"DRAW_UPPER_RIGHT", ROREG_INT(U8G2_DRAW_UPPER_RIGHT)},                                              \
        {"DRAW_UPPER_LEFT", ROREG_INT(U8G2_DRAW_UPPER_LEFT)},                                                \
        {"DRAW_LOWER_LEFT", ROREG_INT(U8G2_DRAW_LOWER_LEFT)},                                                \
        {"DRAW_LOWER_RIGHT", ROREG_INT(U8G2_DRAW_LOWER_RIGHT)}, {"DRAW_ALL", ROREG_INT(U8G2_DRAW_ALL)},      \
        {"BTN_BW0", ROREG_INT(U8G2_BTN_BW0)}, {"BTN_BW1", ROREG_INT(U8G2_BTN_BW1)},                          \
        {"BTN_BW2", ROREG_INT(U8G2_BTN_BW2)}, {"BTN_BW3", ROREG_INT(U8G2_BTN_BW3)},                          \
        {"BTN_SHADOW0", ROREG_INT(U8G2_BTN_SHADOW0)}, {"BTN_SHADOW1", ROREG_INT(U8G2_BTN_SHADOW1)},          \
        {"BTN_SHADOW2", ROREG_INT(U8G2_BTN_SHADOW2)}, {"BTN_INV", ROREG_INT(U8G2_BTN_INV)},                  \
        {"BTN_HCENTER", ROREG_INT(U8G2_BTN_HCENTER)}, {                                                      \
        "BTN_XFRAME", ROREG_INT(U8G2_BTN_XFRAME)                                                             \
    }

// The null name marks the end of the table for code that walks it.
const rotable_Reg_t reg_u8g2[] = {VEXO_U8G2_REG_ENTRIES, {nullptr, ROREG_INT(0)}};
const rotable_Reg_t reg_disp[] = {VEXO_U8G2_REG_ENTRIES, {nullptr, ROREG_INT(0)}};
// Counts the entries plus the terminator. Adding or removing one in the macro means changing 58 as
// well.
static_assert(sizeof reg_u8g2 / sizeof reg_u8g2[0] == 58 + 1);

} // namespace

// Both modules work on the same state: after begin through one of them, begin through the other
// returns 2.
extern "C" int luaopen_u8g2(lua_State *L) {
    vexo_newlib2(L, reg_u8g2);
    return 1;
}

extern "C" int luaopen_disp(lua_State *L) {
    vexo_newlib2(L, reg_disp);
    return 1;
}
