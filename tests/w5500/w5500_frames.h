// A test-side W5500 register client, written from the chip's datasheet: SPI
// frames (address, control byte, data), the register offsets and values, and
// the socket routines a driver would use. It drives the model as an SPI device
// directly (one call per byte, the board lock held per frame), so what it
// checks is the chip's side of the wire.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "pinnet.h"
#include "sim/board.h"
#include "w5500.h"

namespace wz {

using vx::sim::Tick;
constexpr Tick kMs = vx::sim::kTicksPerMs, kUs = vx::sim::kTicksPerUs, kSec = vx::sim::kTicksPerSecond;

// Control byte: BSB[4:0] RWB OM[1:0].
constexpr uint8_t kRead = 0x00, kWrite = 0x04;
constexpr uint8_t kVdm = 0x00, kFdm1 = 0x01, kFdm2 = 0x02, kFdm4 = 0x03;
constexpr uint8_t kCommon = 0x00;
// Block number for the control byte, which Read and Write shift left by three. Socket 1 gives 1 *
// 4 + 1 = 5, so a read frame carries 0x28 and a write frame 0x2C.
constexpr uint8_t SReg(int n) {
    return static_cast<uint8_t>(n * 4 + 1);
}
constexpr uint8_t STx(int n) {
    return static_cast<uint8_t>(n * 4 + 2);
}
constexpr uint8_t SRx(int n) {
    return static_cast<uint8_t>(n * 4 + 3);
}

// Common registers.
enum : uint16_t {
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
};
// Socket registers.
enum : uint16_t {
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
};
// Values.
constexpr uint8_t MR_RST = 0x80, MR_WOL = 0x20, MR_PB = 0x10, MR_FARP = 0x02;
constexpr uint8_t IR_CONFLICT = 0x80, IR_UNREACH = 0x40, IR_MP = 0x10;
constexpr uint8_t PHY_RST = 0x80, PHY_OPMD = 0x40, PHY_DPX = 0x04, PHY_SPD = 0x02, PHY_LNK = 0x01;
constexpr uint8_t P_TCP = 0x01, P_UDP = 0x02, P_MACRAW = 0x04, MR_BCASTB = 0x40;
constexpr uint8_t OPEN = 0x01, LISTEN = 0x02, CONNECT = 0x04, DISCON = 0x08, CLOSE = 0x10, SEND = 0x20,
                  SEND_MAC = 0x21, SEND_KEEP = 0x22, RECV = 0x40;
constexpr uint8_t I_SEND_OK = 0x10, I_TIMEOUT = 0x08, I_RECV = 0x04, I_DISCON = 0x02, I_CON = 0x01;
constexpr uint8_t SOCK_CLOSED = 0x00, SOCK_INIT = 0x13, SOCK_LISTEN = 0x14, SOCK_SYNSENT = 0x15,
                  SOCK_ESTABLISHED = 0x17, SOCK_FIN_WAIT = 0x18, SOCK_CLOSE_WAIT = 0x1C, SOCK_UDP = 0x22,
                  SOCK_MACRAW = 0x42;

// A time measured while a host peer paces the board clock: never early, and
// late by at most what a loaded host adds to the polling.
#define EXPECT_PACED_SECONDS(ticks, seconds)                                                                 \
    do {                                                                                                     \
        double at_ = double(ticks) / double(::wz::kSec);                                                     \
        EXPECT_GE(at_, (seconds)-0.002);                                                                     \
        EXPECT_LE(at_, (seconds) + 0.5);                                                                     \
    } while (0)

// Most significant byte first, the order the chip's registers and the packet builders below use:
// 0x0A4D0001 becomes 10, 77, 0, 1. W32 borrows it for any 32-bit register.
inline std::vector<uint8_t> Ip4(uint32_t ip) {
    return {static_cast<uint8_t>(ip >> 24), static_cast<uint8_t>(ip >> 16), static_cast<uint8_t>(ip >> 8),
            static_cast<uint8_t>(ip)};
}
inline std::vector<uint8_t> Be16(uint16_t v) {
    return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// Turns register accesses into SPI frames. It keeps only a reference to the device, so the device
// must outlive every call made through it. Each access also advances board time, which means that
// polling a register moves the simulation on.
class Frames {
  public:
    explicit Frames(vx::sim::spi::SpiDevice &dev) : dev_(dev) {}

    // One variable-length frame: returns the bytes clocked in during the data phase.
    std::vector<uint8_t> Xfer(uint16_t addr, uint8_t ctrl, const std::vector<uint8_t> &out) {
        // Held from select to deselect, so that nothing else taking the board lock can land in the
        // middle of a frame.
        std::unique_lock lk(vx::sim::board_lock());
        dev_.select(true);
        head_.clear();
        // The bytes that come back during the address and control phase are kept apart in head_,
        // so the returned vector holds data-phase bytes only.
        for (uint8_t b : {static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr), ctrl})
            head_.push_back(static_cast<uint8_t>(dev_.exchange(b, 8)));
        std::vector<uint8_t> in;
        // SPI is full duplex: each byte sent brings one back, so the result is as long as `out`. A
        // read must therefore send filler bytes to clock its data in.
        for (uint8_t b : out)
            in.push_back(static_cast<uint8_t>(dev_.exchange(b, 8)));
        dev_.select(false);
        // The lock is released before the clock is advanced. At 20 bits per microsecond a one-byte
        // access is (3 + 1) * 8 = 32 bits, or 1.6 us; adding 19 before dividing by 20 rounds up to
        // a whole tick.
        lk.unlock();
        // The frame's own time on a 20 MHz clock.
        vx::sim::run_for(((3 + out.size()) * 8 * vx::sim::kTicksPerUs + 19) / 20);
        return in;
    }
    std::vector<uint8_t> Read(uint8_t bsb, uint16_t addr, size_t n) {
        return Xfer(addr, static_cast<uint8_t>(bsb << 3 | kRead | kVdm), std::vector<uint8_t>(n, 0));
    }
    void Write(uint8_t bsb, uint16_t addr, const std::vector<uint8_t> &d) {
        Xfer(addr, static_cast<uint8_t>(bsb << 3 | kWrite | kVdm), d);
    }
    uint8_t R8(uint8_t bsb, uint16_t a) { return Read(bsb, a, 1)[0]; }
    // Both bytes come from a single frame, high byte first, so no board time passes between the
    // halves as it would with two R8 calls.
    uint16_t R16(uint8_t bsb, uint16_t a) {
        auto v = Read(bsb, a, 2);
        return static_cast<uint16_t>(v[0] << 8 | v[1]);
    }
    uint32_t R32(uint8_t bsb, uint16_t a) {
        auto v = Read(bsb, a, 4);
        return uint32_t{v[0]} << 24 | uint32_t{v[1]} << 16 | uint32_t{v[2]} << 8 | v[3];
    }
    void W8(uint8_t bsb, uint16_t a, uint8_t v) { Write(bsb, a, {v}); }
    void W16(uint8_t bsb, uint16_t a, uint16_t v) { Write(bsb, a, Be16(v)); }
    void W32(uint8_t bsb, uint16_t a, uint32_t v) { Write(bsb, a, Ip4(v)); }
    const std::vector<uint8_t> &head() const { return head_; }

  private:
    vx::sim::spi::SpiDevice &dev_;
    std::vector<uint8_t> head_;
};

// A board with no firmware, and a chip on SPI1 wired to PA0 (INTn), PA1
// (RSTn) and PA2 (link LED); the test thread holds the CPU.
class W5500Test : public ::testing::Test {
  protected:
    static constexpr int kIntPin = 0, kRstPin = 1, kLinkPin = 2;

    void SetUp() override { vx::sim::board_init({}); }
    // f_ still refers to the destroyed chip after this, so it must not be used once TearDown has
    // run.
    void TearDown() override { chip_.reset(); }

    // Takes ownership of the network and builds the chip, then the register client on top of it. A
    // failed assertion returns from Make only, not from the calling test. Pass link_up = false to
    // get control back without waiting for a link.
    void Make(std::unique_ptr<vx::sim::w5500::Network> net, bool link_up = true) {
        vx::sim::w5500::Wiring w;
        w.spi_port = 2;
        w.intn = kIntPin;
        w.rstn = kRstPin;
        w.link = kLinkPin;
        ASSERT_TRUE(net) << "no network";
        chip_ = std::make_unique<vx::sim::w5500::Chip>(w, std::move(net));
        f_ = std::make_unique<Frames>(*chip_);
        if (link_up) {
            // PHY_LNK is polled through real register reads, for up to three seconds of board
            // time.
            ASSERT_TRUE(RunUntil([this] { return f_->R8(kCommon, PHYCFGR) & PHY_LNK; }, 3 * kSec));
        }
    }
    void MakeUser(const std::string &opts = "user") {
        vx::sim::w5500::UserNetOptions o;
        ASSERT_TRUE(vx::sim::w5500::parse_user_options(opts, o));
        Make(vx::sim::w5500::make_user_network(o));
    }

    static void Run(Tick t) { vx::sim::run_for(t); }
    static Tick Now() {
        std::lock_guard g(vx::sim::board_lock());
        return vx::sim::now();
    }
    // Runs the board in steps until pred holds or `limit` of board time passed.
    static bool RunUntil(const std::function<bool()> &pred, Tick limit, Tick step = kMs) {
        // The deadline is in board time, not host time. The predicate is tested before the
        // deadline, so it runs at least once even with a zero limit, and a condition that comes
        // true during the last step still counts. The wait can overrun by one step plus the time
        // the predicate's own register reads take.
        Tick end = Now() + limit;
        while (!pred()) {
            if (Now() >= end) return false;
            Run(step);
        }
        return true;
    }
    static bool Pin(int pin) {
        std::lock_guard g(vx::sim::board_lock());
        return vx::sim::pins::level(pin);
    }
    // Gives fn the chip itself under the board lock. Calls through f_, Now or Pin take that same
    // lock, so they belong outside fn.
    template <class Fn> void Locked(Fn fn) {
        std::lock_guard g(vx::sim::board_lock());
        fn(*chip_);
    }

    // ---- socket routines as a driver writes them
    void Cmd(int n, uint8_t cmd) {
        f_->W8(SReg(n), Sn_CR, cmd);
        // A cleared Sn_CR means the command was taken, not that its work is done: the outcome of
        // CONNECT or SEND shows up later in Sn_IR, which is what WaitIr is for.
        ASSERT_TRUE(RunUntil([&] { return f_->R8(SReg(n), Sn_CR) == 0; }, 10 * kMs, kUs))
            << "Sn_CR did not clear";
    }
    // Mode and port are written before OPEN, the command that puts them to use. mr_flags is merged
    // into the protocol byte, for instance MR_BCASTB.
    void Open(int n, uint8_t proto, uint16_t port, uint8_t mr_flags = 0) {
        f_->W8(SReg(n), Sn_MR, static_cast<uint8_t>(proto | mr_flags));
        f_->W16(SReg(n), Sn_PORT, port);
        Cmd(n, OPEN);
    }
    // mac must be exactly six bytes: SHAR starts at 0x09 and SIPR at 0x0F, so a seventh byte would
    // spill into the address. The address is written last, when gateway, mask and MAC are already
    // in place.
    void SetInterface(uint32_t ip, uint32_t mask, uint32_t gw,
                      const std::vector<uint8_t> &mac = {0x02, 0, 0, 0x11, 0x22, 0x33}) {
        f_->Write(kCommon, GAR, Ip4(gw));
        f_->Write(kCommon, SUBR, Ip4(mask));
        f_->Write(kCommon, SHAR, mac);
        f_->Write(kCommon, SIPR, Ip4(ip));
    }
    // Set this before CONNECT, or before the first Send on a UDP socket; later sends to the same
    // peer need not repeat it.
    void Dest(int n, uint32_t ip, uint16_t port) {
        f_->W32(SReg(n), Sn_DIPR, ip);
        f_->W16(SReg(n), Sn_DPORT, port);
    }
    // Waits for any of `bits` in Sn_IR, clears what it saw, returns it (0 on time-out).
    uint8_t WaitIr(int n, uint8_t bits, Tick limit = 5 * kSec) {
        uint8_t got = 0;
        RunUntil([&] { return (got = f_->R8(SReg(n), Sn_IR) & bits) != 0; }, limit, 100 * kUs);
        // Writing a one clears that bit. Only the bits that were waited for and seen are written,
        // so another event, such as I_RECV during a wait for I_SEND_OK, stays pending for a later
        // call.
        if (got) f_->W8(SReg(n), Sn_IR, got);
        return got;
    }
    // Writes data at Sn_TX_WR (it must fit in Sn_TX_FSR) and sends it.
    uint8_t Send(int n, const std::vector<uint8_t> &d, Tick limit = 5 * kSec) {
        // A failed check here is recorded but does not stop the send.
        EXPECT_GE(f_->R16(SReg(n), Sn_TX_FSR), d.size());
        uint16_t wr = f_->R16(SReg(n), Sn_TX_WR);
        // Copies in pieces of at most 1024 bytes: 2500 bytes go as 1024, 1024 and 452. The
        // addresses are free-running 16-bit values that wrap by the cast, so 0xFF00 + 1024 becomes
        // 0x0300.
        for (size_t off = 0; off < d.size(); off += 1024) {
            size_t k = std::min<size_t>(1024, d.size() - off);
            f_->Write(STx(n), static_cast<uint16_t>(wr + off),
                      std::vector<uint8_t>(d.begin() + off, d.begin() + off + k));
        }
        // The pointer has to move past the new data before SEND, because it tells the chip where
        // the data ends.
        f_->W16(SReg(n), Sn_TX_WR, static_cast<uint16_t>(wr + d.size()));
        Cmd(n, SEND);
        return WaitIr(n, I_SEND_OK | I_TIMEOUT, limit);
    }
    // Reads everything received so far and frees it.
    std::vector<uint8_t> Drain(int n) {
        // The size is sampled once and the read pointer moves by just that amount, so bytes
        // arriving during the read are left for the next call. On a UDP socket the result would
        // include the 8-byte heads.
        uint16_t rsr = f_->R16(SReg(n), Sn_RX_RSR);
        uint16_t rd = f_->R16(SReg(n), Sn_RX_RD);
        std::vector<uint8_t> d = rsr ? f_->Read(SRx(n), rd, rsr) : std::vector<uint8_t>{};
        f_->W16(SReg(n), Sn_RX_RD, static_cast<uint16_t>(rd + rsr));
        // RECV makes the chip act on the new Sn_RX_RD and free the space. It is issued even when
        // nothing was waiting.
        Cmd(n, RECV);
        return d;
    }
    struct Datagram {
        uint32_t ip = 0;
        uint16_t port = 0;
        std::vector<uint8_t> data;
    };
    // One UDP datagram from the ring: the 8-byte head, then the payload.
    bool RecvDatagram(int n, Datagram &dg, Tick limit = 5 * kSec) {
        // On a time-out dg is left as it was. Once a head is there, its payload is taken to be
        // there too.
        if (!RunUntil([&] { return f_->R16(SReg(n), Sn_RX_RSR) >= 8; }, limit, 100 * kUs)) return false;
        uint16_t rd = f_->R16(SReg(n), Sn_RX_RD);
        auto h = f_->Read(SRx(n), rd, 8);
        dg.ip = uint32_t{h[0]} << 24 | uint32_t{h[1]} << 16 | uint32_t{h[2]} << 8 | h[3];
        dg.port = static_cast<uint16_t>(h[4] << 8 | h[5]);
        uint16_t len = static_cast<uint16_t>(h[6] << 8 | h[7]);
        dg.data = len ? f_->Read(SRx(n), static_cast<uint16_t>(rd + 8), len) : std::vector<uint8_t>{};
        // Moves over the head and payload together (40 bytes for a 32-byte payload), which leaves
        // the pointer on the head of the next datagram, if one is queued.
        f_->W16(SReg(n), Sn_RX_RD, static_cast<uint16_t>(rd + 8 + len));
        Cmd(n, RECV);
        return true;
    }

    std::unique_ptr<vx::sim::w5500::Chip> chip_;
    std::unique_ptr<Frames> f_;
};

// A DHCP client message (BOOTP layout, magic cookie, options).
inline std::vector<uint8_t> DhcpMessage(uint8_t type, uint32_t xid, const std::vector<uint8_t> &mac,
                                        bool broadcast, uint32_t requested = 0, uint32_t server = 0,
                                        uint32_t ciaddr = 0) {
    // 236 bytes of fixed BOOTP fields plus the 4-byte cookie; fields not set below stay zero.
    std::vector<uint8_t> m(240, 0);
    m[0] = 1;
    m[1] = 1;
    m[2] = 6;
    for (int i = 0; i < 4; i++)
        m[4 + i] = static_cast<uint8_t>(xid >> (24 - 8 * i));
    // Top bit of the flags field: asks the server to broadcast its reply, since a client without
    // an address cannot receive a unicast one.
    if (broadcast) m[10] = 0x80;
    for (int i = 0; i < 4; i++)
        m[12 + i] = static_cast<uint8_t>(ciaddr >> (24 - 8 * i));
    for (size_t i = 0; i < 6; i++)
        m[28 + i] = mac[i];
    m[236] = 0x63, m[237] = 0x82, m[238] = 0x53, m[239] = 0x63;
    auto opt = [&m](uint8_t code, const std::vector<uint8_t> &v) {
        m.push_back(code);
        m.push_back(static_cast<uint8_t>(v.size()));
        m.insert(m.end(), v.begin(), v.end());
    };
    opt(53, {type});
    opt(61, {1, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]});
    // Zero means leave the option out. A renewal carries its address in ciaddr instead and passes
    // neither of these.
    if (requested) opt(50, Ip4(requested));
    if (server) opt(54, Ip4(server));
    opt(55, {1, 3, 6, 51, 54});
    m.push_back(255);
    // Pads to 300 bytes, the traditional BOOTP minimum, and leaves a longer message whole.
    m.resize(std::max<size_t>(m.size(), 300), 0);
    return m;
}

struct DhcpReply {
    uint8_t type = 0;
    uint32_t yiaddr = 0, server = 0, lease = 0, mask = 0, router = 0, dns = 0;
};
// Fields whose option is absent keep the value they had, so pass a fresh DhcpReply. A false return
// may leave r partly filled.
inline bool ParseDhcp(const std::vector<uint8_t> &m, uint32_t xid, DhcpReply &r) {
    auto be32 = [&m](size_t i) {
        return uint32_t{m[i]} << 24 | uint32_t{m[i + 1]} << 16 | uint32_t{m[i + 2]} << 8 | m[i + 3];
    };
    // The size test comes first because the reads after it reach up to byte 239. Opcode 2 is a
    // reply, and the transaction id ties it to the request.
    if (m.size() < 240 || m[0] != 2 || be32(4) != xid || be32(236) != 0x63825363u) return false;
    r.yiaddr = be32(16);
    for (size_t i = 240; i + 1 < m.size() && m[i] != 255;) {
        // Padding is a single byte with no length after it, so it cannot go through the general
        // step below.
        if (m[i] == 0) {
            i++;
            continue;
        }
        uint8_t code = m[i], len = m[i + 1];
        if (i + 2 + len > m.size()) return false;
        if (code == 53 && len == 1) r.type = m[i + 2];
        if (len == 4) {
            uint32_t v = be32(i + 2);
            if (code == 54) r.server = v;
            if (code == 51) r.lease = v;
            if (code == 1) r.mask = v;
            if (code == 3) r.router = v;
            if (code == 6) r.dns = v;
        }
        // A server may list several DNS addresses; the first is taken. The other address options
        // are read only when they hold exactly one.
        if (code == 6 && len >= 4) r.dns = be32(i + 2);
        i += 2 + len;
    }
    // Without a message type it is plain BOOTP, not DHCP, and is refused.
    return r.type != 0;
}

// A DNS query for one name (type A, recursion desired).
inline std::vector<uint8_t> DnsQuery(uint16_t id, const std::string &name, uint16_t qtype = 1) {
    std::vector<uint8_t> q = {
        static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    size_t start = 0;
    // Each label is written as its length and then its text: "echo.test" gives 4 echo 4 test.
    // After the last label start is size + 1, which ends the loop. The name should be non-empty,
    // without a trailing dot, and with labels of at most 63 bytes.
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        q.push_back(static_cast<uint8_t>(dot - start));
        q.insert(q.end(), name.begin() + start, name.begin() + dot);
        start = dot + 1;
    }
    q.push_back(0);
    q.insert(q.end(), {static_cast<uint8_t>(qtype >> 8), static_cast<uint8_t>(qtype), 0, 1});
    return q;
}

// The A records of a DNS answer (after following the question); rcode in *rcode.
inline std::vector<uint32_t> DnsAddresses(const std::vector<uint8_t> &a, int *rcode) {
    std::vector<uint32_t> out;
    // A reply too short for a header leaves *rcode untouched, so a caller can preset a value such
    // as -1 to tell this case apart.
    if (a.size() < 12) return out;
    *rcode = a[3] & 0x0F;
    size_t i = 12;
    // Moves p past a name. A length byte with both top bits set starts a two-byte compression
    // pointer, which ends the name; a zero length ends it too. p may finish beyond the buffer, so
    // the answer loop checks bounds before reading on.
    auto skip_name = [&a](size_t &p) {
        while (p < a.size()) {
            uint8_t l = a[p];
            if ((l & 0xC0) == 0xC0) {
                p += 2;
                return;
            }
            p += 1 + l;
            if (l == 0) return;
        }
    };
    unsigned qd = a[4] << 8 | a[5], an = a[6] << 8 | a[7];
    for (unsigned k = 0; k < qd; k++) {
        skip_name(i);
        // Type and class, two bytes each.
        i += 4;
    }
    for (unsigned k = 0; k < an && i < a.size(); k++) {
        skip_name(i);
        // The fixed part of a record: type 2, class 2, TTL 4 and data length 2 bytes.
        if (i + 10 > a.size()) break;
        unsigned type = a[i] << 8 | a[i + 1], len = a[i + 8] << 8 | a[i + 9];
        i += 10;
        if (type == 1 && len == 4 && i + 4 <= a.size())
            out.push_back(uint32_t{a[i]} << 24 | uint32_t{a[i + 1]} << 16 | uint32_t{a[i + 2]} << 8 |
                          a[i + 3]);
        // Other record types are stepped over by their length, so an alias answer of a CNAME
        // followed by an A record yields just the address.
        i += len;
    }
    return out;
}

} // namespace wz
