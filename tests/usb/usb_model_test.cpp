// The USB controller model: CSR handshakes at register level, and the test
// device driven by the scripted host (enumeration, control faults, bulk and
// interrupt transfers, halts, bus reset, suspend, resume and disconnect).
#include "usb_fixture.h"

namespace {

using testhost::pattern;
using testhost::Result;
using vx::sim::kTicksPerMs;
using vx::sim::usb::Handshake;

// Clock on, pull-up on, the port powered and reset, no handler installed.
class UsbRegs : public UsbTest {
  protected:
    void SetUp() override {
        UsbTest::SetUp();
        SYSCTRL->CG_CTRL2 |= SYSCTRL_CG_CTRL2_USB;
        USB->POWER = USB_POWER_SOFTCONN;
        host.plug();
        host.reset();
        (void)static_cast<uint8_t>(USB->INTRUSB);
    }
    static Handshake Setup(std::vector<uint8_t> s) {
        std::lock_guard g(vx::sim::board_lock());
        return vx::sim::usb::setup(0, s.data(), s.size());
    }
    static Handshake In(uint8_t ep, std::vector<uint8_t> &data, bool &data1, bool acks = true) {
        std::lock_guard g(vx::sim::board_lock());
        return vx::sim::usb::in(0, ep, data, data1, acks);
    }
    static Handshake Out(uint8_t ep, std::vector<uint8_t> data, bool data1) {
        std::lock_guard g(vx::sim::board_lock());
        return vx::sim::usb::out(0, ep, data.data(), data.size(), data1);
    }
};

const std::vector<uint8_t> kGetDevice = {0x80, 6, 0, 1, 0, 0, 18, 0};
const std::vector<uint8_t> kSetConfig = {0x00, 9, 1, 0, 0, 0, 0, 0};

TEST_F(UsbRegs, Endpoint0HandshakesFollowTheControlStages) {
    std::vector<uint8_t> d;
    bool d1 = false;
    // A request without data: SETUP lands in the FIFO, the status waits for DATAEND.
    EXPECT_EQ(Setup(kSetConfig), Handshake::Ack);
    EXPECT_EQ(USB->CSR.CSR0L & USB_CSR0L_RXPKTRDY, USB_CSR0L_RXPKTRDY);
    EXPECT_EQ(USB->CSR.COUNT0, 8);
    EXPECT_EQ(USB->INTRTX, 1);
    EXPECT_EQ(USB->INTRTX, 0); // cleared by the read
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(USB->FIFOX[0].B, kSetConfig[i]);
    EXPECT_EQ(In(0, d, d1), Handshake::Nak); // RXPKTRDY still set
    USB->CSR.CSR0L = USB_CSR0L_SERVICEDRXPKTRDY;
    EXPECT_EQ(In(0, d, d1), Handshake::Nak); // no DATAEND yet
    USB->CSR.CSR0L = USB_CSR0L_DATAEND;
    EXPECT_EQ(In(0, d, d1), Handshake::Ack);
    EXPECT_TRUE(d.empty());
    EXPECT_TRUE(d1);
    EXPECT_EQ(USB->CSR.CSR0L, 0);
    EXPECT_EQ(USB->INTRTX, 1); // the status stage ended

    // An IN request: data with TXPKTRDY, the last with DATAEND, status OUT.
    EXPECT_EQ(Setup(kGetDevice), Handshake::Ack);
    USB->CSR.CSR0L = USB_CSR0L_SERVICEDRXPKTRDY;
    EXPECT_EQ(In(0, d, d1), Handshake::Nak);
    for (uint8_t b : {1, 2, 3})
        USB->FIFOX[0].B = b;
    USB->CSR.CSR0L = USB_CSR0L_TXPKTRDY | USB_CSR0L_DATAEND;
    // A lost ACK leaves the packet to be sent again with the same PID.
    EXPECT_EQ(In(0, d, d1, false), Handshake::Ack);
    EXPECT_EQ(In(0, d, d1), Handshake::Ack);
    EXPECT_EQ(d, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_TRUE(d1);
    EXPECT_EQ(USB->CSR.CSR0L & USB_CSR0L_DATAEND, USB_CSR0L_DATAEND);
    EXPECT_EQ(Out(0, {}, true), Handshake::Ack);
    EXPECT_EQ(USB->CSR.CSR0L, 0);

    // The host moves on before DATAEND: a new SETUP or an early status sets SETUPEND.
    for (int early_status = 0; early_status < 2; early_status++) {
        SCOPED_TRACE(early_status);
        EXPECT_EQ(Setup(kGetDevice), Handshake::Ack);
        USB->CSR.CSR0L = USB_CSR0L_SERVICEDRXPKTRDY;
        USB->FIFOX[0].B = 9;
        USB->CSR.CSR0L = USB_CSR0L_TXPKTRDY;
        EXPECT_EQ(In(0, d, d1), Handshake::Ack);
        Handshake h = early_status ? Out(0, {}, true) : Setup(kSetConfig);
        EXPECT_EQ(h, Handshake::Ack);
        uint8_t csr = USB->CSR.CSR0L;
        EXPECT_EQ(csr & USB_CSR0L_SETUPEND, USB_CSR0L_SETUPEND);
        EXPECT_EQ(csr & USB_CSR0L_RXPKTRDY, early_status ? 0 : USB_CSR0L_RXPKTRDY);
        uint8_t serviced = early_status ? 0 : USB_CSR0L_SERVICEDRXPKTRDY | USB_CSR0L_DATAEND;
        USB->CSR.CSR0L = static_cast<uint8_t>(USB_CSR0L_SERVICEDSETUPEND | serviced);
        EXPECT_EQ(USB->CSR.CSR0L & USB_CSR0L_SETUPEND, 0);
        EXPECT_EQ(early_status ? Handshake::Nak : In(0, d, d1),
                  early_status ? Handshake::Nak : Handshake::Ack);
    }

    // SENDSTALL answers the next data or status token once; SENTSTALL clears on a 0 write.
    EXPECT_EQ(Setup(kGetDevice), Handshake::Ack);
    USB->CSR.CSR0L = USB_CSR0L_SERVICEDRXPKTRDY | USB_CSR0L_SENDSTALL;
    EXPECT_EQ(In(0, d, d1), Handshake::Stall);
    EXPECT_EQ(USB->CSR.CSR0L, USB_CSR0L_SENTSTALL);
    USB->CSR.CSR0L = 0;
    EXPECT_EQ(USB->CSR.CSR0L, 0);
    EXPECT_EQ(In(0, d, d1), Handshake::Nak);
}

TEST_F(UsbRegs, InterruptLineIsEachLatchAndItsEnable) {
    (void)static_cast<uint16_t>(USB->INTRTX);
    NVIC_ClearPendingIRQ(USB_IRQn);
    USB->INTRTXE = 0;
    EXPECT_EQ(Setup(kSetConfig), Handshake::Ack);
    EXPECT_EQ(NVIC_GetPendingIRQ(USB_IRQn), 0u);
    USB->INTRTXE = 1;
    EXPECT_EQ(NVIC_GetPendingIRQ(USB_IRQn), 1u);
    // Byte reads of a 16-bit latch clear only the byte read.
    USB->INTRTXE = 0xFFFF;
    USB->INDEX = 1;
    USB->CSR.TXMAXP = 64;
    USB->TXFIFOSZ = 3;
    USB->TXFIFOADD = 8;
    USB->INDEX = 9;
    USB->CSR.TXMAXP = 64;
    USB->TXFIFOSZ = 3;
    USB->TXFIFOADD = 16;
    std::vector<uint8_t> d;
    bool d1;
    for (unsigned ep : {1u, 9u}) {
        USB->EP[ep].TXCSRL = USB_TXCSRL_TXPKTRDY;
        EXPECT_EQ(In(static_cast<uint8_t>(ep), d, d1), Handshake::Ack);
    }
    auto *bytes = reinterpret_cast<volatile Reg8 *>(&USB->INTRTX);
    EXPECT_EQ(bytes[1], 0x02); // endpoint 9
    EXPECT_EQ(USB->INTRTX, 0x0003);
    EXPECT_EQ(USB->INTRTX, 0);
}

// A packet longer than the endpoint's RXMAXP or FIFO gets no handshake and
// leaves the FIFO RAM after the receive FIFO alone.
TEST_F(UsbRegs, OutPacketsAreBoundedByTheReceiveFifo) {
    struct Case {
        uint8_t fifo_code;
        size_t len;
        Handshake want;
    } cases[] = {
        {3, 64, Handshake::Ack}, {3, 65, Handshake::None}, {0, 8, Handshake::Ack}, {0, 20, Handshake::None}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        USB->INDEX = 1;
        USB->CSR.RXMAXP = 64;
        USB->RXFIFOADD = 64 / 8;
        USB->RXFIFOSZ = c.fifo_code;
        USB->CSR.RXCSRL = USB_RXCSRL_FLUSHFIFO | USB_RXCSRL_CLRDATATOG;
        // Endpoint 2's IN packet sits right after the receive FIFO.
        unsigned after = 64 + (8u << c.fifo_code);
        USB->INDEX = 2;
        USB->CSR.TXMAXP = 8;
        USB->TXFIFOADD = static_cast<uint16_t>(after / 8);
        USB->TXFIFOSZ = 0;
        USB->EP[2].TXCSRL = USB_TXCSRL_FLUSHFIFO | USB_TXCSRL_CLRDATATOG;
        std::vector<uint8_t> mark = pattern(8, 3);
        for (uint8_t b : mark)
            USB->FIFOX[2].B = b;
        USB->EP[2].TXCSRL = USB_TXCSRL_TXPKTRDY;

        std::vector<uint8_t> big(c.len, 0xEE);
        EXPECT_EQ(Out(1, big, false), c.want);
        EXPECT_EQ(USB->EP[1].RXCOUNT, c.want == Handshake::Ack ? c.len : 0u);
        std::vector<uint8_t> d;
        bool d1;
        EXPECT_EQ(In(2, d, d1), Handshake::Ack);
        EXPECT_EQ(d, mark);
    }
}

TEST_F(UsbRegs, ClockGateAndSoftResetHoldTheController) {
    SYSCTRL->CG_CTRL2 &= ~SYSCTRL_CG_CTRL2_USB;
    EXPECT_EQ(USB->POWER, 0);
    USB->FADDR = 3;
    EXPECT_FALSE(host.connected());
    SYSCTRL->CG_CTRL2 |= SYSCTRL_CG_CTRL2_USB;
    EXPECT_EQ(USB->FADDR, 0);
    EXPECT_EQ(USB->POWER, USB_POWER_SOFTCONN);
    SYSCTRL->SOFT_RST2 |= SYSCTRL_SOFT_RST2_USB;
    EXPECT_EQ(USB->POWER, 0);
    SYSCTRL->SOFT_RST2 &= ~SYSCTRL_SOFT_RST2_USB;
    EXPECT_EQ(USB->POWER, 0);
    EXPECT_EQ(USB->INTRTXE, 0xFFFF);
    EXPECT_EQ(USB->INTRUSBE, USB_INTRUSBE_RESET_VALUE);
    // Loading a FIFO past its size is noted, not written.
    USB->INDEX = 3;
    USB->TXFIFOSZ = 0;
    USB->TXFIFOADD = 40;
    for (int i = 0; i < 9; i++)
        USB->FIFOX[3].B = 1;
    std::string all;
    for (const std::string &m : Misuse())
        all += m + "\n";
    EXPECT_NE(all.find("access unclocked"), std::string::npos) << all;
    EXPECT_NE(all.find("FIFO overrun"), std::string::npos) << all;
}

TEST_F(UsbTest, EnumerationReadsTheDescriptorsAndConfigures) {
    Ready();
    EXPECT_EQ(host.device, testdev::device_descriptor());
    EXPECT_EQ(host.config, testdev::config_descriptor());
    EXPECT_EQ(USB->FADDR, 5);
    EXPECT_EQ(testdev::state().config, 1);
    Result r = host.control(0x80, 8, 0, 0, 1);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.data, std::vector<uint8_t>{1});
    r = host.get_descriptor(3, 0, 255);
    EXPECT_EQ(r.data, (std::vector<uint8_t>{4, 3, 0x09, 0x04}));
    r = host.get_descriptor(3, 2, 255, 0x0409);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.data.size(), 2u + 2 * 8); // "Loopback"
    // A class-style OUT request with data, read back: 64 bytes asked as 100
    // end with a zero-length packet.
    std::vector<uint8_t> blob = pattern(64);
    EXPECT_EQ(host.control(0x40, testdev::kReqStore, 0, 0, 64, blob).status, 0);
    r = host.control(0xC0, testdev::kReqFetch, 0, 0, 100);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.data, blob);
    EXPECT_TRUE(Misuse().empty()) << Misuse().front();
}

TEST_F(UsbTest, ControlFaultsStallAndTheNextRequestWorks) {
    Ready();
    struct Case {
        const char *what;
        std::vector<uint8_t> setup;
    } cases[] = {
        {"a 7-byte SETUP", {0x80, 6, 0, 1, 0, 0, 18}},
        {"an unknown request", {0xC0, 0x77, 0, 0, 0, 0, 4, 0}},
        {"a missing string", {0x80, 6, 9, 3, 0, 0, 255, 0}},
        {"a second configuration", {0x00, 9, 2, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Result r = host.raw_setup(c.setup, c.setup.size() == 8 ? c.setup[6] : 18);
        EXPECT_EQ(r.status, -EPIPE);
        r = host.get_descriptor(1, 0, 18);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.data, testdev::device_descriptor());
    }
    EXPECT_EQ(testdev::state().stalled_setups, 1u);
}

TEST_F(UsbTest, BulkLoopbackWithFlowControlByNak) {
    Ready();
    // 1,000 bytes out in one URB while the device's 256-byte ring is drained by
    // IN reads: OUT packets are NAKed whenever the ring is full.
    std::vector<uint8_t> data = pattern(1000);
    auto out = host.submit(testhost::Host::bulk_urb(testdev::kBulkOut, data), 2000 * kTicksPerMs);
    std::vector<uint8_t> back;
    while (back.size() < data.size()) {
        Result r = host.bulk(testdev::kBulkIn, {}, 64);
        ASSERT_EQ(r.status, 0);
        back.insert(back.end(), r.data.begin(), r.data.end());
    }
    ASSERT_TRUE(host.wait({out}, 100 * kTicksPerMs));
    EXPECT_EQ(out->status, 0);
    EXPECT_EQ(out->actual, 1000u);
    EXPECT_EQ(back, data);
    // Nothing left: a read is NAKed until its time-out.
    EXPECT_EQ(host.bulk(testdev::kBulkIn, {}, 64, 64, 5 * kTicksPerMs).status, -ETIMEDOUT);
    // A packet longer than the endpoint takes is never answered.
    EXPECT_EQ(host.bulk(testdev::kBulkOut, pattern(65), 0, 80).status, -EPROTO);
    EXPECT_TRUE(Misuse().empty()) << Misuse().front();
}

TEST_F(UsbTest, HaltStallsUntilClearedAndTogglesStartAgain) {
    Ready();
    ASSERT_EQ(host.bulk(testdev::kBulkOut, pattern(10)).status, 0);
    ASSERT_EQ(host.bulk(testdev::kBulkIn, {}, 64).actual, 10u);
    EXPECT_EQ(host.control(0x02, 3, 0, testdev::kBulkIn, 0).status, 0);
    EXPECT_EQ(host.control(0x82, 0, 0, testdev::kBulkIn, 2).data, (std::vector<uint8_t>{1, 0}));
    EXPECT_EQ(host.bulk(testdev::kBulkIn, {}, 64).status, -EPIPE);
    EXPECT_EQ(host.control(0x02, 1, 0, testdev::kBulkIn, 0).status, 0);
    EXPECT_EQ(host.control(0x82, 0, 0, testdev::kBulkIn, 2).data, (std::vector<uint8_t>{0, 0}));
    // After the clear both ends start at DATA0: data is neither lost nor doubled.
    for (size_t n : {5u, 7u, 64u}) {
        std::vector<uint8_t> p = pattern(n, static_cast<uint32_t>(n));
        ASSERT_EQ(host.bulk(testdev::kBulkOut, p).status, 0);
        Result r = host.bulk(testdev::kBulkIn, {}, 64);
        EXPECT_EQ(r.data, p);
    }
}

TEST_F(UsbTest, InterruptEndpointIsPolledAtItsInterval) {
    Ready();
    Result r = host.interrupt_in(testdev::kIntrIn, 8, testdev::kIntrInterval, 8, 20 * kTicksPerMs);
    EXPECT_EQ(r.status, -ETIMEDOUT);
    testdev::queue_report({1, 2, 3, 4});
    vx::sim::Tick t0;
    {
        std::lock_guard g(vx::sim::board_lock());
        t0 = vx::sim::now();
    }
    r = host.interrupt_in(testdev::kIntrIn, 8, testdev::kIntrInterval);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.data, (std::vector<uint8_t>{1, 2, 3, 4}));
    // The first poll waits for a frame start.
    EXPECT_GE(r.done_at, t0);
    EXPECT_LE(r.done_at - t0, kTicksPerMs + 200 * vx::sim::kTicksPerUs);
}

// A bus reset clears FADDR, INDEX and every endpoint's CSRs, and enables all
// endpoint interrupts; MAXP and the FIFO layout stay.
TEST_F(UsbTest, BusResetCoversEveryEndpoint) {
    Ready();
    NVIC_DisableIRQ(USB_IRQn); // the device's handler would tidy up itself
    testdev::queue_report({7});
    USB->EP[1].RXCSRL = USB_RXCSRL_SENDSTALL;
    USB->EP[12].TXCSRL = USB_TXCSRL_SENDSTALL;
    USB->INTRTXE = 0x0001;
    USB->INTRRXE = 0;
    USB->INDEX = 2;
    host.reset();
    EXPECT_EQ(USB->FADDR, 0);
    EXPECT_EQ(USB->INDEX, 0);
    EXPECT_EQ(USB->INTRTXE, 0xFFFF);
    EXPECT_EQ(USB->INTRRXE, 0xFFFE);
    EXPECT_EQ(USB->INTRUSB & USB_INTR_RESET, USB_INTR_RESET);
    for (unsigned n = 0; n < USB_EP_QTY; n++) {
        SCOPED_TRACE(n);
        EXPECT_EQ(USB->EP[n].TXCSRL, 0);
        EXPECT_EQ(USB->EP[n].RXCSRL, 0);
    }
    EXPECT_EQ(USB->EP[1].RXMAXP, 64);
    USB->INDEX = 1;
    EXPECT_EQ(USB->RXFIFOADD, 8);
    NVIC_EnableIRQ(USB_IRQn);
    ASSERT_TRUE(host.enumerate());
    EXPECT_EQ(host.device, testdev::device_descriptor());
}

TEST_F(UsbTest, FramesSuspendResumeAndDisconnect) {
    Ready();
    uint16_t f0 = USB->FRAME;
    testhost::Host::run(10 * kTicksPerMs);
    EXPECT_EQ((USB->FRAME - f0) & 0x7FF, 10);

    // 3 ms without SOF: suspended; resume signalling wakes it.
    host.suspend();
    testhost::Host::run(2 * kTicksPerMs);
    EXPECT_EQ(testdev::state().suspends, 0u);
    testhost::Host::run(2 * kTicksPerMs);
    EXPECT_EQ(testdev::state().suspends, 1u);
    EXPECT_EQ(USB->POWER & USB_POWER_SUSPENDM, USB_POWER_SUSPENDM);
    uint16_t f1 = USB->FRAME;
    testhost::Host::run(5 * kTicksPerMs);
    EXPECT_EQ(USB->FRAME, f1);
    host.resume();
    EXPECT_EQ(testdev::state().resumes, 1u);
    EXPECT_EQ(USB->POWER & USB_POWER_SUSPENDM, 0);
    EXPECT_EQ(host.get_descriptor(1, 0, 18).status, 0);

    // Remote wake-up: the device drives resume and the port resumes.
    bool woke = false;
    {
        std::lock_guard g(vx::sim::board_lock());
        vx::sim::usb::host().on_wakeup([&woke] { woke = true; });
    }
    host.suspend();
    testhost::Host::run(4 * kTicksPerMs);
    USB->POWER = USB->POWER | USB_POWER_RESUME;
    testhost::Host::run(25 * kTicksPerMs);
    USB->POWER = USB->POWER & ~USB_POWER_RESUME;
    EXPECT_TRUE(woke);
    EXPECT_EQ(host.get_descriptor(1, 0, 18).status, 0);

    // The device lets go of the pull-up: the host hears it, transfers fail.
    bool connected = true;
    {
        std::lock_guard g(vx::sim::board_lock());
        vx::sim::usb::host().on_connect([&connected](bool c) { connected = c; });
    }
    testdev::soft_connect(false);
    EXPECT_FALSE(connected);
    EXPECT_EQ(host.get_descriptor(1, 0, 18).status, -ENODEV);
    testdev::soft_connect(true);
    EXPECT_TRUE(connected);
    ASSERT_TRUE(host.enumerate());

    // VBUS goes: the session ends.
    host.unplug();
    testhost::Host::run(kTicksPerMs);
    EXPECT_EQ(testdev::state().disconnects, 1u);
    EXPECT_EQ(USB->DEVCTL & USB_DEVCTL_VBUS_Msk, 0);
}

} // namespace
