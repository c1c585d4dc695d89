// The spi library: hardware buses by number, device objects ("SPI*") that
// carry their own chip select, speed and clock mode, software buses
// ("ESPI*") bit-banged on GPIOs, and xfer, which reports its end as a topic.
#include <string.h>

#include "rotable2.h"
#include "vexo_gpio.h"
#include "vexo_mem.h"
#include "vexo_msgbus.h"
#include "vexo_spi.h"
#include "vexo_zbuff.h"

// Gives Lua scripts SPI over three kinds of target: a hardware bus number, a device object and a
// software bus whose pins are toggled right here. Functions test their first argument for the
// object types they support and otherwise read it as a bus number. Send data is reduced to a
// pointer and a length, and received bytes pass through a heap buffer into a Lua string or, in
// recv, straight into the caller's zbuff. Those calls finish before they return, while xfer leaves
// an Xfer record with the port and a later message in the script task releases it.
#define VEXO_LOG_TAG "spi"
#include "vexo_log.h"

namespace {

constexpr lua_Integer kBusSpeed = 2000000;
constexpr lua_Integer kDeviceSpeed = 20000000;

// A borrowed view that owns nothing. From prvSendData it points into a Lua string or a zbuff, so
// it holds only while that argument stays on the stack and the zbuff keeps its storage.
struct Bytes {
    const char *data;
    size_t len;
};

// Pushes len bytes of a heap buffer as a string and frees it: protected, so
// the buffer goes back even when the interpreter has no memory.
void prvPushAndFree(lua_State *L, char *buf, size_t len) {
    // The view lives on this C stack frame and is passed by address as light userdata, which works
    // because lua_pcall returns before the frame ends.
    Bytes b{buf, len};
    lua_pushcfunction(L, [](lua_State *Ls) {
        auto *p = static_cast<const Bytes *>(lua_touserdata(Ls, 1));
        lua_pushlstring(Ls, p->data, p->len);
        return 1;
    });
    lua_pushlightuserdata(L, &b);
    int rc = lua_pcall(L, 1, 1, 0);
    vexo_heap_free(buf);
    // lua_error does not return, so the buffer has to be freed before the message left by
    // lua_pcall is raised again.
    if (rc != LUA_OK) lua_error(L);
}

// At least one byte, so a zero-length request still has a buffer to name.
char *prvAlloc(size_t len) {
    char *buf = static_cast<char *>(vexo_heap_malloc(len ? len : 1));
    if (!buf) VLOGW("out of memory when malloc spi buff %d", static_cast<int>(len));
    return buf;
}

// Send data: a string, or a zbuff from its cursor to its end.
Bytes prvSendData(lua_State *L, int arg) {
    if (vexo_zbuff_t *zb = vexo_zbuff_test(L, arg)) {
        // A cursor at or past the end gives length 0 instead of an unsigned wrap. With len 100 and
        // cursor 40, 60 bytes are sent starting at offset 40.
        size_t n = zb->len > zb->cursor ? zb->len - zb->cursor : 0;
        return {reinterpret_cast<const char *>(zb->addr) + zb->cursor, n};
    }
    Bytes b{};
    b.data = luaL_checklstring(L, arg, &b.len);
    return b;
}

// Limits a script's length to what exists. The sign is tested before the cast, since -1 as size_t
// would pass for a huge length; 300 wanted of 256 gives 256, and -5 gives 0.
size_t prvClamp(lua_Integer want, size_t have) {
    if (want <= 0) return 0;
    return static_cast<size_t>(want) < have ? static_cast<size_t>(want) : have;
}

// A bus number argument; one outside int range is no bus, not a wrapped one.
int prvId(lua_State *L, int arg) {
    lua_Integer v = luaL_checkinteger(L, arg);
    // Without the range test 4294967297 would narrow to 1 and address a real bus.
    return (v < 0 || v > INT32_MAX) ? -1 : static_cast<int>(v);
}

int prvInt(lua_State *L, int arg, lua_Integer def) {
    return static_cast<int>(luaL_optinteger(L, arg, def));
}

// Returns null for another type instead of raising, so a caller can go on to try a software bus or
// a number. prvCheckDevice raises a Lua error and serves the functions that accept nothing but a
// device.
vexo_spi_device_t *prvTestDevice(lua_State *L, int arg) {
    return static_cast<vexo_spi_device_t *>(luaL_testudata(L, arg, VEXO_SPI_META_DEVICE));
}
vexo_spi_device_t *prvCheckDevice(lua_State *L, int arg) {
    return static_cast<vexo_spi_device_t *>(luaL_checkudata(L, arg, VEXO_SPI_META_DEVICE));
}
vexo_espi_t *prvTestSoft(lua_State *L, int arg) {
    return static_cast<vexo_espi_t *>(luaL_testudata(L, arg, VEXO_SPI_META_SOFT));
}

// ---- software SPI: 8 bits, MSB first, master; no delay between edges ----

void prvSoftSelect(const vexo_espi_t *s, int level) {
    // Chip select is active low: callers pass LOW before the first bit and HIGH after the last
    // one. A bus without a select pin skips both.
    if (s->cs != VEXO_SPI_NO_CS) vexo_gpio_set(s->cs, level);
}

// One full pulse away from the idle level and back. With CPOL 0 the clock goes high then low, with
// CPOL 1 low then high, so each bit starts and ends at idle.
void prvSoftClock(const vexo_espi_t *s) {
    vexo_gpio_set(s->clk, s->CPOL ? VEXO_GPIO_LOW : VEXO_GPIO_HIGH);
    vexo_gpio_set(s->clk, s->CPOL ? VEXO_GPIO_HIGH : VEXO_GPIO_LOW);
}

// Each data bit is on MOSI before its clock pulse starts and stays there through both edges. 0xA5
// goes out as 1, 0, 1, 0, 0, 1, 0, 1.
void prvSoftSend(const vexo_espi_t *s, const uint8_t *data, size_t len) {
    for (size_t i = 0; i < len; i++)
        for (int bit = 7; bit >= 0; bit--) {
            vexo_gpio_set(s->mosi, (data[i] >> bit) & 1);
            prvSoftClock(s);
        }
}

// MOSI is held low throughout, so the other side sees zero bytes while it answers; afterwards it
// returns to high, the level l_spi_create_soft gave it.
void prvSoftRecv(const vexo_espi_t *s, uint8_t *data, size_t len) {
    vexo_gpio_set(s->mosi, VEXO_GPIO_LOW);
    for (size_t i = 0; i < len; i++) {
        uint8_t v = 0;
        for (int bit = 7; bit >= 0; bit--) {
            // MISO is sampled before the pulse, so the first bit must already be on the line when
            // the call begins. Bits shift in from the right: 1, 0, 1 makes 5 after three rounds.
            v = static_cast<uint8_t>((v << 1) | (vexo_gpio_get(s->miso) ? 1 : 0));
            prvSoftClock(s);
        }
        data[i] = v;
    }
    vexo_gpio_set(s->mosi, VEXO_GPIO_HIGH);
}

// Full duplex: for each bit MOSI is set and MISO sampled before one shared pulse, so tx and rx
// must both hold len bytes.
void prvSoftExchange(const vexo_espi_t *s, const uint8_t *tx, uint8_t *rx, size_t len) {
    for (size_t i = 0; i < len; i++) {
        uint8_t v = 0;
        for (int bit = 7; bit >= 0; bit--) {
            vexo_gpio_set(s->mosi, (tx[i] >> bit) & 1);
            v = static_cast<uint8_t>((v << 1) | (vexo_gpio_get(s->miso) ? 1 : 0));
            prvSoftClock(s);
        }
        rx[i] = v;
    }
    vexo_gpio_set(s->mosi, VEXO_GPIO_HIGH);
}

// The level travels in the irq field of the setup structure; the input pin passes 0 there.
void prvPinSetup(int pin, int mode, int pull, int level) {
    vexo_gpio_t g{};
    g.pin = pin;
    g.mode = mode;
    g.pull = pull;
    g.irq = level;
    vexo_gpio_setup(&g);
}

// ---- library ----

int l_spi_setup(lua_State *L) {
    // Only the bus number is required. The defaults of 1 for bit order, master and mode equal the
    // MSB, master and full constants in reg_spi, and the port's result goes back to the script
    // unchanged.
    vexo_spi_t c{};
    c.id = prvId(L, 1);
    c.cs = prvInt(L, 2, VEXO_SPI_NO_CS);
    c.CPHA = prvInt(L, 3, 0);
    c.CPOL = prvInt(L, 4, 0);
    c.dataw = prvInt(L, 5, 8);
    c.bandrate = prvInt(L, 6, kBusSpeed);
    c.bit_dict = prvInt(L, 7, 1);
    c.master = prvInt(L, 8, 1);
    c.mode = prvInt(L, 9, 1);
    lua_pushinteger(L, vexo_spi_setup(&c));
    return 1;
}

int l_spi_create_soft(lua_State *L) {
    // Every argument is read before the first pin is touched, so a missing MOSI, MISO or clock pin
    // raises an error with the GPIOs still as they were.
    vexo_espi_t s{};
    s.cs = static_cast<uint8_t>(luaL_optinteger(L, 1, VEXO_SPI_NO_CS));
    s.mosi = static_cast<uint8_t>(luaL_checkinteger(L, 2));
    s.miso = static_cast<uint8_t>(luaL_checkinteger(L, 3));
    s.clk = static_cast<int>(luaL_checkinteger(L, 4));
    s.CPHA = static_cast<uint8_t>(luaL_optinteger(L, 5, 0));
    s.CPOL = static_cast<uint8_t>(luaL_optinteger(L, 6, 0));
    s.dataw = static_cast<uint8_t>(luaL_optinteger(L, 7, 8));
    s.bit_dict = static_cast<uint8_t>(luaL_optinteger(L, 8, 1));
    s.master = static_cast<uint8_t>(luaL_optinteger(L, 9, 1));
    // Defaults to 0, half duplex, whereas l_spi_setup defaults to 1. l_spi_transfer reads this
    // field to choose between an exchange and a send followed by a receive.
    s.mode = static_cast<uint8_t>(luaL_optinteger(L, 10, 0));
    if (s.cs != VEXO_SPI_NO_CS) prvPinSetup(s.cs, VEXO_GPIO_OUTPUT, VEXO_GPIO_PULLUP, VEXO_GPIO_HIGH);
    prvPinSetup(s.mosi, VEXO_GPIO_OUTPUT, VEXO_GPIO_PULLUP, VEXO_GPIO_HIGH);
    prvPinSetup(s.miso, VEXO_GPIO_INPUT, VEXO_GPIO_PULL_NONE, 0);
    // The clock starts at its idle level for the chosen polarity, because prvSoftClock assumes the
    // line is idle when a pulse begins.
    if (s.CPOL)
        prvPinSetup(s.clk, VEXO_GPIO_OUTPUT, VEXO_GPIO_PULLUP, VEXO_GPIO_HIGH);
    else
        prvPinSetup(s.clk, VEXO_GPIO_OUTPUT, VEXO_GPIO_PULLDOWN, VEXO_GPIO_LOW);
    auto *u = static_cast<vexo_espi_t *>(lua_newuserdata(L, sizeof(vexo_espi_t)));
    *u = s;
    luaL_setmetatable(L, VEXO_SPI_META_SOFT);
    return 1;
}

// A device or a bus number is closed through the port. A software bus holds nothing but pin
// numbers and settings, so there is nothing to release, and its pins stay configured.
int l_spi_close(lua_State *L) {
    if (vexo_spi_device_t *d = prvTestDevice(L, 1))
        vexo_spi_device_close(d);
    else if (!prvTestSoft(L, 1))
        vexo_spi_close(prvId(L, 1));
    lua_pushinteger(L, 0);
    return 1;
}

// Takes a software bus or a bus number. A device object falls through to prvId and raises an error
// there; devices go through l_spi_device_transfer instead.
int l_spi_transfer(lua_State *L) {
    vexo_espi_t *soft = prvTestSoft(L, 1);
    int id = soft ? 0 : prvId(L, 1);
    Bytes data = prvSendData(L, 2);
    size_t send_len = prvClamp(luaL_optinteger(L, 3, static_cast<lua_Integer>(data.len)), data.len);
    lua_Integer want = luaL_optinteger(L, 4, 1);
    size_t recv_len = want > 0 ? static_cast<size_t>(want) : 0;
    // With nothing to send the result is an empty string, even when bytes were requested, and
    // neither the bus nor chip select is touched.
    if (send_len == 0) {
        lua_pushliteral(L, "");
        return 1;
    }
    char *buf = nullptr;
    if (recv_len) {
        buf = prvAlloc(recv_len);
        if (!buf) return 0;
    }
    if (soft) {
        prvSoftSelect(soft, VEXO_GPIO_LOW);
        auto *tx = reinterpret_cast<const uint8_t *>(data.data);
        auto *rx = reinterpret_cast<uint8_t *>(buf);
        // Bits go both ways at once only in full mode with equal lengths. Otherwise the send comes
        // first and the receive follows under the same chip select: 2 bytes out and 4 in take 48
        // clocks.
        if (soft->mode && recv_len == send_len) {
            prvSoftExchange(soft, tx, rx, send_len);
        } else {
            prvSoftSend(soft, tx, send_len);
            if (recv_len) prvSoftRecv(soft, rx, recv_len);
        }
        prvSoftSelect(soft, VEXO_GPIO_HIGH);
        if (!buf) {
            lua_pushliteral(L, "");
            return 1;
        }
        prvPushAndFree(L, buf, recv_len);
        return 1;
    }
    int r = vexo_spi_transfer(id, data.data, send_len, buf, recv_len);
    // A result below 1 counts as failure: the script gets no value, and the buffer, if there is
    // one, is freed here because prvPushAndFree is not reached.
    if (r < 1) {
        if (buf) vexo_heap_free(buf);
        return 0;
    }
    prvPushAndFree(L, buf, recv_len);
    return 1;
}

int l_spi_recv(lua_State *L) {
    vexo_spi_device_t *dev = prvTestDevice(L, 1);
    vexo_espi_t *soft = dev ? nullptr : prvTestSoft(L, 1);
    int id = (dev || soft) ? 0 : prvId(L, 1);
    lua_Integer len = luaL_optinteger(L, 2, 1);
    if (len <= 0) return 0;
    auto n = static_cast<size_t>(len);
    vexo_zbuff_t *zb = vexo_zbuff_test(L, 3);
    char *buf;
    if (zb) {
        size_t room = zb->len > zb->cursor ? zb->len - zb->cursor : 0;
        // The whole request must fit, with no partial read. With len 256 and cursor 250, asking
        // for 10 bytes finds room for 6 and returns nothing.
        if (n > room) {
            // The message has a third field: the cursor, where the data would land.
            VLOGW("zbuff放不下 %d %d %d", static_cast<int>(room), static_cast<int>(n),
                  static_cast<int>(zb->cursor));
            return 0;
        }
        buf = reinterpret_cast<char *>(zb->addr) + zb->cursor;
    } else {
        buf = prvAlloc(n);
        if (!buf) return 0;
    }
    int r;
    if (dev) {
        r = vexo_spi_device_recv(dev, buf, n);
    } else if (soft) {
        prvSoftSelect(soft, VEXO_GPIO_LOW);
        prvSoftRecv(soft, reinterpret_cast<uint8_t *>(buf), n);
        prvSoftSelect(soft, VEXO_GPIO_HIGH);
        r = static_cast<int>(n);
    } else {
        r = vexo_spi_recv(id, buf, n);
    }
    if (!dev && !soft && r <= 0) {
        // Only a buffer allocated in this call is freed; the storage of a zbuff belongs to its
        // object.
        if (!zb) vexo_heap_free(buf);
        return 0;
    }
    if (zb) {
        // The cursor moves past the new bytes, so repeated calls append to one another. The script
        // then gets the count instead of a string.
        zb->cursor += static_cast<uint32_t>(n);
        lua_pushinteger(L, len);
        return 1;
    }
    prvPushAndFree(L, buf, n);
    return 1;
}

int l_spi_send(lua_State *L) {
    vexo_espi_t *soft = prvTestSoft(L, 1);
    int id = soft ? 0 : prvId(L, 1);
    Bytes data = prvSendData(L, 2);
    size_t len = data.len;
    // Only an integer third argument limits the length. When it is absent, the whole string or the
    // rest of the zbuff is sent.
    if (lua_isinteger(L, 3)) len = prvClamp(lua_tointeger(L, 3), len);
    if (len == 0) {
        lua_pushinteger(L, 0);
        return 1;
    }
    if (soft) {
        prvSoftSelect(soft, VEXO_GPIO_LOW);
        prvSoftSend(soft, reinterpret_cast<const uint8_t *>(data.data), len);
        prvSoftSelect(soft, VEXO_GPIO_HIGH);
        lua_pushinteger(L, static_cast<lua_Integer>(len));
        return 1;
    }
    lua_pushinteger(L, vexo_spi_send(id, data.data, len));
    return 1;
}

int l_spi_device_setup(lua_State *L) {
    vexo_spi_device_t d{};
    int bus = prvId(L, 1);
    // A device on a bus this chip lacks could never move a byte.
    if (vexo_spi_get_hw_bus(bus) < 0) return 0;
    d.bus_id = static_cast<uint8_t>(bus);
    vexo_spi_t &c = d.spi_config;
    c.id = d.bus_id;
    c.cs = prvInt(L, 2, VEXO_SPI_NO_CS);
    c.CPHA = prvInt(L, 3, 0);
    c.CPOL = prvInt(L, 4, 0);
    c.dataw = prvInt(L, 5, 8);
    c.bandrate = prvInt(L, 6, kDeviceSpeed);
    c.bit_dict = prvInt(L, 7, 1);
    c.master = prvInt(L, 8, 1);
    c.mode = prvInt(L, 9, 1);
    // Runs on the local copy, and the userdata is filled from it afterwards, so the script's
    // object also holds whatever the setup wrote into the structure.
    vexo_spi_device_setup(&d);
    auto *u = static_cast<vexo_spi_device_t *>(lua_newuserdata(L, sizeof(vexo_spi_device_t)));
    *u = d;
    luaL_setmetatable(L, VEXO_SPI_META_DEVICE);
    return 1;
}

int l_spi_device_transfer(lua_State *L) {
    vexo_spi_device_t *d = prvCheckDevice(L, 1);
    Bytes data = prvSendData(L, 2);
    // An absent length sends one byte, not the whole data as in l_spi_transfer, so scripts must
    // pass the length for longer commands.
    size_t send_len = prvClamp(luaL_optinteger(L, 3, 1), data.len);
    lua_Integer want = luaL_optinteger(L, 4, 1);
    // This returns before the port is called, so a request for no received bytes sends nothing
    // either.
    if (want <= 0) {
        lua_pushliteral(L, "");
        return 1;
    }
    auto recv_len = static_cast<size_t>(want);
    char *buf = prvAlloc(recv_len);
    if (!buf) return 0;
    int r = vexo_spi_device_transfer(d, data.data, send_len, buf, recv_len);
    if (r < 1) {
        vexo_heap_free(buf);
        return 0;
    }
    // The string is as long as the port reports, capped at the buffer's size: a result of 3 for 8
    // requested bytes gives 3 characters.
    prvPushAndFree(L, buf, static_cast<size_t>(r) < recv_len ? static_cast<size_t>(r) : recv_len);
    return 1;
}

int l_spi_device_send(lua_State *L) {
    vexo_spi_device_t *d = prvCheckDevice(L, 1);
    if (lua_istable(L, 2)) {
        // The table is read by raw length and raw index, without metamethods, so no script code
        // can raise an error while buf is held. Entries keep their low 8 bits, 0x1FF becoming
        // 0xFF, and one that is not a number is sent as 0.
        auto n = static_cast<size_t>(lua_rawlen(L, 2));
        char *buf = prvAlloc(n);
        if (!buf) return 0;
        for (size_t i = 0; i < n; i++) {
            lua_rawgeti(L, 2, static_cast<lua_Integer>(i + 1));
            buf[i] = static_cast<char>(lua_tointeger(L, -1));
            lua_pop(L, 1);
        }
        int r = vexo_spi_device_send(d, buf, n);
        vexo_heap_free(buf);
        lua_pushinteger(L, r);
        return 1;
    }
    Bytes data = prvSendData(L, 2);
    lua_pushinteger(L, vexo_spi_device_send(d, data.data, data.len));
    return 1;
}

int l_spi_device_recv(lua_State *L) {
    vexo_spi_device_t *d = prvCheckDevice(L, 1);
    lua_Integer want = luaL_optinteger(L, 2, 1);
    if (want <= 0) return 0;
    auto n = static_cast<size_t>(want);
    char *buf = prvAlloc(n);
    if (!buf) return 0;
    int r = vexo_spi_device_recv(d, buf, n);
    if (r < 1) {
        vexo_heap_free(buf);
        return 0;
    }
    prvPushAndFree(L, buf, static_cast<size_t>(r) < n ? static_cast<size_t>(r) : n);
    return 1;
}

int l_spi_device_close(lua_State *L) {
    lua_pushboolean(L, vexo_spi_device_close(prvCheckDevice(L, 1)) == 0);
    return 1;
}

// Runs when Lua collects the object and only logs. Lua frees the structure itself, but the device
// is not closed, so that is left to an explicit close.
int l_spi_device_gc(lua_State *L) {
    auto *d = static_cast<vexo_spi_device_t *>(lua_touserdata(L, 1));
    VLOGI("spi_device对象正在被回收,相关内存将释放 %p , spi id=%d", static_cast<void *>(d),
          d ? d->bus_id : 0);
    return 0;
}

// Serves as __index, called with the object and the missing key. A known name yields the C
// function, which receives the object as argument 1 in a colon call; another key reads as nil.
int l_spi_device_index(lua_State *L) {
    const char *key = lua_tostring(L, 2);
    if (!key) return 0;
    static const luaL_Reg methods[] = {{"transfer", l_spi_device_transfer},
                                       {"send", l_spi_device_send},
                                       {"recv", l_spi_device_recv},
                                       {"close", l_spi_device_close}};
    for (const luaL_Reg &m : methods)
        if (strcmp(key, m.name) == 0) {
            lua_pushcfunction(L, m.func);
            return 1;
        }
    return 0;
}

// A running xfer: its buffers stay lent and referenced until the script task
// hears of the end, so a resize, free or collection cannot pull the storage
// from under the port.
struct Xfer {
    // A heap copy, because the script's own string may be collected before the transfer ends.
    char *topic;
    // Set only after a successful lend, so prvXferRelease returns exactly what was lent.
    vexo_zbuff_t *tx, *rx;
    int tx_ref, rx_ref; // registry references, LUA_NOREF for none
};

// Shared by the normal end and a failed start. LUA_NOREF is ignored by luaL_unref, so an absent
// buffer needs no test; the record and its topic stay with the caller.
void prvXferRelease(lua_State *L, Xfer *x) {
    if (x->tx) vexo_zbuff_return(x->tx);
    if (x->rx) vexo_zbuff_return(x->rx);
    luaL_unref(L, LUA_REGISTRYINDEX, x->tx_ref);
    luaL_unref(L, LUA_REGISTRYINDEX, x->rx_ref);
}

// In the script task: the buffers go back, then the topic is published.
int prvXferDoneMsg(lua_State *L, void *ptr) {
    auto *x = static_cast<Xfer *>(ptr);
    prvXferRelease(L, x);
    // The topic pointer is taken out before the record is freed, as it is still needed for
    // publishing.
    char *topic = x->topic;
    vexo_heap_free(x);
    return vexo_irq_topic_cb_handler(L, topic);
}

// In the port's interrupt: (port, code 0) to the script task.
int32_t prvXferDone(void *pData, void *pParam) {
    // The port number sits in the low 16 bits of pData. No Lua call is made here; the record's
    // address simply travels on as the message's pointer.
    auto port = static_cast<int>(reinterpret_cast<uintptr_t>(pData) & 0xFFFF);
    rtos_msg_t msg{prvXferDoneMsg, pParam, port, 0};
    // A lost message leaves the buffers lent: kept rather than freed in use.
    if (vexo_msgbus_put(&msg, 0) != 0) VLOGE("xfer done, message lost");
    return 0;
}

int prvRef(lua_State *L, int arg, const vexo_zbuff_t *zb) {
    if (!zb) return LUA_NOREF;
    lua_pushvalue(L, arg);
    return luaL_ref(L, LUA_REGISTRYINDEX);
}

int l_spi_xfer(lua_State *L) {
    vexo_spi_device_t *dev = prvTestDevice(L, 1);
    int id = dev ? dev->bus_id : prvId(L, 1);
    vexo_zbuff_t *tx = vexo_zbuff_test(L, 2);
    vexo_zbuff_t *rx = vexo_zbuff_test(L, 3);
    lua_Integer len = luaL_optinteger(L, 4, 0);
    const char *topic = luaL_checkstring(L, 5);
    if (len <= 0 || (!tx && !rx)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    // The port moves len bytes from the start of each buffer: never past one.
    auto n = static_cast<uint64_t>(len);
    // The comparison is made in 64 bits, so a huge length cannot be cut down to one that seems to
    // fit. The cursor plays no part: a 256-byte zbuff allows 256 at any cursor position.
    if ((tx && n > tx->len) || (rx && n > rx->len)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    size_t tlen = strlen(topic);
    auto *x = static_cast<Xfer *>(vexo_heap_malloc(sizeof(Xfer)));
    char *copy = static_cast<char *>(vexo_heap_malloc(tlen + 1));
    if (!x || !copy) {
        if (x) vexo_heap_free(x);
        if (copy) vexo_heap_free(copy);
        lua_pushboolean(L, 0);
        return 1;
    }
    memcpy(copy, topic, tlen + 1);
    *x = {copy, nullptr, nullptr, LUA_NOREF, LUA_NOREF};
    if (tx && vexo_zbuff_lend(tx) == 0) x->tx = tx;
    if (rx && vexo_zbuff_lend(rx) == 0) x->rx = rx;
    x->tx_ref = prvRef(L, 2, tx);
    x->rx_ref = prvRef(L, 3, rx);
    if (dev) {
        // The non-blocking call is given only a bus number, so the device's speed and clock mode
        // are applied and its chip select is pulled low beforehand.
        vexo_spi_device_config(dev);
        if (dev->spi_config.cs != VEXO_SPI_NO_CS) vexo_gpio_set(dev->spi_config.cs, VEXO_GPIO_LOW);
    }
    // In a receive-only transfer the current contents of rx are also what goes out. One of the two
    // buffers exists, as the check above ensures.
    uint8_t *out = tx ? tx->addr : rx->addr;
    int r = vexo_spi_no_block_transfer(id, out, rx ? rx->addr : nullptr, static_cast<size_t>(len),
                                       prvXferDone, x);
    // The transfer did not start, so everything taken above is given back here. After a successful
    // start the record belongs to the completion path, and prvXferDoneMsg frees it.
    if (r != 0) {
        prvXferRelease(L, x);
        vexo_heap_free(copy);
        vexo_heap_free(x);
        lua_pushboolean(L, 0);
        return 1;
    }
    lua_pushboolean(L, 1);
    return 1;
}

// Constants sit beside the functions in the same table, and the entry with a null name ends it.
// HSPI_0 is bus 5, right after SPI_4.
const rotable_Reg_t reg_spi[] = {
    {"setup", ROREG_FUNC(l_spi_setup)},
    {"createSoft", ROREG_FUNC(l_spi_create_soft)},
    {"close", ROREG_FUNC(l_spi_close)},
    {"transfer", ROREG_FUNC(l_spi_transfer)},
    {"recv", ROREG_FUNC(l_spi_recv)},
    {"send", ROREG_FUNC(l_spi_send)},
    {"deviceSetup", ROREG_FUNC(l_spi_device_setup)},
    {"deviceTransfer", ROREG_FUNC(l_spi_device_transfer)},
    {"deviceSend", ROREG_FUNC(l_spi_device_send)},
    {"xfer", ROREG_FUNC(l_spi_xfer)},
    {"MSB", ROREG_INT(1)},
    {"LSB", ROREG_INT(0)},
    {"master", ROREG_INT(1)},
    {"slave", ROREG_INT(0)},
    {"full", ROREG_INT(1)},
    {"half", ROREG_INT(0)},
    {"SPI_0", ROREG_INT(0)},
    {"SPI_1", ROREG_INT(1)},
    {"SPI_2", ROREG_INT(2)},
    {"SPI_3", ROREG_INT(3)},
    {"SPI_4", ROREG_INT(4)},
    {"HSPI_0", ROREG_INT(5)},
    {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" int luaopen_spi(lua_State *L) {
    luaL_newmetatable(L, VEXO_SPI_META_DEVICE);
    lua_pushcfunction(L, l_spi_device_index);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, l_spi_device_gc);
    lua_setfield(L, -2, "__gc");
    lua_pop(L, 1);
    // This metatable stays empty: it is only a type tag for prvTestSoft, so a software bus is
    // passed to the library functions and has no methods of its own.
    luaL_newmetatable(L, VEXO_SPI_META_SOFT);
    lua_pop(L, 1);
    vexo_newlib2(L, reg_spi);
    return 1;
}
