// TLS and DTLS on connection records, over Mbed TLS: one session,
// configuration and trusted chain per record, the handshake stepped by the
// state machine as data arrives (never blocking inside Mbed TLS), records
// through the adapter, random numbers from the board's generator.
//
// One policy for every client of the layer: with a CA loaded the server is
// verified as the record asks (mode 2 from the script libraries); without one
// the connection is made unverified and says so once in the log. Legacy
// renegotiation stays off.
#include <string.h>

#include "mbedtls/debug.h"
#include "mbedtls/error.h"
#include "mbedtls/net_sockets.h"
#include "mbedtls/pk.h"
#include "mbedtls/ssl.h"
#include "mbedtls/x509_crt.h"
#include "vexo_crypto.h"
#include "vexo_mem.h"
#include "vexo_network_internal.h"
#include "vexo_rtos.h"

namespace {

// DTLS resend limits in milliseconds, unused over TCP. Mbed TLS doubles the wait after each silent
// flight, so it runs 2, 4, 8, 16, 32, then 60 s (64 cut to the maximum) before the handshake
// fails.
constexpr uint32_t kHandshakeMinMs = 2000;
constexpr uint32_t kHandshakeMaxMs = 60000;
constexpr uint32_t kReadTimeoutMs = 20000;
constexpr size_t kSniMax = 255;

// A client certificate with its key. mbedtls_ssl_conf_own_cert stores the two pointers, not
// copies, so the node has to stay at its address for as long as the configuration uses it.
struct OwnCert {
    mbedtls_x509_crt crt;
    mbedtls_pk_context pk;
    OwnCert *next;
};

mbedtls_ssl_context *prv_ssl(network_ctrl_t *ctrl) {
    return static_cast<mbedtls_ssl_context *>(ctrl->ssl);
}
mbedtls_ssl_config *prv_conf(network_ctrl_t *ctrl) {
    return static_cast<mbedtls_ssl_config *>(ctrl->config);
}
mbedtls_x509_crt *prv_chain(network_ctrl_t *ctrl) {
    return static_cast<mbedtls_x509_crt *>(ctrl->ca_cert);
}

// Zeroed memory without a constructor call, so T must be a plain C struct; the callers test for
// null.
template <class T> T *prv_zalloc() {
    return static_cast<T *>(vexo_heap_zalloc(sizeof(T)));
}

// A failing generator is turned into an Mbed TLS error, which ends the handshake instead of
// letting it go on with unfilled bytes.
int tls_random(void *, unsigned char *out, size_t len) {
    return vexo_crypto_trng(reinterpret_cast<char *>(out), len) == 0 ? 0 : MBEDTLS_ERR_SSL_INTERNAL_ERROR;
}

void tls_dbg(void *, int, const char *file, int line, const char *text) {
    DBG_Printf("%s %d:%s", file, line, text);
}

// Logs and leaves *flags as they are: returning 0 without clearing a bit keeps the verdict with
// Mbed TLS and the configured authmode. A nonzero return would abort the handshake.
int tls_verify(void *param, mbedtls_x509_crt *, int depth, uint32_t *flags) {
    auto *ctrl = static_cast<network_ctrl_t *>(param);
    NW_DEBUG(ctrl, "%d, %08x", depth, static_cast<unsigned>(*flags));
    return 0;
}

int tls_send(void *param, const unsigned char *buf, size_t len) {
    auto *ctrl = static_cast<network_ctrl_t *>(param);
    if (!ctrl->tls_mode) return -2;
    int r = network_base_tx(ctrl, buf, static_cast<uint32_t>(len), 0, nullptr, 0);
    if (r > 0) return r; // Mbed TLS keeps the rest of a record itself
    // The adapter has no room. Mbed TLS then holds the finished record and offers the same bytes
    // again at its next write or flush.
    if (r == 0) return MBEDTLS_ERR_SSL_WANT_WRITE;
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

// Address family and port have to match before the address is compared, as IPv6 and IPv4 lie in
// different fields. With no online_ip there is no peer, so the datagram is dropped.
bool prv_same_peer(const network_ctrl_t *ctrl, const vexo_ip_addr_t &ip, uint16_t port) {
    const vexo_ip_addr_t *peer = ctrl->online_ip;
    if (!peer || port != ctrl->remote_port || ip.is_ipv6 != peer->is_ipv6) return false;
    if (ip.is_ipv6 == 1) return memcmp(ip.ipv6_u8_addr, peer->ipv6_u8_addr, 16) == 0;
    return ip.ipv4 == peer->ipv4;
}

int tls_recv(void *param, unsigned char *buf, size_t len) {
    auto *ctrl = static_cast<network_ctrl_t *>(param);
    if (!ctrl->tls_mode) return -1;
    for (;;) {
        vexo_ip_addr_t ip;
        uint16_t port = 0;
        // Reset on each pass, so that the sender of a dropped datagram is not compared again for
        // the next one.
        network_set_ip_invaild(&ip);
        int r = network_socket_receive(ctrl, buf, static_cast<uint32_t>(len), 0, &ip, &port);
        if (r < 0) return MBEDTLS_ERR_NET_RECV_FAILED;
        // Zero from the adapter means nothing has arrived yet. Passed on as 0, Mbed TLS would take
        // it for the end of the connection.
        if (r == 0) return MBEDTLS_ERR_SSL_WANT_READ;
        if (ctrl->is_tcp || prv_same_peer(ctrl, ip, port)) return r;
        // A datagram from anyone but the peer never reaches the session.
    }
}

// Mbed TLS passes a quarter of the wait and the whole of it, so a 2000 ms wait arrives as 500 and
// 2000. tls_timer_state follows its contract: -1 cancelled, 0 running, 1 the short time has
// passed, 2 both have.
void tls_settimer(void *param, uint32_t int_ms, uint32_t fin_ms) {
    auto *ctrl = static_cast<network_ctrl_t *>(param);
    if (!ctrl->tls_mode) return;
    if (fin_ms == 0) {
        vexo_stop_rtos_timer(ctrl->tls_short_timer);
        vexo_stop_rtos_timer(ctrl->tls_long_timer);
        ctrl->tls_timer_state = -1;
        return;
    }
    vexo_start_rtos_timer(ctrl->tls_short_timer, int_ms, 0);
    vexo_start_rtos_timer(ctrl->tls_long_timer, fin_ms, 0);
    ctrl->tls_timer_state = 0;
}

int tls_gettimer(void *param) {
    auto *ctrl = static_cast<network_ctrl_t *>(param);
    if (!ctrl->tls_mode) return -3;
    // After the handshake the answer is 0, running and not expired, whatever tls_timer_state
    // holds, so a quiet session's reads are not ended by a timeout.
    if (ctrl->ssl && prv_ssl(ctrl)->state == MBEDTLS_SSL_HANDSHAKE_OVER) return 0;
    return ctrl->tls_timer_state;
}

// The timer callbacks just note what has passed; Mbed TLS learns of it when a later step or read
// asks tls_gettimer.
int32_t tls_shorttimeout(void *, void *param) {
    auto *ctrl = static_cast<network_ctrl_t *>(param);
    if (!ctrl->tls_mode) {
        vexo_stop_rtos_timer(ctrl->tls_long_timer);
        return 0;
    }
    // Moves from 0 only, so a late short timer neither revives a cancelled wait (-1) nor takes
    // back an expired one (2).
    if (ctrl->tls_timer_state == 0) ctrl->tls_timer_state = 1;
    return 0;
}

int32_t tls_longtimeout(void *, void *param) {
    auto *ctrl = static_cast<network_ctrl_t *>(param);
    vexo_stop_rtos_timer(ctrl->tls_short_timer);
    if (ctrl->tls_mode) ctrl->tls_timer_state = 2;
    return 0;
}

// Call it once the configuration is freed or will not be used again, since that still points at
// these certificates and keys.
void prv_free_own_certs(network_ctrl_t *ctrl) {
    auto *c = static_cast<OwnCert *>(ctrl->own_certs);
    while (c) {
        OwnCert *next = c->next;
        mbedtls_x509_crt_free(&c->crt);
        mbedtls_pk_free(&c->pk);
        vexo_heap_free(c);
        c = next;
    }
    ctrl->own_certs = nullptr;
}

// network_init_tls allocates the head before there is a certificate, so the pointer alone proves
// nothing; raw.len stays 0 until a first certificate is parsed into it.
bool prv_chain_empty(network_ctrl_t *ctrl) {
    return !ctrl->ca_cert || prv_chain(ctrl)->raw.len == 0;
}

} // namespace

extern "C" {

// Returns 0, or -1 without memory, with tls_mode back at 0. A repeated call keeps the existing
// objects and the first verify_mode; it just turns TLS on again and resets the timer state.
int network_init_tls(network_ctrl_t *ctrl, int verify_mode) {
    ctrl->tls_mode = 1;
    ctrl->tls_timer_state = -1;
    if (ctrl->ssl) return 0;
    auto *ssl = prv_zalloc<mbedtls_ssl_context>();
    auto *conf = prv_zalloc<mbedtls_ssl_config>();
    auto *chain = prv_zalloc<mbedtls_x509_crt>();
    if (!ssl || !conf || !chain) {
        vexo_heap_free(ssl);
        vexo_heap_free(conf);
        vexo_heap_free(chain);
        ctrl->tls_mode = 0;
        return -1;
    }
    mbedtls_ssl_init(ssl);
    mbedtls_ssl_config_init(conf);
    mbedtls_x509_crt_init(chain);
    ctrl->ssl = ssl;
    ctrl->config = conf;
    ctrl->ca_cert = chain;
    // Kept apart from the configuration because network_tls_start overwrites the authmode there
    // when no CA is loaded, and needs this value once one is.
    ctrl->tls_verify_mode = static_cast<uint8_t>(verify_mode);
    // The transport is fixed here, so is_tcp has to be set on the record before this call.
    mbedtls_ssl_config_defaults(conf, MBEDTLS_SSL_IS_CLIENT,
                                ctrl->is_tcp ? MBEDTLS_SSL_TRANSPORT_STREAM : MBEDTLS_SSL_TRANSPORT_DATAGRAM,
                                MBEDTLS_SSL_PRESET_DEFAULT);
    mbedtls_ssl_conf_authmode(conf, verify_mode);
    mbedtls_ssl_conf_handshake_timeout(conf, kHandshakeMinMs, kHandshakeMaxMs);
    mbedtls_ssl_conf_rng(conf, tls_random, nullptr);
    mbedtls_ssl_conf_dbg(conf, tls_dbg, nullptr);
    mbedtls_ssl_conf_verify(conf, tls_verify, ctrl);
    // The chain is linked while still empty. network_set_server_cert parses into this same object,
    // so later certificates need no new link.
    mbedtls_ssl_conf_ca_chain(conf, chain, nullptr);
    mbedtls_ssl_conf_read_timeout(conf, kReadTimeoutMs);
    mbedtls_ssl_conf_renegotiation(conf, MBEDTLS_SSL_RENEGOTIATION_ENABLED);
    // Renegotiating with a peer that lacks the secure extension is an attack.
    mbedtls_ssl_conf_legacy_renegotiation(conf, MBEDTLS_SSL_LEGACY_NO_RENEGOTIATION);
    ctrl->tls_long_timer = vexo_create_rtos_timer(tls_longtimeout, ctrl, nullptr);
    ctrl->tls_short_timer = vexo_create_rtos_timer(tls_shorttimeout, ctrl, nullptr);
    return 0;
}

// Frees users before what they point at: the session, the configuration it refers to, then the
// chain and client certificates the configuration refers to. Parts that are null are skipped, so a
// second call does no harm.
void network_deinit_tls(network_ctrl_t *ctrl) {
    if (ctrl->ssl) {
        mbedtls_ssl_free(prv_ssl(ctrl));
        vexo_heap_free(ctrl->ssl);
    }
    if (ctrl->config) {
        mbedtls_ssl_config_free(prv_conf(ctrl));
        vexo_heap_free(ctrl->config);
    }
    if (ctrl->ca_cert) {
        mbedtls_x509_crt_free(prv_chain(ctrl));
        vexo_heap_free(ctrl->ca_cert);
    }
    prv_free_own_certs(ctrl);
    ctrl->ssl = ctrl->config = ctrl->ca_cert = nullptr;
    // Cleared before the timers are released, so a timeout that still fires does not change
    // tls_timer_state.
    ctrl->tls_mode = 0;
    ctrl->tls_timer_state = -1;
    ctrl->tls_tx_pending = 0;
    if (ctrl->tls_short_timer) vexo_release_rtos_timer(ctrl->tls_short_timer);
    if (ctrl->tls_long_timer) vexo_release_rtos_timer(ctrl->tls_long_timer);
    ctrl->tls_short_timer = ctrl->tls_long_timer = nullptr;
}

// Adds to the chain, so several calls collect several CAs. For PEM, cert_len must count the
// terminating zero. The new CA counts from the next network_tls_start.
int network_set_server_cert(network_ctrl_t *ctrl, const unsigned char *cert, size_t cert_len) {
    if (!ctrl->tls_mode || !ctrl->ca_cert) return -2;
    int r = mbedtls_x509_crt_parse(prv_chain(ctrl), cert, cert_len);
    // A positive result is the number of certificates in a PEM bundle that could not be parsed
    // while others could. Five with two unreadable gives 2, and the call succeeds with the other
    // three.
    if (r < 0) {
        NW_DEBUG(ctrl, "%08x", static_cast<unsigned>(-r));
        return -6;
    }
    return 0;
}

int network_set_client_cert(network_ctrl_t *ctrl, const unsigned char *cert, size_t cert_len,
                            const unsigned char *key, size_t key_len, const unsigned char *password,
                            size_t password_len) {
    if (!ctrl->tls_mode || !ctrl->config) return -2;
    auto *own = prv_zalloc<OwnCert>();
    if (!own) return -1;
    mbedtls_x509_crt_init(&own->crt);
    mbedtls_pk_init(&own->pk);
    int r = mbedtls_x509_crt_parse(&own->crt, cert, cert_len);
    // Stricter than for the CA: the key is parsed only if the whole certificate chain was. An
    // empty password is passed as null, meaning an unencrypted key.
    if (r == 0)
        r = mbedtls_pk_parse_key(&own->pk, key, key_len, password_len ? password : nullptr, password_len);
    // Handed over last, so when an earlier parse fails the configuration holds no pointer to the
    // node freed below.
    if (r == 0) r = mbedtls_ssl_conf_own_cert(prv_conf(ctrl), &own->crt, &own->pk);
    if (r != 0) {
        NW_DEBUG(ctrl, "%08x", static_cast<unsigned>(-r));
        mbedtls_x509_crt_free(&own->crt);
        mbedtls_pk_free(&own->pk);
        vexo_heap_free(own);
        return -1;
    }
    own->next = static_cast<OwnCert *>(ctrl->own_certs);
    ctrl->own_certs = own;
    return 0;
}

// Mbed TLS copies the key and identity, so the caller's buffers may go afterwards. A key set here
// also silences the unverified notice in network_tls_start.
int network_set_psk_info(network_ctrl_t *ctrl, const unsigned char *psk, size_t psk_len,
                         const unsigned char *psk_identity, size_t psk_identity_len) {
    if (!ctrl->tls_mode || !ctrl->config) return -2;
    int r = mbedtls_ssl_conf_psk(prv_conf(ctrl), psk, psk_len, psk_identity, psk_identity_len);
    if (r != 0) {
        NW_DEBUG(ctrl, "0x%x", static_cast<unsigned>(-r));
        return -6;
    }
    return 0;
}

// The threshold is global to Mbed TLS, so it applies to all records at once; the text comes out
// through tls_dbg.
void network_tls_set_debug_level(int level) {
    mbedtls_debug_set_threshold(level);
}

void network_tls_session_free(network_ctrl_t *ctrl) {
    // The held record goes with the session. A flag left set would make the next flush write into
    // a session that holds none.
    ctrl->tls_tx_pending = 0;
    // This is plaintext accepted for the old session; kept, it would go out on the next one. It is
    // dropped even when the record has no TLS context.
    if (ctrl->cache_data) vexo_heap_free(ctrl->cache_data);
    ctrl->cache_data = nullptr;
    ctrl->cache_len = 0;
    if (!ctrl->ssl) return;
    mbedtls_ssl_free(prv_ssl(ctrl));
    // Freeing leaves no usable context; the init makes it ready for mbedtls_ssl_setup and puts its
    // state at the start, so network_tls_in_handshake answers 1 from here on.
    mbedtls_ssl_init(prv_ssl(ctrl));
    if (ctrl->tls_short_timer) vexo_stop_rtos_timer(ctrl->tls_short_timer);
    if (ctrl->tls_long_timer) vexo_stop_rtos_timer(ctrl->tls_long_timer);
    ctrl->tls_timer_state = -1;
}

int network_tls_start(network_ctrl_t *ctrl) {
    if (!ctrl->ssl) return -1;
    network_tls_session_free(ctrl);
    mbedtls_ssl_config *conf = prv_conf(ctrl);
    // Decided anew at each start, so a CA loaded after an unverified connection brings the asked
    // mode back for the next one.
    if (prv_chain_empty(ctrl)) {
        mbedtls_ssl_conf_authmode(conf, MBEDTLS_SSL_VERIFY_NONE);
        if (!conf->psk)
            NW_LOG("TLS: no CA given, server %s is not verified",
                   ctrl->domain_name ? ctrl->domain_name : "(no name)");
    } else {
        mbedtls_ssl_conf_authmode(conf, ctrl->tls_verify_mode);
    }
    mbedtls_ssl_context *ssl = prv_ssl(ctrl);
    int r = mbedtls_ssl_setup(ssl, conf);
    if (r != 0) {
        NW_LOG("0x%x, %d", static_cast<unsigned>(-r), ssl->state);
        return -1;
    }
    // The callbacks belong to the session, not the configuration, so session_free loses them and
    // they are set each time, before the first step; a DTLS handshake needs the timers.
    mbedtls_ssl_set_timer_cb(ssl, ctrl, tls_settimer, tls_gettimer);
    mbedtls_ssl_set_bio(ssl, ctrl, tls_send, tls_recv, nullptr);
    // Sets the name sent in the ClientHello and the one the server's certificate is checked
    // against.
    if (ctrl->domain_name && ctrl->domain_name_len >= 1 && ctrl->domain_name_len <= kSniMax)
        mbedtls_ssl_set_hostname(ssl, ctrl->domain_name);
    ctrl->state = NW_STATE_SHAKEHAND;
    // Usually returns 1 here: the ClientHello is out and the answer has yet to come.
    r = network_tls_step(ctrl);
    if (r == 0) ctrl->state = NW_STATE_ONLINE;
    // State and need_close are set in this function alone; network_tls_step just reports, and its
    // other callers act on the result themselves.
    if (r < 0) ctrl->need_close = 1;
    return r;
}

int network_tls_step(network_ctrl_t *ctrl) {
    mbedtls_ssl_context *ssl = prv_ssl(ctrl);
    if (!ssl) return -1;
    while (ssl->state != MBEDTLS_SSL_HANDSHAKE_OVER) {
        // One call advances one handshake state, so the loop runs on through the states that need
        // no new data.
        int r = mbedtls_ssl_handshake_step(ssl);
        if (r == MBEDTLS_ERR_SSL_WANT_READ) return 1;
        if (r != 0) {
            // Mbed TLS codes are negative and logged with the sign turned: -0x7780 shows as
            // 0x7780, followed by the handshake state reached.
            NW_LOG("0x%x, %d", static_cast<unsigned>(-r), ssl->state);
            return -1;
        }
    }
    return 0;
}

int network_tls_in_handshake(network_ctrl_t *ctrl) {
    return ctrl->ssl && prv_ssl(ctrl)->state != MBEDTLS_SSL_HANDSHAKE_OVER;
}

// Writes data until Mbed TLS holds a record for lack of room; what is left
// after it is kept in the record's cache. The bytes written or kept, or -1.
static int prv_tls_write_some(network_ctrl_t *ctrl, const uint8_t *data, uint32_t len) {
    uint32_t done = 0;
    while (done < len) {
        // Over TLS one call takes at most one record's payload and returns that count, hence the
        // loop. Over DTLS a length above that limit is an error, since datagrams are not split.
        int r = mbedtls_ssl_write(prv_ssl(ctrl), data + done, len - done);
        if (r == MBEDTLS_ERR_SSL_WANT_WRITE) {
            // The record is built and held: its bytes are taken and it goes
            // out when the adapter confirms what it has.
            ctrl->tls_tx_pending = 1;
            // The held record took as much as fits in one. With 10000 bytes and a 4096 limit, the
            // first write takes 4096; if the second is held, done becomes 4096 + 4096 = 8192, and
            // the caller keeps the last 1808.
            auto max = static_cast<uint32_t>(mbedtls_ssl_get_max_out_record_payload(prv_ssl(ctrl)));
            done += len - done < max ? len - done : max;
            break;
        }
        if (r < 0) {
            NW_DEBUG(ctrl, "%08x", static_cast<unsigned>(-r));
            return -1;
        }
        done += static_cast<uint32_t>(r);
    }
    return static_cast<int>(done);
}

int network_tls_flush(network_ctrl_t *ctrl) {
    // Has to come before new data: while a record is held, mbedtls_ssl_write sends that record
    // alone yet reports the length it was given, so fresh bytes would count as written and be
    // lost.
    if (ctrl->tls_tx_pending) {
        // With a record held back, a write of nothing only sends that record.
        static const unsigned char none[1] = {0};
        int r = mbedtls_ssl_write(prv_ssl(ctrl), none, 0);
        if (r == MBEDTLS_ERR_SSL_WANT_WRITE) return 1;
        ctrl->tls_tx_pending = 0;
        if (r < 0) {
            NW_DEBUG(ctrl, "%08x", static_cast<unsigned>(-r));
            return -1;
        }
    }
    while (ctrl->cache_len) {
        int n = prv_tls_write_some(ctrl, ctrl->cache_data, ctrl->cache_len);
        if (n < 0) return -1;
        auto taken = static_cast<uint32_t>(n);
        // The remainder moves to the front of the same buffer; the ranges may overlap, which
        // memcpy does not allow.
        memmove(ctrl->cache_data, ctrl->cache_data + taken, ctrl->cache_len - taken);
        ctrl->cache_len -= taken;
        // May return 1 with cache_len already 0, when the last cached bytes sit in the held
        // record. The next call sends it and frees the buffer.
        if (ctrl->tls_tx_pending) return 1;
    }
    // network_tls_write relies on this: after a flush of 0 cache_data is null and can be assigned
    // without losing a buffer.
    if (ctrl->cache_data) {
        vexo_heap_free(ctrl->cache_data);
        ctrl->cache_data = nullptr;
    }
    return 0;
}

int network_tls_write(network_ctrl_t *ctrl, const uint8_t *data, uint32_t len) {
    // A send is taken whole or not at all, as the adapter takes it.
    int f = network_tls_flush(ctrl);
    if (f < 0) return -1;
    // Nothing of data was taken, so the caller has to offer it again later.
    if (f > 0) return 0;
    int n = prv_tls_write_some(ctrl, data, len);
    if (n < 0) return -1;
    auto rest = len - static_cast<uint32_t>(n);
    if (rest) {
        // The caller's buffer need not outlive the call, so the rest is copied. A failure here
        // comes after n bytes were taken; repeating the whole call would send those twice.
        ctrl->cache_data = static_cast<uint8_t *>(vexo_heap_malloc(rest));
        if (!ctrl->cache_data) return -1;
        memcpy(ctrl->cache_data, data + n, rest);
        ctrl->cache_len = rest;
    }
    return static_cast<int>(len);
}

int network_tls_read(network_ctrl_t *ctrl, uint8_t *data, uint32_t len, uint32_t *rx_len) {
    mbedtls_ssl_context *ssl = prv_ssl(ctrl);
    *rx_len = 0;
    if (!ssl) return -1;
    // A null data asks how much can be read. The answer is an upper bound, as it adds bytes still
    // encrypted: 100 decrypted and 229 raw give 329, though the read will yield less.
    if (!data) {
        if (mbedtls_ssl_get_bytes_avail(ssl) == 0) {
            unsigned char none[1];
            // A read of no bytes makes Mbed TLS fetch and decrypt the next record without
            // consuming any of it.
            int r = mbedtls_ssl_read(ssl, none, 0);
            if (r == MBEDTLS_ERR_SSL_WANT_READ) {
                ctrl->new_rx_flag = 0;
                NW_DEBUG(ctrl, "socket %d ssl data need more", ctrl->socket_id);
                return 0;
            }
            // The peer's close notice arrives as a negative code too, so an orderly close also
            // gives -1.
            if (r < 0) return -1;
        }
        // The record held, and what the adapter still has: a caller that
        // reads this much takes every record that has arrived.
        int raw = network_socket_receive(ctrl, nullptr, 0, 0, nullptr, nullptr);
        *rx_len = static_cast<uint32_t>(mbedtls_ssl_get_bytes_avail(ssl)) +
                  (raw > 0 ? static_cast<uint32_t>(raw) : 0);
        return 0;
    }
    ctrl->new_rx_flag = 0;
    uint32_t got = 0;
    // One mbedtls_ssl_read returns data from a single record, so the loop gathers several until
    // data is full or nothing more has arrived.
    while (got < len) {
        int r = mbedtls_ssl_read(ssl, data + got, len - got);
        if (r == MBEDTLS_ERR_SSL_WANT_READ || r == 0) break;
        // *rx_len stays 0, even if earlier passes have put bytes into data.
        if (r < 0) return -1;
        got += static_cast<uint32_t>(r);
        // With nothing decrypted left and the adapter empty, another read could bring no more, so
        // the loop ends here.
        if (mbedtls_ssl_get_bytes_avail(ssl) == 0 &&
            network_socket_receive(ctrl, nullptr, 0, 0, nullptr, nullptr) <= 0)
            break;
    }
    *rx_len = got;
    return 0;
}

} // extern "C"
