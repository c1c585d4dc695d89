// SPI masters. Three general ports are synchronous-serial controllers with
// 16-frame transmit and receive FIFOs, clocked at SystemCoreClock / 4 and
// divided by BAUDR (even, at least 2). The high-speed port has 63-byte FIFOs
// and is clocked at SystemCoreClock / 2 divided by the CR1 divider.
//
// Fixed here for the virtual board: the high-speed port's bit layout (CR0
// interrupt enables and DMA enables, FCR thresholds and FIFO resets, SR and FSR
// levels) and the pins each port drives when its pins are traced.
#pragma once

#include <stdint.h>

#include "sim_reg.h"

// ------------------------------------------------------------ general ports
#define SPI0_BASE 0x4001A000u
#define SPI1_BASE 0x40018000u
#define SPI2_BASE 0x40019000u
#define SPI3_BASE 0x4001B000u // listed, not present on the virtual board
#define SPI_BLOCK_SIZE 0x100u
#define SPI_FIFO_DEPTH 16u

typedef struct {
    Reg32 CTRLR0;  // 0x00 control 0: frame size, clock phase and polarity
    Reg32 CTRLR1;  // 0x04 control 1 (receive-only frame count, not used)
    Reg32 SSIENR;  // 0x08 enable; 0 empties both FIFOs
    Reg32 MWCR;    // 0x0C microwire control (not used)
    Reg32 SER;     // 0x10 slave enable: the clock runs only while it is set
    Reg32 BAUDR;   // 0x14 clock divider
    Reg32 TXFTLR;  // 0x18 transmit-empty interrupt at or below this level
    Reg32 RXFTLR;  // 0x1C receive-full interrupt above this level
    Reg32 TXFLR;   // 0x20 transmit FIFO level
    Reg32 RXFLR;   // 0x24 receive FIFO level
    Reg32 SR;      // 0x28 status
    Reg32 IMR;     // 0x2C interrupt mask (1 lets it through)
    Reg32 ISR;     // 0x30 masked interrupt status
    Reg32 RISR;    // 0x34 raw interrupt status
    Reg32 TXOICR;  // 0x38 reading clears transmit overflow
    Reg32 RXOICR;  // 0x3C reading clears receive overflow
    Reg32 RXUICR;  // 0x40 reading clears receive underflow
    Reg32 MSTICR;  // 0x44 multi-master contention (never raised)
    Reg32 ICR;     // 0x48 reading clears every latched interrupt
    Reg32 DMACR;   // 0x4C DMA requests
    Reg32 DMATDLR; // 0x50 transmit request at or below this level
    Reg32 DMARDLR; // 0x54 receive request above this level
    Reg32 IDR;     // 0x58 identification
    Reg32 VERSION; // 0x5C component version
    Reg32 DR;      // 0x60 data: write queues a frame, read takes one
} SPI_TypeDef;

#define SPI0 (reinterpret_cast<SPI_TypeDef *>(SPI0_BASE))
#define SPI1 (reinterpret_cast<SPI_TypeDef *>(SPI1_BASE))
#define SPI2 (reinterpret_cast<SPI_TypeDef *>(SPI2_BASE))
#define SPI3 (reinterpret_cast<SPI_TypeDef *>(SPI3_BASE))

#define SPI_REG_CTRLR0 0x00u
#define SPI_REG_DR 0x60u

// CTRLR0.
#define SPI_CTRLR0_DFS_Msk 0x0Fu // bits per frame - 1
#define SPI_CTRLR0_SCPH (1u << 6)
#define SPI_CTRLR0_SCPOL (1u << 7)

// SR.
#define SPI_SR_BUSY (1u << 0)
#define SPI_SR_TFNF (1u << 1)
#define SPI_SR_TFE (1u << 2)
#define SPI_SR_RFNE (1u << 3)
#define SPI_SR_RFF (1u << 4)

// IMR, ISR, RISR.
#define SPI_INT_TXE (1u << 0) // transmit FIFO at or below TXFTLR
#define SPI_INT_TXO (1u << 1) // write to a full transmit FIFO
#define SPI_INT_RXU (1u << 2) // read of an empty receive FIFO
#define SPI_INT_RXO (1u << 3) // frame received into a full receive FIFO
#define SPI_INT_RXF (1u << 4) // receive FIFO above RXFTLR
#define SPI_INT_ALL 0x1Fu

// DMACR.
#define SPI_DMACR_RDMAE (1u << 0)
#define SPI_DMACR_TDMAE (1u << 1)

#define SPI_IDR_VALUE 0x88100051u
#define SPI_VERSION_VALUE 0x3332322Au

// ---------------------------------------------------------- high-speed port
#define HSPI_BASE 0x400A3020u
#define HSPI_BLOCK_SIZE 0x30u
#define HSPI_FIFO_DEPTH 63u

typedef struct {
    Reg32 CR0;  // 0x00 control: clock mode, interrupt and DMA enables
    Reg32 FLCR; // 0x04 flash-mode control (not used)
    Reg32 FLSR; // 0x08 flash-mode status (not used)
    Reg32 FCR;  // 0x0C FIFO control: thresholds and resets
    Reg32 RDR;  // 0x10 receive data
    Reg32 WDR;  // 0x14 transmit data
    Reg32 SR;   // 0x18 status
    Reg32 CR1;  // 0x1C clock divider
    Reg32 FSR;  // 0x20 FIFO levels
    Reg32 DCR;  // 0x24 sampling delay (kept, not modelled)
    Reg32 TISR; // 0x28 transmit interrupt status
    Reg32 RISR; // 0x2C receive interrupt status
} HSPI_TypeDef;

#define HSPI (reinterpret_cast<HSPI_TypeDef *>(HSPI_BASE))

// CR0.
#define HSPI_CR0_INIT 0x01000406u // master, 8-bit frames, port on
#define HSPI_CR0_MODE_Pos 7u      // bit 7 clock phase, bit 8 clock polarity
#define HSPI_CR0_CPHA (1u << 7)
#define HSPI_CR0_CPOL (1u << 8)
#define HSPI_CR0_IRQ_EN (1u << 13) // interrupt output
#define HSPI_CR0_TXT_IE (1u << 14) // transmit level at or below its threshold
#define HSPI_CR0_RXT_IE (1u << 15) // receive level above its threshold
#define HSPI_CR0_IRQ_Msk 0xE000u
#define HSPI_CR0_TX_DMA (1u << 16)
#define HSPI_CR0_RX_DMA (1u << 20)
#define HSPI_CR0_DMA_Msk 0x110000u

// FCR.
#define HSPI_FCR_TX_RST (1u << 6) // transmit FIFO held empty while set
#define HSPI_FCR_RX_RST (1u << 7) // receive FIFO held empty while set
#define HSPI_FCR_RST_Msk 0xC0u
#define HSPI_FCR_TXT_Pos 8u  // transmit threshold, 6 bits
#define HSPI_FCR_RXT_Pos 16u // receive threshold, 6 bits
#define HSPI_FCR_T_Msk 0x3Fu

// SR.
#define HSPI_SR_BUSY (1u << 0)
#define HSPI_SR_TX_EMPTY (1u << 8)
#define HSPI_SR_TX_FULL (1u << 9)
#define HSPI_SR_RX_EMPTY (1u << 10)
#define HSPI_SR_RX_FULL (1u << 11)

// FSR: bits 0-6 transmit level, bits 8-14 receive level.
#define HSPI_FSR_TXL_Msk 0x7Fu
#define HSPI_FSR_RXL_Pos 8u

// CR1: divider in bits 10 and up.
#define HSPI_CR1_DIV_Pos 10u
#define HSPI_CR1_DIV_Msk 0xFFFFu

// --------------------------------------------------------------------- pins
// Clock, data out, data in and the hardware chip select of each port
// (pin = port * 16 + bit), in the order of the port numbers: high-speed,
// SPI0, SPI1, SPI2.
#define SPI_PORT_QTY 4u
#define HSPI_SCK_PIN 44u
#define HSPI_MOSI_PIN 45u
#define HSPI_MISO_PIN 47u
#define HSPI_CS_PIN 46u
#define SPI0_SCK_PIN 28u
#define SPI0_MOSI_PIN 30u
#define SPI0_MISO_PIN 31u
#define SPI0_CS_PIN 29u
#define SPI1_SCK_PIN 6u
#define SPI1_MOSI_PIN 8u
#define SPI1_MISO_PIN 9u
#define SPI1_CS_PIN 7u
#define SPI2_SCK_PIN 18u
#define SPI2_MOSI_PIN 20u
#define SPI2_MISO_PIN 21u
#define SPI2_CS_PIN 19u
// The function select that gives these pins to the port (GPIO is 1).
#define HSPI_PIN_FUNCTION 3u
#define SPI0_PIN_FUNCTION 0u
#define SPI1_PIN_FUNCTION 3u
#define SPI2_PIN_FUNCTION 0u
// The hardware chip select, while its pin has the port's function, idles
// high; on a general port it is low while the port is enabled and SER bit 0
// is set (so one transfer of the driver is one selection), on the
// high-speed port while frames are queued or shifting.

// System control register bit that SPI0's driver clears on every use.
#define SYSCTRL_PHER_CTRL_SPI0_SLV (1u << 24)
