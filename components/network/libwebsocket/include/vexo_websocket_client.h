// The WebSocket client: one RFC 6455 connection per client record over a
// connection of the adapter layer, plain or with TLS: the upgrade request and
// its checked 101 reply, frames of up to 16-bit payload length both ways,
// pongs, a keep-alive ping timer and reconnection after a delay. Messages to
// the script task name the client by its serial number, so nothing reaches a
// client released meanwhile.
#pragma once

#include <stdint.h>

#include "vexo_client_common.h"
#include "vexo_network_adapter.h"
#include "vexo_rtos.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WEBSOCKET_HOST_MAX 192
#define WEBSOCKET_URI_MAX 256
#define WEBSOCKET_RECV_BUF_LEN_MAX 4096
#define WEBSOCKET_HEADERS_MAX 1024

// Events of the messages to the script task (arg1).
enum {
    WEBSOCKET_MSG_RELEASE = 0,
    WEBSOCKET_MSG_PUBLISH = 1,
    WEBSOCKET_MSG_TIMER_PING = 2,
    WEBSOCKET_MSG_CONNACK = 3,
    WEBSOCKET_MSG_RECONNECT = 4,
    WEBSOCKET_MSG_SENT = 5,
    WEBSOCKET_MSG_DISCONNECT = 6,
};

typedef struct {
    network_ctrl_t *netc;
    vexo_ip_addr_t ip_addr;
    char host[WEBSOCKET_HOST_MAX];
    char uri[WEBSOCKET_URI_MAX];
    uint8_t is_tls;
    uint16_t remote_port;
    uint16_t buffer_offset;
    uint8_t pkg_buff[WEBSOCKET_RECV_BUF_LEN_MAX + 4];
    int websocket_cb;
    uint32_t keepalive;
    uint8_t adapter_index;
    uint8_t websocket_state; // 0 not connected, 1 upgraded
    uint8_t reconnect;
    uint32_t reconnect_time;
    vexo_rtos_timer_t reconnect_timer;
    vexo_rtos_timer_t ping_timer;
    int websocket_ref;
    char *headers;
    int frame_wait;
    // The Sec-WebSocket-Accept value the reply must carry.
    char accept[32];
    // A connection is being made or is up (close has something to close).
    uint8_t linked;
    uint32_t serial;
    uint8_t released;
    vexo_client_lock_t lock;
} vexo_websocket_ctrl_t;

typedef struct {
    const char *url;
    uint16_t keepalive;
    // TLS material for wss; a server certificate turns verification on.
    const char *server_cert;
    size_t server_cert_len;
    const char *client_cert;
    size_t client_cert_len;
    const char *client_key;
    size_t client_key_len;
    const char *client_password;
    size_t client_password_len;
} vexo_websocket_connopts_t;

typedef struct {
    uint8_t FIN;
    uint8_t OPT_CODE;
    uint8_t R;
    uint8_t mark;
    uint16_t plen;
    const char *payload;
} vexo_websocket_pkg_t;

// A received data frame on its way to the script task.
typedef struct {
    uint16_t plen;
    uint8_t fin;
    uint8_t opcode;
    uint8_t payload[];
} vexo_websocket_msg_t;

int vexo_websocket_init(vexo_websocket_ctrl_t *client, int adapter_index);
int vexo_websocket_set_connopts(vexo_websocket_ctrl_t *client, const vexo_websocket_connopts_t *opts);
// The URL rules alone: 0, or -1 after a log line (nothing stored then).
int vexo_websocket_parse_url(vexo_websocket_ctrl_t *client, const char *url);
int vexo_websocket_connect(vexo_websocket_ctrl_t *client);
int vexo_websocket_reconnect(vexo_websocket_ctrl_t *client);
int vexo_websocket_send_packet(vexo_websocket_ctrl_t *client, const void *buf, unsigned int count);
int vexo_websocket_send_frame(vexo_websocket_ctrl_t *client, const vexo_websocket_pkg_t *pkg);
// 1 a complete frame header and payload, 0 more bytes needed, -1 a length
// this client does not take.
int vexo_websocket_payload(const uint8_t *buf, vexo_websocket_pkg_t *pkg, uint32_t available);
int vexo_websocket_ping(vexo_websocket_ctrl_t *client);
int vexo_websocket_pong(vexo_websocket_ctrl_t *client, const vexo_websocket_pkg_t *ping);
void vexo_websocket_close_socket(vexo_websocket_ctrl_t *client);
void vexo_websocket_release_socket(vexo_websocket_ctrl_t *client);
// Takes ownership of text (heap, or null to remove).
void vexo_websocket_set_headers(vexo_websocket_ctrl_t *client, char *text);
int l_vexo_websocket_msg_cb(vexo_websocket_ctrl_t *client, int event, int value);
int32_t vexo_websocket_callback(void *event, void *param);
int vexo_websocket_read_packet(vexo_websocket_ctrl_t *client);

void vexo_websocket_lock(vexo_websocket_ctrl_t *client);
void vexo_websocket_unlock(vexo_websocket_ctrl_t *client);

#ifdef __cplusplus
}
#endif
