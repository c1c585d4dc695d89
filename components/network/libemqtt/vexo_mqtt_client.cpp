// The MQTT client's network side and its operations. Connection events run
// in the adapter's task, pings and reconnections in the script task; the two
// meet under the client's lock.
#include <string.h>

#include <initializer_list>

#include "vexo_log.h"
#include "vexo_mem.h"
#include "vexo_msgbus.h"
#include "vexo_mqtt_client.h"

// A connection moves from DISCONNECT through SCONNECT and MQTT to READY: the connect step starts
// the socket, the connect event sends CONNECT and starts the ping timer, and an accepting CONNACK
// makes it ready. Arriving bytes collect in one buffer per client, from which whole packets are
// checked, answered and posted to the script task. Failures end in a single close routine, which
// reports the disconnect and either starts the reconnect timer or posts the close event. The codec
// sends through a function pointer back into this code, so any send may close the connection, and
// callers test the state afterwards.
#define VEXO_LOG_TAG "mqtt"

extern "C" int vexora_mqtt_callback(lua_State *L, void *ptr);

namespace {

constexpr uint32_t kTcpTimeoutMs = 10000;
// Upper limit of a single read. Packets are dispatched after each piece, which frees room before
// the next one.
constexpr uint32_t kReadPiece = 1024;

// Both timers run in the board timer's interrupt and only post.
int reconnect_timer_cb(void *, void *param) {
    // The timer carries the serial number and not the record's address, so a message that is still
    // queued after the release refers to no freed memory.
    vexo_client_post(vexora_mqtt_callback, vexo_client_serial_of(param), MQTT_MSG_RECONNECT, 0);
    return 0;
}

int vexo_mqtt_timer_callback(void *, void *param) {
    vexo_client_post(vexora_mqtt_callback, vexo_client_serial_of(param), MQTT_MSG_TIMER_PING, 0);
    return 0;
}

// The remaining length of the packet at buf, in 32 bits: bytes of the field
// in *field (0 while they have not all arrived; -1 past four bytes).
uint32_t prv_rem_len(const uint8_t *buf, uint32_t held, int *field) {
    // Each byte gives seven bits, lowest group first, and its top bit says that another follows.
    // For 30 C1 02 the value is 0x41 + 2 * 128 = 321 with a field of 2 bytes, so the whole packet
    // takes 1 + 2 + 321 = 324 bytes.
    uint32_t value = 0, mult = 1;
    for (int i = 1; i <= 4; i++) {
        // Byte i has not arrived yet, so nothing past the held bytes is read.
        if (static_cast<uint32_t>(i) >= held) {
            *field = 0;
            return 0;
        }
        value += static_cast<uint32_t>(buf[i] & 0x7F) * mult;
        if (!(buf[i] & 0x80)) {
            *field = i;
            return value;
        }
        mult *= 128;
    }
    *field = -1;
    return 0;
}

// One complete, checked packet at the start of the buffer. 0, or -1 when the
// connection was closed.
int prv_dispatch(vexo_mqtt_ctrl_t *client, const uint8_t *pkt) {
    uint8_t type = MQTTParseMessageType(pkt);
    // The cases are packet types of the codec, while the codes passed to l_vexo_mqtt_msg_cb are
    // events for the script task. The names are close: CONNACK is the packet, CONACK the event.
    switch (type) {
    case MQTT_MSG_CONNACK:
        if (pkt[3] != 0) {
            VLOGW("CONACK 0x%02x", pkt[3]);
            // The code is stored before the close because the close hands error_state to the
            // disconnect event: a refusal with 5 reaches the script as 5.
            client->error_state = static_cast<int8_t>(pkt[3]);
            vexo_mqtt_close_socket(client);
            VLOGW("bad mqtt packet!! ret %d", -1);
            VLOGW("mqtt_parse ret %d, closing socket", -1);
            return -1;
        }
        // The state is set before the event is posted, so that the script does not get "conack"
        // while the client still counts as not ready.
        client->mqtt_state = MQTT_STATE_READY;
        l_vexo_mqtt_msg_cb(client, MQTT_MSG_CONACK, 0);
        return 0;
    case MQTT_MSG_PUBLISH: {
        const uint8_t *topic = nullptr, *payload = nullptr;
        uint16_t topic_len = mqtt_parse_pub_topic_ptr(pkt, &topic);
        uint16_t payload_len = mqtt_parse_pub_msg_ptr(pkt, &payload);
        // The packet buffer is reused as soon as this returns, so topic and payload are copied
        // into one block for the script task.
        auto *msg = static_cast<vexo_mqtt_msg_t *>(
            vexo_heap_malloc(sizeof(vexo_mqtt_msg_t) + topic_len + payload_len + 1));
        if (!msg) {
            VLOGE("out of memory when malloc mqtt msg");
        } else {
            msg->topic_len = topic_len;
            msg->payload_len = payload_len;
            msg->flags = pkt[0];
            if (topic_len) memcpy(msg->data, topic, topic_len);
            if (payload_len) memcpy(msg->data + topic_len, payload, payload_len);
            // A result of 0 passes the block to the script task, which frees it; otherwise it
            // still belongs to this function.
            if (l_vexo_mqtt_msg_cb(client, MQTT_MSG_RECV, static_cast<int>(network_ptr_param(msg))) != 0)
                vexo_heap_free(msg);
        }
        uint8_t qos = MQTTParseMessageQos(pkt);
        uint16_t id = mqtt_parse_msg_id(pkt);
        // QoS 1 is finished by PUBACK. QoS 2 is answered with PUBREC, and the broker's PUBREL gets
        // its PUBCOMP below. The message itself has already been posted at this point and does not
        // wait for PUBREL.
        if (qos == 1) mqtt_puback(&client->broker, id);
        if (qos == 2) mqtt_pubrec(&client->broker, id);
        // A failed answer closes the connection inside the send function. The state shows it, and
        // -1 tells the caller not to touch the buffer offset any more.
        return client->mqtt_state == MQTT_STATE_DISCONNECT ? -1 : 0;
    }
    case MQTT_MSG_PUBACK:
        l_vexo_mqtt_msg_cb(client, MQTT_MSG_SENT, mqtt_parse_msg_id(pkt));
        return 0;
    case MQTT_MSG_PUBCOMP:
        l_vexo_mqtt_msg_cb(client, MQTT_MSG_PUBCOMP_DONE, mqtt_parse_msg_id(pkt));
        return 0;
    case MQTT_MSG_PUBREC:
        // Second step of a QoS 2 publish of our own; the script hears of it only when the broker's
        // PUBCOMP arrives.
        mqtt_pubrel(&client->broker, mqtt_parse_msg_id(pkt));
        return client->mqtt_state == MQTT_STATE_DISCONNECT ? -1 : 0;
    case MQTT_MSG_PUBREL:
        mqtt_pubcomp(&client->broker, mqtt_parse_msg_id(pkt));
        return client->mqtt_state == MQTT_STATE_DISCONNECT ? -1 : 0;
    case MQTT_MSG_DISCONNECT:
        // Only the reason is noted here. The close that follows reports -2 instead of the general
        // -1.
        client->error_state = -2;
        return 0;
    default:
        return 0; // SUBACK, UNSUBACK, PINGRESP, ...
    }
}

// Dispatches every complete packet held. 0, or -1 when it closed.
int prv_dispatch_all(vexo_mqtt_ctrl_t *client) {
    uint8_t *buf = client->mqtt_packet_buffer;
    // Two bytes are the least a packet can have: the type byte and one length byte.
    while (client->buffer_offset >= 2) {
        int field = 0;
        uint32_t rem = prv_rem_len(buf, client->buffer_offset, &field);
        if (field == 0) return 0;
        // A length field of more than four bytes becomes the largest number, so the size test
        // below closes the connection. The sum is made in 64 bits and cannot wrap.
        uint64_t total = field < 0 ? UINT64_MAX : 1ull + static_cast<uint32_t>(field) + rem;
        // Waiting for more would be pointless, since the packet can never fit. With 4100 bytes, a
        // remaining length of 4097 with its two byte field still fits, and 4098 does not.
        if (total > client->rxbuff_size) {
            VLOGE("buff is FULL, mqtt packet too big");
            vexo_mqtt_close_socket(client);
            return -1;
        }
        // The start of a packet stays in the buffer until a later read completes it.
        if (total > client->buffer_offset) return 0;
        // Every offset the parsers take lies inside the packet.
        if (mqtt_check_packet(buf, static_cast<size_t>(total)) != static_cast<int>(total)) {
            VLOGW("bad mqtt packet!! ret %d", -1);
            VLOGW("mqtt_parse ret %d, closing socket", -1);
            vexo_mqtt_close_socket(client);
            return -1;
        }
        // After a close the offset is already 0, and subtracting the packet's size from it below
        // would wrap to a huge value.
        if (prv_dispatch(client, buf) != 0) return -1;
        auto n = static_cast<uint32_t>(total);
        // Bytes of the next packet move to the front, since parsing starts at offset 0. Source and
        // target may overlap, hence memmove.
        memmove(buf, buf + n, client->buffer_offset - n);
        client->buffer_offset -= n;
    }
    return 0;
}

} // namespace

extern "C" {

void vexo_mqtt_lock(vexo_mqtt_ctrl_t *client) {
    vexo_client_lock(&client->lock);
}

void vexo_mqtt_unlock(vexo_mqtt_ctrl_t *client) {
    vexo_client_unlock(&client->lock);
}

// Works without the lock, as the serial does not change after creation. A nonzero result means
// that the message was not taken and its owner must still free what it points to.
int l_vexo_mqtt_msg_cb(vexo_mqtt_ctrl_t *client, int event, int value) {
    return vexo_client_post(vexora_mqtt_callback, client->serial, event, value);
}

int vexo_mqtt_init(vexo_mqtt_ctrl_t *client, int adapter_index) {
    // The serial was given out by the caller and has to survive the clearing, because the timers
    // created below carry it.
    uint32_t serial = client->serial;
    memset(client, 0, sizeof *client);
    client->serial = serial;
    client->rxbuff_size = MQTT_RECV_BUF_LEN_MAX;
    network_set_ip_invaild(&client->ip_addr);
    client->netc = network_alloc_ctrl(static_cast<uint8_t>(adapter_index));
    if (!client->netc) {
        VLOGW("network_alloc_ctrl fail");
        return -1;
    }
    client->adapter_index = static_cast<uint8_t>(adapter_index);
    network_init_ctrl(client->netc, nullptr, vexo_mqtt_callback, client);
    client->mqtt_state = MQTT_STATE_DISCONNECT;
    client->netc->is_debug = 0;
    client->keepalive = 240;
    network_set_base_mode(client->netc, 1, kTcpTimeoutMs, 0, 0, 0, 0);
    client->netc->local_port = 0;
    vexo_client_lock_init(&client->lock);
    client->reconnect_timer =
        vexo_create_rtos_timer(reconnect_timer_cb, vexo_client_serial_ptr(client->serial), nullptr);
    client->ping_timer =
        vexo_create_rtos_timer(vexo_mqtt_timer_callback, vexo_client_serial_ptr(client->serial), nullptr);
    // Whatever was created stays in the record; the caller cleans up through
    // vexo_mqtt_release_socket, which skips null members.
    if (!client->lock.mutex || !client->reconnect_timer || !client->ping_timer) {
        VLOGE("out of memory when malloc mqtt timers");
        return -1;
    }
    return 0;
}

int vexo_mqtt_set_connopts(vexo_mqtt_ctrl_t *client, const vexo_mqtt_connopts_t *opts) {
    size_t len = opts->host ? strlen(opts->host) : 0;
    // The longest host is 191 characters, as the terminator needs the last byte.
    if (len >= sizeof client->host) {
        VLOGE("host too long %u", static_cast<unsigned>(len));
        return -1;
    }
    memcpy(client->host, opts->host ? opts->host : "", len);
    client->host[len] = 0;
    client->remote_port = opts->port;
    if (opts->is_tls) {
        if (network_init_tls(client->netc, opts->verify) != 0) {
            VLOGE("初始化tls失败");
            return -1;
        }
        // Certificate and key lengths include the terminating zero, while the password's does not.
        if (opts->server_cert &&
            network_set_server_cert(client->netc, reinterpret_cast<const unsigned char *>(opts->server_cert),
                                    opts->server_cert_len + 1) != 0) {
            VLOGE("network_set_server_cert error");
            return -1;
        }
        if (opts->client_cert &&
            network_set_client_cert(client->netc, reinterpret_cast<const unsigned char *>(opts->client_cert),
                                    opts->client_cert_len + 1,
                                    reinterpret_cast<const unsigned char *>(opts->client_key),
                                    opts->client_key ? opts->client_key_len + 1 : 0,
                                    reinterpret_cast<const unsigned char *>(opts->client_password),
                                    opts->client_password_len) != 0) {
            VLOGE("network_set_client_cert error");
            return -1;
        }
    } else {
        network_deinit_tls(client->netc);
    }
    if (opts->is_ipv6) network_connect_ipv6_domain(client->netc, 1);
    // The codec passes socket_info back as the first argument of send, which is how
    // vexo_mqtt_send_packet finds its client. This must be in place before the first packet is
    // built.
    client->broker.socket_info = client;
    client->broker.send = vexo_mqtt_send_packet;
    return 0;
}

int vexo_mqtt_connect(vexo_mqtt_ctrl_t *client) {
    // Cleared for each attempt, so that an old refusal code is not reported for a new failure.
    client->error_state = 0;
    // The buffer is allocated at the first connection, kept over reconnections and freed by
    // release.
    if (!client->mqtt_packet_buffer) {
        client->mqtt_packet_buffer = static_cast<uint8_t *>(vexo_heap_malloc(client->rxbuff_size + 4));
        if (!client->mqtt_packet_buffer) return -1;
    }
    memset(client->mqtt_packet_buffer, 0, client->rxbuff_size + 4);
    client->buffer_offset = 0;
    mqtt_set_alive(&client->broker, static_cast<uint16_t>(client->keepalive));
    // Set before the socket is started: if network_connect fails, the close routine acts only on a
    // state other than DISCONNECT, and it has to report the failure and start the next retry.
    client->mqtt_state = MQTT_STATE_SCONNECT;
    // An integer host is connected to as the address it is.
    vexo_ip_addr_t *ip = network_ip_is_vaild(&client->ip_addr) ? &client->ip_addr : nullptr;
    int r = network_connect(client->netc, ip ? nullptr : client->host,
                            ip ? 0 : static_cast<uint32_t>(strlen(client->host)), ip, client->remote_port, 0);
    // Positive results count as success as well, so callers need only test for 0.
    return r < 0 ? r : 0;
}

int vexo_mqtt_reconnect(vexo_mqtt_ctrl_t *client) {
    client->buffer_offset = 0;
    int r = vexo_mqtt_connect(client);
    if (r != 0) {
        VLOGI("reconnect init socket ret=%d\n", r);
        // The close starts the reconnect timer again, so failed attempts repeat at the set delay
        // for as long as autoreconn is on.
        vexo_mqtt_close_socket(client);
    }
    return r;
}

int vexo_mqtt_send_packet(void *ctx, const void *buf, unsigned int count) {
    auto *client = static_cast<vexo_mqtt_ctrl_t *>(ctx);
    uint32_t tx_len = 0;
    int r = network_tx(client->netc, static_cast<const uint8_t *>(buf), count, 0, nullptr, 0, &tx_len, 0);
    if (r < 0) {
        VLOGW("network_tx ret %d, closing socket", r);
        vexo_mqtt_close_socket(client);
        return 0;
    }
    // Part of a packet cannot be left on the stream, because the broker would read the next packet
    // as its rest. The connection is closed, and 0 tells the codec that the send failed.
    if (tx_len != count) {
        VLOGW("network_tx expect %u but %u", count, static_cast<unsigned>(tx_len));
        vexo_mqtt_close_socket(client);
        return 0;
    }
    return static_cast<int>(count);
}

void vexo_mqtt_close_socket(vexo_mqtt_ctrl_t *client) {
    VLOGI("mqtt closing socket netc:%p mqtt_state:%d", static_cast<void *>(client->netc), client->mqtt_state);
    // The state guards the events: however many errors meet in one connection, the first call
    // posts the disconnect and later ones find DISCONNECT and post nothing.
    if (client->mqtt_state != MQTT_STATE_DISCONNECT) {
        client->mqtt_state = MQTT_STATE_DISCONNECT;
        client->buffer_offset = 0;
        if (client->netc) network_force_close_socket(client->netc);
        l_vexo_mqtt_msg_cb(client, MQTT_MSG_DISCONNECT_EV, client->error_state ? client->error_state : -1);
        if (client->ping_timer) vexo_stop_rtos_timer(client->ping_timer);
        // The script gets "close" only when no reconnection follows; otherwise the timer's message
        // starts the next attempt.
        if (client->reconnect && client->reconnect_time) {
            vexo_start_rtos_timer(client->reconnect_timer, client->reconnect_time, 0);
        } else {
            l_vexo_mqtt_msg_cb(client, MQTT_MSG_CLOSE, 0);
        }
    }
    if (client->ping_timer) vexo_stop_rtos_timer(client->ping_timer);
    client->buffer_offset = 0;
}

void vexo_mqtt_release_socket(vexo_mqtt_ctrl_t *client) {
    // Waits for a network event in progress to end. One that comes later sees released and leaves.
    // The null tests below let this run after an init that stopped halfway, and the lock itself
    // stays until __gc frees it.
    vexo_mqtt_lock(client);
    client->released = 1;
    if (client->netc) {
        network_force_close_socket(client->netc);
        network_release_ctrl(client->netc);
        client->netc = nullptr;
    }
    for (vexo_rtos_timer_t *t : {&client->reconnect_timer, &client->ping_timer}) {
        if (!*t) continue;
        vexo_stop_rtos_timer(*t);
        vexo_release_rtos_timer(*t);
        *t = nullptr;
    }
    if (client->broker.will_data) {
        vexo_heap_free(client->broker.will_data);
        client->broker.will_data = nullptr;
        client->broker.will_len = 0;
    }
    if (client->mqtt_packet_buffer) {
        vexo_heap_free(client->mqtt_packet_buffer);
        client->mqtt_packet_buffer = nullptr;
    }
    client->buffer_offset = 0;
    vexo_mqtt_unlock(client);
    // Last: after it nothing is posted for this client.
    l_vexo_mqtt_msg_cb(client, MQTT_MSG_RELEASE, 0);
}

int vexo_mqtt_set_will(vexo_mqtt_ctrl_t *client, const char *topic, const void *payload, size_t payload_len,
                       uint8_t qos, uint8_t retain) {
    if (!client || !client->netc) return -1;
    return mqtt_set_will(&client->broker, topic, payload, payload_len, qos, retain);
}

int vexo_mqtt_ping(vexo_mqtt_ctrl_t *client) {
    // The caller holds the lock. A failed send closes the connection on the way, so the script
    // task does not look at the result.
    return mqtt_ping(&client->broker);
}

int vexo_mqtt_read_packet(vexo_mqtt_ctrl_t *client) {
    bool first = true;
    for (;;) {
        uint32_t waiting = 0;
        // Without a buffer the call only reports how many bytes wait. The loop asks again after
        // every piece and ends when nothing is left, so one event may deliver many packets.
        if (network_rx(client->netc, nullptr, 0, 0, nullptr, nullptr, &waiting) != 0) {
            VLOGW("network_rx fail, closing socket");
            vexo_mqtt_close_socket(client);
            return -1;
        }
        if (waiting == 0) {
            if (first) VLOGW("rx event but NO data wait for recv");
            return 0;
        }
        first = false;
        uint32_t room = client->rxbuff_size - client->buffer_offset;
        if (room == 0) {
            VLOGE("buff is FULL, mqtt packet too big");
            vexo_mqtt_close_socket(client);
            return -1;
        }
        // A read is limited by what waits, by the room left and by the piece size. With an empty
        // buffer and 3000 bytes of one packet waiting, the reads take 1024, 1024 and 952.
        uint32_t want = waiting < room ? waiting : room;
        if (want > kReadPiece) want = kReadPiece;
        uint32_t got = 0;
        if (network_rx(client->netc, client->mqtt_packet_buffer + client->buffer_offset, want, 0, nullptr,
                       nullptr, &got) != 0) {
            VLOGW("network_rx fail, closing socket");
            vexo_mqtt_close_socket(client);
            return -1;
        }
        if (got == 0) return 0;
        client->buffer_offset += got;
        if (prv_dispatch_all(client) != 0) return -1;
    }
}

int32_t vexo_mqtt_callback(void *event, void *param) {
    auto *ev = static_cast<OS_EVENT *>(event);
    auto *client = static_cast<vexo_mqtt_ctrl_t *>(param);
    vexo_mqtt_lock(client);
    // The script task may have released the client while this event waited for the lock.
    if (client->released || !client->netc) {
        vexo_mqtt_unlock(client);
        return 0;
    }
    int ret = 0;
    if (ev->Param1 != 0) {
        VLOGE("mqtt_callback param1 %d, closing socket", static_cast<int>(ev->Param1));
        vexo_mqtt_close_socket(client);
        vexo_mqtt_unlock(client);
        return -1;
    }
    switch (ev->ID) {
    case EV_NW_RESULT_LINK:
        vexo_mqtt_unlock(client);
        return 0;
    case EV_NW_RESULT_CONNECT:
        // The transport is up, and with TLS its handshake is done. The state must leave SCONNECT
        // before CONNECT is sent, since a failed send sets it to DISCONNECT.
        client->mqtt_state = MQTT_STATE_MQTT;
        if (mqtt_connect(&client->broker) == 1) {
            // The interval is three quarters of the keepalive in milliseconds, repeating: 240 s
            // gives 180000 ms, so a ping leaves well before the broker's limit.
            vexo_start_rtos_timer(client->ping_timer, client->keepalive * 3000 / 4, 1);
        }
        break;
    case EV_NW_RESULT_EVENT:
        if (vexo_mqtt_read_packet(client) != 0) ret = -1;
        break;
    default:
        break;
    }
    // The next event is asked for only while the connection is open; a send or read above may have
    // closed it without setting ret.
    if (ret == 0 && client->mqtt_state != MQTT_STATE_DISCONNECT) {
        int r = network_wait_event(client->netc, nullptr, 0, nullptr);
        if (r < 0) {
            VLOGW("network_wait_event ret %d, closing socket", r);
            vexo_mqtt_close_socket(client);
            ret = -1;
        }
    }
    vexo_mqtt_unlock(client);
    return ret;
}

} // extern "C"
