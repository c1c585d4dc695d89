// The COM port object and its timed operation PortRW.
//
// serial.cpp holds the generic pump (AIOPortRW) and PortRW; it drives an OS
// backend through PortOps. serial_posix.cpp provides the Linux backends (a
// termios tty and an RFC 2217 client), serial_win32.cpp the Win32 one
// (overlapped I/O, 81,920-byte driver queues, read interval time-out MAXDWORD).
//
// A write ends when its bytes have crossed the line, so that reply time-outs
// run from there: on Windows the driver's write completion says so; the tty
// backend waits for the kernel's output queue to drain; the RFC 2217 backend
// for the server's transmitter-empty notice, or, from a server that never sends
// one, for the bytes' line time at 10 bits per byte.
//
// Which device a COM port number means is the backend's rule:
// - Linux: the environment variable FLASHPAD_COM<n> holds a device path
//   (e.g. /dev/ttyACM0) or "rfc2217://HOST:PORT" for a remote port; without it
//   COM<n> is /dev/ttyUSB<n-1> (COM1 = /dev/ttyUSB0).
// - Windows: "\\.\COM<n>".
#pragma once

#include <cstdint>

#include "flashpad.h"

struct COM_Port;

// Called while waiting; a non-zero result aborts the wait with FP_ERR_ABORT.
typedef int (*PortPollCB)(int param);

// The OS backend. Every function that fails stores the OS error code in
// port->last_error and returns FP_ERR_IO unless said otherwise. Backend state
// lives behind port->handle and the two I/O records.
struct PortOps {
    // Open the device for port->port_no (read/write, exclusive) and set
    // port->handle. 0, or FP_ERR_PORT_OPEN.
    int32_t (*open)(COM_Port *port);
    // Raw 8N1 at any baud, no flow control, DTR/RTS not driven by the driver.
    int32_t (*configure)(COM_Port *port, uint32_t baud);
    // Drive one modem line: 0 clears, 1 sets.
    int32_t (*set_dtr)(COM_Port *port, int on);
    int32_t (*set_rts)(COM_Port *port, int on);
    // Communication-error flags (stored in port->comm_errors) and the number of
    // received bytes waiting in the driver.
    int32_t (*status)(COM_Port *port, uint32_t *rx_queued);
    // Start writing len bytes (the backend copies them or keeps them alive until
    // the write ends). *pending = true when the write has not finished yet.
    int32_t (*start_write)(COM_Port *port, const uint8_t *data, uint32_t len, bool *pending);
    // Test a pending write without waiting: *done = true once it has finished.
    int32_t (*test_write)(COM_Port *port, bool *done);
    // Start reading exactly len bytes into dst (which stays valid while the read
    // is pending). *got = bytes read when it completed at once, else *pending.
    int32_t (*start_read)(COM_Port *port, uint8_t *dst, uint32_t len, uint32_t *got, bool *pending);
    // Test a pending read: *done and *got once it has finished.
    int32_t (*test_read)(COM_Port *port, uint32_t *got, bool *done);
    // Discard both directions (clear and abort).
    void (*purge)(COM_Port *port);
    // Release the handle and both I/O records; port->handle becomes null.
    void (*close)(COM_Port *port);
};

// The backend for a port number on this OS (see the rule above). Never null.
const PortOps *Port_DefaultOps(uint32_t port_no);

struct COM_Port {
    void *handle;        // backend object; null while closed
    PortPollCB poll;     // called while waiting (see PortRW)
    void *write_io;      // backend's write record (overlapped + event on Windows)
    void *read_io;       // backend's read record
    ByteBuffer rx;       // bytes received so far; the caller empties it
    ByteBuffer tx_queue; // bytes not yet handed to the OS
    ByteBuffer staging;  // target of the current read
    uint32_t baud;
    uint32_t port_no;     // 0 = none set
    uint32_t error_mask;  // comm error flags treated as fatal (0: none)
    uint32_t last_error;  // last OS error code
    uint32_t comm_errors; // last communication-error flags
    bool write_pending;
    bool read_pending;
    // Not in the Windows object: the backend in use (null = Port_DefaultOps at
    // open) and the millisecond clock PortRW measures with (null = OS_GetTickMS);
    // tests put fakes here.
    const PortOps *ops;
    uint64_t (*now_ms)();
};

// The clock PortRW measures with; callers that time their own waits use it too.
uint64_t Port_NowMS(const COM_Port *port);

// Zero the object and set the number and rate; nothing is opened.
void Port_Init(COM_Port *port, uint32_t port_no, uint32_t baud);
// Open now (else the first pump opens lazily): queues, purge, 8N1 at
// port->baud, DTR and RTS off. 0, FP_ERR_NO_PORT or FP_ERR_PORT_OPEN.
int32_t Port_Open(COM_Port *port);
bool Port_IsOpen(const COM_Port *port);
// Clear DTR, purge, close, clear the flags and free the three buffers.
// Safe on a closed port.
void Port_Close(COM_Port *port);
// Change the rate of an open port (8N1). Returns 1 on success, 0 otherwise.
int Port_SetBaud(COM_Port *port, uint32_t baud);
// 0 or FP_ERR_IO; a closed port gives FP_ERR_IO.
int32_t Port_SetDTR(COM_Port *port, bool on);
int32_t Port_SetRTS(COM_Port *port, bool on);
// Purge the driver's queues and forget the receive buffer and send queue.
void Port_Purge(COM_Port *port);
// Empty the receive buffer and the send queue (what each exchange does first).
void Port_ClearBuffers(COM_Port *port);

// One pump step: open if needed, check errors, finish pending I/O, queue and
// start a write of data (may be null/0), start a read of what the driver holds.
int32_t AIOPortRW(COM_Port *port, const uint8_t *data, uint32_t len);

// Send form (data given): pump the data out and wait until the write has left,
// up to timeout_ms (0 = no limit). "Left" is the backend's word that the bytes
// have crossed the line, not that the OS took them. 0, FP_ERR_TIMEOUT, FP_ERR_ABORT or a pump error.
// Receive form (data null): gap_mode 0 waits for the first bytes; gap_mode 1
// collects until the line is quiet for `param` ms after data, or timeout_ms.
// The poll callback is called with param while waiting.
int32_t PortRW(COM_Port *port, const uint8_t *data, uint32_t len, uint32_t timeout_ms, uint32_t param,
               uint32_t gap_mode);

// The download commands' poll callback: sleep param milliseconds, return 0.
int Port_SleepCB(int param);
