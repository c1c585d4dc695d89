// The chip's timer block: eight 32-bit down-counters at the 48 MHz board tick.
// A running timer is a segment (start time, start value) that is advanced
// arithmetically, so counts, wraps and interrupts are exact to one tick and
// never depend on how often the firmware looks. Timers 0-5 draw their PWM
// phases on their output pins while the pin's function select routes them.
#include <array>

#include "gpio.h"
#include "pinnet.h"
#include "sim/model.h"
#include "zk8810.h"

namespace vx::sim {
namespace {

class TimerBlock final : public TableModel<TimerBlock> {
  public:
    TimerBlock() : TableModel("timer", TIMM0_BASE, 0x100, kRegs) {
        owner_ = pins::attach("timer");
        gpio_watch_functions([this](int pin) {
            for (uint32_t i = 0; i < TIM_OUTPUT_NUM; i++)
                if (TIM_OutputPin(i) == pin) update_output(i);
        });
    }

    void on_reset() {
        for (auto &c : ch_) {
            cancel(c.event);
            c = Channel{};
        }
        pins::release(owner_);
    }

    // Recomputes the eight lines from status and each timer's mask.
    void update_irq() {
        for (uint32_t i = 0; i < TIM_NUM; i++)
            set_line(TIM_IrqLine(i), masked_status(i));
    }

  private:
    struct Channel {
        bool running = false;
        bool status = false;
        bool high_phase = false; // PWM: counting TIM_ReloadCount
        Tick start = 0;          // when the current segment began
        uint32_t start_value = 0;
        uint32_t frozen = 0; // CurrentValue while stopped
        EventId event = 0;
    };

    // The output pin: high in the high phase of a running PWM, else low; not
    // driven while its function select gives the pin to someone else.
    void update_output(uint32_t i) {
        if (i >= TIM_OUTPUT_NUM) return;
        int pin = TIM_OutputPin(i);
        pins::Drive d = pins::Drive::Off;
        if (gpio_function(pin) == TIM_OUTPUT_FUNCTION) {
            const Channel &c = ch_[i];
            bool high = c.running && (control(i) & TIM_CONTROL_PWM) && c.high_phase;
            d = high ? pins::Drive::High : pins::Drive::Low;
        }
        pins::drive(owner_, pin, d);
    }

    uint32_t &load(uint32_t i) { return value_at(i * 0x14u); }
    uint32_t &control(uint32_t i) { return value_at(i * 0x14u + 0x08u); }
    uint32_t &reload_count(uint32_t i) { return value_at(0xB0u + i * 4u); }
    bool masked_status(uint32_t i) { return ch_[i].status && !(control(i) & TIM_CONTROL_INT_MASK); }

    // Value the counter starts a segment from.
    uint32_t segment_value(uint32_t i, bool first) {
        uint32_t c = control(i);
        if (c & TIM_CONTROL_PWM) return ch_[i].high_phase ? reload_count(i) : load(i);
        if (first || (c & TIM_CONTROL_USER_MODE)) return load(i);
        return 0xFFFFFFFFu; // free-running
    }

    // Wraps every segment that has ended by `t`.
    void catch_up(uint32_t i, Tick t) {
        Channel &c = ch_[i];
        while (c.running) {
            Tick end = c.start + static_cast<Tick>(c.start_value) + 1;
            if (t < end) break;
            c.status = true;
            c.start = end;
            if (control(i) & TIM_CONTROL_PWM) {
                bool period_done = c.high_phase;
                c.high_phase = !c.high_phase;
                if (period_done && (control(i) & TIM_CONTROL_ONE_PULSE)) {
                    c.running = false;
                    c.frozen = 0;
                    control(i) &= ~TIM_CONTROL_ENABLE;
                    break;
                }
            }
            c.start_value = segment_value(i, false);
        }
        update_output(i);
    }

    uint32_t current(uint32_t i) {
        Channel &c = ch_[i];
        if (!c.running) return c.frozen;
        catch_up(i, now());
        return c.start_value - static_cast<uint32_t>(now() - c.start);
    }

    void arm(uint32_t i) {
        Channel &c = ch_[i];
        cancel(c.event);
        c.event = 0;
        if (!c.running) return;
        c.event = schedule(c.start + static_cast<Tick>(c.start_value) + 1, [this, i] {
            ch_[i].event = 0;
            catch_up(i, now());
            update_irq();
            arm(i);
        });
    }

    // ------------------------------------------------------------ handlers
    uint32_t on_read_current(const Def &d) { return current(d.index); }
    uint32_t on_read_eoi(const Def &d) {
        catch_up(d.index, now());
        ch_[d.index].status = false;
        update_irq();
        return 0;
    }
    uint32_t on_read_int_status(const Def &d) {
        catch_up(d.index, now());
        return masked_status(d.index) ? 1u : 0u;
    }
    uint32_t on_read_all_status(const Def &) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < TIM_NUM; i++) {
            catch_up(i, now());
            if (masked_status(i)) v |= 1u << i;
        }
        return v;
    }
    uint32_t on_read_raw_status(const Def &) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < TIM_NUM; i++) {
            catch_up(i, now());
            if (ch_[i].status) v |= 1u << i;
        }
        return v;
    }
    uint32_t on_read_all_eoi(const Def &) {
        for (uint32_t i = 0; i < TIM_NUM; i++) {
            catch_up(i, now());
            ch_[i].status = false;
        }
        update_irq();
        return 0;
    }
    void on_write_control(const Def &d, uint32_t v) {
        uint32_t i = d.index;
        Channel &c = ch_[i];
        catch_up(i, now());
        bool was = c.running;
        bool on = v & TIM_CONTROL_ENABLE;
        if (was && !on) c.frozen = current(i);
        control(i) = v & 0x1Fu;
        if (on && !was) {
            c.running = true;
            c.high_phase = false;
            c.start = now();
            c.start_value = segment_value(i, true);
        }
        c.running = on;
        arm(i);
        update_output(i);
        update_irq();
    }

  public:
    static constexpr size_t kRegCount = TIM_NUM * 5 + 4 + TIM_NUM;
    static constexpr std::array<Def, kRegCount> make_table() {
        std::array<Def, kRegCount> t{};
        size_t n = 0;
        for (uint8_t i = 0; i < TIM_NUM; i++) {
            uint32_t b = i * 0x14u;
            t[n++] = {b + 0x00, "LoadCount", 0, 0xFFFFFFFFu, i};
            t[n++] = {b + 0x04, "CurrentValue", 0, 0, i, &TimerBlock::on_read_current};
            t[n++] = {b + 0x08, "ControlReg", 0, 0x1Fu, i, nullptr, &TimerBlock::on_write_control};
            t[n++] = {b + 0x0C, "EOI", 0, 0, i, &TimerBlock::on_read_eoi};
            t[n++] = {b + 0x10, "IntStatus", 0, 0, i, &TimerBlock::on_read_int_status};
        }
        t[n++] = {0xA0, "TIM_IntStatus", 0, 0, 0, &TimerBlock::on_read_all_status};
        t[n++] = {0xA4, "TIM_EOI", 0, 0, 0, &TimerBlock::on_read_all_eoi};
        t[n++] = {0xA8, "TIM_RawIntStatus", 0, 0, 0, &TimerBlock::on_read_raw_status};
        t[n++] = {0xAC, "TIM_Comp", 0, 0, 0};
        for (uint8_t i = 0; i < TIM_NUM; i++)
            t[n++] = {0xB0u + i * 4u, "TIM_ReloadCount", 0, 0xFFFFFFFFu, i};
        return t;
    }
    static const std::array<Def, kRegCount> kRegs;

  private:
    std::array<Channel, TIM_NUM> ch_{};
    pins::Owner owner_ = 0;
};

// The register map: five registers per timer, the block's shared status and
// acknowledge registers, then the PWM high-phase counts.
constexpr std::array<TimerBlock::Def, TimerBlock::kRegCount> TimerBlock::kRegs = TimerBlock::make_table();

VX_SIM_REGISTER_MODEL("timer", [] { return std::unique_ptr<Model>(new TimerBlock); });

} // namespace
} // namespace vx::sim
