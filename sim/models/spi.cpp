// SPI masters: three general synchronous-serial controllers (16-frame FIFOs)
// and the high-speed port (63-byte FIFOs). A frame leaves the transmit FIFO
// when the port may clock (general: enabled and a slave enabled; high-speed: a
// divider set and the FIFO out of reset), takes frame-bits x bit time on the
// board clock and lands in the receive FIFO with what the attached device
// answered. Bit times come from the divider and the core clock in FREQ_SEL
// and are kept as exact fractions of a tick, so a long run keeps its rate.
//
// Interrupts are levels from the FIFO thresholds (plus the general ports'
// latched overflow and underflow bits). DMA requests: transmit while the FIFO
// is at or below its request level; receive while data waits above its level
// and either a whole burst is in or the transmitter has run dry, because a
// burst reads without looking at the FIFO again.
#include "spi.h"

#include <algorithm>
#include <array>
#include <deque>
#include <sstream>
#include <string>

#include "dma.h"
#include "gpio.h"
#include "pinnet.h"
#include "sim/model.h"
#include "zk8810.h"
#include "zk8810_spi.h"

namespace vx::sim {
namespace {

struct Instance {
    const char *name;
    uint32_t base;
    int irq;
    unsigned hs_tx, hs_rx;
    int sck, mosi, miso, cs;
    unsigned function; // the pins' function select for this port
};
constexpr Instance kInstances[spi::kPortCount] = {
    {"hspi", HSPI_BASE, SPI5_IRQn, DMA_HS_HSPI_TX, DMA_HS_HSPI_RX, HSPI_SCK_PIN, HSPI_MOSI_PIN, HSPI_MISO_PIN,
     HSPI_CS_PIN, HSPI_PIN_FUNCTION},
    {"spi0", SPI0_BASE, SPI0_IRQn, DMA_HS_SPI0_TX, DMA_HS_SPI0_RX, SPI0_SCK_PIN, SPI0_MOSI_PIN, SPI0_MISO_PIN,
     SPI0_CS_PIN, SPI0_PIN_FUNCTION},
    {"spi1", SPI1_BASE, SPI1_IRQn, DMA_HS_SPI1_TX, DMA_HS_SPI1_RX, SPI1_SCK_PIN, SPI1_MOSI_PIN, SPI1_MISO_PIN,
     SPI1_CS_PIN, SPI1_PIN_FUNCTION},
    {"spi2", SPI2_BASE, SPI2_IRQn, DMA_HS_SPI2_TX, DMA_HS_SPI2_RX, SPI2_SCK_PIN, SPI2_MOSI_PIN, SPI2_MISO_PIN,
     SPI2_CS_PIN, SPI2_PIN_FUNCTION},
};

// Bursts the driver programs: 8 frames on a general port, 32 on the high-speed one.
constexpr size_t kGeneralBurst = 8, kHsBurst = 32;

uint64_t core_clock() {
    uint32_t n = (bus_read(SYSCTRL_BASE, 4) & SYSCTRL_FREQ_SEL_PLL_Msk) >> SYSCTRL_FREQ_SEL_PLL_Pos;
    return 12'000'000ull * (n + 1);
}

// What both kinds of port share: the wire, frame timing and the pins.
class Wire {
  public:
    explicit Wire(const Instance &hw) : hw_(hw) {
        std::string n = hw.name;
        owner_ = pins::attach(hw.name);
        dev_owner_ = pins::attach((n + "-device").c_str());
        cs_owner_ = pins::attach((n + "-cs").c_str());
        gpio_watch_functions([this](int pin) {
            if (pin == hw_.cs) set_cs(cs_active_);
        });
    }

    // The hardware chip select: driven only while its pin has the port's
    // function (low while a transfer runs), left to the GPIOs otherwise.
    void set_cs(bool active) {
        cs_active_ = active;
        pins::Drive d = pins::Drive::Off;
        if (gpio_function(hw_.cs) == hw_.function) d = active ? pins::Drive::Low : pins::Drive::High;
        pins::drive(cs_owner_, hw_.cs, d);
    }

    // Replaces every device (null: none) or, with `more`, adds one beside
    // those attached.
    void attach(spi::SpiDevice *dev, int cs_pin, bool more = false) {
        if (!more) {
            for (Slot &s : slots_)
                if (s.watch) pins::unwatch(s.watch);
            slots_.clear();
        }
        if (!dev) return;
        Slot s{dev, cs_pin, 0};
        if (cs_pin >= 0 && cs_pin < pins::kPinCount) {
            s.watch = pins::watch(cs_pin, [dev](int, bool level) { dev->select(!level); });
            if (!pins::level(cs_pin)) dev->select(true);
        }
        slots_.push_back(s);
    }

    // Board reset: nothing shifting, no requests, the frame count from zero.
    void power_on() {
        reset_wire();
        set_cs(false);
        frames_ = 0;
        req_tx = req_rx = false;
        dma::request(hw_.hs_tx, false);
        dma::request(hw_.hs_rx, false);
    }

    void reset_wire() {
        cancel(frame_event_);
        for (EventId e : pin_events_)
            cancel(e);
        pin_events_.clear();
        frame_event_ = 0;
        frac_ = 0;
        shifting_ = false;
        running_ = false;
        pins::release(owner_);
        pins::release(dev_owner_);
    }

    // Starts one frame whose bit time is num / den ticks; done(rx) runs at its end.
    template <class Done>
    void shift(uint32_t tx, unsigned bits, unsigned mode, uint64_t num, uint64_t den, Done done) {
        uint32_t rx = (1u << bits) - 1u;
        Tick t0 = now(), hold = 0;
        // Two devices selected at once both drive data in: the zeros win.
        for (Slot &s : slots_) {
            if (s.selected()) {
                rx &= s.dev->exchange(tx, bits);
                hold = std::max(hold, s.dev->frame_ends_no_earlier_than());
            } else {
                s.dev->clock_deselected(tx, bits);
            }
        }
        rx &= (1u << bits) - 1u;
        uint64_t total = frac_ + num * bits;
        Tick len = total / den;
        frac_ = total % den;
        if (len == 0) len = 1;
        if (hold > t0 + len) len = hold - t0;
        if (pins_on_) draw(t0, tx, rx, bits, mode, num, den);
        shifting_ = true;
        frames_++;
        frame_event_ = schedule(t0 + len, [this, rx, done] {
            frame_event_ = 0;
            shifting_ = false;
            done(rx);
        });
    }
    void idle() { frac_ = 0; }

    void set_pins(bool on, unsigned mode) {
        pins_on_ = on;
        apply_pins(mode);
    }
    // A port drives its pins only while it runs (enabled, or a divider set),
    // so a closed port leaves them to the GPIOs.
    void set_running(bool on, unsigned mode) {
        if (on && running_ && shifting_) return; // a frame is drawing the pins
        running_ = on;
        apply_pins(mode);
    }
    void apply_pins(unsigned mode) {
        if (pins_on_ && running_) {
            idle_pins(mode);
            return;
        }
        pins::release(owner_);
        pins::release(dev_owner_);
    }
    void idle_pins(unsigned mode) {
        if (!pins_on_ || !running_) return;
        pins::drive(owner_, hw_.sck, (mode & 2) ? pins::Drive::High : pins::Drive::Low);
        pins::drive(owner_, hw_.mosi, pins::Drive::High);
        pins::drive(dev_owner_, hw_.miso, pins::Drive::High);
    }

    bool shifting_ = false;
    uint64_t frames_ = 0;
    bool req_tx = false, req_rx = false; // DMA request levels driven

  private:
    // Clock and data of one frame. Phase 0: data changes at the start of each
    // bit and the leading edge (which samples) comes mid-bit; phase 1: the
    // leading edge starts the bit with the new data and the trailing edge
    // samples mid-bit. The clock rests at its polarity.
    void draw(Tick t0, uint32_t tx, uint32_t rx, unsigned bits, unsigned mode, uint64_t num, uint64_t den) {
        bool cpol = mode & 2, cpha = mode & 1;
        pin_events_.clear(); // the previous frame's edges have all run
        auto at = [&](uint64_t half) { return t0 + (half * num) / (2 * den); };
        auto put = [this](Tick when, pins::Owner o, int pin, bool level) {
            pins::Drive d = level ? pins::Drive::High : pins::Drive::Low;
            if (when <= now())
                pins::drive(o, pin, d);
            else
                pin_events_.push_back(schedule(when, [o, pin, d] { pins::drive(o, pin, d); }));
        };
        for (unsigned i = 0; i < bits; i++) {
            bool out = (tx >> (bits - 1 - i)) & 1u, in = (rx >> (bits - 1 - i)) & 1u;
            Tick data_at = at(2 * i);
            put(data_at, owner_, hw_.mosi, out);
            put(data_at, dev_owner_, hw_.miso, in);
            put(at(cpha ? 2 * i : 2 * i + 1), owner_, hw_.sck, !cpol);
            put(at(cpha ? 2 * i + 1 : 2 * i + 2), owner_, hw_.sck, cpol);
        }
    }

    const Instance &hw_;
    pins::Owner owner_ = 0, dev_owner_ = 0, cs_owner_ = 0;
    bool cs_active_ = false;
    struct Slot {
        spi::SpiDevice *dev;
        int cs_pin;
        pins::WatchId watch;
        bool selected() const { return cs_pin < 0 || cs_pin >= pins::kPinCount || !pins::level(cs_pin); }
    };
    std::vector<Slot> slots_;
    EventId frame_event_ = 0;
    std::vector<EventId> pin_events_;
    uint64_t frac_ = 0;
    bool pins_on_ = false;
    bool running_ = false;
};

class Port {
  public:
    virtual ~Port() = default;
    virtual Wire &wire() = 0;
    virtual spi::Line line() = 0;
};
std::array<Port *, spi::kPortCount> g_ports{};

// Keeps DMA requests and the line consistent: a burst the requests trigger
// reads or writes the FIFO and calls back in; those nested calls only update
// the requests and the outer call sets the line once it has all settled.
template <class M> class Settle {
  public:
    void run(M &m) {
        m.update_requests();
        if (in_) {
            again_ = true;
            return;
        }
        in_ = true;
        do {
            again_ = false;
            m.update_requests();
        } while (again_);
        in_ = false;
        m.set_irq_line();
    }
    // Drives one request line when its level changes.
    void drive(bool &current, unsigned handshake, bool level) {
        if (level == current) return;
        current = level;
        again_ = true;
        dma::request(handshake, level);
    }

  private:
    bool in_ = false, again_ = false;
};

// ----------------------------------------------------------- general port
class GeneralSpi final : public TableModel<GeneralSpi>, public Port {
  public:
    explicit GeneralSpi(unsigned port)
        : TableModel(kInstances[port].name, kInstances[port].base, SPI_BLOCK_SIZE, kRegs), port_(port),
          hw_(kInstances[port]), wire_(hw_) {
        g_ports[port] = this;
    }
    ~GeneralSpi() override {
        if (g_ports[port_] == this) g_ports[port_] = nullptr;
    }

    void on_reset() {
        wire_.power_on();
        st_ = State{};
    }
    void update_irq() { settle_.run(*this); }
    void set_irq_line() { set_line(hw_.irq, enabled() && (risr() & st_.imr) != 0); }
    void update_requests() {
        // Each level is computed just before it is driven: driving one runs a
        // burst that changes the FIFOs the other depends on.
        bool tx = enabled() && (st_.dmacr & SPI_DMACR_TDMAE) && st_.tx.size() <= st_.dmatdlr;
        settle_.drive(wire_.req_tx, hw_.hs_tx, tx);
        bool rx = enabled() && (st_.dmacr & SPI_DMACR_RDMAE) && st_.rx.size() > st_.dmardlr &&
                  (st_.rx.size() >= kGeneralBurst || (st_.tx.empty() && !wire_.shifting_));
        settle_.drive(wire_.req_rx, hw_.hs_rx, rx);
    }

    Wire &wire() override { return wire_; }
    spi::Line line() override {
        spi::Line l;
        l.enabled = enabled();
        l.mode = mode();
        l.bits = bits();
        l.bit_rate = st_.baudr ? core_clock() / 4 / st_.baudr : 0;
        l.frames = wire_.frames_;
        return l;
    }

    // ---- register handlers
    void on_write_ctrlr0(const Def &, uint32_t v) {
        if (!enabled()) st_.ctrlr0 = v & 0xFFFFu;
    }
    void on_write_ssienr(const Def &, uint32_t v) {
        bool on = v & 1u;
        if (!on) {
            wire_.reset_wire();
            st_.tx.clear();
            st_.rx.clear();
            st_.latched = 0;
        } else if (!enabled()) {
            wire_.set_running(true, mode());
        }
        st_.ssienr = on;
        update_cs();
        kick();
        update_irq();
    }
    void on_write_ser(const Def &, uint32_t v) {
        st_.ser = v & 0xFFu;
        update_cs(); // before the device sees a frame
        kick();
        update_irq();
    }
    void on_write_baudr(const Def &, uint32_t v) {
        if (!enabled()) st_.baudr = v & 0xFFFEu; // even dividers only
    }
    void on_write_reg(const Def &d, uint32_t v) {
        uint32_t &r = field(d.offset);
        r = v & d.writable;
        update_irq();
    }
    uint32_t on_read_reg(const Def &d) { return field(d.offset); }
    uint32_t on_read_txflr(const Def &) { return static_cast<uint32_t>(st_.tx.size()); }
    uint32_t on_read_rxflr(const Def &) { return static_cast<uint32_t>(st_.rx.size()); }
    uint32_t on_read_sr(const Def &) {
        uint32_t v = 0;
        if (wire_.shifting_ || (!st_.tx.empty() && st_.ser)) v |= SPI_SR_BUSY;
        if (st_.tx.size() < SPI_FIFO_DEPTH) v |= SPI_SR_TFNF;
        if (st_.tx.empty()) v |= SPI_SR_TFE;
        if (!st_.rx.empty()) v |= SPI_SR_RFNE;
        if (st_.rx.size() >= SPI_FIFO_DEPTH) v |= SPI_SR_RFF;
        return v;
    }
    uint32_t on_read_isr(const Def &) { return enabled() ? risr() & st_.imr : 0; }
    uint32_t on_read_risr(const Def &) { return enabled() ? risr() : 0; }
    uint32_t on_read_clear(const Def &d) {
        uint32_t bits = d.offset == 0x38   ? SPI_INT_TXO
                        : d.offset == 0x3C ? SPI_INT_RXO
                        : d.offset == 0x40 ? SPI_INT_RXU
                        : d.offset == 0x48 ? SPI_INT_ALL
                                           : 0;
        st_.latched &= ~bits;
        update_irq();
        return 0;
    }
    uint32_t on_read_dr(const Def &) {
        if (st_.rx.empty()) {
            st_.latched |= SPI_INT_RXU;
            update_irq();
            return 0;
        }
        uint32_t v = st_.rx.front();
        st_.rx.pop_front();
        update_irq();
        return v;
    }
    void on_write_dr(const Def &, uint32_t v) {
        if (!enabled()) return;
        if (st_.tx.size() >= SPI_FIFO_DEPTH)
            st_.latched |= SPI_INT_TXO;
        else
            st_.tx.push_back(static_cast<uint16_t>(v & ((1u << bits()) - 1u)));
        kick();
        update_irq();
    }
    void ignore_write(const Def &, uint32_t) {}

    static constexpr Def kRegs[] = {
        {0x00, "CTRLR0", 0x07, 0xFFFF, 0, &GeneralSpi::on_read_reg, &GeneralSpi::on_write_ctrlr0},
        {0x04, "CTRLR1", 0, 0xFFFF, 0, &GeneralSpi::on_read_reg, &GeneralSpi::on_write_reg},
        {0x08, "SSIENR", 0, 1, 0, &GeneralSpi::on_read_reg, &GeneralSpi::on_write_ssienr},
        {0x0C, "MWCR", 0, 7, 0, &GeneralSpi::on_read_reg, &GeneralSpi::on_write_reg},
        {0x10, "SER", 0, 0xFF, 0, &GeneralSpi::on_read_reg, &GeneralSpi::on_write_ser},
        {0x14, "BAUDR", 0, 0xFFFE, 0, &GeneralSpi::on_read_reg, &GeneralSpi::on_write_baudr},
        {0x18, "TXFTLR", 0, 0x1F, 0, &GeneralSpi::on_read_reg, &GeneralSpi::on_write_reg},
        {0x1C, "RXFTLR", 0, 0x1F, 0, &GeneralSpi::on_read_reg, &GeneralSpi::on_write_reg},
        {0x20, "TXFLR", 0, 0, 0, &GeneralSpi::on_read_txflr, &GeneralSpi::ignore_write},
        {0x24, "RXFLR", 0, 0, 0, &GeneralSpi::on_read_rxflr, &GeneralSpi::ignore_write},
        {0x28, "SR", SPI_SR_TFNF | SPI_SR_TFE, 0, 0, &GeneralSpi::on_read_sr, &GeneralSpi::ignore_write},
        {0x2C, "IMR", 0, SPI_INT_ALL, 0, &GeneralSpi::on_read_reg, &GeneralSpi::on_write_reg},
        {0x30, "ISR", 0, 0, 0, &GeneralSpi::on_read_isr, &GeneralSpi::ignore_write},
        {0x34, "RISR", 0, 0, 0, &GeneralSpi::on_read_risr, &GeneralSpi::ignore_write},
        {0x38, "TXOICR", 0, 0, 0, &GeneralSpi::on_read_clear, &GeneralSpi::ignore_write},
        {0x3C, "RXOICR", 0, 0, 0, &GeneralSpi::on_read_clear, &GeneralSpi::ignore_write},
        {0x40, "RXUICR", 0, 0, 0, &GeneralSpi::on_read_clear, &GeneralSpi::ignore_write},
        {0x44, "MSTICR", 0, 0, 0, &GeneralSpi::on_read_clear, &GeneralSpi::ignore_write},
        {0x48, "ICR", 0, 0, 0, &GeneralSpi::on_read_clear, &GeneralSpi::ignore_write},
        {0x4C, "DMACR", 0, 3, 0, &GeneralSpi::on_read_reg, &GeneralSpi::on_write_reg},
        {0x50, "DMATDLR", 0, 0x1F, 0, &GeneralSpi::on_read_reg, &GeneralSpi::on_write_reg},
        {0x54, "DMARDLR", 0, 0x1F, 0, &GeneralSpi::on_read_reg, &GeneralSpi::on_write_reg},
        {0x58, "IDR", SPI_IDR_VALUE, 0, 0, nullptr, &GeneralSpi::ignore_write},
        {0x5C, "VERSION", SPI_VERSION_VALUE, 0, 0, nullptr, &GeneralSpi::ignore_write},
        {0x60, "DR", 0, 0xFFFF, 0, &GeneralSpi::on_read_dr, &GeneralSpi::on_write_dr},
    };

  private:
    struct State {
        uint32_t ctrlr0 = 0x07, ctrlr1 = 0, ssienr = 0, mwcr = 0, ser = 0, baudr = 0;
        uint32_t txftlr = 0, rxftlr = 0, imr = 0, dmacr = 0, dmatdlr = 0, dmardlr = 0;
        uint32_t latched = 0; // TXO, RXU, RXO until cleared
        std::deque<uint16_t> tx, rx;
    };

    bool enabled() const { return st_.ssienr; }
    unsigned bits() const { return (st_.ctrlr0 & SPI_CTRLR0_DFS_Msk) + 1; }
    unsigned mode() const {
        return ((st_.ctrlr0 & SPI_CTRLR0_SCPH) ? 1u : 0u) | ((st_.ctrlr0 & SPI_CTRLR0_SCPOL) ? 2u : 0u);
    }
    uint32_t risr() const {
        uint32_t v = st_.latched;
        if (st_.tx.size() <= st_.txftlr) v |= SPI_INT_TXE;
        if (st_.rx.size() > st_.rxftlr) v |= SPI_INT_RXF;
        return v;
    }
    uint32_t &field(uint32_t offset) {
        switch (offset) {
        case 0x04:
            return st_.ctrlr1;
        case 0x08:
            return st_.ssienr;
        case 0x0C:
            return st_.mwcr;
        case 0x10:
            return st_.ser;
        case 0x14:
            return st_.baudr;
        case 0x18:
            return st_.txftlr;
        case 0x1C:
            return st_.rxftlr;
        case 0x2C:
            return st_.imr;
        case 0x4C:
            return st_.dmacr;
        case 0x50:
            return st_.dmatdlr;
        case 0x54:
            return st_.dmardlr;
        default:
            return st_.ctrlr0;
        }
    }

    // Slave 0's select follows SER bit 0 while the port is enabled: one
    // transfer of the driver is one selection, however its frames are fed.
    void update_cs() { wire_.set_cs(enabled() && (st_.ser & 1u)); }

    // The next frame goes out when the port may clock and one is waiting.
    void kick() {
        if (wire_.shifting_ || !enabled() || !st_.ser || st_.tx.empty() || st_.baudr == 0) {
            if (!wire_.shifting_ && st_.tx.empty()) wire_.idle();
            return;
        }
        uint32_t tx = st_.tx.front();
        st_.tx.pop_front();
        // One bit: BAUDR clocks of SystemCoreClock / 4.
        wire_.shift(tx, bits(), mode(), uint64_t{st_.baudr} * 4 * kTicksPerSecond, core_clock(),
                    [this](uint32_t rx) { frame_done(rx); });
    }
    void frame_done(uint32_t rx) {
        if (st_.rx.size() >= SPI_FIFO_DEPTH)
            st_.latched |= SPI_INT_RXO;
        else
            st_.rx.push_back(static_cast<uint16_t>(rx));
        kick();
        update_irq();
    }

    unsigned port_;
    const Instance &hw_;
    Wire wire_;
    State st_;
    Settle<GeneralSpi> settle_;
};

// -------------------------------------------------------- high-speed port
class HighSpeedSpi final : public TableModel<HighSpeedSpi>, public Port {
  public:
    HighSpeedSpi() : TableModel("hspi", HSPI_BASE, HSPI_BLOCK_SIZE, kRegs), hw_(kInstances[0]), wire_(hw_) {
        g_ports[0] = this;
    }
    ~HighSpeedSpi() override {
        if (g_ports[0] == this) g_ports[0] = nullptr;
    }

    void on_reset() {
        wire_.power_on();
        st_ = State{};
    }
    void update_irq() { settle_.run(*this); }
    void set_irq_line() {
        bool on = (st_.cr0 & HSPI_CR0_IRQ_EN) &&
                  (((st_.cr0 & HSPI_CR0_TXT_IE) && tisr()) || ((st_.cr0 & HSPI_CR0_RXT_IE) && risr()));
        set_line(hw_.irq, on);
    }
    void update_requests() {
        bool tx = (st_.cr0 & HSPI_CR0_TX_DMA) && st_.tx.size() <= HSPI_FIFO_DEPTH - kHsBurst;
        settle_.drive(wire_.req_tx, hw_.hs_tx, tx);
        bool rx = (st_.cr0 & HSPI_CR0_RX_DMA) && !st_.rx.empty() &&
                  (st_.rx.size() >= kHsBurst || (st_.tx.empty() && !wire_.shifting_));
        settle_.drive(wire_.req_rx, hw_.hs_rx, rx);
    }

    Wire &wire() override { return wire_; }
    spi::Line line() override {
        spi::Line l;
        l.enabled = divider() != 0;
        l.mode = mode();
        l.bits = 8;
        l.bit_rate = divider() ? core_clock() / 2 / divider() : 0;
        l.frames = wire_.frames_;
        return l;
    }

    // ---- register handlers
    void on_write_cr0(const Def &, uint32_t v) {
        st_.cr0 = v;
        wire_.set_running(divider() != 0, mode());
        update_irq();
    }
    void on_write_fcr(const Def &, uint32_t v) {
        st_.fcr = v & 0x3F3FFFu;
        if (v & HSPI_FCR_TX_RST) st_.tx.clear();
        if (v & HSPI_FCR_RX_RST) st_.rx.clear();
        kick();
        update_irq();
    }
    void on_write_cr1(const Def &, uint32_t v) {
        st_.cr1 = v;
        wire_.set_running(divider() != 0, mode());
        kick();
        update_irq();
    }
    void on_write_reg(const Def &d, uint32_t v) { (d.offset == 0x04 ? st_.flcr : st_.dcr) = v; }
    uint32_t on_read_reg(const Def &d) {
        switch (d.offset) {
        case 0x00:
            return st_.cr0;
        case 0x04:
            return st_.flcr;
        case 0x0C:
            return st_.fcr;
        case 0x1C:
            return st_.cr1;
        case 0x24:
            return st_.dcr;
        default:
            return 0;
        }
    }
    uint32_t on_read_rdr(const Def &) {
        if (st_.rx.empty()) return 0;
        uint32_t v = st_.rx.front();
        st_.rx.pop_front();
        update_irq();
        return v;
    }
    void on_write_wdr(const Def &, uint32_t v) {
        if ((st_.fcr & HSPI_FCR_TX_RST) || st_.tx.size() >= HSPI_FIFO_DEPTH) return;
        st_.tx.push_back(static_cast<uint8_t>(v));
        kick();
        update_irq();
    }
    uint32_t on_read_sr(const Def &) {
        uint32_t v = 0;
        if (wire_.shifting_ || !st_.tx.empty()) v |= HSPI_SR_BUSY;
        if (st_.tx.empty()) v |= HSPI_SR_TX_EMPTY;
        if (st_.tx.size() >= HSPI_FIFO_DEPTH) v |= HSPI_SR_TX_FULL;
        if (st_.rx.empty()) v |= HSPI_SR_RX_EMPTY;
        if (st_.rx.size() >= HSPI_FIFO_DEPTH) v |= HSPI_SR_RX_FULL;
        return v;
    }
    uint32_t on_read_fsr(const Def &) {
        return static_cast<uint32_t>(st_.tx.size() | (st_.rx.size() << HSPI_FSR_RXL_Pos));
    }
    uint32_t on_read_tisr(const Def &) { return tisr() ? 1u : 0u; }
    uint32_t on_read_risr(const Def &) { return risr() ? 1u : 0u; }
    void ignore_write(const Def &, uint32_t) {}

    static constexpr Def kRegs[] = {
        {0x00, "CR0", 0, 0, 0, &HighSpeedSpi::on_read_reg, &HighSpeedSpi::on_write_cr0},
        {0x04, "FLCR", 0, 0, 0, &HighSpeedSpi::on_read_reg, &HighSpeedSpi::on_write_reg},
        {0x08, "FLSR", 0, 0, 0, nullptr, &HighSpeedSpi::ignore_write},
        {0x0C, "FCR", 0, 0, 0, &HighSpeedSpi::on_read_reg, &HighSpeedSpi::on_write_fcr},
        {0x10, "RDR", 0, 0, 0, &HighSpeedSpi::on_read_rdr, &HighSpeedSpi::ignore_write},
        {0x14, "WDR", 0, 0, 0, &HighSpeedSpi::on_read_reg, &HighSpeedSpi::on_write_wdr},
        {0x18, "SR", HSPI_SR_TX_EMPTY | HSPI_SR_RX_EMPTY, 0, 0, &HighSpeedSpi::on_read_sr,
         &HighSpeedSpi::ignore_write},
        {0x1C, "CR1", 0, 0, 0, &HighSpeedSpi::on_read_reg, &HighSpeedSpi::on_write_cr1},
        {0x20, "FSR", 0, 0, 0, &HighSpeedSpi::on_read_fsr, &HighSpeedSpi::ignore_write},
        {0x24, "DCR", 0, 0, 0, &HighSpeedSpi::on_read_reg, &HighSpeedSpi::on_write_reg},
        {0x28, "TISR", 0, 0, 0, &HighSpeedSpi::on_read_tisr, &HighSpeedSpi::ignore_write},
        {0x2C, "RISR", 0, 0, 0, &HighSpeedSpi::on_read_risr, &HighSpeedSpi::ignore_write},
    };

  private:
    struct State {
        uint32_t cr0 = 0, flcr = 0, fcr = 0, cr1 = 0, dcr = 0;
        std::deque<uint8_t> tx, rx;
    };

    uint32_t divider() const { return (st_.cr1 >> HSPI_CR1_DIV_Pos) & HSPI_CR1_DIV_Msk; }
    unsigned mode() const { return (st_.cr0 >> HSPI_CR0_MODE_Pos) & 3u; }
    bool tisr() const { return st_.tx.size() <= ((st_.fcr >> HSPI_FCR_TXT_Pos) & HSPI_FCR_T_Msk); }
    bool risr() const { return st_.rx.size() > ((st_.fcr >> HSPI_FCR_RXT_Pos) & HSPI_FCR_T_Msk); }

    void kick() {
        if (wire_.shifting_ || divider() == 0 || (st_.fcr & HSPI_FCR_TX_RST) || st_.tx.empty()) {
            if (!wire_.shifting_ && st_.tx.empty()) wire_.idle();
            return;
        }
        uint8_t tx = st_.tx.front();
        st_.tx.pop_front();
        wire_.set_cs(true); // before the device sees the frame
        // One bit: divider clocks of SystemCoreClock / 2.
        wire_.shift(tx, 8, mode(), uint64_t{divider()} * 2 * kTicksPerSecond, core_clock(),
                    [this](uint32_t rx) { frame_done(rx); });
    }
    void frame_done(uint32_t rx) {
        // A full receive FIFO drops the frame (the transmit-only paths rely on it).
        if (!(st_.fcr & HSPI_FCR_RX_RST) && st_.rx.size() < HSPI_FIFO_DEPTH)
            st_.rx.push_back(static_cast<uint8_t>(rx));
        kick();
        if (!wire_.shifting_) wire_.set_cs(false);
        update_irq();
    }

    const Instance &hw_;
    Wire wire_;
    State st_;
    Settle<HighSpeedSpi> settle_;
};

VX_SIM_REGISTER_MODEL("hspi", [] { return std::unique_ptr<Model>(new HighSpeedSpi); });
VX_SIM_REGISTER_MODEL("spi0", [] { return std::unique_ptr<Model>(new GeneralSpi(1)); });
VX_SIM_REGISTER_MODEL("spi1", [] { return std::unique_ptr<Model>(new GeneralSpi(2)); });
VX_SIM_REGISTER_MODEL("spi2", [] { return std::unique_ptr<Model>(new GeneralSpi(3)); });

// --trace-pins: a port draws its frames when any of its pins is traced.
void pins_from_options() {
    const auto &opts = board_config().options;
    auto list = opts.find("trace-pins");
    bool all = list == opts.end() ? opts.count("vcd") != 0 : list->second == "all";
    bool chosen[pins::kPinCount] = {};
    if (list != opts.end() && !all) {
        std::stringstream in(list->second);
        std::string item;
        while (std::getline(in, item, ',')) {
            int pin = pins::parse_pin(item);
            if (pin < pins::kPinCount) chosen[pin] = true;
        }
    }
    std::lock_guard g(board_lock());
    for (unsigned p = 0; p < spi::kPortCount; p++) {
        const Instance &hw = kInstances[p];
        bool on = all || chosen[hw.sck] || chosen[hw.mosi] || chosen[hw.miso];
        if (on) spi::drive_pins(p, true);
    }
}
VX_SIM_INIT_HOOK("spi pins", pins_from_options);

} // namespace

void spi::attach(unsigned port, SpiDevice *dev, int cs_pin) {
    if (port < kPortCount && g_ports[port]) g_ports[port]->wire().attach(dev, cs_pin);
}

void spi::attach_more(unsigned port, SpiDevice *dev, int cs_pin) {
    if (port < kPortCount && g_ports[port] && dev) g_ports[port]->wire().attach(dev, cs_pin, true);
}

spi::Line spi::line(unsigned port) {
    return port < kPortCount && g_ports[port] ? g_ports[port]->line() : Line{};
}

void spi::drive_pins(unsigned port, bool on) {
    if (port >= kPortCount || !g_ports[port]) return;
    g_ports[port]->wire().set_pins(on, g_ports[port]->line().mode);
}

} // namespace vx::sim
