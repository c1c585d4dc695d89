// The software UART on the zk8810: two GPIO pins and two hardware timers
// (0-5), one clocking the transmitter's bits and one sampling the receiver's.
// Bit edges ride the timer's own wraps: a new period is written to LoadCount,
// which the timer takes at its next wrap, so interrupt latency never adds up
// over a frame. The receiver samples each bit in its middle.
#include <string.h>

#include <initializer_list>

#include "core_gpio.h"
#include "core_hwtimer.h"
#include "core_irq.h"
#include "core_os.h"
#include "core_pm.h"
#include "vexo_gpio.h"
#include "vexo_mem.h"
#include "vexo_msgbus.h"
#include "vexo_uart.h"
#include "zk8810.h"

#define VEXO_LOG_TAG "uart"
#include "vexo_log.h"

namespace {

constexpr uint32_t kTimerHz = 48000000;
constexpr uint8_t kTimers = 6;
constexpr uint8_t kNoPin = 255;
constexpr uint32_t kTimerIrqPriority = 3;
constexpr size_t kFifoSize = 128;
constexpr uint8_t kRxIdle = 239;                        // waiting for the next start bit
constexpr uint8_t kTxStart = 253;                       // the first start bit is next
constexpr uint8_t kTxStopWait = 254, kTxStopDone = 255; // the stop time's two segments
constexpr uint32_t kIdleStops = 20;
constexpr uint32_t kRecordSize = 204;
constexpr uint32_t kControlRun = TIM_CONTROL_ENABLE | TIM_CONTROL_USER_MODE;

struct vexo_uart_soft_tx_node_t {
    llist_head node;
    uint8_t *data;
    uint32_t len;
};

struct vexo_uart_soft_t {
    uint32_t tx_period, rx_period, stop_period;
    int tx_adjust_period, rx_adjust_period;
    Buffer_Struct rx_buffer, tx_buffer;
    llist_head tx_queue_head;
    uint16_t rx_bit, rx_buffer_size, tx_bit;
    uint8_t rx_fifo[kFifoSize];
    uint8_t rx_fifo_cnt, tx_shift_bits, rx_shift_bits, data_bits, total_bits, rx_parity_bit, parity,
        parity_odd;
    uint8_t tx_pin, rx_pin, tx_hwtimer_id, rx_hwtimer_id, pin485, rs485_rx_level, uart_id, is_inited;
    uint8_t is_tx_busy, is_rx_busy;
};
// 204 bytes with the board's 4-byte pointers.
static_assert(sizeof(void *) != 4 || sizeof(vexo_uart_soft_t) == kRecordSize);

vexo_uart_soft_t *prvSoft;

TIM_TypeDef &prvTimer(uint8_t id) {
    return TIMM0->TIM[id];
}
// Starts the timer now with a first segment of `first` ticks; later
// segments are `next` ticks each.
void prvTimerStart(uint8_t id, uint32_t first, uint32_t next) {
    TIM_TypeDef &t = prvTimer(id);
    t.ControlReg = 0;
    t.LoadCount = first - 1;
    t.ControlReg = kControlRun;
    t.LoadCount = next - 1;
}
// The segment after the current one lasts `ticks`.
void prvTimerNext(uint8_t id, uint32_t ticks) {
    prvTimer(id).LoadCount = ticks - 1;
}
void prvTimerStop(uint8_t id) {
    prvTimer(id).ControlReg = 0;
    (void)static_cast<uint32_t>(prvTimer(id).EOI); // the read acknowledges
}

void prvPost(vexo_msg_handler handler, int arg1, int arg2) {
    rtos_msg_t msg{handler, nullptr, arg1, arg2};
    vexo_msgbus_put(&msg, 0);
}

void prvAllowSleep() {
    if (!prvSoft->is_tx_busy && !prvSoft->is_rx_busy) PM_SetDriverRunFlag(PM_DRV_SOFT_UART, 0);
}

// The frame of one byte from bit 0 on: data, parity, then ones.
uint16_t prvTxFrame(uint8_t byte) {
    vexo_uart_soft_t &s = *prvSoft;
    uint16_t bits = static_cast<uint16_t>(0xFFFFu << s.data_bits) | (byte & ((1u << s.data_bits) - 1));
    if (s.parity) {
        uint8_t ones = static_cast<uint8_t>(__builtin_popcount(byte & ((1u << s.data_bits) - 1)));
        uint16_t p = (ones + s.parity_odd) & 1u;
        bits = static_cast<uint16_t>((bits & ~(1u << s.data_bits)) | p << s.data_bits);
    }
    return bits;
}

// Every edge, the first start bit's included, is driven from a wrap of the
// timer, so all of them come the same interrupt latency after their wrap and
// the bits keep their length.
void prvTxStartNode() {
    vexo_uart_soft_t &s = *prvSoft;
    auto *n = reinterpret_cast<vexo_uart_soft_tx_node_t *>(s.tx_queue_head.next);
    if (s.pin485 != kNoPin) GPIO_Output(s.pin485, !s.rs485_rx_level);
    s.tx_buffer.Data = n->data;
    s.tx_buffer.MaxLen = n->len;
    s.tx_buffer.Pos = 0;
    s.tx_shift_bits = kTxStart;
    prvTimerStart(s.tx_hwtimer_id, 1, s.tx_period);
}

// At each wrap of the TX timer: the next bit's level.
void prvTxIsr() {
    vexo_uart_soft_t &s = *prvSoft;
    if (!s.tx_buffer.Data) return prvTimerStop(s.tx_hwtimer_id);
    uint8_t stop_at = static_cast<uint8_t>(s.data_bits + (s.parity ? 1 : 0));
    if (s.tx_shift_bits < stop_at) {
        GPIO_Output(s.tx_pin, (s.tx_bit >> s.tx_shift_bits) & 1u);
        s.tx_shift_bits++;
    } else if (s.tx_shift_bits == stop_at) {
        // The stop level for one bit, then the stop time.
        GPIO_Output(s.tx_pin, 1);
        prvTimerNext(s.tx_hwtimer_id, s.stop_period);
        s.tx_shift_bits = kTxStopWait;
        s.tx_buffer.Pos++;
    } else if (s.tx_shift_bits == kTxStopWait) {
        prvTimerNext(s.tx_hwtimer_id, s.tx_period);
        s.tx_shift_bits = kTxStopDone;
    } else if (s.tx_buffer.Pos < s.tx_buffer.MaxLen) {
        // kTxStart or kTxStopDone: the start bit of the next byte.
        s.tx_bit = prvTxFrame(s.tx_buffer.Data[s.tx_buffer.Pos]);
        s.tx_shift_bits = 0;
        GPIO_Output(s.tx_pin, 0);
    } else {
        prvTimerStop(s.tx_hwtimer_id);
        prvPost(l_uart_soft_tx_handler, s.uart_id, 0);
    }
}

void prvRxFlush(int end) {
    vexo_uart_soft_t &s = *prvSoft;
    uint32_t n = s.rx_fifo_cnt;
    if (n && s.rx_buffer.Data && s.rx_buffer.Pos + n <= s.rx_buffer.MaxLen) {
        memcpy(s.rx_buffer.Data + s.rx_buffer.Pos, s.rx_fifo, n);
        s.rx_buffer.Pos += n;
    }
    s.rx_fifo_cnt = 0;
    prvPost(l_uart_soft_rx_handler, static_cast<int>(n), end);
}

void prvRxEnd() {
    vexo_uart_soft_t &s = *prvSoft;
    prvTimerStop(s.rx_hwtimer_id);
    s.rx_shift_bits = kRxIdle;
    prvRxFlush(1);
    GPIO_ExtiConfig(s.rx_pin, 0, 0, 1);
}

// At each wrap of the RX timer: a sample in the middle of the next bit.
void prvRxIsr() {
    vexo_uart_soft_t &s = *prvSoft;
    if (s.rx_shift_bits == kRxIdle) return prvRxEnd();
    uint8_t level = GPIO_Input(s.rx_pin);
    if (s.rx_shift_bits < s.data_bits) {
        s.rx_bit = static_cast<uint16_t>(s.rx_bit | level << s.rx_shift_bits);
        s.rx_parity_bit = static_cast<uint8_t>(s.rx_parity_bit + level);
        s.rx_shift_bits++;
        if (s.rx_shift_bits < s.data_bits || s.parity) return;
    } else if (((s.rx_parity_bit + level) & 1u) != 0) {
        return prvRxEnd(); // parity error: the byte is dropped
    }
    s.rx_fifo[s.rx_fifo_cnt++] = static_cast<uint8_t>(s.rx_bit);
    s.rx_shift_bits = kRxIdle;
    prvTimerStart(s.rx_hwtimer_id, kIdleStops * s.stop_period, kIdleStops * s.stop_period);
    if (s.rx_fifo_cnt >= kFifoSize) prvRxFlush(0);
    GPIO_ExtiConfig(s.rx_pin, 0, 0, 1);
}

// A falling edge on RX: a start bit. Samples from the middle of data bit 0.
int32_t prvRxStart(void *, void *) {
    vexo_uart_soft_t &s = *prvSoft;
    if (!s.is_inited) return 0;
    prvTimerStart(s.rx_hwtimer_id, s.rx_period + s.rx_period / 2, s.rx_period);
    GPIO_ExtiConfig(s.rx_pin, 0, 0, 0);
    s.rx_shift_bits = 0;
    s.rx_bit = 0;
    // Even parity wants an even count of ones over data and parity bit,
    // odd parity an odd one: counted from 1 for odd, the sum ends even.
    s.rx_parity_bit = s.parity_odd;
    s.is_rx_busy = 1;
    PM_SetDriverRunFlag(PM_DRV_SOFT_UART, 1);
    return 0;
}

void prvTimerIrq(int32_t line, void *) {
    vexo_uart_soft_t *s = prvSoft;
    if (!s) return;
    int32_t id = HWTimer_GetIDFromIrqline(line);
    (void)static_cast<uint32_t>(prvTimer(static_cast<uint8_t>(id)).EOI); // the read acknowledges
    if (!s->is_inited) return;
    if (id == s->tx_hwtimer_id)
        prvTxIsr();
    else if (id == s->rx_hwtimer_id)
        prvRxIsr();
}

void prvHookTimer(uint8_t id) {
    prvTimerStop(id);
    int32_t line = static_cast<int32_t>(HWTimer_GetIrqLine(id));
    ISR_OnOff(line, 0);
    ISR_Clear(line);
    ISR_SetHandler(line, prvTimerIrq, nullptr);
    ISR_SetPriority(line, kTimerIrqPriority);
    ISR_OnOff(line, 1);
}
void prvUnhookTimer(uint8_t id) {
    prvTimerStop(id);
    int32_t line = static_cast<int32_t>(HWTimer_GetIrqLine(id));
    ISR_OnOff(line, 0);
    ISR_Clear(line);
    ISR_SetHandler(line, nullptr, nullptr);
}

void prvFreeQueue() {
    vexo_uart_soft_t &s = *prvSoft;
    while (s.tx_queue_head.next != &s.tx_queue_head) {
        llist_head *n = s.tx_queue_head.next;
        n->prev->next = n->next;
        n->next->prev = n->prev;
        auto *node = reinterpret_cast<vexo_uart_soft_tx_node_t *>(n);
        vexo_heap_free(node->data);
        vexo_heap_free(node);
    }
}

} // namespace

extern "C" {

int vexo_uart_soft_id(void) {
    return prvSoft && prvSoft->is_inited ? prvSoft->uart_id : -1;
}

int vexo_uart_soft_create(int tx_pin, int tx_timer, int rx_pin, int rx_timer, int tx_adjust, int rx_adjust) {
    // Timers outside 0-5 have no line of their own here, and one timer
    // cannot clock both directions.
    if (tx_timer < 0 || tx_timer >= kTimers || rx_timer < 0 || rx_timer >= kTimers || tx_timer == rx_timer)
        return -1;
    if (!prvSoft) {
        prvSoft = static_cast<vexo_uart_soft_t *>(vexo_heap_malloc(sizeof(vexo_uart_soft_t)));
        if (!prvSoft) return -1;
        memset(prvSoft, 0, sizeof(vexo_uart_soft_t));
        prvSoft->uart_id = 255;
    }
    vexo_uart_soft_t &s = *prvSoft;
    if (s.is_inited) return -1;
    for (int id = 1; id <= 8; id++)
        if (!vexo_uart_exist(id)) {
            s.uart_id = static_cast<uint8_t>(id);
            VLOGD("find free uart id, %d", id);
            break;
        }
    s.tx_pin = static_cast<uint8_t>(tx_pin >= 0 && tx_pin < HAL_GPIO_MAX ? tx_pin : kNoPin);
    s.rx_pin = static_cast<uint8_t>(rx_pin >= 0 && rx_pin < HAL_GPIO_MAX ? rx_pin : kNoPin);
    s.tx_hwtimer_id = static_cast<uint8_t>(tx_timer);
    s.rx_hwtimer_id = static_cast<uint8_t>(rx_timer);
    s.tx_adjust_period = tx_adjust;
    s.rx_adjust_period = rx_adjust;
    s.tx_queue_head.next = s.tx_queue_head.prev = &s.tx_queue_head;
    s.pin485 = kNoPin;
    prvHookTimer(s.tx_hwtimer_id);
    prvHookTimer(s.rx_hwtimer_id);
    s.is_inited = 1;
    return s.uart_id;
}

int vexo_uart_soft_setup(const vexo_uart_t *cfg) {
    vexo_uart_soft_t *p = prvSoft;
    if (!p || !p->is_inited || !cfg) return -1;
    vexo_uart_soft_t &s = *p;
    // Baud 0 has no bit time; a bit must last at least one timer tick, and
    // 1 to 8 data bits leave room in the 16-bit frame.
    int64_t bit = cfg->baud_rate > 0 ? kTimerHz / cfg->baud_rate : 0;
    if (bit + s.tx_adjust_period < 1 || bit + s.rx_adjust_period < 1 || !bit || cfg->data_bits < 1 ||
        cfg->data_bits > 8)
        return -1;
    size_t size = cfg->bufsz * 2;
    if (size > UINT16_MAX) size = UINT16_MAX;
    uint8_t *buf = static_cast<uint8_t *>(vexo_heap_realloc(s.rx_buffer.Data, size ? size : 1));
    if (!buf) {
        VLOGE("soft uart no mem!");
        s.is_inited = 0;
        return -1;
    }
    s.rx_buffer.Data = buf;
    s.rx_buffer.MaxLen = static_cast<uint32_t>(size);
    s.rx_buffer.Pos = 0;
    s.rx_buffer_size = static_cast<uint16_t>(size);
    s.data_bits = cfg->data_bits;
    s.parity = cfg->parity == VEXO_UART_PARITY_ODD || cfg->parity == VEXO_UART_PARITY_EVEN;
    s.parity_odd = cfg->parity == VEXO_UART_PARITY_ODD;
    bool two_stops = cfg->stop_bits == 2;
    s.tx_period = static_cast<uint32_t>(bit + s.tx_adjust_period);
    s.rx_period = static_cast<uint32_t>(bit + s.rx_adjust_period);
    s.stop_period = static_cast<uint32_t>(bit * (two_stops ? 3 : 2));
    s.total_bits = static_cast<uint8_t>(s.parity + s.data_bits + 2 + (two_stops ? 4 : 0));
    s.pin485 = static_cast<uint8_t>(cfg->pin485 < HAL_GPIO_MAX ? cfg->pin485 : kNoPin);
    s.rs485_rx_level = cfg->rx_level;
    if (s.rx_pin != kNoPin) {
        GPIO_Iomux(s.rx_pin, GPIO_ALT_GPIO);
        GPIO_Config(s.rx_pin, 1, 0);
        GPIO_PullConfig(s.rx_pin, 1, 1);
        GPIO_ExtiSetCB(s.rx_pin, prvRxStart, nullptr);
        GPIO_ExtiConfig(s.rx_pin, 0, 0, 1);
    }
    if (s.tx_pin != kNoPin) {
        GPIO_Iomux(s.tx_pin, GPIO_ALT_GPIO);
        GPIO_Config(s.tx_pin, 0, 1);
    }
    if (s.pin485 != kNoPin) {
        GPIO_Iomux(s.pin485, GPIO_ALT_GPIO);
        GPIO_Config(s.pin485, 0, s.rs485_rx_level);
    }
    s.rx_fifo_cnt = 0;
    s.rx_shift_bits = kRxIdle;
    s.is_tx_busy = s.is_rx_busy = 0;
    PM_SetDriverRunFlag(PM_DRV_SOFT_UART, 0);
    return 0;
}

int vexo_uart_soft_write(const void *data, size_t len) {
    vexo_uart_soft_t *p = prvSoft;
    if (!p || !p->is_inited || !p->tx_period) return -1;
    if (!len) return 0;
    vexo_uart_soft_t &s = *p;
    auto *node = static_cast<vexo_uart_soft_tx_node_t *>(vexo_heap_malloc(sizeof(vexo_uart_soft_tx_node_t)));
    uint8_t *copy = node ? static_cast<uint8_t *>(vexo_heap_malloc(len)) : nullptr;
    if (!copy) {
        vexo_heap_free(node);
        return -1;
    }
    memcpy(copy, data, len);
    node->data = copy;
    node->len = static_cast<uint32_t>(len);
    uint32_t critical = OS_EnterCritical();
    node->node.prev = s.tx_queue_head.prev;
    node->node.next = &s.tx_queue_head;
    s.tx_queue_head.prev->next = &node->node;
    s.tx_queue_head.prev = &node->node;
    if (!s.tx_buffer.Data) prvTxStartNode();
    s.is_tx_busy = 1;
    OS_ExitCritical(critical);
    PM_SetDriverRunFlag(PM_DRV_SOFT_UART, 1);
    return 0;
}

int vexo_uart_soft_tx_done(void) {
    vexo_uart_soft_t *p = prvSoft;
    if (!p || !p->is_inited || !p->tx_buffer.Data) return 0;
    vexo_uart_soft_t &s = *p;
    uint32_t critical = OS_EnterCritical();
    llist_head *n = s.tx_queue_head.next;
    n->prev->next = n->next;
    n->next->prev = n->prev;
    bool empty = s.tx_queue_head.next == &s.tx_queue_head;
    if (empty) {
        s.tx_buffer = Buffer_Struct{};
        s.is_tx_busy = 0;
        prvAllowSleep();
        if (s.pin485 != kNoPin) GPIO_Output(s.pin485, s.rs485_rx_level);
    } else {
        prvTxStartNode();
    }
    OS_ExitCritical(critical);
    auto *node = reinterpret_cast<vexo_uart_soft_tx_node_t *>(n);
    vexo_heap_free(node->data);
    vexo_heap_free(node);
    return empty ? 1 : 0;
}

int vexo_uart_soft_rx_done(int end) {
    vexo_uart_soft_t *p = prvSoft;
    if (!p || !p->is_inited) return -1;
    int waiting = static_cast<int>(p->rx_buffer.Pos);
    if (end) {
        p->is_rx_busy = 0;
        prvAllowSleep();
    }
    return waiting || end ? waiting : -1;
}

int vexo_uart_soft_read(void *buffer, size_t length) {
    vexo_uart_soft_t *p = prvSoft;
    if (!p || !p->rx_buffer.Data) return 0;
    vexo_uart_soft_t &s = *p;
    uint32_t critical = OS_EnterCritical();
    uint32_t have = s.rx_buffer.Pos;
    if (!buffer || !length) {
        OS_ExitCritical(critical);
        return static_cast<int>(have);
    }
    uint32_t n = length < have ? static_cast<uint32_t>(length) : have;
    memcpy(buffer, s.rx_buffer.Data, n);
    memmove(s.rx_buffer.Data, s.rx_buffer.Data + n, have - n);
    s.rx_buffer.Pos = have - n;
    OS_ExitCritical(critical);
    return static_cast<int>(n);
}

void vexo_uart_soft_clear(void) {
    if (prvSoft) prvSoft->rx_buffer.Pos = 0;
}

void vexo_uart_soft_close(void) {
    vexo_uart_soft_t *p = prvSoft;
    if (!p || !p->is_inited) return;
    vexo_uart_soft_t &s = *p;
    prvUnhookTimer(s.tx_hwtimer_id);
    prvUnhookTimer(s.rx_hwtimer_id);
    s.is_inited = 0;
    if (s.rx_pin != kNoPin) GPIO_ExtiConfig(s.rx_pin, 0, 0, 0);
    prvFreeQueue();
    for (uint8_t pin : {s.rx_pin, s.tx_pin, s.pin485})
        if (pin != kNoPin) vexo_gpio_close(pin);
    vexo_heap_free(s.rx_buffer.Data);
    s.rx_buffer = Buffer_Struct{};
    s.tx_buffer = Buffer_Struct{};
    s.tx_period = s.rx_period = 0;
    s.is_tx_busy = s.is_rx_busy = 0;
    PM_SetDriverRunFlag(PM_DRV_SOFT_UART, 0);
}

} // extern "C"
