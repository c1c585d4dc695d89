// The camera interface: an 8-bit parallel port (pixel clock, horizontal and
// vertical sync, D0-D7 on GPIO 49-51, 56-59 and 64-67 with function 3) that
// packs the bytes of each captured line into 32-bit words, first byte in bits
// 0-7, in a FIFO of DCMI_FIFO_WORDS words that DMA empties through DR
// (handshake DMA_HS_DCMI_RX). A word that finds the FIFO full is lost and sets
// the overrun flag.
//
// Fixed here for the virtual board: the block's address; capture starts at
// the first vertical sync after ENABLE and CAPTURE are both set; RISR.VSYNC is
// set at the start of every frame's vertical blanking, before its first line;
// RISR.FRAME after the last line of a captured frame. The crop window counts
// bytes horizontally (pixel clocks) and lines vertically; its sizes are counts,
// not counts minus one. Frame-rate codes 2 and 3 both capture one frame in
// four. With a data width above 8 bits each byte becomes a half-word (the
// upper data lines are not wired). CR bits 21 and 29 and the polarity bits are
// kept and have no effect.
#pragma once

#include <stdint.h>

#include "sim_reg.h"

#define DCMI_BASE 0x40062000u
#define DCMI_BLOCK_SIZE 0x100u
#define DCMI_FIFO_WORDS 8u

typedef struct {
    Reg32 CR;   // 0x00 control
    Reg32 SR;   // 0x04 status (read-only)
    Reg32 RISR; // 0x08 raw interrupt status (read-only)
    Reg32 IER;  // 0x0C interrupt enable
    Reg32 MISR; // 0x10 masked interrupt status (read-only)
    Reg32 ICR;  // 0x14 write 1 to clear a RISR bit
    Reg32 RESERVED0[2];
    Reg32 CWSTRTR; // 0x20 crop start: horizontal (bytes) | vertical (lines) << 16
    Reg32 CWSIZER; // 0x24 crop size: horizontal (bytes) | vertical (lines) << 16
    Reg32 DR;      // 0x28 data: the next FIFO word (0 when empty)
} DCMI_TypeDef;

#define DCMI (reinterpret_cast<DCMI_TypeDef *>(DCMI_BASE))

// CR.
#define DCMI_CR_CAPTURE (1u << 0)
#define DCMI_CR_CROP (1u << 2)
#define DCMI_CR_PCKPOL (1u << 5)
#define DCMI_CR_HSPOL (1u << 6)
#define DCMI_CR_VSPOL (1u << 7)
#define DCMI_CR_FCRC_Pos 8u // frame rate: 0 every frame, 1 one in two, 2 one in four
#define DCMI_CR_FCRC_Msk (3u << DCMI_CR_FCRC_Pos)
#define DCMI_CR_EDM_Pos 10u // data width: (bits - 8) / 2
#define DCMI_CR_EDM_Msk (3u << DCMI_CR_EDM_Pos)
#define DCMI_CR_ENABLE (1u << 14)
#define DCMI_CR_BIT21 (1u << 21)
#define DCMI_CR_BIT29 (1u << 29)

// SR.
#define DCMI_SR_HSYNC (1u << 0) // horizontal blanking
#define DCMI_SR_VSYNC (1u << 1) // vertical blanking
#define DCMI_SR_FNE (1u << 2)   // the FIFO holds a word

// RISR, IER, MISR, ICR.
#define DCMI_IT_FRAME (1u << 0)
#define DCMI_IT_OVR (1u << 1)
#define DCMI_IT_ERR (1u << 2)
#define DCMI_IT_VSYNC (1u << 3)
#define DCMI_IT_LINE (1u << 4)
#define DCMI_IT_ALL 0x1Fu

// CWSTRTR, CWSIZER.
#define DCMI_CW_H_Msk 0x3FFFu
#define DCMI_CW_V_Pos 16u
#define DCMI_CW_V_Msk 0x3FFFu

// The interface's pins, all with function 3.
#define DCMI_PIN_FUNCTION 3u
#define DCMI_PIN_QTY 11u
#define DCMI_PINS                                                                                            \
    { 49u, 50u, 51u, 56u, 57u, 58u, 59u, 64u, 65u, 66u, 67u }
