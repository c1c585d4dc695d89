/*
 * Sets interrupt lines pending in the NVIC, lets virtual time run and checks which handler ran and
 * with what. RecordHandler notes each call in a Seen on the test's stack, reached through the
 * context pointer given to ISR_SetHandler. A line is taken only when it is both pending and
 * enabled, so the tests vary the two separately.
 */
#include "board_fixture.h"

namespace {

struct Seen {
    int count = 0;
    int32_t line = -1;
    void *data = nullptr;
    uint32_t active = 0;
};

void RecordHandler(int32_t Line, void *pData) {
    auto *seen = static_cast<Seen *>(pData);
    seen->count++;
    seen->line = Line;
    seen->data = pData;
    // The active exception number: 16 plus the line inside a handler, 0 in thread mode.
    seen->active = ISR_CheckIn();
}

using IrqTest = BoardTest;

TEST_F(IrqTest, LineEnabledWithoutHandlerIsTakenAndIgnored) {
    ASSERT_EQ(Irq_Table[EXTI0_IRQn].Irq_Handler, nullptr);
    ISR_SetPriority(EXTI0_IRQn, 4);
    ISR_OnOff(EXTI0_IRQn, 1);
    EXPECT_EQ(Irq_Table[EXTI0_IRQn].Irq_Handler, &ISR_DummyHandler);
    NVIC_SetPendingIRQ(EXTI0_IRQn);
    RunMs(1);
    EXPECT_EQ(NVIC_GetPendingIRQ(EXTI0_IRQn), 0u);
    EXPECT_EQ(ISR_CheckIn(), 0u); // back in thread mode
}

TEST_F(IrqTest, HandlerGetsItsLineAndContextEveryTime) {
    for (int32_t line : {int32_t(DMA_IRQn), int32_t(UART1_IRQn), int32_t(EXTI5_IRQn), int32_t(SPI5_IRQn)}) {
        SCOPED_TRACE(line);
        Seen seen;
        ISR_SetHandler(line, RecordHandler, &seen);
        ISR_SetPriority(line, 5);
        ISR_OnOff(line, 1);
        for (int i = 0; i < 2; i++) {
            NVIC_SetPendingIRQ(line);
            RunMs(1);
        }
        EXPECT_EQ(seen.count, 2);
        EXPECT_EQ(seen.line, line);
        EXPECT_EQ(seen.data, &seen);
        EXPECT_EQ(seen.active, static_cast<uint32_t>(16 + line));
        ISR_OnOff(line, 0);
        // seen dies with this pass, so the handler goes first; a later interrupt would write
        // through a dangling pointer.
        ISR_SetHandler(line, nullptr, nullptr);
    }
}

TEST_F(IrqTest, DisabledOrClearedLineIsNotTaken) {
    Seen seen;
    ISR_SetHandler(EXTI2_IRQn, RecordHandler, &seen);
    ISR_SetPriority(EXTI2_IRQn, 5);
    NVIC_SetPendingIRQ(EXTI2_IRQn);
    RunMs(1);
    EXPECT_EQ(seen.count, 0); // pending but not enabled
    ISR_Clear(EXTI2_IRQn);
    ISR_OnOff(EXTI2_IRQn, 1);
    RunMs(1);
    EXPECT_EQ(seen.count, 0); // the pending state was cleared before enabling
    ISR_OnOff(-5, 1);         // negative numbers are ignored
    ISR_Clear(-5);
}

TEST_F(IrqTest, PriorityLevelsLandInTheTopThreeBits) {
    ISR_SetPriority(UART0_IRQn, 3);
    // Level 3 shifted left by 5 is 0x60.
    EXPECT_EQ(static_cast<uint8_t>(NVIC->IP[UART0_IRQn]), 0x60);
    // PendSV and SVCall have negative numbers and no byte in NVIC->IP, so they are read back
    // through NVIC_GetPriority.
    ISR_SetPriority(PendSV_IRQn, 7);
    EXPECT_EQ(NVIC_GetPriority(PendSV_IRQn), 7u);
    ISR_SetPriority(SVCall_IRQn, 2);
    EXPECT_EQ(NVIC_GetPriority(SVCall_IRQn), 2u);
}

} // namespace
