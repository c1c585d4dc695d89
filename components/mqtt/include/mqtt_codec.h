// MQTT 3.1.1 control packets for one client connection. Builders hand each
// packet, whole, to the record's send hook; parsers pick a received packet
// apart in place. No sockets here: the client owns the connection.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Room of each string field, terminator included.
#define MQTT_CONF_STRING_SIZE 192
// UNSUBSCRIBE is assembled in a fixed buffer of this size.
#define MQTT_UNSUBSCRIBE_BUF_SIZE 1024
// Largest value the four remaining-length bytes can carry.
#define MQTT_MAX_REMAINING_LENGTH 268435455u

// Packet types, as the high nibble of the first byte.
enum {
    MQTT_MSG_CONNECT = 0x10,
    MQTT_MSG_CONNACK = 0x20,
    MQTT_MSG_PUBLISH = 0x30,
    MQTT_MSG_PUBACK = 0x40,
    MQTT_MSG_PUBREC = 0x50,
    MQTT_MSG_PUBREL = 0x60,
    MQTT_MSG_PUBCOMP = 0x70,
    MQTT_MSG_SUBSCRIBE = 0x80,
    MQTT_MSG_SUBACK = 0x90,
    MQTT_MSG_UNSUBSCRIBE = 0xA0,
    MQTT_MSG_UNSUBACK = 0xB0,
    MQTT_MSG_PINGREQ = 0xC0,
    MQTT_MSG_PINGRESP = 0xD0,
    MQTT_MSG_DISCONNECT = 0xE0,
};

#define MQTTParseMessageType(buf) ((uint8_t)((buf)[0] & 0xF0))
#define MQTTParseMessageQos(buf) ((uint8_t)(((buf)[0] & 0x06) >> 1))
#define MQTTParseMessageRetain(buf) ((uint8_t)((buf)[0] & 0x01))
#define MQTTParseMessageDuplicate(buf) ((uint8_t)((buf)[0] & 0x08))

// Returns the bytes written; fewer than count is a failure.
typedef int (*mqtt_send_fn)(void *socket_info, const void *buf, unsigned int count);

typedef struct {
    void *socket_info; // handed to send
    mqtt_send_fn send;
    char clientid[MQTT_CONF_STRING_SIZE];
    char username[MQTT_CONF_STRING_SIZE]; // empty = none
    char password[MQTT_CONF_STRING_SIZE]; // empty = none
    uint16_t seq;                         // next packet identifier, never 0
    uint16_t alive;                       // keep-alive seconds
    uint8_t will_retain;
    uint8_t will_qos;
    uint8_t clean_session;
    uint8_t *will_data; // topic and payload strings, ready for CONNECT; null = no will
    uint32_t will_len;  // 0 exactly when will_data is null
} mqtt_broker_handle_t;

// Builders: 1 when send took the whole packet, -1 otherwise.
void mqtt_init(mqtt_broker_handle_t *broker, const char *clientid);
void mqtt_init_auth(mqtt_broker_handle_t *broker, const char *username, const char *password);
void mqtt_set_alive(mqtt_broker_handle_t *broker, uint16_t alive);
// 0 stored (or no will for a null topic), -1 no record or a field too long
// for its 16-bit length, -2 heap exhausted.
int mqtt_set_will(mqtt_broker_handle_t *broker, const char *topic, const void *payload, size_t payload_len,
                  uint8_t qos, uint8_t retain);
// -2 when the heap is exhausted.
int mqtt_connect(mqtt_broker_handle_t *broker);
int mqtt_publish_with_qos(mqtt_broker_handle_t *broker, const char *topic, const void *msg, uint32_t msg_len,
                          uint8_t retain, uint8_t qos, uint16_t *message_id);
int mqtt_subscribe(mqtt_broker_handle_t *broker, const char *topic, uint16_t *message_id, uint8_t qos);
int mqtt_unsubscribe(mqtt_broker_handle_t *broker, const char *topic, uint16_t *message_id);
int mqtt_ping(mqtt_broker_handle_t *broker);
int mqtt_disconnect(mqtt_broker_handle_t *broker);
int mqtt_puback(mqtt_broker_handle_t *broker, uint16_t message_id);
int mqtt_pubrec(mqtt_broker_handle_t *broker, uint16_t message_id);
int mqtt_pubrel(mqtt_broker_handle_t *broker, uint16_t message_id);
int mqtt_pubcomp(mqtt_broker_handle_t *broker, uint16_t message_id);

// Gate for bytes from the wire: checks the packet at the start of buf.
// Returns its whole length when it is complete and well formed, so that every
// parser below stays inside it.
enum {
    MQTT_PACKET_INCOMPLETE = 0, // more bytes needed
    MQTT_PACKET_MALFORMED = -1, // reserved type or flags, length field over 4 bytes, fields past the end
    MQTT_PACKET_TOO_LARGE = -2, // remaining length beyond the parsers' 16 bits
};
int mqtt_check_packet(const uint8_t *buf, size_t len);

// Parsers of a packet that mqtt_check_packet accepted.
uint8_t mqtt_num_rem_len_bytes(const uint8_t *buf);
uint16_t mqtt_parse_rem_len(const uint8_t *buf);
// 0 where the packet has none.
uint16_t mqtt_parse_msg_id(const uint8_t *buf);
// Topic or payload length and where it lies in the packet; 0 and null for a
// packet other than PUBLISH.
uint16_t mqtt_parse_pub_topic_ptr(const uint8_t *buf, const uint8_t **topic_ptr);
uint16_t mqtt_parse_pub_msg_ptr(const uint8_t *buf, const uint8_t **msg_ptr);
// Copy the topic or payload into out, which must have room for it.
uint16_t mqtt_parse_pub_topic(const uint8_t *buf, uint8_t *topic);
uint16_t mqtt_parse_publish_msg(const uint8_t *buf, uint8_t *msg);

#ifdef __cplusplus
}
#endif
