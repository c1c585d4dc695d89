// The runtime's SPI: numbered buses over the chip's SPI ports, devices that
// pair a bus with a chip-select pin and their own speed and clock mode, and
// software SPI on four GPIOs. These types are the SPI configuration of every
// driver in the firmware (displays, flash, SD card, radios, ...).
#pragma once

#include <stddef.h>
#include <stdint.h>

#if __has_include("lua.hpp")
#include "lua.hpp"
#else
typedef struct lua_State lua_State;
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define VEXO_SPI_BUS_COUNT 6
#define VEXO_SPI_NO_CS 255

#define VEXO_SPI_META_DEVICE "SPI*"
#define VEXO_SPI_META_SOFT "ESPI*"

typedef struct vexo_spi_conf {
    int id;       // script bus number
    int CPHA;     // 0/1
    int CPOL;     // 0/1
    int dataw;    // bits per frame
    int bit_dict; // 1 MSB first, 0 LSB first
    int master;   // 1 master, 0 slave
    int mode;     // 1 full duplex, 0 half duplex
    int bandrate; // Hz
    int cs;       // chip-select GPIO, VEXO_SPI_NO_CS for none
} vexo_spi_t;

typedef struct vexo_spi_device {
    uint8_t bus_id;
    vexo_spi_t spi_config; // its cs is the device's chip select
    void *user_data;
} vexo_spi_device_t;

// Software SPI: always 8 bits, MSB first, master; CPOL and mode matter.
typedef struct vexo_espi {
    uint8_t cs; // VEXO_SPI_NO_CS for none
    uint8_t mosi;
    uint8_t miso;
    int clk;
    uint8_t CPHA;
    uint8_t CPOL;
    uint8_t dataw;
    uint8_t bit_dict;
    uint8_t master;
    uint8_t mode;
} vexo_espi_t;

// Completion of a non-blocking transfer: CB((void *)port, pParam), in
// interrupt context.
typedef int32_t (*vexo_spi_cb_t)(void *pData, void *pParam);

// 0, or -1 for a bus that does not exist.
int vexo_spi_setup(vexo_spi_t *spi);
int vexo_spi_bus_setup(vexo_spi_device_t *device);
int vexo_spi_close(int id);
// recv_len on success, 0 on failure. A full-duplex bus exchanges recv_len
// bytes; a half-duplex one sends send_len bytes, then receives recv_len.
int vexo_spi_transfer(int id, const char *send_buf, size_t send_length, char *recv_buf, size_t recv_length);
// len on success, 0 on failure; recv sends the buffer's current bytes.
int vexo_spi_send(int id, const char *send_buf, size_t length);
int vexo_spi_recv(int id, char *recv_buf, size_t length);
int vexo_spi_change_speed(int id, uint32_t speed);
// -1 when the port is busy, else the driver's start result (0 started).
int vexo_spi_no_block_transfer(int id, uint8_t *tx_buff, uint8_t *rx_buff, size_t len, vexo_spi_cb_t CB,
                               void *pParam);
// The last setup of a bus (0), or -1 for a bus not set up. A bus set up for
// a device has no chip select of its own.
int vexo_spi_get_setup(int id, vexo_spi_t *conf);
// The chip port number of a bus, -1 for none.
int vexo_spi_get_hw_bus(int id);

int vexo_spi_device_config(vexo_spi_device_t *device);
int vexo_spi_device_setup(vexo_spi_device_t *device);
int vexo_spi_device_close(vexo_spi_device_t *device);
int vexo_spi_device_send(vexo_spi_device_t *device, const char *send_buf, size_t length);
int vexo_spi_device_recv(vexo_spi_device_t *device, char *recv_buf, size_t length);
int vexo_spi_device_transfer(vexo_spi_device_t *device, const char *send_buf, size_t send_length,
                             char *recv_buf, size_t recv_length);

int luaopen_spi(lua_State *L);

#ifdef __cplusplus
}
#endif
