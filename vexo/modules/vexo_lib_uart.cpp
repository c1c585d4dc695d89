// The uart library: the serial ports of the chip port for scripts. What a
// port reports in its interrupt reaches the script task as a message, whose
// handler calls the script's "receive" and "sent" callbacks.
#include <string.h>

#include "rotable2.h"
#include "vexo_fs.h"
#include "vexo_lib_io.h"
#include "vexo_mem.h"
#include "vexo_msgbus.h"
#include "vexo_uart.h"
#include "vexo_zbuff.h"

// Puts hardware ports, the virtual UART and one software UART behind the same script calls,
// choosing the driver by comparing the id with that of the software UART. Incoming messages end in
// the handlers at the bottom, which call a C receiver first, if one is set, and then the Lua
// callback. Both callback tables are indexed by prvEntry or by the software id. l_uart_on and
// vexo_uart_set_app_recv fill them and pass the current references to the port through
// vexo_setup_cb.
#define VEXO_LOG_TAG "uart"
#include "vexo_log.h"

namespace {

constexpr int kEntries = 10;
constexpr int kVirtualEntry = 9;
constexpr lua_Integer kDefaultBaud = 115200;
constexpr lua_Integer kDefaultBufSize = 1024;
constexpr lua_Integer kDefaultReadLength = 1024;
constexpr size_t kReadChunk = 128;
constexpr uint32_t kRs485DelayBitsUs = 12000000; // 12 bit times in us, over the baud rate

// Zero can mean none because luaL_ref gives positive references for functions, and the static
// table starts zeroed.
struct vexo_uart_cb_t {
    int received; // registry references, 0 = none
    int sent;
};

vexo_uart_cb_t uart_cbs[kEntries];
vexo_uart_recv_callback_t uart_app_recvs[kEntries];

// Every id from 32 up is the one virtual UART, so they share its entry.
int prvEntry(int id) {
    // Id 3 keeps entry 3 and id 40 shares entry 9, while 12 gives -1. Callers index with the
    // result unchecked, so they confirm that the port exists first.
    if (id >= VEXO_UART_VUART_0) return kVirtualEntry;
    return (id >= 0 && id < kEntries) ? id : -1;
}

// An id argument; one outside int range is no port.
int prvCheckId(lua_State *L, int arg) {
    lua_Integer v = luaL_checkinteger(L, arg);
    return (v < 0 || v > INT32_MAX) ? -1 : static_cast<int>(v);
}

bool prvSoft(int id) {
    // The sign test matters: a bad id argument is -1 and the software id is negative when there is
    // none, so a plain comparison could match the two.
    return id >= 0 && id == vexo_uart_soft_id();
}

// Ports and the software UART alike.
int prvRead(int id, void *buffer, size_t length) {
    // Besides reading, a null buffer with length 0 is how l_uart_rx and l_uart_rx_size ask for the
    // number of waiting bytes.
    return prvSoft(id) ? vexo_uart_soft_read(buffer, length) : vexo_uart_read(id, buffer, length);
}
int prvWrite(int id, const void *data, size_t length) {
    return prvSoft(id) ? vexo_uart_soft_write(data, length) : vexo_uart_write(id, data, length);
}

// Receive callbacks get the id and the count, sent callbacks the id alone. The call is
// unprotected, so an error in the script's function passes up through the handler.
void prvCall(lua_State *L, int ref, int id, int count, bool with_count) {
    if (ref == 0) return;
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    if (!lua_isfunction(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    lua_pushinteger(L, id);
    if (with_count) lua_pushinteger(L, count);
    lua_call(L, with_count ? 2 : 1, 0);
}

int l_uart_setup(lua_State *L) {
    vexo_uart_t cfg{};
    cfg.id = prvCheckId(L, 1);
    lua_Integer baud = luaL_optinteger(L, 2, kDefaultBaud);
    cfg.baud_rate = static_cast<int>(baud);
    // Out of the byte's range is as bad as 9 bits, not a wrapped 8.
    lua_Integer bits = luaL_optinteger(L, 3, 8);
    // A value of 264 would otherwise wrap to 8 and look valid.
    cfg.data_bits = static_cast<uint8_t>(bits >= 0 && bits <= UINT8_MAX ? bits : 0);
    // Read as a float because 0.5 and 1.5 are allowed; both are exact in binary, so comparing with
    // == works. Other values in byte range lose their fraction, and the rest become 2.
    lua_Number stop = luaL_optnumber(L, 4, 1);
    if (stop == 0.5)
        cfg.stop_bits = VEXO_UART_STOP_BIT0_5;
    else if (stop == 1.5)
        cfg.stop_bits = VEXO_UART_STOP_BIT1_5;
    else
        cfg.stop_bits = stop >= 0 && stop <= UINT8_MAX ? static_cast<uint8_t>(stop) : 2;
    cfg.parity = static_cast<uint8_t>(luaL_optinteger(L, 5, VEXO_UART_PARITY_NONE));
    cfg.bit_order = static_cast<uint8_t>(luaL_optinteger(L, 6, 0));
    cfg.bufsz = static_cast<size_t>(luaL_optinteger(L, 7, kDefaultBufSize));
    cfg.pin485 = static_cast<uint32_t>(luaL_optinteger(L, 8, VEXO_UART_NO_PIN));
    cfg.rx_level = static_cast<uint8_t>(luaL_optinteger(L, 9, 0));
    // The default RS485 delay follows the baud rate: 9600 gives 1250 us and 115200 gives 104. A
    // baud rate of zero or less skips the division, and argument 10 overrides the result.
    lua_Integer delay = baud > 0 ? kRs485DelayBitsUs / baud : 0;
    cfg.delay = static_cast<uint32_t>(luaL_optinteger(L, 10, delay));
    // The software UART is recognised only once l_uart_create_soft has made it. A negative id
    // returns -1 without reaching the port.
    if (prvSoft(cfg.id))
        lua_pushinteger(L, vexo_uart_soft_setup(&cfg));
    else
        lua_pushinteger(L, cfg.id >= 0 ? vexo_uart_setup(&cfg) : -1);
    return 1;
}

int l_uart_write(lua_State *L) {
    int id = prvCheckId(L, 1);
    const char *data;
    size_t len;
    if (vexo_zbuff_t *zb = vexo_zbuff_test(L, 2)) {
        data = reinterpret_cast<const char *>(zb->addr) + zb->used;
        len = zb->len > zb->used ? zb->len - zb->used : 0;
    } else {
        data = luaL_checklstring(L, 2, &len);
    }
    // The limit can only shorten the data. A negative one becomes 0 before the cast, which would
    // otherwise turn it into a huge length.
    if (lua_isinteger(L, 3)) {
        lua_Integer limit = lua_tointeger(L, 3);
        if (limit < 0) limit = 0;
        if (static_cast<size_t>(limit) < len) len = static_cast<size_t>(limit);
    }
    lua_pushinteger(L, prvWrite(id, data, len));
    return 1;
}

// The VFS descriptor of a file object or a bare descriptor at arg, else 0.
// Taken before reading: a closed file raises, and must not lose bytes.
int prvFileArg(lua_State *L, int arg) {
    // A bare integer is taken as the descriptor itself, and 0 makes l_uart_read return a string
    // instead of writing to a file.
    if (lua_isinteger(L, arg)) return static_cast<int>(lua_tointeger(L, arg));
    if (luaL_testudata(L, arg, VEXO_FILE_META)) return vexo_lfile_check(L, arg)->f;
    return 0;
}

int l_uart_read(lua_State *L) {
    int id = prvCheckId(L, 1);
    lua_Integer length = luaL_optinteger(L, 2, kDefaultReadLength);
    if (vexo_zbuff_t *zb = vexo_zbuff_test(L, 3)) {
        size_t room = zb->len > zb->used ? zb->len - zb->used : 0;
        // One read, appended at used and limited to the free space: with len 1024, used 1000 and a
        // length of 100, at most 24 bytes are taken.
        size_t want = length > 0 && static_cast<size_t>(length) < room ? static_cast<size_t>(length) : room;
        if (length <= 0) want = 0;
        int got = want ? prvRead(id, zb->addr + zb->used, want) : 0;
        zb->used += static_cast<uint32_t>(got);
        lua_pushinteger(L, got);
        return 1;
    }
    if (length <= 0) {
        lua_pushliteral(L, "");
        return 1;
    }
    int fd = prvFileArg(L, 3);
    auto want = static_cast<size_t>(length);
    // Requests of up to 128 bytes use the stack, larger ones the heap. Each exit after this point
    // therefore compares buf with small before freeing.
    char small[kReadChunk];
    char *buf = small;
    if (want > kReadChunk) {
        buf = static_cast<char *>(vexo_heap_malloc(want));
        if (!buf) {
            VLOGE("system is out of memory!!!");
            lua_pushliteral(L, "");
            return 1;
        }
    }
    size_t have = 0;
    // Reads on until the request is filled or the port has nothing more, so it returns what is
    // there without waiting for the rest.
    while (have < want) {
        int n = prvRead(id, buf + have, want - have);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
    }
    if (have == 0) {
        if (buf != small) vexo_heap_free(buf);
        lua_pushliteral(L, "");
        return 1;
    }
    // With a file the bytes go there, and the script gets its own third argument back instead of
    // the data.
    if (fd != 0) {
        vexo_fs_fwrite(buf, 1, have, fd);
        if (buf != small) vexo_heap_free(buf);
        lua_pushvalue(L, 3);
        return 1;
    }
    // The copy into the interpreter may raise: protected, so the heap buffer
    // is freed either way.
    struct Bytes {
        const char *data;
        size_t len;
    } bytes{buf, have};
    lua_pushcfunction(L, [](lua_State *Ls) {
        auto *b = static_cast<const Bytes *>(lua_touserdata(Ls, 1));
        lua_pushlstring(Ls, b->data, b->len);
        return 1;
    });
    lua_pushlightuserdata(L, &bytes);
    int rc = lua_pcall(L, 1, 1, 0);
    if (buf != small) vexo_heap_free(buf);
    // The heap buffer is already freed at this point, since lua_error does not return.
    if (rc != LUA_OK) lua_error(L);
    return 1;
}

int l_uart_tx(lua_State *L) {
    int id = prvCheckId(L, 1);
    vexo_zbuff_t *zb = vexo_zbuff_test(L, 2);
    if (!zb) {
        lua_pushinteger(L, 0);
        return 1;
    }
    lua_Integer start = luaL_optinteger(L, 3, 0);
    // The default length is the filled part of the zbuff, and the start is not subtracted from it;
    // the room check below does the limiting. With len 100, start 90 and length 20, 10 bytes go
    // out.
    lua_Integer length = luaL_optinteger(L, 4, zb->used);
    if (start < 0 || start >= static_cast<lua_Integer>(zb->len)) {
        lua_pushinteger(L, 0);
        return 1;
    }
    lua_Integer room = static_cast<lua_Integer>(zb->len) - start;
    if (length > room) length = room;
    if (length < 0) length = 0;
    lua_pushinteger(L, prvWrite(id, zb->addr + start, static_cast<size_t>(length)));
    return 1;
}

int l_uart_rx(lua_State *L) {
    int id = prvCheckId(L, 1);
    vexo_zbuff_t *zb = vexo_zbuff_test(L, 2);
    if (!zb) {
        lua_pushinteger(L, 0);
        return 1;
    }
    auto waiting = static_cast<uint32_t>(prvRead(id, nullptr, 0));
    // The buffer grows by the full waiting count, not by the shortfall: with len 1000, used 990
    // and 50 waiting it becomes 1050, leaving room for 60.
    if (waiting > zb->len - zb->used) __zbuff_resize(zb, zb->len + waiting);
    // A buffer that could not grow takes what fits.
    uint32_t room = zb->len - zb->used;
    uint32_t want = waiting < room ? waiting : room;
    int got = want ? prvRead(id, zb->addr + zb->used, want) : 0;
    zb->used += static_cast<uint32_t>(got);
    lua_pushinteger(L, got);
    return 1;
}

int l_uart_rx_clear(lua_State *L) {
    int id = prvCheckId(L, 1);
    if (prvSoft(id))
        vexo_uart_soft_clear();
    else
        vexo_uart_clear_rx_cache(id);
    return 0;
}

int l_uart_rx_size(lua_State *L) {
    lua_pushinteger(L, prvRead(prvCheckId(L, 1), nullptr, 0));
    return 1;
}

int l_uart_wait485(lua_State *L) {
    int id = prvCheckId(L, 1);
    // A port that does not exist reports 0 without asking the driver to wait.
    lua_pushinteger(L, vexo_uart_exist(id) ? vexo_uart_wait_485_tx_done(id) : 0);
    return 1;
}

// An argument as an int; out of range it is `bad`, which the port refuses.
int prvInt(lua_State *L, int arg, lua_Integer def, int bad) {
    lua_Integer v = luaL_optinteger(L, arg, def);
    return v >= INT32_MIN && v <= INT32_MAX ? static_cast<int>(v) : bad;
}

int l_uart_create_soft(lua_State *L) {
    // For the first and third arguments an out-of-range value becomes 255, the same as an absent
    // one; for the second and fourth it becomes -1.
    int id = vexo_uart_soft_create(prvInt(L, 1, 255, 255), prvInt(L, 2, 255, -1), prvInt(L, 3, 255, 255),
                                   prvInt(L, 4, 255, -1), prvInt(L, 5, 0, 0), prvInt(L, 6, 0, 0));
    if (id < 0)
        lua_pushnil(L);
    else
        lua_pushinteger(L, id);
    return 1;
}

// Closing leaves the callbacks in uart_cbs, so they still apply when the same id is opened again.
// Unknown ids are ignored.
int l_uart_close(lua_State *L) {
    int id = prvCheckId(L, 1);
    if (prvSoft(id))
        vexo_uart_soft_close();
    else if (vexo_uart_exist(id))
        vexo_uart_close(id);
    return 0;
}

int l_uart_on(lua_State *L) {
    int id = prvCheckId(L, 1);
    // An unknown id returns a message string instead of raising an error, and it must be stopped
    // here because prvEntry may give -1 for it.
    if (!vexo_uart_exist(id) && !prvSoft(id)) {
        lua_pushliteral(L, "no such uart id");
        return 1;
    }
    vexo_uart_cb_t &cb = uart_cbs[prvEntry(id)];
    const char *event = luaL_checkstring(L, 2);
    int *slot = nullptr;
    if (strcmp(event, "receive") == 0 || strcmp(event, "recv") == 0)
        slot = &cb.received;
    else if (strcmp(event, "sent") == 0)
        slot = &cb.sent;
    if (slot) {
        // The old reference is dropped first so that the replaced function can be collected.
        // Passing something other than a function leaves the slot at 0, which removes the
        // callback.
        if (*slot) luaL_unref(L, LUA_REGISTRYINDEX, *slot);
        *slot = 0;
        if (lua_isfunction(L, 3)) {
            lua_pushvalue(L, 3);
            *slot = luaL_ref(L, LUA_REGISTRYINDEX);
        }
    }
    vexo_setup_cb(id, cb.received, cb.sent);
    return 0;
}

int l_uart_exist(lua_State *L) {
    lua_pushboolean(L, vexo_uart_exist(prvCheckId(L, 1)));
    return 1;
}

const rotable_Reg_t reg_uart[] = {
    {"write", ROREG_FUNC(l_uart_write)},
    {"read", ROREG_FUNC(l_uart_read)},
    {"wait485", ROREG_FUNC(l_uart_wait485)},
    {"tx", ROREG_FUNC(l_uart_tx)},
    {"rx", ROREG_FUNC(l_uart_rx)},
    {"rxClear", ROREG_FUNC(l_uart_rx_clear)},
    {"rxSize", ROREG_FUNC(l_uart_rx_size)},
    {"rx_size", ROREG_FUNC(l_uart_rx_size)},
    {"createSoft", ROREG_FUNC(l_uart_create_soft)},
    {"close", ROREG_FUNC(l_uart_close)},
    {"on", ROREG_FUNC(l_uart_on)},
    {"setup", ROREG_FUNC(l_uart_setup)},
    {"exist", ROREG_FUNC(l_uart_exist)},
    {"Odd", ROREG_INT(VEXO_UART_PARITY_ODD)},
    {"Even", ROREG_INT(VEXO_UART_PARITY_EVEN)},
    {"None", ROREG_INT(VEXO_UART_PARITY_NONE)},
    {"ODD", ROREG_INT(VEXO_UART_PARITY_ODD)},
    {"EVEN", ROREG_INT(VEXO_UART_PARITY_EVEN)},
    {"NONE", ROREG_INT(VEXO_UART_PARITY_NONE)},
    {"LSB", ROREG_INT(0)},
    {"MSB", ROREG_INT(1)},
    {"VUART_0", ROREG_INT(VEXO_UART_VUART_0)},
    {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" {

int l_uart_handler(lua_State *L, void *) {
    auto *msg = static_cast<rtos_msg_t *>(lua_touserdata(L, -1));
    if (!msg || !vexo_uart_exist(msg->arg1)) return 0;
    int id = msg->arg1, count = msg->arg2;
    int entry = prvEntry(id);
    // The count tells the two events apart: a nonzero one means data arrived, and zero means
    // sending has finished.
    if (count) {
        // The C receiver is given the table entry and the script the real id, so for id 32 they
        // see 9 and 32.
        if (uart_app_recvs[entry]) uart_app_recvs[entry](entry, static_cast<uint32_t>(count));
        prvCall(L, uart_cbs[entry].received, id, count, true);
    } else {
        prvCall(L, uart_cbs[entry].sent, id, 0, false);
    }
    return 0;
}

int l_uart_usb_inc_handler(lua_State *L, void *) {
    auto *msg = static_cast<rtos_msg_t *>(lua_touserdata(L, -1));
    if (!msg) return 0;
    // If the script side has no sys_pub function, the value just pushed is removed and the event
    // is dropped.
    if (lua_getglobal(L, "sys_pub") != LUA_TFUNCTION) {
        lua_pop(L, 1);
        return 0;
    }
    lua_pushliteral(L, "USB_UART_INC");
    lua_pushinteger(L, msg->arg1);
    lua_pushinteger(L, msg->arg2);
    lua_call(L, 3, 0);
    return 0;
}

int l_uart_soft_tx_handler(lua_State *L, void *) {
    auto *msg = static_cast<rtos_msg_t *>(lua_touserdata(L, -1));
    // A message may still be queued when the software UART is closed or replaced; comparing its id
    // with the current one drops it.
    if (!msg || !prvSoft(msg->arg1)) return 0;
    if (vexo_uart_soft_tx_done() == 1) prvCall(L, uart_cbs[msg->arg1].sent, msg->arg1, 0, false);
    return 0;
}

int l_uart_soft_rx_handler(lua_State *L, void *) {
    auto *msg = static_cast<rtos_msg_t *>(lua_touserdata(L, -1));
    int id = vexo_uart_soft_id();
    if (!msg || id < 0) return 0;
    // The driver turns the message's second value into the number of waiting bytes, and a negative
    // answer ends the event before either receiver is called.
    int waiting = vexo_uart_soft_rx_done(msg->arg2);
    if (waiting < 0) return 0;
    if (uart_app_recvs[id]) uart_app_recvs[id](id, static_cast<uint32_t>(waiting));
    prvCall(L, uart_cbs[id].received, id, waiting, true);
    return 0;
}

void vexo_uart_set_app_recv(int id, vexo_uart_recv_callback_t cb) {
    if (!vexo_uart_exist(id)) return;
    int entry = prvEntry(id);
    uart_app_recvs[entry] = cb;
    // The script's existing references are passed along again, so adding a C receiver does not
    // cancel callbacks set through l_uart_on.
    vexo_setup_cb(id, uart_cbs[entry].received, uart_cbs[entry].sent);
}

int luaopen_uart(lua_State *L) {
    vexo_newlib2(L, reg_uart);
    return 1;
}

} // extern "C"
