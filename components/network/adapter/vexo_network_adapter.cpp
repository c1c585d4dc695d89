// The network adapter layer: pools of connection records per adapter, the
// per-record state machine driven by adapter events, blocking and
// non-blocking operations, local ports and address text.
#include <stdio.h>
#include <string.h>

#include "vexo_mem.h"
#include "vexo_network_internal.h"
#include "vexo_rtos.h"

namespace {

// Connects callers to registered network adapters through pooled connection records. Adapter
// events enter at network_default_socket_callback, which finds the record and hands it to the
// state machine; its verdict goes to the record's task as a result event, or to the user callback
// when there is no task. Blocking operations set a target in wait_target_state and sleep until
// that result or the record's timer arrives. An adapter must be registered before a record can be
// allocated, and a record needs network_init_ctrl before its mode, port or connection is set up.
// Handlers and operations share the record under its own re-entrant lock.
constexpr uint16_t kAutoPortBase = 60000;
constexpr uint16_t kAutoPortStep = 100;
constexpr uint8_t kLastStackIndex = NW_ADAPTER_INDEX_LWIP_ETH; // adapters that pick ports themselves
// prv_start_timer starts no timer for this value, so a wait with it ends only on an event.
constexpr uint32_t kWaitForever = 0xFFFFFFFFu;
constexpr size_t kIpv4TextMax = 35;

// One entry per adapter index. A null opt means nothing is registered there. ctrl_table and
// ctrl_busy are parallel arrays with opt->max_socket_num entries, so a slot number is valid in
// both or in neither.
struct network_adapter_t {
    // Kept as a pointer and not copied, so the caller's structure has to stay alive as long as the
    // adapter is in use.
    network_adapter_info *opt;
    void *user_data;
    uint8_t *ctrl_busy;
    network_ctrl_t *ctrl_table;
    // Base of the port block handed out last by prv_local_port; it moves on with each automatic
    // port.
    uint16_t port;
};

struct network_info_t {
    llist_head dns_cache_head;
    int last_adapter_index;
    // Any value other than -1 takes precedence over last_adapter_index in
    // network_get_last_register_adapter.
    int default_adapter_index;
    uint8_t is_init;
};

network_adapter_t prv_adapter_table[NW_ADAPTER_QTY];
network_info_t prv_network = {{nullptr, nullptr}, -1, -1, 0};

// Indexed by event id minus EV_NW_RESET, so the entries must follow the event order and reach up
// to EV_NW_END.
const char *const prv_network_event_id_string[] = {
    "适配器复位", "LINK状态变更", "超时",     "DNS结果",  "发送成功", "有新的数据",     "接收缓存满了",
    "断开成功",   "对端关闭",     "连接成功", "连接异常", "开始监听", "新的客户端来了", "唤醒",
};
// Indexed directly by the NW_STATE_ value; a new state needs an entry here and one in
// network_state_fun_list at the same position.
const char *const prv_network_ctrl_state_string[] = {
    "硬件离线", "离线", "等待DNS", "正在连接", "正在TLS握手", "在线", "在监听", "正在离线",
};
const char *const prv_network_ctrl_wait_state_string[] = {
    "无等待", "等待硬件上线", "等待连接完成", "等待发送完成", "等待离线完成", "等待任意网络变化",
};
const char *const kUnknown = "未知";

// Looks up the adapter from the index stored in the record. Null covers both an index out of range
// and an adapter that was never registered, so callers need a single check before they use opt.
network_adapter_t *prv_adapter(const network_ctrl_t *ctrl) {
    if (ctrl->adapter_index >= NW_ADAPTER_QTY) return nullptr;
    network_adapter_t *a = &prv_adapter_table[ctrl->adapter_index];
    return a->opt ? a : nullptr;
}

// The slot of a record in its adapter's pool, or -1.
int prv_slot(const network_adapter_t *a, const network_ctrl_t *ctrl) {
    if (!a || !a->ctrl_table) return -1;
    if (ctrl < a->ctrl_table || ctrl >= a->ctrl_table + a->opt->max_socket_num) return -1;
    return static_cast<int>(ctrl - a->ctrl_table);
}

// Takes the pointer by reference to clear it, which is why the typed helpers below go through a
// local void pointer and then clear their own field.
void prv_free(void *&p) {
    if (p) vexo_heap_free(p);
    p = nullptr;
}

// Also resets the count and the position, so no index into the old list survives it. online_ip may
// point into this list, so it must not be used for sending after this call.
void prv_free_dns(network_ctrl_t *ctrl) {
    void *p = ctrl->dns_ip;
    prv_free(p);
    ctrl->dns_ip = nullptr;
    ctrl->dns_ip_nums = 0;
    ctrl->dns_ip_cnt = 0;
}

void prv_free_name(network_ctrl_t *ctrl) {
    void *p = ctrl->domain_name;
    prv_free(p);
    ctrl->domain_name = nullptr;
    ctrl->domain_name_len = 0;
}

void prv_free_cache(network_ctrl_t *ctrl) {
    void *p = ctrl->cache_data;
    prv_free(p);
    ctrl->cache_data = nullptr;
    ctrl->cache_len = 0;
}

uint8_t prv_ready(network_ctrl_t *ctrl) {
    network_adapter_t *a = prv_adapter(ctrl);
    return a ? a->opt->check_ready(a->user_data) : 0;
}

void prv_hexdump_tag(uint64_t tag) {
    DBG_HexPrintf(&tag, sizeof tag);
}

// The record's timer reports to its task.
int32_t network_default_timer_callback(void *, void *param) {
    auto *ctrl = static_cast<network_ctrl_t *>(param);
    if (ctrl->task_handle) vexo_send_event_to_task(ctrl->task_handle, EV_NW_TIMEOUT, 0, 0, 0);
    return 0;
}

// Does nothing without a timer, which is the case for records set up without a task.
void prv_start_timer(network_ctrl_t *ctrl, uint32_t timeout_ms) {
    if (ctrl->timer && timeout_ms != kWaitForever) vexo_start_rtos_timer(ctrl->timer, timeout_ms, 0);
}

void prv_stop_timer(network_ctrl_t *ctrl) {
    if (ctrl->timer) vexo_stop_rtos_timer(ctrl->timer);
}

// Waits on the record's task for `want` or the record's time-out; every other
// event goes to the callback. The result's Param1, or -1 on time-out.
int prv_wait(network_ctrl_t *ctrl, uint32_t want, uint32_t timeout_ms) {
    prv_start_timer(ctrl, timeout_ms);
    for (;;) {
        OS_EVENT ev;
        if (vexo_wait_event_from_task(ctrl->task_handle, 0, reinterpret_cast<vexo_event_t *>(&ev), nullptr,
                                      0) != 0)
            continue;
        if (ev.ID == want) {
            prv_stop_timer(ctrl);
            return static_cast<int>(ev.Param1);
        }
        if (ev.ID == EV_NW_TIMEOUT) return -1;
        if (ctrl->user_callback) ctrl->user_callback(&ev, ctrl->user_data);
    }
}

// Without a task there is no queue to wait on, and a zero time-out asks not to wait. In both cases
// the operations return 1, meaning started but not finished, and the result arrives later through
// prv_report.
bool prv_blocks(const network_ctrl_t *ctrl, uint32_t timeout_ms) {
    return ctrl->task_handle && timeout_ms;
}

// An explicit port wins, and adapters up to kLastStackIndex get 0. For the others the base
// advances by 100 and the socket id is added: from 60000 the next base is 60100, and socket 3 gets
// 60103. After 65500 the sum 65600 wraps to 64, which is below the range, so the base returns to
// 60000.
uint16_t prv_local_port(network_ctrl_t *ctrl, network_adapter_t *a) {
    if (ctrl->local_port) return ctrl->local_port;
    if (ctrl->adapter_index <= kLastStackIndex) return 0;
    uint32_t base = (static_cast<uint32_t>(a->port) + kAutoPortStep) & 0xFFFF;
    if (base < kAutoPortBase) base = kAutoPortBase;
    a->port = static_cast<uint16_t>(base);
    auto port = static_cast<uint16_t>(ctrl->socket_id + base);
    NW_DEBUG(ctrl, "%d,%d,%d", ctrl->socket_id, port, static_cast<int>(base));
    return port;
}

// A new adapter socket of the family; cleans invalid sockets and tries once
// more when the adapter refuses. 0, or -1.
int prv_create_socket(network_ctrl_t *ctrl, uint8_t is_ipv6) {
    if (network_create_soceket(ctrl, is_ipv6) >= 0) return 0;
    network_clean_invaild_socket(ctrl->adapter_index);
    return network_create_soceket(ctrl, is_ipv6) >= 0 ? 0 : -1;
}

// Closes the record's adapter socket and nothing else, so the address list,
// name and counters survive a move to the next address.
void prv_close_socket_only(network_ctrl_t *ctrl) {
    if (ctrl->socket_id < 0) return;
    network_tls_session_free(ctrl);
    if (network_socket_close(ctrl) != 0) {
        network_clean_invaild_socket(ctrl->adapter_index);
        network_socket_force_close(ctrl);
    }
    ctrl->socket_id = -1;
}

// Runs after the socket exists and before it connects or listens. POSIX-style adapters get the
// on/off switch first and the three tuning values only when it is on; their sizes differ, four
// bytes for the idle time and one for the others. Other adapters get one command with the idle
// time, where 0 stands for keep-alive off.
void prv_keep_alive(network_ctrl_t *ctrl, network_adapter_t *a) {
    if (!ctrl->is_tcp) return;
    if (a->opt->is_posix) {
        uint8_t on = ctrl->tcp_keep_alive;
        network_setsockopt(ctrl, 0xFFF, 8, &on, 1);
        if (on) {
            network_setsockopt(ctrl, 6, 3, &ctrl->tcp_keep_idle, 4);
            network_setsockopt(ctrl, 6, 4, &ctrl->tcp_keep_interval, 1);
            network_setsockopt(ctrl, 6, 5, &ctrl->tcp_keep_cnt, 1);
        }
        return;
    }
    network_user_cmd(ctrl, NW_CMD_AUTO_HEART_TIME, ctrl->tcp_keep_alive ? ctrl->tcp_keep_idle : 0);
}

// Opens a socket and connects it to remote_ip, or (null) listens. 0 or -1.
int network_base_connect(network_ctrl_t *ctrl, vexo_ip_addr_t *remote_ip) {
    network_adapter_t *a = prv_adapter(ctrl);
    if (!a) return -1;
    // A retry with the next DNS address arrives here with the failed socket still open; without
    // this its id would be overwritten and the socket lost.
    prv_close_socket_only(ctrl);
    if (remote_ip) {
        if (prv_create_socket(ctrl, remote_ip->is_ipv6 == 1) != 0) return -1;
        prv_keep_alive(ctrl, a);
        return network_socket_connect(ctrl, remote_ip);
    }
    vexo_ip_addr_t ip, mask, gw;
    // If the adapter cannot report a local address, the marker 0xFF stays in place, the test for 1
    // below fails and a non-IPv6 socket is created.
    network_set_ip_invaild(&ip);
    if (a->opt->get_local_ip_info) a->opt->get_local_ip_info(&ip, &mask, &gw, a->user_data);
    if (prv_create_socket(ctrl, ip.is_ipv6 == 1) != 0) return -1;
    prv_keep_alive(ctrl, a);
    return network_socket_listen(ctrl);
}

// Resolves or opens the connection. 0 (state wait-DNS or connecting), -1.
int network_prepare_connect(network_ctrl_t *ctrl) {
    if (!network_ip_is_vaild(&ctrl->remote_ip)) {
        if (!ctrl->domain_name) return -1;
        if (network_string_is_ipv4(ctrl->domain_name, ctrl->domain_name_len)) {
            network_set_ip_ipv4(&ctrl->remote_ip,
                                network_string_to_ipv4(ctrl->domain_name, ctrl->domain_name_len));
        } else {
            // This marks remote_ip invalid before it parses, so a name that is not an address,
            // such as abc.com, falls through to the DNS branch.
            network_string_to_ipv6(ctrl->domain_name, &ctrl->remote_ip);
        }
        if (!network_ip_is_vaild(&ctrl->remote_ip)) {
            if (network_dns(ctrl) != 0) {
                network_socket_force_close(ctrl);
                return -1;
            }
            ctrl->state = NW_STATE_WAIT_DNS;
            return 0;
        }
    }
    if (network_base_connect(ctrl, &ctrl->remote_ip) != 0) {
        network_socket_force_close(ctrl);
        return -1;
    }
    ctrl->state = NW_STATE_CONNECTING;
    return 0;
}

// ---------------------------------------------------------- state handlers

bool prv_is_close_event(const OS_EVENT *ev) {
    switch (ev->ID) {
    case EV_NW_RESET:
    case EV_NW_SOCKET_CLOSE_OK:
    case EV_NW_SOCKET_REMOTE_CLOSE:
    case EV_NW_SOCKET_ERROR:
        return true;
    case EV_NW_STATE:
        return ev->Param2 == 0;
    default:
        return false;
    }
}

// need_close stays set until the socket is closed or a new connection starts. Until then
// network_tx refuses to send and the state handlers answer every event with failure.
int prv_fail_close(network_ctrl_t *ctrl) {
    ctrl->need_close = 1;
    return -1;
}

// Starts work that was put off because the link was down when the caller asked. The state moves to
// OFF_LINE first, so a failed start leaves the record there; a successful start then replaces it
// with the DNS or connecting state. Starting returns 1, since the caller is still waiting to be
// online.
int network_state_link_off(network_ctrl_t *ctrl, OS_EVENT *ev, network_adapter_t *) {
    if (ev->ID != EV_NW_STATE || ev->Param2 == 0) return 1;
    ctrl->state = NW_STATE_OFF_LINE;
    switch (ctrl->wait_target_state) {
    case NW_WAIT_LINK_UP:
        return 0;
    case NW_WAIT_ON_LINE:
        if (ctrl->is_server_mode) {
            if (network_base_connect(ctrl, nullptr) != 0) return -1;
            ctrl->state = NW_STATE_CONNECTING;
            return 1;
        }
        return network_prepare_connect(ctrl) != 0 ? -1 : 1;
    default:
        return 1;
    }
}

// An idle record has nothing to wait for, so events are swallowed without a report.
int network_state_off_line(network_ctrl_t *, OS_EVENT *, network_adapter_t *) {
    return 1;
}

// Expects the number of addresses in Param1 and the heap pointer to the list in Param2. Anything
// that ends the wait early, including any link event, fails the connection.
int network_state_wait_dns(network_ctrl_t *ctrl, OS_EVENT *ev, network_adapter_t *) {
    if (ctrl->wait_target_state != NW_WAIT_ON_LINE || ctrl->need_close) return -1;
    switch (ev->ID) {
    case EV_NW_DNS_RESULT:
        if (ev->Param1 == 0) {
            ctrl->dns_ip_nums = 0;
            return -1;
        }
        prv_free_dns(ctrl);
        ctrl->dns_ip = static_cast<vexo_dns_ip_result *>(network_param_ptr(ev->Param2));
        ctrl->dns_ip_nums = static_cast<uint8_t>(ev->Param1);
        // Clearing Param2 passes ownership to the record. Otherwise the state machine would free
        // the list right after this handler, while dns_ip still points at it.
        ev->Param2 = 0; // taken
        // With no remote port the caller only wanted the name resolved. The list stays in the
        // record, no socket is opened, and 0 reports success.
        if (!ctrl->remote_port) {
            ctrl->state = NW_STATE_OFF_LINE;
            return 0;
        }
        ctrl->dns_ip_cnt = 0;
        if (network_base_connect(ctrl, &ctrl->dns_ip[0].ip) != 0) {
            network_socket_force_close(ctrl);
            return -1;
        }
        ctrl->state = NW_STATE_CONNECTING;
        return 1;
    case EV_NW_RESET:
    case EV_NW_STATE:
    case EV_NW_SOCKET_ERROR:
        return -1;
    default:
        return 1;
    }
}

// Handles both an outgoing connection and the start of listening. With DNS addresses, a failed
// attempt moves to the next entry and the caller hears nothing until one connects or the list runs
// out.
int network_state_connecting(network_ctrl_t *ctrl, OS_EVENT *ev, network_adapter_t *) {
    if (ctrl->wait_target_state != NW_WAIT_ON_LINE || ctrl->need_close) return -1;
    switch (ev->ID) {
    case EV_NW_RESET:
    case EV_NW_STATE:
        return -1;
    case EV_NW_SOCKET_CLOSE_OK:
    case EV_NW_SOCKET_REMOTE_CLOSE:
    case EV_NW_SOCKET_ERROR:
        // A valid remote_ip means the address was given or read from text, so there is no list of
        // alternatives to try.
        if (network_ip_is_vaild(&ctrl->remote_ip)) return -1;
        NW_DEBUG(ctrl, "dns ip %d no connect!,%d", ctrl->dns_ip_cnt, ctrl->dns_ip_nums);
        ctrl->dns_ip_cnt++;
        // With three addresses, failures move dns_ip_cnt from 0 to 1 to 2, and each step opens a
        // new socket. The third failure makes it 3, the test fails and the connection is given up.
        if (ctrl->dns_ip_cnt < ctrl->dns_ip_nums) {
            if (network_base_connect(ctrl, &ctrl->dns_ip[ctrl->dns_ip_cnt].ip) != 0) {
                network_socket_force_close(ctrl);
                return -1;
            }
            return 1;
        }
        NW_DEBUG(ctrl, "all ip try connect failed");
        return -1;
    case EV_NW_SOCKET_CONNECT_OK:
        if (!ctrl->tls_mode) {
            ctrl->state = NW_STATE_ONLINE;
            return 0;
        }
        // For TLS the connected socket is not yet the goal; the return value of the start decides
        // whether the record keeps waiting or fails.
        return network_tls_start(ctrl);
    case EV_NW_SOCKET_LISTEN:
        if (!ctrl->is_server_mode) return -1;
        ctrl->state = NW_STATE_LISTEN;
        // Listening has begun but is not reported: a blocked network_listen wakes only when
        // network_state_listen sees a client.
        return 1;
    default:
        return 1;
    }
}

// Feeds received data to the TLS layer until it answers 0, which makes the record online and
// completes the connect. A positive answer means more rounds are needed. NW_WAIT_TX_OK is accepted
// as well as NW_WAIT_ON_LINE, so a pending send does not fail the handshake.
int network_state_shakehand(network_ctrl_t *ctrl, OS_EVENT *ev, network_adapter_t *) {
    if ((ctrl->wait_target_state != NW_WAIT_ON_LINE && ctrl->wait_target_state != NW_WAIT_TX_OK) ||
        ctrl->need_close)
        return -1;
    if (prv_is_close_event(ev)) return prv_fail_close(ctrl);
    switch (ev->ID) {
    case EV_NW_SOCKET_TX_OK:
        // Handshake bytes are counted too, so that ack_size can keep pace with tx_size once
        // application data follows.
        ctrl->ack_size += ev->Param2;
        return 1;
    case EV_NW_SOCKET_RX_NEW: {
        int r = network_tls_step(ctrl);
        if (r < 0) return prv_fail_close(ctrl);
        if (r == 0) ctrl->state = NW_STATE_ONLINE;
        return r;
    }
    case EV_NW_SOCKET_CONNECT_OK:
        NW_LOG("!");
        return 1;
    default:
        return 1;
    }
}

// Completes sends and announces received data. What it returns depends on the current wait target,
// so that a task waiting for a send is not woken by incoming data.
int network_state_on_line(network_ctrl_t *ctrl, OS_EVENT *ev, network_adapter_t *) {
    if (ctrl->wait_target_state == NW_WAIT_OFF_LINE || ctrl->need_close) return -1;
    if (prv_is_close_event(ev)) return prv_fail_close(ctrl);
    switch (ev->ID) {
    case EV_NW_SOCKET_TX_OK:
        ctrl->ack_size += ev->Param2;
        if ((ctrl->tls_tx_pending || ctrl->cache_len) && network_tls_flush(ctrl) < 0)
            return prv_fail_close(ctrl);
        // The send is complete when everything the adapter took is confirmed and TLS holds nothing
        // back. For 1500 bytes confirmed as 1000 and then 500, the first event returns 1 and the
        // second returns 0.
        if (ctrl->wait_target_state == NW_WAIT_TX_OK)
            return ctrl->ack_size >= ctrl->tx_size && !ctrl->tls_tx_pending && !ctrl->cache_len ? 0 : 1;
        return 1;
    case EV_NW_SOCKET_RX_NEW:
        if (ctrl->tls_mode && network_tls_in_handshake(ctrl)) {
            NW_DEBUG(ctrl, "rehandshaking");
            int r = network_tls_step(ctrl);
            if (r < 0) return prv_fail_close(ctrl);
            if (r > 0) return 1;
        }
        // The flag remembers the data even when nobody is waiting for it. While a send is being
        // waited for, 1 is returned, and the state machine then tells the user callback instead.
        ctrl->new_rx_flag = 1;
        return ctrl->wait_target_state == NW_WAIT_TX_OK ? 1 : 0;
    default:
        return 1;
    }
}

// The first client makes this record itself online and ends the wait with 0. Until then other
// events are ignored, apart from closing ones.
int network_state_listen(network_ctrl_t *ctrl, OS_EVENT *ev, network_adapter_t *) {
    if (ctrl->wait_target_state == NW_WAIT_OFF_LINE || ctrl->need_close) return -1;
    if (prv_is_close_event(ev)) return prv_fail_close(ctrl);
    if (ev->ID == EV_NW_SOCKET_CONNECT_OK || ev->ID == EV_NW_SOCKET_NEW_CONNECT) {
        ctrl->state = NW_STATE_ONLINE;
        return 0;
    }
    return 1;
}

int network_state_disconnecting(network_ctrl_t *ctrl, OS_EVENT *ev, network_adapter_t *) {
    if (ctrl->wait_target_state != NW_WAIT_OFF_LINE) return -1;
    switch (ev->ID) {
    case EV_NW_RESET:
    case EV_NW_SOCKET_CLOSE_OK:
    case EV_NW_SOCKET_REMOTE_CLOSE:
    case EV_NW_SOCKET_ERROR:
        // This resets wait_target_state to NW_WAIT_NONE, so the state machine has to use the wait
        // target it saved on entry to recognise that a close has finished.
        network_force_close_socket(ctrl);
        ctrl->state = NW_STATE_OFF_LINE;
        ctrl->socket_id = -1;
        return 0;
    case EV_NW_STATE:
        if (ev->Param2) {
            network_force_close_socket(ctrl);
            ctrl->state = NW_STATE_OFF_LINE;
            ctrl->socket_id = -1;
        }
        return -1;
    default:
        return 1;
    }
}

// Return values shared by all handlers: positive means keep waiting, 0 means the wait target is
// reached, negative means failure. Only 0 and negative values are turned into a result event.
typedef int (*network_state_fun)(network_ctrl_t *, OS_EVENT *, network_adapter_t *);
// Indexed by ctrl->state, so the order must match the NW_STATE_ values.
// network_default_statemachine checks the upper bound before it uses the table.
const network_state_fun network_state_fun_list[] = {
    network_state_link_off,  network_state_off_line, network_state_wait_dns, network_state_connecting,
    network_state_shakehand, network_state_on_line,  network_state_listen,   network_state_disconnecting,
};

// A task takes precedence over the callback, so a record with both gets its results in the task's
// queue, and the callback sees only what the waiting functions pass on.
void prv_report(network_ctrl_t *ctrl, OS_EVENT *res) {
    if (ctrl->task_handle) {
        vexo_send_event_to_task(ctrl->task_handle, res->ID, res->Param1, res->Param2, res->Param3);
    } else if (ctrl->user_callback) {
        ctrl->user_callback(res, ctrl->user_data);
    }
}

// Runs the handler for the current state under the record's lock and turns its answer into a
// report. The lock is dropped before any callback or report, so the receiver can work on the
// record without meeting a lock held here.
void network_default_statemachine(network_ctrl_t *ctrl, OS_EVENT *ev, network_adapter_t *a) {
    network_ctrl_lock(ctrl);
    // Taken before the handler runs, since a finished close overwrites both fields.
    uint8_t entry_state = ctrl->state, entry_wait = ctrl->wait_target_state;
    int r;
    // A state value beyond the table would index past its end, so the record is closed, put back
    // to link-off and reported as failed.
    if (ctrl->state > NW_STATE_DISCONNECTING) {
        ctrl->state = NW_STATE_LINK_OFF;
        network_force_close_socket(ctrl);
        r = -1;
    } else {
        r = network_state_fun_list[ctrl->state](ctrl, ev, a);
    }
    // An address list nobody took is freed here, whatever the state.
    if (ev->ID == EV_NW_DNS_RESULT && ev->Param2) {
        vexo_heap_free(network_param_ptr(ev->Param2));
        ev->Param2 = 0;
    }
    if (r > 0) {
        // Read while the lock is still held. The flag stays set until the data is read, so later
        // events that return a positive value can repeat this notice.
        bool rx = ctrl->new_rx_flag;
        network_ctrl_unlock(ctrl);
        if (rx && ctrl->user_callback) {
            OS_EVENT e = {EV_NW_RESULT_EVENT, 0, 0, 0};
            ctrl->user_callback(&e, ctrl->user_data);
        }
        return;
    }
    OS_EVENT res;
    // The result id is the base plus the wait target, so the EV_NW_RESULT_ ids must stay in step
    // with the NW_WAIT_ values. With no target left, the state and target saved on entry tell a
    // finished close from a general event.
    if (ctrl->wait_target_state != NW_WAIT_NONE) {
        res.ID = EV_NW_RESULT_BASE + ctrl->wait_target_state;
    } else {
        res.ID = entry_state == NW_STATE_DISCONNECTING && entry_wait == NW_WAIT_OFF_LINE ? EV_NW_RESULT_CLOSE
                                                                                         : EV_NW_RESULT_EVENT;
    }
    res.Param1 = static_cast<uint32_t>(r);
    res.Param2 = ev->Param2;
    res.Param3 = ev->Param3;
    if (!(ctrl->state == NW_STATE_LISTEN && r == 0)) ctrl->wait_target_state = NW_WAIT_NONE;
    network_ctrl_unlock(ctrl);
    prv_report(ctrl, &res);
}

// Records in auto_mode go through the state machine. Others get the plain event with Param3
// replaced by the record pointer; for adapter-wide events, where Param3 carries the adapter index,
// that shows the receiver which record is meant.
void prv_deliver(network_ctrl_t *ctrl, OS_EVENT *ev, network_adapter_t *a) {
    if (ctrl->auto_mode) {
        NW_DEBUG(ctrl, "before process socket %d,event:0x%x(%s),state:%d(%s),wait:%d(%s)", ctrl->socket_id,
                 static_cast<unsigned>(ev->ID), network_ctrl_event_id_string(ev->ID), ctrl->state,
                 network_ctrl_state_string(ctrl->state), ctrl->wait_target_state,
                 network_ctrl_wait_state_string(ctrl->wait_target_state));
        network_default_statemachine(ctrl, ev, a);
        NW_DEBUG(ctrl, "after process socket %d,state:%d(%s),wait:%d(%s)", ctrl->socket_id, ctrl->state,
                 network_ctrl_state_string(ctrl->state), ctrl->wait_target_state,
                 network_ctrl_wait_state_string(ctrl->wait_target_state));
        return;
    }
    OS_EVENT raw = *ev;
    raw.Param3 = network_ptr_param(ctrl);
    prv_report(ctrl, &raw);
}

// Reads one decimal part and leaves pos behind its last digit. At most three digits pass, so value
// cannot exceed 999 and cannot overflow: 256 fails the range test, 1234 fails at its fourth digit,
// and an empty part fails because pos has not moved.
bool prv_ipv4_part(const char *s, uint32_t len, uint32_t &pos) {
    uint32_t start = pos, value = 0;
    while (pos < len && s[pos] >= '0' && s[pos] <= '9') {
        value = value * 10 + static_cast<uint32_t>(s[pos] - '0');
        pos++;
        if (pos - start > 3) return false;
    }
    return pos > start && value <= 255;
}

int prv_hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

extern "C" {

// ------------------------------------------------------------------ helpers

void network_set_ip_invaild(vexo_ip_addr_t *ip) {
    ip->is_ipv6 = 0xFF;
}

uint8_t network_ip_is_vaild(const vexo_ip_addr_t *ip) {
    return ip->is_ipv6 != 0xFF;
}

void network_set_ip_ipv4(vexo_ip_addr_t *ip, uint32_t ipv4) {
    memset(ip->ipv6_u8_addr, 0, sizeof ip->ipv6_u8_addr);
    ip->is_ipv6 = 0;
    ip->ipv4 = ipv4;
}

// Makes the mutex re-entrant by remembering its owner and a depth. The state machine holds the
// lock when it calls network_force_close_socket, which locks again; the second call only raises
// the depth from 1 to 2. Outside a task there is no owner to compare, so the mutex is taken each
// time.
void network_ctrl_lock(network_ctrl_t *ctrl) {
    void *me = vexo_rtos_task_current();
    if (me && ctrl->mutex_owner == me) {
        ctrl->mutex_depth++;
        return;
    }
    if (ctrl->mutex) vexo_mutex_lock(ctrl->mutex);
    ctrl->mutex_owner = me;
    ctrl->mutex_depth = 1;
}

void network_ctrl_unlock(network_ctrl_t *ctrl) {
    if (ctrl->mutex_depth > 1) {
        ctrl->mutex_depth--;
        return;
    }
    // Owner and depth are cleared before the mutex is released; done afterwards, this could wipe
    // the values of the task that takes it next.
    ctrl->mutex_depth = 0;
    ctrl->mutex_owner = nullptr;
    if (ctrl->mutex) vexo_mutex_unlock(ctrl->mutex);
}

// ------------------------------------------------------------- registration

int network_register_adapter(uint8_t adapter_index, network_adapter_info *info, void *user_data) {
    if (adapter_index >= NW_ADAPTER_QTY || !info || info->max_socket_num <= 0) return -1;
    network_adapter_t *a = &prv_adapter_table[adapter_index];
    if (!a->ctrl_table) {
        auto n = static_cast<size_t>(info->max_socket_num);
        a->ctrl_table = static_cast<network_ctrl_t *>(vexo_heap_zalloc(n * sizeof(network_ctrl_t)));
        a->ctrl_busy = static_cast<uint8_t *>(vexo_heap_zalloc(n));
        if (!a->ctrl_table || !a->ctrl_busy) {
            vexo_heap_free(a->ctrl_table);
            vexo_heap_free(a->ctrl_busy);
            a->ctrl_table = nullptr;
            a->ctrl_busy = nullptr;
            return -1;
        }
        a->port = kAutoPortBase;
    } else if (a->opt && a->opt->max_socket_num != info->max_socket_num) {
        return -1; // the pool stays as it was built
    }
    // opt is stored before the callback is installed, because the callback ignores events for an
    // adapter without it.
    a->opt = info;
    a->user_data = user_data;
    info->socket_set_callback(network_default_socket_callback, a, user_data);
    if (!prv_network.is_init) {
        INIT_LLIST_HEAD(&prv_network.dns_cache_head);
        prv_network.is_init = 1;
    }
    prv_network.last_adapter_index = adapter_index;
    return 0;
}

network_adapter_info *network_adapter_fetch(int adapter_index, void **user_data) {
    if (adapter_index < 0 || adapter_index >= NW_ADAPTER_QTY) return nullptr;
    network_adapter_t *a = &prv_adapter_table[adapter_index];
    if (!a->opt) return nullptr;
    if (user_data) *user_data = a->user_data;
    return a->opt;
}

int network_get_last_register_adapter(void) {
    return prv_network.default_adapter_index != -1 ? prv_network.default_adapter_index
                                                   : prv_network.last_adapter_index;
}

// A record decides by its own adapter and adapter_index is then ignored; the index matters only
// when ctrl is null.
uint8_t network_check_ready(network_ctrl_t *ctrl, uint8_t adapter_index) {
    if (ctrl) return prv_ready(ctrl);
    void *ud = nullptr;
    network_adapter_info *opt = network_adapter_fetch(adapter_index, &ud);
    return opt ? opt->check_ready(ud) : 0;
}

int network_set_dns_server(uint8_t adapter_index, uint8_t server_index, vexo_ip_addr_t *ip) {
    void *ud = nullptr;
    network_adapter_info *opt = network_adapter_fetch(adapter_index, &ud);
    if (!opt || !opt->set_dns_server) return -1;
    return opt->set_dns_server(server_index, ip, ud);
}

// ------------------------------------------------------------------ records

network_ctrl_t *network_alloc_ctrl(uint8_t adapter_index) {
    if (adapter_index >= NW_ADAPTER_QTY || !prv_adapter_table[adapter_index].opt) {
        NW_LOG("adapter index %d is invalid!", adapter_index);
        return nullptr;
    }
    network_adapter_t *a = &prv_adapter_table[adapter_index];
    network_ctrl_t *ctrl = nullptr;
    // With the scheduler stopped, two tasks cannot find the same slot free and both claim it.
    vexo_task_suspend_all();
    for (int i = 0; i < a->opt->max_socket_num; i++) {
        if (!a->ctrl_busy[i]) {
            a->ctrl_busy[i] = 1;
            ctrl = &a->ctrl_table[i];
            ctrl->adapter_index = adapter_index;
            ctrl->domain_ipv6 = 0;
            break;
        }
    }
    vexo_task_resume_all();
    if (!ctrl) NW_LOG("adapter no more ctrl!");
    return ctrl;
}

// Frees what the record owns before wiping it, because the wipe would lose those pointers. Only
// the adapter index and the mutex survive, so mode, local port and the IPv6 choice must be set
// after this call. The adapter socket is not closed here; an open one has to be closed first,
// since its id is overwritten.
void network_init_ctrl(network_ctrl_t *ctrl, void *task_handle, CBFuncEx_t callback, void *param) {
    prv_free_dns(ctrl);
    prv_free_cache(ctrl);
    prv_free_name(ctrl);
    // A record set up again keeps no TLS or timer of its former life.
    network_deinit_tls(ctrl);
    if (ctrl->timer) vexo_release_rtos_timer(ctrl->timer);
    uint8_t index = ctrl->adapter_index;
    void *mutex = ctrl->mutex;
    memset(static_cast<void *>(ctrl), 0, sizeof *ctrl);
    ctrl->adapter_index = index;
    ctrl->mutex = mutex;
    ctrl->user_callback = callback;
    ctrl->user_data = param;
    ctrl->task_handle = task_handle;
    // Zero counts as an open socket throughout, so the wiped field has to be set to -1.
    ctrl->socket_id = -1;
    ctrl->socket_param = ctrl;
    ctrl->tls_timer_state = -1;
    network_set_ip_invaild(&ctrl->remote_ip);
    // Only a record with a task can block, so only such a record needs a timer.
    if (task_handle) ctrl->timer = vexo_create_rtos_timer(network_default_timer_callback, ctrl, nullptr);
    if (!ctrl->mutex) ctrl->mutex = vexo_mutex_create();
}

// Frees everything the record owns and returns its slot to the pool. A pointer that does not
// belong to the pool is logged and left alone. As in network_init_ctrl, the adapter socket must be
// closed beforehand.
void network_release_ctrl(network_ctrl_t *ctrl) {
    network_adapter_t *a = prv_adapter(ctrl);
    int slot = prv_slot(a, ctrl);
    if (slot < 0) {
        NW_LOG("adapter index maybe error!, %d, %x", ctrl->adapter_index, network_ptr_param(ctrl));
        return;
    }
    network_deinit_tls(ctrl);
    if (ctrl->timer) {
        vexo_stop_rtos_timer(ctrl->timer);
        vexo_release_rtos_timer(ctrl->timer);
    }
    prv_free_cache(ctrl);
    prv_free_dns(ctrl);
    prv_free_name(ctrl);
    if (ctrl->mutex) vexo_mutex_release(ctrl->mutex);
    uint8_t index = ctrl->adapter_index;
    memset(static_cast<void *>(ctrl), 0, sizeof *ctrl);
    ctrl->adapter_index = index;
    // network_clean_invaild_socket also scans free records, so a released one must not look as if
    // it held socket 0.
    ctrl->socket_id = -1;
    vexo_task_suspend_all();
    // The slot is given back last; a task allocating earlier could receive a record that is still
    // being wiped.
    a->ctrl_busy[slot] = 0;
    vexo_task_resume_all();
}

void network_set_base_mode(network_ctrl_t *ctrl, uint8_t is_tcp, uint32_t tcp_timeout_ms, uint8_t keep_alive,
                           uint32_t keep_idle, uint8_t keep_interval, uint8_t keep_cnt) {
    ctrl->is_tcp = is_tcp;
    ctrl->tcp_timeout_ms = tcp_timeout_ms;
    ctrl->tcp_keep_alive = keep_alive;
    ctrl->tcp_keep_idle = keep_idle;
    ctrl->tcp_keep_interval = keep_interval;
    ctrl->tcp_keep_cnt = keep_cnt;
}

void network_connect_ipv6_domain(network_ctrl_t *ctrl, uint8_t onoff) {
    ctrl->domain_ipv6 = onoff;
}

// A port may be set on only one record of the same adapter; 0 clears it without a check. Test and
// assignment happen with the scheduler stopped, so two tasks cannot both claim the same port.
int network_set_local_port(network_ctrl_t *ctrl, uint16_t local_port) {
    if (local_port == 0) {
        ctrl->local_port = 0;
        return 0;
    }
    network_adapter_t *a = prv_adapter(ctrl);
    if (!a) return -1;
    int r = 0;
    vexo_task_suspend_all();
    for (int i = 0; i < a->opt->max_socket_num; i++) {
        if (&a->ctrl_table[i] != ctrl && a->ctrl_table[i].local_port == local_port) {
            r = -1;
            break;
        }
    }
    if (r == 0) ctrl->local_port = local_port;
    vexo_task_resume_all();
    return r;
}

// --------------------------------------------------------------- operations

int network_wait_link_up(network_ctrl_t *ctrl, uint32_t timeout_ms) {
    network_ctrl_lock(ctrl);
    ctrl->auto_mode = 1;
    if (prv_ready(ctrl)) {
        ctrl->state = NW_STATE_OFF_LINE;
        ctrl->wait_target_state = NW_WAIT_NONE;
        network_ctrl_unlock(ctrl);
        return 0;
    }
    ctrl->state = NW_STATE_LINK_OFF;
    ctrl->wait_target_state = NW_WAIT_LINK_UP;
    network_ctrl_unlock(ctrl);
    if (!prv_blocks(ctrl, timeout_ms)) return 1;
    return prv_wait(ctrl, EV_NW_RESULT_LINK, timeout_ms);
}

// Returns 0 once online, 1 when the attempt goes on in the background, and -1 on failure or
// time-out. A record that still holds a socket is refused, so it has to be closed before
// connecting again.
int network_connect(network_ctrl_t *ctrl, const char *domain_name, uint32_t domain_name_len,
                    vexo_ip_addr_t *remote_ip, uint16_t remote_port, uint32_t timeout_ms) {
    if (ctrl->socket_id >= 0) return -1;
    network_ctrl_lock(ctrl);
    ctrl->tx_size = 0;
    ctrl->ack_size = 0;
    ctrl->is_server_mode = 0;
    prv_free_dns(ctrl);
    prv_free_cache(ctrl);
    prv_free_name(ctrl);
    ctrl->need_close = 0;
    if (domain_name && domain_name_len) {
        // The copy is needed because DNS and a delayed link-up use the name after this call has
        // returned. The added zero byte matters to network_string_to_ipv6, which reads up to it.
        ctrl->domain_name = static_cast<char *>(vexo_heap_malloc(domain_name_len + 1));
        if (ctrl->domain_name) {
            memcpy(ctrl->domain_name, domain_name, domain_name_len);
            ctrl->domain_name[domain_name_len] = 0;
            ctrl->domain_name_len = domain_name_len;
        }
    }
    if (remote_ip) {
        ctrl->remote_ip = *remote_ip;
    } else {
        network_set_ip_invaild(&ctrl->remote_ip);
    }
    ctrl->remote_port = remote_port;
    ctrl->auto_mode = 1;
    // Set before anything is started, because a DNS result is dropped unless the record is waiting
    // to be online.
    ctrl->wait_target_state = NW_WAIT_ON_LINE;
    if (!prv_ready(ctrl)) {
        // Not an error: the connection is started by network_state_link_off when the link comes
        // up.
        ctrl->state = NW_STATE_LINK_OFF;
    } else if (network_prepare_connect(ctrl) != 0) {
        ctrl->state = NW_STATE_OFF_LINE;
        ctrl->wait_target_state = NW_WAIT_NONE;
        network_ctrl_unlock(ctrl);
        return -1;
    }
    network_ctrl_unlock(ctrl);
    if (!prv_blocks(ctrl, timeout_ms)) return 1;
    return prv_wait(ctrl, EV_NW_RESULT_CONNECT, timeout_ms);
}

// A blocking call returns 0 when a client has arrived, not when listening starts. If the link is
// down, listening begins once it comes up. Calling it on a record that is already listening
// returns 0 at once.
int network_listen(network_ctrl_t *ctrl, uint32_t timeout_ms) {
    if (ctrl->state == NW_STATE_LISTEN) {
        NW_DEBUG(ctrl, "socket %d is listen", ctrl->socket_id);
        return 0;
    }
    if (ctrl->socket_id >= 0) return -1;
    network_ctrl_lock(ctrl);
    ctrl->need_close = 0;
    ctrl->is_server_mode = 1;
    ctrl->auto_mode = 1;
    ctrl->wait_target_state = NW_WAIT_ON_LINE;
    if (prv_ready(ctrl)) {
        if (network_base_connect(ctrl, nullptr) != 0) {
            ctrl->state = NW_STATE_OFF_LINE;
            ctrl->wait_target_state = NW_WAIT_NONE;
            network_ctrl_unlock(ctrl);
            return -1;
        }
        ctrl->state = NW_STATE_CONNECTING;
    } else {
        ctrl->state = NW_STATE_LINK_OFF;
    }
    network_ctrl_unlock(ctrl);
    if (!prv_blocks(ctrl, timeout_ms)) return 1;
    return prv_wait(ctrl, EV_NW_RESULT_CONNECT, timeout_ms);
}

// An online TCP connection is first asked to disconnect and given time to finish; everything else
// is closed directly. A non-blocking orderly close returns 1, and network_state_disconnecting
// completes it on a later event.
int network_close(network_ctrl_t *ctrl, uint32_t timeout_ms) {
    network_ctrl_lock(ctrl);
    prv_free_cache(ctrl);
    ctrl->auto_mode = 1;
    ctrl->need_close = 0;
    ctrl->new_rx_flag = 0;
    network_tls_session_free(ctrl);
    if (ctrl->socket_id < 0) {
        ctrl->state = NW_STATE_OFF_LINE;
        ctrl->wait_target_state = NW_WAIT_NONE;
        network_ctrl_unlock(ctrl);
        return 0;
    }
    // Worked out before the next line overwrites the state it depends on.
    bool orderly = ctrl->state == NW_STATE_ONLINE && ctrl->is_tcp;
    ctrl->state = NW_STATE_DISCONNECTING;
    ctrl->wait_target_state = NW_WAIT_OFF_LINE;
    if (orderly && network_socket_disconnect(ctrl) == 0) {
        network_ctrl_unlock(ctrl);
        if (!prv_blocks(ctrl, timeout_ms)) return 1;
        // The result does not matter: after a time-out the forced close below ends the connection,
        // and after a normal close the socket id is already -1.
        prv_wait(ctrl, EV_NW_RESULT_CLOSE, timeout_ms);
        network_ctrl_lock(ctrl);
        network_force_close_socket(ctrl);
        ctrl->state = NW_STATE_OFF_LINE;
        ctrl->wait_target_state = NW_WAIT_NONE;
        network_ctrl_unlock(ctrl);
        return 0;
    }
    network_force_close_socket(ctrl);
    ctrl->state = NW_STATE_OFF_LINE;
    ctrl->wait_target_state = NW_WAIT_NONE;
    network_ctrl_unlock(ctrl);
    return 0;
}

// Returns 0 when the data is confirmed, 1 when confirmation is still to come, and -1 on failure or
// time-out. The adapter may take less than len, so the caller has to read tx_len and send the
// rest.
int network_tx(network_ctrl_t *ctrl, const uint8_t *data, uint32_t len, int flags, vexo_ip_addr_t *remote_ip,
               uint16_t remote_port, uint32_t *tx_len, uint32_t timeout_ms) {
    if (tx_len) *tx_len = 0;
    if (ctrl->state != NW_STATE_ONLINE || ctrl->socket_id < 0 || ctrl->need_close) return -1;
    network_ctrl_lock(ctrl);
    ctrl->auto_mode = 1;
    uint32_t taken;
    if (ctrl->tls_mode) {
        int r = network_tls_write(ctrl, data, len);
        if (r < 0) {
            ctrl->need_close = 1;
            network_ctrl_unlock(ctrl);
            return -1;
        }
        taken = static_cast<uint32_t>(r);
    } else {
        int r = network_base_tx(ctrl, data, len, flags, remote_ip, remote_port);
        if (r < 0) {
            ctrl->need_close = 1;
            network_ctrl_unlock(ctrl);
            return -1;
        }
        taken = static_cast<uint32_t>(r);
    }
    if (tx_len) *tx_len = taken;
    // Nothing was taken, so no confirmation will follow and waiting for one would only run into
    // the time-out. The return value is 0 here as well; tx_len of 0 tells this case from a
    // finished send.
    if (taken == 0 && len) {
        network_ctrl_unlock(ctrl);
        return 0;
    }
    ctrl->wait_target_state = NW_WAIT_TX_OK;
    network_ctrl_unlock(ctrl);
    if (!prv_blocks(ctrl, timeout_ms)) return 1;
    return prv_wait(ctrl, EV_NW_RESULT_TX, timeout_ms);
}

// With a null data pointer on a plain connection it asks the adapter how much is waiting and
// leaves new_rx_flag alone. Having nothing to read is not an error: the call returns 0 with rx_len
// 0.
int network_rx(network_ctrl_t *ctrl, uint8_t *data, uint32_t len, int flags, vexo_ip_addr_t *remote_ip,
               uint16_t *remote_port, uint32_t *rx_len) {
    if (rx_len) *rx_len = 0;
    if (ctrl->socket_id < 0 || ctrl->state != NW_STATE_ONLINE) return -1;
    // Data that arrived before a failure can still be drained.
    if (ctrl->need_close && !ctrl->new_rx_flag &&
        network_socket_receive(ctrl, nullptr, 0, 0, nullptr, nullptr) <= 0)
        return -1;
    network_ctrl_lock(ctrl);
    int r = 0;
    uint32_t got = 0;
    if (ctrl->tls_mode) {
        r = network_tls_read(ctrl, data, len, &got);
    } else if (!data) {
        int n = network_socket_receive(ctrl, nullptr, 0, flags, nullptr, nullptr);
        if (n < 0) {
            r = -1;
        } else {
            got = static_cast<uint32_t>(n);
        }
    } else {
        // Cleared even if the buffer is too small for all the data. The flag is set again only by
        // the next arrival, so a caller should read until rx_len is 0 before it waits again.
        ctrl->new_rx_flag = 0;
        int n = network_socket_receive(ctrl, data, len, flags, remote_ip, remote_port);
        if (n < 0) {
            r = -1;
        } else {
            got = static_cast<uint32_t>(n);
        }
    }
    network_ctrl_unlock(ctrl);
    if (rx_len) *rx_len = got;
    return r;
}

// Waits for data, a break, a time-out or, when out_event is given, any other event. ID 0 in
// out_event stands for a network event; other events are copied whole. Without out_event they go
// to the user callback and the wait goes on. A time-out also returns 0 and shows only in
// is_timeout.
int network_wait_event(network_ctrl_t *ctrl, OS_EVENT *out_event, uint32_t timeout_ms, uint8_t *is_timeout) {
    if (ctrl->new_rx_flag) {
        ctrl->wait_target_state = NW_WAIT_EVENT;
        if (out_event) out_event->ID = 0;
        return 0;
    }
    if (ctrl->state != NW_STATE_ONLINE || ctrl->socket_id < 0 || ctrl->need_close) return -1;
    network_ctrl_lock(ctrl);
    ctrl->auto_mode = 1;
    ctrl->wait_target_state = NW_WAIT_EVENT;
    network_ctrl_unlock(ctrl);
    if (!prv_blocks(ctrl, timeout_ms)) return 1;
    if (is_timeout) *is_timeout = 0;
    prv_start_timer(ctrl, timeout_ms);
    for (;;) {
        OS_EVENT ev;
        if (vexo_wait_event_from_task(ctrl->task_handle, 0, reinterpret_cast<vexo_event_t *>(&ev), nullptr,
                                      0) != 0)
            continue;
        switch (ev.ID) {
        case EV_NW_BREAK_WAIT:
            prv_stop_timer(ctrl);
            if (out_event) *out_event = ev;
            return 0;
        case EV_NW_RESULT_EVENT:
            prv_stop_timer(ctrl);
            if (out_event) out_event->ID = 0;
            return ev.Param1 == 0 ? 0 : -1;
        case EV_NW_TIMEOUT:
            if (is_timeout) *is_timeout = 1;
            return 0;
        default:
            if (out_event) {
                prv_stop_timer(ctrl);
                *out_event = ev;
                return 0;
            }
            if (ctrl->user_callback) ctrl->user_callback(&ev, ctrl->user_data);
        }
    }
}

// Waits for received data only, so unrelated events never end it. It needs a task, and unlike the
// other operations it treats a zero time-out as waiting without a limit. Break and time-out both
// return 0 and are told apart by their flags.
int network_wait_rx(network_ctrl_t *ctrl, uint32_t timeout_ms, uint8_t *is_break, uint8_t *is_timeout) {
    if (is_break) *is_break = 0;
    if (is_timeout) *is_timeout = 0;
    if (ctrl->new_rx_flag) {
        ctrl->wait_target_state = NW_WAIT_EVENT;
        return 0;
    }
    if (ctrl->state != NW_STATE_ONLINE || ctrl->socket_id < 0 || ctrl->need_close || !ctrl->task_handle)
        return -1;
    network_ctrl_lock(ctrl);
    ctrl->auto_mode = 1;
    ctrl->wait_target_state = NW_WAIT_EVENT;
    network_ctrl_unlock(ctrl);
    if (timeout_ms) prv_start_timer(ctrl, timeout_ms);
    for (;;) {
        OS_EVENT ev;
        if (vexo_wait_event_from_task(ctrl->task_handle, 0, reinterpret_cast<vexo_event_t *>(&ev), nullptr,
                                      0) != 0)
            continue;
        int r = 1;
        switch (ev.ID) {
        case EV_NW_BREAK_WAIT:
            if (is_break) *is_break = 1;
            r = 0;
            break;
        case EV_NW_RESULT_EVENT:
            if (ev.Param1) {
                r = -1;
            } else if (ctrl->new_rx_flag) {
                r = 0;
            }
            break;
        case EV_NW_TIMEOUT:
            if (is_timeout) *is_timeout = 1;
            r = 0;
            break;
        default:
            if (ctrl->user_callback) ctrl->user_callback(&ev, ctrl->user_data);
        }
        // The state machine clears the wait target with each report, so it has to be set again
        // before the next round.
        ctrl->wait_target_state = NW_WAIT_EVENT;
        if (r <= 0) {
            if (ev.ID != EV_NW_TIMEOUT) prv_stop_timer(ctrl);
            return r;
        }
    }
}

// Drops the connection with its name and address list, clears need_close and the wait target, and
// falls back to a forced close when the adapter refuses the normal one. It does not touch
// ctrl->state; the caller sets that itself.
void network_force_close_socket(network_ctrl_t *ctrl) {
    network_ctrl_lock(ctrl);
    network_tls_session_free(ctrl);
    if (ctrl->socket_id >= 0 && network_socket_close(ctrl) != 0) {
        network_clean_invaild_socket(ctrl->adapter_index);
        network_socket_force_close(ctrl);
    }
    ctrl->socket_id = -1;
    ctrl->need_close = 0;
    ctrl->new_rx_flag = 0;
    prv_free_dns(ctrl);
    prv_free_name(ctrl);
    ctrl->wait_target_state = NW_WAIT_NONE;
    network_ctrl_unlock(ctrl);
}

// Adapters with no_accept turn the listening record itself into the client's connection and ignore
// accept_ctrl. The others need a second, initialised record, which takes over the new socket while
// the first keeps its own.
int network_socket_accept(network_ctrl_t *ctrl, network_ctrl_t *accept_ctrl) {
    network_adapter_t *a = prv_adapter(ctrl);
    if (!a || !a->opt->socket_accept) return -1;
    if (a->opt->no_accept) {
        return a->opt->socket_accept(ctrl->socket_id, ctrl->tag, &ctrl->remote_ip, &ctrl->remote_port,
                                     a->user_data) < 0
                   ? -1
                   : 0;
    }
    if (!accept_ctrl) return -1;
    int id = a->opt->socket_accept(ctrl->socket_id, ctrl->tag, &accept_ctrl->remote_ip,
                                   &accept_ctrl->remote_port, a->user_data);
    if (id < 0) return -1;
    network_ctrl_lock(accept_ctrl);
    accept_ctrl->socket_id = id;
    accept_ctrl->is_tcp = ctrl->is_tcp;
    accept_ctrl->tcp_keep_alive = ctrl->tcp_keep_alive;
    accept_ctrl->tcp_keep_idle = ctrl->tcp_keep_idle;
    accept_ctrl->tcp_keep_interval = ctrl->tcp_keep_interval;
    accept_ctrl->tcp_keep_cnt = ctrl->tcp_keep_cnt;
    accept_ctrl->tcp_timeout_ms = ctrl->tcp_timeout_ms;
    // Copied without the duplicate check of network_set_local_port, since each connection accepted
    // from one listener shares its port.
    accept_ctrl->local_port = ctrl->local_port;
    accept_ctrl->state = NW_STATE_ONLINE;
    accept_ctrl->auto_mode = 1;
    network_ctrl_unlock(accept_ctrl);
    return 0;
}

uint8_t network_accept_enable(network_ctrl_t *ctrl) {
    network_adapter_t *a = prv_adapter(ctrl);
    return a && !a->opt->no_accept ? 1 : 0;
}

int network_get_local_ip_info(network_ctrl_t *ctrl, vexo_ip_addr_t *ip, vexo_ip_addr_t *submask,
                              vexo_ip_addr_t *gateway) {
    network_adapter_t *a = prv_adapter(ctrl);
    if (!a || !a->opt->get_local_ip_info) return -1;
    return a->opt->get_local_ip_info(ip, submask, gateway, a->user_data);
}

// Starts a query and returns; the addresses arrive later as EV_NW_DNS_RESULT. The IPv6 query is
// used only if the record asks for it and the adapter offers it, otherwise the ordinary one.
int network_dns(network_ctrl_t *ctrl) {
    network_adapter_t *a = prv_adapter(ctrl);
    if (!a || !ctrl->domain_name) return -1;
    auto fn = ctrl->domain_ipv6 && a->opt->dns_ipv6 ? a->opt->dns_ipv6 : a->opt->dns;
    if (!fn) return -1;
    return fn(ctrl->domain_name, ctrl->domain_name_len, ctrl, a->user_data);
}

// Brings records and adapter back into agreement: ids the adapter no longer accepts are set to -1,
// and the adapter then receives the ids that the records still hold. Called when creating or
// closing a socket fails. If the list cannot be allocated, nothing is changed.
void network_clean_invaild_socket(uint8_t adapter_index) {
    if (adapter_index >= NW_ADAPTER_QTY) return;
    network_adapter_t *a = &prv_adapter_table[adapter_index];
    if (!a->opt || !a->opt->socket_clean) return;
    auto n = static_cast<uint32_t>(a->opt->max_socket_num);
    int *list = static_cast<int *>(vexo_heap_malloc(n * sizeof(int)));
    if (!list) return;
    // Only the scan runs with the scheduler stopped; allocation, logging and the adapter's
    // clean-up stay outside, which keeps the pause short.
    vexo_task_suspend_all();
    for (uint32_t i = 0; i < n; i++) {
        network_ctrl_t *c = &a->ctrl_table[i];
        if (c->socket_id >= 0 && a->opt->socket_check(c->socket_id, c->tag, a->user_data) != 0)
            c->socket_id = -1;
        list[i] = c->socket_id;
    }
    vexo_task_resume_all();
    for (uint32_t i = 0; i < n; i++)
        NW_DEBUG(&a->ctrl_table[i], "%d,%d", static_cast<int>(i), list[i]);
    a->opt->socket_clean(list, n, a->user_data);
    vexo_heap_free(list);
}

// ------------------------------------------------------- low-level wrappers

int network_create_soceket(network_ctrl_t *ctrl, uint8_t is_ipv6) {
    network_adapter_t *a = prv_adapter(ctrl);
    if (!a) return -1;
    ctrl->socket_id =
        a->opt->create_soceket(ctrl->is_tcp, &ctrl->tag, ctrl->socket_param, is_ipv6, a->user_data);
    return ctrl->socket_id;
}

int network_socket_connect(network_ctrl_t *ctrl, vexo_ip_addr_t *remote_ip) {
    network_adapter_t *a = prv_adapter(ctrl);
    if (!a) return -1;
    // Keeps the pointer, not a copy. It refers to remote_ip or to an entry of dns_ip, so that list
    // must stay allocated as long as datagrams are sent to this default address.
    ctrl->online_ip = remote_ip;
    ctrl->is_server_mode = 0;
    uint16_t port = prv_local_port(ctrl, a);
    return a->opt->socket_connect(ctrl->socket_id, ctrl->tag, port, remote_ip, ctrl->remote_port,
                                  a->user_data);
}

int network_socket_listen(network_ctrl_t *ctrl) {
    network_adapter_t *a = prv_adapter(ctrl);
    if (!a) return -1;
    return a->opt->socket_listen(ctrl->socket_id, ctrl->tag, ctrl->local_port, a->user_data);
}

int network_socket_disconnect(network_ctrl_t *ctrl) {
    network_adapter_t *a = prv_adapter(ctrl);
    if (!a) return -1;
    if (ctrl->socket_id < 0) return 0;
    return a->opt->socket_disconnect(ctrl->socket_id, ctrl->tag, a->user_data);
}

// Returns 0 when there is no socket, so closing twice is not an error. The id stays in the record
// after a close, and the caller has to reset it.
int network_socket_close(network_ctrl_t *ctrl) {
    network_adapter_t *a = prv_adapter(ctrl);
    if (!a) return -1;
    if (ctrl->socket_id < 0) return 0;
    return a->opt->socket_close(ctrl->socket_id, ctrl->tag, a->user_data);
}

// Unlike network_socket_close it also resets the id, and the adapter's answer is not looked at.
int network_socket_force_close(network_ctrl_t *ctrl) {
    network_adapter_t *a = prv_adapter(ctrl);
    if (!a) return -1;
    if (ctrl->socket_id >= 0) a->opt->socket_force_close(ctrl->socket_id, a->user_data);
    ctrl->socket_id = -1;
    return 0;
}

int network_socket_receive(network_ctrl_t *ctrl, uint8_t *buf, uint32_t len, int flags,
                           vexo_ip_addr_t *remote_ip, uint16_t *remote_port) {
    network_adapter_t *a = prv_adapter(ctrl);
    if (!a || ctrl->socket_id < 0) return -1;
    return a->opt->socket_receive(ctrl->socket_id, ctrl->tag, buf, len, flags, remote_ip, remote_port,
                                  a->user_data);
}

int network_socket_send(network_ctrl_t *ctrl, const uint8_t *buf, uint32_t len, int flags,
                        vexo_ip_addr_t *remote_ip, uint16_t remote_port) {
    network_adapter_t *a = prv_adapter(ctrl);
    if (!a || ctrl->socket_id < 0) return -1;
    return a->opt->socket_send(ctrl->socket_id, ctrl->tag, buf, len, flags, remote_ip, remote_port,
                               a->user_data);
}

int network_setsockopt(network_ctrl_t *ctrl, int level, int optname, const void *optval, uint32_t optlen) {
    network_adapter_t *a = prv_adapter(ctrl);
    if (!a || !a->opt->setsockopt) return -1;
    return a->opt->setsockopt(ctrl->socket_id, ctrl->tag, level, optname, optval, optlen, a->user_data);
}

int network_user_cmd(network_ctrl_t *ctrl, uint32_t cmd, uint32_t value) {
    network_adapter_t *a = prv_adapter(ctrl);
    if (!a || !a->opt->user_cmd) return -1;
    return a->opt->user_cmd(ctrl->socket_id, ctrl->tag, cmd, value, a->user_data);
}

// TCP ignores the address arguments. A datagram goes to the address passed in if it is valid,
// otherwise to the one stored when the record connected.
int network_base_tx(network_ctrl_t *ctrl, const uint8_t *data, uint32_t len, int flags,
                    vexo_ip_addr_t *remote_ip, uint16_t remote_port) {
    int r;
    if (ctrl->is_tcp) {
        r = network_socket_send(ctrl, data, len, flags, nullptr, 0);
    } else if (remote_ip && network_ip_is_vaild(remote_ip)) {
        r = network_socket_send(ctrl, data, len, flags, remote_ip, remote_port);
    } else {
        r = network_socket_send(ctrl, data, len, flags, ctrl->online_ip, ctrl->remote_port);
    }
    if (r < 0) {
        ctrl->need_close = 1;
        return r;
    }
    // Only what the adapter took will ever be confirmed.
    ctrl->tx_size += static_cast<uint32_t>(r);
    return r;
}

// -------------------------------------------------------- event dispatching

int32_t network_default_socket_callback(void *event, void *param) {
    auto *ev = static_cast<OS_EVENT *>(event);
    auto *cbp = static_cast<vexo_network_cb_param_t *>(param);
    auto *a = static_cast<network_adapter_t *>(cbp->param);
    if (!a || !a->opt) return 0;
    if (ev->ID <= EV_NW_TIMEOUT) {
        for (int i = 0; i < a->opt->max_socket_num; i++) {
            network_ctrl_t *c = &a->ctrl_table[i];
            if (a->ctrl_busy[i] && c->adapter_index == (ev->Param3 & 0xFF)) {
                // Each record gets its own copy because a handler may change the event, for
                // example by clearing Param2.
                OS_EVENT copy = *ev;
                prv_deliver(c, &copy, a);
            }
        }
        return 0;
    }
    auto *ctrl = static_cast<network_ctrl_t *>(network_param_ptr(ev->Param3));
    // The pointer comes from an event that may be older than the record's release, so it is
    // checked against the pool and the busy mark before anything is read through it.
    int slot = ctrl ? prv_slot(a, ctrl) : -1;
    if (slot < 0 || !a->ctrl_busy[slot]) {
        NW_LOG("cb ctrl invaild %x %08X", network_ptr_param(ctrl), static_cast<unsigned>(ev->ID));
        prv_hexdump_tag(cbp->tag);
        // Nobody will take the address list on this path, so it has to be freed here or it would
        // leak.
        if (ev->ID == EV_NW_DNS_RESULT && ev->Param2) vexo_heap_free(network_param_ptr(ev->Param2));
        return 0;
    }
    // DNS results are not compared by tag, because a name is resolved before the socket that
    // supplies the tag is created. The wait target is checked instead, so a late answer to an
    // abandoned connect is freed and dropped.
    if (ev->ID == EV_NW_DNS_RESULT) {
        if (ctrl->wait_target_state != NW_WAIT_ON_LINE) {
            NW_DEBUG(ctrl, "socket event:0x%x(%s),wait:%d(%s)", static_cast<unsigned>(ev->ID),
                     network_ctrl_event_id_string(ev->ID), ctrl->wait_target_state,
                     network_ctrl_wait_state_string(ctrl->wait_target_state));
            if (ev->Param2) vexo_heap_free(network_param_ptr(ev->Param2));
            return 0;
        }
    } else if (ctrl->tag != cbp->tag) {
        NW_LOG("cb ctrl invaild %x %08X", network_ptr_param(ctrl), static_cast<unsigned>(ev->ID));
        prv_hexdump_tag(cbp->tag);
        return 0;
    }
    prv_deliver(ctrl, ev, a);
    return 0;
}

// -------------------------------------------------------------- debug texts

const char *network_ctrl_event_id_string(uint32_t event) {
    if (event >= EV_NW_RESET && event < EV_NW_END) return prv_network_event_id_string[event - EV_NW_RESET];
    return kUnknown;
}

const char *network_ctrl_state_string(uint8_t state) {
    return state <= NW_STATE_DISCONNECTING ? prv_network_ctrl_state_string[state] : kUnknown;
}

const char *network_ctrl_wait_state_string(uint8_t state) {
    return state <= NW_WAIT_EVENT ? prv_network_ctrl_wait_state_string[state] : kUnknown;
}

// ------------------------------------------------------------- address text

uint8_t network_string_is_ipv4(const char *string, uint32_t len) {
    if (!string) return 0;
    uint32_t pos = 0;
    for (int part = 0; part < 4; part++) {
        if (part && (pos >= len || string[pos++] != '.')) return 0;
        if (!prv_ipv4_part(string, len, pos)) return 0;
    }
    return pos == len ? 1 : 0;
}

uint32_t network_string_to_ipv4(const char *string, uint32_t len) {
    if (!string || len > kIpv4TextMax) return 0;
    char copy[kIpv4TextMax + 1];
    memcpy(copy, string, len);
    copy[len] = 0;
    uint32_t ip = 0;
    const char *p = copy;
    for (int part = 0; part < 4 && *p; part++) {
        uint32_t v = 0;
        while (*p >= '0' && *p <= '9')
            v = v * 10 + static_cast<uint32_t>(*p++ - '0');
        ip |= (v & 0xFF) << (8 * part);
        if (*p != '.') break;
        p++;
    }
    return ip;
}

// Collects the groups before "::" in head and those after it in tail, then fills the middle with
// zeros. For 2001:db8::1 that gives groups 0 and 1 from head, group 7 from tail, and zeros
// between. Returns 1 on success; on failure it returns 0 and the address stays marked invalid.
int network_string_to_ipv6(const char *string, vexo_ip_addr_t *ip_addr) {
    network_set_ip_invaild(ip_addr);
    if (!string) return 0;
    uint16_t head[8], tail[8];
    int nhead = 0, ntail = 0;
    bool gap = false;
    const char *p = string;
    // A leading "::" is handled apart, because the loop expects each round to begin with a group.
    if (p[0] == ':' && p[1] == ':') {
        gap = true;
        p += 2;
        if (*p == ':') return 0;
    }
    while (*p) {
        int digits = 0;
        uint32_t v = 0;
        while (prv_hex(*p) >= 0) {
            v = v * 16 + static_cast<uint32_t>(prv_hex(*p++));
            // Four digits at most keep the value within 16 bits, so the casts below lose nothing.
            if (++digits > 4) return 0;
        }
        if (digits == 0) break; // neither a hex digit nor ':' after a separator
        // Checked before storing, as a ninth group would be written past the end of head or tail.
        if (nhead + ntail >= 8) return 0;
        if (gap) {
            tail[ntail++] = static_cast<uint16_t>(v);
        } else {
            head[nhead++] = static_cast<uint16_t>(v);
        }
        // Text after the last group ends the parse without an error, so in fe80::1%eth0 the part
        // from the percent sign on is ignored.
        if (*p != ':') break;
        p++;
        if (*p == ':') {
            if (gap) return 0; // a second "::"
            gap = true;
            p++;
            if (*p == ':') return 0; // a third ':' in a row
        }
    }
    int total = nhead + ntail;
    // Without "::" all eight groups must be there; with it at least one must be missing, because
    // the gap has to stand for something. A name such as abc.com yields one group and no gap, and
    // is refused here.
    if (total > 8 || (!gap && total != 8) || (gap && total == 8)) return 0;
    uint16_t groups[8] = {};
    for (int i = 0; i < nhead; i++)
        groups[i] = head[i];
    for (int i = 0; i < ntail; i++)
        groups[8 - ntail + i] = tail[i];
    for (int i = 0; i < 8; i++) {
        // High byte first, so the array holds the address in network byte order whatever the
        // processor uses.
        ip_addr->ipv6_u8_addr[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
        ip_addr->ipv6_u8_addr[2 * i + 1] = static_cast<uint8_t>(groups[i]);
    }
    ip_addr->is_ipv6 = 1;
    return 1;
}

} // extern "C"
