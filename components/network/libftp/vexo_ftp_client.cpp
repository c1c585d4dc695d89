// The FTP client's task "ftp" and the data connection's callback. The task
// waits on its own event queue in slices, so nothing it waits for (control
// bytes, a data-connection event, a request) is missed whichever context
// reported it; requests that come while one runs are refused with a report
// of their own. The data callback runs in the adapter's task and hands file
// blocks to the task, holding reading back while too many are on their way.
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "vexo_fs.h"
#include "vexo_ftp_client.h"
#include "vexo_log.h"
#include "vexo_mcu.h"
#include "vexo_mem.h"

#define VEXO_LOG_TAG "ftp"

namespace {

constexpr uint32_t kCmdTcpTimeoutMs = 30000;
constexpr uint32_t kDataTcpTimeoutMs = 10000;
constexpr uint32_t kReplyMs = 30000;
constexpr uint32_t kIdleMs = 3600000;
// The longest single sleep in prv_wait. Control bytes and predicates are polled rather than
// signalled, so this bounds how late the task notices them.
constexpr uint32_t kSliceMs = 200;
constexpr uint32_t kDataPiece = 2048;
// At 2048 bytes a piece, 8 blocks put up to 16384 bytes of file data on the heap before reading is
// held back. Reading resumes at half, 4 blocks, so it does not stop and start at each block.
constexpr uint32_t kMaxPendingBlocks = 8;
// Tested before a block of up to 4096 bytes is added, so 16383 unconfirmed bytes still admit one
// more block.
constexpr uint32_t kUploadWindow = 16384;
constexpr uint32_t kStackSize = 2048;
constexpr uint8_t kPriority = 10;

// fd is -1 when no file is open. 0 counts as an open file, because the tests on it are fd >= 0.
vexo_ftp_ctrl_t g_s_ftp = {nullptr, nullptr, -1, {nullptr, 0, 0}, 0};

// Guards g_s_ftp.network and the data connection between the script task,
// the "ftp" task and the adapter's task; its holder may take it again.
void *prv_mutex;
void *prv_owner;
// How many times the owner has taken the lock. The mutex itself is taken once, on the first of
// them.
uint32_t prv_depth;

// Re-entry is needed because, for example, prv_task_end holds the lock while prv_free_network
// calls prv_release_data, which locks again: depth goes to 2 and back to 1. The owner can be
// compared before the mutex is held, since a task's own handle is stored there by that task alone.
// When there is no current task, re-entry is not recognised.
void prv_lock() {
    void *me = vexo_rtos_task_current();
    if (me && prv_owner == me) {
        prv_depth++;
        return;
    }
    if (!prv_mutex) prv_mutex = vexo_mutex_create();
    vexo_mutex_lock(prv_mutex);
    prv_owner = me;
    prv_depth = 1;
}

void prv_unlock() {
    if (prv_depth > 1) {
        prv_depth--;
        return;
    }
    // Depth and owner are cleared while the mutex is still held. Done after the unlock, they could
    // wipe out the entry of the task that got the mutex next.
    prv_depth = 0;
    prv_owner = nullptr;
    vexo_mutex_unlock(prv_mutex);
}

// What prv_wait came back for. WAIT_EVENT is possible only when the caller passed a place for a
// request event.
enum { WAIT_CTRL, WAIT_DONE, WAIT_EVENT, WAIT_TIMEOUT, WAIT_BROKEN };

// What a request carries to the task (Param2 of its event), so a request
// made while another runs changes nothing of that one.
struct vexo_ftp_req_t {
    // The transfer file, opened by the caller, or -1 for a command. The record owns it until
    // prv_take_req moves it to g_s_ftp.fd or prv_drop_req closes it.
    int fd;
    size_t local_size;
    char remote[FTP_NAME_MAX];
    char cmd[FTP_CMD_MAX];
};

// A request that will not run: its file closed, its record freed.
void prv_drop_req(const OS_EVENT *ev) {
    auto *req = static_cast<vexo_ftp_req_t *>(network_param_ptr(ev->Param2));
    if (!req) return;
    if (req->fd >= 0) vexo_fs_fclose(req->fd);
    vexo_heap_free(req);
}

// The request's record into the connection record and the transfer file.
void prv_take_req(vexo_ftp_network_t *net, const OS_EVENT *ev) {
    auto *req = static_cast<vexo_ftp_req_t *>(network_param_ptr(ev->Param2));
    if (!req) return;
    // Both arrays have the same size on the two sides and were filled with their terminating zero
    // in place, so whole-array copies keep the strings ended.
    memcpy(net->cmd_send_data, req->cmd, sizeof net->cmd_send_data);
    memcpy(net->remote_name, req->remote, sizeof net->remote_name);
    net->local_file_size = req->local_size;
    // Ownership of the file moves to g_s_ftp here. The record is then freed directly, not through
    // prv_drop_req, which would close the file just taken over.
    if (g_s_ftp.fd >= 0) vexo_fs_fclose(g_s_ftp.fd);
    g_s_ftp.fd = req->fd;
    vexo_heap_free(req);
}

// The result as a report's text (state 2; heap, or null), the result
// emptied.
char *prv_take_text(int *state, uint32_t *len) {
    char *text = nullptr;
    *len = 0;
    if (*state == FTP_SUCCESS_DATE) {
        Buffer_Struct *b = &g_s_ftp.result_buffer;
        text = static_cast<char *>(vexo_heap_malloc(b->Pos + 1));
        if (!text) {
            VLOGE("out of memory when malloc ftp result");
            *state = FTP_ERROR;
        } else {
            *len = b->Pos;
            // An empty result may have a null Data, hence the test. The report then carries an
            // empty string with length 0.
            if (b->Pos) memcpy(text, b->Data, b->Pos);
            text[b->Pos] = 0;
        }
    }
    vexo_heap_free(g_s_ftp.result_buffer.Data);
    g_s_ftp.result_buffer = Buffer_Struct{nullptr, 0, 0};
    return text;
}

void prv_report(vexo_ftp_network_t *net, uint32_t seq, int state) {
    uint32_t len = 0;
    char *text = prv_take_text(&state, &len);
    // The callback takes over the text. With no callback it is freed here.
    if (net->ftp_cb) {
        net->ftp_cb(seq, state, text, len);
    } else {
        vexo_heap_free(text);
    }
}

// Grows by doubling from 1024 and keeps one byte spare. With Pos 1000 and 100 bytes to add, 1101
// are needed and the capacity becomes 2048. When growing fails, Data, Pos and MaxLen keep their
// old values and the new bytes are not stored.
bool prv_result_append(const void *data, uint32_t len) {
    Buffer_Struct *b = &g_s_ftp.result_buffer;
    if (b->Pos + len + 1 > b->MaxLen) {
        uint32_t cap = b->MaxLen ? b->MaxLen : 1024;
        while (cap < b->Pos + len + 1)
            cap *= 2;
        auto *grown = static_cast<uint8_t *>(vexo_heap_realloc(b->Data, cap));
        if (!grown) {
            VLOGE("out of memory when malloc ftp result");
            return false;
        }
        b->Data = grown;
        b->MaxLen = cap;
    }
    memcpy(b->Data + b->Pos, data, len);
    b->Pos += len;
    return true;
}

// Relies on the request ids being consecutive from login to close. A new request id has to lie
// inside that range to be refused or returned by prv_wait.
bool prv_is_request(uint32_t id) {
    return id >= FTP_EVENT_LOGIN && id <= FTP_EVENT_CLOSE;
}

// ------------------------------------------------------- data connection

void prv_send_closed(vexo_ftp_network_t *net) {
    if (net->data_closed_sent) return;
    net->data_closed_sent = 1;
    vexo_send_event_to_task(g_s_ftp.task_handle, FTP_EVENT_DATA_CLOSED, 0, 0, 0);
}

// Takes what the data connection holds, with the lock held: file blocks to
// the task, listing text into the result. Stops while too many blocks wait.
void prv_data_read(vexo_ftp_network_t *net) {
    network_ctrl_t *d = net->data_netc;
    if (!d) return;
    for (;;) {
        // Only file blocks are counted. Listing text goes straight into the result and is not held
        // back. prv_data_event calls this function again once the task has written enough blocks.
        if (net->to_file && net->pending_blocks >= kMaxPendingBlocks) {
            net->rx_held = 1;
            return;
        }
        uint32_t waiting = 0;
        // With a null buffer the call only asks how many bytes are waiting. Nothing is taken yet,
        // so the block can be allocated at the right size.
        if (network_rx(d, nullptr, 0, 0, nullptr, nullptr, &waiting) != 0 || waiting == 0) break;
        uint32_t want = waiting < kDataPiece ? waiting : kDataPiece;
        uint8_t text[kDataPiece];
        uint8_t *block = net->to_file ? static_cast<uint8_t *>(vexo_heap_malloc(want)) : text;
        if (!block) {
            VLOGE("out of memory when malloc ftp buff");
            // The transfer can no longer be complete, so the connection is cut and its end
            // reported at once. That releases pasv_recv from waiting for data_closed, and
            // write_failed makes it return -1.
            net->write_failed = 1;
            network_force_close_socket(d);
            prv_send_closed(net);
            return;
        }
        uint32_t got = 0;
        if (network_rx(d, block, want, 0, nullptr, nullptr, &got) != 0 || got == 0) {
            if (block != text) vexo_heap_free(block);
            break;
        }
        if (!net->to_file) {
            prv_result_append(block, got);
            continue;
        }
        // From a successful send on, the task owns the block and frees it after writing. If the
        // send fails, it is freed here and the transfer is marked failed, while reading goes on so
        // that the connection still drains.
        if (vexo_send_event_to_task(g_s_ftp.task_handle, FTP_EVENT_DATA_WRITE_FILE, network_ptr_param(block),
                                    got, 0) != 0) {
            VLOGE("ftp data block lost");
            vexo_heap_free(block);
            net->write_failed = 1;
            continue;
        }
        // Counted after the send, which is correct only because the lock is held: the task takes
        // the same lock before it lowers the count, so it cannot do so ahead of this line.
        net->pending_blocks++;
    }
    net->rx_held = 0;
    // This event is queued behind the blocks sent above, so the task writes those before it sees
    // the end. If reading was held back, the function returned earlier and the end is reported by
    // a later call, after the rest was read.
    if (net->data_remote_closed) prv_send_closed(net);
}

// In the adapter's task.
int32_t vexo_ftp_data_callback(void *event, void *) {
    auto *ev = static_cast<OS_EVENT *>(event);
    prv_lock();
    vexo_ftp_network_t *net = g_s_ftp.network;
    // An event may arrive after the connection or the login was torn down. Both are cleared under
    // this lock, so the test here is enough to drop such an event.
    if (!net || !net->data_netc || !g_s_ftp.task_handle) {
        prv_unlock();
        return 0;
    }
    bool rearm = true;
    // A nonzero Param1 is a failure. A failed connect is told apart from a later loss, because the
    // task is then waiting for the connect result and there are no bytes to collect.
    if (ev->Param1 != 0) {
        if (ev->ID == EV_NW_RESULT_CONNECT) {
            vexo_send_event_to_task(g_s_ftp.task_handle, FTP_EVENT_DATA_CONNECT, static_cast<uint32_t>(-1), 0,
                                    0);
        } else {
            // What arrived before the close is taken first.
            net->data_remote_closed = 1;
            prv_data_read(net);
        }
        rearm = false;
    } else {
        switch (ev->ID) {
        case EV_NW_RESULT_CONNECT:
            vexo_send_event_to_task(g_s_ftp.task_handle, FTP_EVENT_DATA_CONNECT, 0, 0, 0);
            break;
        // ack_size is passed on as a total for the connection: the task assigns it to
        // upload_done_size instead of adding it up.
        case EV_NW_RESULT_TX:
            vexo_send_event_to_task(g_s_ftp.task_handle, FTP_EVENT_DATA_TX_DONE,
                                    static_cast<uint32_t>(net->data_netc->ack_size), 0, 0);
            break;
        case EV_NW_RESULT_EVENT:
            prv_data_read(net);
            break;
        case EV_NW_RESULT_CLOSE:
            net->data_remote_closed = 1;
            prv_send_closed(net);
            rearm = false;
            break;
        default:
            break;
        }
    }
    // The wait is renewed after an event that leaves the connection up. A negative result is
    // treated like a close by the peer: what is still there is read, then the end is reported.
    if (rearm && !net->data_remote_closed && network_wait_event(net->data_netc, nullptr, 0, nullptr) < 0) {
        net->data_remote_closed = 1;
        prv_data_read(net);
    }
    prv_unlock();
    return 0;
}

// May be called repeatedly, also with no connection open. The pointer is cleared under the lock,
// so the data callback finds either a usable connection or null. Blocks already queued for the
// task are not touched; prv_data_event still frees them.
void prv_release_data(vexo_ftp_network_t *net) {
    prv_lock();
    if (net->data_netc) {
        network_force_close_socket(net->data_netc);
        network_release_ctrl(net->data_netc);
        net->data_netc = nullptr;
    }
    net->data_netc_online = 0;
    net->data_netc_connecting = 0;
    net->rx_held = 0;
    prv_unlock();
}

// ------------------------------------------------------------ task events

// The data connection's orderly end, once: the server reads the end of the
// file (a second close would reset it).
void prv_data_finish(vexo_ftp_network_t *net) {
    prv_lock();
    if (net->data_netc && !net->data_closing) {
        net->data_closing = 1;
        network_close(net->data_netc, 0);
    }
    prv_unlock();
}

// Runs in the task "ftp", from prv_wait or through ftp_task_cb. The flags set here are what the
// predicates given to prv_wait test.
void prv_data_event(vexo_ftp_network_t *net, const OS_EVENT *ev) {
    switch (ev->ID) {
    case FTP_EVENT_DATA_CONNECT:
        net->data_netc_connecting = 0;
        if (ev->Param1 == 0) {
            net->data_netc_online = 1;
        } else {
            net->data_connect_failed = 1;
        }
        break;
    case FTP_EVENT_DATA_TX_DONE:
        net->upload_done_size = ev->Param1;
        // The last confirmation may come before or after prv_do_push has set sending_done.
        // Whichever side sees both conditions met closes the connection, and data_closing keeps
        // the second from closing it again.
        if (net->sending_done && net->upload_done_size >= net->local_file_size) prv_data_finish(net);
        break;
    case FTP_EVENT_DATA_WRITE_FILE: {
        auto *block = static_cast<uint8_t *>(network_param_ptr(ev->Param1));
        // After a transfer was given up fd is -1, and after a failed write write_failed is set. In
        // both cases the block is just freed and counted off, so the queue empties without
        // touching a file.
        if (g_s_ftp.fd >= 0 && !net->write_failed &&
            vexo_fs_fwrite(block, 1, ev->Param2, g_s_ftp.fd) != ev->Param2) {
            VLOGE("ftp write file fail");
            net->write_failed = 1;
        }
        vexo_heap_free(block);
        prv_lock();
        // The count may have been set back to 0 by a new connection while an older block was still
        // queued. The test keeps it from wrapping below zero.
        if (net->pending_blocks) net->pending_blocks--;
        // The task takes up reading itself, so held bytes do not depend on another receive event
        // from the adapter.
        if (net->rx_held && net->pending_blocks <= kMaxPendingBlocks / 2) prv_data_read(net);
        prv_unlock();
        break;
    }
    case FTP_EVENT_DATA_CLOSED:
        // The waits for the end of a transfer test this flag. data_remote_closed, in contrast, is
        // set by the callback while blocks may still be queued.
        net->data_closed = 1;
        net->data_netc_online = 0;
        break;
    default:
        break;
    }
}

// A request while another runs: a close ends the login after it, anything
// else is refused with its own report.
void prv_busy_request(vexo_ftp_network_t *net, const OS_EVENT *ev) {
    if (ev->ID == FTP_EVENT_CLOSE) {
        // The request that runs is not interrupted. The loop in ftp_task sees the flag once it is
        // finished and goes on to QUIT.
        g_s_ftp.is_run = 0;
        prv_drop_req(ev);
        if (!net->close_seq) {
            // The first close gets no report here: its number is kept and reported by
            // prv_task_end. A further close falls through and is refused. Its second prv_drop_req
            // does nothing, as a close carries no record.
            net->close_seq = ev->Param1;
            return;
        }
    }
    VLOGE("last cmd not finish, ignore %d,%u,%u,%x", static_cast<int>(ev->ID & 0xFF),
          static_cast<unsigned>(ev->Param1), static_cast<unsigned>(ev->Param2),
          static_cast<unsigned>(ev->Param3));
    prv_drop_req(ev);
    if (net->ftp_cb) net->ftp_cb(ev->Param1, FTP_ERROR, nullptr, 0);
}

// Sorts by id range: requests are refused or noted, data events update the transfer, and an
// adapter event with a nonzero Param1 marks the control connection as failed. Other events are
// ignored.
void prv_task_event(vexo_ftp_network_t *net, const OS_EVENT *ev) {
    if (prv_is_request(ev->ID)) {
        prv_busy_request(net, ev);
    } else if (ev->ID >= FTP_EVENT_DATA_CONNECT && ev->ID <= FTP_EVENT_DATA_CLOSED) {
        prv_data_event(net, ev);
    } else if (ev->ID >= EV_NW_RESULT_BASE && ev->ID <= EV_NW_RESULT_EVENT && ev->Param1 != 0) {
        net->broken = 1;
    }
}

// The control connection's callback: events that reach the task while the
// adapter layer blocks it (a connect, a send). In the adapter's task it may
// get receive news, which the task's own waits see anyway.
int32_t ftp_task_cb(void *event, void *) {
    auto *ev = static_cast<OS_EVENT *>(event);
    // Keeps the handling of events in one task. Reply and transfer state is changed there without
    // the lock, so running prv_task_event from the adapter's task would race with it.
    if (vexo_rtos_task_current() != g_s_ftp.task_handle) return 0;
    vexo_ftp_network_t *net = g_s_ftp.network;
    if (net) prv_task_event(net, ev);
    return 0;
}

// Bytes already in raw come first. A server may send "150" and "226" so close together that one
// read gets both, and the connection then shows nothing waiting although a reply is there.
bool prv_ctrl_waiting(vexo_ftp_network_t *net) {
    if (net->raw_pos < net->raw_len) return true;
    uint32_t waiting = 0;
    if (network_rx(net->cmd_netc, nullptr, 0, 0, nullptr, nullptr, &waiting) != 0) {
        net->broken = 1;
        return false;
    }
    return waiting > 0;
}

typedef bool (*prv_pred_t)(vexo_ftp_network_t *net);

// Waits up to ms for: control bytes (want_ctrl), done(net), or, with idle,
// a request event returned in *idle.
int prv_wait(vexo_ftp_network_t *net, uint32_t ms, bool want_ctrl, prv_pred_t done, OS_EVENT *idle) {
    uint64_t deadline = vexo_mcu_tick64_ms() + ms;
    for (;;) {
        if (done && done(net)) return WAIT_DONE;
        if (want_ctrl && prv_ctrl_waiting(net)) return WAIT_CTRL;
        if (net->broken) return WAIT_BROKEN;
        uint64_t now = vexo_mcu_tick64_ms();
        if (now >= deadline) return WAIT_TIMEOUT;
        uint64_t left = deadline - now;
        OS_EVENT ev;
        // No event within the slice is not an error: the loop starts again and tests the
        // conditions.
        if (vexo_wait_event_from_task(g_s_ftp.task_handle, 0, reinterpret_cast<vexo_event_t *>(&ev), nullptr,
                                      static_cast<uint32_t>(left < kSliceMs ? left : kSliceMs)) != 0)
            continue;
        if (idle && prv_is_request(ev.ID)) {
            *idle = ev;
            return WAIT_EVENT;
        }
        prv_task_event(net, &ev);
    }
}

// ---------------------------------------------------------------- replies

void prv_reply_reset(vexo_ftp_network_t *net) {
    net->cmd_recv_len = 0;
    net->cmd_recv_data[0] = 0;
    net->started = 0;
    net->multi = 0;
    net->line_len = 0;
}

// Takes raw bytes into the reply; true once it is whole: one line "ddd ..."
// or the lines from "ddd-" up to one beginning "ddd ".
bool prv_reply_take(vexo_ftp_network_t *net) {
    while (net->raw_pos < net->raw_len) {
        char c = static_cast<char>(net->raw[net->raw_pos++]);
        // The first four characters are kept apart from the text, so the end of a reply is still
        // recognised when cmd_recv_data is full and further text is being dropped.
        if (net->line_len < sizeof net->line_head) net->line_head[net->line_len] = c;
        net->line_len++;
        if (net->cmd_recv_len < FTP_REPLY_MAX - 1) {
            net->cmd_recv_data[net->cmd_recv_len++] = c;
            net->cmd_recv_data[net->cmd_recv_len] = 0;
        }
        if (c != '\n') continue;
        const char *h = net->line_head;
        // The line feed counts in line_len, so a bare "220\n" has length 4 and passes. Its fourth
        // character is not '-', which makes it a complete reply.
        bool coded = net->line_len >= 4 && h[0] >= '0' && h[0] <= '9' && h[1] >= '0' && h[1] <= '9' &&
                     h[2] >= '0' && h[2] <= '9';
        uint32_t line_len = net->line_len;
        net->line_len = 0;
        if (!net->started) {
            if (!coded) {
                // Not a reply's first line: dropped.
                net->cmd_recv_len -= line_len < net->cmd_recv_len ? line_len : net->cmd_recv_len;
                net->cmd_recv_data[net->cmd_recv_len] = 0;
                continue;
            }
            memcpy(net->code, h, 3);
            net->code[3] = 0;
            net->started = 1;
            net->multi = h[3] == '-';
            if (!net->multi) return true;
        } else if (coded && memcmp(h, net->code, 3) == 0 && h[3] == ' ') {
            return true;
        }
    }
    return false;
}

// 0 a whole reply in cmd_recv_data, 1 time-out, -1 the connection failed.
int prv_read_reply(vexo_ftp_network_t *net, uint32_t ms) {
    prv_reply_reset(net);
    uint64_t deadline = vexo_mcu_tick64_ms() + ms;
    for (;;) {
        if (prv_reply_take(net)) return 0;
        uint64_t now = vexo_mcu_tick64_ms();
        if (now >= deadline) return 1;
        int w = prv_wait(net, static_cast<uint32_t>(deadline - now), true, nullptr, nullptr);
        if (w == WAIT_TIMEOUT) return 1;
        if (w == WAIT_BROKEN) return -1;
        uint32_t got = 0;
        // Overwriting raw loses nothing, because prv_reply_take returned false and that happens
        // only after it has used up raw.
        if (network_rx(net->cmd_netc, net->raw, sizeof net->raw, 0, nullptr, nullptr, &got) != 0) {
            net->broken = 1;
            return -1;
        }
        net->raw_len = got;
        net->raw_pos = 0;
    }
}

bool prv_reply_is(const vexo_ftp_network_t *net, const char *code) {
    return net->cmd_recv_len >= 3 && memcmp(net->cmd_recv_data, code, 3) == 0;
}

// Throws away control text that nobody asked for.
void prv_discard(vexo_ftp_network_t *net) {
    uint32_t got = 0;
    network_rx(net->cmd_netc, net->raw, sizeof net->raw, 0, nullptr, nullptr, &got);
    net->raw_len = 0;
    net->raw_pos = 0;
}

int prv_send_cmd(vexo_ftp_network_t *net, const char *fmt, const char *arg) {
    int n = snprintf(net->cmd_send_data, sizeof net->cmd_send_data, fmt, arg);
    // A command that does not fit is refused before anything is sent, and the connection stays
    // usable. The longest password, 63 bytes, gives 5 + 63 + 2 = 70 characters, well below 128.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof net->cmd_send_data) return -1;
    net->cmd_send_len = static_cast<uint32_t>(n);
    uint32_t taken = 0;
    int r = network_tx(net->cmd_netc, reinterpret_cast<const uint8_t *>(net->cmd_send_data),
                       net->cmd_send_len, 0, nullptr, 0, &taken, kReplyMs);
    // After a partly sent command the server would join its start to the next one, so the
    // connection is given up as broken.
    if (r != 0 || taken != net->cmd_send_len) {
        net->broken = 1;
        return -1;
    }
    return 0;
}

// Sends a command and reads its reply: 0 when the reply begins with code.
int prv_cmd_expect(vexo_ftp_network_t *net, const char *fmt, const char *arg, const char *code) {
    if (prv_send_cmd(net, fmt, arg) != 0) return -1;
    if (prv_read_reply(net, kReplyMs) != 0) return -1;
    return prv_reply_is(net, code) ? 0 : -1;
}

// ------------------------------------------------------------ transfers

bool prv_data_settled(vexo_ftp_network_t *net) {
    return net->data_netc_online || net->data_connect_failed || !net->data_netc_connecting;
}

bool prv_data_gone(vexo_ftp_network_t *net) {
    return net->data_closed;
}

// The first passive data connection, per the PASV reply. 0, or -1.
int vexo_ftp_pasv_connect(vexo_ftp_network_t *net) {
    if (prv_cmd_expect(net, "PASV\r\n", nullptr, "227") != 0) {
        VLOGE("ftp PASV wrong %s", net->cmd_recv_data);
        return -1;
    }
    const char *open = strchr(net->cmd_recv_data, '(');
    const char *close = open ? strchr(open, ')') : nullptr;
    unsigned v[6] = {0};
    int count = 0;
    if (open && close) {
        const char *p = open + 1;
        for (; count < 6 && p < close; count++) {
            int digits = 0;
            unsigned x = 0;
            // Up to four digits are read so that an overlong number is seen and refused instead of
            // being split. "(192,168,1,5,4,1)" gives six values; "(1,2,3)" stops at the bracket
            // with count 3 and is refused below.
            while (p < close && *p >= '0' && *p <= '9' && digits < 4) {
                x = x * 10 + static_cast<unsigned>(*p++ - '0');
                digits++;
            }
            if (digits == 0 || digits > 3 || x > 255) break;
            v[count] = x;
            if (p < close && *p == ',') p++;
        }
    }
    if (count != 6) {
        VLOGE("ftp PASV reply bad %s", net->cmd_recv_data);
        return -1;
    }
    char ip[20];
    snprintf(ip, sizeof ip, "%u.%u.%u.%u", v[0], v[1], v[2], v[3]);
    // The port comes as high and low byte: 4 and 1 give 4 * 256 + 1 = 1025.
    auto port = static_cast<uint16_t>(v[4] * 256 + v[5]);
    // The data connection always goes to the login host: the address in the
    // reply is at best the server's own view of itself (a private address
    // behind NAT), at worst another host the server wants the board to reach.
    const char *host = net->addr;
    if (strcmp(ip, net->addr) != 0) VLOGD("ftp PASV names %s, data goes to %s", ip, host);
    // The lock covers the setup up to the connect call, so the callback cannot see a half-prepared
    // connection or have its flags reset after it set them.
    prv_lock();
    if (net->data_netc) {
        prv_unlock();
        VLOGE("data_netc already create");
        return -1;
    }
    net->data_netc = network_alloc_ctrl(net->adapter_index);
    if (!net->data_netc) {
        prv_unlock();
        VLOGE("data_netc create fail");
        return -1;
    }
    network_init_ctrl(net->data_netc, nullptr, vexo_ftp_data_callback, nullptr);
    network_set_base_mode(net->data_netc, 1, kDataTcpTimeoutMs, 0, 0, 0, 0);
    network_set_local_port(net->data_netc, 0);
    network_deinit_tls(net->data_netc);
    net->data_netc_online = 0;
    net->data_netc_connecting = 1;
    net->data_connect_failed = 0;
    net->data_closed = 0;
    net->data_remote_closed = 0;
    net->data_closed_sent = 0;
    net->data_closing = 0;
    net->write_failed = 0; // per transfer: an earlier one's failure is not this one's
    net->pending_blocks = 0;
    net->rx_held = 0;
    vexo_ip_addr_t addr;
    vexo_ip_addr_t *ipp = nullptr;
    // A numeric host is passed as an address and the name is left null; otherwise the name and its
    // length are passed.
    if (network_string_is_ipv4(host, static_cast<uint32_t>(strlen(host)))) {
        network_set_ip_ipv4(&addr, network_string_to_ipv4(host, static_cast<uint32_t>(strlen(host))));
        ipp = &addr;
    }
    int r = network_connect(net->data_netc, ipp ? nullptr : host,
                            ipp ? 0 : static_cast<uint32_t>(strlen(host)), ipp, port, 0);
    // Released before the wait: the callback needs the lock to report the connect result.
    prv_unlock();
    if (r < 0) {
        VLOGE("ftp data network connect fail");
        prv_release_data(net);
        return -1;
    }
    for (;;) {
        // The control connection is watched as well, so its failure ends the wait early. Text that
        // arrives on it is thrown away, and the wait then starts again with the full time.
        int w = prv_wait(net, kReplyMs, true, prv_data_settled, nullptr);
        if (w == WAIT_CTRL) {
            prv_discard(net);
            continue;
        }
        break;
    }
    // One test for every way the wait can end without a connection: refused, timed out, or control
    // connection lost.
    if (!net->data_netc_online) {
        VLOGE("ftp data connection not up");
        prv_release_data(net);
        return -1;
    }
    return 0;
}

bool prv_window_open(vexo_ftp_network_t *net) {
    // With 16384 bytes sent and none confirmed the window is shut; 4096 confirmed leave 12288 on
    // their way and open it. It also counts as open after a close or a failure, so that
    // prv_do_push wakes at once and stops.
    return net->data_closed || net->broken || net->upload_sent - net->upload_done_size < kUploadWindow;
}

bool prv_transfer_start(const vexo_ftp_network_t *net) {
    // "125": the data connection was open already (passive).
    return prv_reply_is(net, "150") || prv_reply_is(net, "125");
}

// After LIST or RETR went out: the start reply, the end reply "226" and
// every byte of the data connection. 0, or -1.
int pasv_recv(vexo_ftp_network_t *net) {
    if (prv_read_reply(net, kReplyMs) != 0 || !prv_transfer_start(net)) {
        VLOGE("ftp transfer not started %s", net->cmd_recv_data);
        return -1;
    }
    for (;;) {
        int r = prv_read_reply(net, kReplyMs);
        if (r == 0) break;
        // A time-out alone does not end a long transfer: the wait is repeated while the data
        // connection is open. Once that has closed, a missing end reply is an error.
        if (r < 0 || net->data_closed) {
            VLOGE("ftp transfer end not seen");
            return -1;
        }
    }
    if (!prv_reply_is(net, "226") && !prv_reply_is(net, "250")) {
        VLOGE("ftp transfer wrong %s", net->cmd_recv_data);
        return -1;
    }
    // The server closed its end before "226": wait until everything it sent
    // was taken.
    if (prv_wait(net, kReplyMs, false, prv_data_gone, nullptr) != WAIT_DONE) {
        VLOGE("ftp data connection did not end");
        return -1;
    }
    // The server's success does not cover the local side: a block that could not be stored fails
    // the transfer here.
    return net->write_failed ? -1 : 0;
}

void prv_close_file() {
    if (g_s_ftp.fd >= 0) vexo_fs_fclose(g_s_ftp.fd);
    // Set to -1 so that a second call, as from prv_free_network after a transfer, closes nothing.
    g_s_ftp.fd = -1;
}

int prv_do_command(vexo_ftp_network_t *net) {
    if (strncmp(net->cmd_send_data, "LIST", 4) == 0) {
        net->to_file = 0;
        char line[FTP_CMD_MAX];
        // A copy is needed because prv_send_cmd builds its text in cmd_send_data: PASV would
        // overwrite the LIST line waiting there.
        memcpy(line, net->cmd_send_data, sizeof line);
        if (vexo_ftp_pasv_connect(net) != 0) return -1;
        int r = prv_send_cmd(net, "%s", line) == 0 ? pasv_recv(net) : -1;
        prv_release_data(net);
        return r;
    }
    char line[FTP_CMD_MAX];
    memcpy(line, net->cmd_send_data, sizeof line);
    // Sent through "%s" so that a percent sign in the command is plain text. The reply becomes the
    // result whatever its code: a "550" also reaches the caller as state 2, to be read from the
    // text.
    if (prv_send_cmd(net, "%s", line) != 0 || prv_read_reply(net, kReplyMs) != 0) return -1;
    return prv_result_append(net->cmd_recv_data, net->cmd_recv_len) ? 0 : -1;
}

int prv_do_pull(vexo_ftp_network_t *net) {
    prv_release_data(net);
    net->write_failed = 0;
    net->to_file = 1;
    int r = -1;
    if (vexo_ftp_pasv_connect(net) != 0) {
        VLOGE("ftp pasv_connect fail");
    } else if (prv_send_cmd(net, "RETR %s\r\n", net->remote_name) == 0) {
        r = pasv_recv(net);
    }
    // The connection goes before to_file is cleared, so late bytes of the file cannot end up in
    // the text result. The file is closed last; after a failure what was written stays on disk.
    prv_release_data(net);
    net->to_file = 0;
    prv_close_file();
    return r;
}

int prv_do_push(vexo_ftp_network_t *net) {
    net->to_file = 0;
    // Must be clear before the first block goes out, or a confirmation could end the connection
    // early.
    net->sending_done = 0;
    int r = -1;
    if (vexo_ftp_pasv_connect(net) != 0) {
        VLOGE("ftp pasv_connect fail");
        prv_close_file();
        return -1;
    }
    if (prv_send_cmd(net, "STOR %s\r\n", net->remote_name) != 0 || prv_read_reply(net, kReplyMs) != 0 ||
        !prv_transfer_start(net)) {
        VLOGE("ftp STOR wrong %s", net->cmd_recv_data);
        prv_release_data(net);
        prv_close_file();
        return -1;
    }
    // Cleared before the first block is sent, so that a previous upload's total does not open the
    // window or count as progress.
    net->upload_done_size = 0;
    size_t sent = 0;
    bool ok = true;
    while (ok && sent < net->local_file_size) {
        // Paced on the data connection's confirmations: at most a window of
        // bytes on their way; a reply time without progress is a stall.
        net->upload_sent = sent;
        if (prv_wait(net, kReplyMs, false, prv_window_open, nullptr) == WAIT_TIMEOUT) {
            VLOGE("ftp upload stalled at %u", static_cast<unsigned>(net->upload_done_size));
            ok = false;
            break;
        }
        if (net->data_closed || net->broken) {
            ok = false;
            break;
        }
        size_t n = vexo_fs_fread(net->block, 1, sizeof net->block, g_s_ftp.fd);
        // A file that yields less than the size taken when the request was made ends the loop
        // here, and the comparison after the loop fails the upload.
        if (n == 0) break;
        uint32_t taken = 0;
        int t = -1;
        for (int tries = 0; tries < 3; tries++) {
            // Held just for the send, not for the waits, so the data callback can run and report
            // confirmations between blocks.
            prv_lock();
            t = net->data_netc ? network_tx(net->data_netc, net->block, static_cast<uint32_t>(n), 0, nullptr,
                                            0, &taken, 0)
                               : -1;
            prv_unlock();
            if (t < 0 || taken == n) break;
            prv_wait(net, kSliceMs * 5, false, nullptr, nullptr);
        }
        if (t < 0 || taken != n) {
            VLOGE("ftp data send fail %d", t);
            ok = false;
            break;
        }
        sent += n;
    }
    if (sent != net->local_file_size) ok = false;
    net->sending_done = 1;
    // Covers confirmations that came before sending_done was set. An empty file also ends here:
    // the loop is skipped, 0 >= 0 holds and the connection is closed at once, which stores an
    // empty file on the server.
    if (ok && net->upload_done_size >= net->local_file_size) prv_data_finish(net);
    if (ok && prv_wait(net, kReplyMs, false, prv_data_gone, nullptr) != WAIT_DONE) {
        VLOGE("ftp data connection did not end");
        ok = false;
    }
    if (net->upload_done_size != net->local_file_size) {
        VLOGE("upload not finish !!! %d,%d", static_cast<int>(net->upload_done_size),
              static_cast<int>(net->local_file_size));
        ok = false;
    }
    if (!ok) prv_release_data(net); // a cut data connection: the server ends the transfer
    // An upload counts only on the server's "226".
    if (prv_read_reply(net, kReplyMs) == 0 && (prv_reply_is(net, "226") || prv_reply_is(net, "250")) && ok)
        r = 0;
    if (r != 0) VLOGE("ftp STOR end wrong %s", net->cmd_recv_data);
    prv_release_data(net);
    prv_close_file();
    return r;
}

// ------------------------------------------------------------- the task

void prv_free_network() {
    vexo_ftp_network_t *net = g_s_ftp.network;
    if (!net) return;
    prv_release_data(net);
    if (net->cmd_netc) {
        network_force_close_socket(net->cmd_netc);
        network_release_ctrl(net->cmd_netc);
    }
    prv_close_file();
    vexo_heap_free(g_s_ftp.result_buffer.Data);
    g_s_ftp.result_buffer = Buffer_Struct{nullptr, 0, 0};
    g_s_ftp.network = nullptr;
    vexo_heap_free(net);
}

// Ends the login from inside the task: the record goes, every request still
// queued gets its report, then the last request's report (so whoever reads
// it finds nobody logged in), and the task deletes itself.
[[noreturn]] void prv_task_end(vexo_ftp_network_t *net, uint32_t seq, int state) {
    // Callback and text are taken out first, because prv_free_network frees the record and the
    // result buffer.
    vexo_ftp_cb_t cb = net->ftp_cb;
    uint32_t len = 0;
    char *text = prv_take_text(&state, &len);
    prv_lock();
    vexo_rtos_task_handle me = g_s_ftp.task_handle;
    prv_free_network();
    OS_EVENT ev;
    // The lock is held from before the record goes until the queue is empty. Requests are sent
    // under the same lock, so none can slip in behind the drain and be left without a report. The
    // count is tested first so that an empty queue is not waited on.
    while (vexo_rtos_task_event_count(me) > 0 &&
           vexo_wait_event_from_task(me, 0, reinterpret_cast<vexo_event_t *>(&ev), nullptr, 1) == 0) {
        if (prv_is_request(ev.ID)) {
            prv_drop_req(&ev);
            if (cb) cb(ev.Param1, FTP_ERROR, nullptr, 0);
        }
        // Blocks not yet written belong to the queue's reader, so they are freed here or lost.
        if (ev.ID == FTP_EVENT_DATA_WRITE_FILE) vexo_heap_free(network_param_ptr(ev.Param1));
    }
    g_s_ftp.task_handle = nullptr;
    g_s_ftp.is_run = 0;
    prv_unlock();
    if (cb) {
        cb(seq, state, text, len);
    } else {
        vexo_heap_free(text);
    }
    vexo_rtos_task_delete(me);
    for (;;)
        vexo_rtos_task_sleep(1000);
}

bool prv_login(vexo_ftp_network_t *net) {
    if (network_connect(net->cmd_netc, net->addr, static_cast<uint32_t>(strlen(net->addr)), nullptr,
                        net->port, kCmdTcpTimeoutMs) != 0) {
        VLOGE("ftp network_connect fail");
        return false;
    }
    // The greeting is read before USER goes out; otherwise it would be taken for the answer to
    // USER.
    int r = prv_read_reply(net, kReplyMs);
    if (r != 0 || !prv_reply_is(net, "220")) {
        VLOGE("ftp connect error");
        VLOGD("reply %d %s", r, net->cmd_recv_data);
        return false;
    }
    if (prv_cmd_expect(net, "USER %s\r\n", net->username, "331") != 0) {
        VLOGE("ftp username wrong");
        return false;
    }
    if (prv_cmd_expect(net, "PASS %s\r\n", net->password, "230") != 0) {
        VLOGE("ftp login wrong");
        return false;
    }
    return true;
}

void ftp_task(void *) {
    // It may run before its creator learns the handle.
    g_s_ftp.task_handle = vexo_rtos_task_current();
    vexo_ftp_network_t *net = g_s_ftp.network;
    OS_EVENT ev = {0, 0, 0, 0};
    for (;;) {
        // Nothing touches the control connection before the login event, so want_ctrl is false.
        // vexo_ftp_login creates this task first and prepares the connection afterwards, sending
        // the event as its last step.
        if (prv_wait(net, kIdleMs, false, nullptr, &ev) != WAIT_EVENT) continue;
        prv_drop_req(&ev);
        if (ev.ID == FTP_EVENT_LOGIN) break;
        if (net->ftp_cb) net->ftp_cb(ev.Param1, FTP_ERROR, nullptr, 0);
    }
    uint32_t login_seq = ev.Param1;
    if (!prv_login(net)) {
        VLOGE("ftp login fail");
        prv_task_end(net, login_seq, FTP_ERROR);
    }
    prv_report(net, login_seq, FTP_SUCCESS_NO_DATE);
    while (g_s_ftp.is_run) {
        // The one wait in this loop that accepts requests: it passes &ev, while the waits inside a
        // request pass null and have newcomers refused.
        int w = prv_wait(net, kIdleMs, true, nullptr, &ev);
        if (w == WAIT_CTRL) {
            prv_discard(net); // unsolicited text
            continue;
        }
        if (w == WAIT_TIMEOUT) continue;
        if (w == WAIT_BROKEN) {
            VLOGE("ftp network error");
            // The next request learns of it.
            while (prv_wait(net, kIdleMs, false, nullptr, &ev) != WAIT_EVENT) {
            }
            prv_drop_req(&ev);
            prv_task_end(net, ev.Param1, FTP_ERROR);
        }
        net->request_seq = ev.Param1;
        // Moves the file and names out of the event before the request runs. For a close or a
        // second login there is no record and nothing changes.
        prv_take_req(net, &ev);
        int r = 0;
        int ok_state = FTP_SUCCESS_NO_DATE;
        switch (ev.ID) {
        case FTP_EVENT_COMMAND:
            // Cleared before the command, so the report holds just this command's text.
            vexo_heap_free(g_s_ftp.result_buffer.Data);
            g_s_ftp.result_buffer = Buffer_Struct{nullptr, 0, 0};
            r = prv_do_command(net);
            ok_state = FTP_SUCCESS_DATE;
            break;
        case FTP_EVENT_PULL:
            r = prv_do_pull(net);
            break;
        case FTP_EVENT_PUSH:
            r = prv_do_push(net);
            break;
        // No report yet: continue skips prv_report, the loop ends on is_run, and the close is
        // reported after QUIT.
        case FTP_EVENT_CLOSE:
            g_s_ftp.is_run = 0;
            net->close_seq = ev.Param1;
            continue;
        default:
            // A second login: refused, the first goes on.
            VLOGE("ftp already login, please close first");
            if (net->ftp_cb) net->ftp_cb(ev.Param1, FTP_ERROR, nullptr, 0);
            continue;
        }
        prv_report(net, ev.Param1, r == 0 ? ok_state : FTP_ERROR);
        net->request_seq = 0;
    }
    vexo_heap_free(g_s_ftp.result_buffer.Data);
    g_s_ftp.result_buffer = Buffer_Struct{nullptr, 0, 0};
    int state = FTP_ERROR;
    // The login ends whether or not the server answers "221"; the state only tells the closer if
    // it did. With "221" the reply text goes along in the report.
    if (prv_send_cmd(net, "QUIT\r\n", nullptr) == 0 && prv_read_reply(net, kReplyMs) == 0 &&
        prv_reply_is(net, "221")) {
        prv_result_append(net->cmd_recv_data, net->cmd_recv_len);
        state = FTP_SUCCESS_DATE;
    } else {
        VLOGE("ftp QUIT wrong");
    }
    prv_task_end(net, net->close_seq, state);
}

// Text that may stand in a command line: no line breaks, at most max bytes.
bool prv_line_ok(const char *s, size_t max) {
    size_t n = strlen(s);
    return n < max && !strpbrk(s, "\r\n");
}

// True from the moment vexo_ftp_login has made the task, so also while the login still runs.
// Requests sent then are refused by the task with a report.
bool prv_logged_in() {
    return g_s_ftp.network && g_s_ftp.task_handle;
}

// The record belongs to the task once this returns 0. On failure it is already freed and its file
// closed, so the caller must not touch it afterwards.
int prv_send_request(uint32_t id, uint32_t seq, vexo_ftp_req_t *req = nullptr) {
    if (vexo_send_event_to_task(g_s_ftp.task_handle, id, seq, network_ptr_param(req), 0) == 0) return 0;
    OS_EVENT ev = {id, seq, network_ptr_param(req), 0};
    prv_drop_req(&ev);
    return -1;
}

vexo_ftp_req_t *prv_new_req() {
    auto *req = static_cast<vexo_ftp_req_t *>(vexo_heap_malloc(sizeof(vexo_ftp_req_t)));
    if (!req) {
        VLOGE("out of memory when malloc ftp request");
        return nullptr;
    }
    memset(req, 0, sizeof *req);
    // Needed after the memset, as 0 would count as an open file and be closed by prv_drop_req.
    req->fd = -1;
    return req;
}

} // namespace

extern "C" {

// Works under the lock from the first test to the login event, and undoes what it has built at
// each failure. Returning 0 means the login has begun; whether the server accepted it comes in the
// report.
int vexo_ftp_login(uint32_t seq, uint8_t adapter, const char *ip_addr, uint16_t port, const char *username,
                   const char *password, const vexo_ftp_tls_t *tls, vexo_ftp_cb_t cb) {
    prv_lock();
    if (g_s_ftp.network) {
        prv_unlock();
        VLOGE("ftp already login, please close first");
        return -1;
    }
    if (adapter >= NW_ADAPTER_QTY) {
        prv_unlock();
        VLOGE("bad network adapter index %d", adapter);
        return -1;
    }
    // Credentials and host are refused rather than cut, and never carry a
    // line break into a command.
    for (const char *s : {ip_addr, username, password}) {
        // An empty user name or password is allowed, an empty host is not. The lengths checked
        // here are what makes the three strcpy calls below fit.
        if (!prv_line_ok(s, FTP_NAME_MAX) || (s == ip_addr && !*s)) {
            prv_unlock();
            VLOGE("ftp host, user name or password too long or not one line");
            return -1;
        }
    }
    auto *net = static_cast<vexo_ftp_network_t *>(vexo_heap_malloc(sizeof(vexo_ftp_network_t)));
    if (!net) {
        prv_unlock();
        VLOGE("out of memory when malloc g_s_ftp.network");
        return -9;
    }
    memset(net, 0, sizeof *net);
    network_set_ip_invaild(&net->ip_addr);
    net->adapter_index = adapter;
    net->port = port;
    net->ftp_cb = cb;
    strcpy(net->addr, ip_addr);
    strcpy(net->username, username);
    strcpy(net->password, password);
    net->cmd_netc = network_alloc_ctrl(adapter);
    if (!net->cmd_netc) {
        vexo_heap_free(net);
        prv_unlock();
        VLOGE("cmd_netc create fail");
        return -9;
    }
    if (tls) {
        int mode = tls->server_cert || tls->client_cert ? 2 : 0;
        if (network_init_tls(net->cmd_netc, mode) != 0) {
            network_release_ctrl(net->cmd_netc);
            vexo_heap_free(net);
            prv_unlock();
            VLOGE("ftp tls init fail");
            return -5;
        }
        const char *sc = tls->server_cert ? tls->server_cert : "";
        const char *cc = tls->client_cert ? tls->client_cert : "";
        const char *ck = tls->client_key ? tls->client_key : "";
        const char *cp = tls->client_password ? tls->client_password : "";
        if (*sc)
            network_set_server_cert(net->cmd_netc, reinterpret_cast<const unsigned char *>(sc),
                                    strlen(sc) + 1);
        // The lengths of certificate and key include the terminating zero; that of the password
        // does not.
        if (*cc)
            network_set_client_cert(net->cmd_netc, reinterpret_cast<const unsigned char *>(cc),
                                    strlen(cc) + 1, reinterpret_cast<const unsigned char *>(ck),
                                    strlen(ck) + 1, reinterpret_cast<const unsigned char *>(cp), strlen(cp));
    } else {
        network_deinit_tls(net->cmd_netc);
    }
    // Stored before the task is created, because ftp_task reads it as soon as it starts. If
    // creation fails it is taken back.
    g_s_ftp.network = net;
    g_s_ftp.fd = -1;
    g_s_ftp.is_run = 1;
    vexo_rtos_task_handle task = nullptr;
    int r = vexo_rtos_task_create(&task, kStackSize, kPriority, "ftp", ftp_task, nullptr, 16);
    if (r != 0 || !task) {
        VLOGE("创建ftp task失败!! %d", r);
        network_release_ctrl(net->cmd_netc);
        g_s_ftp.network = nullptr;
        vexo_heap_free(net);
        prv_unlock();
        return r ? r : -1;
    }
    g_s_ftp.task_handle = task;
    // Comes after the creation because it needs the task's handle: events of the control
    // connection go to that task.
    network_init_ctrl(net->cmd_netc, task, ftp_task_cb, nullptr);
    network_set_base_mode(net->cmd_netc, 1, kCmdTcpTimeoutMs, 0, 0, 0, 0);
    network_set_local_port(net->cmd_netc, 0);
    prv_send_request(FTP_EVENT_LOGIN, seq);
    prv_unlock();
    return 0;
}

int vexo_ftp_command(uint32_t seq, const char *command) {
    // Only the beginning is compared, with upper and lower case distinct: "CWD /a" passes, "cwd
    // /a" does not. PASV, RETR, STOR and QUIT are absent because the task sends them itself, in
    // step with its own state.
    static const char *const kAllowed[] = {"NOOP", "SYST", "MKD",  "CWD",  "CDUP",
                                           "RMD",  "PWD",  "DELE", "TYPE", "LIST"};
    prv_lock();
    if (!prv_logged_in()) {
        prv_unlock();
        VLOGE("please login first");
        return -1;
    }
    bool known = false;
    for (const char *k : kAllowed)
        if (strncmp(command, k, strlen(k)) == 0) known = true;
    if (!known) {
        prv_unlock();
        VLOGE("not support cmd:%s", command);
        return -1;
    }
    // Up to 125 characters pass; with CR, LF and the terminating zero that makes 128, exactly
    // FTP_CMD_MAX, so the snprintf below cuts nothing.
    if (!prv_line_ok(command, 126)) {
        prv_unlock();
        VLOGE("cmd too long or not one line");
        return -1;
    }
    vexo_ftp_req_t *req = prv_new_req();
    if (!req) {
        prv_unlock();
        return -1;
    }
    snprintf(req->cmd, sizeof req->cmd, "%s\r\n", command);
    int r = prv_send_request(FTP_EVENT_COMMAND, seq, req);
    prv_unlock();
    return r;
}

// The file is opened here, in the caller's task, so a bad local name is told by the return value
// without a report. The open file then travels to the task in the record.
static int prv_transfer(uint32_t seq, const char *local_name, const char *remote_name, bool pull) {
    prv_lock();
    if (!prv_logged_in()) {
        prv_unlock();
        VLOGE("please login first");
        return -1;
    }
    if (!prv_line_ok(remote_name, FTP_NAME_MAX) || !*remote_name) {
        prv_unlock();
        VLOGE("remote name too long or not one line");
        return -1;
    }
    vexo_ftp_req_t *req = prv_new_req();
    if (!req) {
        prv_unlock();
        return -1;
    }
    // The old local file is gone from here on, before the task has asked the server for the new
    // one.
    if (pull) vexo_fs_remove(local_name);
    req->fd = vexo_fs_fopen(local_name, pull ? "wb+" : "rb");
    if (req->fd < 0) {
        vexo_heap_free(req);
        prv_unlock();
        VLOGE("open download file fail %s", local_name);
        return -1;
    }
    // Taken once, now: prv_do_push sends until this many bytes are out and succeeds only if
    // exactly as many were confirmed.
    req->local_size = pull ? 0 : vexo_fs_fsize(local_name);
    strcpy(req->remote, remote_name);
    int r = prv_send_request(pull ? FTP_EVENT_PULL : FTP_EVENT_PUSH, seq, req);
    prv_unlock();
    return r;
}

int vexo_ftp_pull(uint32_t seq, const char *local_name, const char *remote_name) {
    return prv_transfer(seq, local_name, remote_name, true);
}

int vexo_ftp_push(uint32_t seq, const char *local_name, const char *remote_name) {
    return prv_transfer(seq, local_name, remote_name, false);
}

// Returning 0 means the close is queued. The login is over, and a new one possible, when its
// report arrives.
int vexo_ftp_close(uint32_t seq) {
    prv_lock();
    if (!prv_logged_in()) {
        prv_unlock();
        VLOGE("please login first");
        return -1;
    }
    int r = prv_send_request(FTP_EVENT_CLOSE, seq);
    prv_unlock();
    return r;
}

void vexo_ftp_release(void) {
    prv_lock();
    vexo_rtos_task_handle task = g_s_ftp.task_handle;
    // With the handle gone the data callback drops its events and new requests are refused. This
    // way out sends no QUIT and makes no reports.
    g_s_ftp.task_handle = nullptr;
    prv_free_network();
    prv_unlock();
    if (task) vexo_rtos_task_delete(task);
}

} // extern "C"
