// Win32 COM port backend: overlapped I/O polled without waiting, 81,920-byte
// driver queues, reads that return at once with what is queued, 8N1 without
// flow control, DTR and RTS driven only by EscapeCommFunction.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "os.h"
#include "serial.h"

namespace {

// Passed for both directions; at 81,920 bytes it exceeds kBLFrameSize (65,556), so one fully
// escaped data request fits in the transmit queue.
constexpr DWORD kDriverQueueSize = 81920;

// One direction's overlapped record with its manual-reset event. A write
// keeps its own copy of the bytes, which must live until the write ends.
struct IoRecord {
    // The driver holds this address while an operation runs, so records live on the heap and are
    // never copied or moved.
    OVERLAPPED ov;
    // Stays empty in the read record, because reads land directly in the caller's memory.
    std::vector<uint8_t> data;
};

HANDLE Handle(const COM_Port *port) {
    return static_cast<HANDLE>(port->handle);
}
IoRecord *WriteIo(const COM_Port *port) {
    return static_cast<IoRecord *>(port->write_io);
}
IoRecord *ReadIo(const COM_Port *port) {
    return static_cast<IoRecord *>(port->read_io);
}

// Call it directly after the failing API call, as any Win32 call in between may replace the
// thread's error code.
int32_t Fail(COM_Port *port) {
    port->last_error = GetLastError();
    return FP_ERR_IO;
}

IoRecord *NewRecord() {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr); // manual reset
    if (!event) return nullptr;
    // Value-initialisation zeroes the OVERLAPPED, whose unused members must not hold garbage.
    auto *rec = new IoRecord{};
    rec->ov.hEvent = event;
    return rec;
}

void FreeRecord(IoRecord *rec) {
    if (!rec) return;
    if (rec->ov.hEvent) CloseHandle(rec->ov.hEvent);
    delete rec;
}

void Win32_Close(COM_Port *port);

int32_t Win32_Open(COM_Port *port) {
    char name[32];
    // The device prefix is needed from COM10 up, since plain names open only for COM1 to COM9.
    snprintf(name, sizeof(name), "\\\\.\\COM%d", int(port->port_no));
    wchar_t wide[32];
    // Length -1 converts the terminating zero too, so wide is a complete string.
    if (MultiByteToWideChar(CP_ACP, 0, name, -1, wide, 32) == 0) {
        port->last_error = GetLastError();
        return FP_ERR_PORT_OPEN;
    }
    // Serial devices require share mode 0: while this handle is open, a second open of the port
    // fails.
    HANDLE h = CreateFileW(wide, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        port->last_error = GetLastError();
        return FP_ERR_PORT_OPEN;
    }
    // Stored before the setup steps so that Win32_Close can release it if one of them fails.
    port->handle = h;
    // Read interval MAXDWORD with the other read and write time-outs 0: a read
    // returns at once with whatever is queued.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    bool ok = SetupComm(h, kDriverQueueSize, kDriverQueueSize) && SetCommTimeouts(h, &timeouts) &&
              PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
    if (ok) {
        port->write_io = NewRecord();
        port->read_io = NewRecord();
        ok = port->write_io && port->read_io;
    }
    if (!ok) {
        // Saved before Win32_Close, whose own API calls could overwrite the code.
        port->last_error = GetLastError();
        Win32_Close(port);
        return FP_ERR_PORT_OPEN;
    }
    port->write_pending = port->read_pending = false;
    return FP_OK;
}

int32_t Win32_Configure(COM_Port *port, uint32_t baud) {
    DCB dcb;
    memset(&dcb, 0, sizeof(dcb));
    dcb.DCBlength = sizeof(dcb);
    // Starting from the driver's current settings keeps valid values in the fields not set below.
    if (!GetCommState(Handle(port), &dcb)) return Fail(port);
    dcb.BaudRate = baud;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    // EscapeCommFunction may move a line only while its handshake mode is off, hence DISABLE here
    // and for RTS.
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    // If set, a framing or overrun error would stop all reads and writes until ClearCommError is
    // called.
    dcb.fAbortOnError = FALSE;
    if (!SetCommState(Handle(port), &dcb)) return Fail(port);
    return FP_OK;
}

int32_t Win32_SetDTR(COM_Port *port, int on) {
    return EscapeCommFunction(Handle(port), on ? SETDTR : CLRDTR) ? FP_OK : Fail(port);
}

int32_t Win32_SetRTS(COM_Port *port, int on) {
    return EscapeCommFunction(Handle(port), on ? SETRTS : CLRRTS) ? FP_OK : Fail(port);
}

int32_t Win32_Status(COM_Port *port, uint32_t *rx_queued) {
    DWORD errors = 0;
    COMSTAT stat{};
    // This call also resets the driver's error flags, so comm_errors holds only what arose since
    // the previous call.
    if (!ClearCommError(Handle(port), &errors, &stat)) return Fail(port);
    port->comm_errors = errors;
    *rx_queued = stat.cbInQue;
    return FP_OK;
}

// The end of an overlapped operation, tested without waiting. An aborted
// operation (after a purge) counts as finished with what it moved.
int32_t TestIo(COM_Port *port, IoRecord *rec, uint32_t *got, bool *done) {
    DWORD n = 0;
    if (GetOverlappedResult(Handle(port), &rec->ov, &n, FALSE)) {
        *done = true;
        *got = n;
        return FP_OK;
    }
    DWORD err = GetLastError();
    // Still running: got is left untouched, which is why Win32_TestRead zeroes it beforehand.
    if (err == ERROR_IO_INCOMPLETE) {
        *done = false;
        return FP_OK;
    }
    if (err == ERROR_OPERATION_ABORTED) {
        *done = true;
        *got = n;
        return FP_OK;
    }
    port->last_error = err;
    return FP_ERR_IO;
}

int32_t Win32_StartWrite(COM_Port *port, const uint8_t *data, uint32_t len, bool *pending) {
    IoRecord *rec = WriteIo(port);
    // Assigning may reallocate the buffer, so the previous write must have ended before this is
    // called.
    rec->data.assign(data, data + len);
    ResetEvent(rec->ov.hEvent);
    rec->ov.Offset = rec->ov.OffsetHigh = 0;
    DWORD written = 0;
    if (WriteFile(Handle(port), rec->data.data(), len, &written, &rec->ov)) {
        *pending = false;
        return FP_OK;
    }
    // On an overlapped handle FALSE with this code means the write was queued, not that it failed.
    if (GetLastError() == ERROR_IO_PENDING) {
        *pending = true;
        return FP_OK;
    }
    return Fail(port);
}

int32_t Win32_TestWrite(COM_Port *port, bool *done) {
    uint32_t got = 0;
    return TestIo(port, WriteIo(port), &got, done);
}

// No copy is made here: when pending comes back true, dst must stay valid until Win32_TestRead
// reports done or the port is closed.
int32_t Win32_StartRead(COM_Port *port, uint8_t *dst, uint32_t len, uint32_t *got, bool *pending) {
    IoRecord *rec = ReadIo(port);
    ResetEvent(rec->ov.hEvent);
    rec->ov.Offset = rec->ov.OffsetHigh = 0;
    DWORD n = 0;
    *got = 0;
    if (ReadFile(Handle(port), dst, len, &n, &rec->ov)) {
        *got = n;
        *pending = false;
        return FP_OK;
    }
    if (GetLastError() == ERROR_IO_PENDING) {
        *pending = true;
        return FP_OK;
    }
    return Fail(port);
}

int32_t Win32_TestRead(COM_Port *port, uint32_t *got, bool *done) {
    *got = 0;
    return TestIo(port, ReadIo(port), got, done);
}

void Win32_Purge(COM_Port *port) {
    // The abort flags end running operations too; TestIo then sees ERROR_OPERATION_ABORTED and
    // reports them done.
    PurgeComm(Handle(port), PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
}

// Pending operations are cancelled and waited for before their buffers go:
// the driver may still write into the staging buffer until then.
void FinishPending(COM_Port *port, IoRecord *rec, bool pending) {
    if (!rec || !pending) return;
    DWORD n = 0;
    GetOverlappedResult(Handle(port), &rec->ov, &n, TRUE);
}

// Goes by write_pending and read_pending, which this backend only clears. A start that reported
// pending must be recorded there by the caller, or the record is freed under a running operation.
void Win32_Close(COM_Port *port) {
    HANDLE h = Handle(port);
    if (h) {
        SetCommMask(h, 0);
        if (port->write_pending || port->read_pending) {
            // CancelIo reaches only operations started by the calling thread, so close from the
            // thread that does the I/O; otherwise the waits below last until the operations end by
            // themselves.
            CancelIo(h);
            FinishPending(port, WriteIo(port), port->write_pending);
            FinishPending(port, ReadIo(port), port->read_pending);
        }
        CloseHandle(h);
    }
    FreeRecord(WriteIo(port));
    FreeRecord(ReadIo(port));
    // With the pointers and handle null, a repeated close finds nothing to release.
    port->write_io = port->read_io = nullptr;
    port->handle = nullptr;
    port->write_pending = port->read_pending = false;
}

// Filled by position, so the order must match the members of PortOps.
constexpr PortOps kWin32Ops = {
    Win32_Open,      Win32_Configure, Win32_SetDTR,   Win32_SetRTS, Win32_Status, Win32_StartWrite,
    Win32_TestWrite, Win32_StartRead, Win32_TestRead, Win32_Purge,  Win32_Close,
};

} // namespace

const PortOps *Port_DefaultOps(uint32_t) {
    return &kWin32Ops;
}
