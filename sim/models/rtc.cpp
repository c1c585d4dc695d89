// Real-time clock: whole seconds counted from the board clock over a base.
// Its value is carried across resets (a reset hook saves it, the next boot
// restores it), so the clock keeps counting through a reboot.
#include "sim/model.h"
#include "zk8810.h"

namespace vx::sim {
namespace {

constexpr Tick kUpdateTicks = RTC_UPDATE_CYCLES * kTicksPerSecond / 32768u + 1;
// carry().rtc_valid: bit 0 the value is there, bit 1 the base had been set.
constexpr uint64_t kCarryValid = 1, kCarryBaseSet = 2;

class Rtc final : public TableModel<Rtc> {
  public:
    Rtc() : TableModel("rtc", RTC_BASE, RTC_BLOCK_SIZE, kRegs) {}

    void on_reset() {
        cancel(update_event_);
        cancel(alarm_event_);
        update_event_ = alarm_event_ = 0;
        flag_ = false;
        epoch_ = now();
        count_at_epoch_ = 0;
        const Carry &c = carry();
        if (c.rtc_valid & kCarryValid) {
            if (c.rtc_valid & kCarryBaseSet) {
                value_at(0x04) = static_cast<uint32_t>(c.rtc_seconds);
            } else {
                count_at_epoch_ = c.rtc_seconds;
            }
        }
    }

    void update_irq() { set_line(RTC_IRQn, flag_ && (value_at(0x00) & RTC_CS_ALARM_EN)); }

    // REF + counter: what the firmware would read now.
    uint64_t seconds() { return static_cast<uint64_t>(value_at(0x04)) + counter(); }

    void save_carry() {
        Carry &c = carry();
        uint32_t ref = value_at(0x04);
        c.rtc_seconds = seconds();
        c.rtc_valid = kCarryValid | (ref ? kCarryBaseSet : 0);
    }

  private:
    uint64_t counter() const { return count_at_epoch_ + (now() - epoch_) / kTicksPerSecond; }

    uint32_t on_read_cs(const Def &d) {
        uint32_t v = value(d) & RTC_CS_ALARM_EN;
        if (flag_) v |= RTC_CS_ALARM_FLAG;
        if (update_event_)
            v |= RTC_CS_UPDATE;
        else
            v |= RTC_CS_READY;
        return v;
    }
    void on_write_cs(const Def &d, uint32_t v) {
        value(d) = v & RTC_CS_ALARM_EN;
        if (v & RTC_CS_READ) latched_ = static_cast<uint32_t>(counter());
        if ((v & RTC_CS_UPDATE) && !update_event_)
            update_event_ = schedule(now() + kUpdateTicks, [this] { on_update_done(); });
        arm_alarm();
        update_irq();
    }
    // A base update restarts the seconds count; the driver then writes the base.
    void on_update_done() {
        update_event_ = 0;
        epoch_ = now();
        count_at_epoch_ = 0;
        latched_ = 0;
        arm_alarm();
    }
    uint32_t on_read_tim(const Def &) { return latched_; }
    void on_write_arm(const Def &d, uint32_t v) {
        value(d) = v;
        arm_alarm();
    }
    void on_write_intclr(const Def &, uint32_t) {
        flag_ = false;
        update_irq();
    }

    // The alarm fires when the counter reaches RTC_ARM.
    void arm_alarm() {
        cancel(alarm_event_);
        alarm_event_ = 0;
        if (!(value_at(0x00) & RTC_CS_ALARM_EN)) return;
        uint64_t arm = value_at(0x08), c = counter();
        if (arm <= c) {
            if (arm == c) on_alarm();
            return;
        }
        Tick at = epoch_ + (arm - count_at_epoch_) * kTicksPerSecond;
        alarm_event_ = schedule(at, [this] {
            alarm_event_ = 0;
            on_alarm();
        });
    }
    void on_alarm() {
        flag_ = true;
        update_irq();
    }

    static constexpr Def kRegs[] = {
        {0x00, "RTC_CS", 0, RTC_CS_ALARM_EN, 0, &Rtc::on_read_cs, &Rtc::on_write_cs},
        {0x04, "RTC_REF", 0, 0xFFFFFFFFu, 0},
        {0x08, "RTC_ARM", 0, 0xFFFFFFFFu, 0, nullptr, &Rtc::on_write_arm},
        {0x0C, "RTC_TIM", 0, 0, 0, &Rtc::on_read_tim},
        {0x10, "RTC_INTCLR", 0, 0, 0, nullptr, &Rtc::on_write_intclr},
    };

    Tick epoch_ = 0;
    uint64_t count_at_epoch_ = 0;
    uint32_t latched_ = 0;
    bool flag_ = false;
    EventId update_event_ = 0, alarm_event_ = 0;
};

VX_SIM_REGISTER_MODEL("rtc", [] { return std::unique_ptr<Model>(new Rtc); });
VX_SIM_RESET_HOOK("rtc", [] {
    if (auto *r = static_cast<Rtc *>(find_model("rtc"))) r->save_carry();
});

} // namespace
} // namespace vx::sim
