// I2C controller: a FIFO-based master (16-entry transmit and receive FIFOs).
// A transmit FIFO entry is a data-command word: the byte, plus READ (clock in
// a byte instead), STOP (a stop condition after this byte) and RESTART (a
// repeated start before it). The controller clock is SystemCoreClock / 4; an
// SCL period is HCNT + SPKLEN + LCNT controller clocks.
//
// Fixed here for the virtual board: the pins SCL and SDA appear on when traced.
#pragma once

#include <stdint.h>

#include "sim_reg.h"

#define I2C0_BASE 0x40049000u
#define I2C_BLOCK_SIZE 0x100u
#define I2C_FIFO_DEPTH 16u

typedef struct {
    Reg32 IC_CON;                // 0x00 control
    Reg32 IC_TAR;                // 0x04 target address
    Reg32 IC_SAR;                // 0x08 own (slave) address
    Reg32 IC_HS_MADDR;           // 0x0C high-speed master code (not used)
    Reg32 IC_DATA_CMD;           // 0x10 write queues a command, read takes a received byte
    Reg32 IC_SS_SCL_HCNT;        // 0x14 standard speed SCL high count
    Reg32 IC_SS_SCL_LCNT;        // 0x18 standard speed SCL low count
    Reg32 IC_FS_SCL_HCNT;        // 0x1C fast speed SCL high count
    Reg32 IC_FS_SCL_LCNT;        // 0x20 fast speed SCL low count
    Reg32 IC_HS_SCL_HCNT;        // 0x24 (not used)
    Reg32 IC_HS_SCL_LCNT;        // 0x28 (not used)
    Reg32 IC_INTR_STAT;          // 0x2C masked interrupt status
    Reg32 IC_INTR_MASK;          // 0x30 interrupt mask (1 lets it through)
    Reg32 IC_RAW_INTR_STAT;      // 0x34 raw interrupt status
    Reg32 IC_RX_TL;              // 0x38 receive-full above this level
    Reg32 IC_TX_TL;              // 0x3C transmit-empty at or below this level
    Reg32 IC_CLR_INTR;           // 0x40 reading clears every latched interrupt and the abort source
    Reg32 IC_CLR_RX_UNDER;       // 0x44
    Reg32 IC_CLR_RX_OVER;        // 0x48
    Reg32 IC_CLR_TX_OVER;        // 0x4C
    Reg32 IC_CLR_RD_REQ;         // 0x50
    Reg32 IC_CLR_TX_ABRT;        // 0x54 also clears the abort source
    Reg32 IC_CLR_RX_DONE;        // 0x58
    Reg32 IC_CLR_ACTIVITY;       // 0x5C
    Reg32 IC_CLR_STOP_DET;       // 0x60
    Reg32 IC_CLR_START_DET;      // 0x64
    Reg32 IC_CLR_GEN_CALL;       // 0x68
    Reg32 IC_ENABLE;             // 0x6C bit 0 enable, bit 1 abort
    Reg32 IC_STATUS;             // 0x70
    Reg32 IC_TXFLR;              // 0x74 transmit FIFO level
    Reg32 IC_RXFLR;              // 0x78 receive FIFO level
    Reg32 IC_SDA_HOLD;           // 0x7C
    Reg32 IC_TX_ABRT_SOURCE;     // 0x80 why the last transfer was aborted
    Reg32 IC_SLV_DATA_NACK_ONLY; // 0x84 (not used)
    Reg32 IC_DMA_CR;             // 0x88 (not used)
    Reg32 IC_DMA_TDLR;           // 0x8C (not used)
    Reg32 IC_DMA_RDLR;           // 0x90 (not used)
    Reg32 IC_SDA_SETUP;          // 0x94
    Reg32 IC_ACK_GENERAL_CALL;   // 0x98 (not used)
    Reg32 IC_ENABLE_STATUS;      // 0x9C bit 0: the controller is enabled
    Reg32 IC_FS_SPKLEN;          // 0xA0 spike suppression length, controller clocks
} I2C_TypeDef;

#define I2C0 (reinterpret_cast<I2C_TypeDef *>(I2C0_BASE))

// IC_CON.
#define I2C_CON_MASTER_MODE (1u << 0)
#define I2C_CON_SPEED_Pos 1u
#define I2C_CON_SPEED_Msk (3u << I2C_CON_SPEED_Pos)
#define I2C_CON_SPEED_STD (1u << I2C_CON_SPEED_Pos)
#define I2C_CON_SPEED_FAST (2u << I2C_CON_SPEED_Pos)
#define I2C_CON_RESTART_EN (1u << 5)
#define I2C_CON_SLAVE_DISABLE (1u << 6)
#define I2C_CON_STD 0x63u  // master, standard speed, restart allowed, slave off
#define I2C_CON_FAST 0x65u // the same at fast speed

// IC_TAR.
#define I2C_TAR_ADDR_Msk 0x3FFu
#define I2C_TAR_10BIT (1u << 12)

// IC_DATA_CMD.
#define I2C_DATA_CMD_DAT_Msk 0xFFu
#define I2C_DATA_CMD_READ (1u << 8)
#define I2C_DATA_CMD_STOP (1u << 9)
#define I2C_DATA_CMD_RESTART (1u << 10)

// IC_INTR_MASK, IC_INTR_STAT, IC_RAW_INTR_STAT.
#define I2C_INTR_RX_UNDER (1u << 0)
#define I2C_INTR_RX_OVER (1u << 1)
#define I2C_INTR_RX_FULL (1u << 2)
#define I2C_INTR_TX_OVER (1u << 3)
#define I2C_INTR_TX_EMPTY (1u << 4)
#define I2C_INTR_TX_ABRT (1u << 6)
#define I2C_INTR_ACTIVITY (1u << 8)
#define I2C_INTR_STOP_DET (1u << 9)
#define I2C_INTR_START_DET (1u << 10)

// IC_ENABLE, IC_ENABLE_STATUS.
#define I2C_ENABLE_EN (1u << 0)
#define I2C_ENABLE_ABORT (1u << 1)
#define I2C_ENABLE_STATUS_EN (1u << 0)

// IC_STATUS.
#define I2C_STATUS_ACTIVITY (1u << 0)
#define I2C_STATUS_TFNF (1u << 1)
#define I2C_STATUS_TFE (1u << 2)
#define I2C_STATUS_RFNE (1u << 3)
#define I2C_STATUS_RFF (1u << 4)
#define I2C_STATUS_MST_ACTIVITY (1u << 5)

// IC_TX_ABRT_SOURCE.
#define I2C_ABRT_7B_ADDR_NOACK (1u << 0)
#define I2C_ABRT_10ADDR1_NOACK (1u << 1)
#define I2C_ABRT_10ADDR2_NOACK (1u << 2)
#define I2C_ABRT_TXDATA_NOACK (1u << 3)
#define I2C_ABRT_USER_ABRT (1u << 16)

#define I2C_FS_SPKLEN_RESET 5u

// Virtual board pins.
#define I2C0_SCL_PIN 14u
#define I2C0_SDA_PIN 15u
