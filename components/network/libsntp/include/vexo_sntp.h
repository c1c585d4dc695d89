// The SNTP client: up to three servers asked one after the other, 2 seconds
// each, over a UDP connection of the adapter layer; the first valid reply
// sets the RTC and the offset between uptime and server time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vexo_network_adapter.h"
#include "vexo_rtos.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SNTP_SERVER_COUNT 3
#define SNTP_SERVER_LEN_MAX 30
#define SNTP_PORT 123
#define SNTP_ANSWER_MS 2000
// Seconds from 1900 (NTP) to 1970 (Unix).
#define SNTP_UNIX_OFFSET 2208988800u

typedef struct {
    uint8_t li_vn_mode;
    uint8_t stratum;
    uint8_t poll;
    uint8_t precision;
    uint8_t root_delay[4];
    uint8_t root_dispersion[4];
    uint8_t reference_identifier[4];
    uint8_t reference_timestamp[8];
    uint8_t originate_timestamp[8];
    uint8_t receive_timestamp[8];
    uint8_t transmit_timestamp[8];
} sntp_msg;

typedef struct {
    network_ctrl_t *ctrl;
    size_t next_server_index;
    int is_running;
    vexo_rtos_timer_t timer;
    int timer_running;
    uint64_t sysboot_diff_sec;
    int32_t sysboot_diff_ms;
    uint32_t network_delay_ms;
    uint16_t sntp_debug;
    uint16_t ndelay_c;
    uint32_t ndelay_array[8];
    // The server being asked: stale time-outs of earlier ones are dropped.
    uint32_t attempt;
    // The transmit timestamp sent, which a reply must echo.
    uint8_t sent_transmit[8];
} sntp_ctx_t;

extern sntp_ctx_t g_sntp_ctx;
extern char sntp_servers[SNTP_SERVER_COUNT][32];

// Starts a query on an adapter (-1: the one registered last). 0, or -1.
int ntp_get(int adapter_index);
// The client lock (its holder may take it again): connection events, the
// script task's handler and the library take it.
void sntp_lock(void);
void sntp_unlock(void);
// Ends an attempt (1 success, 2 failure): a failure asks the next server
// while one is left; otherwise the outcome goes to the script task.
void vexo_ntp_on_result(int result);
// Script task: releases the query's timer and connection.
void ntp_cleanup(void);
// Both conversions of a big-endian field: with plus, NTP seconds to Unix
// seconds (0 for an all-zero field); without, a fraction to microseconds.
uint32_t ntptime2u32(const uint8_t *p, int plus);
// The reply checks: 0 valid, 1 ignore it (not an answer to this request), 2
// a refusal (the next server is asked).
int sntp_check_reply(const uint8_t *buf, uint32_t len, const uint8_t sent_transmit[8]);

#ifdef __cplusplus
}
#endif
