// The libraries the runtime opens, in their fixed order.
#include "rotable2.h"
#include "vexo_init.h"
#include "vexo_lib_io.h"
#include "vexo_lib_rtos.h"
#include "vexo_stdlibs.h"
#include "vexo_timer.h"

// Gives the start-up code its table of library names and openers. vexo_openlibs sets up the
// message bus, then walks the rows from the top: luaL_requiref calls the opener and stores its
// result in package.loaded and in a global of the row's name, until the row with a null function
// ends the walk. The openers run inside pmain's protected call, so an error raised in one ends
// start-up before "main" is looked for. A library left out of the build keeps its row through a
// substitute opener.
extern "C" int luaopen_zbuff(lua_State *L);
extern "C" int luaopen_crypto(lua_State *L);
extern "C" int luaopen_pack(lua_State *L);
extern "C" int luaopen_bit64(lua_State *L);
extern "C" int luaopen_json(lua_State *L);
extern "C" int luaopen_miniz(lua_State *L);
extern "C" int luaopen_gpio(lua_State *L);
extern "C" int luaopen_i2c(lua_State *L);
extern "C" int luaopen_spi(lua_State *L);
extern "C" int luaopen_rtc(lua_State *L);
extern "C" int luaopen_wdt(lua_State *L);
extern "C" int luaopen_mcu(lua_State *L);
extern "C" int luaopen_otp(lua_State *L);
extern "C" int luaopen_pin(lua_State *L);
extern "C" int luaopen_pm(lua_State *L);
extern "C" int luaopen_iotauth(lua_State *L);
extern "C" int luaopen_uart(lua_State *L);
extern "C" int luaopen_usbapp(lua_State *L);
extern "C" int luaopen_protobuf(lua_State *L);
extern "C" int luaopen_rsa(lua_State *L);
extern "C" int luaopen_gmssl(lua_State *L);
extern "C" int luaopen_fota(lua_State *L);
extern "C" int luaopen_pwm(lua_State *L);
extern "C" int luaopen_adc(lua_State *L);
extern "C" int luaopen_dac(lua_State *L);
extern "C" int luaopen_keyboard(lua_State *L);
extern "C" int luaopen_softkb(lua_State *L);
extern "C" int luaopen_sensor(lua_State *L);
extern "C" int luaopen_ioqueue(lua_State *L);
extern "C" int luaopen_repl(lua_State *L);
extern "C" int luaopen_fatfs(lua_State *L);
extern "C" int luaopen_disp(lua_State *L);
extern "C" int luaopen_u8g2(lua_State *L);
extern "C" int luaopen_sfd(lua_State *L);
extern "C" int luaopen_lcd(lua_State *L);
extern "C" int luaopen_sfud(lua_State *L);
extern "C" int luaopen_eink(lua_State *L);
extern "C" int luaopen_fskv(lua_State *L);
extern "C" int luaopen_w5500(lua_State *L);
// Scripts know this one as "socket": the name in the table row decides the global, not the
// function's name.
extern "C" int luaopen_socket_adapter(lua_State *L);
extern "C" int luaopen_mqtt(lua_State *L);
extern "C" int luaopen_http(lua_State *L);
extern "C" int luaopen_gtfont(lua_State *L);
extern "C" int luaopen_fonts(lua_State *L);
extern "C" int luaopen_websocket(lua_State *L);
extern "C" int luaopen_ftp(lua_State *L);
extern "C" int luaopen_audio(lua_State *L);
extern "C" int luaopen_codec(lua_State *L);
extern "C" int luaopen_libgnss(lua_State *L);
extern "C" int luaopen_camera(lua_State *L);
extern "C" int luaopen_lora(lua_State *L);
#if VX_HAVE_LVGL
extern "C" int luaopen_lvgl(lua_State *L);
#endif

namespace {

// A library left out of a build (the GUI toolkit, when its fonts cannot be
// made) opens as an empty read-only table, so scripts see the same names in
// the same order.
[[maybe_unused]] const rotable_Reg_t reg_not_built[] = {{nullptr, ROREG_INT(0)}};

// Must leave one value on the stack, as luaL_requiref stores it as the module. An empty library
// still counts as true, so a script's "if lvgl then" passes in a build without the toolkit; it has
// to test a member instead. With the toolkit built no row refers to this function, hence
// maybe_unused.
[[maybe_unused]] int open_not_built(lua_State *L) {
    vexo_newlib2(L, reg_not_built);
    return 1;
}

} // namespace

extern "C" {

// Row order is opening order: an opener can rely on the globals of the rows above it, not on those
// below. Names must be unique, because luaL_requiref skips the opener of a name already in
// package.loaded, and a second row would just set the same global again. The null row has to stay
// last, since the walk has no other end.
const luaL_Reg vexo_loadedlibs[] = {
    {"_G", vexo_open_base},
    {"package", vexo_open_package},
    {"coroutine", vexo_open_coroutine},
    {"table", vexo_open_table},
    {"io", vexo_luaopen_io},
    {"os", vexo_luaopen_os},
    {"string", vexo_open_string},
    {"math", vexo_open_math},
    {"utf8", vexo_open_utf8},
    {"debug", vexo_open_debug},
    {"bit32", vexo_open_bit32},
    {"rtos", luaopen_rtos},
    {"log", luaopen_log},
    {"timer", luaopen_timer},
    {"uart", luaopen_uart},
    {"gpio", luaopen_gpio},
    {"i2c", luaopen_i2c},
    {"spi", luaopen_spi},
    {"adc", luaopen_adc},
    {"pwm", luaopen_pwm},
    {"wdt", luaopen_wdt},
    {"pm", luaopen_pm},
    {"mcu", luaopen_mcu},
    {"rtc", luaopen_rtc},
    {"pin", luaopen_pin},
    {"dac", luaopen_dac},
    {"keyboard", luaopen_keyboard},
    {"otp", luaopen_otp},
    {"camera", luaopen_camera},
    {"crypto", luaopen_crypto},
    {"json", luaopen_json},
    {"zbuff", luaopen_zbuff},
    {"pack", luaopen_pack},
    {"fatfs", luaopen_fatfs},
    {"libgnss", luaopen_libgnss},
    {"fs", luaopen_fs},
    {"sensor", luaopen_sensor},
    {"sfud", luaopen_sfud},
    {"sfd", luaopen_sfd},
    {"disp", luaopen_disp},
    {"u8g2", luaopen_u8g2},
    {"eink", luaopen_eink},
#if VX_HAVE_LVGL
    {"lvgl", luaopen_lvgl},
#else
    {"lvgl", open_not_built},
#endif
    {"lcd", luaopen_lcd},
    {"gtfont", luaopen_gtfont},
    {"fskv", luaopen_fskv},
    {"softkb", luaopen_softkb},
    {"w5500", luaopen_w5500},
    {"socket", luaopen_socket_adapter},
    {"mqtt", luaopen_mqtt},
    {"http", luaopen_http},
    {"websocket", luaopen_websocket},
    {"ftp", luaopen_ftp},
    {"fota", luaopen_fota},
    {"lora", luaopen_lora},
    {"fonts", luaopen_fonts},
    {"miniz", luaopen_miniz},
    {"iotauth", luaopen_iotauth},
    {"protobuf", luaopen_protobuf},
    {"rsa", luaopen_rsa},
    {"usbapp", luaopen_usbapp},
    {"audio", luaopen_audio},
    {"codec", luaopen_codec},
    {"ioqueue", luaopen_ioqueue},
    {"gmssl", luaopen_gmssl},
    {"bit64", luaopen_bit64},
    {"repl", luaopen_repl},
    {nullptr, nullptr},
};
// The extra one is the null row: 67 libraries make 68 elements. Adding or removing a row needs
// VEXO_LIB_COUNT changed with it. Both branches of the lvgl condition supply one row, so the count
// holds in either build.
static_assert(sizeof(vexo_loadedlibs) / sizeof(vexo_loadedlibs[0]) == VEXO_LIB_COUNT + 1);

} // extern "C"
