// The chip behind its SPI frames, on a wire where nobody answers: reset
// values, access rules, fixed-length frames, buffer addressing, reset paths,
// the PHY and its link pin, commands and status values, interrupts and masks,
// ring pointers and the retransmission time-outs.
#include "w5500_frames.h"

namespace {

using namespace wz;
using vx::sim::w5500::make_null_network;

class ChipTest : public W5500Test {
  protected:
    void SetUp() override {
        W5500Test::SetUp();
        Make(make_null_network());
    }
};

TEST_F(ChipTest, RegistersComeUpWithTheirResetValues) {
    struct Case {
        uint8_t bsb;
        uint16_t addr;
        size_t n;
        std::vector<uint8_t> value;
    } cases[] = {
        {kCommon, MR, 1, {0x00}},
        {kCommon, GAR, 18, std::vector<uint8_t>(18, 0)}, // GAR, SUBR, SHAR, SIPR
        {kCommon, INTLEVEL, 2, {0, 0}},
        {kCommon, IR, 4, {0, 0, 0, 0}}, // IR, IMR, SIR, SIMR
        {kCommon, RTR, 3, {0x07, 0xD0, 0x08}},
        {kCommon, PTIMER, 2, {0x28, 0x00}},
        {kCommon, PMRU, 2, {0xFF, 0xFF}},
        {kCommon, UIPR, 6, std::vector<uint8_t>(6, 0)},
        {kCommon, VERSIONR, 1, {0x04}},
        {SReg(3), Sn_MR, 4, {0, 0, 0, 0}},
        {SReg(3), Sn_DHAR, 6, std::vector<uint8_t>(6, 0xFF)},
        {SReg(3), Sn_TTL, 1, {0x80}},
        {SReg(3), Sn_RXBUF_SIZE, 2, {0x02, 0x02}},
        {SReg(3), Sn_TX_FSR, 2, {0x08, 0x00}},
        {SReg(3), Sn_IMR, 4, {0xFF, 0x40, 0x00, 0x00}}, // Sn_IMR, Sn_FRAG, Sn_KPALVTR
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "block " << int(c.bsb) << " at 0x" << std::hex << c.addr);
        EXPECT_EQ(f_->Read(c.bsb, c.addr, c.n), c.value);
    }
    // After negotiation: reset bit, mode pins all capable, 100 Mbit/s full duplex, link.
    EXPECT_EQ(f_->R8(kCommon, PHYCFGR), 0xBF);
    EXPECT_EQ(f_->R8(kCommon, 0x3A), 0x00); // past the map
}

TEST_F(ChipTest, ReadOnlyRegistersIgnoreWrites) {
    const std::vector<uint8_t> mac = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    f_->Write(kCommon, SHAR, mac);
    f_->W32(kCommon, SIPR, 0xC0A80102);
    EXPECT_EQ(f_->Read(kCommon, SHAR, 6), mac);
    EXPECT_EQ(f_->R32(kCommon, SIPR), 0xC0A80102u);
    struct Case {
        uint8_t bsb;
        uint16_t addr;
        size_t n;
    } ro[] = {{kCommon, VERSIONR, 1}, {kCommon, SIR, 1},       {kCommon, UIPR, 4},
              {kCommon, UPORTR, 2},   {SReg(1), Sn_SR, 1},     {SReg(1), Sn_TX_FSR, 2},
              {SReg(1), Sn_TX_RD, 2}, {SReg(1), Sn_RX_RSR, 2}, {SReg(1), Sn_RX_WR, 2}};
    for (const Case &c : ro) {
        SCOPED_TRACE(testing::Message() << "block " << int(c.bsb) << " at 0x" << std::hex << c.addr);
        auto before = f_->Read(c.bsb, c.addr, c.n);
        f_->Write(c.bsb, c.addr, std::vector<uint8_t>(c.n, 0x5A));
        EXPECT_EQ(f_->Read(c.bsb, c.addr, c.n), before);
    }
    // Writing ones to a clear interrupt register sets nothing.
    f_->W8(kCommon, IR, 0xF0);
    f_->W8(SReg(1), Sn_IR, 0x1F);
    EXPECT_EQ(f_->R8(kCommon, IR), 0);
    EXPECT_EQ(f_->R8(SReg(1), Sn_IR), 0);
}

TEST_F(ChipTest, FixedLengthFramesFollowEachOtherUnderOneSelect) {
    // SHAR as a 4-byte and a 2-byte frame, read back as six 1-byte frames,
    // all with chip select held low.
    std::vector<uint8_t> wire = {0x00, SHAR, kWrite | kFdm4, 0x02,           0x10, 0x20,
                                 0x30, 0x00, SHAR + 4,       kWrite | kFdm2, 0x40, 0x50};
    for (uint16_t i = 0; i < 6; i++)
        wire.insert(wire.end(), {0x00, static_cast<uint8_t>(SHAR + i), kRead | kFdm1, 0x00});
    std::vector<uint8_t> in;
    {
        std::lock_guard g(vx::sim::board_lock());
        chip_->select(true);
        for (uint8_t b : wire)
            in.push_back(static_cast<uint8_t>(chip_->exchange(b, 8)));
        chip_->select(false);
    }
    std::vector<uint8_t> read;
    for (size_t i = 0; i < 6; i++)
        read.push_back(in[12 + i * 4 + 3]);
    EXPECT_EQ(read, (std::vector<uint8_t>{0x02, 0x10, 0x20, 0x30, 0x40, 0x50}));
    // 16- and 32-bit SPI frames carry the same bytes, most significant first.
    {
        std::lock_guard g(vx::sim::board_lock());
        chip_->select(true);
        chip_->exchange(0x0039, 16);                  // VERSIONR
        chip_->exchange(kRead | kVdm, 8);             // common block
        uint32_t v = chip_->exchange(0x00000000, 32); // VERSIONR and the three bytes after it
        chip_->select(false);
        EXPECT_EQ(v, 0x04000000u);
    }
    EXPECT_EQ(chip_->misuse().short_frame, 0u);
    f_->Xfer(0, 0, {}); // a frame that ends after its head is fine
    {
        std::lock_guard g(vx::sim::board_lock());
        chip_->select(true);
        chip_->exchange(0x00, 8);
        chip_->select(false);
    }
    EXPECT_EQ(chip_->misuse().short_frame, 1u);
}

TEST_F(ChipTest, BufferAddressesWrapAtTheSocketsBufferSize) {
    f_->Write(STx(2), 0x07FF, {0xA1, 0xA2}); // the second byte lands at 0
    EXPECT_EQ(f_->R8(STx(2), 0x0000), 0xA2);
    EXPECT_EQ(f_->R8(STx(2), 0x8800), 0xA2); // any 16-bit address, masked
    EXPECT_EQ(f_->R8(STx(2), 0x07FF), 0xA1);
    // Socket 3's memory follows socket 2's: a write there leaves socket 2 alone.
    f_->W8(STx(3), 0x0000, 0x33);
    EXPECT_EQ(f_->R8(STx(2), 0x0000), 0xA2);
    // 4 KB for socket 2: address 0x0800 is its own byte now.
    f_->W8(SReg(2), Sn_TXBUF_SIZE, 4);
    f_->W8(STx(2), 0x0800, 0x44);
    EXPECT_EQ(f_->R8(STx(2), 0x0800), 0x44);
    EXPECT_EQ(f_->R16(SReg(2), Sn_TX_FSR), 0x1000);
    // 16 KB for socket 0 takes all the memory: the others get none.
    f_->W8(SReg(0), Sn_RXBUF_SIZE, 16);
    EXPECT_EQ(f_->R16(SReg(0), Sn_RX_RSR), 0);
    f_->W8(SRx(5), 0x0010, 0x55);
    EXPECT_EQ(f_->R8(SRx(5), 0x0010), 0x00);
    // Reserved block selects (4, 8, ... 28) neither store nor answer.
    f_->W8(4, 0x0000, 0x77);
    EXPECT_EQ(f_->R8(4, 0x0000), 0x00);
    EXPECT_EQ(chip_->misuse().reserved_block, 2u);
}

TEST_F(ChipTest, ResetsRestoreTheRegisters) {
    SetInterface(0x0A000002, 0xFFFFFF00, 0x0A000001);
    f_->W8(kCommon, IMR, 0xF0);
    Open(1, P_UDP, 5000);
    // Software reset: registers back, sockets closed, the link stays.
    f_->W8(kCommon, MR, MR_RST);
    EXPECT_EQ(f_->R8(kCommon, MR), 0);
    EXPECT_EQ(f_->R32(kCommon, SIPR), 0u);
    EXPECT_EQ(f_->R8(kCommon, IMR), 0);
    EXPECT_EQ(f_->R8(SReg(1), Sn_SR), SOCK_CLOSED);
    EXPECT_EQ(f_->R16(SReg(1), Sn_PORT), 0);
    EXPECT_TRUE(chip_->link_up());
    // RSTn low: the chip does not answer, the link drops; high: it answers
    // again after the PLL locks and negotiates the link anew.
    f_->W8(kCommon, IMR, 0xF0);
    vx::sim::pins::Owner rst;
    {
        std::lock_guard g(vx::sim::board_lock());
        rst = vx::sim::pins::attach("test reset");
        vx::sim::pins::drive(rst, kRstPin, vx::sim::pins::Drive::Low);
    }
    Run(kMs);
    EXPECT_EQ(f_->R8(kCommon, VERSIONR), 0xFF);
    EXPECT_FALSE(chip_->link_up());
    EXPECT_TRUE(Pin(kLinkPin)); // LED off
    {
        std::lock_guard g(vx::sim::board_lock());
        vx::sim::pins::drive(rst, kRstPin, vx::sim::pins::Drive::High);
    }
    Run(500 * kUs);
    EXPECT_EQ(f_->R8(kCommon, VERSIONR), 0xFF);
    Run(600 * kUs);
    EXPECT_EQ(f_->R8(kCommon, VERSIONR), 0x04);
    EXPECT_EQ(f_->R8(kCommon, IMR), 0);
    EXPECT_EQ(f_->R8(kCommon, PHYCFGR) & PHY_LNK, 0);
    Tick t0 = Now();
    ASSERT_TRUE(RunUntil([&] { return chip_->link_up(); }, 3 * kSec));
    EXPECT_NEAR(double(Now() - t0) / kSec, 1.0, 0.01);
    EXPECT_FALSE(Pin(kLinkPin)); // LED on
}

TEST_F(ChipTest, PhyConfigurationTakesEffectAtAPhyReset) {
    struct Case {
        uint8_t opmdc;
        uint8_t status; // DPX | SPD | LNK after the reset
    } cases[] = {
        {0b000, PHY_LNK},                     // 10 Mbit/s half duplex
        {0b001, PHY_DPX | PHY_LNK},           // 10 full
        {0b010, PHY_SPD | PHY_LNK},           // 100 half
        {0b011, PHY_DPX | PHY_SPD | PHY_LNK}, // 100 full
        {0b110, 0},                           // power down: no link
        {0b111, PHY_DPX | PHY_SPD | PHY_LNK}, // all capable
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "OPMDC " << int(c.opmdc));
        uint8_t cfg = static_cast<uint8_t>(PHY_OPMD | c.opmdc << 3);
        f_->W8(kCommon, PHYCFGR, cfg); // RST bit 0: reset
        EXPECT_EQ(f_->R8(kCommon, PHYCFGR) & (PHY_RST | PHY_LNK), 0);
        f_->W8(kCommon, PHYCFGR, static_cast<uint8_t>(cfg | PHY_RST));
        Run(3 * kSec);
        EXPECT_EQ(f_->R8(kCommon, PHYCFGR), (PHY_RST | cfg | c.status));
        EXPECT_EQ(Pin(kLinkPin), c.status == 0);
    }
}

TEST_F(ChipTest, CommandsClearCrAndMoveTheStatus) {
    struct Step {
        uint8_t cmd;
        uint8_t status;
    };
    struct Case {
        const char *what;
        int sock;
        uint8_t mode;
        std::vector<Step> steps;
    } cases[] = {
        {"TCP open, listen, close",
         1,
         P_TCP,
         {{OPEN, SOCK_INIT}, {LISTEN, SOCK_LISTEN}, {CLOSE, SOCK_CLOSED}}},
        {"UDP open, no listen",
         2,
         P_UDP,
         {{OPEN, SOCK_UDP}, {LISTEN, SOCK_UDP}, {CONNECT, SOCK_UDP}, {CLOSE, SOCK_CLOSED}}},
        {"MACRAW on socket 0", 0, P_MACRAW, {{OPEN, SOCK_MACRAW}, {CLOSE, SOCK_CLOSED}}},
        {"MACRAW on socket 1", 1, P_MACRAW, {{OPEN, SOCK_CLOSED}}},
        {"closed mode", 3, 0x00, {{OPEN, SOCK_CLOSED}}},
        {"listen before open", 4, P_TCP, {{LISTEN, SOCK_CLOSED}, {SEND, SOCK_CLOSED}}},
        {"open twice",
         5,
         P_TCP,
         {{OPEN, SOCK_INIT}, {OPEN, SOCK_INIT}, {DISCON, SOCK_INIT}, {CLOSE, SOCK_CLOSED}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        f_->W8(SReg(c.sock), Sn_MR, c.mode);
        for (const Step &s : c.steps) {
            f_->W8(SReg(c.sock), Sn_CR, s.cmd);
            ASSERT_TRUE(RunUntil([&] { return f_->R8(SReg(c.sock), Sn_CR) == 0; }, kMs, 50));
            EXPECT_EQ(f_->R8(SReg(c.sock), Sn_SR), s.status) << "after command 0x" << std::hex << int(s.cmd);
        }
    }
    // A command written while the last one is still in Sn_CR is lost.
    f_->W8(SReg(6), Sn_MR, P_UDP);
    {
        std::lock_guard g(vx::sim::board_lock()); // two frames with no time between
        for (uint8_t cmd : {OPEN, CLOSE}) {
            chip_->select(true);
            for (uint8_t b : {uint8_t{0}, uint8_t{Sn_CR}, uint8_t(SReg(6) << 3 | kWrite), cmd})
                chip_->exchange(b, 8);
            chip_->select(false);
        }
    }
    Run(kMs);
    EXPECT_EQ(f_->R8(SReg(6), Sn_SR), SOCK_UDP);
    EXPECT_EQ(chip_->misuse().busy_command, 1u);
    // Mode bits change nothing until the next OPEN.
    f_->W8(SReg(6), Sn_MR, P_TCP);
    EXPECT_EQ(f_->R8(SReg(6), Sn_SR), SOCK_UDP);
}

TEST_F(ChipTest, InterruptPinFollowsStatusAndMasks) {
    auto send_bcast = [&](int n) {
        Dest(n, 0xFFFFFFFF, 9);
        uint16_t wr = f_->R16(SReg(n), Sn_TX_WR);
        f_->Write(STx(n), wr, {1, 2, 3});
        f_->W16(SReg(n), Sn_TX_WR, static_cast<uint16_t>(wr + 3));
        Cmd(n, SEND);
        Run(kMs);
    };
    Open(2, P_UDP, 4000);
    EXPECT_TRUE(Pin(kIntPin));
    // SEND_OK is set, but neither SIMR nor IMR lets it through.
    send_bcast(2);
    EXPECT_EQ(f_->R8(SReg(2), Sn_IR), I_SEND_OK);
    EXPECT_EQ(f_->R8(kCommon, SIR), 0x04); // Sn_IMR resets to all
    EXPECT_TRUE(Pin(kIntPin));
    f_->W8(kCommon, SIMR, 0x04);
    EXPECT_FALSE(Pin(kIntPin));
    EXPECT_TRUE(chip_->int_asserted());
    // Sn_IMR masks the bit out of SIR and the pin.
    f_->W8(SReg(2), Sn_IMR, static_cast<uint8_t>(~I_SEND_OK));
    EXPECT_EQ(f_->R8(kCommon, SIR), 0);
    EXPECT_TRUE(Pin(kIntPin));
    f_->W8(SReg(2), Sn_IMR, 0xFF);
    // Writing one clears it.
    f_->W8(SReg(2), Sn_IR, I_SEND_OK);
    EXPECT_EQ(f_->R8(SReg(2), Sn_IR), 0);
    EXPECT_TRUE(Pin(kIntPin));
    // Common interrupts: the conflict flag through IMR.
    Locked([](vx::sim::w5500::Chip &c) { c.ip_conflict(); });
    EXPECT_EQ(f_->R8(kCommon, IR), IR_CONFLICT);
    EXPECT_TRUE(Pin(kIntPin));
    f_->W8(kCommon, IMR, IR_CONFLICT);
    EXPECT_FALSE(Pin(kIntPin));
    f_->W8(kCommon, IR, IR_CONFLICT);
    EXPECT_TRUE(Pin(kIntPin));
    // INTLEVEL: after the pin rises, a new interrupt waits (INTLEVEL + 1) x
    // 4 / 150 MHz before the pin falls again.
    f_->W16(kCommon, INTLEVEL, 14999); // 400 us
    Locked([](vx::sim::w5500::Chip &c) { c.ip_conflict(); });
    EXPECT_TRUE(Pin(kIntPin));
    Run(390 * kUs);
    EXPECT_TRUE(Pin(kIntPin));
    Run(20 * kUs);
    EXPECT_FALSE(Pin(kIntPin));
}

TEST_F(ChipTest, TxPointersWrapAtSixteenBitsAndFreeSpaceFollowsSend) {
    // Pointers keep their values through OPEN: start near the 16-bit end.
    f_->W16(SReg(1), Sn_TX_WR, 0xFFF0);
    Open(1, P_UDP, 4001);
    Dest(1, 0xFFFFFFFF, 9);
    EXPECT_EQ(f_->R16(SReg(1), Sn_TX_RD), 0xFFF0);
    EXPECT_EQ(f_->R16(SReg(1), Sn_TX_FSR), 2048);
    std::vector<uint8_t> d(100);
    for (size_t i = 0; i < d.size(); i++)
        d[i] = static_cast<uint8_t>(i);
    f_->Write(STx(1), 0xFFF0, d);
    f_->W16(SReg(1), Sn_TX_WR, static_cast<uint16_t>(0xFFF0 + 100));
    EXPECT_EQ(f_->R16(SReg(1), Sn_TX_FSR), 2048); // nothing is sent before SEND
    f_->W8(SReg(1), Sn_CR, SEND);
    Run(12); // taken, still on the wire
    EXPECT_EQ(f_->R16(SReg(1), Sn_TX_FSR), 2048 - 100);
    EXPECT_EQ(WaitIr(1, I_SEND_OK), I_SEND_OK);
    EXPECT_EQ(f_->R16(SReg(1), Sn_TX_RD), 0x0054);
    EXPECT_EQ(f_->R16(SReg(1), Sn_TX_FSR), 2048);
    // A second SEND before SEND_OK is ignored.
    f_->W16(SReg(1), Sn_TX_WR, 0x0054 + 1400);
    f_->W8(SReg(1), Sn_CR, SEND);
    Run(20);
    f_->W8(SReg(1), Sn_CR, SEND);
    EXPECT_EQ(WaitIr(1, I_SEND_OK), I_SEND_OK);
    EXPECT_EQ(chip_->misuse().send_while_busy, 1u);
}

TEST_F(ChipTest, RetransmissionTimeOutsFollowRtrAndRcr) {
    using vx::sim::w5500::arp_timeout;
    using vx::sim::w5500::tcp_timeout;
    // The datasheet's example: RTR 2000 (200 ms), RCR 8.
    EXPECT_EQ(arp_timeout(2000, 8), 1800 * kMs);
    EXPECT_EQ(tcp_timeout(2000, 8), 31800 * kMs);
    EXPECT_EQ(tcp_timeout(1000, 2), 700 * kMs); // 100 + 200 + 400 ms
    EXPECT_EQ(tcp_timeout(40000, 3), (40000 + 40000 + 40000 + 40000) * 100 * kUs);

    // Nobody answers ARP on this wire: a UDP send and a connect both time out
    // after RTR x (RCR + 1).
    SetInterface(0x0A000002, 0xFFFFFF00, 0x0A000001);
    struct Case {
        uint16_t rtr;
        uint8_t rcr;
    } cases[] = {{2000, 8}, {1000, 3}, {500, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "RTR " << c.rtr << " RCR " << int(c.rcr));
        f_->W16(kCommon, RTR, c.rtr);
        f_->W8(kCommon, RCR, c.rcr);
        Open(1, P_UDP, 4002);
        Dest(1, 0x0A000063, 9);
        Tick t0 = Now();
        EXPECT_EQ(Send(1, {1, 2, 3}), I_TIMEOUT);
        EXPECT_NEAR(double(Now() - t0), double(arp_timeout(c.rtr, c.rcr)), double(kMs));
        EXPECT_EQ(f_->R8(SReg(1), Sn_SR), SOCK_UDP);
        EXPECT_EQ(f_->R16(SReg(1), Sn_TX_FSR), 2048);
        Cmd(1, CLOSE);
        Open(2, P_TCP, 4003);
        Dest(2, 0x0A000063, 80);
        t0 = Now();
        Cmd(2, CONNECT);
        EXPECT_EQ(f_->R8(SReg(2), Sn_SR), SOCK_SYNSENT);
        EXPECT_EQ(WaitIr(2, I_TIMEOUT | I_CON, 10 * kSec), I_TIMEOUT);
        EXPECT_NEAR(double(Now() - t0), double(arp_timeout(c.rtr, c.rcr)), double(kMs));
        EXPECT_EQ(f_->R8(SReg(2), Sn_SR), SOCK_CLOSED);
    }
}

} // namespace
