/*
 * Carries bytes and line changes between one TCP client and a SerialDevice from a single poll
 * loop. What the socket gives passes through a Telnet state machine into rx_, which keeps data and
 * line changes in order until deliver() hands them over at their line times. The other way, send()
 * fills tx_, drain_tx() moves the bytes that are due into out_, and flush_out() writes to the
 * socket; protocol replies enter out_ directly and may overtake data still in tx_. listen() has to
 * succeed before run(). The queues and timers have no lock, so other threads may only call stop().
 */
#include "rfc2217_server.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vx::bridge {

namespace {

constexpr size_t RX_HIGH_WATER = 256 * 1024; // stop reading the socket above this
constexpr uint64_t WAKE_SLICE_NS = 500'000;  // deliver paced data in slices of this much line time
constexpr uint64_t NS_PER_S = 1'000'000'000ull;

// Monotonic, so setting the host's wall clock cannot shift timers or line times.
uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * NS_PER_S + uint64_t(ts.tv_nsec);
}

void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

} // namespace

// Both rates start alike, then part: client_baud_ follows each request at once, baud_ only when
// the queued change reaches the device.
Rfc2217Server::Rfc2217Server(SerialDevice &device, Options options)
    : device_(device), options_(options), baud_(options.baud), client_baud_(options.baud) {
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

// Closes the descriptors without calling on_disconnect(), so the device gets no callback from
// here.
Rfc2217Server::~Rfc2217Server() {
    if (client_ >= 0) close(client_);
    if (listener_ >= 0) close(listener_);
    if (wake_fd_ >= 0) close(wake_fd_);
}

int Rfc2217Server::listen() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return -errno;
    int one = 1;
    // Lets a restarted server bind the same port while old connections are still in TIME_WAIT.
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(options_.port);
    if (bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 || ::listen(listener_, 4) < 0)
        return -errno;
    // With port 0 the kernel has picked one, so the real number is read back for port().
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // A connection can vanish between poll and accept; a blocking listener would then stall the
    // whole loop.
    set_nonblocking(listener_);
    return 0;
}

// The eventfd counter keeps the request until it is read, so a stop() that comes before run()
// sleeps, or even starts, is not lost.
void Rfc2217Server::stop() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
}

uint64_t Rfc2217Server::now_ns() const {
    return monotonic_ns();
}

// Ten bits per byte, rounded down: 115200 baud gives 86805 ns.
uint64_t Rfc2217Server::byte_ns(uint32_t baud) const {
    return baud ? 10 * NS_PER_S / baud : 0;
}

// Keyed by absolute deadline; equal deadlines run in the order they were added. It does not wake a
// sleeping ppoll, so it relies on being called on the run() thread.
void Rfc2217Server::after(uint64_t delay_ns, std::function<void()> fn) {
    timers_.emplace(now_ns() + delay_ns, std::move(fn));
}

// Counts data only: a block of 100 bytes with pos at 40 adds 60, a queued line change adds 0.
size_t Rfc2217Server::rx_pending() const {
    size_t n = 0;
    for (const RxItem &item : rx_)
        n += item.data.size() - item.pos;
    return n;
}

void Rfc2217Server::run() {
    // Process-wide. Without it a write to a client that has gone would kill the process instead of
    // failing in flush_out().
    signal(SIGPIPE, SIG_IGN);
    while (!stopping_) {
        uint64_t now = now_ns();
        // Timers and deliver() may call send(), so they run before drain_tx(), and flush_out()
        // comes last to write whatever the round produced.
        run_timers(now);
        deliver(now);
        drain_tx(now);
        flush_out();

        pollfd fds[3];
        nfds_t n = 0;
        fds[n++] = {wake_fd_, POLLIN, 0};
        fds[n++] = {listener_, POLLIN, 0};
        if (client_ >= 0) {
            short events = 0;
            // Above the mark the socket is left unread, so TCP flow control holds the client back
            // until the device has taken some data.
            if (rx_pending() < RX_HIGH_WATER) events |= POLLIN;
            if (!out_.empty()) events |= POLLOUT;
            fds[n++] = {client_, events, 0};
        }
        uint64_t wake = next_wake(now_ns());
        // With nothing due the timeout stays null and ppoll sleeps until a descriptor is ready.
        timespec ts{}, *timeout = nullptr;
        if (wake != UINT64_MAX) {
            uint64_t wait = wake > now_ns() ? wake - now_ns() : 0;
            ts.tv_sec = time_t(wait / NS_PER_S);
            ts.tv_nsec = long(wait % NS_PER_S);
            timeout = &ts;
        }
        // ppoll takes nanoseconds; the millisecond timeout of poll is too coarse for byte times of
        // tens of microseconds.
        if (ppoll(fds, n, timeout, nullptr) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            uint64_t v;
            [[maybe_unused]] ssize_t r = read(wake_fd_, &v, sizeof v);
            stopping_ = true;
        }
        if (fds[1].revents & POLLIN) accept_client();
        // fds[2] is filled only if a client existed before the poll; one accepted just above waits
        // for the next round. read_client() may drop the client, hence the second check before
        // flushing.
        if (n == 3 && client_ >= 0) {
            if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) read_client();
            if (client_ >= 0 && (fds[2].revents & POLLOUT)) flush_out();
        }
    }
}

// Earliest moment at which a timer, rx_ or tx_ has work, or UINT64_MAX for none. Paced data is
// awaited in slices rather than byte by byte: at 115200 baud 500000 / 86805 gives 5 bytes, so the
// wake comes 434025 ns after the start, or sooner if fewer bytes are left.
uint64_t Rfc2217Server::next_wake(uint64_t now) const {
    uint64_t wake = UINT64_MAX;
    if (!timers_.empty()) wake = timers_.begin()->first;
    if (!rx_.empty()) {
        const RxItem &head = rx_.front();
        if (head.kind != RxItem::DATA) {
            // A line change is due once the bytes before it have crossed, never earlier than now.
            wake = std::min(wake, std::max(rx_wire_ns_, now));
        } else {
            // Without pacing per is 0, so the data is due at once.
            uint64_t per = options_.pacing ? byte_ns(baud_) : 0;
            uint64_t start = std::max(rx_wire_ns_, head.arrival_ns);
            uint64_t slice = per ? std::max<uint64_t>(1, WAKE_SLICE_NS / per) : 1;
            slice = std::min<uint64_t>(slice, head.data.size() - head.pos);
            wake = std::min(wake, start + per * slice);
        }
    }
    if (!tx_.empty()) {
        uint64_t per = options_.pacing ? byte_ns(baud_) : 0;
        uint64_t slice = per ? std::max<uint64_t>(1, WAKE_SLICE_NS / per) : 1;
        wake = std::min(wake, tx_wire_ns_ + per * std::min<uint64_t>(slice, tx_.size()));
    }
    return wake;
}

void Rfc2217Server::run_timers(uint64_t now) {
    while (!timers_.empty() && timers_.begin()->first <= now) {
        // Taken out of the map before the call, because the callback may add timers, itself
        // included. One that re-arms with a delay lands after `now` and waits for a later round.
        auto fn = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
        fn();
    }
}

void Rfc2217Server::accept_client() {
    int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if (client_ >= 0) { // one client at a time: later ones are turned away
        close(fd);
        return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client_ = fd;
    // Parser state and negotiated options belong to one connection. Baud, DTR and RTS are not
    // reset here and carry over from the previous client.
    parse_ = Parse::DATA;
    local_on_.reset();
    remote_on_.reset();
    linestate_mask_ = 0;
    temt_reported_ = true;
    device_.on_connect();
}

// Does nothing without a client. client_ is cleared before the callback, so inside on_disconnect()
// connected() is already false and send() discards its bytes.
void Rfc2217Server::drop_client() {
    if (client_ < 0) return;
    close(client_);
    client_ = -1;
    rx_.clear();
    tx_.clear();
    out_.clear();
    device_.on_disconnect();
}

// Reads until the socket is empty or rx_ is full enough; the mark can be passed by up to one
// buffer. End of stream and real errors both end the session.
void Rfc2217Server::read_client() {
    uint8_t buf[16384];
    for (;;) {
        ssize_t n = read(client_, buf, sizeof buf);
        if (n > 0) {
            for (ssize_t i = 0; i < n; i++)
                parse(buf[i]);
            if (rx_pending() >= RX_HIGH_WATER) return;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        drop_client();
        return;
    }
}

// Bytes join the last block unless a line change follows it or it has grown past 65536 bytes.
// Delivered bytes stay in their block until it is used up, so the cap limits the memory they hold.
// arrival_ns is that of the block's first byte.
void Rfc2217Server::push_data(uint8_t byte) {
    if (rx_.empty() || rx_.back().kind != RxItem::DATA || rx_.back().data.size() > 65536) {
        RxItem item{RxItem::DATA, {}, 0, now_ns()};
        rx_.push_back(std::move(item));
    }
    rx_.back().data.push_back(byte);
    // The line is busy again, so deliver() owes a new notice once rx_ runs empty.
    temt_reported_ = false;
}

// Takes one byte at a time and keeps its state in members, so a command may be split across reads
// at any point. In plain data 255 255 yields a single data byte 255.
void Rfc2217Server::parse(uint8_t byte) {
    switch (parse_) {
    case Parse::DATA:
        if (byte == IAC)
            parse_ = Parse::IAC;
        else
            push_data(byte);
        break;
    case Parse::IAC:
        if (byte == IAC) {
            push_data(IAC);
            parse_ = Parse::DATA;
        } else if (byte == SB) {
            sb_.clear();
            parse_ = Parse::SB;
        } else if (byte >= WILL && byte <= DONT) {
            verb_ = byte;
            parse_ = Parse::VERB;
        } else {
            parse_ = Parse::DATA; // NOP, GA and the other bare commands carry nothing here
        }
        break;
    case Parse::VERB:
        on_option(verb_, byte);
        parse_ = Parse::DATA;
        break;
    case Parse::SB:
        // Bytes beyond 512 are dropped, which bounds sb_ when the closing SE never comes.
        if (byte == IAC)
            parse_ = Parse::SB_IAC;
        else if (sb_.size() < 512)
            sb_.push_back(byte);
        break;
    case Parse::SB_IAC:
        if (byte == SE) {
            on_subnegotiation();
            parse_ = Parse::DATA;
        } else {
            // A doubled IAC is a literal 255 inside the value; any other byte here is skipped and
            // collection goes on.
            if (byte == IAC && sb_.size() < 512) sb_.push_back(IAC);
            parse_ = Parse::SB;
        }
        break;
    }
}

// A first DO 44 sets the bit and gets WILL 44; a repeat gets no answer. DO for an unsupported
// option gets WONT every time, since no state is kept for it.
void Rfc2217Server::on_option(uint8_t verb, uint8_t option) {
    bool supported = option == OPT_COM_PORT || option == OPT_BINARY || option == OPT_SGA;
    // WILL/WONT speak of the client's side, DO/DONT of ours.
    bool theirs = verb == WILL || verb == WONT;
    auto &on = theirs ? remote_on_ : local_on_;
    uint8_t reply[3] = {IAC, 0, option};
    if (verb == WILL || verb == DO) {
        if (supported && on[option]) return; // answer only a change of state, so the two sides never loop
        if (supported) on[option] = true;
        reply[1] = theirs ? (supported ? DO : DONT) : (supported ? WILL : WONT);
    } else {
        if (!on[option]) return;
        on[option] = false;
        reply[1] = theirs ? DONT : WONT;
    }
    write_raw(reply);
}

// Doubles each 255 in the value, or the client would take it for the start of a command. A reply
// to code 1 for 115200 baud is 255 250 44 101 0 1 194 0 255 240.
void Rfc2217Server::reply_cpo(uint8_t code, std::span<const uint8_t> value) {
    std::vector<uint8_t> frame = {IAC, SB, OPT_COM_PORT, uint8_t(code + CPO_SERVER_OFFSET)};
    for (uint8_t b : value) {
        frame.push_back(b);
        if (b == IAC) frame.push_back(IAC);
    }
    frame.push_back(IAC);
    frame.push_back(SE);
    write_raw(frame);
}

void Rfc2217Server::on_subnegotiation() {
    if (sb_.size() < 2 || sb_[0] != OPT_COM_PORT) return;
    uint8_t code = sb_[1];
    std::span<const uint8_t> value(sb_.data() + 2, sb_.size() - 2);
    auto one = [&](uint8_t v) { reply_cpo(code, std::span<const uint8_t>(&v, 1)); };
    // Queues a snapshot of both lines behind the data already received. The reply is written at
    // once, so the client may read it before the device sees the change.
    auto queue_lines = [&] {
        RxItem item{RxItem::LINES, {}, 0, now_ns()};
        item.dtr = client_dtr_;
        item.rts = client_rts_;
        rx_.push_back(std::move(item));
    };
    switch (code) {
    case CPO_SIGNATURE:
        // An empty value asks for our signature; a client announcing its own gets no answer.
        if (value.empty())
            reply_cpo(code, std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(signature_.data()),
                                                     signature_.size()));
        break;
    case CPO_SET_BAUDRATE: {
        if (value.size() != 4) return;
        uint32_t baud =
            uint32_t(value[0]) << 24 | uint32_t(value[1]) << 16 | uint32_t(value[2]) << 8 | value[3];
        // Zero only asks for the rate. Bytes 0 1 194 0 make 115200, which takes its place in rx_
        // and so leaves earlier bytes at the old rate.
        if (baud != 0) {
            client_baud_ = baud;
            RxItem item{RxItem::BAUD, {}, 0, now_ns()};
            item.baud = baud;
            rx_.push_back(std::move(item));
        }
        // Answers with the rate last asked for, as baud_ may still lag behind queued data.
        uint8_t v[4] = {uint8_t(client_baud_ >> 24), uint8_t(client_baud_ >> 16), uint8_t(client_baud_ >> 8),
                        uint8_t(client_baud_)};
        reply_cpo(code, v);
        break;
    }
    case CPO_SET_DATASIZE:
        one(8);
        break; // the line is 8N1 whatever is asked
    case CPO_SET_PARITY:
        one(1);
        break;
    case CPO_SET_STOPSIZE:
        one(1);
        break;
    case CPO_SET_CONTROL: {
        uint8_t v = value.empty() ? 0 : value[0];
        switch (v) {
        case CTL_DTR_ON:
        case CTL_DTR_OFF:
            client_dtr_ = v == CTL_DTR_ON;
            queue_lines();
            one(v);
            break;
        case CTL_RTS_ON:
        case CTL_RTS_OFF:
            client_rts_ = v == CTL_RTS_ON;
            queue_lines();
            one(v);
            break;
        // 7 and 10 are queries, answered from the last request rather than from what the device
        // has seen so far.
        case 7:
            one(client_dtr_ ? CTL_DTR_ON : CTL_DTR_OFF);
            break;
        case 10:
            one(client_rts_ ? CTL_RTS_ON : CTL_RTS_OFF);
            break;
        case 4:
        case 5:
        case 6:
            one(6);
            break; // no break condition on this line
        default:
            one(v >= 13 ? 14 : 1);
            break; // flow control: none, either direction
        }
        break;
    }
    case CPO_SET_LINESTATE_MASK:
        linestate_mask_ = value.empty() ? 0 : value[0];
        one(linestate_mask_);
        break;
    case CPO_SET_MODEMSTATE_MASK:
        // Echoed but not stored: no modem state notices are sent.
        one(value.empty() ? 0 : value[0]);
        break;
    case CPO_PURGE_DATA: {
        uint8_t v = value.empty() ? 0 : value[0];
        // Bit 0 empties the device-to-client queue, bit 1 the client-to-device data, so 3 does
        // both. Bytes already in out_ still go out.
        if (v & 1) tx_.clear();
        if (v & 2) {
            // Line and baud changes stay queued, so the device still ends up with the state the
            // client was told.
            std::erase_if(rx_, [](const RxItem &item) { return item.kind == RxItem::DATA; });
        }
        one(v);
        break;
    }
    default:
        break; // notifications and flow-control suspension carry nothing for us
    }
}

void Rfc2217Server::deliver(uint64_t now) {
    while (!rx_.empty()) {
        RxItem &head = rx_.front();
        if (head.kind != RxItem::DATA) {
            if (options_.pacing && rx_wire_ns_ > now) return; // earlier bytes are still on the wire
            // Moved out first, since pop_front() would leave head dangling.
            RxItem item = std::move(head);
            rx_.pop_front();
            if (item.kind == RxItem::BAUD) {
                baud_ = item.baud;
                device_.on_baud(baud_);
            } else if (item.dtr != dtr_ || item.rts != rts_) {
                dtr_ = item.dtr;
                rts_ = item.rts;
                device_.on_lines(dtr_, rts_);
            }
            continue;
        }
        size_t n = head.data.size() - head.pos;
        if (options_.pacing) {
            uint64_t per = byte_ns(baud_);
            // The line starts on a block when it is free and the block has arrived, so idle time
            // earns no credit.
            uint64_t start = std::max(rx_wire_ns_, head.arrival_ns);
            if (now < start + per) return;
            n = std::min<uint64_t>(n, (now - start) / per);
            // Advances by whole bytes, not to `now`, so the remainder counts towards the next
            // byte. At 115200 baud, 500000 ns after start delivers 5 bytes and carries 65975 ns
            // over.
            rx_wire_ns_ = start + n * per;
        } else {
            rx_wire_ns_ = now;
        }
        // A copy, because the block may be popped before the device reads it.
        std::vector<uint8_t> chunk(head.data.begin() + long(head.pos),
                                   head.data.begin() + long(head.pos + n));
        head.pos += n;
        if (head.pos == head.data.size()) rx_.pop_front();
        device_.on_data(chunk);
        if (client_ < 0) return; // the device may have ended the session
    }
    // Reached only with rx_ empty. The notice counts as given even when the mask blocks it, so a
    // mask set later takes effect after the next data.
    if (!temt_reported_ && client_ >= 0) {
        temt_reported_ = true;
        uint8_t state = LINESTATE_THRE | LINESTATE_TEMT;
        if (linestate_mask_ & state) {
            // At most 0x60, so it can never be an IAC that needs doubling.
            uint8_t v = state & linestate_mask_;
            std::vector<uint8_t> frame = {IAC, SB, OPT_COM_PORT, CPO_NOTIFY_LINESTATE + CPO_SERVER_OFFSET, v,
                                          IAC, SE};
            write_raw(frame);
        }
    }
}

void Rfc2217Server::send(std::span<const uint8_t> bytes) {
    if (client_ < 0 || bytes.empty()) return;
    // After an idle spell the first byte starts now, but not before the previous one has finished.
    if (tx_.empty()) tx_wire_ns_ = std::max(tx_wire_ns_, now_ns());
    tx_.insert(tx_.end(), bytes.begin(), bytes.end());
}

void Rfc2217Server::drain_tx(uint64_t now) {
    if (tx_.empty()) return;
    size_t n = tx_.size();
    if (options_.pacing) {
        uint64_t per = byte_ns(baud_);
        if (now < tx_wire_ns_ + per) return;
        n = std::min<uint64_t>(n, (now - tx_wire_ns_) / per);
        // Keeps the fraction of a byte time, as deliver() does.
        tx_wire_ns_ += n * per;
    }
    for (size_t i = 0; i < n; i++) {
        out_.push_back(tx_.front());
        // Doubled after pacing, so the escape costs no line time.
        if (tx_.front() == IAC) out_.push_back(IAC);
        tx_.pop_front();
    }
}

// Takes bytes already framed and escaped. Frames go in whole, and drain_tx() adds both halves of a
// doubled IAC together, so neither splits the other.
void Rfc2217Server::write_raw(std::span<const uint8_t> bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
}

void Rfc2217Server::flush_out() {
    while (client_ >= 0 && !out_.empty()) {
        ssize_t n = write(client_, out_.data(), out_.size());
        if (n > 0) {
            out_.erase(out_.begin(), out_.begin() + n);
            continue;
        }
        // What is left stays in out_, and run() then polls for POLLOUT.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        drop_client();
    }
}

} // namespace vx::bridge
