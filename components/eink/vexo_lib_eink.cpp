// The eink library: the board glue of our e-paper routines, the canvases the
// script draws into, and their way to the panel, either in the script task
// or through the "eink" refresh task.
#include <string.h>

#include "epd_kit.h"
#include "rotable2.h"
#include "vexo_eink.h"
#include "vexo_gpio.h"
#include "vexo_gtfont.h"
#include "vexo_log.h"
#include "vexo_mem.h"
#include "vexo_msgbus.h"
#include "vexo_qrcode.h"
#include "vexo_rtos.h"
#include "vexo_timer.h"
#include "vexo_zbuff.h"
#include "vexofonts.h"

#define VEXO_LOG_TAG "eink"

extern "C" {
// Two parallel arrays of eink_weather_icons_count entries: the code at index i belongs to the
// bitmap at index i, so both must keep the same order and length. A bitmap's 288 bytes are 48 rows
// of 6 bytes, one bit per pixel.
extern const unsigned eink_weather_icons_count;
extern const uint16_t eink_weather_icons_codes[];
extern const uint8_t eink_weather_icons_bitmaps[][288];

// Bringup copies econf's pins into these before it calls EPD_Init. Until then they hold
// VEXO_GPIO_NONE.
uint8_t EPD_RST_PIN = VEXO_GPIO_NONE, EPD_DC_PIN = VEXO_GPIO_NONE, EPD_CS_PIN = VEXO_GPIO_NONE,
        EPD_BUSY_PIN = VEXO_GPIO_NONE;

// The initialiser is positional, so its values must stay in the order of eink_conf_t's fields.
// Both the script task and the refresh task use this object; idp is the field they both write, and
// it is read and changed inside critical sections.
eink_conf_t econf = {
    /*full_mode=*/1,
    /*port=*/0,
    VEXO_GPIO_NONE,
    VEXO_GPIO_NONE,
    VEXO_GPIO_NONE,
    VEXO_GPIO_NONE,
    /*async=*/0,
    /*idp=*/0,
    /*ctx_index=*/0,
    {nullptr, nullptr},
    {},
    nullptr,
    LUA_NOREF,
    nullptr,
    nullptr};
}

namespace {

// Requests to the refresh task.
constexpr uint8_t kReqDisplay = 0x01, kReqClear = 0x04;

// One request: what to do, the wait it completes, and for draw the pictures
// it shows (heap copies the task frees; null: the canvases).
struct Request {
    // Bit mask of the kReq values; a request with both bits clears the panel first and then
    // displays. Zero is skipped by the task.
    uint8_t req;
    // Compared with econf.idp when the work is done, to tell whether a newer request has taken
    // over in the meantime.
    uint64_t id;
    uint8_t *image1, *image2;
};

size_t CanvasBytes() {
    return econf.ctxs[0] ? static_cast<size_t>(econf.ctxs[0]->paint.width / 8) * econf.ctxs[0]->paint.height
                         : 0;
}

// The canvas that drawing calls paint on: the selected one, or canvas 0 if that slot is empty.
// Canvas 0 must exist, which is why callers check it first.
Paint_t *Cur() {
    eink_ctx_t *c = econf.ctxs[econf.ctx_index];
    return c ? &c->paint : &econf.ctxs[0]->paint;
}

// Completes the pending request's wait if it is still the one to complete.
void CompleteFromTask(uint64_t id) {
    // Queue may replace idp from the script task at any moment, so the comparison and the reset
    // have to be one critical section. If the id no longer matches, Queue has already taken this
    // wait over to complete it with false, and completing it here would be a second time. The wait
    // itself is completed after leaving the critical section, which keeps that section to a few
    // instructions.
    bool mine = false;
    vexo_os_entry_cri();
    if (econf.idp == id) {
        econf.idp = 0;
        mine = true;
    }
    vexo_os_exit_cri();
    if (mine) vexo_cbcwait_noarg(id);
}

// Body of the refresh task: it takes one request at a time, so slow panel refreshes run one after
// another and the script task is free meanwhile. It never returns.
void EPD_Task(void *) {
    for (;;) {
        Request r{};
        if (vexo_rtos_queue_recv(econf.eink_queue_handle, &r, sizeof r, 0xFFFFFFFF) != 0) continue;
        if (r.req == 0) continue;
        if (r.req & kReqClear) EPD_Clear();
        if (r.req & kReqDisplay) {
            // Without its own pictures a request shows the canvases as they are when it runs, not
            // as they were when it was queued. Anything the script draws in between can therefore
            // appear on the panel.
            if (r.image1)
                EPD_Display(r.image1, r.image2);
            else
                EPD_Display(econf.ctxs[0]->fb, econf.ctxs[1] ? econf.ctxs[1]->fb : nullptr);
        }
        vexo_heap_free(r.image1);
        vexo_heap_free(r.image2);
        // Last step on purpose: a script woken by the wait can rely on the panel calls having
        // returned.
        CompleteFromTask(r.id);
    }
}

// Queues a request and leaves its wait object on the stack. A request
// still pending is replaced: its wait completes with false at once.
int Queue(lua_State *L, uint8_t req, uint8_t *image1, uint8_t *image2) {
    // Queue owns both pictures from here on, whatever the outcome: it frees them when no wait can
    // be made or the queue is full, and otherwise the task frees them after the refresh. Callers
    // must not touch them afterwards.
    const uint64_t id = vexo_pushcwait(L);
    if (id == 0) {
        vexo_heap_free(image1);
        vexo_heap_free(image2);
        return 0;
    }
    // Swapping old for new in one critical section means that either the task or this function
    // sees the old id, never both, so the old wait is completed once.
    vexo_os_entry_cri();
    const uint64_t old = econf.idp;
    econf.idp = id;
    vexo_os_exit_cri();
    // Only the old wait ends here. Its request stays in the queue, and the task still carries it
    // out before the new one.
    if (old != 0) {
        lua_pushboolean(L, 0);
        if (vexo_cbcwait(L, old, 1) == 0) lua_pop(L, 1);
    }
    Request r{req, id, image1, image2};
    // The timeout is 0, so a full queue fails at once instead of blocking the script.
    if (vexo_rtos_queue_send(econf.eink_queue_handle, &r, sizeof r, 0) != 0) {
        VLOGW("refresh queue full");
        vexo_heap_free(image1);
        vexo_heap_free(image2);
        vexo_os_entry_cri();
        // The id is withdrawn so that a later Queue call doesn't try to complete a wait whose
        // request was never sent. The new wait object is then popped and replaced by one already
        // completed with false, so the script can wait on the result in either case.
        if (econf.idp == id) econf.idp = 0;
        vexo_os_exit_cri();
        lua_pop(L, 1);
        lua_pushboolean(L, 0);
        return vexo_pushcwait_error(L, 1);
    }
    return 1;
}

// A wait object completed at once with the value on the stack top.
int Done(lua_State *L) {
    return vexo_pushcwait_error(L, 1);
}

// Guard for the calls that need a canvas. Canvas 0 stands for the whole set, since Bringup fills
// the slots from 0 upwards and FreeCanvases empties them together.
bool NeedInit() {
    if (econf.ctxs[0] != nullptr) return true;
    VLOGW("eink NOT init yet");
    return false;
}

// For asynchronous calls: without canvas 0 a wait completed with 0.
int NoCanvasWait(lua_State *L) {
    lua_pushinteger(L, 0);
    return Done(L);
}

// The index goes back to 0 along with the canvases, so it can't keep pointing at a second slot
// that the next panel may not fill.
void FreeCanvases() {
    for (auto &c : econf.ctxs) {
        vexo_heap_free(c);
        c = nullptr;
    }
    econf.ctx_index = 0;
}

// Pins, panel init and canvases for the selected model.
int Bringup(lua_State *L) {
    // The queue and task are made here and only when async is already on, so a script has to call
    // async before init or setup. Once the task exists, later bring-ups keep using it. The queue
    // holds 5 requests.
    if (econf.async && econf.eink_task_handle == nullptr) {
        vexo_rtos_queue_t q = nullptr;
        if (vexo_rtos_queue_create(&q, 5, sizeof(Request)) == 0) econf.eink_queue_handle = q;
        vexo_rtos_task_handle t = nullptr;
        if (econf.eink_queue_handle && vexo_rtos_task_create(&t, 512, 50, "eink", EPD_Task, nullptr, 0) == 0)
            econf.eink_task_handle = t;
    }
    // The pins must be published and configured before EPD_Init, because the glue functions it
    // uses to reach the panel, such as EPD_Busy_WaitUntil, read these globals.
    EPD_RST_PIN = econf.pin_rst;
    EPD_DC_PIN = econf.pin_dc;
    EPD_CS_PIN = econf.pin_cs;
    EPD_BUSY_PIN = econf.pin_busy;
    vexo_gpio_mode(econf.pin_busy, VEXO_GPIO_INPUT, VEXO_GPIO_PULLUP, 0);
    vexo_gpio_mode(econf.pin_rst, VEXO_GPIO_OUTPUT, VEXO_GPIO_PULL_NONE, 0);
    vexo_gpio_mode(econf.pin_dc, VEXO_GPIO_OUTPUT, VEXO_GPIO_PULL_NONE, 0);
    uint16_t w = 0, h = 0;
    uint8_t colors = 0;
    if (EPD_Init(econf.full_mode, &w, &h, &colors) != 0) {
        VLOGD("e-Paper init failed");
        return 0;
    }
    // econf.ctxs has two slots, and the loop below fills one for each colour, so a larger count
    // would write past the array.
    if (colors > 2) {
        VLOGE("only 2 color eink supported yet");
        return 0;
    }
    VLOGD("spi setup complete, now setup epd");
    // A second init makes canvases for the panel now selected.
    FreeCanvases();
    // Rows are padded to whole bytes. A panel 122 pixels wide and 250 high needs (122 + 7) / 8 =
    // 16 bytes a row, 4000 bytes in all.
    const uint32_t bytes = (w + 7u) / 8u * h;
    for (uint8_t i = 0; i < colors; i++) {
        // Header and pixels share one block, with fb as its tail, so a single free releases both.
        auto *c = static_cast<eink_ctx_t *>(vexo_heap_malloc(sizeof(eink_ctx_t) + bytes));
        if (c == nullptr) {
            VLOGE("out of memory when malloc buff for eink");
            FreeCanvases();
            return 0;
        }
        // Zeroes the header only; the pixel bytes get their first value from Paint_Clear. The
        // capacity recorded next is the limit setWin checks against.
        memset(c, 0, sizeof *c);
        c->capacity = bytes;
        Paint_Init(&c->paint, c->fb, w, h);
        Paint_Clear(&c->paint, 1);
        // Stored only once fully set up. If a later canvas can't be allocated, FreeCanvases
        // releases the ones already stored here, so a failed bring-up leaves none.
        econf.ctxs[i] = c;
    }
    vexo_font_engine_set_font(&econf.vexo_eink_u8g2, u8g2_font_opposansm12);
    lua_pushboolean(L, 1);
    return 1;
}

// Pins the SPI device at `arg` when there is one: the panel is then driven
// through it (port 255).
bool TakeDevice(lua_State *L, int arg) {
    auto *dev = static_cast<vexo_spi_device_t *>(luaL_testudata(L, arg, VEXO_SPI_META_DEVICE));
    if (dev == nullptr) return false;
    // econf keeps a raw pointer to the device, so the registry reference is what stops Lua from
    // collecting it. The reference to an earlier device is dropped first, or that device would
    // stay alive for good.
    if (econf.eink_spi_ref != LUA_NOREF) luaL_unref(L, LUA_REGISTRYINDEX, econf.eink_spi_ref);
    lua_pushvalue(L, arg);
    econf.eink_spi_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    econf.eink_spi_device = dev;
    econf.port = 255;
    return true;
}

// Leaves `out` untouched when the key is missing or isn't a number, so a second init keeps the
// settings of the first for every key it omits. The pop balances lua_getfield in both cases.
template <typename T> void OptField(lua_State *L, int t, const char *key, T &out) {
    if (lua_getfield(L, t, key) == LUA_TNUMBER) out = static_cast<T>(lua_tointeger(L, -1));
    lua_pop(L, 1);
}

// Arguments are the model, an optional table of settings and an optional SPI device. The device is
// looked up first because it decides which kinds of "port" are accepted: a number without a
// device, or the string "device" with one. The two contradictory pairs return false before any pin
// is set up.
int l_eink_init(lua_State *L) {
    const bool device = TakeDevice(L, 3);
    EPD_Model(static_cast<uint8_t>(luaL_checkinteger(L, 1)));
    if (lua_istable(L, 2)) {
        const int t = lua_getfield(L, 2, "port");
        if (t == LUA_TNUMBER && !device) {
            econf.port = static_cast<uint8_t>(lua_tointeger(L, -1));
        } else if (t == LUA_TSTRING && !device && strcmp(lua_tostring(L, -1), "device") == 0) {
            VLOGE("port is device but not find vexo_spi_device_t");
            lua_pushboolean(L, 0);
            return 1;
        } else if (t == LUA_TNUMBER && device) {
            VLOGE("port is not device but find vexo_spi_device_t");
            lua_pushboolean(L, 0);
            return 1;
        }
        lua_pop(L, 1);
        OptField(L, 2, "pin_dc", econf.pin_dc);
        OptField(L, 2, "pin_busy", econf.pin_busy);
        OptField(L, 2, "pin_rst", econf.pin_rst);
        OptField(L, 2, "mode", econf.full_mode);
        if (lua_getfield(L, 2, "pin_cs") == LUA_TNUMBER) {
            econf.pin_cs = static_cast<uint8_t>(lua_tointeger(L, -1));
            // Chip select starts high, its idle level: EPD_Busy_WaitUntil pulls it low around a
            // transfer and raises it again.
            vexo_gpio_mode(econf.pin_cs, VEXO_GPIO_OUTPUT, VEXO_GPIO_PULL_NONE, 1);
        }
        lua_pop(L, 1);
    }
    return Bringup(L);
}

// Positional form of init: mode, port, busy, rst, dc, cs, device. It takes no model, so the script
// selects one with model beforehand. A device in argument 7 makes the port argument irrelevant.
int l_eink_setup(lua_State *L) {
    econf.full_mode = static_cast<uint8_t>(luaL_optinteger(L, 1, 1));
    if (!TakeDevice(L, 7)) econf.port = static_cast<uint8_t>(luaL_optinteger(L, 2, 0));
    econf.pin_busy = static_cast<uint8_t>(luaL_checkinteger(L, 3));
    econf.pin_rst = static_cast<uint8_t>(luaL_checkinteger(L, 4));
    econf.pin_dc = static_cast<uint8_t>(luaL_checkinteger(L, 5));
    econf.pin_cs = static_cast<uint8_t>(luaL_checkinteger(L, 6));
    vexo_gpio_mode(econf.pin_cs, VEXO_GPIO_OUTPUT, VEXO_GPIO_PULL_NONE, 1);
    return Bringup(L);
}

int l_eink_async(lua_State *L) {
    // Integers are tested by value because Lua counts 0 as true: async(0) has to switch the mode
    // off, just as async(false) does.
    econf.async = lua_isinteger(L, 1) ? lua_tointeger(L, 1) != 0 : lua_toboolean(L, 1);
    return 0;
}

int l_eink_model(lua_State *L) {
    EPD_Model(static_cast<uint8_t>(luaL_checkinteger(L, 1)));
    return 0;
}

int l_eink_sleep(lua_State *L) {
    EPD_Sleep();
    lua_pushboolean(L, 1);
    return 1;
}

// Fills the selected canvas with the colour (1 by default), then clears the panel unless argument
// 2 is true. In asynchronous mode every normal return is a wait object, even when nothing is
// refreshed, so scripts can wait on the result without checking the case.
int l_eink_clear(lua_State *L) {
    if (econf.async && econf.ctxs[0] == nullptr) return NoCanvasWait(L);
    if (!NeedInit()) return 0;
    const int colour = static_cast<int>(luaL_optinteger(L, 1, 1));
    const bool no_refresh = lua_toboolean(L, 2);
    Paint_Clear(Cur(), colour);
    if (econf.async) {
        if (no_refresh) {
            lua_pushboolean(L, 1);
            return Done(L);
        }
        return Queue(L, kReqClear, nullptr, nullptr);
    }
    if (!no_refresh) EPD_Clear();
    lua_pushboolean(L, 1);
    return 1;
}

// Sends both canvases, whichever one setCtx has selected. Argument 3 skips the clearing that
// otherwise comes before the picture; arguments 1 and 2 aren't read. Without async the call
// returns only after the refresh.
int l_eink_show(lua_State *L) {
    if (econf.async && econf.ctxs[0] == nullptr) return NoCanvasWait(L);
    if (!NeedInit()) return 0;
    const bool no_clear = lua_toboolean(L, 3);
    if (econf.async) return Queue(L, no_clear ? kReqDisplay : kReqDisplay | kReqClear, nullptr, nullptr);
    if (!no_clear) EPD_Clear();
    EPD_Display(econf.ctxs[0]->fb, econf.ctxs[1] ? econf.ctxs[1]->fb : nullptr);
    lua_pushboolean(L, 1);
    return 1;
}

// draw: the buffers must hold a whole picture of the panel; asynchronous
// draws show copies taken now, so the script may reuse its buffers.
int l_eink_draw(lua_State *L) {
    if (econf.async && econf.ctxs[0] == nullptr) return NoCanvasWait(L);
    if (!NeedInit()) return 0;
    vexo_zbuff_t *z1 = vexo_zbuff_check(L, 1);
    vexo_zbuff_t *z2 = vexo_zbuff_test(L, 2);
    const bool no_clear = lua_toboolean(L, 3);
    const size_t need = CanvasBytes();
    // Checked before any copy or transfer, since `need` bytes are read from each buffer whatever
    // its length.
    if (z1->len < need || (z2 && z2->len < need)) {
        VLOGW("zbuff smaller than the panel's %d bytes", static_cast<int>(need));
        lua_pushboolean(L, 0);
        return econf.async ? Done(L) : 1;
    }
    if (econf.async) {
        auto *a = static_cast<uint8_t *>(vexo_heap_malloc(need));
        auto *b = z2 ? static_cast<uint8_t *>(vexo_heap_malloc(need)) : nullptr;
        // Either allocation may have failed, so both pointers are released; a request with only
        // one of two pictures is never queued.
        if (a == nullptr || (z2 && b == nullptr)) {
            vexo_heap_free(a);
            vexo_heap_free(b);
            VLOGE("out of memory when malloc buff for eink");
            lua_pushboolean(L, 0);
            return Done(L);
        }
        memcpy(a, z1->addr, need);
        if (b) memcpy(b, z2->addr, need);
        return Queue(L, no_clear ? kReqDisplay : kReqDisplay | kReqClear, a, b);
    }
    if (!no_clear) EPD_Clear();
    EPD_Display(z1->addr, z2 ? z2->addr : z1->addr);
    lua_pushboolean(L, 1);
    return 1;
}

// setWin never makes a canvas larger than the memory it was made with.
int l_eink_setWin(lua_State *L) {
    if (!NeedInit()) return 0;
    // Never null after NeedInit: setCtx accepts only filled slots, and FreeCanvases resets the
    // index to 0.
    eink_ctx_t *c = econf.ctxs[econf.ctx_index];
    const auto w = static_cast<uint16_t>(luaL_checkinteger(L, 1));
    const auto h = static_cast<uint16_t>(luaL_checkinteger(L, 2));
    const auto rot = static_cast<uint16_t>(luaL_checkinteger(L, 3));
    // The limit is on bytes, not on each side. A 200x200 canvas has 25 * 200 = 5000 bytes, so
    // 400x100 (50 * 100) still fits, while 201x200 needs 26 * 200 = 5200 and is refused, leaving
    // the old window in place.
    if ((w + 7u) / 8u * h > c->capacity) {
        VLOGW("window %dx%d larger than the canvas", w, h);
        return 0;
    }
    Paint_SetWidth(&c->paint, w);
    Paint_SetHeight(&c->paint, h);
    Paint_SetRotate(&c->paint, rot);
    return 0;
}

int l_eink_getWin(lua_State *L) {
    if (!NeedInit()) return 0;
    Paint_t *p = Cur();
    lua_pushinteger(L, p->width);
    lua_pushinteger(L, p->height);
    lua_pushinteger(L, p->rotate);
    return 3;
}

int l_eink_setCtx(lua_State *L) {
    const lua_Integer i = luaL_checkinteger(L, 1);
    // The range test must come before the array access. A refused index returns no value, so the
    // script gets nil, and the selection stays as it was.
    if ((i == 0 || i == 1) && econf.ctxs[i] != nullptr) {
        econf.ctx_index = static_cast<uint8_t>(i);
        lua_pushboolean(L, 1);
        return 1;
    }
    VLOGE("invaild ctx index %d", static_cast<int>(i));
    return 0;
}

// What TextRun needs for each run, passed through the font engine as an opaque pointer. It lives
// on l_eink_print's stack, which suffices because it is used during the draw call.
struct TextCtx {
    Paint_t *paint;
    int colour;
};

// Callback for the font engine: draws `len` pixels from (x, y) in one of four directions, indexed
// by dir, which must be 0 to 3. With dir 2, x = 10 and len 3 it sets x = 10, 9 and 8. Background
// runs are skipped, so text leaves the pixels around its strokes unchanged.
void TextRun(void *ctx, int16_t x, int16_t y, uint16_t len, uint8_t dir, uint8_t fg) {
    if (!fg) return;
    auto *t = static_cast<TextCtx *>(ctx);
    static const int kStep[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    for (int i = 0; i < len; i++)
        Paint_DrawPixel(t->paint, x + kStep[dir][0] * i, y + kStep[dir][1] * i, t->colour);
}

int l_eink_print(lua_State *L) {
    if (!NeedInit()) return 0;
    const int x = static_cast<int>(luaL_checkinteger(L, 1)), y = static_cast<int>(luaL_checkinteger(L, 2));
    size_t len = 0;
    const char *s = luaL_checklstring(L, 3, &len);
    eink_ctx_t *c = econf.ctxs[econf.ctx_index];
    // The colour defaults to 0 on each call, not to the colour of the previous print.
    c->str_color = static_cast<uint32_t>(luaL_optinteger(L, 4, 0));
    TextCtx t{&c->paint, static_cast<int>(c->str_color)};
    vexo_font_engine_draw_utf8(&econf.vexo_eink_u8g2, static_cast<int16_t>(x), static_cast<int16_t>(y), s,
                               static_cast<uint32_t>(len), TextRun, &t);
    return 0;
}

int l_eink_setFont(lua_State *L) {
    if (!NeedInit()) return 0;
    // The argument is handed on as a raw font pointer, so strings, tables and full userdata are
    // turned away. The font_ entries of reg_eink are the values meant for it. A font set here
    // lasts until the next bring-up, which selects u8g2_font_opposansm12 again.
    if (!lua_islightuserdata(L, 1)) {
        VLOGE("only font pointer is allow");
        return 0;
    }
    vexo_u8g2_ascii_indentation = 255;
    vexo_font_engine_set_font(&econf.vexo_eink_u8g2, static_cast<const uint8_t *>(lua_touserdata(L, 1)));
    lua_pushboolean(L, 1);
    return 1;
}

int Int(lua_State *L, int i) {
    return static_cast<int>(luaL_checkinteger(L, i));
}

int l_eink_rect(lua_State *L) {
    if (!NeedInit()) return 0;
    const int colour = static_cast<int>(luaL_optinteger(L, 5, 0));
    // The fill flag is read as an integer: nonzero fills, absent or 0 draws the outline, and a
    // boolean raises a Lua error.
    if (luaL_optinteger(L, 6, 0))
        Paint_DrawFilledRectangle(Cur(), Int(L, 1), Int(L, 2), Int(L, 3), Int(L, 4), colour);
    else
        Paint_DrawRectangle(Cur(), Int(L, 1), Int(L, 2), Int(L, 3), Int(L, 4), colour);
    return 0;
}

int l_eink_line(lua_State *L) {
    if (!NeedInit()) return 0;
    Paint_DrawLine(Cur(), Int(L, 1), Int(L, 2), Int(L, 3), Int(L, 4),
                   static_cast<int>(luaL_optinteger(L, 5, 0)));
    return 0;
}

int l_eink_circle(lua_State *L) {
    if (!NeedInit()) return 0;
    const int colour = static_cast<int>(luaL_optinteger(L, 4, 0));
    if (luaL_optinteger(L, 5, 0))
        Paint_DrawFilledCircle(Cur(), Int(L, 1), Int(L, 2), Int(L, 3), colour);
    else
        Paint_DrawCircle(Cur(), Int(L, 1), Int(L, 2), Int(L, 3), colour);
    return 0;
}

// Each dark module is a box of scale x scale pixels, so neighbouring light
// modules keep their width even at one pixel per module.
int l_eink_qrcode(lua_State *L) {
    if (!NeedInit()) return 0;
    const int x = Int(L, 1), y = Int(L, 2);
    const char *text = luaL_checkstring(L, 3);
    vexo_qrcode_t q;
    if (vexo_qrcode_encode(VEXO_LOG_TAG, text, Int(L, 4), &q) != 0) return 0;
    for (int j = 0; j < q.n; j++)
        for (int i = 0; i < q.n; i++)
            if (vexo_qrcode_dark(&q, i, j)) {
                // Both corners belong to the box, hence the - 1. With x = 10, margin 2 and scale
                // 3, module 4 starts at 10 + 2 + 12 = 24 and ends at 26, and module 5 starts at
                // 27. Light modules aren't painted, so the canvas under the code shows through.
                const int x0 = x + q.margin + i * q.scale, y0 = y + q.margin + j * q.scale;
                Paint_DrawFilledRectangle(Cur(), x0, y0, x0 + q.scale - 1, y0 + q.scale - 1, 0);
            }
    vexo_qrcode_free(&q);
    return 0;
}

// Adapts the font-chip renderer's pen to the canvas: `ud` is the Paint_t placed in the pen below.
void GtPoint(void *ud, int x, int y, uint32_t colour) {
    Paint_DrawPixel(static_cast<Paint_t *>(ud), x, y, static_cast<int>(colour));
}

// codes or text, size, [grade], x, y: font-chip glyphs in colour 0, or grey
// ones through the canvas's pixel call.
template <bool kUtf8, bool kGray> int l_eink_drawGtfont(lua_State *L) {
    if (!NeedInit()) return 0;
    size_t len = 0;
    const char *text = luaL_checklstring(L, 1, &len);
    const int size = Int(L, 2);
    int arg = 3, grade = 0;
    // The grey variants take the grade as argument 3, which moves x and y from 3 and 4 to 4 and 5;
    // `arg` tracks that shift.
    if (kGray) grade = Int(L, arg++);
    const vexo_gtfont_pen_t pen{GtPoint, Cur(), 1, 1, 0, nullptr};
    vexo_gtfont_draw_text(&pen, text, len, kUtf8, size, kGray, grade, Int(L, arg), Int(L, arg + 1));
    return 0;
}

int l_eink_bat(lua_State *L) {
    const int x = Int(L, 1), y = Int(L, 2);
    const int level = eink_bat_level(Int(L, 3));
    if (econf.ctxs[0] == nullptr) return 0;
    Paint_t *p = Cur();
    // The small box is the battery's terminal on the left, the large one its body. The fill grows
    // from the right edge by one column per 5 percent: level 100 covers x + 3 to x + 22, level 15
    // covers x + 20 to x + 22, and level 5 is the single column x + 22.
    Paint_DrawRectangle(p, x, y + 3, x + 2, y + 6, 0);
    Paint_DrawRectangle(p, x + 2, y, x + 23, y + 9, 0);
    // An empty battery is an empty box.
    if (level > 0) Paint_DrawFilledRectangle(p, x + 23 - level / 5, y + 1, x + 22, y + 8, 0);
    return 0;
}

int l_eink_weather_icon(lua_State *L) {
    if (!NeedInit()) return 0;
    const int x = Int(L, 1), y = Int(L, 2);
    const uint16_t code = eink_weather_icon_code(Int(L, 3), luaL_optstring(L, 4, nullptr));
    const uint8_t *icon = eink_weather_icon(code);
    Paint_t *p = Cur();
    // Six bytes per row, the leftmost pixel in the highest bit. Set bits are drawn in colour 0 and
    // clear bits in colour 1, so the icon overwrites its whole 48x48 square.
    for (int r = 0; r < 48; r++)
        for (int c = 0; c < 48; c++)
            Paint_DrawPixel(p, x + c, y + r, (icon[r * 6 + c / 8] >> (7 - c % 8)) & 1 ? 0 : 1);
    return 0;
}

// drawXbm needs every row's bytes: h x ceil(w / 8).
int l_eink_drawXbm(lua_State *L) {
    if (!NeedInit()) return 0;
    const int x = Int(L, 1), y = Int(L, 2), w = Int(L, 3), h = Int(L, 4);
    size_t len = 0;
    const auto *data = reinterpret_cast<const uint8_t *>(luaL_checklstring(L, 5, &len));
    if (h <= 0 || w <= 0 || w > 248) return 0;
    // Rows start on byte boundaries: w = 10 gives 2 bytes a row, so h = 3 needs at least 6 bytes.
    // Shorter data draws nothing and returns no value.
    const size_t stride = (static_cast<size_t>(w) + 7) / 8;
    if (len < stride * static_cast<size_t>(h)) return 0;
    Paint_t *p = Cur();
    // XBM keeps the leftmost pixel in the lowest bit, the reverse of the weather icons, hence the
    // shift by c % 8. Clear bits are painted in colour 1.
    for (int r = 0; r < h; r++)
        for (int c = 0; c < w; c++)
            Paint_DrawPixel(p, x + c, y + r, (data[r * stride + c / 8] >> (c % 8)) & 1 ? 0 : 1);
    lua_pushboolean(L, 1);
    return 1;
}

// Makes a MODEL_ constant whose number the script passes to init or model, and which goes on to
// EPD_Model.
#define MODEL(name, tp)                                                                                      \
    { "MODEL_" #name, ROREG_INT(tp) }

// The table behind the Lua module, ended by the entry with a null name. The drawGtfont instances
// need their extra parentheses, since the preprocessor would otherwise split the template
// arguments at the comma.
const rotable_Reg_t reg_eink[] = {
    {"async", ROREG_FUNC(l_eink_async)},
    {"init", ROREG_FUNC(l_eink_init)},
    {"setup", ROREG_FUNC(l_eink_setup)},
    {"model", ROREG_FUNC(l_eink_model)},
    {"sleep", ROREG_FUNC(l_eink_sleep)},
    {"clear", ROREG_FUNC(l_eink_clear)},
    {"show", ROREG_FUNC(l_eink_show)},
    {"draw", ROREG_FUNC(l_eink_draw)},
    {"setWin", ROREG_FUNC(l_eink_setWin)},
    {"getWin", ROREG_FUNC(l_eink_getWin)},
    {"setCtx", ROREG_FUNC(l_eink_setCtx)},
    {"print", ROREG_FUNC(l_eink_print)},
    {"setFont", ROREG_FUNC(l_eink_setFont)},
    {"rect", ROREG_FUNC(l_eink_rect)},
    {"line", ROREG_FUNC(l_eink_line)},
    {"circle", ROREG_FUNC(l_eink_circle)},
    {"qrcode", ROREG_FUNC(l_eink_qrcode)},
    {"bat", ROREG_FUNC(l_eink_bat)},
    {"weather_icon", ROREG_FUNC(l_eink_weather_icon)},
    {"drawXbm", ROREG_FUNC(l_eink_drawXbm)},
    {"drawGtfontGb2312", ROREG_FUNC((l_eink_drawGtfont<false, false>))},
    {"drawGtfontUtf8", ROREG_FUNC((l_eink_drawGtfont<true, false>))},
    {"drawGtfontGb2312Gray", ROREG_FUNC((l_eink_drawGtfont<false, true>))},
    {"drawGtfontUtf8Gray", ROREG_FUNC((l_eink_drawGtfont<true, true>))},
    MODEL(1in02d, 1),
    MODEL(1in54, 2),
    MODEL(1in54b, 3),
    MODEL(1in54b_V2, 4),
    MODEL(1in54c, 5),
    MODEL(1in54_V2, 6),
    MODEL(1in54_V3, 7),
    MODEL(1in54r, 8),
    MODEL(2in13, 9),
    MODEL(2in13bc, 10),
    MODEL(2in13b_V3, 11),
    MODEL(2in13d, 12),
    MODEL(2in13_V2, 13),
    MODEL(2in66, 14),
    MODEL(2in66b, 15),
    MODEL(2in7, 16),
    MODEL(2in7b, 17),
    MODEL(2in9, 18),
    MODEL(2in9bc, 19),
    MODEL(2in9b_V3, 20),
    MODEL(2in9d, 21),
    MODEL(2in9_V2, 22),
    MODEL(3in52, 23),
    MODEL(3in7, 24),
    MODEL(3in7_U, 25),
    MODEL(4in2, 26),
    MODEL(4in2_V2, 27),
    MODEL(4in2bc, 28),
    MODEL(4in2b_V2, 29),
    MODEL(5in65f, 30),
    MODEL(5in83, 31),
    MODEL(5in83bc, 32),
    MODEL(5in83b_V2, 33),
    MODEL(5in83_V2, 34),
    MODEL(7in5, 35),
    MODEL(7in5bc, 36),
    MODEL(7in5b_HD, 37),
    MODEL(7in5b_V2, 38),
    MODEL(7in5_HD, 39),
    MODEL(7in5_V2, 40),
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
    {nullptr, ROREG_INT(0)},
};
// 74 named entries plus the terminator; adding or removing an entry means changing this number
// too.
static_assert(sizeof reg_eink / sizeof reg_eink[0] == 74 + 1);

} // namespace

extern "C" {

// The board glue the panel routines call.
void DEV_SPI_WriteByte(uint8_t value) {
    DEV_SPI_Write_nByte(&value, 1);
}

// All bytes for the panel pass through here. Port 255 selects the device pinned by TakeDevice, and
// nothing is sent if there is none; other values are bus numbers.
void DEV_SPI_Write_nByte(const uint8_t *data, uint32_t len) {
    if (econf.port == 255) {
        if (econf.eink_spi_device)
            vexo_spi_device_send(econf.eink_spi_device, reinterpret_cast<const char *>(data), len);
    } else {
        vexo_spi_send(econf.port, reinterpret_cast<const char *>(data), len);
    }
}

// The device drives its own chip select.
void DEV_Digital_Write(uint8_t pin, uint8_t value) {
    if (pin == econf.pin_cs && econf.port == 255) return;
    vexo_gpio_set(pin, value);
}

void DEV_Delay_ms(uint32_t ms) {
    vexo_timer_mdelay(ms);
}

// Polls the busy pin every 100 ms until it reads `level`, then waits another 100 ms before
// returning. After 300 waits, about 30 seconds, it gives up and logs. Nothing is returned, so the
// caller can't tell a timeout from success. When waiting for level 1 with send_cmd set, the
// command byte is sent again before each reading.
void EPD_Busy_WaitUntil(uint8_t level, uint8_t send_cmd) {
    for (int polls = 0;; polls++) {
        if (level == 1 && send_cmd) {
            DEV_Digital_Write(EPD_DC_PIN, 0);
            DEV_Digital_Write(EPD_CS_PIN, 0);
            DEV_SPI_WriteByte(0x71);
            DEV_Digital_Write(EPD_CS_PIN, 1);
        }
        if (vexo_gpio_get(EPD_BUSY_PIN) == level) {
            DEV_Delay_ms(100);
            return;
        }
        if (polls == 300) {
            VLOGD("error: e-Paper busy timeout!!!\r\n");
            return;
        }
        DEV_Delay_ms(100);
    }
}

// A known name replaces the code, while an unknown one leaves it as passed. A code found in the
// icon table is returned unchanged; otherwise 100 to 104 become 100, 301 to 313 become 301, and
// the rest 999. So "yu" gives 306 if the table has it, and 301 if not.
uint16_t eink_weather_icon_code(int code, const char *name) {
    static const struct {
        const char *name;
        int code;
    } kNames[] = {{"qing", 100}, {"yin", 101}, {"yun", 103},     {"yu", 306},     {"lei", 302},
                  {"xue", 401},  {"wu", 501},  {"shachen", 503}, {"bingbao", 504}};
    if (name)
        for (const auto &n : kNames)
            if (strcmp(name, n.name) == 0) code = n.code;
    for (unsigned i = 0; i < eink_weather_icons_count; i++)
        if (eink_weather_icons_codes[i] == code) return static_cast<uint16_t>(code);
    if (code >= 100 && code <= 104) return 100;
    if (code >= 301 && code <= 313) return 301;
    return 999;
}

const uint8_t *eink_weather_icon(uint16_t icon_code) {
    for (unsigned i = 0; i < eink_weather_icons_count; i++)
        if (eink_weather_icons_codes[i] == icon_code) return eink_weather_icons_bitmaps[i];
    // An unlisted code gets the last bitmap, so the result is never null. This needs a table with
    // at least one entry.
    return eink_weather_icons_bitmaps[eink_weather_icons_count - 1];
}

// Returns the level of the first step the voltage exceeds, so the steps must stay in descending
// order. The comparison is strict: 4081 gives 100 but 4080 gives 90, and 2500 or less gives 0.
// Values above 4200 are logged and still count as 100.
int eink_bat_level(int mv) {
    static const struct {
        int above, level;
    } kSteps[] = {{4080, 100}, {4000, 90}, {3930, 80}, {3870, 70}, {3820, 60}, {3790, 50},
                  {3770, 40},  {3730, 30}, {3700, 20}, {3680, 15}, {3500, 10}, {2500, 5}};
    if (mv > 4200) VLOGE("The bat is greater than 4200");
    for (const auto &s : kSteps)
        if (mv > s.above) return s.level;
    return 0;
}

int luaopen_eink(lua_State *L) {
    vexo_newlib2(L, reg_eink);
    return 1;
}

} // extern "C"
