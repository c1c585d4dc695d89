// Chip port of the serial ports: UARTs 1-3 over the UART driver, with an
// optional RS-485 direction pin, and the USB virtual UART (ids 4 and 32 up)
// over the USB composite application.
#include <stdint.h>

#include "core_gpio.h"
#include "core_timer.h"
#include "core_uart.h"
#include "core_usb_app.h"
#include "vexo_msgbus.h"
#include "vexo_uart.h"

#define VEXO_LOG_TAG "vexo.uart"
#include "vexo_log.h"

namespace {

constexpr int kFirstUart = UART_ID1, kLastUart = UART_ID3;
constexpr int kVirtualPortId = 4;
constexpr uint32_t kNoDirectionPin = HAL_GPIO_NONE;
constexpr uint32_t kWaitTimeMask = 0x3FFFFFFF;

struct Rs485Param {
    uint32_t wait_time : 30; // us
    uint32_t rx_level : 1;
    uint32_t is_485used : 1;
};

struct serials_info {
    Timer_t *rs485_timer; // created at the first setup, kept across close
    Rs485Param rs485_param;
    volatile uint8_t rx_mark; // a receive notification waits to be taken
    uint8_t rs485_pin;
    uint8_t is_open; // set up and not closed since: the driver has its handler
};

// UARTs 0-3 and the virtual UART.
serials_info serials[5];

// Pin and function of TX and RX.
struct PinRoute {
    uint8_t tx, rx, function;
};
constexpr PinRoute kRoutes[UART_MAX] = {{0, 0, 0}, {32, 33, 3}, {60, 61, 0}, {72, 73, 2}};

bool prvIsUart(int id) {
    return id >= kFirstUart && id <= kLastUart;
}

bool prvIsVirtual(int id) {
    return id == kVirtualPortId || id >= VEXO_UART_VUART_0;
}

bool prvPost(int id, int count) {
    rtos_msg_t msg{l_uart_handler, nullptr, id, count};
    return vexo_msgbus_put(&msg, 0) == 0;
}

void prvToReceive(serials_info &s) {
    if (s.rs485_param.is_485used) GPIO_Output(s.rs485_pin, s.rs485_param.rx_level);
}

// The RS-485 hold after a transmission is over: report it, then listen.
int32_t prvRs485TimerCb(void *, void *param) {
    int id = static_cast<int>(reinterpret_cast<uintptr_t>(param));
    prvPost(id, 0);
    prvToReceive(serials[id]);
    return 0;
}

void prvRxNotify(int id) {
    serials_info &s = serials[id];
    if (s.rx_mark) return;
    uint32_t waiting = Uart_RxBufferRead(static_cast<uint8_t>(id), nullptr, 0);
    // A count of 0 would read as a finished transmission.
    if (waiting == 0) return;
    // A notification the full queue dropped must not block the next one.
    s.rx_mark = prvPost(id, static_cast<int>(waiting)) ? 1 : 0;
}

// Events of UARTs 1-3, in the UART interrupt.
int32_t prvUartEvent(void *pData, void *pParam) {
    int id = static_cast<int>(reinterpret_cast<uintptr_t>(pData));
    auto event = static_cast<int32_t>(reinterpret_cast<intptr_t>(pParam));
    if (!prvIsUart(id)) return 0;
    serials_info &s = serials[id];
    switch (event) {
    case UART_CB_TX_ALL_DONE:
        if (s.rs485_param.is_485used && s.rs485_param.wait_time) {
            Timer_StartUS(s.rs485_timer, s.rs485_param.wait_time, 0);
            break;
        }
        prvPost(id, 0);
        if (s.rs485_param.is_485used && Uart_IsTSREmpty(static_cast<uint8_t>(id))) prvToReceive(s);
        break;
    case UART_CB_RX_TIMEOUT:
    case UART_CB_RX_BUFFER_FULL:
        prvRxNotify(id);
        break;
    case UART_CB_ERROR:
        VLOGD("%x", static_cast<unsigned>(Uart_GetLastError(static_cast<uint8_t>(id))));
        break;
    default:
        break;
    }
    return 0;
}

void prvVirtualRxNotify() {
    serials_info &s = serials[kVirtualPortId];
    if (s.rx_mark) return;
    uint32_t waiting = Core_VUartRxBufferRead(0, nullptr, 0);
    if (waiting == 0) return;
    s.rx_mark = prvPost(VEXO_UART_VUART_0, static_cast<int>(waiting)) ? 1 : 0;
}

void prvPostConnection(int connected) {
    rtos_msg_t msg{l_uart_usb_inc_handler, nullptr, VEXO_UART_VUART_0, connected};
    vexo_msgbus_put(&msg, 0);
}

// Events of the USB virtual UART, in the USB interrupt. Data that ends in a
// full packet is only reported by the receive time-out, so both report.
int32_t prvVirtualEvent(void *, void *pParam) {
    auto event = static_cast<int32_t>(reinterpret_cast<intptr_t>(pParam));
    switch (event) {
    case UART_CB_TX_ALL_DONE:
        prvPost(VEXO_UART_VUART_0, 0);
        break;
    case UART_CB_RX_NEW:
    case UART_CB_RX_TIMEOUT:
        prvVirtualRxNotify();
        break;
    case UART_CB_ERROR:
        Core_VUartBufferTxStop(0);
        prvPostConnection(0);
        break;
    case UART_CB_CONNECTED:
        prvPostConnection(1);
        break;
    default:
        break;
    }
    return 0;
}

uint8_t prvParity(uint8_t parity) {
    switch (parity) {
    case VEXO_UART_PARITY_ODD:
        return UART_PARITY_ODD;
    case VEXO_UART_PARITY_EVEN:
        return UART_PARITY_EVEN;
    default:
        return UART_PARITY_NONE;
    }
}

} // namespace

extern "C" {

int vexo_uart_exist(int id) {
    return (id >= kFirstUart && id <= kVirtualPortId) || id >= VEXO_UART_VUART_0;
}

int vexo_uart_setup(vexo_uart_t *uart) {
    int id = uart->id;
    if (prvIsVirtual(id)) {
        serials_info &v = serials[kVirtualPortId];
        v.rx_mark = 0;
        Core_VUartInit(0, static_cast<uint32_t>(uart->baud_rate), 1, uart->data_bits, uart->parity,
                       uart->stop_bits == 1 ? 1 : 2, nullptr);
        v.is_open = 1;
        return 0;
    }
    // UART0 is the debug channel; the driver takes 5 to 8 data bits.
    if (!prvIsUart(id) || uart->data_bits < 5 || uart->data_bits > 8) return -1;
    const PinRoute &r = kRoutes[id];
    GPIO_Iomux(r.tx, r.function);
    GPIO_Iomux(r.rx, r.function);
    serials_info &s = serials[id];
    s.rx_mark = 0;
    auto uid = static_cast<uint8_t>(id);
    Uart_BaseInit(uid, static_cast<uint32_t>(uart->baud_rate), 1, uart->data_bits, prvParity(uart->parity),
                  uart->stop_bits == 1 ? UART_STOP_BIT1 : UART_STOP_BIT2, nullptr);
    Uart_SetRxBufferSize(uid, static_cast<uint32_t>(uart->bufsz));
    bool used = uart->pin485 < kNoDirectionPin;
    s.rs485_pin = static_cast<uint8_t>(used ? uart->pin485 : kNoDirectionPin);
    s.rs485_param.wait_time = uart->delay & kWaitTimeMask;
    s.rs485_param.rx_level = uart->rx_level ? 1 : 0;
    s.rs485_param.is_485used = used ? 1 : 0;
    if (!s.rs485_timer)
        s.rs485_timer = Timer_Create(prvRs485TimerCb, reinterpret_cast<void *>(uintptr_t(id)), nullptr);
    else
        Timer_Stop(s.rs485_timer);
    // Without the timer the pin goes back at the end of the transmission.
    if (!s.rs485_timer) s.rs485_param.wait_time = 0;
    if (used) GPIO_Config(s.rs485_pin, 0, s.rs485_param.rx_level);
    Uart_EnableRxIrq(uid);
    s.is_open = 1;
    return 0;
}

int vexo_uart_write(int id, const void *data, size_t length) {
    if (prvIsVirtual(id)) {
        // Until the host has opened the port nothing can go out.
        if (!serials[kVirtualPortId].is_open || !Core_VUartIsOpen(0)) return -1;
        if (length == 0) return 0;
        return Core_VUartBufferTx(0, static_cast<const uint8_t *>(data), static_cast<uint32_t>(length)) < 0
                   ? -1
                   : static_cast<int>(length);
    }
    if (!prvIsUart(id)) return 0;
    serials_info &s = serials[id];
    // A UART never set up has no interrupt handler for the transmission to
    // end in; a zero-length write has nothing to send.
    if (!s.is_open) {
        VLOGW("uart %d is not set up", id);
        return -1;
    }
    if (length == 0) return 0;
    if (s.rs485_param.is_485used) GPIO_Output(s.rs485_pin, !s.rs485_param.rx_level);
    int32_t r = Uart_BufferTx(static_cast<uint8_t>(id), static_cast<const uint8_t *>(data),
                              static_cast<uint32_t>(length));
    return r < 0 ? 0 : static_cast<int>(length);
}

int vexo_uart_read(int id, void *buffer, size_t length) {
    if (prvIsVirtual(id)) {
        serials[kVirtualPortId].rx_mark = 0;
        if (!buffer || !length) return static_cast<int>(Core_VUartRxBufferRead(0, nullptr, 0));
        return static_cast<int>(
            Core_VUartRxBufferRead(0, static_cast<uint8_t *>(buffer), static_cast<uint32_t>(length)));
    }
    if (!prvIsUart(id)) return 0;
    serials[id].rx_mark = 0;
    if (!buffer || !length) return static_cast<int>(Uart_RxBufferRead(static_cast<uint8_t>(id), nullptr, 0));
    return static_cast<int>(Uart_RxBufferRead(static_cast<uint8_t>(id), static_cast<uint8_t *>(buffer),
                                              static_cast<uint32_t>(length)));
}

void vexo_uart_clear_rx_cache(int id) {
    if (prvIsVirtual(id)) {
        serials[kVirtualPortId].rx_mark = 0;
        Core_VUartRxBufferClear(0);
        return;
    }
    if (!prvIsUart(id)) return;
    serials[id].rx_mark = 0;
    Uart_RxBufferClear(static_cast<uint8_t>(id));
}

int vexo_uart_close(int id) {
    if (prvIsVirtual(id)) {
        serials[kVirtualPortId].is_open = 0;
        Core_VUartDeInit(0);
        return 0;
    }
    if (!prvIsUart(id)) return 0;
    serials_info &s = serials[id];
    s.is_open = 0;
    s.rs485_param.is_485used = 0;
    // A hold still running would report a transmission of the closed port.
    if (s.rs485_timer) Timer_Stop(s.rs485_timer);
    Uart_DeInit(static_cast<uint8_t>(id));
    return 0;
}

int vexo_setup_cb(int uartid, int, int) {
    if (!vexo_uart_exist(uartid)) return -1;
    if (prvIsUart(uartid)) Uart_SetCb(static_cast<uint8_t>(uartid), prvUartEvent);
    if (prvIsVirtual(uartid)) Core_VUartSetCb(0, prvVirtualEvent);
    return 0;
}

int vexo_uart_wait_485_tx_done(int uartid) {
    if (!prvIsUart(uartid)) return 0;
    serials_info &s = serials[uartid];
    if (!s.rs485_param.is_485used) return 0;
    int polls = 0;
    do {
        polls++;
    } while (!Uart_IsTSREmpty(static_cast<uint8_t>(uartid)));
    prvToReceive(s);
    return polls - 1;
}

} // extern "C"
