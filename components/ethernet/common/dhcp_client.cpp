// DHCP client (RFC 2131 messages): builds DISCOVER, REQUEST and DECLINE,
// checks and reads replies with every option bounded by the message, and
// runs the lease from discovery to renewal, rebinding and expiry.
#include <string.h>

#include "dhcp_def.h"
#include "vexo_log.h"
#include "vexo_mcu.h"
#include "vexo_mem.h"

// Runs one DHCP lease as a state machine that the caller drives through ip4_dhcp_run, passing a
// received message or none to let time pass. analyze_ip4_dhcp checks a reply and fills the
// address, server and lease fields of dhcp_client_info_t; the current state then weighs those
// fields against the clock and builds at most one message into out. A non-zero out->Pos on return
// means there is something to send to remote_ip. Addresses stay in network byte order, copied as
// raw bytes from reply to request.
#define VEXO_LOG_TAG "DHCP"

namespace {

enum : uint8_t {
    kOpRequest = 1,
    kOpReply = 2,
    kHtypeEthernet = 1,
    kHlenEthernet = 6,
};

enum : uint8_t {
    kOptPad = 0,
    kOptSubnetMask = 1,
    kOptRouter = 3,
    kOptDns = 6,
    kOptHostName = 12,
    kOptRequestedIp = 50,
    kOptLeaseTime = 51,
    kOptMsgType = 53,
    kOptServerId = 54,
    kOptParamList = 55,
    kOptVendorClass = 60,
    kOptClientId = 61,
    kOptClientFqdn = 81,
    kOptEnd = 255,
};

enum : uint8_t {
    kDiscover = 1,
    kOffer = 2,
    kRequest = 3,
    kDecline = 4,
    kAck = 5,
    kNak = 6,
};

constexpr uint32_t kMagicCookie = 0x63825363;
// Byte offsets in the fixed header. The 16 bytes of chaddr, 64 of server name and 128 of file name
// lead from 28 to the cookie at 28 + 16 + 64 + 128 = 236, and its 4 bytes lead to the options at
// 240.
constexpr uint32_t kOffXid = 4, kOffSecs = 8, kOffFlags = 10, kOffCiaddr = 12, kOffYiaddr = 16,
                   kOffChaddr = 28, kOffCookie = 236, kOffOptions = 240;
constexpr uint32_t kDiscoverMinLen = 308;
constexpr uint16_t kFlagBroadcast = 0x8000;
constexpr uint32_t kBroadcast = 0xFFFFFFFFu;
constexpr uint64_t kLeaseAckWaitMs = 2500;
// The wait for an offer grows with discover_cnt and counts from the last send: 900 ms at 0, 1400
// ms at 1, 1900 ms at 2.
constexpr uint64_t kOfferWaitMs = 900, kOfferWaitStepMs = 500;
// Multiplied by the resend count plus one, so the four resends come 1900, 3800, 5700 and 7600 ms
// after the send before each.
constexpr uint64_t kSelectAckStepMs = 1900;
constexpr uint8_t kSelectAckTries = 4;

const uint8_t kDiscoverParams[] = {1, 3, 28, 54, 51, 23};
const uint8_t kRequestParams[] = {1, 3, 6, 15, 31, 33, 43, 44, 46, 47, 54, 51, 119, 121, 249, 252};
const char kVendorClass[] = "MSFT 5.0";

// A piece that does not fit is left out whole and Pos stays, with no sign to the caller.
void prv_put(Buffer_Struct *out, const void *data, uint32_t len) {
    if (out->Pos + len > out->MaxLen) return;
    memcpy(out->Data + out->Pos, data, len);
    out->Pos += len;
}

void ip4_dhcp_msg_add_bytes_option(uint8_t code, const void *data, uint8_t len, Buffer_Struct *out) {
    uint8_t head[2] = {code, len};
    prv_put(out, head, 2);
    prv_put(out, data, len);
}

// Writes value big-endian in len bytes, and len must not exceed the 4 bytes of data. For example,
// 0x1234 with len 2 becomes 12 34.
void ip4_dhcp_msg_add_integer_option(uint8_t code, uint8_t len, uint32_t value, Buffer_Struct *out) {
    uint8_t data[4];
    for (uint8_t i = 0; i < len; i++)
        data[i] = static_cast<uint8_t>(value >> (8 * (len - 1 - i)));
    ip4_dhcp_msg_add_bytes_option(code, data, len, out);
}

// Copies the address as it lies in memory, which is already wire order because analyze_ip4_dhcp
// copied it from a reply the same way. The integer option would reverse it on a little-endian CPU.
void ip4_dhcp_msg_add_ip_option(uint8_t code, uint32_t ip, Buffer_Struct *out) {
    ip4_dhcp_msg_add_bytes_option(code, &ip, 4, out);
}

// The identifier is the hardware type followed by the MAC, 7 bytes, the same in each message so
// that a server sees one client throughout.
void ip4_dhcp_msg_add_client_id_option(dhcp_client_info_t *dhcp, Buffer_Struct *out) {
    uint8_t id[7] = {kHtypeEthernet};
    memcpy(id + 1, dhcp->mac, 6);
    ip4_dhcp_msg_add_bytes_option(kOptClientId, id, sizeof id, out);
}

// Bounded by the array, so a name that fills it without a terminator is still measured correctly.
uint8_t prv_name_len(const dhcp_client_info_t *dhcp) {
    return static_cast<uint8_t>(strnlen(dhcp->name, sizeof dhcp->name));
}

// The fixed part of every request, into a zeroed 512-byte buffer.
void make_ip4_dhcp_msg_base(dhcp_client_info_t *dhcp, uint16_t flags, Buffer_Struct *out) {
    // A buffer that is large enough is reused from call to call; a smaller one is replaced. If the
    // allocation fails, Data is null and MaxLen and Pos are 0, which the message builders test
    // before adding options.
    if (!out->Data || out->MaxLen < DHCP_MSG_BUF_SIZE) {
        vexo_heap_free(out->Data);
        out->Data = static_cast<uint8_t *>(vexo_heap_malloc(DHCP_MSG_BUF_SIZE));
        out->MaxLen = out->Data ? DHCP_MSG_BUF_SIZE : 0;
    }
    out->Pos = 0;
    if (!out->Data) return;
    memset(out->Data, 0, out->MaxLen);
    uint8_t *d = out->Data;
    d[0] = kOpRequest;
    d[1] = kHtypeEthernet;
    d[2] = kHlenEthernet;
    BytesPutBe32(d + kOffXid, dhcp->xid);
    uint64_t now = vexo_mcu_tick64_ms();
    // Seconds since the previous message, 0 when none was sent, and capped at 65535 to fit the
    // 16-bit field. A gap of 2500 ms gives 2.
    uint64_t secs = dhcp->last_tx_time && now > dhcp->last_tx_time ? (now - dhcp->last_tx_time) / 1000 : 0;
    BytesPutBe16(d + kOffSecs, static_cast<uint16_t>(secs > 0xFFFF ? 0xFFFF : secs));
    BytesPutBe16(d + kOffFlags, flags);
    memcpy(d + kOffCiaddr, &dhcp->ip, 4);
    memcpy(d + kOffChaddr, dhcp->mac, 6);
    BytesPutBe32(d + kOffCookie, kMagicCookie);
    // The options start right behind the cookie; prv_put appends from here.
    out->Pos = kOffOptions;
}

void prv_clear_weak(dhcp_client_info_t *dhcp) {
    dhcp->weak_server_ip = 0;
    dhcp->weak_temp_ip = 0;
}

// Builds the message and stamps the send time.
void prv_sent(dhcp_client_info_t *dhcp, const char *what, uint16_t flags, Buffer_Struct *out) {
    // The message is already in out at this point. The waits for an offer and for an ACK count
    // from this time, and it is stamped even when no buffer could be had, so a failed build is
    // tried again after the normal wait.
    dhcp->last_tx_time = vexo_mcu_tick64_ms();
    VLOGD("%s %u bytes%s at %llu ms", what, static_cast<unsigned>(out->Pos), flags ? " broadcast" : "",
          static_cast<unsigned long long>(dhcp->last_tx_time));
}

void prv_send_discover(dhcp_client_info_t *dhcp, Buffer_Struct *out) {
    make_ip4_dhcp_discover_msg(dhcp, out);
    // Follows the build, because the seconds field is computed from the time of the message before
    // this one.
    prv_sent(dhcp, "DISCOVER", kFlagBroadcast, out);
}

void prv_send_request(dhcp_client_info_t *dhcp, uint16_t flags, Buffer_Struct *out) {
    make_ip4_dhcp_select_msg(dhcp, flags, out);
    prv_sent(dhcp, "REQUEST", flags, out);
}

void prv_log_ip(const char *what, uint32_t ip) {
    // Memory order is dotted order for an address kept as wire bytes.
    const auto *b = reinterpret_cast<const uint8_t *>(&ip);
    VLOGI("%s %x %d.%d.%d.%d", what, static_cast<unsigned>(ip), b[0], b[1], b[2], b[3]);
}

} // namespace

extern "C" {

void make_ip4_dhcp_discover_msg(dhcp_client_info_t *dhcp, Buffer_Struct *out) {
    // A new id for each DISCOVER, so that offers to an earlier one no longer match in
    // analyze_ip4_dhcp.
    dhcp->xid++;
    make_ip4_dhcp_msg_base(dhcp, kFlagBroadcast, out);
    if (!out->Data) return;
    ip4_dhcp_msg_add_integer_option(kOptMsgType, 1, kDiscover, out);
    ip4_dhcp_msg_add_bytes_option(kOptParamList, kDiscoverParams, sizeof kDiscoverParams, out);
    ip4_dhcp_msg_add_bytes_option(kOptHostName, dhcp->name, prv_name_len(dhcp), out);
    ip4_dhcp_msg_add_client_id_option(dhcp, out);
    uint8_t end = kOptEnd;
    prv_put(out, &end, 1);
    // The buffer is zeroed: padding only moves the length.
    uint32_t padded = out->Pos < kDiscoverMinLen ? kDiscoverMinLen : (out->Pos + 3) & ~3u;
    // A length under 308 is raised to 308, and a longer one goes up to a multiple of 4: 310 gives
    // (310 + 3) & ~3 = 312. The cap keeps Pos within the buffer.
    out->Pos = padded <= out->MaxLen ? padded : out->MaxLen;
}

// Leaves xid alone: the REQUEST after an offer must carry the id of that offer, and resends repeat
// it. The address asked for is temp_ip, not the ip in use.
void make_ip4_dhcp_select_msg(dhcp_client_info_t *dhcp, uint16_t flags, Buffer_Struct *out) {
    make_ip4_dhcp_msg_base(dhcp, flags, out);
    if (!out->Data) return;
    ip4_dhcp_msg_add_integer_option(kOptMsgType, 1, kRequest, out);
    ip4_dhcp_msg_add_client_id_option(dhcp, out);
    ip4_dhcp_msg_add_ip_option(kOptRequestedIp, dhcp->temp_ip, out);
    // Names the server when accepting its offer, or when flags is 0, the renewal sent straight to
    // it. The other broadcast requests leave it out, so a different server may answer too.
    if (flags == 0 || dhcp->selecting) ip4_dhcp_msg_add_ip_option(kOptServerId, dhcp->server_ip, out);
    uint8_t name_len = prv_name_len(dhcp);
    ip4_dhcp_msg_add_bytes_option(kOptHostName, dhcp->name, name_len, out);
    // The name follows three zero bytes, the option's flags and its two result codes.
    uint8_t fqdn[3 + sizeof dhcp->name] = {};
    memcpy(fqdn + 3, dhcp->name, name_len);
    ip4_dhcp_msg_add_bytes_option(kOptClientFqdn, fqdn, static_cast<uint8_t>(name_len + 3), out);
    ip4_dhcp_msg_add_bytes_option(kOptVendorClass, kVendorClass, sizeof kVendorClass - 1, out);
    ip4_dhcp_msg_add_bytes_option(kOptParamList, kRequestParams, sizeof kRequestParams, out);
    uint8_t end = kOptEnd;
    prv_put(out, &end, 1);
}

void make_ip4_dhcp_decline_msg(dhcp_client_info_t *dhcp, Buffer_Struct *out) {
    dhcp->xid++;
    make_ip4_dhcp_msg_base(dhcp, 0, out);
    if (!out->Data) return;
    ip4_dhcp_msg_add_integer_option(kOptMsgType, 1, kDecline, out);
    ip4_dhcp_msg_add_ip_option(kOptRequestedIp, dhcp->temp_ip, out);
    ip4_dhcp_msg_add_ip_option(kOptServerId, dhcp->server_ip, out);
    ip4_dhcp_msg_add_bytes_option(kOptHostName, dhcp->name, prv_name_len(dhcp), out);
    ip4_dhcp_msg_add_client_id_option(dhcp, out);
    uint8_t end = kOptEnd;
    prv_put(out, &end, 1);
}

// Returns the DHCP message type, 0 for a message to ignore or one without a type, and a negative
// value for a reply that fails a check. Fields are written only after the header, cookie, id and
// MAC have matched.
int analyze_ip4_dhcp(dhcp_client_info_t *dhcp, Buffer_Struct *in) {
    const uint8_t *d = in->Data;
    uint32_t len = in->Pos;
    // The fixed-offset reads below have no bounds check of their own and rest on this minimum
    // length.
    if (!d || len < DHCP_MIN_MSG_LEN) {
        VLOGW("message too short %u", static_cast<unsigned>(len));
        return -1;
    }
    if (d[0] != kOpReply) {
        VLOGW("head error");
        return -1;
    }
    if (BytesGetBe32(d + kOffCookie) != kMagicCookie) {
        VLOGW("cookie error");
        return -2;
    }
    uint32_t xid = BytesGetBe32(d + kOffXid);
    if (xid != dhcp->xid) {
        VLOGW("xid error %x,%x", static_cast<unsigned>(xid), static_cast<unsigned>(dhcp->xid));
        // An id one below ours belongs to the exchange just replaced, such as a late offer after a
        // second DISCOVER. It gives 0 instead of an error code; ip4_dhcp_run drops both.
        if (dhcp->xid == xid + 1) {
            VLOGI("maybe get same ack, drop");
            return 0;
        }
        VLOGW("xid error %x,%x", static_cast<unsigned>(xid), static_cast<unsigned>(dhcp->xid));
        return -3;
    }
    if (memcmp(d + kOffChaddr, dhcp->mac, 6) != 0) {
        VLOGW("mac error");
        return -4;
    }
    // Only a candidate: it becomes dhcp->ip in ip4_dhcp_run once the state accepts it. The type is
    // not known yet, so a NAK writes here too and is cleared there.
    memcpy(&dhcp->temp_ip, d + kOffYiaddr, 4);
    prv_log_ip("find ip", dhcp->temp_ip);
    int type = 0;
    uint32_t pos = kOffOptions;
    while (pos < len) {
        uint8_t code = d[pos];
        if (code == kOptPad) {
            pos++;
            continue;
        }
        // Padding has no length byte, but the options from here on do, so two bytes must remain
        // before olen is read.
        if (code == kOptEnd || pos + 2 > len) break;
        uint8_t olen = d[pos + 1];
        const uint8_t *v = d + pos + 2;
        // An option that claims more than the message holds ends the parsing.
        if (pos + 2 + olen > len) break;
        switch (code) {
        case kOptSubnetMask:
            if (olen >= 4) memcpy(&dhcp->submask, v, 4);
            break;
        case kOptRouter:
            if (olen >= 4) memcpy(&dhcp->gateway, v, 4);
            break;
        case kOptDns:
            if (olen >= 4) {
                memcpy(&dhcp->dns_server[0], v, 4);
                if (olen >= 8) {
                    memcpy(&dhcp->dns_server[1], v + 4, 4);
                } else {
                    // A reply with a single server must not leave the second one of an earlier
                    // reply in place.
                    dhcp->dns_server[1] = 0;
                }
            }
            break;
        case kOptLeaseTime:
            // An OFFER leaves the timers alone; they start from an ACK whose type option has
            // already been read.
            if (type == kAck && olen >= 4) {
                uint64_t now = vexo_mcu_tick64_ms();
                dhcp->lease_time = BytesGetBe32(v);
                // 64-bit arithmetic, as even 0xFFFFFFFF seconds times 1000 times 7 must not
                // overflow. A lease of 3600 s renews after 1800 s, rebinds after 3150 s and ends
                // after 3600 s.
                uint64_t lease_ms = static_cast<uint64_t>(dhcp->lease_time) * 1000;
                dhcp->lease_end_time = now + lease_ms;
                dhcp->lease_p1_time = now + lease_ms / 2;
                dhcp->lease_p2_time = now + lease_ms * 7 / 8;
            }
            break;
        case kOptMsgType:
            if (olen >= 1) type = v[0];
            break;
        case kOptServerId:
            if (olen >= 4) memcpy(&dhcp->server_ip, v, 4);
            break;
        default:
            break;
        }
        pos += 2 + olen;
    }
    return type;
}

// Call it again and again, with in null when nothing has arrived, since the timeouts are noticed
// only during a call. It returns -1 when the input is dropped, and then neither the state nor the
// timers are looked at in that call.
int ip4_dhcp_run(dhcp_client_info_t *dhcp, Buffer_Struct *in, Buffer_Struct *out, uint32_t *remote_ip) {
    VLOGD("dhcp state %d", dhcp->state);
    out->Pos = 0;
    *remote_ip = kBroadcast;
    int type = 0;
    if (in) {
        type = analyze_ip4_dhcp(dhcp, in);
        VLOGD("result %d", type);
        if (type <= 0) return -1;
        // A NAK voids the address in any state. With the state set to DISCOVER, the switch below
        // sends the new DISCOVER in this same call, with ciaddr and the seconds field at 0.
        if (type == kNak) {
            dhcp->server_ip = 0;
            dhcp->temp_ip = 0;
            dhcp->submask = 0;
            dhcp->gateway = 0;
            dhcp->lease_p1_time = 0;
            dhcp->lease_p2_time = 0;
            dhcp->last_tx_time = 0;
            prv_clear_weak(dhcp);
            dhcp->ip = 0;
            dhcp->state = DHCP_STATE_DISCOVER;
        }
    }
    uint64_t now = vexo_mcu_tick64_ms();
    switch (dhcp->state) {
    case DHCP_STATE_WAIT_LEASE_P1:
        dhcp->selecting = 0;
        if (now >= dhcp->lease_p1_time) {
            // Half the lease has passed: flags 0 makes this the renewal addressed to the known
            // server instead of broadcast.
            prv_send_request(dhcp, 0, out);
            *remote_ip = dhcp->server_ip;
            dhcp->state = DHCP_STATE_WAIT_LEASE_P1_ACK;
        }
        break;
    case DHCP_STATE_WAIT_LEASE_P1_ACK:
        if (type == kAck) {
            VLOGI("lease p1 require ip ok");
            // The ACK has already moved the three lease times forward in analyze_ip4_dhcp, so this
            // state now waits for half of the new lease.
            dhcp->state = DHCP_STATE_WAIT_LEASE_P1;
        } else if (now >= dhcp->last_tx_time + kLeaseAckWaitMs) {
            VLOGW("lease p1 require ip long time no ack");
            dhcp->state = DHCP_STATE_WAIT_LEASE_P2;
        }
        break;
    case DHCP_STATE_WAIT_LEASE_P2:
        dhcp->selecting = 0;
        if (now >= dhcp->lease_p2_time) {
            // With selecting at 0 this request names no server, so whichever server knows the
            // lease can extend it. The answer is handled as for a first request, through
            // WAIT_SELECT_ACK.
            prv_send_request(dhcp, kFlagBroadcast, out);
            dhcp->wait_selec_ack_cnt = 0;
            dhcp->state = DHCP_STATE_WAIT_SELECT_ACK;
        }
        break;
    case DHCP_STATE_WAIT_LEASE_P2_ACK:
        if (type == kAck) {
            VLOGI("lease p2 require ip ok");
            dhcp->state = DHCP_STATE_WAIT_LEASE_P1;
        } else if (now >= dhcp->last_tx_time + kLeaseAckWaitMs) {
            VLOGW("lease p2 require ip long time no ack");
            dhcp->state = DHCP_STATE_WAIT_LEASE_END;
        }
        break;
    case DHCP_STATE_WAIT_LEASE_END:
        dhcp->selecting = 0;
        if (now >= dhcp->lease_end_time) {
            prv_send_request(dhcp, kFlagBroadcast, out);
            dhcp->wait_selec_ack_cnt = 0;
            dhcp->state = DHCP_STATE_WAIT_SELECT_ACK;
        }
        break;
    case DHCP_STATE_DISCOVER:
        VLOGI("dhcp discover");
        prv_send_discover(dhcp, out);
        dhcp->state = DHCP_STATE_WAIT_OFFER;
        break;
    case DHCP_STATE_WAIT_OFFER:
        if (type == kOffer) {
            VLOGI("select offer, wait ack");
            dhcp->wait_selec_ack_cnt = 0;
            // Set before the REQUEST is built, which puts the chosen server's id into it, and kept
            // for the resends in WAIT_SELECT_ACK.
            dhcp->selecting = 1;
            prv_send_request(dhcp, kFlagBroadcast, out);
            dhcp->state = DHCP_STATE_WAIT_SELECT_ACK;
        } else if (now >= dhcp->last_tx_time + kOfferWaitMs + kOfferWaitStepMs * dhcp->discover_cnt) {
            VLOGW("long time no offer, resend");
            dhcp->discover_cnt++;
            prv_send_discover(dhcp, out);
        }
        break;
    case DHCP_STATE_SELECT:
    case DHCP_STATE_REQUIRE:
        dhcp->selecting = 0;
        prv_send_request(dhcp, kFlagBroadcast, out);
        dhcp->wait_selec_ack_cnt = 0;
        dhcp->state = DHCP_STATE_WAIT_SELECT_ACK;
        break;
    case DHCP_STATE_WAIT_SELECT_ACK:
        if (type == kAck) {
            // From here the address is in use and goes into ciaddr of later messages.
            dhcp->ip = dhcp->temp_ip;
            prv_clear_weak(dhcp);
            dhcp->state = DHCP_STATE_CHECK;
            VLOGI("DHCP get ip ready");
        } else if (dhcp->wait_selec_ack_cnt < kSelectAckTries) {
            if (now >= dhcp->last_tx_time + kSelectAckStepMs * (dhcp->wait_selec_ack_cnt + 1u)) {
                dhcp->wait_selec_ack_cnt++;
                VLOGW("select ip no ack,resend %d", dhcp->wait_selec_ack_cnt);
                prv_send_request(dhcp, kFlagBroadcast, out);
            }
        } else {
            VLOGW("select ip long time no ack");
            // The first time the tries run out, address and server are noted and discovery starts
            // over. If the next round ends without an ACK for the same pair, the address is taken
            // anyway; a different pair replaces the note and discovery runs again.
            if (dhcp->temp_ip == dhcp->weak_temp_ip && dhcp->server_ip == dhcp->weak_server_ip) {
                VLOGW("get same ip and server, maybe dhcp server error, use old ip");
                dhcp->ip = dhcp->temp_ip;
                prv_clear_weak(dhcp);
                dhcp->state = DHCP_STATE_CHECK;
            } else {
                dhcp->weak_temp_ip = dhcp->temp_ip;
                dhcp->weak_server_ip = dhcp->server_ip;
                prv_send_discover(dhcp, out);
                dhcp->state = DHCP_STATE_WAIT_OFFER;
                dhcp->discover_cnt = 0;
            }
        }
        break;
    case DHCP_STATE_DECLINE:
        // The DECLINE needs temp_ip and server_ip of the refused offer, so these stay while the
        // weak pair is cleared. DISCOVER waits for the next call because out holds one message.
        prv_clear_weak(dhcp);
        make_ip4_dhcp_decline_msg(dhcp, out);
        prv_sent(dhcp, "DECLINE", 0, out);
        *remote_ip = dhcp->server_ip;
        dhcp->state = DHCP_STATE_DISCOVER;
        break;
    // DHCP_STATE_CHECK ends up here: nothing is sent and the state stays, so the move on to the
    // lease wait or to DECLINE is made outside this switch.
    default:
        break;
    }
    return 0;
}

} // extern "C"
