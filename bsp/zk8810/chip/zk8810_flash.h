// On-chip flash: the cache controller in front of the memory-mapped NOR, the
// QSPI command record and the boot ROM's erase and program routines, whose
// addresses the firmware reads from the ROM's table (as on the chip).
// Fixed here for the virtual board: the cache block's addresses and offsets,
// CACHE_REF bit 0 as "invalidate all" (reads 1 until done), and the boot ROM
// table living in a small ROM window at 0x8000.
#pragma once

#include <stdint.h>

#include "sim_reg.h"

#define FLASH_PAGE_SIZE 0x100u
#define FLASH_BLOCK_SIZE 0x10000u

#define CACHE_BASE 0x40082800u
#define CACHE_BLOCK_SIZE 0x00000100u

typedef struct {
    Reg32 CACHE_I0;     // 0x00 IV words
    Reg32 CACHE_I1;     // 0x04
    Reg32 CACHE_I2;     // 0x08
    Reg32 CACHE_I3;     // 0x0C
    Reg32 CACHE_K0;     // 0x10 key words
    Reg32 CACHE_K1;     // 0x14
    Reg32 CACHE_K2;     // 0x18
    Reg32 CACHE_K3;     // 0x1C
    Reg32 CACHE_CS;     // 0x20
    Reg32 CACHE_REF;    // 0x24
    Reg32 RESERVED0[6]; // 0x28..0x3C
    Reg32 CACHE_CONFIG; // 0x40
    Reg32 RESERVED1[7]; // 0x44..0x5C
    Reg32 CACHE_SADDR;  // 0x60 encrypted region start
    Reg32 CACHE_EADDR;  // 0x64 encrypted region end
} CACHE_TypeDef;

#define CACHE_CS_BUSY (1u << 29)
#define CACHE_REF_INVALIDATE_ALL (1u << 0)
#define CACHE_CONFIG_ENCRYPT 0x55u

#define CACHE (reinterpret_cast<CACHE_TypeDef *>(CACHE_BASE))

// QSPI command record handed to the boot ROM routines.
typedef enum {
    QSPI_BUSMODE_111 = 0,
    QSPI_BUSMODE_114 = 1,
    QSPI_BUSMODE_144 = 2,
    QSPI_BUSMODE_444 = 3,
} QSPI_BusModeTypeDef;

typedef enum {
    QSPI_CMDFORMAT_CMD8 = 0,
    QSPI_CMDFORMAT_CMD8_RREG8 = 1,
    QSPI_CMDFORMAT_CMD8_RREG16 = 2,
    QSPI_CMDFORMAT_CMD8_RREG24 = 3,
    QSPI_CMDFORMAT_CMD8_DMY24_WREG8 = 4,
    QSPI_CMDFORMAT_CMD8_ADDR24_RREG8 = 5,
    QSPI_CMDFORMAT_CMD8_ADDR24_RREG16 = 6,
    QSPI_CMDFORMAT_CMD8_WREG8 = 7,
    QSPI_CMDFORMAT_CMD8_WREG16 = 8,
    QSPI_CMDFORMAT_CMD8_ADDR24 = 9,
    QSPI_CMDFORMAT_CMD8_ADDR24_RDAT = 10,
    QSPI_CMDFORMAT_CMD8_ADDR24_DMY_RDAT = 11,
    QSPI_CMDFORMAT_CMD8_ADDR24_M8_DMY_RDAT = 12,
    QSPI_CMDFORMAT_CMD8_ADDR24_PDAT = 13,
} QSPI_CmdFormatTypeDef;

typedef struct {
    uint8_t Instruction;
    QSPI_BusModeTypeDef BusMode;
    QSPI_CmdFormatTypeDef CmdFormat;
} QSPI_CommandTypeDef;

#define QSPI_INSTR_SECTOR_ERASE 0x20u // 4 KiB
#define QSPI_INSTR_BLOCK_ERASE 0xD8u  // 64 KiB
#define QSPI_INSTR_QUAD_PROGRAM 0x32u // up to one 256-byte page

// Boot ROM: words at these addresses hold the routines' addresses.
#define BOOTROM_BASE 0x00008000u
#define BOOTROM_SIZE 0x00000100u
#define BOOTROM_FLASH_ERASE_ADDR 0x0000801Cu
#define BOOTROM_FLASH_PROGRAM_ADDR 0x00008024u

typedef struct {
    Reg32 RESERVED0[7];
    Reg32 FLASH_ERASE;   // 0x1C
    Reg32 RESERVED1;     // 0x20
    Reg32 FLASH_PROGRAM; // 0x24
} BOOTROM_TypeDef;
#define BOOTROM (reinterpret_cast<BOOTROM_TypeDef *>(BOOTROM_BASE))

// The routines (C calling convention). Return 0 on success; the virtual
// board's stand-ins return a negative value when the flash refused the command.
// `dma_channel` is the register block of the DMA stream that moves the data.
typedef int32_t (*ROM_QSPI_EraseFun)(QSPI_CommandTypeDef *cmd, uint32_t addr);
typedef int32_t (*ROM_QSPI_ProgramFun)(QSPI_CommandTypeDef *cmd, void *dma_channel, uint32_t addr,
                                       uint32_t len, uint8_t *data);

// The DMA stream whose register block the program routine is given. The
// virtual board's routine reads the data over the bus itself and only checks
// that a block was passed.
#define FLASH_PROGRAM_DMA_STREAM 1u
#ifndef FLASH_PROGRAM_DMA_CHANNEL
#define FLASH_PROGRAM_DMA_CHANNEL (reinterpret_cast<void *>(static_cast<uintptr_t>(0x40000800u + 0x58u)))
#endif
