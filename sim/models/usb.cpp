// The full-speed USB controller in device mode, from the public programming
// model of this dual-role FIFO controller family:
// - one register window shows the endpoint INDEX selects; the same registers
//   of each endpoint also sit unindexed at 0x100 + 0x10 * n;
// - endpoint 0 runs control transfers through CSR0: RXPKTRDY/SERVICEDRXPKTRDY
//   for SETUP and OUT data, TXPKTRDY for IN data, DATAEND with the last data
//   packet (or alone for a transfer without data), SETUPEND when a transfer
//   ends before DATAEND, SENDSTALL/SENTSTALL; the hardware follows the stages
//   from the SETUP's direction bit and wLength and answers the status stage
//   by itself once DATAEND is set;
// - endpoints 1-15 each have an IN (TX) and an OUT (RX) side, single-buffered,
//   their FIFOs placed in the 512-byte FIFO RAM by TXFIFOADD/RXFIFOADD (8-byte
//   units) and sized by TXFIFOSZ/RXFIFOSZ (8 << code bytes); endpoint 0 owns
//   the first 64 bytes. Packets really live in that RAM, so FIFOs laid out on
//   top of each other corrupt each other as on the chip;
// - INTRTX, INTRRX and INTRUSB latch events and clear on read; the line is
//   the OR of each latch with its enable register;
// - a bus reset clears FADDR and INDEX, flushes every FIFO, clears every
//   endpoint's CSRs and data toggles and enables all endpoint interrupts;
//   MAXP and the FIFO layout stay.
// Not modelled: host mode, high speed, double packet buffering, isochronous
// timing, DMA requests, test modes and the PHY mode bits (kept only).
#include "usb.h"

#include "usb_host.h"

#include <stdio.h>

#include <algorithm>
#include <array>

#include "sim/model.h"
#include "zk8810.h"
#include "zk8810_usb.h"

namespace vx::sim {
namespace {

// Bit n belongs to endpoint n, and bit 0 stands for endpoint 0 in both directions.
constexpr uint16_t kTxEnableAll = 0xFFFF;
// Bit 0 stays clear because endpoint 0 reports its OUT packets through INTRTX as well;
// wr_intrrxe() applies the same mask.
constexpr uint16_t kRxEnableAll = 0xFFFE;
// USB has a device enter suspend after 3 ms without bus activity; frames() starts this wait when
// the frames stop.
constexpr Tick kSuspendIdle = 3 * kTicksPerMs;

// slot() divides by the 0x10 stride to find an endpoint, so the firmware's register structs must
// have exactly these sizes.
static_assert(sizeof(USB_EPCSR_TypeDef) == 0x10);
static_assert(sizeof(USB_TypeDef) == USB_BLOCK_SIZE);

class Usb;
// The free functions in namespace usb reach the model through this pointer. It is null while no
// controller exists, and each of them checks for that.
Usb *g_usb = nullptr;

class Usb final : public Model {
  public:
    Usb() : Model("usb", USB_BASE, USB_BLOCK_SIZE) { g_usb = this; }
    // The pointer is cleared only if it still names this object, so destroying an old model after
    // a new one was built does not disconnect the new one.
    ~Usb() override {
        if (g_usb == this) g_usb = nullptr;
    }

    void reset() override {
        // The board's event queue starts empty: forget ids of the last boot.
        sof_event_ = suspend_event_ = 0;
        // With this false, stop_frames() inside hard_reset() returns at once and neither cancels
        // an event nor computes a frame number from the last boot's times.
        frames_running_ = false;
        usb::Listener *keep = listener_;
        hard_reset();
        listener_ = keep;
        misuse_.clear();
        vbus_ = false;
        // Set directly rather than through notify_connect(), so the listener gets no disconnect
        // call for a board reset.
        notified_connected_ = false;
        usb::port_reset();
    }

    // A FIFO access pops one byte per byte of width, lowest lane first. Any other access is split
    // at register boundaries, and each register is read once with a mask of the bytes wanted, so
    // that clear-on-read touches only those. Reading one byte from the upper half of a 16-bit
    // register gives s.byte = 1 and lanes = 0xFF00, and the result is shifted down by 8.
    uint32_t read(uint32_t offset, uint32_t width) override {
        if (!powered("read")) return 0;
        uint32_t v = 0;
        if (offset >= USB_REG_FIFO0 && offset < USB_REG_DEVCTL) {
            // Each endpoint has a 4-byte FIFO port. Which byte of the port is addressed makes no
            // difference: every access takes the next bytes in sequence.
            unsigned ep = (offset - USB_REG_FIFO0) / 4;
            for (uint32_t i = 0; i < width; i++)
                v |= uint32_t{fifo_read(ep)} << (8 * i);
        } else {
            for (uint32_t i = 0; i < width;) {
                Slot s = slot(offset + i, "read");
                uint32_t lanes = 0, n = 0;
                for (; i + n < width && s.byte + n < s.reg->width; n++)
                    lanes |= 0xFFu << (8 * (s.byte + n));
                uint32_t r = (this->*s.reg->rd)(s.ep, lanes);
                v |= ((r & lanes) >> (8 * s.byte)) << (8 * i);
                i += n;
            }
        }
        // A read can clear interrupt latches, so the line has to be worked out again afterwards.
        update_irq();
        return v;
    }

    // Mirrors read(): the value is cut into one part per register, already shifted to its place in
    // that register. Writing the byte 0x12 to the upper half of a 16-bit register passes part =
    // 0x1200 and lanes = 0xFF00, from which merge() keeps the lower half.
    void write(uint32_t offset, uint32_t width, uint32_t value) override {
        if (!powered("write")) return;
        if (offset >= USB_REG_FIFO0 && offset < USB_REG_DEVCTL) {
            unsigned ep = (offset - USB_REG_FIFO0) / 4;
            for (uint32_t i = 0; i < width; i++)
                fifo_write(ep, static_cast<uint8_t>(value >> (8 * i)));
        } else {
            for (uint32_t i = 0; i < width;) {
                Slot s = slot(offset + i, "write");
                uint32_t lanes = 0, n = 0, part = 0;
                for (; i + n < width && s.byte + n < s.reg->width; n++) {
                    lanes |= 0xFFu << (8 * (s.byte + n));
                    part |= ((value >> (8 * (i + n))) & 0xFFu) << (8 * (s.byte + n));
                }
                (this->*s.reg->wr)(s.ep, part, lanes);
                i += n;
            }
        }
        update_irq();
        // A write to POWER can switch SOFTCONN, which connects the device to the bus or takes it
        // off.
        notify_connect();
    }

    // SOF is latched lazily, so sync_sof() must run before the latches are compared with their
    // enables. The line is a level: it stays up until the firmware has read or disabled every
    // enabled cause.
    void update_irq() {
        sync_sof();
        bool level = (intrtx_ & intrtxe_) || (intrrx_ & intrrxe_) || (intrusb_ & intrusbe_);
        set_line(USB_IRQn, level);
    }

    // ---------------------------------------------------------- bus side
    void set_listener(usb::Listener *l) {
        listener_ = l;
        // The present state counts as already reported, so a new listener hears only of later
        // changes and has to ask connected() for the state at the start.
        notified_connected_ = connected();
    }

    // The device is on the bus only with its clock on, its reset released, VBUS present and
    // SOFTCONN set by the firmware. The clock and reset bits are read afresh on each call.
    bool connected() {
        if (!clocked() || held_in_reset()) return false;
        return vbus_ && (power_ & USB_POWER_SOFTCONN);
    }

    // Losing VBUS ends frames and suspend and latches DISCON, but only if the controller is
    // clocked and out of reset. Endpoint state and FADDR are kept here; the next bus reset clears
    // those.
    void vbus(bool on) {
        if (on == vbus_) return;
        vbus_ = on;
        if (!on) {
            stop_frames();
            cancel(suspend_event_);
            suspended_ = false;
            power_ &= static_cast<uint8_t>(~(USB_POWER_SUSPENDM | USB_POWER_RESET));
            if (clocked() && !held_in_reset()) intrusb_ |= USB_INTR_DISCON;
        }
        update_irq();
        notify_connect();
    }

    // Called once with true when the host starts driving reset and once with false when it lets
    // go. In between, in_reset_ makes answers() refuse every token, and POWER.RESET reads as set.
    void bus_reset(bool active) {
        if (!clocked() || held_in_reset() || !vbus_) return;
        if (active) {
            stop_frames();
            cancel(suspend_event_);
            suspended_ = false;
            in_reset_ = true;
            endpoints_reset();
            power_ =
                static_cast<uint8_t>((power_ & ~(USB_POWER_SUSPENDM | USB_POWER_RESUME)) | USB_POWER_RESET);
            intrusb_ |= USB_INTR_RESET;
        } else {
            in_reset_ = false;
            power_ &= static_cast<uint8_t>(~USB_POWER_RESET);
        }
        update_irq();
    }

    // Starting frames makes the present tick the start of the first frame. Stopping them starts
    // the idle time that leads to suspend. A call that changes nothing returns early, so repeating
    // a stop does not lengthen the wait.
    void frames(bool running) {
        if (running == frames_running_) return;
        if (running) {
            if (!clocked() || held_in_reset() || !vbus_) return;
            cancel(suspend_event_);
            frames_running_ = true;
            frame_origin_ = now();
            last_sof_ = 0;
            // Without this, sync_sof() would compare the first frame's start with last_sof_ and
            // could miss a frame that starts at tick 0.
            have_sof_ = false;
            schedule_sof();
        } else {
            stop_frames();
            // A bus reset also stops the frames but is not an idle bus, so it must not lead to
            // suspend.
            if (vbus_ && !in_reset_)
                suspend_event_ = schedule(now() + kSuspendIdle, [this] {
                    // The event has fired, so its id is dropped before anything could try to
                    // cancel it.
                    suspend_event_ = 0;
                    if (!clocked() || held_in_reset()) return;
                    suspended_ = true;
                    power_ |= USB_POWER_SUSPENDM;
                    intrusb_ |= USB_INTR_SUSPEND;
                    update_irq();
                });
        }
        // When frames have just started, this call latches the SOF of the first one through
        // sync_sof().
        update_irq();
    }

    // Rounds t up to the next frame start; a t exactly on a start is returned as it is. If a
    // millisecond were 1000 ticks and the origin 500, t = 1700 would give k = (1200 + 999) / 1000
    // = 2 and a result of 2500. Without running frames t comes back unchanged.
    Tick frame_boundary(Tick t) const {
        if (!frames_running_ || t <= frame_origin_) return t;
        Tick k = (t - frame_origin_ + kTicksPerMs - 1) / kTicksPerMs;
        return frame_origin_ + k * kTicksPerMs;
    }

    void host_resume() {
        // Done before the suspended_ test, so a resume during the 3 ms wait also prevents the
        // suspend.
        cancel(suspend_event_);
        if (!suspended_) return;
        suspended_ = false;
        power_ &= static_cast<uint8_t>(~USB_POWER_SUSPENDM);
        intrusb_ |= USB_INTR_RESUME;
        update_irq();
    }
    bool suspended() const { return suspended_; }

    // A SETUP is accepted in any stage: it is never stalled or NAKed, even with an unread packet
    // in the FIFO. It loads the FIFO, chooses the stage that ep0_in() and ep0_out() go on from,
    // and raises endpoint 0's interrupt.
    usb::Handshake setup(uint8_t addr, const uint8_t *data, size_t len) {
        if (!answers(addr)) return usb::Handshake::None;
        if (len > USB_EP0_FIFO_SIZE) return usb::Handshake::None;
        Ep &e = ep_[0];
        // SETUPEND tells the firmware that the transfer it was working on is over. It is set if a
        // stage was still open, or if DATAEND or an unserviced packet was left behind.
        if (ep0_stage_ != Ep0::Idle || (e.txcsrl & (USB_CSR0L_DATAEND | USB_CSR0L_RXPKTRDY)))
            e.txcsrl |= USB_CSR0L_SETUPEND;
        // A SETUP ends whatever came before it: both directions flushed.
        e.txcsrl &= static_cast<uint8_t>(~(USB_CSR0L_TXPKTRDY | USB_CSR0L_DATAEND | USB_CSR0L_SENDSTALL));
        e.tx_fill = 0;
        // Endpoint 0 uses the same 64 bytes at the start of the RAM for both directions, so the
        // SETUP overwrites any IN data loaded there.
        std::copy(data, data + len, ram_.begin());
        e.rx_len = static_cast<uint16_t>(len);
        e.rx_pos = 0;
        e.txcsrl |= USB_CSR0L_RXPKTRDY;
        // After a SETUP, which is DATA0, the data stage starts with DATA1 in either direction.
        e.tx_data1 = e.rx_data1 = true;
        bool dir_in = len > 0 && (data[0] & 0x80);
        // wLength is little-endian in bytes 6 and 7. The request 80 06 00 01 00 00 12 00 has bit 7
        // of byte 0 set and wLength 0x12 = 18, so the stage becomes DataIn. With wLength 0 the
        // direction bit does not matter and the status stage follows at once.
        unsigned wlength = (len > 6 ? data[6] : 0) | (len > 7 ? data[7] << 8 : 0);
        ep0_stage_ = wlength == 0 ? Ep0::StatusIn : dir_in ? Ep0::DataIn : Ep0::DataOut;
        intrtx_ |= 1;
        update_irq();
        return usb::Handshake::Ack;
    }

    // One OUT transaction. None means that the device stays silent, which the host sees as a
    // timeout, unlike a Nak, which asks it to try again.
    usb::Handshake out(uint8_t addr, uint8_t n, const uint8_t *data, size_t len, bool data1) {
        if (!answers(addr) || n >= USB_EP_QTY) return usb::Handshake::None;
        usb::Handshake h = n == 0 ? ep0_out(data, len, data1) : ep_out(n, data, len, data1);
        update_irq();
        return h;
    }

    // One IN transaction. With host_acks false the host's ACK is taken as lost: the packet is
    // handed over, but toggle, fill level and TXPKTRDY stay, so the next IN returns the same
    // packet with the same toggle. data1 is set only when the result is Ack.
    usb::Handshake in(uint8_t addr, uint8_t n, std::vector<uint8_t> &data, bool &data1, bool host_acks) {
        data.clear();
        if (!answers(addr) || n >= USB_EP_QTY) return usb::Handshake::None;
        usb::Handshake h = n == 0 ? ep0_in(data, data1, host_acks) : ep_in(n, data, data1, host_acks);
        update_irq();
        return h;
    }

    const std::vector<std::string> &misuse() const { return misuse_; }

  private:
    // setup() selects DataIn, DataOut or StatusIn. DataIn moves to StatusOut when the host has
    // taken the packet marked with DATAEND; DataOut is left when the status IN succeeds. Stalls
    // and finished or broken-off transfers return to Idle, where IN and OUT are NAKed unless
    // SENDSTALL is set.
    enum class Ep0 : uint8_t { Idle, DataIn, DataOut, StatusIn, StatusOut };

    // For endpoint 0, txcsrl holds CSR0 with the flags of both directions, and rxcsrl stays 0.
    struct Ep {
        uint16_t txmaxp = 0, rxmaxp = 0;
        uint8_t txcsrl = 0, txcsrh = 0, rxcsrl = 0, rxcsrh = 0;
        uint8_t txfifosz = 0, rxfifosz = 0;
        uint16_t txfifoadd = 0, rxfifoadd = 0;
        uint16_t tx_fill = 0;            // bytes loaded since the last packet left
        uint16_t rx_len = 0, rx_pos = 0; // the received packet and how much was read
        bool tx_data1 = false, rx_data1 = false;
    };

    struct RegSpec {
        uint16_t offset; // in the block; CSR registers by their offset in a CSR block
        uint8_t width;
        bool csr;     // in the endpoint window / blocks
        bool indexed; // outside the window but indexed by INDEX
        const char *name;
        // The handler returns the whole register and read() masks it; lanes matters only to
        // registers that a read changes.
        uint32_t (Usb::*rd)(unsigned ep, uint32_t lanes);
        // The value arrives in register position. Bytes outside lanes are 0 in it, so a 16-bit
        // register that is stored has to go through merge().
        void (Usb::*wr)(unsigned ep, uint32_t value, uint32_t lanes);
    };
    struct Slot {
        const RegSpec *reg;
        unsigned ep;
        uint32_t byte; // first byte of the access inside the register
    };

    // Searched from the top by slot() until an entry without a name, so the closing null entry has
    // to stay last.
    static const RegSpec kRegs[];

    // ------------------------------------------------------ power, reset
    bool clocked() { return bus_read(SYSCTRL_BASE + 0x08, 4) & SYSCTRL_CG_CTRL2_USB; }
    bool held_in_reset() { return bus_read(SYSCTRL_BASE + 0x10, 4) & SYSCTRL_SOFT_RST2_USB; }
    // Gate for every register access. A refused access has no effect on the bus side beyond what
    // is done here: reads give 0, writes are dropped, and the attempt is noted as misuse.
    bool powered(const char *what) {
        if (!clocked()) {
            note("access unclocked", std::string(what) + " while CG_CTRL2 bit 28 is clear");
            return false;
        }
        if (held_in_reset()) {
            // The reset values are applied when an access finds the block held in reset;
            // notify_connect() then reports the lost connection.
            hard_reset();
            note("access in reset", std::string(what) + " while SOFT_RST2 bit 28 is set");
            notify_connect();
            return false;
        }
        return true;
    }

    // Restores the register reset values. VBUS, the listener and the misuse list are not part of
    // the chip's registers and stay as they are.
    void hard_reset() {
        // Has to come first: it can latch one more SOF into intrusb_, which is cleared below.
        stop_frames();
        cancel(suspend_event_);
        suspend_event_ = 0;
        for (Ep &e : ep_)
            e = Ep{};
        ram_.fill(0);
        faddr_ = power_ = index_ = testmode_ = devctl_ = intrusb_ = 0;
        intrtx_ = intrrx_ = 0;
        intrtxe_ = kTxEnableAll;
        intrrxe_ = kRxEnableAll;
        intrusbe_ = USB_INTRUSBE_RESET_VALUE;
        ep0_stage_ = Ep0::Idle;
        suspended_ = in_reset_ = false;
        update_irq();
    }

    // What a bus reset does to the endpoints.
    void endpoints_reset() {
        faddr_ = 0;
        index_ = 0;
        for (Ep &e : ep_) {
            e.txcsrl = e.txcsrh = e.rxcsrl = e.rxcsrh = 0;
            e.tx_fill = e.rx_len = e.rx_pos = 0;
            // After a bus reset both directions start again with DATA0.
            e.tx_data1 = e.rx_data1 = false;
        }
        intrtxe_ = kTxEnableAll;
        intrrxe_ = kRxEnableAll;
        ep0_stage_ = Ep0::Idle;
    }

    // Decides whether a token is for this device at all. After a bus reset FADDR is 0, so only
    // address 0 is answered until the firmware writes a new one, which counts from the very next
    // token.
    bool answers(uint8_t addr) {
        if (!connected() || in_reset_ || suspended_) return false;
        return addr == faddr_;
    }

    // Turns the connection state into change events: the listener is called once per change,
    // however often this runs.
    void notify_connect() {
        bool c = connected();
        if (c == notified_connected_) return;
        // Stored before the callback, so a listener that calls back into the model does not set
        // off the same report again.
        notified_connected_ = c;
        if (!c) stop_frames();
        if (listener_) listener_->connect_changed(c);
    }

    // Keeps only the first entry of each kind, found by comparing the text up to the colon. An
    // overrun on endpoint 2 is not added if one on endpoint 1 is already listed, so a loop in the
    // firmware cannot flood the list.
    void note(const std::string &kind, const std::string &detail) {
        for (const std::string &m : misuse_)
            if (m.compare(0, kind.size() + 1, kind + ":") == 0) return;
        misuse_.push_back(kind + ": " + detail);
    }

    // -------------------------------------------------------------- SOF
    void stop_frames() {
        if (!frames_running_) return;
        // SOF and frame number are both worked out from the running clock, so they must be taken
        // before frames_running_ goes false. The number is saved, so that frames started again
        // after frame 41 go on with 42.
        sync_sof();
        frame_last_ = current_frame();
        frames_running_ = false;
        cancel(sof_event_);
        sof_event_ = 0;
    }
    uint16_t current_frame() const {
        if (!frames_running_) return frame_last_;
        // Frame numbers have 11 bits. With the initial 0x7FF, the first frame gives (0x7FF + 1 +
        // 0) & 0x7FF = 0 and the one a millisecond later gives 1.
        return static_cast<uint16_t>((frame_last_ + 1 + (now() - frame_origin_) / kTicksPerMs) & 0x7FFu);
    }
    // Latches SOF for every frame start passed since the last look.
    void sync_sof() {
        if (!frames_running_) return;
        // Rounds the present time down to the start of the current frame. If several frames have
        // passed they set the one SOF bit together, as a latch would.
        Tick start = frame_origin_ + (now() - frame_origin_) / kTicksPerMs * kTicksPerMs;
        if (!have_sof_ || start > last_sof_) {
            have_sof_ = true;
            last_sof_ = start;
            intrusb_ |= USB_INTR_SOF;
        }
    }
    // Only while SOF interrupts are enabled does every frame need an event.
    void schedule_sof() {
        // Cancelling first leaves at most one SOF event pending, however often INTRUSBE is
        // written.
        cancel(sof_event_);
        sof_event_ = 0;
        if (!frames_running_ || !(intrusbe_ & USB_INTR_SOF)) return;
        // The + 1 matters when this runs exactly on a frame start: frame_boundary() would return
        // the present tick and the event would repeat without time moving on.
        Tick next = frame_boundary(now() + 1);
        sof_event_ = schedule(next, [this] {
            sof_event_ = 0;
            update_irq();
            schedule_sof();
        });
    }

    // ------------------------------------------------------------ FIFOs
    static uint16_t fifo_bytes(uint8_t sz) {
        // The size code is capped at 9, so 8 << 3 gives 64 bytes and the largest FIFO is 8 << 9 =
        // 4096. Other bits of the register do not change the size.
        return static_cast<uint16_t>(USB_FIFO_SIZE_MIN << std::min<unsigned>(sz & USB_FIFOSZ_SZ_Msk, 9));
    }
    uint16_t tx_size(unsigned n) const { return n == 0 ? USB_EP0_FIFO_SIZE : fifo_bytes(ep_[n].txfifosz); }
    uint16_t rx_size(unsigned n) const { return n == 0 ? USB_EP0_FIFO_SIZE : fifo_bytes(ep_[n].rxfifosz); }
    // An address of 8 in the register means byte 64, the first one after endpoint 0's area.
    unsigned tx_base(unsigned n) const { return n == 0 ? 0u : ep_[n].txfifoadd * USB_FIFO_ADDR_UNIT; }
    unsigned rx_base(unsigned n) const { return n == 0 ? 0u : ep_[n].rxfifoadd * USB_FIFO_ADDR_UNIT; }
    // Addresses past the end wrap round, so a badly placed FIFO overwrites other endpoints' data
    // instead of leaving the array.
    uint8_t &ram_at(unsigned addr) { return ram_[addr % USB_FIFO_RAM_SIZE]; }

    // Bytes collect in the endpoint's RAM area until TXPKTRDY hands them over as a packet. While a
    // packet is queued, or once the FIFO is full, further bytes are noted and dropped.
    void fifo_write(unsigned n, uint8_t b) {
        Ep &e = ep_[n];
        bool ready = n == 0 ? (e.txcsrl & USB_CSR0L_TXPKTRDY) : (e.txcsrl & USB_TXCSRL_TXPKTRDY);
        if (ready) {
            note("FIFO write while TXPKTRDY",
                 "endpoint " + std::to_string(n) + ": the packet is already queued");
            return;
        }
        if (e.tx_fill >= tx_size(n)) {
            note("FIFO overrun", "endpoint " + std::to_string(n) + ": more than " +
                                     std::to_string(tx_size(n)) + " bytes loaded");
            return;
        }
        // Only noted: the byte is still stored, through the wrap in ram_at().
        if (tx_base(n) + tx_size(n) > USB_FIFO_RAM_SIZE)
            note("FIFO outside RAM", "endpoint " + std::to_string(n) + " TX FIFO runs past 512 bytes");
        ram_at(tx_base(n) + e.tx_fill++) = b;
        // AUTOSET queues a packet by itself only when it reaches TXMAXP exactly. With TXMAXP 64,
        // byte 64 sets TXPKTRDY, while a shorter last packet needs the firmware to set it.
        if (n != 0 && (e.txcsrh & USB_TXCSRH_AUTOSET) && e.txmaxp && e.tx_fill == (e.txmaxp & 0x7FFu))
            e.txcsrl |= USB_TXCSRL_TXPKTRDY | USB_TXCSRL_FIFONOTEMPTY;
    }

    uint8_t fifo_read(unsigned n) {
        Ep &e = ep_[n];
        // Reading too far leaves rx_pos alone and returns what lies in the RAM. The minimum keeps
        // the address inside the FIFO: after a full 64-byte packet, rx_pos 64 becomes 63.
        if (e.rx_pos >= e.rx_len) {
            note("FIFO underrun", "endpoint " + std::to_string(n) + ": read past the received packet");
            return ram_at(rx_base(n) + std::min<unsigned>(e.rx_pos, rx_size(n) - 1u));
        }
        uint8_t b = ram_at(rx_base(n) + e.rx_pos++);
        // AUTOCLEAR frees the FIFO only after a packet of full RXMAXP size has been read; for a
        // shorter one the firmware has to clear RXPKTRDY. The byte was fetched above, before the
        // release resets rx_pos.
        if (n != 0 && (e.rxcsrh & USB_RXCSRH_AUTOCLEAR) && e.rxmaxp && e.rx_pos == (e.rxmaxp & 0x7FFu))
            rx_release(n);
        return b;
    }

    // Clearing RXPKTRDY is what lets ep_out() accept the next packet, so anything still unread is
    // given up here.
    void rx_release(unsigned n) {
        Ep &e = ep_[n];
        e.rx_len = e.rx_pos = 0;
        e.rxcsrl &= static_cast<uint8_t>(~(USB_RXCSRL_RXPKTRDY | USB_RXCSRL_FIFOFULL));
    }

    // -------------------------------------------------------- endpoint 0
    usb::Handshake ep0_stall() {
        // SENDSTALL clears itself on endpoint 0 once the stall has gone out, and the stage goes
        // Idle until the next SETUP. On the other endpoints it stays until the firmware writes it
        // back to 0.
        Ep &e = ep_[0];
        e.txcsrl = static_cast<uint8_t>(
            (e.txcsrl & ~(USB_CSR0L_SENDSTALL | USB_CSR0L_TXPKTRDY | USB_CSR0L_DATAEND)) |
            USB_CSR0L_SENTSTALL);
        e.tx_fill = 0;
        ep0_stage_ = Ep0::Idle;
        intrtx_ |= 1;
        return usb::Handshake::Stall;
    }

    // Status stage answered by the hardware once DATAEND is set.
    usb::Handshake ep0_status_done() {
        // The firmware learns of the end from an endpoint 0 interrupt for which no new CSR0 flag
        // is set.
        ep_[0].txcsrl &= static_cast<uint8_t>(~USB_CSR0L_DATAEND);
        ep0_stage_ = Ep0::Idle;
        intrtx_ |= 1;
        return usb::Handshake::Ack;
    }

    // The host went to the status stage before the firmware set DATAEND.
    void ep0_setup_end() {
        Ep &e = ep_[0];
        e.txcsrl = static_cast<uint8_t>((e.txcsrl & ~USB_CSR0L_TXPKTRDY) | USB_CSR0L_SETUPEND);
        e.tx_fill = 0;
        ep0_stage_ = Ep0::Idle;
        intrtx_ |= 1;
    }

    usb::Handshake ep0_in(std::vector<uint8_t> &data, bool &data1, bool host_acks) {
        Ep &e = ep_[0];
        // Tested before RXPKTRDY, so a request to stall is honoured even if the SETUP packet has
        // not been marked as serviced.
        if (e.txcsrl & USB_CSR0L_SENDSTALL) return ep0_stall();
        if (e.txcsrl & USB_CSR0L_RXPKTRDY) return usb::Handshake::Nak;
        switch (ep0_stage_) {
        case Ep0::DataIn:
            if (!(e.txcsrl & USB_CSR0L_TXPKTRDY)) return usb::Handshake::Nak;
            // fifo_write() never lets endpoint 0's tx_fill go beyond 64, so this copy stays within
            // its area.
            data.assign(ram_.begin(), ram_.begin() + e.tx_fill);
            data1 = e.tx_data1;
            if (!host_acks) return usb::Handshake::Ack;
            e.tx_data1 = !e.tx_data1;
            e.tx_fill = 0;
            e.txcsrl &= static_cast<uint8_t>(~USB_CSR0L_TXPKTRDY);
            // DATAEND was set along with the last packet, so the host's status OUT comes next. It
            // stays set until ep0_status_done() clears it.
            if (e.txcsrl & USB_CSR0L_DATAEND) ep0_stage_ = Ep0::StatusOut;
            intrtx_ |= 1;
            return usb::Handshake::Ack;
        case Ep0::DataOut: // status once the firmware marked the last packet
            [[fallthrough]];
        case Ep0::StatusIn:
            // The host is held off with NAK until the firmware has dealt with the request and set
            // DATAEND.
            if (!(e.txcsrl & USB_CSR0L_DATAEND)) return usb::Handshake::Nak;
            // The status packet is empty, as in() has already cleared data, and it is DATA1.
            data1 = true;
            if (!host_acks) return usb::Handshake::Ack;
            return ep0_status_done();
        case Ep0::StatusOut:
        case Ep0::Idle:
            return usb::Handshake::Nak;
        }
        return usb::Handshake::Nak;
    }

    usb::Handshake ep0_out(const uint8_t *data, size_t len, bool data1) {
        Ep &e = ep_[0];
        if (e.txcsrl & USB_CSR0L_SENDSTALL) return ep0_stall();
        if (e.txcsrl & USB_CSR0L_RXPKTRDY) return usb::Handshake::Nak;
        switch (ep0_stage_) {
        case Ep0::DataOut:
            if (len > USB_EP0_FIFO_SIZE) return usb::Handshake::None;
            // The host repeats a packet when it missed the ACK. It has to be acknowledged again,
            // or the host would never move on.
            if (data1 != e.rx_data1) return usb::Handshake::Ack; // a repeat: taken, dropped
            e.rx_data1 = !e.rx_data1;
            std::copy(data, data + len, ram_.begin());
            e.rx_len = static_cast<uint16_t>(len);
            e.rx_pos = 0;
            e.txcsrl |= USB_CSR0L_RXPKTRDY;
            intrtx_ |= 1;
            return usb::Handshake::Ack;
        case Ep0::StatusOut:
            return ep0_status_done();
        case Ep0::DataIn:
            // An OUT here means that the host begins the status stage. If the firmware had already
            // marked its last packet the transfer counts as complete; otherwise SETUPEND reports
            // that it was cut short.
            if (e.txcsrl & USB_CSR0L_DATAEND) return ep0_status_done();
            ep0_setup_end();
            return usb::Handshake::Ack;
        case Ep0::StatusIn:
        case Ep0::Idle:
            return usb::Handshake::Nak;
        }
        return usb::Handshake::Nak;
    }

    // ---------------------------------------------------- endpoints 1-15
    usb::Handshake ep_in(unsigned n, std::vector<uint8_t> &data, bool &data1, bool host_acks) {
        Ep &e = ep_[n];
        // SENDSTALL is left set, so every further IN is stalled too until the firmware clears it.
        if (e.txcsrl & USB_TXCSRL_SENDSTALL) {
            e.txcsrl = static_cast<uint8_t>((e.txcsrl & ~(USB_TXCSRL_TXPKTRDY | USB_TXCSRL_FIFONOTEMPTY)) |
                                            USB_TXCSRL_SENTSTALL);
            e.tx_fill = 0;
            intrtx_ |= static_cast<uint16_t>(1u << n);
            return usb::Handshake::Stall;
        }
        if (!(e.txcsrl & USB_TXCSRL_TXPKTRDY)) {
            e.txcsrl |= USB_TXCSRL_UNDERRUN;
            return usb::Handshake::Nak;
        }
        unsigned maxp = e.txmaxp & 0x7FFu;
        // The excess is only noted; the packet is sent at its full length.
        if (maxp && e.tx_fill > maxp)
            note("packet over TXMAXP", "endpoint " + std::to_string(n) + ": " + std::to_string(e.tx_fill) +
                                           " bytes queued, TXMAXP " + std::to_string(maxp));
        data.resize(e.tx_fill);
        for (unsigned i = 0; i < e.tx_fill; i++)
            data[i] = ram_at(tx_base(n) + i);
        data1 = e.tx_data1;
        if (!host_acks) return usb::Handshake::Ack;
        e.tx_data1 = !e.tx_data1;
        e.tx_fill = 0;
        e.txcsrl &= static_cast<uint8_t>(~(USB_TXCSRL_TXPKTRDY | USB_TXCSRL_FIFONOTEMPTY));
        intrtx_ |= static_cast<uint16_t>(1u << n);
        return usb::Handshake::Ack;
    }

    usb::Handshake ep_out(unsigned n, const uint8_t *data, size_t len, bool data1) {
        Ep &e = ep_[n];
        if (e.rxcsrl & USB_RXCSRL_SENDSTALL) {
            e.rxcsrl |= USB_RXCSRL_SENTSTALL;
            intrrx_ |= static_cast<uint16_t>(1u << n);
            return usb::Handshake::Stall;
        }
        // The single buffer is still taken. The host keeps getting NAK until rx_release() runs.
        if (e.rxcsrl & USB_RXCSRL_RXPKTRDY) return usb::Handshake::Nak;
        // Never more than the endpoint takes or its FIFO holds: a longer
        // packet is babble and gets no handshake.
        unsigned maxp = e.rxmaxp & 0x7FFu;
        // An RXMAXP that was never set is 0, so every packet with data goes unanswered and only an
        // empty one gets through.
        if (len > maxp || len > rx_size(n)) return usb::Handshake::None;
        // A packet with the wrong toggle is taken as a repeat: it is acknowledged, but neither
        // stored nor reported to the firmware.
        if (data1 != e.rx_data1) return usb::Handshake::Ack;
        e.rx_data1 = !e.rx_data1;
        for (size_t i = 0; i < len; i++)
            ram_at(rx_base(n) + static_cast<unsigned>(i)) = data[i];
        e.rx_len = static_cast<uint16_t>(len);
        e.rx_pos = 0;
        e.rxcsrl |= USB_RXCSRL_RXPKTRDY | USB_RXCSRL_FIFOFULL;
        intrrx_ |= static_cast<uint16_t>(1u << n);
        return usb::Handshake::Ack;
    }

    // --------------------------------------------------------- registers
    Slot slot(uint32_t offset, const char *what) {
        unsigned ep = index_;
        uint32_t key = offset;
        bool csr = false;
        if (offset >= USB_REG_CSR && offset < USB_REG_CSR + 0x10) {
            key = offset - USB_REG_CSR;
            csr = true;
        } else if (offset >= USB_REG_EP_CSR && offset < USB_BLOCK_SIZE) {
            ep = (offset - USB_REG_EP_CSR) / 0x10;
            key = offset & 0xFu;
            csr = true;
        }
        for (const RegSpec *r = kRegs; r->name; r++)
            if (r->csr == csr && key >= r->offset && key < r->offset + r->width)
                return {r, ep, key - r->offset};
        // No entry covers the offset, so the access is reported as a bus fault at its absolute
        // address.
        bus_fault(name(), base() + offset, what);
    }

    // Replaces only the bytes that were written: old 0x1234 with v = 0xAB00 and lanes = 0xFF00
    // gives 0xAB34.
    static uint32_t merge(uint32_t old, uint32_t v, uint32_t lanes) { return (old & ~lanes) | (v & lanes); }

    uint32_t rd_faddr(unsigned, uint32_t) { return faddr_; }
    void wr_faddr(unsigned, uint32_t v, uint32_t) { faddr_ = v & 0x7Fu; }

    uint32_t rd_power(unsigned, uint32_t) { return power_; }
    void wr_power(unsigned, uint32_t v, uint32_t) {
        constexpr uint8_t kWritable = USB_POWER_ENSUSPM | USB_POWER_RESUME | USB_POWER_HSENAB |
                                      USB_POWER_SOFTCONN | USB_POWER_ISOUPDATE;
        // Has to be taken from the old POWER value, before the next line overwrites it. Only a
        // rising RESUME bit wakes the host; leaving it set does not signal again.
        bool resume_rise = (v & USB_POWER_RESUME) && !(power_ & USB_POWER_RESUME);
        // SUSPENDM and RESET are not writable: they show the state of the bus, and a firmware
        // write leaves them as they are.
        power_ = static_cast<uint8_t>((power_ & ~kWritable) | (v & kWritable));
        if (resume_rise && suspended_) {
            suspended_ = false;
            power_ &= static_cast<uint8_t>(~USB_POWER_SUSPENDM);
            if (listener_) listener_->remote_wakeup();
        }
    }

    // Reading a latch clears the bytes read.
    uint32_t rd_intrtx(unsigned, uint32_t lanes) {
        uint32_t v = intrtx_;
        // Reading only the low byte clears endpoints 0 to 7 and leaves 8 to 15 pending.
        intrtx_ = static_cast<uint16_t>(intrtx_ & ~lanes);
        return v;
    }
    uint32_t rd_intrrx(unsigned, uint32_t lanes) {
        uint32_t v = intrrx_;
        intrrx_ = static_cast<uint16_t>(intrrx_ & ~lanes);
        return v;
    }
    uint32_t rd_intrusb(unsigned, uint32_t) {
        // Lets firmware that polls see SOF with its interrupt off. Since last_sof_ remembers the
        // frame, the update_irq() after this read does not latch the same one again.
        sync_sof();
        uint32_t v = intrusb_;
        intrusb_ = 0;
        return v;
    }
    // For registers the firmware cannot change: the write is accepted without effect or bus fault.
    void wr_ignore(unsigned, uint32_t, uint32_t) {}

    uint32_t rd_intrtxe(unsigned, uint32_t) { return intrtxe_; }
    void wr_intrtxe(unsigned, uint32_t v, uint32_t lanes) {
        intrtxe_ = static_cast<uint16_t>(merge(intrtxe_, v, lanes));
    }
    uint32_t rd_intrrxe(unsigned, uint32_t) { return intrrxe_; }
    void wr_intrrxe(unsigned, uint32_t v, uint32_t lanes) {
        intrrxe_ = static_cast<uint16_t>(merge(intrrxe_, v, lanes) & kRxEnableAll);
    }
    uint32_t rd_intrusbe(unsigned, uint32_t) { return intrusbe_; }
    void wr_intrusbe(unsigned, uint32_t v, uint32_t) {
        intrusbe_ = static_cast<uint8_t>(v);
        // Enabling SOF starts the event for each frame; disabling it cancels the pending one.
        schedule_sof();
    }

    uint32_t rd_frame(unsigned, uint32_t) { return current_frame(); }
    uint32_t rd_index(unsigned, uint32_t) { return index_; }
    // The mask keeps INDEX within 0 to 15, so it can be used as an index into ep_ without a check.
    void wr_index(unsigned, uint32_t v, uint32_t) { index_ = v & 0x0Fu; }
    uint32_t rd_testmode(unsigned, uint32_t) { return testmode_; }
    void wr_testmode(unsigned, uint32_t v, uint32_t) {
        testmode_ = static_cast<uint8_t>(v);
        if (v) note("test mode", "TESTMODE written; test modes are not modelled");
    }

    uint32_t rd_devctl(unsigned, uint32_t) {
        // With VBUS present, SESSION reads as set whatever the firmware wrote; without it, the
        // written bit is returned.
        uint32_t v = devctl_ & USB_DEVCTL_SESSION;
        if (vbus_) v |= USB_DEVCTL_SESSION | (3u << USB_DEVCTL_VBUS_Pos);
        return v | USB_DEVCTL_BDEVICE;
    }
    void wr_devctl(unsigned, uint32_t v, uint32_t) { devctl_ = static_cast<uint8_t>(v & USB_DEVCTL_SESSION); }

    uint32_t rd_txfifosz(unsigned n, uint32_t) { return ep_[n].txfifosz; }
    // The value is kept for endpoint 0 too, but tx_size() and rx_size() use the fixed 64 bytes
    // there.
    void wr_txfifosz(unsigned n, uint32_t v, uint32_t) { ep_[n].txfifosz = static_cast<uint8_t>(v & 0x1Fu); }
    uint32_t rd_rxfifosz(unsigned n, uint32_t) { return ep_[n].rxfifosz; }
    void wr_rxfifosz(unsigned n, uint32_t v, uint32_t) { ep_[n].rxfifosz = static_cast<uint8_t>(v & 0x1Fu); }
    uint32_t rd_txfifoadd(unsigned n, uint32_t) { return ep_[n].txfifoadd; }
    void wr_txfifoadd(unsigned n, uint32_t v, uint32_t lanes) {
        // Thirteen bits of 8-byte units reach far beyond the 512-byte RAM, which is why ram_at()
        // wraps.
        ep_[n].txfifoadd = static_cast<uint16_t>(merge(ep_[n].txfifoadd, v, lanes) & 0x1FFFu);
    }
    uint32_t rd_rxfifoadd(unsigned n, uint32_t) { return ep_[n].rxfifoadd; }
    void wr_rxfifoadd(unsigned n, uint32_t v, uint32_t lanes) {
        ep_[n].rxfifoadd = static_cast<uint16_t>(merge(ep_[n].rxfifoadd, v, lanes) & 0x1FFFu);
    }

    // Endpoint 0 has no MAXP here: it reads as 0, and writes to it are ignored.
    uint32_t rd_txmaxp(unsigned n, uint32_t) { return n ? ep_[n].txmaxp : 0; }
    void wr_txmaxp(unsigned n, uint32_t v, uint32_t lanes) {
        if (n) ep_[n].txmaxp = static_cast<uint16_t>(merge(ep_[n].txmaxp, v, lanes));
    }
    uint32_t rd_rxmaxp(unsigned n, uint32_t) { return n ? ep_[n].rxmaxp : 0; }
    void wr_rxmaxp(unsigned n, uint32_t v, uint32_t lanes) {
        if (n) ep_[n].rxmaxp = static_cast<uint16_t>(merge(ep_[n].rxmaxp, v, lanes));
    }

    uint32_t rd_txcsrl(unsigned n, uint32_t) { return ep_[n].txcsrl; }
    void wr_txcsrl(unsigned n, uint32_t v, uint32_t) {
        Ep &e = ep_[n];
        // Endpoint 0 has CSR0 at this offset, with a different bit layout.
        if (n == 0) return wr_csr0l(v);
        if (v & USB_TXCSRL_FLUSHFIFO) {
            // Flushing a queued packet raises the endpoint's interrupt, just as sending it would.
            if (e.txcsrl & USB_TXCSRL_TXPKTRDY) intrtx_ |= static_cast<uint16_t>(1u << n);
            e.tx_fill = 0;
            e.txcsrl &= static_cast<uint8_t>(~(USB_TXCSRL_TXPKTRDY | USB_TXCSRL_FIFONOTEMPTY));
        }
        if (v & USB_TXCSRL_CLRDATATOG) e.tx_data1 = false;
        constexpr uint8_t kW0C = USB_TXCSRL_UNDERRUN | USB_TXCSRL_SENTSTALL | USB_TXCSRL_INCOMPTX;
        // These flags are cleared by writing 0 and cannot be set by writing 1. Writing 0 clears
        // all three, while writing back a value just read keeps those that were set.
        e.txcsrl &= static_cast<uint8_t>(~(kW0C & ~v));
        e.txcsrl = static_cast<uint8_t>((e.txcsrl & ~USB_TXCSRL_SENDSTALL) | (v & USB_TXCSRL_SENDSTALL));
        // TXPKTRDY can only be set here: writing 0 does not take a queued packet back, a flush
        // does. Set with nothing loaded, it queues an empty packet. Together with FLUSHFIFO it is
        // ignored.
        if ((v & USB_TXCSRL_TXPKTRDY) && !(v & USB_TXCSRL_FLUSHFIFO))
            e.txcsrl |= USB_TXCSRL_TXPKTRDY | USB_TXCSRL_FIFONOTEMPTY;
    }
    void wr_csr0l(uint32_t v) {
        Ep &e = ep_[0];
        // The two SERVICED bits are commands and are not stored. A request without data can be
        // finished in one write, with SERVICEDRXPKTRDY and DATAEND together.
        if (v & USB_CSR0L_SERVICEDRXPKTRDY) {
            e.txcsrl &= static_cast<uint8_t>(~USB_CSR0L_RXPKTRDY);
            e.rx_len = e.rx_pos = 0;
        }
        if (v & USB_CSR0L_SERVICEDSETUPEND) e.txcsrl &= static_cast<uint8_t>(~USB_CSR0L_SETUPEND);
        if (!(v & USB_CSR0L_SENTSTALL)) e.txcsrl &= static_cast<uint8_t>(~USB_CSR0L_SENTSTALL);
        // These bits are only ever added: writing 0 leaves them pending until the bus side or a
        // flush deals with them.
        e.txcsrl |= static_cast<uint8_t>(v & (USB_CSR0L_TXPKTRDY | USB_CSR0L_DATAEND | USB_CSR0L_SENDSTALL));
    }
    uint32_t rd_txcsrh(unsigned n, uint32_t) { return ep_[n].txcsrh; }
    void wr_txcsrh(unsigned n, uint32_t v, uint32_t) {
        Ep &e = ep_[n];
        if (n == 0) {
            // The flush drops both directions, as endpoint 0 has one FIFO. Nothing is stored, so
            // this register reads as 0 for endpoint 0.
            if (v & USB_CSR0H_FLUSHFIFO) {
                e.tx_fill = e.rx_len = e.rx_pos = 0;
                e.txcsrl &= static_cast<uint8_t>(~(USB_CSR0L_TXPKTRDY | USB_CSR0L_RXPKTRDY));
            }
            return;
        }
        if (v & USB_TXCSRH_DMAREQENAB) note("DMA", "TXCSRH.DMAREQENAB set; DMA requests are not modelled");
        e.txcsrh = static_cast<uint8_t>(v & ~0x03u);
    }
    uint32_t rd_rxcsrl(unsigned n, uint32_t) { return n ? ep_[n].rxcsrl : 0; }
    void wr_rxcsrl(unsigned n, uint32_t v, uint32_t) {
        if (n == 0) return;
        Ep &e = ep_[n];
        // The firmware releases a packet by writing RXPKTRDY as 0. Any write made while a packet
        // is waiting must therefore carry that bit as 1 to keep it.
        if ((v & USB_RXCSRL_FLUSHFIFO) || ((e.rxcsrl & USB_RXCSRL_RXPKTRDY) && !(v & USB_RXCSRL_RXPKTRDY)))
            rx_release(n);
        if (v & USB_RXCSRL_CLRDATATOG) e.rx_data1 = false;
        constexpr uint8_t kW0C = USB_RXCSRL_OVERRUN | USB_RXCSRL_SENTSTALL;
        e.rxcsrl &= static_cast<uint8_t>(~(kW0C & ~v));
        e.rxcsrl = static_cast<uint8_t>((e.rxcsrl & ~USB_RXCSRL_SENDSTALL) | (v & USB_RXCSRL_SENDSTALL));
    }
    uint32_t rd_rxcsrh(unsigned n, uint32_t) { return n ? ep_[n].rxcsrh : 0; }
    void wr_rxcsrh(unsigned n, uint32_t v, uint32_t) {
        if (n == 0) return;
        if (v & USB_RXCSRH_DMAREQENAB) note("DMA", "RXCSRH.DMAREQENAB set; DMA requests are not modelled");
        ep_[n].rxcsrh = static_cast<uint8_t>(v & ~0x07u);
    }
    // Counts down as the FIFO is read: 10 bytes taken from a 64-byte packet leave 54. Without a
    // waiting packet it is 0.
    uint32_t rd_rxcount(unsigned n, uint32_t) {
        const Ep &e = ep_[n];
        bool ready = n == 0 ? (e.txcsrl & USB_CSR0L_RXPKTRDY) : (e.rxcsrl & USB_RXCSRL_RXPKTRDY);
        return ready ? static_cast<uint32_t>(e.rx_len - e.rx_pos) : 0u;
    }
    uint32_t rd_zero(unsigned, uint32_t) { return 0; }

    usb::Listener *listener_ = nullptr;
    std::array<Ep, USB_EP_QTY> ep_{};
    // One RAM for all endpoints, addressed through tx_base() and rx_base().
    std::array<uint8_t, USB_FIFO_RAM_SIZE> ram_{};
    uint8_t faddr_ = 0, power_ = 0, index_ = 0, testmode_ = 0, devctl_ = 0;
    uint8_t intrusb_ = 0, intrusbe_ = USB_INTRUSBE_RESET_VALUE;
    uint16_t intrtx_ = 0, intrrx_ = 0, intrtxe_ = kTxEnableAll, intrrxe_ = kRxEnableAll;
    Ep0 ep0_stage_ = Ep0::Idle;
    // notified_connected_ is the state the listener was last told, which can lag behind
    // connected() until notify_connect() runs.
    bool vbus_ = false, in_reset_ = false, suspended_ = false, notified_connected_ = false;
    bool frames_running_ = false, have_sof_ = false;
    // Both are meaningful only while frames_running_ is true, and last_sof_ only once have_sof_ is
    // set.
    Tick frame_origin_ = 0, last_sof_ = 0;
    uint16_t frame_last_ = 0x7FF; // the first frame sent is 0
    // 0 stands for no pending event.
    EventId sof_event_ = 0, suspend_event_ = 0;
    std::vector<std::string> misuse_;
};

// Entries with csr set give offsets within a 16-byte endpoint block, the others within the whole
// register block. The reserved entries keep accesses to those gaps from ending in a bus fault.
const Usb::RegSpec Usb::kRegs[] = {
    {USB_REG_FADDR, 1, false, false, "FADDR", &Usb::rd_faddr, &Usb::wr_faddr},
    {USB_REG_POWER, 1, false, false, "POWER", &Usb::rd_power, &Usb::wr_power},
    {USB_REG_INTRTX, 2, false, false, "INTRTX", &Usb::rd_intrtx, &Usb::wr_ignore},
    {USB_REG_INTRRX, 2, false, false, "INTRRX", &Usb::rd_intrrx, &Usb::wr_ignore},
    {USB_REG_INTRTXE, 2, false, false, "INTRTXE", &Usb::rd_intrtxe, &Usb::wr_intrtxe},
    {USB_REG_INTRRXE, 2, false, false, "INTRRXE", &Usb::rd_intrrxe, &Usb::wr_intrrxe},
    {USB_REG_INTRUSB, 1, false, false, "INTRUSB", &Usb::rd_intrusb, &Usb::wr_ignore},
    {USB_REG_INTRUSBE, 1, false, false, "INTRUSBE", &Usb::rd_intrusbe, &Usb::wr_intrusbe},
    {USB_REG_FRAME, 2, false, false, "FRAME", &Usb::rd_frame, &Usb::wr_ignore},
    {USB_REG_INDEX, 1, false, false, "INDEX", &Usb::rd_index, &Usb::wr_index},
    {USB_REG_TESTMODE, 1, false, false, "TESTMODE", &Usb::rd_testmode, &Usb::wr_testmode},
    {USB_REG_DEVCTL, 1, false, false, "DEVCTL", &Usb::rd_devctl, &Usb::wr_devctl},
    {0x61, 1, false, false, "RESERVED0", &Usb::rd_zero, &Usb::wr_ignore},
    {USB_REG_TXFIFOSZ, 1, false, true, "TXFIFOSZ", &Usb::rd_txfifosz, &Usb::wr_txfifosz},
    {USB_REG_RXFIFOSZ, 1, false, true, "RXFIFOSZ", &Usb::rd_rxfifosz, &Usb::wr_rxfifosz},
    {USB_REG_TXFIFOADD, 2, false, true, "TXFIFOADD", &Usb::rd_txfifoadd, &Usb::wr_txfifoadd},
    {USB_REG_RXFIFOADD, 2, false, true, "RXFIFOADD", &Usb::rd_rxfifoadd, &Usb::wr_rxfifoadd},
    {USB_CSR_TXMAXP, 2, true, true, "TXMAXP", &Usb::rd_txmaxp, &Usb::wr_txmaxp},
    {USB_CSR_TXCSRL, 1, true, true, "TXCSRL", &Usb::rd_txcsrl, &Usb::wr_txcsrl},
    {USB_CSR_TXCSRH, 1, true, true, "TXCSRH", &Usb::rd_txcsrh, &Usb::wr_txcsrh},
    {USB_CSR_RXMAXP, 2, true, true, "RXMAXP", &Usb::rd_rxmaxp, &Usb::wr_rxmaxp},
    {USB_CSR_RXCSRL, 1, true, true, "RXCSRL", &Usb::rd_rxcsrl, &Usb::wr_rxcsrl},
    {USB_CSR_RXCSRH, 1, true, true, "RXCSRH", &Usb::rd_rxcsrh, &Usb::wr_rxcsrh},
    {USB_CSR_RXCOUNT, 2, true, true, "RXCOUNT", &Usb::rd_rxcount, &Usb::wr_ignore},
    {0xA, 2, true, true, "RESERVED", &Usb::rd_zero, &Usb::wr_ignore},
    {0xC, 2, true, true, "RESERVED", &Usb::rd_zero, &Usb::wr_ignore},
    {0xE, 2, true, true, "RESERVED", &Usb::rd_zero, &Usb::wr_ignore},
    {0, 0, false, false, nullptr, nullptr, nullptr},
};

// The PHY mode registers: kept for the firmware to read back.
class UsbPhy final : public TableModel<UsbPhy> {
  public:
    UsbPhy() : TableModel("usb_phy", USB_PHY_BASE, USB_PHY_BLOCK_SIZE, kRegs) {}
    // Nothing in this block raises an interrupt.
    void update_irq() {}

  private:
    static constexpr Def kRegs[] = {
        {0x00, "PHY_CTRL", 0, 0xFFFFFFFFu, 0},
        {0x04, "RESERVED", 0, 0, 0},
        {0x08, "PHY_MODE", 0, 0xFFFFFFFFu, 0},
    };
};

// Building the model here also sets g_usb, which is what brings the functions below to life.
VX_SIM_REGISTER_MODEL("usb", [] { return std::unique_ptr<Model>(new Usb); });
VX_SIM_REGISTER_MODEL("usb_phy", [] { return std::unique_ptr<Model>(new UsbPhy); });

} // namespace

namespace usb {

const char *handshake_name(Handshake h) {
    switch (h) {
    case Handshake::Ack:
        return "ACK";
    case Handshake::Nak:
        return "NAK";
    case Handshake::Stall:
        return "STALL";
    case Handshake::None:
        return "no answer";
    }
    // Reached only by a value outside the enumeration. With no default in the switch, a compiler
    // can warn when a new handshake is left out.
    return "?";
}

// Without a controller the call is dropped and the listener is not remembered, so it has to be set
// after the model exists.
void set_listener(Listener *l) {
    if (g_usb) g_usb->set_listener(l);
}
bool connected() {
    return g_usb && g_usb->connected();
}
void vbus(bool on) {
    if (g_usb) g_usb->vbus(on);
}
void bus_reset(bool active) {
    if (g_usb) g_usb->bus_reset(active);
}
void frames(bool running) {
    if (g_usb) g_usb->frames(running);
}
Tick frame_boundary(Tick t) {
    return g_usb ? g_usb->frame_boundary(t) : t;
}
void host_resume() {
    if (g_usb) g_usb->host_resume();
}
bool suspended() {
    return g_usb && g_usb->suspended();
}
Handshake setup(uint8_t addr, const uint8_t *data, size_t len) {
    return g_usb ? g_usb->setup(addr, data, len) : Handshake::None;
}
Handshake out(uint8_t addr, uint8_t ep, const uint8_t *data, size_t len, bool data1) {
    return g_usb ? g_usb->out(addr, ep, data, len, data1) : Handshake::None;
}
Handshake in(uint8_t addr, uint8_t ep, std::vector<uint8_t> &data, bool &data1, bool host_acks) {
    // In this case data is left as it was, whereas the model's in() clears it first.
    if (!g_usb) return Handshake::None;
    return g_usb->in(addr, ep, data, data1, host_acks);
}
const std::vector<std::string> &misuse() {
    // Static, so that the returned reference stays valid without a controller. With one, the
    // reference is to its live list, which reset() empties.
    static const std::vector<std::string> none;
    return g_usb ? g_usb->misuse() : none;
}

} // namespace usb
} // namespace vx::sim
