// The UART model at register level: interrupt identity priorities, the
// character time-out, FIFO limits and line errors.
#include "uart_fixture.h"

namespace {

using vx::sim::Tick;

class UartModel : public UartBoardTest {
  protected:
    // UART1: divisor 26 (115,384 baud), the given line control, FIFOs on with
    // the receive trigger at half full (8 bytes).
    void Open(uint32_t lcr = 3) {
        UART1->LCR = UART_LCR_DLAB;
        UART1->RBR_THR_DLL = 26;
        UART1->IER_DLH = 0;
        UART1->LCR = lcr;
        UART1->IIR_FCR = UART_FCR_FIFOE | UART_FCR_RFIFOR | UART_FCR_XFIFOR | (2u << UART_FCR_RT_Pos);
    }
    static uint32_t Iid() { return UART1->IIR_FCR & UART_IIR_IID_Msk; }
    static void Modem(bool cts) {
        std::lock_guard g(vx::sim::board_lock());
        vx::sim::uart::set_modem_inputs(1, cts, false);
    }
};

TEST_F(UartModel, InterruptIdentityFollowsThe16550Priorities) {
    Open();
    EXPECT_EQ(UART1->IIR_FCR & UART_IIR_FIFOSE, UART_IIR_FIFOSE);
    EXPECT_EQ(Iid(), UART_IIR_NO_INTERRUPT);
    UART1->IER_DLH = UART_IER_ERBFI | UART_IER_ETBEI | UART_IER_ELSI | UART_IER_EDSSI;
    EXPECT_EQ(Iid(), UART_IIR_THR_EMPTY); // reading it clears the THRE source
    EXPECT_EQ(Iid(), UART_IIR_NO_INTERRUPT);

    Modem(true);
    EXPECT_EQ(Iid(), UART_IIR_MODEM_STATUS);
    EXPECT_EQ(UART1->MSR & (UART_MSR_DCTS | UART_MSR_CTS), UART_MSR_DCTS | UART_MSR_CTS);
    EXPECT_EQ(Iid(), UART_IIR_NO_INTERRUPT);

    // Eight bytes reach the trigger; a modem change then ranks below them.
    Send(1, Pattern(8));
    Run(LineOf(1).char_ticks * 8);
    Modem(false);
    EXPECT_EQ(Iid(), UART_IIR_RECV_DATA);

    // A parity error outranks received data until LSR is read.
    {
        std::lock_guard g(vx::sim::board_lock());
        vx::sim::uart::rx_send_frame(1, 0x5A, vx::sim::uart::kParityError);
    }
    Run(LineOf(1).char_ticks);
    EXPECT_EQ(Iid(), UART_IIR_RECV_LINE_STATUS);
    uint32_t lsr = UART1->LSR;
    EXPECT_EQ(lsr & (UART_LSR_PE | UART_LSR_RFE | UART_LSR_DR), UART_LSR_PE | UART_LSR_RFE | UART_LSR_DR);
    EXPECT_EQ(Iid(), UART_IIR_RECV_DATA);

    std::vector<uint8_t> got;
    while (UART1->LSR & UART_LSR_DR)
        got.push_back(static_cast<uint8_t>(UART1->RBR_THR_DLL));
    std::vector<uint8_t> want = Pattern(8);
    want.push_back(0x5A);
    EXPECT_EQ(got, want);
    EXPECT_EQ(Iid(), UART_IIR_MODEM_STATUS);
    (void)static_cast<uint32_t>(UART1->MSR);
    EXPECT_EQ(Iid(), UART_IIR_NO_INTERRUPT);
}

// Four character times without FIFO activity, in the character time of the
// line settings in force.
TEST_F(UartModel, CharacterTimeOutAfterFourCharacterTimes) {
    struct Case {
        uint32_t lcr;
        uint32_t bits; // start + data + parity + stop
    } cases[] = {{3, 10}, {UART_LCR_PEN | UART_LCR_STOP | 2, 11}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lcr);
        Open(c.lcr);
        UART1->IER_DLH = UART_IER_ERBFI;
        Tick ch = Tick{16} * 26 * c.bits;
        ASSERT_EQ(LineOf(1).char_ticks, ch);
        Send(1, {1, 2, 3});
        Tick last = Now() + 3 * ch; // the third byte is complete
        Run(last + 4 * ch - 1 - Now());
        EXPECT_EQ(Iid(), UART_IIR_NO_INTERRUPT);
        Run(1);
        EXPECT_EQ(Iid(), UART_IIR_CHAR_TIMEOUT);
        // Reading a byte is activity: the time-out clears and starts again
        // (every register access costs the board a few ticks: allow for it).
        EXPECT_EQ(UART1->RBR_THR_DLL, 1u);
        Tick read_at = Now();
        EXPECT_EQ(Iid(), UART_IIR_NO_INTERRUPT);
        Run(read_at + 4 * ch - 2 * vx::sim::kPreemptCost - Now());
        EXPECT_EQ(Iid(), UART_IIR_NO_INTERRUPT);
        Run(2 * vx::sim::kPreemptCost);
        EXPECT_EQ(Iid(), UART_IIR_CHAR_TIMEOUT);
        EXPECT_EQ(UART1->RBR_THR_DLL, 2u);
        EXPECT_EQ(UART1->RBR_THR_DLL, 3u);
        Run(8 * ch);
        EXPECT_EQ(Iid(), UART_IIR_NO_INTERRUPT); // an empty FIFO never times out
    }
}

TEST_F(UartModel, FullFifosOverrunAndDrop) {
    Open();
    Wire wire;
    Tap(1, wire);
    // Receive: the 17th byte finds the FIFO full and is lost, flagged as overrun.
    std::vector<uint8_t> in = Pattern(17, 7);
    Send(1, in);
    Run(LineOf(1).char_ticks * 17);
    EXPECT_EQ(UART1->RFL, 16u);
    EXPECT_EQ(UART1->USR & UART_USR_RFF, UART_USR_RFF);
    EXPECT_EQ(UART1->LSR & UART_LSR_OE, UART_LSR_OE);
    EXPECT_EQ(UART1->LSR & UART_LSR_OE, 0u); // reading LSR cleared it
    std::vector<uint8_t> got;
    for (int i = 0; i < 16; i++)
        got.push_back(static_cast<uint8_t>(UART1->RBR_THR_DLL));
    EXPECT_EQ(got, std::vector<uint8_t>(in.begin(), in.begin() + 16));

    // Transmit: one byte in the shift register, 16 in the FIFO, the rest dropped.
    std::vector<uint8_t> out = Pattern(20, 9);
    for (uint8_t b : out)
        UART1->RBR_THR_DLL = b;
    EXPECT_EQ(UART1->TFL, 16u);
    EXPECT_EQ(UART1->USR & UART_USR_TFNF, 0u);
    EXPECT_EQ(UART1->LSR & (UART_LSR_THRE | UART_LSR_TEMT), 0u);
    Run(LineOf(1).char_ticks * 18);
    EXPECT_EQ(wire.bytes, std::vector<uint8_t>(out.begin(), out.begin() + 17));
    EXPECT_EQ(UART1->LSR & (UART_LSR_THRE | UART_LSR_TEMT), UART_LSR_THRE | UART_LSR_TEMT);
}

TEST_F(UartModel, NothingMovesWithDivisorZero) {
    UART1->LCR = 3;
    UART1->IIR_FCR = UART_FCR_FIFOE;
    Wire wire;
    Tap(1, wire);
    UART1->RBR_THR_DLL = 0x41;
    Send(1, {1, 2});
    Run(vx::sim::kTicksPerMs * 10);
    EXPECT_TRUE(wire.bytes.empty());
    EXPECT_EQ(UART1->RFL, 0u);
    // Once the divisor is set, the held byte goes and the peer's bytes arrive.
    Open();
    UART1->RBR_THR_DLL = 0x42;
    Run(LineOf(1).char_ticks * 3);
    EXPECT_EQ(wire.bytes, std::vector<uint8_t>({0x41, 0x42}));
    EXPECT_EQ(UART1->RFL, 2u);
}

} // namespace
