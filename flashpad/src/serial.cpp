// The generic COM port pump and PortRW over an OS backend.
#include <cstring>

#include "os.h"
#include "serial.h"

// Moves bytes between the caller and a serial backend without blocking in the pump itself.
// AIOPortRW does one step: it checks status, finishes pending transfers, then starts new ones.
// PortRW repeats that step against the port's clock until a write has left, data has arrived or
// time runs out. Both share the pending flags and buffers in COM_Port; received bytes pile up in
// rx until the caller clears it.
uint64_t Port_NowMS(const COM_Port *port) {
    return port->now_ms ? port->now_ms() : OS_GetTickMS();
}

static uint64_t Now(const COM_Port *port) {
    return Port_NowMS(port);
}

// Returning 0 means this callback delays the wait loops but never aborts them.
int Port_SleepCB(int param) {
    OS_SleepMS(uint32_t(param));
    return 0;
}

void Port_Init(COM_Port *port, uint32_t port_no, uint32_t baud) {
    memset(port, 0, sizeof(*port));
    port->port_no = port_no;
    port->baud = baud;
}

bool Port_IsOpen(const COM_Port *port) {
    return port->handle != nullptr;
}

// Opening an open port succeeds without touching its settings. A backend already placed in ops is
// kept, so the default is looked up just once per initialised port.
int32_t Port_Open(COM_Port *port) {
    if (port->handle) return FP_OK;
    if (port->port_no == 0) return FP_ERR_NO_PORT;
    if (!port->ops) port->ops = Port_DefaultOps(port->port_no);
    if (port->ops->open(port) != FP_OK || !port->handle) return FP_ERR_PORT_OPEN;
    port->ops->purge(port);
    // A port that cannot be configured is closed again, so a non-null handle after this call means
    // the rate was accepted.
    if (port->ops->configure(port, port->baud) != FP_OK) {
        port->ops->close(port);
        port->handle = nullptr;
        return FP_ERR_PORT_OPEN;
    }
    port->ops->set_dtr(port, 0);
    port->ops->set_rts(port, 0);
    port->write_pending = port->read_pending = false;
    return FP_OK;
}

// DTR is dropped while the handle still exists. The buffers are freed after the backend closes,
// because a pending read may still be writing into staging.
void Port_Close(COM_Port *port) {
    if (port->handle) {
        port->ops->set_dtr(port, 0);
        port->ops->purge(port);
        port->ops->close(port);
        port->handle = nullptr;
    }
    port->write_pending = port->read_pending = false;
    Buffer_Free(&port->rx);
    Buffer_Free(&port->tx_queue);
    Buffer_Free(&port->staging);
}

int Port_SetBaud(COM_Port *port, uint32_t baud) {
    if (!port->handle) return 0;
    // The stored rate changes only after the backend accepts the new one, so a failed change
    // leaves port->baud at the old value.
    if (port->ops->configure(port, baud) != FP_OK) return 0;
    port->baud = baud;
    return 1;
}

int32_t Port_SetDTR(COM_Port *port, bool on) {
    return port->handle ? port->ops->set_dtr(port, on ? 1 : 0) : FP_ERR_IO;
}

int32_t Port_SetRTS(COM_Port *port, bool on) {
    return port->handle ? port->ops->set_rts(port, on ? 1 : 0) : FP_ERR_IO;
}

void Port_Purge(COM_Port *port) {
    if (port->handle) port->ops->purge(port);
    Port_ClearBuffers(port);
}

void Port_ClearBuffers(COM_Port *port) {
    Buffer_Clear(&port->rx);
    Buffer_Clear(&port->tx_queue);
}

static int32_t AppendReceived(COM_Port *port, uint32_t got) {
    if (got == 0) return FP_OK;
    return Buffer_Append(&port->rx, port->staging.data, got) == FP_OK ? FP_OK : FP_ERR_NO_MEMORY;
}

// The order matters: finishing old transfers first lets the same step start new ones. At most one
// write and one read are in flight at a time.
int32_t AIOPortRW(COM_Port *port, const uint8_t *data, uint32_t len) {
    if (!port->handle) {
        int32_t rc = Port_Open(port);
        if (rc != FP_OK) return rc;
    }
    const PortOps *ops = port->ops;

    uint32_t rx_queued = 0;
    if (ops->status(port, &rx_queued) != FP_OK) return FP_ERR_IO;
    // The status call has just refreshed comm_errors; with a mask of 0 no flag stops the pump.
    if (port->comm_errors & port->error_mask) return FP_ERR_IO;

    if (port->write_pending) {
        bool done = false;
        if (ops->test_write(port, &done) != FP_OK) return FP_ERR_IO;
        if (done) port->write_pending = false;
    }

    if (port->read_pending) {
        bool done = false;
        uint32_t got = 0;
        if (ops->test_read(port, &got, &done) != FP_OK) return FP_ERR_IO;
        if (done) {
            port->read_pending = false;
            int32_t rc = AppendReceived(port, got);
            if (rc != FP_OK) return rc;
        }
    }

    // New bytes are queued even while a write is in flight. They wait in tx_queue and go out
    // together in the next write.
    if (data && len) {
        int32_t rc = Buffer_Append(&port->tx_queue, data, len);
        if (rc != FP_OK) return rc;
    }
    if (port->tx_queue.length && !port->write_pending) {
        bool pending = false;
        int32_t rc = ops->start_write(port, port->tx_queue.data, port->tx_queue.length, &pending);
        // The queue is emptied whether or not the start succeeded, so a failed write is not
        // repeated by the next step. This relies on the backend keeping its own hold on the bytes.
        Buffer_Clear(&port->tx_queue);
        if (rc != FP_OK) return FP_ERR_IO;
        port->write_pending = pending;
    }

    // staging may be regrown here only because no read is pending; growing it under a pending read
    // could move the memory the backend writes to. The request is for the count the driver
    // reported at the start of this step.
    if (!port->read_pending && rx_queued) {
        if (port->staging.capacity < rx_queued && Buffer_Grow(&port->staging, rx_queued) != FP_OK)
            return FP_ERR_NO_MEMORY;
        bool pending = false;
        uint32_t got = 0;
        if (ops->start_read(port, port->staging.data, rx_queued, &got, &pending) != FP_OK) return FP_ERR_IO;
        if (pending) {
            port->read_pending = true;
        } else {
            int32_t rc = AppendReceived(port, got);
            if (rc != FP_OK) return rc;
        }
    }
    return FP_OK;
}

// "发送超时，%dms" (send timeout) in the GBK code page.
#define SEND_TIMEOUT_TEXT "\xB7\xA2\xCB\xCD\xB3\xAC\xCA\xB1\xA3\xAC%dms"

// The data goes in with the first pump call alone; later calls pass null so it is not queued
// twice. Each of these steps also collects incoming bytes, so an early reply lands in rx while the
// send is still waiting.
static int32_t PortRW_Send(COM_Port *port, const uint8_t *data, uint32_t len, uint32_t timeout_ms,
                           uint32_t param) {
    uint64_t start = Now(port);
    int32_t rc = AIOPortRW(port, data, len);
    if (rc != FP_OK) return rc;
    // Every clock reading is followed by a look at the port: a tool that ran late
    // (a busy host) still sees what happened before the time-out.
    while (port->write_pending) {
        uint64_t elapsed = Now(port) - start;
        rc = AIOPortRW(port, nullptr, 0);
        if (rc != FP_OK) return rc;
        // Completion is tested before the time-out, so a write found finished on a late look still
        // succeeds.
        if (!port->write_pending) break;
        if (timeout_ms && elapsed >= timeout_ms) {
            FP_REPORT_AS("PortRW", SEND_TIMEOUT_TEXT, int(elapsed));
            return FP_ERR_TIMEOUT;
        }
        // The callback paces this loop; without one, or with param 0, the port is looked at
        // continuously.
        if (port->poll && param && port->poll(int(param))) return FP_ERR_ABORT;
    }
    return FP_OK;
}

// The clock is read before each look at the port, so a wait that ends on its
// time-out has taken in everything that arrived before it. A time-out of 0
// takes one look.
static int32_t PortRW_Receive(COM_Port *port, uint32_t timeout_ms, uint32_t param, uint32_t gap_mode) {
    const uint64_t start = Now(port);
    if (gap_mode == 0) {
        for (;;) {
            uint64_t now = Now(port);
            int32_t rc = AIOPortRW(port, nullptr, 0);
            if (rc != FP_OK) return rc;
            // Bytes already in rx on entry end this wait at the first look, so callers clear rx
            // beforehand when they want fresh data.
            if (port->rx.length && !port->read_pending) return FP_OK;
            // Running out of time is not an error here: FP_OK with an empty rx means nothing came.
            if (now - start >= timeout_ms) return FP_OK;
            if (port->read_pending && port->poll && param && port->poll(int(param))) return FP_ERR_ABORT;
        }
    }
    // Gap mode: collect until the line has been quiet for `param` ms after data.
    uint32_t seen = port->rx.length;
    // The quiet period counts only after rx has grown during this call; bytes present on entry are
    // in seen and do not start it.
    bool got_any = false;
    uint64_t quiet_since = start;
    for (;;) {
        uint64_t now = Now(port);
        int32_t rc = AIOPortRW(port, nullptr, 0);
        if (rc != FP_OK) return rc;
        // A read still pending also counts as activity and restarts the quiet period.
        if (port->rx.length != seen || port->read_pending) {
            if (port->rx.length > seen) got_any = true;
            seen = port->rx.length;
            quiet_since = now;
        }
        // With param 20 and the last growth seen at clock 105, the wait ends at the first look
        // clocked 125 or later, unless timeout_ms runs out first.
        if (got_any && now - quiet_since >= param) return FP_OK;
        if (now - start >= timeout_ms) return FP_OK;
        if ((port->read_pending || got_any) && port->poll && param && port->poll(int(param)))
            return FP_ERR_ABORT;
    }
}

int32_t PortRW(COM_Port *port, const uint8_t *data, uint32_t len, uint32_t timeout_ms, uint32_t param,
               uint32_t gap_mode) {
    // The direction follows from the arguments: null data or a zero length selects receiving, and
    // gap_mode is ignored when sending.
    if (data && len) return PortRW_Send(port, data, len, timeout_ms, param);
    return PortRW_Receive(port, timeout_ms, param, gap_mode);
}
