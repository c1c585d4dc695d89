// Board port of the SX126x command layer: the radio on one SPI bus with its
// chip select, reset, BUSY and DIO1 on GPIOs. Every transaction waits for the
// radio to be ready first and for BUSY to fall after it.
#include "sx126x.h"

#include "vexo_gpio.h"
#include "vexo_spi.h"
#include "vexo_timer.h"

// Defined ahead of vexo_log.h so that the header already sees the tag when it is included.
#define VEXO_LOG_TAG "lora"
#include "vexo_log.h"

// All five start at zero, so they must be assigned before the first call to any function here that
// touches the bus or a pin.
uint8_t SX126xSpi, SX126xCsPin, SX126xResetPin, SX126xBusyPin, SX126xDio1Pin;

namespace {

// BUSY stays high for at most a few milliseconds (calibration, waking up);
// a radio that holds it far longer is absent or hung.
constexpr uint32_t kBusyMaxMs = 100;
// Filler byte sent while the radio returns its status, ahead of the data in a read.
constexpr uint8_t kNop = 0x00;

void prvSend(const uint8_t *data, uint16_t n) {
    // Commands without parameters arrive with n == 0; skipping them keeps an empty transfer away
    // from the SPI driver.
    if (n) vexo_spi_send(SX126xSpi, reinterpret_cast<const char *>(data), n);
}

void prvRecv(uint8_t *data, uint16_t n) {
    if (n) vexo_spi_recv(SX126xSpi, reinterpret_cast<char *>(data), n);
}

} // namespace

extern "C" {

// Reset is active low: the line is held low for 20 ms, with 10 ms of settling on either side, so a
// call takes about 40 ms.
void SX126xReset(void) {
    SX126xDelayMs(10);
    vexo_gpio_set(SX126xResetPin, VEXO_GPIO_LOW);
    SX126xDelayMs(20);
    vexo_gpio_set(SX126xResetPin, VEXO_GPIO_HIGH);
    SX126xDelayMs(10);
}

int SX126xWaitOnBusy(void) {
    // The pin is read before each 1 ms delay, so an idle radio costs no delay. If BUSY never
    // falls, 100 delays pass and the 101st read ends in the error return.
    for (uint32_t waited = 0; vexo_gpio_get(SX126xBusyPin) != VEXO_GPIO_LOW; waited++) {
        if (waited >= kBusyMaxMs) {
            VLOGE("busy stuck high for %ums", static_cast<unsigned>(kBusyMaxMs));
            return -1;
        }
        SX126xDelayMs(1);
    }
    return 0;
}

void SX126xWakeup(void) {
    // The falling chip select is what wakes a sleeping radio; the status request just gives the
    // transaction harmless content. There is no ready check first, because BUSY is high during
    // sleep.
    const uint8_t cmd[2] = {RADIO_GET_STATUS, kNop};
    SX126xSetNss(0);
    prvSend(cmd, 2);
    SX126xSetNss(1);
    SX126xWaitOnBusy();
}

void SX126xWriteCommand(uint8_t command, const uint8_t *buffer, uint16_t size) {
    SX126xCheckDeviceReady();
    SX126xSetNss(0);
    prvSend(&command, 1);
    prvSend(buffer, size);
    SX126xSetNss(1);
    // A sleeping radio holds BUSY high, so waiting after this command would use up the full 100 ms
    // and log a false error.
    if (command != RADIO_SET_SLEEP) SX126xWaitOnBusy();
}

void SX126xReadCommand(uint8_t command, uint8_t *buffer, uint16_t size) {
    // The status byte comes back during the filler, so the bytes received next are all payload and
    // buffer[0] is the first result.
    const uint8_t head[2] = {command, kNop};
    SX126xCheckDeviceReady();
    SX126xSetNss(0);
    prvSend(head, 2);
    prvRecv(buffer, size);
    SX126xSetNss(1);
    SX126xWaitOnBusy();
}

void SX126xWriteRegisters(uint16_t address, const uint8_t *buffer, uint16_t size) {
    // The address goes out high byte first: 0x0740 is sent as 0x07, 0x40.
    const uint8_t head[3] = {RADIO_WRITE_REGISTER, static_cast<uint8_t>(address >> 8),
                             static_cast<uint8_t>(address)};
    SX126xCheckDeviceReady();
    SX126xSetNss(0);
    prvSend(head, 3);
    prvSend(buffer, size);
    SX126xSetNss(1);
    SX126xWaitOnBusy();
}

void SX126xWriteRegister(uint16_t address, uint8_t value) {
    SX126xWriteRegisters(address, &value, 1);
}

void SX126xReadRegisters(uint16_t address, uint8_t *buffer, uint16_t size) {
    // Unlike the write header, this one ends in a filler byte; without it the status would land in
    // buffer[0] and shift the data by one.
    const uint8_t head[4] = {RADIO_READ_REGISTER, static_cast<uint8_t>(address >> 8),
                             static_cast<uint8_t>(address), kNop};
    SX126xCheckDeviceReady();
    SX126xSetNss(0);
    prvSend(head, 4);
    prvRecv(buffer, size);
    SX126xSetNss(1);
    SX126xWaitOnBusy();
}

uint8_t SX126xReadRegister(uint16_t address) {
    uint8_t v = 0;
    SX126xReadRegisters(address, &v, 1);
    return v;
}

void SX126xWriteBuffer(uint8_t offset, const uint8_t *buffer, uint8_t size) {
    const uint8_t head[2] = {RADIO_WRITE_BUFFER, offset};
    SX126xCheckDeviceReady();
    SX126xSetNss(0);
    prvSend(head, 2);
    prvSend(buffer, size);
    SX126xSetNss(1);
    SX126xWaitOnBusy();
}

void SX126xReadBuffer(uint8_t offset, uint8_t *buffer, uint8_t size) {
    const uint8_t head[3] = {RADIO_READ_BUFFER, offset, kNop};
    SX126xCheckDeviceReady();
    SX126xSetNss(0);
    prvSend(head, 3);
    prvRecv(buffer, size);
    SX126xSetNss(1);
    SX126xWaitOnBusy();
}

void SX126xSetRfTxPower(int8_t power) {
    SX126xSetTxParams(power, RADIO_RAMP_40_US);
}

uint8_t SX126xGetPaSelect(uint32_t) {
    return 2;
}

uint8_t SX126xGetIrqFired(void) {
    // Reports the present level of DIO1, not a stored event: 1 while the line is high, otherwise
    // 0.
    return static_cast<uint8_t>(vexo_gpio_get(SX126xDio1Pin) == VEXO_GPIO_HIGH);
}

// DIO2 switches the antenna.
void SX126xAntSwOn(void) {}
void SX126xAntSwOff(void) {}

void SX126xDelayMs(uint32_t ms) {
    vexo_timer_mdelay(ms);
}

void SX126xSetNss(uint8_t level) {
    // Chip select is active low: 0 opens a transaction and any other value closes it.
    vexo_gpio_set(SX126xCsPin, level ? VEXO_GPIO_HIGH : VEXO_GPIO_LOW);
}

uint8_t SX126xSpiIn(void) {
    // Moves one byte without touching chip select, so the caller has to frame it with
    // SX126xSetNss.
    char b = 0;
    vexo_spi_recv(SX126xSpi, &b, 1);
    return static_cast<uint8_t>(b);
}

void SX126xSpiOut(uint8_t data) {
    char b = static_cast<char>(data);
    vexo_spi_send(SX126xSpi, &b, 1);
}

} // extern "C"
