// The WebSocket client's network side and its operations. Connection events
// run in the adapter's task, pings and reconnections in the script task; the
// two meet under the client's lock.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <initializer_list>

#include "vexo_crypto.h"
#include "vexo_log.h"
#include "vexo_mem.h"
#include "vexo_msgbus.h"
#include "vexo_websocket_client.h"

// Turns a raw adapter connection into a WebSocket client: it sends the HTTP upgrade, checks the
// reply, then cuts the received stream into frames and posts them as events. The order is init,
// options, connect; the adapter's connect event then triggers the upgrade request, and later
// receive events fill `pkg_buff`, which is worked off from its start. `websocket_state` decides
// whether those bytes are read as the HTTP reply or as frames, while `linked` marks a connection
// that has not been closed yet. Failures on an open connection end in one close routine, which
// posts the disconnect and, if enabled, arms the reconnect timer.
#define VEXO_LOG_TAG "websocket"

extern "C" int l_websocket_callback(lua_State *L, void *ptr);

namespace {

constexpr uint32_t kTcpTimeoutMs = 10000;
// Upper limit for one read from the adapter; longer input is fetched in several turns of the loop
// in `vexo_websocket_read_packet`.
constexpr uint32_t kReadPiece = 1024;
constexpr uint32_t kFirstPingMs = 30000;
// Fixed by RFC 6455: client and server both append it to the key text before hashing, so a single
// changed character makes every upgrade fail.
constexpr const char *kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Both timers run in the board timer's interrupt and only post.
int reconnect_timer_cb(void *, void *param) {
    // The timer parameter carries the client's serial, not its address, so a late tick never
    // touches client memory.
    vexo_client_post(l_websocket_callback, vexo_client_serial_of(param), WEBSOCKET_MSG_RECONNECT, 0);
    return 0;
}

int vexo_websocket_timer_callback(void *, void *param) {
    vexo_client_post(l_websocket_callback, vexo_client_serial_of(param), WEBSOCKET_MSG_TIMER_PING, 0);
    return 0;
}

// Bytes that may stand in a request line or a Host header.
bool prv_clean(const char *s, size_t n) {
    // Blanks, CR and LF fall under the 0x20 limit, so a URL cannot split the request line or add
    // header lines. Bytes from 0x80 up pass.
    for (size_t i = 0; i < n; i++) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c <= 0x20 || c == 0x7F) return false;
    }
    return true;
}

void prv_fail_parse(vexo_websocket_ctrl_t *client) {
    VLOGI("websocket_parse ret %d", -1);
    vexo_websocket_close_socket(client);
}

// The value of header `name` in the reply's header block, trimmed; false when
// it is absent.
bool prv_header(const char *block, size_t len, const char *name, char *out, size_t out_len) {
    // The search begins behind the first newline, which skips the status line. Names compare
    // without regard to case, and the first match decides the result.
    size_t nlen = strlen(name);
    const char *p = static_cast<const char *>(memchr(block, '\n', len));
    while (p && static_cast<size_t>(p + 1 - block) < len) {
        const char *line = p + 1;
        size_t left = len - static_cast<size_t>(line - block);
        const char *eol = static_cast<const char *>(memchr(line, '\n', left));
        size_t line_len = eol ? static_cast<size_t>(eol - line) : left;
        // The length test comes first because it keeps `line[nlen]` inside the line; the colon
        // test stops a longer header name with the same beginning from matching.
        if (line_len > nlen && line[nlen] == ':' && strncasecmp(line, name, nlen) == 0) {
            const char *v = line + nlen + 1;
            const char *end = line + line_len;
            while (v < end && (*v == ' ' || *v == '\t'))
                v++;
            while (end > v && (end[-1] == '\r' || end[-1] == ' ' || end[-1] == '\t'))
                end--;
            auto n = static_cast<size_t>(end - v);
            // A value that fills `out` completely is refused too, since the terminator needs a
            // byte. The caller cannot tell this from an absent header.
            if (n >= out_len) return false;
            memcpy(out, v, n);
            out[n] = 0;
            return true;
        }
        // A last line without a newline leaves null here, which ends the loop.
        p = eol;
    }
    return false;
}

// Moves the unread rest to the front, so the next frame again starts at `pkg_buff[0]`. The ranges
// may overlap, hence memmove. `n` must not exceed `buffer_offset`, or the subtraction wraps;
// pointers into the buffer are stale afterwards.
void prv_drop(vexo_websocket_ctrl_t *client, uint32_t n) {
    memmove(client->pkg_buff, client->pkg_buff + n, client->buffer_offset - n);
    client->buffer_offset = static_cast<uint16_t>(client->buffer_offset - n);
}

// The upgrade reply at the start of the buffer. 1 accepted, 0 not whole yet,
// -1 refused (closed).
int prv_upgrade_reply(vexo_websocket_ctrl_t *client) {
    const auto *b = reinterpret_cast<const char *>(client->pkg_buff);
    uint32_t n = client->buffer_offset;
    // Twelve bytes are the length of "HTTP/1.1 101", enough to judge the status. Any other status
    // is refused at once, without waiting for the rest of its headers.
    if (n < 12) return 0;
    bool ok = memcmp(b, "HTTP/1.1 101", 12) == 0;
    const char *end = nullptr;
    if (ok) {
        const void *hit = n > 4 ? memmem(b + 4, n - 4, "\r\n\r\n", 4) : nullptr;
        if (!hit) return 0;
        // Points just behind the blank line. Bytes from here on are already frames and must
        // survive the drop below.
        end = static_cast<const char *>(hit) + 4;
        char accept[64];
        // The comparison is exact, because base64 text is case-sensitive. A reply without the
        // header is refused just like one with a wrong value.
        ok = prv_header(b, static_cast<size_t>(end - b), "Sec-WebSocket-Accept", accept, sizeof accept) &&
             strcmp(accept, client->accept) == 0;
    }
    if (!ok) {
        char code[13];
        // Copied before the close, and given its own terminator because the receive buffer has
        // none.
        memcpy(code, b, 12);
        code[12] = 0;
        VLOGE("server not support websocket? resp code %s", code);
        prv_fail_parse(client);
        return -1;
    }
    prv_drop(client, static_cast<uint32_t>(end - b));
    VLOGI("ready!!");
    // From here on `prv_process` reads frames and `vexo_websocket_ping` sends. It is set before
    // the CONNACK is posted, so whoever handles that event finds the client ready.
    client->websocket_state = 1;
    vexo_start_rtos_timer(client->ping_timer, kFirstPingMs, 1);
    l_vexo_websocket_msg_cb(client, WEBSOCKET_MSG_CONNACK, 0);
    return 1;
}

// One frame at the start of the buffer. 1 taken, 0 not whole yet, -1 closed.
int prv_frame(vexo_websocket_ctrl_t *client) {
    if (client->buffer_offset < 2) return 0;
    vexo_websocket_pkg_t pkg;
    // `pkg.payload` points into `pkg_buff`, so the payload has to be copied or answered before
    // `prv_drop` shifts the bytes.
    int r = vexo_websocket_payload(client->pkg_buff, &pkg, client->buffer_offset);
    if (r < 0) {
        VLOGI("payload too large!!!");
        prv_fail_parse(client);
        return -1;
    }
    if (r == 0) return 0;
    if (pkg.mark) {
        // A server never masks (RFC 6455 5.1): the connection fails.
        VLOGE("masked frame from server");
        prv_fail_parse(client);
        return -1;
    }
    uint32_t head = pkg.plen < 126 ? 2 : 4;
    switch (pkg.OPT_CODE) {
    case 1:
    case 2: {
        // The message outlives the receive buffer's content, so it gets its own block with the
        // payload behind the fields. If memory is short, this one message is lost; the frame is
        // still dropped from the buffer and the connection goes on.
        auto *m =
            static_cast<vexo_websocket_msg_t *>(vexo_heap_malloc(sizeof(vexo_websocket_msg_t) + pkg.plen));
        if (!m) {
            VLOGE("out of memory when malloc websocket buff");
        } else {
            m->plen = pkg.plen;
            m->fin = pkg.FIN;
            m->opcode = pkg.OPT_CODE;
            memcpy(m->payload, pkg.payload, pkg.plen);
            // A posted message belongs to the event's receiver. A nonzero result means it was not
            // queued, so the block is freed here or it would leak.
            if (l_vexo_websocket_msg_cb(client, WEBSOCKET_MSG_PUBLISH,
                                        static_cast<int>(network_ptr_param(m))) != 0)
                vexo_heap_free(m);
        }
        break;
    }
    case 9:
        vexo_websocket_pong(client, &pkg);
        // A failed pong may have closed the socket and set `buffer_offset` to 0. Going on to
        // `prv_drop` would then subtract the frame's length from 0 and move a huge range.
        if (!client->websocket_state) return -1;
        break;
    case 10:
        break;
    case 8:
        prv_fail_parse(client);
        return -1;
    default:
        VLOGE("unkown optcode %0x2X", pkg.OPT_CODE);
        prv_fail_parse(client);
        return -1;
    }
    prv_drop(client, head + pkg.plen);
    return 1;
}

// Everything whole in the buffer. 0, or -1 when it closed.
int prv_process(vexo_websocket_ctrl_t *client) {
    for (;;) {
        int r = client->websocket_state ? prv_frame(client) : prv_upgrade_reply(client);
        if (r <= 0) return r;
    }
}

int prv_send_upgrade(vexo_websocket_ctrl_t *client) {
    uint8_t key[16];
    if (vexo_crypto_trng(reinterpret_cast<char *>(key), sizeof key) != 0) {
        VLOGE("no random key");
        return -1;
    }
    char key64[32];
    size_t olen = 0;
    // 16 bytes become 24 base64 characters, which leaves room for the terminator in `key64`. The
    // joined text is 24 + 36 = 60 characters, and the 20-byte hash becomes 28.
    vexo_crypto_base64_encode(key64, sizeof key64, &olen, key, sizeof key);
    key64[olen] = 0;
    // The reply must carry base64(SHA-1(key GUID)).
    char joined[80];
    int jl = snprintf(joined, sizeof joined, "%s%s", key64, kGuid);
    uint8_t sha[20];
    vexo_crypto_sha1_simple(joined, static_cast<size_t>(jl), sha);
    // Kept in the client because the reply arrives in a later event, where `prv_upgrade_reply`
    // compares against it.
    vexo_crypto_base64_encode(client->accept, sizeof client->accept, &olen, sha, sizeof sha);
    client->accept[olen] = 0;
    // The receive buffer serves as scratch space for the request. Connecting has emptied it, and
    // the server sends nothing before it has seen the request.
    auto *req = reinterpret_cast<char *>(client->pkg_buff);
    int n = snprintf(req, WEBSOCKET_RECV_BUF_LEN_MAX, "GET %s HTTP/1.1\r\nHost: %s:%d\r\n", client->uri,
                     client->host, client->remote_port);
    size_t hl = client->headers ? strlen(client->headers) : 0;
    // Copied as it stands, with the Upgrade line directly behind it, so the text must end in CRLF
    // itself.
    if (hl) memcpy(req + n, client->headers, hl);
    int rest = snprintf(req + n + hl, WEBSOCKET_RECV_BUF_LEN_MAX - n - hl,
                        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                        "Sec-WebSocket-Version: 13\r\n\r\n",
                        key64);
    uint32_t total = static_cast<uint32_t>(n) + static_cast<uint32_t>(hl) + static_cast<uint32_t>(rest);
    client->buffer_offset = 0;
    // A send that the full adapter did not take counts as failure too, since without the request
    // the server would never answer.
    return vexo_websocket_send_packet(client, req, total) == static_cast<int>(total) ? 0 : -1;
}

} // namespace

extern "C" {

// Of the functions here, just the adapter callback and `vexo_websocket_release_socket` take this
// lock themselves. The others that change the client expect the caller to hold it.
void vexo_websocket_lock(vexo_websocket_ctrl_t *client) {
    vexo_client_lock(&client->lock);
}

void vexo_websocket_unlock(vexo_websocket_ctrl_t *client) {
    vexo_client_unlock(&client->lock);
}

// Events name the client by serial. The result is that of the post, nonzero when the event was not
// queued; an event that carries a block needs that check.
int l_vexo_websocket_msg_cb(vexo_websocket_ctrl_t *client, int event, int value) {
    return vexo_client_post(l_websocket_callback, client->serial, event, value);
}

int vexo_websocket_init(vexo_websocket_ctrl_t *client, int adapter_index) {
    // The serial was assigned before this call and must survive the clearing, since events and
    // both timers identify the client by it.
    uint32_t serial = client->serial;
    memset(client, 0, sizeof *client);
    client->serial = serial;
    // Until a valid address is stored, `vexo_websocket_connect` passes no address and leaves the
    // adapter with the host name.
    network_set_ip_invaild(&client->ip_addr);
    client->netc = network_alloc_ctrl(static_cast<uint8_t>(adapter_index));
    if (!client->netc) {
        VLOGW("network_alloc_ctrl fail");
        return -1;
    }
    client->adapter_index = static_cast<uint8_t>(adapter_index);
    // The adapter gets the client's address as callback parameter, so the record must neither move
    // nor be freed while `netc` exists.
    network_init_ctrl(client->netc, nullptr, vexo_websocket_callback, client);
    client->websocket_state = 0;
    client->netc->is_debug = 0;
    client->keepalive = 60;
    network_set_base_mode(client->netc, 1, kTcpTimeoutMs, 0, 0, 0, 0);
    network_set_local_port(client->netc, 0);
    vexo_client_lock_init(&client->lock);
    client->reconnect_timer =
        vexo_create_rtos_timer(reconnect_timer_cb, vexo_client_serial_ptr(client->serial), nullptr);
    client->ping_timer = vexo_create_rtos_timer(vexo_websocket_timer_callback,
                                                vexo_client_serial_ptr(client->serial), nullptr);
    // What was created before the failure is not undone here; it stays in the client's fields, and
    // `vexo_websocket_release_socket` skips timers that are null.
    if (!client->lock.mutex || !client->reconnect_timer || !client->ping_timer) {
        VLOGE("out of memory when malloc websocket timers");
        return -1;
    }
    return 0;
}

// The client's fields are written after the last check, so a refused URL leaves the previous host,
// path and port in place. A URL without a scheme is taken as plain ws.
int vexo_websocket_parse_url(vexo_websocket_ctrl_t *client, const char *url) {
    size_t len = strlen(url);
    if (!prv_clean(url, len)) {
        VLOGE("bad url, blank or control character in it");
        return -1;
    }
    uint8_t tls = 0;
    const char *rest = url;
    if (strncmp(url, "wss://", 6) == 0) {
        tls = 1;
        rest = url + 6;
    } else if (strncmp(url, "ws://", 5) == 0) {
        rest = url + 5;
    }
    size_t rest_len = strlen(rest);
    const char *slash = strchr(rest, '/');
    size_t auth_len = slash && slash - rest >= 2 ? static_cast<size_t>(slash - rest) : rest_len;
    const char *path = rest + auth_len;
    size_t path_len = rest_len - auth_len;
    size_t host_len = auth_len;
    uint32_t port = 0;
    const char *colon = static_cast<const char *>(memchr(rest, ':', auth_len));
    if (colon && colon > rest) {
        host_len = static_cast<size_t>(colon - rest);
        const char *digits = colon + 1;
        size_t dl = auth_len - host_len - 1;
        // Five digits give at most 99999, so the sum below cannot overflow; values from 65536 up
        // are caught after the loop.
        if (dl > 5) {
            VLOGE("port too long %.*s", static_cast<int>(dl), digits);
            return -1;
        }
        for (size_t i = 0; i < dl; i++) {
            if (digits[i] < '0' || digits[i] > '9') {
                VLOGE("bad port %.*s", static_cast<int>(dl), digits);
                return -1;
            }
            port = port * 10 + static_cast<uint32_t>(digits[i] - '0');
        }
        if (port > 65535) {
            VLOGE("bad port %u", static_cast<unsigned>(port));
            return -1;
        }
    }
    // A length equal to the limit is refused as well, because the terminator needs the last byte.
    if (host_len == 0 || host_len >= WEBSOCKET_HOST_MAX) {
        VLOGE("bad host length %u", static_cast<unsigned>(host_len));
        return -1;
    }
    if (path_len >= WEBSOCKET_URI_MAX) {
        VLOGE("uri too long %u", static_cast<unsigned>(path_len));
        return -1;
    }
    memcpy(client->host, rest, host_len);
    client->host[host_len] = 0;
    if (path_len) {
        memcpy(client->uri, path, path_len);
        client->uri[path_len] = 0;
    } else {
        // The request line needs a path even when the URL has none.
        strcpy(client->uri, "/");
    }
    client->is_tls = tls;
    // Port 0 stands for "none given", so "host:" and "host:0" also end up at 443 or 80.
    client->remote_port = static_cast<uint16_t>(port ? port : tls ? 443 : 80);
    return 0;
}

int vexo_websocket_set_connopts(vexo_websocket_ctrl_t *client, const vexo_websocket_connopts_t *opts) {
    // Must come first: parsing sets `is_tls`, which chooses the branch below.
    if (!opts->url || vexo_websocket_parse_url(client, opts->url) != 0) return -1;
    if (client->is_tls) {
        bool verify = opts->server_cert || opts->client_cert;
        if (network_init_tls(client->netc, verify ? 2 : 0) != 0) {
            VLOGE("init tls fail");
            return -1;
        }
        // The length passed is one more than `server_cert_len`, to count the string's terminator,
        // so that byte must exist. The client certificate and key follow the same rule; the
        // password length is passed unchanged.
        if (opts->server_cert &&
            network_set_server_cert(client->netc, reinterpret_cast<const unsigned char *>(opts->server_cert),
                                    opts->server_cert_len + 1) != 0) {
            VLOGE("network_set_server_cert error");
            return -1;
        }
        if (opts->client_cert &&
            network_set_client_cert(client->netc, reinterpret_cast<const unsigned char *>(opts->client_cert),
                                    opts->client_cert_len + 1,
                                    reinterpret_cast<const unsigned char *>(opts->client_key),
                                    opts->client_key ? opts->client_key_len + 1 : 0,
                                    reinterpret_cast<const unsigned char *>(opts->client_password),
                                    opts->client_password_len) != 0) {
            VLOGE("network_set_client_cert error");
            return -1;
        }
    } else {
        // The same control may have been set up for TLS by earlier options, which a plain ws URL
        // has to undo.
        network_deinit_tls(client->netc);
    }
    // Given in seconds. Zero keeps the present value, which is 60 after init.
    if (opts->keepalive) client->keepalive = opts->keepalive;
    return 0;
}

// Starts the connection and returns; the upgrade request follows when the adapter reports the
// connect. On -1 `linked` stays set, so the caller can still run the close routine, as
// `vexo_websocket_reconnect` does.
int vexo_websocket_connect(vexo_websocket_ctrl_t *client) {
    VLOGI("connect host %s port %d", client->host, client->remote_port);
    network_close(client->netc, 0);
    // Half a frame left from the last connection would otherwise be read as the start of the new
    // HTTP reply.
    client->buffer_offset = 0;
    client->websocket_state = 0;
    client->frame_wait = 0;
    // Set before the connect call, because the callback ignores events of a client that is not
    // linked.
    client->linked = 1;
    vexo_ip_addr_t *ip = network_ip_is_vaild(&client->ip_addr) ? &client->ip_addr : nullptr;
    int r = network_connect(client->netc, client->host, static_cast<uint32_t>(strlen(client->host)), ip,
                            client->remote_port, 0);
    return r < 0 ? -1 : 0;
}

int vexo_websocket_reconnect(vexo_websocket_ctrl_t *client) {
    int r = vexo_websocket_connect(client);
    if (r != 0) {
        VLOGI("reconnect init socket ret=%d\n", r);
        // Posts a disconnect for the failed attempt and arms the timer again, so with `reconnect`
        // set the attempts continue.
        vexo_websocket_close_socket(client);
    }
    return r;
}

// Returns `count` or 0, never a part. Zero has two causes: the adapter was full and the connection
// is still up, or the send failed and the socket is now closed. `linked` tells them apart.
int vexo_websocket_send_packet(vexo_websocket_ctrl_t *client, const void *buf, unsigned int count) {
    uint32_t taken = 0;
    int r = network_tx(client->netc, static_cast<const uint8_t *>(buf), count, 0, nullptr, 0, &taken, 0);
    if (r < 0) {
        VLOGI("network_tx %d , close socket", r);
        vexo_websocket_close_socket(client);
        return 0;
    }
    if (taken != count) {
        // The adapter takes a send whole or not at all: nothing went out.
        VLOGW("network_tx full, %u bytes not sent", count);
        return 0;
    }
    return static_cast<int>(count);
}

int vexo_websocket_send_frame(vexo_websocket_ctrl_t *client, const vexo_websocket_pkg_t *pkg) {
    // 65534 is the longest payload accepted.
    if (pkg->plen >= 65535) {
        VLOGE("pkg too large %d", pkg->plen);
        return -1;
    }
    // The 8 extra bytes cover the longest header built here: 2 fixed bytes, 2 of extended length
    // and 4 of masking key.
    auto *block = static_cast<uint8_t *>(vexo_heap_malloc(pkg->plen + 8u));
    if (!block) {
        VLOGE("out of memory when send_frame");
        return -2;
    }
    uint32_t at = 0;
    block[at++] = static_cast<uint8_t>((pkg->FIN ? 0x80 : 0) | (pkg->OPT_CODE & 0x0F));
    // A payload of 5 gives the length byte 0x85. One of 300 gives 0xFE, 0x01, 0x2C: the marker 126
    // with the mask bit, then the length with its high byte first.
    if (pkg->plen <= 125) {
        block[at++] = static_cast<uint8_t>(0x80 | pkg->plen);
    } else {
        block[at++] = 0x80 | 126;
        block[at++] = static_cast<uint8_t>(pkg->plen >> 8);
        block[at++] = static_cast<uint8_t>(pkg->plen);
    }
    // RFC 6455 requires a client to mask every frame. The key travels in front of the payload, and
    // byte i is XORed with key byte i % 4. The caller's payload stays unchanged, since the result
    // goes into the new block.
    uint8_t *key = block + at;
    vexo_crypto_trng(reinterpret_cast<char *>(key), 4);
    at += 4;
    for (uint32_t i = 0; i < pkg->plen; i++)
        block[at + i] = static_cast<uint8_t>(pkg->payload[i] ^ key[i % 4]);
    // On success this counts header and key too: a 5-byte payload returns 11.
    int r = vexo_websocket_send_packet(client, block, at + pkg->plen);
    vexo_heap_free(block);
    return r;
}

// Returns 1 for a whole frame, 0 when more bytes are needed, -1 for a length form that is not
// accepted. The bytes 0x81 0x7E 0x01 0x00 give FIN 1, opcode 1 and length 256, so the frame is
// whole at 4 + 256 = 260 bytes.
int vexo_websocket_payload(const uint8_t *buf, vexo_websocket_pkg_t *pkg, uint32_t available) {
    if (available < 2) return 0;
    pkg->FIN = buf[0] >> 7;
    pkg->OPT_CODE = buf[0] & 0x0F;
    pkg->R = (buf[0] >> 4) & 0x07;
    pkg->mark = buf[1] >> 7;
    uint32_t head = 2;
    uint32_t len = buf[1] & 0x7F;
    // 127 announces a 64-bit length, which `plen` cannot hold.
    if (len == 127) {
        VLOGE("websocket payload is too large!!!");
        return -1;
    }
    if (len == 126) {
        if (available < 4) return 0;
        len = static_cast<uint32_t>(buf[2] << 8 | buf[3]);
        head = 4;
    }
    pkg->plen = static_cast<uint16_t>(len);
    pkg->payload = reinterpret_cast<const char *>(buf + head);
    if (pkg->mark) return 1; // refused by the caller before its payload matters
    return available >= head + len ? 1 : 0;
}

int vexo_websocket_ping(vexo_websocket_ctrl_t *client) {
    // Before the upgrade is accepted a frame would land in the middle of the HTTP exchange, so a
    // tick at that time sends nothing and returns 0.
    if (client->websocket_state != 1) return 0;
    vexo_websocket_pkg_t pkg = {1, 9, 0, 1, 0, ""};
    return vexo_websocket_send_frame(client, &pkg);
}

int vexo_websocket_pong(vexo_websocket_ctrl_t *client, const vexo_websocket_pkg_t *ping) {
    // A pong has to echo the ping's payload. That still lies in the receive buffer, and
    // `vexo_websocket_send_frame` copies it before the caller drops the frame.
    vexo_websocket_pkg_t pkg = {1, 10, 0, 1, ping->plen, ping->payload};
    return vexo_websocket_send_frame(client, &pkg);
}

void vexo_websocket_close_socket(vexo_websocket_ctrl_t *client) {
    if (!client->linked) return; // closed already: one disconnect per connection
    client->linked = 0;
    VLOGI("websocket closing socket");
    // Not ready before anyone hears of the close.
    client->websocket_state = 0;
    client->buffer_offset = 0;
    // Frames still waiting for their sent report get none after this; the disconnect event takes
    // its place.
    client->frame_wait = 0;
    // `netc` itself is kept, so that the same control can connect again.
    if (client->netc) network_force_close_socket(client->netc);
    if (client->ping_timer) vexo_stop_rtos_timer(client->ping_timer);
    l_vexo_websocket_msg_cb(client, WEBSOCKET_MSG_DISCONNECT, 0);
    if (client->reconnect && client->reconnect_timer) {
        VLOGI("reconnect after %dms", static_cast<int>(client->reconnect_time));
        // Stopped first so that the delay counts anew from this close. The timer then posts the
        // reconnect event, and the attempt itself runs in the script task.
        vexo_stop_rtos_timer(client->reconnect_timer);
        vexo_start_rtos_timer(client->reconnect_timer, client->reconnect_time, 0);
    }
}

void vexo_websocket_release_socket(vexo_websocket_ctrl_t *client) {
    vexo_websocket_lock(client);
    // An adapter event that waits for the lock meanwhile finds this flag afterwards and returns
    // without touching the control.
    client->released = 1;
    for (vexo_rtos_timer_t *t : {&client->reconnect_timer, &client->ping_timer}) {
        if (!*t) continue;
        vexo_stop_rtos_timer(*t);
        vexo_release_rtos_timer(*t);
        *t = nullptr;
    }
    if (client->headers) {
        vexo_heap_free(client->headers);
        client->headers = nullptr;
    }
    if (client->netc) {
        network_force_close_socket(client->netc);
        // The order matters: the socket is closed before its control is given back, and the
        // pointer is cleared because the callback and the close routine test it.
        network_release_ctrl(client->netc);
        client->netc = nullptr;
    }
    client->websocket_state = 0;
    vexo_websocket_unlock(client);
    // Last: after it nothing is posted for this client.
    l_vexo_websocket_msg_cb(client, WEBSOCKET_MSG_RELEASE, 0);
}

// Takes ownership of `text`, which must come from the same heap; null removes the headers. Passing
// the pointer already stored would free the text still in use.
void vexo_websocket_set_headers(vexo_websocket_ctrl_t *client, char *text) {
    if (client->headers) vexo_heap_free(client->headers);
    client->headers = text;
}

int vexo_websocket_read_packet(vexo_websocket_ctrl_t *client) {
    bool first = true;
    for (;;) {
        // With a null buffer the call reads nothing and reports how many bytes are waiting.
        uint32_t waiting = 0;
        if (network_rx(client->netc, nullptr, 0, 0, nullptr, nullptr, &waiting) != 0) {
            VLOGW("network_rx fail, closing socket");
            vexo_websocket_close_socket(client);
            return -1;
        }
        if (waiting == 0) {
            if (first) VLOGW("rx event but NO data wait for recv");
            return 0;
        }
        first = false;
        // Whole frames are removed after every read, so a full buffer means that a single frame,
        // or the upgrade reply, does not fit and could never be completed.
        if (client->buffer_offset >= WEBSOCKET_RECV_BUF_LEN_MAX) {
            VLOGE("buff is FULL, websocket packet too big");
            vexo_websocket_close_socket(client);
            return -1;
        }
        uint32_t room = WEBSOCKET_RECV_BUF_LEN_MAX - client->buffer_offset;
        // With 3000 bytes waiting and enough room, the turns read 1024, 1024 and 952 bytes.
        uint32_t want = waiting < room ? waiting : room;
        if (want > kReadPiece) want = kReadPiece;
        uint32_t got = 0;
        if (network_rx(client->netc, client->pkg_buff + client->buffer_offset, want, 0, nullptr, nullptr,
                       &got) != 0) {
            VLOGW("network_rx fail, closing socket");
            vexo_websocket_close_socket(client);
            return -1;
        }
        if (got == 0) return 0; // a TLS record not whole yet
        client->buffer_offset = static_cast<uint16_t>(client->buffer_offset + got);
        // Run inside the loop, since each frame taken makes room for the next read.
        if (prv_process(client) != 0) return -1;
    }
}

int32_t vexo_websocket_callback(void *event, void *param) {
    auto *ev = static_cast<OS_EVENT *>(event);
    auto *client = static_cast<vexo_websocket_ctrl_t *>(param);
    vexo_websocket_lock(client);
    // Events can still arrive after a close or release. Handling them would act on a dead
    // connection or on a null control.
    if (client->released || !client->netc || !client->linked) {
        vexo_websocket_unlock(client);
        return 0;
    }
    if (ev->Param1 != 0) {
        VLOGW("websocket_callback param1 %d, closing socket", static_cast<int>(ev->Param1));
        vexo_websocket_close_socket(client);
        vexo_websocket_unlock(client);
        return -1;
    }
    int ret = 0;
    switch (ev->ID) {
    case EV_NW_RESULT_LINK:
        vexo_websocket_unlock(client);
        return 0;
    case EV_NW_RESULT_CONNECT:
        if (prv_send_upgrade(client) != 0) {
            // Does nothing if the failed send has already closed the socket, so the disconnect is
            // still posted once.
            vexo_websocket_close_socket(client);
            ret = -1;
        }
        break;
    case EV_NW_RESULT_EVENT: {
        // The reply that completes the upgrade leaves the first period at
        // 30 s; traffic after it sets the keep-alive.
        uint8_t upgraded = client->websocket_state;
        if (vexo_websocket_read_packet(client) != 0) {
            ret = -1;
        } else if (upgraded) {
            // Traffic pushes the next ping back by a full period, 60 * 1000 = 60000 ms with the
            // default.
            vexo_start_rtos_timer(client->ping_timer, client->keepalive * 1000, 1);
        }
        break;
    }
    case EV_NW_RESULT_TX:
        vexo_start_rtos_timer(client->ping_timer, client->keepalive * 1000, 1);
        // Every frame handed over before this report has gone out.
        for (; client->frame_wait > 0; client->frame_wait--)
            l_vexo_websocket_msg_cb(client, WEBSOCKET_MSG_SENT, 0);
        break;
    default:
        break;
    }
    // Waiting for the next event makes sense just for a connection that is still up.
    if (ret == 0 && client->linked) {
        int r = network_wait_event(client->netc, nullptr, 0, nullptr);
        if (r < 0) {
            VLOGW("network_wait_event ret %d, closing socket", r);
            vexo_websocket_close_socket(client);
            ret = -1;
        }
    }
    vexo_websocket_unlock(client);
    return ret;
}

} // extern "C"
