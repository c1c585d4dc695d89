// The root port: URBs cut into transactions on the controller model, in
// board time, and the usbmon capture of every URB.
#include "usb_host.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <list>

#include "usb.h"

namespace vx::sim::usb {
namespace {

// An integer division, so the tick rate has to be a multiple of 12 MHz for bus times to come out
// exact.
constexpr Tick kTicksPerBit = kTicksPerSecond / 12'000'000; // full speed
constexpr Tick kResetTicks = 10 * kTicksPerMs;
constexpr Tick kResumeTicks = 20 * kTicksPerMs;
constexpr int kNaksBeforeNextFrame = 8;
constexpr int kTriesOnError = 3;
// 62 bit times, against 105 for a transaction with an empty data packet: a refused transaction is
// charged without its data part.
constexpr Tick kNakTicks = (35 + 8 + 19) * kTicksPerBit; // token, gap, handshake

// The usbmon binary header of link type 220 (Linux's mmapped form).
#pragma pack(push, 1)
struct MonHeader {
    // Written to the file byte for byte, so field order, packing and the size of 64 are the format
    // itself. A new field or a wider type makes the capture unreadable.
    uint64_t id;
    uint8_t type; // 'S' submit, 'C' complete
    uint8_t xfer_type;
    uint8_t epnum; // bit 7: IN
    uint8_t devnum;
    uint16_t busnum;
    char flag_setup; // 0: setup bytes valid
    char flag_data;  // 0: data follows
    int64_t ts_sec;
    int32_t ts_usec;
    int32_t status;
    uint32_t length;
    uint32_t len_cap;
    uint8_t setup[8];
    int32_t interval;
    int32_t start_frame;
    uint32_t xfer_flags;
    uint32_t ndesc;
};
#pragma pack(pop)
static_assert(sizeof(MonHeader) == 64);
constexpr uint32_t kUrbDirIn = 0x200;
constexpr uint32_t kUrbZeroPacket = 0x40;

// Owns the capture file. With no file open, record() does nothing, so callers need not ask whether
// a capture is running.
class Pcap {
  public:
    ~Pcap() { close(); }
    // Closes the running capture first, even when the new path then fails to open. An empty path
    // just closes and counts as success.
    bool open(const std::string &path) {
        close();
        if (path.empty()) return true;
        f_ = fopen(path.c_str(), "wb");
        if (!f_) return false;
        // The 24-byte pcap file header; its members leave no padding, so the struct can be written
        // whole.
        struct {
            uint32_t magic = 0xA1B2C3D4u;
            uint16_t major = 2, minor = 4;
            int32_t zone = 0;
            uint32_t sigfigs = 0, snaplen = 0x40000, linktype = 220;
        } head;
        fwrite(&head, sizeof head, 1, f_);
        fflush(f_);
        return true;
    }
    void close() {
        if (f_) fclose(f_);
        f_ = nullptr;
    }
    void record(const MonHeader &h, const uint8_t *data, uint32_t n) {
        if (!f_) return;
        // The pcap record header: seconds, microseconds, bytes stored, bytes on the wire. Both
        // lengths cover the 64-byte usbmon header too, so 18 data bytes give 82.
        uint32_t rec[4] = {static_cast<uint32_t>(h.ts_sec), static_cast<uint32_t>(h.ts_usec),
                           static_cast<uint32_t>(sizeof h + n), static_cast<uint32_t>(sizeof h + n)};
        fwrite(rec, sizeof rec, 1, f_);
        fwrite(&h, sizeof h, 1, f_);
        if (n) fwrite(data, 1, n, f_);
        // Flushed per record, so the file holds all URBs so far if the simulator dies or a viewer
        // reads along.
        fflush(f_);
    }

  private:
    FILE *f_ = nullptr;
};

// A control transfer takes its direction from bit 7 of the first SETUP byte, not from the endpoint
// field. With no SETUP bytes at all it counts as OUT.
bool is_in(const Urb &u) {
    if (u.type == Xfer::Control) return u.setup_len > 0 && (u.setup[0] & 0x80);
    return u.endpoint & 0x80;
}

// A scheduler driven by board events. submit() queues a transfer and kick() schedules step(),
// which ends expired transfers, picks one ready transfer, runs a single transaction on the
// controller model and charges its bus time before the next step. finish() is the one way out for
// a transfer during a run: it takes the entry off the list, follows requests that change address
// or toggles, writes the completion record and calls done.
class Port final : public HostPort, public Listener {
  public:
    // Drops leftover transfers without calling done or writing a completion record. The step event
    // is forgotten, not cancelled, which is right only because the queue was emptied. IDs keep
    // counting, and the callbacks and the capture stay.
    void init() {
        // A new boot: the event queue is empty and the model was reset.
        for (Active &a : active_)
            a.urb->status = -ENODEV;
        active_.clear();
        step_event_ = 0;
        busy_until_ = 0;
        address_ = 0;
        in_reset_ = suspended_ = false;
        clear_toggles();
        set_listener(this);
    }

    // ------------------------------------------------------------ port
    void power(bool on) override {
        vbus(on);
        if (!on) fail_all(-ENODEV);
    }
    void reset(std::function<void()> done) override {
        // Ended before in_reset_ is set, so the done callbacks run first. Transfers submitted
        // during the reset stay queued: step() serves nothing while in_reset_ is set.
        fail_all(-ECONNRESET);
        in_reset_ = true;
        suspended_ = false;
        bus_reset(true);
        schedule(now() + kResetTicks, [this, done = std::move(done)] {
            bus_reset(false);
            in_reset_ = false;
            // The device answers at address 0 with fresh toggles after a reset, so both must be in
            // place before kick() lets queued transfers run.
            address_ = 0;
            clear_toggles();
            frames(true);
            kick();
            if (done) done();
        });
    }
    void suspend() override {
        suspended_ = true;
        frames(false);
    }
    void resume(std::function<void()> done) override {
        host_resume();
        // suspended_ stays set for the 20 ms, which holds back transfers until frames run again.
        // step() arms no event while suspended, so the kick() is what restarts them.
        schedule(now() + kResumeTicks, [this, done = std::move(done)] {
            suspended_ = false;
            frames(true);
            kick();
            if (done) done();
        });
    }
    bool device_connected() override { return connected(); }

    // IDs start at 1 and rise, and new entries go to the end of the list. On a disconnected port,
    // done runs inside this call, before the caller has the ID.
    uint64_t submit(UrbPtr urb) override {
        uint64_t id = ++next_id_;
        Active a;
        a.urb = std::move(urb);
        a.id = id;
        // Kept for the capture records only; transactions use the current address_, so a queued
        // transfer follows a later address change.
        a.devnum = address_;
        Urb &u = *a.urb;
        u.status = -EINPROGRESS;
        u.actual = 0;
        if (is_in(u)) u.data.clear();
        a.in = is_in(u);
        a.ep = u.type == Xfer::Control ? 0 : (u.endpoint & 0x0F);
        if (u.type == Xfer::Control) {
            // wLength is little-endian in SETUP bytes 6 and 7: 0x12, 0x00 gives 18. A SETUP of
            // another length has no such field to rely on, so the URB's own sizes are used.
            a.wlength = u.setup_len == 8 ? static_cast<uint32_t>(u.setup[6] | u.setup[7] << 8)
                                         : (a.in ? u.length : static_cast<uint32_t>(u.data.size()));
        }
        if (u.timeout) a.deadline = now() + u.timeout;
        // Interrupt transfers are first polled at a frame start, others may go at once.
        a.next_try = u.type == Xfer::Interrupt ? frame_boundary(now()) : now();
        // Written before any path can finish the transfer, so the submit record precedes its
        // completion.
        write_submit(a);
        active_.push_back(std::move(a));
        if (!connected()) {
            finish(std::prev(active_.end()), -ENODEV);
            return id;
        }
        kick();
        return id;
    }
    bool cancel(uint64_t id) override {
        for (auto it = active_.begin(); it != active_.end(); ++it)
            if (it->id == id) {
                // finish() erases the entry, so the loop must be left right after it.
                finish(it, -ECONNRESET);
                return true;
            }
        return false;
    }
    uint8_t address() const override { return address_; }
    void set_address(uint8_t a) override { address_ = a & 0x7F; }
    void on_connect(std::function<void(bool)> fn) override { on_connect_ = std::move(fn); }
    void on_wakeup(std::function<void()> fn) override { on_wakeup_ = std::move(fn); }
    bool set_pcap(const std::string &path) override { return pcap_.open(path); }

    // ------------------------------------------------ from the device
    void connect_changed(bool c) override {
        // Transfers end before the callback hears of the disconnect, so it finds none of the old
        // ones pending.
        if (!c) fail_all(-ENODEV);
        if (on_connect_) on_connect_(c);
    }
    void remote_wakeup() override {
        if (on_wakeup_) on_wakeup_();
        if (suspended_) resume(nullptr);
    }

  private:
    enum class Stage : uint8_t { Setup, Data, Status };
    // A queued transfer and its progress. stage matters for control transfers only.
    struct Active {
        UrbPtr urb;
        uint64_t id = 0;
        uint8_t devnum = 0, ep = 0;
        bool in = false;
        Stage stage = Stage::Setup;
        uint32_t wlength = 0; // control data stage length
        uint32_t offset = 0;  // OUT bytes sent
        // The data stage of a control transfer starts with DATA1, so its toggle lives here per
        // transfer; bulk and interrupt toggles outlive transfers and sit in toggle_.
        bool ctl_data1 = true;
        int errors = 0, naks = 0;
        // Board times; a deadline of 0 means no timeout.
        Tick next_try = 0, deadline = 0;
    };
    using Iter = std::list<Active>::iterator;

    void clear_toggles() {
        for (auto &t : toggle_)
            t[0] = t[1] = false;
    }

    // Takes the front entry afresh each turn, because a done callback may change the list.
    void fail_all(int status) {
        while (!active_.empty())
            finish(active_.begin(), status);
    }

    // Schedules a step unless one is pending. Starting no earlier than busy_until_ keeps
    // transactions from overlapping on the bus.
    void kick() {
        if (step_event_) return;
        Tick at = std::max(now(), busy_until_);
        step_event_ = schedule(at, [this] {
            // Cleared before step() runs, or the kick() at its end would take this spent event for
            // a pending one.
            step_event_ = 0;
            step();
        });
    }

    void finish(Iter it, int status) {
        // Moved out and erased before done runs, so the callback can submit or cancel freely; the
        // local copy keeps the URB alive meanwhile. References into the list entry are dead after
        // this call.
        Active a = std::move(*it);
        active_.erase(it);
        Urb &u = *a.urb;
        u.status = status;
        // Address and toggles are updated before done, so a transfer submitted from the callback
        // already uses them.
        if (status == 0) snoop(a);
        write_complete(a);
        if (u.done) u.done(u);
    }

    // What a host's own stack does after its requests succeed.
    void snoop(const Active &a) {
        const Urb &u = *a.urb;
        if (u.type != Xfer::Control || u.setup_len != 8) return;
        uint8_t type = u.setup[0], req = u.setup[1];
        uint16_t value = static_cast<uint16_t>(u.setup[2] | u.setup[3] << 8);
        uint16_t index = static_cast<uint16_t>(u.setup[4] | u.setup[5] << 8);
        // SET_ADDRESS takes effect here, after the status stage, which still went to the old
        // address.
        if (type == 0x00 && req == 0x05) address_ = value & 0x7F;
        // SET_CONFIGURATION and SET_INTERFACE put the toggles of endpoints 1 to 15 back to DATA0,
        // both directions.
        if ((type == 0x00 && req == 0x09) || (type == 0x01 && req == 0x0B))
            for (unsigned e = 1; e < 16; e++)
                toggle_[e][0] = toggle_[e][1] = false;
        // CLEAR_FEATURE(ENDPOINT_HALT) resets one endpoint direction: index 0x81 clears
        // toggle_[1][1].
        if (type == 0x02 && req == 0x01 && value == 0) toggle_[index & 0x0F][(index & 0x80) ? 1 : 0] = false;
    }

    // Transfers on one endpoint and direction run strictly in submission order. Endpoint 0 is one
    // queue for both directions, since a control transfer uses both and its stages must not mix
    // with another's.
    bool head_of_endpoint(Iter it) {
        for (Iter j = active_.begin(); j != it; ++j)
            if (j->ep == it->ep && (it->ep == 0 || j->in == it->in)) return false;
        return true;
    }

    void step() {
        Tick t = now();
        if (!connected()) return fail_all(-ENODEV);
        for (Iter it = active_.begin(); it != active_.end();) {
            // Taken first, as finish() erases the entry.
            Iter next = std::next(it);
            if (it->deadline && it->deadline <= t) finish(it, -ETIMEDOUT);
            it = next;
        }
        // Leaves without arming an event; the end of the reset or resume kicks again.
        if (active_.empty() || in_reset_ || suspended_) return;
        // Round robin: the first ready transfer after the one served last.
        Iter pick = active_.end();
        Tick wake = UINT64_MAX;
        for (Iter it = active_.begin(); it != active_.end(); ++it) {
            // Deadlines count for transfers still waiting behind another, too, so they time out on
            // time.
            if (it->deadline) wake = std::min(wake, it->deadline);
            if (!head_of_endpoint(it)) continue;
            if (it->next_try > t) {
                wake = std::min(wake, it->next_try);
                continue;
            }
            // The list is in ID order, so this finds the first ready ID above last_served_, else
            // the lowest. With 3, 5 and 8 ready and 5 served last, 3 is taken, then replaced by 8;
            // after 8 it is 3 again.
            if (pick == active_.end() || (pick->id <= last_served_ && it->id > last_served_)) pick = it;
        }
        if (pick == active_.end()) {
            // Nothing is ready: sleep until the earliest retry or deadline.
            if (wake != UINT64_MAX)
                step_event_ = schedule(wake, [this] {
                    step_event_ = 0;
                    step();
                });
            return;
        }
        last_served_ = pick->id;
        // The model answers at once, so the bus time is charged afterwards by holding back the
        // next step. pick may be gone after this call.
        Tick cost = transaction(pick);
        busy_until_ = t + cost;
        if (!active_.empty()) kick();
    }

    // One transaction of a transfer; returns its bus time.
    Tick transaction(Iter it) {
        Active &a = *it;
        Urb &u = *a.urb;
        Handshake h;
        size_t bytes = 0;
        bool done = false;
        int fail = 0;
        std::vector<uint8_t> got;
        bool pid1 = false;

        if (u.type == Xfer::Control && a.stage == Stage::Setup) {
            bytes = u.setup_len;
            h = usb::setup(address_, u.setup.data(), u.setup_len);
            if (h == Handshake::Ack) {
                // Without a data stage the transfer goes straight to status.
                a.stage = a.wlength ? Stage::Data : Stage::Status;
                a.ctl_data1 = true;
            }
        } else if (u.type == Xfer::Control && a.stage == Stage::Status) {
            // The status stage runs against the data direction: an empty OUT after IN data, an IN
            // after OUT data or none.
            if (a.in && a.wlength) {
                h = usb::out(address_, 0, nullptr, 0, true);
            } else {
                h = usb::in(address_, 0, got, pid1);
                bytes = got.size();
            }
            if (h == Handshake::Ack) done = true;
        } else if (a.in) {
            // IN data: control data stage, bulk or interrupt.
            uint32_t want = u.type == Xfer::Control ? a.wlength : u.length;
            // A reference, so that flipping it updates the transfer's or the endpoint's stored
            // toggle.
            bool &tog = u.type == Xfer::Control ? a.ctl_data1 : toggle_[a.ep][1];
            h = usb::in(address_, a.ep, got, pid1);
            bytes = got.size();
            if (h == Handshake::Ack) {
                // More than the endpoint's packet size or more than was asked for ends the
                // transfer as babble; none of the packet is stored.
                if (got.size() > u.max_packet || u.data.size() + got.size() > want) {
                    fail = -EOVERFLOW;
                } else if (pid1 == tog) { // a repeat of a packet already taken is dropped
                    tog = !tog;
                    u.data.insert(u.data.end(), got.begin(), got.end());
                    u.actual = static_cast<uint32_t>(u.data.size());
                    // A short packet ends the data as much as a full buffer does. 18 bytes asked
                    // for at max_packet 8 arrive as 8, 8 and 2.
                    if (got.size() < u.max_packet || u.data.size() == want) {
                        if (u.type == Xfer::Control)
                            a.stage = Stage::Status;
                        else
                            done = true;
                    }
                }
            }
        } else {
            uint32_t total = u.type == Xfer::Control ? a.wlength : static_cast<uint32_t>(u.data.size());
            bool &tog = u.type == Xfer::Control ? a.ctl_data1 : toggle_[a.ep][0];
            // Zero once all is sent, which gives the closing empty packet; an empty bulk URB sends
            // one such packet as well.
            size_t n = std::min<size_t>(u.max_packet, total - a.offset);
            const uint8_t *p = u.data.data() + a.offset;
            bytes = n;
            h = usb::out(address_, a.ep, n ? p : nullptr, n, tog);
            if (h == Handshake::Ack) {
                tog = !tog;
                a.offset += static_cast<uint32_t>(n);
                u.actual = a.offset;
                // A last full packet is followed by a zero-length one if asked.
                bool last = a.offset >= total;
                // 128 bytes at max_packet 64 with zero_packet set: the second packet reaches the
                // total but is full, so a third goes out with n = 0, which ends the transfer.
                if (last && u.type != Xfer::Control && u.zero_packet && n && n == u.max_packet) last = false;
                if (last) {
                    if (u.type == Xfer::Control)
                        a.stage = Stage::Status;
                    else
                        done = true;
                }
            }
        }

        Tick cost = transaction_ticks(bytes);
        // The finish() calls below destroy the entry and may free the URB, so nothing after them
        // may use a or u.
        switch (h) {
        case Handshake::Ack:
            a.errors = a.naks = 0;
            if (fail) {
                finish(it, fail);
            } else if (done) {
                finish(it, 0);
            } else {
                // Interrupt IN waits out its polling interval between packets; the rest continue
                // as soon as the bus is free.
                a.next_try = u.type == Xfer::Interrupt && a.in ? interval_after(u) : now();
            }
            break;
        case Handshake::Nak:
            cost = kNakTicks;
            if (u.type == Xfer::Interrupt) {
                // A NAK on an interrupt endpoint just means no data yet, so it is not counted.
                a.next_try = interval_after(u);
            } else if (++a.naks >= kNaksBeforeNextFrame) {
                // Eight NAKs in a row put the transfer off to the next frame, leaving the bus to
                // others; the count then starts over.
                a.naks = 0;
                a.next_try = frame_boundary(now() + 1);
            } else {
                a.next_try = now() + cost;
            }
            break;
        case Handshake::Stall:
            finish(it, -EPIPE);
            break;
        case Handshake::None:
            // Three unanswered tries with no ACK between them end the transfer.
            if (++a.errors >= kTriesOnError)
                finish(it, -EPROTO);
            else
                a.next_try = now() + cost;
            break;
        }
        return cost;
    }

    // The next frame start plus interval - 1 frames: interval 10 waits for that start and 9 ms
    // more. The + 1 skips a frame starting right now, and an interval of 0 counts as 1.
    Tick interval_after(const Urb &u) {
        return frame_boundary(now() + 1) + Tick{std::max<uint8_t>(u.interval, 1) - 1u} * kTicksPerMs;
    }

    // ------------------------------------------------------- capture
    MonHeader header(const Active &a, uint8_t type) {
        const Urb &u = *a.urb;
        MonHeader h{};
        Tick t = now();
        h.id = a.id;
        h.type = type;
        h.xfer_type = static_cast<uint8_t>(u.type);
        h.epnum =
            static_cast<uint8_t>((u.type == Xfer::Control ? 0 : (u.endpoint & 0x0F)) | (a.in ? 0x80 : 0));
        h.devnum = a.devnum;
        h.busnum = 1;
        // Any non-zero character means no setup bytes; write_submit() sets 0 where there are some.
        h.flag_setup = '-';
        h.ts_sec = static_cast<int64_t>(t / kTicksPerSecond);
        // The ticks left over within the second, then cut to whole microseconds.
        h.ts_usec = static_cast<int32_t>(t % kTicksPerSecond / kTicksPerUs);
        h.interval = u.type == Xfer::Interrupt ? u.interval : 0;
        h.xfer_flags = (a.in ? kUrbDirIn : 0) | (u.zero_packet ? kUrbZeroPacket : 0);
        return h;
    }
    void write_submit(const Active &a) {
        const Urb &u = *a.urb;
        MonHeader h = header(a, 'S');
        h.status = -EINPROGRESS;
        const uint8_t *data = nullptr;
        uint32_t n = 0;
        if (u.type == Xfer::Control && u.setup_len == 8) {
            h.flag_setup = 0;
            memcpy(h.setup, u.setup.data(), 8);
            // length tells what was requested, n what is stored in the record; for IN they differ,
            // as no data exists yet.
            h.length = a.wlength;
            if (!a.in && a.wlength) {
                data = u.data.data();
                // Limited to the bytes the URB holds, as wLength may claim more.
                n = std::min<uint32_t>(a.wlength, static_cast<uint32_t>(u.data.size()));
            }
        } else if (u.type == Xfer::Control) {
            // A SETUP of the wrong length has no setup field: its bytes go as data.
            data = u.setup.data();
            n = u.setup_len;
            h.length = n;
        } else {
            h.length = a.in ? u.length : static_cast<uint32_t>(u.data.size());
            if (!a.in) {
                data = u.data.data();
                n = h.length;
            }
        }
        h.len_cap = n;
        // 0 says data follows; otherwise a character tells why there is none, '<' for an IN submit
        // and '=' for an empty OUT.
        h.flag_data = n ? 0 : (a.in ? '<' : '=');
        pcap_.record(h, data, n);
    }
    void write_complete(const Active &a) {
        const Urb &u = *a.urb;
        MonHeader h = header(a, 'C');
        h.status = u.status;
        h.length = u.actual;
        // Received bytes appear on completion only; OUT bytes were already in the submit record,
        // so here '>' stands in for them.
        uint32_t n = a.in ? static_cast<uint32_t>(u.data.size()) : 0;
        h.len_cap = n;
        h.flag_data = n ? 0 : (a.in ? '=' : '>');
        pcap_.record(h, u.data.data(), n);
    }

    // In submission order, which both the round robin and head_of_endpoint() rely on. A list keeps
    // iterators to other entries valid when one is erased.
    std::list<Active> active_;
    uint64_t next_id_ = 0, last_served_ = 0;
    EventId step_event_ = 0;
    Tick busy_until_ = 0;
    uint8_t address_ = 0;
    bool in_reset_ = false, suspended_ = false;
    // By endpoint number, then 0 for OUT and 1 for IN; true means DATA1 comes next.
    bool toggle_[16][2] = {};
    std::function<void(bool)> on_connect_;
    std::function<void()> on_wakeup_;
    Pcap pcap_;
};

// Built on first use and shared by host() and port_reset(), so it does not depend on the order of
// static initialisation.
Port &port() {
    static Port p;
    return p;
}

} // namespace

// From the controller's reset at board_init, before any bridge starts.
void port_reset() {
    // Comes first, so no transfer from the last boot reaches the new capture.
    port().init();
    auto &o = board_config().options;
    auto it = o.find("usb-pcap");
    // Opening truncates, so each boot with this option starts the file over. A failure is only
    // reported, and the run goes on without a capture.
    if (it != o.end() && !port().set_pcap(it->second))
        fprintf(stderr, "vexora-sim: cannot write the USB capture %s\n", it->second.c_str());
}

HostPort &host() {
    return port();
}

// 105 bit times plus 8 per byte: a full 64-byte packet takes 617, about 51 µs at 12 Mbit/s. Bit
// stuffing is not counted.
Tick transaction_ticks(size_t n) {
    // SYNC+PID+address+CRC5+EOP, gap, SYNC+PID+data+CRC16+EOP, gap, handshake.
    return (35 + 8 + 35 + 8 * n + 8 + 19) * kTicksPerBit;
}

} // namespace vx::sim::usb
