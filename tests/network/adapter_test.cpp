// The adapter layer on the virtual board against a scripted adapter: the
// test plays the adapter's events and sees what the layer asks of it and
// what it reports to the record's owner.
#include <string.h>

#include <string>
#include <vector>

#include "board_fixture.h"
#include "core_rng.h"
#include "host_command.h"
#include "mbedtls/ssl.h"
#include "vexo_mem.h"
#include "vexo_network_adapter.h"

namespace {

constexpr uint8_t kIndex = NW_ADAPTER_INDEX_CUSTOM;

// The meaning of a and b depends on what: connect keeps the local port and the IPv4 word, listen
// the port, send the length offered and the result returned, user_cmd the command and its value.
// The rest leave both 0.
struct Call {
    std::string what;
    int socket;
    uint32_t a, b;
};

// The scripted adapter: seven sockets, every call recorded, sends taken as
// `accept` says, events played by Emit.
struct Fake {
    bool ready = true;
    // Set through the adapter table's callback entry. The event players below call it unchecked,
    // so the adapter must be registered first.
    CBFuncEx_t cb = nullptr;
    void *cb_param = nullptr;
    // Indexed by socket number, 1 to 7; slot 0 is never handed out.
    uint64_t tags[8] = {};
    bool used[8] = {};
    int next = 1;
    // Only counts up, so a socket number that is used again gets a new tag and its former life can
    // be told apart. The first tag is 101.
    uint64_t tag_counter = 100;
    std::vector<Call> calls;
    std::vector<int> accept; // results of the next sends (front first); empty: all taken
    std::string rx;          // bytes waiting on every socket
    std::vector<std::string> names;

    // Plays a socket event with the socket's current tag unless another is given. Passing 1 makes
    // a stale event, since tags start at 101. Parameter 3 carries the record the event is for.
    void Emit(uint32_t id, int socket, uint32_t p2, network_ctrl_t *ctrl, uint64_t tag = 0) {
        OS_EVENT ev = {id, static_cast<uint32_t>(socket), p2, network_ptr_param(ctrl)};
        vexo_network_cb_param_t param = {tag ? tag : (socket >= 0 ? tags[socket] : 0), cb_param};
        cb(&ev, &param);
    }
    // An event about the whole adapter has tag 0 and carries the adapter's index where a socket
    // event carries the record.
    void Adapter(uint32_t id, uint32_t up) {
        OS_EVENT ev = {id, 0, up, kIndex};
        vexo_network_cb_param_t param = {0, cb_param};
        cb(&ev, &param);
    }
    // A DNS answer of `n` addresses 10.0.0.1, .2, ... for the record.
    void Dns(network_ctrl_t *ctrl, int n) {
        // The list goes over to the receiver with the event and is not freed here, so it has to
        // come from the board heap. The extra byte keeps the size above zero when n is 0.
        auto *list = static_cast<vexo_dns_ip_result *>(vexo_heap_zalloc(n * sizeof(vexo_dns_ip_result) + 1));
        // The first part of an address sits in the lowest byte: 0x0000000A | 2 << 24 is
        // 0x0200000A, or 10.0.0.2.
        for (int i = 0; i < n; i++)
            network_set_ip_ipv4(&list[i].ip, 0x0000000A | (static_cast<uint32_t>(i + 1) << 24));
        OS_EVENT ev = {EV_NW_DNS_RESULT, static_cast<uint32_t>(n), network_ptr_param(list),
                       network_ptr_param(ctrl)};
        vexo_network_cb_param_t param = {0, cb_param};
        cb(&ev, &param);
    }
    int Count(const std::string &what) const {
        int n = 0;
        for (const Call &c : calls)
            n += c.what == what;
        return n;
    }
    // Looks from the newest call backwards and returns null if there is none. The pointer is good
    // only until the next recorded call, which may move the vector's storage.
    const Call *Last(const std::string &what) const {
        for (auto it = calls.rbegin(); it != calls.rend(); ++it)
            if (it->what == what) return &*it;
        return nullptr;
    }
};
// The table's functions are lambdas without captures, so they reach the fake through this pointer.
// Run sets it before registering the adapter.
Fake *g;

// Number, open flag and tag must all agree, so a caller still holding the tag from before a socket
// was reused is turned down.
bool Valid(int id, uint64_t tag) {
    return id > 0 && id < 8 && g->used[id] && g->tags[id] == tag;
}

// The entries are matched to the struct's fields by position, so each nullptr holds the place of
// an operation the fake does not offer. Removing one would shift all that follow.
network_adapter_info kFakeAdapter = {
    [](void *) -> uint8_t { return g->ready; },
    [](uint8_t, uint64_t *tag, void *, uint8_t, void *) -> int {
        // Tries all seven numbers once, starting at next and wrapping: with next at 7, k = 0 gives
        // 6 % 7 + 1 = 7 and k = 1 gives 7 % 7 + 1 = 1. Moving next past the number handed out puts
        // off the reuse of a freed one.
        for (int k = 0; k < 7; k++) {
            int id = (g->next + k - 1) % 7 + 1;
            if (g->used[id]) continue;
            g->used[id] = true;
            g->tags[id] = *tag = ++g->tag_counter;
            g->next = id % 7 + 1;
            g->calls.push_back({"create", id, 0, 0});
            return id;
        }
        return -1;
    },
    [](int id, uint64_t tag, uint16_t lport, vexo_ip_addr_t *ip, uint16_t rport, void *) -> int {
        // Recorded before the tag is checked, so a refused call shows up too. A result of 0 only
        // means the attempt has begun; the test decides its outcome with Emit.
        g->calls.push_back({"connect", id, lport, ip->ipv4});
        (void)rport;
        return Valid(id, tag) ? 0 : -1;
    },
    [](int id, uint64_t tag, uint16_t lport, void *) -> int {
        g->calls.push_back({"listen", id, lport, 0});
        return Valid(id, tag) ? 0 : -1;
    },
    [](int, uint64_t, vexo_ip_addr_t *, uint16_t *, void *) -> int { return 0; },
    [](int id, uint64_t tag, void *) -> int {
        g->calls.push_back({"disconnect", id, 0, 0});
        return Valid(id, tag) ? 0 : -1;
    },
    [](int id, uint64_t tag, void *) -> int {
        g->calls.push_back({"close", id, 0, 0});
        if (!Valid(id, tag)) return -1;
        g->used[id] = false;
        return 0;
    },
    [](int id, void *) -> int {
        g->calls.push_back({"force_close", id, 0, 0});
        // No tag is compared here, so the number is freed whoever holds it. The range check only
        // protects the array.
        if (id > 0 && id < 8) g->used[id] = false;
        return 0;
    },
    [](int id, uint64_t tag, uint8_t *buf, uint32_t len, int, vexo_ip_addr_t *, uint16_t *, void *) -> int {
        if (!Valid(id, tag)) return -1;
        // A null buffer asks how many bytes are waiting and takes none of them.
        if (!buf) return static_cast<int>(g->rx.size());
        uint32_t n = len < g->rx.size() ? len : static_cast<uint32_t>(g->rx.size());
        memcpy(buf, g->rx.data(), n);
        // Only what was copied is removed, so a short read leaves the rest for the next one.
        g->rx.erase(0, n);
        return static_cast<int>(n);
    },
    [](int id, uint64_t tag, const uint8_t *, uint32_t len, int, vexo_ip_addr_t *, uint16_t, void *) -> int {
        if (!Valid(id, tag)) return -1;
        int r = static_cast<int>(len);
        // A send with a valid tag uses up one scripted result. With {0} the next send takes
        // nothing and the ones after it take everything; with {-1} the next one fails.
        if (!g->accept.empty()) {
            r = g->accept.front();
            g->accept.erase(g->accept.begin());
        }
        g->calls.push_back({"send", id, len, static_cast<uint32_t>(r)});
        return r;
    },
    [](int id, uint64_t tag, void *) -> int { return Valid(id, tag) ? 0 : -1; },
    [](int *, uint32_t, void *) {},
    nullptr,
    nullptr,
    [](int id, uint64_t, uint32_t cmd, uint32_t value, void *) -> int {
        g->calls.push_back({"user_cmd", id, cmd, value});
        return 0;
    },
    [](const char *name, uint32_t len, void *, void *) -> int {
        // The name is copied by its length, so it need not be terminated. The answer comes later,
        // when the test calls Dns.
        g->names.push_back(std::string(name, len));
        return 0;
    },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    [](vexo_ip_addr_t *ip, vexo_ip_addr_t *mask, vexo_ip_addr_t *gw, void *) -> int {
        network_set_ip_ipv4(ip, 0x0F00000A);
        network_set_ip_ipv4(mask, 0x00FFFFFF);
        network_set_ip_ipv4(gw, 0x0100000A);
        return 0;
    },
    [](CBFuncEx_t cb, void *param, void *) {
        g->cb = cb;
        g->cb_param = param;
    },
    nullptr,
    "fake",
    7,
    1,
    0,
};

uint32_t BoardHeapUsed() {
    uint32_t used = 0;
    OS_MemInfo(&used, nullptr, nullptr);
    return used;
}

// What reached the record's callback.
std::vector<OS_EVENT> g_results;
// Keeps a copy of the event, so the test can look at it after the callback has returned.
int32_t Collect(void *event, void *) {
    g_results.push_back(*static_cast<OS_EVENT *>(event));
    return 0;
}

class AdapterTest : public SchedulerTest {
  protected:
    // Runs body in a board task with the fake adapter registered.
    [[noreturn]] void Run(std::function<void()> body) {
        // The task body below captures nothing, so the test's function reaches it through this
        // static member.
        body_fn_ = std::move(body);
        RunInTask([] {
            RNG_Init();
            // Static, so g and the registered adapter still point to a live object after this
            // lambda returns.
            static Fake fake;
            g = &fake;
            network_register_adapter(kIndex, &kFakeAdapter, &fake);
            body_fn_();
        });
    }
    // Allocates, initialises and sets the mode in the order network_connect needs. The caller must
    // release the record.
    static network_ctrl_t *Record(bool tcp = true) {
        network_ctrl_t *c = network_alloc_ctrl(kIndex);
        network_init_ctrl(c, nullptr, Collect, nullptr);
        network_set_base_mode(c, tcp, 10000, 0, 0, 0, 0);
        return c;
    }
    static vexo_ip_addr_t Ip(uint32_t v) {
        vexo_ip_addr_t ip;
        network_set_ip_ipv4(&ip, v);
        return ip;
    }
    // Returns the events as ID and first parameter and empties the store, so each call sees only
    // what came since the last one. Tests also call it bare to drop events from their setup.
    static std::vector<std::pair<uint32_t, int>> Results() {
        std::vector<std::pair<uint32_t, int>> out;
        for (const OS_EVENT &e : g_results)
            out.push_back({e.ID, static_cast<int>(e.Param1)});
        g_results.clear();
        return out;
    }
    static inline std::function<void()> body_fn_;
};

using R = std::vector<std::pair<uint32_t, int>>;

TEST_F(AdapterTest, AddressText) {
    struct Case {
        const char *text;
        bool is_ipv4;
        uint32_t word;
    } cases[] = {
        {"192.168.1.20", true, 0x1401A8C0},
        {"0.0.0.0", true, 0},
        {"300.1.1.1", false, 0x0101012C},
        {"", false, 0},
        {"...", false, 0},
        {"1.2.3", false, 0x00030201},
        {"1.2.3.4.", false, 0x04030201},
        {"1.2.3.4a", false, 0},
        {"0001.2.3.4", false, 0x04030201},
    };
    for (const Case &c : cases) {
        auto len = static_cast<uint32_t>(strlen(c.text));
        EXPECT_EQ(network_string_is_ipv4(c.text, len), c.is_ipv4 ? 1 : 0) << c.text;
        if (c.word || c.is_ipv4) {
            EXPECT_EQ(network_string_to_ipv4(c.text, len), c.word) << c.text;
        }
    }
    EXPECT_EQ(network_string_to_ipv4(std::string(40, '1').c_str(), 40), 0u) << "longer than the copy";
    struct V6 {
        const char *text;
        int ok;
        uint8_t first, last;
    } v6[] = {{"fe80::1", 1, 0xfe, 1}, {"1:2:3:4:5:6:7:8", 1, 0, 8}, {"::", 1, 0, 0},
              {"1:2:3", 0, 0, 0},      {"1:::2", 0, 0, 0},           {"1:2:3:4:5:6:7:8:9", 0, 0, 0},
              {"1::2::3", 0, 0, 0},    {"host.example", 0, 0, 0}};
    for (const V6 &c : v6) {
        vexo_ip_addr_t ip;
        EXPECT_EQ(network_string_to_ipv6(c.text, &ip), c.ok) << c.text;
        // ip starts uninitialised, so the parser has to write is_ipv6 either way: 1 on success,
        // 0xFF on failure.
        EXPECT_EQ(ip.is_ipv6, c.ok ? 1 : 0xFF) << c.text;
        if (c.ok) {
            // The bytes are in network order, so the group 1 at the start of 1:2:3:4:5:6:7:8 is 00
            // 01 and its first byte is 0.
            EXPECT_EQ(ip.ipv6_u8_addr[0], c.first) << c.text;
            EXPECT_EQ(ip.ipv6_u8_addr[15], c.last) << c.text;
        }
    }
}

// A dotted address is connected at once; a name goes through DNS and then its
// addresses in turn until one answers; the owner hears once.
TEST_F(AdapterTest, ConnectTriesEveryResolvedAddressInTurn) {
    Run([] {
        network_ctrl_t *c = Record();
        EXPECT_EQ(network_connect(c, "10.0.0.9", 8, nullptr, 80, 0), 1);
        EXPECT_EQ(c->state, NW_STATE_CONNECTING);
        EXPECT_TRUE(g->names.empty());
        EXPECT_EQ(g->Last("connect")->b, 0x0900000Au);
        network_force_close_socket(c);

        // In the first round the third address answers, in the second it fails like the others.
        for (bool last_answers : {true, false}) {
            EXPECT_EQ(network_connect(c, "three.test", 10, nullptr, 80, 0), 1);
            EXPECT_EQ(c->state, NW_STATE_WAIT_DNS);
            EXPECT_EQ(g->names.back(), "three.test");
            g->Dns(c, 3);
            for (uint32_t i = 1; i <= 3; i++) {
                EXPECT_EQ(g->Last("connect")->b, 0x0000000Au | (i << 24)) << i;
                // Each error must make the layer ask for the next address, which the following
                // pass checks. In the first round the third attempt is left open for the
                // CONNECT_OK below.
                if (i < 3 || !last_answers) g->Emit(EV_NW_SOCKET_ERROR, c->socket_id, 0, c);
            }
            if (last_answers) g->Emit(EV_NW_SOCKET_CONNECT_OK, c->socket_id, 0, c);
            // Exactly one entry is expected, so the failures along the way must not reach the
            // owner one by one.
            EXPECT_EQ(Results(), (R{{EV_NW_RESULT_CONNECT, last_answers ? 0 : -1}}));
            EXPECT_EQ(c->state, last_answers ? NW_STATE_ONLINE : NW_STATE_CONNECTING);
            network_force_close_socket(c);
        }
        network_release_ctrl(c);
    });
}

TEST_F(AdapterTest, AutomaticLocalPortsStepThroughTheirRange) {
    Run([] {
        network_ctrl_t *c = Record();
        vexo_ip_addr_t ip = Ip(0x0900000A);
        std::vector<uint32_t> ports;
        // The bases run 60100, 60200 and so on, so pass 54 reaches 60100 + 5400 = 65500. One more
        // step would give 65600, beyond a 16-bit port, and pass 55 sees the wrap. The first
        // expectation holds only if no automatic port was used before the loop.
        for (int i = 0; i < 56; i++) {
            network_connect(c, nullptr, 0, &ip, 80, 0);
            // The layer asks for the base plus the socket number; taking the number off leaves the
            // base.
            ports.push_back(g->Last("connect")->a - static_cast<uint32_t>(c->socket_id));
            network_force_close_socket(c);
        }
        EXPECT_EQ(ports[0], 60100u);
        EXPECT_EQ(ports[1], 60200u);
        EXPECT_EQ(ports[54], 65500u);
        EXPECT_EQ(ports[55], 60000u) << "past 65500 the base starts again";
        network_ctrl_t *d = Record();
        // While c holds 7000, d is refused it, and the release of c makes it available again.
        EXPECT_EQ(network_set_local_port(c, 7000), 0);
        EXPECT_EQ(network_set_local_port(d, 7000), -1);
        EXPECT_EQ(network_set_local_port(d, 0), 0);
        network_release_ctrl(c);
        EXPECT_EQ(network_set_local_port(d, 7000), 0) << "a released record holds no port";
        network_release_ctrl(d);
    });
}

// Only bytes the adapter took are waited for: a refused send followed by a
// taken one completes when the taken one is confirmed.
TEST_F(AdapterTest, ARefusedSendNeverStallsLaterConfirmations) {
    Run([] {
        network_ctrl_t *c = Record();
        vexo_ip_addr_t ip = Ip(0x0900000A);
        network_connect(c, nullptr, 0, &ip, 80, 0);
        g->Emit(EV_NW_SOCKET_CONNECT_OK, c->socket_id, 0, c);
        Results();
        uint8_t data[100] = {};
        // 99 matches neither count expected below, so a taken that was never written fails the
        // checks.
        uint32_t taken = 99;
        g->accept = {0};
        EXPECT_EQ(network_tx(c, data, 100, 0, nullptr, 0, &taken, 0), 0) << "full";
        EXPECT_EQ(taken, 0u);
        EXPECT_EQ(network_tx(c, data, 100, 0, nullptr, 0, &taken, 0), 1);
        EXPECT_EQ(taken, 100u);
        // This confirms only the 100 bytes of the second send. If the refused 100 were counted as
        // well, the layer would wait for 200 and report no result.
        g->Emit(EV_NW_SOCKET_TX_OK, c->socket_id, 100, c);
        EXPECT_EQ(Results(), (R{{EV_NW_RESULT_TX, 0}}));
        g->accept = {-1};
        EXPECT_EQ(network_tx(c, data, 100, 0, nullptr, 0, &taken, 0), -1);
        // The scripted -1 is used up by now, so this failure does not come from the script.
        EXPECT_EQ(network_tx(c, data, 100, 0, nullptr, 0, &taken, 0), -1) << "closed after a failed send";
        network_force_close_socket(c);
        network_release_ctrl(c);
    });
}

TEST_F(AdapterTest, EventsOnAnIdleConnection) {
    Run([] {
        network_ctrl_t *c = Record();
        vexo_ip_addr_t ip = Ip(0x0900000A);
        network_connect(c, nullptr, 0, &ip, 80, 0);
        g->Emit(EV_NW_SOCKET_CONNECT_OK, c->socket_id, 0, c);
        Results();
        // The event only announces the data; the bytes stay in the fake until network_rx fetches
        // them.
        g->rx = "hello";
        g->Emit(EV_NW_SOCKET_RX_NEW, c->socket_id, 5, c);
        EXPECT_EQ(Results(), (R{{EV_NW_RESULT_EVENT, 0}}));
        EXPECT_EQ(c->new_rx_flag, 1);
        EXPECT_EQ(network_wait_event(c, nullptr, 0, nullptr), 0) << "at once";
        // A stale tag (the socket's former life) is dropped.
        g->Emit(EV_NW_SOCKET_REMOTE_CLOSE, c->socket_id, 0, c, 1);
        EXPECT_TRUE(Results().empty());
        // The adapter goes down with five bytes still unread. From here a send must fail, while a
        // read still gets what had arrived.
        g->Adapter(EV_NW_STATE, 0);
        EXPECT_EQ(Results(), (R{{EV_NW_RESULT_EVENT, -1}}));
        uint8_t buf[8];
        uint32_t n = 0, taken = 0;
        EXPECT_EQ(network_tx(c, buf, 1, 0, nullptr, 0, &taken, 0), -1);
        EXPECT_EQ(network_rx(c, buf, sizeof buf, 0, nullptr, nullptr, &n), 0)
            << "what came first can be read";
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), n), "hello");
        network_force_close_socket(c);
        network_release_ctrl(c);
    });
}

TEST_F(AdapterTest, AnOrderlyCloseWithoutATask) {
    Run([] {
        network_ctrl_t *c = Record();
        vexo_ip_addr_t ip = Ip(0x0900000A);
        network_connect(c, nullptr, 0, &ip, 80, 0);
        g->Emit(EV_NW_SOCKET_CONNECT_OK, c->socket_id, 0, c);
        Results();
        // Saved before the close, so the CLOSE_OK event names this socket whatever the record
        // holds by then.
        int id = c->socket_id;
        // 1 means the close is under way: the adapter has been asked to disconnect, and the owner
        // hears of it only when CLOSE_OK arrives.
        EXPECT_EQ(network_close(c, 0), 1);
        EXPECT_EQ(c->state, NW_STATE_DISCONNECTING);
        EXPECT_EQ(g->Count("disconnect"), 1);
        g->Emit(EV_NW_SOCKET_CLOSE_OK, id, 0, c);
        EXPECT_EQ(c->state, NW_STATE_OFF_LINE);
        EXPECT_EQ(c->socket_id, -1);
        EXPECT_EQ(Results(), (R{{EV_NW_RESULT_CLOSE, 0}}));
        network_release_ctrl(c);
    });
}

// A late address list is freed, and so is everything a record's TLS made.
TEST_F(AdapterTest, NothingIsLeftOnTheBoardHeap) {
    Run([] {
        network_ctrl_t *c = Record();
        // Taken after the record exists, so its own memory is part of the baseline and only the
        // address list and the TLS parts have to go.
        uint32_t start = BoardHeapUsed();
        g->Dns(c, 2); // nobody waits for it
        EXPECT_EQ(BoardHeapUsed(), start);
        EXPECT_EQ(network_set_server_cert(c, reinterpret_cast<const unsigned char *>("x"), 2), -2)
            << "TLS is off";
        network_init_tls(c, 2);
        network_init_tls(c, 0);
        EXPECT_EQ(c->tls_verify_mode, 2) << "the first mode stays";
        // The text and its terminator make two bytes but no certificate. With TLS on, the same
        // call gets past the -2 refusal and fails with -6, and deinit must still bring the heap
        // back to the baseline.
        EXPECT_EQ(network_set_server_cert(c, reinterpret_cast<const unsigned char *>("x"), 2), -6);
        network_deinit_tls(c);
        EXPECT_EQ(BoardHeapUsed(), start);
        network_release_ctrl(c);
    });
}

// The host as given is the server name, from 1 to 255 characters.
TEST_F(AdapterTest, TheServerNameIsTheHostUpTo255Characters) {
    Run([] {
        // 255 is the longest name that is kept, 256 the first that is not.
        for (size_t len : {255u, 256u, 300u}) {
            network_ctrl_t *c = Record();
            network_init_tls(c, 0);
            // ".com" adds four characters, so the host is exactly len long.
            std::string host = std::string(len - 4, 'h') + ".com";
            network_connect(c, host.c_str(), static_cast<uint32_t>(len), nullptr, 443, 0);
            g->Dns(c, 1);
            // The handshake starts once the TCP connection is up, so the name lookup and the
            // connect have to be played out first.
            g->Emit(EV_NW_SOCKET_CONNECT_OK, c->socket_id, 0, c);
            EXPECT_EQ(c->state, NW_STATE_SHAKEHAND) << len;
            EXPECT_GE(g->Count("send"), 1) << "the client hello went out";
            auto *ssl = static_cast<mbedtls_ssl_context *>(c->ssl);
            if (len <= 255) {
                ASSERT_NE(ssl->hostname, nullptr);
                EXPECT_EQ(std::string(ssl->hostname), host);
            } else {
                // A host that is too long still gets as far as the handshake, only without a
                // server name.
                EXPECT_EQ(ssl->hostname, nullptr) << len;
            }
            network_force_close_socket(c);
            network_release_ctrl(c);
            Results();
        }
    });
}

} // namespace
