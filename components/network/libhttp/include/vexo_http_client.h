// The HTTP client: one HTTP/1.1 request per record over a connection of the
// adapter layer, plain or with TLS; the response parsed with http-parser into
// memory, a zbuff, a file or the firmware-update writer; an interrupted GET
// resumed with a Range request. Requests are named by an id in messages and
// in the connection's callback, so nothing reaches a request once it is
// freed.
#pragma once

#include <stdint.h>

#include <http_parser.h>

#include "vexo_network_adapter.h"
#include "vexo_rtos.h"
#include "vexo_spi.h"
#include "vexo_zbuff.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HTTP_RESP_BUFF_SIZE 8192
#define HTTP_TX_PIECE 4096
#define HTTP_RE_REQUEST_MAX 3
#define HTTP_DEFAULT_TIMEOUT_MS 600000

// Result codes besides the HTTP status.
enum {
    HTTP_ERROR_STATE = -1,
    HTTP_ERROR_HEADER = -2,
    HTTP_ERROR_BODY = -3,
    HTTP_ERROR_CONNECT = -4,
    HTTP_ERROR_CLOSE = -5,
    HTTP_ERROR_RX = -6,
    HTTP_ERROR_DOWNLOAD = -7,
    HTTP_ERROR_TIMEOUT = -8,
    HTTP_ERROR_FOTA = -9,
};

// Events of the messages to the script task.
enum {
    HTTP_EVENT_DONE = 0,
    HTTP_EVENT_PROGRESS = 1,
};

typedef struct vexo_http_ctrl {
    network_ctrl_t *netc;
    http_parser parser;
    char *host;
    char *request_line;
    uint16_t remote_port;
    uint8_t is_tls;
    uint8_t custom_host;
    uint8_t is_post;
    vexo_rtos_timer_t timeout_timer;
    uint32_t timeout;
    uint32_t tx_offset;
    vexo_ip_addr_t ip_addr;
    char *req_header;
    char *req_body;
    uint32_t req_body_len;
    vexo_zbuff_t *zbuff_body;
    uint32_t zbuff_start; // the sink's used length when the request began
    uint8_t isfota;
    uint32_t address;
    uint32_t length;
    vexo_spi_device_t *spi_device;
    int http_cb;
    int http_cb_userdata;
    uint8_t is_download;
    char *dst;
    char *headers;
    uint32_t headers_len;
    uint8_t *body;
    uint32_t body_len;
    uint32_t body_cap;
    uint8_t re_request_count;
    int32_t resp_content_len;
    int fd;
    uint64_t idp;
    uint8_t headers_complete;
    uint8_t close_state;
    uint8_t message_done;
    int status; // what event 0 reports
    // A re-request's reply: only Content-Range and Content-Length are read.
    uint8_t resuming;
    uint8_t resume_refused;
    char content_range[64];
    int32_t resume_content_len;
    // The header field being read, for the names that matter.
    char field[24];
    uint8_t field_len;
    uint8_t in_value;
    uint8_t mark; // 1 Content-Length, 2 Content-Range
    uint8_t cl_seen;
    char value[64];
    uint8_t value_len;
    int refs[3]; // script values kept for the request: zbuff, SPI device, spare
    uint32_t id;
    struct vexo_http_ctrl *next;
    uint8_t resp_buff[HTTP_RESP_BUFF_SIZE];
    size_t resp_buff_offset;
    size_t resp_headers_done;
} vexo_http_ctrl_t;

// 0, or -1 after the URL message (user information never logged).
int http_set_url(vexo_http_ctrl_t *req, const char *method, const char *url, size_t len);
// Sets the connection record up for the request (before its TLS).
void vexo_http_client_init(vexo_http_ctrl_t *req);
// Timer and connect. 0, or -1.
int vexo_http_client_start(vexo_http_ctrl_t *req);
// Puts the request on the live list under a new id.
void vexo_http_register(vexo_http_ctrl_t *req);
// The live request with this id, or null; with the client lock held.
vexo_http_ctrl_t *vexo_http_find(uint32_t id);
void vexo_http_lock(void);
void vexo_http_unlock(void);
// Takes it off the live list and releases its connection and timer; the
// caller frees what the script held, then the record.
void vexo_http_detach(vexo_http_ctrl_t *req);
void http_resp_error(vexo_http_ctrl_t *req, int code);
// The URL with its user information replaced by "***", for logs.
void http_safe_url(const char *url, size_t len, char *out, size_t out_len);

#ifdef __cplusplus
}
#endif
