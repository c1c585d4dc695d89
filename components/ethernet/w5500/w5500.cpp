// The W5500 Ethernet controller on an SPI bus: reset and set-up, link and
// address state, DHCP and DNS on hardware socket 0, and sockets 1 to 7 as the
// network adapter "w5500". Only the driver task talks to the chip; adapter
// operations from other tasks queue events and touch the socket lists under
// the driver mutex, which the task never holds while it reports to the
// adapter layer.
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "core_debug.h"
#include "vexo_crypto.h"
#include "vexo_gpio.h"
#include "vexo_log.h"
#include "vexo_mcu.h"
#include "vexo_mem.h"
#include "vexo_rtos.h"
#include "w5500_def.h"

// One task, w5500_task, sets the chip up and then waits for events, with a time limit from
// prv_poll_ms; a timeout drives the DHCP, DNS and send-retry timers. Adapter calls check the
// socket number and tag, change the shared queues in w5500_ctrl_t and post an event, and their
// outcome comes back later through w5500_callback_to_nw_task. Outgoing blocks wait in tx_head and
// go out piece by piece, the SEND_OK interrupt starting the next piece; incoming data moves from
// the chip to rx_head until it is read. Failures add up in inter_error, and more than one makes
// the task run w5500_init_reg again. w5500_init comes first, since the other entry points depend
// on the record it creates.
#define W5500_LOG(fmt, ...) DBG_Printf("%s %d:" fmt "\r\n", __FUNCTION__, __LINE__, ##__VA_ARGS__)

namespace {

// Frame control byte: block select, read/write, variable-length mode.
constexpr uint8_t kCtrlWrite = 0x04;
constexpr uint8_t kBlockCommon = 0x00;
// The block number sits above three control bits, and the two lowest stay 0 for variable-length
// mode. Socket 1 gives 0x28 for registers, 0x30 for transmit and 0x38 for receive memory; with
// kCtrlWrite the first becomes 0x2C.
constexpr uint8_t prv_block_reg(uint8_t n) {
    return static_cast<uint8_t>(n * 32 + 8);
}
constexpr uint8_t prv_block_tx(uint8_t n) {
    return static_cast<uint8_t>(n * 32 + 16);
}
constexpr uint8_t prv_block_rx(uint8_t n) {
    return static_cast<uint8_t>(n * 32 + 24);
}

// Sn_CR commands.
enum : uint8_t {
    kCmdOpen = 0x01,
    kCmdListen = 0x02,
    kCmdConnect = 0x04,
    kCmdDiscon = 0x08,
    kCmdClose = 0x10,
    kCmdSend = 0x20,
    kCmdSendKeep = 0x22,
    kCmdRecv = 0x40,
};
// Sn_IR bits, handled in this order.
enum : uint8_t {
    kIrCon = 0x01,
    kIrDiscon = 0x02,
    kIrRecv = 0x04,
    kIrTimeout = 0x08,
    kIrSendOk = 0x10,
};
// Sn_SR values.
enum : uint8_t {
    kSrClosed = 0x00,
    kSrInit = 0x13,
    kSrEstablished = 0x17,
    kSrUdp = 0x22,
};
// IR and IMR.
enum : uint8_t {
    kIrConflict = 0x80,
    kIrUnreach = 0x40,
    kIrPppoe = 0x20,
    kIrMagic = 0x10,
    // This mask also serves as the mark of a configured chip: prv_check_chip runs the set-up again
    // when IMR holds anything else.
    kImrValue = kIrConflict | kIrUnreach | kIrMagic,
};
enum : uint8_t {
    kModeTcp = 1,
    kModeUdp = 2,
    kMrForceArp = 0x02,
    kPhyLink = 0x01,
    kPhySpeedMask = 0x06,
    kPhyAutoAll = 0x78,
    kPhyAutoAllRun = 0xF8,
    kVersion = 4,
};

// A 1500-byte Ethernet payload less 40 bytes of IP and TCP headers leaves 1460; less 28 bytes of
// IP and UDP headers it leaves 1472.
constexpr uint16_t kMssTcp = 1460, kMssUdp = 1472;
constexpr uint16_t kDhcpClientPort = DHCP_CLIENT_PORT;
constexpr uint32_t kUdpHead = 8;
constexpr int kStatusReads = 10;
constexpr int kClosePolls = 100;
constexpr int kOpenPolls = 100;
constexpr int kConfigTries = 3;
constexpr int kIrqPasses = 16;
constexpr int kXferTries = 3;
constexpr uint64_t kLinkDownFastMs = 1500;
constexpr uint32_t kPollReadyMs = 1000, kPollLinkMs = 500, kPollNoLinkMs = 100, kPollRetryMs = 2;
constexpr uint32_t kTaskStack = 4096, kTaskPriority = 30, kTaskEvents = 64;

// Null until w5500_init has built the record. There is one driver instance, and the adapter
// functions compare their user_data with this pointer.
w5500_ctrl_t *prv_w5500_ctrl;

// ------------------------------------------------------------ chip access

void w5500_xfer(w5500_ctrl_t *w, uint16_t address, uint8_t ctrl, uint8_t *data, uint32_t len) {
    if (len > W5500_FRAME_DATA_MAX) len = W5500_FRAME_DATA_MAX;
    w->tx_buf[0] = static_cast<uint8_t>(address >> 8);
    w->tx_buf[1] = static_cast<uint8_t>(address);
    w->tx_buf[2] = ctrl;
    bool write = ctrl & kCtrlWrite;
    if (write) {
        memcpy(w->tx_buf + W5500_FRAME_HEAD, data, len);
    } else {
        memset(w->tx_buf + W5500_FRAME_HEAD, 0, len);
    }
    int got = 0;
    // A frame the bus driver gave up on is sent again whole: every frame of
    // this driver may be repeated without changing its effect.
    for (int attempt = 0; attempt < kXferTries && got <= 0; attempt++) {
        // The select line stays low for the whole frame: in variable-length mode its rising edge
        // is what ends the access.
        vexo_gpio_set(w->cs_pin, 0);
        got = vexo_spi_transfer(w->spi_id, reinterpret_cast<const char *>(w->tx_buf), len + W5500_FRAME_HEAD,
                                reinterpret_cast<char *>(w->rx_buf), len + W5500_FRAME_HEAD);
        vexo_gpio_set(w->cs_pin, 1);
    }
    if (!write) {
        // A bus that does not run reads as an absent chip.
        if (got <= 0) memset(w->rx_buf, 0xFF, len + W5500_FRAME_HEAD);
        memcpy(data, w->rx_buf + W5500_FRAME_HEAD, len);
    }
}

void prv_read_common(w5500_ctrl_t *w, uint16_t reg, uint8_t *data, uint32_t len) {
    w5500_xfer(w, reg, kBlockCommon, data, len);
}
void prv_write_common(w5500_ctrl_t *w, uint16_t reg, const uint8_t *data, uint32_t len) {
    // Dropping const is sound because w5500_xfer writes to data only when the write bit is clear.
    w5500_xfer(w, reg, kBlockCommon | kCtrlWrite, const_cast<uint8_t *>(data), len);
}
void prv_read_socket(w5500_ctrl_t *w, uint8_t n, uint16_t reg, uint8_t *data, uint32_t len) {
    w5500_xfer(w, reg, prv_block_reg(n), data, len);
}
void prv_write_socket(w5500_ctrl_t *w, uint8_t n, uint16_t reg, const uint8_t *data, uint32_t len) {
    w5500_xfer(w, reg, prv_block_reg(n) | kCtrlWrite, const_cast<uint8_t *>(data), len);
}
void prv_write_socket_u8(w5500_ctrl_t *w, uint8_t n, uint16_t reg, uint8_t v) {
    prv_write_socket(w, n, reg, &v, 1);
}
void prv_write_socket_u16(w5500_ctrl_t *w, uint8_t n, uint16_t reg, uint16_t v) {
    uint8_t b[2];
    BytesPutBe16(b, v);
    prv_write_socket(w, n, reg, b, 2);
}
uint16_t prv_read_socket_u16(w5500_ctrl_t *w, uint8_t n, uint16_t reg) {
    uint8_t b[2];
    prv_read_socket(w, n, reg, b, 2);
    return BytesGetBe16(b);
}
// The chip updates the free and received sizes while they are read: a value
// counts once two reads in a row agree.
uint16_t prv_read_socket_u16_stable(w5500_ctrl_t *w, uint8_t n, uint16_t reg) {
    uint16_t a = prv_read_socket_u16(w, n, reg);
    // After eight further reads without a match the latest value is returned, so a busy socket
    // cannot hold the task here.
    for (int i = 0; i < 8; i++) {
        uint16_t b = prv_read_socket_u16(w, n, reg);
        if (a == b) break;
        a = b;
    }
    return a;
}
// Does not wait for the chip to take the command. The next w5500_socket_state call does that, by
// polling the command register until it reads 0.
void prv_socket_cmd(w5500_ctrl_t *w, uint8_t n, uint8_t cmd) {
    prv_write_socket_u8(w, n, W5500_SOCKET_CR, cmd);
}

// Sn_SR once the last command has completed; 0 when the chip does not answer.
uint8_t w5500_socket_state(w5500_ctrl_t *w, uint8_t n) {
    // Mode, command, interrupt and status registers come in one read, so the status belongs to the
    // same moment as the command register that is tested.
    uint8_t regs[4];
    for (int i = 1; i <= kStatusReads; i++) {
        prv_read_socket(w, n, W5500_SOCKET_MR, regs, sizeof regs);
        // 0xFF is what w5500_xfer delivers when the bus fails. The 0 returned equals kSrClosed, so
        // a caller that must tell a missing chip from a closed socket looks at device_on.
        if (regs[W5500_SOCKET_MR] == 0xFF) {
            w->device_on = 0;
            return 0;
        }
        // On the tenth read the command is still pending: an error is counted and the status is
        // returned as it stands.
        if (i == kStatusReads) {
            w->inter_error++;
            vexo_log_log(4, "w5500", "check too much times, error %d", w->inter_error);
            break;
        }
        if (regs[W5500_SOCKET_CR] == 0) break;
    }
    return regs[W5500_SOCKET_SR];
}

// ------------------------------------------------------------- reporting

int32_t w5500_dummy_callback(void *, void *) {
    return 0;
}

// Events fall into three groups by number. Above EV_NW_DNS_RESULT they concern socket p1 and carry
// its tag and owner; below it they concern the adapter and carry its index; in both groups p3 is
// replaced. A DNS result passes its three parameters unchanged.
void w5500_callback_to_nw_task(w5500_ctrl_t *w, uint32_t event, uint32_t p1, uint32_t p2, uint32_t p3) {
    OS_EVENT ev = {event, p1, p2, p3};
    vexo_network_cb_param_t cbp = {0, w->user_data};
    if (event > EV_NW_DNS_RESULT) {
        if (p1 >= W5500_SOCKET_NUM) return;
        socket_ctrl_t &s = w->socket[p1];
        // A socket given up by its owner has nobody left to tell.
        if (!s.in_use || !s.param) return;
        cbp.tag = s.tag;
        ev.Param3 = network_ptr_param(s.param);
        // A completed close is the last news for this owner: with param cleared, later events of
        // the socket stop at the test above. Param3 already holds the pointer.
        if (event == EV_NW_SOCKET_CLOSE_OK) s.param = nullptr;
    } else if (event != EV_NW_DNS_RESULT) {
        ev.Param3 = w->self_index;
    }
    w->socket_cb(&ev, &cbp);
}

void prv_lock(w5500_ctrl_t *w) {
    vexo_mutex_lock(w->Sem);
}
void prv_unlock(w5500_ctrl_t *w) {
    vexo_mutex_unlock(w->Sem);
}

// The cast works because node is the first member of socket_data_t. For a list that adapter calls
// also use, the caller holds the mutex.
void prv_free_list(llist_head *head) {
    while (!llist_empty(head)) {
        auto *b = reinterpret_cast<socket_data_t *>(head->next);
        llist_del(&b->node);
        vexo_heap_free(b->data);
        vexo_heap_free(b);
    }
}

// Under the mutex: the socket returns to the free set.
void prv_socket_release(socket_ctrl_t &s) {
    // Issued tags are incremented before use, so they start at 1 or higher and 0 matches no
    // handle. The chip is not touched here; callers queue the close command separately.
    s.tag = 0;
    s.in_use = 0;
    prv_free_list(&s.tx_head);
    prv_free_list(&s.rx_head);
    s.tx_wait_size = 0;
    s.rx_wait_size = 0;
    s.rx_waiting = 0;
    s.param = nullptr;
    s.state = W5500_SOCKET_OFFLINE;
}

// ------------------------------------------------------ link and addresses

void w5500_nw_state(w5500_ctrl_t *w);

void w5500_ip_state(w5500_ctrl_t *w, uint8_t ready) {
    if (w->ip_ready == ready) return;
    W5500_LOG("ip %d -> %d", w->ip_ready, ready);
    w->ip_ready = ready;
    w5500_nw_state(w);
}

// The network counts as ready while link and address are both there. Callers may call this after
// any change, since an unchanged result returns at once.
void w5500_nw_state(w5500_ctrl_t *w) {
    uint8_t ready = w->link_ready && w->ip_ready;
    if (ready == w->network_ready) return;
    w->network_ready = ready;
    // Both directions start with an empty DNS client, and dns_clear reports nothing for the
    // look-ups it drops.
    dns_clear(&w->dns_client);
    if (ready) {
        // On socket 0 this field is the send-blocked flag. SEND_OK clears it only while the
        // network is ready, so a DHCP message sent before this point can leave it set, and DNS
        // queries would then stay blocked.
        w->socket[0].tx_wait_size = 0;
        w5500_callback_to_nw_task(w, EV_NW_STATE, 0, 1, 0);
        W5500_LOG("network ready");
        uint32_t ip = w->static_ip ? w->static_ip : w->dhcp_client.temp_ip;
        w5500_nw_state_cb(W5500_IP_READY, ip);
        for (int i = 0; i < DNS_SERVER_MAX; i++) {
            const vexo_ip_addr_t &d = w->dns_client.dns_server[i];
            if (!network_ip_is_vaild(&d)) continue;
            const auto *b = reinterpret_cast<const uint8_t *>(&d.ipv4);
            W5500_LOG("DNS%d:%d.%d.%d.%d", i, b[0], b[1], b[2], b[3]);
        }
    } else {
        w5500_callback_to_nw_task(w, EV_NW_STATE, 0, 0, 0);
        W5500_LOG("network not ready");
        w5500_nw_state_cb(W5500_IP_LOSE, 0);
        // The counters go to 0 but the blocks stay queued, so prv_send_ok can later meet a block
        // larger than its counter and stops the subtraction at 0.
        for (int i = 1; i < W5500_SOCKET_NUM; i++)
            w->socket[i].tx_wait_size = 0;
    }
}

void w5500_socket_tx_udp0(w5500_ctrl_t *w, uint32_t ip, uint16_t port, const uint8_t *data, uint32_t len,
                          bool is_dns);

void prv_dhcp_send(w5500_ctrl_t *w, Buffer_Struct *out, uint32_t remote) {
    if (!out->Pos) return;
    w5500_socket_tx_udp0(w, remote, DHCP_SERVER_PORT, out->Data, out->Pos, false);
}

bool w5500_check_dhcp(w5500_ctrl_t *w);

// One DHCP step (with a reply or as a timer step); its message goes out
// unless the client gave up.
void prv_dhcp_run(w5500_ctrl_t *w, Buffer_Struct *in) {
    Buffer_Struct out = {nullptr, 0, 0};
    uint32_t remote = 0xFFFFFFFFu;
    // The lease check runs between the step and the send: it may apply a new lease, or wipe the
    // client and queue a restart, after which the prepared message is dropped. The buffer is freed
    // on every path.
    if (ip4_dhcp_run(&w->dhcp_client, in, &out, &remote) == 0 && !w5500_check_dhcp(w))
        prv_dhcp_send(w, &out, remote);
    vexo_heap_free(out.Data);
}

void prv_write_mr(w5500_ctrl_t *w, uint8_t mr) {
    prv_write_common(w, W5500_COMMON_MR, &mr, 1);
}

// Acts on a change only. A link that comes up without a static address first takes the network
// down, then asks for the known address again, or starts discovery when there is none.
void w5500_link_state(w5500_ctrl_t *w, uint8_t up) {
    if (up == w->link_ready) return;
    W5500_LOG("link %d -> %d", w->link_ready, up);
    w->link_ready = up;
    w5500_nw_state_cb(up ? W5500_CABLE_INSERT : W5500_CABLE_REMOVE, 0);
    if (up && !w->static_ip) {
        w5500_ip_state(w, 0);
        w->dhcp_client.state = w->dhcp_client.ip ? DHCP_STATE_REQUIRE : DHCP_STATE_DISCOVER;
        // ARP before each send is forced while DHCP runs; w5500_check_dhcp writes the configured
        // setting back with the lease.
        prv_write_mr(w, kMrForceArp);
        prv_dhcp_run(w, nullptr);
    } else if (!up && vexo_mcu_tick64_ms() < w->last_tx_time + kLinkDownFastMs) {
        // Losing the link within 1500 ms of a send counts as a chip error. After a send at 10000,
        // a drop at 11200 counts and one at 12000 does not.
        w->inter_error++;
        vexo_log_log(4, "w5500", "link down too fast, error %u", w->inter_error);
    }
    w5500_nw_state(w);
}

// The address is in wire order in memory, so its bytes print from first to last. The format must
// take exactly four integers.
void prv_log_ip(const char *fmt, uint32_t ip) {
    const auto *b = reinterpret_cast<const uint8_t *>(&ip);
    DBG_Printf(fmt, b[0], b[1], b[2], b[3]);
}

// Applies a lease that is ready; true when the client gave up (the chip
// restarts).
bool w5500_check_dhcp(w5500_ctrl_t *w) {
    if (w->static_ip) return false;
    dhcp_client_info_t &d = w->dhcp_client;
    if (d.state == DHCP_STATE_CHECK) {
        // Leaving the CHECK state first means that a lease is applied once, not at each following
        // step.
        d.state = DHCP_STATE_WAIT_LEASE_P1;
        // Registers 0 to 18 go out in one write: mode 1 byte, gateway 4, subnet mask 4, MAC 6 and
        // address 4 make 19.
        uint8_t regs[19];
        regs[0] = w->force_arp ? kMrForceArp : 0;
        memcpy(regs + W5500_COMMON_GAR0, &d.gateway, 4);
        memcpy(regs + W5500_COMMON_SUBR0, &d.submask, 4);
        memcpy(regs + W5500_COMMON_MAC0, w->mac, 6);
        memcpy(regs + W5500_COMMON_IP0, &d.ip, 4);
        prv_write_common(w, 0, regs, sizeof regs);
        d.discover_cnt = 0;
        prv_log_ip("动态IP:%d.%d.%d.%d\r\n", d.ip);
        prv_log_ip("子网掩码:%d.%d.%d.%d\r\n", d.submask);
        prv_log_ip("网关:%d.%d.%d.%d\r\n", d.gateway);
        DBG_Printf("租约时间:%u秒\r\n", static_cast<unsigned>(d.lease_time));
        // A single explicitly set name server keeps the lease's servers out altogether. Without
        // one, the lease fills entries 0 and 1, and a zero address leaves its entry unchanged.
        bool any_static = false;
        for (uint8_t s : w->dns_client.is_static_dns)
            any_static |= s != 0;
        if (!any_static) {
            for (int i = 0; i < 2; i++)
                if (d.dns_server[i]) network_set_ip_ipv4(&w->dns_client.dns_server[i], d.dns_server[i]);
        }
        w5500_ip_state(w, 1);
        return false;
    }
    // How long the client may try depends on whether the last DHCP send was confirmed by SEND_OK.
    // If it was, discover_cnt 2 goes on and 3 gives up; if it was not, a count of 1 is already
    // enough.
    if ((w->last_udp_send_ok && d.discover_cnt > 2) || (!w->last_udp_send_ok && d.discover_cnt)) {
        W5500_LOG("dhcp long time not get ip, reboot w5500");
        w5500_nw_state_cb(W5500_DHCP_RESULT, 0);
        // The transaction id survives the wipe, so the client does not fall back to 0. Everything
        // else restarts: with ip at 0, w5500_init_reg chooses discovery and fills in MAC and name
        // again.
        uint32_t xid = d.xid;
        memset(&d, 0, sizeof d);
        d.xid = xid;
        vexo_send_event_to_task(w->task_handle, EV_W5500_RE_INIT, 0, 0, 0);
        return true;
    }
    return false;
}

// ------------------------------------------------------------ socket 0

void prv_dns_deliver(w5500_ctrl_t *w) {
    while (vexo_dns_require_t *r = dns_take_result(&w->dns_client)) {
        vexo_dns_ip_result *list = nullptr;
        uint32_t n = r->result > 0 ? static_cast<uint32_t>(r->result) : 0;
        if (n) {
            list = static_cast<vexo_dns_ip_result *>(vexo_heap_malloc(n * sizeof(vexo_dns_ip_result)));
            if (list) {
                memcpy(list, r->ip_result, n * sizeof(vexo_dns_ip_result));
            } else {
                n = 0;
            }
        }
        // Taken out before the request is freed, because the event still needs it.
        void *param = r->param;
        dns_free_require(r);
        w5500_callback_to_nw_task(w, EV_NW_DNS_RESULT, n, network_ptr_param(list), network_ptr_param(param));
    }
}

// A DNS step: reads a reply (or none), delivers what finished, and sends the
// next query unless the last one found no room.
void prv_dns_step(w5500_ctrl_t *w, Buffer_Struct *in, const vexo_ip_addr_t *from) {
    Buffer_Struct out = {nullptr, 0, 0};
    int server = -1;
    // While blocked, dns_run gets no output buffer: replies are still read and results delivered,
    // but no query is built.
    bool blocked = w->socket[0].tx_wait_size != 0;
    dns_run(&w->dns_client, in, from, blocked ? nullptr : &out, &server);
    prv_dns_deliver(w);
    if (out.Pos && server >= 0 && server < DNS_SERVER_MAX)
        w5500_socket_tx_udp0(w, w->dns_client.dns_server[server].ipv4, DNS_SERVER_PORT, out.Data, out.Pos,
                             true);
    vexo_heap_free(out.Data);
}

// ----------------------------------------------------- socket operations

uint8_t w5500_socket_tx(w5500_ctrl_t *w, uint8_t n, const uint8_t *data, uint32_t len, int *placed);

void w5500_socket_tx_udp0(w5500_ctrl_t *w, uint32_t ip, uint16_t port, const uint8_t *data, uint32_t len,
                          bool is_dns) {
    // DHCP and DNS share this socket, so the destination is written before each send rather than
    // kept from the last one.
    prv_write_socket(w, 0, W5500_SOCKET_DEST_IP0, reinterpret_cast<uint8_t *>(&ip), 4);
    prv_write_socket_u16(w, 0, W5500_SOCKET_DEST_PORT0, port);
    int placed = 0;
    w5500_socket_tx(w, 0, data, len, &placed);
    // The chip takes the next SEND only after this one completed (SEND_OK or
    // TIMEOUT), so queries wait for that as for room.
    if (is_dns || placed > 0) w->socket[0].tx_wait_size = 1;
    // Marks a DHCP send as unconfirmed until SEND_OK arrives; w5500_check_dhcp uses this to decide
    // how soon to give up.
    if (!is_dns) w->last_udp_send_ok = 0;
}

// Writes what fits into the chip and sends it. 0 done (placed holds the
// count), 1 refused.
uint8_t w5500_socket_tx(w5500_ctrl_t *w, uint8_t n, const uint8_t *data, uint32_t len, int *placed) {
    *placed = 0;
    uint8_t sr = w5500_socket_state(w, n);
    // A TCP socket whose peer has already closed has a different status and is refused too.
    if (sr != kSrEstablished && sr != kSrUdp) {
        W5500_LOG("socket %d not online state %x", n, sr);
        return 1;
    }
    w->socket[n].state = W5500_SOCKET_ONLINE;
    // An empty send becomes a keep-alive command and leaves the buffer pointers alone. placed
    // stays 0, which w5500_socket_tx_next_data tells from a full chip by the block's length.
    if (len == 0) {
        prv_socket_cmd(w, n, kCmdSendKeep);
        return 0;
    }
    uint16_t free_size = prv_read_socket_u16_stable(w, n, W5500_SOCKET_TX_FREE_SIZE0);
    // A datagram goes whole or waits: splitting it would make two.
    if (sr == kSrUdp && len > free_size) return 0;
    uint32_t count = len < free_size ? len : free_size;
    if (count == 0) return 0;
    // The order is fixed: data first, then the write pointer, then SEND, which transmits up to
    // that pointer. The pointer runs freely over 16 bits and the chip maps it into the socket's
    // buffer, so 0xFFF0 plus 32 bytes correctly becomes 0x0010.
    uint16_t wr = prv_read_socket_u16(w, n, W5500_SOCKET_TX_WRITE_POINT0);
    w5500_xfer(w, wr, prv_block_tx(n) | kCtrlWrite, const_cast<uint8_t *>(data), count);
    prv_write_socket_u16(w, n, W5500_SOCKET_TX_WRITE_POINT0, static_cast<uint16_t>(wr + count));
    prv_socket_cmd(w, n, kCmdSend);
    w->last_tx_time = vexo_mcu_tick64_ms();
    *placed = static_cast<int>(count);
    return 0;
}

// Returns the oldest block of the current owner without unlinking it, or null. Blocks with another
// tag were queued by an earlier user of this socket number and are freed on the way. The caller
// holds the mutex.
socket_data_t *prv_first_block(w5500_ctrl_t *w, uint8_t n) {
    socket_ctrl_t &s = w->socket[n];
    while (!llist_empty(&s.tx_head)) {
        auto *b = reinterpret_cast<socket_data_t *>(s.tx_head.next);
        if (b->tag == s.tag) return b;
        W5500_LOG("tag error");
        llist_del(&b->node);
        vexo_heap_free(b->data);
        vexo_heap_free(b);
    }
    return nullptr;
}

// Starts the block's next piece. 0 started (or waits for room), -1 refused.
int w5500_socket_tx_next_data(w5500_ctrl_t *w, uint8_t n, socket_data_t *b) {
    socket_ctrl_t &s = w->socket[n];
    // Each datagram may have its own destination, so it is set per block; a TCP connection keeps
    // the one given at connect.
    if (!s.is_tcp) {
        prv_write_socket(w, n, W5500_SOCKET_DEST_IP0, reinterpret_cast<uint8_t *>(&b->ip.ipv4), 4);
        prv_write_socket_u16(w, n, W5500_SOCKET_DEST_PORT0, b->port);
    }
    int placed = 0;
    if (w5500_socket_tx(w, n, b->data + b->read_pos, b->len - b->read_pos, &placed)) return -1;
    if (b->len && placed == 0) {
        // The time is set by the first send that finds no room and not moved by later ones, so the
        // retry falls due from the oldest wait.
        if (!w->tx_retry) w->tx_retry_ms = vexo_mcu_tick64_ms();
        w->tx_retry = 1; // the chip has no room yet
        return 0;
    }
    // With 2048 bytes free each time, a TCP block of 5000 bytes goes out as 2048, 2048 and 904,
    // with read_pos at 2048, 4096 and 5000 after each SEND.
    b->read_pos += static_cast<uint32_t>(placed);
    // Marks the piece as in flight. Until SEND_OK arrives, prv_handle_tx_event leaves the block
    // alone.
    b->is_sending = 1;
    return 0;
}

// Repeats CLOSE until the status reads closed, for at most 101 checks. A socket that is closed
// already gets no command.
bool prv_socket_closed(w5500_ctrl_t *w, uint8_t n) {
    for (int i = 0; i <= kClosePolls; i++) {
        if (w5500_socket_state(w, n) == kSrClosed) return true;
        if (!w->device_on) return false;
        prv_socket_cmd(w, n, kCmdClose);
    }
    return false;
}

// Opens the socket in its mode on its local port. true when it is open.
bool w5500_socket_config(w5500_ctrl_t *w, uint8_t n, uint8_t is_tcp, uint16_t local_port) {
    uint8_t sr = w5500_socket_state(w, n);
    // The registers below are set for a closed socket, so callers that may find it open use
    // prv_socket_closed first.
    if (sr != kSrClosed) {
        vexo_log_log(4, "w5500", "socket %d not closed state %x", n, sr);
        return false;
    }
    bool written = false;
    for (int t = 0; t < kConfigTries && !written; t++) {
        uint8_t regs[20] = {};
        regs[W5500_SOCKET_MR] = is_tcp ? kModeTcp : kModeUdp;
        // Interrupt bits are cleared by writing ones, so this drops what an earlier connection
        // left. The command byte beside it stays 0, which issues nothing.
        regs[W5500_SOCKET_IR] = 0xFF;
        BytesPutBe16(regs + W5500_SOCKET_SOURCE_PORT0, local_port);
        memset(regs + W5500_SOCKET_DEST_IP0, 0xFF, 4);
        BytesPutBe16(regs + W5500_SOCKET_SEGMENT0, is_tcp ? kMssTcp : kMssUdp);
        prv_write_socket(w, n, 0, regs, sizeof regs);
        // Reading the port back shows whether the 20-byte write arrived; a mismatch writes the
        // whole set again, up to three times.
        uint16_t port = prv_read_socket_u16(w, n, W5500_SOCKET_SOURCE_PORT0);
        if (port == local_port) {
            written = true;
        } else {
            vexo_log_log(4, "w5500", "error port %u %u", port, local_port);
        }
    }
    if (!written) return false;
    prv_socket_cmd(w, n, kCmdOpen);
    // OPEN leads to a different status in each mode: TCP waits in INIT for connect or listen,
    // while UDP can carry data at once, hence CONFIG and ONLINE below.
    uint8_t want = is_tcp ? kSrInit : kSrUdp;
    for (int i = 1; i < kOpenPolls; i++) {
        if (w5500_socket_state(w, n) == want) {
            if (n) w->socket[n].state = is_tcp ? W5500_SOCKET_CONFIG : W5500_SOCKET_ONLINE;
            return true;
        }
        if (!w->device_on) break;
    }
    w->inter_error++;
    vexo_log_log(4, "w5500", "socket %d config timeout, error %d", n, w->inter_error);
    return false;
}

// For TCP this only starts the connect or listen; success arrives later as the connected
// interrupt. UDP has no handshake: connecting just sets the destination, and listening needs
// nothing beyond the open socket.
void w5500_socket_connect(w5500_ctrl_t *w, uint8_t n, bool is_listen, uint32_t ip, uint16_t port) {
    uint8_t sr = w5500_socket_state(w, n);
    if (sr == kSrInit) {
        if (is_listen) {
            prv_socket_cmd(w, n, kCmdListen);
        } else {
            prv_write_socket(w, n, W5500_SOCKET_DEST_IP0, reinterpret_cast<uint8_t *>(&ip), 4);
            prv_write_socket_u16(w, n, W5500_SOCKET_DEST_PORT0, port);
            prv_socket_cmd(w, n, kCmdConnect);
        }
        w->socket[n].state = W5500_SOCKET_CONNECT;
    } else if (sr == kSrUdp) {
        if (!is_listen) {
            prv_write_socket(w, n, W5500_SOCKET_DEST_IP0, reinterpret_cast<uint8_t *>(&ip), 4);
            prv_write_socket_u16(w, n, W5500_SOCKET_DEST_PORT0, port);
        }
    } else {
        W5500_LOG("socket %d not config state %x", n, sr);
    }
}

// Closes, configures and connects (or listens); a failure anywhere reaches
// the owner once.
void prv_socket_open(w5500_ctrl_t *w, uint8_t n, bool is_listen, uint32_t ip, uint16_t rport,
                     uint16_t lport) {
    socket_ctrl_t &s = w->socket[n];
    if (!s.in_use) return; // given up before the driver got to it
    // Closing has to come first, because w5500_socket_config refuses a socket that is not closed.
    if (!prv_socket_closed(w, n) || !w5500_socket_config(w, n, s.is_tcp, lport)) {
        w5500_callback_to_nw_task(w, EV_NW_SOCKET_ERROR, n, 0, 0);
        return;
    }
    w5500_socket_connect(w, n, is_listen, ip, rport);
    // Listening and UDP have no later interrupt to wait for, so success is reported here. A TCP
    // connect is reported from the connected interrupt.
    if (is_listen) {
        w5500_callback_to_nw_task(w, EV_NW_SOCKET_LISTEN, n, 0, 0);
    } else if (!s.is_tcp) {
        w5500_callback_to_nw_task(w, EV_NW_SOCKET_CONNECT_OK, n, 0, 0);
    }
}

void prv_handle_tx_event(w5500_ctrl_t *w, uint8_t n) {
    // Socket 0 is excluded because its sends do not go through the block queue.
    if (n == 0 || n >= W5500_SOCKET_NUM) return;
    prv_lock(w);
    socket_data_t *b = prv_first_block(w, n);
    int r = 0;
    // With a piece in flight nothing needs starting: prv_send_ok moves on to the next piece or
    // block when it completes.
    if (b && b->is_sending) {
        W5500_LOG("socket %d is sending, need wait!", n);
    } else if (b) {
        r = w5500_socket_tx_next_data(w, n, b);
    }
    prv_unlock(w);
    if (r < 0) w5500_callback_to_nw_task(w, EV_NW_SOCKET_ERROR, n, 0, 0);
}

// Finishes the piece the chip has just sent and starts the next. A block with bytes left goes on
// from read_pos; a complete one is unlinked and freed, and the block behind it starts. Results are
// kept in local variables and reported after the unlock.
void prv_send_ok(w5500_ctrl_t *w, uint8_t n) {
    if (!w->network_ready) return;
    socket_ctrl_t &s = w->socket[n];
    uint32_t done_len = 0;
    bool done = false;
    int r = 0;
    prv_lock(w);
    socket_data_t *b = prv_first_block(w, n);
    if (b) {
        if (!b->is_sending) {
            vexo_log_log(4, "w5500", "socket %d should sending!", n);
            b->read_pos = 0;
        } else if (b->read_pos >= b->len) {
            llist_del(&b->node);
            // The length is saved before the block is freed, because the TX_OK event carries it.
            done_len = b->len;
            done = true;
            s.tx_wait_size = s.tx_wait_size > b->len ? s.tx_wait_size - b->len : 0;
            vexo_heap_free(b->data);
            vexo_heap_free(b);
        } else {
            b->is_sending = 0;
        }
        b = prv_first_block(w, n);
        if (b) r = w5500_socket_tx_next_data(w, n, b);
    }
    // An empty queue means nothing is waiting, so this removes any drift left by dropped blocks.
    if (!b) s.tx_wait_size = 0;
    prv_unlock(w);
    if (done) w5500_callback_to_nw_task(w, EV_NW_SOCKET_TX_OK, n, done_len, 0);
    if (r < 0) w5500_callback_to_nw_task(w, EV_NW_SOCKET_ERROR, n, 0, 0);
}

// Moves every datagram read on socket 0 to the DHCP or the DNS client.
void prv_socket0_datagram(w5500_ctrl_t *w, uint32_t ip, uint16_t port, uint8_t *data, uint32_t len) {
    // The sender's port decides which client gets the datagram; other ports are ignored. The
    // payload still lies in the receive buffer, which w5500_socket_rx frees afterwards, so it must
    // be used up within this call.
    Buffer_Struct in = {data, len, len};
    if (port == DNS_SERVER_PORT) {
        if (!w->network_ready) return;
        vexo_ip_addr_t from;
        network_set_ip_ipv4(&from, ip);
        prv_dns_step(w, &in, &from);
    } else if (port == DHCP_SERVER_PORT) {
        prv_dhcp_run(w, &in);
    }
}

void w5500_socket_rx(w5500_ctrl_t *w, uint8_t n) {
    socket_ctrl_t &s = w->socket[n];
    // The limit is tested before reading, so the store can pass it by one read: 20479 waiting
    // bytes plus 2048 give 22527. Beyond it the data stays in the chip until w5500_socket_receive
    // has made room and queues a resume.
    if (n && s.rx_wait_size >= W5500_QUEUE_LIMIT) {
        W5500_LOG("socket %d, wait %dbyte", n, static_cast<int>(s.rx_wait_size));
        s.rx_waiting = 1;
        w5500_callback_to_nw_task(w, EV_NW_SOCKET_RX_FULL, n, 0, 0);
        return;
    }
    uint8_t sr = w->device_on ? w5500_socket_state(w, n) : 0;
    // The range from established to UDP includes the half-closed TCP states, in which data that
    // arrived before the peer's close can still be read.
    if (!w->device_on || sr < kSrEstablished || sr > kSrUdp) {
        W5500_LOG("socket %d not config state %x", n, sr);
        return;
    }
    if (n) s.state = W5500_SOCKET_ONLINE;
    uint16_t rsr = prv_read_socket_u16_stable(w, n, W5500_SOCKET_RX_SIZE0);
    uint32_t len = rsr < W5500_SOCKET_BUF_SIZE ? rsr : W5500_SOCKET_BUF_SIZE;
    if (len == 0) return;
    auto *data = static_cast<uint8_t *>(vexo_heap_malloc(len));
    if (!data) return; // left in the chip: the next interrupt tries again
    uint16_t rd = prv_read_socket_u16(w, n, W5500_SOCKET_RX_READ_POINT0);
    w5500_xfer(w, rd, prv_block_rx(n), data, len);
    // Advancing the read pointer and then giving RECV releases the space in the chip; the cast
    // wraps the pointer at 16 bits. All bytes read are released together.
    prv_write_socket_u16(w, n, W5500_SOCKET_RX_READ_POINT0, static_cast<uint16_t>(rd + len));
    prv_socket_cmd(w, n, kCmdRecv);
    // TCP has no message borders, so the whole read becomes one block, which takes over the buffer
    // without a copy.
    if (s.is_tcp && n) {
        auto *b = static_cast<socket_data_t *>(vexo_heap_zalloc(sizeof(socket_data_t)));
        if (!b) {
            vexo_heap_free(data);
            return;
        }
        b->data = data;
        b->len = len;
        b->tag = s.tag;
        prv_lock(w);
        llist_add_tail(&b->node, &s.rx_head);
        s.rx_wait_size += len;
        prv_unlock(w);
        w5500_callback_to_nw_task(w, EV_NW_SOCKET_RX_NEW, n, len, 0);
        return;
    }
    // UDP: an 8-byte head (source address, port, length) before each payload.
    uint32_t pos = 0, taken = 0;
    // pos never exceeds len, so the subtraction cannot wrap. A read of 108 bytes with payloads of
    // 40 and 52 moves pos to 48 and then to 108, where the loop ends.
    while (len - pos >= kUdpHead) {
        uint32_t ip;
        memcpy(&ip, data + pos, 4);
        uint16_t port = BytesGetBe16(data + pos + 4);
        uint16_t dlen = BytesGetBe16(data + pos + 6);
        // A length beyond what was read leaves no way to find the next head, so the rest of this
        // read is dropped.
        if (dlen > len - pos - kUdpHead) {
            vexo_log_log(4, "w5500", "socket %d bad udp head %u of %u", n, dlen,
                         static_cast<unsigned>(len - pos - kUdpHead));
            break;
        }
        uint8_t *payload = data + pos + kUdpHead;
        pos += kUdpHead + dlen;
        if (n == 0) {
            prv_socket0_datagram(w, ip, port, payload, dlen);
            continue;
        }
        auto *b = static_cast<socket_data_t *>(vexo_heap_zalloc(sizeof(socket_data_t)));
        // An empty datagram still gets one byte, so that a null pointer can only mean lack of
        // memory.
        auto *copy = static_cast<uint8_t *>(vexo_heap_malloc(dlen ? dlen : 1));
        if (!b || !copy) {
            vexo_heap_free(b);
            vexo_heap_free(copy);
            continue;
        }
        memcpy(copy, payload, dlen);
        b->data = copy;
        b->len = dlen;
        b->tag = s.tag;
        network_set_ip_ipv4(&b->ip, ip);
        b->port = port;
        prv_lock(w);
        llist_add_tail(&b->node, &s.rx_head);
        s.rx_wait_size += dlen;
        prv_unlock(w);
        taken += dlen;
    }
    vexo_heap_free(data);
    if (n && taken) w5500_callback_to_nw_task(w, EV_NW_SOCKET_RX_NEW, n, taken, 0);
}

void w5500_sys_socket_callback(w5500_ctrl_t *w, uint8_t n, uint8_t bit) {
    socket_ctrl_t &s = w->socket[n];
    switch (bit) {
    case kIrCon: {
        W5500_LOG("socket %d connected", n);
        uint8_t peer[6];
        // Address and port are read in one go and stored, so that w5500_socket_accept can answer
        // from another task without using the chip.
        prv_read_socket(w, n, W5500_SOCKET_DEST_IP0, peer, 6);
        memcpy(&s.remote_ip, peer, 4);
        s.remote_port = BytesGetBe16(peer + 4);
        s.state = W5500_SOCKET_ONLINE;
        w5500_callback_to_nw_task(w, EV_NW_SOCKET_CONNECT_OK, n, 0, 0);
        break;
    }
    case kIrDiscon:
        vexo_log_log(4, "w5500", "socket %d disconnect", n);
        if (n == 0) break;
        // If the status is not closed yet, the peer has ended its side and the owner still has to
        // close. If it is closed, the connection is over and the owner gets the final CLOSE_OK.
        if (w5500_socket_state(w, n) != kSrClosed) {
            s.remote_close = 1;
            w5500_callback_to_nw_task(w, EV_NW_SOCKET_REMOTE_CLOSE, n, 0, 0);
        } else {
            s.state = W5500_SOCKET_OFFLINE;
            w5500_callback_to_nw_task(w, EV_NW_SOCKET_CLOSE_OK, n, 0, 0);
        }
        break;
    case kIrTimeout:
        vexo_log_log(4, "w5500", "socket %d timeout", n);
        if (n) {
            w5500_callback_to_nw_task(w, EV_NW_SOCKET_ERROR, n, 0, 0);
        } else if (w->network_ready) {
            // A query that never left (no ARP answer) unblocks the next one.
            s.tx_wait_size = 0;
            prv_dns_step(w, nullptr, nullptr);
        }
        break;
    case kIrRecv:
        w5500_socket_rx(w, n);
        break;
    case kIrSendOk:
        if (n == 0) {
            // Confirms the last socket 0 send for the DHCP give-up rule. With the network ready it
            // also clears the blocked flag, and the DNS client can send its next query at once.
            w->last_udp_send_ok = 1;
            if (w->network_ready) {
                s.tx_wait_size = 0;
                prv_dns_step(w, nullptr, nullptr);
            }
        } else {
            prv_send_ok(w, n);
        }
        break;
    default:
        break;
    }
}

// ----------------------------------------------------------- set-up

int32_t w5500_irq(void *pin, void *args) {
    auto *w = static_cast<w5500_ctrl_t *>(args);
    auto p = static_cast<uint8_t>(reinterpret_cast<uintptr_t>(pin));
    vexo_send_event_to_task(w->task_handle, p == w->irq_pin ? EV_W5500_IRQ : EV_W5500_LINK, 0, 0, 0);
    return 0;
}

// Stops interrupts from a chip that is absent or being set up; prv_irq_pins enables them again.
void prv_release_pins(w5500_ctrl_t *w) {
    vexo_gpio_close(w->irq_pin);
    if (w->link_pin != VEXO_GPIO_NONE) vexo_gpio_close(w->link_pin);
}

// The chip's interrupt line is active low, so a falling edge wakes the task. The link pin reports
// both edges, because plugging in and pulling out both matter.
void prv_irq_pins(w5500_ctrl_t *w) {
    vexo_gpio_t g = {};
    g.pin = w->irq_pin;
    g.mode = VEXO_GPIO_IRQ;
    g.pull = VEXO_GPIO_PULLUP;
    g.irq = VEXO_GPIO_FALLING;
    g.irq_cb = w5500_irq;
    g.irq_args = w;
    vexo_gpio_setup(&g);
    if (w->link_pin == VEXO_GPIO_NONE) return;
    g.pin = w->link_pin;
    g.pull = VEXO_GPIO_PULL_NONE;
    g.irq = VEXO_GPIO_BOTH;
    vexo_gpio_setup(&g);
}

// A low level means the link is up.
uint8_t prv_link_from_pin(w5500_ctrl_t *w) {
    return vexo_gpio_get(w->link_pin) == 0 ? 1 : 0;
}

// The complete set-up, used at start, on request, after too many errors and when the chip has lost
// its registers. The network goes down first, then the common registers, pins and socket 0 are
// set, and the link is applied at the end.
void w5500_init_reg(w5500_ctrl_t *w) {
    vexo_gpio_set(w->rst_pin, 0);
    vexo_rtos_task_sleep(5);
    vexo_gpio_set(w->rst_pin, 1);
    vexo_rtos_task_sleep(10);
    w5500_ip_state(w, 0);
    dhcp_client_info_t &d = w->dhcp_client;
    if (w->static_ip) {
        d.state = DHCP_STATE_NOT_WORK;
    } else {
        // A known address is asked for again, except with auto_speed set, which always begins with
        // discovery.
        d.state = d.ip && !w->auto_speed ? DHCP_STATE_REQUIRE : DHCP_STATE_DISCOVER;
    }
    w5500_callback_to_nw_task(w, EV_NW_RESET, 0, 0, 0);
    prv_release_pins(w);
    // The whole common block is read, changed in place and written back, so registers not set here
    // keep the values just read. The same read provides the version check and the PHY state used
    // for the link below.
    uint8_t regs[W5500_COMMON_QTY];
    prv_read_common(w, 0, regs, sizeof regs);
    w->device_on = regs[W5500_COMMON_VERSIONR] == kVersion;
    uint8_t phy = regs[W5500_COMMON_PHY];
    regs[W5500_COMMON_MR] = w->force_arp ? kMrForceArp : 0;
    uint32_t gw = w->static_ip ? w->static_gateway : d.gateway;
    uint32_t mask = w->static_ip ? w->static_submask : d.submask;
    uint32_t ip = w->static_ip ? w->static_ip : d.ip;
    memcpy(regs + W5500_COMMON_GAR0, &gw, 4);
    memcpy(regs + W5500_COMMON_SUBR0, &mask, 4);
    memcpy(regs + W5500_COMMON_MAC0, w->mac, 6);
    memcpy(regs + W5500_COMMON_IP0, &ip, 4);
    regs[W5500_COMMON_IMR] = kImrValue;
    regs[W5500_COMMON_SOCKET_IMR] = 0xFF;
    BytesPutBe16(regs + W5500_COMMON_SOCKET_RTR0, w->RTR);
    regs[W5500_COMMON_SOCKET_RCR] = w->RCR;
    prv_write_common(w, 0, regs, sizeof regs);
    memcpy(d.mac, w->mac, 6);
    // A prefix of 7 characters, 12 hex digits and the terminator take 20 of the 32 bytes.
    snprintf(d.name, sizeof d.name, "brenox-%02x%02x%02x%02x%02x%02x", w->mac[0], w->mac[1], w->mac[2],
             w->mac[3], w->mac[4], w->mac[5]);
    // A static address needs no negotiation, so it counts as ready once the registers are written.
    if (w->static_ip) w5500_ip_state(w, 1);
    prv_irq_pins(w);
    prv_write_socket_u8(w, 0, W5500_SOCKET_KEEP_TIME, 2);
    w->socket[0].is_tcp = 0;
    // Port 68 is the DHCP client port, and replies to DNS queries arrive on this same socket.
    w5500_socket_config(w, 0, 0, kDhcpClientPort);
    if (w->auto_speed) {
        // The two values differ in the top bit alone, the PHY's active-low reset: the first write
        // selects the mode with the PHY in reset, the second lets it run.
        uint8_t v = kPhyAutoAll;
        prv_write_common(w, W5500_COMMON_PHY, &v, 1);
        v = kPhyAutoAllRun;
        prv_write_common(w, W5500_COMMON_PHY, &v, 1);
    }
    // Errors counted during the set-up are forgotten, so only later ones lead to another restart.
    w->inter_error = 0;
    w->next_socket_index = 1;
    // Servers from an old lease are dropped, while explicitly set ones stay. The next lease fills
    // the free entries.
    for (int i = 0; i < DNS_SERVER_MAX; i++)
        if (!w->dns_client.is_static_dns[i]) network_set_ip_invaild(&w->dns_client.dns_server[i]);
    // The link is applied last, once socket 0 can carry the DHCP request.
    if (w->device_on) {
        // If the link was already up, this call changes nothing, and the timer step in w5500_task
        // continues DHCP from the state chosen above.
        w5500_link_state(w, w->link_pin == VEXO_GPIO_NONE ? (phy & kPhyLink) : prv_link_from_pin(w));
    }
}

// Presence and link after any wake-up; the chip is set up again when it has
// come back without its set-up.
void prv_check_chip(w5500_ctrl_t *w) {
    uint8_t regs[W5500_COMMON_QTY];
    prv_read_common(w, 0, regs, sizeof regs);
    bool on = regs[W5500_COMMON_VERSIONR] == kVersion;
    // After a reset or power loss IMR no longer holds the value written at set-up, which tells a
    // restarted chip from a configured one.
    if (on && regs[W5500_COMMON_IMR] != kImrValue) {
        w5500_init_reg(w);
        if (!w->device_on) prv_release_pins(w);
        return;
    }
    w->device_on = on;
    if (on) {
        w->speed_status = regs[W5500_COMMON_PHY] & kPhySpeedMask;
        if (w->link_pin == VEXO_GPIO_NONE) w5500_link_state(w, regs[W5500_COMMON_PHY] & kPhyLink);
    } else {
        // A missing chip is handled as a lost link, so the network goes down and the adapter layer
        // hears of it.
        w5500_link_state(w, 0);
        prv_release_pins(w);
    }
}

void prv_handle_irq(w5500_ctrl_t *w) {
    if (!w->device_on) return;
    // The pin triggers on an edge, so a flag raised while the line is still low brings no new
    // interrupt. The loop therefore runs until the line is high, for at most 16 passes.
    for (int pass = 0; pass < kIrqPasses; pass++) {
        // One read covers registers 21 to 57, which is 37 bytes. The helper below turns a register
        // address into an index: the PHY register 46 is at 25.
        uint8_t regs[W5500_COMMON_VERSIONR - W5500_COMMON_IR + 1];
        prv_read_common(w, W5500_COMMON_IR, regs, sizeof regs);
        auto reg = [&](int off) { return regs[off - W5500_COMMON_IR]; };
        w->device_on = reg(W5500_COMMON_VERSIONR) == kVersion;
        if (!w->device_on) {
            w5500_link_state(w, 0);
            prv_release_pins(w);
            return;
        }
        if (w->link_pin == VEXO_GPIO_NONE) w5500_link_state(w, reg(W5500_COMMON_PHY) & kPhyLink);
        uint8_t ir = reg(W5500_COMMON_IR);
        // Only the conflict stays flagged (and counts again); the others would
        // hold the line low for good.
        uint8_t ack = ir & (kIrUnreach | kIrPppoe | kIrMagic);
        if (ack) prv_write_common(w, W5500_COMMON_IR, &ack, 1);
        if (ir & kIrConflict) {
            w->inter_error++;
            vexo_log_log(4, "w5500", "w5500 detect ip conflct");
            // The chip stops using the disputed address at once. Without a static address, the
            // DHCP client then declines the lease, unless it is still at discovery.
            uint8_t zero[4] = {};
            prv_write_common(w, W5500_COMMON_IP0, zero, 4);
            if (w->dhcp_client.state != DHCP_STATE_DISCOVER && !w->static_ip)
                w->dhcp_client.state = DHCP_STATE_DECLINE;
            if (!w->static_ip) prv_dhcp_run(w, nullptr);
            w5500_ip_state(w, 0);
        }
        uint8_t sir = reg(W5500_COMMON_SOCKET_IR);
        uint8_t sn_ir[W5500_SOCKET_NUM] = {};
        for (uint8_t n = 0; n < W5500_SOCKET_NUM; n++) {
            if (!(sir & (1u << n))) continue;
            // All socket flags are read and cleared before any is handled. Writing back just the
            // bits that were read leaves a flag raised in between for the next pass.
            prv_read_socket(w, n, W5500_SOCKET_IR, &sn_ir[n], 1);
            prv_write_socket(w, n, W5500_SOCKET_IR, &sn_ir[n], 1);
        }
        // Connected comes first: a peer that connects, sends and closes
        // within one pass must be online before its data and its close.
        for (uint8_t n = 0; n < W5500_SOCKET_NUM; n++) {
            for (uint8_t bit : {kIrCon, kIrSendOk, kIrTimeout, kIrRecv, kIrDiscon})
                if (sn_ir[n] & bit) w5500_sys_socket_callback(w, n, bit);
        }
        // A conflict that persists counts 1 in the first pass and 2 in the second, and the chip is
        // then set up again. The flags collected before that no longer apply, so the function
        // returns.
        if (w->inter_error > 1) {
            W5500_LOG("error too much, reboot");
            w5500_init_reg(w);
            return;
        }
        if (vexo_gpio_get(w->irq_pin) != 0) return;
    }
    // Still low: take other events first, then look again.
    vexo_send_event_to_task(w->task_handle, EV_W5500_IRQ, 0, 0, 0);
}

// The shortest need wins: 2 ms while a send waits for room, the next DNS deadline but at most 1000
// ms, 500 ms while a link has no address, and 100 ms to watch the PHY without a link pin. 0 means
// that nothing has to be polled.
uint32_t prv_poll_ms(w5500_ctrl_t *w) {
    if (w->tx_retry) return kPollRetryMs;
    bool dhcp_runs = !w->static_ip && w->dhcp_client.state != DHCP_STATE_NOT_WORK;
    if (w->network_ready) {
        // A try falls due on its deadline, not on the next whole poll.
        if (w->dns_client.is_run) return dns_next_due_ms(&w->dns_client, kPollReadyMs);
        if (dhcp_runs || w->link_pin == VEXO_GPIO_NONE) return kPollReadyMs;
        return 0;
    }
    if (w->link_ready) return kPollLinkMs;
    return w->link_pin == VEXO_GPIO_NONE ? kPollNoLinkMs : 0;
}

void prv_retry_tx(w5500_ctrl_t *w) {
    // Cleared before the round, so a send that again finds no room sets it anew with a fresh time.
    w->tx_retry = 0;
    for (uint8_t n = 1; n < W5500_SOCKET_NUM; n++) {
        if (w->socket[n].in_use && !llist_empty(&w->socket[n].tx_head)) prv_handle_tx_event(w, n);
    }
}

void w5500_task(void *param) {
    auto *w = static_cast<w5500_ctrl_t *>(param);
    w5500_init_reg(w);
    for (;;) {
        if (w->inter_error > 1) {
            W5500_LOG("error too much, reboot");
            w5500_init_reg(w);
        }
        OS_EVENT ev;
        uint32_t poll = prv_poll_ms(w);
        int r = vexo_wait_event_from_task(w->task_handle, 0, reinterpret_cast<vexo_event_t *>(&ev), nullptr,
                                          poll);
        // Runs after each wake-up, before the event is handled, so the cases below work with a
        // current device_on and link state.
        prv_check_chip(w);
        // No event arrived in time, so this is the timer step: waiting sends first, then DNS if
        // socket 0 is free, then DHCP.
        if (r != 0) {
            if (w->tx_retry) prv_retry_tx(w);
            if (w->network_ready && w->socket[0].tx_wait_size == 0) prv_dns_step(w, nullptr, nullptr);
            // The lease is kept (renewed, rebound) while the network is up.
            if (w->link_ready && !w->static_ip && w->device_on) prv_dhcp_run(w, nullptr);
            continue;
        }
        switch (ev.ID) {
        case EV_W5500_IRQ:
            prv_handle_irq(w);
            break;
        case EV_W5500_LINK:
            if (w->device_on) w5500_link_state(w, prv_link_from_pin(w));
            break;
        case EV_W5500_SOCKET_TX:
            prv_handle_tx_event(w, static_cast<uint8_t>(ev.Param1));
            break;
        case EV_W5500_SOCKET_CONNECT:
            if (ev.Param1 < W5500_SOCKET_NUM)
                prv_socket_open(w, static_cast<uint8_t>(ev.Param1), false, ev.Param2,
                                static_cast<uint16_t>(ev.Param3 >> 16), static_cast<uint16_t>(ev.Param3));
            break;
        case EV_W5500_SOCKET_CLOSE: {
            auto n = static_cast<uint8_t>(ev.Param1);
            if (n >= W5500_SOCKET_NUM) break;
            // A missing chip counts as closed, so the owner still gets its CLOSE_OK.
            uint8_t sr = w->device_on ? w5500_socket_state(w, n) : 0;
            if (sr == kSrClosed) {
                w->socket[n].state = W5500_SOCKET_OFFLINE;
                w5500_callback_to_nw_task(w, EV_NW_SOCKET_CLOSE_OK, n, 0, 0);
            } else {
                // DISCON starts an orderly close; the owner is told when the disconnect or timeout
                // interrupt arrives.
                prv_socket_cmd(w, n, kCmdDiscon);
                w->socket[n].state = W5500_SOCKET_CLOSING;
                if (w5500_socket_state(w, n) == kSrClosed) w->socket[n].state = W5500_SOCKET_OFFLINE;
            }
            break;
        }
        case EV_W5500_SOCKET_LISTEN:
            if (ev.Param1 < W5500_SOCKET_NUM)
                prv_socket_open(w, static_cast<uint8_t>(ev.Param1), true, 0, 0,
                                static_cast<uint16_t>(ev.Param2));
            break;
        case EV_W5500_SOCKET_DNS: {
            // This is the heap copy made by w5500_dns. Without a network it is freed here and zero
            // addresses are reported; otherwise dns_require takes it over.
            auto *name = static_cast<char *>(network_param_ptr(ev.Param1));
            if (!w->network_ready) {
                vexo_heap_free(name);
                w5500_callback_to_nw_task(w, EV_NW_DNS_RESULT, 0, 0, ev.Param3);
                break;
            }
            dns_require(&w->dns_client, name, ev.Param2, network_param_ptr(ev.Param3));
            // Sends the first query without waiting for the next poll, and also delivers a name
            // that was refused at once.
            prv_dns_step(w, nullptr, nullptr);
            break;
        }
        case EV_W5500_RE_INIT:
            w5500_init_reg(w);
            break;
        case EV_W5500_REG_OP:
            // Param1 is the register, Param2 the socket and Param3 the one-byte value. Other tasks
            // use this to reach a socket register through the driver task.
            if (ev.Param2 < W5500_SOCKET_NUM)
                prv_write_socket_u8(w, static_cast<uint8_t>(ev.Param2), static_cast<uint16_t>(ev.Param1),
                                    static_cast<uint8_t>(ev.Param3));
            break;
        case EV_W5500_SOCKET_RX_RESUME:
            if (ev.Param1 < W5500_SOCKET_NUM) w5500_socket_rx(w, static_cast<uint8_t>(ev.Param1));
            break;
        default:
            break;
        }
        // Events that keep coming (other sockets' traffic) never let the poll
        // time out: a send waiting for room is tried again once it is due.
        if (w->tx_retry && vexo_mcu_tick64_ms() - w->tx_retry_ms >= kPollRetryMs) prv_retry_tx(w);
    }
}

// ------------------------------------------------------- adapter operations

w5500_ctrl_t *prv_ctx(void *user_data) {
    // Gives null before w5500_init and for a foreign pointer, which the adapter functions turn
    // into their failure result.
    return user_data && user_data == prv_w5500_ctrl ? prv_w5500_ctrl : nullptr;
}

// The number alone is not enough, because sockets are reused: each creation issues a new tag, so a
// handle from an earlier owner fails here. Socket 0 is refused as the driver's own.
int w5500_check_socket(w5500_ctrl_t *w, int socket_id, uint64_t tag) {
    if (socket_id < 1 || socket_id >= W5500_SOCKET_NUM) return -1;
    const socket_ctrl_t &s = w->socket[socket_id];
    return s.in_use && s.tag == tag ? 0 : -1;
}

uint8_t w5500_check_ready(void *user_data) {
    w5500_ctrl_t *w = prv_ctx(user_data);
    return w ? w->network_ready : 0;
}

// Reserves a socket and issues its tag without touching the chip, which opens it at connect or
// listen. The preferred index is tried first, then 1 to 7 in order; -1 means that none is free or
// that IPv6 was asked for.
int w5500_create_soceket(uint8_t is_tcp, uint64_t *tag, void *param, uint8_t is_ipv6, void *user_data) {
    w5500_ctrl_t *w = prv_ctx(user_data);
    if (!w || is_ipv6) return -1;
    prv_lock(w);
    int id = -1;
    if (!w->socket[w->next_socket_index].in_use) {
        id = w->next_socket_index;
    } else {
        for (int i = 1; i < W5500_SOCKET_NUM; i++) {
            if (!w->socket[i].in_use) {
                id = i;
                break;
            }
        }
    }
    if (id > 0) {
        // Moves on round the ring, from 7 back to 1, so a socket just released is not the first to
        // be handed out again.
        w->next_socket_index = static_cast<uint8_t>(id + 1 >= W5500_SOCKET_NUM ? 1 : id + 1);
        socket_ctrl_t &s = w->socket[id];
        w->tag++;
        s.tag = w->tag;
        *tag = s.tag;
        s.in_use = 1;
        s.is_tcp = is_tcp;
        s.param = param;
        s.tx_wait_size = 0;
        s.rx_wait_size = 0;
        s.rx_waiting = 0;
        s.remote_close = 0;
        prv_free_list(&s.tx_head);
        prv_free_list(&s.rx_head);
    }
    prv_unlock(w);
    return id;
}

int prv_send(w5500_ctrl_t *w, uint32_t id, uint32_t p1, uint32_t p2, uint32_t p3) {
    return vexo_send_event_to_task(w->task_handle, id, p1, p2, p3) == 0 ? 0 : -1;
}

int w5500_socket_connect_ex(int socket_id, uint64_t tag, uint16_t local_port, vexo_ip_addr_t *remote_ip,
                            uint16_t remote_port, void *user_data) {
    w5500_ctrl_t *w = prv_ctx(user_data);
    if (!w || w5500_check_socket(w, socket_id, tag) || !remote_ip || remote_ip->is_ipv6 != 0) return -1;
    // Anything left from an earlier connection on this socket is dropped before the new one is
    // queued. A return of 0 means queued; the outcome follows as an event.
    prv_lock(w);
    prv_free_list(&w->socket[socket_id].tx_head);
    prv_free_list(&w->socket[socket_id].rx_head);
    w->socket[socket_id].tx_wait_size = 0;
    w->socket[socket_id].rx_wait_size = 0;
    prv_unlock(w);
    // Both ports share one parameter: remote port 80 and local port 50000 travel as 0x0050C350.
    return prv_send(w, EV_W5500_SOCKET_CONNECT, static_cast<uint32_t>(socket_id), remote_ip->ipv4,
                    static_cast<uint32_t>(remote_port) << 16 | local_port);
}

int w5500_socket_listen(int socket_id, uint64_t tag, uint16_t local_port, void *user_data) {
    w5500_ctrl_t *w = prv_ctx(user_data);
    if (!w || w5500_check_socket(w, socket_id, tag)) return -1;
    return prv_send(w, EV_W5500_SOCKET_LISTEN, static_cast<uint32_t>(socket_id), local_port, 0);
}

// The listening socket itself becomes the connection, so no new number is returned. The peer is
// meaningful once the connected event has been reported.
int w5500_socket_accept(int socket_id, uint64_t tag, vexo_ip_addr_t *remote_ip, uint16_t *remote_port,
                        void *user_data) {
    w5500_ctrl_t *w = prv_ctx(user_data);
    if (!w || w5500_check_socket(w, socket_id, tag)) return -1;
    // The peer was read by the driver task when it connected.
    const socket_ctrl_t &s = w->socket[socket_id];
    network_set_ip_ipv4(remote_ip, s.remote_ip);
    *remote_port = s.remote_port;
    const auto *b = reinterpret_cast<const uint8_t *>(&s.remote_ip);
    W5500_LOG("client %d.%d.%d.%d, %u", b[0], b[1], b[2], b[3], s.remote_port);
    return 0;
}

// Asks for an orderly close and leaves the socket reserved. w5500_socket_close_ex is what returns
// it to the free set.
int w5500_socket_disconnect_ex(int socket_id, uint64_t tag, void *user_data) {
    w5500_ctrl_t *w = prv_ctx(user_data);
    if (!w || w5500_check_socket(w, socket_id, tag)) return -1;
    return prv_send(w, EV_W5500_SOCKET_CLOSE, static_cast<uint32_t>(socket_id), 0, 0);
}

// Takes no tag, so it acts on whoever holds the number; w5500_socket_close_ex adds the tag check.
// Queued data in both directions is freed at once.
int w5500_socket_force_close(int socket_id, void *user_data) {
    w5500_ctrl_t *w = prv_ctx(user_data);
    if (!w || socket_id < 1 || socket_id >= W5500_SOCKET_NUM) return -1;
    prv_lock(w);
    if (w->socket[socket_id].in_use) prv_socket_release(w->socket[socket_id]);
    prv_unlock(w);
    // The close command itself goes through the driver task.
    prv_send(w, EV_W5500_REG_OP, W5500_SOCKET_CR, static_cast<uint32_t>(socket_id), kCmdClose);
    return 0;
}

int w5500_socket_close_ex(int socket_id, uint64_t tag, void *user_data) {
    w5500_ctrl_t *w = prv_ctx(user_data);
    if (!w || w5500_check_socket(w, socket_id, tag)) return -1;
    return w5500_socket_force_close(socket_id, user_data);
}

int w5500_socket_receive(int socket_id, uint64_t tag, uint8_t *buf, uint32_t len, int,
                         vexo_ip_addr_t *remote_ip, uint16_t *remote_port, void *user_data) {
    w5500_ctrl_t *w = prv_ctx(user_data);
    if (!w || w5500_check_socket(w, socket_id, tag)) return -1;
    socket_ctrl_t &s = w->socket[socket_id];
    prv_lock(w);
    // A null buffer asks how many bytes are waiting and removes nothing.
    if (!buf) {
        auto n = static_cast<int>(s.rx_wait_size);
        prv_unlock(w);
        return n;
    }
    uint32_t copied = 0;
    // TCP reads run across blocks: with blocks of 100 and 50 bytes and len 120, the first is freed
    // and the second keeps 30. For UDP the loop stops after one datagram, and what did not fit
    // stays for the next call.
    while (copied < len && !llist_empty(&s.rx_head)) {
        auto *b = reinterpret_cast<socket_data_t *>(s.rx_head.next);
        uint32_t n = b->len - b->read_pos;
        if (n > len - copied) n = len - copied;
        memcpy(buf + copied, b->data + b->read_pos, n);
        b->read_pos += n;
        copied += n;
        bool finished = b->read_pos >= b->len;
        if (!s.is_tcp) {
            if (remote_ip) *remote_ip = b->ip;
            if (remote_port) *remote_port = b->port;
        }
        if (finished) {
            llist_del(&b->node);
            vexo_heap_free(b->data);
            vexo_heap_free(b);
        }
        if (!s.is_tcp) break; // one datagram per read
    }
    s.rx_wait_size = s.rx_wait_size > copied ? s.rx_wait_size - copied : 0;
    if (llist_empty(&s.rx_head)) s.rx_wait_size = 0;
    // Reading had stopped at the limit and there is room again. The flag is cleared under the
    // mutex, so one pause leads to one resume event.
    bool resume = s.rx_waiting && s.rx_wait_size < W5500_QUEUE_LIMIT;
    if (resume) s.rx_waiting = 0;
    prv_unlock(w);
    if (resume) {
        W5500_LOG("read waiting data");
        prv_send(w, EV_W5500_SOCKET_RX_RESUME, static_cast<uint32_t>(socket_id), 0, 0);
    }
    return static_cast<int>(copied);
}

int w5500_socket_send(int socket_id, uint64_t tag, const uint8_t *buf, uint32_t len, int,
                      vexo_ip_addr_t *remote_ip, uint16_t remote_port, void *user_data) {
    w5500_ctrl_t *w = prv_ctx(user_data);
    if (!w || w5500_check_socket(w, socket_id, tag)) return -1;
    socket_ctrl_t &s = w->socket[socket_id];
    // 0 means the queue is full and nothing was taken. The test comes before the block is added,
    // so the queue may pass the limit by one block.
    if (s.tx_wait_size >= W5500_QUEUE_LIMIT) return 0;
    // A datagram larger than the chip's buffer could only go out in pieces.
    if (!s.is_tcp && (len > W5500_SOCKET_BUF_SIZE || !remote_ip || remote_ip->is_ipv6 != 0)) return -1;
    auto *b = static_cast<socket_data_t *>(vexo_heap_zalloc(sizeof(socket_data_t)));
    auto *copy = static_cast<uint8_t *>(vexo_heap_malloc(len ? len : 1));
    if (!b || !copy) {
        vexo_heap_free(b);
        vexo_heap_free(copy);
        return -1;
    }
    if (len) memcpy(copy, buf, len);
    b->data = copy;
    b->len = len;
    b->tag = tag;
    if (!s.is_tcp) {
        b->ip = *remote_ip;
        b->port = remote_port;
    }
    prv_lock(w);
    llist_add_tail(&b->node, &s.tx_head);
    s.tx_wait_size += len;
    prv_unlock(w);
    // The block is queued before the event, so the task finds it. The returned length means
    // accepted, not sent; EV_NW_SOCKET_TX_OK reports the completed block later.
    prv_send(w, EV_W5500_SOCKET_TX, static_cast<uint32_t>(socket_id), 0, 0);
    return static_cast<int>(len);
}

int w5500_socket_check(int socket_id, uint64_t tag, void *user_data) {
    w5500_ctrl_t *w = prv_ctx(user_data);
    return w ? w5500_check_socket(w, socket_id, tag) : -1;
}

// Closes the sockets from 1 to 7 that are missing from the list, whoever owns them; an empty list
// closes all seven.
void w5500_socket_clean(int *vaild_socket_list, uint32_t num, void *user_data) {
    w5500_ctrl_t *w = prv_ctx(user_data);
    if (!w) return;
    for (uint32_t i = 0; i < num; i++)
        W5500_LOG("socket clean check %d,%d", static_cast<int>(i), vaild_socket_list[i]);
    for (int n = 1; n < W5500_SOCKET_NUM; n++) {
        bool listed = false;
        for (uint32_t i = 0; i < num; i++)
            listed |= vaild_socket_list[i] == n;
        if (listed) continue;
        W5500_LOG("socket clean %d,%d", n, w->socket[n].in_use);
        prv_lock(w);
        prv_socket_release(w->socket[n]);
        prv_unlock(w);
        prv_send(w, EV_W5500_REG_OP, W5500_SOCKET_CR, static_cast<uint32_t>(n), kCmdClose);
    }
}

// Socket options are not supported, so reading and setting them both fail.
int w5500_getsockopt(int, uint64_t, int, int, void *, uint32_t *, void *) {
    return -1;
}

int w5500_setsockopt(int, uint64_t, int, int, const void *, uint32_t, void *) {
    return -1;
}

int w5500_user_cmd(int socket_id, uint64_t tag, uint32_t cmd, uint32_t value, void *user_data) {
    w5500_ctrl_t *w = prv_ctx(user_data);
    if (!w || w5500_check_socket(w, socket_id, tag) || cmd != NW_CMD_AUTO_HEART_TIME) return -1;
    // Rounds up, so 12 seconds become 3 units, or 15 seconds. 0 stays 0, and the register's one
    // byte caps the value at 255 units.
    uint32_t units = (value + 4) / 5; // the register counts 5-second units
    if (units > 0xFF) units = 0xFF;
    return prv_send(w, EV_W5500_REG_OP, W5500_SOCKET_KEEP_TIME, static_cast<uint32_t>(socket_id), units);
}

// The name is copied because the driver task uses it after this call has returned. Ownership of
// the copy travels with the event, and it is freed here only when the event could not be queued.
int w5500_dns(const char *domain_name, uint32_t len, void *param, void *user_data) {
    w5500_ctrl_t *w = prv_ctx(user_data);
    if (!w || !domain_name) return -1;
    auto *copy = static_cast<char *>(vexo_heap_malloc(len + 1));
    if (!copy) return -1;
    memcpy(copy, domain_name, len);
    copy[len] = 0;
    if (prv_send(w, EV_W5500_SOCKET_DNS, network_ptr_param(copy), len, network_ptr_param(param)) != 0) {
        vexo_heap_free(copy);
        return -1;
    }
    return 0;
}

int w5500_set_dns_server(uint8_t server_index, vexo_ip_addr_t *ip, void *user_data) {
    w5500_ctrl_t *w = prv_ctx(user_data);
    if (!w || server_index >= DNS_SERVER_MAX || !ip) return -1;
    w->dns_client.dns_server[server_index] = *ip;
    // The mark keeps w5500_init_reg from clearing the entry and stops leases from supplying name
    // servers.
    w->dns_client.is_static_dns[server_index] = 1;
    return 0;
}

// Only stores the address; the chip gets it when the registers are next written.
int w5500_set_mac_lwip(uint8_t *mac, void *user_data) {
    if (!prv_ctx(user_data)) return -1;
    w5500_set_mac(mac);
    return 0;
}

// Stores the three addresses for the next set-up; the fourth argument is ignored. An address of 0
// goes back to DHCP.
int w5500_set_static_ip_lwip(vexo_ip_addr_t *ip, vexo_ip_addr_t *submask, vexo_ip_addr_t *gateway,
                             vexo_ip_addr_t *, void *user_data) {
    if (!prv_ctx(user_data) || !ip || !submask || !gateway) return -1;
    w5500_set_static_ip(ip->ipv4, submask->ipv4, gateway->ipv4);
    return 0;
}

int w5500_get_local_ip_info(vexo_ip_addr_t *ip, vexo_ip_addr_t *submask, vexo_ip_addr_t *gateway,
                            void *user_data) {
    w5500_ctrl_t *w = prv_ctx(user_data);
    if (!w) return -1;
    // A static configuration is reported even without a link. A DHCP address is given only while
    // it is in use, and -1 is returned otherwise.
    if (w->static_ip) {
        network_set_ip_ipv4(ip, w->static_ip);
        network_set_ip_ipv4(submask, w->static_submask);
        network_set_ip_ipv4(gateway, w->static_gateway);
        return 0;
    }
    if (!w->ip_ready || !w->dhcp_client.ip) return -1;
    network_set_ip_ipv4(ip, w->dhcp_client.ip);
    network_set_ip_ipv4(submask, w->dhcp_client.submask);
    network_set_ip_ipv4(gateway, w->dhcp_client.gateway);
    return 0;
}

int w5500_get_full_ip_info_lwip(vexo_ip_addr_t *ip, vexo_ip_addr_t *submask, vexo_ip_addr_t *gateway,
                                vexo_ip_addr_t *ipv6, void *user_data) {
    if (ipv6) network_set_ip_invaild(ipv6);
    return w5500_get_local_ip_info(ip, submask, gateway, user_data);
}

void w5500_socket_set_callback(CBFuncEx_t cb, void *param, void *user_data) {
    w5500_ctrl_t *w = prv_ctx(user_data);
    if (!w) return;
    // A null callback is replaced by the dummy, so events can still be raised.
    w->socket_cb = cb ? cb : w5500_dummy_callback;
    w->user_data = param;
}

// The entries are matched by position, so their order must follow network_adapter_info. w5500_dns
// fills two slots, and the socket count is 7 because socket 0 stays with the driver.
network_adapter_info prv_w5500_adapter = {
    w5500_check_ready,
    w5500_create_soceket,
    w5500_socket_connect_ex,
    w5500_socket_listen,
    w5500_socket_accept,
    w5500_socket_disconnect_ex,
    w5500_socket_close_ex,
    w5500_socket_force_close,
    w5500_socket_receive,
    w5500_socket_send,
    w5500_socket_check,
    w5500_socket_clean,
    w5500_getsockopt,
    w5500_setsockopt,
    w5500_user_cmd,
    w5500_dns,
    w5500_dns,
    w5500_set_dns_server,
    w5500_set_mac_lwip,
    w5500_set_static_ip_lwip,
    w5500_get_full_ip_info_lwip,
    w5500_get_local_ip_info,
    w5500_socket_set_callback,
    nullptr,
    "w5500",
    W5500_SOCKET_NUM - 1,
    1,
    0,
};

} // namespace

extern "C" {

// A second call returns at once and keeps the first configuration. The record, lists and mutex are
// built before the task that uses them is created.
void w5500_init(vexo_spi_t *spi, uint8_t irq_pin, uint8_t rst_pin, uint8_t link_pin) {
    if (prv_w5500_ctrl) return;
    auto *w = static_cast<w5500_ctrl_t *>(vexo_heap_zalloc(sizeof(w5500_ctrl_t)));
    if (!w) return;
    w->socket_cb = w5500_dummy_callback;
    w->RCR = 8;
    w->RTR = 2000;
    w->spi_id = static_cast<uint8_t>(spi->id);
    w->cs_pin = static_cast<uint8_t>(spi->cs);
    // w5500_xfer drives the select pin itself to span a whole frame, so the SPI driver is told to
    // leave it alone.
    spi->cs = VEXO_SPI_NO_CS;
    w->tag = vexo_mcu_tick64_ms();
    w->irq_pin = irq_pin;
    w->rst_pin = rst_pin;
    w->link_pin = link_pin;
    vexo_spi_setup(spi);
    // The select line idles high. The reset line stays low until the task releases it in
    // w5500_init_reg.
    vexo_gpio_mode(w->cs_pin, VEXO_GPIO_OUTPUT, VEXO_GPIO_PULLUP, 1);
    vexo_gpio_mode(w->rst_pin, VEXO_GPIO_OUTPUT, VEXO_GPIO_PULLUP, 0);
    uint8_t xid[4] = {};
    // A random first transaction id makes it unlikely that two devices starting together use the
    // same one.
    vexo_crypto_trng(reinterpret_cast<char *>(xid), sizeof xid);
    w->dhcp_client.xid = BytesGetBe32(xid);
    for (auto &s : w->socket) {
        // A zeroed list head is not an empty list, so each must be initialised before use.
        INIT_LLIST_HEAD(&s.tx_head);
        INIT_LLIST_HEAD(&s.rx_head);
    }
    dns_init_client(&w->dns_client);
    w->dhcp_client.state = DHCP_STATE_NOT_WORK;
    size_t id_len = 0;
    const char *uid = vexo_mcu_unique_id(&id_len);
    if (uid && id_len >= 6) memcpy(w->mac, uid + id_len - 6, 6);
    // Clears the group bit, since a station address must be unicast: 0x35 becomes 0x34.
    w->mac[0] &= 0xFE;
    W5500_LOG("default MAC %02X%02X%02X%02X%02X%02X", w->mac[0], w->mac[1], w->mac[2], w->mac[3], w->mac[4],
              w->mac[5]);
    w->Sem = vexo_mutex_create();
    w->next_socket_index = 1;
    prv_w5500_ctrl = w;
    // Set before the chip has been read, so that w5500_device_ready lets a script configure the
    // driver straight after init. The task's first set-up replaces it with the real result.
    w->device_on = 1;
    int r = vexo_rtos_task_create(&w->task_handle, kTaskStack, kTaskPriority, "w5500", w5500_task, w,
                                  kTaskEvents);
    W5500_LOG("w5500 task ret %d", r);
}

void w5500_register_adapter(int index) {
    w5500_ctrl_t *w = prv_w5500_ctrl;
    if (!w || index < 0 || index >= NW_ADAPTER_QTY) return;
    // Set before registering, since adapter-wide events carry this index.
    w->self_index = static_cast<uint8_t>(index);
    network_register_adapter(static_cast<uint8_t>(index), &prv_w5500_adapter, w);
}

// Stores values that take effect with the next w5500_reset. An ipv4 of 0 selects DHCP.
void w5500_set_static_ip(uint32_t ipv4, uint32_t submask, uint32_t gateway) {
    w5500_ctrl_t *w = prv_w5500_ctrl;
    if (!w) return;
    w->static_ip = ipv4;
    w->static_submask = submask;
    w->static_gateway = gateway;
}

void w5500_set_mac(uint8_t mac[6]) {
    if (prv_w5500_ctrl) memcpy(prv_w5500_ctrl->mac, mac, 6);
}

// timeout and retry go into the chip's retransmission registers at the next set-up, where
// auto_speed and force_arp are applied too.
void w5500_set_param(uint16_t timeout, uint8_t retry, uint8_t auto_speed, uint8_t force_arp) {
    w5500_ctrl_t *w = prv_w5500_ctrl;
    if (!w) return;
    w->RTR = timeout;
    w->RCR = retry;
    w->auto_speed = auto_speed;
    w->force_arp = force_arp;
}

// Before w5500_init the result is six bytes of 0xFF.
void w5500_get_mac(uint8_t mac[6]) {
    if (prv_w5500_ctrl) {
        memcpy(mac, prv_w5500_ctrl->mac, 6);
    } else {
        memset(mac, 0xFF, 6);
    }
}

// Queues the reset and returns; the work is done later in the driver task. With no driver or no
// chip it returns -1.
int w5500_reset(void) {
    w5500_ctrl_t *w = prv_w5500_ctrl;
    if (!w || !w->device_on) return -1;
    return prv_send(w, EV_W5500_RE_INIT, 0, 0, 0);
}

uint8_t w5500_device_ready(void) {
    return prv_w5500_ctrl ? prv_w5500_ctrl->device_on : 0;
}

} // extern "C"
