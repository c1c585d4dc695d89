// The SNTP client's network side: one query at a time, each server asked
// with a 2-second answer timer, replies checked before they set the clock.
// Connection events run in the adapter's task and the timer in the board
// timer's interrupt; whatever ends a query happens in the script task.
#include <string.h>

#include "vexo_crypto.h"
#include "vexo_log.h"
#include "vexo_mcu.h"
#include "vexo_msgbus.h"
#include "vexo_rtc.h"
#include "vexo_sntp.h"

// A query starts in ntp_get, which sets up the connection and lets vexo_sntp_connect pick the
// first usable server. The connect event then sends the request, and later events read replies
// until one is accepted or refused. Every end of an attempt goes through vexo_ntp_on_result, which
// tries the next server or posts the outcome to the script task, where ntp_cleanup releases
// everything. All of them share g_sntp_ctx under the client lock, and its attempt number tells
// current messages from stale ones.
#define VEXO_LOG_TAG "sntp"

extern "C" int l_sntp_event_handle(lua_State *L, void *ptr);

sntp_ctx_t g_sntp_ctx;
char sntp_servers[SNTP_SERVER_COUNT][32] = {"0.pool.ntp.org", "1.pool.ntp.org", "2.pool.ntp.org"};

namespace {

constexpr uint32_t kTcpTimeoutMs = 10000;
// The largest product, 999 * 4295000 = 4290705000, still fits 32 bits. As this is exactly 1000
// times kFracPerUs, a millisecond value written into a request is read back unchanged from the
// echo.
constexpr uint32_t kFracPerMs = 4295000; // 2^32 / 1000, as the request writes it
constexpr uint32_t kFracPerUs = 4295;

void *prv_mutex;
// The task holding the lock, null while it is free; together with prv_depth it lets the holder
// lock again without blocking on its own mutex.
void *prv_owner;
uint32_t prv_depth;

uint32_t prv_be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void prv_put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void prv_post(int code, uint32_t attempt) {
    rtos_msg_t msg;
    msg.handler = l_sntp_event_handle;
    msg.ptr = nullptr;
    msg.arg1 = code;
    // The attempt number travels with the message, so the handler can drop it if the query has
    // moved on by the time it runs.
    msg.arg2 = static_cast<int>(attempt);
    vexo_msgbus_put(&msg, 0);
}

int ntp_timeout_cb(void *, void *param) {
    // This runs in an interrupt, so it takes no lock and only posts a message; the handler
    // compares the attempt, which is carried in the pointer value itself.
    if (g_sntp_ctx.is_running) prv_post(3, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(param)));
    return 0;
}

// Asks the next server that takes a connection. 0, or -1 when none is left.
int vexo_sntp_connect() {
    sntp_ctx_t &c = g_sntp_ctx;
    while (c.next_server_index < SNTP_SERVER_COUNT) {
        // The index moves on before the connection is tried, so a server that fails is not picked
        // again in this query.
        const char *host = sntp_servers[c.next_server_index++];
        if (!host[0]) continue;
        VLOGI("query %s", host);
        int r = network_connect(c.ctrl, host, static_cast<uint32_t>(strlen(host)), nullptr, SNTP_PORT, 0);
        if (r < 0) {
            VLOGI("network_connect ret %d", r);
            network_force_close_socket(c.ctrl);
            continue;
        }
        // The number is raised before the timer starts, so this time-out carries the new attempt.
        // The 2 seconds run from here and so cover connecting as well as the answer.
        c.attempt++;
        vexo_rtos_timer_start(c.timer, SNTP_ANSWER_MS, 0, ntp_timeout_cb,
                              reinterpret_cast<void *>(static_cast<uintptr_t>(c.attempt)));
        c.timer_running = 1;
        return 0;
    }
    return -1;
}

uint64_t prv_uptime_ms() {
    return vexo_mcu_tick64_ms();
}

// An NTP timestamp as Unix milliseconds.
int64_t prv_stamp_ms(const uint8_t *p) {
    // Widened before the multiplication, because present-day seconds times 1000 do not fit 32
    // bits.
    return static_cast<int64_t>(ntptime2u32(p, 1)) * 1000 + ntptime2u32(p + 4, 0) / 1000;
}

void prv_send_request() {
    sntp_ctx_t &c = g_sntp_ctx;
    sntp_msg req;
    memset(&req, 0, sizeof req);
    // Leap indicator 0, version 3 and mode 3, which marks a client request.
    req.li_vn_mode = 0x1B;
    if (c.sysboot_diff_sec) {
        uint64_t up = prv_uptime_ms();
        uint64_t ms = (up / 1000 + c.sysboot_diff_sec) * 1000 + up % 1000 +
                      static_cast<uint64_t>(c.sysboot_diff_ms) + c.network_delay_ms;
        prv_put_be32(req.transmit_timestamp, static_cast<uint32_t>(ms / 1000 + SNTP_UNIX_OFFSET));
        prv_put_be32(req.transmit_timestamp + 4, static_cast<uint32_t>(ms % 1000) * kFracPerMs);
    } else {
        // No time to send yet: a random fraction the reply must echo (its
        // seconds stay 0, so no delay is measured from it).
        uint32_t nonce = 0;
        vexo_crypto_trng(reinterpret_cast<char *>(&nonce), sizeof nonce);
        // Setting the lowest bit keeps the fraction from being zero even if the random value is,
        // so an all-zero echo cannot match.
        prv_put_be32(req.transmit_timestamp + 4, nonce | 1);
    }
    memcpy(c.sent_transmit, req.transmit_timestamp, 8);
    uint32_t taken = 0;
    network_tx(c.ctrl, reinterpret_cast<const uint8_t *>(&req), sizeof req, 0, nullptr, 0, &taken, 0);
    // A request not taken whole counts as a failure at once, without waiting for the timer. The
    // call may already have started the next server, which the caller notices by the changed
    // attempt number.
    if (taken < sizeof req) {
        VLOGW("请求包传输失败!!");
        vexo_ntp_on_result(2);
    }
}

void prv_take_reply(const sntp_msg *m, uint64_t up_ms) {
    sntp_ctx_t &c = g_sntp_ctx;
    uint64_t up_sec = up_ms / 1000;
    auto up_msr = static_cast<int32_t>(up_ms % 1000);
    uint32_t tx_sec = ntptime2u32(m->transmit_timestamp, 1);
    auto tx_ms = static_cast<int32_t>(ntptime2u32(m->transmit_timestamp + 4, 0) / 1000);
    vexo_rtc_set_tamp32(tx_sec);
    // The local estimate at reception, from the offset before this reply.
    int64_t t4 = static_cast<int64_t>((up_sec + c.sysboot_diff_sec) * 1000) + up_msr + c.sysboot_diff_ms;
    // The offset is server time minus uptime, with milliseconds kept in 0 to 999. Server time
    // 1700000000.200 at uptime 12.345 gives 1699999988 s and -145 ms, which the borrow below turns
    // into 1699999987 s and 855 ms.
    int64_t diff_sec = static_cast<int64_t>(tx_sec) - static_cast<int64_t>(up_sec);
    int32_t diff_ms = tx_ms - up_msr;
    if (diff_ms < 0) {
        diff_sec -= 1;
        diff_ms += 1000;
    }
    // A sample needs an earlier offset, or t4 would be bare uptime, and a request that carried a
    // time, not the random fraction with zero seconds.
    if (prv_be32(m->originate_timestamp) != 0 && c.sysboot_diff_sec) {
        int64_t t1 = prv_stamp_ms(m->originate_timestamp);
        int64_t t2 = prv_stamp_ms(m->receive_timestamp);
        int64_t t3 = prv_stamp_ms(m->transmit_timestamp);
        // Half the round trip without the server's own processing time: t1 = 1000, t2 = 1040, t3 =
        // 1050 and t4 = 1100 give (100 - 10) / 2 = 45 ms.
        auto sample = static_cast<int32_t>(((t4 - t1) + (t2 - t3)) / 2);
        // The first sample fills all eight places, so the average is usable at once: after 40 it
        // is 40, and a following 80 makes it (7 * 40 + 80) / 8 = 45.
        if (c.ndelay_c == 0) {
            for (uint32_t &s : c.ndelay_array)
                s = static_cast<uint32_t>(sample);
            c.ndelay_c = 8;
        } else {
            memmove(c.ndelay_array, c.ndelay_array + 1, sizeof c.ndelay_array - sizeof c.ndelay_array[0]);
            c.ndelay_array[7] = static_cast<uint32_t>(sample);
        }
        int64_t sum = 0;
        // Samples can be negative, so each is read back as signed; a negative sum becomes a delay
        // of 0.
        for (uint32_t s : c.ndelay_array)
            sum += static_cast<int32_t>(s);
        uint32_t old = c.network_delay_ms;
        c.network_delay_ms = sum < 0 ? 0 : static_cast<uint32_t>(sum / 8);
        VLOGD("修正网络延时(ms) %d -> %d", static_cast<int>(old), static_cast<int>(c.network_delay_ms));
    }
    // Stored only now, because t4 and the test for a sample above need the previous offset.
    c.sysboot_diff_sec = static_cast<uint64_t>(diff_sec);
    c.sysboot_diff_ms = diff_ms;
    VLOGD("Unix timestamp: %d", static_cast<int>(tx_sec));
}

// Every datagram waiting; true when one answered the query.
bool prv_read_replies() {
    sntp_ctx_t &c = g_sntp_ctx;
    // Taken once before reading, so that time spent on reading and logging does not shift the
    // offset.
    uint64_t up_ms = prv_uptime_ms();
    for (;;) {
        uint32_t waiting = 0;
        if (network_rx(c.ctrl, nullptr, 0, 0, nullptr, nullptr, &waiting) != 0 || !waiting) return false;
        uint8_t buf[128];
        vexo_ip_addr_t from;
        network_set_ip_invaild(&from);
        uint16_t port = 0;
        uint32_t got = 0;
        int r = network_rx(c.ctrl, buf, sizeof buf, 0, &from, &port, &got);
        if (r != 0 || got < 48) {
            VLOGW("响应包不合法 result %d rx_len %d", r, static_cast<int>(got));
            // A short datagram is skipped and the next one read, while a failed or empty read ends
            // the loop, which might otherwise never finish.
            if (r != 0 || got == 0) return false;
            continue;
        }
        // Only the queried server's address and port answer it.
        const vexo_ip_addr_t *server = c.ctrl->online_ip;
        if (!server || from.is_ipv6 != server->is_ipv6 || port != SNTP_PORT ||
            (from.is_ipv6 == 0 && from.ipv4 != server->ipv4) ||
            (from.is_ipv6 == 1 && memcmp(from.ipv6_u8_addr, server->ipv6_u8_addr, 16) != 0)) {
            VLOGW("reply from another sender ignored");
            continue;
        }
        int check = sntp_check_reply(buf, got, c.sent_transmit);
        if (check == 1) {
            VLOGW("reply to another request ignored");
            continue;
        }
        if (check == 2) {
            // A refusal moves on at once instead of waiting for the time-out. Reading must stop
            // here, since the connection may now belong to the next server.
            vexo_ntp_on_result(2);
            return true;
        }
        prv_take_reply(reinterpret_cast<const sntp_msg *>(buf), up_ms);
        vexo_ntp_on_result(1);
        return true;
    }
}

int32_t vexo_sntp_callback(void *event, void *) {
    auto *ev = static_cast<OS_EVENT *>(event);
    sntp_lock();
    sntp_ctx_t &c = g_sntp_ctx;
    // Events can still arrive after ntp_cleanup has released the query; they are dropped here.
    if (!c.is_running || !c.ctrl) {
        sntp_unlock();
        return 0;
    }
    if (ev->ID == EV_NW_RESULT_LINK) {
        sntp_unlock();
        return 0;
    }
    if (ev->Param1 != 0) {
        vexo_ntp_on_result(2);
        sntp_unlock();
        return 0;
    }
    bool ended = false;
    if (ev->ID == EV_NW_RESULT_CONNECT) {
        // vexo_ntp_on_result raises the attempt number both when it starts another server and when
        // it gives up, so a changed number means that sending failed.
        size_t before = c.attempt;
        prv_send_request();
        ended = before != c.attempt || !c.is_running;
    } else if (ev->ID == EV_NW_RESULT_EVENT) {
        ended = prv_read_replies();
    }
    // Waiting goes on only for an attempt that is still open.
    if (!ended && c.is_running && c.ctrl && c.ctrl->socket_id >= 0)
        network_wait_event(c.ctrl, nullptr, 0, nullptr);
    sntp_unlock();
    return 0;
}

} // namespace

void sntp_lock() {
    void *me = vexo_rtos_task_current();
    // A null handle must not count as the holder, because prv_owner is null while the lock is
    // free.
    if (me && prv_owner == me) {
        prv_depth++;
        return;
    }
    if (!prv_mutex) prv_mutex = vexo_mutex_create();
    vexo_mutex_lock(prv_mutex);
    prv_owner = me;
    prv_depth = 1;
}

void sntp_unlock() {
    if (prv_depth > 1) {
        prv_depth--;
        return;
    }
    // Depth and owner are cleared before the mutex is released; afterwards they could overwrite
    // what the next holder has set.
    prv_depth = 0;
    prv_owner = nullptr;
    vexo_mutex_unlock(prv_mutex);
}

// Ends an attempt: 1 success, 2 failure (the next server while one is left).
void vexo_ntp_on_result(int result) {
    sntp_ctx_t &c = g_sntp_ctx;
    // The caller holds the client lock. If another server can be asked, nothing is posted and the
    // query simply goes on.
    if (result == 2 && c.next_server_index < SNTP_SERVER_COUNT) {
        if (c.next_server_index > 0) network_force_close_socket(c.ctrl);
        if (c.timer_running) {
            vexo_rtos_timer_stop(c.timer);
            c.timer_running = 0;
            VLOGD("timer在运行, 关闭之");
        }
        VLOGI("前一个ntp服务器未响应,尝试下一个");
        int r = vexo_sntp_connect();
        if (r == 0) return;
        VLOGI("vexo_sntp_connect %d", r);
    }
    if (c.timer_running) {
        vexo_rtos_timer_stop(c.timer);
        c.timer_running = 0;
    }
    // If attempt 5 ends here, the outcome is posted as 6, and a time-out still queued with 5 no
    // longer matches in l_sntp_event_handle.
    c.attempt++; // whatever is still queued for this query is stale
    prv_post(result, c.attempt);
}

// The script task's end of a query: everything released, the outcome
// published.
void ntp_cleanup() {
    sntp_ctx_t &c = g_sntp_ctx;
    // Handles are tested and then set to null, so the failure paths of ntp_get can call this too,
    // and a repeated call releases nothing twice.
    if (c.timer) {
        vexo_rtos_timer_stop(c.timer);
        vexo_rtos_timer_delete(c.timer);
        c.timer = nullptr;
    }
    c.timer_running = 0;
    if (c.ctrl) {
        network_force_close_socket(c.ctrl);
        network_release_ctrl(c.ctrl);
        c.ctrl = nullptr;
    }
    c.next_server_index = 0;
    c.is_running = 0;
}

extern "C" {

uint32_t ntptime2u32(const uint8_t *p, int plus) {
    uint32_t v = prv_be32(p);
    // 3908988800 gives 1700000000. The subtraction wraps in 32 bits, so a field value of 100 after
    // the NTP rollover in 2036 gives 2085978596, which is still the right Unix time.
    if (plus) return v == 0 ? 0 : v - SNTP_UNIX_OFFSET;
    return v / kFracPerUs;
}

int sntp_check_reply(const uint8_t *buf, uint32_t len, const uint8_t sent_transmit[8]) {
    if (len < sizeof(sntp_msg)) return 1;
    const auto *m = reinterpret_cast<const sntp_msg *>(buf);
    // The echo is checked before the refusal rules, so a datagram that does not belong to this
    // request cannot make the client give up on the server. A late reply to an earlier request
    // fails here as well.
    if (memcmp(m->originate_timestamp, sent_transmit, 8) != 0) return 1;
    uint8_t li = m->li_vn_mode >> 6, mode = m->li_vn_mode & 7;
    // Accepted is a server reply (mode 4) with a nonzero stratum, a synchronized clock and a
    // transmit time. A first byte of 0x24 passes with leap 0 and mode 4; 0xE4 has leap 3, meaning
    // unsynchronized, and is refused.
    if (mode != 4 || m->stratum == 0 || li == 3 || prv_be32(m->transmit_timestamp) == 0) {
        VLOGW("reply refused: mode %d stratum %d leap %d transmit %u", mode, m->stratum, li,
              static_cast<unsigned>(prv_be32(m->transmit_timestamp)));
        return 2;
    }
    return 0;
}

int ntp_get(int adapter_index) {
    sntp_ctx_t &c = g_sntp_ctx;
    if (adapter_index == -1) adapter_index = network_get_last_register_adapter();
    // No query may be running when this is called, since c.ctrl is overwritten below; l_sntp_get
    // checks that first. A return of 0 only means that a server is being asked.
    if (adapter_index < 0 || adapter_index > 9) return -1;
    sntp_lock();
    c.ctrl = network_alloc_ctrl(static_cast<uint8_t>(adapter_index));
    if (!c.ctrl) {
        VLOGE("network_alloc_ctrl fail");
        sntp_unlock();
        return -1;
    }
    network_init_ctrl(c.ctrl, nullptr, vexo_sntp_callback, c.ctrl);
    network_set_base_mode(c.ctrl, 0, kTcpTimeoutMs, 0, 0, 0, 0);
    network_set_local_port(c.ctrl, 0);
    network_deinit_tls(c.ctrl);
    // Set before connecting, because the connection callback and the timer callback ignore
    // everything while it is 0.
    c.is_running = 1;
    c.next_server_index = 0;
    if (vexo_rtos_timer_create(&c.timer) != 0) {
        ntp_cleanup();
        sntp_unlock();
        return -1;
    }
    if (vexo_sntp_connect() != 0) {
        ntp_cleanup();
        sntp_unlock();
        return -1;
    }
    sntp_unlock();
    return 0;
}

} // extern "C"
