// Chip port of the I2C bus: the one controller on pins 70 and 71, with a
// 100 ms limit on every blocking call.
#include "core_gpio.h"
#include "core_i2c.h"
#include "vexo_i2c.h"

namespace {

// Checks the bus number and passes each transfer to the chip's I2C master driver. Setup must come
// first, since it routes the pins and sets the rate. Send, receive and register reads wait for
// their result, while the no-block transfer only starts the work and reports through its callback.
constexpr uint32_t kSdaPin = 70, kSclPin = 71, kPinFunction = 2;
constexpr uint16_t kBlockTimeoutMs = 100;

// Named speeds become rates, with the two above fast held at 400000. Any other number is taken as
// the rate itself, so 250000 stays 250000.
uint32_t prvRate(int speed) {
    switch (speed) {
    case VEXO_I2C_SLOW:
        return 100000;
    case VEXO_I2C_FAST:
    case VEXO_I2C_PLUS:
        return 400000;
    // No high-speed timing on this controller: the fastest it has.
    case VEXO_I2C_HSMODE:
        return 400000;
    default:
        return static_cast<uint32_t>(speed);
    }
}

} // namespace

extern "C" {

int vexo_i2c_exist(int id) {
    return id == I2C_ID0;
}

int vexo_i2c_setup(int id, int speed) {
    if (!vexo_i2c_exist(id)) return -1;
    GPIO_Iomux(kSdaPin, kPinFunction);
    GPIO_Iomux(kSclPin, kPinFunction);
    I2C_MasterSetup(static_cast<uint8_t>(id), prvRate(speed));
    return 0;
}

// Nothing is undone: pins and controller stay as setup left them, and any id gets 0.
int vexo_i2c_close(int) {
    return 0;
}

int vexo_i2c_send(int id, int addr, void *buff, size_t len) {
    if (!vexo_i2c_exist(id)) return -1;
    return I2C_BlockWrite(static_cast<uint8_t>(id), static_cast<uint8_t>(addr),
                          static_cast<const uint8_t *>(buff), static_cast<uint32_t>(len), kBlockTimeoutMs,
                          nullptr, nullptr);
}

// A null register of length 0 makes this a plain read with no register write before it.
int vexo_i2c_recv(int id, int addr, void *buff, size_t len) {
    if (!vexo_i2c_exist(id)) return -1;
    return I2C_BlockRead(static_cast<uint8_t>(id), static_cast<uint8_t>(addr), nullptr, 0,
                         static_cast<uint8_t *>(buff), static_cast<uint32_t>(len), kBlockTimeoutMs, nullptr,
                         nullptr);
}

// With a register this reads into buff; without one it sends buff, so a plain read has to use
// vexo_i2c_recv.
int vexo_i2c_transfer(int id, int addr, uint8_t *reg, size_t reg_len, uint8_t *buff, size_t len) {
    if (!vexo_i2c_exist(id)) return -1;
    if (reg && reg_len)
        return I2C_BlockRead(static_cast<uint8_t>(id), static_cast<uint8_t>(addr), reg,
                             static_cast<uint8_t>(reg_len), buff, static_cast<uint32_t>(len), kBlockTimeoutMs,
                             nullptr, nullptr);
    return vexo_i2c_send(id, addr, buff, len);
}

int vexo_i2c_no_block_transfer(int id, int addr, uint8_t is_read, uint8_t *reg, size_t reg_len, uint8_t *buff,
                               size_t len, uint16_t Toms, vexo_i2c_cb_t CB, void *pParam) {
    if (!vexo_i2c_exist(id)) return -1;
    auto bus = static_cast<uint8_t>(id);
    int32_t last = 0;
    // The bus must have finished its previous transfer, otherwise this one is refused. The old
    // result is fetched but not used.
    if (!I2C_WaitResult(bus, &last)) return -1;
    // The callback is set before the transfer starts, so even a very quick completion finds it.
    I2C_Prepare(bus, static_cast<uint16_t>(addr), 1, CB, pParam);
    I2C_SetNoBlock(bus);
    // A register always means a read; is_read counts only without one.
    if (reg && reg_len)
        return I2C_MasterXfer(bus, I2C_OP_READ_REG, reg, static_cast<uint32_t>(reg_len), buff,
                              static_cast<uint32_t>(len), Toms);
    return I2C_MasterXfer(bus, is_read ? I2C_OP_READ : I2C_OP_WRITE, nullptr, 0, buff,
                          static_cast<uint32_t>(len), Toms);
}

int vexo_i2c_set_polling_mode(int, uint8_t) {
    return -1;
}

} // extern "C"
