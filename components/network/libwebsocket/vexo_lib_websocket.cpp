// The websocket script library: client objects over the WebSocket client, and
// the message handler that turns the client's events into calls of the
// object's callback in the script task.
#include <stdio.h>
#include <string.h>

#include "rotable2.h"
#include "vexo_init.h"
#include "vexo_log.h"
#include "vexo_mem.h"
#include "vexo_msgbus.h"
#include "vexo_websocket_client.h"
#include "vexo_zbuff.h"

// Each script object is a userdata block holding the whole client record, which the functions here
// check, lock and pass to the WebSocket client. l_websocket_create also stores a registry
// reference, which keeps the object alive until the release message removes it. Events arrive as
// messages in l_websocket_callback, which looks the client up by serial number, drops what is
// stale and calls the script's callback. Calls that connect, send, close or change headers hold
// the client's lock.
#define VEXO_LOG_TAG "websocket"

namespace {

constexpr const char *kMeta = "WS*";
// Registry table of live clients by serial number, with weak values.
constexpr const char *kLive = "WS_LIVE";
// Limit for name and value together, counted before escaping lengthens the value.
constexpr size_t kHeaderPairMax = 256;

vexo_websocket_ctrl_t *prv_check(lua_State *L) {
    // Raises a Lua error for anything but a client object. A released client still passes;
    // functions that need the connection use prv_live instead.
    return static_cast<vexo_websocket_ctrl_t *>(luaL_checkudata(L, 1, kMeta));
}

vexo_websocket_ctrl_t *prv_live(lua_State *L) {
    vexo_websocket_ctrl_t *c = prv_check(L);
    return c->released || !c->netc ? nullptr : c;
}

bool prv_push_cb(lua_State *L, vexo_websocket_ctrl_t *c) {
    // 0 means that no callback is set. On true the function is left on the stack for the caller;
    // on false the stack is as it was before.
    if (!c->websocket_cb) return false;
    lua_rawgeti(L, LUA_REGISTRYINDEX, c->websocket_cb);
    if (lua_isfunction(L, -1)) return true;
    lua_pop(L, 1);
    return false;
}

// Calls cb(client, what).
void prv_call(lua_State *L, vexo_websocket_ctrl_t *c, int obj, const char *what) {
    if (!prv_push_cb(L, c)) return;
    // obj has to be an absolute index, since the function pushed above has already moved relative
    // ones.
    lua_pushvalue(L, obj);
    lua_pushstring(L, what);
    lua_call(L, 2, 0);
}

const char *prv_opt_lstring(lua_State *L, int idx, size_t *len) {
    *len = 0;
    // The type is tested first, because lua_tolstring would also accept a number and convert it in
    // place.
    return lua_type(L, idx) == LUA_TSTRING ? lua_tolstring(L, idx, len) : nullptr;
}

// A header name: visible characters but the separators a line needs.
bool prv_name_ok(const char *s, size_t n) {
    // An empty name passes this loop, so both callers rule it out themselves.
    for (size_t i = 0; i < n; i++) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c <= 0x20 || c >= 0x7F || c == ':') return false;
    }
    return true;
}

// Complete header lines: each ends in CR LF, holds a name and ":", and no CR
// or LF stands anywhere else (no line break inside a value, no empty line).
bool prv_lines_ok(const char *s, size_t n) {
    size_t start = 0;
    while (start < n) {
        const char *cr = static_cast<const char *>(memchr(s + start, '\r', n - start));
        const char *lf = static_cast<const char *>(memchr(s + start, '\n', n - start));
        // The first CR and the first LF from here on must be neighbours, which rejects a stray one
        // of either kind and a last line without an ending. In "A: 1\\r\\nB: 2\\r\\n" the CR
        // stands at 4, so the next line starts at 6 and the loop ends at 12.
        if (!cr || !lf || lf != cr + 1) return false;
        auto end = static_cast<size_t>(cr - s);
        const char *colon = static_cast<const char *>(memchr(s + start, ':', end - start));
        if (!colon || colon == s + start || !prv_name_ok(s + start, static_cast<size_t>(colon - s) - start))
            return false;
        start = end + 2;
    }
    return true;
}

// ---------------------------------------------------------------- functions

int l_websocket_create(lua_State *L) {
    lua_Integer adapter = luaL_optinteger(L, 1, network_get_last_register_adapter());
    if (adapter < 0 || adapter >= NW_ADAPTER_QTY) return 0;
    const char *url = luaL_checkstring(L, 2);
    vexo_websocket_connopts_t opts;
    memset(&opts, 0, sizeof opts);
    opts.url = url;
    lua_Integer ka = luaL_optinteger(L, 3, 0);
    // The field has 16 bits, so a value outside 1 to 65535 becomes 0 instead of being cut: 70000
    // gives 0, not 4464.
    opts.keepalive = static_cast<uint16_t>(ka > 0 && ka <= 65535 ? ka : 0);
    // TLS material as the other clients take it: a table, or the CA alone.
    if (lua_istable(L, 4)) {
        const struct {
            const char *key;
            const char **text;
            size_t *len;
        } certs[] = {{"server_cert", &opts.server_cert, &opts.server_cert_len},
                     {"client_cert", &opts.client_cert, &opts.client_cert_len},
                     {"client_key", &opts.client_key, &opts.client_key_len},
                     {"client_password", &opts.client_password, &opts.client_password_len}};
        for (const auto &e : certs) {
            lua_getfield(L, 4, e.key);
            *e.text = prv_opt_lstring(L, -1, e.len); // stays on the stack while used
        }
    } else if (lua_type(L, 4) == LUA_TSTRING) {
        opts.server_cert = lua_tolstring(L, 4, &opts.server_cert_len);
    }
    auto *c = static_cast<vexo_websocket_ctrl_t *>(lua_newuserdata(L, sizeof(vexo_websocket_ctrl_t)));
    if (!c) {
        VLOGE("out of memory when malloc websocket_ctrl");
        return 0;
    }
    int obj = lua_gettop(L);
    // Cleared before the metatable is attached, because from then on l_websocket_gc can run on
    // this block and reads its flags and references.
    memset(c, 0, sizeof *c);
    c->serial = vexo_client_new_serial();
    luaL_setmetatable(L, kMeta);
    int r = vexo_websocket_init(c, static_cast<int>(adapter));
    if (r != 0) {
        VLOGE("websocket init FAID ret %d", r);
        vexo_websocket_release_socket(c);
        return 0;
    }
    // On failure the client is released before it has a registry reference or an entry in the live
    // table, so neither needs undoing, and the collector takes the object later.
    if (vexo_websocket_set_connopts(c, &opts) != 0) {
        vexo_websocket_release_socket(c);
        return 0;
    }
    // This reference keeps the client alive while the script holds no variable for it; the live
    // table has weak values and would not.
    lua_pushvalue(L, obj);
    c->websocket_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    vexo_client_enter(L, kLive, c->serial, obj);
    lua_pushvalue(L, obj);
    return 1;
}

int l_websocket_on(lua_State *L) {
    vexo_websocket_ctrl_t *c = prv_check(L);
    // The old reference is dropped first, so replacing a callback does not leak it. Any second
    // argument that is not a function just removes the callback.
    if (c->websocket_cb) {
        luaL_unref(L, LUA_REGISTRYINDEX, c->websocket_cb);
        c->websocket_cb = 0;
    }
    if (lua_isfunction(L, 2)) {
        lua_pushvalue(L, 2);
        c->websocket_cb = luaL_ref(L, LUA_REGISTRYINDEX);
    }
    return 0;
}

int l_websocket_connect(lua_State *L) {
    vexo_websocket_ctrl_t *c = prv_live(L);
    if (!c) {
        lua_pushboolean(L, 0);
        return 1;
    }
    vexo_websocket_lock(c);
    if (c->linked) {
        // The connection in use ends with its own "disconnect" first.
        VLOGW("connect while %s, closing it first", c->websocket_state ? "connected" : "connecting");
        vexo_websocket_close_socket(c);
        // Without this, a pending reconnection could fire on top of the connection made below.
        vexo_stop_rtos_timer(c->reconnect_timer);
    }
    int r = vexo_websocket_connect(c);
    if (r != 0) {
        VLOGE("connect fail ret %d", r);
        // A failed start is closed again, so the client is not left half connected. A true result
        // only means that connecting has begun; the finished upgrade is reported as "conack".
        vexo_websocket_close_socket(c);
    }
    vexo_websocket_unlock(c);
    lua_pushboolean(L, r == 0);
    return 1;
}

int l_websocket_autoreconn(lua_State *L) {
    vexo_websocket_ctrl_t *c = prv_check(L);
    // A second argument that is not a boolean leaves the setting alone, while the delay is stored
    // on every call.
    if (lua_isboolean(L, 2)) c->reconnect = lua_toboolean(L, 2) ? 1 : 0;
    lua_Integer ms = luaL_optinteger(L, 3, 3000);
    c->reconnect_time = ms < 0 ? 0 : ms > 0x7FFFFFFF ? 0x7FFFFFFFu : static_cast<uint32_t>(ms);
    // The lower limit applies only with reconnection on: a delay of 200 becomes 1000 then, but
    // stays 200 when it is off. A negative delay has become 0 above.
    if (c->reconnect && c->reconnect_time < 1000) c->reconnect_time = 1000;
    return 0;
}

int l_websocket_send(lua_State *L) {
    vexo_websocket_ctrl_t *c = prv_check(L);
    // One unfragmented, masked text frame by default; WebSocket requires masking from clients. A
    // third argument of 1 turns it into a binary frame (opcode 2) below.
    vexo_websocket_pkg_t pkg = {1, 1, 0, 1, 0, nullptr};
    size_t len = 0;
    if (lua_type(L, 2) == LUA_TSTRING) {
        pkg.payload = lua_tolstring(L, 2, &len);
    } else if (vexo_zbuff_t *zb = vexo_zbuff_test(L, 2)) {
        pkg.payload = reinterpret_cast<const char *>(zb->addr);
        len = zb->used;
    } else {
        vexo_log_log(VEXO_LOG_DEBUG, VEXO_LOG_TAG, "only support string or zbuff");
        return 0;
    }
    if (luaL_optinteger(L, 3, 0) == 1) pkg.OPT_CODE = 2;
    if (c->released || !c->netc || c->websocket_state != 1) {
        VLOGI("not ready yet");
        lua_pushboolean(L, 0);
        return 1;
    }
    // The largest payload taken is 65534 bytes, so the cast to the 16-bit plen loses nothing.
    if (len >= 65535) {
        VLOGE("pkg too large %d", static_cast<int>(len));
        lua_pushboolean(L, 0);
        return 1;
    }
    pkg.plen = static_cast<uint16_t>(len);
    vexo_websocket_lock(c);
    // The frame is counted before it is sent and taken off again if the send fails; the test for
    // more than 0 keeps the count from going negative.
    c->frame_wait++;
    int r = vexo_websocket_send_frame(c, &pkg);
    if (r <= 0 && c->frame_wait > 0) c->frame_wait--;
    vexo_websocket_unlock(c);
    lua_pushboolean(L, r > 0);
    return 1;
}

int l_websocket_close(lua_State *L) {
    vexo_websocket_ctrl_t *c = prv_live(L);
    if (!c) return 0;
    vexo_websocket_lock(c);
    vexo_websocket_close_socket(c);
    vexo_websocket_unlock(c);
    // With the callback gone, a "disconnect" or a frame still queued for this client no longer
    // reaches the script.
    if (c->websocket_cb) {
        luaL_unref(L, LUA_REGISTRYINDEX, c->websocket_cb);
        c->websocket_cb = 0;
    }
    vexo_websocket_release_socket(c);
    return 0;
}

int l_websocket_ready(lua_State *L) {
    vexo_websocket_ctrl_t *c = prv_check(L);
    lua_pushboolean(L, c->websocket_state == 1);
    return 1;
}

int l_websocket_headers(lua_State *L) {
    vexo_websocket_ctrl_t *c = prv_live(L);
    if (!c) return 0;
    if (lua_type(L, 2) == LUA_TSTRING) {
        size_t len = 0;
        const char *text = lua_tolstring(L, 2, &len);
        // At most 1023 bytes are taken, the same as a table can produce in the buffer below. Every
        // refusal in this function returns nothing and leaves the headers set before in place.
        if (len >= WEBSOCKET_HEADERS_MAX) {
            VLOGW("headers too large size %d", static_cast<int>(len));
            return 0;
        }
        if (!prv_lines_ok(text, len)) {
            VLOGW("bad header lines");
            return 0;
        }
        char *copy = nullptr;
        if (len) {
            copy = static_cast<char *>(vexo_heap_malloc(len + 1));
            if (!copy) return 0;
            // Lua keeps a zero byte after every string, so copying one byte more brings the
            // terminator along.
            memcpy(copy, text, len + 1);
        }
        vexo_websocket_lock(c);
        // The client owns the copy from here on; null, from an empty text, removes the headers.
        vexo_websocket_set_headers(c, copy);
        vexo_websocket_unlock(c);
        lua_pushboolean(L, 1);
        return 1;
    }
    if (!lua_istable(L, 2)) return 0;
    char buf[WEBSOCKET_HEADERS_MAX];
    size_t used = 0;
    lua_pushnil(L);
    while (lua_next(L, 2)) {
        size_t nl = 0, vl = 0;
        // A key must not be converted by lua_tolstring, since changing it in place would confuse
        // lua_next; hence only string keys are taken. A number is fine as a value.
        const char *name = lua_type(L, -2) == LUA_TSTRING ? lua_tolstring(L, -2, &nl) : nullptr;
        const char *value = lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER
                                ? lua_tolstring(L, -1, &vl)
                                : nullptr;
        if (!name || !value || !nl || !vl || nl + vl > kHeaderPairMax || !prv_name_ok(name, nl)) {
            VLOGW("bad header %s %s", name ? name : "?", value ? value : "?");
            lua_pop(L, 2);
            return 0;
        }
        if (used + nl + 1 >= sizeof buf) {
            VLOGW("bad header %s %s, too large", name, value);
            lua_pop(L, 2);
            return 0;
        }
        memcpy(buf + used, name, nl);
        used += nl;
        buf[used++] = ':';
        for (size_t i = 0; i < vl; i++) {
            auto ch = static_cast<unsigned char>(value[i]);
            // Control characters (CR and LF among them) never reach the
            // request as they are.
            bool escape =
                ch == ' ' || ch == '*' || ch == '-' || ch == '.' || ch == '_' || ch < 0x20 || ch == 0x7F;
            // The 2 keeps room for the CR LF that ends the line, which is why that is written
            // without a check of its own. The value has at least one byte, so this test runs for
            // every header.
            if (used + (escape ? 3 : 1) + 2 >= sizeof buf) {
                VLOGW("bad header %s %s, too large", name, value);
                lua_pop(L, 2);
                return 0;
            }
            if (escape) {
                // A space becomes %20 and a dot %2E, so "a b" is stored as "a%20b". The size of 4
                // covers three characters and a terminator, which the next write replaces.
                snprintf(buf + used, 4, "%%%02X", ch);
                used += 3;
            } else {
                buf[used++] = static_cast<char>(ch);
            }
        }
        buf[used++] = '\r';
        buf[used++] = '\n';
        // Only the value is popped; lua_next needs the key to find the next pair.
        lua_pop(L, 1);
    }
    char *copy = nullptr;
    // An empty table leaves the copy null, which removes the headers.
    if (used) {
        copy = static_cast<char *>(vexo_heap_malloc(used + 1));
        if (!copy) return 0;
        memcpy(copy, buf, used);
        copy[used] = 0;
    }
    vexo_websocket_lock(c);
    vexo_websocket_set_headers(c, copy);
    vexo_websocket_unlock(c);
    lua_pushboolean(L, 1);
    return 1;
}

int l_websocket_debug(lua_State *L) {
    vexo_websocket_ctrl_t *c = prv_live(L);
    if (c) c->netc->is_debug = lua_toboolean(L, 2) ? 1 : 0;
    return 0;
}

int l_websocket_gc(lua_State *L) {
    auto *c = static_cast<vexo_websocket_ctrl_t *>(luaL_testudata(L, 1, kMeta));
    if (!c) return 0;
    // A client closed by the script is already released and must not be released twice. The lock
    // is freed last, when nothing here needs it any more.
    if (!c->released) vexo_websocket_release_socket(c);
    if (c->websocket_cb) {
        luaL_unref(L, LUA_REGISTRYINDEX, c->websocket_cb);
        c->websocket_cb = 0;
    }
    vexo_client_lock_free(&c->lock);
    return 0;
}

const rotable_Reg_t reg_websocket[] = {
    {"create", ROREG_FUNC(l_websocket_create)},   {"on", ROREG_FUNC(l_websocket_on)},
    {"connect", ROREG_FUNC(l_websocket_connect)}, {"autoreconn", ROREG_FUNC(l_websocket_autoreconn)},
    {"send", ROREG_FUNC(l_websocket_send)},       {"close", ROREG_FUNC(l_websocket_close)},
    {"ready", ROREG_FUNC(l_websocket_ready)},     {"headers", ROREG_FUNC(l_websocket_headers)},
    {"debug", ROREG_FUNC(l_websocket_debug)},     {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" {

// In the script task: one event of the client named by ptr (its serial).
int l_websocket_callback(lua_State *L, void *ptr) {
    auto *msg = static_cast<rtos_msg_t *>(lua_touserdata(L, -1));
    int event = msg->arg1;
    // The frame belongs to this message, so it is fetched before the client is looked up and has
    // to be freed on every path, even when the client is gone.
    auto *m = event == WEBSOCKET_MSG_PUBLISH
                  ? static_cast<vexo_websocket_msg_t *>(network_param_ptr(static_cast<uint32_t>(msg->arg2)))
                  : nullptr;
    uint32_t serial = vexo_client_serial_of(ptr);
    auto *c = static_cast<vexo_websocket_ctrl_t *>(vexo_client_find(L, kLive, serial, kMeta));
    // A released client still has to get its release message, because that is what drops its
    // registry reference.
    if (!c || (c->released && event != WEBSOCKET_MSG_RELEASE)) {
        if (m) vexo_heap_free(m);
        return 0;
    }
    int obj = lua_gettop(L);
    switch (event) {
    case WEBSOCKET_MSG_RELEASE:
        // After this the client can no longer be found by its serial, and the object can be
        // collected once the script lets go of it.
        vexo_client_forget(L, kLive, serial);
        if (c->websocket_ref) {
            luaL_unref(L, LUA_REGISTRYINDEX, c->websocket_ref);
            c->websocket_ref = 0;
        }
        return 0;
    case WEBSOCKET_MSG_PUBLISH:
        if (!prv_push_cb(L, c)) {
            vexo_heap_free(m);
            return 0;
        }
        lua_pushvalue(L, obj);
        lua_pushliteral(L, "recv");
        // Lua makes its own copy of the payload, so the frame can be freed before the callback
        // runs. fin and opcode are passed on so that the script can join fragmented messages.
        lua_pushlstring(L, reinterpret_cast<const char *>(m->payload), m->plen);
        lua_pushinteger(L, m->fin);
        lua_pushinteger(L, m->opcode);
        vexo_heap_free(m); // before the call: the callback may raise
        lua_call(L, 5, 0);
        return 0;
    case WEBSOCKET_MSG_TIMER_PING:
        vexo_websocket_lock(c);
        vexo_websocket_ping(c);
        vexo_websocket_unlock(c);
        return 0;
    case WEBSOCKET_MSG_CONNACK:
        // Without a callback the function ends here, so WEBSOCKET_CONNACK is not published either.
        if (!prv_push_cb(L, c)) return 0;
        lua_pushvalue(L, obj);
        lua_pushliteral(L, "conack");
        lua_call(L, 2, 0);
        if (lua_getglobal(L, "sys_pub") == LUA_TFUNCTION) {
            lua_pushliteral(L, "WEBSOCKET_CONNACK");
            lua_pushvalue(L, obj);
            lua_call(L, 2, 0);
        } else {
            lua_pop(L, 1);
        }
        return 0;
    case WEBSOCKET_MSG_RECONNECT:
        vexo_websocket_lock(c);
        // The script may have connected by itself while this message was waiting, and that
        // connection must not be disturbed.
        if (!c->linked) vexo_websocket_reconnect(c);
        vexo_websocket_unlock(c);
        return 0;
    case WEBSOCKET_MSG_SENT:
        prv_call(L, c, obj, "sent");
        return 0;
    case WEBSOCKET_MSG_DISCONNECT:
        prv_call(L, c, obj, "disconnect");
        return 0;
    default:
        vexo_log_log(VEXO_LOG_DEBUG, VEXO_LOG_TAG, "l_websocket_callback error arg1:%d", event);
        return 0;
    }
}

int luaopen_websocket(lua_State *L) {
    // This is false if the metatable is already registered; its fields are then in place, and the
    // pop below balances the stack in both cases.
    if (luaL_newmetatable(L, kMeta)) {
        lua_pushcfunction(L, l_websocket_gc);
        lua_setfield(L, -2, "__gc");
        // Methods: the object indexed by a library name gives that function.
        rotable2_newidx(L, reg_websocket);
        lua_setfield(L, -2, "__index");
    }
    lua_pop(L, 1);
    vexo_newlib2(L, reg_websocket);
    return 1;
}

} // extern "C"
