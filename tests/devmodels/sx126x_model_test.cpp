// The SX1268/LLCC68 model on its wire: status on every header byte, BUSY
// around commands, sleep and reset, the IRQ mask and DIO1, time on air by
// the datasheet's formula, a packet from one radio to another (in the board,
// and over the UDP air between two links on loopback).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "board_fixture.h"
#include "pinnet.h"
#include "sx126x.h"

namespace {

using namespace vx::sim;
using namespace vx::sim::sx126x;

constexpr int kCs = 24, kReset = 25, kBusy = 26, kDio1 = 27;

// Time on air figures worked by hand from the datasheet's formula.
TEST(Sx126xTimeOnAir, DatasheetFormula) {
    struct {
        uint8_t sf, bw;
        bool ldro, implicit, crc;
        unsigned len;
        double ms;
    } cases[] = {
        {7, 0x04, false, false, true, 12, 41.216},   // (8 + 4.25 + 8 + 4 x 5) x 1.024 ms
        {9, 0x04, false, false, true, 12, 144.384},  // (12.25 + 8 + 3 x 5) x 4.096 ms
        {12, 0x04, true, false, true, 12, 1155.072}, // (12.25 + 8 + 3 x 5) x 32.768 ms
        {7, 0x04, false, true, false, 12, 36.096},   // implicit header, no CRC
        {6, 0x06, false, false, true, 10, 5.408},    // (8 + 6.25 + 8 + 4 x 5) x 0.128 ms
        {7, 0x05, false, false, true, 255, 199.808}, // (12.25 + 8 + 74 x 5) x 0.512 ms
    };
    for (auto &c : cases) {
        LoraParams p;
        p.sf = c.sf;
        p.bw = c.bw;
        p.cr = 1;
        p.ldro = c.ldro;
        p.preamble = 8;
        p.implicit = c.implicit;
        p.crc = c.crc;
        EXPECT_EQ(time_on_air(p, c.len), Tick(c.ms * kTicksPerMs + 0.5)) << int(c.sf) << " " << c.len;
    }
}

// A medium that hands each packet to the other radios, and keeps it.
class TestAir final : public Air {
  public:
    std::vector<Radio *> radios;
    std::vector<Packet> sent;
    void transmit(Radio &from, const Packet &p) override {
        sent.push_back(p);
        for (Radio *r : radios)
            if (r != &from) r->on_air(p);
    }
};

class Sx126xTest : public BoardTest {
  protected:
    void SetUp() override {
        BoardTest::SetUp();
        std::lock_guard g(board_lock());
        host_ = pins::attach("test host");
        pins::drive(host_, kCs, pins::Drive::High);
        a_ = std::make_unique<Radio>(Chip::Sx1268, Wiring{kCs, kBusy, kDio1, kReset});
        b_ = std::make_unique<Radio>(Chip::Sx1268, Wiring{});
        air_.radios = {a_.get(), b_.get()};
        a_->set_air(&air_);
        b_->set_air(&air_);
    }
    void TearDown() override {
        std::lock_guard g(board_lock());
        a_.reset();
        b_.reset();
        pins::release(host_);
    }

    // One command on the wire: the bytes the radio shifted out.
    static std::vector<uint8_t> Cmd(Radio &r, std::vector<uint8_t> bytes) {
        std::lock_guard g(board_lock());
        std::vector<uint8_t> out;
        r.select(true);
        for (uint8_t b : bytes)
            out.push_back(static_cast<uint8_t>(r.exchange(b, 8)));
        r.select(false);
        return out;
    }
    // Waits (bounded) for BUSY to fall, then sends the command.
    static std::vector<uint8_t> Ready(Radio &r, std::vector<uint8_t> bytes) {
        for (int i = 0; i < 10000 && Busy(r); i++)
            run_for(10 * kTicksPerUs);
        return Cmd(r, std::move(bytes));
    }
    static bool Busy(Radio &r) {
        std::lock_guard g(board_lock());
        return r.busy();
    }
    static bool Pin(int pin) {
        std::lock_guard g(board_lock());
        return pins::level(pin);
    }
    static uint16_t Irq(Radio &r) {
        auto v = Ready(r, {0x12, 0, 0, 0});
        return static_cast<uint16_t>(v[2] << 8 | v[3]);
    }
    // LoRa at 433 MHz, SF/BW/CR 4/5, preamble 8, explicit header, CRC on,
    // TX/RX done and time-out on DIO1.
    static void Configure(Radio &r, uint8_t sf, uint8_t len) {
        Ready(r, {0x80, 0x00});
        Ready(r, {0x8A, 0x01});
        Ready(r, {0x86, 0x1B, 0x10, 0x00, 0x00}); // 433 MHz
        Ready(r, {0x8B, sf, 0x04, 0x01, uint8_t(sf >= 11 ? 1 : 0)});
        Ready(r, {0x8C, 0x00, 0x08, 0x00, len, 0x01, 0x00});
        Ready(r, {0x8F, 0x00, 0x80});
        Ready(r, {0x08, 0x02, 0x03, 0x02, 0x03, 0, 0, 0, 0});
    }

    pins::Owner host_ = 0;
    std::unique_ptr<Radio> a_, b_;
    TestAir air_;
};

// Power-on BUSY, a command lost to it, status on header bytes, registers,
// an unknown opcode.
TEST_F(Sx126xTest, BusyStatusAndRegisters) {
    EXPECT_TRUE(Pin(kBusy)); // still starting up
    Cmd(*a_, {0x0D, 0x07, 0x40, 0x34});
    {
        std::lock_guard g(board_lock());
        EXPECT_EQ(a_->busy_violations(), 1u);
        EXPECT_EQ(a_->reg(0x0740), 0x14); // the lost write changed nothing
    }
    run_for(3500 * kTicksPerUs);
    EXPECT_FALSE(Pin(kBusy));
    EXPECT_EQ(Cmd(*a_, {0xC0, 0x00}), (std::vector<uint8_t>{0x20, 0x20})); // STBY_RC
    Ready(*a_, {0x0D, 0x07, 0x40, 0x34, 0x44}); // BUSY stays high a moment after every command
    EXPECT_TRUE(Pin(kBusy));
    run_for(2 * kTicksPerUs);
    EXPECT_FALSE(Pin(kBusy));
    EXPECT_EQ(Ready(*a_, {0x1D, 0x07, 0x40, 0x00, 0x00, 0x00}),
              (std::vector<uint8_t>{0x20, 0x20, 0x20, 0x20, 0x34, 0x44}));
    Ready(*a_, {0x0E, 0xFE, 1, 2, 3}); // the buffer wraps at 256
    EXPECT_EQ(Ready(*a_, {0x1E, 0xFE, 0x00, 0, 0, 0}), (std::vector<uint8_t>{0x20, 0x20, 0x20, 1, 2, 3}));
    Ready(*a_, {0x55});
    EXPECT_EQ(Ready(*a_, {0xC0, 0x00})[1], 0x20 | kCmdProcessingError << 1);
}

// TxDone on DIO1 exactly one time on air after SetTx, the packet on the air,
// the mask, clearing, and the fall back to standby.
TEST_F(Sx126xTest, TxDoneAfterTheTimeOnAir) {
    Configure(*a_, 9, 12);
    std::vector<uint8_t> data = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!'};
    std::vector<uint8_t> w = {0x0E, 0x00};
    w.insert(w.end(), data.begin(), data.end());
    Ready(*a_, w);
    Ready(*a_, {0x83, 0x00, 0x00, 0x00});
    Tick start;
    {
        std::lock_guard g(board_lock());
        start = now();
        EXPECT_EQ(a_->mode(), Mode::Tx);
    }
    Tick toa = Tick(144.384 * kTicksPerMs + 0.5);
    run_for(toa - 100);
    EXPECT_FALSE(Pin(kDio1));
    run_for(200);
    EXPECT_TRUE(Pin(kDio1));
    EXPECT_EQ(Irq(*a_), kIrqTxDone);
    EXPECT_EQ(Ready(*a_, {0xC0, 0x00})[1], 0x20 | kCmdTxDone << 1);
    Ready(*a_, {0x02, 0xFF, 0xFF});
    EXPECT_FALSE(Pin(kDio1));
    ASSERT_EQ(air_.sent.size(), 1u);
    EXPECT_EQ(air_.sent[0].payload, data);
    EXPECT_EQ(air_.sent[0].time_on_air, toa);
    (void)start;
}

// B hears A's packet when both agree, after the time on air; a different sync
// word is silence and B's receive time-out fires instead.
TEST_F(Sx126xTest, ReceptionAndTimeout) {
    Configure(*a_, 7, 12);
    Configure(*b_, 7, 0xFF);
    Ready(*a_, {0x0E, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    Ready(*b_, {0x82, 0x00, 0xFA, 0x00}); // 1 s (64000 x 15.625 us)
    Ready(*a_, {0x83, 0x00, 0x00, 0x00});
    run_for(Tick(41.216 * kTicksPerMs) + 100);
    EXPECT_EQ(Irq(*b_) & kIrqRxDone, kIrqRxDone);
    auto st = Ready(*b_, {0x13, 0, 0, 0});
    EXPECT_EQ(st[2], 12);
    EXPECT_EQ(st[3], 0x80);
    auto buf = Ready(*b_, {0x1E, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 3, buf.end()),
              (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    auto ps = Ready(*b_, {0x14, 0, 0, 0, 0});
    EXPECT_EQ(ps[2], 120);                     // 0 dBm - 60 dB: -60 dBm as -x/2
    EXPECT_EQ(static_cast<int8_t>(ps[3]), 40); // +10 dB in quarter dB
    {
        std::lock_guard g(board_lock());
        EXPECT_EQ(b_->mode(), Mode::StbyRc); // single reception
    }

    Ready(*b_, {0x02, 0xFF, 0xFF});
    Ready(*b_, {0x0D, 0x07, 0x40, 0x34, 0x44}); // a public network
    Ready(*b_, {0x82, 0x00, 0xFA, 0x00});
    Ready(*a_, {0x83, 0x00, 0x00, 0x00});
    run_for(500 * kTicksPerMs);
    EXPECT_EQ(Irq(*b_), 0);
    run_for(600 * kTicksPerMs);
    EXPECT_EQ(Irq(*b_), kIrqTimeout);
    std::lock_guard g(board_lock());
    EXPECT_EQ(b_->packets_received(), 1u);
}

// Sleep keeps BUSY high; the chip select's falling edge wakes it (a cold
// start forgets the set-up); the reset pin starts it again.
TEST_F(Sx126xTest, SleepWakeAndReset) {
    Configure(*a_, 7, 12);
    Ready(*a_, {0x84, 0x00});
    run_for(10 * kTicksPerMs);
    EXPECT_TRUE(Pin(kBusy));
    EXPECT_EQ(Cmd(*a_, {0xC0, 0x00}), (std::vector<uint8_t>{0xFF, 0xFF})); // the wake-up edge
    run_for(3400 * kTicksPerUs);
    EXPECT_TRUE(Pin(kBusy));
    run_for(200 * kTicksPerUs);
    EXPECT_FALSE(Pin(kBusy));
    EXPECT_EQ(Ready(*a_, {0x11, 0, 0})[2], 0); // packet type back to GFSK

    Configure(*a_, 7, 12);
    {
        std::lock_guard g(board_lock());
        pins::drive(host_, kReset, pins::Drive::Low);
    }
    run_for(100 * kTicksPerUs);
    EXPECT_TRUE(Pin(kBusy));
    {
        std::lock_guard g(board_lock());
        pins::drive(host_, kReset, pins::Drive::High);
    }
    run_for(3600 * kTicksPerUs);
    EXPECT_FALSE(Pin(kBusy));
    EXPECT_EQ(Ready(*a_, {0x11, 0, 0})[2], 0);
}

// The LLCC68 has no SF12, nor SF10 at 125 kHz.
TEST_F(Sx126xTest, Llcc68Limits) {
    std::unique_ptr<Radio> owned;
    {
        std::lock_guard g(board_lock());
        owned = std::make_unique<Radio>(Chip::Llcc68, Wiring{});
    }
    Radio &r = *owned;
    Ready(r, {0x8A, 0x01});
    struct {
        uint8_t sf, bw;
        bool ok;
    } cases[] = {{9, 0x04, true}, {10, 0x04, false}, {10, 0x05, true}, {11, 0x06, true}, {12, 0x06, false}};
    for (auto &c : cases) {
        Ready(r, {0x8B, c.sf, c.bw, 0x01, 0x00});
        uint8_t status = Ready(r, {0xC0, 0x00})[1];
        EXPECT_EQ(status == (0x20 | kCmdProcessingError << 1), !c.ok) << int(c.sf) << " " << int(c.bw);
        std::lock_guard g(board_lock());
        if (c.ok) {
            EXPECT_EQ(r.params().sf, c.sf);
        }
    }
    std::lock_guard g(board_lock());
    owned.reset();
}

uint16_t FreeUdpPort() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
    close(fd);
    return ntohs(a.sin_port);
}

// Over the UDP air on loopback: A's packet reaches B after its time on air.
TEST_F(Sx126xTest, UdpAirCarriesAPacket) {
    uint16_t pa = FreeUdpPort(), pb = FreeUdpPort();
    std::string error;
    UdpAir *la, *lb;
    {
        std::lock_guard g(board_lock());
        la = open_udp_air(*a_, pa, pb, error);
        lb = open_udp_air(*b_, pb, pa, error);
    }
    ASSERT_TRUE(la && lb) << error;
    Configure(*a_, 7, 12);
    Configure(*b_, 7, 0xFF);
    Ready(*a_, {0x0E, 0x00, 'V', 'E', 'X', '-', 'L', 'O', 'R', 'A', '-', 'A', 'I', 'R'});
    Ready(*b_, {0x82, 0xFF, 0xFF, 0xFF}); // continuous: the clock follows host time
    Ready(*a_, {0x83, 0x00, 0x00, 0x00});
    for (int i = 0; i < 300 && !(Irq(*b_) & kIrqRxDone); i++)
        run_for(5 * kTicksPerMs);
    EXPECT_EQ(Irq(*b_) & kIrqRxDone, kIrqRxDone);
    auto buf = Ready(*b_, {0x1E, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(std::string(buf.begin() + 3, buf.end()), "VEX-LORA-AIR");
    Ready(*b_, {0x80, 0x00});
    close_udp_air(la);
    close_udp_air(lb);
}

} // namespace
