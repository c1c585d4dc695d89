// W5500 model. The register map is declared in the two tables below (common
// block, socket block); each side effect is a named handler. Protocol timing
// lives here in board time: command execution, ARP retries (RTR x RCR), TCP
// retransmission time-outs, the PHY's negotiation, and the line rate at which
// segments cross the wire in both directions. The network behind (w5500_net.h)
// only moves data.
#include "w5500.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <deque>

namespace vx::sim::w5500 {
namespace {

// ------------------------------------------------------------ SPI frame
constexpr uint8_t kCtrlWrite = 0x04; // RWB
// The low two control bits choose the data length. fdm_length() turns 1, 2 and 3 into 1, 2 and 4
// bytes; 0 leaves the frame open until chip select rises.
constexpr uint8_t kCtrlOmMask = 0x03;
// MISO during the address and control phase.
constexpr uint8_t kHeadOut[3] = {0x00, 0x01, 0x02};
// exchange() garbles a frame clocked faster than this, just as it does one in the wrong SPI mode.
constexpr uint64_t kMaxSclk = 80'000'000;

// --------------------------------------------------------- common block
enum : uint8_t {
    // Offsets of the first byte of each register. Wider registers are kept big-endian in c[], so
    // SIPR's most significant byte sits at 0x0F and its last at 0x12. kCommonSize is the bound
    // that reads and writes are checked against.
    MR = 0x00,
    GAR = 0x01,
    SUBR = 0x05,
    SHAR = 0x09,
    SIPR = 0x0F,
    INTLEVEL = 0x13,
    IR = 0x15,
    IMR = 0x16,
    SIR = 0x17,
    SIMR = 0x18,
    RTR = 0x19,
    RCR = 0x1B,
    PTIMER = 0x1C,
    PMAGIC = 0x1D,
    PHAR = 0x1E,
    PSID = 0x24,
    PMRU = 0x26,
    UIPR = 0x28,
    UPORTR = 0x2C,
    PHYCFGR = 0x2E,
    VERSIONR = 0x39,
    kCommonSize = 0x3A,
};
constexpr uint8_t MR_RST = 0x80, MR_WOL = 0x20, MR_PB = 0x10, MR_PPPOE = 0x08, MR_FARP = 0x02;
constexpr uint8_t IR_CONFLICT = 0x80, IR_UNREACH = 0x40, IR_PPPOE = 0x20, IR_MP = 0x10;
constexpr uint8_t PHY_RST = 0x80, PHY_OPMD = 0x40, PHY_OPMDC_Msk = 0x38, PHY_DPX = 0x04, PHY_SPD = 0x02,
                  PHY_LNK = 0x01;
// The low three bits of PHYCFGR are status and come from phy_status. A write keeps only these
// upper bits, so firmware cannot overwrite the link state.
constexpr uint8_t kPhyWritable = PHY_RST | PHY_OPMD | PHY_OPMDC_Msk;
constexpr uint8_t kVersion = 0x04;

// --------------------------------------------------------- socket block
enum : uint8_t {
    // The same layout repeats for each of the eight sockets in Socket::r, and kSocketSize bounds
    // an access to it.
    Sn_MR = 0x00,
    Sn_CR = 0x01,
    Sn_IR = 0x02,
    Sn_SR = 0x03,
    Sn_PORT = 0x04,
    Sn_DHAR = 0x06,
    Sn_DIPR = 0x0C,
    Sn_DPORT = 0x10,
    Sn_MSSR = 0x12,
    Sn_TOS = 0x15,
    Sn_TTL = 0x16,
    Sn_RXBUF_SIZE = 0x1E,
    Sn_TXBUF_SIZE = 0x1F,
    Sn_TX_FSR = 0x20,
    Sn_TX_RD = 0x22,
    Sn_TX_WR = 0x24,
    Sn_RX_RSR = 0x26,
    Sn_RX_RD = 0x28,
    Sn_RX_WR = 0x2A,
    Sn_IMR = 0x2C,
    Sn_FRAG = 0x2D,
    Sn_KPALVTR = 0x2F,
    kSocketSize = 0x30,
};
// Sn_MR
constexpr uint8_t MR_P_Msk = 0x0F, MR_CLOSE = 0x00, MR_TCP = 0x01, MR_UDP = 0x02, MR_MACRAW = 0x04;
constexpr uint8_t MR_MULTI_MFEN = 0x80, MR_BCASTB = 0x40, MR_MMB = 0x20, MR_MIP6B = 0x10;
// Sn_CR
constexpr uint8_t CR_OPEN = 0x01, CR_LISTEN = 0x02, CR_CONNECT = 0x04, CR_DISCON = 0x08, CR_CLOSE = 0x10,
                  CR_SEND = 0x20, CR_SEND_MAC = 0x21, CR_SEND_KEEP = 0x22, CR_RECV = 0x40;
// Sn_IR
constexpr uint8_t SIR_SEND_OK = 0x10, SIR_TIMEOUT = 0x08, SIR_RECV = 0x04, SIR_DISCON = 0x02, SIR_CON = 0x01;
constexpr uint8_t kSnIrBits = 0x1F;
// Sn_SR
enum : uint8_t {
    SOCK_CLOSED = 0x00,
    SOCK_INIT = 0x13,
    SOCK_LISTEN = 0x14,
    SOCK_SYNSENT = 0x15,
    SOCK_SYNRECV = 0x16,
    SOCK_ESTABLISHED = 0x17,
    SOCK_FIN_WAIT = 0x18,
    SOCK_CLOSING = 0x1A,
    SOCK_TIME_WAIT = 0x1B,
    SOCK_CLOSE_WAIT = 0x1C,
    SOCK_LAST_ACK = 0x1D,
    SOCK_UDP = 0x22,
    SOCK_MACRAW = 0x42,
};

// How a write is treated: RW stores the byte, RO drops it, W1C clears the bits written as one, and
// Cmd goes to the command path.
enum class Acc : uint8_t { RW, RO, W1C, Cmd };
// One table row. The tables drive both the reset values and the write rules, so a register added
// to an enum also needs a row here; without one its offset resets to zero and ignores writes.
struct RegInfo {
    uint8_t offset, size;
    const char *name;
    uint64_t reset; // big-endian value over `size` bytes
    Acc acc;
};

constexpr RegInfo kCommonRegs[] = {
    {MR, 1, "MR", 0x00, Acc::RW},
    {GAR, 4, "GAR", 0, Acc::RW},
    {SUBR, 4, "SUBR", 0, Acc::RW},
    {SHAR, 6, "SHAR", 0, Acc::RW},
    {SIPR, 4, "SIPR", 0, Acc::RW},
    {INTLEVEL, 2, "INTLEVEL", 0, Acc::RW},
    {IR, 1, "IR", 0, Acc::W1C},
    {IMR, 1, "IMR", 0, Acc::RW},
    {SIR, 1, "SIR", 0, Acc::RO},
    {SIMR, 1, "SIMR", 0, Acc::RW},
    {RTR, 2, "RTR", 0x07D0, Acc::RW},
    {RCR, 1, "RCR", 0x08, Acc::RW},
    {PTIMER, 1, "PTIMER", 0x28, Acc::RW},
    {PMAGIC, 1, "PMAGIC", 0, Acc::RW},
    {PHAR, 6, "PHAR", 0, Acc::RW},
    {PSID, 2, "PSID", 0, Acc::RW},
    {PMRU, 2, "PMRU", 0xFFFF, Acc::RW},
    {UIPR, 4, "UIPR", 0, Acc::RO},
    {UPORTR, 2, "UPORTR", 0, Acc::RO},
    {PHYCFGR, 1, "PHYCFGR", 0xB8, Acc::RW},
    {VERSIONR, 1, "VERSIONR", kVersion, Acc::RO},
};

// The defaults agree with each other: a TX size of 2 means 2 KB, which is the 0x0800 free bytes in
// Sn_TX_FSR, and eight sockets of 2 KB fill the 16 KB of each memory exactly.
constexpr RegInfo kSocketRegs[] = {
    {Sn_MR, 1, "Sn_MR", 0, Acc::RW},
    {Sn_CR, 1, "Sn_CR", 0, Acc::Cmd},
    {Sn_IR, 1, "Sn_IR", 0, Acc::W1C},
    {Sn_SR, 1, "Sn_SR", SOCK_CLOSED, Acc::RO},
    {Sn_PORT, 2, "Sn_PORT", 0, Acc::RW},
    {Sn_DHAR, 6, "Sn_DHAR", 0xFFFFFFFFFFFFull, Acc::RW},
    {Sn_DIPR, 4, "Sn_DIPR", 0, Acc::RW},
    {Sn_DPORT, 2, "Sn_DPORT", 0, Acc::RW},
    {Sn_MSSR, 2, "Sn_MSSR", 0, Acc::RW},
    {Sn_TOS, 1, "Sn_TOS", 0, Acc::RW},
    {Sn_TTL, 1, "Sn_TTL", 0x80, Acc::RW},
    {Sn_RXBUF_SIZE, 1, "Sn_RXBUF_SIZE", 0x02, Acc::RW},
    {Sn_TXBUF_SIZE, 1, "Sn_TXBUF_SIZE", 0x02, Acc::RW},
    {Sn_TX_FSR, 2, "Sn_TX_FSR", 0x0800, Acc::RO},
    {Sn_TX_RD, 2, "Sn_TX_RD", 0, Acc::RO},
    {Sn_TX_WR, 2, "Sn_TX_WR", 0, Acc::RW},
    {Sn_RX_RSR, 2, "Sn_RX_RSR", 0, Acc::RO},
    {Sn_RX_RD, 2, "Sn_RX_RD", 0, Acc::RW},
    {Sn_RX_WR, 2, "Sn_RX_WR", 0, Acc::RO},
    {Sn_IMR, 1, "Sn_IMR", 0xFF, Acc::RW},
    {Sn_FRAG, 2, "Sn_FRAG", 0x4000, Acc::RW},
    {Sn_KPALVTR, 1, "Sn_KPALVTR", 0, Acc::RW},
};

// Finds the register that covers an offset, not just one that starts there: common offset 0x07
// lies in SUBR (0x05 to 0x08). Gaps between registers give nullptr, and the write paths then drop
// the byte.
template <size_t N> const RegInfo *find_reg(const RegInfo (&table)[N], uint8_t off) {
    for (const RegInfo &r : table)
        if (off >= r.offset && off < r.offset + r.size) return &r;
    return nullptr;
}

// ------------------------------------------------------------- timing
constexpr Tick kUnit100us = 100 * kTicksPerUs;
constexpr Tick kCommandTime = 12;                  // Sn_CR clears 250 ns after it is written
constexpr Tick kResetRecovery = kTicksPerMs;       // RSTn high to the first SPI access (PLL lock)
constexpr Tick kAutoNegotiation = kTicksPerSecond; // link partner found, speed agreed
constexpr Tick kForcedLinkUp = 100 * kTicksPerMs;
constexpr Tick kPhyResetTime = kTicksPerMs;
constexpr Tick kKeepAliveUnit = 5 * kTicksPerSecond;
constexpr size_t kMemSize = 16 * 1024;
// Largest payloads in a 1500-byte Ethernet frame body: 1500 less 40 bytes of IP and TCP headers,
// and 1500 less 28 of IP and UDP headers. A raw frame counts its 14-byte Ethernet header as data,
// hence 1514.
constexpr size_t kTcpMss = 1460, kUdpMss = 1472, kRawMss = 1514;
// Per-frame wire overhead: preamble, header, FCS, gap.
constexpr size_t kTcpOverhead = 8 + 14 + 20 + 20 + 4 + 12, kUdpOverhead = 8 + 14 + 20 + 8 + 4 + 12,
                 kRawOverhead = 8 + 4 + 12;

uint16_t get16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
void put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
uint32_t get32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
// The top four bits 1110 mark the IPv4 multicast range.
bool is_multicast(Ip ip) {
    return (ip >> 28) == 0xE;
}

} // namespace

// The first request and each of the rcr repeats wait rtr units of 100 us. The reset values 2000
// and 8 give 2000 x 9 x 100 us = 1.8 s, which is also how long arp_try() takes to give up.
Tick arp_timeout(unsigned rtr, unsigned rcr) {
    return Tick{rtr} * (rcr + 1) * kUnit100us;
}

// Sums the waits of the first transmission and rcr retransmissions. The wait doubles each time
// until another doubling would pass 16 bits, then stays there.
Tick tcp_timeout(unsigned rtr, unsigned rcr) {
    // With a zero rtr the loop below would never reach its limit, so this case has to leave first.
    if (rtr == 0) return 0;
    unsigned m = 0;
    while ((uint64_t{rtr} << (m + 1)) <= 0xFFFF)
        m++;
    // With rtr 2000 and rcr 8, m is 5 (2000 x 32 = 64000 still fits in 16 bits). The factors 1, 2,
    // 4, 8, 16, 32, 32, 32, 32 add up to 159, so the time-out is 318000 units, or 31.8 s.
    uint64_t units = 0;
    for (unsigned k = 0; k <= rcr; k++)
        units += uint64_t{rtr} << std::min(k, m);
    return units * kUnit100us;
}

// ================================================================ the chip
struct Chip::Impl final : Sink {
    // A segment, datagram or frame on its way in. It already counts against the ring's free space
    // but is not visible to firmware until its tick comes.
    struct Arrival {
        std::vector<uint8_t> bytes; // what lands in the ring (heads included)
        Tick at;
    };
    // What a socket resumes once the hardware address is known. arp_done() and arp_failed() both
    // clear it before acting, so one ARP result continues one operation.
    enum class AfterArp : uint8_t { None, Connect, UdpSend, TcpSend };

    // One socket: its visible registers in r, and the hidden state behind them. Event ids are zero
    // when nothing is pending, and much of the code tests them for that, so each handler zeroes
    // its own id first.
    struct Socket {
        uint8_t r[kSocketSize] = {};
        // Generation of this use of the socket. It goes up on OPEN, on closing and on reset, and
        // network callbacks carry the value they were started with, so a late callback for an
        // earlier connection is recognised and ignored.
        uint32_t gen = 0;
        // Place and length of the rings in tx_mem and rx_mem. A length is zero or a power of two,
        // which the masking in tx_at() and rx_at() depends on.
        unsigned tx_base = 0, tx_size = 0, rx_base = 0, rx_size = 0;
        uint16_t tx_sent_wr = 0; // Sn_TX_WR taken by the last SEND
        uint16_t rx_rd = 0;      // Sn_RX_RD taken by the last RECV
        EventId ev_cmd = 0;      // a command waiting to execute
        bool sending = false;    // a SEND waits for SEND_OK
        size_t send_left = 0;    // TCP bytes the peer has still to take
        Tick wire_done = 0;      // the SEND's last frame is on the wire
        EventId ev_send_ok = 0;
        EventId ev_timeout = 0; // TCP retransmission or FIN time-out
        EventId ev_keepalive = 0;
        EventId ev_arp = 0;
        Ip arp_target = 0;
        unsigned arp_tries = 0;
        AfterArp after_arp = AfterArp::None;
        bool arp_cached = false;   // Sn_DHAR holds arp_target's address
        std::vector<uint8_t> held; // TCP data waiting for the link
        std::deque<Arrival> in;    // crossing the wire towards the ring
        // Total bytes in `in`. It must change together with the queue, since rx_free() subtracts
        // it.
        size_t in_bytes = 0;
        EventId ev_in = 0;
        // The peer's FIN came while data was still crossing the wire; it takes effect after the
        // last of that data lands.
        bool fin_pending = false;
        // The network was refused some data and waits for tcp_room() before it offers more.
        bool room_wanted = false;
        // The running ev_timeout belongs to a keep-alive probe, so a returning link may simply
        // cancel it.
        bool kept_alive = false;
    };

    Impl(Chip &chip, const Wiring &w, std::unique_ptr<Network> n) : self(chip), wiring(w), net(std::move(n)) {
        owner = pins::attach("w5500");
        board_owner = pins::attach("w5500-board"); // the board's pull-up on RSTn
        std::lock_guard g(board_lock());
        // Without an RSTn wire there is nothing to pull up or watch, and the chip is never held in
        // reset.
        if (wiring.rstn != pins::kNoPin) {
            pins::drive(board_owner, wiring.rstn, pins::Drive::PullUp);
            rst_watch = pins::watch(wiring.rstn, [this](int, bool level) { on_rstn(level); });
        }
        // The network gets its sink before power_on(), because the reset there already calls
        // net->configure().
        net->start(this);
        power_on();
    }

    // Taken apart in two steps. First the SPI port, the pin watch and all events go, so neither
    // bus nor clock can start new work. The lock is then dropped while the network stops, and
    // taken again to clear whatever its callbacks scheduled in between.
    ~Impl() override {
        {
            std::lock_guard g(board_lock());
            spi::attach(wiring.spi_port, nullptr);
            if (rst_watch) pins::unwatch(rst_watch);
            cancel_all();
            pins::release(owner);
            pins::release(board_owner);
        }
        net->stop();
        // The bridge may have scheduled work before it stopped.
        std::lock_guard g(board_lock());
        cancel_all();
        net->detach();
    }

    // ---------------------------------------------------------- state
    Chip &self;
    Wiring wiring;
    std::unique_ptr<Network> net;
    Misuse misuse;
    pins::Owner owner = 0, board_owner = 0;
    pins::WatchId rst_watch = 0;

    uint8_t c[0x40] = {};
    Socket sk[8];
    uint8_t tx_mem[kMemSize] = {}, rx_mem[kMemSize] = {};

    // Frame parser.
    unsigned phase = 0; // 0, 1 address, 2 control, 3 data
    uint16_t addr = 0;
    uint8_t ctrl = 0;
    // Data bytes taken since the control byte, compared with fdm_length() to find the end of a
    // fixed-length frame.
    unsigned data_count = 0;
    // Bits of the current byte already exchanged. It outlives a call to exchange(), so a byte may
    // be split over several transfers.
    unsigned bitpos = 0;
    uint8_t in_acc = 0, out_cur = 0;
    // Set once the SPI mode or clock is wrong, and kept until chip select changes: the rest of the
    // frame reads 0xFF and writes nothing.
    bool frame_garbled = false;
    // An address register or the ping-block bit changed and the network has not been told yet;
    // end_of_frame() does that.
    bool iface_dirty = false;

    // Chip-level state.
    bool absent = false, in_reset = false, cr_stuck = false;
    bool cable = true, link = false;
    uint8_t phy_status = 0; // DPX | SPD | LNK
    EventId ev_phy = 0, ev_ready = 0, ev_irq = 0;
    bool int_low = false;
    // When INTn last rose. Zero means no rise since reset, and then no assert wait applies.
    Tick deassert_at = 0;
    Tick send_ok_delay = 0;
    // When the wire is next free in each direction. All sockets share these two, so traffic of one
    // socket delays the others.
    Tick rx_line_free = 0, tx_line_free = 0;

    // -------------------------------------------------------- helpers
    uint8_t block_of(unsigned n, unsigned kind) const { return static_cast<uint8_t>(n * 4 + kind); }
    unsigned rtr() const { return get16(&c[RTR]); }
    unsigned rcr() const { return c[RCR]; }
    Ip sipr() const { return get32(&c[SIPR]); }
    Ip subr() const { return get32(&c[SUBR]); }
    Ip gar() const { return get32(&c[GAR]); }
    Mac shar() const {
        Mac m;
        memcpy(m.data(), &c[SHAR], 6);
        return m;
    }
    uint8_t sr(const Socket &s) const { return s.r[Sn_SR]; }
    void set_sr(Socket &s, uint8_t v) { s.r[Sn_SR] = v; }
    // Position in sk, found by pointer difference; s must therefore be an element of sk and not a
    // copy.
    int index(const Socket &s) const { return static_cast<int>(&s - sk); }
    // Without a link the speed bit is clear, so times are then worked out at 10 Mbit/s.
    uint64_t rate_bps() const { return (phy_status & PHY_SPD) ? 100'000'000 : 10'000'000; }
    // Rounds up, so that even a short frame takes at least one tick. 100 bytes at 100 Mbit/s are
    // 800 bits, or 8 us.
    Tick wire_ticks(size_t bytes) const {
        return (bytes * 8 * kTicksPerSecond + rate_bps() - 1) / rate_bps();
    }
    bool chip_alive() const { return !absent && !in_reset; }

    // A pending command survives the socket closing; a reset drops it too.
    void cancel_socket_events(Socket &s, bool with_command = false) {
        // The ids are zeroed as well as cancelled, because a stale non-zero id would read as an
        // event still pending, for instance in land() or arp_reply().
        for (EventId *e : {&s.ev_send_ok, &s.ev_timeout, &s.ev_keepalive, &s.ev_arp, &s.ev_in}) {
            cancel(*e);
            *e = 0;
        }
        if (with_command) {
            cancel(s.ev_cmd);
            s.ev_cmd = 0;
        }
    }
    void cancel_all() {
        for (Socket &s : sk)
            cancel_socket_events(s, true);
        for (EventId *e : {&ev_phy, &ev_ready, &ev_irq}) {
            cancel(*e);
            *e = 0;
        }
    }

    // ------------------------------------------------ reset and power
    void reset_registers() {
        memset(c, 0, sizeof c);
        // Spreads each reset value over its bytes, most significant first: RTR's 0x07D0 puts 0x07
        // at 0x19 and 0xD0 at 0x1A.
        for (const RegInfo &r : kCommonRegs)
            for (unsigned i = 0; i < r.size; i++)
                c[r.offset + i] = static_cast<uint8_t>(r.reset >> (8 * (r.size - 1 - i)));
        // The link status is put back over the table value, because a software reset leaves the
        // PHY's link alone.
        c[PHYCFGR] = static_cast<uint8_t>((c[PHYCFGR] & ~0x07) | phy_status);
        for (Socket &s : sk) {
            // The network is told to close with the old generation, the one it knows, so this has
            // to come before the number changes.
            if (sr(s) != SOCK_CLOSED) net->close(index(s), s.gen);
            cancel_socket_events(s, true);
            // The generation is carried over and raised. Starting again from zero would let an old
            // callback match a new connection. Events are cancelled before the assignment wipes
            // their ids.
            uint32_t gen = s.gen + 1;
            s = Socket{};
            s.gen = gen;
            memset(s.r, 0, sizeof s.r);
            for (const RegInfo &r : kSocketRegs)
                for (unsigned i = 0; i < r.size; i++)
                    s.r[r.offset + i] = static_cast<uint8_t>(r.reset >> (8 * (r.size - 1 - i)));
        }
        // Needs the size registers at their reset values, and refresh_pointers() in turn needs the
        // ring sizes, so the order of these steps matters.
        allocate_memory();
        for (Socket &s : sk)
            refresh_pointers(s);
        int_low = false;
        deassert_at = 0;
        iface_dirty = false;
        // The address registers are zero now, so the network gets an empty interface at once, not
        // at the end of the frame.
        net->configure(Interface{});
        update_irq();
    }

    // The chip powers up (or comes back): registers at reset, PHY negotiating.
    void power_on() {
        // Used by the constructor and when an absent chip returns. If RSTn is low at this moment
        // the PHY does not start here; on_rstn() starts it after the pin rises and the recovery
        // time has passed.
        absent = false;
        in_reset = wiring.rstn != pins::kNoPin && !pins::level(wiring.rstn);
        phase = 0;
        phy_status = 0;
        link = false;
        reset_registers();
        // Driven after the reset, so that INTn and the link output show the cleared state.
        drive_pins();
        if (!in_reset) start_negotiation(kAutoNegotiation);
    }

    // A falling edge takes effect at once: link, registers and pins go to reset. A rising edge
    // only schedules the end of the reset; until kResetRecovery has passed, in_reset stays set and
    // SPI reads 0xFF.
    void on_rstn(bool level) {
        if (absent) return;
        if (!level) {
            if (in_reset) return;
            in_reset = true;
            cancel(ev_ready);
            ev_ready = 0;
            cancel(ev_phy);
            ev_phy = 0;
            set_link(false);
            reset_registers();
            drive_pins();
            return;
        }
        if (!in_reset || ev_ready) return;
        ev_ready = schedule(now() + kResetRecovery, [this] {
            ev_ready = 0;
            in_reset = false;
            reset_registers();
            drive_pins();
            start_negotiation(kAutoNegotiation);
        });
    }

    // -------------------------------------------------------- the PHY
    // OPMD 0: the mode pins (all capable, auto-negotiation); 1: OPMDC.
    unsigned phy_mode() const { return (c[PHYCFGR] & PHY_OPMD) ? (c[PHYCFGR] & PHY_OPMDC_Msk) >> 3 : 7u; }

    // Brings the link up after a delay, replacing an attempt already under way. The mode is read
    // now and captured, so a later write of the mode bits has no effect on this attempt.
    void start_negotiation(Tick after) {
        cancel(ev_phy);
        ev_phy = 0;
        unsigned mode = phy_mode();
        if (!cable || mode == 6 || mode == 5) return; // no partner, power down, unused
        // Modes 4 and 7 negotiate and take the caller's delay; the forced modes come up after
        // kForcedLinkUp.
        bool an = mode == 4 || mode == 7;
        ev_phy = schedule(now() + (an ? after : kForcedLinkUp), [this, mode] {
            ev_phy = 0;
            // Status bits per mode: 7 and 3 give link, 100 Mbit/s and full duplex (0x07); 4 and 2
            // give 100 Mbit/s half duplex (0x03); 1 gives 10 Mbit/s full duplex (0x05); 0 gives
            // only the link bit (0x01).
            uint8_t st = PHY_LNK;
            if (mode == 7) st |= PHY_SPD | PHY_DPX;
            if (mode == 4 || mode == 2) st |= PHY_SPD;
            if (mode == 3) st |= PHY_SPD | PHY_DPX;
            if (mode == 1) st |= PHY_DPX;
            phy_status = st;
            set_link(true);
        });
    }

    // To bring the link up, the caller sets phy_status first: it is copied to PHYCFGR here, and
    // wire times depend on its speed bit. The sockets are only looked at on a real change from
    // down to up.
    void set_link(bool up) {
        if (!up) phy_status = 0;
        c[PHYCFGR] = static_cast<uint8_t>((c[PHYCFGR] & ~0x07) | phy_status);
        if (up == link) return;
        link = up;
        drive_pins();
        if (!up) return;
        // Held traffic goes out; the network may offer what it kept back.
        for (Socket &s : sk) {
            // Data held since the link was down is sent now and its time-out cancelled. Time-outs
            // of a connect or a FIN match neither branch and keep running.
            if (s.ev_timeout && !s.held.empty()) {
                cancel(s.ev_timeout);
                s.ev_timeout = 0;
                std::vector<uint8_t> d = std::move(s.held);
                s.held.clear();
                post_tcp(s, std::move(d));
            } else if (s.ev_timeout && s.kept_alive) {
                cancel(s.ev_timeout);
                s.ev_timeout = 0;
            }
            s.kept_alive = false;
            if (s.room_wanted) {
                // Cleared before the call, so that a tcp_data() which again does not fit can set
                // it anew.
                s.room_wanted = false;
                net->tcp_room(index(s), s.gen);
            }
        }
    }

    // A write with the reset bit set only stores the mode; the link stays as it is until the next
    // negotiation reads that mode.
    void on_write_phycfgr(uint8_t v) {
        bool reset = !(v & PHY_RST);
        c[PHYCFGR] = static_cast<uint8_t>((v & kPhyWritable) | phy_status);
        if (!reset) return;
        // Reset bit low: the PHY restarts with the mode now set; the bit reads
        // back set once the reset is over.
        c[PHYCFGR] &= static_cast<uint8_t>(~PHY_RST);
        set_link(false);
        cancel(ev_phy);
        ev_phy = schedule(now() + kPhyResetTime, [this] {
            ev_phy = 0;
            // Only the reset bit is added, so a mode written during the reset is kept and used by
            // the negotiation that follows.
            c[PHYCFGR] |= PHY_RST;
            start_negotiation(kAutoNegotiation);
        });
    }

    // ----------------------------------------------------------- pins
    void drive_pins() {
        // An absent chip lets go of its outputs altogether and does not drive them high.
        if (absent) {
            pins::release(owner);
            return;
        }
        if (wiring.intn != pins::kNoPin)
            pins::drive(owner, wiring.intn, int_low ? pins::Drive::Low : pins::Drive::High);
        if (wiring.link != pins::kNoPin)
            pins::drive(owner, wiring.link, link ? pins::Drive::Low : pins::Drive::High);
    }

    // INTn: low while an unmasked common or socket interrupt is set; after it
    // rises it stays high for the assert wait time set in INTLEVEL.
    void update_irq() {
        // Works everything out afresh from the registers, so it must be called after any change to
        // IR, IMR, SIMR, Sn_IR or Sn_IMR. SIR bit n shows socket n even when SIMR masks it; SIMR
        // only decides whether it reaches the pin.
        uint8_t sir = 0;
        for (unsigned n = 0; n < 8; n++)
            if (sk[n].r[Sn_IR] & sk[n].r[Sn_IMR] & kSnIrBits) sir |= static_cast<uint8_t>(1u << n);
        c[SIR] = sir;
        bool want = chip_alive() && ((c[IR] & c[IMR] & 0xF0) || (sir & c[SIMR]));
        if (want == int_low) return;
        if (!want) {
            int_low = false;
            deassert_at = now();
            cancel(ev_irq);
            ev_irq = 0;
            drive_pins();
            return;
        }
        // Assert wait time: (INTLEVEL + 1) x 4 cycles of the 150 MHz PLL clock.
        Tick iawt = ((uint64_t{get16(&c[INTLEVEL])} + 1) * 4 * kTicksPerSecond + 149'999'999) / 150'000'000;
        // With INTLEVEL 0 the wait is 4 cycles of 150 MHz, about 27 ns, rounded up to whole ticks.
        Tick at = deassert_at + iawt;
        if (deassert_at != 0 && now() < at) {
            // One event is enough: it calls update_irq() again, which asserts the pin only if an
            // interrupt is still wanted by then.
            if (!ev_irq)
                ev_irq = schedule(at, [this] {
                    ev_irq = 0;
                    update_irq();
                });
            return;
        }
        int_low = true;
        drive_pins();
    }

    // Sets the bits whether or not they are masked, so firmware that polls Sn_IR sees them; the
    // mask only matters for SIR and INTn.
    void raise_sn(Socket &s, uint8_t bits) {
        s.r[Sn_IR] |= bits;
        update_irq();
    }

    // ------------------------------------------------------ SPI frames
    uint32_t exchange(uint32_t mosi, unsigned bits) {
        // Full duplex, most significant bit first: with 8 bits, the first step takes bit 7 of
        // mosi. A chip that is absent or in reset still counts bits, but answers 0xFF and takes
        // nothing in.
        uint32_t out = 0;
        bool dead = absent || in_reset;
        if (!dead) {
            spi::Line l = spi::line(wiring.spi_port);
            // Modes 0 and 3 are accepted. The misuse counter goes up once per frame, since
            // frame_garbled stays set until the next select().
            if (l.enabled && ((l.mode == 1 || l.mode == 2) || l.bit_rate > kMaxSclk)) {
                if (!frame_garbled) misuse.wrong_mode++;
                frame_garbled = true;
            }
        }
        for (unsigned i = 0; i < bits; i++) {
            // The outgoing byte is fixed at its first bit, before the incoming byte is known. A
            // register changed by the byte just finished therefore shows in the next one.
            if (bitpos == 0) out_cur = dead || frame_garbled ? 0xFF : peek_out();
            unsigned bit = (mosi >> (bits - 1 - i)) & 1u;
            out = out << 1 | ((out_cur >> (7 - bitpos)) & 1u);
            in_acc = static_cast<uint8_t>(in_acc << 1 | bit);
            if (++bitpos == 8) {
                bitpos = 0;
                if (!dead && !frame_garbled) take(in_acc);
            }
        }
        return out;
    }

    void select(bool selected) {
        // A frame that ends inside the address or control bytes counts as short. Selecting and
        // releasing without a clock does not, nor does stopping right after a fixed-length frame,
        // because both leave phase and bitpos at zero.
        if (!selected && phase < 3 && (phase > 0 || bitpos > 0) && chip_alive()) misuse.short_frame++;
        phase = 0;
        bitpos = 0;
        data_count = 0;
        frame_garbled = false;
        if (!selected) end_of_frame();
    }

    // Address registers arrive byte by byte. Waiting for the end of the frame means that four
    // bytes of SIPR written in one frame reach the network as a single change, without
    // half-written addresses in between.
    void end_of_frame() {
        if (!iface_dirty) return;
        iface_dirty = false;
        Interface i;
        i.mac = shar();
        i.ip = sipr();
        i.mask = subr();
        i.gateway = gar();
        i.ping_block = c[MR] & MR_PB;
        net->configure(i);
    }

    unsigned fdm_length() const {
        switch (ctrl & kCtrlOmMask) {
        case 1:
            return 1;
        case 2:
            return 2;
        case 3:
            return 4;
        default:
            return 0;
        }
    }

    // Must stay free of side effects, because it runs when a byte starts and that byte may never
    // be completed. During a write MISO carries zeros.
    uint8_t peek_out() {
        if (phase < 3) return kHeadOut[phase];
        if (ctrl & kCtrlWrite) return 0x00;
        return read_byte(ctrl >> 3, addr);
    }

    void take(uint8_t in) {
        switch (phase) {
        case 0:
            // The address comes high byte first. The control byte then holds the block in its top
            // five bits: 0x0C is block 1 (socket 0's registers), write, open length.
            addr = static_cast<uint16_t>(in << 8);
            phase = 1;
            return;
        case 1:
            addr = static_cast<uint16_t>(addr | in);
            phase = 2;
            return;
        case 2: {
            ctrl = in;
            phase = 3;
            data_count = 0;
            unsigned bsb = ctrl >> 3;
            // Above zero, blocks go in fours: 1, 2 and 3 are socket 0's registers, TX ring and RX
            // ring, while 4, 8, 12 and so on name nothing. Reads there give 0 and writes are
            // dropped.
            if (bsb != 0 && bsb % 4 == 0) misuse.reserved_block++;
            return;
        }
        default:
            if (ctrl & kCtrlWrite) write_byte(ctrl >> 3, addr, in);
            // The address moves on for reads and writes alike and wraps at 16 bits, which lets one
            // frame run across a ring's end.
            addr++;
            data_count++;
            if (fdm_length() && data_count == fdm_length()) {
                // Fixed length: the next byte starts a new frame.
                phase = 0;
                end_of_frame();
            }
        }
    }

    // ------------------------------------------------------ memories
    static unsigned kb_of(uint8_t v) {
        // Only these sizes are accepted, in KB. Any other value gives the socket no memory, which
        // keeps ring lengths at zero or a power of two.
        switch (v) {
        case 0:
        case 1:
        case 2:
        case 4:
        case 8:
        case 16:
            return v;
        default:
            return 0;
        }
    }
    // Sockets take their memory in order; one that no longer fits gets none.
    void allocate_memory() {
        // Bases are running sums, so one socket's size moves those after it. If socket 0 takes 16
        // KB while the rest still ask for 2, they get none, until their registers or socket 0's
        // change again. Memory contents are not moved.
        unsigned tx = 0, rx = 0;
        for (Socket &s : sk) {
            unsigned t = kb_of(s.r[Sn_TXBUF_SIZE]) * 1024, r = kb_of(s.r[Sn_RXBUF_SIZE]) * 1024;
            s.tx_base = tx;
            s.tx_size = tx + t <= kMemSize ? t : 0;
            tx += s.tx_size;
            s.rx_base = rx;
            s.rx_size = rx + r <= kMemSize ? r : 0;
            rx += s.rx_size;
        }
    }
    // Pointers run freely over 16 bits and are masked to the ring: 0x0805 in a 2 KB ring is byte
    // 5. The size must not be zero here, as the mask would then be all ones and the index could
    // leave the memory.
    uint8_t &tx_at(Socket &s, uint16_t ptr) { return tx_mem[s.tx_base + (ptr & (s.tx_size - 1))]; }
    uint8_t &rx_at(Socket &s, uint16_t ptr) { return rx_mem[s.rx_base + (ptr & (s.rx_size - 1))]; }

    // Bytes the last SEND took that have not left the ring. The subtraction is modulo 65536, so it
    // survives a wrap: sent up to 0x0010 with the read pointer at 0xFFF0 is 32 bytes.
    uint16_t tx_in_flight(const Socket &s) const {
        return static_cast<uint16_t>(s.tx_sent_wr - get16(&s.r[Sn_TX_RD]));
    }
    // Measured from the pointer the last RECV took, not from the register: writing Sn_RX_RD alone
    // frees nothing.
    uint16_t rx_received(const Socket &s) const {
        return static_cast<uint16_t>(get16(&s.r[Sn_RX_WR]) - s.rx_rd);
    }
    // Data still on the wire has its place reserved, so what land() accepted still fits when it
    // arrives. The result stops at zero and does not wrap.
    size_t rx_free(const Socket &s) const {
        size_t used = size_t{rx_received(s)} + s.in_bytes;
        return used >= s.rx_size ? 0 : s.rx_size - used;
    }
    // FSR and RSR are stored values, not worked out on reading, so each change of a pointer or
    // ring size has to be followed by this. 500 bytes in flight in a 2048-byte ring leave an FSR
    // of 1548.
    void refresh_pointers(Socket &s) {
        unsigned fl = tx_in_flight(s);
        put16(&s.r[Sn_TX_FSR], static_cast<uint16_t>(fl >= s.tx_size ? 0 : s.tx_size - fl));
        put16(&s.r[Sn_RX_RSR], rx_received(s));
    }

    // ------------------------------------------------ register access
    uint8_t read_byte(unsigned bsb, uint16_t a) {
        if (bsb == 0) return a < kCommonSize ? c[a] : 0;
        // Block 6, for example, is socket 1 (6 / 4) and kind 2, its TX ring. Kind 1 is the
        // register block and kind 3 the RX ring.
        unsigned n = bsb / 4, kind = bsb % 4;
        if (n >= 8 || kind == 0) return 0;
        Socket &s = sk[n];
        switch (kind) {
        case 1:
            return a < kSocketSize ? s.r[a] : 0;
        case 2:
            return s.tx_size ? tx_at(s, a) : 0;
        default:
            return s.rx_size ? rx_at(s, a) : 0;
        }
    }

    void write_byte(unsigned bsb, uint16_t a, uint8_t v) {
        if (bsb == 0) return write_common(a, v);
        unsigned n = bsb / 4, kind = bsb % 4;
        if (n >= 8 || kind == 0) return;
        Socket &s = sk[n];
        switch (kind) {
        case 1:
            return write_socket(s, a, v);
        case 2:
            if (s.tx_size) tx_at(s, a) = v;
            return;
        default:
            if (s.rx_size) rx_at(s, a) = v;
            return;
        }
    }

    // Called once per byte. Handlers are chosen by the register's first offset, so any byte of
    // SIPR marks the interface dirty, while the store goes to the byte's own address.
    void write_common(uint16_t a, uint8_t v) {
        const RegInfo *r = a < kCommonSize ? find_reg(kCommonRegs, static_cast<uint8_t>(a)) : nullptr;
        if (!r || r->acc == Acc::RO) return;
        switch (r->offset) {
        case MR:
            return on_write_mr(v);
        case IR:
            return on_write_ir(v);
        case PHYCFGR:
            return on_write_phycfgr(v);
        case GAR:
        case SUBR:
        case SHAR:
        case SIPR:
            iface_dirty = true;
            break;
        default:
            break;
        }
        c[a] = v;
        // Masks act on interrupts already set, so INTn may change right away; this has to follow
        // the store.
        if (r->offset == IMR || r->offset == SIMR) update_irq();
    }

    void on_write_mr(uint8_t v) {
        if (v & MR_RST) {
            // Software reset: every register to its reset value; the PHY keeps its link.
            reset_registers();
            return;
        }
        // The network is only bothered when the ping-block bit really changes. Bits outside the
        // mask below read back as zero.
        bool pb = (c[MR] ^ v) & MR_PB;
        c[MR] = v & (MR_WOL | MR_PB | MR_PPPOE | MR_FARP);
        if (pb) iface_dirty = true;
    }

    void on_write_ir(uint8_t v) {
        // Writing a one clears a flag: with IR at 0xC0, writing 0x80 leaves 0x40.
        c[IR] &= static_cast<uint8_t>(~(v & 0xF0));
        update_irq();
    }

    void write_socket(Socket &s, uint16_t a, uint8_t v) {
        const RegInfo *r = a < kSocketSize ? find_reg(kSocketRegs, static_cast<uint8_t>(a)) : nullptr;
        if (!r || r->acc == Acc::RO) return;
        switch (r->acc) {
        case Acc::Cmd:
            return on_write_cr(s, v);
        case Acc::W1C:
            s.r[Sn_IR] &= static_cast<uint8_t>(~(v & kSnIrBits));
            update_irq();
            return;
        default:
            break;
        }
        s.r[a] = v;
        switch (r->offset) {
        case Sn_IMR:
            update_irq();
            break;
        case Sn_RXBUF_SIZE:
        case Sn_TXBUF_SIZE:
            // A new size moves the bases of later sockets and may give or take their memory, so
            // the pointers of all eight are refreshed and not just this socket's.
            allocate_memory();
            for (Socket &o : sk)
                refresh_pointers(o);
            break;
        default:
            break;
        }
    }

    // ---------------------------------------------------------- commands
    void on_write_cr(Socket &s, uint8_t v) {
        // Firmware has to wait until Sn_CR reads zero. A command written before that is counted
        // and dropped, and the pending one still runs.
        if (s.r[Sn_CR] != 0) {
            misuse.busy_command++;
            return;
        }
        s.r[Sn_CR] = v;
        // A stuck command stays in Sn_CR with no event behind it, so later commands count as busy
        // until set_cr_stuck(false) schedules it.
        if (cr_stuck || v == 0) return;
        s.ev_cmd = schedule(now() + kCommandTime, [this, &s] { execute(s); });
    }

    void execute(Socket &s) {
        s.ev_cmd = 0;
        // Sn_CR is cleared before the command runs. Its zero means the command was taken, not that
        // it succeeded; the outcome shows in Sn_SR and Sn_IR.
        uint8_t cmd = s.r[Sn_CR];
        s.r[Sn_CR] = 0;
        run_command(s, cmd);
    }

    void bad_state(const Socket &s, const char *cmd) {
        misuse.bad_state++;
        (void)s;
        (void)cmd;
    }

    void run_command(Socket &s, uint8_t cmd) {
        switch (cmd) {
        case CR_OPEN:
            return on_cmd_open(s);
        case CR_LISTEN:
            return on_cmd_listen(s);
        case CR_CONNECT:
            return on_cmd_connect(s);
        case CR_DISCON:
            return on_cmd_discon(s);
        case CR_CLOSE:
            return on_cmd_close(s);
        case CR_SEND:
            return on_cmd_send(s, false);
        case CR_SEND_MAC:
            return on_cmd_send(s, true);
        case CR_SEND_KEEP:
            return on_cmd_send_keep(s);
        case CR_RECV:
            return on_cmd_recv(s);
        default:
            return bad_state(s, "unknown");
        }
    }

    uint8_t protocol(const Socket &s) const { return s.r[Sn_MR] & MR_P_Msk; }

    void on_cmd_open(Socket &s) {
        if (sr(s) != SOCK_CLOSED) return bad_state(s, "OPEN");
        uint8_t p = protocol(s);
        // MACRAW exists on socket 0 only. Any other protocol value gives 0 and is refused without
        // touching the socket.
        uint8_t st = p == MR_TCP                         ? SOCK_INIT
                     : p == MR_UDP                       ? SOCK_UDP
                     : (p == MR_MACRAW && index(s) == 0) ? SOCK_MACRAW
                                                         : 0;
        if (!st) return bad_state(s, "OPEN");
        s.gen++;
        // The rings start empty where the pointers stand.
        put16(&s.r[Sn_TX_RD], get16(&s.r[Sn_TX_WR]));
        // Equal pointers mean empty rings: whatever was unsent or unread from an earlier use is
        // forgotten, and the pointers go on from where firmware left them, not from zero.
        s.tx_sent_wr = get16(&s.r[Sn_TX_WR]);
        s.rx_rd = get16(&s.r[Sn_RX_RD]);
        put16(&s.r[Sn_RX_WR], s.rx_rd);
        s.sending = false;
        s.arp_cached = false;
        s.in.clear();
        s.in_bytes = 0;
        s.fin_pending = s.room_wanted = s.kept_alive = false;
        s.held.clear();
        refresh_pointers(s);
        set_sr(s, st);
        uint16_t port = get16(&s.r[Sn_PORT]);
        // Only UDP and MACRAW start receiving here. For TCP the network hears nothing until LISTEN
        // or CONNECT.
        if (st == SOCK_UDP) net->udp_open(index(s), s.gen, port);
        if (st == SOCK_MACRAW) net->raw_open(index(s), s.gen);
    }

    void on_cmd_listen(Socket &s) {
        if (sr(s) != SOCK_INIT) return bad_state(s, "LISTEN");
        set_sr(s, SOCK_LISTEN);
        net->tcp_listen(index(s), s.gen, get16(&s.r[Sn_PORT]));
    }

    // The next hop of a destination: itself on our subnet, else the gateway.
    Ip next_hop(Ip dst) const {
        // With a zero mask everything goes to the gateway. If the gateway is zero too, arp_try()
        // sends no request and the operation ends in a time-out.
        Ip ip = sipr(), mask = subr();
        if (mask && (dst & mask) == (ip & mask)) return dst;
        return gar();
    }

    void on_cmd_connect(Socket &s) {
        if (sr(s) != SOCK_INIT) return bad_state(s, "CONNECT");
        // SYNSENT already covers the ARP phase; the connection itself is started by arp_done().
        set_sr(s, SOCK_SYNSENT);
        start_arp(s, next_hop(get32(&s.r[Sn_DIPR])), AfterArp::Connect);
    }

    void on_cmd_discon(Socket &s) {
        switch (sr(s)) {
        case SOCK_ESTABLISHED:
            set_sr(s, SOCK_FIN_WAIT);
            net->tcp_shutdown(index(s), s.gen);
            // Bounds the wait for the peer's FIN. If it comes, peer_fin() closes the socket and
            // cancels this; otherwise the socket fails with TIMEOUT.
            start_timeout(s);
            return;
        case SOCK_CLOSE_WAIT:
            set_sr(s, SOCK_LAST_ACK);
            net->tcp_shutdown(index(s), s.gen);
            // Our FIN is acknowledged; no interrupt follows (no FIN comes in).
            s.ev_timeout = schedule(now() + wire_ticks(kTcpOverhead) * 2, [this, &s] {
                s.ev_timeout = 0;
                net->close(index(s), s.gen);
                closed(s);
            });
            return;
        default:
            return bad_state(s, "DISCON");
        }
    }

    // Allowed in any state and raises no interrupt. The network is told first, while the
    // generation it knows is still current.
    void on_cmd_close(Socket &s) {
        if (sr(s) != SOCK_CLOSED) net->close(index(s), s.gen);
        closed(s);
    }

    // The socket is closed: no event of its past reaches it any more.
    void closed(Socket &s) {
        // Closing raises the generation, so a caller that must tell the network to close does so
        // before coming here. Ring pointers and Sn_IR are left alone, which lets firmware still
        // read data that has landed.
        cancel_socket_events(s);
        s.gen++;
        s.sending = false;
        s.in.clear();
        s.in_bytes = 0;
        s.held.clear();
        s.fin_pending = s.room_wanted = s.kept_alive = false;
        s.after_arp = AfterArp::None;
        set_sr(s, SOCK_CLOSED);
    }

    // A failed connection: the peer never answered (time-out) or reset it.
    void fail(Socket &s, uint8_t bit) {
        if (sr(s) != SOCK_CLOSED) net->close(index(s), s.gen);
        // Closed before the interrupt is raised, so a handler that reads Sn_SR already finds
        // SOCK_CLOSED.
        closed(s);
        raise_sn(s, bit);
    }

    void start_timeout(Socket &s) {
        // One event serves connect, retransmission, FIN and keep-alive, so starting it replaces
        // whichever was running.
        cancel(s.ev_timeout);
        s.ev_timeout = schedule(now() + tcp_timeout(rtr(), rcr()), [this, &s] {
            s.ev_timeout = 0;
            fail(s, SIR_TIMEOUT);
        });
    }

    // --------------------------------------------------------------- ARP
    void start_arp(Socket &s, Ip target, AfterArp then) {
        s.after_arp = then;
        // The address found last is reused while the next hop stays the same; MR_FARP forces a
        // fresh request each time.
        bool cached = s.arp_cached && s.arp_target == target && !(c[MR] & MR_FARP);
        if (cached) return arp_done(s);
        s.arp_target = target;
        s.arp_cached = false;
        s.arp_tries = 0;
        arp_try(s);
    }

    void arp_try(Socket &s) {
        // With no link or no usable target nothing is sent, but the timer runs all the same, so
        // the operation ends in the usual time-out and does not hang.
        if (link && s.arp_target != 0 && s.arp_target != kBroadcast) net->arp_request(s.arp_target);
        s.ev_arp = schedule(now() + Tick{rtr()} * kUnit100us, [this, &s] {
            s.ev_arp = 0;
            // With RCR 8 the ninth expiry makes tries 9 and gives up, after nine requests.
            if (++s.arp_tries > rcr()) return arp_failed(s);
            arp_try(s);
        });
    }

    void arp_reply(Ip ip, const Mac &mac) override {
        for (Socket &s : sk) {
            // A pending ev_arp marks a socket as waiting. One reply serves every socket that waits
            // for this address.
            if (!s.ev_arp || s.arp_target != ip) continue;
            cancel(s.ev_arp);
            s.ev_arp = 0;
            memcpy(&s.r[Sn_DHAR], mac.data(), 6);
            s.arp_cached = true;
            arp_done(s);
        }
    }

    void arp_failed(Socket &s) {
        AfterArp then = s.after_arp;
        s.after_arp = AfterArp::None;
        switch (then) {
        case AfterArp::Connect:
        case AfterArp::TcpSend:
            return fail(s, SIR_TIMEOUT);
        case AfterArp::UdpSend:
            // The datagram is dropped; the buffer is free again.
            s.sending = false;
            // Unlike the TCP cases the socket stays open: only this datagram is lost, and firmware
            // may SEND again.
            put16(&s.r[Sn_TX_RD], s.tx_sent_wr);
            refresh_pointers(s);
            return raise_sn(s, SIR_TIMEOUT);
        default:
            return;
        }
    }

    void arp_done(Socket &s) {
        AfterArp then = s.after_arp;
        s.after_arp = AfterArp::None;
        switch (then) {
        case AfterArp::Connect:
            net->tcp_connect(index(s), s.gen, get16(&s.r[Sn_PORT]), get32(&s.r[Sn_DIPR]),
                             get16(&s.r[Sn_DPORT]), static_cast<uint16_t>(tcp_mss(s)));
            start_timeout(s); // SYN retransmissions
            return;
        case AfterArp::UdpSend:
            return udp_transmit(s);
        case AfterArp::TcpSend:
            return tcp_transmit(s);
        default:
            return;
        }
    }

    void arp_request_seen(Ip sender, const Mac &mac) override {
        // Another station is using our address. A zero SIPR is left out because the chip has no
        // address to defend yet.
        if (chip_alive() && sipr() != 0 && sender == sipr() && mac != shar()) ip_conflict();
    }

    void ip_conflict() {
        c[IR] |= IR_CONFLICT;
        update_irq();
    }

    // -------------------------------------------------------------- sending
    size_t tcp_mss(const Socket &s) const {
        unsigned m = get16(&s.r[Sn_MSSR]);
        return m == 0 || m > kTcpMss ? kTcpMss : m;
    }
    size_t udp_mss(const Socket &s) const {
        unsigned m = get16(&s.r[Sn_MSSR]);
        return m == 0 || m > kUdpMss ? kUdpMss : m;
    }

    // Copies the bytes of the last SEND without moving Sn_TX_RD. That pointer moves when the peer
    // takes the data or SEND_OK falls due, so the space stays occupied until then.
    std::vector<uint8_t> take_tx(Socket &s) {
        uint16_t rd = get16(&s.r[Sn_TX_RD]);
        uint16_t len = static_cast<uint16_t>(s.tx_sent_wr - rd);
        std::vector<uint8_t> d(len);
        for (uint16_t i = 0; i < len; i++)
            d[i] = s.tx_size ? tx_at(s, static_cast<uint16_t>(rd + i)) : 0;
        return d;
    }

    // Frames of `len` bytes in pieces of `mss` leave one after another.
    Tick occupy_tx_line(size_t len, size_t mss, size_t overhead) {
        // An empty payload still takes one frame. 3000 TCP bytes with an MSS of 1460 make 3
        // frames, so the line is busy for 3000 + 3 x 78 = 3234 bytes, beginning when earlier
        // traffic has left.
        size_t frames = len == 0 ? 1 : (len + mss - 1) / mss;
        Tick start = std::max(now(), tx_line_free);
        tx_line_free = start + wire_ticks(len + frames * std::max<size_t>(overhead, 64));
        return tx_line_free;
    }

    void on_cmd_send(Socket &s, bool use_mac) {
        uint8_t st = sr(s);
        bool ok = st == SOCK_ESTABLISHED || st == SOCK_CLOSE_WAIT || st == SOCK_UDP || st == SOCK_MACRAW;
        if (!ok || (use_mac && st != SOCK_UDP)) return bad_state(s, "SEND");
        if (s.sending) {
            misuse.send_while_busy++;
            return;
        }
        s.sending = true;
        // The write pointer is latched here. Bytes firmware adds afterwards belong to the next
        // SEND, and the free size drops at once.
        s.tx_sent_wr = get16(&s.r[Sn_TX_WR]);
        refresh_pointers(s);
        if (st == SOCK_MACRAW) {
            std::vector<uint8_t> frame = take_tx(s);
            s.wire_done = occupy_tx_line(frame.size(), kRawMss, kRawOverhead);
            // Raw frames and datagrams are lost when the link is down, yet SEND_OK still follows:
            // it reports that the chip is done, not that anything arrived.
            if (link) net->raw_send(std::move(frame));
            return send_ok_at(s, s.wire_done);
        }
        if (st == SOCK_UDP) {
            Ip dst = get32(&s.r[Sn_DIPR]);
            // These destinations need no ARP: the hardware address follows from the IP address, or
            // with SEND_MAC it is what Sn_DHAR holds.
            if (dst == kBroadcast || is_multicast(dst) || use_mac) return udp_transmit(s);
            return start_arp(s, next_hop(dst), AfterArp::UdpSend);
        }
        if (c[MR] & MR_FARP) return start_arp(s, next_hop(get32(&s.r[Sn_DIPR])), AfterArp::TcpSend);
        tcp_transmit(s);
    }

    Mac udp_dst_mac(Socket &s, Ip dst) {
        Mac m;
        if (dst == kBroadcast) {
            m.fill(0xFF);
        } else if (is_multicast(dst)) {
            // The standard multicast mapping: a fixed prefix followed by the low 23 bits of the
            // group address, hence the 0x7F.
            m = {0x01,
                 0x00,
                 0x5E,
                 static_cast<uint8_t>((dst >> 16) & 0x7F),
                 static_cast<uint8_t>(dst >> 8),
                 static_cast<uint8_t>(dst)};
        } else {
            memcpy(m.data(), &s.r[Sn_DHAR], 6);
        }
        return m;
    }

    void udp_transmit(Socket &s) {
        std::vector<uint8_t> d = take_tx(s);
        size_t mss = udp_mss(s);
        Ip dst = get32(&s.r[Sn_DIPR]);
        uint16_t dport = get16(&s.r[Sn_DPORT]), lport = get16(&s.r[Sn_PORT]);
        s.wire_done = occupy_tx_line(d.size(), mss, kUdpOverhead);
        if (link) {
            Mac mac = udp_dst_mac(s, dst);
            // A payload over the MSS leaves as several datagrams.
            size_t off = 0;
            // Runs at least once, so an empty datagram is sent too. 3000 bytes at the default MSS
            // leave as 1472, 1472 and 56.
            do {
                size_t n = std::min(mss, d.size() - off);
                net->udp_send(index(s), s.gen, lport, dst, dport, mac,
                              std::vector<uint8_t>(d.begin() + static_cast<long>(off),
                                                   d.begin() + static_cast<long>(off + n)));
                off += n;
            } while (off < d.size());
        }
        send_ok_at(s, s.wire_done);
    }

    void tcp_transmit(Socket &s) {
        std::vector<uint8_t> d = take_tx(s);
        s.wire_done = occupy_tx_line(d.size(), tcp_mss(s), kTcpOverhead);
        // For an empty send the network would have no bytes to report through tcp_sent(), so
        // SEND_OK is scheduled directly.
        if (d.empty()) return send_ok_at(s, s.wire_done);
        if (!link) {
            // Retransmissions into a dead line until the time-out.
            s.held = std::move(d);
            start_timeout(s);
            return;
        }
        post_tcp(s, std::move(d));
    }

    void post_tcp(Socket &s, std::vector<uint8_t> d) {
        // Set before the data is handed over, because tcp_sent() ignores reports while this is
        // zero.
        s.send_left = d.size();
        net->tcp_send(index(s), s.gen, std::move(d));
    }

    void tcp_sent(int n, uint32_t gen, size_t count) override {
        Socket &s = sk[n];
        // Reports from an earlier connection, or after the SEND is complete, are dropped; the
        // clamp below keeps the read pointer from passing tx_sent_wr.
        if (gen != s.gen || !s.sending || s.send_left == 0) return;
        count = std::min(count, s.send_left);
        s.send_left -= count;
        put16(&s.r[Sn_TX_RD], static_cast<uint16_t>(get16(&s.r[Sn_TX_RD]) + count));
        refresh_pointers(s);
        // SEND_OK waits for both conditions: the peer has taken everything, and the last frame has
        // had time to cross the wire.
        if (s.send_left == 0) send_ok_at(s, s.wire_done);
    }

    void send_ok_at(Socket &s, Tick at) {
        cancel(s.ev_send_ok);
        // The wire time may already be past, as after held data finally went out, so the present
        // is the lower limit. On expiry the whole SEND's space is freed in one step.
        s.ev_send_ok = schedule(std::max(at, now()) + send_ok_delay, [this, &s] {
            s.ev_send_ok = 0;
            s.sending = false;
            put16(&s.r[Sn_TX_RD], s.tx_sent_wr);
            refresh_pointers(s);
            raise_sn(s, SIR_SEND_OK);
        });
    }

    void on_cmd_send_keep(Socket &s) {
        if (sr(s) != SOCK_ESTABLISHED && sr(s) != SOCK_CLOSE_WAIT) return bad_state(s, "SEND_KEEP");
        keep_alive_probe(s);
    }

    // A probe the peer answers at once while the line is up; on a dead line
    // it is retransmitted until the time-out closes the socket.
    void keep_alive_probe(Socket &s) {
        // Nothing to do while the link is up. A time-out already running is left as it is, so
        // repeated probes on a dead line do not push the closing further away.
        if (link || s.ev_timeout) return;
        s.kept_alive = true;
        start_timeout(s);
    }

    void schedule_keepalive(Socket &s) {
        unsigned units = s.r[Sn_KPALVTR];
        // Zero turns keep-alive off. Each unit is 5 s, so a value of 2 probes every 10 s. The
        // register is read again at each round, and the rounds stop when the connection leaves
        // these two states.
        if (!units || s.ev_keepalive) return;
        s.ev_keepalive = schedule(now() + units * kKeepAliveUnit, [this, &s] {
            s.ev_keepalive = 0;
            if (sr(s) != SOCK_ESTABLISHED && sr(s) != SOCK_CLOSE_WAIT) return;
            keep_alive_probe(s);
            schedule_keepalive(s);
        });
    }

    // ---------------------------------------------------------- receiving
    void on_cmd_recv(Socket &s) {
        // This is where the space read by firmware becomes free. If the network had been refused
        // data, it is invited to offer it again, but only with a link and at least one free byte.
        s.rx_rd = get16(&s.r[Sn_RX_RD]);
        refresh_pointers(s);
        if (s.room_wanted && link && rx_free(s) > 0) {
            s.room_wanted = false;
            net->tcp_room(index(s), s.gen);
        }
    }

    void land(Socket &s, std::vector<uint8_t> bytes, Tick wire) {
        // Arrivals queue behind each other on the line. Two full TCP segments at 100 Mbit/s take
        // 1538 bytes, about 123 us, each, so the second lands about 246 us after the first began.
        Tick at = std::max(now(), rx_line_free) + wire;
        rx_line_free = at;
        s.in_bytes += bytes.size();
        s.in.push_back({std::move(bytes), at});
        // One event, for the front of the queue, is enough: each landing schedules the next, which
        // keeps the data in order.
        if (!s.ev_in) schedule_landing(s);
    }

    void schedule_landing(Socket &s) {
        if (s.in.empty()) return;
        s.ev_in = schedule(s.in.front().at, [this, &s] {
            s.ev_in = 0;
            Arrival a = std::move(s.in.front());
            s.in.pop_front();
            s.in_bytes -= a.bytes.size();
            // The ring is filled and the pointers updated before RECV is signalled, so firmware
            // woken by the interrupt finds the full count.
            uint16_t wr = get16(&s.r[Sn_RX_WR]);
            for (uint8_t b : a.bytes)
                rx_at(s, wr++) = b;
            put16(&s.r[Sn_RX_WR], wr);
            refresh_pointers(s);
            s.r[Sn_IR] |= SIR_RECV;
            // The FIN takes its place behind the last byte. In FIN_WAIT this closes the socket and
            // empties the queue, so the call to schedule_landing() below does nothing.
            if (s.in.empty() && s.fin_pending) peer_fin(s);
            update_irq();
            schedule_landing(s);
        });
    }

    bool stream_open(const Socket &s) const { return sr(s) == SOCK_ESTABLISHED || sr(s) == SOCK_FIN_WAIT; }

    // Returns how many bytes were consumed. Data for an old generation, or for a stream that no
    // longer receives, is reported as fully taken so that it is not offered again. A smaller count
    // leaves the rest with the network until tcp_room().
    size_t tcp_data(int n, uint32_t gen, std::span<const uint8_t> data) override {
        Socket &s = sk[n];
        if (gen != s.gen || !stream_open(s) || s.fin_pending) return data.size();
        if (!link || !chip_alive()) {
            s.room_wanted = true;
            return 0;
        }
        size_t take = std::min(data.size(), rx_free(s)), mss = tcp_mss(s);
        for (size_t off = 0; off < take; off += mss) {
            size_t k = std::min(mss, take - off);
            land(s,
                 std::vector<uint8_t>(data.begin() + static_cast<long>(off),
                                      data.begin() + static_cast<long>(off + k)),
                 wire_ticks(k + kTcpOverhead));
        }
        if (take < data.size()) s.room_wanted = true;
        return take;
    }

    void tcp_connected(int n, uint32_t gen) override {
        Socket &s = sk[n];
        if (gen != s.gen || sr(s) != SOCK_SYNSENT) return;
        // The connect time-out started in arp_done() must go, or it would close the established
        // connection later.
        cancel(s.ev_timeout);
        s.ev_timeout = 0;
        set_sr(s, SOCK_ESTABLISHED);
        schedule_keepalive(s);
        raise_sn(s, SIR_CON);
    }

    void tcp_refused(int n, uint32_t gen) override {
        Socket &s = sk[n];
        if (gen != s.gen || sr(s) == SOCK_CLOSED) return;
        fail(s, SIR_DISCON);
    }

    void tcp_unreachable(int n, uint32_t gen) override {
        Socket &s = sk[n];
        if (gen != s.gen || sr(s) == SOCK_CLOSED) return;
        fail(s, SIR_TIMEOUT);
    }

    int tcp_incoming(uint16_t port, Ip ip, uint16_t peer_port, uint32_t *gen) override {
        if (!link || !chip_alive()) return -1;
        for (Socket &s : sk) {
            // The first listening socket with this port takes the connection and leaves LISTEN, so
            // a second client needs another listening socket. -1 tells the network that nobody
            // accepted.
            if (sr(s) != SOCK_LISTEN || get16(&s.r[Sn_PORT]) != port) continue;
            put32(&s.r[Sn_DIPR], ip);
            put16(&s.r[Sn_DPORT], peer_port);
            set_sr(s, SOCK_ESTABLISHED);
            schedule_keepalive(s);
            // Peer address and state are in the registers before CON is raised. The generation
            // handed back is the one later callbacks must carry.
            raise_sn(s, SIR_CON);
            *gen = s.gen;
            return index(s);
        }
        return -1;
    }

    void tcp_fin(int n, uint32_t gen) override {
        Socket &s = sk[n];
        if (gen != s.gen || !stream_open(s)) return;
        // Data still on the wire has to reach the ring first; otherwise firmware would see the
        // close before the last bytes.
        if (!s.in.empty()) {
            s.fin_pending = true;
            return;
        }
        peer_fin(s);
    }

    void peer_fin(Socket &s) {
        s.fin_pending = false;
        // If the peer closes first, the socket can still send until DISCON. If we closed first,
        // its FIN completes the exchange and the socket ends. DISCON is raised in both cases.
        if (sr(s) == SOCK_ESTABLISHED) {
            set_sr(s, SOCK_CLOSE_WAIT);
        } else if (sr(s) == SOCK_FIN_WAIT) {
            // FIN/ACK: through TIME_WAIT to closed.
            net->close(index(s), s.gen);
            closed(s);
        }
        raise_sn(s, SIR_DISCON);
    }

    void tcp_reset(int n, uint32_t gen) override {
        Socket &s = sk[n];
        if (gen != s.gen || sr(s) == SOCK_CLOSED) return;
        fail(s, SIR_DISCON);
    }

    // One datagram into a UDP socket's ring, behind its 8-byte head. It is
    // dropped when it does not fit, as on the wire.
    void deliver_udp(Socket &s, Ip src, uint16_t sport, std::span<const uint8_t> data) {
        if (!link || !chip_alive() || data.size() > kUdpMss) return;
        // The datagram and its head go in whole or not at all, as firmware relies on each head to
        // find the next one.
        if (data.size() + 8 > rx_free(s)) return;
        std::vector<uint8_t> b(8 + data.size());
        // The head is the sender's address (4 bytes), port (2) and payload length (2). The length
        // does not count the head itself.
        put32(&b[0], src);
        put16(&b[4], sport);
        put16(&b[6], static_cast<uint16_t>(data.size()));
        memcpy(b.data() + 8, data.data(), data.size());
        if ((c[MR] & MR_WOL) && magic_packet(data)) {
            c[IR] |= IR_MP;
            update_irq();
        }
        land(s, std::move(b), wire_ticks(data.size() + kUdpOverhead));
    }

    bool magic_packet(std::span<const uint8_t> d) const {
        Mac m = shar();
        // A magic packet is six 0xFF bytes followed by our hardware address 16 times, 6 + 96 = 102
        // bytes, and may begin anywhere in the payload.
        for (size_t i = 0; i + 102 <= d.size(); i++) {
            if (!std::all_of(d.begin() + static_cast<long>(i), d.begin() + static_cast<long>(i + 6),
                             [](uint8_t b) { return b == 0xFF; }))
                continue;
            bool all = true;
            for (size_t k = 0; k < 16 && all; k++)
                all = memcmp(&d[i + 6 + 6 * k], m.data(), 6) == 0;
            if (all) return true;
        }
        return false;
    }

    void udp_data(int n, uint32_t gen, Ip src, uint16_t sport, std::span<const uint8_t> data) override {
        Socket &s = sk[n];
        if (gen != s.gen || sr(s) != SOCK_UDP) return;
        deliver_udp(s, src, sport, data);
    }

    // A datagram for whichever UDP socket has the port: unicast to our address
    // or broadcast (unless the socket blocks broadcast).
    void udp_in(Ip dst, uint16_t dport, Ip src, uint16_t sport, std::span<const uint8_t> data) override {
        Ip ip = sipr(), mask = subr();
        // The subnet's own broadcast address counts as well, but only once both address and mask
        // are set.
        bool bcast = dst == kBroadcast || (ip && mask && dst == (ip | ~mask));
        bool mine = ip != 0 && dst == ip;
        for (Socket &s : sk) {
            if (sr(s) != SOCK_UDP || get16(&s.r[Sn_PORT]) != dport) continue;
            // A multicast socket receives only the group held in its Sn_DIPR.
            bool multi = (s.r[Sn_MR] & MR_MULTI_MFEN) && is_multicast(dst) && dst == get32(&s.r[Sn_DIPR]);
            if (!(mine || multi || (bcast && !(s.r[Sn_MR] & MR_BCASTB)))) continue;
            deliver_udp(s, src, sport, data);
            // One socket at most gets the datagram, even if its ring turned out to be full.
            return;
        }
    }

    void udp_unreachable(Ip ip, uint16_t port) override {
        // Only the latest unreachable destination is kept; a new one overwrites it whether or not
        // the flag was cleared.
        put32(&c[UIPR], ip);
        put16(&c[UPORTR], port);
        c[IR] |= IR_UNREACH;
        update_irq();
    }

    void frame_in(std::span<const uint8_t> f) override {
        Socket &s = sk[0];
        if (sr(s) != SOCK_MACRAW || !link || !chip_alive() || f.size() < 14 || f.size() > kRawMss) return;
        uint8_t mr = s.r[Sn_MR];
        Mac me = shar();
        bool bcast = std::all_of(f.begin(), f.begin() + 6, [](uint8_t b) { return b == 0xFF; });
        // The lowest bit of the first byte marks a group address. Broadcast has it set too and is
        // excluded, because each kind has its own block bit.
        bool mcast = !bcast && (f[0] & 1);
        // In this mode the bit acts as an address filter: unicast frames for other stations are
        // dropped, while broadcast and multicast go on to the checks below.
        if ((mr & MR_MULTI_MFEN) && !bcast && !mcast && memcmp(f.data(), me.data(), 6) != 0) return;
        if ((mr & MR_BCASTB) && bcast) return;
        if ((mr & MR_MMB) && mcast) return;
        if ((mr & MR_MIP6B) && f[12] == 0x86 && f[13] == 0xDD) return;
        if (f.size() + 2 > rx_free(s)) return;
        std::vector<uint8_t> b(2 + f.size());
        // Unlike the UDP head, this length counts its own two bytes: a 60-byte frame is stored as
        // 62.
        put16(&b[0], static_cast<uint16_t>(f.size() + 2));
        memcpy(b.data() + 2, f.data(), f.size());
        land(s, std::move(b), wire_ticks(f.size() + kRawOverhead));
    }

    // ------------------------------------------------------------- faults
    void set_absent(bool a) {
        if (a == absent) return;
        if (a) {
            // Set before the link drops, so that drive_pins() releases the outputs. The registers
            // keep their contents until power_on() resets them.
            absent = true;
            set_link(false);
            cancel_all();
            int_low = false;
            pins::release(owner);
            for (Socket &s : sk)
                if (sr(s) != SOCK_CLOSED) net->close(index(s), s.gen);
            return;
        }
        power_on();
    }

    // Unstuck, a command still in Sn_CR runs.
    void set_cr_stuck(bool stuck) {
        cr_stuck = stuck;
        if (stuck) return;
        for (Socket &s : sk) {
            // Commands whose event is already running are skipped so they do not execute twice;
            // the others get a full command time from now.
            if (!s.r[Sn_CR] || s.ev_cmd) continue;
            s.ev_cmd = schedule(now() + kCommandTime, [this, &s] { execute(s); });
        }
    }

    void set_cable(bool plugged) {
        if (plugged == cable) return;
        cable = plugged;
        if (!plugged) {
            cancel(ev_phy);
            ev_phy = 0;
            set_link(false);
        } else if (chip_alive()) {
            start_negotiation(kAutoNegotiation);
        }
    }
};

// ================================================================ the face
Chip::Chip(const Wiring &wiring, std::unique_ptr<Network> net)
    : impl_(new Impl(*this, wiring, std::move(net))) {
    // Attached once whole: a chip-select already low selects it at once.
    std::lock_guard g(board_lock());
    spi::attach(wiring.spi_port, this, wiring.cs);
}
// Defaulted here because Impl is a complete type only in this file.
Chip::~Chip() = default;

uint32_t Chip::exchange(uint32_t mosi, unsigned bits) {
    return impl_->exchange(mosi, bits);
}
void Chip::select(bool selected) {
    impl_->select(selected);
}
void Chip::set_cable(bool plugged) {
    impl_->set_cable(plugged);
}
void Chip::set_absent(bool absent) {
    impl_->set_absent(absent);
}
void Chip::set_cr_stuck(bool stuck) {
    impl_->set_cr_stuck(stuck);
}
void Chip::ip_conflict() {
    impl_->ip_conflict();
}
void Chip::set_send_ok_delay(Tick extra) {
    // Applies to a SEND_OK scheduled from now on; one already pending keeps its time.
    impl_->send_ok_delay = extra;
}
bool Chip::link_up() const {
    return impl_->link;
}
bool Chip::int_asserted() const {
    return impl_->int_low;
}
const Misuse &Chip::misuse() const {
    // A reference to the live counters: it keeps counting as the chip runs and lasts only as long
    // as the Chip.
    return impl_->misuse;
}
const Wiring &Chip::wiring() const {
    return impl_->wiring;
}
Network &Chip::network() {
    return *impl_->net;
}

} // namespace vx::sim::w5500
