// I2C controller model: a master with 16-entry FIFOs. A command leaves the
// transmit FIFO when the shifter takes it, so transmit-empty rises while its
// byte is still on the wire (the driver queues the next one meanwhile); the
// outcome of a byte is known when its acknowledge bit ends. Per command the
// wire carries, in SCL periods: a start or repeated start 1, each address or
// data byte 9 (eight bits and the acknowledge), a stop 1. The period is
// HCNT + SPKLEN + LCNT controller clocks of SystemCoreClock / 4, kept as an
// exact fraction of a board tick.
//
// A missing acknowledge (address or data) aborts: the transmit FIFO is
// flushed and stays so until the abort is cleared, and the controller sends
// a stop. A direction change or a RESTART flag inside a transaction gives a
// repeated start and the address again.
#include "i2c.h"

#include <deque>
#include <map>
#include <sstream>
#include <string>

#include "pinnet.h"
#include "sim/model.h"
#include "zk8810.h"
#include "zk8810_i2c.h"

namespace vx::sim {
namespace {

// The PLL field counts in steps of 12 MHz starting from one step, so a field of 7 gives 96 MHz. It
// is read from the system controller at each call, so a clock change reaches the next command's
// timing.
uint64_t core_clock() {
    uint32_t n = (bus_read(SYSCTRL_BASE, 4) & SYSCTRL_FREQ_SEL_PLL_Msk) >> SYSCTRL_FREQ_SEL_PLL_Pos;
    return 12'000'000ull * (n + 1);
}

// What one command puts on the wire, in order.
struct Sym {
    // The fields byte and ack mean something for Byte only; Start and Stop leave them at their
    // defaults.
    enum Kind : uint8_t { Start, Byte, Stop } kind;
    uint8_t byte = 0;
    bool ack = false; // the receiver pulled SDA low in the ninth bit
};

class I2cController;
// The i2c functions at the end of the file reach the controller through this pointer and do
// nothing while it is null.
I2cController *g_ctl = nullptr;

class I2cController final : public TableModel<I2cController> {
  public:
    I2cController() : TableModel("i2c0", I2C0_BASE, I2C_BLOCK_SIZE, kRegs) {
        owner_ = pins::attach("i2c0");
        g_ctl = this;
    }
    ~I2cController() override {
        // The test keeps a newer controller's pointer in place when an older one is destroyed
        // after it.
        if (g_ctl == this) g_ctl = nullptr;
    }

    void on_reset() {
        // This has to run before the state is replaced, because it needs the current device to
        // tell it the transaction is over. The idle_pins call at the end is needed as well: the
        // one inside stop_wire still sees the old held_. Attached devices and the pin drawing
        // setting survive a reset.
        stop_wire();
        st_ = State{};
        stats_ = i2c::Line{};
        held_ = false;
        idle_pins();
    }
    void update_irq() { set_line(I2C0_IRQn, (raw() & value_at(0x30)) != 0); }

    // ---- wire side
    void attach(uint16_t address, i2c::I2cDevice *dev, bool ten_bit) {
        // The 10-bit flag is part of the key, so a 7-bit device at 0x50 and a 10-bit device at
        // 0x050 can both be attached. target builds its key the same way. The map holds plain
        // pointers and never deletes a device.
        uint32_t key = address | (ten_bit ? I2C_TAR_10BIT : 0u);
        if (dev)
            devices_[key] = dev;
        else
            devices_.erase(key);
    }
    // A transaction still open forgets its device: it is never called again.
    void detach_all() {
        devices_.clear();
        st_.cur = nullptr;
        // Cleared together with the device: the next command then begins with a start and looks up
        // its target, where an open transaction would go on to call through the null pointer.
        st_.in_txn = false;
    }
    // Holding SCL low keeps further commands in the transmit FIFO, while one already taken still
    // completes at its scheduled time. Releasing it restarts the queue.
    void hold(bool low) {
        held_ = low;
        if (pins_on_) pins::drive(owner_, I2C0_SCL_PIN, low ? pins::Drive::Low : pins::Drive::PullUp);
        if (!low) kick();
    }
    i2c::Line line() {
        i2c::Line l = stats_;
        l.enabled = enabled();
        l.fast = (value_at(0x00) & I2C_CON_SPEED_Msk) == I2C_CON_SPEED_FAST;
        uint64_t cycles = period_cycles();
        // HCNT, SPKLEN and LCNT adding up to 240 at a 96 MHz core clock give 24 MHz / 240 = 100
        // kHz. A zero period reports a rate of 0 instead of dividing by it.
        l.bit_rate = cycles ? core_clock() / 4 / cycles : 0;
        return l;
    }
    void set_pins(bool on) {
        pins_on_ = on;
        if (on)
            idle_pins();
        else
            pins::release(owner_);
    }

    // ---- register handlers
    void on_write_cfg(const Def &d, uint32_t v) {
        if (!enabled()) value(d) = v & d.writable; // settings hold while enabled
    }
    void on_write_data_cmd(const Def &, uint32_t v) {
        if (!enabled() || st_.abrt_source) return; // flushed until the abort is cleared
        // A command written to a full FIFO is dropped and only the overflow bit tells of it. An
        // idle controller takes the first command at once, so a full FIFO's worth can still be
        // queued behind it.
        if (st_.tx.size() >= I2C_FIFO_DEPTH) {
            st_.latched |= I2C_INTR_TX_OVER;
        } else {
            st_.tx.push_back(static_cast<uint16_t>(v & 0x7FFu));
            kick();
        }
        update_irq();
    }
    uint32_t on_read_data_cmd(const Def &) {
        // Reading an empty FIFO returns 0 and latches the underflow bit, so the value alone does
        // not show whether a byte was there.
        if (st_.rx.empty()) {
            st_.latched |= I2C_INTR_RX_UNDER;
            update_irq();
            return 0;
        }
        uint8_t b = st_.rx.front();
        st_.rx.pop_front();
        update_irq();
        return b;
    }
    void on_write_mask(const Def &d, uint32_t v) {
        // The two FIFO thresholds use this handler too, since a new threshold can raise or drop
        // the interrupt line just as a new mask can.
        value(d) = v & d.writable;
        update_irq();
    }
    uint32_t on_read_intr_stat(const Def &) { return raw() & value_at(0x30); }
    uint32_t on_read_raw(const Def &) { return raw(); }
    uint32_t on_read_clear(const Def &d) {
        // Only latched bits can be cleared by a read. Transmit-empty and receive-full are worked
        // out from the FIFO levels in raw and go away only when the levels change.
        uint32_t bits = 0;
        switch (d.offset) {
        case 0x40:
            // All bits includes the abort bit, so this read also clears the abort source below and
            // lets the transmit FIFO accept commands again.
            bits = ~0u;
            break;
        case 0x44:
            bits = I2C_INTR_RX_UNDER;
            break;
        case 0x48:
            bits = I2C_INTR_RX_OVER;
            break;
        case 0x4C:
            bits = I2C_INTR_TX_OVER;
            break;
        case 0x54:
            bits = I2C_INTR_TX_ABRT;
            break;
        case 0x5C:
            bits = I2C_INTR_ACTIVITY;
            break;
        case 0x60:
            bits = I2C_INTR_STOP_DET;
            break;
        case 0x64:
            bits = I2C_INTR_START_DET;
            break;
        // The clear registers at 0x50, 0x58 and 0x68 end up here: nothing in this model latches
        // their conditions, so reading them changes nothing.
        default:
            break;
        }
        st_.latched &= ~bits;
        if (bits & I2C_INTR_TX_ABRT) {
            st_.abrt_source = 0;
            kick();
        }
        update_irq();
        return 0;
    }
    void on_write_enable(const Def &, uint32_t v) {
        if (!(v & I2C_ENABLE_EN)) {
            // Disabling lets the byte on the wire finish and ends the
            // transaction with a stop; the status bit drops after that.
            st_.enable = 0;
            st_.tx.clear();
            st_.rx.clear();
            // With a byte still on the wire this returns at once, and byte_done calls it again
            // when the byte has ended.
            settle_disable();
        } else {
            st_.enable = 1;
            // The abort bit counts only when written together with the enable bit. The kick after
            // it then finds the abort source set and takes nothing.
            if (v & I2C_ENABLE_ABORT) user_abort();
            kick();
        }
        update_irq();
    }
    uint32_t on_read_enable(const Def &) { return st_.enable; } // the abort bit clears at once
    uint32_t on_read_enable_status(const Def &) {
        // After a disable this stays set until the last byte and its stop are over, so a driver
        // can poll it to learn when the bus is free.
        return (st_.enable || st_.busy) ? I2C_ENABLE_STATUS_EN : 0u;
    }
    uint32_t on_read_status(const Def &) {
        uint32_t v = 0;
        // An open transaction counts as active even with an empty FIFO and nothing on the wire, as
        // between two commands without a stop.
        bool active = st_.busy || st_.in_txn || !st_.tx.empty();
        if (active) v |= I2C_STATUS_ACTIVITY | I2C_STATUS_MST_ACTIVITY;
        if (st_.tx.size() < I2C_FIFO_DEPTH) v |= I2C_STATUS_TFNF;
        if (st_.tx.empty()) v |= I2C_STATUS_TFE;
        if (!st_.rx.empty()) v |= I2C_STATUS_RFNE;
        if (st_.rx.size() >= I2C_FIFO_DEPTH) v |= I2C_STATUS_RFF;
        return v;
    }
    uint32_t on_read_txflr(const Def &) { return static_cast<uint32_t>(st_.tx.size()); }
    uint32_t on_read_rxflr(const Def &) { return static_cast<uint32_t>(st_.rx.size()); }
    uint32_t on_read_abrt(const Def &) { return st_.abrt_source; }
    void ignore_write(const Def &, uint32_t) {}

    // Registers without handlers, such as the DMA ones, are only stored; nothing else in the model
    // looks at them. The status and clear registers take ignore_write, so writing them has no
    // effect.
    static constexpr Def kRegs[] = {
        {0x00, "IC_CON", I2C_CON_STD, 0x3FF, 0, nullptr, &I2cController::on_write_cfg},
        {0x04, "IC_TAR", 0x055, 0x1FFF, 0, nullptr, &I2cController::on_write_cfg},
        {0x08, "IC_SAR", 0x055, 0x3FF, 0, nullptr, &I2cController::on_write_cfg},
        {0x0C, "IC_HS_MADDR", 0x1, 0x7, 0, nullptr, &I2cController::on_write_cfg},
        {0x10, "IC_DATA_CMD", 0, 0, 0, &I2cController::on_read_data_cmd, &I2cController::on_write_data_cmd},
        {0x14, "IC_SS_SCL_HCNT", 0x190, 0xFFFF, 0, nullptr, &I2cController::on_write_cfg},
        {0x18, "IC_SS_SCL_LCNT", 0x1D6, 0xFFFF, 0, nullptr, &I2cController::on_write_cfg},
        {0x1C, "IC_FS_SCL_HCNT", 0x3C, 0xFFFF, 0, nullptr, &I2cController::on_write_cfg},
        {0x20, "IC_FS_SCL_LCNT", 0x82, 0xFFFF, 0, nullptr, &I2cController::on_write_cfg},
        {0x24, "IC_HS_SCL_HCNT", 0x6, 0xFFFF, 0, nullptr, &I2cController::on_write_cfg},
        {0x28, "IC_HS_SCL_LCNT", 0x10, 0xFFFF, 0, nullptr, &I2cController::on_write_cfg},
        {0x2C, "IC_INTR_STAT", 0, 0, 0, &I2cController::on_read_intr_stat, &I2cController::ignore_write},
        {0x30, "IC_INTR_MASK", 0x8FF, 0xFFF, 0, nullptr, &I2cController::on_write_mask},
        {0x34, "IC_RAW_INTR_STAT", 0, 0, 0, &I2cController::on_read_raw, &I2cController::ignore_write},
        {0x38, "IC_RX_TL", 0, 0xF, 0, nullptr, &I2cController::on_write_mask},
        {0x3C, "IC_TX_TL", 0, 0xF, 0, nullptr, &I2cController::on_write_mask},
        {0x40, "IC_CLR_INTR", 0, 0, 0, &I2cController::on_read_clear, &I2cController::ignore_write},
        {0x44, "IC_CLR_RX_UNDER", 0, 0, 0, &I2cController::on_read_clear, &I2cController::ignore_write},
        {0x48, "IC_CLR_RX_OVER", 0, 0, 0, &I2cController::on_read_clear, &I2cController::ignore_write},
        {0x4C, "IC_CLR_TX_OVER", 0, 0, 0, &I2cController::on_read_clear, &I2cController::ignore_write},
        {0x50, "IC_CLR_RD_REQ", 0, 0, 0, &I2cController::on_read_clear, &I2cController::ignore_write},
        {0x54, "IC_CLR_TX_ABRT", 0, 0, 0, &I2cController::on_read_clear, &I2cController::ignore_write},
        {0x58, "IC_CLR_RX_DONE", 0, 0, 0, &I2cController::on_read_clear, &I2cController::ignore_write},
        {0x5C, "IC_CLR_ACTIVITY", 0, 0, 0, &I2cController::on_read_clear, &I2cController::ignore_write},
        {0x60, "IC_CLR_STOP_DET", 0, 0, 0, &I2cController::on_read_clear, &I2cController::ignore_write},
        {0x64, "IC_CLR_START_DET", 0, 0, 0, &I2cController::on_read_clear, &I2cController::ignore_write},
        {0x68, "IC_CLR_GEN_CALL", 0, 0, 0, &I2cController::on_read_clear, &I2cController::ignore_write},
        {0x6C, "IC_ENABLE", 0, 0x3, 0, &I2cController::on_read_enable, &I2cController::on_write_enable},
        {0x70, "IC_STATUS", 0, 0, 0, &I2cController::on_read_status, &I2cController::ignore_write},
        {0x74, "IC_TXFLR", 0, 0, 0, &I2cController::on_read_txflr, &I2cController::ignore_write},
        {0x78, "IC_RXFLR", 0, 0, 0, &I2cController::on_read_rxflr, &I2cController::ignore_write},
        {0x7C, "IC_SDA_HOLD", 0x1, 0xFFFF, 0, nullptr, nullptr},
        {0x80, "IC_TX_ABRT_SOURCE", 0, 0, 0, &I2cController::on_read_abrt, &I2cController::ignore_write},
        {0x84, "IC_SLV_DATA_NACK_ONLY", 0, 0x1, 0, nullptr, nullptr},
        {0x88, "IC_DMA_CR", 0, 0x3, 0, nullptr, nullptr},
        {0x8C, "IC_DMA_TDLR", 0, 0xF, 0, nullptr, nullptr},
        {0x90, "IC_DMA_RDLR", 0, 0xF, 0, nullptr, nullptr},
        {0x94, "IC_SDA_SETUP", 0x64, 0xFF, 0, nullptr, nullptr},
        {0x98, "IC_ACK_GENERAL_CALL", 0, 0x1, 0, nullptr, nullptr},
        {0x9C, "IC_ENABLE_STATUS", 0, 0, 0, &I2cController::on_read_enable_status,
         &I2cController::ignore_write},
        {0xA0, "IC_FS_SPKLEN", I2C_FS_SPKLEN_RESET, 0xFF, 0, nullptr, &I2cController::on_write_cfg},
    };

  private:
    // What a reset throws away in one assignment. Attached devices and the pin setting are kept
    // outside it for that reason.
    struct State {
        uint32_t enable = 0;
        uint32_t latched = 0;     // latched raw interrupt bits
        uint32_t abrt_source = 0; // non-zero: aborted, transmit FIFO held flushed
        std::deque<uint16_t> tx;
        std::deque<uint8_t> rx;
        bool busy = false;   // a command is on the wire
        bool in_txn = false; // between a start and its stop
        // Meaningful only while in_txn is set; kick compares it with the next command's direction.
        bool dir_read = false;
        i2c::I2cDevice *cur = nullptr;
    };

    bool enabled() const { return st_.enable & I2C_ENABLE_EN; }
    uint32_t raw() {
        uint32_t v = st_.latched;
        // With a threshold of 0, transmit-empty needs an empty FIFO and receive-full needs a
        // single byte. A disabled controller does not report transmit-empty.
        if (enabled() && st_.tx.size() <= value_at(0x3C)) v |= I2C_INTR_TX_EMPTY;
        if (st_.rx.size() > value_at(0x38)) v |= I2C_INTR_RX_FULL;
        return v;
    }
    uint64_t period_cycles() {
        // Every speed setting other than fast uses the standard-speed counts. The spike length is
        // added in both cases.
        bool fast = (value_at(0x00) & I2C_CON_SPEED_Msk) == I2C_CON_SPEED_FAST;
        uint32_t h = value_at(fast ? 0x1C : 0x14), l = value_at(fast ? 0x20 : 0x18);
        return uint64_t{h} + value_at(0xA0) + l;
    }
    // Board ticks for `bits` more SCL periods, carrying the remainder.
    Tick ticks_for(unsigned bits) {
        // One period lasts cycles / (core / 4) seconds, which is num / den ticks. The remainder
        // goes into the next call: with num * bits = 10 and den = 4, two calls give 2 and then 3
        // ticks, together the exact 5.
        uint64_t num = period_cycles() * 4 * kTicksPerSecond, den = core_clock();
        uint64_t total = frac_ + num * bits;
        frac_ = total % den;
        Tick t = total / den;
        // At least one tick, so the end of a command lies after its start even with all counts at
        // zero.
        return t ? t : 1;
    }

    i2c::I2cDevice *target(uint32_t tar) {
        uint32_t key = (tar & I2C_TAR_10BIT) ? (tar & I2C_TAR_ADDR_Msk) | I2C_TAR_10BIT : tar & 0x7Fu;
        auto it = devices_.find(key);
        return it == devices_.end() ? nullptr : it->second;
    }

    // The address phase after a (repeated) start; returns the abort source.
    uint32_t address(std::vector<Sym> &out, bool read) {
        uint32_t tar = value_at(0x04);
        i2c::I2cDevice *dev = target(tar);
        bool ten = tar & I2C_TAR_10BIT;
        uint32_t a = tar & I2C_TAR_ADDR_Msk;
        st_.cur = dev;
        if (!ten) {
            bool ack = dev && dev->start(read);
            // Address 0x50 goes out as 0xA0 for a write and 0xA1 for a read.
            out.push_back({Sym::Byte, static_cast<uint8_t>(((a & 0x7Fu) << 1) | read), ack});
            return ack ? 0 : I2C_ABRT_7B_ADDR_NOACK;
        }
        // The first byte carries address bits 9 and 8 above the direction bit: 0x2A5 gives 0xF4,
        // and the second byte is 0xA5.
        uint8_t hi = static_cast<uint8_t>(0xF0u | ((a >> 7) & 0x6u));
        bool ack1 = dev != nullptr;
        out.push_back({Sym::Byte, hi, ack1});
        if (!ack1) return I2C_ABRT_10ADDR1_NOACK;
        // For a read the device is not told about this write half; its only start call comes after
        // the repeated start below.
        bool ack2 = read || dev->start(false);
        out.push_back({Sym::Byte, static_cast<uint8_t>(a), true});
        if (!ack2) return I2C_ABRT_10ADDR2_NOACK;
        if (read) { // a read re-sends the first byte with the read bit after a repeated start
            bool ack = dev->start(true);
            out.push_back({Sym::Start});
            out.push_back({Sym::Byte, static_cast<uint8_t>(hi | 1u), ack});
            if (!ack) return I2C_ABRT_10ADDR1_NOACK;
        }
        return 0;
    }

    // Takes one command from the FIFO and puts it on the wire. The device is called here, when the
    // byte begins, but the driver sees the result only when byte_done runs at its end. It returns
    // at once if the controller cannot take a command, so callers need not check first.
    void kick() {
        if (!enabled() || st_.busy || held_ || st_.abrt_source || st_.tx.empty()) return;
        uint16_t cmd = st_.tx.front();
        st_.tx.pop_front();
        bool read = cmd & I2C_DATA_CMD_READ, stop = cmd & I2C_DATA_CMD_STOP;
        std::vector<Sym> seq;
        uint32_t abort = 0;
        // A register read shows the cases: the write of the register number opens the transaction,
        // the first read command changes direction and gets a repeated start with the address, and
        // further reads carry only their data byte.
        if (!st_.in_txn || (cmd & I2C_DATA_CMD_RESTART) || read != st_.dir_read) {
            seq.push_back({Sym::Start});
            st_.latched |= I2C_INTR_START_DET | I2C_INTR_ACTIVITY;
            st_.in_txn = true;
            st_.dir_read = read;
            abort = address(seq, read);
        }
        // -1 stands for no received byte, since 0 to 255 are all valid data.
        int rx = -1;
        // With no abort the target answered its address, so st_.cur is not null in either branch.
        if (!abort) {
            if (read) {
                // The device is told whether the controller will acknowledge. The byte read with
                // the stop flag is the last one and gets no acknowledge.
                uint8_t b = st_.cur->read(!stop);
                seq.push_back({Sym::Byte, b, !stop});
                rx = b;
            } else {
                uint8_t b = static_cast<uint8_t>(cmd & I2C_DATA_CMD_DAT_Msk);
                bool ack = st_.cur->write(b);
                seq.push_back({Sym::Byte, b, ack});
                if (!ack) abort = I2C_ABRT_TXDATA_NOACK;
            }
        }
        unsigned bits = 0;
        for (const Sym &s : seq) {
            bits += s.kind == Sym::Byte ? 9 : 1;
            if (s.kind == Sym::Start) stats_.starts++;
            if (s.kind == Sym::Byte) stats_.bytes++;
        }
        // The stop is added after the periods are counted, so end marks the acknowledge bit and
        // the stop gets its own period. A first write with the stop flag takes 1 + 9 + 9 = 19
        // periods to end, and its stop is over after 20.
        bool ends = abort || stop;
        if (ends) seq.push_back({Sym::Stop});
        Tick t0 = now(), end = t0 + ticks_for(bits);
        Tick stop_at = ends ? end + ticks_for(1) : end;
        if (pins_on_) draw(seq, t0, end, stop_at);
        st_.busy = true;
        ev_ = schedule(end, [this, rx, abort, ends, stop_at] { byte_done(rx, abort, ends, stop_at); });
        update_irq();
    }

    void byte_done(int rx, uint32_t abort, bool ends, Tick stop_at) {
        ev_ = 0;
        // The abort shows as soon as the acknowledge bit ends, while the stop is still to come.
        // Commands queued behind the failed one are discarded.
        if (abort) {
            st_.abrt_source = abort;
            st_.latched |= I2C_INTR_TX_ABRT;
            st_.tx.clear();
        } else if (rx >= 0) {
            if (st_.rx.size() < I2C_FIFO_DEPTH)
                st_.rx.push_back(static_cast<uint8_t>(rx));
            else
                st_.latched |= I2C_INTR_RX_OVER;
        }
        if (ends) {
            ev_ = schedule(stop_at, [this] {
                ev_ = 0;
                // The transaction is closed before busy drops, so settle_disable finds nothing
                // open and does not send a second stop, and kick begins the next command with a
                // start.
                end_txn();
                st_.busy = false;
                settle_disable();
                kick();
                update_irq();
            });
        } else {
            st_.busy = false;
            // If the controller was disabled during this byte, this sends the stop and sets busy
            // again. Otherwise the transaction stays open and kick continues it.
            settle_disable();
            kick();
        }
        update_irq();
    }

    // Disabled with a transaction open and nothing on the wire: send its stop.
    void settle_disable() {
        if (enabled() || st_.busy || !st_.in_txn) return;
        Tick end = now(), stop_at = end + ticks_for(1);
        if (pins_on_) draw({{Sym::Stop}}, end, end, stop_at);
        // Keeps the enable status set until the stop has ended.
        st_.busy = true;
        ev_ = schedule(stop_at, [this] {
            ev_ = 0;
            end_txn();
            st_.busy = false;
            update_irq();
        });
    }

    void end_txn() {
        // Without an open transaction there is no stop to report, so a second call neither latches
        // the stop bit nor counts again.
        if (!st_.in_txn) return;
        if (st_.cur) st_.cur->stop();
        st_.cur = nullptr;
        st_.in_txn = false;
        st_.latched |= I2C_INTR_STOP_DET;
        stats_.stops++;
    }

    void user_abort() {
        // The command on the wire is cut off: its byte_done never runs, so a byte already fetched
        // from the device does not reach the receive FIFO. The device still gets its stop through
        // end_txn.
        cancel_events();
        st_.busy = false;
        st_.tx.clear();
        end_txn();
        st_.abrt_source |= I2C_ABRT_USER_ABRT;
        st_.latched |= I2C_INTR_TX_ABRT;
        idle_pins();
    }

    void stop_wire() {
        cancel_events();
        st_.busy = false;
        // Unlike end_txn, this tells the device but latches no stop interrupt and counts no stop.
        if (st_.in_txn && st_.cur) st_.cur->stop();
        st_.in_txn = false;
        st_.cur = nullptr;
        frac_ = 0;
        idle_pins();
    }
    void cancel_events() {
        cancel(ev_);
        ev_ = 0;
        // Edges still to come are dropped too; they would otherwise move the pins after idle_pins
        // has released them.
        for (EventId e : pin_events_)
            cancel(e);
        pin_events_.clear();
    }

    // ---- pins: open drain, released means pulled high
    void idle_pins() {
        if (!pins_on_) return;
        pins::drive(owner_, I2C0_SCL_PIN, held_ ? pins::Drive::Low : pins::Drive::PullUp);
        pins::drive(owner_, I2C0_SDA_PIN, pins::Drive::PullUp);
    }
    void put(Tick when, int pin, bool level) {
        pins::Drive d = level ? pins::Drive::PullUp : pins::Drive::Low;
        pins::Owner o = owner_;
        if (when <= now())
            pins::drive(o, pin, d);
        else
            pin_events_.push_back(schedule(when, [o, pin, d] { pins::drive(o, pin, d); }));
    }
    // SCL low for the first half of a period and high for the second; SDA
    // changes only while SCL is low, except for start (falls) and stop
    // (rises) with SCL high.
    void draw(const std::vector<Sym> &seq, Tick t0, Tick end, Tick stop_at) {
        pin_events_.clear(); // earlier commands' edges have all run
        unsigned bits = 0;
        // Leaves out the stop, as kick does, so that dividing end - t0 by it gives the ticks per
        // period. For 19 periods in 1900 ticks, the first address bit sets SDA at 110, raises SCL
        // at 150 and lowers it at 195.
        for (const Sym &s : seq)
            bits += s.kind == Sym::Byte ? 9 : s.kind == Sym::Start ? 1 : 0;
        double per = bits ? double(end - t0) / bits : 1.0;
        auto at = [&](double periods) { return t0 + static_cast<Tick>(periods * per); };
        double p = 0;
        for (const Sym &s : seq) {
            if (s.kind == Sym::Start) { // SDA high, SCL high, then SDA falls, SCL falls
                // SDA goes up before SCL does. In a repeated start SCL is still low here, and
                // raising SDA after SCL would look like a stop.
                put(at(p), I2C0_SDA_PIN, true);
                put(at(p + 0.25), I2C0_SCL_PIN, true);
                put(at(p + 0.5), I2C0_SDA_PIN, false);
                put(at(p + 0.75), I2C0_SCL_PIN, false);
                p += 1;
            } else if (s.kind == Sym::Byte) {
                for (unsigned i = 0; i < 9; i++) {
                    // Bits go out highest first, so 0xA0 starts 1, 0, 1. The ninth bit is low for
                    // an acknowledge.
                    bool bit = i < 8 ? (s.byte >> (7 - i)) & 1u : !s.ack;
                    put(at(p + 0.1), I2C0_SDA_PIN, bit);
                    put(at(p + 0.5), I2C0_SCL_PIN, true);
                    put(at(p + 0.95), I2C0_SCL_PIN, false);
                    p += 1;
                }
            } else { // stop: SDA low, SCL high, then SDA rises
                // The stop is placed by its own span from end to stop_at, because the periods
                // counted above do not include it.
                double span = double(stop_at - end);
                auto st = [&](double f) { return end + static_cast<Tick>(f * span); };
                put(st(0.1), I2C0_SDA_PIN, false);
                put(st(0.4), I2C0_SCL_PIN, true);
                put(st(0.8), I2C0_SDA_PIN, true);
            }
        }
    }

    State st_;
    i2c::Line stats_;
    std::map<uint32_t, i2c::I2cDevice *> devices_;
    bool held_ = false;
    bool pins_on_ = false;
    pins::Owner owner_ = 0;
    EventId ev_ = 0;
    std::vector<EventId> pin_events_;
    // The part of a tick left over by ticks_for, in units of one tick divided by the core clock.
    uint64_t frac_ = 0;
};

VX_SIM_REGISTER_MODEL("i2c0", [] { return std::unique_ptr<Model>(new I2cController); });

// --trace-pins: the controller draws its transfers when SCL or SDA is traced.
void pins_from_options() {
    const auto &opts = board_config().options;
    auto list = opts.find("trace-pins");
    // Without a pin list, drawing follows the presence of the vcd option. With a list it needs
    // "all" or one of the two I2C pins by name.
    bool on = list == opts.end() ? opts.count("vcd") != 0 : list->second == "all";
    if (list != opts.end() && !on) {
        std::stringstream in(list->second);
        std::string item;
        while (std::getline(in, item, ',')) {
            int pin = pins::parse_pin(item);
            if (pin == int{I2C0_SCL_PIN} || pin == int{I2C0_SDA_PIN}) on = true;
        }
    }
    if (!on) return;
    std::lock_guard g(board_lock());
    i2c::drive_pins(true);
}
VX_SIM_INIT_HOOK("i2c pins", pins_from_options);

} // namespace

void i2c::attach(uint16_t address, I2cDevice *dev, bool ten_bit) {
    if (g_ctl) g_ctl->attach(address, dev, ten_bit);
}
void i2c::detach_all() {
    if (g_ctl) g_ctl->detach_all();
}
void i2c::hold_scl(bool low) {
    if (g_ctl) g_ctl->hold(low);
}
i2c::Line i2c::line() {
    // Without a controller the caller gets a default Line.
    return g_ctl ? g_ctl->line() : Line{};
}
void i2c::drive_pins(bool on) {
    if (g_ctl) g_ctl->set_pins(on);
}

} // namespace vx::sim
