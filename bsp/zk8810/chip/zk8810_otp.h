// One-time-programmable memory: 8 KiB of words readable at OTP_BASE + address,
// with its control block behind it. Programming clears bits only (erased OTP
// reads 0xFF). Fixed here for the virtual board: the addresses and offsets,
// the write-enable pair 0xABCD00A5 then 0x1234005A written to PROT, CS bit 4
// as the start bit, CFG 0 as normal read mode and CFG 1 as program mode, and
// a word program taking 20 us. The OTP clock is gated by CG_CTRL2 bit 3.
#pragma once

#include <stdint.h>

#include "sim_reg.h"

#define OTP_BASE 0x40080000u
#define OTP_SIZE 0x00002000u // 8 KiB
#define OTP_CTRL_BASE (OTP_BASE + OTP_SIZE)
#define OTP_BLOCK_SIZE 0x00002100u

typedef struct {
    Reg32 CFG;   // 0x00 mode
    Reg32 CS;    // 0x04
    Reg32 PROT;  // 0x08 write-enable sequence
    Reg32 ADDR;  // 0x0C word address within the OTP
    Reg32 PDATA; // 0x10 word to program
    Reg32 RO;    // 0x14 read-only mask, one bit per 256-byte region
    Reg32 ROL;   // 0x18 read-only-lock mask (once set, RO bits stay)
} OTP_TypeDef;

#define OTP_CFG_READ 0u
#define OTP_CFG_PROGRAM 1u
#define OTP_CS_BUSY (1u << 0)
#define OTP_CS_ERR_PROT (1u << 1)  // write-enable sequence missing
#define OTP_CS_ERR_RO (1u << 2)    // region is read-only
#define OTP_CS_ERR_WRITE (1u << 3) // would set a programmed bit or bad address
#define OTP_CS_ERR_Msk (7u << 1)
#define OTP_CS_START (1u << 4)
#define OTP_CS_READY (1u << 31)
#define OTP_PROT_KEY1 0xABCD00A5u
#define OTP_PROT_KEY2 0x1234005Au
#define OTP_RO_REGION 256u // bytes per RO bit
#define OTP_SN_ADDR 0x804u
#define OTP_SN_LEN 16u
#define OTP_PROGRAM_TIME_US 20u

#define SYSCTRL_CG_CTRL2_OTP (1u << 3)

#define OTP (reinterpret_cast<OTP_TypeDef *>(OTP_CTRL_BASE))

// The OTP contents as the firmware reads them (byte accesses through the bus).
typedef struct {
    Reg8 DATA[OTP_SIZE];
} OTP_MEM_TypeDef;
#define OTP_MEM (reinterpret_cast<OTP_MEM_TypeDef *>(OTP_BASE))
