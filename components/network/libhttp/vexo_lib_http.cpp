// The http script library: http.request starts one request and returns a
// completion object; the message handler calls the progress callback and
// completes the object with the status, the header table and the body.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <initializer_list>

#include "rotable2.h"
#include "vexo_fota.h"
#include "vexo_http_client.h"
#include "vexo_init.h"
#include "vexo_log.h"
#include "vexo_mem.h"
#include "vexo_msgbus.h"

// Turns script arguments into a vexo_http_ctrl_t, hands it to the HTTP client, and later turns the
// client's messages into script results. The control block owns copies of the strings it needs and
// registry references to the script objects it uses, so both outlast the starting call. http_close
// is the one place here that releases them, whether setup fails or the request ends. Start-up and
// message handling share the client lock, and messages name a request by id, which is looked up
// again each time.
#define VEXO_LOG_TAG "http"

namespace {

constexpr size_t kMethodMax = 12;

// Zero means "no reference": luaL_ref does not return 0 for a stored value, so the zeroed control
// block starts out empty. Clearing the field afterwards makes a second call harmless.
void prv_unref(lua_State *L, int *ref) {
    if (*ref) luaL_unref(L, LUA_REGISTRYINDEX, *ref);
    *ref = 0;
}

// Frees everything of a request; script task only.
void http_close(lua_State *L, vexo_http_ctrl_t *req) {
    // Detaching comes first, while the block and its buffers still exist; everything after this
    // line destroys them.
    vexo_http_detach(req);
    for (char *p : {req->host, req->request_line, req->req_header, req->req_body, req->dst, req->headers})
        vexo_heap_free(p);
    vexo_heap_free(req->body);
    prv_unref(L, &req->http_cb);
    prv_unref(L, &req->http_cb_userdata);
    for (int &r : req->refs)
        prv_unref(L, &r);
    vexo_heap_free(req);
}

// Returns a completion object already failed with HTTP_ERROR_CONNECT, so the script handles setup
// errors like network errors instead of catching a Lua error. Pass null for req when nothing has
// been allocated yet; otherwise req is freed here and must not be touched again.
int prv_fail(lua_State *L, vexo_http_ctrl_t *req) {
    if (req) http_close(L, req);
    lua_pushinteger(L, HTTP_ERROR_CONNECT);
    vexo_pushcwait_error(L, 1);
    return 1;
}

bool prv_append_header(vexo_http_ctrl_t *req, const char *name, size_t nlen, const char *value, size_t vlen) {
    size_t old = req->req_header ? strlen(req->req_header) : 0;
    // The 5 extra bytes are ": ", "\r\n" and the terminating NUL. With old = 0, name "Host" and
    // value "a.b", 4 + 3 + 5 = 12 bytes are requested and the copies below fill 4 + 2 + 3 + 3 =
    // 12.
    auto *grown = static_cast<char *>(vexo_heap_realloc(req->req_header, old + nlen + vlen + 5));
    // req_header is replaced only on success, so after a failure http_close still finds the
    // earlier block.
    if (!grown) return false;
    memcpy(grown + old, name, nlen);
    memcpy(grown + old + nlen, ": ", 2);
    memcpy(grown + old + nlen + 2, value, vlen);
    // Copies three bytes to include the literal's NUL, which the strlen of the next append relies
    // on.
    memcpy(grown + old + nlen + 2 + vlen, "\r\n", 3);
    req->req_header = grown;
    return true;
}

// The header table from the received lines "name:value\r\n".
void prv_push_headers(lua_State *L, const vexo_http_ctrl_t *req) {
    lua_newtable(L);
    const char *p = req->headers;
    if (!p) return;
    while (*p) {
        const char *eol = strstr(p, "\r\n");
        // A last line without "\r\n" ends at the NUL; the step at the bottom then leaves p on that
        // NUL and the loop stops.
        if (!eol) eol = p + strlen(p);
        const char *colon = static_cast<const char *>(memchr(p, ':', static_cast<size_t>(eol - p)));
        // Lines without a colon are skipped. "Age: 5" gives key "Age" and value "5", since one
        // leading space is dropped; a repeated name keeps only its last value.
        if (colon) {
            const char *v = colon + 1;
            if (v < eol && *v == ' ') v++;
            lua_pushlstring(L, p, static_cast<size_t>(colon - p));
            lua_pushlstring(L, v, static_cast<size_t>(eol - v));
            lua_rawset(L, -3);
        }
        p = *eol ? eol + 2 : eol;
    }
}

// Script arguments are 1 method, 2 URL, 3 header table, 4 body (string or zbuff), 5 options table,
// 6 server certificate, 7 client certificate, 8 client key and 9 key password. The client is
// started only after all options have been read and checked.
int l_http_request(lua_State *L) {
    size_t method_len = 0;
    const char *method = luaL_optlstring(L, 1, "GET", &method_len);
    size_t url_len = 0;
    // This raises a Lua error on a bad argument, so it has to run before the control block is
    // allocated, or the block would leak.
    const char *url = luaL_checklstring(L, 2, &url_len);
    if (method_len >= kMethodMax) {
        VLOGE("method is too long %s", method);
        return prv_fail(L, nullptr);
    }
    bool is_post = strcmp(method, "POST") == 0 || strcmp(method, "PUT") == 0;
    if (!is_post && strcmp(method, "GET") != 0) {
        VLOGE("NOT SUPPORT %s", method);
        return prv_fail(L, nullptr);
    }
    auto *req = static_cast<vexo_http_ctrl_t *>(vexo_heap_zalloc(sizeof(vexo_http_ctrl_t)));
    if (!req) {
        VLOGE("out of memory when malloc http_ctrl");
        return prv_fail(L, nullptr);
    }
    // These fields need a value other than the zero left by the allocation; address keeps
    // 0xFFFFFFFF unless the fota table supplies a number.
    req->fd = -1;
    req->is_post = is_post ? 1 : 0;
    req->timeout = HTTP_DEFAULT_TIMEOUT_MS;
    req->address = 0xFFFFFFFF;
    network_set_ip_invaild(&req->ip_addr);
    if (http_set_url(req, method, url, url_len) != 0) return prv_fail(L, req);
    if (lua_istable(L, 3)) {
        lua_pushnil(L);
        while (lua_next(L, 3)) {
            // Checking the types first matters: lua_tolstring would convert a numeric key in place
            // and break lua_next. Pairs that are not both strings, such as a numeric value, are
            // silently skipped.
            if (lua_type(L, -2) == LUA_TSTRING && lua_type(L, -1) == LUA_TSTRING) {
                size_t nlen = 0, vlen = 0;
                const char *name = lua_tolstring(L, -2, &nlen);
                const char *value = lua_tolstring(L, -1, &vlen);
                if (strcasecmp(name, "Host") == 0) req->custom_host = 1;
                // A Content-Length from the script is dropped because the length is computed from
                // the body below. Empty names and values are dropped too.
                if (nlen && vlen && strcasecmp(name, "Content-Length") != 0 &&
                    !prv_append_header(req, name, nlen, value, vlen)) {
                    VLOGE("out of memory when malloc custom headers");
                    lua_pop(L, 2);
                    return prv_fail(L, req);
                }
            }
            lua_pop(L, 1);
        }
    }
    char cl[40];
    if (lua_type(L, 4) == LUA_TSTRING) {
        size_t len = 0;
        const char *body = lua_tolstring(L, 4, &len);
        // An empty body still allocates one byte, so a null result can only mean that memory ran
        // out.
        req->req_body = static_cast<char *>(vexo_heap_malloc(len ? len : 1));
        if (!req->req_body) {
            VLOGE("out of memory when malloc req body");
            return prv_fail(L, req);
        }
        memcpy(req->req_body, body, len);
        req->req_body_len = static_cast<uint32_t>(len);
        int n = snprintf(cl, sizeof cl, "%u", static_cast<unsigned>(len));
        if (!prv_append_header(req, "Content-Length", 14, cl, static_cast<size_t>(n)))
            return prv_fail(L, req);
    } else if (vexo_zbuff_t *zb = vexo_zbuff_test(L, 4)) {
        // The zbuff is used in place, not copied, and the registry reference keeps it from being
        // collected during the request. Its fill level is recorded at this moment, and for POST
        // and PUT the same figure becomes Content-Length.
        req->zbuff_body = zb;
        req->zbuff_start = zb->used;
        lua_pushvalue(L, 4);
        req->refs[0] = luaL_ref(L, LUA_REGISTRYINDEX);
        if (is_post) {
            int n = snprintf(cl, sizeof cl, "%u", static_cast<unsigned>(zb->used));
            if (!prv_append_header(req, "Content-Length", 14, cl, static_cast<size_t>(n)))
                return prv_fail(L, req);
        }
    }
    int adapter = network_get_last_register_adapter();
    bool ipv6 = false, debug = false;
    if (lua_istable(L, 5)) {
        if (lua_getfield(L, 5, "adapter") == LUA_TNUMBER) adapter = static_cast<int>(lua_tointeger(L, -1));
        lua_pop(L, 1);
        if (lua_getfield(L, 5, "timeout") == LUA_TNUMBER) {
            lua_Integer t = lua_tointeger(L, -1);
            // Negative values are clamped, since a cast would turn -1 into 4294967295.
            req->timeout = t < 0 ? 0 : static_cast<uint32_t>(t);
        }
        lua_pop(L, 1);
        if (lua_getfield(L, 5, "dst") == LUA_TSTRING) {
            size_t n = 0;
            const char *dst = lua_tolstring(L, -1, &n);
            req->dst = static_cast<char *>(vexo_heap_malloc(n + 1));
            if (!req->dst) {
                lua_pop(L, 1);
                return prv_fail(L, req);
            }
            memcpy(req->dst, dst, n + 1);
            req->is_download = 1;
        }
        lua_pop(L, 1);
        debug = lua_getfield(L, 5, "debug") == LUA_TBOOLEAN && lua_toboolean(L, -1);
        lua_pop(L, 1);
        // fota = true keeps the default address and length, while a table can override each; any
        // other value leaves the update off. During the nested reads the table stays on the stack
        // and is popped after both branches.
        int t = lua_getfield(L, 5, "fota");
        if (t == LUA_TBOOLEAN && lua_toboolean(L, -1)) {
            req->isfota = 1;
        } else if (t == LUA_TTABLE) {
            req->isfota = 1;
            if (lua_getfield(L, -1, "address") == LUA_TNUMBER)
                req->address = static_cast<uint32_t>(lua_tointeger(L, -1));
            lua_pop(L, 1);
            if (lua_getfield(L, -1, "length") == LUA_TNUMBER)
                req->length = static_cast<uint32_t>(lua_tointeger(L, -1));
            lua_pop(L, 1);
            lua_getfield(L, -1, "param1");
            req->spi_device = static_cast<vexo_spi_device_t *>(luaL_testudata(L, -1, VEXO_SPI_META_DEVICE));
            if (req->spi_device) {
                lua_pushvalue(L, -1);
                // The reference keeps the SPI device object alive while the request holds a raw
                // pointer to it.
                req->refs[1] = luaL_ref(L, LUA_REGISTRYINDEX);
            }
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
        if (lua_getfield(L, 5, "ipv6") == LUA_TBOOLEAN && lua_toboolean(L, -1)) {
            VLOGI("enable ipv6 support for http request");
            ipv6 = true;
        }
        lua_pop(L, 1);
        if (lua_getfield(L, 5, "callback") == LUA_TFUNCTION) {
            // luaL_ref pops the function itself, so this branch has no lua_pop for it. A nil
            // userdata is popped unstored, and the callback then gets two arguments instead of
            // three.
            req->http_cb = luaL_ref(L, LUA_REGISTRYINDEX);
            lua_getfield(L, 5, "userdata");
            if (lua_isnil(L, -1)) {
                lua_pop(L, 1);
            } else {
                req->http_cb_userdata = luaL_ref(L, LUA_REGISTRYINDEX);
            }
        } else {
            lua_pop(L, 1);
        }
    }
    if (req->is_download && req->isfota) {
        VLOGE("Only one can be selected for FOTA and Download");
        return prv_fail(L, req);
    }
    // Checked before the narrowing cast below, where 256 would otherwise become adapter 0.
    if (adapter < 0 || adapter >= NW_ADAPTER_QTY) {
        VLOGE("bad network adapter index %d", adapter);
        return prv_fail(L, req);
    }
    req->netc = network_alloc_ctrl(static_cast<uint8_t>(adapter));
    if (!req->netc) {
        VLOGE("network_alloc_ctrl fail");
        return prv_fail(L, req);
    }
    vexo_http_register(req);
    vexo_http_lock();
    int started = 0;
    vexo_http_client_init(req);
    if (req->is_tls) {
        size_t sl = 0, cl2 = 0, kl = 0, pl = 0;
        const char *server = lua_type(L, 6) == LUA_TSTRING ? lua_tolstring(L, 6, &sl) : nullptr;
        const char *cert = lua_type(L, 7) == LUA_TSTRING ? lua_tolstring(L, 7, &cl2) : nullptr;
        const char *key = lua_type(L, 8) == LUA_TSTRING ? lua_tolstring(L, 8, &kl) : nullptr;
        const char *pwd = lua_type(L, 9) == LUA_TSTRING ? lua_tolstring(L, 9, &pl) : nullptr;
        network_init_tls(req->netc, server || cert ? 2 : 0);
        // Certificate and key lengths count the NUL that Lua keeps after each string, so 1200
        // characters are passed as 1201; the password length does not. A failure only sets
        // started, because the lock must be released before prv_fail frees the request.
        if (server &&
            network_set_server_cert(req->netc, reinterpret_cast<const unsigned char *>(server), sl + 1) != 0)
            started = -1;
        if (cert && network_set_client_cert(req->netc, reinterpret_cast<const unsigned char *>(cert), cl2 + 1,
                                            reinterpret_cast<const unsigned char *>(key), key ? kl + 1 : 0,
                                            reinterpret_cast<const unsigned char *>(pwd), pwd ? pl : 0) != 0)
            started = -1;
    }
    req->netc->is_debug = debug ? 1 : 0;
    if (ipv6) network_connect_ipv6_domain(req->netc, 1);
    if (started == 0) started = vexo_http_client_start(req);
    vexo_http_unlock();
    if (started != 0) {
        VLOGE("http client start fail");
        return prv_fail(L, req);
    }
    req->idp = vexo_pushcwait(L);
    return 1;
}

} // namespace

extern "C" {

// In the script task: progress, time-out or the end of the request.
int l_http_callback(lua_State *L, void *ptr) {
    auto *msg = static_cast<rtos_msg_t *>(lua_touserdata(L, -1));
    int event = msg->arg1, value = msg->arg2;
    vexo_http_lock();
    // ptr carries the request id, not an address, so a message that arrives after the request was
    // freed finds nothing instead of reaching freed memory.
    vexo_http_ctrl_t *req = vexo_http_find(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ptr)));
    if (!req) {
        vexo_http_unlock();
        return 0; // ended and freed: a late time-out or progress
    }
    // Progress leaves the request open. The callback receives the content length, the value from
    // the message and, if one was given, the userdata.
    if (event == HTTP_EVENT_PROGRESS) {
        vexo_http_unlock();
        if (!req->http_cb) return 0;
        lua_rawgeti(L, LUA_REGISTRYINDEX, req->http_cb);
        if (!lua_isfunction(L, -1)) return 0;
        lua_pushinteger(L, req->resp_content_len);
        lua_pushinteger(L, value);
        int n = 2;
        if (req->http_cb_userdata) {
            lua_rawgeti(L, LUA_REGISTRYINDEX, req->http_cb_userdata);
            n++;
        }
        lua_call(L, n, 0);
        return 0;
    }
    // close_state is tested and set under the lock so that a time-out does not complete a request
    // that is already closing. The first time-out marks it closed and ends a running firmware
    // update.
    if (event == HTTP_ERROR_TIMEOUT) {
        if (req->close_state) {
            vexo_http_unlock();
            return 0; // its own completion is on the way
        }
        req->close_state = 1;
        if (req->isfota) vexo_fota_end(0);
    }
    vexo_http_unlock();
    if (req->timeout_timer) {
        vexo_stop_rtos_timer(req->timeout_timer);
    }
    int n = 1;
    // The first result is the message value when the request is done, otherwise the event code
    // itself.
    if (event == HTTP_EVENT_DONE) {
        lua_pushinteger(L, value);
    } else {
        lua_pushinteger(L, event);
    }
    // Other errors deliver only the code, with no header table or body.
    if (event == HTTP_EVENT_DONE || event == HTTP_ERROR_FOTA) {
        prv_push_headers(L, req);
        // The third result is a byte count for a file download or a finished update, an empty
        // string for a GET with a zbuff, and otherwise the received bytes. A failed update takes
        // the last branch and returns whatever body was kept.
        if (req->is_download || (req->isfota && event == HTTP_EVENT_DONE)) {
            lua_pushinteger(L, req->body_len);
        } else if (req->zbuff_body && !req->is_post) {
            lua_pushliteral(L, "");
        } else {
            lua_pushlstring(L, reinterpret_cast<const char *>(req->body), req->body ? req->body_len : 0);
        }
        n = 3;
    }
    // The id is copied out because http_close frees the block. The results are already Lua values
    // on the stack, so releasing the buffers does not affect them.
    uint64_t idp = req->idp;
    http_close(L, req);
    vexo_cbcwait(L, idp, n);
    return 0;
}

const rotable_Reg_t reg_http[] = {
    {"request", ROREG_FUNC(l_http_request)},
    {nullptr, ROREG_INT(0)},
};

int luaopen_http(lua_State *L) {
    vexo_newlib2(L, reg_http);
    // lua_setglobal pops a value, so the duplicate leaves the table on the stack as the return
    // value as well as in the global "http2".
    lua_pushvalue(L, -1);
    lua_setglobal(L, "http2");
    return 1;
}

} // extern "C"
