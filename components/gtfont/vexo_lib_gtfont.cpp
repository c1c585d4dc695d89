// The gtfont script library: names the font chip's SPI device.
#include "rotable2.h"
#include "vexo_gtfont.h"

namespace {

int device_ref = LUA_NOREF;

// gtfont.init(device): the first device is kept for good (the registry
// holds it, so the glyph layer never reads through a collected object) and
// the chip is woken with one 0xFF.
int l_gtfont_init(lua_State *L) {
    auto *dev = static_cast<vexo_spi_device_t *>(luaL_checkudata(L, 1, VEXO_SPI_META_DEVICE));
    if (!gt_spi_dev) {
        gt_spi_dev = dev;
        lua_pushvalue(L, 1);
        device_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    }
    const char wake = static_cast<char>(0xFF);
    vexo_spi_device_send(gt_spi_dev, &wake, 1);
    lua_pushboolean(L, 1);
    return 1;
}

const rotable_Reg_t reg_gtfont[] = {
    {"init", ROREG_FUNC(l_gtfont_init)},
    {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" int luaopen_gtfont(lua_State *L) {
    vexo_newlib2(L, reg_gtfont);
    return 1;
}
