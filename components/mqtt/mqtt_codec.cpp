// MQTT 3.1.1 packet codec. Every packet is built whole in memory and passed to
// the send hook once, so a stream transport never sees half a packet.
#include "mqtt_codec.h"

#include <string.h>

// Turns calls into MQTT packets and picks received ones apart. A typical builder checks lengths,
// allocates the packet, fills it with the put_ helpers, passes it to the record's send hook
// through sent() and frees it; acknowledgements and pings take the short route through
// send_short(). The builders share the broker record: identifiers come from its seq, and
// credentials and the will must be set before mqtt_connect reads them. On the receiving side
// mqtt_check_packet has to accept the bytes first, because the parsers go by the packet's own
// lengths and are not told how many bytes arrived.
#define VEXO_LOG_TAG "mqtt"
#include "vexo_log.h"
#include "vexo_mem.h"

namespace {

constexpr uint8_t kProtocolLevel = 4;
constexpr uint8_t kFlagUser = 0x80;
constexpr uint8_t kFlagPassword = 0x40;
constexpr uint8_t kFlagWillRetain = 0x20;
constexpr uint8_t kFlagWill = 0x04;
constexpr uint8_t kFlagCleanSession = 0x02;
constexpr int kWillQosShift = 3;
constexpr uint8_t kPublishQos1 = 0x02;
constexpr uint8_t kPublishQos2 = 0x04;
constexpr uint8_t kPublishRetain = 0x01;
constexpr size_t kStringMax = 0xFFFF; // a string's 16-bit length
constexpr uint32_t kParsedRemMax = 0xFFFF;

// Each length byte carries 7 bits: 127 needs one byte, 128 two and 16384 three. It must agree with
// put_rem_len, since callers size their buffers with it.
size_t rem_len_bytes(uint32_t len) {
    size_t n = 1;
    while (len > 127) {
        len >>= 7;
        n++;
    }
    return n;
}

// Writes the low 7 bits first, with the top bit set while more follow: 321 is 65 + 2 * 128 and
// becomes 0xC1 0x02. The do loop makes length 0 still write its one byte.
uint8_t *put_rem_len(uint8_t *out, uint32_t len) {
    do {
        uint8_t b = len & 0x7F;
        len >>= 7;
        if (len) b |= 0x80;
        *out++ = b;
    } while (len);
    return out;
}

uint8_t *put_u16(uint8_t *out, uint16_t v) {
    *out++ = uint8_t(v >> 8);
    *out++ = uint8_t(v);
    return out;
}

// Writes a two-byte length, high byte first, then the bytes, and returns the place for the next
// field. len must fit 16 bits, which callers ensure beforehand; s may be null when len is 0.
uint8_t *put_string(uint8_t *out, const void *s, size_t len) {
    out = put_u16(out, uint16_t(len));
    if (len) memcpy(out, s, len);
    return out + len;
}

uint16_t get_u16(const uint8_t *p) {
    return uint16_t(p[0] << 8 | p[1]);
}

// A longer value is cut to the field, at a character boundary so that the
// broker still gets valid UTF-8.
void copy_field(char *dst, const char *src, const char *what) {
    size_t len = strlen(src);
    if (len >= MQTT_CONF_STRING_SIZE) {
        len = MQTT_CONF_STRING_SIZE - 1;
        // src[len] is the first byte dropped; while it is a UTF-8 continuation byte the cut moves
        // back. With a two-byte character at 190 and 191, 190 bytes are kept.
        while (len > 0 && (uint8_t(src[len]) & 0xC0) == 0x80)
            len--;
        VLOGW("%s longer than %d bytes, cut to %d", what, MQTT_CONF_STRING_SIZE - 1, int(len));
    }
    memcpy(dst, src, len);
    dst[len] = 0;
}

// Bounded, so a field filled without a terminator is read for at most 191 bytes.
size_t field_len(const char *field) {
    return strnlen(field, MQTT_CONF_STRING_SIZE - 1);
}

// Identifier 0 is not a packet identifier, so the wrap goes to 1.
uint16_t take_id(mqtt_broker_handle_t *broker) {
    if (broker->seq == 0) broker->seq = 1;
    uint16_t id = broker->seq;
    broker->seq = id == 0xFFFF ? 1 : uint16_t(id + 1);
    return id;
}

int sent(mqtt_broker_handle_t *broker, const uint8_t *pkt, size_t len) {
    if (!broker->send) return -1;
    int r = broker->send(broker->socket_info, pkt, unsigned(len));
    // The sign is tested first: -1 cast to size_t would be huge and pass for a full send.
    return r >= 0 && size_t(r) >= len ? 1 : -1;
}

// Sends a packet of two bytes, or four with an identifier. id is a pointer so that null can mean
// none.
int send_short(mqtt_broker_handle_t *broker, uint8_t first, const uint16_t *id) {
    if (!broker) return -1;
    uint8_t pkt[4] = {first, 0};
    if (!id) return sent(broker, pkt, 2);
    pkt[1] = 2;
    put_u16(pkt + 2, *id);
    return sent(broker, pkt, 4);
}

} // namespace

extern "C" {

// Must come before mqtt_init_auth, whose fields it clears. It leaves the send hook and the will
// alone, so will_data has to be null or a heap block already when mqtt_set_will frees it.
void mqtt_init(mqtt_broker_handle_t *broker, const char *clientid) {
    if (!broker) return;
    broker->seq = 1;
    broker->alive = 300;
    memset(broker->clientid, 0, sizeof broker->clientid);
    memset(broker->username, 0, sizeof broker->username);
    memset(broker->password, 0, sizeof broker->password);
    if (clientid) copy_field(broker->clientid, clientid, "client id");
    broker->clean_session = 1;
}

void mqtt_init_auth(mqtt_broker_handle_t *broker, const char *username, const char *password) {
    if (!broker) return;
    if (username && username[0]) copy_field(broker->username, username, "user name");
    if (password && password[0]) copy_field(broker->password, password, "password");
}

void mqtt_set_alive(mqtt_broker_handle_t *broker, uint16_t alive) {
    if (broker) broker->alive = alive;
}

int mqtt_set_will(mqtt_broker_handle_t *broker, const char *topic, const void *payload, size_t payload_len,
                  uint8_t qos, uint8_t retain) {
    if (!broker) return -1;
    // The old will goes first, so every failure below leaves the record with no will at all.
    vexo_heap_free(broker->will_data);
    broker->will_data = nullptr;
    broker->will_len = 0;
    if (!topic) {
        VLOGI("will topic is NULL");
        return 0;
    }
    size_t topic_len = strlen(topic);
    if (topic_len > kStringMax || payload_len > kStringMax || (payload_len && !payload)) {
        VLOGE("will topic or payload longer than %u bytes", unsigned(kStringMax));
        return -1;
    }
    // The 4 is two length prefixes: topic a/b and payload off give 3 + 3 + 4 = 10 bytes. It also
    // keeps len above 0, which mqtt_connect relies on to see a will.
    size_t len = topic_len + payload_len + 4;
    auto *block = static_cast<uint8_t *>(vexo_heap_malloc(len));
    if (!block) {
        VLOGE("out of memory when malloc will data");
        return -2;
    }
    put_string(put_string(block, topic, topic_len), payload, payload_len);
    broker->will_data = block;
    broker->will_len = uint32_t(len);
    broker->will_retain = retain;
    broker->will_qos = qos < 3 ? qos : 0;
    return 0;
}

int mqtt_connect(mqtt_broker_handle_t *broker) {
    if (!broker) return -1;
    size_t id_len = field_len(broker->clientid);
    size_t user_len = field_len(broker->username);
    size_t pass_len = field_len(broker->password);
    uint32_t will_len = broker->will_data ? broker->will_len : 0;

    // MQTT 3.1.1 allows a password only after a user name (brokers close the
    // connection otherwise): a password alone goes with an empty user name.
    bool with_user = user_len || pass_len;
    uint8_t flags = 0;
    if (with_user) flags |= kFlagUser;
    if (pass_len) flags |= kFlagPassword;
    if (broker->clean_session) flags |= kFlagCleanSession;
    if (will_len) {
        flags |= kFlagWill;
        if (broker->will_retain) flags |= kFlagWillRetain;
        flags |= uint8_t((broker->will_qos & 0x03) << kWillQosShift);
    }

    // 10 bytes are the variable header: the name MQTT with its prefix 6, level 1, flags 1,
    // keep-alive 2. The next 2 are the client id's prefix. Client dev1 with user u, password p and
    // no will gives 12 + 4 + 3 + 3 = 22, so total is 24.
    size_t rem = 10 + 2 + id_len + will_len + (with_user ? 2 + user_len : 0) + (pass_len ? 2 + pass_len : 0);
    size_t total = 1 + rem_len_bytes(uint32_t(rem)) + rem;
    auto *pkt = static_cast<uint8_t *>(vexo_heap_malloc(total));
    if (!pkt) {
        VLOGE("out of memory when malloc connect packet");
        return -2;
    }
    memset(pkt, 0, total);
    uint8_t *p = pkt;
    *p++ = MQTT_MSG_CONNECT;
    p = put_rem_len(p, uint32_t(rem));
    p = put_string(p, "MQTT", 4);
    *p++ = kProtocolLevel;
    *p++ = flags;
    p = put_u16(p, broker->alive);
    // MQTT fixes this order: client id, will topic and payload, user name, password.
    p = put_string(p, broker->clientid, id_len);
    if (will_len) {
        memcpy(p, broker->will_data, will_len);
        p += will_len;
    }
    if (with_user) p = put_string(p, broker->username, user_len);
    if (pass_len) put_string(p, broker->password, pass_len);

    int r = sent(broker, pkt, total);
    // Freed as soon as send returns, so a hook must not keep the pointer.
    vexo_heap_free(pkt);
    return r;
}

// Sends one PUBLISH; a qos other than 1 or 2 goes out as 0. Only QoS 1 and 2 carry an identifier,
// so at QoS 0 message_id is left untouched.
int mqtt_publish_with_qos(mqtt_broker_handle_t *broker, const char *topic, const void *msg, uint32_t msg_len,
                          uint8_t retain, uint8_t qos, uint16_t *message_id) {
    if (!broker || !topic || (msg_len && !msg)) return -1;
    size_t topic_len = strlen(topic);
    uint8_t first = MQTT_MSG_PUBLISH;
    if (qos == 1) first |= kPublishQos1;
    if (qos == 2) first |= kPublishQos2;
    if (retain) first |= kPublishRetain;
    bool has_id = first & (kPublishQos1 | kPublishQos2);

    size_t var_len = 2 + topic_len + (has_id ? 2 : 0);
    // Counted at full width: a payload near 4 GiB must not wrap the sum.
    uint64_t rem = uint64_t(var_len) + msg_len;
    if (topic_len > kStringMax || rem > MQTT_MAX_REMAINING_LENGTH) {
        VLOGE("publish topic or payload too long");
        return -1;
    }

    auto *var = static_cast<uint8_t *>(vexo_heap_malloc(var_len));
    if (!var) {
        VLOGE("out of memory when malloc publish var_header");
        return -1;
    }
    uint8_t *p = put_string(var, topic, topic_len);
    if (has_id) {
        uint16_t id = take_id(broker);
        put_u16(p, id);
        if (message_id) *message_id = id;
    }

    // Topic t/1 at QoS 1 with 5 payload bytes: var_len is 2 + 3 + 2 = 7, rem 12 and total 1 + 1 +
    // 12 = 14.
    size_t total = 1 + rem_len_bytes(uint32_t(rem)) + size_t(rem);
    auto *pkt = static_cast<uint8_t *>(vexo_heap_opt_malloc(VEXO_HEAP_AUTO, total));
    if (!pkt) {
        VLOGE("out of memory when malloc publish packet");
        vexo_heap_free(var);
        return -1;
    }
    p = pkt;
    *p++ = first;
    p = put_rem_len(p, uint32_t(rem));
    memcpy(p, var, var_len);
    if (msg_len) memcpy(p + var_len, msg, msg_len);

    int r = sent(broker, pkt, total);
    vexo_heap_opt_free(VEXO_HEAP_AUTO, pkt);
    vexo_heap_free(var);
    return r;
}

int mqtt_subscribe(mqtt_broker_handle_t *broker, const char *topic, uint16_t *message_id, uint8_t qos) {
    if (!broker || !topic) return -1;
    // Taken first: a failed call still uses up its identifier.
    uint16_t id = take_id(broker);
    if (message_id) *message_id = id;
    size_t topic_len = strlen(topic);
    if (topic_len > kStringMax) {
        VLOGE("subscribe topic longer than %u bytes", unsigned(kStringMax));
        return -1;
    }

    size_t utf_len = 2 + topic_len + 1;
    auto *utf = static_cast<uint8_t *>(vexo_heap_malloc(utf_len));
    if (!utf) {
        VLOGE("out of memory when malloc subscribe utf_topic");
        return -1;
    }
    *put_string(utf, topic, topic_len) = qos < 3 ? qos : 0;

    size_t rem = 2 + utf_len;
    size_t total = 1 + rem_len_bytes(uint32_t(rem)) + rem;
    auto *pkt = static_cast<uint8_t *>(vexo_heap_malloc(total));
    if (!pkt) {
        VLOGE("out of memory when malloc subscribe packet");
        vexo_heap_free(utf);
        return -1;
    }
    uint8_t *p = pkt;
    *p++ = MQTT_MSG_SUBSCRIBE | 0x02;
    p = put_rem_len(p, uint32_t(rem));
    p = put_u16(p, id);
    memcpy(p, utf, utf_len);

    int r = sent(broker, pkt, total);
    vexo_heap_free(pkt);
    vexo_heap_free(utf);
    return r;
}

int mqtt_unsubscribe(mqtt_broker_handle_t *broker, const char *topic, uint16_t *message_id) {
    if (!broker || !topic) return -1;
    uint16_t id = take_id(broker);
    if (message_id) *message_id = id;
    size_t topic_len = strlen(topic);
    // Identifier, length prefix and filter. With two length bytes the 1024-byte buffer takes rem
    // up to 1021, a filter of 1017 bytes.
    size_t rem = 2 + 2 + topic_len;
    // Refused rather than cut: a cut filter would unsubscribe something else.
    if (rem > MQTT_UNSUBSCRIBE_BUF_SIZE ||
        1 + rem_len_bytes(uint32_t(rem)) + rem > MQTT_UNSUBSCRIBE_BUF_SIZE) {
        VLOGE("unsubscribe topic too long for a %d-byte packet", MQTT_UNSUBSCRIBE_BUF_SIZE);
        return -1;
    }

    size_t utf_len = 2 + topic_len;
    auto *utf = static_cast<uint8_t *>(vexo_heap_malloc(utf_len));
    if (!utf) {
        VLOGE("out of memory when malloc subscribe utf_topic");
        return -1;
    }
    put_string(utf, topic, topic_len);

    uint8_t pkt[MQTT_UNSUBSCRIBE_BUF_SIZE];
    uint8_t *p = pkt;
    *p++ = MQTT_MSG_UNSUBSCRIBE | 0x02;
    p = put_rem_len(p, uint32_t(rem));
    p = put_u16(p, id);
    memcpy(p, utf, utf_len);
    p += utf_len;
    vexo_heap_free(utf);
    return sent(broker, pkt, size_t(p - pkt));
}

int mqtt_ping(mqtt_broker_handle_t *broker) {
    return send_short(broker, MQTT_MSG_PINGREQ, nullptr);
}

int mqtt_disconnect(mqtt_broker_handle_t *broker) {
    return send_short(broker, MQTT_MSG_DISCONNECT, nullptr);
}

int mqtt_puback(mqtt_broker_handle_t *broker, uint16_t message_id) {
    return send_short(broker, MQTT_MSG_PUBACK, &message_id);
}

int mqtt_pubrec(mqtt_broker_handle_t *broker, uint16_t message_id) {
    return send_short(broker, MQTT_MSG_PUBREC, &message_id);
}

int mqtt_pubrel(mqtt_broker_handle_t *broker, uint16_t message_id) {
    return send_short(broker, MQTT_MSG_PUBREL | 0x02, &message_id);
}

int mqtt_pubcomp(mqtt_broker_handle_t *broker, uint16_t message_id) {
    return send_short(broker, MQTT_MSG_PUBCOMP, &message_id);
}

// Works from the first byte on, so a bad type or bad flags are refused before more data is
// awaited. Then come the length field, the size, and the least content a type needs.
int mqtt_check_packet(const uint8_t *buf, size_t len) {
    if (!buf || len < 1) return MQTT_PACKET_INCOMPLETE;
    uint8_t type = MQTTParseMessageType(buf);
    uint8_t flags = buf[0] & 0x0F;
    switch (type) {
    case 0x00:
    case 0xF0:
        return MQTT_PACKET_MALFORMED;
    case MQTT_MSG_PUBLISH:
        if (MQTTParseMessageQos(buf) == 3) return MQTT_PACKET_MALFORMED;
        break;
    case MQTT_MSG_PUBREL:
    case MQTT_MSG_SUBSCRIBE:
    case MQTT_MSG_UNSUBSCRIBE:
        if (flags != 0x02) return MQTT_PACKET_MALFORMED;
        break;
    default:
        if (flags != 0) return MQTT_PACKET_MALFORMED;
    }

    uint32_t rem = 0;
    size_t n = 0;
    for (;;) {
        if (1 + n >= len) return MQTT_PACKET_INCOMPLETE;
        uint8_t b = buf[1 + n];
        rem |= uint32_t(b & 0x7F) << (7 * n);
        n++;
        if (!(b & 0x80)) break;
        if (n == 4) return MQTT_PACKET_MALFORMED;
    }
    // Tested before completeness, so an oversized packet is refused at once instead of being
    // waited for.
    if (rem > kParsedRemMax) return MQTT_PACKET_TOO_LARGE;
    size_t total = 1 + n + rem;
    if (total > len) return MQTT_PACKET_INCOMPLETE;

    // SIZE_MAX stands for no exact size. CONNECT sets neither limit, so its fields are not looked
    // at.
    size_t need_min = 0, need_exact = SIZE_MAX;
    switch (type) {
    case MQTT_MSG_CONNACK:
    case MQTT_MSG_PUBACK:
    case MQTT_MSG_PUBREC:
    case MQTT_MSG_PUBREL:
    case MQTT_MSG_PUBCOMP:
    case MQTT_MSG_UNSUBACK:
        need_exact = 2;
        break;
    case MQTT_MSG_PINGREQ:
    case MQTT_MSG_PINGRESP:
    case MQTT_MSG_DISCONNECT:
        need_exact = 0;
        break;
    case MQTT_MSG_SUBACK:
        need_min = 3; // identifier and one return code
        break;
    case MQTT_MSG_UNSUBSCRIBE:
        need_min = 4; // identifier and one filter length
        break;
    case MQTT_MSG_SUBSCRIBE:
        need_min = 5; // identifier, one filter length and its QoS byte
        break;
    case MQTT_MSG_PUBLISH:
        // The topic length itself takes two bytes; without them the read below would leave the
        // packet.
        if (rem < 2) return MQTT_PACKET_MALFORMED;
        need_min = 2 + size_t(get_u16(buf + 1 + n)) + (MQTTParseMessageQos(buf) ? 2 : 0);
        break;
    default:
        break;
    }
    if (need_exact != SIZE_MAX ? rem != need_exact : rem < need_min) return MQTT_PACKET_MALFORMED;
    return int(total);
}

uint8_t mqtt_num_rem_len_bytes(const uint8_t *buf) {
    if (!(buf[1] & 0x80)) return 1;
    if (!(buf[2] & 0x80)) return 2;
    if (!(buf[3] & 0x80)) return 3;
    return 4;
}

// 0xC1 0x02 gives 65 + 2 * 128 = 321. The final cast loses nothing, since mqtt_check_packet
// refuses lengths above 0xFFFF.
uint16_t mqtt_parse_rem_len(const uint8_t *buf) {
    uint32_t value = 0, multiplier = 1;
    for (size_t i = 1; i <= 4; i++) {
        value += (buf[i] & 0x7Fu) * multiplier;
        multiplier *= 128;
        if (!(buf[i] & 0x80)) break;
    }
    return uint16_t(value);
}

uint16_t mqtt_parse_msg_id(const uint8_t *buf) {
    uint8_t type = MQTTParseMessageType(buf);
    // Types compare as numbers: CONNECT and CONNACK lie below the range, the pings and DISCONNECT
    // above it, and none of them has an identifier.
    if (type < MQTT_MSG_PUBLISH || type > MQTT_MSG_UNSUBACK) return 0;
    size_t header = 1 + mqtt_num_rem_len_bytes(buf);
    if (type != MQTT_MSG_PUBLISH) return get_u16(buf + header);
    if (MQTTParseMessageQos(buf) == 0) return 0;
    // In PUBLISH the identifier follows the topic: with a 2-byte header and a 3-byte topic it
    // starts at 2 + 2 + 3 = 7.
    return get_u16(buf + header + 2 + get_u16(buf + header));
}

// The pointer leads into buf, so it holds only as long as buf does, and the topic has no
// terminator; use the returned length.
uint16_t mqtt_parse_pub_topic_ptr(const uint8_t *buf, const uint8_t **topic_ptr) {
    *topic_ptr = nullptr;
    if (MQTTParseMessageType(buf) != MQTT_MSG_PUBLISH) return 0;
    size_t header = 1 + mqtt_num_rem_len_bytes(buf);
    *topic_ptr = buf + header + 2;
    return get_u16(buf + header);
}

uint16_t mqtt_parse_pub_msg_ptr(const uint8_t *buf, const uint8_t **msg_ptr) {
    *msg_ptr = nullptr;
    if (MQTTParseMessageType(buf) != MQTT_MSG_PUBLISH) return 0;
    size_t header = 1 + mqtt_num_rem_len_bytes(buf);
    // In a 14-byte QoS 1 packet with a 3-byte topic the payload starts at 2 + 2 + 3 + 2 = 9 and
    // has 14 - 9 = 5 bytes.
    size_t offset = header + 2 + get_u16(buf + header) + (MQTTParseMessageQos(buf) ? 2 : 0);
    size_t total = header + mqtt_parse_rem_len(buf);
    if (offset > total) return 0; // a topic that overruns the packet has no payload
    *msg_ptr = buf + offset;
    return uint16_t(total - offset);
}

// Adds no terminator, and leaves topic untouched when the length is 0, as mqtt_parse_publish_msg
// does with msg.
uint16_t mqtt_parse_pub_topic(const uint8_t *buf, uint8_t *topic) {
    const uint8_t *ptr;
    uint16_t len = mqtt_parse_pub_topic_ptr(buf, &ptr);
    if (len) memcpy(topic, ptr, len);
    return len;
}

uint16_t mqtt_parse_publish_msg(const uint8_t *buf, uint8_t *msg) {
    const uint8_t *ptr;
    uint16_t len = mqtt_parse_pub_msg_ptr(buf, &ptr);
    if (len) memcpy(msg, ptr, len);
    return len;
}

} // extern "C"
