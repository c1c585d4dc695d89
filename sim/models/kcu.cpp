// The key-matrix controller: keys as the matrix shows them come from tests;
// while any key's state differs from what was last reported, the controller
// scans every KCU_SCAN_US and reports a state seen in debounce + 1 scans in
// a row. Reports wait in a queue behind four slots.
#include "kcu.h"

#include <array>
#include <deque>

#include "sim/model.h"
#include "zk8810.h"

namespace vx::sim {
namespace {

constexpr Tick kScanTicks = Tick{KCU_SCAN_US} * kTicksPerUs;

class Kcu;
Kcu *g_kcu = nullptr;
// Counts over the whole process: neither a reset nor a new controller clears it.
uint64_t g_scans = 0;

class Kcu final : public TableModel<Kcu> {
  public:
    Kcu() : TableModel("kcu", KCU_BASE, 0x100, kRegs) { g_kcu = this; }
    ~Kcu() override {
        // A newer controller may have taken the pointer over; destroying an older one must not
        // unhook it.
        if (g_kcu == this) g_kcu = nullptr;
    }

    void on_reset() {
        cancel(scan_);
        scan_ = 0;
        // Forgets held keys too: one that is down across a reset counts as up until key() is
        // called again.
        keys_ = {};
        queue_.clear();
        shown_ = 0;
        busy_until_ = 0;
    }
    void update_irq() {
        uint32_t c1 = value_at(0x04);
        // The line follows the queue's state, so this must run after every change to the queue or
        // to KCU_CTRL1.
        set_line(KBD_IRQn, (c1 & KCU_CTRL1_ENABLE) && (c1 & KCU_CTRL1_IRQ_Msk) && !queue_.empty());
    }

    void key(uint8_t code, bool down) {
        // Recorded even while disabled; the arm() in on_write_ctrl1 picks the change up once the
        // controller is enabled.
        keys_[code].raw = down;
        arm();
    }

  private:
    struct Key {
        bool raw = false, reported = false;
        uint8_t seen = 0; // scans in a row that showed raw != reported
    };
    struct Event {
        uint8_t code;
        bool pressed;
    };

    bool enabled() { return value_at(0x04) & KCU_CTRL1_ENABLE; }
    uint32_t debounce() { return (value_at(0x00) >> KCU_CTRL0_DEBOUNCE_Pos) & KCU_CTRL0_DEBOUNCE_Msk; }
    // A nonzero count also matters: a key that bounced back needs one more scan to clear it, or
    // its next change would be reported too early.
    bool changing() const {
        for (const Key &k : keys_)
            if (k.raw != k.reported || k.seen) return true;
        return false;
    }

    // Scans run on a fixed grid of the board clock, only while needed.
    void arm() {
        if (scan_ || !enabled() || !changing()) return;
        // Always the next grid point strictly after now: with a period of 100, both 200 and 250
        // give 300.
        Tick next = (now() / kScanTicks + 1) * kScanTicks;
        scan_ = schedule(next, [this] { scan(); });
    }
    void scan() {
        // Cleared first, since arm() takes a nonzero scan_ to mean that a scan is already pending.
        scan_ = 0;
        if (!enabled()) return;
        g_scans++;
        for (size_t code = 0; code < keys_.size(); code++) {
            Key &k = keys_[code];
            if (k.raw == k.reported) {
                k.seen = 0;
                continue;
            }
            // With a debounce of 2, the counts 1 and 2 wait and the third matching scan reports
            // the key.
            if (++k.seen < debounce() + 1) continue;
            k.reported = k.raw;
            k.seen = 0;
            queue_.push_back({static_cast<uint8_t>(code), k.raw});
        }
        update_irq();
        arm();
    }

    uint32_t on_read_ctrl1(const Def &d) { return value(d) | (now() < busy_until_ ? KCU_CTRL1_BUSY : 0); }
    void on_write_ctrl1(const Def &d, uint32_t v) {
        bool was = value(d) & KCU_CTRL1_ENABLE;
        value(d) = v & 0xFu;
        // The new value is already stored, so this catches only the change from enabled to
        // disabled. Queued events stay, though update_irq() drops the line.
        if (was && !enabled()) {
            busy_until_ = now() + Tick{KCU_BUSY_US} * kTicksPerUs;
            cancel(scan_);
            scan_ = 0;
        }
        arm();
        update_irq();
    }
    uint32_t on_read_status(const Def &) {
        // Remembers how many events the reader was shown, which is how many the next KCU_EVENT
        // read removes.
        shown_ = static_cast<uint32_t>(std::min<size_t>(queue_.size(), KCU_SLOTS));
        uint32_t v = 0;
        for (uint32_t n = 0; n < shown_; n++)
            v |= KCU_STATUS_PRESENT(n) | (queue_[n].pressed ? KCU_STATUS_PRESSED(n) : 0);
        return v;
    }
    uint32_t on_read_event(const Def &) {
        uint32_t v = 0;
        for (uint32_t n = 0; n < KCU_SLOTS && n < queue_.size(); n++)
            v |= uint32_t{queue_[n].code} << (8 * n);
        // Removes only what the last status read showed. If two were shown and a third arrived
        // since, its code is returned now but it stays queued for the next round. Without a status
        // read first, nothing is removed.
        queue_.erase(queue_.begin(), queue_.begin() + std::min<size_t>(shown_, queue_.size()));
        shown_ = 0;
        update_irq();
        return v;
    }

  public:
    static constexpr Def kRegs[] = {
        {0x00, "KCU_CTRL0", 0, 0xFFFu, 0},
        {0x04, "KCU_CTRL1", 0, 0xFu, 0, &Kcu::on_read_ctrl1, &Kcu::on_write_ctrl1},
        {0x08, "KCU_STATUS", 0, 0, 0, &Kcu::on_read_status},
        {0x0C, "KCU_EVENT", 0, 0, 0, &Kcu::on_read_event},
        {0x10, "KCU_RNG", 0, 0xFFFFFFFFu, 0},
    };

  private:
    std::array<Key, 256> keys_{};
    std::deque<Event> queue_;
    uint32_t shown_ = 0;
    Tick busy_until_ = 0;
    EventId scan_ = 0;
};

VX_SIM_REGISTER_MODEL("kcu", [] { return std::unique_ptr<Model>(new Kcu); });

} // namespace

void kcu::key(uint8_t code, bool down) {
    // Without a controller the key change is dropped.
    if (g_kcu) g_kcu->key(code, down);
}
uint64_t kcu::scans() {
    return g_scans;
}

} // namespace vx::sim
