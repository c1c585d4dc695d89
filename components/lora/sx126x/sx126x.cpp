// Our SX126x command layer and the radio operations over it, LoRa only. The
// transmit and receive settings are kept apart and each written to the radio
// before its own operation, so a receive configuration never changes what is
// sent.
#include "sx126x.h"

#include <string.h>

#include <initializer_list>

namespace {

constexpr uint32_t kXtalHz = 32000000;
constexpr uint32_t kTimeoutPerMs = 64; // the radio's time-out counts 15.625 us steps
// Time-outs stop one step below the all-ones value, which the radio reads as receive without end,
// so a long finite time-out can't turn into a continuous receive.
constexpr uint32_t kTimeoutMax = 0xFFFFFE, kRxContinuous = 0xFFFFFF;
constexpr uint8_t kStandbyRc = 0;
constexpr uint8_t kRegulatorDcdc = 1;
constexpr uint8_t kCalibrateAll = 0x7F;
constexpr uint8_t kSleepWarmStart = 0x04;
constexpr uint8_t kPacketLora = 1;
constexpr uint8_t kSyncPrivate[2] = {0x14, 0x24};
constexpr uint8_t kOcp140mA = 0x38;
constexpr uint8_t kIqStandardBit = 1u << 2;

// The fields hold the bytes the radio expects, not the caller's arguments: bw is the code from
// prvBandwidthCode, and implicit, crc and iq are 0 or 1, with iq 1 for inverted.
struct LoraSettings {
    uint8_t sf, bw, cr, ldro;
    uint16_t preamble;
    uint8_t implicit, payload, crc, iq;
};

RadioEvents_t *prvEvents;
// This is the software's own view of the radio and is not read back from it, so each operation
// that changes the radio's state must also set it.
RadioOperatingModes_t prvMode = MODE_STDBY_RC;
LoraSettings prvTx = {9, 0x04, 4, 0, 8, 0, SX126X_MAX_PAYLOAD, 1, 0};
LoraSettings prvRx = prvTx;
uint32_t prvTxTimeoutMs;
bool prvRxContinuous;
int8_t prvPower;
uint32_t prvImageFreq; // the band the image was calibrated for (0: none)

uint8_t prvBandwidthCode(uint32_t bw) {
    static const uint8_t codes[3] = {0x04, 0x05, 0x06}; // 125, 250, 500 kHz
    return bw < 3 ? codes[bw] : codes[0];
}

// Low-data-rate optimisation is needed once a symbol lasts 16 ms or more.
uint8_t prvLdro(uint32_t bw, uint32_t sf, bool forced) {
    // bw is the caller's index, not the radio's code. A symbol lasts 2^sf / bandwidth: at 125 kHz
    // sf 11 gives 2048 / 125000 = 16.4 ms and sf 10 only 8.2 ms; at 250 kHz just sf 12 reaches
    // 16.4 ms, and at 500 kHz none does.
    return forced || (bw == 0 && sf >= 11) || (bw == 1 && sf == 12);
}

void prvCommand(uint8_t op, std::initializer_list<uint8_t> args) {
    // args must fit these 16 bytes; the longest list in use is the eight bytes of prvIrqMask.
    uint8_t buf[16];
    uint16_t n = 0;
    for (uint8_t b : args)
        buf[n++] = b;
    SX126xWriteCommand(op, buf, n);
}

void prvSetStandby() {
    prvCommand(RADIO_SET_STANDBY, {kStandbyRc});
    prvMode = MODE_STDBY_RC;
}

void prvApply(const LoraSettings &s, uint8_t payload) {
    // The packet type goes first because the radio interprets the modulation and packet parameters
    // that follow by it.
    prvCommand(RADIO_SET_PACKETTYPE, {kPacketLora});
    prvCommand(RADIO_SET_MODULATIONPARAMS, {s.sf, s.bw, s.cr, s.ldro});
    // Spreading factors 5 and 6 need a preamble of at least 12 symbols.
    uint16_t pre = (s.sf <= 6 && s.preamble < 12) ? 12 : s.preamble;
    prvCommand(RADIO_SET_PACKETPARAMS,
               {static_cast<uint8_t>(pre >> 8), static_cast<uint8_t>(pre), s.implicit, payload, s.crc, s.iq});
    // Datasheet errata: the IQ polarity register bit must follow the setting.
    uint8_t iqreg = SX126xReadRegister(REG_IQ_POLARITY);
    // The other bits of the register are written back as they were read: an inverted setting
    // clears the bit and a standard one sets it.
    SX126xWriteRegister(REG_IQ_POLARITY,
                        s.iq ? static_cast<uint8_t>(iqreg & ~kIqStandardBit) : (iqreg | kIqStandardBit));
}

void prvIrqMask(uint16_t mask) {
    auto hi = static_cast<uint8_t>(mask >> 8), lo = static_cast<uint8_t>(mask);
    // The mask is sent twice, once to enable the interrupts and once to route them to DIO1, the
    // pin RadioIrqProcess relies on. The zeros leave DIO2 and DIO3 without any.
    prvCommand(RADIO_SET_DIOIRQPARAMS, {hi, lo, hi, lo, 0, 0, 0, 0});
}

void prvTimed(uint8_t op, uint32_t steps) {
    prvCommand(op, {static_cast<uint8_t>(steps >> 16), static_cast<uint8_t>(steps >> 8),
                    static_cast<uint8_t>(steps)});
}

uint32_t prvSteps(uint32_t ms) {
    // The product is taken in 64 bits so that a large ms can't wrap. 1000 ms gives 64000 steps;
    // 262143 ms still fits in the radio's 24 bits, and from 262144 ms on the result is
    // kTimeoutMax.
    uint64_t s = uint64_t{ms} * kTimeoutPerMs;
    return s > kTimeoutMax ? kTimeoutMax : static_cast<uint32_t>(s);
}

void prvCalibrateImage(uint32_t freq) {
    uint8_t f1, f2;
    // The bounds are exclusive: 868000000 takes the second pair, 433000000 the last, and exactly
    // 900000000 still the second.
    if (freq > 900000000) {
        f1 = 0xE1, f2 = 0xE9;
    } else if (freq > 850000000) {
        f1 = 0xD7, f2 = 0xDB;
    } else if (freq > 770000000) {
        f1 = 0xC1, f2 = 0xC5;
    } else if (freq > 460000000) {
        f1 = 0x75, f2 = 0x81;
    } else {
        f1 = 0x6B, f2 = 0x6F;
    }
    prvCommand(RADIO_CALIBRATEIMAGE, {f1, f2});
}

} // namespace

extern "C" {

void SX126xCheckDeviceReady(void) {
    if (prvMode == MODE_SLEEP) {
        SX126xWakeup();
        // With the mode moved on, the next call takes the BUSY branch instead of waking the radio
        // again.
        prvMode = MODE_STDBY_RC;
    } else {
        SX126xWaitOnBusy();
    }
}

RadioOperatingModes_t SX126xGetOperatingMode(void) {
    return prvMode;
}

// The high-power amplifier of the SX1268/LLCC68: -9 to +22 dBm.
void SX126xSetTxParams(int8_t power, RadioRampTimes_t rampTime) {
    if (power > 22) power = 22;
    if (power < -9) power = -9;
    prvCommand(RADIO_SET_PACONFIG, {0x04, 0x07, 0x00, 0x01});
    SX126xWriteRegister(REG_OCP, kOcp140mA);
    // The power is sent as a two's complement byte, so -9 dBm goes out as 0xF7.
    prvCommand(RADIO_SET_TXPARAMS, {static_cast<uint8_t>(power), static_cast<uint8_t>(rampTime)});
}

void RadioEventsInit(RadioEvents_t *events) {
    prvEvents = events;
}

void RadioInit(RadioEvents_t *events) {
    prvEvents = events;
    // The remembered state is cleared along with the reset: a mode left at sleep would be wrong
    // afterwards, and prvImageFreq at 0 makes the next RadioSetChannel calibrate again. prvTx and
    // prvRx keep their values.
    prvMode = MODE_STDBY_RC;
    prvImageFreq = 0;
    SX126xReset();
    SX126xWaitOnBusy();
    prvSetStandby();
    prvCommand(RADIO_SET_REGULATORMODE, {kRegulatorDcdc});
    prvCommand(RADIO_CALIBRATE, {kCalibrateAll});
    prvCommand(RADIO_SET_RFSWITCHMODE, {1});
    // Transmit and receive both start at offset 0 and share the radio's buffer, which is why
    // RadioSend writes its data at 0.
    prvCommand(RADIO_SET_BUFFERBASEADDRESS, {0, 0});
    prvCommand(RADIO_SET_PACKETTYPE, {kPacketLora});
    SX126xWriteRegisters(REG_LR_SYNCWORD, kSyncPrivate, 2);
    prvIrqMask(IRQ_RADIO_ALL);
}

void RadioSetChannel(uint32_t freq) {
    if (prvImageFreq != freq) {
        prvCalibrateImage(freq);
        prvImageFreq = freq;
    }
    // The radio counts frequency in steps of 32 MHz / 2^25. The shift needs 64 bits: 433000000
    // becomes 454033408, or 0x1B100000, sent high byte first.
    auto word = static_cast<uint32_t>((uint64_t{freq} << 25) / kXtalHz);
    prvCommand(RADIO_SET_RFFREQUENCY, {static_cast<uint8_t>(word >> 24), static_cast<uint8_t>(word >> 16),
                                       static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)});
}

void RadioSetTxConfig(RadioModems_t modem, int8_t power, uint32_t, uint32_t bandwidth, uint32_t datarate,
                      uint8_t coderate, uint16_t preambleLen, bool fixLen, bool crcOn, bool, uint8_t,
                      bool iqInverted, uint32_t timeout, bool lowDatarateOptimize) {
    // Any other modem returns before the radio or the stored settings are touched.
    if (modem != MODEM_LORA) return;
    prvSetStandby();
    prvTx = {static_cast<uint8_t>(datarate),
             prvBandwidthCode(bandwidth),
             coderate,
             prvLdro(bandwidth, datarate, lowDatarateOptimize),
             preambleLen,
             fixLen,
             SX126X_MAX_PAYLOAD,
             crcOn,
             iqInverted};
    prvTxTimeoutMs = timeout;
    prvPower = power;
    // The packet length isn't known yet, so the maximum stands in; RadioSend applies the settings
    // again with the real size.
    prvApply(prvTx, prvTx.payload);
    SX126xSetRfTxPower(power);
}

void RadioSetRxConfig(RadioModems_t modem, uint32_t bandwidth, uint32_t datarate, uint8_t coderate, uint32_t,
                      uint16_t preambleLen, uint16_t symbTimeout, bool fixLen, uint8_t payloadLen, bool crcOn,
                      bool, uint8_t, bool iqInverted, bool rxContinuous, bool lowDatarateOptimize) {
    if (modem != MODEM_LORA) return;
    prvSetStandby();
    // With a fixed length there is no header to carry the size, so payloadLen must match the
    // sender's; otherwise any size up to the maximum is accepted.
    prvRx = {static_cast<uint8_t>(datarate),
             prvBandwidthCode(bandwidth),
             coderate,
             prvLdro(bandwidth, datarate, lowDatarateOptimize),
             preambleLen,
             fixLen,
             fixLen ? payloadLen : static_cast<uint8_t>(SX126X_MAX_PAYLOAD),
             crcOn,
             iqInverted};
    prvRxContinuous = rxContinuous;
    prvApply(prvRx, prvRx.payload);
    prvCommand(RADIO_SET_LORASYMBTIMEOUT, {static_cast<uint8_t>(symbTimeout)});
}

void RadioSend(const uint8_t *data, uint8_t size) {
    prvIrqMask(IRQ_TX_DONE | IRQ_RX_TX_TIMEOUT);
    // A receive may have left its own settings in the radio, so the transmit ones are written
    // before every packet, with this packet's size.
    prvApply(prvTx, size);
    SX126xWriteBuffer(0, data, size);
    // RadioIrqProcess uses this mode to tell a transmit time-out from a receive one, since both
    // raise the same interrupt bit.
    prvMode = MODE_TX;
    prvTimed(RADIO_SET_TX, prvSteps(prvTxTimeoutMs));
}

void RadioRx(uint32_t timeout_ms) {
    prvIrqMask(IRQ_RX_DONE | IRQ_RX_TX_TIMEOUT | IRQ_CRC_ERROR | IRQ_HEADER_ERROR);
    prvApply(prvRx, prvRx.payload);
    prvMode = MODE_RX;
    // A continuous configuration ignores timeout_ms. Otherwise 0 makes the radio wait for one
    // packet with no time limit.
    prvTimed(RADIO_SET_RX, prvRxContinuous ? kRxContinuous : prvSteps(timeout_ms));
}

void RadioStandby(void) {
    prvSetStandby();
}

void RadioSleep(void) {
    prvCommand(RADIO_SET_SLEEP, {kSleepWarmStart});
    // This is set after the command: earlier, SX126xCheckDeviceReady would take a radio that is
    // still awake for a sleeping one.
    prvMode = MODE_SLEEP;
    SX126xDelayMs(2);
}

void RadioIrqProcess(void) {
    // A radio that does not answer (BUSY stuck) has no status worth reading.
    if (!SX126xGetIrqFired() || SX126xWaitOnBusy() != 0) return;
    uint8_t st[2] = {0, 0};
    SX126xReadCommand(RADIO_GET_IRQSTATUS, st, 2);
    uint16_t irq = static_cast<uint16_t>(st[0] << 8 | st[1]);
    // Just the bits that were read are cleared, so an interrupt raised in between stays pending
    // for the next call.
    prvCommand(RADIO_CLR_IRQSTATUS, {st[0], st[1]});
    // The mode is saved because the branches below, or a callback, may change it before the
    // time-out check needs it.
    RadioOperatingModes_t was = prvMode;
    if (irq & IRQ_TX_DONE) {
        prvMode = MODE_STDBY_RC;
        if (prvEvents && prvEvents->TxDone) prvEvents->TxDone();
    }
    if (irq & IRQ_RX_DONE) {
        if (!prvRxContinuous) prvMode = MODE_STDBY_RC;
        if (irq & IRQ_CRC_ERROR) {
            if (prvEvents && prvEvents->RxError) prvEvents->RxError();
        } else {
            uint8_t rb[2] = {0, 0}, ps[3] = {0, 0, 0};
            SX126xReadCommand(RADIO_GET_RXBUFFERSTATUS, rb, 2);
            uint8_t payload[SX126X_MAX_PAYLOAD];
            // rb holds the packet's length and its start offset. The length is one byte, so it
            // can't exceed the 255 bytes of payload.
            SX126xReadBuffer(rb[1], payload, rb[0]);
            SX126xReadCommand(RADIO_GET_PACKETSTATUS, ps, 3);
            // The radio reports signal strength as minus twice the dBm value: 160 gives -80.
            auto rssi = static_cast<int16_t>(-ps[0] / 2);
            // The ratio comes in signed quarter decibels; adding 2 before the shift rounds to the
            // nearest whole one. 10 (2.5 dB) gives 3 and -10 gives -2.
            auto snr = static_cast<int8_t>((static_cast<int8_t>(ps[1]) + 2) >> 2);
            // payload lives on this function's stack, so the callback must copy what it wants to
            // keep.
            if (prvEvents && prvEvents->RxDone) prvEvents->RxDone(payload, rb[0], rssi, snr);
        }
    } else if (irq & (IRQ_HEADER_ERROR | IRQ_CRC_ERROR)) {
        if (!prvRxContinuous) prvMode = MODE_STDBY_RC;
        if (prvEvents && prvEvents->RxError) prvEvents->RxError();
    }
    if (irq & IRQ_RX_TX_TIMEOUT) {
        prvMode = MODE_STDBY_RC;
        if (was == MODE_TX) {
            if (prvEvents && prvEvents->TxTimeout) prvEvents->TxTimeout();
        } else if (prvEvents && prvEvents->RxTimeout) {
            prvEvents->RxTimeout();
        }
    }
}

} // extern "C"
