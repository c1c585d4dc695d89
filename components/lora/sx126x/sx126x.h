// Our SX126x command layer (SX1268, LLCC68): the radio's SPI commands and
// registers as its datasheet gives them, the radio operations the lora
// library calls, and the board port the layer calls for SPI and pins.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Opcodes.
enum {
    RADIO_CLR_IRQSTATUS = 0x02,
    RADIO_SET_DIOIRQPARAMS = 0x08,
    RADIO_WRITE_REGISTER = 0x0D,
    RADIO_WRITE_BUFFER = 0x0E,
    RADIO_GET_PACKETTYPE = 0x11,
    RADIO_GET_IRQSTATUS = 0x12,
    RADIO_GET_RXBUFFERSTATUS = 0x13,
    RADIO_GET_PACKETSTATUS = 0x14,
    RADIO_GET_RSSIINST = 0x15,
    RADIO_GET_ERROR = 0x17,
    RADIO_READ_REGISTER = 0x1D,
    RADIO_READ_BUFFER = 0x1E,
    RADIO_SET_STANDBY = 0x80,
    RADIO_SET_RX = 0x82,
    RADIO_SET_TX = 0x83,
    RADIO_SET_SLEEP = 0x84,
    RADIO_SET_RFFREQUENCY = 0x86,
    RADIO_SET_PACKETTYPE = 0x8A,
    RADIO_SET_MODULATIONPARAMS = 0x8B,
    RADIO_SET_PACKETPARAMS = 0x8C,
    RADIO_SET_TXPARAMS = 0x8E,
    RADIO_SET_BUFFERBASEADDRESS = 0x8F,
    RADIO_CALIBRATE = 0x89,
    RADIO_SET_PACONFIG = 0x95,
    RADIO_SET_REGULATORMODE = 0x96,
    RADIO_SET_TCXOMODE = 0x97,
    RADIO_CALIBRATEIMAGE = 0x98,
    RADIO_SET_RFSWITCHMODE = 0x9D,
    RADIO_SET_LORASYMBTIMEOUT = 0xA0,
    RADIO_GET_STATUS = 0xC0,
};

// Registers.
#define REG_LR_SYNCWORD 0x0740u
#define REG_IQ_POLARITY 0x0736u
#define REG_OCP 0x08E7u

// Interrupt bits.
enum {
    IRQ_TX_DONE = 1u << 0,
    IRQ_RX_DONE = 1u << 1,
    IRQ_PREAMBLE_DETECTED = 1u << 2,
    IRQ_SYNCWORD_VALID = 1u << 3,
    IRQ_HEADER_VALID = 1u << 4,
    IRQ_HEADER_ERROR = 1u << 5,
    IRQ_CRC_ERROR = 1u << 6,
    IRQ_CAD_DONE = 1u << 7,
    IRQ_CAD_ACTIVITY_DETECTED = 1u << 8,
    IRQ_RX_TX_TIMEOUT = 1u << 9,
    IRQ_RADIO_ALL = 0x03FF,
};

typedef enum { MODEM_FSK = 0, MODEM_LORA = 1 } RadioModems_t;
typedef enum { RADIO_RAMP_10_US = 0, RADIO_RAMP_20_US, RADIO_RAMP_40_US } RadioRampTimes_t;

typedef enum { MODE_SLEEP, MODE_STDBY_RC, MODE_TX, MODE_RX } RadioOperatingModes_t;

typedef struct {
    void (*TxDone)(void);
    void (*TxTimeout)(void);
    void (*RxDone)(uint8_t *payload, uint16_t size, int16_t rssi, int8_t snr);
    void (*RxTimeout)(void);
    void (*RxError)(void);
} RadioEvents_t;

// The radio's packet limit.
#define SX126X_MAX_PAYLOAD 255u

// Radio operations. RadioEventsInit only stores the callbacks; the others
// talk to the radio and must be called under the caller's bus lock.
void RadioEventsInit(RadioEvents_t *events);
void RadioInit(RadioEvents_t *events);
void RadioSetChannel(uint32_t freq);
void RadioSetTxConfig(RadioModems_t modem, int8_t power, uint32_t fdev, uint32_t bandwidth, uint32_t datarate,
                      uint8_t coderate, uint16_t preambleLen, bool fixLen, bool crcOn, bool freqHopOn,
                      uint8_t hopPeriod, bool iqInverted, uint32_t timeout, bool lowDatarateOptimize);
void RadioSetRxConfig(RadioModems_t modem, uint32_t bandwidth, uint32_t datarate, uint8_t coderate,
                      uint32_t bandwidthAfc, uint16_t preambleLen, uint16_t symbTimeout, bool fixLen,
                      uint8_t payloadLen, bool crcOn, bool freqHopOn, uint8_t hopPeriod, bool iqInverted,
                      bool rxContinuous, bool lowDatarateOptimize);
void RadioSend(const uint8_t *data, uint8_t size);
void RadioRx(uint32_t timeout_ms);
void RadioStandby(void);
void RadioSleep(void);
// Reads and clears the pending interrupt when DIO1 is high and calls the
// event callbacks.
void RadioIrqProcess(void);

// Command layer.
void SX126xCheckDeviceReady(void);
void SX126xSetTxParams(int8_t power, RadioRampTimes_t rampTime);
RadioOperatingModes_t SX126xGetOperatingMode(void);

// Board port.
void SX126xReset(void);
// 0, or -1 when BUSY stayed high past its bound.
int SX126xWaitOnBusy(void);
void SX126xWakeup(void);
void SX126xWriteCommand(uint8_t command, const uint8_t *buffer, uint16_t size);
void SX126xReadCommand(uint8_t command, uint8_t *buffer, uint16_t size);
void SX126xWriteRegisters(uint16_t address, const uint8_t *buffer, uint16_t size);
void SX126xWriteRegister(uint16_t address, uint8_t value);
void SX126xReadRegisters(uint16_t address, uint8_t *buffer, uint16_t size);
uint8_t SX126xReadRegister(uint16_t address);
void SX126xWriteBuffer(uint8_t offset, const uint8_t *buffer, uint8_t size);
void SX126xReadBuffer(uint8_t offset, uint8_t *buffer, uint8_t size);
void SX126xSetRfTxPower(int8_t power);
uint8_t SX126xGetPaSelect(uint32_t channel);
uint8_t SX126xGetIrqFired(void);
void SX126xAntSwOn(void);
void SX126xAntSwOff(void);
void SX126xDelayMs(uint32_t ms);
void SX126xSetNss(uint8_t level);
uint8_t SX126xSpiIn(void);
void SX126xSpiOut(uint8_t data);

// Wiring the board port uses, set by lora.init.
extern uint8_t SX126xSpi, SX126xCsPin, SX126xResetPin, SX126xBusyPin, SX126xDio1Pin;

#ifdef __cplusplus
}
#endif
