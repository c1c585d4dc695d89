// The eink library on the virtual board against the e-paper model: canvases
// and their drawing, the glass after a synchronous show (black and red), and
// the refresh task's waits: completed after BUSY drops, a replaced request's
// wait completed with false, draw showing the buffers as they were given.
#include "core_dma.h"
#include "core_gpio.h"
#include "epaper.h"
#include "panel_attach.h"
#include "spi.h"
#include "test_rtos_fixture.h"
#include "vexo_eink.h"
#include "vexo_spi.h"
#include "vexo_zbuff.h"

namespace {

using namespace vx::sim;

constexpr int kCs = 10, kDc = 11, kRst = 12, kBusy = 13; // PA10-PA13 on script bus 1
std::unique_ptr<epaper::Epaper> g_epd;

// Unhooks the bus before destroying the panel: attach was given a bare pointer to the object g_epd
// owns, which would otherwise dangle. Both steps happen under the board lock.
void Detach() {
    std::lock_guard g(board_lock());
    spi::attach(static_cast<unsigned>(spi_port_of_bus(1)), nullptr);
    g_epd.reset();
}

// epd_attach(spec): a fresh panel ("bw-200x200", "bwr-152x152").
int EpdAttach(lua_State *L) {
    epaper::Config c;
    // A bad name raises the Lua error before the lock is taken and leaves the old panel in place.
    // Detach locks for itself, so its lock is released again before this function takes it.
    if (!epaper::preset(luaL_checkstring(L, 1), c)) return luaL_error(L, "bad panel");
    Detach();
    std::lock_guard g(board_lock());
    g_epd = std::make_unique<epaper::Epaper>(c, epaper::Epaper::Pins{kDc, kRst, kBusy});
    spi::attach(static_cast<unsigned>(spi_port_of_bus(1)), g_epd.get(), kCs);
    return 0;
}

// epd_glass(x, y): "w", "k" or "r" as the glass shows it.
int EpdGlass(lua_State *L) {
    std::lock_guard g(board_lock());
    uint32_t c = g_epd->glass().at(static_cast<unsigned>(luaL_checkinteger(L, 1)),
                                   static_cast<unsigned>(luaL_checkinteger(L, 2)));
    // Exact RGB values; a colour other than white, black or red comes out as "?" and fails the
    // comparison.
    lua_pushstring(L, c == 0xFFFFFF ? "w" : c == 0 ? "k" : c == 0xFF0000 ? "r" : "?");
    return 1;
}

// epd_state(): busy, refreshes, the end of the last BUSY period in ms.
int EpdState(lua_State *L) {
    std::lock_guard g(board_lock());
    lua_pushboolean(L, g_epd->busy());
    lua_pushinteger(L, g_epd->refreshes());
    lua_pushnumber(L, static_cast<double>(g_epd->last_busy_end()) / kTicksPerMs);
    return 3;
}

// canvas_px(index, x, y): the canvas bit at an unrotated position.
int CanvasPx(lua_State *L) {
    eink_ctx_t *c = econf.ctxs[luaL_checkinteger(L, 1)];
    const int x = static_cast<int>(luaL_checkinteger(L, 2)), y = static_cast<int>(luaL_checkinteger(L, 3));
    // One bit per pixel, the leftmost in the top bit, 1 for white and 0 for black. With a width of
    // 200, (10, 2) is pixel 410: byte 51, shift 5. This needs a width that is a multiple of 8, so
    // that x % 8 is also the place within the byte.
    lua_pushinteger(L, (c->fb[(x + y * c->paint.width) / 8] >> (7 - x % 8)) & 1);
    return 1;
}

int BatLevel(lua_State *L) {
    lua_pushinteger(L, eink_bat_level(static_cast<int>(luaL_checkinteger(L, 1))));
    return 1;
}

int IconCode(lua_State *L) {
    lua_pushinteger(
        L, eink_weather_icon_code(static_cast<int>(luaL_checkinteger(L, 1)), luaL_optstring(L, 2, nullptr)));
    return 1;
}

// A device on bus 1 behind PA10, as spi.deviceSetup makes it.
int Device(lua_State *L) {
    auto *d = static_cast<vexo_spi_device_t *>(lua_newuserdata(L, sizeof(vexo_spi_device_t)));
    *d = vexo_spi_device_t{1, vexo_spi_t{1, 0, 0, 8, 1, 1, 1, 4000000, kCs}, nullptr};
    vexo_spi_device_setup(d);
    luaL_setmetatable(L, VEXO_SPI_META_DEVICE);
    return 1;
}

// sys_cw called with results gives a wait that is already complete, and wait_for returns it at
// once. Otherwise sys_pub files the results under the topic, and wait_for polls done for it, with
// rtos.receive(50) letting messages be handled meanwhile. After limit milliseconds, 20,000 by
// default, the result is nil. table.pack keeps the count in n, so a completion without values can
// be recognised.
constexpr const char *kPrelude = R"(
function has(s) local l = log_take(); return l:find(s, 1, true) ~= nil, l end
-- Wait objects as plain tables; completions recorded with their time.
done = {}
function sys_cw(w, ...) return {w = w, r = select("#", ...) > 0 and table.pack(...) or nil} end
function sys_pub(topic, ...) done[topic] = {at = now_ms(), args = table.pack(...)} end
function wait_for(w, limit)
    if w.r then return {at = now_ms(), args = w.r} end
    local stop = now_ms() + (limit or 20000)
    while not done[w.w] and now_ms() < stop do rtos.receive(50) end
    return done[w.w]
end
PINS = {pin_busy = 13, pin_rst = 12, pin_dc = 11, pin_cs = 10}
)";

class EinkLib : public ScriptTest {
  protected:
    [[noreturn]] void Run(const char *code) {
        // The lambda below captures nothing, so the script reaches it through the static code_.
        // RunScript does not come back, hence a test can have no statement after Run; its checks
        // belong in the script.
        code_ = code;
        RunScript([](lua_State *L) {
            DMA_GlobalInit();
            GPIO_GlobalInit(nullptr);
            luaL_requiref(L, "zbuff", luaopen_zbuff, 1);
            luaL_requiref(L, "eink", luaopen_eink, 1);
            lua_settop(L, 0);
            // Registered empty, so that luaL_setmetatable in Device finds a metatable under this
            // name; it has to happen before the script runs.
            luaL_newmetatable(L, VEXO_SPI_META_DEVICE);
            lua_pop(L, 1);
            lua_register(L, "expect", ExpectL);
            lua_register(L, "log_take", LogTake);
            lua_register(L, "epd_attach", EpdAttach);
            lua_register(L, "epd_glass", EpdGlass);
            lua_register(L, "epd_state", EpdState);
            lua_register(L, "canvas_px", CanvasPx);
            lua_register(L, "bat_level", BatLevel);
            lua_register(L, "icon_code", IconCode);
            lua_register(L, "device", Device);
            Exec(L, kPump);
            Exec(L, kPrelude);
            // Drops what loading has logged, so has() sees only messages caused by the test
            // script.
            g_log_lines.clear();
            Exec(L, code_);
            Detach();
        });
    }
    static inline const char *code_;
};

// After eink.model(34) and an init with MODEL_5in83_V2 the window is still 200 by 200; MODEL_2in13
// at the end does change it. The battery table probes the edges of the steps: 4081 gives 100 but
// 4080 gives 90, and 2501 gives 5 but 2500 gives 0.
TEST_F(EinkLib, CanvasesAndTheirDrawing) {
    // In the drawXbm check two rows of 10 pixels need 2 x 2 = 4 bytes, so three are refused. The
    // second byte is 2, whose bit 1 blackens x = 9; the fourth is 4, whose bit 2 blackens x = 10
    // and leaves (8, 101) white. With rotation 1, (10, 0) lands at (199, 10). The refused window
    // of 208 leaves even the rotation as it was.
    Run(R"lua(
expect(eink.clear(), nil, "before init")
expect(has("eink NOT init yet"), true)
epd_attach("bw-200x200")
eink.model(34) -- no row: the boot's MODEL_1in54 stays
expect(eink.init(eink.MODEL_5in83_V2, PINS, device()), true)
expect(table.concat({eink.getWin()}, ","), "200,200,0")
expect(eink.setCtx(1), nil, "one colour: no canvas 1")
expect(has("invaild ctx index 1"), true)
-- A line leaves its end point out.
eink.line(0, 0, 3, 0)
expect(canvas_px(0, 0, 0) .. canvas_px(0, 1, 0) .. canvas_px(0, 2, 0) .. canvas_px(0, 3, 0), "0001")
-- Battery levels, and an empty battery as an empty box.
for _, c in ipairs({{4300, 100}, {4200, 100}, {4081, 100}, {4080, 90}, {3690, 15}, {3701, 20}, {2501, 5},
                    {2500, 0}, {2400, 0}}) do
    expect(bat_level(c[1]), c[2], "bat " .. c[1])
end
expect(has("The bat is greater than 4200"), true)
eink.clear(1, true)
eink.bat(0, 0, 2400)
expect(canvas_px(0, 22, 5) .. canvas_px(0, 23, 5) .. canvas_px(0, 2, 5), "100", "empty: the outline only")
eink.bat(0, 20, 3690)
expect(canvas_px(0, 19, 25) .. canvas_px(0, 20, 25) .. canvas_px(0, 22, 25), "100", "level 15: three columns")
-- Weather icons by name and code.
for _, c in ipairs({{0, "yu", 306}, {406, nil, 406}, {409, nil, 999}, {103, nil, 103}, {313, "x", 313},
                    {0, "qing", 100}}) do
    expect(icon_code(c[1], c[2]), c[3], tostring(c[2]) .. c[1])
end
-- drawXbm takes h x ceil(w / 8) bytes, bit 0 leftmost, set bits black.
expect(eink.drawXbm(0, 100, 10, 2, "\1\2\3"), nil)
expect(eink.drawXbm(0, 100, 10, 2, "\1\2\3\4"), true)
expect(canvas_px(0, 0, 100) .. canvas_px(0, 1, 100) .. canvas_px(0, 9, 100) .. canvas_px(0, 8, 101), "0101")
-- Rotation 1 draws (x, y) at (width - 1 - y, x); a window never grows past the canvas.
eink.clear(1, true)
eink.setWin(200, 200, 1)
eink.rect(10, 0, 10, 0)
expect(canvas_px(0, 199, 10), 0)
eink.setWin(208, 200, 0)
expect(has("larger than the canvas"), true)
expect(table.concat({eink.getWin()}, ","), "200,200,1")
-- A 122-pixel panel gets canvases 128 wide: 16 bytes a row, 4,000 bytes.
epd_attach("bw-122x250")
expect(eink.init(eink.MODEL_2in13, PINS, device()), true)
expect(table.concat({eink.getWin()}, ","), "128,250,0")
expect(eink.draw(zbuff.create(3999), nil, true), false)
expect(eink.draw(zbuff.create(4000, 0xFF), nil, true), true)
)lua");
}

// Canvas 0 becomes the black ink and canvas 1 the red. (20, 20) lies in the rectangle and (100,
// 100) in the circle; (70, 70) is about 42 pixels from the circle's centre, outside its radius of
// 20, so it stays white. After the second show the rectangle is still there: showing does not use
// up the canvases.
TEST_F(EinkLib, ShowPutsBothCanvasesOnTheGlass) {
    Run(R"lua(
epd_attach("bwr-152x152")
expect(eink.init(eink.MODEL_1in54r, PINS, device()), true)
eink.rect(10, 10, 40, 40, 0, 1)
expect(eink.setCtx(1), true)
eink.circle(100, 100, 20, 0, 1)
eink.print(5, 140, "red", 0)
expect(eink.show(0, 0, true), true)
local _, refreshes = epd_state()
expect(refreshes, 1)
expect(epd_glass(20, 20) .. epd_glass(100, 100) .. epd_glass(70, 70) .. epd_glass(0, 0), "krww")
-- Without no_clear the panel is cleared first: two refreshes.
expect(eink.show(), true)
local _, again = epd_state()
expect(again, 3)
expect(epd_glass(20, 20), "k")
eink.sleep()
)lua");
}

// The 10 ms limits check that a wait ends at once, since a full refresh takes 2 s. The count of 3
// is the first show plus a and b: clear(1, true) adds none, and replacing a's wait does not cancel
// its refresh. For draw, 5000 bytes are 200 x 200 / 8; they are overwritten with white after the
// call, so black at both corners shows that the library does not depend on the caller's buffer any
// more.
TEST_F(EinkLib, AsyncRequestsCompleteAfterTheRefresh) {
    Run(R"lua(
eink.async(1)
local w0 = eink.show()
expect(wait_for(w0).args[1], 0, "no canvas yet: done at once with 0")
epd_attach("bw-200x200")
expect(eink.init(eink.MODEL_1in54, PINS, device()), true)
-- show: done only once BUSY has dropped after the refresh.
local t0 = now_ms()
local w = eink.show(0, 0, true)
local d = wait_for(w)
local busy, refreshes, busy_end = epd_state()
expect(busy, false)
expect(refreshes, 1)
expect(d.at >= busy_end, true, "completed at " .. d.at .. " before BUSY dropped at " .. busy_end)
expect(d.at - t0 >= 2000, true, "a full refresh takes 2 s")
-- clear without a refresh completes at once.
expect(wait_for(eink.clear(1, true), 10).args[1], true)
-- A second request replaces the first: the first is done with false at once.
local a = eink.show(0, 0, true)
local b = eink.show(0, 0, true)
local da = wait_for(a, 10)
expect(da and da.args[1], false, "the replaced wait")
local db = wait_for(b)
local _, after = epd_state()
expect(db ~= nil and db.args.n, 0, "the latest completes")
expect(after, 3, "both refreshes ran")
-- draw shows the buffers as they were when it was called.
local zb = zbuff.create(5000, 0x00)
local wd = eink.draw(zb, nil, true)
for i = 0, 4999 do zb[i] = 0xFF end
wait_for(wd)
expect(epd_glass(0, 0) .. epd_glass(199, 199), "kk")
)lua");
}

} // namespace
