// One generic sequence for the SSD168x-class panels: hardware reset,
// software reset, gate count, data entry X then Y increasing, the RAM window
// of the whole panel, black RAM 24h (1 white), red RAM 26h (1 red), update
// sequence and activation, deep sleep. Sized by the selected table row.
#include "epd_kit.h"

namespace {

uint16_t g_w = 200, g_h = 200;
uint8_t g_colors = 1;
uint8_t g_update = 0xF7; // full refresh; 0xFF: partial (display mode 2)

void Command(uint8_t c) {
    DEV_Digital_Write(EPD_DC_PIN, 0);
    DEV_Digital_Write(EPD_CS_PIN, 0);
    DEV_SPI_WriteByte(c);
    DEV_Digital_Write(EPD_CS_PIN, 1);
}

void Data(uint8_t d) {
    DEV_Digital_Write(EPD_DC_PIN, 1);
    DEV_Digital_Write(EPD_CS_PIN, 0);
    DEV_SPI_WriteByte(d);
    DEV_Digital_Write(EPD_CS_PIN, 1);
}

void WaitIdle() {
    EPD_Busy_WaitUntil(0, 0);
}

uint32_t RowBytes() {
    return (g_w + 7u) / 8u;
}

// One RAM's whole picture, row by row, in pieces of one row.
template <typename F> void WriteRam(uint8_t cmd, F byte_at) {
    Command(0x4E);
    Data(0x00);
    Command(0x4F);
    Data(0x00);
    Data(0x00);
    Command(cmd);
    DEV_Digital_Write(EPD_DC_PIN, 1);
    DEV_Digital_Write(EPD_CS_PIN, 0);
    uint8_t row[256];
    const uint32_t rb = RowBytes();
    for (uint32_t y = 0; y < g_h; y++) {
        for (uint32_t x = 0; x < rb; x += sizeof row) {
            uint32_t n = rb - x < sizeof row ? rb - x : sizeof row;
            for (uint32_t i = 0; i < n; i++)
                row[i] = byte_at(y * rb + x + i);
            DEV_SPI_Write_nByte(row, n);
        }
    }
    DEV_Digital_Write(EPD_CS_PIN, 1);
}

void TurnOn() {
    Command(0x22);
    Data(g_update);
    Command(0x20);
    WaitIdle();
}

} // namespace

extern "C" {

void EPD_Generic_Size(uint16_t w, uint16_t h, uint8_t colors) {
    g_w = w;
    g_h = h;
    g_colors = colors;
}

void EPD_Generic_Init(uint8_t mode) {
    DEV_Digital_Write(EPD_RST_PIN, 1);
    DEV_Delay_ms(20);
    DEV_Digital_Write(EPD_RST_PIN, 0);
    DEV_Delay_ms(2);
    DEV_Digital_Write(EPD_RST_PIN, 1);
    DEV_Delay_ms(20);
    WaitIdle();
    Command(0x12); // software reset
    WaitIdle();
    Command(0x01); // gates
    Data(static_cast<uint8_t>((g_h - 1) & 0xFF));
    Data(static_cast<uint8_t>((g_h - 1) >> 8));
    Data(0x00);
    Command(0x11); // data entry: X then Y, both increasing
    Data(0x03);
    Command(0x44); // X window in bytes
    Data(0x00);
    Data(static_cast<uint8_t>(RowBytes() - 1));
    Command(0x45); // Y window
    Data(0x00);
    Data(0x00);
    Data(static_cast<uint8_t>((g_h - 1) & 0xFF));
    Data(static_cast<uint8_t>((g_h - 1) >> 8));
    Command(0x3C); // border waveform
    Data(0x05);
    Command(0x18); // internal temperature sensor
    Data(0x80);
    WaitIdle();
    g_update = mode ? 0xF7 : 0xFF;
}

void EPD_Generic_Clear(void) {
    WriteRam(0x24, [](uint32_t) -> uint8_t { return 0xFF; });
    if (g_colors > 1) WriteRam(0x26, [](uint32_t) -> uint8_t { return 0x00; });
    TurnOn();
}

// Canvas bits are 1 for white on both canvases; the red RAM wants 1 for red.
void EPD_Generic_Display(const uint8_t *image1, const uint8_t *image2) {
    WriteRam(0x24, [image1](uint32_t i) { return image1[i]; });
    if (g_colors > 1) WriteRam(0x26, [image2](uint32_t i) { return static_cast<uint8_t>(~image2[i]); });
    TurnOn();
}

void EPD_Generic_Sleep(void) {
    Command(0x10);
    Data(0x01);
    DEV_Delay_ms(100);
}

} // extern "C"
