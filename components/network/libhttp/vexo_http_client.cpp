// The HTTP client's network side: URL rules, the request sent in pieces on
// transmit-done events, the receive loop over one fixed buffer and the
// parser's callbacks, errors and resumes. Connection events run in the
// adapter's task under the client lock; completion goes to the script task.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <climits>

#include "vexo_crypto.h"
#include "vexo_fota.h"
#include "vexo_fs.h"
#include "vexo_http_client.h"
#include "vexo_log.h"
#include "vexo_mem.h"
#include "vexo_msgbus.h"

// Carries a request from its URL to its completion as a chain of network events. http_set_url
// fills in host, port and request line; registration gives the record its id, and only then can
// init and start connect it. The connect event sends the head and the first body piece, transmit
// events send the rest, and receive events feed the parser, whose callbacks keep the headers and
// pass body bytes to one sink. prv_finish or http_resp_error ends the request by setting
// close_state and posting the result. Instead of ending it, http_resp_error may reconnect, which
// runs the chain again with a Range line.
#define VEXO_LOG_TAG "http"

extern "C" int l_http_callback(lua_State *L, void *ptr);

namespace {

constexpr uint32_t kTcpTimeoutMs = 10000;
constexpr uint32_t kEventMask = 0x0FFFFFFFu;
constexpr int kFotaPollMs = 100;
constexpr int kFotaPolls = 600; // a minute for the writer to store the rest

// Head of the list of live requests, linked through next and guarded by the client lock.
vexo_http_ctrl_t *prv_live;
uint32_t prv_next_id;
void *prv_mutex;
// The task holding the lock and how many times it has taken it; together they make the mutex
// recursive.
void *prv_owner;
uint32_t prv_depth;

// The id travels in the pointer itself. A late message or event then finds no request in the list,
// where a real pointer would lead to freed memory.
void *prv_id_ptr(const vexo_http_ctrl_t *req) {
    return reinterpret_cast<void *>(static_cast<uintptr_t>(req->id));
}

// event is HTTP_EVENT_DONE with the status, HTTP_EVENT_PROGRESS with the body length so far, or a
// negative HTTP_ERROR code with 0. The signs keep codes and events apart in the one field.
void prv_post(vexo_http_ctrl_t *req, int event, int value) {
    rtos_msg_t msg;
    msg.handler = l_http_callback;
    msg.ptr = prv_id_ptr(req);
    msg.arg1 = event;
    msg.arg2 = value;
    vexo_msgbus_put(&msg, 0);
}

// The time-out runs in the board timer's interrupt: it only posts.
int vexo_http_timer_callback(void *, void *param) {
    rtos_msg_t msg;
    msg.handler = l_http_callback;
    msg.ptr = param;
    msg.arg1 = HTTP_ERROR_TIMEOUT;
    msg.arg2 = 0;
    vexo_msgbus_put(&msg, 0);
    return 0;
}

// Appends to a heap string; false without memory.
bool prv_append(char **s, uint32_t *len, const char *piece, size_t n) {
    // A null string is started by the same call. If it fails, the old block and its length stay as
    // they were, so the caller can still use and free them.
    auto *grown = static_cast<char *>(vexo_heap_realloc(*s, *len + n + 1));
    if (!grown) return false;
    memcpy(grown + *len, piece, n);
    *len += static_cast<uint32_t>(n);
    grown[*len] = 0;
    *s = grown;
    return true;
}

void prv_tx(vexo_http_ctrl_t *req, const void *data, size_t len) {
    uint32_t taken = 0;
    network_tx(req->netc, static_cast<const uint8_t *>(data), static_cast<uint32_t>(len), 0, nullptr, 0,
               &taken, 0);
}

// The request body: the heap copy if there is one, otherwise the zbuff of a POST. For other
// methods the zbuff is where the response goes, so it must not be sent.
const uint8_t *prv_body_bytes(const vexo_http_ctrl_t *req, uint32_t *len) {
    if (req->req_body) {
        *len = req->req_body_len;
        return reinterpret_cast<const uint8_t *>(req->req_body);
    }
    if (req->zbuff_body && req->is_post) {
        *len = req->zbuff_body->used;
        return req->zbuff_body->addr;
    }
    *len = 0;
    return nullptr;
}

// Runs on every connect, the first and each resume. Parser and receive buffer start afresh, while
// body_len, the stored headers and headers_complete are kept, since the resume is built on them.
void prv_send_request(vexo_http_ctrl_t *req) {
    req->resp_buff_offset = 0;
    req->resp_headers_done = 0;
    http_parser_init(&req->parser, HTTP_RESPONSE);
    req->parser.data = req;
    req->in_value = 0;
    req->field_len = 0;
    req->mark = 0;
    char *head = nullptr;
    uint32_t head_len = 0;
    char line[320];
    prv_append(&head, &head_len, req->request_line, strlen(req->request_line));
    if (!req->custom_host) {
        // The line fits: http_set_url limits the host to 255 characters, so the longest is 6 + 255
        // + 1 + 5 + 2 = 269 of 320 bytes.
        int n = snprintf(line, sizeof line, "Host: %s:%d\r\n", req->host, req->remote_port);
        prv_append(&head, &head_len, line, static_cast<size_t>(n));
    }
    // Headers that were already complete mean an earlier connection broke off in the body. With
    // 1000 bytes stored this asks for "bytes=1000-", and resuming makes the header callbacks read
    // the new reply for its range only.
    if (req->headers_complete) {
        // A re-request: only a reply that resumes at this byte is appended.
        int n = snprintf(line, sizeof line, "Range: bytes=%u-\r\n", static_cast<unsigned>(req->body_len));
        prv_append(&head, &head_len, line, static_cast<size_t>(n));
        req->resuming = 1;
        req->content_range[0] = 0;
        req->resume_content_len = 0;
    }
    if (req->req_header) prv_append(&head, &head_len, req->req_header, strlen(req->req_header));
    prv_append(&head, &head_len, "\r\n", 2);
    if (head) prv_tx(req, head, head_len);
    vexo_heap_free(head);
    uint32_t body_len = 0;
    const uint8_t *body = prv_body_bytes(req, &body_len);
    // A non-zero tx_offset means that body bytes are still to be sent. A body of 10000 bytes goes
    // out as 4096 here, then 4096 and 1808 from prv_send_next, which puts the offset back to 0.
    req->tx_offset = 0;
    if (!body_len) return;
    if (body_len <= HTTP_TX_PIECE) {
        prv_tx(req, body, body_len);
    } else {
        prv_tx(req, body, HTTP_TX_PIECE);
        req->tx_offset = HTTP_TX_PIECE;
    }
}

void prv_send_next(vexo_http_ctrl_t *req) {
    uint32_t body_len = 0;
    // Looked up anew for each piece, because a zbuff body is read in place and not copied.
    const uint8_t *body = prv_body_bytes(req, &body_len);
    // Keeps the subtraction below from wrapping if the body is now shorter than what was sent.
    if (req->tx_offset >= body_len) {
        req->tx_offset = 0;
        return;
    }
    uint32_t left = body_len - req->tx_offset;
    if (left <= HTTP_TX_PIECE) {
        prv_tx(req, body + req->tx_offset, left);
        req->tx_offset = 0;
    } else {
        prv_tx(req, body + req->tx_offset, HTTP_TX_PIECE);
        req->tx_offset += HTTP_TX_PIECE;
    }
}

// ------------------------------------------------------------------ sinks

bool prv_open_dst(vexo_http_ctrl_t *req) {
    if (req->fd >= 0) vexo_fs_fclose(req->fd);
    vexo_fs_remove(req->dst);
    req->fd = vexo_fs_fopen(req->dst, "w+");
    if (req->fd < 0) {
        VLOGE("open download file fail %s", req->dst);
        return false;
    }
    return true;
}

// A 200 to a re-request is the whole body again: the sinks start over.
bool prv_restart_sinks(vexo_http_ctrl_t *req) {
    VLOGW("server ignored the range, body taken from the start");
    req->body_len = 0;
    // The new reply describes the whole body, so its length replaces the first one; 0 means that
    // it gave none.
    if (req->resume_content_len) req->resp_content_len = req->resume_content_len;
    if (req->is_download) return prv_open_dst(req);
    if (req->zbuff_body && !req->is_post) {
        // Drops what this request added but keeps what the script had there before: with
        // zbuff_start 100 and 500 bytes received, used goes from 600 back to 100. A body in plain
        // memory needs only body_len at 0, as it is written at that offset.
        req->zbuff_body->used = req->zbuff_start;
        return true;
    }
    return true;
}

// Stores one piece of the body in the sink chosen for the request. A return of -1 makes the parser
// stop, and the error has been reported by then.
int prv_sink(vexo_http_ctrl_t *req, const char *at, size_t n) {
    if (req->is_download) {
        if (req->fd < 0) {
            VLOGE("open download file fail %s", req->dst);
            http_resp_error(req, HTTP_ERROR_DOWNLOAD);
            return -1;
        }
        if (vexo_fs_fwrite(at, 1, n, req->fd) != n) {
            VLOGE("err when fwrite %s", req->dst);
            http_resp_error(req, HTTP_ERROR_DOWNLOAD);
            return -1;
        }
    } else if (req->isfota) {
        int status = req->parser.status_code;
        // The body of any other status, such as an error page, must not reach the firmware writer.
        // It is still counted, and prv_finish fails the request by its status.
        if ((status == 200 || status == 206) &&
            vexo_fota_write(reinterpret_cast<const uint8_t *>(at), static_cast<uint32_t>(n)) < 0) {
            http_resp_error(req, HTTP_ERROR_FOTA);
            return -1;
        }
    } else if (req->zbuff_body && !req->is_post) {
        vexo_zbuff_t *zb = req->zbuff_body;
        // Resized to exactly what is needed, and only when the free room is short.
        if (zb->len - zb->used < n && __zbuff_resize(zb, static_cast<uint32_t>(zb->used + n)) != 0) {
            VLOGE("zbuff cannot take the body");
            http_resp_error(req, HTTP_ERROR_RX);
            return -1;
        }
        memcpy(zb->addr + zb->used, at, n);
        zb->used += static_cast<uint32_t>(n);
    } else {
        // Capacity doubles from 1024: 1000 bytes held and 3000 arriving give 1024, 2048, 4096. The
        // 64-bit type keeps a doubling from 2^31 from wrapping to 0 and looping forever.
        if (req->body_len + n > req->body_cap) {
            uint64_t cap = req->body_cap ? req->body_cap : 1024;
            while (cap < req->body_len + n)
                cap *= 2;
            if (cap > UINT32_MAX) cap = UINT32_MAX;
            auto *grown = static_cast<uint8_t *>(vexo_heap_realloc(req->body, static_cast<size_t>(cap)));
            // The old buffer is still in req->body and remains the request's to free.
            if (!grown) {
                VLOGE("out of memory when malloc body");
                http_resp_error(req, HTTP_ERROR_RX);
                return -1;
            }
            req->body = grown;
            req->body_cap = static_cast<uint32_t>(cap);
        }
        memcpy(req->body + req->body_len, at, n);
    }
    // Counted only after the sink took the bytes, and for every sink alike, because this is the
    // offset a resume asks for.
    req->body_len += static_cast<uint32_t>(n);
    if (req->http_cb) prv_post(req, HTTP_EVENT_PROGRESS, static_cast<int>(req->body_len));
    return 0;
}

// ------------------------------------------------------ parser callbacks

vexo_http_ctrl_t *prv_req(http_parser *p) {
    return static_cast<vexo_http_ctrl_t *>(p->data);
}

// False once the first reply's headers are in, so the trailer fields of a chunked body are not
// added to them.
bool prv_reading_headers(const vexo_http_ctrl_t *req) {
    return !req->headers_complete || req->resuming;
}

// The end of one header line: the marked values are taken.
void prv_end_line(vexo_http_ctrl_t *req) {
    if (!req->in_value) return;
    req->in_value = 0;
    req->value[req->value_len] = 0;
    // A resumed reply adds nothing to req->headers, so the script sees the headers of the first
    // reply.
    if (req->resuming) {
        if (req->mark == 1) req->resume_content_len = atoi(req->value);
        if (req->mark == 2) memcpy(req->content_range, req->value, sizeof req->content_range);
    } else {
        prv_append(&req->headers, &req->headers_len, "\r\n", 2);
        // The first Content-Length wins; later ones are kept in the text but not read.
        if (req->mark == 1 && !req->cl_seen) {
            char first[16];
            memcpy(first, req->value, sizeof first - 1);
            first[sizeof first - 1] = 0;
            req->resp_content_len = atoi(first);
            req->cl_seen = 1;
        }
    }
    req->mark = 0;
    req->field_len = 0;
}

int on_header_field(http_parser *p, const char *at, size_t n) {
    vexo_http_ctrl_t *req = prv_req(p);
    if (!prv_reading_headers(req)) return 0;
    prv_end_line(req);
    // The parser may deliver a name in several pieces, which are joined here until its value
    // begins. A cut name is 23 characters long and so cannot equal the 14 of Content-Length or the
    // 13 of Content-Range.
    size_t room = sizeof req->field - 1 - req->field_len;
    size_t take = n < room ? n : room;
    memcpy(req->field + req->field_len, at, take);
    req->field_len = static_cast<uint8_t>(req->field_len + take);
    if (n > room) req->field_len = sizeof req->field - 1; // too long to be a name we read
    req->field[req->field_len] = 0;
    if (!req->resuming) prv_append(&req->headers, &req->headers_len, at, n);
    return 0;
}

int on_header_value(http_parser *p, const char *at, size_t n) {
    vexo_http_ctrl_t *req = prv_req(p);
    if (!prv_reading_headers(req)) return 0;
    // The first piece of a value: the name is whole now, so it can be compared. Later pieces of
    // the same value only append.
    if (!req->in_value) {
        req->in_value = 1;
        req->value_len = 0;
        // Names in any letter case.
        req->mark = strcasecmp(req->field, "Content-Length") == 0  ? 1
                    : strcasecmp(req->field, "Content-Range") == 0 ? 2
                                                                   : 0;
        // The parser has stripped the blank after the colon, so lines are stored as "Name:value".
        if (!req->resuming) prv_append(&req->headers, &req->headers_len, ":", 1);
    }
    if (req->mark) {
        // One byte is held back for the terminator that prv_end_line writes at value_len.
        size_t room = sizeof req->value - 1 - req->value_len;
        size_t take = n < room ? n : room;
        memcpy(req->value + req->value_len, at, take);
        req->value_len = static_cast<uint8_t>(req->value_len + take);
    }
    if (!req->resuming) prv_append(&req->headers, &req->headers_len, at, n);
    return 0;
}

// "bytes N-M/T" starting at exactly `at`.
bool prv_range_starts_at(const char *range, uint32_t at) {
    const char *p = range;
    while (*p == ' ')
        p++;
    if (strncasecmp(p, "bytes", 5) != 0) return false;
    p += 5;
    while (*p == ' ' || *p == '=')
        p++;
    char *end = nullptr;
    unsigned long long first = strtoull(p, &end, 10);
    return end != p && *end == '-' && first == at;
}

// Returning 0 lets the parser go on to the body, and -1 stops it. For a re-request this is where
// the reply is judged, before any of its bytes can reach a sink.
int on_headers_complete(http_parser *p) {
    vexo_http_ctrl_t *req = prv_req(p);
    prv_end_line(req);
    if (req->resuming) {
        req->resuming = 0;
        int status = p->status_code;
        // Appending is right only if the reply starts at the very byte after the last one stored;
        // any other start would leave a gap or a repeat.
        if (status == 206 && prv_range_starts_at(req->content_range, req->body_len)) return 0;
        // A firmware update is excluded, because prv_restart_sinks has no way to take back what
        // the writer was given.
        if (status == 200 && !req->isfota) {
            if (prv_restart_sinks(req)) return 0;
            http_resp_error(req, HTTP_ERROR_DOWNLOAD);
            return -1;
        }
        VLOGE("re-request answered %d \"%s\", not a resume at %u", status, req->content_range,
              static_cast<unsigned>(req->body_len));
        // Set before the error call, which would otherwise reconnect and ask the same server
        // again.
        req->resume_refused = 1;
        http_resp_error(req, req->isfota ? HTTP_ERROR_FOTA : HTTP_ERROR_CLOSE);
        return -1;
    }
    if (req->headers_complete) return 0;
    // A reply without any header line gets an empty string in place of null.
    if (!req->headers) prv_append(&req->headers, &req->headers_len, "", 0);
    if (req->is_download) prv_open_dst(req); // a failure is reported by the first piece
    if (req->isfota) vexo_fota_init(req->address, req->length, req->spi_device, nullptr, 0);
    // From here on a broken connection can be resumed, and the next prv_send_request adds the
    // Range line.
    req->headers_complete = 1;
    if (req->http_cb) prv_post(req, HTTP_EVENT_PROGRESS, static_cast<int>(req->body_len));
    return 0;
}

int on_body(http_parser *p, const char *at, size_t n) {
    vexo_http_ctrl_t *req = prv_req(p);
    // A request that has ended takes no more bytes.
    if (req->close_state) return -1;
    return prv_sink(req, at, n);
}

// Only sets a flag. The connection is closed and the result posted after http_parser_execute has
// returned, so not from inside the parser.
int on_message_complete(http_parser *p) {
    prv_req(p)->message_done = 1;
    return 0;
}

int on_chunk_header(http_parser *) {
    return 0;
}

// Filled by position in the library's order. The nulls are message begin, URL, status and chunk
// complete, which the parser skips.
const http_parser_settings kSettings = {
    nullptr,         nullptr,
    nullptr,         on_header_field,
    on_header_value, on_headers_complete,
    on_body,         on_message_complete,
    on_chunk_header, nullptr,
};

// -------------------------------------------------------------- receiving

void prv_finish(vexo_http_ctrl_t *req) {
    req->status = req->parser.status_code;
    if (req->is_download) {
        if (req->fd >= 0) vexo_fs_fclose(req->fd);
        req->fd = -1;
        // The file then holds the server's error or redirect page and not the content asked for.
        if (req->status >= 300) {
            VLOGW("download fail, remove file %s", req->dst);
            vexo_fs_remove(req->dst);
        }
    } else if (req->isfota) {
        if (req->status != 200 && req->status != 206) {
            http_resp_error(req, HTTP_ERROR_FOTA);
            return;
        }
        // A resumed update ends on a 206 reply, which the script sees as plain success.
        req->status = 200;
        int r = 1;
        // A positive result means the writer is still busy, 0 that it is done and a negative one
        // that it failed. If it is still busy after the last poll, r stays above 0 and counts as a
        // failure too.
        for (int i = 0; i < kFotaPolls && (r = vexo_fota_done()) > 0; i++)
            vexo_rtos_task_sleep(kFotaPollMs);
        if (r != 0) {
            VLOGE("fota finish error");
            http_resp_error(req, HTTP_ERROR_FOTA);
            return;
        }
        vexo_fota_end(1);
    }
    network_close(req->netc, 0);
    req->close_state = 1;
    prv_post(req, HTTP_EVENT_DONE, req->status);
}

// The end of the header block in what is held: CR LF CR LF, LF LF or CR CR.
bool prv_header_end(const vexo_http_ctrl_t *req) {
    const uint8_t *b = req->resp_buff;
    size_t n = req->resp_buff_offset;
    if (n < 5) return false;
    for (size_t i = 0; i + 1 < n; i++) {
        if (b[i] == '\n' && b[i + 1] == '\n') return true;
        if (b[i] == '\r' && b[i + 1] == '\r') return true;
        if (i + 3 < n && b[i] == '\r' && b[i + 1] == '\n' && b[i + 2] == '\r' && b[i + 3] == '\n')
            return true;
    }
    return false;
}

void prv_receive(vexo_http_ctrl_t *req) {
    for (;;) {
        if (req->close_state) return;
        uint32_t waiting = 0;
        // Without a buffer the call only reports how many bytes are waiting.
        if (network_rx(req->netc, nullptr, 0, 0, nullptr, nullptr, &waiting) != 0) {
            http_resp_error(req, HTTP_ERROR_RX);
            return;
        }
        if (!waiting) return;
        // At most 8191 bytes are held. Parsed bytes are removed below, so the buffer fills up only
        // while the end of the headers is still missing.
        size_t room = HTTP_RESP_BUFF_SIZE - 1 - req->resp_buff_offset;
        if (room == 0) {
            VLOGE("response header too long");
            http_resp_error(req, HTTP_ERROR_RX);
            return;
        }
        uint32_t want = waiting < room ? waiting : static_cast<uint32_t>(room);
        uint32_t got = 0;
        if (network_rx(req->netc, req->resp_buff + req->resp_buff_offset, want, 0, nullptr, nullptr, &got) !=
            0) {
            http_resp_error(req, HTTP_ERROR_RX);
            return;
        }
        if (got == 0) return; // a TLS record not whole yet
        req->resp_buff_offset += got;
        if (!req->resp_headers_done) {
            if (!prv_header_end(req)) continue;
            req->resp_headers_done = 1;
        }
        size_t used = http_parser_execute(
            &req->parser, &kSettings, reinterpret_cast<const char *>(req->resp_buff), req->resp_buff_offset);
        // A callback may have ended the request during the parse, and then its result is already
        // posted.
        if (req->close_state) return;
        // Once the message is complete, an error can only come from bytes behind it, which do not
        // matter to this request.
        if (HTTP_PARSER_ERRNO(&req->parser) != HPE_OK && !req->message_done) {
            VLOGE("http parse error %s", http_errno_name(HTTP_PARSER_ERRNO(&req->parser)));
            http_resp_error(req, HTTP_ERROR_RX);
            return;
        }
        // Bytes the parser did not take move to the front, and the next read continues behind
        // them. The ranges can overlap, hence memmove.
        memmove(req->resp_buff, req->resp_buff + used, req->resp_buff_offset - used);
        req->resp_buff_offset -= used;
        if (req->message_done) {
            prv_finish(req);
            return;
        }
    }
}

// In the adapter's task.
int32_t vexo_lib_http_callback(void *event, void *param) {
    auto *ev = static_cast<OS_EVENT *>(event);
    vexo_http_lock();
    // param is the id set in vexo_http_client_init; an event for a detached request finds null and
    // is dropped.
    vexo_http_ctrl_t *req = vexo_http_find(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(param)));
    if (!req || req->close_state || !req->netc) {
        vexo_http_unlock();
        return 0;
    }
    if (ev->Param1 != 0) {
        // What arrived before the close is read first; a body that runs to
        // the end of the connection ends with it.
        if (req->headers_complete && !req->message_done) prv_receive(req);
        // The parser leaves content_length at ULLONG_MAX when the reply has no Content-Length.
        // Without chunking, such a body ends only with the connection, and the call with length 0
        // tells the parser so. A body of known length that is cut short goes on to the error
        // below, where it may be resumed.
        if (!req->close_state && req->headers_complete && !req->message_done &&
            !(req->parser.flags & F_CHUNKED) && req->parser.content_length == ULLONG_MAX) {
            http_parser_execute(&req->parser, &kSettings, nullptr, 0);
            if (req->message_done) prv_finish(req);
        }
        if (req->close_state) {
            vexo_http_unlock();
            return 0;
        }
        VLOGE("http_ctrl close %08X %d", static_cast<unsigned>(ev->ID & kEventMask),
              static_cast<int>(ev->Param1));
        http_resp_error(req, HTTP_ERROR_CLOSE);
        vexo_http_unlock();
        return 0;
    }
    // Whether to ask the adapter for the next event after this one. It is not asked while a
    // transmit-done event is still to come.
    bool rearm = true;
    switch (ev->ID) {
    case EV_NW_RESULT_LINK:
    case EV_NW_RESULT_CLOSE:
        rearm = false;
        break;
    case EV_NW_RESULT_CONNECT:
        prv_send_request(req);
        rearm = false; // the transmit-done event comes first
        break;
    case EV_NW_RESULT_TX:
        // More of the body is left, so the next transmit-done event continues. After the last
        // piece the offset is 0, and that event begins the wait for the reply.
        if (req->tx_offset) {
            prv_send_next(req);
            rearm = false;
        }
        break;
    case EV_NW_RESULT_EVENT:
        prv_receive(req);
        // A reply can begin while the body is still going out; the pending transmit-done event
        // then does the waiting.
        rearm = req->tx_offset == 0;
        break;
    default:
        break;
    }
    if (rearm && !req->close_state && req->netc && network_wait_event(req->netc, nullptr, 0, nullptr) < 0)
        http_resp_error(req, HTTP_ERROR_CLOSE);
    vexo_http_unlock();
    return 0;
}

} // namespace

extern "C" {

void vexo_http_lock(void) {
    void *me = vexo_rtos_task_current();
    // Read without the mutex: it can equal the caller only if the caller set it and has not
    // unlocked since. A null task never takes this path.
    if (me && prv_owner == me) {
        prv_depth++;
        return;
    }
    if (!prv_mutex) prv_mutex = vexo_mutex_create();
    vexo_mutex_lock(prv_mutex);
    prv_owner = me;
    prv_depth = 1;
}

void vexo_http_unlock(void) {
    if (prv_depth > 1) {
        prv_depth--;
        return;
    }
    prv_depth = 0;
    // Cleared before the mutex is released, since afterwards it may already name the next holder.
    prv_owner = nullptr;
    vexo_mutex_unlock(prv_mutex);
}

void vexo_http_register(vexo_http_ctrl_t *req) {
    vexo_http_lock();
    // An id of 0 is never given out: after 0xFFFFFFFF comes 1.
    if (++prv_next_id == 0) prv_next_id = 1;
    req->id = prv_next_id;
    req->next = prv_live;
    prv_live = req;
    vexo_http_unlock();
}

vexo_http_ctrl_t *vexo_http_find(uint32_t id) {
    for (vexo_http_ctrl_t *r = prv_live; r; r = r->next)
        if (r->id == id) return r;
    return nullptr;
}

// Off the list first, so that an event caused by closing the socket no longer finds the request.
// Each handle is cleared as it is released, and a second call has nothing left to do.
void vexo_http_detach(vexo_http_ctrl_t *req) {
    vexo_http_lock();
    for (vexo_http_ctrl_t **p = &prv_live; *p; p = &(*p)->next) {
        if (*p == req) {
            *p = req->next;
            break;
        }
    }
    if (req->netc) {
        network_force_close_socket(req->netc);
        network_release_ctrl(req->netc);
        req->netc = nullptr;
    }
    if (req->timeout_timer) {
        vexo_stop_rtos_timer(req->timeout_timer);
        vexo_release_rtos_timer(req->timeout_timer);
        req->timeout_timer = nullptr;
    }
    if (req->fd >= 0) {
        vexo_fs_fclose(req->fd);
        req->fd = -1;
    }
    vexo_http_unlock();
}

void http_safe_url(const char *url, size_t len, char *out, size_t out_len) {
    const char *scheme_end = static_cast<const char *>(memmem(url, len, "://", 3));
    size_t start = scheme_end ? static_cast<size_t>(scheme_end - url) + 3 : 0;
    size_t auth_end = start;
    while (auth_end < len && url[auth_end] != '/')
        auth_end++;
    size_t at = auth_end;
    for (size_t i = start; i < auth_end; i++)
        if (url[i] == '@') at = i;
    if (at == auth_end) {
        snprintf(out, out_len, "%.*s", static_cast<int>(len), url);
    } else {
        snprintf(out, out_len, "%.*s***%.*s", static_cast<int>(start), url, static_cast<int>(len - at),
                 url + at);
    }
}

// On success the record holds host, port, TLS flag and request line, with any user information
// turned into a header. After -1 some of these may be set already and are still the caller's to
// free.
int http_set_url(vexo_http_ctrl_t *req, const char *method, const char *url, size_t len) {
    char safe[300];
    http_safe_url(url, len, safe, sizeof safe);
    const char *rest;
    if (len >= 8 && strncasecmp(url, "https://", 8) == 0) {
        req->is_tls = 1;
        req->remote_port = 443;
        rest = url + 8;
    } else if (len >= 7 && strncasecmp(url, "http://", 7) == 0) {
        req->is_tls = 0;
        req->remote_port = 80;
        rest = url + 7;
    } else {
        VLOGI("only http/https supported %s", safe);
        return -1;
    }
    size_t rest_len = len - static_cast<size_t>(rest - url);
    if (rest_len <= 4) {
        VLOGI("url too short %s", safe);
        return -1;
    }
    size_t auth_len = 0;
    while (auth_len < rest_len && rest[auth_len] != '/')
        auth_len++;
    if (auth_len > 255) {
        VLOGI("host too long %s", safe);
        return -1;
    }
    if (auth_len == 0) {
        VLOGI("host not found %s", safe);
        return -1;
    }
    const char *path = auth_len < rest_len ? rest + auth_len : "/";
    size_t path_len = auth_len < rest_len ? rest_len - auth_len : 1;
    size_t host_from = 0;
    size_t at = 0;
    // Up to 127 bytes of user information are accepted, and their 172 base64 characters and
    // terminator fit b64. For "user:pass@host" at is 9, and the 9 bytes before it become 12
    // characters.
    for (size_t i = 1; i < auth_len && i <= 127; i++)
        if (rest[i] == '@') at = i;
    if (at) {
        char b64[200];
        size_t olen = 0;
        if (vexo_crypto_base64_encode(b64, sizeof b64, &olen, rest, at) != 0) {
            VLOGE("out of memory when malloc auth");
            return -1;
        }
        b64[olen] = 0;
        size_t n = strlen("Authorization: Basic \r\n") + olen + 1;
        char *line = static_cast<char *>(vexo_heap_malloc(n));
        if (!line) {
            VLOGE("out of memory when malloc auth");
            return -1;
        }
        snprintf(line, n, "Authorization: Basic %s\r\n", b64);
        // Added behind the headers already there. These must each end with CR LF, because
        // prv_send_request appends only the blank line.
        uint32_t hl = req->req_header ? static_cast<uint32_t>(strlen(req->req_header)) : 0;
        bool ok = prv_append(&req->req_header, &hl, line, strlen(line));
        vexo_heap_free(line);
        if (!ok) {
            VLOGE("out of memory when malloc auth");
            return -1;
        }
        host_from = at + 1;
    }
    size_t host_len = auth_len - host_from;
    const char *host = rest + host_from;
    const char *colon =
        host_len > 1 ? static_cast<const char *>(memchr(host + 1, ':', host_len - 1)) : nullptr;
    if (colon) {
        int port = atoi(colon + 1);
        if (port > 0 && port < 65536) req->remote_port = static_cast<uint16_t>(port);
        host_len = static_cast<size_t>(colon - host);
    }
    if (host_len == 0) {
        VLOGI("host not found %s", safe);
        return -1;
    }
    req->host = static_cast<char *>(vexo_heap_malloc(host_len + 1));
    if (!req->host) {
        VLOGE("out of memory when malloc host");
        return -1;
    }
    memcpy(req->host, host, host_len);
    req->host[host_len] = 0;
    // Besides method and path the line needs 12 characters and the terminator, 13 of the 16 added.
    size_t n = strlen(method) + path_len + 16;
    char *line = static_cast<char *>(vexo_heap_malloc(n));
    if (!line) {
        VLOGE("out of memory when malloc url/request_line");
        return -1;
    }
    snprintf(line, n, "%s %.*s HTTP/1.1\r\n", method, static_cast<int>(path_len), path);
    vexo_heap_free(req->request_line);
    req->request_line = line;
    return 0;
}

// Needs the id from vexo_http_register, which is handed over as the callback's parameter.
void vexo_http_client_init(vexo_http_ctrl_t *req) {
    network_init_ctrl(req->netc, nullptr, vexo_lib_http_callback, prv_id_ptr(req));
    network_set_base_mode(req->netc, 1, kTcpTimeoutMs, 0, 0, 0, 0);
    network_set_local_port(req->netc, 0);
}

int vexo_http_client_start(vexo_http_ctrl_t *req) {
    // A time-out of 0 means no limit. The timer covers the whole request, since a resume does not
    // start it again. If the connect fails it is left running, and vexo_http_detach stops it.
    if (req->timeout) {
        req->timeout_timer = vexo_create_rtos_timer(vexo_http_timer_callback, prv_id_ptr(req), nullptr);
        if (!req->timeout_timer) return -1;
        vexo_start_rtos_timer(req->timeout_timer, req->timeout, 0);
    }
    return network_connect(req->netc, req->host, static_cast<uint32_t>(strlen(req->host)), nullptr,
                           req->remote_port, 0) < 0
               ? -1
               : 0;
}

// Every failure comes through here, and it either starts a resume, posting nothing, or ends the
// request with code.
void http_resp_error(vexo_http_ctrl_t *req, int code) {
    if (req->close_state) return; // one completion per request
    // The writer itself has failed, so fetching more bytes would not help; the update is given up
    // at once.
    if (req->isfota && code == HTTP_ERROR_FOTA) {
        vexo_fota_end(0);
        req->close_state = 1;
        prv_post(req, code, 0);
        return;
    }
    // Only a GET is resumed, and only until a reply refused to resume.
    if (req->headers_complete && !req->message_done && !req->is_post && !req->resume_refused &&
        req->re_request_count < HTTP_RE_REQUEST_MAX && code != HTTP_ERROR_TIMEOUT) {
        req->re_request_count++;
        network_close(req->netc, 0);
        network_force_close_socket(req->netc);
        // If the connect is under way, the connect event sends the request again from the byte at
        // body_len. If it cannot be started, the request ends with the code that led here.
        if (network_connect(req->netc, req->host, static_cast<uint32_t>(strlen(req->host)), nullptr,
                            req->remote_port, 0) >= 0)
            return;
        VLOGE("http_resp_error network_connect error");
    }
    // Set before posting, so that events still on their way are ignored.
    req->close_state = 1;
    if (req->isfota) vexo_fota_end(0);
    prv_post(req, code, 0);
}

} // extern "C"
