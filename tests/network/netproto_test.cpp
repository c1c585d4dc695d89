// DHCP and DNS clients on their own (no board): the messages they build, the
// replies they take or refuse, and their timing decisions, over a clock the
// test sets and a counting heap.
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dhcp_def.h"
#include "dns_def.h"
#include "fake_heap.h"
#include "vexo_mem.h"

namespace {
// The clients' only clock. It moves when a test assigns it, so deadlines can be hit to the
// millisecond without waiting.
uint64_t g_now_ms = 0;
}

extern "C" uint64_t vexo_mcu_tick64_ms(void) {
    return g_now_ms;
}
extern "C" void vexo_log_log(int, const char *, const char *, ...) {}
// The two address helpers of the adapter layer the DNS client uses.
extern "C" void network_set_ip_ipv4(vexo_ip_addr_t *ip, uint32_t ipv4) {
    // Clearing the whole struct also sets is_ipv6 to 0, which makes the address count as valid;
    // 0xFF in that field is the mark of an invalid one.
    memset(ip, 0, sizeof *ip);
    ip->ipv4 = ipv4;
}
extern "C" uint8_t network_ip_is_vaild(const vexo_ip_addr_t *ip) {
    return ip->is_ipv6 != 0xFF;
}
extern "C" void network_set_ip_invaild(vexo_ip_addr_t *ip) {
    ip->is_ipv6 = 0xFF;
}
// Built on vexo_heap_malloc so that zeroed blocks come from the same heap as the others and enter
// the live() count checked in TearDown.
extern "C" void *vexo_heap_zalloc(size_t len) {
    void *p = vexo_heap_malloc(len);
    memset(p, 0, len);
    return p;
}

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
// Written for a little-endian host: in memory the value lies as C0 A8 00 01, so memcpy puts the
// right bytes into a message.
constexpr uint32_t kServer = 0x0100A8C0; // 192.168.0.1 in wire order
constexpr uint32_t kOffer = 0x6400A8C0;  // 192.168.0.100

Bytes ToBytes(const Buffer_Struct &b) {
    return Bytes(b.Data, b.Data + b.Pos);
}

// The options of a built message: code -> data.
std::vector<std::pair<int, Bytes>> Options(const Bytes &m) {
    std::vector<std::pair<int, Bytes>> out;
    // Options start at 240, after 236 bytes of fixed fields and the 4-byte cookie. A 0 is padding
    // without a length byte, and 255 ends the list, so padding behind it is not seen.
    for (size_t p = 240; p < m.size() && m[p] != 255;) {
        if (m[p] == 0) {
            p++;
            continue;
        }
        // An option is code, length, data: 53, 1, 3 gives {53, {3}} and moves p on by 3. The
        // length is taken as it stands, so this suits messages the client built and not the
        // spoiled ones.
        out.push_back({m[p], Bytes(m.begin() + p + 2, m.begin() + p + 2 + m[p + 1])});
        p += 2 + m[p + 1];
    }
    return out;
}

// The pointer leads into `opts`, so the list has to outlive it. With a temporary list the result
// may only be compared with nullptr in the same expression.
const Bytes *Find(const std::vector<std::pair<int, Bytes>> &opts, int code) {
    for (const auto &o : opts)
        if (o.first == code) return &o.second;
    return nullptr;
}

class DhcpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_now_ms = 10000;
        // Resets the client but leaves out_ alone, so a test that calls SetUp again keeps the
        // message buffer and its ownership.
        memset(&c_, 0, sizeof c_);
        memcpy(c_.mac, kMac, 6);
        strcpy(c_.name, "brenox-021122334455");
        c_.xid = 0x1000;
        c_.state = DHCP_STATE_DISCOVER;
    }
    void TearDown() override {
        vexo_heap_free(out_.Data);
        // The output buffer is the one block the client leaves with the test. Once it is freed, a
        // count above zero is a leak.
        EXPECT_EQ(fake_heap::live(), 0u);
    }
    // A server reply of `type` to the client's current transaction.
    Bytes Reply(int type, std::vector<Bytes> opts = {}, uint32_t xid = 0) {
        // The type option goes first and the server id last, with the caller's options between
        // them. Tests depend on this order when they insert an option before the type or cut the
        // tail off.
        Bytes m(240, 0);
        m[0] = 2;
        m[1] = 1;
        m[2] = 6;
        // An xid of 0 stands for the client's current one, read at this moment. A DISCOVER moves
        // the xid on, so a reply has to be built after the Run that sent it.
        BytesPutBe32(&m[4], xid ? xid : c_.xid);
        memcpy(&m[16], &kOffer, 4);
        memcpy(&m[28], kMac, 6);
        BytesPutBe32(&m[236], 0x63825363);
        Bytes t = {53, 1, static_cast<uint8_t>(type)};
        Bytes id = {54, 4};
        id.insert(id.end(), reinterpret_cast<const uint8_t *>(&kServer),
                  reinterpret_cast<const uint8_t *>(&kServer) + 4);
        opts.insert(opts.begin(), t);
        opts.push_back(id);
        for (const Bytes &o : opts)
            m.insert(m.end(), o.begin(), o.end());
        m.push_back(255);
        return m;
    }
    int Run(Bytes *in = nullptr) {
        Buffer_Struct b = {in ? in->data() : nullptr, in ? static_cast<uint32_t>(in->size()) : 0u,
                           in ? static_cast<uint32_t>(in->size()) : 0u};
        return ip4_dhcp_run(&c_, in ? &b : nullptr, &out_, &remote_);
    }
    Bytes Sent() const { return Bytes(out_.Data, out_.Data + out_.Pos); }
    int SentType() const {
        Bytes m = Sent();
        // The shortest message that can hold a type has 240 bytes of head and 3 of option 53. A
        // step that sent nothing has Pos 0 and so gives type 0.
        if (m.size() < 243) return 0;
        auto opts = Options(m);
        const Bytes *t = Find(opts, 53);
        return t ? (*t)[0] : 0;
    }
    // Discover, take the offer, return with the REQUEST sent.
    void ToSelect() {
        Run();
        Bytes offer = Reply(2);
        ASSERT_EQ(Run(&offer), 0);
        ASSERT_EQ(SentType(), 3);
    }
    dhcp_client_info_t c_;
    Buffer_Struct out_ = {nullptr, 0, 0};
    uint32_t remote_ = 0;
};

TEST_F(DhcpTest, DiscoverIsPaddedTo308BytesWithItsOptionsInOrder) {
    ASSERT_EQ(Run(), 0);
    Bytes m = Sent();
    ASSERT_EQ(m.size(), 308u);
    EXPECT_EQ(BytesGetBe32(&m[4]), 0x1001u) << "xid moves on first";
    // The broadcast flag: the client has no address yet at which a unicast reply could reach it.
    EXPECT_EQ(BytesGetBe16(&m[10]), 0x8000u);
    EXPECT_EQ(remote_, 0xFFFFFFFFu);
    auto opts = Options(m);
    std::vector<int> codes;
    for (const auto &o : opts)
        codes.push_back(o.first);
    EXPECT_EQ(codes, (std::vector<int>{53, 55, 12, 61}));
    EXPECT_EQ(*Find(opts, 55), (Bytes{1, 3, 28, 54, 51, 23}));
    EXPECT_EQ(*Find(opts, 61), (Bytes{1, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_EQ(c_.state, DHCP_STATE_WAIT_OFFER);
}

// The REQUEST that takes an offer names the server (dnsmasq without
// dhcp-authoritative ignores it otherwise); a rebinding broadcast does not.
TEST_F(DhcpTest, RequestsNameTheServerWhenTheyTakeAnOfferOrRenew) {
    ToSelect();
    auto opts = Options(Sent());
    ASSERT_NE(Find(opts, 54), nullptr);
    EXPECT_EQ(*Find(opts, 50), Bytes(reinterpret_cast<const uint8_t *>(&kOffer),
                                     reinterpret_cast<const uint8_t *>(&kOffer) + 4));
    Bytes fqdn = *Find(opts, 81);
    // Option 81 carries three bytes, the flags and two result codes, in front of the name: 19 + 3
    // = 22 here.
    EXPECT_EQ(fqdn.size(), strlen(c_.name) + 3);
    EXPECT_EQ(std::string(Find(opts, 60)->begin(), Find(opts, 60)->end()), "MSFT 5.0");
    Bytes ack = Reply(5, {{51, 4, 0, 0, 0x0E, 0x10}});
    ASSERT_EQ(Run(&ack), 0);
    ASSERT_EQ(c_.state, DHCP_STATE_CHECK);
    // The client stops in CHECK after an ACK, and the test moves it on by hand. Setting the clock
    // to lease_p1_time shows that the renewal is due at that very millisecond.
    c_.state = DHCP_STATE_WAIT_LEASE_P1;
    g_now_ms = c_.lease_p1_time;
    Run();
    EXPECT_EQ(BytesGetBe16(&Sent()[10]), 0u) << "renewal is unicast";
    EXPECT_EQ(remote_, kServer);
    EXPECT_NE(Find(Options(Sent()), 54), nullptr);
    // With no answer to the renewal the client goes back to waiting, now for the second lease
    // time.
    g_now_ms += 2500;
    Run();
    EXPECT_EQ(c_.state, DHCP_STATE_WAIT_LEASE_P2);
    g_now_ms = c_.lease_p2_time;
    Run();
    EXPECT_EQ(BytesGetBe16(&Sent()[10]), 0x8000u);
    EXPECT_EQ(Find(Options(Sent()), 54), nullptr) << "rebinding asks any server";
    EXPECT_EQ(c_.state, DHCP_STATE_WAIT_SELECT_ACK);
}

TEST_F(DhcpTest, AnAckSetsTheLeaseTimesOnlyWhenItsTypeComesFirst) {
    ToSelect();
    Bytes ack = Reply(5, {{51, 4, 0, 0, 0x0E, 0x10}}); // 3,600 s
    ASSERT_EQ(Run(&ack), 0);
    // Counted from the clock at 10,000 ms with a lease of 3,600,000 ms: half gives 1,810,000,
    // seven eighths give 3,160,000 and the whole gives 3,610,000.
    EXPECT_EQ(c_.lease_p1_time, 1810000u);
    EXPECT_EQ(c_.lease_p2_time, 3160000u);
    EXPECT_EQ(c_.lease_end_time, 3610000u);
    EXPECT_EQ(c_.ip, kOffer);

    SetUp();
    ToSelect();
    Bytes late = Reply(5);
    Bytes early = {51, 4, 0, 0, 0x0E, 0x10};
    // Offset 240 is where the type option stood, so the lease time now precedes it. The client
    // reads options in order and does not yet know that this is an ACK, so the times stay 0.
    late.insert(late.begin() + 240, early.begin(), early.end());
    ASSERT_EQ(Run(&late), 0);
    EXPECT_EQ(c_.lease_p1_time, 0u);
    EXPECT_EQ(c_.lease_end_time, 0u);
}

TEST_F(DhcpTest, ANakInAnyStateStartsOverWithADiscover) {
    for (int state : {DHCP_STATE_WAIT_SELECT_ACK, DHCP_STATE_WAIT_LEASE_P1_ACK, DHCP_STATE_WAIT_LEASE_END}) {
        SetUp();
        c_.state = static_cast<uint8_t>(state);
        c_.ip = kOffer;
        Bytes nak = Reply(6);
        ASSERT_EQ(Run(&nak), 0);
        EXPECT_EQ(SentType(), 1) << state;
        EXPECT_EQ(c_.ip, 0u);
        EXPECT_EQ(c_.state, DHCP_STATE_WAIT_OFFER);
        // The buffer is dropped between rounds so that the next one starts without an old message.
        // The pointer has to be cleared too, or the next Run or TearDown would get a freed block.
        vexo_heap_free(out_.Data);
        out_ = {nullptr, 0, 0};
    }
}

// Four REQUESTs go unanswered (1.9, 3.8, 5.7, 7.6 s apart); the same offer a
// second time is then taken without an acknowledgement.
TEST_F(DhcpTest, TheSameOfferTwiceWithoutAckIsTaken) {
    for (int round = 0; round < 2; round++) {
        // Built at the top of the round so that in the second one it carries the xid of the new
        // DISCOVER. The first round does not use it, as ToSelect makes its own.
        Bytes offer = Reply(2);
        if (round == 0) {
            ToSelect();
        } else {
            ASSERT_EQ(Run(&offer), 0);
        }
        for (int i = 1; i <= 4; i++) {
            // Stops one millisecond short of the deadline, where nothing may be sent, and then
            // steps onto it: for i = 1 that is 1,899 ms and then 1,900.
            g_now_ms += 1900u * i - 1;
            Run();
            EXPECT_EQ(out_.Pos, 0u) << "not yet: try " << i;
            g_now_ms += 1;
            Run();
            EXPECT_EQ(SentType(), 3) << "resend " << i;
        }
        // The client gives up shortly after the fourth resend. The first time it starts over with
        // a DISCOVER; the second time it takes the address and goes to CHECK.
        g_now_ms += 100;
        Run();
        if (round == 0) {
            EXPECT_EQ(SentType(), 1) << "a new discover";
            EXPECT_EQ(c_.state, DHCP_STATE_WAIT_OFFER);
        }
    }
    EXPECT_EQ(c_.state, DHCP_STATE_CHECK);
    EXPECT_EQ(c_.ip, kOffer);
}

TEST_F(DhcpTest, BadRepliesAreRefusedAndOptionsNeverReadPastTheEnd) {
    Run();
    // `want` is the result of analyze_ip4_dhcp alone, which is the message type for a good reply.
    // Run reports -1 for each of these cases, even for the previous xid that the analysis answers
    // with 0, and the client keeps waiting for an offer.
    struct Case {
        const char *what;
        int want;
        std::function<void(Bytes &)> spoil;
    } cases[] = {
        {"op", -1, [](Bytes &m) { m[0] = 1; }},
        {"cookie", -2, [](Bytes &m) { m[236] = 0; }},
        {"xid", -3, [](Bytes &m) { m[7] ^= 0x40; }},
        {"mac", -4, [](Bytes &m) { m[33] ^= 1; }},
        {"short", -1, [](Bytes &m) { m.resize(239); }},
        {"previous xid", 0, [this](Bytes &m) { BytesPutBe32(&m[4], c_.xid - 1); }},
    };
    for (const Case &c : cases) {
        Bytes m = Reply(2);
        c.spoil(m);
        Buffer_Struct b = {m.data(), static_cast<uint32_t>(m.size()), static_cast<uint32_t>(m.size())};
        EXPECT_EQ(analyze_ip4_dhcp(&c_, &b), c.want) << c.what;
        EXPECT_EQ(Run(&m), -1) << c.what;
        EXPECT_EQ(c_.state, DHCP_STATE_WAIT_OFFER) << c.what;
    }
    // An option whose length runs past the end is not read (the sanitizer
    // would report the read): the message is cut right after its head.
    Bytes m = Reply(2, {{6, 8, 10, 0, 0, 1}});
    // 248 of 256 bytes remain: the head, the type option, and option 6 claiming 8 bytes with 3
    // left.
    m.resize(m.size() - 8); // drops 54, 255 and half of 6's data
    // Shrinking a vector keeps its capacity, so a read past the end of m would stay inside its
    // block. The copy is allocated at the shorter size, which lets the sanitizer notice.
    Bytes copy(m.begin(), m.end());
    uint32_t dns = c_.dns_server[0];
    Buffer_Struct b = {copy.data(), static_cast<uint32_t>(copy.size()), static_cast<uint32_t>(copy.size())};
    EXPECT_EQ(analyze_ip4_dhcp(&c_, &b), 2);
    EXPECT_EQ(c_.dns_server[0], dns);
}

// ------------------------------------------------------------------ DNS

vexo_ip_addr_t V4(uint32_t a) {
    vexo_ip_addr_t ip;
    network_set_ip_ipv4(&ip, a);
    return ip;
}

// Ask queues a look-up, Step passes one reply or none and returns the query sent, and Take
// collects the finished requests. A look-up may still be open when a test ends, since TearDown
// clears the client before it counts the heap.
class DnsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_now_ms = 1000;
        dns_init_client(&c_);
        c_.dns_server[0] = V4(0x0101A8C0);
    }
    void TearDown() override {
        dns_clear(&c_);
        vexo_heap_free(out_.Data);
        EXPECT_EQ(fake_heap::live(), 0u);
    }
    void Ask(const std::string &name, void *param = nullptr) {
        // The name is a heap copy because the client takes it over: nothing in the test frees it,
        // yet TearDown expects no live block. The length passed leaves out the final zero.
        char *copy = static_cast<char *>(vexo_heap_malloc(name.size() + 1));
        memcpy(copy, name.c_str(), name.size() + 1);
        dns_require(&c_, copy, static_cast<uint32_t>(name.size()), param);
    }
    // One step: a reply (from `from`) or none. The query sent, if any.
    Bytes Step(const Bytes *reply = nullptr, uint32_t from = 0x0101A8C0) {
        Bytes r = reply ? *reply : Bytes{};
        Buffer_Struct in = {r.data(), static_cast<uint32_t>(r.size()), static_cast<uint32_t>(r.size())};
        vexo_ip_addr_t f = V4(from);
        server_ = -1;
        dns_run(&c_, reply ? &in : nullptr, &f, &out_, &server_);
        return ToBytes(out_);
    }
    // Results delivered: addresses per request (empty for a failure).
    std::vector<std::vector<uint32_t>> Take() {
        std::vector<std::vector<uint32_t>> out;
        // Each finished request is handed out once and belongs to the caller, who frees it. A
        // failed one adds an empty list, so {{}} means one failure while {} means nothing has
        // finished.
        while (vexo_dns_require_t *r = dns_take_result(&c_)) {
            std::vector<uint32_t> a;
            for (int i = 0; i < r->result; i++)
                a.push_back(r->ip_result[i].ip.ipv4);
            out.push_back(a);
            dns_free_require(r);
        }
        return out;
    }
    // An answer to `query` with these records (each: name pointer, type,
    // TTL, data).
    struct Rr {
        uint16_t type;
        uint32_t ttl;
        Bytes data;
    };
    static Bytes Answer(const Bytes &query, std::vector<Rr> rrs, uint16_t rcode = 0) {
        // Starting from the query keeps its id and question, which the client compares. Only the
        // flags and the answer count change before the records are appended.
        Bytes m(query);
        m[2] = 0x81;
        m[3] = static_cast<uint8_t>(0x80 | rcode);
        BytesPutBe16(&m[6], static_cast<uint16_t>(rrs.size()));
        for (const Rr &r : rrs) {
            // C0 0C is a compressed name pointing at offset 12, where the question's name begins.
            // Type, class 1, TTL and data length follow, 12 bytes in all.
            Bytes h = {0xC0, 0x0C, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
            BytesPutBe16(&h[2], r.type);
            BytesPutBe32(&h[6], r.ttl);
            BytesPutBe16(&h[10], static_cast<uint16_t>(r.data.size()));
            m.insert(m.end(), h.begin(), h.end());
            m.insert(m.end(), r.data.begin(), r.data.end());
        }
        return m;
    }
    static Rr A(uint8_t last, uint32_t ttl = 60) { return {1, ttl, {10, 0, 0, last}}; }
    dns_client_t c_;
    Buffer_Struct out_ = {nullptr, 0, 0};
    int server_ = -1;
};

TEST_F(DnsTest, AQueryIsTheNameAsLabelsAfterAHead) {
    Ask("www.example.com");
    Bytes q = Step();
    // A head of 12 bytes, the name with one length byte in front and a zero behind (15 + 2), then
    // type and class with 4: 33 in all.
    ASSERT_EQ(q.size(), strlen("www.example.com") + 18);
    EXPECT_EQ(BytesGetBe16(&q[0]), 1u);
    EXPECT_EQ(BytesGetBe16(&q[2]), 0x0100u);
    EXPECT_EQ(BytesGetBe16(&q[4]), 1u);
    Bytes name(q.begin() + 12, q.end() - 4);
    EXPECT_EQ(name, (Bytes{3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0}));
    EXPECT_EQ(BytesGetBe16(&q[q.size() - 4]), 1u);
    EXPECT_EQ(BytesGetBe16(&q[q.size() - 2]), 1u);
    EXPECT_EQ(server_, 0);
}

TEST_F(DnsTest, NamesThatCannotBeEncodedFailAtOnce) {
    for (const std::string &bad : {std::string(""), std::string("..."), std::string("a..b"),
                                   std::string(".a"), std::string(64, 'x') + ".com", std::string(495, 'a')}) {
        Ask(bad);
        // The failure is ready before the first Step, so a name that cannot be encoded never
        // reaches a server.
        EXPECT_EQ(Take(), (std::vector<std::vector<uint32_t>>{{}})) << bad;
        EXPECT_TRUE(Step().empty()) << "nothing sent for " << bad;
    }
    Ask(std::string(63, 'x') + ".com.");
    EXPECT_FALSE(Step().empty()) << "a 63-character label and a final dot";
}

TEST_F(DnsTest, RequestsForOneNameShareALookupAndTheFirstFourAddresses) {
    // Only the addresses are used, to give the two requests different parameters.
    int a, b;
    Ask("five.test", &a);
    Ask("five.test", &b);
    Bytes q = Step();
    EXPECT_TRUE(Step().empty()) << "one query for both";
    Bytes five = Answer(q, {A(1), A(2), A(3), A(4), A(5)});
    Step(&five);
    auto got = Take();
    ASSERT_EQ(got.size(), 2u);
    for (const auto &g : got)
        EXPECT_EQ(g, (std::vector<uint32_t>{0x0100000A, 0x0200000A, 0x0300000A, 0x0400000A}));
}

// A lifetime of 0 still answers the question (dnsmasq's local names have it).
TEST_F(DnsTest, ARecordWithLifetimeZeroIsAnAnswer) {
    Ask("local.test");
    Bytes q = Step();
    Bytes r = Answer(q, {A(7, 0)});
    Step(&r);
    EXPECT_EQ(Take(), (std::vector<std::vector<uint32_t>>{{0x0700000A}}));
}

// Replies count only from the server asked, with the look-up's id and
// question; records are bounded by the datagram.
TEST_F(DnsTest, OnlyTheRightReplyIsTaken) {
    Ask("a.test");
    Bytes q = Step();
    Bytes good = Answer(q, {A(1)});
    Bytes other_id = good;
    other_id[1] ^= 0x55;
    Bytes other_question = Answer(q, {A(1)});
    // Offset 12 holds the length of the first label and 13 its only letter, so the question now
    // asks for b.test.
    other_question[13] = 'b';
    Bytes not_response = good;
    not_response[2] = 0x01;
    Bytes past_end = Answer(q, {A(1)});
    // The record ends with a 2-byte length and 4 bytes of data, so the length sits 6 bytes from
    // the end. It now claims 40.
    BytesPutBe16(&past_end[past_end.size() - 6], 40);
    Bytes short_a = Answer(q, {{1, 60, {10, 0, 0}}});
    struct Case {
        const char *what;
        Bytes reply;
        uint32_t from;
    } cases[] = {
        {"another server", good, 0x0202A8C0},
        {"another id", other_id, 0x0101A8C0},
        {"another question", other_question, 0x0101A8C0},
        {"a query", not_response, 0x0101A8C0},
    };
    // A refused reply must leave the look-up open, so no result may appear, not even a failure.
    // The same look-up is then ended by past_end.
    for (const Case &c : cases) {
        Step(&c.reply, c.from);
        EXPECT_TRUE(Take().empty()) << c.what;
    }
    Step(&past_end);
    EXPECT_EQ(Take(), (std::vector<std::vector<uint32_t>>{{}})) << "RDLENGTH past the end stores nothing";
    Ask("a.test");
    q = Step();
    // Built anew from the second query, because an answer has to carry the id of the look-up it
    // belongs to.
    short_a = Answer(q, {{1, 60, {10, 0, 0}}, A(9)});
    Step(&short_a);
    EXPECT_EQ(Take(), (std::vector<std::vector<uint32_t>>{{0x0900000A}}))
        << "an A record of 3 bytes is skipped";
}

// Three tries per server at 0, 0.9 and 2.7 s; the next server at 5.4 s; an
// invalid server is skipped; no server left fails the look-up.
TEST_F(DnsTest, TriesMoveThroughTheServers) {
    c_.dns_server[0].is_ipv6 = 0xFF;
    c_.dns_server[1] = V4(0x0201A8C0);
    c_.dns_server[2] = V4(0x0301A8C0);
    Ask("slow.test");
    std::vector<std::pair<uint64_t, int>> sent;
    // Waits of 900, 1,800 and 2,700 ms run from the actual sending, and a try goes out only once
    // its deadline has passed. So 900 becomes 1,000, then 1,000 + 1,800 becomes 2,900, and 2,900 +
    // 2,700 becomes 5,700 at the next server.
    for (g_now_ms = 1000; g_now_ms <= 13000; g_now_ms += 100)
        if (!Step().empty()) sent.push_back({g_now_ms - 1000, server_});
    // Deadlines pass on the next 100 ms step here.
    std::vector<std::pair<uint64_t, int>> want = {{0, 1},    {1000, 1}, {2900, 1},
                                                  {5700, 2}, {6700, 2}, {8600, 2}};
    EXPECT_EQ(sent, want);
    EXPECT_EQ(Take(), (std::vector<std::vector<uint32_t>>{{}})) << "failed after the last server";
    // With no look-up left there is no deadline, and the limit passed in comes back unchanged.
    EXPECT_EQ(dns_next_due_ms(&c_, 1000), 1000u);
}

} // namespace
