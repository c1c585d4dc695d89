// The ftp script library: each call hands a request to the FTP client and
// returns a wait object; the client's report, named by the request's
// sequence number, completes that object in the script task.
#include <string.h>

#include "rotable2.h"
#include "vexo_ftp_client.h"
#include "vexo_init.h"
#include "vexo_log.h"
#include "vexo_mem.h"
#include "vexo_msgbus.h"

// Turns script calls into numbered requests and pairs the later reports with them. A request takes
// a sequence number and goes to the client; only an accepted one gets a slot in prv_pending, which
// holds the id of its wait object. vexo_ftp_cb runs in the client's task and does no more than
// pack the report into a message. l_ftp_callback then finds the slot by number, frees it and
// completes the wait. The number and the table are used in the script task alone, so they have no
// lock.
#define VEXO_LOG_TAG "ftp"

extern "C" int l_ftp_callback(lua_State *L, void *ptr);

namespace {

constexpr int kPendingMax = 8;

// One request that is waiting for its report. A seq of 0 marks the slot as free, which is also the
// state of the zeroed table at start.
struct Pending {
    uint32_t seq;
    uint64_t idp;
};

Pending prv_pending[kPendingMax];
uint32_t prv_seq;

// The text of a report as it travels to the script task.
struct Report {
    uint32_t len;
    char text[1];
};

uint32_t prv_next_seq() {
    // Zero is skipped when the counter wraps, because a slot holding 0 would count as free: after
    // 0xFFFFFFFF comes 1.
    if (++prv_seq == 0) prv_seq = 1;
    return prv_seq;
}

// In the "ftp" task.
void vexo_ftp_cb(uint32_t seq, int state, char *text, uint32_t len) {
    Report *rep = nullptr;
    if (text) {
        // The one byte of text[1] inside sizeof(Report) leaves room for the terminator after len
        // bytes.
        rep = static_cast<Report *>(vexo_heap_malloc(sizeof(Report) + len));
        if (rep) {
            rep->len = len;
            memcpy(rep->text, text, len);
            rep->text[len] = 0;
        } else {
            state = FTP_ERROR;
        }
        vexo_heap_free(text);
    }
    rtos_msg_t msg;
    msg.handler = l_ftp_callback;
    msg.ptr = rep;
    msg.arg1 = static_cast<int>(seq);
    msg.arg2 = state;
    // Once queued, the report belongs to l_ftp_callback; if the queue refuses it, it is still
    // owned here.
    if (vexo_msgbus_put(&msg, 0) != 0) vexo_heap_free(rep);
}

// Gives the script a wait object that is already complete, with code as its single result, so a
// refused request is awaited like an accepted one.
int prv_fail(lua_State *L, int code) {
    lua_pushinteger(L, code);
    vexo_pushcwait_error(L, 1);
    return 1;
}

// The wait object of a request that went to the client.
int prv_wait_for(lua_State *L, uint32_t seq) {
    for (auto &p : prv_pending) {
        if (p.seq) continue;
        p.seq = seq;
        p.idp = vexo_pushcwait(L);
        return 1;
    }
    // More requests than are ever refused one by one: the report of this
    // one has nowhere to go, so it is failed at once.
    VLOGE("too many ftp requests waiting");
    lua_pushboolean(L, 0);
    vexo_pushcwait_error(L, 1);
    return 1;
}

const char *prv_opt_string(lua_State *L, int idx) {
    return lua_type(L, idx) == LUA_TSTRING ? lua_tostring(L, idx) : nullptr;
}

int l_ftp_login(lua_State *L) {
    lua_Integer adapter = luaL_optinteger(L, 1, network_get_last_register_adapter());
    const char *host = luaL_optstring(L, 2, "");
    lua_Integer port = luaL_optinteger(L, 3, 21);
    const char *user = luaL_optstring(L, 4, "");
    const char *password = luaL_optstring(L, 5, "");
    vexo_ftp_tls_t tls = {nullptr, nullptr, nullptr, nullptr};
    bool use_tls = false;
    if (lua_istable(L, 6)) {
        use_tls = true;
        const char **fields[] = {&tls.server_cert, &tls.client_cert, &tls.client_key, &tls.client_password};
        const char *names[] = {"server_cert", "client_cert", "client_key", "client_password"};
        for (int i = 0; i < 4; i++) {
            // Popping the value could let Lua collect the string while tls still points at it; the
            // client reads it during vexo_ftp_login.
            lua_getfield(L, 6, names[i]);
            *fields[i] = prv_opt_string(L, -1); // stays on the stack
        }
    } else if (lua_isboolean(L, 6)) {
        use_tls = lua_toboolean(L, 6) != 0;
    }
    if (use_tls) {
        const char **fields[] = {&tls.server_cert, &tls.client_cert, &tls.client_key, &tls.client_password};
        for (int i = 0; i < 4; i++)
            if (const char *s = prv_opt_string(L, 7 + i)) *fields[i] = s;
    }
    // Checked at full lua_Integer width before the casts below; a port of 65536 would otherwise
    // become 0.
    if (adapter < 0 || adapter >= NW_ADAPTER_QTY || port < 0 || port > 65535) {
        VLOGE("bad network adapter index %d", static_cast<int>(adapter));
        VLOGE("ftp login fail");
        return prv_fail(L, -1);
    }
    uint32_t seq = prv_next_seq();
    int r = vexo_ftp_login(seq, static_cast<uint8_t>(adapter), host, static_cast<uint16_t>(port), user,
                           password, use_tls ? &tls : nullptr, vexo_ftp_cb);
    // No slot is taken yet, so a refusal has nothing to undo, and the client's own code becomes
    // the result.
    if (r != 0) {
        VLOGE("ftp login fail");
        return prv_fail(L, r);
    }
    return prv_wait_for(L, seq);
}

int l_ftp_command(lua_State *L) {
    const char *cmd = luaL_optstring(L, 1, "");
    uint32_t seq = prv_next_seq();
    if (vexo_ftp_command(seq, cmd) != 0) {
        VLOGE("ftp command fail");
        return prv_fail(L, -8);
    }
    return prv_wait_for(L, seq);
}

int l_ftp_pull(lua_State *L) {
    const char *local = luaL_optstring(L, 1, "");
    const char *remote = luaL_optstring(L, 2, "");
    uint32_t seq = prv_next_seq();
    if (vexo_ftp_pull(seq, local, remote) != 0) {
        VLOGE("ftp pull fail");
        return prv_fail(L, -8);
    }
    return prv_wait_for(L, seq);
}

int l_ftp_push(lua_State *L) {
    const char *local = luaL_optstring(L, 1, "");
    const char *remote = luaL_optstring(L, 2, "");
    uint32_t seq = prv_next_seq();
    if (vexo_ftp_push(seq, local, remote) != 0) {
        VLOGE("ftp push fail");
        return prv_fail(L, -4);
    }
    return prv_wait_for(L, seq);
}

int l_ftp_close(lua_State *L) {
    uint32_t seq = prv_next_seq();
    if (vexo_ftp_close(seq) != 0) return prv_fail(L, -4);
    return prv_wait_for(L, seq);
}

const rotable_Reg_t reg_ftp[] = {
    {"login", ROREG_FUNC(l_ftp_login)}, {"command", ROREG_FUNC(l_ftp_command)},
    {"pull", ROREG_FUNC(l_ftp_pull)},   {"push", ROREG_FUNC(l_ftp_push)},
    {"close", ROREG_FUNC(l_ftp_close)}, {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" {

// In the script task: the report of one request.
int l_ftp_callback(lua_State *L, void *ptr) {
    // The message itself lies on top of the stack and carries number and state; ptr is its report,
    // or null when there was no text.
    auto *msg = static_cast<rtos_msg_t *>(lua_touserdata(L, -1));
    auto seq = static_cast<uint32_t>(msg->arg1);
    int state = msg->arg2;
    auto *rep = static_cast<Report *>(ptr);
    uint64_t idp = 0;
    for (auto &p : prv_pending) {
        if (p.seq != seq) continue;
        idp = p.idp;
        p.seq = 0;
        break;
    }
    // The explicit length keeps zero bytes inside the text. A success without text falls to the
    // other branch and gives true.
    if (state == FTP_SUCCESS_DATE && rep) {
        lua_pushlstring(L, rep->text, rep->len);
    } else {
        lua_pushboolean(L, state == FTP_SUCCESS_NO_DATE || state == FTP_SUCCESS_DATE);
    }
    // Lua has made its own copy of the string by now.
    vexo_heap_free(rep);
    // A report whose number matches no slot completes nothing.
    if (idp) vexo_cbcwait(L, idp, 1);
    return 0;
}

int luaopen_ftp(lua_State *L) {
    vexo_newlib2(L, reg_ftp);
    return 1;
}

} // extern "C"
