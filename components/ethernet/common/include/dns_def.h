// A socket-free DNS resolver (RFC 1035 over UDP port 53) for up to four name
// servers: one look-up per distinct name, three tries per server, answers of
// up to four IPv4 addresses shared by every request for the name.
#pragma once

#include <stdint.h>

#include "bsp_common.h"
#include "vexo_network_adapter.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DNS_SERVER_PORT 53
#define DNS_SERVER_MAX 4
#define DNS_RESULT_MAX 4
#define DNS_MSG_BUF_SIZE 512

typedef struct {
    vexo_ip_addr_t dns_server[DNS_SERVER_MAX]; // an invalid entry is skipped
    llist_head process_head;                   // look-ups in progress
    llist_head require_head;                   // requests waiting
    uint16_t session_id;                       // last message id used
    uint8_t is_static_dns[DNS_SERVER_MAX];     // set explicitly: kept over re-initialisation
    uint8_t is_run;                            // the client has work
    uint8_t new_result;                        // results are waiting to be delivered
} dns_client_t;

typedef struct {
    llist_head node;
    Buffer_Struct uri_buf; // the name (the look-up's own copy)
    vexo_dns_ip_result ip_result[DNS_RESULT_MAX];
    uint64_t timeout_ms; // deadline of the current try; 0 = never sent
    uint16_t session_id;
    uint8_t retry_cnt; // tries on the current server
    uint8_t dns_cnt;   // index of the current server
    uint8_t ip_nums;
    uint8_t is_done;
    uint8_t ipv6_mode;
    uint8_t is_ipv6;
    uint8_t ipv6_done;
} dns_process_t;

typedef struct {
    llist_head node;
    Buffer_Struct uri; // the name, owned by the request
    vexo_dns_ip_result ip_result[DNS_RESULT_MAX];
    void *param; // the requester
    int result;  // 0 pending, -1 failed, n > 0 addresses
    uint8_t adapter_index;
} vexo_dns_require_t;

void dns_init_client(dns_client_t *client);
// Takes over name (a heap copy); a name that cannot be encoded (an empty
// label, a label over 63 characters, over 494 characters) gets result -1 at
// once, to be delivered with the others.
void dns_require(dns_client_t *client, char *name, uint32_t len, void *param);
// One step. in: a datagram from port 53 of `from` (or null); out: at most one
// query, for the server whose index goes to server_index (Pos 0 for none).
void dns_run(dns_client_t *client, Buffer_Struct *in, const vexo_ip_addr_t *from, Buffer_Struct *out,
             int *server_index);
// Drops every look-up and request; nothing is reported.
void dns_clear(dns_client_t *client);
// The next request with a result, unlinked (its name still owned by it), or
// null. The caller frees it with dns_free_require.
vexo_dns_require_t *dns_take_result(dns_client_t *client);
void dns_free_require(vexo_dns_require_t *require);
// Milliseconds until the next try falls due, at most limit (at least 1).
uint32_t dns_next_due_ms(dns_client_t *client, uint32_t limit);

#ifdef __cplusplus
}
#endif
