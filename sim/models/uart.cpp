// 16550-compatible UART with 16-byte FIFOs. Character timing comes from the
// divisor and the line settings: one bit is 16 x divisor board ticks (the UART
// clock is the 48 MHz board clock), and a byte leaves or arrives one character
// time (start + data + parity + stop bits) after the previous one. The
// transmitter drives its TX pin on the pin net bit by bit, so a VCD trace shows
// the frame; bytes reach the receiver through the byte-level port (uart.h).
//
// Interrupt identity, highest first: receiver line status, received data at the
// trigger level, character time-out (data waiting and no FIFO activity for four
// character times), transmit holding register empty, modem status. Busy detect
// is never raised: the line control register may be written at any time.
//
// DMA requests (DMA mode 1): transmit while the FIFO is at or below its empty
// trigger, receive while it is at or above its receive trigger; mode 0: while
// there is room / data.
#include "uart.h"

#include <array>
#include <deque>

#include "dma.h"
#include "pinnet.h"
#include "sim/model.h"
#include "zk8810.h"

namespace vx::sim {
namespace {

struct Instance {
    const char *name;
    uint32_t base;
    int irq;
    unsigned hs_tx, hs_rx;
    int tx_pin, rx_pin;
};
constexpr Instance kInstances[UART_QTY] = {
    {"uart0", UART0_BASE, UART0_IRQn, DMA_HS_UART0_TX, DMA_HS_UART0_RX, UART0_TX_PIN, UART0_RX_PIN},
    {"uart1", UART1_BASE, UART1_IRQn, DMA_HS_UART1_TX, DMA_HS_UART1_RX, UART1_TX_PIN, UART1_RX_PIN},
    {"uart2", UART2_BASE, UART2_IRQn, DMA_HS_UART2_TX, DMA_HS_UART2_RX, UART2_TX_PIN, UART2_RX_PIN},
    {"uart3", UART3_BASE, UART3_IRQn, DMA_HS_UART3_TX, DMA_HS_UART3_RX, UART3_TX_PIN, UART3_RX_PIN},
};

class Uart;
std::array<Uart *, UART_QTY> g_uarts{};

class Uart final : public TableModel<Uart> {
  public:
    explicit Uart(unsigned index)
        : TableModel(kInstances[index].name, kInstances[index].base, UART_BLOCK_SIZE, kRegs), id_(index),
          hw_(kInstances[index]) {
        pin_owner_ = pins::attach(hw_.name);
        g_uarts[index] = this;
    }
    ~Uart() override {
        if (g_uarts[id_] == this) g_uarts[id_] = nullptr;
    }

    void on_reset() {
        cancel(tx_event_);
        cancel(rx_event_);
        cancel(timeout_event_);
        for (EventId e : pin_events_)
            cancel(e);
        uart::TxSink keep = std::move(sink_);
        State fresh;
        st_ = std::move(fresh);
        sink_ = std::move(keep);
        tx_event_ = rx_event_ = timeout_event_ = 0;
        pin_events_.clear();
        rx_queue_.clear();
        pins::drive(pin_owner_, hw_.tx_pin, pins::Drive::Off);
        dma_tx_ = dma_rx_ = false;
        dma::request(hw_.hs_tx, false);
        dma::request(hw_.hs_rx, false);
    }

    // One function decides the DMA requests and the line from the state. A DMA
    // burst it triggers writes or reads the FIFO and calls back in here: those
    // nested calls only update the requests, and the outer call sets the line
    // once everything has settled (a pending interrupt latches on any high).
    void update_irq() {
        update_requests();
        if (in_update_) {
            again_ = true;
            return;
        }
        in_update_ = true;
        do {
            again_ = false;
            update_requests();
        } while (again_);
        in_update_ = false;
        set_line(hw_.irq, identity() != UART_IIR_NO_INTERRUPT);
    }

    // ---- byte-level port
    void set_sink(uart::TxSink sink) { sink_ = std::move(sink); }
    void queue_rx(uint8_t byte, uint8_t flags) {
        rx_queue_.push_back({byte, flags});
        schedule_arrival();
    }
    size_t queued() const { return rx_queue_.size(); }
    void set_modem(bool cts, bool dsr) {
        uint32_t old = st_.msr;
        uint32_t v = (cts ? UART_MSR_CTS : 0) | (dsr ? UART_MSR_DSR : 0);
        uint32_t delta = 0;
        if ((old ^ v) & UART_MSR_CTS) delta |= UART_MSR_DCTS;
        if ((old ^ v) & UART_MSR_DSR) delta |= UART_MSR_DDSR;
        st_.msr = (old & 0x0Fu) | delta | v;
        update_irq();
    }
    uart::Line line() const {
        uart::Line l;
        uint32_t lcr = st_.lcr;
        l.divisor = st_.divisor;
        l.baud = st_.divisor ? UART_CLOCK_HZ / (16u * st_.divisor) : 0;
        l.data_bits = 5 + (lcr & UART_LCR_DLS_Msk);
        if (lcr & UART_LCR_PEN) {
            bool even = lcr & UART_LCR_EPS;
            l.parity = (lcr & UART_LCR_SP) ? (even ? 4u : 3u) : (even ? 2u : 1u);
        }
        l.stop_half_bits = !(lcr & UART_LCR_STOP) ? 2 : l.data_bits == 5 ? 3 : 4;
        l.bit_ticks = Tick{16} * st_.divisor * (UART_CLOCK_HZ / kTicksPerSecond);
        uint32_t half_bits = 2 * (1 + l.data_bits + (l.parity ? 1 : 0)) + l.stop_half_bits;
        l.char_ticks = l.bit_ticks * half_bits / 2;
        return l;
    }

    // ---- register handlers
    uint32_t on_read_rbr(const Def &) {
        if (dlab()) return st_.divisor & 0xFFu;
        if (st_.rx.empty()) return 0;
        uint8_t b = st_.rx.front().byte;
        st_.rx.pop_front();
        rx_activity();
        update_irq();
        return b;
    }
    void on_write_thr(const Def &, uint32_t v) {
        if (dlab()) return set_divisor((st_.divisor & 0xFF00u) | (v & 0xFFu));
        size_t depth = fifo_on() ? UART_FIFO_DEPTH : 1;
        if (st_.tx.size() < depth) st_.tx.push_back(static_cast<uint8_t>(v));
        st_.thre_pending = false;
        start_tx();
        update_irq();
    }
    uint32_t on_read_ier(const Def &) { return dlab() ? (st_.divisor >> 8) & 0xFFu : st_.ier; }
    void on_write_ier(const Def &, uint32_t v) {
        if (dlab()) return set_divisor((st_.divisor & 0xFFu) | ((v & 0xFFu) << 8));
        bool was = st_.ier & UART_IER_ETBEI;
        st_.ier = v & (UART_IER_ERBFI | UART_IER_ETBEI | UART_IER_ELSI | UART_IER_EDSSI | UART_IER_PTIME);
        if (!was && (st_.ier & UART_IER_ETBEI) && st_.tx.empty()) st_.thre_pending = true;
        update_irq();
    }
    uint32_t on_read_iir(const Def &) {
        uint32_t id = identity();
        if (id == UART_IIR_THR_EMPTY && !ptime()) st_.thre_pending = false;
        update_irq();
        return id | (fifo_on() ? UART_IIR_FIFOSE : 0);
    }
    void on_write_fcr(const Def &, uint32_t v) {
        bool was_on = fifo_on();
        st_.fcr = v & ~(UART_FCR_RFIFOR | UART_FCR_XFIFOR);
        if (was_on != fifo_on() || (v & UART_FCR_RFIFOR)) {
            st_.rx.clear();
            st_.timeout = false;
        }
        if (was_on != fifo_on() || (v & UART_FCR_XFIFOR)) {
            st_.tx.clear();
            if (st_.ier & UART_IER_ETBEI) st_.thre_pending = true;
        }
        update_irq();
    }
    uint32_t on_read_lcr(const Def &) { return st_.lcr; }
    void on_write_lcr(const Def &, uint32_t v) {
        st_.lcr = v & 0xFFu;
        if (!st_.tx_busy) idle_tx_pin();
    }
    uint32_t on_read_mcr(const Def &) { return st_.mcr; }
    void on_write_mcr(const Def &, uint32_t v) { st_.mcr = v & 0x1Fu; }
    uint32_t on_read_lsr(const Def &) {
        uint32_t v = st_.lsr_err;
        if (!st_.rx.empty()) v |= UART_LSR_DR;
        for (const RxChar &c : st_.rx)
            if (c.flags) v |= UART_LSR_RFE;
        if (st_.tx.empty()) v |= UART_LSR_THRE;
        if (st_.tx.empty() && !st_.tx_busy) v |= UART_LSR_TEMT;
        st_.lsr_err = 0;
        update_irq();
        return v;
    }
    uint32_t on_read_msr(const Def &) {
        uint32_t v = st_.msr;
        st_.msr &= ~0x0Fu;
        update_irq();
        return v;
    }
    uint32_t on_read_scr(const Def &) { return st_.scr; }
    void on_write_scr(const Def &, uint32_t v) { st_.scr = v & 0xFFu; }
    uint32_t on_read_usr(const Def &) {
        uint32_t v = 0;
        if (st_.tx_busy || !st_.tx.empty()) v |= UART_USR_BUSY;
        if (st_.tx.size() < (fifo_on() ? UART_FIFO_DEPTH : 1)) v |= UART_USR_TFNF;
        if (st_.tx.empty()) v |= UART_USR_TFE;
        if (!st_.rx.empty()) v |= UART_USR_RFNE;
        if (st_.rx.size() >= (fifo_on() ? UART_FIFO_DEPTH : 1)) v |= UART_USR_RFF;
        return v;
    }
    uint32_t on_read_tfl(const Def &) { return static_cast<uint32_t>(st_.tx.size()); }
    uint32_t on_read_rfl(const Def &) { return static_cast<uint32_t>(st_.rx.size()); }
    void ignore_write(const Def &, uint32_t) {}

    static constexpr Def kRegs[] = {
        {UART_REG_RBR, "RBR_THR_DLL", 0, 0, 0, &Uart::on_read_rbr, &Uart::on_write_thr},
        {UART_REG_IER, "IER_DLH", 0, 0, 0, &Uart::on_read_ier, &Uart::on_write_ier},
        {UART_REG_IIR, "IIR_FCR", UART_IIR_NO_INTERRUPT, 0, 0, &Uart::on_read_iir, &Uart::on_write_fcr},
        {UART_REG_LCR, "LCR", 0, 0, 0, &Uart::on_read_lcr, &Uart::on_write_lcr},
        {UART_REG_MCR, "MCR", 0, 0, 0, &Uart::on_read_mcr, &Uart::on_write_mcr},
        {UART_REG_LSR, "LSR", UART_LSR_THRE | UART_LSR_TEMT, 0, 0, &Uart::on_read_lsr, &Uart::ignore_write},
        {UART_REG_MSR, "MSR", 0, 0, 0, &Uart::on_read_msr, &Uart::ignore_write},
        {UART_REG_SCR, "SCR", 0, 0, 0, &Uart::on_read_scr, &Uart::on_write_scr},
        {UART_REG_USR, "USR", UART_USR_TFNF | UART_USR_TFE, 0, 0, &Uart::on_read_usr, &Uart::ignore_write},
        {UART_REG_TFL, "TFL", 0, 0, 0, &Uart::on_read_tfl, &Uart::ignore_write},
        {UART_REG_RFL, "RFL", 0, 0, 0, &Uart::on_read_rfl, &Uart::ignore_write},
    };

  private:
    struct RxChar {
        uint8_t byte;
        uint8_t flags;
    };
    struct State {
        uint32_t divisor = 0, ier = 0, fcr = 0, lcr = 0, mcr = 0, msr = 0, scr = 0;
        uint32_t lsr_err = 0;      // OE, PE, FE, BI until LSR is read
        std::deque<uint8_t> tx;    // transmit FIFO
        std::deque<RxChar> rx;     // receive FIFO
        bool tx_busy = false;      // a byte is in the shift register
        bool thre_pending = false; // THRE interrupt (classic mode), cleared by IIR read or THR write
        bool timeout = false;      // character time-out indication
        Tick rx_line_free = 0;     // when the receive line is next free
    };

    bool dlab() const { return st_.lcr & UART_LCR_DLAB; }
    bool fifo_on() const { return st_.fcr & UART_FCR_FIFOE; }
    bool ptime() const { return (st_.ier & UART_IER_PTIME) && fifo_on(); }
    bool dma_mode1() const { return st_.fcr & UART_FCR_DMAM; }
    size_t tx_trigger() const {
        static constexpr size_t t[] = {0, 2, UART_FIFO_DEPTH / 4, UART_FIFO_DEPTH / 2};
        return t[(st_.fcr >> UART_FCR_TET_Pos) & UART_FCR_TRIGGER_Msk];
    }
    size_t rx_trigger() const {
        if (!fifo_on()) return 1;
        static constexpr size_t t[] = {1, UART_FIFO_DEPTH / 4, UART_FIFO_DEPTH / 2, UART_FIFO_DEPTH - 2};
        return t[(st_.fcr >> UART_FCR_RT_Pos) & UART_FCR_TRIGGER_Msk];
    }

    uint32_t identity() const {
        if ((st_.ier & UART_IER_ELSI) &&
            (st_.lsr_err & (UART_LSR_OE | UART_LSR_PE | UART_LSR_FE | UART_LSR_BI)))
            return UART_IIR_RECV_LINE_STATUS;
        if (st_.ier & UART_IER_ERBFI) {
            if (!st_.rx.empty() && st_.rx.size() >= rx_trigger()) return UART_IIR_RECV_DATA;
            if (st_.timeout && !st_.rx.empty()) return UART_IIR_CHAR_TIMEOUT;
        }
        if (st_.ier & UART_IER_ETBEI) {
            bool thre = ptime() ? st_.tx.size() <= tx_trigger() : st_.thre_pending;
            if (thre) return UART_IIR_THR_EMPTY;
        }
        if ((st_.ier & UART_IER_EDSSI) && (st_.msr & 0x0Fu)) return UART_IIR_MODEM_STATUS;
        return UART_IIR_NO_INTERRUPT;
    }

    void set_divisor(uint32_t d) {
        bool was = st_.divisor != 0;
        st_.divisor = d & 0xFFFFu;
        if (was != (st_.divisor != 0)) {
            if (st_.divisor)
                idle_tx_pin();
            else
                pins::drive(pin_owner_, hw_.tx_pin, pins::Drive::Off);
        }
        if (st_.divisor) {
            schedule_arrival();
            start_tx();
        }
        update_irq();
    }

    // Each level is computed just before it is driven: driving one request
    // can run a DMA burst that changes the other's FIFO (and updates its
    // request in a nested call), so a level computed earlier would be stale.
    void update_requests() {
        bool tx = fifo_on() ? (dma_mode1() ? st_.tx.size() <= tx_trigger() : st_.tx.size() < UART_FIFO_DEPTH)
                            : st_.tx.empty();
        tx = tx && st_.divisor != 0;
        if (tx != dma_tx_) {
            dma_tx_ = tx;
            again_ = true;
            dma::request(hw_.hs_tx, tx);
        }
        bool rx = fifo_on() && dma_mode1() ? st_.rx.size() >= rx_trigger() : !st_.rx.empty();
        if (rx != dma_rx_) {
            dma_rx_ = rx;
            again_ = true;
            dma::request(hw_.hs_rx, rx);
        }
    }

    // ---- transmitter
    void idle_tx_pin() {
        if (!st_.divisor) return;
        bool brk = st_.lcr & UART_LCR_BC;
        pins::drive(pin_owner_, hw_.tx_pin, brk ? pins::Drive::Low : pins::Drive::High);
    }

    void start_tx() {
        if (st_.tx_busy || st_.tx.empty() || !st_.divisor) return;
        uint8_t b = st_.tx.front();
        st_.tx.pop_front();
        st_.tx_busy = true;
        if (st_.tx.empty()) st_.thre_pending = true;
        uart::Line l = line();
        drive_frame(b, l);
        tx_event_ = schedule(now() + l.char_ticks, [this, b] { end_tx(b); });
    }

    void end_tx(uint8_t b) {
        tx_event_ = 0;
        st_.tx_busy = false;
        pin_events_.clear();
        idle_tx_pin();
        if (st_.mcr & UART_MCR_LOOPBACK)
            receive(b, 0);
        else if (sink_)
            sink_(b);
        start_tx();
        update_irq();
    }

    // The frame's bits as pin levels; an event only where the level changes.
    void drive_frame(uint8_t b, const uart::Line &l) {
        if (st_.lcr & UART_LCR_BC) return; // break holds the line low
        uint32_t bits[12];
        uint32_t n = 0;
        bits[n++] = 0;
        uint32_t ones = 0;
        for (uint32_t i = 0; i < l.data_bits; i++) {
            uint32_t bit = (b >> i) & 1u;
            ones += bit;
            bits[n++] = bit;
        }
        if (l.parity == 1) bits[n++] = (ones & 1u) ? 0 : 1;
        if (l.parity == 2) bits[n++] = ones & 1u;
        if (l.parity == 3) bits[n++] = 1;
        if (l.parity == 4) bits[n++] = 0;
        Tick t0 = now();
        uint32_t prev = 1;
        for (uint32_t i = 0; i < n; i++) {
            if (bits[i] == prev) continue;
            prev = bits[i];
            pins::Drive d = bits[i] ? pins::Drive::High : pins::Drive::Low;
            if (i == 0) {
                pins::drive(pin_owner_, hw_.tx_pin, d);
                continue;
            }
            pin_events_.push_back(
                schedule(t0 + l.bit_ticks * i, [this, d] { pins::drive(pin_owner_, hw_.tx_pin, d); }));
        }
        if (prev == 0) pin_events_.push_back(schedule(t0 + l.bit_ticks * n, [this] { idle_tx_pin(); }));
    }

    // ---- receiver
    // Each byte one character time after the later of the previous byte and
    // the clock's horizon: a paste queued all at once reaches the FIFO at the
    // line rate with the CPU running between bytes, even when the host woke
    // the board late (a real line never brings them faster).
    void schedule_arrival() {
        if (rx_event_ || rx_queue_.empty() || !st_.divisor) return;
        Tick at = std::max(clock_horizon(), st_.rx_line_free) + line().char_ticks;
        rx_event_ = schedule(at, [this] { arrive(); });
    }

    void arrive() {
        rx_event_ = 0;
        if (rx_queue_.empty()) return;
        RxChar c = rx_queue_.front();
        rx_queue_.pop_front();
        st_.rx_line_free = now();
        if (st_.divisor) receive(c.byte, c.flags);
        schedule_arrival();
        update_irq();
    }

    void receive(uint8_t byte, uint8_t flags) {
        uart::Line l = line();
        byte &= static_cast<uint8_t>((1u << l.data_bits) - 1u);
        size_t depth = fifo_on() ? UART_FIFO_DEPTH : 1;
        if (flags & uart::kParityError) st_.lsr_err |= UART_LSR_PE;
        if (flags & uart::kFramingError) st_.lsr_err |= UART_LSR_FE;
        if (flags & uart::kBreak) st_.lsr_err |= UART_LSR_BI;
        if (st_.rx.size() >= depth) {
            st_.lsr_err |= UART_LSR_OE; // the new character is lost
        } else {
            st_.rx.push_back({byte, flags});
        }
        rx_activity();
    }

    // A character arrived or was read: the time-out starts again.
    void rx_activity() {
        st_.timeout = false;
        cancel(timeout_event_);
        timeout_event_ = 0;
        if (st_.rx.empty() || !fifo_on() || !st_.divisor) return;
        timeout_event_ = schedule(now() + 4 * line().char_ticks, [this] {
            timeout_event_ = 0;
            st_.timeout = !st_.rx.empty();
            update_irq();
        });
    }

    unsigned id_;
    const Instance &hw_;
    pins::Owner pin_owner_;
    State st_;
    uart::TxSink sink_;
    std::deque<RxChar> rx_queue_; // on the wire towards the receiver
    EventId tx_event_ = 0, rx_event_ = 0, timeout_event_ = 0;
    std::vector<EventId> pin_events_;
    bool dma_tx_ = false, dma_rx_ = false;
    bool in_update_ = false, again_ = false;
};

VX_SIM_REGISTER_MODEL("uart0", [] { return std::unique_ptr<Model>(new Uart(0)); });
VX_SIM_REGISTER_MODEL("uart1", [] { return std::unique_ptr<Model>(new Uart(1)); });
VX_SIM_REGISTER_MODEL("uart2", [] { return std::unique_ptr<Model>(new Uart(2)); });
VX_SIM_REGISTER_MODEL("uart3", [] { return std::unique_ptr<Model>(new Uart(3)); });

Uart *get(unsigned uart) {
    return uart < UART_QTY ? g_uarts[uart] : nullptr;
}

} // namespace

void uart::set_tx_sink(unsigned uart, TxSink sink) {
    if (Uart *u = get(uart)) u->set_sink(std::move(sink));
}
void uart::rx_send(unsigned uart, std::span<const uint8_t> bytes) {
    if (Uart *u = get(uart))
        for (uint8_t b : bytes)
            u->queue_rx(b, 0);
}
void uart::rx_send_frame(unsigned uart, uint8_t byte, uint8_t flags) {
    if (Uart *u = get(uart)) u->queue_rx(byte, flags);
}
size_t uart::rx_queued(unsigned uart) {
    Uart *u = get(uart);
    return u ? u->queued() : 0;
}
void uart::set_modem_inputs(unsigned uart, bool cts, bool dsr) {
    if (Uart *u = get(uart)) u->set_modem(cts, dsr);
}
uart::Line uart::line(unsigned uart) {
    Uart *u = get(uart);
    return u ? u->line() : uart::Line{};
}

} // namespace vx::sim
