// AHB DMA controller: eight streams moving single blocks between board
// addresses through the bus, so a peripheral's FIFO register works as source or
// destination. Memory-to-memory blocks move at once; a peripheral side is paced
// by its request line, one burst per board tick while the request stays high.
// Raw interrupt bits are set only for streams whose CTL_L INT_EN is on; the
// line is high while the controller is on and any raw bit passes its mask.
#include "dma.h"

#include <array>

#include "sim/model.h"
#include "zk8810.h"

namespace vx::sim {
namespace {

// These numbers are both indexes and bit positions: raw() and mask() multiply them by the register
// stride to find a kind's registers, and status_int() reports kind k in bit k.
constexpr uint32_t kKindTfr = 0, kKindBlock = 1, kKindSrcTran = 2, kKindDstTran = 3, kKindErr = 4;
// Name r belongs to the register at stream offset r * 4, so the order here is the address order.
// CTL_L is entry 6 and so sits at 0x18, CFG_L is entry 16 and sits at 0x40, which is what the two
// offsets below rely on.
constexpr const char *kStreamRegNames[] = {
    "SAR_L",   "SAR_H",   "DAR_L",   "DAR_H",   "LLP_L",     "LLP_H",     "CTL_L",     "CTL_H",
    "SSTAT_L", "SSTAT_H", "DSTAT_L", "DSTAT_H", "SSTATAR_L", "SSTATAR_H", "DSTATAR_L", "DSTATAR_H",
    "CFG_L",   "CFG_H",   "SGR_L",   "SGR_H",   "DSR_L",     "DSR_H"};
constexpr uint32_t kStreamRegs = 22;
constexpr uint32_t kCtlOffset = 0x18, kCfgOffset = 0x40;
constexpr uint32_t kCfgLResetValue = 0x00000E00u | DMA_CFG_FIFO_EMPTY; // handshakes default to software

class Dma;
// The controller that dma::request() talks to, null while none exists.
Dma *g_dma = nullptr;

// The length is checked before it is subtracted, so neither side of the last comparison can wrap;
// a plain a + len could wrap past 32 bits and pass.
bool in_ram(uint32_t a, uint32_t len) {
    return a >= SRAM_BASE && len <= SRAM_SIZE && a - SRAM_BASE <= SRAM_SIZE - len;
}
bool in_flash(uint32_t a, uint32_t len) {
    return a >= FLASH_BASE && len <= FLASH_SIZE && a - FLASH_BASE <= FLASH_SIZE - len;
}

class Dma final : public TableModel<Dma> {
  public:
    Dma() : TableModel("dma", DMA_BASE, DMA_BLOCK_SIZE, kRegs) { g_dma = this; }
    ~Dma() override {
        // Clears the pointer only if it is still this object's, so a successor constructed before
        // this one is destroyed stays reachable.
        if (g_dma == this) g_dma = nullptr;
    }

    void on_reset() {
        for (auto &s : st_)
            s = Stream{};
        // Request levels are forgotten too, so the next high level a peripheral drives counts as a
        // new edge.
        req_.fill(false);
    }

    // Recomputes the line from current state. It has to run after each change to a raw bit, a mask
    // or the controller enable.
    void update_irq() { set_line(DMA_IRQn, (value_at(DMA_REG_CFG) & DMA_CFG_EN) && status_int() != 0); }

    void on_request(unsigned hs, bool level) {
        // A repeated level is dropped here. A peripheral may therefore drive its request after
        // every FIFO access, even from inside a burst, without starting another pass.
        if (hs >= DMA_HS_QTY || req_[hs] == level) return;
        req_[hs] = level;
        // A falling request is only recorded; the loop in service() sees it before its next burst.
        if (!level) return;
        for (uint32_t n = 0; n < DMA_STREAM_QTY; n++) {
            Stream &s = st_[n];
            if (s.active && s.paced && s.hs == hs) service(n);
        }
    }

    // 62 counts the entries make_dma_regs() adds after the stream registers. Change both together:
    // one entry too many breaks the constant evaluation, one too few leaves an all-zero definition
    // at the end of the table.
    static constexpr size_t kRegCount = DMA_STREAM_QTY * kStreamRegs + 62;
    static const std::array<Def, kRegCount> kRegs;

    // ---- handlers
    uint32_t on_read_status(const Def &d) { return raw(d.index) & mask(d.index); }
    uint32_t on_read_status_int(const Def &) { return status_int(); }
    uint32_t on_read_zero(const Def &) { return 0; }
    // Built from the live streams, so a stream's bit drops by itself when its block ends or fails.
    uint32_t on_read_ch_en(const Def &) {
        uint32_t v = 0;
        for (uint32_t n = 0; n < DMA_STREAM_QTY; n++)
            if (st_[n].active) v |= 1u << n;
        return v;
    }
    void on_write_mask(const Def &d, uint32_t v) {
        // The upper field selects which mask bits this write may change. With we = 0x02 and a low
        // byte of 0, only stream 1's bit is cleared and the other streams keep theirs.
        uint32_t we = (v >> DMA_CH_WE_Pos) & 0xFFu;
        value(d) = (value(d) & ~we) | (v & we);
        update_irq();
    }
    void on_write_clear(const Def &d, uint32_t v) {
        // Writing a one clears that stream's raw bit: raw 0x05 with 0x01 written leaves 0x04.
        raw(d.index) &= ~(v & 0xFFu);
        update_irq();
    }
    void on_write_cfg(const Def &d, uint32_t v) {
        value(d) = v & DMA_CFG_EN;
        // Turning the controller off drops all streams where they are, without a done or error
        // flag. Turning it on again does not resume them; each needs a new channel enable.
        if (!(v & DMA_CFG_EN))
            for (uint32_t n = 0; n < DMA_STREAM_QTY; n++)
                stop(n);
        update_irq();
    }
    void on_write_ch_en(const Def &, uint32_t v) {
        for (uint32_t n = 0; n < DMA_STREAM_QTY; n++) {
            if (!(v & (1u << (n + DMA_CH_WE_Pos)))) continue;
            if (v & (1u << n)) {
                // Enabling a stream that is already active leaves its block undisturbed. An enable
                // written while the controller is off is lost, not kept for later.
                if (!st_[n].active && (value_at(DMA_REG_CFG) & DMA_CFG_EN)) start(n);
            } else {
                stop(n);
            }
        }
        update_irq();
    }
    void ignore_write(const Def &, uint32_t) {}

  private:
    // Working copy of one block, taken from the registers in start(). Later writes to the stream's
    // registers do not alter a running block, and the advancing addresses are not written back to
    // them.
    struct Stream {
        bool active = false;
        // Set while service() is moving this stream's data, since a bus access can change a
        // request line and call service() again.
        bool in_service = false;
        bool paced = false; // waits for a request line
        bool mem_to_mem = false;
        unsigned hs = 0; // request line that paces it
        uint32_t src = 0, dst = 0;
        int32_t src_step = 0, dst_step = 0;
        uint32_t item = 1;  // bytes per item (the peripheral side's width)
        uint32_t burst = 1; // items per request
        uint32_t left = 0;  // items still to move
    };

    uint32_t &raw(uint32_t kind) { return value_at(DMA_REG_RAW_TFR + kind * DMA_KIND_STRIDE); }
    uint32_t mask(uint32_t kind) { return value_at(DMA_REG_MASK_TFR + kind * DMA_KIND_STRIDE) & 0xFFu; }
    uint32_t status_int() {
        uint32_t v = 0;
        for (uint32_t k = 0; k < DMA_KIND_QTY; k++)
            if (raw(k) & mask(k)) v |= 1u << k;
        return v;
    }
    uint32_t sreg(uint32_t n, uint32_t off) { return value_at(n * DMA_STREAM_STRIDE + off); }
    void set_sreg(uint32_t n, uint32_t off, uint32_t v) { value_at(n * DMA_STREAM_STRIDE + off) = v; }
    bool int_enabled(uint32_t n) { return sreg(n, kCtlOffset) & DMA_CTL_INT_EN; }
    // Sets the raw bit only; the caller must follow with update_irq().
    void flag(uint32_t n, uint32_t kind) {
        if (int_enabled(n)) raw(kind) |= 1u << n;
    }

    // Any other code gives step 0, which keeps the address fixed, as a FIFO register needs.
    static int32_t step_of(uint32_t inc_code, uint32_t width) {
        if (inc_code == DMA_INC_INCREMENT) return static_cast<int32_t>(width);
        if (inc_code == DMA_INC_DECREMENT) return -static_cast<int32_t>(width);
        return 0;
    }
    // Codes 0, 1, 2 and 3 give 1, 4, 8 and 16 items.
    static uint32_t burst_items(uint32_t code) { return code == 0 ? 1u : 1u << (code + 1); }

    // The request line (handshake) behind hardware handshake interface `iface`.
    static unsigned handshake_of(uint32_t iface) {
        // Four interfaces share a register: interface 5 is field 1 of the second one. The routing
        // is read when a stream starts, so a later change affects only later starts.
        uint32_t reg = bus_read(DMA_REQSEL_BASE + (iface >= 4 ? 4u : 0u), 4);
        return (reg >> ((iface & 3u) * DMA_REQSEL_FIELD_SPACING)) & DMA_REQSEL_FIELD_Msk;
    }

    // A memory side must lie in RAM (or flash, read only) for the whole block.
    static bool memory_ok(uint32_t start, int32_t step, uint32_t item, uint32_t items, bool write) {
        if (items == 0) return true;
        // The span runs from the lowest to the highest byte touched. Three 4-byte items counting
        // down from address A span 4 * 2 + 4 = 12 bytes, starting at A + 4 - 12 = A - 8. A block
        // that would go below address 0 wraps to a huge 64-bit value and is refused on the next
        // line.
        uint64_t span = static_cast<uint64_t>(step < 0 ? -step : step) * (items - 1) + item;
        uint64_t lo = step < 0 ? static_cast<uint64_t>(start) + item - span : start;
        if (lo > UINT32_MAX || span > UINT32_MAX) return false;
        uint32_t a = static_cast<uint32_t>(lo), len = static_cast<uint32_t>(span);
        return in_ram(a, len) || (!write && in_flash(a, len));
    }

    void start(uint32_t n) {
        Stream &s = st_[n];
        uint32_t ctl = sreg(n, kCtlOffset), ctl_h = sreg(n, kCtlOffset + 4), cfg_h = sreg(n, kCfgOffset + 4);
        uint32_t tt = (ctl >> DMA_CTL_TT_FC_Pos) & DMA_CTL_TT_FC_Msk;
        uint32_t sw = (ctl >> DMA_CTL_SRC_TR_WIDTH_Pos) & DMA_CTL_TR_WIDTH_Msk;
        uint32_t dw = (ctl >> DMA_CTL_DST_TR_WIDTH_Pos) & DMA_CTL_TR_WIDTH_Msk;
        s = Stream{};
        s.active = true;
        // DONE is cleared before anything can fail, so a refused block does not show the previous
        // block's completion.
        set_sreg(n, kCtlOffset + 4, ctl_h & ~DMA_CTL_DONE);
        if (sw > DMA_WIDTH_32 || dw > DMA_WIDTH_32 || tt == DMA_TT_P2P) return fail(n);
        uint32_t sbytes = 1u << sw, dbytes = 1u << dw;
        // The block size counts source-width items, while the stream counts items of its own
        // width. 100 source words of 4 bytes sent to a 2-byte peripheral are 400 bytes, so left
        // becomes 200.
        uint32_t bytes = (ctl_h & DMA_CTL_BLOCK_TS_Msk) * sbytes;
        s.src = sreg(n, 0x00);
        s.dst = sreg(n, 0x08);
        s.mem_to_mem = tt == DMA_TT_M2M;
        if (tt == DMA_TT_M2P) {
            s.item = dbytes;
            s.burst = burst_items((ctl >> DMA_CTL_DEST_MSIZE_Pos) & DMA_CTL_MSIZE_Msk);
            s.hs = handshake_of((cfg_h >> DMA_CFG_DEST_PER_Pos) & DMA_CFG_PER_Msk);
        } else if (tt == DMA_TT_P2M) {
            s.item = sbytes;
            s.burst = burst_items((ctl >> DMA_CTL_SRC_MSIZE_Pos) & DMA_CTL_MSIZE_Msk);
            s.hs = handshake_of((cfg_h >> DMA_CFG_SRC_PER_Pos) & DMA_CFG_PER_Msk);
        } else {
            // Memory to memory uses the narrower of the two widths, so one item size and step
            // serves both sides.
            s.item = sbytes < dbytes ? sbytes : dbytes;
        }
        s.paced = !s.mem_to_mem;
        s.src_step = step_of((ctl >> DMA_CTL_SINC_Pos) & DMA_CTL_INC_Msk, s.item);
        s.dst_step = step_of((ctl >> DMA_CTL_DINC_Pos) & DMA_CTL_INC_Msk, s.item);
        s.left = bytes / s.item;
        // Only memory sides are range-checked; a peripheral address goes to the bus as it is.
        bool src_mem = tt != DMA_TT_P2M, dst_mem = tt != DMA_TT_M2P;
        if ((src_mem && !memory_ok(s.src, s.src_step, s.item, s.left, false)) ||
            (dst_mem && !memory_ok(s.dst, s.dst_step, s.item, s.left, true)))
            return fail(n);
        // If the request is already high there will be no edge to wait for, so the first bursts
        // must run now. An empty block also completes here.
        service(n);
    }

    void stop(uint32_t n) { st_[n] = Stream{}; }

    void fail(uint32_t n) {
        stop(n);
        flag(n, kKindErr);
        update_irq();
    }

    static uint32_t read_item(uint32_t a, uint32_t w) {
        // An unaligned item is split into byte accesses, lowest byte first; write_item() does the
        // same.
        if ((a & (w - 1)) == 0) return bus_read(a, w);
        uint32_t v = 0;
        for (uint32_t i = 0; i < w; i++)
            v |= bus_read(a + i, 1) << (8 * i);
        return v;
    }
    static void write_item(uint32_t a, uint32_t w, uint32_t v) {
        if ((a & (w - 1)) == 0) return bus_write(a, w, v);
        for (uint32_t i = 0; i < w; i++)
            bus_write(a + i, 1, (v >> (8 * i)) & 0xFFu);
    }

    // Moves bursts while the stream's request is high (memory to memory: the
    // whole block). Runs synchronously from the request edge, so a FIFO is
    // refilled before its own level interrupt could be seen.
    void service(uint32_t n) {
        Stream &s = st_[n];
        if (!s.active || s.in_service) return;
        s.in_service = true;
        // The request and the active flag are read again before each burst because the transfers
        // themselves can change them: filling a FIFO past its threshold lowers its request and
        // ends the loop.
        while (s.active && s.left && (!s.paced || req_[s.hs])) {
            // The last burst may be short: 10 items with a burst of 4 move as 4, 4 and 2.
            uint32_t count = s.mem_to_mem ? s.left : (s.left < s.burst ? s.left : s.burst);
            // A write can reach this controller's own registers and stop the stream, so active is
            // checked for each item. A request that falls in mid-burst does not cut the burst.
            for (uint32_t i = 0; i < count && s.active; i++) {
                write_item(s.dst, s.item, read_item(s.src, s.item));
                s.src += static_cast<uint32_t>(s.src_step);
                s.dst += static_cast<uint32_t>(s.dst_step);
                s.left--;
            }
            if (s.active && s.paced) flag(n, s.left ? kKindSrcTran : kKindDstTran);
        }
        s.in_service = false;
        // A stream whose request fell with items left skips this and stays active until the next
        // rising edge.
        if (s.active && s.left == 0) {
            set_sreg(n, kCtlOffset + 4, sreg(n, kCtlOffset + 4) | DMA_CTL_DONE);
            // The stream is released before the flags and the line are raised, so an interrupt
            // handler finds its channel-enable bit clear and can start the next block.
            s = Stream{};
            flag(n, kKindBlock);
            flag(n, kKindTfr);
        }
        update_irq();
    }

    std::array<Stream, DMA_STREAM_QTY> st_{};
    std::array<bool, DMA_HS_QTY> req_{};
};

// Entries carry the stream or kind number as their index, which the shared handlers use to find
// the right registers.
constexpr std::array<Dma::Def, Dma::kRegCount> make_dma_regs() {
    std::array<Dma::Def, Dma::kRegCount> t{};
    size_t i = 0;
    for (uint8_t n = 0; n < DMA_STREAM_QTY; n++)
        for (uint32_t r = 0; r < kStreamRegs; r++) {
            uint32_t off = r * 4;
            uint32_t reset = off == kCfgOffset ? kCfgLResetValue : off == kCfgOffset + 4 ? 0x4u : 0;
            // Offsets 0x20 to 0x3C, the SSTAT to DSTATAR registers, take no writes.
            uint32_t writable = off >= 0x20 && off < 0x40 ? 0 : 0xFFFFFFFFu;
            t[i++] = {n * DMA_STREAM_STRIDE + off, kStreamRegNames[r], reset, writable, n};
        }
    for (uint8_t k = 0; k < DMA_KIND_QTY; k++) {
        uint32_t o = k * DMA_KIND_STRIDE;
        t[i++] = {DMA_REG_RAW_TFR + o, "Raw_L", 0, 0, k};
        t[i++] = {DMA_REG_RAW_TFR + o + 4, "Raw_H", 0, 0, k};
        t[i++] = {DMA_REG_STATUS_TFR + o, "Status_L", 0, 0, k, &Dma::on_read_status, &Dma::ignore_write};
        t[i++] = {DMA_REG_STATUS_TFR + o + 4, "Status_H", 0, 0, k};
        t[i++] = {DMA_REG_MASK_TFR + o, "Mask_L", 0, 0, k, nullptr, &Dma::on_write_mask};
        t[i++] = {DMA_REG_MASK_TFR + o + 4, "Mask_H", 0, 0, k};
        t[i++] = {DMA_REG_CLEAR_TFR + o, "Clear_L", 0, 0, k, &Dma::on_read_zero, &Dma::on_write_clear};
        t[i++] = {DMA_REG_CLEAR_TFR + o + 4, "Clear_H", 0, 0, k};
    }
    t[i++] = {DMA_REG_STATUS_INT, "StatusInt_L", 0, 0, 0, &Dma::on_read_status_int, &Dma::ignore_write};
    t[i++] = {DMA_REG_STATUS_INT + 4, "StatusInt_H", 0, 0, 0};
    for (uint32_t o = 0x368; o < DMA_REG_CFG; o += 4)
        t[i++] = {o, "Req", 0, 0, 0};
    t[i++] = {DMA_REG_CFG, "DmaCfgReg_L", 0, DMA_CFG_EN, 0, nullptr, &Dma::on_write_cfg};
    t[i++] = {DMA_REG_CFG + 4, "DmaCfgReg_H", 0, 0, 0};
    t[i++] = {DMA_REG_CH_EN, "ChEnReg_L", 0, 0, 0, &Dma::on_read_ch_en, &Dma::on_write_ch_en};
    t[i++] = {DMA_REG_CH_EN + 4, "ChEnReg_H", 0, 0, 0};
    t[i++] = {DMA_REG_ID, "DmaIdReg_L", 0x8810D0A0u, 0, 0};
    t[i++] = {DMA_REG_ID + 4, "DmaIdReg_H", 0, 0, 0};
    t[i++] = {0x3B0, "DmaTestReg_L", 0, 1, 0};
    t[i++] = {0x3B4, "DmaTestReg_H", 0, 0, 0};
    return t;
}

constexpr std::array<Dma::Def, Dma::kRegCount> Dma::kRegs = make_dma_regs();

// The system controller's request-select registers: which peripheral handshake
// drives each of the controller's eight hardware handshake interfaces.
class DmaReqSel final : public TableModel<DmaReqSel> {
  public:
    DmaReqSel() : TableModel("dma_reqsel", DMA_REQSEL_BASE, DMA_REQSEL_BLOCK_SIZE, kRegs) {}
    void update_irq() {}

  private:
    // Each register holds four 6-bit fields, one per byte. They are plain storage that
    // handshake_of() reads over the bus.
    static constexpr Def kRegs[] = {
        {0x00, "DMA_CHAN", 0, 0x3F3F3F3Fu, 0},
        {0x04, "DMA_CHAN1", 0, 0x3F3F3F3Fu, 0},
    };
};

VX_SIM_REGISTER_MODEL("dma", [] { return std::unique_ptr<Model>(new Dma); });
VX_SIM_REGISTER_MODEL("dma_reqsel", [] { return std::unique_ptr<Model>(new DmaReqSel); });

} // namespace

void dma::request(unsigned handshake, bool level) {
    // Without a controller the level is dropped, not remembered. With one, whole bursts may run
    // before this returns, so the caller's FIFO can have changed by then.
    if (g_dma) g_dma->on_request(handshake, level);
}

} // namespace vx::sim
