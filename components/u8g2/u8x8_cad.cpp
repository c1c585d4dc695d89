// The kit's lower layers: framing of commands, arguments and data (SPI with a
// data/command line, I2C with control bytes), init sequences, the bit-banged
// I2C master and the display helpers every controller shares.
#include "u8g2.h"

namespace {

// I2C framing: a command transfer is open (control byte 0x00 sent).
constexpr uint8_t kCadIdle = 0, kCadCmd = 1;
// One I2C transfer never exceeds this many bytes, control byte included.
constexpr uint8_t kI2cTransferMax = 32;

uint8_t Byte(u8x8_t *u, uint8_t msg, uint8_t arg, void *ptr) {
    return u->byte_cb(u, msg, arg, ptr);
}

// The pointer refers to this call's own parameter, so the byte callback has to consume the byte
// before it returns.
uint8_t SendOne(u8x8_t *u, uint8_t b) {
    return Byte(u, U8X8_MSG_BYTE_SEND, 1, &b);
}

// SPI framing with the data/command line: commands low, data high and
// arguments low (001) or high (011).
uint8_t CadDc(u8x8_t *u, uint8_t msg, uint8_t arg_int, void *arg_ptr, uint8_t arg_dc) {
    switch (msg) {
    case U8X8_MSG_CAD_SEND_CMD:
        // The line is set before the byte goes out, because the controller reads its level along
        // with the byte.
        Byte(u, U8X8_MSG_BYTE_SET_DC, 0, nullptr);
        return SendOne(u, arg_int);
    case U8X8_MSG_CAD_SEND_ARG:
        Byte(u, U8X8_MSG_BYTE_SET_DC, arg_dc, nullptr);
        return SendOne(u, arg_int);
    case U8X8_MSG_CAD_SEND_DATA:
        Byte(u, U8X8_MSG_BYTE_SET_DC, 1, nullptr);
        return Byte(u, U8X8_MSG_BYTE_SEND, arg_int, arg_ptr);
    case U8X8_MSG_CAD_INIT:
    case U8X8_MSG_CAD_START_TRANSFER:
    case U8X8_MSG_CAD_END_TRANSFER:
        // The message number is passed on unchanged, so this relies on the CAD and BYTE codes for
        // init, start and end being equal.
        return Byte(u, msg, arg_int, arg_ptr);
    default:
        return 0;
    }
}

// Does nothing when no command transfer is open, so callers need not check first.
void I2cClose(u8x8_t *u) {
    if (u->cad_state != kCadIdle) Byte(u, U8X8_MSG_BYTE_END_TRANSFER, 0, nullptr);
    u->cad_state = kCadIdle;
}

// Software I2C: levels through the pin messages, half bit times through the
// I2C delay.
void Scl(u8x8_t *u, uint8_t level) {
    u->gpio_and_delay_cb(u, U8X8_MSG_GPIO_I2C_CLOCK, level, nullptr);
}
void Sda(u8x8_t *u, uint8_t level) {
    u->gpio_and_delay_cb(u, U8X8_MSG_GPIO_I2C_DATA, level, nullptr);
}
void I2cDelay(u8x8_t *u) {
    // Display info may not be attached yet; the speed then counts as 1.
    uint8_t speed = u->display_info ? u->display_info->i2c_bus_clock_100kHz : 1;
    u->gpio_and_delay_cb(u, U8X8_MSG_DELAY_I2C, speed >= 4 ? 1 : 4, nullptr);
}
// Sends the highest bit first and changes data just while the clock is low, since a change during
// a high clock would read as a start or stop condition. The clock is left low for the next byte or
// the stop.
void SwI2cByte(u8x8_t *u, uint8_t b) {
    for (int i = 7; i >= 0; i--) {
        Sda(u, (b >> i) & 1);
        I2cDelay(u);
        Scl(u, 1);
        I2cDelay(u);
        Scl(u, 0);
    }
    // The acknowledge clock: data released, the device drives it.
    Sda(u, 1);
    I2cDelay(u);
    Scl(u, 1);
    I2cDelay(u);
    Scl(u, 0);
}

} // namespace

extern "C" {

uint8_t u8x8_cad_001(u8x8_t *u8x8, uint8_t msg, uint8_t arg_int, void *arg_ptr) {
    return CadDc(u8x8, msg, arg_int, arg_ptr, 0);
}

uint8_t u8x8_cad_011(u8x8_t *u8x8, uint8_t msg, uint8_t arg_int, void *arg_ptr) {
    return CadDc(u8x8, msg, arg_int, arg_ptr, 1);
}

// Commands and arguments share a transfer behind one control byte 0x00;
// data goes in transfers of its own behind 0x40, each at most 32 bytes long.
uint8_t u8x8_cad_ssd13xx_fast_i2c(u8x8_t *u, uint8_t msg, uint8_t arg_int, void *arg_ptr) {
    switch (msg) {
    case U8X8_MSG_CAD_INIT:
        u->cad_state = kCadIdle;
        return Byte(u, U8X8_MSG_BYTE_INIT, arg_int, arg_ptr);
    case U8X8_MSG_CAD_START_TRANSFER:
        // Nothing goes onto the bus yet: the first command opens the transfer, so a block holding
        // just data never sends an empty command transfer.
        u->cad_state = kCadIdle;
        return 1;
    case U8X8_MSG_CAD_SEND_CMD:
    case U8X8_MSG_CAD_SEND_ARG:
        // cad_count includes the control byte. It is 1 on opening and 32 after 31 bytes, so the
        // next byte closes this transfer and opens another with its own 0x00.
        if (u->cad_state == kCadCmd && u->cad_count >= kI2cTransferMax) I2cClose(u);
        if (u->cad_state != kCadCmd) {
            Byte(u, U8X8_MSG_BYTE_START_TRANSFER, 0, nullptr);
            SendOne(u, 0x00);
            u->cad_state = kCadCmd;
            u->cad_count = 1;
        }
        u->cad_count++;
        return SendOne(u, arg_int);
    case U8X8_MSG_CAD_SEND_DATA: {
        // Control byte 0x00 marks everything after it as commands, so data cannot join an open
        // command transfer.
        I2cClose(u);
        auto *p = static_cast<uint8_t *>(arg_ptr);
        while (arg_int > 0) {
            // One of the 32 bytes is the control byte, leaving 31 for data: 100 bytes go out as
            // 31, 31, 31 and 7.
            uint8_t n = arg_int < kI2cTransferMax - 1 ? arg_int : kI2cTransferMax - 1;
            Byte(u, U8X8_MSG_BYTE_START_TRANSFER, 0, nullptr);
            SendOne(u, 0x40);
            Byte(u, U8X8_MSG_BYTE_SEND, n, p);
            Byte(u, U8X8_MSG_BYTE_END_TRANSFER, 0, nullptr);
            p += n;
            arg_int = static_cast<uint8_t>(arg_int - n);
        }
        return 1;
    }
    case U8X8_MSG_CAD_END_TRANSFER:
        I2cClose(u);
        return 1;
    default:
        return 0;
    }
}

uint8_t u8x8_byte_sw_i2c(u8x8_t *u, uint8_t msg, uint8_t arg_int, void *arg_ptr) {
    switch (msg) {
    case U8X8_MSG_BYTE_INIT:
        // Both lines high is the bus's idle state.
        Sda(u, 1);
        Scl(u, 1);
        I2cDelay(u);
        return 1;
    case U8X8_MSG_BYTE_START_TRANSFER:
        Sda(u, 1);
        Scl(u, 1);
        I2cDelay(u);
        // Data falling while the clock is high is the start condition. The clock goes low
        // afterwards so that the address bits may change.
        Sda(u, 0);
        I2cDelay(u);
        Scl(u, 0);
        // The address is kept in its shifted 8-bit form, 0x78 for device 0x3C; clearing bit 0
        // selects writing.
        SwI2cByte(u, u->i2c_address & 0xFE);
        return 1;
    case U8X8_MSG_BYTE_SEND:
        for (uint8_t i = 0; i < arg_int; i++)
            SwI2cByte(u, static_cast<uint8_t *>(arg_ptr)[i]);
        return 1;
    case U8X8_MSG_BYTE_END_TRANSFER:
        // The clock is still low from the last acknowledge, so data can drop unnoticed. Raising
        // the clock and then data forms the stop condition.
        Sda(u, 0);
        I2cDelay(u);
        Scl(u, 1);
        I2cDelay(u);
        Sda(u, 1);
        I2cDelay(u);
        return 1;
    default:
        return 0;
    }
}

// Walks a table of opcodes, most followed by one operand byte. Transfers open and close just where
// the table says so, and an opcode without a case here ends the walk.
void u8x8_cad_SendSequence(u8x8_t *u, const uint8_t *seq) {
    for (;;) {
        switch (*seq) {
        case 0x10:
            u->cad_cb(u, U8X8_MSG_CAD_SEND_CMD, seq[1], nullptr);
            seq += 2;
            break;
        case 0x15:
            u->cad_cb(u, U8X8_MSG_CAD_SEND_ARG, seq[1], nullptr);
            seq += 2;
            break;
        case 0x14: {
            // Copied because the table is const while the callback takes a non-const pointer.
            uint8_t d = seq[1];
            u->cad_cb(u, U8X8_MSG_CAD_SEND_DATA, 1, &d);
            seq += 2;
            break;
        }
        case 0x18:
            u->cad_cb(u, U8X8_MSG_CAD_START_TRANSFER, 0, nullptr);
            seq++;
            break;
        case 0x19:
            u->cad_cb(u, U8X8_MSG_CAD_END_TRANSFER, 0, nullptr);
            seq++;
            break;
        case 0xFE:
            // The wait goes to the pin callback and leaves the transfer as it is, so a sequence
            // can pause between its start and end, as after a controller's software reset.
            u->gpio_and_delay_cb(u, U8X8_MSG_DELAY_MILLI, seq[1], nullptr);
            seq += 2;
            break;
        default:
            return;
        }
    }
}

// Sends no framing of its own, like the argument and data calls below; callers put them between
// u8x8_cad_StartTransfer and u8x8_cad_EndTransfer.
uint8_t u8x8_cad_SendCmd(u8x8_t *u, uint8_t cmd) {
    return u->cad_cb(u, U8X8_MSG_CAD_SEND_CMD, cmd, nullptr);
}
uint8_t u8x8_cad_SendArg(u8x8_t *u, uint8_t arg) {
    return u->cad_cb(u, U8X8_MSG_CAD_SEND_ARG, arg, nullptr);
}
uint8_t u8x8_cad_SendData(u8x8_t *u, uint8_t cnt, uint8_t *data) {
    return u->cad_cb(u, U8X8_MSG_CAD_SEND_DATA, cnt, data);
}
uint8_t u8x8_cad_StartTransfer(u8x8_t *u) {
    return u->cad_cb(u, U8X8_MSG_CAD_START_TRANSFER, 0, nullptr);
}
// Needed after the last command: with the I2C framing, this is what closes a command transfer left
// open.
uint8_t u8x8_cad_EndTransfer(u8x8_t *u) {
    return u->cad_cb(u, U8X8_MSG_CAD_END_TRANSFER, 0, nullptr);
}
// Goes straight to the byte layer, so neither a control byte nor a data/command level is added.
uint8_t u8x8_byte_SendBytes(u8x8_t *u, uint8_t cnt, uint8_t *data) {
    return u->byte_cb(u, U8X8_MSG_BYTE_SEND, cnt, data);
}
uint8_t u8x8_gpio_call(u8x8_t *u, uint8_t msg, uint8_t arg) {
    return u->gpio_and_delay_cb(u, msg, arg, nullptr);
}
// Expects the address already shifted left by one, as the setups pass 0x3C << 1.
void u8x8_SetI2CAddress(u8x8_t *u, uint8_t addr) {
    u->i2c_address = addr;
}
uint8_t u8x8_GetI2CAddress(u8x8_t *u) {
    return u->i2c_address;
}
void *u8x8_GetUserPtr(u8x8_t *u) {
    return u->user_ptr;
}
void u8x8_SetUserPtr(u8x8_t *u, void *p) {
    u->user_ptr = p;
}

// Has to run before u8x8_d_helper_display_init, which reads the timings through this pointer. The
// info is not copied, so it must outlive the display. The column offset starts at the unflipped
// value and is replaced when the flip mode is set.
void u8x8_d_helper_display_setup_memory(u8x8_t *u, const u8x8_display_info_t *info) {
    u->display_info = info;
    u->x_offset = info->default_x_offset;
}

// Pins are set up first, because the bus init and the reset pulse both drive them. The reset line
// goes high, low for the pulse width, then high again, and the final wait lets the controller
// recover before the caller sends its init sequence.
void u8x8_d_helper_display_init(u8x8_t *u) {
    const u8x8_display_info_t *info = u->display_info;
    u->gpio_and_delay_cb(u, U8X8_MSG_GPIO_AND_DELAY_INIT, 0, nullptr);
    u->cad_cb(u, U8X8_MSG_CAD_INIT, 0, nullptr);
    u8x8_gpio_call(u, U8X8_MSG_GPIO_RESET, 1);
    u8x8_gpio_call(u, U8X8_MSG_DELAY_MILLI, 1);
    u8x8_gpio_call(u, U8X8_MSG_GPIO_RESET, 0);
    u8x8_gpio_call(u, U8X8_MSG_DELAY_MILLI, info->reset_pulse_width_ms);
    u8x8_gpio_call(u, U8X8_MSG_GPIO_RESET, 1);
    u8x8_gpio_call(u, U8X8_MSG_DELAY_MILLI, info->post_reset_wait_ms);
}

} // extern "C"
