// The runtime's serial ports: UARTs 1-3 of the chip and the USB virtual UART
// (4, and every id from 32 up). The chip port maps ids to drivers and drives
// an RS-485 direction pin; the uart library delivers what the ports report as
// messages to the script task.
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

#define VEXO_UART_VUART_0 32
#define VEXO_UART_NO_PIN (-1)

// Stop-bit codes besides 1 and 2.
#define VEXO_UART_STOP_BIT0_5 240
#define VEXO_UART_STOP_BIT1_5 241

#define VEXO_UART_PARITY_NONE 0
#define VEXO_UART_PARITY_ODD 1
#define VEXO_UART_PARITY_EVEN 2

typedef struct vexo_uart {
    int id;
    int baud_rate;
    uint8_t data_bits;
    uint8_t stop_bits; // 1, 2, VEXO_UART_STOP_BIT0_5 or VEXO_UART_STOP_BIT1_5
    uint8_t bit_order; // carried, not used
    uint8_t parity;    // VEXO_UART_PARITY_*
    size_t bufsz;      // cached bytes above which the receiver reports at once
    uint32_t pin485;   // direction pin, 0xFFFFFFFF (-1) for none
    uint32_t delay;    // us between the end of a transmission and the receive level
    uint8_t rx_level;  // the direction pin's level while receiving
} vexo_uart_t;

// A C user of a port's received bytes: (entry index, bytes waiting), in the
// script task.
typedef void (*vexo_uart_recv_callback_t)(int uart_id, uint32_t data_len);

// True for 1-4 and for 32 and above.
int vexo_uart_exist(int id);
// 0, or -1 for an id the port cannot open.
int vexo_uart_setup(vexo_uart_t *uart);
// Bytes queued: length, or 0 for an id that does not exist, a port that could
// not take them or a zero-length write (which does nothing); -1 for a UART
// that is not set up (never, or closed since).
int vexo_uart_write(int id, const void *data, size_t length);
// Bytes read; with a null buffer or zero length, the bytes waiting. Either
// way the next receive notification is armed again.
int vexo_uart_read(int id, void *buffer, size_t length);
void vexo_uart_clear_rx_cache(int id);
int vexo_uart_close(int id);
// Makes the port report its events to the library; 0, or -1 for an id that
// does not exist.
int vexo_setup_cb(int uartid, int received, int sent);
// Waits until an RS-485 transmission has left the line, then turns the
// direction pin to receive: the polls it took less one, 0 without RS-485.
int vexo_uart_wait_485_tx_done(int uartid);
// Installs a C receive callback for an existing id (and the port's events).
void vexo_uart_set_app_recv(int id, vexo_uart_recv_callback_t cb);

// The library's message handler: arg1 = uart id, arg2 = bytes waiting, or 0
// for a finished transmission.
int l_uart_handler(lua_State *L, void *ptr);
// The USB virtual UART's connection changes: publishes "USB_UART_INC" with
// (32, arg2), arg2 1 when the host opened the port and 0 when it closed.
int l_uart_usb_inc_handler(lua_State *L, void *ptr);

// The software UART: two GPIO pins and two hardware timers (0-5, not the
// same). Its id (the first of 1-8 that is no port id), or -1 for timers
// outside 0-5, one timer for both directions, or one already made.
int vexo_uart_soft_create(int tx_pin, int tx_timer, int rx_pin, int rx_timer, int tx_adjust, int rx_adjust);
// The id while it is made and not closed, else -1.
int vexo_uart_soft_id(void);
// 0, or -1: not made, baud 0 (or a bit shorter than a timer tick), data
// bits outside 1-8, no memory for the receive buffer (then it is unmade).
int vexo_uart_soft_setup(const vexo_uart_t *cfg);
// 0 with the bytes queued, -1 when not set up or out of memory.
int vexo_uart_soft_write(const void *data, size_t len);
// As vexo_uart_read, on the receive buffer.
int vexo_uart_soft_read(void *buffer, size_t length);
void vexo_uart_soft_clear(void);
void vexo_uart_soft_close(void);
// For the message handlers, in the script task. tx_done frees the node sent
// and starts the next: 1 when the queue is now empty. rx_done: the bytes
// waiting, or -1 when there is nothing to report.
int vexo_uart_soft_tx_done(void);
int vexo_uart_soft_rx_done(int end);
// Messages of the software UART: a node sent (arg1 = id); bytes flushed into
// the receive buffer (arg1 = count, arg2 = 1 when the burst ended).
int l_uart_soft_tx_handler(lua_State *L, void *ptr);
int l_uart_soft_rx_handler(lua_State *L, void *ptr);

int luaopen_uart(lua_State *L);

#ifdef __cplusplus
}
#endif
