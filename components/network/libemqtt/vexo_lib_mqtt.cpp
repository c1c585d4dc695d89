// The mqtt script library: client objects over the MQTT client, and the
// message handler that turns the client's events into calls of the object's
// callback and sys_pub publications in the script task.
#include <stdio.h>
#include <string.h>

#include "rotable2.h"
#include "vexo_init.h"
#include "vexo_log.h"
#include "vexo_mem.h"
#include "vexo_msgbus.h"
#include "vexo_mqtt_client.h"
#include "vexo_zbuff.h"

// Each script object is a userdata that holds the whole client record, so the script's functions
// and the network task work on the same memory. Creation pins the object in the registry and
// enters it by serial number in a weak table. The message handler looks the serial up there, drops
// events of a released client and turns the others into pings, reconnections or calls of the
// script's callback. Releasing a client posts one last message, and handling it removes the pin so
// that the object can be collected.
#define VEXO_LOG_TAG "mqtt"

namespace {

constexpr const char *kMeta = "MQTTCTRL*";
// Registry table of live clients by serial number; weak values, so it never
// keeps a client alive (its mqtt_ref does, until it is released).
constexpr const char *kLive = "MQTTCTRL_LIVE";

// Raises a Lua error for any other type, so the result is never null. It also accepts a released
// client: the record lives as long as the userdata, which lets state queries and setters work
// after close.
vexo_mqtt_ctrl_t *prv_check(lua_State *L) {
    auto *c = static_cast<vexo_mqtt_ctrl_t *>(luaL_checkudata(L, 1, kMeta));
    return c;
}

// A client that still has its connection, or null.
vexo_mqtt_ctrl_t *prv_live(lua_State *L) {
    vexo_mqtt_ctrl_t *c = prv_check(L);
    return c->released || !c->netc ? nullptr : c;
}

// On true the function is left on the stack for the caller to call; on false the stack is as it
// was. Zero can mark "no callback" because luaL_ref does not hand out 0.
bool prv_push_cb(lua_State *L, vexo_mqtt_ctrl_t *c) {
    if (!c->mqtt_cb) return false;
    lua_rawgeti(L, LUA_REGISTRYINDEX, c->mqtt_cb);
    if (lua_isfunction(L, -1)) return true;
    lua_pop(L, 1);
    return false;
}

// Looks the global up at each event, so a sys_pub defined or replaced later by the script is the
// one used. The stack is unchanged on false.
bool prv_push_sys_pub(lua_State *L) {
    if (lua_getglobal(L, "sys_pub") == LUA_TFUNCTION) return true;
    lua_pop(L, 1);
    return false;
}

// Stack: ..., client object at obj.
void prv_event(lua_State *L, vexo_mqtt_ctrl_t *c, int obj, int event, int value, vexo_mqtt_msg_t *m) {
    switch (event) {
    case MQTT_MSG_TIMER_PING:
        vexo_mqtt_lock(c);
        // The message may have waited in the queue while the connection closed, so the state is
        // tested again under the lock before anything is sent.
        if (c->mqtt_state != MQTT_STATE_DISCONNECT) vexo_mqtt_ping(c);
        vexo_mqtt_unlock(c);
        return;
    case MQTT_MSG_RECONNECT:
        vexo_mqtt_lock(c);
        // If the script has connected by itself since the timer fired, the state is no longer
        // DISCONNECT and this late message must not start a second attempt.
        if (c->mqtt_state == MQTT_STATE_DISCONNECT) vexo_mqtt_reconnect(c);
        vexo_mqtt_unlock(c);
        return;
    case MQTT_MSG_CLOSE:
        if (c->mqtt_ref && prv_push_cb(L, c)) {
            lua_pushvalue(L, obj);
            lua_pushliteral(L, "close");
            lua_call(L, 2, 0);
        }
        return;
    case MQTT_MSG_CONACK:
        if (!prv_push_cb(L, c)) return;
        lua_pushvalue(L, obj);
        lua_pushliteral(L, "conack");
        lua_call(L, 2, 0);
        // The publication follows the callback and is made only when a callback is set, because
        // the missing callback has already returned above. MQTT_DISCONNECT below keeps the same
        // order.
        if (prv_push_sys_pub(L)) {
            lua_pushliteral(L, "MQTT_CONNACK");
            lua_pushvalue(L, obj);
            lua_call(L, 2, 0);
        }
        return;
    case MQTT_MSG_RECV: {
        // This task owns m from here on, so the path without a callback has to free it too.
        if (!prv_push_cb(L, c)) {
            vexo_heap_free(m);
            return;
        }
        lua_pushvalue(L, obj);
        lua_pushliteral(L, "recv");
        // Both strings are made by length, so zero bytes in a payload survive. The payload starts
        // right behind the topic: with a 5 byte topic and 3 byte payload, data[0..4] is the topic
        // and data[5..7] the payload.
        lua_pushlstring(L, reinterpret_cast<const char *>(m->data), m->topic_len);
        lua_pushlstring(L, reinterpret_cast<const char *>(m->data) + m->topic_len, m->payload_len);
        lua_createtable(L, 0, 3);
        // All three values come from the low four bits of the first packet byte. For 0x33 they are
        // 0011: DUP 0, QoS 1, retain 1.
        lua_pushinteger(L, MQTTParseMessageQos(&m->flags));
        lua_setfield(L, -2, "qos");
        lua_pushinteger(L, MQTTParseMessageRetain(&m->flags));
        lua_setfield(L, -2, "retain");
        lua_pushinteger(L, MQTTParseMessageDuplicate(&m->flags));
        lua_setfield(L, -2, "dup");
        vexo_heap_free(m); // before the call: the callback may raise
        lua_call(L, 5, 0);
        return;
    }
    case MQTT_MSG_SENT:
    case MQTT_MSG_PUBCOMP_DONE:
        // QoS 0 and QoS 1 arrive as SENT and QoS 2 as PUBCOMP_DONE, but the script sees "sent" for
        // all of them. The value is the packet id that publish returned, or 0 for QoS 0.
        if (!prv_push_cb(L, c)) return;
        lua_pushvalue(L, obj);
        lua_pushliteral(L, "sent");
        lua_pushinteger(L, value);
        lua_call(L, 3, 0);
        return;
    case MQTT_MSG_DISCONNECT_EV:
        if (!prv_push_cb(L, c)) return;
        lua_pushvalue(L, obj);
        lua_pushliteral(L, "disconnect");
        // The value is the broker's refusal code from CONNACK, -2 if the broker had sent
        // DISCONNECT, or -1 when no other reason was recorded.
        lua_pushnumber(L, value);
        lua_call(L, 3, 0);
        if (prv_push_sys_pub(L)) {
            lua_pushliteral(L, "MQTT_DISCONNECT");
            lua_pushvalue(L, obj);
            lua_pushnumber(L, value);
            lua_call(L, 3, 0);
        }
        return;
    default:
        vexo_log_log(VEXO_LOG_DEBUG, VEXO_LOG_TAG, "l_mqtt_callback error arg1:%d", event);
        return;
    }
}

// Takes true and false as well as a number; a missing argument gives 0, and another type that
// cannot be read as an integer raises an error.
uint8_t prv_opt_flag(lua_State *L, int idx) {
    if (lua_isboolean(L, idx)) return lua_toboolean(L, idx) ? 1 : 0;
    return static_cast<uint8_t>(luaL_optinteger(L, idx, 0));
}

const char *prv_opt_lstring(lua_State *L, int idx, size_t *len) {
    *len = 0;
    // The type is tested first because lua_tolstring would turn a number into a string in place.
    // Anything but a string gives null with length 0, which the options treat as "not given".
    return lua_type(L, idx) == LUA_TSTRING ? lua_tolstring(L, idx, len) : nullptr;
}

// ---------------------------------------------------------------- functions

int l_mqtt_create(lua_State *L) {
    int adapter = static_cast<int>(luaL_optinteger(L, 1, network_get_last_register_adapter()));
    if (adapter < 0 || adapter >= NW_ADAPTER_QTY) {
        VLOGE("尚无已注册的网络适配器");
        return 0;
    }
    auto *c = static_cast<vexo_mqtt_ctrl_t *>(lua_newuserdata(L, sizeof(vexo_mqtt_ctrl_t)));
    if (!c) {
        VLOGE("out of memory when malloc mqtt_ctrl");
        return 0;
    }
    // The index is kept because the certificate strings pushed further down bury the object.
    int obj = lua_gettop(L);
    // The record is cleared before the metatable is set: from then on an error raised by an
    // argument check leaves the object to __gc, which must find null pointers rather than random
    // memory.
    memset(c, 0, sizeof *c);
    c->serial = vexo_client_new_serial();
    luaL_setmetatable(L, kMeta);
    int r = vexo_mqtt_init(c, adapter);
    if (r != 0) {
        VLOGE("mqtt init FAID ret %d", r);
        vexo_mqtt_release_socket(c);
        return 0;
    }
    vexo_mqtt_connopts_t opts;
    memset(&opts, 0, sizeof opts);
    char ip_text[16];
    if (lua_isinteger(L, 2)) {
        auto ip = static_cast<uint32_t>(lua_tointeger(L, 2));
        // An integer host is kept as an address, which the connect step prefers to the host text.
        // The text is still written, lowest byte first; four groups of up to three digits, three
        // dots and the terminator fit the 16 bytes exactly.
        network_set_ip_ipv4(&c->ip_addr, ip);
        snprintf(ip_text, sizeof ip_text, "%u.%u.%u.%u", ip & 0xFF, (ip >> 8) & 0xFF, (ip >> 16) & 0xFF,
                 ip >> 24);
        opts.host = ip_text;
    } else {
        opts.host = luaL_checkstring(L, 2);
    }
    opts.port = static_cast<uint16_t>(luaL_checkinteger(L, 3));
    if (lua_isboolean(L, 4)) {
        opts.is_tls = lua_toboolean(L, 4) ? 1 : 0;
    } else if (lua_istable(L, 4)) {
        // Passing a table turns TLS on by itself, even an empty one. Only a numeric verify field
        // replaces the default of 2.
        opts.is_tls = 1;
        opts.verify = 2;
        if (lua_getfield(L, 4, "verify") == LUA_TNUMBER)
            opts.verify = static_cast<uint8_t>(lua_tointeger(L, -1));
        lua_pop(L, 1);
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
            // The strings stay on the stack while the options are used.
            *e.text = prv_opt_lstring(L, -1, e.len);
        }
    }
    if (lua_isboolean(L, 5)) opts.is_ipv6 = lua_toboolean(L, 5) ? 1 : 0;
    if (vexo_mqtt_set_connopts(c, &opts) != 0) {
        VLOGE("设置mqtt参数失败");
        // The object already has its metatable, so after this release __gc finds released set and
        // only frees what is left, the lock included.
        vexo_mqtt_release_socket(c);
        return 0;
    }
    // luaL_ref pops the copy it stores, hence the second push for the return value. The reference
    // keeps a client alive that the script no longer holds, so its events still reach the callback
    // until it is closed.
    lua_pushvalue(L, obj);
    c->mqtt_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    vexo_client_enter(L, kLive, c->serial, obj);
    lua_pushvalue(L, obj);
    return 1;
}

int l_mqtt_auth(lua_State *L) {
    vexo_mqtt_ctrl_t *c = prv_check(L);
    const char *id = luaL_optstring(L, 2, "");
    const char *user = luaL_optstring(L, 3, "");
    const char *pass = luaL_optstring(L, 4, "");
    vexo_mqtt_lock(c);
    mqtt_init(&c->broker, id);
    mqtt_init_auth(&c->broker, user, pass);
    // Only an explicit false asks the broker to keep the session; a missing argument or any other
    // value gives a clean one.
    c->broker.clean_session = lua_isboolean(L, 5) && !lua_toboolean(L, 5) ? 0 : 1;
    vexo_mqtt_unlock(c);
    return 0;
}

int l_mqtt_keepalive(lua_State *L) {
    vexo_mqtt_ctrl_t *c = prv_check(L);
    lua_Integer s = luaL_optinteger(L, 2, 240);
    // The range is 15 to 600 seconds, so 5 becomes 15 and 900 becomes 600. The connect step copies
    // the value into the codec's record and the ping timer takes it when the connection is up, so
    // a change does not alter a timer already running.
    if (s < 15) s = 15;
    if (s > 600) s = 600;
    c->keepalive = static_cast<uint32_t>(s);
    return 0;
}

int l_mqtt_on(lua_State *L) {
    vexo_mqtt_ctrl_t *c = prv_check(L);
    // The old reference is given back before a new one is taken, otherwise each call would leave a
    // function in the registry. Calling this with anything but a function just removes the
    // callback.
    if (c->mqtt_cb) {
        luaL_unref(L, LUA_REGISTRYINDEX, c->mqtt_cb);
        c->mqtt_cb = 0;
    }
    if (lua_isfunction(L, 2)) {
        lua_pushvalue(L, 2);
        c->mqtt_cb = luaL_ref(L, LUA_REGISTRYINDEX);
    }
    return 0;
}

int l_mqtt_connect(lua_State *L) {
    vexo_mqtt_ctrl_t *c = prv_live(L);
    if (!c) {
        lua_pushboolean(L, 0);
        return 1;
    }
    vexo_mqtt_lock(c);
    // Zero means only that the attempt has started; the result comes later as "conack" or
    // "disconnect". After a failure the close posts the disconnect event and starts the reconnect
    // timer if autoreconn is on.
    int r = vexo_mqtt_connect(c);
    if (r != 0) {
        VLOGE("socket connect ret=%d\n", r);
        vexo_mqtt_close_socket(c);
    }
    vexo_mqtt_unlock(c);
    lua_pushboolean(L, r == 0);
    return 1;
}

int l_mqtt_autoreconn(lua_State *L) {
    vexo_mqtt_ctrl_t *c = prv_check(L);
    if (lua_isboolean(L, 2)) c->reconnect = lua_toboolean(L, 2) ? 1 : 0;
    lua_Integer ms = luaL_optinteger(L, 3, 3000);
    c->reconnect_time = ms < 0 ? 0 : static_cast<uint32_t>(ms);
    // With reconnection on, the delay is at least one second, so 200 becomes 1000. That also keeps
    // it from being 0, which the close step reads as no reconnection.
    if (c->reconnect && c->reconnect_time < 1000) c->reconnect_time = 1000;
    return 0;
}

int l_mqtt_publish(lua_State *L) {
    vexo_mqtt_ctrl_t *c = prv_live(L);
    if (!c) return 0;
    const char *topic = luaL_checkstring(L, 2);
    const char *payload = "";
    size_t len = 0;
    if (lua_type(L, 3) == LUA_TSTRING) {
        payload = lua_tolstring(L, 3, &len);
    } else if (vexo_zbuff_t *zb = vexo_zbuff_test(L, 3)) {
        // Only the used bytes of the buffer are sent, not its whole capacity. A payload of another
        // type is logged and goes out empty.
        payload = reinterpret_cast<const char *>(zb->addr);
        len = zb->used;
    } else {
        vexo_log_log(VEXO_LOG_DEBUG, VEXO_LOG_TAG, "only support string or zbuff");
    }
    auto qos = static_cast<uint8_t>(luaL_optinteger(L, 4, 0));
    uint8_t retain = prv_opt_flag(L, 5);
    if (len > UINT32_MAX) return 0;
    uint16_t id = 0;
    // The arguments are read before the lock is taken, since a Lua error raised after it would
    // leave without unlocking.
    vexo_mqtt_lock(c);
    int r = mqtt_publish_with_qos(&c->broker, topic, payload, static_cast<uint32_t>(len), retain, qos, &id);
    // The broker does not acknowledge QoS 0, so the "sent" event is posted here with id 0. For QoS
    // 1 and 2 the network side posts it when PUBACK or PUBCOMP arrives.
    if (r == 1 && qos != 1 && qos != 2) {
        id = 0;
        l_vexo_mqtt_msg_cb(c, MQTT_MSG_SENT, 0);
    }
    vexo_mqtt_unlock(c);
    if (r != 1) return 0;
    lua_pushinteger(L, id);
    return 1;
}

int l_mqtt_subscribe(lua_State *L) {
    vexo_mqtt_ctrl_t *c = prv_live(L);
    if (!c) return 0;
    uint16_t id = 0;
    bool ok = true;
    vexo_mqtt_lock(c);
    if (lua_type(L, 2) == LUA_TSTRING) {
        auto qos = static_cast<uint8_t>(luaL_optinteger(L, 3, 0));
        ok = mqtt_subscribe(&c->broker, lua_tostring(L, 2), &id, qos) == 1;
    } else if (lua_istable(L, 2)) {
        lua_pushnil(L);
        while (lua_next(L, 2)) {
            // The key's type is tested before it is read as a string: converting a numeric key in
            // place would confuse lua_next. Each topic goes out in its own packet, and the id
            // returned is that of the last one, in no fixed order.
            if (lua_type(L, -2) == LUA_TSTRING) {
                auto qos = static_cast<uint8_t>(lua_isinteger(L, -1) ? lua_tointeger(L, -1) : 0);
                if (mqtt_subscribe(&c->broker, lua_tostring(L, -2), &id, qos) != 1) ok = false;
            }
            lua_pop(L, 1);
        }
    } else {
        vexo_mqtt_unlock(c);
        lua_pushinteger(L, 0);
        return 1;
    }
    vexo_mqtt_unlock(c);
    if (!ok) return 0;
    lua_pushinteger(L, id);
    return 1;
}

int l_mqtt_unsubscribe(lua_State *L) {
    vexo_mqtt_ctrl_t *c = prv_live(L);
    if (!c) return 0;
    uint16_t id = 0;
    vexo_mqtt_lock(c);
    if (lua_type(L, 2) == LUA_TSTRING) {
        int r = mqtt_unsubscribe(&c->broker, lua_tostring(L, 2), &id);
        vexo_mqtt_unlock(c);
        if (r != 1) return 0;
        lua_pushinteger(L, id);
        return 1;
    }
    if (lua_istable(L, 2)) {
        // Here the topics are the values of a list, while subscribe takes them as keys with the
        // QoS as value. The list form returns nothing.
        size_t n = lua_rawlen(L, 2);
        for (size_t i = 1; i <= n; i++) {
            if (lua_rawgeti(L, 2, static_cast<lua_Integer>(i)) == LUA_TSTRING)
                mqtt_unsubscribe(&c->broker, lua_tostring(L, -1), &id);
            lua_pop(L, 1);
        }
    }
    vexo_mqtt_unlock(c);
    return 0;
}

int l_mqtt_disconnect(lua_State *L) {
    vexo_mqtt_ctrl_t *c = prv_live(L);
    if (c) {
        vexo_mqtt_lock(c);
        // DISCONNECT must go out while the socket is still open. With autoreconn on, the close
        // below starts the reconnect timer as for a lost connection, so the client comes back
        // unless autoreconn is turned off first.
        if (c->mqtt_state != MQTT_STATE_DISCONNECT) mqtt_disconnect(&c->broker);
        vexo_mqtt_close_socket(c);
        vexo_mqtt_unlock(c);
    }
    lua_pushboolean(L, 1);
    return 1;
}

int l_mqtt_close(lua_State *L) {
    vexo_mqtt_ctrl_t *c = prv_live(L);
    if (!c) return 0;
    vexo_mqtt_lock(c);
    if (c->mqtt_state != MQTT_STATE_DISCONNECT) mqtt_disconnect(&c->broker);
    vexo_mqtt_close_socket(c);
    vexo_mqtt_unlock(c);
    // No callback is made from here on, whatever is still queued.
    if (c->mqtt_cb) {
        luaL_unref(L, LUA_REGISTRYINDEX, c->mqtt_cb);
        c->mqtt_cb = 0;
    }
    // Release also stops a reconnect timer that the close above may have started. A second close
    // finds no live client and returns at once.
    vexo_mqtt_release_socket(c);
    return 0;
}

int l_mqtt_ready(lua_State *L) {
    vexo_mqtt_ctrl_t *c = prv_check(L);
    lua_pushboolean(L, c->mqtt_state == MQTT_STATE_READY);
    return 1;
}

int l_mqtt_will(lua_State *L) {
    vexo_mqtt_ctrl_t *c = prv_check(L);
    const char *topic = luaL_checkstring(L, 2);
    size_t len = 0;
    const char *payload = luaL_optlstring(L, 3, "", &len);
    auto qos = static_cast<uint8_t>(luaL_optinteger(L, 4, 0));
    uint8_t retain = prv_opt_flag(L, 5);
    vexo_mqtt_lock(c);
    // MQTT carries the will inside CONNECT, so one set during a session counts from the next
    // connection on.
    int r = c->released ? -1 : vexo_mqtt_set_will(c, topic, payload, len, qos, retain);
    vexo_mqtt_unlock(c);
    lua_pushboolean(L, r == 0);
    return 1;
}

int l_mqtt_debug(lua_State *L) {
    vexo_mqtt_ctrl_t *c = prv_live(L);
    if (c) c->netc->is_debug = lua_toboolean(L, 2) ? 1 : 0;
    return 0;
}

int l_mqtt_state(lua_State *L) {
    vexo_mqtt_ctrl_t *c = prv_check(L);
    lua_pushinteger(L, c->mqtt_state);
    return 1;
}

int l_mqtt_gc(lua_State *L) {
    auto *c = static_cast<vexo_mqtt_ctrl_t *>(luaL_testudata(L, 1, kMeta));
    if (!c) return 0;
    // Reached without a release when creation failed by an error or when the whole Lua state
    // closes. The lock is freed last because release takes it.
    if (!c->released) vexo_mqtt_release_socket(c);
    if (c->mqtt_cb) {
        luaL_unref(L, LUA_REGISTRYINDEX, c->mqtt_cb);
        c->mqtt_cb = 0;
    }
    vexo_client_lock_free(&c->lock);
    return 0;
}

// One table serves both as the library and as the objects' __index, so functions take the object
// as first argument and the constants can be read from either. The null name ends it.
const rotable_Reg_t reg_mqtt[] = {
    {"create", ROREG_FUNC(l_mqtt_create)},
    {"auth", ROREG_FUNC(l_mqtt_auth)},
    {"keepalive", ROREG_FUNC(l_mqtt_keepalive)},
    {"on", ROREG_FUNC(l_mqtt_on)},
    {"connect", ROREG_FUNC(l_mqtt_connect)},
    {"autoreconn", ROREG_FUNC(l_mqtt_autoreconn)},
    {"publish", ROREG_FUNC(l_mqtt_publish)},
    {"subscribe", ROREG_FUNC(l_mqtt_subscribe)},
    {"unsubscribe", ROREG_FUNC(l_mqtt_unsubscribe)},
    {"disconnect", ROREG_FUNC(l_mqtt_disconnect)},
    {"close", ROREG_FUNC(l_mqtt_close)},
    {"ready", ROREG_FUNC(l_mqtt_ready)},
    {"will", ROREG_FUNC(l_mqtt_will)},
    {"debug", ROREG_FUNC(l_mqtt_debug)},
    {"state", ROREG_FUNC(l_mqtt_state)},
    {"STATE_DISCONNECT", ROREG_INT(MQTT_STATE_DISCONNECT)},
    {"STATE_SCONNECT", ROREG_INT(MQTT_STATE_SCONNECT)},
    {"STATE_MQTT", ROREG_INT(MQTT_STATE_MQTT)},
    {"STATE_READY", ROREG_INT(MQTT_STATE_READY)},
    {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" {

// In the script task: one event of the client named by ptr (its serial).
int vexora_mqtt_callback(lua_State *L, void *ptr) {
    auto *msg = static_cast<rtos_msg_t *>(lua_touserdata(L, -1));
    int event = msg->arg1, value = msg->arg2;
    // For a received packet arg2 stands for a heap pointer. It is recovered before the client is
    // looked up, so that the buffer can be freed when the client is gone.
    vexo_mqtt_msg_t *m = event == MQTT_MSG_RECV
                             ? static_cast<vexo_mqtt_msg_t *>(network_param_ptr(static_cast<uint32_t>(value)))
                             : nullptr;
    uint32_t serial = vexo_client_serial_of(ptr);
    auto *c = static_cast<vexo_mqtt_ctrl_t *>(vexo_client_find(L, kLive, serial, kMeta));
    if (!c || (c->released && event != MQTT_MSG_RELEASE)) {
        if (m) vexo_heap_free(m);
        return 0;
    }
    if (event == MQTT_MSG_RELEASE) {
        vexo_client_forget(L, kLive, serial);
        // Dropping this reference is what lets the collector take the object; until then the weak
        // table alone would not have kept it.
        if (c->mqtt_ref) {
            luaL_unref(L, LUA_REGISTRYINDEX, c->mqtt_ref);
            c->mqtt_ref = 0;
        }
        return 0;
    }
    // The lookup left the object on top of the stack, where it also stays alive while the callback
    // runs, even if that callback closes the client.
    prv_event(L, c, lua_gettop(L), event, value, m);
    return 0;
}

int luaopen_mqtt(lua_State *L) {
    if (luaL_newmetatable(L, kMeta)) {
        lua_pushcfunction(L, l_mqtt_gc);
        lua_setfield(L, -2, "__gc");
        // Methods: the object indexed by a library name gives that function.
        rotable2_newidx(L, reg_mqtt);
        lua_setfield(L, -2, "__index");
    }
    lua_pop(L, 1);
    vexo_newlib2(L, reg_mqtt);
    return 1;
}

} // extern "C"
