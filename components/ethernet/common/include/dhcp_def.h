// An IPv4 DHCP client that knows nothing of sockets: it is handed a received
// message or nothing (a timer step) and returns the message to send and where
// to. Times are uptime milliseconds.
#pragma once

#include <stdint.h>

#include "bsp_common.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    DHCP_STATE_NOT_WORK = 0,
    DHCP_STATE_WAIT_LEASE_P1,
    DHCP_STATE_WAIT_LEASE_P1_ACK,
    DHCP_STATE_WAIT_LEASE_P2,
    DHCP_STATE_WAIT_LEASE_P2_ACK,
    DHCP_STATE_WAIT_LEASE_END,
    DHCP_STATE_DISCOVER,
    DHCP_STATE_WAIT_OFFER,
    DHCP_STATE_SELECT,
    DHCP_STATE_WAIT_SELECT_ACK,
    DHCP_STATE_REQUIRE,
    DHCP_STATE_DECLINE,
    DHCP_STATE_CHECK, // a lease is ready for the driver to apply
};

#define DHCP_CLIENT_PORT 68
#define DHCP_SERVER_PORT 67
#define DHCP_MSG_BUF_SIZE 512
#define DHCP_MIN_MSG_LEN 240

typedef struct {
    uint64_t lease_end_time;
    uint64_t lease_p1_time; // renewal, T1
    uint64_t lease_p2_time; // rebinding, T2
    uint64_t last_tx_time;  // 0: nothing sent yet
    uint32_t server_ip;     // addresses in wire order in memory
    uint32_t temp_ip;       // yiaddr of the last accepted reply
    uint32_t submask;
    uint32_t gateway;
    uint32_t ip; // bound address, 0 when none
    uint32_t dns_server[2];
    uint32_t xid;
    uint32_t lease_time; // seconds
    uint32_t weak_server_ip;
    uint32_t weak_temp_ip;
    char name[32];
    uint8_t mac[6];
    uint8_t state;
    uint8_t discover_cnt;
    uint8_t wait_selec_ack_cnt;
    // The REQUEST answers an offer: it names the server that made it
    // (option 54), without which a server that is not authoritative for the
    // network takes it for a reboot of an unknown lease and stays silent.
    uint8_t selecting;
} dhcp_client_info_t;

// One step: in is a received message or null; out gets the message to send
// (Pos 0 for none; its Data is (re)allocated at 512 bytes when one is built)
// and remote_ip its destination. 0, or -1 when in is rejected (no change).
int ip4_dhcp_run(dhcp_client_info_t *dhcp, Buffer_Struct *in, Buffer_Struct *out, uint32_t *remote_ip);
// The message type (2 offer, 5 ack, 6 nak, 0 none or a repeat of the last
// transaction) or -1 to -4 for a rejected reply.
int analyze_ip4_dhcp(dhcp_client_info_t *dhcp, Buffer_Struct *in);
void make_ip4_dhcp_discover_msg(dhcp_client_info_t *dhcp, Buffer_Struct *out);
void make_ip4_dhcp_select_msg(dhcp_client_info_t *dhcp, uint16_t flags, Buffer_Struct *out);
void make_ip4_dhcp_decline_msg(dhcp_client_info_t *dhcp, Buffer_Struct *out);

#ifdef __cplusplus
}
#endif
