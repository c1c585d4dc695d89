// The layout of our font ROM image, shared by the tool that renders it
// (tools/mkfont/mkgtrom) and the glyph layer that reads it over SPI.
//
// The image starts with a 256-byte header ("VXGTROM1", then the strike sizes).
// Then come the strikes in the order of gt_rom_sizes, each a table of the 128
// ASCII cells (codes 0x00-0x7F) followed by the 87 x 94 GB2312 cells (rows
// 0xA1-0xF7, columns 0xA1-0xFE). A cell is one marker byte equal to the
// strike's size (a read that did not reach the chip never has it), then size
// rows of ceil(size / 8) bytes, most significant bit first. Glyphs sit in
// their cell with the baseline at the same row for every character; an
// ASCII glyph starts at the cell's left edge. Cells with no character are
// blank.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define GT_ROM_MAGIC "VXGTROM1"
#define GT_ROM_HEADER_SIZE 256u
#define GT_ROM_ASCII_CELLS 128u
#define GT_ROM_GB_FIRST 0xA1u
#define GT_ROM_GB_ROWS 87u // 0xA1..0xF7
#define GT_ROM_GB_COLS 94u // 0xA1..0xFE
#define GT_ROM_MAX_SIZE 32u

static const uint8_t gt_rom_sizes[] = {12, 16, 24, 32};
#define GT_ROM_STRIKES (sizeof gt_rom_sizes / sizeof gt_rom_sizes[0])

static inline uint32_t gt_rom_cell_bytes(uint32_t size) {
    return 1u + (size + 7u) / 8u * size;
}

static inline uint32_t gt_rom_strike_base(size_t strike) {
    uint32_t a = GT_ROM_HEADER_SIZE;
    for (size_t i = 0; i < strike; i++)
        a += (GT_ROM_ASCII_CELLS + GT_ROM_GB_ROWS * GT_ROM_GB_COLS) * gt_rom_cell_bytes(gt_rom_sizes[i]);
    return a;
}

static inline uint32_t gt_rom_image_size(void) {
    return gt_rom_strike_base(GT_ROM_STRIKES);
}

// The cell index of an ASCII code (below 0x80) or a GB2312 code, or -1 for a
// code outside both tables.
static inline int32_t gt_rom_cell(uint32_t code, int gb) {
    if (!gb) return code < GT_ROM_ASCII_CELLS ? (int32_t)code : -1;
    uint32_t hi = code >> 8, lo = code & 0xFFu;
    if (hi < GT_ROM_GB_FIRST || hi >= GT_ROM_GB_FIRST + GT_ROM_GB_ROWS) return -1;
    if (lo < GT_ROM_GB_FIRST || lo >= GT_ROM_GB_FIRST + GT_ROM_GB_COLS) return -1;
    return (int32_t)(GT_ROM_ASCII_CELLS + (hi - GT_ROM_GB_FIRST) * GT_ROM_GB_COLS + (lo - GT_ROM_GB_FIRST));
}

static inline uint32_t gt_rom_cell_address(size_t strike, int32_t cell) {
    return gt_rom_strike_base(strike) + (uint32_t)cell * gt_rom_cell_bytes(gt_rom_sizes[strike]);
}
