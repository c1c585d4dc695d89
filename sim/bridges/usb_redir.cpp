// usbredir towards qemu: one bridge thread owns the socket and the parser;
// transfers go to the root port with the board lock held, and their
// completions come back to the thread through a queue and an eventfd.
#include "usb_redir.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <usbredirfilter.h>
#include <usbredirparser.h>
}

#include "sim/board.h"
#include "usb_host.h"

namespace vx::bridge {
namespace {

using vx::sim::board_lock;
using vx::sim::usb::host;
using vx::sim::usb::Urb;
using vx::sim::usb::UrbPtr;
using vx::sim::usb::Xfer;

constexpr uint8_t kAddress = 1; // where the device lives on this port

// Maps a URB's negative errno-style status to the protocol's status byte. Zero is success, a
// stalled endpoint arrives as -EPIPE and becomes usb_redir_stall, and a code without a case of its
// own is reported as an I/O error.
uint8_t redir_status(int status) {
    switch (status) {
    case 0:
        return usb_redir_success;
    case -EPIPE:
        return usb_redir_stall;
    case -ETIMEDOUT:
        return usb_redir_timeout;
    case -ECONNRESET:
        return usb_redir_cancelled;
    case -EOVERFLOW:
        return usb_redir_babble;
    default:
        return usb_redir_ioerror;
    }
}

// Folds an endpoint address into the 32-entry layout of the protocol's endpoint tables: OUT
// endpoints at 0 to 15, IN endpoints at 16 to 31. For 0x81, 0x80 >> 3 gives 16 and the low nibble
// 1, so the index is 17; 0x02 stays 2. maxp_ and interval_ use the same index.
unsigned ep_index(uint8_t ep) {
    return ((ep & 0x80) >> 3) | (ep & 0x0F);
}

// Serves one usbredir peer at a time. Once start() has launched the loop, the parser, the device
// state and the pending table belong to the bridge thread and have no lock; code on other threads
// hands its work over through post(). Calls into host() need the board lock, which is a plain
// mutex, so it must be released before calling submit() or sim_outside_activity().
class Redir {
  public:
    // Sets up the listening socket, then the wake descriptor, then the device callbacks, then the
    // thread. The failing returns all come before the callback and the thread capture this, so the
    // caller can delete the object after a false result. A slash selects a Unix socket path;
    // otherwise the text is a TCP port.
    bool start(const std::string &where) {
        if (where.find('/') != std::string::npos) {
            listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un sa{};
            sa.sun_family = AF_UNIX;
            // The path needs room for its terminating NUL, which the copy below includes, so a
            // length equal to the size of sun_path is already too long.
            if (where.size() >= sizeof sa.sun_path) return false;
            memcpy(sa.sun_path, where.c_str(), where.size() + 1);
            // Binding to a path that exists fails, so a socket file left by an earlier run has to
            // go first.
            unlink(where.c_str());
            if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
                return false;
        } else {
            listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int one = 1;
            // Lets a restarted simulator bind the port while connections of the previous run are
            // still in TIME_WAIT.
            setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(atoi(where.c_str())));
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
                return false;
        }
        if (listen(listen_fd_, 1) != 0) return false;
        // Must exist before the connect callback is registered, since post() writes to it.
        // Non-blocking, so neither a poster nor the loop can hang on it.
        wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        address_ = where;
        fprintf(stderr, "vexora-sim: usbredir on %s%s\n",
                where.find('/') == std::string::npos ? "127.0.0.1:" : "", where.c_str());
        {
            std::lock_guard<std::mutex> g(board_lock());
            // The callback does no device work itself, it only queues device_changed for the
            // bridge thread. It is registered before the port gets power, so a connection reported
            // on power-up is not missed; what is queued before the thread starts waits for its
            // first pass.
            host().on_connect([this](bool c) { post([this, c] { device_changed(c); }); });
            host().power(true);
        }
        std::thread([this] { loop(); }).detach();
        return true;
    }
    const std::string &address() const { return address_; }

  private:
    // ------------------------------------------------------- plumbing
    void post(std::function<void()> fn) {
        {
            std::lock_guard<std::mutex> g(qmu_);
            queue_.push_back(std::move(fn));
        }
        uint64_t one = 1;
        ssize_t r = write(wake_fd_, &one, sizeof one);
        (void)r;
    }

    // One pass waits for a wake-up or socket activity, runs the queued functions, serves the
    // socket and finally writes out what these steps produced. With a peer connected the second
    // slot watches that connection instead of the listener, so a further client stays in the
    // backlog until the current one leaves.
    void loop() {
        for (;;) {
            pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {conn_fd_ >= 0 ? conn_fd_ : listen_fd_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[0].revents & POLLIN) {
                uint64_t n;
                // Reading resets the eventfd counter, so several posts can collapse into one
                // wake-up and the whole queue has to be drained below. The read comes before the
                // swap: a post in between causes at most one pass with an empty queue, while the
                // reverse order could swallow its wake-up.
                ssize_t r = read(wake_fd_, &n, sizeof n);
                (void)r;
                std::deque<std::function<void()>> q;
                {
                    std::lock_guard<std::mutex> g(qmu_);
                    // The batch is taken out so that its functions run without qmu_. They may take
                    // the board lock or lead to another post(), which would deadlock if qmu_ were
                    // still held. Functions added meanwhile wait for the next pass.
                    q.swap(queue_);
                }
                for (auto &fn : q)
                    fn();
            }
            if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                if (conn_fd_ < 0) {
                    accept_peer();
                } else if (usbredirparser_do_read(parser_) == usbredirparser_read_io_error || eof_) {
                    close_peer();
                }
            }
            flush();
        }
    }

    // The usbredirparser_send_* calls only queue packets inside the parser; this is where they
    // reach the socket. Running it at the end of each pass covers replies from queued completions
    // as well as from packets just read. Closing the peer clears parser_, hence the immediate
    // return.
    void flush() {
        while (parser_ && usbredirparser_has_data_to_write(parser_))
            if (usbredirparser_do_write(parser_) != 0) {
                close_peer();
                return;
            }
    }

    void accept_peer() {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        // The parser keeps reading until the read callback has no more data, so a blocking recv
        // would stall the bridge thread and the completions queued for it.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        conn_fd_ = fd;
        eof_ = false;
        hello_ = false;
        attached_ = false;
        // Initialising the parser queues our hello, which the flush at the end of this pass sends.
        // The device is announced later, once the peer's hello has arrived and the descriptors are
        // known.
        parser_ = make_parser();
        sim_realtime_hold(+1); // the guest answers in host time
    }

    // Ends the session in an order that matters: stop polls and cancel transfers, then drop the
    // parser and the socket, then advance peer_gen_. Completions of the cancelled transfers run
    // later from the queue, see the old generation and return before touching parser_, which is
    // null by then. The early return keeps the realtime hold balanced with accept_peer.
    void close_peer() {
        if (conn_fd_ < 0) return;
        stop_all_polls();
        {
            std::lock_guard<std::mutex> g(board_lock());
            // Cancelling cannot disturb this iteration, even if a completion fires at once:
            // completions are posted, and pending_ is changed on this thread later.
            for (auto &p : pending_)
                host().cancel(p.second);
        }
        pending_.clear();
        usbredirparser_destroy(parser_);
        parser_ = nullptr;
        close(conn_fd_);
        conn_fd_ = -1;
        attached_ = hello_ = false;
        ++peer_gen_;
        sim_realtime_hold(-1);
    }

    // A transfer for the root port; then runs on this thread when it ends.
    // Completions from a device or peer that has gone since are dropped.
    uint64_t submit(UrbPtr u, std::function<void(Urb &)> then, uint64_t redir_id = 0, bool track = false) {
        // Both generations are captured at submission, because by the time the completion is
        // handled here the device may have been replugged or the peer replaced.
        uint64_t dgen = dev_gen_, pgen = peer_gen_;
        // The callback holds a reference to its own URB, which keeps the URB alive until it ends.
        // The posted function has its own copies of everything, so clearing done there breaks the
        // cycle without destroying anything still in use.
        u->done = [this, u, then = std::move(then), dgen, pgen, redir_id, track](Urb &) {
            post([this, u, then, dgen, pgen, redir_id, track] {
                u->done = nullptr;
                if (track) pending_.erase(redir_id);
                if (dgen != dev_gen_ || pgen != peer_gen_) return;
                then(*u);
            });
        };
        uint64_t id;
        {
            std::lock_guard<std::mutex> g(board_lock());
            id = host().submit(u);
        }
        // Recording the id after submission is early enough: the function that erases it runs from
        // the queue on this same thread, so it cannot get ahead of this line even if the transfer
        // ends inside submit().
        if (track) pending_[redir_id] = id;
        sim_outside_activity(); // takes the lock itself
        return id;
    }

    // Builds a control transfer with the packet size currently known for endpoint 0 and a limit of
    // five seconds of board time, used by the bridge's own requests. on_control removes the limit
    // for the guest's.
    UrbPtr control_urb(uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint16_t length) {
        auto u = vx::sim::usb::control_urb(type, req, value, index, length, maxp0_);
        u->timeout = 5 * vx::sim::kTicksPerSecond;
        return u;
    }

    // ----------------------------------------------------- the device
    void device_changed(bool connected) {
        ++dev_gen_;
        stop_all_polls();
        enumerated_ = false;
        if (attached_ && parser_) usbredirparser_send_device_disconnect(parser_);
        attached_ = false;
        if (connected) {
            tries_ = 0;
            enumerate();
        }
    }

    // What the machine the device is plugged into does before handing it on.
    void enumerate() {
        uint64_t g = ++dev_gen_;
        // Eight bytes is the smallest packet size endpoint 0 can have, so the first read works
        // with any full-speed device. That read stops at 8 bytes because the last of them, offset
        // 7, is the real packet size.
        maxp0_ = 8;
        std::unique_lock<std::mutex> lk(board_lock());
        host().reset([this, g] {
            post([this, g] {
                if (g != dev_gen_) return;
                submit(control_urb(0x80, 6, 0x0100, 0, 8), [this](Urb &r) {
                    if (r.status || r.actual < 8) return enum_failed("device descriptor", r.status);
                    maxp0_ = r.data[7];
                    // Full speed allows 8, 16, 32 or 64 here; anything else falls back to 8 rather
                    // than sizing later transfers by a bad value.
                    if (maxp0_ != 8 && maxp0_ != 16 && maxp0_ != 32 && maxp0_ != 64) maxp0_ = 8;
                    submit(control_urb(0x00, 5, kAddress, 0, 0), [this](Urb &r2) {
                        if (r2.status) return enum_failed("SET_ADDRESS", r2.status);
                        // The device has its 2 ms SET_ADDRESS recovery interval
                        // (USB 2.0 9.2.6.3) before it must answer at the new address.
                        std::lock_guard<std::mutex> g(board_lock());
                        vx::sim::schedule(vx::sim::now() + 2 * vx::sim::kTicksPerMs,
                                          [this] { post([this] { read_descriptors(); }); });
                    });
                });
            });
        });
        // Released by hand because sim_outside_activity takes the board lock itself.
        lk.unlock();
        sim_outside_activity();
    }

    // Fetches the full device descriptor and then the configuration descriptor in two steps: its
    // 9-byte header gives the total length, and the second read asks for that much. Only the
    // configuration at index 0 is read.
    void read_descriptors() {
        submit(control_urb(0x80, 6, 0x0100, 0, 18), [this](Urb &r) {
            if (r.status || r.actual < 18) return enum_failed("device descriptor", r.status);
            dev_desc_ = r.data;
            submit(control_urb(0x80, 6, 0x0200, 0, 9), [this](Urb &r2) {
                if (r2.status || r2.actual < 9) return enum_failed("configuration descriptor", r2.status);
                // wTotalLength is little-endian: bytes 0x29 0x00 give 41, which covers the
                // configuration with its interfaces and endpoints.
                uint16_t total = static_cast<uint16_t>(r2.data[2] | r2.data[3] << 8);
                submit(control_urb(0x80, 6, 0x0200, 0, total), [this](Urb &r3) {
                    if (r3.status) return enum_failed("configuration descriptor", r3.status);
                    config_desc_ = r3.data;
                    config_ = 0;
                    for (auto &a : alt_)
                        a = 0;
                    enumerated_ = true;
                    // Device and peer can become ready in either order. If the peer's hello came
                    // first the device is announced here, otherwise the hello callback does it.
                    if (hello_) send_device();
                });
            });
        });
    }

    void enum_failed(const char *what, int status) {
        fprintf(stderr, "vexora-sim: usbredir: reading the %s failed (%d)\n", what, status);
        // tries_ is reset on connection, not on a retry, so a device gets three attempts in total:
        // failures one and two start over, the third gives up until it is plugged in again.
        if (++tries_ < 3) enumerate();
    }

    // Announces the device, or does nothing until there is both a peer and a complete set of
    // descriptors. Interface and endpoint information goes first, because the protocol wants it to
    // precede device_connect. The IDs are little-endian byte pairs from the device descriptor.
    void send_device() {
        if (!parser_ || !enumerated_) return;
        send_info();
        usb_redir_device_connect_header h{};
        h.speed = usb_redir_speed_full;
        h.device_class = dev_desc_[4];
        h.device_subclass = dev_desc_[5];
        h.device_protocol = dev_desc_[6];
        h.vendor_id = static_cast<uint16_t>(dev_desc_[8] | dev_desc_[9] << 8);
        h.product_id = static_cast<uint16_t>(dev_desc_[10] | dev_desc_[11] << 8);
        h.device_version_bcd = static_cast<uint16_t>(dev_desc_[12] | dev_desc_[13] << 8);
        usbredirparser_send_device_connect(parser_, &h);
        attached_ = true;
    }

    // Interfaces and endpoints of the configuration in force (none while
    // unconfigured), at each interface's current alternate setting.
    void send_info() {
        usb_redir_interface_info_header ii{};
        usb_redir_ep_info_header ei{};
        memset(ei.type, usb_redir_type_invalid, sizeof ei.type);
        ei.type[0] = ei.type[16] = usb_redir_type_control;
        ei.max_packet_size[0] = ei.max_packet_size[16] = maxp0_;
        for (auto &m : maxp_)
            m = 0;
        // Byte 5 is the value SET_CONFIGURATION uses to select this configuration. If another
        // value is in force, the stored descriptor does not describe the active endpoints and is
        // ignored.
        bool ours = config_ && config_desc_.size() >= 9 && config_desc_[5] == config_;
        int iface = -1;
        bool current = false;
        for (size_t i = 0; ours && i + 2 <= config_desc_.size();) {
            uint8_t len = config_desc_[i], type = config_desc_[i + 1];
            // A length below 2 would leave the walk stuck or misaligned, and one past the end
            // would read outside the buffer; both end the walk with what was found so far.
            if (len < 2 || i + len > config_desc_.size()) break;
            const uint8_t *d = &config_desc_[i];
            if (type == 4 && len >= 9) {
                iface = d[2];
                // Endpoint descriptors follow their interface descriptor, so this flag decides
                // whether the ones that come next count. With alternate setting 1 selected, the
                // endpoints listed under setting 0 are skipped. The mask keeps the index inside
                // the 32 entries of alt_.
                current = d[3] == alt_[iface & 31];
                if (current && ii.interface_count < 32) {
                    unsigned k = ii.interface_count++;
                    ii.interface[k] = d[2];
                    ii.interface_class[k] = d[5];
                    ii.interface_subclass[k] = d[6];
                    ii.interface_protocol[k] = d[7];
                }
            } else if (type == 5 && len >= 7 && current) {
                unsigned k = ep_index(d[2]);
                ei.type[k] = d[3] & 3;
                ei.interval[k] = d[6];
                ei.interface[k] = static_cast<uint8_t>(iface);
                // The low 11 bits hold the packet size, so 0x40 0x00 gives 64; the bits above
                // carry other information and are masked off.
                ei.max_packet_size[k] = static_cast<uint16_t>((d[4] | d[5] << 8) & 0x7FF);
                maxp_[k] = ei.max_packet_size[k];
                interval_[k] = d[6];
            }
            i += len;
        }
        usbredirparser_send_interface_info(parser_, &ii);
        usbredirparser_send_ep_info(parser_, &ei);
    }

    // ------------------------------------------------- interrupt polls
    void start_poll(uint8_t ep) {
        unsigned k = ep & 0x0F;
        if (polls_[k].on) return;
        polls_[k].on = true;
        poll_once(ep);
    }
    // Submits one interrupt IN transfer and, when it succeeds, forwards the data and submits the
    // next. An error is forwarded too but ends the polling, and the peer has to start it again.
    // Endpoints without a known packet size or interval use 64 and 1.
    void poll_once(uint8_t ep) {
        unsigned k = ep & 0x0F;
        auto u = std::make_shared<Urb>();
        u->type = Xfer::Interrupt;
        u->endpoint = ep;
        u->max_packet = maxp_[ep_index(ep)] ? maxp_[ep_index(ep)] : 64;
        u->length = u->max_packet;
        u->interval = interval_[ep_index(ep)] ? interval_[ep_index(ep)] : 1;
        // Ties the completion to this submission. If the poll is stopped and restarted before an
        // old completion is handled, on is true again, but the generation has moved on and the old
        // result is dropped.
        uint64_t gen = ++polls_[k].gen;
        polls_[k].urb = submit(u, [this, ep, k, gen](Urb &r) {
            if (!polls_[k].on || polls_[k].gen != gen) return;
            usb_redir_interrupt_packet_header h{};
            h.endpoint = ep;
            h.status = redir_status(r.status);
            h.length = static_cast<uint16_t>(r.actual);
            // These packets answer no request from the peer, so their ids come from the bridge's
            // own counter.
            usbredirparser_send_interrupt_packet(parser_, ++intr_id_, &h, r.data.data(),
                                                 static_cast<int>(r.data.size()));
            if (r.status == 0)
                poll_once(ep);
            else
                polls_[k].on = false;
        });
    }
    void stop_poll(uint8_t ep) {
        unsigned k = ep & 0x0F;
        if (!polls_[k].on) return;
        polls_[k].on = false;
        // Invalidated before the cancel, so the cancelled transfer's completion is neither sent to
        // the peer nor allowed to restart the poll.
        ++polls_[k].gen;
        std::lock_guard<std::mutex> g(board_lock());
        host().cancel(polls_[k].urb);
    }
    void stop_all_polls() {
        for (unsigned k = 0; k < 16; k++)
            stop_poll(static_cast<uint8_t>(0x80 | k));
    }

    // --------------------------------------------------- from the peer
    usbredirparser *make_parser() {
        usbredirparser *p = usbredirparser_create();
        p->priv = this;
        p->log_func = [](void *, int level, const char *msg) {
            if (level <= usbredirparser_error) fprintf(stderr, "vexora-sim: usbredir: %s\n", msg);
        };
        // Returns 0 for "nothing more for now" and -1 for a closed or broken connection. recv
        // returning 0 means the peer closed, which is why it falls through to the error path.
        p->read_func = [](void *priv, uint8_t *data, int count) -> int {
            auto *self = static_cast<Redir *>(priv);
            ssize_t n = recv(self->conn_fd_, data, static_cast<size_t>(count), 0);
            if (n > 0) return static_cast<int>(n);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
            self->eof_ = true;
            return -1;
        };
        // Sends the complete buffer or reports an error. On a full socket it waits for room in
        // steps of up to a second, holding up the bridge thread meanwhile. MSG_NOSIGNAL turns a
        // vanished peer into an error return instead of a SIGPIPE that would end the process.
        p->write_func = [](void *priv, uint8_t *data, int count) -> int {
            auto *self = static_cast<Redir *>(priv);
            int done = 0;
            while (done < count) {
                ssize_t n =
                    send(self->conn_fd_, data + done, static_cast<size_t>(count - done), MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && errno == EAGAIN) {
                    pollfd f{self->conn_fd_, POLLOUT, 0};
                    poll(&f, 1, 1000);
                    continue;
                }
                if (n <= 0) return -1;
                done += static_cast<int>(n);
            }
            return count;
        };
        p->hello_func = [](void *priv, usb_redir_hello_header *) {
            auto *self = static_cast<Redir *>(priv);
            self->hello_ = true;
            self->send_device();
        };
        p->reset_func = [](void *priv) { static_cast<Redir *>(priv)->on_reset(); };
        p->set_configuration_func = [](void *priv, uint64_t id, usb_redir_set_configuration_header *h) {
            static_cast<Redir *>(priv)->on_set_configuration(id, h->configuration);
        };
        // Answered from the recorded state without asking the device; alternate settings are
        // handled the same way.
        p->get_configuration_func = [](void *priv, uint64_t id) {
            auto *self = static_cast<Redir *>(priv);
            usb_redir_configuration_status_header s{usb_redir_success, self->config_};
            usbredirparser_send_configuration_status(self->parser_, id, &s);
        };
        p->set_alt_setting_func = [](void *priv, uint64_t id, usb_redir_set_alt_setting_header *h) {
            static_cast<Redir *>(priv)->on_set_alt(id, h->interface, h->alt);
        };
        p->get_alt_setting_func = [](void *priv, uint64_t id, usb_redir_get_alt_setting_header *h) {
            auto *self = static_cast<Redir *>(priv);
            usb_redir_alt_setting_status_header s{usb_redir_success, h->interface,
                                                  self->alt_[h->interface & 31]};
            usbredirparser_send_alt_setting_status(self->parser_, id, &s);
        };
        // Isochronous streams are refused. Stopping one succeeds, as none can be running; bulk
        // streams and buffered bulk receiving follow the same pattern.
        p->start_iso_stream_func = [](void *priv, uint64_t id, usb_redir_start_iso_stream_header *h) {
            usb_redir_iso_stream_status_header s{usb_redir_inval, h->endpoint};
            usbredirparser_send_iso_stream_status(static_cast<Redir *>(priv)->parser_, id, &s);
        };
        p->stop_iso_stream_func = [](void *priv, uint64_t id, usb_redir_stop_iso_stream_header *h) {
            usb_redir_iso_stream_status_header s{usb_redir_success, h->endpoint};
            usbredirparser_send_iso_stream_status(static_cast<Redir *>(priv)->parser_, id, &s);
        };
        p->start_interrupt_receiving_func = [](void *priv, uint64_t id,
                                               usb_redir_start_interrupt_receiving_header *h) {
            auto *self = static_cast<Redir *>(priv);
            // The success status is queued ahead of the first data packet even if the transfer
            // ends at once, because its completion has to wait for a later pass of the loop.
            self->start_poll(h->endpoint);
            usb_redir_interrupt_receiving_status_header s{usb_redir_success, h->endpoint};
            usbredirparser_send_interrupt_receiving_status(self->parser_, id, &s);
        };
        p->stop_interrupt_receiving_func = [](void *priv, uint64_t id,
                                              usb_redir_stop_interrupt_receiving_header *h) {
            auto *self = static_cast<Redir *>(priv);
            self->stop_poll(h->endpoint);
            usb_redir_interrupt_receiving_status_header s{usb_redir_success, h->endpoint};
            usbredirparser_send_interrupt_receiving_status(self->parser_, id, &s);
        };
        p->alloc_bulk_streams_func = [](void *priv, uint64_t id, usb_redir_alloc_bulk_streams_header *h) {
            usb_redir_bulk_streams_status_header s{h->endpoints, 0, usb_redir_inval};
            usbredirparser_send_bulk_streams_status(static_cast<Redir *>(priv)->parser_, id, &s);
        };
        p->free_bulk_streams_func = [](void *priv, uint64_t id, usb_redir_free_bulk_streams_header *h) {
            usb_redir_bulk_streams_status_header s{h->endpoints, 0, usb_redir_success};
            usbredirparser_send_bulk_streams_status(static_cast<Redir *>(priv)->parser_, id, &s);
        };
        p->start_bulk_receiving_func = [](void *priv, uint64_t id, usb_redir_start_bulk_receiving_header *h) {
            usb_redir_bulk_receiving_status_header s{h->stream_id, h->endpoint, usb_redir_inval};
            usbredirparser_send_bulk_receiving_status(static_cast<Redir *>(priv)->parser_, id, &s);
        };
        p->stop_bulk_receiving_func = [](void *priv, uint64_t id, usb_redir_stop_bulk_receiving_header *h) {
            usb_redir_bulk_receiving_status_header s{h->stream_id, h->endpoint, usb_redir_success};
            usbredirparser_send_bulk_receiving_status(static_cast<Redir *>(priv)->parser_, id, &s);
        };
        p->cancel_data_packet_func = [](void *priv, uint64_t id) {
            auto *self = static_cast<Redir *>(priv);
            auto it = self->pending_.find(id);
            // An unknown id means the transfer has already ended and its reply was handled, so
            // there is nothing to cancel. A known entry stays in the table here; the transfer's
            // completion removes it.
            if (it == self->pending_.end()) return;
            {
                std::lock_guard<std::mutex> g(board_lock());
                host().cancel(it->second);
            }
            sim_outside_activity();
        };
        p->control_packet_func = [](void *priv, uint64_t id, usb_redir_control_packet_header *h,
                                    uint8_t *data,
                                    int len) { static_cast<Redir *>(priv)->on_control(id, *h, data, len); };
        p->bulk_packet_func = [](void *priv, uint64_t id, usb_redir_bulk_packet_header *h, uint8_t *data,
                                 int len) { static_cast<Redir *>(priv)->on_bulk(id, *h, data, len); };
        // The parser hands ownership of packet data to the callback, so even ignored packets must
        // be freed.
        p->iso_packet_func = [](void *priv, uint64_t, usb_redir_iso_packet_header *, uint8_t *data, int) {
            usbredirparser_free_packet_data(static_cast<Redir *>(priv)->parser_, data);
        };
        p->interrupt_packet_func = [](void *priv, uint64_t id, usb_redir_interrupt_packet_header *h,
                                      uint8_t *data, int len) {
            static_cast<Redir *>(priv)->on_interrupt_out(id, *h, data, len);
        };
        p->buffered_bulk_packet_func = [](void *priv, uint64_t, usb_redir_buffered_bulk_packet_header *,
                                          uint8_t *data, int) {
            usbredirparser_free_packet_data(static_cast<Redir *>(priv)->parser_, data);
        };
        // These packets report on a device to the side that uses it. This side provides the
        // device, so there is nothing to act on.
        p->device_connect_func = [](void *, usb_redir_device_connect_header *) {};
        p->device_disconnect_func = [](void *) {};
        p->interface_info_func = [](void *, usb_redir_interface_info_header *) {};
        p->ep_info_func = [](void *, usb_redir_ep_info_header *) {};
        p->configuration_status_func = [](void *, uint64_t, usb_redir_configuration_status_header *) {};
        p->alt_setting_status_func = [](void *, uint64_t, usb_redir_alt_setting_status_header *) {};
        p->iso_stream_status_func = [](void *, uint64_t, usb_redir_iso_stream_status_header *) {};
        p->interrupt_receiving_status_func = [](void *, uint64_t,
                                                usb_redir_interrupt_receiving_status_header *) {};
        p->bulk_streams_status_func = [](void *, uint64_t, usb_redir_bulk_streams_status_header *) {};
        p->bulk_receiving_status_func = [](void *, uint64_t, usb_redir_bulk_receiving_status_header *) {};
        p->filter_reject_func = [](void *) {};
        p->filter_filter_func = [](void *, usbredirfilter_rule *rules, int) { usbredirfilter_free(rules); };
        p->device_disconnect_ack_func = [](void *) {};

        uint32_t caps[USB_REDIR_CAPS_SIZE] = {0};
        usbredirparser_caps_set_cap(caps, usb_redir_cap_connect_device_version);
        usbredirparser_caps_set_cap(caps, usb_redir_cap_ep_info_max_packet_size);
        usbredirparser_caps_set_cap(caps, usb_redir_cap_64bits_ids);
        // Allows bulk lengths beyond 16 bits, which on_bulk splits across length and length_high.
        // Such a capability takes effect when the peer announces it as well.
        usbredirparser_caps_set_cap(caps, usb_redir_cap_32bits_bulk_length);
        usbredirparser_init(p, "vexora-sim", caps, USB_REDIR_CAPS_SIZE, usbredirparser_fl_usb_host);
        return p;
    }

    // Resets the device for the guest without a new announcement. dev_gen_ is left as it is, so
    // the device still counts as the same one, and a replug during the reset makes the posted step
    // return.
    void on_reset() {
        if (!enumerated_) return;
        stop_all_polls();
        uint64_t g = dev_gen_;
        std::unique_lock<std::mutex> lk(board_lock());
        host().reset([this, g] {
            post([this, g] {
                if (g != dev_gen_) return;
                config_ = 0;
                for (auto &a : alt_)
                    a = 0;
                // A reset puts the device back at address 0 and unconfigured. It gets its address
                // again here, because the guest's own addressing does not reach the device through
                // this protocol.
                submit(control_urb(0x00, 5, kAddress, 0, 0), [](Urb &) {});
            });
        });
        lk.unlock();
        sim_outside_activity();
    }

    // Polls stop first, since the endpoints they use may not exist in the new configuration. On
    // success the alternate settings return to 0 and the new tables are queued before the status.
    // On failure config_ is untouched, so the reply names the configuration still in force.
    void on_set_configuration(uint64_t id, uint8_t value) {
        stop_all_polls();
        submit(control_urb(0x00, 9, value, 0, 0), [this, id, value](Urb &r) {
            if (r.status == 0) {
                config_ = value;
                for (auto &a : alt_)
                    a = 0;
                send_info();
            }
            usb_redir_configuration_status_header s{redir_status(r.status), config_};
            usbredirparser_send_configuration_status(parser_, id, &s);
        });
    }

    // Same sequence as on_set_configuration for one interface: the setting is recorded and the
    // tables sent again only if the device accepted it, and the reply carries the setting then in
    // force.
    void on_set_alt(uint64_t id, uint8_t iface, uint8_t alt) {
        stop_all_polls();
        submit(control_urb(0x01, 11, alt, iface, 0), [this, id, iface, alt](Urb &r) {
            if (r.status == 0) {
                alt_[iface & 31] = alt;
                send_info();
            }
            usb_redir_alt_setting_status_header s{redir_status(r.status), iface, alt_[iface & 31]};
            usbredirparser_send_alt_setting_status(parser_, id, &s);
        });
    }

    // Forwards a control transfer of the guest and answers under the same id. The header is taken
    // by value because it outlives the callback: the completion fills in status and actual length
    // and sends it back. The payload is copied into the URB, so the packet data can be freed
    // before submission.
    void on_control(uint64_t id, usb_redir_control_packet_header h, uint8_t *data, int len) {
        auto u = control_urb(h.requesttype, h.request, h.value, h.index, h.length);
        u->timeout = 0; // the guest cancels what it gives up on
        if (!(h.requesttype & 0x80) && data) u->data.assign(data, data + len);
        usbredirparser_free_packet_data(parser_, data);
        // Without an enumerated device the request fails immediately, so the guest is not left
        // waiting for an answer.
        if (!enumerated_) {
            h.status = usb_redir_ioerror;
            h.length = 0;
            usbredirparser_send_control_packet(parser_, id, &h, nullptr, 0);
            return;
        }
        submit(
            u,
            [this, id, h](Urb &r) mutable {
                h.status = redir_status(r.status);
                h.length = static_cast<uint16_t>(r.actual);
                bool in = h.requesttype & 0x80;
                // Data goes back for IN requests only. An OUT reply carries the number of bytes
                // transferred in its header and no payload.
                usbredirparser_send_control_packet(parser_, id, &h, in ? r.data.data() : nullptr,
                                                   in ? static_cast<int>(r.data.size()) : 0);
            },
            id, true);
    }

    void on_bulk(uint64_t id, usb_redir_bulk_packet_header h, uint8_t *data, int len) {
        auto u = std::make_shared<Urb>();
        u->type = Xfer::Bulk;
        u->endpoint = h.endpoint;
        u->max_packet = maxp_[ep_index(h.endpoint)] ? maxp_[ep_index(h.endpoint)] : 64;
        bool in = h.endpoint & 0x80;
        if (in)
            u->length = h.length | static_cast<uint32_t>(h.length_high) << 16;
        else if (data)
            u->data.assign(data, data + len);
        usbredirparser_free_packet_data(parser_, data);
        submit(
            u,
            [this, id, h, in](Urb &r) mutable {
                h.status = redir_status(r.status);
                h.length = static_cast<uint16_t>(r.actual);
                h.length_high = static_cast<uint16_t>(r.actual >> 16);
                usbredirparser_send_bulk_packet(parser_, id, &h, in ? r.data.data() : nullptr,
                                                in ? static_cast<int>(r.data.size()) : 0);
            },
            id, true);
    }

    // Handles interrupt data sent to the device; the IN direction is served by the polls. The
    // reply has the status and the count but no data.
    void on_interrupt_out(uint64_t id, usb_redir_interrupt_packet_header h, uint8_t *data, int len) {
        auto u = std::make_shared<Urb>();
        u->type = Xfer::Interrupt;
        u->endpoint = h.endpoint;
        u->max_packet = maxp_[ep_index(h.endpoint)] ? maxp_[ep_index(h.endpoint)] : 64;
        if (data) u->data.assign(data, data + len);
        usbredirparser_free_packet_data(parser_, data);
        submit(
            u,
            [this, id, h](Urb &r) mutable {
                h.status = redir_status(r.status);
                h.length = static_cast<uint16_t>(r.actual);
                usbredirparser_send_interrupt_packet(parser_, id, &h, nullptr, 0);
            },
            id, true);
    }

    // State of one polled IN endpoint: whether polling is wanted, the generation of the latest
    // submission, and the URB id that stop_poll cancels.
    struct Poll {
        bool on = false;
        uint64_t gen = 0, urb = 0;
    };

    // A negative conn_fd_ means no peer; parser_ is set and cleared along with it.
    int listen_fd_ = -1, conn_fd_ = -1, wake_fd_ = -1;
    bool eof_ = false, hello_ = false, attached_ = false, enumerated_ = false;
    std::string address_;
    std::mutex qmu_;
    // Filled from any thread and emptied by the loop, under qmu_.
    std::deque<std::function<void()>> queue_;
    usbredirparser *parser_ = nullptr;
    uint64_t dev_gen_ = 0, peer_gen_ = 0, intr_id_ = 0;
    int tries_ = 0;
    uint8_t maxp0_ = 8, config_ = 0;
    uint8_t alt_[32] = {};
    uint16_t maxp_[32] = {};
    uint8_t interval_[32] = {};
    std::vector<uint8_t> dev_desc_, config_desc_;
    std::map<uint64_t, uint64_t> pending_; // usbredir id -> URB id
    Poll polls_[16];
};

Redir *g_redir = nullptr;

void start_bridge() {
    auto &o = vx::sim::board_config().options;
    auto it = o.find("usbredir");
    // Without the option there is no bridge. If one already exists it is kept, so running this
    // again does not start a second listener.
    if (it == o.end() || g_redir) return;
    auto *r = new Redir;
    if (!r->start(it->second)) {
        fprintf(stderr, "vexora-sim: cannot listen for usbredir on %s: %s\n", it->second.c_str(),
                strerror(errno));
        delete r;
        return;
    }
    // Set only after a successful start. From then on the object stays allocated, because the
    // detached thread and the connect callback keep using it.
    g_redir = r;
}
VX_SIM_INIT_HOOK("usbredir", start_bridge);

} // namespace

// Checks the option value by the same slash rule as Redir::start, without opening anything. A path
// must leave room for its NUL in sun_path. A port must be a whole number from 1 to 65535: "8080x"
// fails because parsing stops at the x, and an empty value fails too. value must not be null.
bool usbredir_option(const char *value) {
    std::string v = value;
    if (v.find('/') != std::string::npos) return v.size() < sizeof(sockaddr_un::sun_path);
    char *end = nullptr;
    long port = strtol(value, &end, 10);
    return *value && end && !*end && port > 0 && port < 65536;
}

// Returns the option text the bridge was started with, or an empty string while none is running.
std::string usbredir_address() {
    return g_redir ? g_redir->address() : std::string();
}

} // namespace vx::bridge
