// The operation queue of the zk8810's hardware timers for the ioqueue
// library, and edge timestamps on the 64-bit system tick.
#include "core_gpio.h"
#include "core_hwtimer.h"
#include "core_tick.h"
#include "vexo_io_queue.h"
#include "vexo_msgbus.h"

namespace {

// Builds a list of pin and delay commands for a hardware timer, each call filling one command and
// appending it. The order is init, add, start, then collect, and release comes last. Results land
// in the queued commands themselves, so vexo_io_queue_get_data walks the same queue to gather
// them. When a run ends, a message tells the script which timer it was. Apart from the timers, two
// functions watch a pin's edges and post each one with the system tick.
constexpr uint8_t kNoPinCaptured = 255;
// Bytes per result: pin and level for an input; pin, level and a 32-bit count for a capture.
constexpr uint32_t kInputRecord = 2, kCaptureRecord = 6;

bool prvBad(uint8_t t) {
    return t >= HW_TIMER_MAX;
}

void *prvPtr(uintptr_t v) {
    return reinterpret_cast<void *>(v);
}

// Completion and abortion alike: the script hears which timer.
int32_t prvDone(void *, void *pParam) {
    // pParam is the timer number itself, stored as a pointer by vexo_io_queue_init, so there is no
    // memory to own or free.
    rtos_msg_t msg{l_io_queue_done_handler, pParam, 0, 0};
    vexo_msgbus_put(&msg, 0);
    return 0;
}

void prvAdd(uint8_t t, OPQueue_CmdStruct &cmd) {
    HWTimer_AddOperation(t, &cmd);
}

// Runs on each watched edge. The tick is read first so that the later steps do not delay the
// timestamp; the level is sampled after it, so a very short pulse may already be over.
int32_t prvEdge(void *pData, void *) {
    auto pin = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pData));
    uint64_t tick = GetSysTick();
    uint32_t level = GPIO_Input(pin);
    // Pin 5 at level 1 is packed as 0x501. The tick is split into high and low words, and the
    // receiver must treat the low one as unsigned when joining them, since it can look negative as
    // an int.
    rtos_msg_t msg{l_io_queue_capture_handler, prvPtr(level | pin << 8), static_cast<int>(tick >> 32),
                   static_cast<int>(static_cast<uint32_t>(tick))};
    vexo_msgbus_put(&msg, 0);
    return 0;
}

void prvEdges(uint8_t pin, uint8_t irq_mode) {
    switch (irq_mode) {
    case OP_QUEUE_CMD_IO_EXTI_UP:
        GPIO_ExtiConfig(pin, 0, 1, 0);
        break;
    case OP_QUEUE_CMD_IO_EXTI_DOWN:
        GPIO_ExtiConfig(pin, 0, 0, 1);
        break;
    case OP_QUEUE_CMD_IO_EXTI_BOTH:
        GPIO_ExtiConfig(pin, 0, 1, 1);
        break;
    default: // any other value keeps the edges the pin has
        break;
    }
}

} // namespace

extern "C" {

void vexo_io_queue_init(uint8_t t, uint32_t cmd_cnt, uint32_t repeat_cnt) {
    if (prvBad(t)) return;
    HWTimer_InitOperationQueue(t, cmd_cnt, repeat_cnt, prvDone, prvPtr(t));
}

void vexo_io_queue_set_delay(uint8_t t, uint16_t time, uint8_t sub_tick, uint8_t is_continue) {
    if (prvBad(t)) return;
    OPQueue_CmdStruct cmd{};
    cmd.Operation = is_continue ? OP_QUEUE_CMD_CONTINUE_DELAY : OP_QUEUE_CMD_ONE_TIME_DELAY;
    cmd.uArg.Time = time;
    // For delays this field holds the sub-tick part, where the pin commands keep their pin number.
    cmd.PinOrDelay = sub_tick;
    prvAdd(t, cmd);
}

void vexo_io_queue_repeat_delay(uint8_t t) {
    if (prvBad(t)) return;
    OPQueue_CmdStruct cmd{};
    cmd.Operation = OP_QUEUE_CMD_REPEAT_DELAY;
    prvAdd(t, cmd);
}

void vexo_io_queue_add_io_config(uint8_t t, uint8_t pin, uint8_t is_input, uint8_t pull_mode, uint8_t level) {
    if (prvBad(t)) return;
    OPQueue_CmdStruct cmd{};
    cmd.Operation = is_input ? OP_QUEUE_CMD_SET_GPIO_DIR_IN : OP_QUEUE_CMD_SET_GPIO_DIR_OUT;
    cmd.PinOrDelay = pin;
    cmd.uArg.IOArg.Level = level;
    cmd.uArg.IOArg.PullMode = pull_mode;
    prvAdd(t, cmd);
}

void vexo_io_queue_add_io_out(uint8_t t, uint8_t pin, uint8_t level) {
    if (prvBad(t)) return;
    OPQueue_CmdStruct cmd{};
    cmd.Operation = OP_QUEUE_CMD_GPIO_OUT;
    cmd.PinOrDelay = pin;
    cmd.uArg.IOArg.Level = level;
    prvAdd(t, cmd);
}

void vexo_io_queue_add_io_in(uint8_t t, uint8_t pin, vexo_io_queue_cb_t CB, void *user_data) {
    if (prvBad(t)) return;
    OPQueue_CmdStruct cmd{};
    // The callback decides the operation; without one the level is only kept in the command for
    // vexo_io_queue_get_data.
    cmd.Operation = CB ? OP_QUEUE_CMD_GPIO_IN_CB : OP_QUEUE_CMD_GPIO_IN;
    cmd.CB = CB;
    cmd.uParam.pParam = user_data;
    cmd.PinOrDelay = pin;
    prvAdd(t, cmd);
}

void vexo_io_queue_capture_set(uint8_t t, uint32_t max_tick, uint8_t pin, uint8_t pull_mode,
                               uint8_t irq_mode) {
    if (prvBad(t)) return;
    OPQueue_CmdStruct cmd{};
    cmd.Operation = OP_QUEUE_CMD_CAPTURE_SET;
    // The limit goes into the field that capture commands later give back as their measured count.
    cmd.uParam.MaxCnt = max_tick;
    cmd.PinOrDelay = pin;
    cmd.uArg.ExitArg.ExtiMode = irq_mode;
    cmd.uArg.ExitArg.PullMode = pull_mode;
    prvAdd(t, cmd);
}

void vexo_io_queue_capture(uint8_t t, vexo_io_queue_cb_t CB, void *user_data) {
    if (prvBad(t)) return;
    OPQueue_CmdStruct cmd{};
    cmd.Operation = CB ? OP_QUEUE_CMD_CAPTURE_CB : OP_QUEUE_CMD_CAPTURE;
    cmd.CB = CB;
    cmd.uParam.pParam = user_data;
    // 255 is no real pin, so a capture that still holds it when the results are read is known to
    // have seen no edge.
    cmd.PinOrDelay = kNoPinCaptured;
    prvAdd(t, cmd);
}

void vexo_io_queue_capture_end(uint8_t t, uint8_t pin) {
    if (prvBad(t)) return;
    OPQueue_CmdStruct cmd{};
    cmd.Operation = OP_QUEUE_CMD_CAPTURE_END;
    cmd.PinOrDelay = pin;
    prvAdd(t, cmd);
}

void vexo_io_queue_start(uint8_t t) {
    if (!prvBad(t)) HWTimer_StartOperationQueue(t);
}

void vexo_io_queue_clear(uint8_t t) {
    if (!prvBad(t)) HWTimer_ClearOperationQueue(t);
}

void vexo_io_queue_release(uint8_t t) {
    if (!prvBad(t)) HWTimer_FreeOperationQueue(t);
}

// A bad timer number gives 0, the same answer as a queue that is not done, so a polling loop needs
// a valid timer.
uint8_t vexo_io_queue_check_done(uint8_t t) {
    return prvBad(t) ? 0 : HWTimer_CheckOperationQueueDone(t);
}

uint32_t vexo_io_queue_get_size(uint8_t t) {
    return prvBad(t) ? 0 : HWTimer_GetOperationQueueLen(t);
}

// The timer is stopped before the counts are read, so they no longer move. For a bad timer number
// neither output is written, so the caller should set them beforehand.
void vexo_io_queue_stop(uint8_t t, uint32_t *repeat_cnt, uint32_t *cmd_cnt) {
    if (prvBad(t)) return;
    HWTimer_Stop(t);
    HWTimer_GetResultOperationInfo(t, repeat_cnt, cmd_cnt);
}

// Both counts are cleared first, so a bad timer or a missing queue reads as no results. The
// buffers need 2 bytes per input_max and 6 per capture_max.
void vexo_io_queue_get_data(uint8_t t, uint8_t *input_buff, uint32_t *input_cnt, uint32_t input_max,
                            uint8_t *capture_buff, uint32_t *capture_cnt, uint32_t capture_max) {
    *input_cnt = 0;
    *capture_cnt = 0;
    if (prvBad(t)) return;
    OPQueue_CmdStruct *cmds = HWTimer_GetOperationQueue(t);
    if (!cmds) return;
    uint32_t n = HWTimer_GetOperationQueueLen(t);
    for (uint32_t i = 0; i < n; i++) {
        const OPQueue_CmdStruct &c = cmds[i];
        switch (c.Operation) {
        case OP_QUEUE_CMD_GPIO_IN:
        case OP_QUEUE_CMD_GPIO_IN_CB:
            // A full buffer only leaves the switch: further inputs are dropped, but the walk goes
            // on to later captures.
            if (*input_cnt >= input_max) break;
            // The third input, with the count at 2, fills bytes 4 and 5.
            input_buff[*input_cnt * kInputRecord] = c.PinOrDelay;
            input_buff[*input_cnt * kInputRecord + 1] = c.uArg.IOArg.Level;
            ++*input_cnt;
            break;
        case OP_QUEUE_CMD_CAPTURE:
        case OP_QUEUE_CMD_CAPTURE_CB: {
            // The first capture that saw no edge ends the list.
            if (c.PinOrDelay >= HAL_GPIO_MAX) return;
            if (*capture_cnt >= capture_max) break;
            // The second capture starts at byte 6: pin in 6, level in 7, and the count in 8 to 11,
            // lowest byte first.
            uint8_t *r = capture_buff + *capture_cnt * kCaptureRecord;
            r[0] = c.PinOrDelay;
            r[1] = c.uArg.IOArg.Level;
            BytesPutLe32(r + 2, c.uParam.MaxCnt);
            ++*capture_cnt;
            break;
        }
        default:
            break;
        }
    }
}

// Edges are enabled last, once pull, direction and callback are in place, so the first one
// reported finds its handler. An irq_mode that prvEdges does not know leaves the pin's earlier
// edge setting.
void vexo_io_queue_capture_start_with_sys_tick(uint8_t pin, uint8_t pull_mode, uint8_t irq_mode) {
    if (pin >= HAL_GPIO_MAX) return;
    GPIO_PullConfig(pin, pull_mode == OP_QUEUE_CMD_IO_PULL_UP, 1);
    GPIO_Config(pin, 1, 0);
    GPIO_ExtiSetCB(pin, prvEdge, nullptr);
    prvEdges(pin, irq_mode);
}

void vexo_io_queue_capture_end_with_sys_tick(uint8_t pin) {
    if (pin >= HAL_GPIO_MAX) return;
    GPIO_ExtiSetCB(pin, nullptr, nullptr);
    // Asking for neither edge turns the pin's interrupt off; its direction and pull stay as they
    // were.
    GPIO_ExtiConfig(pin, 0, 0, 0);
}

} // extern "C"
