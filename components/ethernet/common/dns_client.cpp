// DNS client: queues look-ups by name, sends type-A queries to up to four
// servers (three tries each, at 0, 0.9 and 2.7 s), and reads answers with
// every name and record bounded by the datagram. A reply counts only when it
// comes from the server that was asked, with the look-up's id and question.
#include <ctype.h>
#include <string.h>

#include "dns_def.h"
#include "vexo_log.h"
#include "vexo_mcu.h"
#include "vexo_mem.h"

// Resolves names without blocking, with two lists in dns_client_t: requests, one for each call of
// dns_require, and look-ups, shared by requests for the same name. Each dns_run reads at most one
// datagram, then builds at most one query for the server it reports in server_index. A finished
// look-up copies its addresses into the waiting requests and is freed; dns_take_result hands those
// requests back one at a time. In a request, result is 0 while pending, the number of addresses on
// success and -1 on failure.
#define VEXO_LOG_TAG "DNS"

namespace {

constexpr uint32_t kHeadLen = 12;
constexpr uint16_t kFlagResponse = 0x8000;
constexpr uint16_t kFlagRecursion = 0x0100;
constexpr uint16_t kTypeA = 1, kTypeAAAA = 28, kClassIn = 1;
constexpr uint8_t kTriesPerServer = 3;
constexpr uint64_t kTryStepMs = 900;
// What the 512-byte query buffer holds: 12 head bytes, the name with one more
// length byte and the terminator, type and class.
constexpr uint32_t kNameMax = 494;
constexpr uint32_t kLabelMax = 63;

template <class T> T *prv_entry(llist_head *node) {
    return reinterpret_cast<T *>(node); // node is each record's first member
}

uint32_t prv_uptime_s() {
    return static_cast<uint32_t>(vexo_mcu_tick64_ms() / 1000);
}

// Compares bytes, with Pos as the length, since the names carry no terminator. Names that differ
// in case get separate look-ups.
bool prv_same_name(const Buffer_Struct &a, const Buffer_Struct &b) {
    return a.Pos == b.Pos && memcmp(a.Data, b.Data, a.Pos) == 0;
}

// The name without one trailing dot, when every label is 1 to 63 characters.
bool prv_name_ok(const char *name, uint32_t len) {
    if (len && name[len - 1] == '.') len--;
    if (len == 0 || len > kNameMax) return false;
    uint32_t label = 0;
    for (uint32_t i = 0; i < len; i++) {
        // A dot with no character since the last one means an empty label, so "a..b" and ".a" are
        // refused.
        if (name[i] == '.') {
            if (label == 0) return false;
            label = 0;
        } else if (++label > kLabelMax) {
            return false;
        }
    }
    return label > 0;
}

dns_process_t *dns_find_process(dns_client_t *client, uint16_t id) {
    for (llist_head *n = client->process_head.next; n != &client->process_head; n = n->next) {
        auto *p = prv_entry<dns_process_t>(n);
        if (p->session_id == id) return p;
    }
    return nullptr;
}

dns_process_t *dns_check_process(dns_client_t *client, const Buffer_Struct &name) {
    for (llist_head *n = client->process_head.next; n != &client->process_head; n = n->next) {
        auto *p = prv_entry<dns_process_t>(n);
        if (prv_same_name(p->uri_buf, name)) return p;
    }
    return nullptr;
}

dns_process_t *dns_find_need_tx_process(dns_client_t *client, uint64_t now) {
    for (llist_head *n = client->process_head.next; n != &client->process_head; n = n->next) {
        auto *p = prv_entry<dns_process_t>(n);
        // A timeout of 0 marks a look-up not sent yet, which is due at once. Otherwise the
        // deadline must lie strictly in the past.
        if (!p->is_done && (p->timeout_ms == 0 || p->timeout_ms < now)) return p;
    }
    return nullptr;
}

// Unlinks before freeing, so the list never points at released memory. The name is the look-up's
// own copy, separate from the one the requests hold.
void prv_free_process(dns_process_t *p) {
    llist_del(&p->node);
    vexo_heap_free(p->uri_buf.Data);
    vexo_heap_free(p);
}

void dns_clear_process(dns_client_t *client) {
    llist_head *n = client->process_head.next;
    while (n != &client->process_head) {
        // Read before the entry may be freed.
        llist_head *next = n->next;
        auto *p = prv_entry<dns_process_t>(n);
        if (p->is_done) prv_free_process(p);
        n = next;
    }
}

// For a request still in the list; one from dns_take_result is already unlinked and goes to
// dns_free_require.
void dns_clear_require(vexo_dns_require_t *r) {
    llist_del(&r->node);
    vexo_heap_free(r->uri.Data);
    vexo_heap_free(r);
}

// Copies a finished look-up into every pending request for its name.
void dns_set_result(dns_client_t *client, dns_process_t *p) {
    for (llist_head *n = client->require_head.next; n != &client->require_head; n = n->next) {
        auto *r = prv_entry<vexo_dns_require_t>(n);
        // A request that already has a result keeps it, even if the same name was asked again
        // later.
        if (r->result || !prv_same_name(r->uri, p->uri_buf)) continue;
        memcpy(r->ip_result, p->ip_result, sizeof r->ip_result);
        // No address at all becomes -1, because 0 would read as still pending.
        r->result = p->ip_nums ? p->ip_nums : -1;
    }
}

// Skips a name label by label, up to a zero byte or a pointer. The position
// after it, or 0 when it runs past the end or holds a reserved label type.
uint32_t dns_skip_name_field(const uint8_t *d, uint32_t len, uint32_t pos) {
    while (pos < len) {
        uint8_t b = d[pos];
        if (b == 0) return pos + 1;
        // A pointer ends the name and takes two bytes. It is stepped over, not followed, so a
        // pointer loop cannot hang the parser.
        if ((b & 0xC0) == 0xC0) return pos + 2 <= len ? pos + 2 : 0;
        if (b & 0xC0) return 0;
        // The length byte and its label: 3 "www" 0 at position 12 moves to 16, where the zero byte
        // gives 17.
        pos += 1 + b;
    }
    return 0;
}

// Whether the question at pos asks for the look-up's name, type A, class IN;
// the position after it, or 0.
uint32_t prv_check_question(const uint8_t *d, uint32_t len, uint32_t pos, const dns_process_t *p) {
    // Walks the wire labels and the dotted name side by side. For "ab.cd", label 2 "ab" brings at
    // to 2, the dot makes it 3, and label 2 "cd" makes it 5, the full length.
    const auto *name = p->uri_buf.Data;
    uint32_t name_len = p->uri_buf.Pos, at = 0;
    while (pos < len) {
        uint8_t b = d[pos++];
        if (b == 0) break;
        // A compression pointer is refused here as well, so the question has to spell the name
        // out.
        if (b & 0xC0 || pos + b > len) return 0;
        if (at) {
            if (at >= name_len || name[at] != '.') return 0;
            at++;
        }
        // Checked before the comparison, which would otherwise read past the stored name. Letter
        // case is ignored, as DNS names require.
        if (at + b > name_len) return 0;
        for (uint8_t i = 0; i < b; i++)
            if (tolower(d[pos + i]) != tolower(name[at + i])) return 0;
        at += b;
        pos += b;
    }
    if (at != name_len || pos + 4 > len) return 0;
    if (BytesGetBe16(d + pos) != kTypeA || BytesGetBe16(d + pos + 2) != kClassIn) return 0;
    return pos + 4;
}

// One resource record; the position after it, or 0 when it is malformed.
uint32_t dns_get_ip(const uint8_t *d, uint32_t len, uint32_t pos, dns_process_t *p, bool store) {
    pos = dns_skip_name_field(d, len, pos);
    // Ten bytes follow the owner name: type 2, class 2, lifetime 4 and data length 2.
    if (!pos || pos + 10 > len) return 0;
    uint16_t type = BytesGetBe16(d + pos);
    uint32_t ttl = BytesGetBe32(d + pos + 4);
    uint16_t rdlen = BytesGetBe16(d + pos + 8);
    pos += 10;
    if (pos + rdlen > len) return 0;
    // The data length must fit the type, since a fixed 4 or 16 bytes are copied below. Other
    // records, such as CNAME, are stepped over, so the addresses behind an alias are still
    // collected.
    bool a = type == kTypeA && rdlen == 4, aaaa = type == kTypeAAAA && rdlen == 16;
    // A lifetime of 0 only forbids keeping the answer; it still answers this
    // question (dnsmasq gives its local names that lifetime).
    if (store && (a || aaaa) && p->ip_nums < DNS_RESULT_MAX) {
        vexo_dns_ip_result &r = p->ip_result[p->ip_nums++];
        memset(&r, 0, sizeof r);
        // Kept as an end time in seconds of uptime: 300 received at uptime 50 gives 350.
        r.ttl_end = ttl + prv_uptime_s();
        if (a) {
            // Sets the address up as IPv4 first; the copy then puts in the four bytes in wire
            // order.
            network_set_ip_ipv4(&r.ip, 0);
            memcpy(&r.ip.ipv4, d + pos, 4);
        } else {
            memcpy(r.ip.ipv6_u8_addr, d + pos, 16);
            r.ip.is_ipv6 = 1;
        }
    }
    return pos + rdlen;
}

bool prv_same_ip(const vexo_ip_addr_t &a, const vexo_ip_addr_t &b) {
    if (a.is_ipv6 != b.is_ipv6) return false;
    if (a.is_ipv6 == 1) return memcmp(a.ipv6_u8_addr, b.ipv6_u8_addr, 16) == 0;
    return a.ipv4 == b.ipv4;
}

void prv_receive(dns_client_t *client, Buffer_Struct *in, const vexo_ip_addr_t *from) {
    const uint8_t *d = in->Data;
    uint32_t len = in->Pos, pos = 0;
    // If the id matches no look-up, the loop moves 12 bytes on and tries to read a head there.
    // Once an id matches, the call ends with this datagram used or dropped. pos never passes len,
    // so the unsigned subtraction cannot wrap.
    while (len - pos >= kHeadLen + 1) {
        uint32_t head = pos;
        pos += kHeadLen;
        dns_process_t *p = dns_find_process(client, BytesGetBe16(d + head));
        if (!p) continue;
        uint16_t flags = BytesGetBe16(d + head + 2);
        if (!(flags & kFlagResponse)) return;
        // dns_cnt is the server asked last, so a late reply from the server before it is dropped
        // too. The look-up stays unchanged and its deadline runs on.
        if (p->dns_cnt >= DNS_SERVER_MAX || !from || !prv_same_ip(*from, client->dns_server[p->dns_cnt])) {
            VLOGW("reply from a server not asked, dropped");
            return;
        }
        uint16_t questions = BytesGetBe16(d + head + 4), answers = BytesGetBe16(d + head + 6);
        if (questions < 1) return;
        pos = prv_check_question(d, len, pos, p);
        if (!pos) {
            VLOGW("reply to another question, dropped");
            return;
        }
        // The first question was checked against the look-up; further ones are merely skipped to
        // reach the answers.
        for (uint16_t i = 1; i < questions; i++) {
            pos = dns_skip_name_field(d, len, pos);
            if (!pos || pos + 4 > len) return;
            pos += 4;
        }
        if (flags & 0x000F) return; // an error reply stores nothing; the look-up retries
        for (uint16_t i = 0; i < answers && pos; i++)
            pos = dns_get_ip(d, len, pos, p, true);
        // Also reached with no address stored, when the server answers without one. The requests
        // then get -1 and no other server is asked.
        p->is_done = 1;
        dns_set_result(client, p);
        return;
    }
}

// Does no bounds check while writing the name: prv_name_ok has limited it to 494 characters, which
// gives 12 + 495 + 1 + 4 = 512 bytes. If no buffer can be had, Pos is 0 and the try still counts.
void dns_make(dns_process_t *p, Buffer_Struct *out) {
    if (!out->Data || out->MaxLen < DNS_MSG_BUF_SIZE) {
        vexo_heap_free(out->Data);
        out->Data = static_cast<uint8_t *>(vexo_heap_malloc(DNS_MSG_BUF_SIZE));
        out->MaxLen = out->Data ? DNS_MSG_BUF_SIZE : 0;
    }
    out->Pos = 0;
    if (!out->Data) return;
    uint8_t *d = out->Data;
    memset(d, 0, kHeadLen);
    BytesPutBe16(d, p->session_id);
    BytesPutBe16(d + 2, kFlagRecursion);
    BytesPutBe16(d + 4, 1);
    uint32_t pos = kHeadLen;
    const char *name = reinterpret_cast<const char *>(p->uri_buf.Data);
    uint32_t len = p->uri_buf.Pos, start = 0;
    // i runs up to len itself so that the last label, which has no dot after it, is written too.
    // "ab.cd" becomes 2 "ab" 2 "cd", and the closing 0 follows the loop.
    for (uint32_t i = 0; i <= len; i++) {
        if (i == len || name[i] == '.') {
            d[pos++] = static_cast<uint8_t>(i - start);
            memcpy(d + pos, name + start, i - start);
            pos += i - start;
            start = i + 1;
        }
    }
    d[pos++] = 0;
    BytesPutBe16(d + pos, kTypeA);
    BytesPutBe16(d + pos + 2, kClassIn);
    out->Pos = pos + 4;
}

// Takes the next due look-up to its next try; false when none is due.
bool prv_transmit(dns_client_t *client, Buffer_Struct *out, int *server_index) {
    uint64_t now = vexo_mcu_tick64_ms();
    for (;;) {
        dns_process_t *p = dns_find_need_tx_process(client, now);
        if (!p) return false;
        // A non-zero timeout means the last try went unanswered. After the third one the next
        // server starts again at try 0.
        if (p->timeout_ms) {
            if (++p->retry_cnt >= kTriesPerServer) {
                p->retry_cnt = 0;
                p->dns_cnt++;
            }
        }
        // Passes over unset servers; retry_cnt returns to 0 so the next usable one gets its full
        // number of tries.
        while (p->dns_cnt < DNS_SERVER_MAX && !network_ip_is_vaild(&client->dns_server[p->dns_cnt])) {
            p->dns_cnt++;
            p->retry_cnt = 0;
        }
        if (p->dns_cnt < DNS_SERVER_MAX) {
            VLOGI("%.*s state %d id %d ipv6 %d use dns server%d, try %d", static_cast<int>(p->uri_buf.Pos),
                  reinterpret_cast<const char *>(p->uri_buf.Data), p->is_done, p->session_id, p->is_ipv6,
                  p->dns_cnt, p->retry_cnt);
            p->is_done = 0;
            dns_make(p, out);
            // The waits are 900, 1800 and 2700 ms, so a silent server is given up about 5.4 s
            // after its first query.
            p->timeout_ms = now + kTryStepMs * (p->retry_cnt + 1u);
            *server_index = p->dns_cnt;
            return true;
        }
        VLOGE("no ipv6, no ipv4");
        // No server is left: the waiting requests get -1 and the look-up is freed here. The loop
        // then goes on to another due look-up, so one failure does not cost the others this call.
        p->is_done = 1;
        p->ip_nums = 0;
        dns_set_result(client, p);
        client->new_result = 1;
        prv_free_process(p);
    }
}

} // namespace

extern "C" {

// Sets up both lists and marks the servers invalid. Until the caller fills one in, look-ups fail
// without a query being sent.
void dns_init_client(dns_client_t *client) {
    memset(client, 0, sizeof *client);
    INIT_LLIST_HEAD(&client->process_head);
    INIT_LLIST_HEAD(&client->require_head);
    for (auto &s : client->dns_server)
        network_set_ip_invaild(&s);
}

// Takes over name, which must come from the vexo heap: it is freed here if no request can be made,
// and otherwise with the request. A refused name or a failed allocation of the look-up still
// leaves a request with result -1, so the caller hears of it through dns_take_result.
void dns_require(dns_client_t *client, char *name, uint32_t len, void *param) {
    auto *r = static_cast<vexo_dns_require_t *>(vexo_heap_zalloc(sizeof(vexo_dns_require_t)));
    if (!r) {
        vexo_heap_free(name);
        return;
    }
    if (len && name[len - 1] == '.') len--;
    r->uri.Data = reinterpret_cast<uint8_t *>(name);
    r->uri.Pos = len;
    r->uri.MaxLen = len;
    r->param = param;
    llist_add_tail(&r->node, &client->require_head);
    client->is_run = 1;
    if (!prv_name_ok(name, len)) {
        VLOGW("%.*s is not a name that can be asked", static_cast<int>(len), name);
        r->result = -1;
        client->new_result = 1;
        return;
    }
    // A look-up for this name is already running, and dns_set_result will serve this request along
    // with the others.
    if (dns_check_process(client, r->uri)) return;
    auto *p = static_cast<dns_process_t *>(vexo_heap_zalloc(sizeof(dns_process_t)));
    uint8_t *copy = static_cast<uint8_t *>(vexo_heap_malloc(len));
    if (!p || !copy) {
        vexo_heap_free(p);
        vexo_heap_free(copy);
        r->result = -1;
        client->new_result = 1;
        return;
    }
    memcpy(copy, name, len);
    p->uri_buf.Data = copy;
    p->uri_buf.Pos = len;
    p->uri_buf.MaxLen = len;
    // Wraps from 0xFFFF to 1; since the count starts at 0, no look-up gets the id 0.
    client->session_id = static_cast<uint16_t>(client->session_id == 0xFFFF ? 1 : client->session_id + 1);
    p->session_id = client->session_id;
    llist_add_tail(&p->node, &client->process_head);
}

void dns_run(dns_client_t *client, Buffer_Struct *in, const vexo_ip_addr_t *from, Buffer_Struct *out,
             int *server_index) {
    if (out) out->Pos = 0;
    if (llist_empty(&client->process_head)) {
        // Requests without a look-up are orphans; failures already decided
        // stay for delivery.
        llist_head *n = client->require_head.next;
        while (n != &client->require_head) {
            llist_head *next = n->next;
            auto *r = prv_entry<vexo_dns_require_t>(n);
            if (!r->result) dns_clear_require(r);
            n = next;
        }
    } else {
        // Input comes before sending, so a reply that arrives just past the deadline still counts
        // instead of causing another query.
        if (in && in->Data) prv_receive(client, in, from);
        if (out && server_index) prv_transmit(client, out, server_index);
    }
    // Frees what the reply has just finished; the requests already have their own copy of the
    // addresses.
    dns_clear_process(client);
    if (!llist_empty(&client->process_head) || !llist_empty(&client->require_head)) {
        client->is_run = 1;
    } else if (client->is_run) {
        VLOGI("dns all done ,now stop");
        client->is_run = 0;
    }
}

// Drops requests without delivering them. session_id is kept, so new look-ups get different ids
// from the ones dropped here.
void dns_clear(dns_client_t *client) {
    while (!llist_empty(&client->process_head))
        prv_free_process(prv_entry<dns_process_t>(client->process_head.next));
    while (!llist_empty(&client->require_head))
        dns_clear_require(prv_entry<vexo_dns_require_t>(client->require_head.next));
    client->new_result = 0;
}

// The caller owns the returned request and releases it with dns_free_require. new_result is
// cleared only when nothing is left, so call this until it returns null.
vexo_dns_require_t *dns_take_result(dns_client_t *client) {
    for (llist_head *n = client->require_head.next; n != &client->require_head; n = n->next) {
        auto *r = prv_entry<vexo_dns_require_t>(n);
        if (r->result) {
            llist_del(&r->node);
            return r;
        }
    }
    client->new_result = 0;
    return nullptr;
}

// How long the caller may sleep before dns_run has work, at least 1 ms and otherwise no more than
// limit. At 10000 ms with a deadline of 10900 it gives 901; an unsent look-up gives 1.
uint32_t dns_next_due_ms(dns_client_t *client, uint32_t limit) {
    uint64_t now = vexo_mcu_tick64_ms(), best = now + limit;
    for (llist_head *n = client->process_head.next; n != &client->process_head; n = n->next) {
        auto *p = prv_entry<dns_process_t>(n);
        if (!p->is_done && p->timeout_ms + 1 < best) best = p->timeout_ms + 1;
    }
    // Deadlines count as passed one millisecond after them.
    return best > now ? static_cast<uint32_t>(best - now) : 1;
}

// Does not touch the list, as dns_take_result has already unlinked the request.
void dns_free_require(vexo_dns_require_t *require) {
    vexo_heap_free(require->uri.Data);
    vexo_heap_free(require);
}

} // extern "C"
