// The socket library: TCP and UDP connections, with TLS or DTLS, over any
// registered network adapter. Nothing blocks: each call starts an operation
// and its outcome arrives as a call of the socket's callback, a message to a
// named script task (sys_send) or a publication (sys_pub).
//
// A record's events reach the script task as messages that name the socket by
// a serial number, never by its address: a socket collected while messages
// are still queued is simply not found when they arrive.
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "rotable2.h"
#include "vexo_client_common.h"
#include "vexo_init.h"
#include "vexo_log.h"
#include "vexo_mem.h"
#include "vexo_msgbus.h"
#include "vexo_network_adapter.h"
#include "vexo_zbuff.h"

#define VEXO_LOG_TAG "socket"

// socket.sntp and socket.ntptm (components/network/libsntp).
extern "C" int l_sntp_get(lua_State *L);
extern "C" int l_sntp_tm(lua_State *L);

namespace {

constexpr const char *kMeta = "NWCTRL*";
// Registry table of live sockets, by serial number and by address; weak
// values, so it never keeps a socket alive.
constexpr const char *kLive = "NWCTRL_LIVE";
constexpr uint32_t kTcpTimeoutMs = 10000;
// Clears the top four bits of an event ID. The constants exported to scripts go through the same
// mask, so a script can compare the event it receives with them directly.
constexpr uint32_t kEventMask = 0x0FFFFFFFu;

// Lives in Lua userdata. A null netc marks a released socket. cb_ref and task_name are
// alternatives, and when neither is set the events are published.
struct vexo_socket_ctrl_t {
    network_ctrl_t *netc;
    int cb_ref;
    char *task_name;
    uint8_t adapter_index;
    uint32_t serial;
};

void prv_push_live(lua_State *L) {
    vexo_client_push_live(L, kLive);
}

// The socket at idx: the object itself or the address a callback was given.
vexo_socket_ctrl_t *l_get_ctrl(lua_State *L, int idx) {
    // A full userdata is checked against the metatable, so a foreign object gives null. A light
    // userdata is used only as a lookup key and is never followed, so the address of a collected
    // socket just finds nothing.
    if (lua_type(L, idx) == LUA_TUSERDATA) {
        return static_cast<vexo_socket_ctrl_t *>(luaL_testudata(L, idx, kMeta));
    }
    if (lua_type(L, idx) != LUA_TLIGHTUSERDATA) return nullptr;
    prv_push_live(L);
    lua_pushvalue(L, idx);
    lua_rawget(L, -2);
    auto *s = static_cast<vexo_socket_ctrl_t *>(luaL_testudata(L, -1, kMeta));
    lua_pop(L, 2);
    return s;
}

// A socket whose record is still there, or null.
network_ctrl_t *prv_netc(lua_State *L, vexo_socket_ctrl_t **out = nullptr) {
    vexo_socket_ctrl_t *s = l_get_ctrl(L, 1);
    if (out) *out = s;
    return s ? s->netc : nullptr;
}

// Turns an adapter result into two booleans, accepted and finished: 0 gives true, true; a positive
// result, still under way, gives true, false; a negative one gives false, false. In the second
// case the script waits for the event.
int prv_push_ok_done(lua_State *L, int r) {
    lua_pushboolean(L, r >= 0);
    lua_pushboolean(L, r == 0);
    return 2;
}

void prv_ipv4_text(uint32_t ip, char out[16]) {
    snprintf(out, 16, "%d.%d.%d.%d", static_cast<int>(ip & 0xFF), static_cast<int>((ip >> 8) & 0xFF),
             static_cast<int>((ip >> 16) & 0xFF), static_cast<int>(ip >> 24));
}

// Address argument: an integer IPv4 word, dotted text, or IPv6 text.
bool prv_arg_ip(lua_State *L, int idx, vexo_ip_addr_t *ip) {
    // Marking the address invalid first means that an argument of the wrong type, or text that
    // doesn't parse, can't leave an old or random address behind. An integer is taken as it
    // stands, with the first part of the dotted form in its lowest byte.
    network_set_ip_invaild(ip);
    if (lua_isinteger(L, idx)) {
        network_set_ip_ipv4(ip, static_cast<uint32_t>(lua_tointeger(L, idx)));
        return true;
    }
    if (lua_type(L, idx) != LUA_TSTRING) return false;
    size_t len = 0;
    const char *s = lua_tolstring(L, idx, &len);
    if (network_string_is_ipv4(s, static_cast<uint32_t>(len))) {
        network_set_ip_ipv4(ip, network_string_to_ipv4(s, static_cast<uint32_t>(len)));
    } else {
        network_string_to_ipv6(s, ip);
    }
    return network_ip_is_vaild(ip);
}

// Pushes the address as a binary string whose first byte tells the family, then the port. IPv4
// gives a 0 and 4 address bytes, 5 in all; IPv6 gives a 1 and 16 address bytes, 17 in all.
void prv_push_sender(lua_State *L, const vexo_ip_addr_t &ip, uint16_t port) {
    char buf[17];
    if (ip.is_ipv6 == 1) {
        buf[0] = 1;
        memcpy(buf + 1, ip.ipv6_u8_addr, 16);
        lua_pushlstring(L, buf, 17);
    } else {
        buf[0] = 0;
        memcpy(buf + 1, &ip.ipv4, 4);
        lua_pushlstring(L, buf, 5);
    }
    lua_pushinteger(L, port);
}

// ------------------------------------------------------------ event delivery

int l_socket_callback(lua_State *L, void *ptr) {
    // The message is on top of the stack on entry, so it is read before anything is pushed over
    // it.
    auto *msg = static_cast<rtos_msg_t *>(lua_touserdata(L, -1));
    int event = msg->arg1, param = msg->arg2;
    prv_push_live(L);
    // The ptr value is the serial number, used here as an integer key. The entry found stays on
    // the stack during the calls below, which keeps the socket from being collected while its own
    // callback runs.
    lua_rawgeti(L, -1, static_cast<lua_Integer>(reinterpret_cast<uintptr_t>(ptr)));
    auto *s = static_cast<vexo_socket_ctrl_t *>(luaL_testudata(L, -1, kMeta));
    // Events queued before a release still arrive afterwards. The object may still be in the table
    // then, but its netc is null, so they are dropped here.
    if (!s || !s->netc) return 0;
    if (s->cb_ref) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, s->cb_ref);
        if (!lua_isfunction(L, -1)) return 0;
        // The callback gets the socket's address, not the object. Passing that address back to a
        // library function works because l_get_ctrl looks it up in the live table.
        lua_pushlightuserdata(L, s);
        lua_pushinteger(L, event);
        lua_pushinteger(L, param);
        lua_call(L, 3, 0);
        return 0;
    }
    if (s->task_name) {
        if (lua_getglobal(L, "sys_send") != LUA_TFUNCTION) return 0;
        lua_pushstring(L, s->task_name);
        lua_pushinteger(L, event);
        lua_pushinteger(L, param);
        lua_call(L, 3, 0);
        return 0;
    }
    // With neither a function nor a task name, the event goes out under the topic kMeta. Adapter
    // index and socket number come first, so that a subscriber can tell the sockets apart.
    if (lua_getglobal(L, "sys_pub") != LUA_TFUNCTION) return 0;
    lua_pushstring(L, kMeta);
    lua_pushinteger(L, s->adapter_index);
    lua_pushinteger(L, s->netc->socket_id);
    lua_pushinteger(L, event);
    lua_pushinteger(L, param);
    lua_call(L, 5, 0);
    return 0;
}

// In the adapter's task: the result becomes a message for the script task.
int32_t vexo_lib_socket_callback(void *event, void *param) {
    auto *ev = static_cast<OS_EVENT *>(event);
    rtos_msg_t msg;
    msg.handler = l_socket_callback;
    // This is the serial number given to network_init_ctrl, passed on without being followed as a
    // pointer. No Lua state is touched here; that is left to l_socket_callback.
    msg.ptr = param;
    msg.arg1 = static_cast<int>(ev->ID & kEventMask);
    msg.arg2 = static_cast<int>(ev->Param1);
    vexo_msgbus_put(&msg, 0);
    return 0;
}

// ------------------------------------------------------------------ objects

vexo_socket_ctrl_t *prv_new_socket(lua_State *L, int adapter_index, int cb_idx) {
    network_ctrl_t *netc = network_alloc_ctrl(static_cast<uint8_t>(adapter_index));
    if (!netc) return nullptr;
    auto *s = static_cast<vexo_socket_ctrl_t *>(lua_newuserdata(L, sizeof(vexo_socket_ctrl_t)));
    // The fields are zeroed before the metatable is set, so the collector's __gc never meets
    // random pointers. Zero also means "no callback" in cb_ref, a value luaL_ref doesn't return.
    memset(s, 0, sizeof *s);
    s->netc = netc;
    s->adapter_index = static_cast<uint8_t>(adapter_index);
    s->serial = vexo_client_new_serial();
    luaL_setmetatable(L, kMeta);
    network_init_ctrl(netc, nullptr, vexo_lib_socket_callback,
                      reinterpret_cast<void *>(static_cast<uintptr_t>(s->serial)));
    if (lua_isfunction(L, cb_idx)) {
        lua_pushvalue(L, cb_idx);
        s->cb_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    } else if (lua_type(L, cb_idx) == LUA_TSTRING) {
        size_t len = 0;
        const char *name = lua_tolstring(L, cb_idx, &len);
        s->task_name = static_cast<char *>(vexo_heap_malloc(len + 1));
        // The name is copied because the Lua string may be collected after this call. The extra
        // byte is its terminator. If the allocation fails, task_name stays null and events are
        // published instead.
        if (s->task_name) memcpy(s->task_name, name, len + 1);
    }
    prv_push_live(L);
    lua_pushvalue(L, -2);
    // The socket is entered twice: under its serial number for l_socket_callback, and under its
    // address for l_get_ctrl.
    lua_rawseti(L, -2, s->serial);
    lua_pushlightuserdata(L, s);
    lua_pushvalue(L, -3);
    lua_rawset(L, -3);
    lua_pop(L, 1);
    return s;
}

// May run more than once on the same socket, typically from release and later from __gc. Each
// resource is cleared as it is given up, so a second run finds nothing to do. The connection is
// closed before its record is released.
void prv_release(lua_State *L, vexo_socket_ctrl_t *s) {
    if (s->netc) {
        network_force_close_socket(s->netc);
        network_release_ctrl(s->netc);
        s->netc = nullptr;
    }
    if (s->cb_ref) {
        luaL_unref(L, LUA_REGISTRYINDEX, s->cb_ref);
        s->cb_ref = 0;
    }
    if (s->task_name) {
        vexo_heap_free(s->task_name);
        s->task_name = nullptr;
    }
}

int prv_adapter_arg(lua_State *L, int idx) {
    return static_cast<int>(luaL_optinteger(L, idx, network_get_last_register_adapter()));
}

// ---------------------------------------------------------------- functions

int l_socket_create(lua_State *L) {
    int index = prv_adapter_arg(L, 1);
    // The range is checked before prv_new_socket narrows the index to eight bits; otherwise 256
    // would pass as adapter 0. On failure the script gets no value at all.
    if (index < 0 || index >= NW_ADAPTER_QTY || !prv_new_socket(L, index, 2)) {
        VLOGE("create fail");
        return 0;
    }
    return 1;
}

int l_socket_set_debug(lua_State *L) {
    network_ctrl_t *netc = prv_netc(L);
    if (netc) netc->is_debug = lua_toboolean(L, 2) ? 1 : 0;
    return 0;
}

const char *prv_opt_lstring(lua_State *L, int idx, size_t *len) {
    *len = 0;
    // Testing for a real string keeps lua_tolstring from converting a number argument in place.
    // Anything else counts as absent, with null and length 0.
    return lua_type(L, idx) == LUA_TSTRING ? lua_tolstring(L, idx, len) : nullptr;
}

int prv_config_fail(lua_State *L, const char *why) {
    VLOGE("config: %s", why);
    lua_pushboolean(L, 0);
    lua_pushstring(L, why);
    return 2;
}

int l_socket_config(lua_State *L) {
    network_ctrl_t *netc = prv_netc(L);
    if (!netc) return 0;
    auto local_port = static_cast<uint16_t>(luaL_optinteger(L, 2, 0));
    // Only a real boolean true switches UDP or TLS on. In Lua a 0 or a string is also true, but
    // here either one counts as false.
    bool is_udp = lua_isboolean(L, 3) && lua_toboolean(L, 3);
    bool is_tls = lua_isboolean(L, 4) && lua_toboolean(L, 4);
    auto keep_idle = static_cast<uint32_t>(luaL_optinteger(L, 5, 0));
    auto keep_interval = static_cast<uint8_t>(luaL_optinteger(L, 6, 0));
    auto keep_cnt = static_cast<uint8_t>(luaL_optinteger(L, 7, 0));
    size_t server_len, cert_len, key_len, pwd_len;
    const char *server = prv_opt_lstring(L, 8, &server_len);
    const char *cert = prv_opt_lstring(L, 9, &cert_len);
    const char *key = prv_opt_lstring(L, 10, &key_len);
    const char *pwd = prv_opt_lstring(L, 11, &pwd_len);
    // Keep-alive is on exactly when argument 5 isn't zero; the interval and count are passed along
    // in either case.
    network_set_base_mode(netc, is_udp ? 0 : 1, kTcpTimeoutMs, keep_idle != 0 ? 1 : 0, keep_idle,
                          keep_interval, keep_cnt);
    if (network_set_local_port(netc, local_port) != 0) return prv_config_fail(L, "local port in use");
    if (!is_tls) {
        // A socket may be configured again, so settings from an earlier TLS setup are dropped when
        // TLS isn't asked for.
        network_deinit_tls(netc);
        lua_pushboolean(L, 1);
        return 1;
    }
    // The server is verified exactly when a CA is given.
    network_init_tls(netc, !is_udp && server ? 2 : 0);
    // The string arguments change roles with the transport. For UDP, arguments 8 and 10 together
    // form the pre-shared key data. For TCP, argument 8 is the CA, and 9, 10 and 11 are the
    // client's certificate, key and optional password.
    if (is_udp) {
        if (server && key &&
            network_set_psk_info(netc, reinterpret_cast<const unsigned char *>(server), server_len,
                                 reinterpret_cast<const unsigned char *>(key), key_len) != 0)
            return prv_config_fail(L, "pre-shared key rejected");
    } else {
        // The + 1 counts the zero byte that Lua keeps behind every string, so the certificate is
        // handed over with its terminator. The pre-shared key above is raw data and is passed
        // without it.
        if (server && network_set_server_cert(netc, reinterpret_cast<const unsigned char *>(server),
                                              server_len + 1) != 0)
            return prv_config_fail(L, "server certificate rejected");
        if (cert && key &&
            network_set_client_cert(netc, reinterpret_cast<const unsigned char *>(cert), cert_len + 1,
                                    reinterpret_cast<const unsigned char *>(key), key_len + 1,
                                    reinterpret_cast<const unsigned char *>(pwd), pwd ? pwd_len : 0) != 0)
            return prv_config_fail(L, "client certificate or key rejected");
    }
    lua_pushboolean(L, 1);
    return 1;
}

int l_socket_linkup(lua_State *L) {
    network_ctrl_t *netc = prv_netc(L);
    if (!netc) return 0;
    return prv_push_ok_done(L, network_wait_link_up(netc, 0));
}

int l_socket_connect(lua_State *L) {
    network_ctrl_t *netc = prv_netc(L);
    if (!netc) return 0;
    auto port = static_cast<uint16_t>(luaL_optinteger(L, 3, 0));
    int r;
    // An integer is taken as an IPv4 word and passed as an address with no host name. Everything
    // else goes through as text, dotted addresses included; a value that can't be text raises a
    // Lua error.
    if (lua_isinteger(L, 2)) {
        vexo_ip_addr_t ip;
        network_set_ip_ipv4(&ip, static_cast<uint32_t>(lua_tointeger(L, 2)));
        char text[16];
        prv_ipv4_text(ip.ipv4, text);
        VLOGI("connect to %s,%d", text, port);
        r = network_connect(netc, nullptr, 0, &ip, port, 0);
    } else {
        size_t len = 0;
        const char *host = luaL_checklstring(L, 2, &len);
        VLOGI("connect to %s,%d", host, port);
        r = network_connect(netc, host, static_cast<uint32_t>(len), nullptr, port, 0);
    }
    return prv_push_ok_done(L, r);
}

int l_socket_listen(lua_State *L) {
    network_ctrl_t *netc = prv_netc(L);
    if (!netc) return 0;
    return prv_push_ok_done(L, network_listen(netc, 0));
}

int l_socket_accept(lua_State *L) {
    vexo_socket_ctrl_t *s;
    network_ctrl_t *netc = prv_netc(L, &s);
    if (!netc) return 0;
    // Without separate accept support, the connection is taken over by the listening socket
    // itself, so the script gets nil in place of a new object and goes on using the old one.
    if (!network_accept_enable(netc)) {
        lua_pushboolean(L, network_socket_accept(netc, nullptr) == 0);
        lua_pushnil(L);
        return 2;
    }
    vexo_socket_ctrl_t *n = prv_new_socket(L, s->adapter_index, 2);
    if (!n) {
        lua_pushboolean(L, 0);
        lua_pushnil(L);
        return 2;
    }
    if (network_socket_accept(netc, n->netc) != 0) {
        // The record is given back at once rather than whenever the collector runs; the later __gc
        // finds the fields already cleared.
        prv_release(L, n);
        lua_pop(L, 1);
        lua_pushboolean(L, 0);
        lua_pushnil(L);
        return 2;
    }
    lua_pushboolean(L, 1);
    // prv_new_socket left the object on the stack below the boolean. Swapping them returns true
    // first and the socket second.
    lua_insert(L, -2);
    return 2;
}

int l_socket_disconnect(lua_State *L) {
    network_ctrl_t *netc = prv_netc(L);
    if (!netc) return 0;
    return prv_push_ok_done(L, network_close(netc, 0));
}

int l_socket_close(lua_State *L) {
    network_ctrl_t *netc = prv_netc(L);
    // Unlike release, this keeps the record and the callback, so the object can still be used in
    // later calls.
    if (netc) network_force_close_socket(netc);
    return 0;
}

int l_socket_tx(lua_State *L) {
    network_ctrl_t *netc = prv_netc(L);
    if (!netc) return 0;
    const uint8_t *data;
    size_t len = 0;
    if (vexo_zbuff_t *zb = vexo_zbuff_test(L, 2)) {
        data = zb->addr;
        len = zb->used;
    } else {
        data = reinterpret_cast<const uint8_t *>(luaL_checklstring(L, 2, &len));
    }
    vexo_ip_addr_t ip;
    vexo_ip_addr_t *to = nullptr;
    // A destination is used only on a socket that isn't TCP, and only if argument 3 is a valid
    // address. Otherwise the pointer stays null.
    if (!netc->is_tcp && prv_arg_ip(L, 3, &ip)) to = &ip;
    auto port = static_cast<uint16_t>(luaL_optinteger(L, 4, 0));
    int flags = static_cast<int>(luaL_optinteger(L, 5, 0));
    uint32_t taken = 0;
    int r = network_tx(netc, data, static_cast<uint32_t>(len), flags, to, port, &taken, 0);
    lua_pushboolean(L, r >= 0);
    // The three results are accepted, not everything taken, and finished. If 600 of 1000 bytes are
    // taken, the second is true and the script must send the remaining 400 again later.
    lua_pushboolean(L, taken < len);
    lua_pushboolean(L, r == 0);
    return 3;
}

// The waiting count, limited by an integer argument below it.
uint32_t prv_limit(lua_State *L, int idx, uint32_t waiting, bool zero_is_none) {
    if (!lua_isinteger(L, idx)) return waiting;
    lua_Integer lim = lua_tointeger(L, idx);
    // With 1460 bytes waiting, a limit of 512 gives 512, while 2000 or -1 gives 1460. A limit of 0
    // means no limit only when zero_is_none is set. Comparing in 64 bits keeps large limits from
    // being cut down to small ones.
    if (lim < 0 || (zero_is_none && lim == 0) || static_cast<uint64_t>(lim) >= waiting) return waiting;
    VLOGI("待数据数据长度 %u 限制读取长度 %u", static_cast<unsigned>(waiting), static_cast<unsigned>(lim));
    return static_cast<uint32_t>(lim);
}

int l_socket_rx(lua_State *L) {
    network_ctrl_t *netc = prv_netc(L);
    if (!netc) return 0;
    uint32_t waiting = 0;
    // A read with no buffer only reports how many bytes are waiting. Without a zbuff argument,
    // that count is the script's result.
    if (network_rx(netc, nullptr, 0, 0, nullptr, nullptr, &waiting) != 0) {
        lua_pushboolean(L, 0);
        lua_pushinteger(L, 0);
        return 2;
    }
    vexo_zbuff_t *zb = vexo_zbuff_test(L, 2);
    if (!waiting || !zb) {
        lua_pushboolean(L, 1);
        lua_pushinteger(L, waiting);
        return 2;
    }
    uint32_t want = lua_gettop(L) > 3 ? prv_limit(L, 4, waiting, false) : waiting;
    // New data is appended behind used. With len 1024, used 1000 and 100 bytes wanted, only 24
    // fit, so the buffer must grow to 1100. If that fails, the read is cut to the 24 that fit.
    if (zb->len - zb->used < want && __zbuff_resize(zb, zb->used + want) != 0) {
        uint32_t room = zb->len - zb->used;
        if (room == 0) {
            vexo_log_log(VEXO_LOG_ERROR, VEXO_LOG_TAG,
                         "zbuff自动扩容失败, 且zbuff没有剩余空间,无法读取剩余数据");
            lua_pushboolean(L, 0);
            lua_pushinteger(L, 0);
            return 2;
        }
        vexo_log_log(VEXO_LOG_WARN, VEXO_LOG_TAG, "zbuff自动扩容失败, 减少接收到数据长度 %u -> %u",
                     static_cast<unsigned>(want), static_cast<unsigned>(room));
        want = room;
    }
    vexo_ip_addr_t ip;
    uint16_t port = 0;
    network_set_ip_invaild(&ip);
    uint32_t got = 0;
    if (network_rx(netc, zb->addr + zb->used, want, 0, &ip, &port, &got) != 0) {
        lua_pushboolean(L, 0);
        lua_pushinteger(L, 0);
        return 2;
    }
    lua_pushboolean(L, 1);
    lua_pushinteger(L, got);
    if (!got) return 2;
    // Counts what was really received, which may be less than was asked for. The address is taken
    // from zb again after the resize, since growing may have moved the memory.
    zb->used += got;
    if (netc->is_tcp) {
        lua_pushnil(L);
        lua_pushnil(L);
    } else {
        prv_push_sender(L, ip, port);
    }
    return 4;
}

int l_socket_read(lua_State *L) {
    network_ctrl_t *netc = prv_netc(L);
    if (!netc) return 0;
    uint32_t waiting = 0;
    if (network_rx(netc, nullptr, 0, 0, nullptr, nullptr, &waiting) != 0) {
        lua_pushboolean(L, 0);
        return 1;
    }
    if (!waiting) {
        lua_pushboolean(L, 1);
        lua_pushliteral(L, "");
        return 2;
    }
    // Here a limit of 0 reads everything, unlike in l_socket_rx. The result is never 0, since
    // waiting isn't, so the allocation below always has a size.
    uint32_t want = prv_limit(L, 2, waiting, true);
    auto *buf = static_cast<uint8_t *>(vexo_heap_malloc(want));
    if (!buf) {
        lua_pushboolean(L, 0);
        return 1;
    }
    vexo_ip_addr_t ip;
    uint16_t port = 0;
    network_set_ip_invaild(&ip);
    uint32_t got = 0;
    int r = network_rx(netc, buf, want, 0, &ip, &port, &got);
    if (r != 0) {
        vexo_heap_free(buf);
        lua_pushboolean(L, 0);
        return 1;
    }
    lua_pushboolean(L, 1);
    lua_pushlstring(L, reinterpret_cast<const char *>(buf), got);
    vexo_heap_free(buf);
    // A sender is returned only for a datagram that brought data; a TCP peer is already known from
    // the connection.
    if (!got || netc->is_tcp) return 2;
    prv_push_sender(L, ip, port);
    return 4;
}

int l_socket_wait(lua_State *L) {
    network_ctrl_t *netc = prv_netc(L);
    if (!netc) return 0;
    return prv_push_ok_done(L, network_wait_event(netc, nullptr, 0, nullptr));
}

int l_socket_state(lua_State *L) {
    network_ctrl_t *netc = prv_netc(L);
    if (!netc) return 0;
    lua_pushinteger(L, netc->state);
    lua_pushstring(L, network_ctrl_state_string(netc->state));
    return 2;
}

int l_socket_release(lua_State *L) {
    vexo_socket_ctrl_t *s = l_get_ctrl(L, 1);
    if (s) prv_release(L, s);
    return 0;
}

int l_socket_gc(lua_State *L) {
    auto *s = static_cast<vexo_socket_ctrl_t *>(luaL_testudata(L, 1, kMeta));
    if (s) prv_release(L, s);
    return 0;
}

int l_socket_set_dns(lua_State *L) {
    int index = prv_adapter_arg(L, 1);
    if (index < 0 || index >= NW_ADAPTER_QTY) {
        lua_pushboolean(L, 0);
        return 1;
    }
    lua_Integer n = luaL_optinteger(L, 2, 1);
    vexo_ip_addr_t ip;
    prv_arg_ip(L, 3, &ip);
    // Scripts count servers from 1, so 1 to 4 become slots 0 to 3. Other numbers change nothing,
    // and the result is still true.
    if (n >= 1 && n <= 4)
        network_set_dns_server(static_cast<uint8_t>(index), static_cast<uint8_t>(n - 1), &ip);
    lua_pushboolean(L, 1);
    return 1;
}

int l_socket_set_ssl_log(lua_State *L) {
    network_tls_set_debug_level(static_cast<int>(luaL_optinteger(L, 1, 1)));
    return 0;
}

int l_socket_local_ip(lua_State *L) {
    int index = prv_adapter_arg(L, 1);
    void *ud = nullptr;
    network_adapter_info *opt = network_adapter_fetch(index, &ud);
    if (!opt || !opt->get_local_ip_info) return 0;
    vexo_ip_addr_t ip, mask, gw;
    network_set_ip_invaild(&ip);
    // Only an IPv4 address is reported, as three strings: address, mask and gateway. In every
    // other case the script gets no values.
    if (opt->get_local_ip_info(&ip, &mask, &gw, ud) != 0 || ip.is_ipv6 != 0) return 0;
    char text[16];
    for (const vexo_ip_addr_t *a : {&ip, &mask, &gw}) {
        prv_ipv4_text(a->ipv4, text);
        lua_pushstring(L, text);
    }
    return 3;
}

int l_socket_remote_ip(lua_State *L) {
    network_ctrl_t *netc = prv_netc(L);
    if (!netc) return 0;
    int n = netc->dns_ip ? netc->dns_ip_nums : 0;
    // There are always four results, so each lookup entry keeps its position. An IPv6 entry or a
    // missing one becomes nil: an IPv4 entry followed by an IPv6 one gives a text and three nils.
    for (int i = 0; i < 4; i++) {
        if (i < n && netc->dns_ip[i].ip.is_ipv6 == 0) {
            char text[16];
            prv_ipv4_text(netc->dns_ip[i].ip.ipv4, text);
            lua_pushstring(L, text);
        } else {
            lua_pushnil(L);
        }
    }
    return 4;
}

int l_socket_adapter(lua_State *L) {
    lua_Integer index = luaL_optinteger(L, 1, -1);
    if (index >= 1 && index <= 9) {
        lua_pushboolean(L, network_check_ready(nullptr, static_cast<uint8_t>(index)));
        lua_pushinteger(L, index);
        return 2;
    }
    // Without an index from 1 to 9 the adapters are searched in rising order, so the lowest ready
    // one wins. If none is ready, the result is false and 9, and that 9 doesn't name a usable
    // adapter.
    for (uint8_t i = 1; i <= 9; i++) {
        if (network_check_ready(nullptr, i)) {
            lua_pushboolean(L, 1);
            lua_pushinteger(L, i);
            return 2;
        }
    }
    lua_pushboolean(L, 0);
    lua_pushinteger(L, 9);
    return 2;
}

const rotable_Reg_t reg_socket_adapter[] = {
    {"create", ROREG_FUNC(l_socket_create)},
    {"debug", ROREG_FUNC(l_socket_set_debug)},
    {"config", ROREG_FUNC(l_socket_config)},
    {"linkup", ROREG_FUNC(l_socket_linkup)},
    {"connect", ROREG_FUNC(l_socket_connect)},
    {"listen", ROREG_FUNC(l_socket_listen)},
    {"accept", ROREG_FUNC(l_socket_accept)},
    {"discon", ROREG_FUNC(l_socket_disconnect)},
    {"close", ROREG_FUNC(l_socket_close)},
    {"tx", ROREG_FUNC(l_socket_tx)},
    {"rx", ROREG_FUNC(l_socket_rx)},
    {"read", ROREG_FUNC(l_socket_read)},
    {"wait", ROREG_FUNC(l_socket_wait)},
    {"state", ROREG_FUNC(l_socket_state)},
    {"release", ROREG_FUNC(l_socket_release)},
    {"setDNS", ROREG_FUNC(l_socket_set_dns)},
    {"sslLog", ROREG_FUNC(l_socket_set_ssl_log)},
    {"localIP", ROREG_FUNC(l_socket_local_ip)},
    {"remoteIP", ROREG_FUNC(l_socket_remote_ip)},
    {"adapter", ROREG_FUNC(l_socket_adapter)},
    {"sntp", ROREG_FUNC(l_sntp_get)},
    {"ntptm", ROREG_FUNC(l_sntp_tm)},
    {"ETH0", ROREG_INT(NW_ADAPTER_INDEX_ETH0)},
    {"LWIP_GP", ROREG_INT(NW_ADAPTER_INDEX_LWIP_GPRS)},
    {"LWIP_STA", ROREG_INT(NW_ADAPTER_INDEX_LWIP_WIFI_STA)},
    {"LWIP_AP", ROREG_INT(NW_ADAPTER_INDEX_LWIP_WIFI_AP)},
    {"LWIP_ETH", ROREG_INT(NW_ADAPTER_INDEX_LWIP_ETH)},
    {"USB", ROREG_INT(NW_ADAPTER_INDEX_USB)},
    {"LINK", ROREG_INT(EV_NW_RESULT_LINK &kEventMask)},
    {"ON_LINE", ROREG_INT(EV_NW_RESULT_CONNECT &kEventMask)},
    {"TX_OK", ROREG_INT(EV_NW_RESULT_TX &kEventMask)},
    {"CLOSED", ROREG_INT(EV_NW_RESULT_CLOSE &kEventMask)},
    {"EVENT", ROREG_INT(EV_NW_RESULT_EVENT &kEventMask)},
    {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" int luaopen_socket_adapter(lua_State *L) {
    // The metatable is created only once per Lua state; on a repeated load the existing one is
    // pushed and left as it is. __gc must be in place before the first socket is made, because Lua
    // marks an object for finalization when its metatable is set.
    if (luaL_newmetatable(L, kMeta)) {
        lua_pushcfunction(L, l_socket_gc);
        lua_setfield(L, -2, "__gc");
    }
    lua_pop(L, 1);
    vexo_newlib2(L, reg_socket_adapter);
    return 1;
}
