// Packets the codec builds, byte for byte against the MQTT 3.1.1 layouts
// (expected bytes written from the standard's figures), the packet
// identifier's life, the will block, failures and size limits.
#include <string.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "mqtt_fakes.h"

namespace {

// These seven bytes follow the two fixed header bytes of a short CONNECT, so its flags byte sits
// at index 9 and the two keep-alive bytes come after it.
const Bytes kMqtt = hex("00 04 4D 51 54 54 04"); // protocol name and level

// One row of the layout table: a codec call and the whole packet it must hand to the send hook,
// fixed header included.
struct BuildCase {
    const char *name;
    // Gives back the codec's own result, which the test requires to be 1 for each row. The handle
    // is new for each row, so the first packet identifier a row takes is 1.
    std::function<int(mqtt_broker_handle_t *)> build;
    Bytes expected;
};

// The rows rely on the one-letter client identifier "a" that a default Broker sends, seen as 00 01
// 61 in the CONNECT rows.
std::vector<BuildCase> BuildCases() {
    // The lengths are chosen so that CONNECT needs a two-byte remaining length: 10 bytes of
    // variable header, 3 for the client identifier, 2 + 141 and 2 + 142 make 300. That is 2 * 128
    // + 44, sent low group first as AC 02.
    const std::string user(141, 'u'), pass(142, 'p');
    return {
        {"connect minimal",
         [](auto *b) {
             mqtt_set_alive(b, 60);
             return mqtt_connect(b);
         },
         hex("10 0D") + kMqtt + hex("02 00 3C 00 01 61")},
        {"connect user and password",
         [](auto *b) {
             mqtt_set_alive(b, 60);
             // Flags C2 are user name 80, password 40 and clean session 02. The user name comes
             // before the password in the payload.
             mqtt_init_auth(b, "u", "p");
             return mqtt_connect(b);
         },
         hex("10 13") + kMqtt + hex("C2 00 3C 00 01 61 00 01 75 00 01 70")},
        // 3.1.1 forbids the password flag without the user-name flag (brokers
        // close the connection): an empty user name goes with it.
        {"connect password without user",
         [](auto *b) {
             mqtt_set_alive(b, 60);
             mqtt_init_auth(b, "", "pw");
             return mqtt_connect(b);
         },
         hex("10 13") + kMqtt + hex("C2 00 3C 00 01 61 00 00 00 02 70 77")},
        {"connect empty id, no clean session, default keep-alive",
         [](auto *b) {
             // Re-initialising puts the keep-alive back to 300 seconds, sent as 01 2C, and a null
             // identifier goes out as a zero-length string.
             mqtt_init(b, nullptr);
             // Has to follow mqtt_init, which sets this field back to 1.
             b->clean_session = 0;
             return mqtt_connect(b);
         },
         hex("10 0C") + kMqtt + hex("00 01 2C 00 00")},
        {"connect with retained QoS 1 will",
         [](auto *b) {
             mqtt_set_alive(b, 60);
             // The will turns the flags into 2E: retain 20, QoS 1 as 08, will present 04, clean
             // session 02. Topic and message follow the client identifier, each with its own
             // two-byte length.
             mqtt_set_will(b, "w", "bye", 3, 1, 1);
             return mqtt_connect(b);
         },
         hex("10 15") + kMqtt + hex("2E 00 3C 00 01 61 00 01 77 00 03 62 79 65")},
        {"connect with QoS 2 will",
         [](auto *b) {
             mqtt_set_alive(b, 60);
             // QoS 2 takes the next bit up, 10, so the flags are 10 + 04 + 02 = 16. An empty
             // message still sends its length, 00 00.
             mqtt_set_will(b, "w", "", 0, 2, 0);
             return mqtt_connect(b);
         },
         hex("10 12") + kMqtt + hex("16 00 3C 00 01 61 00 01 77 00 00")},
        {"connect remaining length 300",
         [user, pass](auto *b) {
             mqtt_set_alive(b, 60);
             // The strings are captured by value because this lambda runs after BuildCases has
             // returned and its locals are gone.
             mqtt_init_auth(b, user.c_str(), pass.c_str());
             return mqtt_connect(b);
         },
         hex("10 AC 02") + kMqtt + hex("C2 00 3C 00 01 61 00 8D") + text(user) + hex("00 8E") + text(pass)},
        {"publish QoS 0 retained",
         [](auto *b) { return mqtt_publish_with_qos(b, "t", "x", 1, 1, 0, nullptr); },
         hex("31 04 00 01 74 78")},
        {"publish QoS 1", [](auto *b) { return mqtt_publish_with_qos(b, "a/b", "hi", 2, 0, 1, nullptr); },
         hex("32 09 00 03 61 2F 62 00 01 68 69")},
        {"publish QoS 2 retained, empty payload",
         [](auto *b) { return mqtt_publish_with_qos(b, "t", nullptr, 0, 1, 2, nullptr); },
         hex("35 05 00 01 74 00 01")},
        {"publish QoS 3 goes as QoS 0",
         [](auto *b) { return mqtt_publish_with_qos(b, "t", "", 0, 0, 3, nullptr); }, hex("30 03 00 01 74")},
        {"subscribe QoS 1", [](auto *b) { return mqtt_subscribe(b, "t", nullptr, 1); },
         hex("82 06 00 01 00 01 74 01")},
        {"subscribe QoS 5 requests QoS 0", [](auto *b) { return mqtt_subscribe(b, "t", nullptr, 5); },
         hex("82 06 00 01 00 01 74 00")},
        {"unsubscribe", [](auto *b) { return mqtt_unsubscribe(b, "a/#", nullptr); },
         hex("A2 07 00 01 00 03 61 2F 23")},
        {"puback", [](auto *b) { return mqtt_puback(b, 0x1234); }, hex("40 02 12 34")},
        {"pubrec", [](auto *b) { return mqtt_pubrec(b, 0x1234); }, hex("50 02 12 34")},
        {"pubrel", [](auto *b) { return mqtt_pubrel(b, 0x1234); }, hex("62 02 12 34")},
        {"pubcomp", [](auto *b) { return mqtt_pubcomp(b, 0xFFFF); }, hex("70 02 FF FF")},
        {"pingreq", [](auto *b) { return mqtt_ping(b); }, hex("C0 00")},
        {"disconnect", [](auto *b) { return mqtt_disconnect(b); }, hex("E0 00")},
    };
}

TEST(MqttBuild, PacketsMatchTheStandardLayouts) {
    for (const auto &c : BuildCases()) {
        SCOPED_TRACE(c.name);
        // A new handle for each row keeps one row's will, credentials and identifiers out of the
        // next.
        Broker br;
        EXPECT_EQ(c.build(&br.b), 1);
        ASSERT_EQ(br.log.packets.size(), 1u);
        // Comparing hex text rather than raw bytes makes a mismatch readable in the test output.
        EXPECT_EQ(to_hex(br.log.packets[0]), to_hex(c.expected));
        // The will block belongs to the handle and outlives the send, so rows that set a will
        // leave one block allocated. Packet buffers must already be freed here.
        EXPECT_EQ(fakes::live_blocks(), br.b.will_data ? 1u : 0u);
    }
}

// Remaining lengths at each boundary of the 7-bit groups, through a QoS 0
// publish to "t" (topic string 3 bytes, so payload = length - 3).
TEST(MqttBuild, RemainingLengthBoundaries) {
    // Each length byte carries seven bits, low group first, with the top bit set while more
    // follow. 203 is 1 * 128 + 75, so it gives 4B with the top bit set, CB, then 01.
    const struct {
        uint32_t rem;
        const char *encoded;
    } cases[] = {
        {3, "03"},        {127, "7F"},         {128, "80 01"},        {203, "CB 01"},
        {16383, "FF 7F"}, {16384, "80 80 01"}, {2097151, "FF FF 7F"}, {2097152, "80 80 80 01"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rem);
        Broker br;
        // The smallest row, 3, leaves an empty payload; a row below 3 would wrap this unsigned
        // subtraction.
        std::string payload(c.rem - 3, 'z');
        ASSERT_EQ(mqtt_publish_with_qos(&br.b, "t", payload.data(), uint32_t(payload.size()), 0, 0, nullptr),
                  1);
        ASSERT_EQ(br.log.packets.size(), 1u);
        const Bytes &p = br.log.packets[0];
        Bytes head = hex("30") + hex(c.encoded) + hex("00 01 74");
        // Must stop the test on a mismatch, since the slices below would run past the end of a
        // shorter packet.
        ASSERT_EQ(p.size(), head.size() + payload.size());
        EXPECT_EQ(to_hex(Bytes(p.begin(), p.begin() + long(head.size()))), to_hex(head));
        EXPECT_EQ(std::string(p.begin() + long(head.size()), p.end()), payload);
        EXPECT_EQ(fakes::live_blocks(), 0u);
    }
}

TEST(MqttBuild, PacketIdentifiers) {
    Broker br;
    // A marker value the codec would not hand out this early, so an unwanted write through the
    // pointer shows.
    uint16_t id = 0xAAAA;
    // QoS 0 neither takes an identifier nor writes the out pointer.
    ASSERT_EQ(mqtt_publish_with_qos(&br.b, "t", "x", 1, 0, 0, &id), 1);
    EXPECT_EQ(id, 0xAAAA);
    // seq holds the next identifier to hand out, not the last one used, so it is still 1 after a
    // QoS 0 publish.
    EXPECT_EQ(br.b.seq, 1);
    // SUBSCRIBE, UNSUBSCRIBE and QoS 1 and 2 publishes draw from the same counter, hence the run
    // 1, 2, 3, 4 below.
    ASSERT_EQ(mqtt_publish_with_qos(&br.b, "t", "x", 1, 0, 1, &id), 1);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(to_hex(br.log.packets[1]), "32 06 00 01 74 00 01 78");
    ASSERT_EQ(mqtt_subscribe(&br.b, "t", &id, 0), 1);
    EXPECT_EQ(id, 2);
    ASSERT_EQ(mqtt_unsubscribe(&br.b, "t", &id), 1);
    EXPECT_EQ(id, 3);
    ASSERT_EQ(mqtt_publish_with_qos(&br.b, "t", "x", 1, 0, 2, &id), 1);
    EXPECT_EQ(id, 4);

    // Identifier 0 is not one: after 0xFFFF comes 1.
    br.b.seq = 0xFFFF;
    ASSERT_EQ(mqtt_subscribe(&br.b, "t", &id, 0), 1);
    // The last 16-bit value is itself valid and is sent; the step past it is what skips 0.
    EXPECT_EQ(id, 0xFFFF);
    EXPECT_EQ(to_hex(br.log.packets.back()), "82 06 FF FF 00 01 74 00");
    ASSERT_EQ(mqtt_subscribe(&br.b, "t", &id, 0), 1);
    EXPECT_EQ(id, 1);

    // A SUBSCRIBE that fails for memory still uses its identifier up.
    fakes::fail_allocation(1);
    EXPECT_EQ(mqtt_subscribe(&br.b, "t", &id, 0), -1);
    // The out pointer is written even though the call returns -1, so a caller must go by the
    // result and not by a changed id.
    EXPECT_EQ(id, 2);
    EXPECT_EQ(br.b.seq, 3);
}

// mqtt_init resets identity, credentials, counter, keep-alive and clean session, but leaves the
// send hook as it was.
TEST(MqttBuild, InitAndAuth) {
    Broker br("first");
    mqtt_init_auth(&br.b, "user", "secret");
    mqtt_init_auth(&br.b, nullptr, ""); // null and empty leave the fields alone
    EXPECT_STREQ(br.b.username, "user");
    EXPECT_STREQ(br.b.password, "secret");
    // These two values differ from the defaults, so the checks after the re-init prove a reset and
    // not just untouched fields.
    br.b.seq = 9;
    mqtt_set_alive(&br.b, 5);
    mqtt_init(&br.b, "second");
    EXPECT_STREQ(br.b.clientid, "second");
    EXPECT_STREQ(br.b.username, "");
    EXPECT_STREQ(br.b.password, "");
    EXPECT_EQ(br.b.seq, 1);
    EXPECT_EQ(br.b.alive, 300);
    EXPECT_EQ(br.b.clean_session, 1);
    EXPECT_EQ(br.b.send, &SendLog::hook); // the client's hook survives a re-init
}

// A value longer than its field is cut to 191 bytes, never inside a UTF-8
// character.
TEST(MqttBuild, LongFieldsAreCutAtACharacterBoundary) {
    Broker br;
    std::string ascii(300, 'i');
    // A plain cut at 191 bytes would keep C3 at index 190 and drop A9 at index 191, so the codec
    // has to step back to 190.
    std::string accented = std::string(190, 'p') + "\xC3\xA9" + "q"; // é spans bytes 190 and 191
    // Init comes first because it clears the user name and password that the next call stores.
    mqtt_init(&br.b, ascii.c_str());
    mqtt_init_auth(&br.b, accented.c_str(), accented.c_str());
    EXPECT_EQ(std::string(br.b.clientid), ascii.substr(0, 191));
    EXPECT_EQ(std::string(br.b.username), accented.substr(0, 190));
    EXPECT_EQ(std::string(br.b.password), accented.substr(0, 190));
    EXPECT_NE(fakes::log_lines().find("3/mqtt password longer than 191 bytes, cut to 190"),
              std::string::npos);
    ASSERT_EQ(mqtt_connect(&br.b), 1);
    // One type byte, two length bytes, ten of variable header plus the identifier's two-byte
    // length, then the cut fields: 590 in all. The remaining length is 587, which is over 127 and
    // so needs the second length byte.
    EXPECT_EQ(br.log.packets[0].size(), 1u + 2 + 12 + 191 + 2 * (2 + 190));
}

TEST(MqttBuild, WillBlock) {
    Broker br;
    ASSERT_EQ(mqtt_set_will(&br.b, "w", "bye", 3, 3, 1), 0);
    ASSERT_NE(br.b.will_data, nullptr);
    // The block is kept in wire form, each string behind its two-byte length, just as it appears
    // in the CONNECT payload.
    EXPECT_EQ(to_hex(Bytes(br.b.will_data, br.b.will_data + br.b.will_len)), "00 01 77 00 03 62 79 65");
    EXPECT_EQ(br.b.will_qos, 0); // out of range
    EXPECT_EQ(br.b.will_retain, 1);

    // Replacing frees the old block; a null topic leaves no will at all.
    ASSERT_EQ(mqtt_set_will(&br.b, "status", "", 0, 1, 0), 0);
    // 2 + 6 for "status" and 2 + 0 for the empty message.
    EXPECT_EQ(br.b.will_len, 10u);
    EXPECT_EQ(fakes::live_blocks(), 1u);
    // A null topic counts as success and clears the will, whatever message comes with it.
    EXPECT_EQ(mqtt_set_will(&br.b, nullptr, "x", 1, 1, 0), 0);
    EXPECT_EQ(br.b.will_data, nullptr);
    EXPECT_EQ(br.b.will_len, 0u);
    EXPECT_EQ(fakes::live_blocks(), 0u);
    EXPECT_NE(fakes::log_lines().find("2/mqtt will topic is NULL\n"), std::string::npos);
    ASSERT_EQ(mqtt_connect(&br.b), 1);
    EXPECT_EQ(br.log.packets[0][9], 0x02); // no will flags

    EXPECT_EQ(mqtt_set_will(nullptr, "w", "", 0, 0, 0), -1);
    fakes::fail_allocation(1);
    // Running out of memory gives -2, apart from the -1 for a null handle, and must not leave a
    // length without a block.
    EXPECT_EQ(mqtt_set_will(&br.b, "w", "x", 1, 0, 0), -2);
    EXPECT_EQ(br.b.will_data, nullptr);
    EXPECT_EQ(br.b.will_len, 0u);
    EXPECT_NE(fakes::log_lines().find("4/mqtt out of memory"), std::string::npos);
}

// Heap exhaustion at each block and short or failed sends: the result, the
// line logged, nothing kept.
TEST(MqttBuild, FailuresFreeEverythingAndReport) {
    using Build = std::function<int(mqtt_broker_handle_t *)>;
    const Build connect = [](auto *b) { return mqtt_connect(b); };
    const Build publish = [](auto *b) { return mqtt_publish_with_qos(b, "t", "payload", 7, 0, 1, nullptr); };
    const Build subscribe = [](auto *b) { return mqtt_subscribe(b, "t", nullptr, 1); };
    const Build unsubscribe = [](auto *b) { return mqtt_unsubscribe(b, "t", nullptr); };
    const Build ping = [](auto *b) { return mqtt_ping(b); };
    const Build puback = [](auto *b) { return mqtt_puback(b, 1); };
    const struct {
        const char *name;
        Build build;
        // Which allocation to fail, counted from 1 after the Broker is set up; 0 lets them all
        // succeed.
        int fail_alloc;
        // What the send hook reports in place of its usual answer. The short sends are one byte
        // under the packet: 14 of 15 for CONNECT, 7 of 8 for SUBSCRIBE, 3 of 4 for PUBACK.
        std::optional<int> send_result;
        int expected;
        // Null where the row does not check the log.
        const char *line;
    } cases[] = {
        {"connect heap", connect, 1, {}, -2, "4/mqtt out of memory when malloc connect packet\n"},
        {"publish header heap", publish, 1, {}, -1, "4/mqtt out of memory when malloc publish var_header\n"},
        {"publish packet heap", publish, 2, {}, -1, "4/mqtt out of memory when malloc publish packet\n"},
        {"subscribe topic heap",
         subscribe,
         1,
         {},
         -1,
         "4/mqtt out of memory when malloc subscribe utf_topic\n"},
        {"subscribe packet heap",
         subscribe,
         2,
         {},
         -1,
         "4/mqtt out of memory when malloc subscribe packet\n"},
        {"unsubscribe topic heap",
         unsubscribe,
         1,
         {},
         -1,
         "4/mqtt out of memory when malloc subscribe utf_topic\n"},
        {"connect short send", connect, 0, 14, -1, nullptr},
        {"connect failed send", connect, 0, -1, -1, nullptr},
        {"publish hook gave 0", publish, 0, 0, -1, nullptr},
        {"subscribe short send", subscribe, 0, 7, -1, nullptr},
        {"unsubscribe short send", unsubscribe, 0, 6, -1, nullptr},
        {"ping short send", ping, 0, 1, -1, nullptr},
        {"puback short send", puback, 0, 3, -1, nullptr},
        {"puback longer answer counts as sent", puback, 0, 9, 1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Broker br;
        br.log.result = c.send_result;
        fakes::fail_allocation(c.fail_alloc);
        EXPECT_EQ(c.build(&br.b), c.expected);
        // A failed allocation must stop the call before the hook runs. A failed send still reaches
        // the hook once, and the codec does not try again.
        EXPECT_EQ(br.log.packets.size(), c.fail_alloc ? 0u : 1u);
        if (c.line) {
            // An exact match, so a second logged line would fail the row as well.
            EXPECT_EQ(fakes::log_lines(), c.line);
        }
        EXPECT_EQ(fakes::live_blocks(), 0u);
    }

    // Zeroed by hand instead of using Broker, which installs a hook; mqtt_init does not supply
    // one, so connecting must fail rather than call through null.
    mqtt_broker_handle_t no_hook{};
    mqtt_init(&no_hook, "a");
    EXPECT_EQ(mqtt_connect(&no_hook), -1);
    EXPECT_EQ(mqtt_ping(nullptr), -1);
    EXPECT_EQ(mqtt_publish_with_qos(nullptr, "t", "", 0, 0, 0, nullptr), -1);
}

// Fields whose lengths the packet cannot carry are refused before anything
// is sent.
TEST(MqttBuild, OversizedFieldsAreRefused) {
    Broker br;
    uint16_t id = 0;
    // One more than the 65,535 that a two-byte string length can hold.
    std::string topic16(65536, 't');
    EXPECT_EQ(mqtt_publish_with_qos(&br.b, topic16.c_str(), "", 0, 0, 1, &id), -1);
    EXPECT_EQ(id, 0); // refused before an identifier was taken
    EXPECT_EQ(mqtt_subscribe(&br.b, topic16.c_str(), nullptr, 0), -1);
    EXPECT_EQ(mqtt_set_will(&br.b, topic16.c_str(), "", 0, 0, 0), -1);
    std::string small = "x";
    EXPECT_EQ(mqtt_set_will(&br.b, "w", small.data(), 65536, 0, 0), -1);
    // One byte more than four length bytes carry; the payload is never read.
    EXPECT_EQ(mqtt_publish_with_qos(&br.b, "t", small.data(), MQTT_MAX_REMAINING_LENGTH - 2, 0, 0, nullptr),
              -1);
    // Added to the topic's 3 bytes in 32 bits this would wrap round to 2 and look small, so the
    // limit has to hold without that wrap.
    EXPECT_EQ(mqtt_publish_with_qos(&br.b, "t", small.data(), 0xFFFFFFFFu, 0, 0, nullptr), -1);
    // A null payload is accepted only with length 0, as in the empty-payload row of BuildCases.
    EXPECT_EQ(mqtt_publish_with_qos(&br.b, "t", nullptr, 1, 0, 0, nullptr), -1);
    EXPECT_TRUE(br.log.packets.empty());
    EXPECT_EQ(fakes::live_blocks(), 0u);

    // UNSUBSCRIBE fills its 1,024-byte buffer exactly with a 1,017-byte
    // filter; one more is refused, not cut.
    std::string fits(1017, 'f'), over(1018, 'f');
    // 1 type byte, 2 length bytes, 2 for the identifier, 2 for the filter length and 1,017 of
    // filter make 1,024.
    ASSERT_EQ(mqtt_unsubscribe(&br.b, fits.c_str(), &id), 1);
    ASSERT_EQ(br.log.packets.size(), 1u);
    EXPECT_EQ(br.log.packets[0].size(), 1024u);
    EXPECT_EQ(to_hex(Bytes(br.log.packets[0].begin(), br.log.packets[0].begin() + 7)),
              "A2 FD 07 00 02 03 F9"); // 1,021 = FD 07; identifier 2 follows the refused subscribe's 1
    EXPECT_EQ(mqtt_unsubscribe(&br.b, over.c_str(), &id), -1);
    // Unlike the refused publish above, a refused UNSUBSCRIBE has already taken its identifier and
    // written it out.
    EXPECT_EQ(id, 3);
    EXPECT_EQ(br.log.packets.size(), 1u);
}

} // namespace
