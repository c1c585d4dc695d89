// Four 16550-compatible UARTs with 16-byte transmit and receive FIFOs, a status
// register, FIFO levels and DMA handshakes. Fixed here for the virtual board:
// the base addresses, the pins, the UART clock (48 MHz, so one bit lasts
// 16 x divisor board ticks), the FIFO depth, and LSR THRE, which always means
// "transmit FIFO empty" (also in programmable THRE mode).
#pragma once

#include <stdint.h>

#include "sim_reg.h"
#include "zk8810_dma.h"

#define UART0_BASE 0x40014000u
#define UART1_BASE 0x40015000u
#define UART2_BASE 0x40016000u
#define UART3_BASE 0x40017000u
#define UART_BLOCK_SIZE 0x100u
#define UART_QTY 4u
#define UART_CLOCK_HZ 48000000u
#define UART_FIFO_DEPTH 16u

typedef struct {
    Reg32 RBR_THR_DLL; // 0x00 receive buffer / transmit holding / divisor low (DLAB)
    Reg32 IER_DLH;     // 0x04 interrupt enable / divisor high (DLAB)
    Reg32 IIR_FCR;     // 0x08 interrupt identity (read) / FIFO control (write)
    Reg32 LCR;         // 0x0C line control
    Reg32 MCR;         // 0x10 modem control
    Reg32 LSR;         // 0x14 line status; reading clears the error bits
    Reg32 MSR;         // 0x18 modem status; reading clears the delta bits
    Reg32 SCR;         // 0x1C scratch
    Reg32 RESERVED0[23];
    Reg32 USR; // 0x7C status
    Reg32 TFL; // 0x80 transmit FIFO level
    Reg32 RFL; // 0x84 receive FIFO level
} UART_TypeDef;

#define UART0 (reinterpret_cast<UART_TypeDef *>(UART0_BASE))
#define UART1 (reinterpret_cast<UART_TypeDef *>(UART1_BASE))
#define UART2 (reinterpret_cast<UART_TypeDef *>(UART2_BASE))
#define UART3 (reinterpret_cast<UART_TypeDef *>(UART3_BASE))

#define UART_REG_RBR 0x00u
#define UART_REG_IER 0x04u
#define UART_REG_IIR 0x08u
#define UART_REG_LCR 0x0Cu
#define UART_REG_MCR 0x10u
#define UART_REG_LSR 0x14u
#define UART_REG_MSR 0x18u
#define UART_REG_SCR 0x1Cu
#define UART_REG_USR 0x7Cu
#define UART_REG_TFL 0x80u
#define UART_REG_RFL 0x84u

// IER.
#define UART_IER_ERBFI (1u << 0) // received data available (and character time-out)
#define UART_IER_ETBEI (1u << 1) // transmit holding register empty
#define UART_IER_ELSI (1u << 2)  // receiver line status
#define UART_IER_EDSSI (1u << 3) // modem status
#define UART_IER_PTIME (1u << 7) // programmable THRE mode: THRE at the FIFO's empty trigger

// IIR: the interrupt identity in bits 0-3 (highest pending source), bits 6-7 = FIFOs on.
#define UART_IIR_IID_Msk 0x0Fu
#define UART_IIR_MODEM_STATUS 0x0u
#define UART_IIR_NO_INTERRUPT 0x1u
#define UART_IIR_THR_EMPTY 0x2u
#define UART_IIR_RECV_DATA 0x4u
#define UART_IIR_RECV_LINE_STATUS 0x6u
#define UART_IIR_BUSY_DETECT 0x7u
#define UART_IIR_CHAR_TIMEOUT 0xCu
#define UART_IIR_FIFOSE (3u << 6)

// FCR.
#define UART_FCR_FIFOE (1u << 0)
#define UART_FCR_RFIFOR (1u << 1) // reset the receive FIFO (self-clearing)
#define UART_FCR_XFIFOR (1u << 2) // reset the transmit FIFO (self-clearing)
#define UART_FCR_DMAM (1u << 3)   // DMA mode 1: requests at the FIFO triggers
#define UART_FCR_TET_Pos 4u       // transmit empty trigger: 0 empty, 1 2 bytes, 2 quarter, 3 half
#define UART_FCR_RT_Pos 6u        // receive trigger: 0 1 byte, 1 quarter, 2 half, 3 2 less than full
#define UART_FCR_TRIGGER_Msk 3u

// LCR.
#define UART_LCR_DLS_Msk 3u     // data bits - 5
#define UART_LCR_STOP (1u << 2) // 2 stop bits (1.5 with 5 data bits)
#define UART_LCR_PEN (1u << 3)
#define UART_LCR_EPS (1u << 4)
#define UART_LCR_SP (1u << 5) // stick parity
#define UART_LCR_BC (1u << 6) // break: TX held low
#define UART_LCR_DLAB (1u << 7)

// MCR.
#define UART_MCR_DTR (1u << 0)
#define UART_MCR_RTS (1u << 1)
#define UART_MCR_LOOPBACK (1u << 4)

// LSR.
#define UART_LSR_DR (1u << 0)
#define UART_LSR_OE (1u << 1)
#define UART_LSR_PE (1u << 2)
#define UART_LSR_FE (1u << 3)
#define UART_LSR_BI (1u << 4)
#define UART_LSR_THRE (1u << 5)
#define UART_LSR_TEMT (1u << 6)
#define UART_LSR_RFE (1u << 7)
#define UART_LSR_ERRORS 0x9Eu // OE | PE | FE | BI | RFE

// MSR.
#define UART_MSR_DCTS (1u << 0)
#define UART_MSR_DDSR (1u << 1)
#define UART_MSR_CTS (1u << 4)
#define UART_MSR_DSR (1u << 5)

// USR.
#define UART_USR_BUSY (1u << 0)
#define UART_USR_TFNF (1u << 1) // transmit FIFO not full
#define UART_USR_TFE (1u << 2)  // transmit FIFO empty
#define UART_USR_RFNE (1u << 3) // receive FIFO not empty
#define UART_USR_RFF (1u << 4)  // receive FIFO full

// Soft reset of UART n: bit n of SYSCTRL->SOFT_RST1 (self-clearing).
#define UART_SOFT_RST_Pos 0u

// Pins (pin = port * 16 + bit) of each UART. The model drives its TX pin on the
// pin net; received bytes reach it through its byte-level port, not the RX pin.
#define UART0_TX_PIN 1u  // PA1
#define UART0_RX_PIN 0u  // PA0
#define UART1_TX_PIN 3u  // PA3
#define UART1_RX_PIN 2u  // PA2
#define UART2_TX_PIN 39u // PC7
#define UART2_RX_PIN 38u // PC6
#define UART3_TX_PIN 41u // PC9
#define UART3_RX_PIN 40u // PC8
