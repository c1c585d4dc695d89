// Received packets picked apart in place, the gate that refuses malformed
// bytes, and a fixed-seed fuzz run: every buffer is an exact-size heap copy,
// so ASan sees any read past the packet.
#include <string.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "mqtt_fakes.h"

namespace {

struct Parsed {
    uint16_t id;
    std::string topic, payload;
};

// Runs the three parsers on one packet and copies out what their pointers refer to, so the result
// does not depend on the packet's lifetime. The parsers get no length, so the buffer must already
// hold a complete packet. A pointer left null gives an empty string, which is what the rows other
// than publish expect.
Parsed ParseAll(const Bytes &pkt) {
    Parsed r;
    const uint8_t *topic = nullptr, *msg = nullptr;
    r.id = mqtt_parse_msg_id(pkt.data());
    uint16_t tlen = mqtt_parse_pub_topic_ptr(pkt.data(), &topic);
    uint16_t mlen = mqtt_parse_pub_msg_ptr(pkt.data(), &msg);
    if (topic) r.topic.assign(reinterpret_cast<const char *>(topic), tlen);
    if (msg) r.payload.assign(reinterpret_cast<const char *>(msg), mlen);
    return r;
}

TEST(MqttParse, ReceivedPackets) {
    // 300 bytes make the topic length 01 2C and the remaining length 2 + 300 + 2 + 4 = 308,
    // written B4 02 (0x34 + 2 * 128). The second length byte moves the topic along by one.
    const std::string long_topic(300, 'T');
    const struct {
        const char *name;
        Bytes pkt;
        Parsed want;
    } cases[] = {
        {"connack", hex("20 02 00 00"), {0, "", ""}},
        {"pingresp", hex("D0 00"), {0, "", ""}},
        {"suback", hex("90 03 00 07 01"), {7, "", ""}},
        {"unsuback", hex("B0 02 00 09"), {9, "", ""}},
        {"puback", hex("40 02 12 34"), {0x1234, "", ""}},
        {"pubrec", hex("50 02 12 35"), {0x1235, "", ""}},
        {"pubrel", hex("62 02 12 36"), {0x1236, "", ""}},
        {"pubcomp", hex("70 02 12 37"), {0x1237, "", ""}},
        {"publish QoS 0", hex("30 06 00 01 74 68 69 21"), {0, "t", "hi!"}},
        {"publish QoS 0 empty payload", hex("30 03 00 01 74"), {0, "t", ""}},
        {"publish QoS 1", hex("32 08 00 01 74 00 05 68 69 21"), {5, "t", "hi!"}},
        {"publish QoS 2 dup retained", hex("3D 07 00 01 74 AB CD 6F 6B"), {0xABCD, "t", "ok"}},
        {"publish QoS 1, 300-byte topic",
         hex("32 B4 02 01 2C") + text(long_topic) + hex("01 02") + text("data"),
         {0x0102, long_topic, "data"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // An ASSERT, because nothing after it may run on bytes the gate did not accept as exactly
        // one whole packet.
        ASSERT_EQ(mqtt_check_packet(c.pkt.data(), c.pkt.size()), int(c.pkt.size()));
        Parsed got = ParseAll(c.pkt);
        EXPECT_EQ(got.id, c.want.id);
        EXPECT_EQ(got.topic, c.want.topic);
        EXPECT_EQ(got.payload, c.want.payload);

        // The copying parsers are told no capacity, so each buffer is sized from the expected
        // length beforehand.
        std::string topic(c.want.topic.size(), '\0'), payload(c.want.payload.size(), '\0');
        EXPECT_EQ(mqtt_parse_pub_topic(c.pkt.data(), reinterpret_cast<uint8_t *>(topic.data())),
                  topic.size());
        EXPECT_EQ(mqtt_parse_publish_msg(c.pkt.data(), reinterpret_cast<uint8_t *>(payload.data())),
                  payload.size());
        EXPECT_EQ(topic, c.want.topic);
        EXPECT_EQ(payload, c.want.payload);
    }
}

TEST(MqttParse, RemainingLengthField) {
    // Each byte carries seven bits, lowest group first, and its top bit says that another follows:
    // FF FF 03 is 127 + 127 * 128 + 3 * 16384 = 65535.
    const struct {
        const char *header;
        uint8_t bytes;
        uint16_t value;
    } cases[] = {
        {"30 00", 1, 0},           {"30 7F", 1, 127},         {"30 80 01", 2, 128}, {"30 FF 7F", 2, 16383},
        {"30 80 80 01", 3, 16384}, {"30 FF FF 03", 3, 65535}, {"30 AC 02", 2, 300},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.header);
        Bytes h = hex(c.header);
        EXPECT_EQ(mqtt_num_rem_len_bytes(h.data()), c.bytes);
        EXPECT_EQ(mqtt_parse_rem_len(h.data()), c.value);
    }
}

// The gate: complete and sound, wait for more, or refuse.
TEST(MqttParse, CheckRefusesMalformedInput) {
    // Missing bytes mean wait, but a body that is all there and has the wrong size is refused. 80
    // 80 04 is 4 * 16384 = 65536, one more than 16 bits hold. In 32 04 00 01 74 00 the topic takes
    // three of the four body bytes, leaving one where the identifier needs two. The last row
    // expects 2, the size of the first packet alone, so a caller can step to the next.
    const struct {
        const char *name;
        const char *bytes;
        int want;
    } cases[] = {
        {"nothing", "", MQTT_PACKET_INCOMPLETE},
        {"first byte only", "20", MQTT_PACKET_INCOMPLETE},
        {"body past the buffer", "20 02 00", MQTT_PACKET_INCOMPLETE},
        {"length continues past the buffer", "30 80", MQTT_PACKET_INCOMPLETE},
        {"publish cut inside its payload", "30 06 00 01 74 68", MQTT_PACKET_INCOMPLETE},
        {"fifth length byte", "30 FF FF FF FF 7F", MQTT_PACKET_MALFORMED},
        {"fourth length byte continues", "30 80 80 80 80", MQTT_PACKET_MALFORMED},
        {"length beyond 16 bits", "30 80 80 04", MQTT_PACKET_TOO_LARGE},
        {"largest four-byte length", "30 FF FF FF 7F", MQTT_PACKET_TOO_LARGE},
        {"reserved type 0", "00 00", MQTT_PACKET_MALFORMED},
        {"reserved type 15", "F0 00", MQTT_PACKET_MALFORMED},
        {"connack flags", "21 02 00 00", MQTT_PACKET_MALFORMED},
        {"puback flags", "42 02 00 01", MQTT_PACKET_MALFORMED},
        {"pubrel without bit 1", "60 02 00 01", MQTT_PACKET_MALFORMED},
        {"subscribe without bit 1", "80 06 00 01 00 01 74 00", MQTT_PACKET_MALFORMED},
        {"unsubscribe without bit 1", "A0 05 00 01 00 01 74", MQTT_PACKET_MALFORMED},
        {"pingresp flags", "D8 00", MQTT_PACKET_MALFORMED},
        {"publish QoS 3", "36 03 00 01 74", MQTT_PACKET_MALFORMED},
        {"connack too long", "20 03 00 00 00", MQTT_PACKET_MALFORMED},
        {"puback too short", "40 01 00", MQTT_PACKET_MALFORMED},
        {"pingresp with a body", "D0 01 00", MQTT_PACKET_MALFORMED},
        {"suback without a return code", "90 02 00 01", MQTT_PACKET_MALFORMED},
        {"publish without topic length", "30 01 00", MQTT_PACKET_MALFORMED},
        {"publish topic past the packet", "30 03 00 05 74", MQTT_PACKET_MALFORMED},
        {"publish QoS 1 without identifier", "32 04 00 01 74 00", MQTT_PACKET_MALFORMED},
        {"packet followed by the next", "D0 00 20 02 00 00", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = hex(c.bytes);
        // data() of an empty vector has no specified value, so the empty row passes an explicit
        // null with length 0.
        EXPECT_EQ(mqtt_check_packet(b.empty() ? nullptr : b.data(), b.size()), c.want);
    }
}

// What the codec builds, the gate accepts and the parsers read back.
TEST(MqttParse, BuiltPublishReadsBack) {
    Broker br;
    // With 400 bytes the body is 2 + 8 + 2 + 400 = 412 bytes long, so the packet needs a two-byte
    // length field.
    std::string payload(400, 'p');
    uint16_t id = 0;
    // The packet is expected to carry the value seq holds before the call.
    br.b.seq = 0x1234;
    ASSERT_EQ(mqtt_publish_with_qos(&br.b, "dev/1/up", payload.data(), 400, 1, 2, &id), 1);
    // at throws if nothing was sent, so a missing packet fails the test here. The reference stays
    // good while br.log is not added to.
    const Bytes &p = br.log.packets.at(0);
    ASSERT_EQ(mqtt_check_packet(p.data(), p.size()), int(p.size()));
    Parsed got = ParseAll(p);
    EXPECT_EQ(got.id, 0x1234);
    EXPECT_EQ(got.topic, "dev/1/up");
    EXPECT_EQ(got.payload, payload);
    EXPECT_EQ(MQTTParseMessageQos(p.data()), 2);
    EXPECT_EQ(MQTTParseMessageRetain(p.data()), 1);
}

// Seeds of every type, mutated by a fixed-seed generator. An accepted buffer
// must be parseable inside its own bytes; a refused one is left alone.
TEST(MqttParse, FuzzedPacketsStayInsideTheirBytes) {
    // The long seed has the length 8A 01, 10 + 128 = 138: two bytes of topic length, 128 of topic,
    // two of identifier and six of payload. It gives the edits a multi-byte length field to hit.
    const Bytes seeds[] = {
        hex("20 02 00 00"),
        hex("D0 00"),
        hex("90 04 00 07 01 80"),
        hex("B0 02 00 09"),
        hex("40 02 12 34"),
        hex("62 02 12 36"),
        hex("30 06 00 01 74 68 69 21"),
        hex("32 08 00 01 74 00 05 68 69 21"),
        hex("3D 07 00 01 74 AB CD 6F 6B"),
        hex("34 8A 01 00 80") + Bytes(128, 'x') + hex("00 01 61 62 63 64 65 66"),
        hex("82 06 00 01 00 01 74 01"),
        hex("10 0D 00 04 4D 51 54 54 04 02 00 3C 00 01 61"),
    };
    // mt19937 yields the same sequence for a given seed on every platform, so a failing buffer
    // turns up again on the next run.
    std::mt19937 rng(20261221);
    // Each completed round adds to exactly one counter, so the totals show whether the edits still
    // reach every branch.
    int accepted = 0, refused = 0, waiting = 0;
    for (int i = 0; i < 50000; i++) {
        Bytes b = seeds[rng() % std::size(seeds)];
        int edits = 1 + int(rng() % 3);
        for (int k = 0; k < edits; k++) {
            // For a non-empty buffer at is below its size, which keeps the index and erase in
            // range. An empty one gets 0, and only the insert can make it grow again.
            size_t at = b.empty() ? 0 : rng() % b.size();
            switch (rng() % 5) {
            case 0: // flip bits
                if (!b.empty()) b[at] ^= uint8_t(1u << (rng() % 8));
                break;
            case 1: // a random byte
                if (!b.empty()) b[at] = uint8_t(rng());
                break;
            case 2: // insert
                b.insert(b.begin() + long(at), uint8_t(rng()));
                break;
            case 3: // delete
                if (!b.empty()) b.erase(b.begin() + long(at));
                break;
            default: // truncate
                // Since at is below the size, this drops at least one byte of a non-empty buffer.
                b.resize(at);
            }
        }
        // Exact-size heap copy: no slack for a stray read to land in.
        std::unique_ptr<uint8_t[]> buf(new uint8_t[b.size() ? b.size() : 1]);
        // An empty vector may return a null data(), which memcpy must not be given even for zero
        // bytes.
        if (!b.empty()) memcpy(buf.get(), b.data(), b.size());
        int r = mqtt_check_packet(buf.get(), b.size());
        // Negative is a refusal, 0 asks for more bytes, and a positive result is the length of the
        // first packet.
        if (r < 0) {
            refused++;
            continue;
        }
        if (r == 0) {
            waiting++;
            continue;
        }
        accepted++;
        ASSERT_LE(size_t(r), b.size());
        // buf can hold bytes after the accepted packet, and they would hide a read past its end.
        // This copy stops at r.
        std::unique_ptr<uint8_t[]> pkt(new uint8_t[size_t(r)]);
        memcpy(pkt.get(), buf.get(), size_t(r));
        // One byte short is only ever "wait for more".
        ASSERT_EQ(mqtt_check_packet(pkt.get(), size_t(r) - 1), MQTT_PACKET_INCOMPLETE) << to_hex(b);
        // The type byte, the length bytes and the body must add up to what the gate reported, so
        // gate and parsers agree on where the packet ends.
        size_t header = 1 + mqtt_num_rem_len_bytes(pkt.get());
        ASSERT_EQ(header + mqtt_parse_rem_len(pkt.get()), size_t(r));
        (void)mqtt_parse_msg_id(pkt.get());
        // Neither pointer has a starting value, so the null checks below need the parsers to write
        // both for packets of every type.
        const uint8_t *topic, *msg;
        uint16_t tlen = mqtt_parse_pub_topic_ptr(pkt.get(), &topic);
        uint16_t mlen = mqtt_parse_pub_msg_ptr(pkt.get(), &msg);
        if (MQTTParseMessageType(pkt.get()) == MQTT_MSG_PUBLISH) {
            ASSERT_TRUE(topic && msg);
            // At QoS 1 and 2 the identifier lies between topic and message, so the topic may end
            // before msg. The message has to end exactly with the packet.
            ASSERT_LE(topic + tlen, msg);
            ASSERT_EQ(msg + mlen, pkt.get() + r);
            // One buffer takes both copies back to back, the topic at 0 and the message at tlen,
            // with no room to spare for either length being wrong.
            std::string copy(size_t(tlen) + mlen, '\0');
            mqtt_parse_pub_topic(pkt.get(), reinterpret_cast<uint8_t *>(copy.data()));
            mqtt_parse_publish_msg(pkt.get(), reinterpret_cast<uint8_t *>(copy.data()) + tlen);
        } else {
            ASSERT_EQ(topic, nullptr);
            ASSERT_EQ(msg, nullptr);
            ASSERT_EQ(tlen + mlen, 0);
        }
    }
    // The corpus reaches all three outcomes.
    EXPECT_GT(accepted, 1000);
    EXPECT_GT(refused, 1000);
    EXPECT_GT(waiting, 1000);
}

} // namespace
