// Linux serial backends: a termios tty, and an RFC 2217 (Telnet COM-PORT-OPTION)
// client for remote ports such as the simulated boards.
//
// COM<n> is the device named by the environment variable FLASHPAD_COM<n>: a
// path, or "rfc2217://HOST:PORT". Without it COM<n> is /dev/ttyUSB<n-1>.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os.h"
#include "serial.h"

namespace {

constexpr const char *kRfc2217Scheme = "rfc2217://";

std::string PortDevice(uint32_t port_no) {
    char name[32];
    snprintf(name, sizeof(name), "FLASHPAD_COM%u", port_no);
    const char *env = getenv(name);
    if (env && *env) return env;
    snprintf(name, sizeof(name), "/dev/ttyUSB%u", port_no - 1);
    return name;
}

uint64_t MonotonicUS() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

// Line time of n bytes at 8N1: 10 bits each.
uint64_t LineTimeUS(uint64_t n, uint32_t baud) {
    return baud ? (n * 10u * 1000000u + baud - 1) / baud : 0;
}

int32_t Fail(COM_Port *port, int err) {
    port->last_error = uint32_t(err);
    return FP_ERR_IO;
}

// Bytes handed to write() in pieces: what the kernel has not taken yet.
struct TxBacklog {
    std::vector<uint8_t> bytes;
    size_t sent = 0;
    bool empty() const { return sent >= bytes.size(); }
};

// Pushes as much of the backlog as the descriptor takes. 0 or an errno.
int PushBacklog(int fd, TxBacklog &tx, bool socket) {
    while (!tx.empty()) {
        ssize_t n = socket ? send(fd, tx.bytes.data() + tx.sent, tx.bytes.size() - tx.sent, MSG_NOSIGNAL)
                           : write(fd, tx.bytes.data() + tx.sent, tx.bytes.size() - tx.sent);
        if (n > 0) {
            tx.sent += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        return n < 0 ? errno : EIO;
    }
    tx.bytes.clear();
    tx.sent = 0;
    return 0;
}

// Hang-up or error on the descriptor, without waiting.
int PollError(int fd) {
    pollfd p{fd, 0, 0};
    if (poll(&p, 1, 0) < 0) return errno;
    if (p.revents & (POLLERR | POLLNVAL)) return EIO;
    return 0;
}

// ---------------------------------------------------------------------------
// termios tty
// ---------------------------------------------------------------------------

// The kernel's termios2 (any baud through BOTHER); glibc does not export it.
struct KernelTermios2 {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed, c_ospeed;
};
constexpr unsigned long kTCGETS2 = _IOR('T', 0x2A, KernelTermios2);
constexpr unsigned long kTCSETS2 = _IOW('T', 0x2B, KernelTermios2);
constexpr tcflag_t kBOTHER = 0010000;

struct TtyState {
    int fd = -1;
    TxBacklog tx;
};

TtyState *Tty(COM_Port *port) {
    return static_cast<TtyState *>(port->handle);
}

int32_t TtyOpen(COM_Port *port) {
    std::string dev = PortDevice(port->port_no);
    int fd = open(dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        port->last_error = uint32_t(errno);
        return FP_ERR_PORT_OPEN;
    }
    if (ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY) {
        port->last_error = uint32_t(errno);
        close(fd);
        return FP_ERR_PORT_OPEN;
    }
    auto *st = new TtyState;
    st->fd = fd;
    port->handle = st;
    return FP_OK;
}

int32_t TtyConfigure(COM_Port *port, uint32_t baud) {
    int fd = Tty(port)->fd;
    termios t;
    if (tcgetattr(fd, &t) != 0) return Fail(port, errno);
    cfmakeraw(&t);
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &t) != 0) return Fail(port, errno);
    KernelTermios2 t2;
    if (ioctl(fd, kTCGETS2, &t2) != 0) return Fail(port, errno);
    t2.c_cflag &= ~tcflag_t(CBAUD | (CBAUD << 16));
    t2.c_cflag |= kBOTHER | (kBOTHER << 16);
    t2.c_ispeed = t2.c_ospeed = baud;
    if (ioctl(fd, kTCSETS2, &t2) != 0) return Fail(port, errno);
    return FP_OK;
}

// A pseudo-terminal has no modem lines; driving them there is a no-op.
int32_t TtyModemLine(COM_Port *port, int line, int on) {
    int bits = line;
    if (ioctl(Tty(port)->fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0) return FP_OK;
    if (errno == ENOTTY || errno == EINVAL) return FP_OK;
    return Fail(port, errno);
}
int32_t TtySetDTR(COM_Port *port, int on) {
    return TtyModemLine(port, TIOCM_DTR, on);
}
int32_t TtySetRTS(COM_Port *port, int on) {
    return TtyModemLine(port, TIOCM_RTS, on);
}

int32_t TtyStatus(COM_Port *port, uint32_t *rx_queued) {
    int fd = Tty(port)->fd;
    port->comm_errors = 0;
    if (int err = PollError(fd)) return Fail(port, err);
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) != 0) return Fail(port, errno);
    *rx_queued = n > 0 ? uint32_t(n) : 0;
    return FP_OK;
}

// A write has left only when the kernel has taken all of it, its output queue
// is empty and, where the driver tells, the UART's shift register too. Drivers
// that keep no queue (a pseudo-terminal) or cannot report it count as drained.
int32_t TtyDrained(COM_Port *port, bool *drained) {
    TtyState *st = Tty(port);
    if (int err = PushBacklog(st->fd, st->tx, false)) return Fail(port, err);
    *drained = false;
    if (!st->tx.empty()) return FP_OK;
    int queued = 0;
    if (ioctl(st->fd, TIOCOUTQ, &queued) == 0 && queued > 0) return FP_OK;
    unsigned int lsr = 0;
    if (ioctl(st->fd, TIOCSERGETLSR, &lsr) == 0 && !(lsr & TIOCSER_TEMT)) return FP_OK;
    *drained = true;
    return FP_OK;
}

int32_t TtyStartWrite(COM_Port *port, const uint8_t *data, uint32_t len, bool *pending) {
    TtyState *st = Tty(port);
    st->tx.bytes.insert(st->tx.bytes.end(), data, data + len);
    bool drained = false;
    if (int32_t rc = TtyDrained(port, &drained)) return rc;
    *pending = !drained;
    return FP_OK;
}

int32_t TtyTestWrite(COM_Port *port, bool *done) {
    return TtyDrained(port, done);
}

// Reads on Linux finish at once: a read is never left pending.
int32_t TtyStartRead(COM_Port *port, uint8_t *dst, uint32_t len, uint32_t *got, bool *pending) {
    *pending = false;
    *got = 0;
    ssize_t n = read(Tty(port)->fd, dst, len);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return FP_OK;
        return Fail(port, errno);
    }
    *got = uint32_t(n);
    return FP_OK;
}

int32_t NeverPendingRead(COM_Port *, uint32_t *got, bool *done) {
    *got = 0;
    *done = true;
    return FP_OK;
}

void TtyPurge(COM_Port *port) {
    tcflush(Tty(port)->fd, TCIOFLUSH);
    Tty(port)->tx = TxBacklog();
}

void TtyClose(COM_Port *port) {
    TtyState *st = Tty(port);
    close(st->fd);
    delete st;
    port->handle = nullptr;
}

const PortOps kTtyOps = {TtyOpen,      TtyConfigure, TtySetDTR,        TtySetRTS, TtyStatus, TtyStartWrite,
                         TtyTestWrite, TtyStartRead, NeverPendingRead, TtyPurge,  TtyClose};

// ---------------------------------------------------------------------------
// RFC 2217 client
// ---------------------------------------------------------------------------
enum : uint8_t {
    IAC = 255,
    DONT = 254,
    DO = 253,
    WONT = 252,
    WILL = 251,
    SB = 250,
    SE = 240,
    OPT_BINARY = 0,
    OPT_SGA = 3,
    OPT_COM_PORT = 44,
    // COM-PORT-OPTION commands, client to server; the server answers with +100.
    CPO_SET_BAUDRATE = 1,
    CPO_SET_DATASIZE = 2,
    CPO_SET_PARITY = 3,
    CPO_SET_STOPSIZE = 4,
    CPO_SET_CONTROL = 5,
    CPO_NOTIFY_LINESTATE = 6,
    CPO_SET_LINESTATE_MASK = 10,
    CPO_PURGE_DATA = 12,
    CPO_SERVER_OFFSET = 100,
    CONTROL_NO_FLOW = 1,
    CONTROL_DTR_ON = 8,
    CONTROL_DTR_OFF = 9,
    CONTROL_RTS_ON = 11,
    CONTROL_RTS_OFF = 12,
    PARITY_NONE = 1,
    STOPSIZE_1 = 1,
    PURGE_BOTH = 3,
    LINESTATE_TEMT = 0x40, // transmit shift register empty
};
constexpr uint32_t kAckWaitMs = 1000;
// A server is trusted to report the transmitter empty after each write (we asked
// for it), from the first write on: one that has not reported yet may just be
// slow. Its line time is stretched by this much before a lost notice is assumed.
constexpr uint64_t kLostNoticeUS = 2000000;

struct TelnetState {
    int fd = -1;
    TxBacklog tx;
    std::vector<uint8_t> rx; // decoded data bytes not yet read
    // Receive parser
    enum { DATA, GOT_IAC, GOT_VERB, IN_SB, SB_IAC } state = DATA;
    uint8_t verb = 0;
    std::vector<uint8_t> sb;
    // What the server confirmed
    bool com_port_ok = false;
    bool baud_acked = false;
    uint32_t acked_baud = 0;
    // A write has crossed the line when the server reports the transmitter empty
    // after the last byte was handed over; a server that left a write unreported
    // is trusted after the bytes' line time until it reports again.
    uint32_t baud = 0;
    uint64_t line_clear_us = 0;      // when everything handed over has crossed, by line time
    bool temt_since_handover = true; // a notice came after the last data byte went out
    bool server_reports_temt = true;
};

TelnetState *Tn(COM_Port *port) {
    return static_cast<TelnetState *>(port->handle);
}

void QueueRaw(TelnetState *st, std::initializer_list<uint8_t> bytes) {
    // Byte by byte: GCC 12 misreads a range insert into the fresh vector as an overflow.
    for (uint8_t b : bytes)
        st->tx.bytes.push_back(b);
}

// IAC SB COM-PORT-OPTION cmd value... IAC SE, with IAC in the value doubled.
void QueueComPort(TelnetState *st, uint8_t cmd, const uint8_t *value, size_t len) {
    QueueRaw(st, {IAC, SB, OPT_COM_PORT, cmd});
    for (size_t i = 0; i < len; i++) {
        st->tx.bytes.push_back(value[i]);
        if (value[i] == IAC) st->tx.bytes.push_back(IAC);
    }
    QueueRaw(st, {IAC, SE});
}

void OnNegotiation(TelnetState *st, uint8_t verb, uint8_t opt) {
    bool ours = opt == OPT_BINARY || opt == OPT_SGA || opt == OPT_COM_PORT;
    switch (verb) {
    case DO:
        if (opt == OPT_COM_PORT) st->com_port_ok = true;
        // We offered these ourselves; refuse anything else once.
        if (!ours) QueueRaw(st, {IAC, WONT, opt});
        break;
    case WILL:
        if (!(opt == OPT_BINARY || opt == OPT_SGA)) QueueRaw(st, {IAC, DONT, opt});
        break;
    case DONT:
        if (opt == OPT_COM_PORT) st->com_port_ok = false;
        break;
    default:
        break;
    }
}

void OnSubnegotiation(TelnetState *st) {
    if (st->sb.size() < 2 || st->sb[0] != OPT_COM_PORT) return;
    uint8_t cmd = st->sb[1];
    if (cmd == CPO_SET_BAUDRATE + CPO_SERVER_OFFSET && st->sb.size() >= 6) {
        st->acked_baud =
            uint32_t(st->sb[2]) << 24 | uint32_t(st->sb[3]) << 16 | uint32_t(st->sb[4]) << 8 | st->sb[5];
        st->baud_acked = true;
    }
    if (cmd == CPO_NOTIFY_LINESTATE + CPO_SERVER_OFFSET && st->sb.size() >= 3 &&
        (st->sb[2] & LINESTATE_TEMT)) {
        st->server_reports_temt = true;
        // A notice read while our bytes still wait for the socket is about earlier ones.
        if (st->tx.empty()) st->temt_since_handover = true;
    }
    // Modem-state notifications and the other acks carry nothing we need.
}

void Decode(TelnetState *st, const uint8_t *in, size_t len) {
    for (size_t i = 0; i < len; i++) {
        uint8_t b = in[i];
        switch (st->state) {
        case TelnetState::DATA:
            if (b == IAC)
                st->state = TelnetState::GOT_IAC;
            else
                st->rx.push_back(b);
            break;
        case TelnetState::GOT_IAC:
            if (b == IAC) {
                st->rx.push_back(IAC);
                st->state = TelnetState::DATA;
            } else if (b == SB) {
                st->sb.clear();
                st->state = TelnetState::IN_SB;
            } else if (b >= WILL && b <= DONT) {
                st->verb = b;
                st->state = TelnetState::GOT_VERB;
            } else {
                st->state = TelnetState::DATA; // NOP, GA and the like
            }
            break;
        case TelnetState::GOT_VERB:
            OnNegotiation(st, st->verb, b);
            st->state = TelnetState::DATA;
            break;
        case TelnetState::IN_SB:
            if (b == IAC)
                st->state = TelnetState::SB_IAC;
            else
                st->sb.push_back(b);
            break;
        case TelnetState::SB_IAC:
            if (b == SE) {
                OnSubnegotiation(st);
                st->state = TelnetState::DATA;
            } else {
                st->sb.push_back(b); // IAC IAC inside a subnegotiation
                st->state = TelnetState::IN_SB;
            }
            break;
        }
    }
}

// Pushes the backlog; what the socket took starts its line time now, behind
// whatever is still crossing. 0 or errno.
int Flush(TelnetState *st) {
    size_t before = st->tx.bytes.size() - st->tx.sent;
    int err = PushBacklog(st->fd, st->tx, true);
    size_t after = st->tx.bytes.size() - st->tx.sent;
    if (before > after) {
        uint64_t now = MonotonicUS();
        st->line_clear_us =
            (st->line_clear_us > now ? st->line_clear_us : now) + LineTimeUS(before - after, st->baud);
    }
    return err;
}

// Takes in whatever the socket holds and flushes queued control bytes. 0 or errno.
int Pump(TelnetState *st) {
    uint8_t buf[8192];
    for (;;) {
        ssize_t n = recv(st->fd, buf, sizeof(buf), 0);
        if (n > 0) {
            Decode(st, buf, size_t(n));
            continue;
        }
        if (n == 0) return ECONNRESET;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return errno;
    }
    return Flush(st);
}

bool ParseHostPort(const std::string &url, std::string *host, std::string *service) {
    std::string rest = url.substr(strlen(kRfc2217Scheme));
    // Anything after the address (a path or "?options") is not ours to read.
    size_t end = rest.find_first_of("/?");
    if (end != std::string::npos) rest.resize(end);
    size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= rest.size()) return false;
    *host = rest.substr(0, colon);
    *service = rest.substr(colon + 1);
    if (host->size() > 2 && (*host)[0] == '[' && host->back() == ']')
        *host = host->substr(1, host->size() - 2);
    return true;
}

int32_t TnOpen(COM_Port *port) {
    std::string host, service;
    if (!ParseHostPort(PortDevice(port->port_no), &host, &service)) {
        port->last_error = EINVAL;
        return FP_ERR_PORT_OPEN;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || !res) {
        port->last_error = EHOSTUNREACH;
        return FP_ERR_PORT_OPEN;
    }
    int fd = -1;
    for (addrinfo *ai = res; ai; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
        port->last_error = uint32_t(errno);
        close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    if (fd < 0) return FP_ERR_PORT_OPEN;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto *st = new TelnetState;
    st->fd = fd;
    port->handle = st;
    QueueRaw(st, {IAC, WILL, OPT_BINARY, IAC, DO, OPT_BINARY, IAC, WILL, OPT_SGA, IAC, DO, OPT_SGA, IAC, WILL,
                  OPT_COM_PORT});
    const uint8_t mask = LINESTATE_TEMT;
    QueueComPort(st, CPO_SET_LINESTATE_MASK, &mask, 1);
    if (int err = Pump(st)) {
        port->last_error = uint32_t(err);
        close(fd);
        delete st;
        port->handle = nullptr;
        return FP_ERR_PORT_OPEN;
    }
    return FP_OK;
}

// Sends the line settings and waits (bounded) for the rate to be confirmed so
// that data after a rate change goes out at the new rate.
int32_t TnConfigure(COM_Port *port, uint32_t baud) {
    TelnetState *st = Tn(port);
    uint8_t rate[4] = {uint8_t(baud >> 24), uint8_t(baud >> 16), uint8_t(baud >> 8), uint8_t(baud)};
    uint8_t v;
    st->baud_acked = false;
    st->baud = baud;
    QueueComPort(st, CPO_SET_BAUDRATE, rate, 4);
    v = 8;
    QueueComPort(st, CPO_SET_DATASIZE, &v, 1);
    v = PARITY_NONE;
    QueueComPort(st, CPO_SET_PARITY, &v, 1);
    v = STOPSIZE_1;
    QueueComPort(st, CPO_SET_STOPSIZE, &v, 1);
    v = CONTROL_NO_FLOW;
    QueueComPort(st, CPO_SET_CONTROL, &v, 1);
    uint64_t start = OS_GetTickMS();
    do {
        if (int err = Pump(st)) return Fail(port, err);
        if (st->baud_acked) return FP_OK;
        pollfd p{st->fd, POLLIN, 0};
        poll(&p, 1, 5);
    } while (OS_GetTickMS() - start < kAckWaitMs);
    return FP_OK; // a server that does not confirm still gets the settings
}

int32_t TnControl(COM_Port *port, uint8_t value) {
    TelnetState *st = Tn(port);
    QueueComPort(st, CPO_SET_CONTROL, &value, 1);
    if (int err = Pump(st)) return Fail(port, err);
    return FP_OK;
}
int32_t TnSetDTR(COM_Port *port, int on) {
    return TnControl(port, on ? CONTROL_DTR_ON : CONTROL_DTR_OFF);
}
int32_t TnSetRTS(COM_Port *port, int on) {
    return TnControl(port, on ? CONTROL_RTS_ON : CONTROL_RTS_OFF);
}

int32_t TnStatus(COM_Port *port, uint32_t *rx_queued) {
    TelnetState *st = Tn(port);
    port->comm_errors = 0;
    if (int err = Pump(st)) return Fail(port, err);
    *rx_queued = uint32_t(st->rx.size());
    return FP_OK;
}

// Takes in notices, pushes the backlog, and tells whether the data handed over
// has crossed the line.
int32_t TnCrossed(COM_Port *port, bool *crossed) {
    TelnetState *st = Tn(port);
    if (int err = Pump(st)) return Fail(port, err);
    *crossed = false;
    if (!st->tx.empty()) return FP_OK;
    if (st->temt_since_handover) {
        *crossed = true;
        return FP_OK;
    }
    uint64_t deadline = st->line_clear_us + (st->server_reports_temt ? kLostNoticeUS : 0);
    *crossed = MonotonicUS() >= deadline;
    // A server that let a write go unreported is timed by the line until it
    // reports again, rather than costing every write the long wait.
    if (*crossed) st->server_reports_temt = false;
    return FP_OK;
}

int32_t TnStartWrite(COM_Port *port, const uint8_t *data, uint32_t len, bool *pending) {
    TelnetState *st = Tn(port);
    for (uint32_t i = 0; i < len; i++) {
        st->tx.bytes.push_back(data[i]);
        if (data[i] == IAC) st->tx.bytes.push_back(IAC);
    }
    st->temt_since_handover = false;
    bool crossed = false;
    if (int32_t rc = TnCrossed(port, &crossed)) return rc;
    *pending = !crossed;
    return FP_OK;
}

int32_t TnTestWrite(COM_Port *port, bool *done) {
    return TnCrossed(port, done);
}

int32_t TnStartRead(COM_Port *port, uint8_t *dst, uint32_t len, uint32_t *got, bool *pending) {
    TelnetState *st = Tn(port);
    uint32_t n = len < st->rx.size() ? len : uint32_t(st->rx.size());
    memcpy(dst, st->rx.data(), n);
    st->rx.erase(st->rx.begin(), st->rx.begin() + n);
    *got = n;
    *pending = false;
    return FP_OK;
}

void TnPurge(COM_Port *port) {
    TelnetState *st = Tn(port);
    st->rx.clear();
    // What is purged will not cross: a write in progress ends once handed over.
    st->temt_since_handover = true;
    uint8_t v = PURGE_BOTH;
    QueueComPort(st, CPO_PURGE_DATA, &v, 1);
    Pump(st);
}

void TnClose(COM_Port *port) {
    TelnetState *st = Tn(port);
    // Let the last control bytes (DTR off) reach the server before closing.
    uint64_t start = OS_GetTickMS();
    while (!st->tx.empty() && PushBacklog(st->fd, st->tx, true) == 0 && OS_GetTickMS() - start < kAckWaitMs) {
        pollfd p{st->fd, POLLOUT, 0};
        poll(&p, 1, 5);
    }
    shutdown(st->fd, SHUT_WR);
    close(st->fd);
    delete st;
    port->handle = nullptr;
}

const PortOps kTelnetOps = {TnOpen,      TnConfigure, TnSetDTR,         TnSetRTS, TnStatus, TnStartWrite,
                            TnTestWrite, TnStartRead, NeverPendingRead, TnPurge,  TnClose};

} // namespace

const PortOps *Port_DefaultOps(uint32_t port_no) {
    std::string dev = PortDevice(port_no);
    if (dev.compare(0, strlen(kRfc2217Scheme), kRfc2217Scheme) == 0) return &kTelnetOps;
    return &kTtyOps;
}
