// The network adapter layer: connection records from a fixed pool per
// adapter, each driven through an eight-state machine by the events its
// adapter reports; name resolution through the adapter, every resolved
// address tried in turn, local ports, TLS/DTLS over the record, and results
// to a task that blocks on the record or to a callback. Adapters (the W5500
// driver here) register an operation table under an adapter index.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bsp_common.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    NW_ADAPTER_INDEX_LWIP_NONE = 0,
    NW_ADAPTER_INDEX_LWIP_GPRS = 1,
    NW_ADAPTER_INDEX_LWIP_WIFI_STA = 2,
    NW_ADAPTER_INDEX_LWIP_WIFI_AP = 3,
    NW_ADAPTER_INDEX_LWIP_ETH = 4,
    NW_ADAPTER_INDEX_LWIP_NETIF_QTY = 5,
    NW_ADAPTER_INDEX_HW_PS_DEVICE = 5,
    NW_ADAPTER_INDEX_ETH0 = 5,
    NW_ADAPTER_INDEX_USB = 6,
    NW_ADAPTER_INDEX_POSIX = 7,
    NW_ADAPTER_INDEX_LUAPROXY = 8,
    NW_ADAPTER_INDEX_CUSTOM = 9,
    NW_ADAPTER_QTY = 10,
};

enum {
    NW_CMD_AUTO_HEART_TIME = 0, // value: TCP keep-alive idle time in seconds
};

// An address as it travels: an IPv4 address's first octet is the lowest byte
// of ipv4. is_ipv6: 0 IPv4, 1 IPv6, 0xFF invalid.
typedef struct {
    union {
        uint32_t ipv4;
        uint32_t ipv6_u32_addr[4];
        uint8_t ipv6_u8_addr[16];
    };
    uint8_t is_ipv6;
} vexo_ip_addr_t;

typedef struct {
    uint32_t ttl_end; // uptime second at which the answer expires
    vexo_ip_addr_t ip;
} vexo_dns_ip_result;

// What an adapter passes with each event: the socket's tag and the parameter
// given to its socket_set_callback.
typedef struct {
    uint64_t tag;
    void *param;
} vexo_network_cb_param_t;

void network_set_ip_invaild(vexo_ip_addr_t *ip);
uint8_t network_ip_is_vaild(const vexo_ip_addr_t *ip);
void network_set_ip_ipv4(vexo_ip_addr_t *ip, uint32_t ipv4);

typedef struct network_adapter_info {
    uint8_t (*check_ready)(void *user_data);
    int (*create_soceket)(uint8_t is_tcp, uint64_t *tag, void *param, uint8_t is_ipv6, void *user_data);
    int (*socket_connect)(int socket_id, uint64_t tag, uint16_t local_port, vexo_ip_addr_t *remote_ip,
                          uint16_t remote_port, void *user_data);
    int (*socket_listen)(int socket_id, uint64_t tag, uint16_t local_port, void *user_data);
    int (*socket_accept)(int socket_id, uint64_t tag, vexo_ip_addr_t *remote_ip, uint16_t *remote_port,
                         void *user_data);
    int (*socket_disconnect)(int socket_id, uint64_t tag, void *user_data);
    int (*socket_close)(int socket_id, uint64_t tag, void *user_data);
    int (*socket_force_close)(int socket_id, void *user_data);
    int (*socket_receive)(int socket_id, uint64_t tag, uint8_t *buf, uint32_t len, int flags,
                          vexo_ip_addr_t *remote_ip, uint16_t *remote_port, void *user_data);
    int (*socket_send)(int socket_id, uint64_t tag, const uint8_t *buf, uint32_t len, int flags,
                       vexo_ip_addr_t *remote_ip, uint16_t remote_port, void *user_data);
    int (*socket_check)(int socket_id, uint64_t tag, void *user_data);
    void (*socket_clean)(int *vaild_socket_list, uint32_t num, void *user_data);
    int (*getsockopt)(int socket_id, uint64_t tag, int level, int optname, void *optval, uint32_t *optlen,
                      void *user_data);
    int (*setsockopt)(int socket_id, uint64_t tag, int level, int optname, const void *optval,
                      uint32_t optlen, void *user_data);
    int (*user_cmd)(int socket_id, uint64_t tag, uint32_t cmd, uint32_t value, void *user_data);
    int (*dns)(const char *domain_name, uint32_t len, void *param, void *user_data);
    int (*dns_ipv6)(const char *domain_name, uint32_t len, void *param, void *user_data);
    int (*set_dns_server)(uint8_t server_index, vexo_ip_addr_t *ip, void *user_data);
    int (*set_mac)(uint8_t *mac, void *user_data);
    int (*set_static_ip)(vexo_ip_addr_t *ip, vexo_ip_addr_t *submask, vexo_ip_addr_t *gateway,
                         vexo_ip_addr_t *ipv6, void *user_data);
    int (*get_full_ip_info)(vexo_ip_addr_t *ip, vexo_ip_addr_t *submask, vexo_ip_addr_t *gateway,
                            vexo_ip_addr_t *ipv6, void *user_data);
    int (*get_local_ip_info)(vexo_ip_addr_t *ip, vexo_ip_addr_t *submask, vexo_ip_addr_t *gateway,
                             void *user_data);
    void (*socket_set_callback)(CBFuncEx_t cb, void *param, void *user_data);
    int (*check_ack)(uint8_t adapter_index, int socket_id);
    const char *name;
    int max_socket_num;
    uint8_t no_accept;
    uint8_t is_posix;
} network_adapter_info;

enum {
    NW_STATE_LINK_OFF = 0,
    NW_STATE_OFF_LINE,
    NW_STATE_WAIT_DNS,
    NW_STATE_CONNECTING,
    NW_STATE_SHAKEHAND,
    NW_STATE_ONLINE,
    NW_STATE_LISTEN,
    NW_STATE_DISCONNECTING,
};

enum {
    NW_WAIT_NONE = 0,
    NW_WAIT_LINK_UP,
    NW_WAIT_ON_LINE,
    NW_WAIT_TX_OK,
    NW_WAIT_OFF_LINE,
    NW_WAIT_EVENT,
};

enum : uint32_t {
    EV_NW_RESET = 0xF2000000u,
    EV_NW_STATE,
    EV_NW_TIMEOUT,
    EV_NW_DNS_RESULT,
    EV_NW_SOCKET_TX_OK,
    EV_NW_SOCKET_RX_NEW,
    EV_NW_SOCKET_RX_FULL,
    EV_NW_SOCKET_CLOSE_OK,
    EV_NW_SOCKET_REMOTE_CLOSE,
    EV_NW_SOCKET_CONNECT_OK,
    EV_NW_SOCKET_ERROR,
    EV_NW_SOCKET_LISTEN,
    EV_NW_SOCKET_NEW_CONNECT,
    EV_NW_BREAK_WAIT,
    EV_NW_END,
    EV_NW_RESULT_BASE = EV_NW_END + 1,
    EV_NW_RESULT_LINK = EV_NW_RESULT_BASE + NW_WAIT_LINK_UP,
    EV_NW_RESULT_CONNECT = EV_NW_RESULT_BASE + NW_WAIT_ON_LINE,
    EV_NW_RESULT_TX = EV_NW_RESULT_BASE + NW_WAIT_TX_OK,
    EV_NW_RESULT_CLOSE = EV_NW_RESULT_BASE + NW_WAIT_OFF_LINE,
    EV_NW_RESULT_EVENT = EV_NW_RESULT_BASE + NW_WAIT_EVENT,
};

typedef struct network_ctrl {
    uint64_t tx_size;
    uint64_t ack_size;
    uint64_t tag;
    void *ssl;     // mbedtls_ssl_context
    void *config;  // mbedtls_ssl_config
    void *ca_cert; // mbedtls_x509_crt
    CBFuncEx_t user_callback;
    void *user_data;
    void *socket_param;
    void *task_handle;
    void *timer;
    void *tls_short_timer;
    void *tls_long_timer;
    void *mutex;
    uint32_t tcp_keep_idle;
    int socket_id;
    char *domain_name;
    uint32_t domain_name_len;
    vexo_ip_addr_t remote_ip;
    vexo_dns_ip_result *dns_ip;
    vexo_ip_addr_t *online_ip;
    uint16_t remote_port;
    uint16_t local_port;
    uint8_t *cache_data;
    uint32_t cache_len;
    int tls_timer_state;
    uint32_t tcp_timeout_ms;
    uint8_t tls_mode;
    uint8_t tls_need_reshakehand;
    uint8_t need_close;
    uint8_t new_rx_flag;
    uint8_t dns_ip_cnt;
    uint8_t dns_ip_nums;
    uint8_t tcp_keep_alive;
    uint8_t tcp_keep_interval;
    uint8_t tcp_keep_cnt;
    uint8_t adapter_index;
    uint8_t is_tcp;
    uint8_t is_server_mode;
    uint8_t auto_mode;
    uint8_t wait_target_state;
    uint8_t state;
    uint8_t is_debug;
    uint8_t domain_ipv6;
    // Client certificates and keys that network_set_client_cert installed:
    // they live as long as the configuration that points at them.
    void *own_certs;
    uint8_t tls_verify_mode; // as asked for; none is used while no CA is loaded
    uint8_t tls_tx_pending;  // a TLS record waits in Mbed TLS for the adapter's room
    // The record's mutex may be taken again by the task that holds it (an
    // operation that closes from inside the state machine).
    void *mutex_owner;
    uint32_t mutex_depth;
} network_ctrl_t;

// Event parameters are 32 bits wide; records, lists and names all come from
// the board heap, whose addresses fit.
static inline uint32_t network_ptr_param(const void *p) {
    return (uint32_t)(uintptr_t)p;
}
static inline void *network_param_ptr(uint32_t v) {
    return (void *)(uintptr_t)v;
}

// ------------------------------------------------------------ registration
int network_register_adapter(uint8_t adapter_index, network_adapter_info *info, void *user_data);
network_adapter_info *network_adapter_fetch(int adapter_index, void **user_data);
int network_get_last_register_adapter(void);
uint8_t network_check_ready(network_ctrl_t *ctrl, uint8_t adapter_index);
int network_set_dns_server(uint8_t adapter_index, uint8_t server_index, vexo_ip_addr_t *ip);

// ------------------------------------------------------------------- records
network_ctrl_t *network_alloc_ctrl(uint8_t adapter_index);
void network_init_ctrl(network_ctrl_t *ctrl, void *task_handle, CBFuncEx_t callback, void *param);
void network_release_ctrl(network_ctrl_t *ctrl);
void network_set_base_mode(network_ctrl_t *ctrl, uint8_t is_tcp, uint32_t tcp_timeout_ms, uint8_t keep_alive,
                           uint32_t keep_idle, uint8_t keep_interval, uint8_t keep_cnt);
void network_connect_ipv6_domain(network_ctrl_t *ctrl, uint8_t onoff);
int network_set_local_port(network_ctrl_t *ctrl, uint16_t local_port);

// ------------------------------------------------------------ the operations
// Each blocks only with a task and a non-zero timeout_ms; otherwise it returns
// 1 while the request is under way and the outcome comes as a result event.
int network_wait_link_up(network_ctrl_t *ctrl, uint32_t timeout_ms);
int network_connect(network_ctrl_t *ctrl, const char *domain_name, uint32_t domain_name_len,
                    vexo_ip_addr_t *remote_ip, uint16_t remote_port, uint32_t timeout_ms);
int network_listen(network_ctrl_t *ctrl, uint32_t timeout_ms);
int network_close(network_ctrl_t *ctrl, uint32_t timeout_ms);
int network_tx(network_ctrl_t *ctrl, const uint8_t *data, uint32_t len, int flags, vexo_ip_addr_t *remote_ip,
               uint16_t remote_port, uint32_t *tx_len, uint32_t timeout_ms);
int network_rx(network_ctrl_t *ctrl, uint8_t *data, uint32_t len, int flags, vexo_ip_addr_t *remote_ip,
               uint16_t *remote_port, uint32_t *rx_len);
int network_wait_event(network_ctrl_t *ctrl, OS_EVENT *out_event, uint32_t timeout_ms, uint8_t *is_timeout);
int network_wait_rx(network_ctrl_t *ctrl, uint32_t timeout_ms, uint8_t *is_break, uint8_t *is_timeout);

void network_force_close_socket(network_ctrl_t *ctrl);
int network_socket_accept(network_ctrl_t *ctrl, network_ctrl_t *accept_ctrl);
uint8_t network_accept_enable(network_ctrl_t *ctrl);
int network_get_local_ip_info(network_ctrl_t *ctrl, vexo_ip_addr_t *ip, vexo_ip_addr_t *submask,
                              vexo_ip_addr_t *gateway);
int network_dns(network_ctrl_t *ctrl);
void network_clean_invaild_socket(uint8_t adapter_index);

// The adapter operations with the record's socket id and tag.
int network_create_soceket(network_ctrl_t *ctrl, uint8_t is_ipv6);
int network_socket_connect(network_ctrl_t *ctrl, vexo_ip_addr_t *remote_ip);
int network_socket_listen(network_ctrl_t *ctrl);
int network_socket_disconnect(network_ctrl_t *ctrl);
int network_socket_close(network_ctrl_t *ctrl);
int network_socket_force_close(network_ctrl_t *ctrl);
int network_socket_receive(network_ctrl_t *ctrl, uint8_t *buf, uint32_t len, int flags,
                           vexo_ip_addr_t *remote_ip, uint16_t *remote_port);
int network_socket_send(network_ctrl_t *ctrl, const uint8_t *buf, uint32_t len, int flags,
                        vexo_ip_addr_t *remote_ip, uint16_t remote_port);
int network_setsockopt(network_ctrl_t *ctrl, int level, int optname, const void *optval, uint32_t optlen);
int network_user_cmd(network_ctrl_t *ctrl, uint32_t cmd, uint32_t value);

// Sends through the adapter; counts what it accepted (TLS uses it).
int network_base_tx(network_ctrl_t *ctrl, const uint8_t *data, uint32_t len, int flags,
                    vexo_ip_addr_t *remote_ip, uint16_t remote_port);

// The callback every adapter is given at registration.
int32_t network_default_socket_callback(void *event, void *param);

// ------------------------------------------------------------- debug texts
const char *network_ctrl_event_id_string(uint32_t event);
const char *network_ctrl_state_string(uint8_t state);
const char *network_ctrl_wait_state_string(uint8_t state);

// ------------------------------------------------------------ address text
// 1 when the text is a dotted-decimal address: four parts of 1 to 3 digits,
// each at most 255 ("300.1.1.1", "" and "..." are names, not addresses).
uint8_t network_string_is_ipv4(const char *string, uint32_t len);
// Parts split at '.', each decimal and cut to 8 bits, the first the lowest
// byte; missing parts 0. Text over 35 characters gives 0.
uint32_t network_string_to_ipv4(const char *string, uint32_t len);
// Colon-hex text with at most one "::": 1 with is_ipv6 = 1 for exactly eight
// groups, else 0 with is_ipv6 = 0xFF.
int network_string_to_ipv6(const char *string, vexo_ip_addr_t *ip_addr);

// --------------------------------------------------------------------- TLS
int network_init_tls(network_ctrl_t *ctrl, int verify_mode);
void network_deinit_tls(network_ctrl_t *ctrl);
int network_set_server_cert(network_ctrl_t *ctrl, const unsigned char *cert, size_t cert_len);
int network_set_client_cert(network_ctrl_t *ctrl, const unsigned char *cert, size_t cert_len,
                            const unsigned char *key, size_t key_len, const unsigned char *password,
                            size_t password_len);
int network_set_psk_info(network_ctrl_t *ctrl, const unsigned char *psk, size_t psk_len,
                         const unsigned char *psk_identity, size_t psk_identity_len);
// The Mbed TLS debug threshold (0 silent to 4 verbose).
void network_tls_set_debug_level(int level);

#ifdef __cplusplus
}
#endif
