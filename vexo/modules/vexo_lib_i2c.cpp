// The i2c library: hardware bus 0 through the chip port and software buses
// bit-banged on two GPIOs, register access, a non-blocking transfer that
// reports by a published topic, two temperature and humidity sensors and a
// bus scan.
#include <stdio.h>
#include <string.h>

#include "rotable2.h"
#include "vexo_gpio.h"
#include "vexo_i2c.h"
#include "vexo_log.h"
#include "vexo_mem.h"
#include "vexo_msgbus.h"
#include "vexo_timer.h"
#include "vexo_zbuff.h"

// Script functions take their arguments from the Lua stack, and most of them accept either kind of
// bus at index 1: prvSend and prvRecv look there for a soft-bus userdata and otherwise read a
// hardware id. Soft transfers run through vexo_ei2c_send and vexo_ei2c_recv, which build start,
// byte, acknowledge and stop out of pin changes and delays and block until done. The xfer path
// works on hardware ids only: it parks its buffers in a heap job, the completion posts a message,
// and the script task releases the job and hands on the topic. The metatable registered in
// luaopen_i2c must exist before a soft bus is created.
#define VEXO_LOG_TAG "i2c"

namespace {

// Microseconds per delay step, not per clock. A written bit in prvByteOut takes five steps, so the
// default asks for 25 us of delay a bit.
constexpr uint16_t kDefaultUdelay = 5;
// Polls of SDA made 1 us apart, so a silent device costs about 3 ms before prvAck gives up.
constexpr int kAckChecks = 3000;
// Returned by the soft bus when an acknowledge is missing. Callers only test for zero, so it has
// to stay nonzero.
constexpr uint8_t kNoAck = 255;
constexpr uint16_t kXferTimeoutMs = 100;

// ---- software bus ----

void prvDelay(uint32_t us) {
    vexo_timer_us_delay(us);
}

void prvOut(uint8_t pin, int level) {
    vexo_gpio_mode(pin, VEXO_GPIO_OUTPUT, VEXO_GPIO_PULLUP, level);
}

// As an input with pull-up the line floats high unless the device pulls it low, which is how
// acknowledges and read bits become visible.
void prvRelease(uint8_t pin) {
    vexo_gpio_mode(pin, VEXO_GPIO_INPUT, VEXO_GPIO_PULLUP, 0);
}

// SDA falling while SCL is high is the start condition. SDA is raised before SCL, so after a send
// without stop, which leaves SCL low, the same sequence forms a repeated start. SCL must already
// be an output, as vexo_ei2c_init makes it.
void prvStart(const vexo_ei2c_t *b) {
    uint32_t d = b->udelay;
    prvOut(b->sda, 1);
    prvDelay(d);
    vexo_gpio_set(b->scl, 1);
    prvDelay(d);
    vexo_gpio_set(b->sda, 0);
    prvDelay(d);
    vexo_gpio_set(b->scl, 0);
    prvDelay(d);
}

// SDA rising while SCL is high is the stop condition, so SDA is first pulled low under a low
// clock. Both lines end high, the idle state.
void prvStop(const vexo_ei2c_t *b) {
    uint32_t d = b->udelay;
    prvOut(b->sda, 1);
    vexo_gpio_set(b->scl, 0);
    prvDelay(d);
    vexo_gpio_set(b->sda, 0);
    prvDelay(d);
    vexo_gpio_set(b->scl, 1);
    prvDelay(d);
    vexo_gpio_set(b->sda, 1);
    prvDelay(d);
}

// Sends the top bit first and changes SDA only while SCL is low, since a change under a high clock
// would read as a start or stop. It ends with SCL low, ready for prvAck.
void prvByteOut(const vexo_ei2c_t *b, uint8_t v) {
    uint32_t d = b->udelay;
    // SDA may still be an input from the previous prvAck, so it is made an output again, already
    // at the level of bit 7.
    prvOut(b->sda, v >> 7);
    for (int i = 7; i >= 0; i--) {
        vexo_gpio_set(b->scl, 0);
        prvDelay(2 * d);
        vexo_gpio_set(b->sda, (v >> i) & 1);
        prvDelay(d);
        vexo_gpio_set(b->scl, 1);
        prvDelay(d);
        vexo_gpio_set(b->scl, 0);
        prvDelay(d);
    }
}

// Hands SDA to the device for the ninth clock and waits for it to go low. On success SCL is low
// again and SDA is still an input; on failure the stop has already been sent, so callers just
// return.
bool prvAck(const vexo_ei2c_t *b) {
    uint32_t d = b->udelay;
    vexo_gpio_set(b->sda, 1);
    prvRelease(b->sda);
    prvDelay(d);
    vexo_gpio_set(b->scl, 1);
    prvDelay(3 * d);
    for (int i = 0; i < kAckChecks; i++) {
        if (!vexo_gpio_get(b->sda)) {
            vexo_gpio_set(b->scl, 0);
            return true;
        }
        prvDelay(1);
    }
    prvStop(b);
    return false;
}

// Shifts in eight bits, top bit first, sampling SDA while SCL is high. The caller must have
// released SDA beforehand and must answer with the acknowledge bit afterwards, as SCL is left low.
uint8_t prvByteIn(const vexo_ei2c_t *b) {
    uint32_t d = b->udelay;
    uint8_t v = 0;
    for (int i = 0; i < 8; i++) {
        vexo_gpio_set(b->scl, 0);
        prvDelay(d);
        vexo_gpio_set(b->scl, 1);
        prvDelay(d);
        v = static_cast<uint8_t>(v << 1 | (vexo_gpio_get(b->sda) & 1));
    }
    vexo_gpio_set(b->scl, 0);
    return v;
}

// ---- arguments ----

vexo_ei2c_t *prvSoft(lua_State *L, int idx) {
    return static_cast<vexo_ei2c_t *>(luaL_testudata(L, idx, VEXO_EI2C_META));
}

int prvId(lua_State *L, int idx) {
    return static_cast<int32_t>(luaL_checkinteger(L, idx));
}

int prvOptInt(lua_State *L, int idx, int def) {
    return static_cast<int32_t>(luaL_optinteger(L, idx, def));
}

// Bytes from an integer, a string, a table of integers or a zbuff (its
// used bytes); anything else gives none. Tables are copied to the heap.
struct Bytes {
    // Points into this object, the Lua string, the heap copy or the zbuff, so it is valid only
    // while that source lives. Copying is disabled because a copy would free heap twice and could
    // point at the other object's one.
    const uint8_t *data = nullptr;
    size_t len = 0;
    uint8_t one = 0;
    uint8_t *heap = nullptr;
    Bytes() = default;
    Bytes(const Bytes &) = delete;
    Bytes &operator=(const Bytes &) = delete;
    ~Bytes() {
        if (heap) vexo_heap_free(heap);
    }
};

// Leaves out empty (null, length 0) when the value has no usable type. Integers keep their low 8
// bits, so 0x1FF becomes 0xFF, and table entries that do not convert to an integer become 0.
void prvBytes(lua_State *L, int idx, Bytes &out, bool zbuff_ok) {
    if (lua_isinteger(L, idx)) {
        out.one = static_cast<uint8_t>(lua_tointeger(L, idx));
        out.data = &out.one;
        out.len = 1;
    } else if (lua_type(L, idx) == LUA_TSTRING) {
        out.data = reinterpret_cast<const uint8_t *>(lua_tolstring(L, idx, &out.len));
    } else if (lua_istable(L, idx)) {
        size_t n = lua_rawlen(L, idx);
        if (!n) return;
        out.heap = static_cast<uint8_t *>(vexo_heap_malloc(n));
        if (!out.heap) luaL_error(L, "no memory");
        for (size_t i = 0; i < n; i++) {
            lua_rawgeti(L, idx, static_cast<lua_Integer>(i + 1));
            out.heap[i] = static_cast<uint8_t>(lua_tointeger(L, -1));
            lua_pop(L, 1);
        }
        out.data = out.heap;
        out.len = n;
    } else if (zbuff_ok) {
        if (vexo_zbuff_t *z = vexo_zbuff_test(L, idx)) {
            out.data = z->addr;
            out.len = z->used;
        }
    }
}

// A heap buffer of len bytes that frees itself.
struct HeapBuf {
    uint8_t *p;
    // Zero bytes are allocated as one, so a null p means that memory ran out and never that the
    // length was zero.
    explicit HeapBuf(size_t len) : p(static_cast<uint8_t *>(vexo_heap_zalloc(len ? len : 1))) {}
    HeapBuf(const HeapBuf &) = delete;
    HeapBuf &operator=(const HeapBuf &) = delete;
    ~HeapBuf() {
        if (p) vexo_heap_free(p);
    }
};

// Write then read on either kind of bus: 0, or the failing step's code.
int prvSend(lua_State *L, int idx, int addr, const uint8_t *data, size_t len, uint8_t stop) {
    if (vexo_ei2c_t *soft = prvSoft(L, idx))
        return vexo_ei2c_send(soft, static_cast<uint8_t>(addr), data, len, stop);
    return vexo_i2c_send(prvId(L, idx), addr, const_cast<uint8_t *>(data), len);
}

int prvRecv(lua_State *L, int idx, int addr, uint8_t *buff, size_t len) {
    if (vexo_ei2c_t *soft = prvSoft(L, idx))
        return vexo_ei2c_recv(soft, static_cast<uint8_t>(addr), buff, len);
    return vexo_i2c_recv(prvId(L, idx), addr, buff, len);
}

// Reads len bytes from the bus at index 1 and pushes them, or "" on failure.
int prvPushRecv(lua_State *L, int addr, size_t len) {
    HeapBuf buf(len);
    if (!buf.p) return luaL_error(L, "no memory");
    int re = prvRecv(L, 1, addr, buf.p, len);
    if (re != 0) {
        VLOGD("i2c receive result %d", re);
        lua_pushliteral(L, "");
    } else {
        lua_pushlstring(L, reinterpret_cast<char *>(buf.p), len);
    }
    return 1;
}

// ---- library ----

int l_i2c_exist(lua_State *L) {
    lua_pushboolean(L, vexo_i2c_exist(prvId(L, 1)));
    return 1;
}

// Turns the driver's 0 for success into 1 for the script, and a failure into 0. A soft bus needs
// no setup and reports 1 at once.
int l_i2c_setup(lua_State *L) {
    if (prvSoft(L, 1)) {
        VLOGD("软件i2c不需要再执行i2c.setup");
        lua_pushinteger(L, 1);
        return 1;
    }
    int id = prvId(L, 1);
    int speed = prvOptInt(L, 2, VEXO_I2C_SLOW);
    int re = vexo_i2c_setup(id, speed);
    if (lua_toboolean(L, 3)) vexo_i2c_set_polling_mode(id, 1);
    lua_pushinteger(L, re == 0 ? 1 : 0);
    return 1;
}

int l_i2c_create_soft(lua_State *L) {
    int scl = static_cast<int32_t>(luaL_checkinteger(L, 1));
    int sda = static_cast<int32_t>(luaL_checkinteger(L, 2));
    int delay = prvOptInt(L, 3, kDefaultUdelay);
    auto *b = static_cast<vexo_ei2c_t *>(lua_newuserdata(L, sizeof(vexo_ei2c_t)));
    b->scl = static_cast<uint8_t>(scl);
    b->sda = static_cast<uint8_t>(sda);
    // At least one microsecond: a script's 0 or -3 becomes 1, so the clock phases do not collapse.
    b->udelay = static_cast<uint16_t>(delay < 1 ? 1 : delay);
    // This metatable is what prvSoft recognises; without it the userdata would be taken for a
    // hardware id and raise an argument error.
    luaL_setmetatable(L, VEXO_EI2C_META);
    vexo_ei2c_init(b);
    return 1;
}

int l_i2c_send(lua_State *L) {
    int addr = static_cast<int32_t>(luaL_checkinteger(L, 2));
    auto stop = static_cast<uint8_t>(prvOptInt(L, 4, 1));
    Bytes tx;
    prvBytes(L, 3, tx, false);
    lua_pushboolean(L, prvSend(L, 1, addr, tx.data, tx.len, stop) == 0);
    return 1;
}

int l_i2c_recv(lua_State *L) {
    int addr = static_cast<int32_t>(luaL_checkinteger(L, 2));
    int len = static_cast<int32_t>(luaL_checkinteger(L, 3));
    if (len <= 0) {
        lua_pushliteral(L, "");
        return 1;
    }
    return prvPushRecv(L, addr, static_cast<size_t>(len));
}

// Pushes a success flag and then the received string, or nil when the bytes went into a zbuff or
// nothing was to be read. The string is pushed whatever the flag says, so a script must check the
// flag first.
int l_i2c_transfer(lua_State *L) {
    int addr = static_cast<int32_t>(luaL_checkinteger(L, 2));
    Bytes tx;
    prvBytes(L, 3, tx, true);
    vexo_zbuff_t *rxz = vexo_zbuff_test(L, 4);
    size_t rx_len = 0;
    if (lua_isinteger(L, 5)) {
        auto n = static_cast<int32_t>(lua_tointeger(L, 5));
        if (n > 0) rx_len = static_cast<size_t>(n);
    }
    uint8_t *rx = nullptr;
    HeapBuf own(rxz ? 0 : rx_len);
    if (rx_len) {
        if (rxz) {
            // Room is counted from the cursor. With len 64, cursor 60 and 8 bytes to read, only 4
            // are left, so the buffer is resized to 72. The receive pointer is computed after
            // this, since a resize may move the storage.
            if (rxz->len - rxz->cursor < rx_len &&
                __zbuff_resize(rxz, static_cast<uint32_t>(rxz->len + rx_len)) != 0)
                return luaL_error(L, "no memory");
            rx = rxz->addr + rxz->cursor;
        } else {
            if (!own.p) return luaL_error(L, "no memory");
            rx = own.p;
        }
    }
    int re;
    if (vexo_ei2c_t *soft = prvSoft(L, 1)) {
        re = 0;
        // No stop after the write, so the read below opens with a repeated start and the device
        // sees one combined transaction. If the write fails, the read is skipped.
        if (tx.len) re = vexo_ei2c_send(soft, static_cast<uint8_t>(addr), tx.data, tx.len, 0);
        if (re == 0 && rx_len) re = vexo_ei2c_recv(soft, static_cast<uint8_t>(addr), rx, rx_len);
    } else {
        int id = prvId(L, 1);
        if (!rx_len)
            re = vexo_i2c_send(id, addr, const_cast<uint8_t *>(tx.data), tx.len);
        else if (tx.len)
            re = vexo_i2c_transfer(id, addr, const_cast<uint8_t *>(tx.data), tx.len, rx, rx_len);
        else // nothing to address: a plain read, not a write of the receive buffer
            re = vexo_i2c_recv(id, addr, rx, rx_len);
    }
    if (rxz && rx_len) rxz->cursor += static_cast<uint32_t>(rx_len);
    lua_pushboolean(L, re == 0);
    if (rx_len && !rxz)
        lua_pushlstring(L, reinterpret_cast<char *>(rx), rx_len);
    else
        lua_pushnil(L);
    return 2;
}

int l_i2c_write_reg(lua_State *L) {
    int addr = static_cast<int32_t>(luaL_checkinteger(L, 2));
    auto reg = static_cast<uint8_t>(luaL_checkinteger(L, 3));
    size_t len = 0;
    const char *data = luaL_checklstring(L, 4, &len);
    auto stop = static_cast<uint8_t>(prvOptInt(L, 5, 1));
    // Register and data must go out in one message, so they are joined here: 3 data bytes make a
    // 4-byte write with the register first.
    HeapBuf buf(len + 1);
    if (!buf.p) return luaL_error(L, "no memory");
    buf.p[0] = reg;
    memcpy(buf.p + 1, data, len);
    lua_pushboolean(L, prvSend(L, 1, addr, buf.p, len + 1, stop) == 0);
    return 1;
}

int l_i2c_read_reg(lua_State *L) {
    int addr = static_cast<int32_t>(luaL_checkinteger(L, 2));
    auto reg = static_cast<uint8_t>(luaL_checkinteger(L, 3));
    int len = static_cast<int32_t>(luaL_checkinteger(L, 4));
    auto stop = static_cast<uint8_t>(prvOptInt(L, 5, 0));
    // With stop left at its default of 0, a soft bus goes on to the read with a repeated start.
    // The register number is sent before len is looked at, so a length of 0 or less still selects
    // the register.
    int re = prvSend(L, 1, addr, &reg, 1, stop);
    if (re != 0) {
        VLOGD("i2c send result %d", re);
        lua_pushliteral(L, "");
        return 1;
    }
    if (len <= 0) {
        lua_pushliteral(L, "");
        return 1;
    }
    return prvPushRecv(L, addr, static_cast<size_t>(len));
}

int l_i2c_close(lua_State *L) {
    // A soft bus holds no driver resource; its userdata is left to Lua's garbage collector.
    if (!prvSoft(L, 1)) vexo_i2c_close(prvId(L, 1));
    return 0;
}

int l_i2c_read_dht12(lua_State *L) {
    int addr = prvOptInt(L, 2, 0x5C);
    uint8_t cmd = 0x00, d[5] = {};
    if (prvSend(L, 1, addr, &cmd, 1, 1) != 0) {
        VLOGD("DHT12 i2c bus write fail");
        lua_pushboolean(L, 0);
        return 1;
    }
    if (prvRecv(L, 1, addr, d, sizeof d) != 0) {
        lua_pushboolean(L, 0);
        return 1;
    }
    // Five zero bytes would pass the checksum below, since 0 equals 0, so they are turned away
    // first.
    if (!(d[0] | d[1] | d[2] | d[3] | d[4])) {
        VLOGD("DHT12 DATA emtry");
        lua_pushboolean(L, 0);
        return 1;
    }
    VLOGD("DHT12 DATA %02X%02X%02X%02X%02X", d[0], d[1], d[2], d[3], d[4]);
    // The fifth byte is the low 8 bits of the sum of the other four: 45, 3, 23, 6 needs 77. That
    // reading returns 453 and 236, humidity and temperature in tenths.
    if (static_cast<uint8_t>(d[0] + d[1] + d[2] + d[3]) != d[4]) {
        VLOGD("DATA12 DATA crc not ok");
        lua_pushboolean(L, 0);
        return 1;
    }
    int temp = d[2] < 128 ? d[3] + d[2] * 10 : d[3] - (d[2] - 128) * 10;
    lua_pushboolean(L, 1);
    lua_pushinteger(L, d[0] * 10 + d[1]);
    lua_pushinteger(L, temp);
    return 3;
}

int l_i2c_read_sht30(lua_State *L) {
    bool soft = prvSoft(L, 1) != nullptr;
    if (!soft && lua_isnoneornil(L, 1)) {
        // With no arguments at all, index 1 must exist before lua_replace can write the default
        // bus 0 into it.
        if (lua_gettop(L) < 1) lua_settop(L, 1);
        lua_pushinteger(L, 0);
        lua_replace(L, 1);
    }
    int addr = prvOptInt(L, 2, 0x44);
    const uint8_t cmd[2] = {0x2C, 0x06};
    uint8_t d[6] = {};
    // The command's failure shows as a failed read.
    prvSend(L, 1, addr, cmd, sizeof cmd, 1);
    // The soft bus waits longer because prvByteIn clocks on without checking whether the sensor is
    // holding SCL low.
    vexo_timer_mdelay(soft ? 13 : 1);
    if (prvRecv(L, 1, addr, d, sizeof d) != 0) {
        lua_pushboolean(L, 0);
        return 1;
    }
    if (!(d[0] | d[1] | d[2] | d[3] | d[4])) {
        VLOGD("SHT30 DATA emtry");
        lua_pushboolean(L, 0);
        return 1;
    }
    // Both results are in tenths, humidity pushed first, and the casts drop the fraction.
    // Temperature bytes 0x66 0x66 make 26214, which gives 700 - 450 = 250, or 25.0 degrees; a
    // humidity word of 32768 gives 500, or 50.0 percent.
    double t = d[0] * 256 + d[1], h = d[3] * 256 + d[4];
    lua_pushboolean(L, 1);
    lua_pushinteger(L, static_cast<lua_Integer>(h * 100 / 6553.5));
    lua_pushinteger(L, static_cast<lua_Integer>(t * 175 / 6553.5 - 450));
    return 3;
}

// A running non-blocking transfer: its topic and the buffers the controller
// works on, held (referenced and lent) until the completion reaches the
// script task, so a script that drops them early cannot free them under it.
struct XferJob {
    char *topic;
    vexo_zbuff_t *tx, *rx;
    int tx_ref, rx_ref;
};

// Must run in the script task, because it touches the Lua registry. Buffers that were not held
// have null pointers and LUA_NOREF, which luaL_unref ignores. The topic is not freed here, as it
// outlives the job in prvXferMsg.
void prvXferRelease(lua_State *L, XferJob *job) {
    if (job->tx) vexo_zbuff_return(job->tx);
    if (job->rx) vexo_zbuff_return(job->rx);
    luaL_unref(L, LUA_REGISTRYINDEX, job->tx_ref);
    luaL_unref(L, LUA_REGISTRYINDEX, job->rx_ref);
    vexo_heap_free(job);
}

int prvXferMsg(lua_State *L, void *ptr) {
    auto *job = static_cast<XferJob *>(ptr);
    // Taken out first because the release frees the job that holds the pointer.
    char *topic = job->topic;
    prvXferRelease(L, job);
    return vexo_irq_topic_cb_handler(L, topic);
}

// Interrupt context: only posts. A message the bus cannot take leaves the job
// held: its references can only be dropped in the script task.
int32_t prvXferDone(void *pdata, void *param) {
    // The driver's value travels as two 16-bit halves: 0x00020001 arrives as arg1 = 1 and arg2 =
    // 2.
    auto value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pdata));
    rtos_msg_t msg{prvXferMsg, param, static_cast<int>(value & 0xFFFF), static_cast<int>(value >> 16)};
    vexo_msgbus_put(&msg, 0);
    return 0;
}

// Lends the buffer and stores a registry reference to it, the two things prvXferRelease undoes.
// The caller keeps the returned reference in the job.
int prvHold(lua_State *L, int idx, vexo_zbuff_t *z) {
    if (!z) return LUA_NOREF;
    vexo_zbuff_lend(z);
    lua_pushvalue(L, idx);
    return luaL_ref(L, LUA_REGISTRYINDEX);
}

// Returns whether the transfer started; the outcome comes later through the topic. Without a
// receive zbuff or an integer length it is a plain write of the used bytes of tx.
int l_i2c_xfer(lua_State *L) {
    int id = prvId(L, 1);
    int addr = static_cast<int32_t>(luaL_checkinteger(L, 2));
    vexo_zbuff_t *tx = vexo_zbuff_test(L, 3);
    vexo_zbuff_t *rx = vexo_zbuff_test(L, 4);
    size_t topic_len = 0;
    const char *topic = luaL_checklstring(L, 6, &topic_len);
    auto timeout = static_cast<uint16_t>(prvOptInt(L, 7, kXferTimeoutMs));
    size_t tx_len = tx ? tx->used : 0;
    bool read = false;
    size_t rx_len = 0;
    if (rx && lua_isinteger(L, 5)) {
        auto n = static_cast<int32_t>(lua_tointeger(L, 5));
        // The controller can only land bytes inside the buffer's storage.
        if (n <= 0 || static_cast<uint32_t>(n) > rx->len) {
            lua_pushboolean(L, 0);
            return 1;
        }
        rx_len = static_cast<size_t>(n);
        // Received bytes land at the start of the buffer, and the cursor is set before the
        // transfer begins, so it says nothing about completion.
        rx->cursor = static_cast<uint32_t>(rx_len);
        read = true;
    }
    // Nothing to move: the driver would refuse it after publishing.
    if (!vexo_i2c_exist(id) || (!read && !tx_len)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    auto *job = static_cast<XferJob *>(vexo_heap_zalloc(sizeof(XferJob)));
    char *copy = static_cast<char *>(vexo_heap_malloc(topic_len + 1));
    if (!job || !copy) {
        if (job) vexo_heap_free(job);
        if (copy) vexo_heap_free(copy);
        return luaL_error(L, "no memory");
    }
    // The job may outlast the script's string, so it gets its own copy, including the terminating
    // zero that Lua keeps after every string.
    memcpy(copy, topic, topic_len + 1);
    job->topic = copy;
    job->tx = tx_len ? tx : nullptr;
    job->rx = read ? rx : nullptr;
    job->tx_ref = prvHold(L, 3, job->tx);
    job->rx_ref = prvHold(L, 4, job->rx);
    int re;
    if (read)
        re = vexo_i2c_no_block_transfer(id, addr, 1, tx_len ? tx->addr : nullptr, tx_len, rx->addr, rx_len,
                                        timeout, prvXferDone, job);
    else
        re = vexo_i2c_no_block_transfer(id, addr, 0, nullptr, 0, tx->addr, tx_len, timeout, prvXferDone, job);
    // Any other nonzero code also returns false but leaves the job to the completion; releasing it
    // here as well would free it twice.
    if (re == -1) { // busy: never started, no completion will come
        vexo_heap_free(copy);
        prvXferRelease(L, job);
    }
    lua_pushboolean(L, re == 0);
    return 1;
}

// Takes a hardware id only. The map goes to the debug log and the script gets no return value.
int l_i2c_scan(lua_State *L) {
    int id = prvOptInt(L, 1, 0);
    int speed = prvOptInt(L, 2, VEXO_I2C_SLOW);
    i2c_init(static_cast<uint8_t>(id), speed);
    i2c_scan();
    return 0;
}

const rotable_Reg_t reg_i2c[] = {
    {"exist", ROREG_FUNC(l_i2c_exist)},
    {"setup", ROREG_FUNC(l_i2c_setup)},
    {"createSoft", ROREG_FUNC(l_i2c_create_soft)},
    {"send", ROREG_FUNC(l_i2c_send)},
    {"recv", ROREG_FUNC(l_i2c_recv)},
    {"transfer", ROREG_FUNC(l_i2c_transfer)},
    {"writeReg", ROREG_FUNC(l_i2c_write_reg)},
    {"readReg", ROREG_FUNC(l_i2c_read_reg)},
    {"close", ROREG_FUNC(l_i2c_close)},
    {"readDHT12", ROREG_FUNC(l_i2c_read_dht12)},
    {"readSHT30", ROREG_FUNC(l_i2c_read_sht30)},
    {"xfer", ROREG_FUNC(l_i2c_xfer)},
    {"scan", ROREG_FUNC(l_i2c_scan)},
    {"SLOW", ROREG_INT(VEXO_I2C_SLOW)},
    {"FAST", ROREG_INT(VEXO_I2C_FAST)},
    {"PLUS", ROREG_INT(VEXO_I2C_PLUS)},
    {"HSMODE", ROREG_INT(VEXO_I2C_HSMODE)},
    {nullptr, ROREG_INT(0)},
};

// Bus used by i2c_probe and i2c_scan. i2c_init sets it, so call that first unless bus 0 is wanted
// and already set up.
uint8_t i2c_tools_id = 0;

} // namespace

extern "C" {

// Makes SCL an output, which the other soft-bus routines rely on when they only set its level, and
// ends with a stop so that both lines idle high.
void vexo_ei2c_init(const vexo_ei2c_t *b) {
    prvOut(b->scl, 1);
    prvOut(b->sda, 1);
    prvStop(b);
}

// Takes a 7-bit address and puts the write bit below it: 0x44 goes out as 0x88, and as 0x89 in
// vexo_ei2c_recv. With stop at 0 the bus stays claimed with SCL low, and the next call must begin
// with a start.
int vexo_ei2c_send(const vexo_ei2c_t *b, uint8_t addr, const uint8_t *data, size_t len, uint8_t stop) {
    prvStart(b);
    prvByteOut(b, static_cast<uint8_t>(addr << 1));
    if (!prvAck(b)) return kNoAck;
    for (size_t i = 0; i < len; i++) {
        prvByteOut(b, data[i]);
        if (!prvAck(b)) return kNoAck;
    }
    if (stop) prvStop(b);
    return 0;
}

int vexo_ei2c_recv(const vexo_ei2c_t *b, uint8_t addr, uint8_t *buff, size_t len) {
    uint32_t d = b->udelay;
    prvStart(b);
    prvByteOut(b, static_cast<uint8_t>(addr << 1 | 1));
    if (!prvAck(b)) return kNoAck;
    prvDelay(10 * d);
    for (size_t i = 0; i < len; i++) {
        prvRelease(b->sda);
        buff[i] = prvByteIn(b);
        // Each byte but the last is acknowledged by pulling SDA low for one clock. For len 3 that
        // happens after bytes 0 and 1; the last one gets SDA high from the code after the loop,
        // which tells the device to stop sending.
        if (i + 1 < len) {
            prvOut(b->sda, 0);
            prvDelay(d);
            vexo_gpio_set(b->scl, 1);
            prvDelay(d);
            // Clock low before letting go of SDA: released with SCL high it
            // would be a stop in the middle of the read.
            vexo_gpio_set(b->scl, 0);
        }
    }
    prvOut(b->sda, 1);
    prvDelay(d);
    vexo_gpio_set(b->scl, 1);
    prvDelay(d);
    vexo_gpio_set(b->scl, 0);
    prvStop(b);
    return 0;
}

int i2c_init(uint8_t id, int speed) {
    i2c_tools_id = id;
    return vexo_i2c_setup(id, speed);
}

// A probe is a real write of two zero bytes, so a device that answers also receives them.
int i2c_probe(uint8_t addr) {
    uint8_t zeros[2] = {0, 0};
    return vexo_i2c_send(i2c_tools_id, addr, zeros, sizeof zeros) == 0;
}

void i2c_scan(void) {
    // Each row takes 4 characters of label, 16 cells of 3 and a newline, 53 in all. Eight rows
    // need 424 plus the terminating zero, so pos stays inside the map; a wider cell or more rows
    // need this checked again.
    constexpr size_t kMapSize = 512;
    auto *map = static_cast<char *>(vexo_heap_zalloc(kMapSize));
    if (!map) return;
    size_t pos = 0;
    for (int row = 0; row < 8; row++) {
        pos += static_cast<size_t>(snprintf(map + pos, kMapSize - pos, "%d0: ", row));
        for (int col = 0; col < 16; col++) {
            // Row 3, column 12 is address 60, printed as 3C; the loops cover 0 to 127.
            int addr = row * 16 + col;
            if (i2c_probe(static_cast<uint8_t>(addr)))
                pos += static_cast<size_t>(snprintf(map + pos, kMapSize - pos, "%02X ", addr));
            else
                pos += static_cast<size_t>(snprintf(map + pos, kMapSize - pos, "-- "));
        }
        pos += static_cast<size_t>(snprintf(map + pos, kMapSize - pos, "\n"));
    }
    VLOGD("\nID  0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n%s", map);
    vexo_heap_free(map);
}

int luaopen_i2c(lua_State *L) {
    // Leaves a table on the stack whether it was just created or already there, so the pop is
    // right on a repeated open too.
    luaL_newmetatable(L, VEXO_EI2C_META);
    lua_pop(L, 1);
    vexo_newlib2(L, reg_i2c);
    return 1;
}

} // extern "C"
