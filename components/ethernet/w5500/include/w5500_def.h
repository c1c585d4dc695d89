// The W5500 Ethernet driver: the chip's registers, its driver task and the
// network adapter it offers (hardware sockets 1 to 7; socket 0 carries the
// driver's own DHCP and DNS clients).
#pragma once

#include <stdint.h>

#include "bsp_common.h"
#include "dhcp_def.h"
#include "dns_def.h"
#include "vexo_network_adapter.h"
#include "vexo_spi.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    W5500_COMMON_MR = 0,
    W5500_COMMON_GAR0 = 1,
    W5500_COMMON_SUBR0 = 5,
    W5500_COMMON_MAC0 = 9,
    W5500_COMMON_IP0 = 15,
    W5500_COMMON_INTLEVEL0 = 19,
    W5500_COMMON_IR = 21,
    W5500_COMMON_IMR = 22,
    W5500_COMMON_SOCKET_IR = 23,
    W5500_COMMON_SOCKET_IMR = 24,
    W5500_COMMON_SOCKET_RTR0 = 25,
    W5500_COMMON_SOCKET_RCR = 27,
    W5500_COMMON_PPP = 28,
    W5500_COMMON_UIPR0 = 40,
    W5500_COMMON_UPORT0 = 44,
    W5500_COMMON_PHY = 46,
    W5500_COMMON_VERSIONR = 57,
    W5500_COMMON_QTY = 58,
};

enum {
    W5500_SOCKET_MR = 0,
    W5500_SOCKET_CR = 1,
    W5500_SOCKET_IR = 2,
    W5500_SOCKET_SR = 3,
    W5500_SOCKET_SOURCE_PORT0 = 4,
    W5500_SOCKET_DEST_MAC0 = 6,
    W5500_SOCKET_DEST_IP0 = 12,
    W5500_SOCKET_DEST_PORT0 = 16,
    W5500_SOCKET_SEGMENT0 = 18,
    W5500_SOCKET_TOS = 21,
    W5500_SOCKET_TTL = 22,
    W5500_SOCKET_RX_MEM_SIZE = 30,
    W5500_SOCKET_TX_MEM_SIZE = 31,
    W5500_SOCKET_TX_FREE_SIZE0 = 32,
    W5500_SOCKET_TX_READ_POINT0 = 34,
    W5500_SOCKET_TX_WRITE_POINT0 = 36,
    W5500_SOCKET_RX_SIZE0 = 38,
    W5500_SOCKET_RX_READ_POINT0 = 40,
    W5500_SOCKET_RX_WRITE_POINT0 = 42,
    W5500_SOCKET_IMR = 44,
    W5500_SOCKET_IP_HEAD_FRAG_VALUE0 = 45,
    W5500_SOCKET_KEEP_TIME = 47,
    W5500_SOCKET_QTY = 48,
};

enum : uint32_t {
    EV_W5500_IRQ = 0xF1000001u,
    EV_W5500_LINK,
    EV_W5500_SOCKET_TX,
    EV_W5500_SOCKET_CONNECT,
    EV_W5500_SOCKET_CLOSE,
    EV_W5500_SOCKET_LISTEN,
    EV_W5500_SOCKET_DNS,
    EV_W5500_RE_INIT,
    EV_W5500_REG_OP,
    // A receive paused for a full store resumes in the driver task, which
    // alone talks to the chip.
    EV_W5500_SOCKET_RX_RESUME,
};

enum {
    W5500_SOCKET_OFFLINE = 0,
    W5500_SOCKET_CONFIG,
    W5500_SOCKET_CONNECT,
    W5500_SOCKET_ONLINE,
    W5500_SOCKET_CLOSING,
};

// News for scripts, posted through w5500_nw_state_cb.
enum {
    W5500_IP_READY = 0,
    W5500_IP_LOSE,
    W5500_CABLE_INSERT,
    W5500_CABLE_REMOVE,
    W5500_DHCP_RESULT,
};

#define W5500_SOCKET_NUM 8
#define W5500_FRAME_HEAD 3
#define W5500_FRAME_DATA_MAX 2053
#define W5500_BUF_SIZE (W5500_FRAME_HEAD + W5500_FRAME_DATA_MAX)
#define W5500_SOCKET_BUF_SIZE 2048
#define W5500_QUEUE_LIMIT 20480

typedef struct {
    llist_head node;
    uint64_t tag;
    vexo_ip_addr_t ip;
    uint8_t *data;
    uint32_t read_pos;
    uint32_t len;
    uint16_t port;
    uint8_t is_sending;
} socket_data_t;

typedef struct {
    uint64_t tag;
    llist_head tx_head;
    llist_head rx_head;
    uint32_t rx_wait_size;
    uint32_t tx_wait_size; // socket 0: the DNS send-blocked flag
    void *param;           // the adapter record
    uint32_t remote_ip;    // the peer at the last connected interrupt
    uint16_t remote_port;
    uint8_t state;
    uint8_t is_tcp;
    uint8_t is_ipv6;
    uint8_t in_use;
    uint8_t rx_waiting;
    uint8_t remote_close;
    uint8_t fast_rx_ack;
} socket_ctrl_t;

typedef struct {
    socket_ctrl_t socket[W5500_SOCKET_NUM];
    dhcp_client_info_t dhcp_client;
    dns_client_t dns_client;
    uint64_t last_tx_time;
    uint64_t tag;
    CBFuncEx_t socket_cb;
    void *user_data;
    void *task_handle;
    void *Sem;
    uint32_t static_ip, static_submask, static_gateway;
    uint16_t RTR;
    uint8_t RCR;
    uint8_t force_arp;
    uint8_t auto_speed;
    uint8_t spi_id;
    uint8_t cs_pin, rst_pin, irq_pin, link_pin;
    uint8_t speed_status;
    uint8_t link_ready;
    uint8_t ip_ready;
    uint8_t network_ready;
    uint8_t inter_error;
    uint8_t device_on;
    uint8_t last_udp_send_ok;
    uint8_t rx_buf[W5500_BUF_SIZE];
    uint8_t tx_buf[W5500_BUF_SIZE];
    uint8_t mac[6];
    uint8_t next_socket_index;
    uint8_t self_index;
    uint8_t tx_retry;     // a send found no room in the chip: retried on a short poll
    uint64_t tx_retry_ms; // when the first send that found no room did
} w5500_ctrl_t;

void w5500_init(vexo_spi_t *spi, uint8_t irq_pin, uint8_t rst_pin, uint8_t link_pin);
void w5500_register_adapter(int index);
void w5500_set_static_ip(uint32_t ipv4, uint32_t submask, uint32_t gateway);
void w5500_set_mac(uint8_t mac[6]);
void w5500_set_param(uint16_t timeout, uint8_t retry, uint8_t auto_speed, uint8_t force_arp);
void w5500_get_mac(uint8_t mac[6]);
int w5500_reset(void);
uint8_t w5500_device_ready(void);

// Implemented by the w5500 library: link, address and DHCP news for scripts.
void w5500_nw_state_cb(int event, uint32_t param);

#ifdef __cplusplus
}
#endif
