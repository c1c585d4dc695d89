// Fault hooks (cable, chip absent, Sn_CR stuck, delayed SEND_OK), the chip
// behind the SPI controller model with its chip-select pin, and the chip as
// vexora-sim attaches it from its options.
#include "w5500_frames.h"
#include "w5500_peer.h"
#include "zk8810_spi.h"

namespace {

using namespace wz;
namespace w = vx::sim::w5500;
namespace pins = vx::sim::pins;

// SetUp makes no chip here, unlike in ChipTest, because the tests need different networks and
// wirings; each must create its chip before it touches f_ or chip_.
class FaultTest : public W5500Test {};

// Each socket meets the dead line in its own way: 1 with unsent data, 2 with a new connection, 3
// with a commanded keep-alive, 4 with an automatic one.
TEST_F(FaultTest, CablePullDropsTheLinkAndTrafficUntilInserted) {
    if (!OnPath("socat")) GTEST_SKIP() << "socat is not installed (tools/install-deps.sh)";
    uint16_t port = FreePort();
    // PIPE echoes what arrives, and fork keeps the listener alive for the later connections of
    // sockets 3 and 4. It listens on the host's loopback, which the chip reaches under the
    // gateway's address.
    Program echo({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "PIPE"});
    ASSERT_TRUE(WaitListening(port));
    MakeUser();
    SetInterface(w::kUserLease, w::kUserMask, w::kUserGateway);
    EXPECT_FALSE(Pin(kLinkPin));
    Open(1, P_TCP, 42000);
    Dest(1, w::kUserGateway, port);
    Cmd(1, CONNECT);
    ASSERT_EQ(WaitIr(1, I_CON | I_DISCON | I_TIMEOUT), I_CON);

    Locked([](w::Chip &c) { c.set_cable(false); });
    EXPECT_EQ(f_->R8(kCommon, PHYCFGR) & PHY_LNK, 0);
    EXPECT_TRUE(Pin(kLinkPin));
    // Data waits in the dead line; a new connection gets no ARP answer.
    uint16_t wr = f_->R16(SReg(1), Sn_TX_WR);
    // The bytes go into the buffer before Sn_TX_WR moves past them, because SEND transmits what
    // lies up to that pointer.
    f_->Write(STx(1), wr, {'a', 'b', 'c'});
    f_->W16(SReg(1), Sn_TX_WR, static_cast<uint16_t>(wr + 3));
    Cmd(1, SEND);
    Open(2, P_TCP, 42001);
    Dest(2, w::kUserGateway, port);
    Cmd(2, CONNECT);
    // With RTR 2000 and RCR 8 the ARP time-out is 200 ms x 9 = 1.8 s, while the TCP time-out is
    // 31.8 s. So socket 2 has given up when socket 1, checked next, is still retrying.
    EXPECT_EQ(WaitIr(2, I_CON | I_DISCON | I_TIMEOUT), I_TIMEOUT);
    EXPECT_EQ(f_->R8(SReg(1), Sn_IR) & (I_SEND_OK | I_TIMEOUT), 0);
    // Back in before the time-out: negotiation, then the data goes.
    Tick t0 = Now();
    Locked([](w::Chip &c) { c.set_cable(true); });
    EXPECT_EQ(WaitIr(1, I_SEND_OK | I_TIMEOUT), I_SEND_OK);
    EXPECT_PACED_SECONDS(Now() - t0, 1.0);
    EXPECT_FALSE(Pin(kLinkPin));
    // Three bytes coming back prove that the data written while the cable was out reached the echo
    // server intact in length.
    ASSERT_TRUE(RunUntil([&] { return f_->R16(SReg(1), Sn_RX_RSR) == 3; }, 5 * kSec));
    // Pulled for good: the retransmissions run out after the TCP time-out.
    Drain(1);
    f_->W8(kCommon, RCR, 2); // 200 + 400 + 800 ms
    Locked([](w::Chip &c) { c.set_cable(false); });
    t0 = Now();
    EXPECT_EQ(Send(1, {'d'}), I_TIMEOUT);
    EXPECT_PACED_SECONDS(Now() - t0, 1.4);
    EXPECT_EQ(f_->R8(SReg(1), Sn_SR), SOCK_CLOSED);
    // Keep-alive on a dead line ends the same way.
    Locked([](w::Chip &c) { c.set_cable(true); });
    ASSERT_TRUE(RunUntil([&] { return chip_->link_up(); }, 3 * kSec));
    Open(3, P_TCP, 42002);
    Dest(3, w::kUserGateway, port);
    Cmd(3, CONNECT);
    ASSERT_EQ(WaitIr(3, I_CON | I_DISCON | I_TIMEOUT), I_CON);
    Cmd(3, SEND_KEEP);
    // Two seconds is longer than the 1.4 s time-out now set, so an unanswered probe would have
    // closed the socket by the check below.
    Run(2 * kSec);
    EXPECT_EQ(f_->R8(SReg(3), Sn_SR), SOCK_ESTABLISHED);
    Locked([](w::Chip &c) { c.set_cable(false); });
    Cmd(3, SEND_KEEP);
    EXPECT_EQ(WaitIr(3, I_TIMEOUT), I_TIMEOUT);
    EXPECT_EQ(f_->R8(SReg(3), Sn_SR), SOCK_CLOSED);
    // Automatic keep-alive every Sn_KPALVTR x 5 s: the first probe into a
    // dead line times out like the command.
    Locked([](w::Chip &c) { c.set_cable(true); });
    ASSERT_TRUE(RunUntil([&] { return chip_->link_up(); }, 3 * kSec));
    Open(4, P_TCP, 42003);
    f_->W8(SReg(4), Sn_KPALVTR, 2);
    Dest(4, w::kUserGateway, port);
    t0 = Now(); // the probes count from the connection
    Cmd(4, CONNECT);
    ASSERT_EQ(WaitIr(4, I_CON | I_DISCON | I_TIMEOUT), I_CON);
    Locked([](w::Chip &c) { c.set_cable(false); });
    // The first probe is due after 2 x 5 s = 10 s and its retries run out 200 + 400 + 800 ms
    // later, at 11.4 s, well inside the 20 s limit.
    EXPECT_EQ(WaitIr(4, I_TIMEOUT, 20 * kSec), I_TIMEOUT);
    EXPECT_PACED_SECONDS(Now() - t0, 10.0 + 1.4);
}

TEST_F(FaultTest, AbsentChipReadsOnesAndComesBackReset) {
    Make(w::make_null_network());
    f_->W8(kCommon, IMR, 0xD0);
    f_->W8(kCommon, SIMR, 0xFF);
    // The conflict passes IMR and pulls the interrupt pin low, so the check during the absence
    // shows that a pin in use is let go.
    Locked([](w::Chip &c) { c.ip_conflict(); });
    EXPECT_FALSE(Pin(kIntPin));
    Locked([](w::Chip &c) { c.set_absent(true); });
    EXPECT_EQ(f_->Read(kCommon, IMR, 4), std::vector<uint8_t>(4, 0xFF));
    EXPECT_EQ(f_->R8(kCommon, VERSIONR), 0xFF);
    EXPECT_EQ(f_->head(), std::vector<uint8_t>(3, 0xFF));
    f_->W8(kCommon, IMR, 0x00); // lost
    {
        std::lock_guard g(vx::sim::board_lock());
        // An absent chip must release its pins altogether, which a level check alone could not
        // tell from driving them high.
        EXPECT_FALSE(pins::driven(kIntPin));
        EXPECT_FALSE(pins::driven(kLinkPin));
    }
    Locked([](w::Chip &c) { c.set_absent(false); });
    EXPECT_EQ(f_->R8(kCommon, VERSIONR), 0x04);
    EXPECT_EQ(f_->R8(kCommon, IMR), 0x00);
    // The conflict raised before the removal is gone after the return, so the interrupt pin is
    // driven high again; the link has to negotiate anew.
    EXPECT_EQ(f_->R8(kCommon, IR), 0x00);
    EXPECT_TRUE(Pin(kIntPin));
    EXPECT_TRUE(RunUntil([&] { return chip_->link_up(); }, 3 * kSec));
}

// The OPEN written while the register is stuck stays pending in Sn_CR and runs on release, without
// being written again.
TEST_F(FaultTest, StuckCommandRegisterRunsNothingUntilReleased) {
    Make(w::make_null_network());
    Locked([](w::Chip &c) { c.set_cr_stuck(true); });
    f_->W8(SReg(1), Sn_MR, P_UDP);
    f_->W8(SReg(1), Sn_CR, OPEN);
    Run(100 * kMs);
    EXPECT_EQ(f_->R8(SReg(1), Sn_CR), OPEN);
    EXPECT_EQ(f_->R8(SReg(1), Sn_SR), SOCK_CLOSED);
    Locked([](w::Chip &c) { c.set_cr_stuck(false); });
    Run(kMs);
    EXPECT_EQ(f_->R8(SReg(1), Sn_CR), 0);
    EXPECT_EQ(f_->R8(SReg(1), Sn_SR), SOCK_UDP);
}

// Sends the same datagram without and with the delay and compares the two durations, so the time
// on the wire cancels out. The broadcast address needs no ARP answer, which this network would
// never give.
TEST_F(FaultTest, DelayedSendOk) {
    Make(w::make_null_network());
    Open(1, P_UDP, 4000);
    Dest(1, 0xFFFFFFFF, 9);
    Tick took[2];
    for (int i = 0; i < 2; i++) {
        Locked([i](w::Chip &c) { c.set_send_ok_delay(i ? 20 * kMs : 0); });
        Tick t0 = Now();
        ASSERT_EQ(Send(1, std::vector<uint8_t>(1000, 1)), I_SEND_OK);
        took[i] = Now() - t0;
    }
    EXPECT_NEAR(double(took[1] - took[0]), double(20 * kMs), double(200 * kUs));
}

// Through the SPI controller model: SPI1 clocks the frames while a GPIO-like
// driver holds the chip-select pin low; clock modes 1 and 2 garble them.
TEST_F(FaultTest, FramesThroughTheSpiControllerWithChipSelect) {
    constexpr int kCs = 7; // PA7
    pins::Owner cs;
    {
        std::lock_guard g(vx::sim::board_lock());
        cs = pins::attach("test cs");
        // Chip select is high before the chip is created, so the chip starts deselected.
        pins::drive(cs, kCs, pins::Drive::High);
    }
    w::Wiring wiring;
    // Port 2 in the wiring is the controller at SPI1_BASE; the option string in the last test
    // numbers the same port 1.
    wiring.spi_port = 2;
    wiring.cs = kCs;
    chip_ = std::make_unique<w::Chip>(wiring, w::make_null_network());
    // Runs one frame under one chip select and returns a received byte for each byte sent, those
    // clocked in during the head included. The lock is released between queueing and draining so
    // that simulated time can advance.
    auto xfer = [&](uint32_t ctrlr0, const std::vector<uint8_t> &out) {
        std::vector<uint8_t> in;
        {
            std::lock_guard g(vx::sim::board_lock());
            // The controller is disabled while its mode and clock are set, and enabled again
            // before any byte is queued.
            vx::sim::bus_write(SPI1_BASE + 0x08, 4, 0);      // SSIENR off
            vx::sim::bus_write(SPI1_BASE + 0x00, 4, ctrlr0); // CTRLR0
            vx::sim::bus_write(SPI1_BASE + 0x14, 4, 8);      // BAUDR: 6 MHz
            vx::sim::bus_write(SPI1_BASE + 0x10, 4, 1);      // SER
            vx::sim::bus_write(SPI1_BASE + 0x08, 4, 1);      // SSIENR
            pins::drive(cs, kCs, pins::Drive::Low);
            for (uint8_t b : out)
                vx::sim::bus_write(SPI1_BASE + 0x60, 4, b);
        }
        // The longest frame is 7 bytes, 56 clocks or about 9.3 us at 6 MHz, so it has ended well
        // before the drain.
        Run(100 * kUs);
        std::lock_guard g(vx::sim::board_lock());
        while (vx::sim::bus_read(SPI1_BASE + 0x24, 4))
            in.push_back(static_cast<uint8_t>(vx::sim::bus_read(SPI1_BASE + 0x60, 4)));
        pins::drive(cs, kCs, pins::Drive::High);
        return in;
    };
    std::vector<uint8_t> in = xfer(0x07, {0x00, VERSIONR, kRead, 0x00});
    ASSERT_EQ(in.size(), 4u);
    // Two address bytes and a control byte come first, so the register's value is at index 3.
    EXPECT_EQ(in[3], 0x04);
    xfer(0x07, {0x00, SIPR, kWrite, 10, 1, 2, 3});
    in = xfer(0x07 | SPI_CTRLR0_SCPH | SPI_CTRLR0_SCPOL, {0x00, SIPR, kRead, 0, 0, 0, 0}); // mode 3
    EXPECT_EQ(std::vector<uint8_t>(in.begin() + 3, in.end()), (std::vector<uint8_t>{10, 1, 2, 3}));
    in = xfer(0x07 | SPI_CTRLR0_SCPH, {0x00, SIPR, kRead, 0, 0, 0, 0}); // mode 1
    EXPECT_EQ(std::vector<uint8_t>(in.begin() + 3, in.end()), std::vector<uint8_t>(4, 0xFF));
    // The count goes up once for the whole frame, not once for each of its seven bytes.
    EXPECT_EQ(chip_->misuse().wrong_mode, 1u);
    // Deselected, the chip is off the bus.
    {
        std::lock_guard g(vx::sim::board_lock());
        vx::sim::bus_write(SPI1_BASE + 0x08, 4, 0);
        vx::sim::bus_write(SPI1_BASE + 0x00, 4, 0x07);
        vx::sim::bus_write(SPI1_BASE + 0x08, 4, 1);
        // This is the VERSIONR read that returned 0x04 above, but xfer left chip select high, so
        // the last byte must read as ones.
        for (uint8_t b : {0x00, 0x39, 0x00, 0x00})
            vx::sim::bus_write(SPI1_BASE + 0x60, 4, b);
    }
    Run(100 * kUs);
    std::lock_guard g(vx::sim::board_lock());
    uint32_t last = 0;
    while (vx::sim::bus_read(SPI1_BASE + 0x24, 4))
        last = vx::sim::bus_read(SPI1_BASE + 0x60, 4);
    EXPECT_EQ(last, 0xFFu);
}

TEST(W5500Options, AttachedFromTheCommandLineWithFaultsAtTheirTimes) {
    EXPECT_TRUE(w::wiring_option("1,PA7,PA0,PA1"));
    // Pins can also be plain numbers, and a fifth field, the link pin, is optional.
    EXPECT_TRUE(w::wiring_option("5,46,0,1,2"));
    // In turn: a port out of range, a missing pin, an unknown pin and a port that is no number.
    for (const char *bad : {"3,PA7,PA0,PA1", "1,PA7,PA0", "1,PZ9,PA0,PA1", "x,PA7,PA0,PA1"})
        EXPECT_FALSE(w::wiring_option(bad)) << bad;
    EXPECT_TRUE(w::net_option("user"));
    EXPECT_TRUE(w::net_option("user,host=mqtt.test,host=x.test=10.44.0.9"));
    EXPECT_TRUE(w::net_option("none"));
    for (const char *bad : {"usr", "user,host=", "user,dns=1", "netns:", "netns:a/b", "netns:vx-never-made"})
        EXPECT_FALSE(w::net_option(bad)) << bad;
    EXPECT_TRUE(w::fault_option("unplug@1.5,plug@3,send-ok-delay=2"));
    for (const char *bad : {"unplug", "melt@1", "plug@", "send-ok-delay=x"})
        EXPECT_FALSE(w::fault_option(bad)) << bad;

    vx::sim::BoardConfig c;
    c.options = {{"w5500", "1,PA7,PA0,PA1,PA2"}, {"net", "none"}, {"w5500-fault", "unplug@2,plug@2.5"}};
    vx::sim::board_init(c);
    w::Chip *chip = w::attached();
    ASSERT_NE(chip, nullptr);
    EXPECT_EQ(chip->wiring().spi_port, 2u);
    EXPECT_EQ(chip->wiring().cs, 7);
    EXPECT_EQ(chip->wiring().link, 2);
    // The lock is held only for the query, so run_for can advance the board between checks.
    auto link = [&] {
        std::lock_guard g(vx::sim::board_lock());
        return chip->link_up();
    };
    // The checks fall at 1.9, 2.1 and 3.5 s of simulated time, around the unplug at 2 s and the
    // plug at 2.5 s.
    vx::sim::run_for(1900 * kMs);
    EXPECT_TRUE(link());
    vx::sim::run_for(200 * kMs);
    EXPECT_FALSE(link());
    vx::sim::run_for(1400 * kMs); // plugged at 2.5 s, negotiated a second later
    EXPECT_TRUE(link());
}

} // namespace
