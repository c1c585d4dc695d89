// Our packets against a real broker: a mosquitto of our own on a free
// 127.0.0.1 port, spoken to over TCP with nothing but the codec. Skipped when
// mosquitto is not installed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "mqtt_fakes.h"

namespace {

std::string FindMosquitto() {
    std::string dirs = getenv("PATH") ? getenv("PATH") : "";
    dirs += ":/usr/sbin:/usr/local/sbin";
    std::stringstream ss(dirs);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        if (dir.empty()) continue;
        std::string path = dir + "/mosquitto";
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

int ConnectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
    close(fd);
    return -1;
}

void Pause(long ms) {
    timespec ts{0, ms * 1000000L};
    nanosleep(&ts, nullptr);
}

// The codec's send hook over a socket: all or nothing, as the client's is.
int SendAll(void *ctx, const void *buf, unsigned int count) {
    int fd = *static_cast<int *>(ctx);
    auto *p = static_cast<const uint8_t *>(buf);
    for (unsigned int done = 0; done < count;) {
        ssize_t n = send(fd, p + done, count - done, MSG_NOSIGNAL);
        if (n <= 0) return 0;
        done += unsigned(n);
    }
    return int(count);
}

// The next whole packet from the broker, or an empty one after `ms`
// without it (or when the broker closed). `rx` keeps what follows it.
Bytes ReadPacket(int fd, Bytes &rx, int ms = 5000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int r = mqtt_check_packet(rx.data(), rx.size());
        EXPECT_GE(r, 0) << "broker sent malformed bytes: " << to_hex(rx);
        if (r < 0) return {};
        if (r > 0) {
            Bytes pkt(rx.begin(), rx.begin() + r);
            rx.erase(rx.begin(), rx.begin() + r);
            return pkt;
        }
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                .count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, int(left)) <= 0) return {};
        uint8_t buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return {};
        rx.insert(rx.end(), buf, buf + n);
    }
}

class MqttBroker : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string exe = FindMosquitto();
        if (exe.empty()) GTEST_SKIP() << "mosquitto is not installed";
        char dir[] = "/tmp/vx-mqtt-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        // The port is free when chosen; another program may take it before
        // mosquitto binds, so a broker that dies at start gets another port.
        for (int attempt = 0; attempt < 3 && fd_ < 0; attempt++) {
            port_ = FreePort();
            ASSERT_GT(port_, 0);
            std::ofstream(dir_ + "/mosquitto.conf") << "listener " << port_ << " 127.0.0.1\n"
                                                    << "allow_anonymous true\n"
                                                    << "persistence false\n";
            Start(exe);
        }
        ASSERT_GE(fd_, 0) << "mosquitto did not start; its log is in " << dir_;
        broker_.b.socket_info = &fd_;
        broker_.b.send = SendAll;
    }

    void TearDown() override {
        if (fd_ >= 0) close(fd_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (!dir_.empty() && !HasFailure()) {
            unlink((dir_ + "/mosquitto.conf").c_str());
            unlink((dir_ + "/mosquitto.log").c_str());
            rmdir(dir_.c_str());
        }
    }

    void Start(const std::string &exe) {
        std::string conf = dir_ + "/mosquitto.conf", log = dir_ + "/mosquitto.log";
        pid_ = fork();
        if (pid_ == 0) {
            int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            execl(exe.c_str(), "mosquitto", "-c", conf.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 250; i++) { // up to 5 s for the listener
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            fd_ = ConnectTo(port_);
            if (fd_ >= 0) return;
            Pause(20);
        }
    }

    Bytes Read(int ms = 5000) { return ReadPacket(fd_, rx_, ms); }

    // Reads until `done` holds, answering the broker's QoS handshakes with
    // the codec's acknowledgements. Keeps every packet by type.
    void Pump(const std::function<bool()> &done) {
        while (!done()) {
            Bytes p = Read();
            ASSERT_FALSE(p.empty()) << "no answer from the broker";
            uint8_t type = MQTTParseMessageType(p.data());
            uint16_t id = mqtt_parse_msg_id(p.data());
            seen_[type].push_back(p);
            int answered = 1;
            if (type == MQTT_MSG_PUBLISH && MQTTParseMessageQos(p.data()) == 1)
                answered = mqtt_puback(&broker_.b, id);
            if (type == MQTT_MSG_PUBLISH && MQTTParseMessageQos(p.data()) == 2)
                answered = mqtt_pubrec(&broker_.b, id);
            if (type == MQTT_MSG_PUBREC) answered = mqtt_pubrel(&broker_.b, id);
            if (type == MQTT_MSG_PUBREL) answered = mqtt_pubcomp(&broker_.b, id);
            ASSERT_EQ(answered, 1);
        }
    }

    bool Seen(uint8_t type, uint16_t id) {
        for (const auto &p : seen_[type])
            if (mqtt_parse_msg_id(p.data()) == id) return true;
        return false;
    }

    std::string dir_;
    int port_ = -1;
    pid_t pid_ = -1;
    int fd_ = -1;
    Bytes rx_;
    Broker broker_{"vexora-codec-test"};
    std::map<uint8_t, std::vector<Bytes>> seen_;
};

struct Delivery {
    std::string topic, payload;
    uint8_t qos;
};

Delivery Picked(const Bytes &p) {
    const uint8_t *t, *m;
    uint16_t tl = mqtt_parse_pub_topic_ptr(p.data(), &t);
    uint16_t ml = mqtt_parse_pub_msg_ptr(p.data(), &m);
    return {std::string(reinterpret_cast<const char *>(t), tl),
            std::string(reinterpret_cast<const char *>(m), ml), MQTTParseMessageQos(p.data())};
}

TEST_F(MqttBroker, ConnectSubscribePublishRoundTrip) {
    auto &b = broker_.b;
    mqtt_set_alive(&b, 30);
    mqtt_init_auth(&b, "vexora", "secret");
    ASSERT_EQ(mqtt_set_will(&b, "vexora/codec/will", "gone", 4, 1, 0), 0);
    ASSERT_EQ(mqtt_connect(&b), 1);
    EXPECT_EQ(to_hex(Read()), "20 02 00 00");

    uint16_t sub = 0;
    ASSERT_EQ(mqtt_subscribe(&b, "vexora/codec/#", &sub, 1), 1);
    Bytes suback = Read();
    ASSERT_EQ(suback.size(), 5u);
    EXPECT_EQ(MQTTParseMessageType(suback.data()), MQTT_MSG_SUBACK);
    EXPECT_EQ(mqtt_parse_msg_id(suback.data()), sub);
    EXPECT_EQ(suback[4], 1); // granted QoS 1

    // QoS 1: the broker acknowledges ours and routes it back to us at QoS 1.
    uint16_t id1 = 0;
    ASSERT_EQ(mqtt_publish_with_qos(&b, "vexora/codec/one", "hello broker", 12, 0, 1, &id1), 1);
    Pump([&] { return Seen(MQTT_MSG_PUBACK, id1) && seen_[MQTT_MSG_PUBLISH].size() == 1; });
    Delivery d = Picked(seen_[MQTT_MSG_PUBLISH][0]);
    EXPECT_EQ(d.topic, "vexora/codec/one");
    EXPECT_EQ(d.payload, "hello broker");
    EXPECT_EQ(d.qos, 1);

    // QoS 0 with a 300-byte payload: a two-byte remaining length both ways.
    std::string big(300, 'B');
    ASSERT_EQ(mqtt_publish_with_qos(&b, "vexora/codec/big", big.data(), 300, 0, 0, nullptr), 1);
    Pump([&] { return seen_[MQTT_MSG_PUBLISH].size() == 2; });
    d = Picked(seen_[MQTT_MSG_PUBLISH][1]);
    EXPECT_EQ(d.topic, "vexora/codec/big");
    EXPECT_EQ(d.payload, big);
    EXPECT_EQ(d.qos, 0);

    // QoS 2: PUBREC, our PUBREL, PUBCOMP; delivered at the subscription's QoS 1.
    uint16_t id2 = 0;
    ASSERT_EQ(mqtt_publish_with_qos(&b, "vexora/codec/two", "twice", 5, 0, 2, &id2), 1);
    EXPECT_EQ(id2, id1 + 1);
    Pump([&] { return Seen(MQTT_MSG_PUBCOMP, id2) && seen_[MQTT_MSG_PUBLISH].size() == 3; });
    EXPECT_TRUE(Seen(MQTT_MSG_PUBREC, id2));
    d = Picked(seen_[MQTT_MSG_PUBLISH][2]);
    EXPECT_EQ(d.topic, "vexora/codec/two");
    EXPECT_EQ(d.payload, "twice");
    EXPECT_EQ(d.qos, 1);

    uint16_t unsub = 0;
    ASSERT_EQ(mqtt_unsubscribe(&b, "vexora/codec/#", &unsub), 1);
    Pump([&] { return Seen(MQTT_MSG_UNSUBACK, unsub); });
    // Nothing comes back once unsubscribed; the ping answer is the next packet.
    ASSERT_EQ(mqtt_publish_with_qos(&b, "vexora/codec/one", "unheard", 7, 0, 0, nullptr), 1);
    ASSERT_EQ(mqtt_ping(&b), 1);
    EXPECT_EQ(to_hex(Read()), "D0 00");

    // After DISCONNECT the broker closes the connection.
    ASSERT_EQ(mqtt_disconnect(&b), 1);
    EXPECT_TRUE(Read().empty());
    EXPECT_EQ(seen_[MQTT_MSG_PUBLISH].size(), 3u);
}

// The retain bit we set survives the broker's store and comes back set.
TEST_F(MqttBroker, RetainedMessageReachesALaterSubscriber) {
    auto &b = broker_.b;
    ASSERT_EQ(mqtt_connect(&b), 1);
    EXPECT_EQ(to_hex(Read()), "20 02 00 00");
    ASSERT_EQ(mqtt_publish_with_qos(&b, "vexora/codec/kept", "state", 5, 1, 0, nullptr), 1);
    uint16_t sub = 0;
    ASSERT_EQ(mqtt_subscribe(&b, "vexora/codec/kept", &sub, 0), 1);
    Pump([&] { return Seen(MQTT_MSG_SUBACK, sub) && !seen_[MQTT_MSG_PUBLISH].empty(); });
    const Bytes &p = seen_[MQTT_MSG_PUBLISH][0];
    EXPECT_EQ(MQTTParseMessageRetain(p.data()), 1);
    EXPECT_EQ(Picked(p).payload, "state");
}

// The will we stored goes out inside CONNECT; the broker publishes it, with
// its QoS and retain bit, when the connection drops without DISCONNECT.
TEST_F(MqttBroker, WillIsPublishedWhenTheConnectionDrops) {
    auto &b = broker_.b;
    ASSERT_EQ(mqtt_set_will(&b, "vexora/codec/status", "offline", 7, 1, 1), 0);
    ASSERT_EQ(mqtt_connect(&b), 1);
    ASSERT_EQ(to_hex(Read()), "20 02 00 00");

    int fd = ConnectTo(port_);
    ASSERT_GE(fd, 0);
    Bytes rx;
    Broker watcher("vexora-codec-watcher");
    watcher.b.socket_info = &fd;
    watcher.b.send = SendAll;
    ASSERT_EQ(mqtt_connect(&watcher.b), 1);
    EXPECT_EQ(to_hex(ReadPacket(fd, rx)), "20 02 00 00");
    uint16_t sub = 0;
    ASSERT_EQ(mqtt_subscribe(&watcher.b, "vexora/codec/status", &sub, 2), 1);
    Bytes suback = ReadPacket(fd, rx);
    EXPECT_EQ(to_hex(suback), "90 03 00 01 02");

    close(fd_);
    fd_ = -1;
    Bytes will = ReadPacket(fd, rx);
    ASSERT_FALSE(will.empty());
    Delivery d = Picked(will);
    EXPECT_EQ(d.topic, "vexora/codec/status");
    EXPECT_EQ(d.payload, "offline");
    EXPECT_EQ(d.qos, 1);
    // A live subscriber gets the will as published; the retain bit shows
    // only to later subscribers.
    EXPECT_EQ(MQTTParseMessageRetain(will.data()), 0);
    EXPECT_EQ(mqtt_puback(&watcher.b, mqtt_parse_msg_id(will.data())), 1);

    uint16_t later = 0;
    ASSERT_EQ(mqtt_unsubscribe(&watcher.b, "vexora/codec/status", &later), 1);
    EXPECT_EQ(mqtt_parse_msg_id(ReadPacket(fd, rx).data()), later);
    ASSERT_EQ(mqtt_subscribe(&watcher.b, "vexora/codec/status", &later, 0), 1);
    EXPECT_EQ(MQTTParseMessageType(ReadPacket(fd, rx).data()), MQTT_MSG_SUBACK);
    Bytes kept = ReadPacket(fd, rx);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(MQTTParseMessageRetain(kept.data()), 1);
    EXPECT_EQ(Picked(kept).payload, "offline");
    close(fd);
}

} // namespace
