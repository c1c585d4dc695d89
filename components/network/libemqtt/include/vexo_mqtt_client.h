// The MQTT client: one broker connection per client record over a connection
// of the adapter layer, plain or with TLS. The codec builds the packets; this
// sends them, reassembles what arrives, answers the QoS handshakes, pings on
// a timer and reconnects after a delay. Everything the script sees goes to
// the script task as messages that name the client by its serial number, so
// a message for a client released meanwhile finds nothing.
#pragma once

#include <stdint.h>

#include "mqtt_codec.h"
#include "vexo_client_common.h"
#include "vexo_network_adapter.h"
#include "vexo_rtos.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MQTT_RECV_BUF_LEN_MAX 4100
#define MQTT_HOST_MAX 192

typedef enum {
    MQTT_STATE_DISCONNECT = 0,
    MQTT_STATE_SCONNECT = 1, // connecting
    MQTT_STATE_MQTT = 2,     // CONNECT sent
    MQTT_STATE_READY = 3,    // CONNACK accepted
} VEXO_MQTT_STATE_E;

// Events posted to the script task (arg1 of the message).
enum {
    MQTT_MSG_RELEASE = 0,
    MQTT_MSG_TIMER_PING = 2,
    MQTT_MSG_RECONNECT = 3,
    MQTT_MSG_CLOSE = 4,
    MQTT_MSG_CONACK = 0x20,
    MQTT_MSG_RECV = 0x30,
    MQTT_MSG_SENT = 0x40,
    MQTT_MSG_PUBCOMP_DONE = 0x70,
    MQTT_MSG_DISCONNECT_EV = 0xE0,
};

typedef struct {
    mqtt_broker_handle_t broker; // first: the codec takes this record
    network_ctrl_t *netc;
    vexo_ip_addr_t ip_addr;
    char host[MQTT_HOST_MAX];
    uint32_t buffer_offset;
    uint32_t rxbuff_size;
    uint8_t *mqtt_packet_buffer;
    int mqtt_cb;
    int8_t error_state;
    uint16_t remote_port;
    uint32_t keepalive;
    uint8_t adapter_index;
    uint8_t mqtt_state;
    uint8_t reconnect;
    uint32_t reconnect_time;
    vexo_rtos_timer_t reconnect_timer;
    vexo_rtos_timer_t ping_timer;
    int mqtt_ref;
    void *userdata;
    // Names the client in messages and timers.
    uint32_t serial;
    // Set by release: the network side and the handler do nothing more.
    uint8_t released;
    // Taken by the network side for a whole event and by every operation of
    // the script task; its holder may take it again.
    vexo_client_lock_t lock;
} vexo_mqtt_ctrl_t;

typedef struct {
    const char *host;
    uint16_t port;
    uint8_t is_tls;
    uint8_t is_ipv6;
    uint8_t verify;
    const char *server_cert;
    size_t server_cert_len;
    const char *client_cert;
    size_t client_cert_len;
    const char *client_key;
    size_t client_key_len;
    const char *client_password;
    size_t client_password_len;
} vexo_mqtt_connopts_t;

// A received PUBLISH on its way to the script task: the topic bytes followed
// by the payload; flags is the packet's first byte (QoS, retain, DUP).
typedef struct {
    uint16_t topic_len;
    uint16_t payload_len;
    uint8_t flags;
    uint8_t data[];
} vexo_mqtt_msg_t;

int vexo_mqtt_init(vexo_mqtt_ctrl_t *client, int adapter_index);
int vexo_mqtt_set_connopts(vexo_mqtt_ctrl_t *client, const vexo_mqtt_connopts_t *opts);
int vexo_mqtt_connect(vexo_mqtt_ctrl_t *client);
int vexo_mqtt_reconnect(vexo_mqtt_ctrl_t *client);
int vexo_mqtt_send_packet(void *client, const void *buf, unsigned int count);
void vexo_mqtt_close_socket(vexo_mqtt_ctrl_t *client);
void vexo_mqtt_release_socket(vexo_mqtt_ctrl_t *client);
int vexo_mqtt_set_will(vexo_mqtt_ctrl_t *client, const char *topic, const void *payload, size_t payload_len,
                       uint8_t qos, uint8_t retain);
int vexo_mqtt_ping(vexo_mqtt_ctrl_t *client);
int l_vexo_mqtt_msg_cb(vexo_mqtt_ctrl_t *client, int event, int value);
// The network side: connection events of the client's record.
int32_t vexo_mqtt_callback(void *event, void *param);
int vexo_mqtt_read_packet(vexo_mqtt_ctrl_t *client);

void vexo_mqtt_lock(vexo_mqtt_ctrl_t *client);
void vexo_mqtt_unlock(vexo_mqtt_ctrl_t *client);

#ifdef __cplusplus
}
#endif
