// AHB DMA controller (interrupt line 0): eight streams, each a channel register
// block 0x58 bytes apart, then the controller's common interrupt, handshake and
// enable registers. Every register is a 64-bit pair (_L, _H) of which the
// streams only use the low word. Fixed here for the virtual board: the base
// address, and the request-select registers of the system controller, which sit
// in a small block of their own just above the system controller's registers.
#pragma once

#include <stdint.h>

#include "sim_reg.h"

#define DMA_BASE 0x40000000u
#define DMA_BLOCK_SIZE 0x400u
#define DMA_STREAM_QTY 8u
#define DMA_STREAM_STRIDE 0x58u

typedef struct {
    Reg32 SAR_L, SAR_H;         // 0x00 source address
    Reg32 DAR_L, DAR_H;         // 0x08 destination address
    Reg32 LLP_L, LLP_H;         // 0x10 linked-list pointer (no list on this board: keep 0)
    Reg32 CTL_L, CTL_H;         // 0x18 control
    Reg32 SSTAT_L, SSTAT_H;     // 0x20
    Reg32 DSTAT_L, DSTAT_H;     // 0x28
    Reg32 SSTATAR_L, SSTATAR_H; // 0x30
    Reg32 DSTATAR_L, DSTATAR_H; // 0x38
    Reg32 CFG_L, CFG_H;         // 0x40 configuration
    Reg32 SGR_L, SGR_H;         // 0x48
    Reg32 DSR_L, DSR_H;         // 0x50
} DMA_Stream_TypeDef;

typedef struct {
    DMA_Stream_TypeDef STREAM[DMA_STREAM_QTY]; // 0x000..0x2BC
    // Raw status, one bit per stream; set only while CTL_L INT_EN is on.
    Reg32 RawTfr_L, RawTfr_H;         // 0x2C0 transfer complete
    Reg32 RawBlock_L, RawBlock_H;     // 0x2C8 block complete
    Reg32 RawSrcTran_L, RawSrcTran_H; // 0x2D0 source transaction complete
    Reg32 RawDstTran_L, RawDstTran_H; // 0x2D8 destination transaction complete
    Reg32 RawErr_L, RawErr_H;         // 0x2E0 error
    // Status = raw AND mask.
    Reg32 StatusTfr_L, StatusTfr_H;         // 0x2E8
    Reg32 StatusBlock_L, StatusBlock_H;     // 0x2F0
    Reg32 StatusSrcTran_L, StatusSrcTran_H; // 0x2F8
    Reg32 StatusDstTran_L, StatusDstTran_H; // 0x300
    Reg32 StatusErr_L, StatusErr_H;         // 0x308
    // Masks: bits 0-7 the value, bits 8-15 write enables; 1 lets the interrupt through.
    Reg32 MaskTfr_L, MaskTfr_H;         // 0x310
    Reg32 MaskBlock_L, MaskBlock_H;     // 0x318
    Reg32 MaskSrcTran_L, MaskSrcTran_H; // 0x320
    Reg32 MaskDstTran_L, MaskDstTran_H; // 0x328
    Reg32 MaskErr_L, MaskErr_H;         // 0x330
    // Clear: writing 1 clears the raw bit.
    Reg32 ClearTfr_L, ClearTfr_H;         // 0x338
    Reg32 ClearBlock_L, ClearBlock_H;     // 0x340
    Reg32 ClearSrcTran_L, ClearSrcTran_H; // 0x348
    Reg32 ClearDstTran_L, ClearDstTran_H; // 0x350
    Reg32 ClearErr_L, ClearErr_H;         // 0x358
    Reg32 StatusInt_L, StatusInt_H;       // 0x360 combined: which kinds have a status bit
    Reg32 ReqSrcReg_L, ReqSrcReg_H;       // 0x368 software requests (not used here)
    Reg32 ReqDstReg_L, ReqDstReg_H;       // 0x370
    Reg32 SglReqSrcReg_L, SglReqSrcReg_H; // 0x378
    Reg32 SglReqDstReg_L, SglReqDstReg_H; // 0x380
    Reg32 LstSrcReg_L, LstSrcReg_H;       // 0x388
    Reg32 LstDstReg_L, LstDstReg_H;       // 0x390
    Reg32 DmaCfgReg_L, DmaCfgReg_H;       // 0x398 bit 0 enables the controller
    Reg32 ChEnReg_L, ChEnReg_H;           // 0x3A0 bits 0-7 enable, bits 8-15 write enables
    Reg32 DmaIdReg_L, DmaIdReg_H;         // 0x3A8
    Reg32 DmaTestReg_L, DmaTestReg_H;     // 0x3B0
} DMA_TypeDef;

#define DMA (reinterpret_cast<DMA_TypeDef *>(DMA_BASE))
#define DMA_STREAM_BASE(n) (DMA_BASE + (n)*DMA_STREAM_STRIDE)

#define DMA_REG_RAW_TFR 0x2C0u
#define DMA_REG_STATUS_TFR 0x2E8u
#define DMA_REG_MASK_TFR 0x310u
#define DMA_REG_CLEAR_TFR 0x338u
#define DMA_REG_STATUS_INT 0x360u
#define DMA_REG_CFG 0x398u
#define DMA_REG_CH_EN 0x3A0u
#define DMA_REG_ID 0x3A8u
#define DMA_KIND_QTY 5u // transfer, block, source transaction, destination transaction, error
#define DMA_KIND_STRIDE 8u

// StatusInt_L bits.
#define DMA_INT_TFR (1u << 0)
#define DMA_INT_BLOCK (1u << 1)
#define DMA_INT_SRCT (1u << 2)
#define DMA_INT_DSTT (1u << 3)
#define DMA_INT_ERR (1u << 4)

#define DMA_CFG_EN (1u << 0)
#define DMA_CH_WE_Pos 8u // write-enable half of ChEnReg_L and the mask registers

// CTL_L.
#define DMA_CTL_INT_EN (1u << 0)
#define DMA_CTL_DST_TR_WIDTH_Pos 1u // width code: 0 8-bit, 1 16-bit, 2 32-bit
#define DMA_CTL_SRC_TR_WIDTH_Pos 4u
#define DMA_CTL_TR_WIDTH_Msk 7u
#define DMA_CTL_DINC_Pos 7u // increment code: 0 increment, 1 decrement, 2 fixed
#define DMA_CTL_SINC_Pos 9u
#define DMA_CTL_INC_Msk 3u
#define DMA_CTL_DEST_MSIZE_Pos 11u // burst code: items = 1 (code 0) or 2^(code+1)
#define DMA_CTL_SRC_MSIZE_Pos 14u
#define DMA_CTL_MSIZE_Msk 7u
#define DMA_CTL_TT_FC_Pos 20u
#define DMA_CTL_TT_FC_Msk 7u
#define DMA_CTL_LLP_DST_EN (1u << 27)
#define DMA_CTL_LLP_SRC_EN (1u << 28)
// CTL_H.
#define DMA_CTL_BLOCK_TS_Msk 0xFFFu
#define DMA_CTL_DONE (1u << 12)

#define DMA_TT_M2M 0u
#define DMA_TT_M2P 1u
#define DMA_TT_P2M 2u
#define DMA_TT_P2P 3u
#define DMA_WIDTH_8 0u
#define DMA_WIDTH_16 1u
#define DMA_WIDTH_32 2u
#define DMA_INC_INCREMENT 0u
#define DMA_INC_DECREMENT 1u
#define DMA_INC_FIXED 2u

// CFG_L / CFG_H.
#define DMA_CFG_CH_PRIOR_Pos 5u
#define DMA_CFG_CH_SUSP (1u << 8)
#define DMA_CFG_FIFO_EMPTY (1u << 9)
#define DMA_CFG_HS_SEL_DST (1u << 10) // 1: software handshake (not modelled)
#define DMA_CFG_HS_SEL_SRC (1u << 11)
#define DMA_CFG_SRC_PER_Pos 7u // in CFG_H: hardware handshake interface of the source
#define DMA_CFG_DEST_PER_Pos 11u
#define DMA_CFG_PER_Msk 0xFu

// Request select (system controller): which peripheral handshake drives each
// hardware handshake interface. One register for interfaces 0-3, one for 4-7,
// a 6-bit field per interface at 8-bit spacing.
#define DMA_REQSEL_BASE 0x4001F100u
#define DMA_REQSEL_BLOCK_SIZE 0x08u // the USB PHY registers follow (zk8810_usb.h)
#define DMA_REQSEL_FIELD_Msk 0x3Fu
#define DMA_REQSEL_FIELD_SPACING 8u

typedef struct {
    Reg32 DMA_CHAN;  // 0x00 interfaces 0-3
    Reg32 DMA_CHAN1; // 0x04 interfaces 4-7
} DMA_REQSEL_TypeDef;
#define DMA_REQSEL (reinterpret_cast<DMA_REQSEL_TypeDef *>(DMA_REQSEL_BASE))

// Peripheral handshake numbers (transmit / receive).
#define DMA_HS_DCMI_RX 0u
#define DMA_HS_UART0_TX 2u
#define DMA_HS_UART0_RX 3u
#define DMA_HS_UART1_TX 4u
#define DMA_HS_UART1_RX 5u
#define DMA_HS_DAC_TX 6u
#define DMA_HS_SPI0_TX 10u
#define DMA_HS_SPI0_RX 11u
#define DMA_HS_SPI1_TX 12u
#define DMA_HS_SPI1_RX 13u
#define DMA_HS_SPI2_TX 14u
#define DMA_HS_SPI2_RX 15u
#define DMA_HS_UART2_TX 20u
#define DMA_HS_UART2_RX 21u
#define DMA_HS_UART3_TX 22u
#define DMA_HS_UART3_RX 23u
#define DMA_HS_HSPI_RX 32u
#define DMA_HS_HSPI_TX 33u
#define DMA_HS_QTY 64u
