// Between the adapter layer and its TLS part.
#pragma once

#include "core_debug.h"
#include "vexo_network_adapter.h"

// The board log, one line with the function and line it comes from.
#define NW_LOG(fmt, ...) DBG_Printf("%s %d:" fmt "\r\n", __FUNCTION__, __LINE__, ##__VA_ARGS__)
#define NW_DEBUG(ctrl, fmt, ...)                                                                             \
    do {                                                                                                     \
        if ((ctrl)->is_debug) NW_LOG(fmt, ##__VA_ARGS__);                                                    \
    } while (0)

#ifdef __cplusplus
extern "C" {
#endif

// The record's mutex, which its holder may take again.
void network_ctrl_lock(network_ctrl_t *ctrl);
void network_ctrl_unlock(network_ctrl_t *ctrl);

// Drops the session's state; the context, configuration and chain stay.
void network_tls_session_free(network_ctrl_t *ctrl);
// Sets a fresh session up from the record's configuration and steps the
// handshake: 1 wants data, 0 done (state online), -1 failed (logged).
int network_tls_start(network_ctrl_t *ctrl);
// Steps a running handshake: 1 wants data, 0 done, -1 failed (logged).
int network_tls_step(network_ctrl_t *ctrl);
// 1 while the session's handshake is not over.
int network_tls_in_handshake(network_ctrl_t *ctrl);
// Writes through the session: the whole length (what finds no room waits in
// the session and the record's cache for the adapter's confirmations), 0
// while earlier data still waits, -1 on failure.
int network_tls_write(network_ctrl_t *ctrl, const uint8_t *data, uint32_t len);
// Sends what waits for room: 0 all gone, 1 some still waits, -1 failed.
int network_tls_flush(network_ctrl_t *ctrl);
// As network_rx for a TLS record: 0 with *rx_len, or -1.
int network_tls_read(network_ctrl_t *ctrl, uint8_t *data, uint32_t len, uint32_t *rx_len);

#ifdef __cplusplus
}
#endif
