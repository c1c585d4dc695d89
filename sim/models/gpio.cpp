// GPIO block: six ports of output data, direction and pull-up registers over
// the pin net, the function select, edge detection into per-port pending bits
// (interrupt lines 13-15, 25, 37, 38) and the wake unit.
#include <array>
#include <vector>

#include "gpio.h"

#include "pinnet.h"
#include "sim/model.h"
#include "zk8810.h"

namespace vx::sim {
namespace {

// A function-local static exists from its first use, whatever the order of static initialization.
// Entries are never removed, so whatever a callback captures must stay valid for as long as pin
// functions can change.
std::vector<std::function<void(int)>> &function_watchers() {
    static std::vector<std::function<void(int)>> w;
    return w;
}

constexpr uint32_t kPort = GPIO_PORT_STRIDE;
constexpr uint32_t kAlt = GPIO_ALT_OFFSET;
constexpr uint32_t kIntp = GPIO_INTP_OFFSET;
constexpr uint32_t kWake = GPIO_WAKE_OFFSET;

class Gpio final : public TableModel<Gpio> {
  public:
    Gpio() : TableModel("gpio", GPIO_BASE, GPIO_BLOCK_SIZE, kRegs) {
        owner_ = pins::attach("gpio");
        for (int pin = 0; pin < pins::kPinCount; pin++)
            pins::watch(pin, [this](int p, bool level) { on_pin_change(p, level); });
    }

    // The old drives are released first, then each pin's drive is worked out again from the
    // registers.
    void on_reset() {
        pins::release(owner_);
        wake_events_ = 0;
        for (uint32_t port = 0; port < GPIO_PORT_NUM; port++)
            apply_port(port);
    }

    // Each line is a level: it stays set while at least one of the port's pending bits is set, so
    // clearing one of two pending pins does not drop it.
    void update_irq() {
        for (uint32_t port = 0; port < GPIO_PORT_NUM; port++)
            set_line(GPIO_PortIrqLine(port), (value_at(kIntp + port * GPIO_INTP_STRIDE + 4) & 0xFFFFu) != 0);
    }

    // Two bits per pin, one register per port. With 16 pins per port, pin 19 is bit 3 of port 1,
    // so its field starts at bit 6 of that port's ALT register. The caller checks the pin's range.
    unsigned function(int pin) {
        uint32_t alt = value_at(kAlt + static_cast<uint32_t>(pin) / GPIO_PIN_PER_PORT * 4);
        return (alt >> (static_cast<uint32_t>(pin) % GPIO_PIN_PER_PORT * 2)) & GPIO_ALT_FIELD_Msk;
    }

    // Edges seen on wake-enabled pins (while GPIO wake is on), for tests.
    uint32_t wake_events() const { return wake_events_; }

  private:
    // --- handlers
    uint32_t on_read_iodr(const Def &d) {
        // The input field is sampled from the pin net at each read, while the output bits return
        // what was last written. The two can differ on a pin this block does not drive.
        uint32_t in = 0;
        for (uint32_t bit = 0; bit < GPIO_PIN_PER_PORT; bit++)
            if (pins::level(static_cast<int>(d.index * GPIO_PIN_PER_PORT + bit))) in |= 1u << bit;
        return (value(d) & 0xFFFFu) | (in << GPIO_IODR_IN_Pos);
    }
    void on_write_iodr(const Def &d, uint32_t v) {
        value(d) = v & 0xFFFFu;
        apply_port(d.index);
    }
    void on_write_bsrr(const Def &d, uint32_t v) {
        uint32_t &od = value_at(d.index * kPort);
        // Reset bits are applied after set bits, so a pin named in both halves of one write ends
        // up low.
        od = (od | (v & 0xFFFFu)) & ~(v >> GPIO_BSRR_RESET_Pos);
        apply_port(d.index);
    }
    void on_write_port_reg(const Def &d, uint32_t v) {
        value(d) = v & 0xFFFFu;
        apply_port(d.index);
    }
    void on_write_alt(const Def &d, uint32_t v) {
        uint32_t old = value(d);
        value(d) = v;
        // The new value is stored and driven before the watchers run, so a watcher that calls
        // gpio_function already sees the new field.
        apply_port(d.index);
        // Only pins whose field changed are reported. Going from 0b0100 to 0b1000 gives the
        // difference 0b1100, which is pin 1 alone, reported once to each watcher.
        for (uint32_t bit = 0; bit < GPIO_PIN_PER_PORT; bit++)
            if (((old ^ v) >> (bit * 2)) & GPIO_ALT_FIELD_Msk)
                for (auto &fn : function_watchers())
                    fn(static_cast<int>(d.index * GPIO_PIN_PER_PORT + bit));
    }
    void on_write_intp_sta(const Def &d, uint32_t v) {
        // Writing 1 clears a pending bit and writing 0 keeps it: 0x5 pending with 0x4 written
        // leaves 0x1.
        value(d) &= ~(v & 0xFFFFu);
        update_irq();
    }

    // The port's registers decide what the GPIO block does to each of its pins.
    void apply_port(uint32_t port) {
        uint32_t od = value_at(port * kPort + 0x0);
        uint32_t oen = value_at(port * kPort + 0x8);
        uint32_t pue = value_at(port * kPort + 0xC);
        uint32_t alt = value_at(kAlt + port * 4);
        // OEN is active low, so a 0 bit makes a GPIO pin an output, and an output ignores its
        // pull-up. A pin given to another function gets no output drive from here, but its pull-up
        // still applies.
        for (uint32_t bit = 0; bit < GPIO_PIN_PER_PORT; bit++) {
            bool is_gpio = ((alt >> (bit * 2)) & GPIO_ALT_FIELD_Msk) == GPIO_ALT_GPIO;
            pins::Drive d = pins::Drive::Off;
            if (is_gpio && !(oen & (1u << bit)))
                d = (od & (1u << bit)) ? pins::Drive::High : pins::Drive::Low;
            else if (pue & (1u << bit))
                d = pins::Drive::PullUp;
            pins::drive(owner_, static_cast<int>(port * GPIO_PIN_PER_PORT + bit), d);
        }
    }

    void on_pin_change(int pin, bool level) {
        uint32_t port = static_cast<uint32_t>(pin) / GPIO_PIN_PER_PORT;
        uint32_t bit = static_cast<uint32_t>(pin) % GPIO_PIN_PER_PORT;
        // The type field holds one bit per direction, so a pin with both set reacts to both edges.
        // The function select and OEN are not consulted. Pin 37 is port 2, bit 5, so its field
        // starts at bit 10.
        uint32_t type = (value_at(kIntp + port * GPIO_INTP_STRIDE) >> (bit * 2)) & GPIO_INTP_TYPE_Msk;
        bool hit = level ? (type & GPIO_INTP_TYPE_RISING) : (type & GPIO_INTP_TYPE_FALLING);
        if (!hit) return;
        value_at(kIntp + port * GPIO_INTP_STRIDE + 4) |= 1u << bit;
        // Wake enables are packed 32 pins to a register, unlike the other registers. Pin 37 uses
        // the second one, WAKE_P1_EN, at bit 5. Only edges that passed the type test above are
        // counted.
        uint32_t wake_en = value_at(kWake + 4 + (static_cast<uint32_t>(pin) / 32) * 4);
        if ((value_at(kWake) & GPIO_WAKE_TYPE_GPIO) && (wake_en & (1u << (pin % 32)))) wake_events_++;
        update_irq();
    }

    uint32_t zero(const Def &) { return 0; } // BSRR reads as 0

    static constexpr uint32_t kAll = 0xFFFFFFFFu;
// The port number n sets both the register's offset and the index that handlers read as d.index.
// The offsets are repeated as numbers in apply_port, on_write_bsrr, update_irq and on_pin_change,
// so they have to change together. OEN resets to all ones, which makes the pins inputs.
#define GPIO_PORT_REGS(n)                                                                                    \
    {n * kPort + 0x0, "IODR", 0, 0xFFFFu, n, &Gpio::on_read_iodr, &Gpio::on_write_iodr},                     \
        {n * kPort + 0x4, "BSRR", 0, 0, n, &Gpio::zero, &Gpio::on_write_bsrr},                               \
        {n * kPort + 0x8, "OEN", 0xFFFFu, 0xFFFFu, n, nullptr, &Gpio::on_write_port_reg},                    \
        {n * kPort + 0xC, "PUE", 0, 0xFFFFu, n, nullptr, &Gpio::on_write_port_reg},                          \
        {kAlt + n * 4, "ALT", GPIO_ALT_RESET, kAll, n, nullptr, &Gpio::on_write_alt},                        \
        {kIntp + n * GPIO_INTP_STRIDE, "INTP_TYPE", 0, kAll, n}, {                                           \
        kIntp + n *GPIO_INTP_STRIDE + 4, "INTP_STA", 0, 0, n, nullptr, &Gpio::on_write_intp_sta              \
    }
    static constexpr Def kRegs[] = {
        GPIO_PORT_REGS(0u),
        GPIO_PORT_REGS(1u),
        GPIO_PORT_REGS(2u),
        GPIO_PORT_REGS(3u),
        GPIO_PORT_REGS(4u),
        GPIO_PORT_REGS(5u),
        {kWake + 0x0, "WAKE_TYPE_EN", 0, kAll, 0},
        {kWake + 0x4, "WAKE_P0_EN", 0, kAll, 0},
        {kWake + 0x8, "WAKE_P1_EN", 0, kAll, 1},
        {kWake + 0xC, "WAKE_P2_EN", 0, kAll, 2},
    };
#undef GPIO_PORT_REGS

    pins::Owner owner_;
    uint32_t wake_events_ = 0;
};

VX_SIM_REGISTER_MODEL("gpio", [] { return std::unique_ptr<Model>(new Gpio); });

} // namespace

// Tests: wake-enabled edges the GPIO block has seen in this boot.
uint32_t gpio_wake_events() {
    // Without the model the count reads as 0.
    auto *g = static_cast<Gpio *>(find_model("gpio"));
    return g ? g->wake_events() : 0;
}

unsigned gpio_function(int pin) {
    static auto *g = static_cast<Gpio *>(find_model("gpio"));
    if (!g || pin < 0 || pin >= pins::kPinCount) return GPIO_ALT_GPIO;
    return g->function(pin);
}

void gpio_watch_functions(std::function<void(int pin)> fn) {
    function_watchers().push_back(std::move(fn));
}

} // namespace vx::sim
