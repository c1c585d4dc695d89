// Watchdog: counts WDT_RLD peripheral clocks (one per board tick) once
// enabled; a restart reloads the count. Reset mode resets the board at expiry.
// Interrupt mode raises the NMI at the first expiry and resets the board at
// the second one unless the count was restarted in between. Enabled, it cannot
// be disabled again (only a reset stops it).
#include "../core/core.h"
#include "sim/model.h"
#include "zk8810.h"

namespace vx::sim {
namespace {

static_assert(PCLK_1MS_VAL == kTicksPerMs, "the watchdog counts board ticks");

class Wdt final : public TableModel<Wdt> {
  public:
    Wdt() : TableModel("wdt", WDT_BASE, WDT_BLOCK_SIZE, kRegs) {}

    void on_reset() {
        cancel(expiry_);
        expiry_ = 0;
        stat_ = false;
    }
    void update_irq() {}

  private:
    bool enabled() { return value_at(0x00) & WDT_CR_WDT_EN; }
    Tick period() {
        uint32_t rld = value_at(0x04);
        return rld ? rld : 1;
    }

    void restart() {
        cancel(expiry_);
        expiry_ = 0;
        if (!enabled()) return;
        started_ = now();
        expiry_ = schedule(now() + period(), [this] { on_expiry(); });
    }
    void on_expiry() {
        expiry_ = 0;
        bool irq_mode = value_at(0x00) & WDT_CR_RMOD;
        if (!irq_mode || stat_) board_reset(ResetReason::Watchdog, "watchdog expired");
        stat_ = true;
        pend_exception(kExcNmi);
        started_ = now();
        expiry_ = schedule(now() + period(), [this] { on_expiry(); });
    }

    void on_write_cr(const Def &d, uint32_t v) {
        bool was = enabled();
        value(d) = (v & (WDT_CR_WDT_EN | WDT_CR_RMOD)) | (was ? WDT_CR_WDT_EN : 0);
        if (!was && enabled()) restart();
    }
    uint32_t on_read_ccvr(const Def &) {
        if (!expiry_) return 0;
        Tick gone = now() - started_;
        return gone >= period() ? 0 : static_cast<uint32_t>(period() - gone);
    }
    void on_write_crr(const Def &, uint32_t v) {
        if ((v & 0xFFu) != WDT_CRR_RESTART) return;
        stat_ = false;
        restart();
    }
    uint32_t on_read_stat(const Def &) { return stat_ ? 1u : 0u; }
    uint32_t on_read_eoi(const Def &) {
        stat_ = false;
        return 0;
    }

    static constexpr Def kRegs[] = {
        {0x00, "WDT_CR", 0, WDT_CR_WDT_EN | WDT_CR_RMOD, 0, nullptr, &Wdt::on_write_cr},
        {0x04, "WDT_RLD", 0xFFFFFFFFu, 0xFFFFFFFFu, 0},
        {0x08, "WDT_CCVR", 0, 0, 0, &Wdt::on_read_ccvr},
        {0x0C, "WDT_CRR", 0, 0, 0, nullptr, &Wdt::on_write_crr},
        {0x10, "WDT_STAT", 0, 0, 0, &Wdt::on_read_stat},
        {0x14, "WDT_EOI", 0, 0, 0, &Wdt::on_read_eoi},
    };

    EventId expiry_ = 0;
    Tick started_ = 0;
    bool stat_ = false;
};

VX_SIM_REGISTER_MODEL("wdt", [] { return std::unique_ptr<Model>(new Wdt); });

} // namespace
} // namespace vx::sim
