// The SX1268/LLCC68 radio model: command decoding on the SPI wire, BUSY and
// DIO1 on the pin net, mode changes and packets on the board clock.
#include "sx126x.h"

#include <stdlib.h>

#include <memory>
#include <sstream>

#include "panel_attach.h"
#include "sim/supervisor.h"

namespace vx::sim::sx126x {
namespace {

// Opcodes.
enum : uint8_t {
    kResetStats = 0x00,
    kClearIrqStatus = 0x02,
    kClearDeviceErrors = 0x07,
    kSetDioIrqParams = 0x08,
    kWriteRegister = 0x0D,
    kWriteBuffer = 0x0E,
    kGetStats = 0x10,
    kGetPacketType = 0x11,
    kGetIrqStatus = 0x12,
    kGetRxBufferStatus = 0x13,
    kGetPacketStatus = 0x14,
    kGetRssiInst = 0x15,
    kGetDeviceErrors = 0x17,
    kReadRegister = 0x1D,
    kReadBuffer = 0x1E,
    kSetStandby = 0x80,
    kSetRx = 0x82,
    kSetTx = 0x83,
    kSetSleep = 0x84,
    kSetRfFrequency = 0x86,
    kSetCadParams = 0x88,
    kCalibrate = 0x89,
    kSetPacketType = 0x8A,
    kSetModulationParams = 0x8B,
    kSetPacketParams = 0x8C,
    kSetTxParams = 0x8E,
    kSetBufferBaseAddress = 0x8F,
    kSetRxTxFallbackMode = 0x93,
    kSetRxDutyCycle = 0x94,
    kSetPaConfig = 0x95,
    kSetRegulatorMode = 0x96,
    kSetDio3AsTcxoCtrl = 0x97,
    kCalibrateImage = 0x98,
    kSetDio2AsRfSwitchCtrl = 0x9D,
    kStopTimerOnPreamble = 0x9F,
    kSetLoraSymbNumTimeout = 0xA0,
    kGetStatus = 0xC0,
    kSetFs = 0xC1,
    kSetCad = 0xC5,
    kSetTxContinuousWave = 0xD1,
    kSetTxInfinitePreamble = 0xD2,
};

// How long BUSY stays high.
constexpr Tick kBusyCommand = 2 * kTicksPerUs;
constexpr Tick kBusyModeChange = 60 * kTicksPerUs; // to FS, TX or RX: the PLL locks
constexpr Tick kBusyCalibrate = 3500 * kTicksPerUs;
constexpr Tick kBusyCalibrateImage = 1000 * kTicksPerUs;
constexpr Tick kBusyColdStart = 3500 * kTicksPerUs; // after power-on, reset or a cold wake-up
constexpr Tick kBusyWarmStart = 340 * kTicksPerUs;
// Timeouts arrive on the wire as counts of this step; 64 of them make 1 ms, or 48000 board ticks.
constexpr Tick kTimeoutStep = 750; // 15.625 µs

// Tells execute() which commands leave cmd_status_ alone. Each other opcode resets it to kCmdOk
// first, so a result such as a timeout can be read several times before the next setting command
// wipes it.
bool is_get(uint8_t op) {
    switch (op) {
    case kGetStats:
    case kGetPacketType:
    case kGetIrqStatus:
    case kGetRxBufferStatus:
    case kGetPacketStatus:
    case kGetRssiInst:
    case kGetDeviceErrors:
    case kReadRegister:
    case kReadBuffer:
    case kGetStatus:
        return true;
    default:
        return false;
    }
}

// Big-endian value of n bytes from index `at`, with no bounds check: callers run need() first. For
// the command 82 00 01 40, be(c, 1, 3) is 0x000140, or 320. More than 4 bytes would push the first
// ones out.
uint32_t be(const std::vector<uint8_t> &c, size_t at, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; i++)
        v = v << 8 | c[at + i];
    return v;
}

} // namespace

uint32_t bandwidth_hz(uint8_t code) {
    // By code 0x00-0x0A; 0x07 is not a bandwidth.
    static constexpr uint32_t kHz[] = {7'810,   15'630, 31'250, 62'500, 125'000, 250'000,
                                       500'000, 0,      10'420, 20'830, 41'670};
    // Zero marks an unknown code; params_valid() and time_on_air() test for it before the value
    // can become a divisor.
    return code < sizeof kHz / sizeof kHz[0] ? kHz[code] : 0;
}

// Symbols: preamble + 4.25 (6.25 at SF5 and SF6) + 8 + the payload's blocks of
// (4 x SF, or 4 x (SF - 2) with low data rate optimisation) bits, each coded
// into CR + 4 symbols; the bits are the payload, the CRC, an explicit
// header's 20 and, from SF7 on, 8 more.
Tick time_on_air(const LoraParams &p, unsigned length) {
    uint32_t bw = bandwidth_hz(p.bw);
    if (!bw || p.sf < 5 || p.sf > 12) return 0;
    bool low_sf = p.sf < 7;
    // Signed on purpose: an empty payload at SF12 with an implicit header and no CRC gives -48 + 8
    // = -40, which the next steps turn into zero blocks.
    int bits =
        8 * static_cast<int>(length) + (p.crc ? 16 : 0) - 4 * p.sf + (low_sf ? 0 : 8) + (p.implicit ? 0 : 20);
    int per_block = 4 * (p.sf - (p.ldro ? 2 : 0));
    int blocks = bits > 0 ? (bits + per_block - 1) / per_block : 0;
    // Counted in quarter symbols so that 4.25 and 6.25 stay whole (17 and 25). Ten bytes at SF7,
    // 125 kHz, CR 1, preamble 8, with CRC and explicit header: 96 bits in blocks of 28 make 4
    // blocks, so 32 + 17 + 4 x (8 + 4 x 5) = 161 quarters, or 40.25 symbols of 1.024 ms: 41.216
    // ms.
    uint64_t quarter_symbols = 4ull * p.preamble + (low_sf ? 25 : 17) + 4ull * (8 + blocks * (p.cr + 4));
    // 64-bit throughout, and the division below rounds up, so the end of a packet is not placed
    // before its last symbol is over.
    uint64_t num = quarter_symbols * (uint64_t{1} << p.sf) * kTicksPerSecond, den = 4ull * bw;
    return (num + den - 1) / den;
}

// The radio starts as after power-on, with BUSY high for the cold start. A low level on the reset
// pin puts it back in that state and holds it there; the cold start is timed from the release.
Radio::Radio(Chip chip, const Wiring &w) : chip_(chip), w_(w), owner_(pins::attach("sx126x")) {
    power_on_state();
    pins::drive(owner_, w_.reset, pins::Drive::PullUp); // the chip's own pull-up on NRESET
    if (w_.reset != pins::kNoPin)
        reset_watch_ = pins::watch(w_.reset, [this](int, bool level) {
            if (!level) {
                in_reset_ = true;
                cancel_timers();
                // A BUSY period still running would otherwise end during the reset and drop the
                // pin while the chip is held.
                cancel(busy_event_);
                busy_event_ = 0;
                power_on_state();
                busy_ = true;
                update_pins();
            } else if (in_reset_) {
                // Acts just on a release that follows a low level seen here; a high level without
                // one does not restart the chip.
                in_reset_ = false;
                set_busy_for(kBusyColdStart);
            }
        });
    set_busy_for(kBusyColdStart);
}

// The scheduled events and the pin watch hold `this`, so they must be gone before the object is.
Radio::~Radio() {
    cancel_timers();
    cancel(busy_event_);
    if (reset_watch_) pins::unwatch(reset_watch_);
    if (listening_ && air_) air_->listening(*this, false);
    pins::release(owner_);
}

// Restores registers, settings and flags, but neither cancels timers nor moves pins: callers
// cancel what is pending first and update BUSY and DIO1 afterwards. The packet statistics are left
// as they are.
void Radio::power_on_state() {
    // Remembered because listening_ is cleared below, and the air still has to hear that this
    // radio stopped listening.
    bool was_listening = listening_;
    mode_ = Mode::StbyRc;
    cmd_status_ = kCmdOk;
    packet_type_ = 0;
    fallback_ = 0x20;
    irq_ = irq_mask_ = dio1_mask_ = dio2_mask_ = dio3_mask_ = 0;
    errors_ = 0;
    rf_freq_ = 0;
    power_ = 0;
    tx_base_ = rx_base_ = rx_len_ = rx_start_ = 0;
    lora_ = LoraParams{};
    buffer_.fill(0);
    std::fill(regs_.begin(), regs_.end(), 0);
    regs_[0x0740] = 0x14; // LoRa sync word, private network
    regs_[0x0741] = 0x24;
    regs_[0x0736] = 0x0D; // IQ polarity set-up
    regs_[0x08AC] = 0x94; // RX gain
    regs_[0x08E7] = 0x18; // over-current protection
    regs_[0x0911] = 0x12; // crystal trims
    regs_[0x0912] = 0x12;
    receiving_ = false;
    listening_ = false;
    if (was_listening && air_) air_->listening(*this, false);
}

// Mode from bit 4 up, command status from bit 1 up: mode 2 with command status 6 reads 2 << 4 | 6
// << 1 = 0x2C.
uint8_t Radio::status() const {
    return static_cast<uint8_t>(static_cast<uint8_t>(mode_) << 4 | cmd_status_ << 1);
}

// Call after a change to busy_, irq_ or dio1_mask_. DIO1 is a level, not a pulse: it stays high
// while at least one latched interrupt is in its mask. The DIO2 and DIO3 masks move no pin here.
void Radio::update_pins() {
    pins::drive(owner_, w_.busy, busy_ ? pins::Drive::High : pins::Drive::Low);
    pins::drive(owner_, w_.dio1, (irq_ & dio1_mask_) ? pins::Drive::High : pins::Drive::Low);
}

// A new period replaces the one running, it does not add to it: BUSY falls t ticks from this call
// even if the earlier period would have lasted longer.
void Radio::set_busy_for(Tick t) {
    cancel(busy_event_);
    busy_ = true;
    update_pins();
    busy_event_ = schedule(now() + t, [this] {
        busy_event_ = 0;
        busy_ = false;
        update_pins();
    });
}

// An event outside irq_mask_ is dropped, not kept, so enabling its bit later does not bring it
// back.
void Radio::raise(uint16_t bits) {
    irq_ |= bits & irq_mask_;
    update_pins();
}

// The air is told just when listening starts or stops; going from Rx to Rx is silent. Pending
// timers are the caller's business.
void Radio::set_mode(Mode m) {
    mode_ = m;
    bool listen = m == Mode::Rx;
    if (listen != listening_) {
        listening_ = listen;
        if (air_) air_->listening(*this, listen);
    }
}

// Where the chip goes after a packet or a timeout: 0x40 is FS, 0x30 the crystal standby, and other
// values, the power-on 0x20 among them, the RC standby.
void Radio::to_fallback() {
    set_mode(fallback_ == 0x40 ? Mode::Fs : fallback_ == 0x30 ? Mode::StbyXosc : Mode::StbyRc);
}

// Drops whatever operation is under way, before a new mode starts. The BUSY event is not in the
// list, as BUSY runs its course independently of the mode.
void Radio::cancel_timers() {
    for (EventId *e : {&tx_event_, &rx_event_, &end_event_, &timeout_event_, &cad_event_}) {
        cancel(*e);
        *e = 0;
    }
    // Without this a reception cut short would make on_air() refuse later packets, since its end
    // event no longer comes to clear the flag.
    receiving_ = false;
}

// ------------------------------------------------------------- the wire
void Radio::select(bool selected) {
    // Repeated levels are ignored, so a command is started and executed once per edge.
    if (selected == selected_) return;
    selected_ = selected;
    if (selected) {
        cmd_.clear();
        ignore_ = false;
        if (in_reset_) {
            ignore_ = true;
        } else if (mode_ == Mode::Sleep) {
            // The falling edge of NSS wakes the chip; this command is lost.
            ignore_ = true;
            bool warm = warm_sleep_;
            // A warm wake-up keeps registers, buffer and settings; a cold one starts from the
            // power-on values.
            if (!warm) power_on_state();
            // Set directly: entering sleep through set_mode() already told the air that this radio
            // is not listening.
            mode_ = Mode::StbyRc;
            set_busy_for(warm ? kBusyWarmStart : kBusyColdStart);
        }
        return;
    }
    // Commands take effect when chip select rises, with all their bytes in hand. A selection
    // without bytes does nothing, and an ignored command is thrown away here.
    if (!ignore_ && !cmd_.empty()) execute(cmd_);
    cmd_.clear();
}

uint32_t Radio::exchange(uint32_t mosi, unsigned) {
    // BUSY is tested on the opcode alone. The first byte sent while it is high counts one
    // violation and sets ignore_, so the rest of that command is neither counted again nor carried
    // out.
    if (cmd_.empty() && !ignore_ && busy_) {
        busy_violations_++;
        ignore_ = true;
    }
    if (ignore_ || mode_ == Mode::Sleep) {
        cmd_.push_back(static_cast<uint8_t>(mosi));
        return 0xFF;
    }
    // Asked before the byte is stored: cmd_.size() is then the index of the byte on the wire, and
    // the reply depends on earlier bytes alone, as on a full-duplex bus.
    uint8_t r = reply(cmd_.size());
    cmd_.push_back(static_cast<uint8_t>(mosi));
    return r;
}

// What the chip shifts out for byte `i` of the command in cmd_ (the opcode
// is byte 0): the status while the header goes in, then the data.
uint8_t Radio::reply(size_t i) {
    uint8_t st = status();
    if (i == 0) return st;
    switch (cmd_[0]) {
    case kReadRegister: {
        // Opcode, two address bytes and one filler come first, so data starts at byte 4. After
        // power-on, reading from 0x0740 gives 0x14 at byte 4 and 0x24 at byte 5.
        if (i < 4) return st;
        uint16_t addr = static_cast<uint16_t>((cmd_[1] << 8 | cmd_[2]) + (i - 4));
        if (addr >= 0x0819 && addr <= 0x081C) { // the random number generator
            // A xorshift step per byte read, so consecutive reads differ. The state must not be
            // zero, because zero maps to itself.
            rng_ ^= rng_ << 13;
            rng_ ^= rng_ >> 17;
            rng_ ^= rng_ << 5;
            return static_cast<uint8_t>(rng_);
        }
        return regs_[addr];
    }
    case kReadBuffer:
        // The offset is absolute in the 256-byte buffer and wraps: from 0xFE, bytes 3, 4 and 5
        // return cells 0xFE, 0xFF and 0x00.
        return i < 3 ? st : buffer_[static_cast<uint8_t>(cmd_[1] + (i - 3))];
    case kGetIrqStatus: {
        // The status takes byte 1, then the flags follow high byte first; reading on gives zeros.
        // The array is rebuilt for each byte, so an interrupt raised between two bytes shows in
        // the later one.
        uint8_t d[] = {st, static_cast<uint8_t>(irq_ >> 8), static_cast<uint8_t>(irq_)};
        return i - 1 < sizeof d ? d[i - 1] : 0;
    }
    case kGetRxBufferStatus: {
        uint8_t d[] = {st, rx_len_, rx_start_};
        return i - 1 < sizeof d ? d[i - 1] : 0;
    }
    case kGetPacketStatus: {
        uint8_t d[] = {st, rssi_pkt_, static_cast<uint8_t>(snr_pkt_), signal_rssi_pkt_};
        return i - 1 < sizeof d ? d[i - 1] : 0;
    }
    case kGetRssiInst: {
        // Levels are sent as -2 times the dBm value, so 240 stands for a quiet channel at -120
        // dBm.
        uint8_t d[] = {st, receiving_ ? rssi_pkt_ : uint8_t{240}};
        return i - 1 < sizeof d ? d[i - 1] : 0;
    }
    case kGetDeviceErrors: {
        uint8_t d[] = {st, static_cast<uint8_t>(errors_ >> 8), static_cast<uint8_t>(errors_)};
        return i - 1 < sizeof d ? d[i - 1] : 0;
    }
    case kGetPacketType: {
        uint8_t d[] = {st, packet_type_};
        return i - 1 < sizeof d ? d[i - 1] : 0;
    }
    case kGetStats: {
        uint8_t d[] = {st,
                       static_cast<uint8_t>(stats_rx_ >> 8),
                       static_cast<uint8_t>(stats_rx_),
                       static_cast<uint8_t>(stats_crc_ >> 8),
                       static_cast<uint8_t>(stats_crc_),
                       static_cast<uint8_t>(stats_hdr_ >> 8),
                       static_cast<uint8_t>(stats_hdr_)};
        return i - 1 < sizeof d ? d[i - 1] : 0;
    }
    default:
        return st;
    }
}

bool Radio::params_valid(const LoraParams &p) const {
    uint32_t bw = bandwidth_hz(p.bw);
    if (!bw || p.cr < 1 || p.cr > 4) return false;
    if (chip_ == Chip::Sx1268) return p.sf >= 5 && p.sf <= 12;
    // The LLCC68: 125 kHz up to SF9, 250 kHz up to SF10, 500 kHz up to SF11.
    uint8_t top = bw == 125'000 ? 9 : bw == 250'000 ? 10 : bw == 500'000 ? 11 : 0;
    // For the LLCC68 a bandwidth other than those three leaves top at 0, which no spreading factor
    // from 5 up can meet.
    return p.sf >= 5 && p.sf <= top;
}

void Radio::execute(const std::vector<uint8_t> &c) {
    uint8_t op = c[0];
    size_t n = c.size() - 1; // parameter bytes
    // On a short command this sets the error and the BUSY period itself, so the caller must return
    // at once, before acting on missing bytes. Surplus bytes are let through.
    auto need = [&](size_t k) {
        if (n >= k) return true;
        cmd_status_ = kCmdProcessingError;
        set_busy_for(kBusyCommand);
        return false;
    };
    Tick busy = kBusyCommand;
    if (!is_get(op)) cmd_status_ = kCmdOk;
    switch (op) {
    // The answers went out through reply() while the bytes were clocked; what remains is the BUSY
    // period.
    case kGetStatus:
    case kGetStats:
    case kGetPacketType:
    case kGetIrqStatus:
    case kGetRxBufferStatus:
    case kGetPacketStatus:
    case kGetRssiInst:
    case kGetDeviceErrors:
    case kReadRegister:
    case kReadBuffer:
        break;
    case kResetStats:
        stats_rx_ = stats_crc_ = stats_hdr_ = 0;
        break;
    case kClearDeviceErrors:
        errors_ = 0;
        break;
    case kWriteRegister:
        // Two address bytes and at least one data byte; further bytes go to consecutive addresses.
        if (!need(3)) return;
        for (size_t k = 3; k < c.size(); k++)
            regs_[static_cast<uint16_t>((c[1] << 8 | c[2]) + (k - 3))] = c[k];
        break;
    case kWriteBuffer:
        if (!need(2)) return;
        for (size_t k = 2; k < c.size(); k++)
            buffer_[static_cast<uint8_t>(c[1] + (k - 2))] = c[k];
        break;
    case kSetDioIrqParams:
        if (!need(8)) return;
        irq_mask_ = static_cast<uint16_t>(be(c, 1, 2));
        dio1_mask_ = static_cast<uint16_t>(be(c, 3, 2));
        dio2_mask_ = static_cast<uint16_t>(be(c, 5, 2));
        dio3_mask_ = static_cast<uint16_t>(be(c, 7, 2));
        // The new mask applies to interrupts already latched, so DIO1 can change right here.
        update_pins();
        break;
    case kClearIrqStatus:
        if (!need(2)) return;
        // Ones clear and zeros keep: 0x0002 clears bit 1, and DIO1 falls unless another latched
        // bit is in its mask.
        irq_ &= static_cast<uint16_t>(~be(c, 1, 2));
        update_pins();
        break;
    case kSetStandby:
        if (!need(1)) return;
        // The timers go first: an end-of-packet or timeout event left pending would later pull the
        // chip out of the mode set here.
        cancel_timers();
        set_mode(c[1] ? Mode::StbyXosc : Mode::StbyRc);
        break;
    case kSetSleep:
        if (!need(1)) return;
        cancel_timers();
        warm_sleep_ = (c[1] & 0x04) != 0;
        set_mode(Mode::Sleep);
        cancel(busy_event_);
        busy_event_ = 0;
        busy_ = true; // until the wake-up
        update_pins();
        // Returns past the common ending, whose set_busy_for() would schedule BUSY to fall while
        // the chip sleeps. select() starts the wake-up instead.
        return;
    case kSetFs:
        cancel_timers();
        set_mode(Mode::Fs);
        busy = kBusyModeChange;
        break;
    case kSetTx:
        if (!need(3)) return;
        cancel_timers();
        start_tx(be(c, 1, 3));
        busy = kBusyModeChange;
        break;
    case kSetRx:
        if (!need(3)) return;
        cancel_timers();
        start_rx(be(c, 1, 3));
        busy = kBusyModeChange;
        break;
    case kSetRxDutyCycle: // listens without the sleep periods
        if (!need(6)) return;
        cancel_timers();
        // The value for continuous reception; the two periods in the command are required but not
        // read.
        start_rx(0xFFFFFF);
        busy = kBusyModeChange;
        break;
    case kSetCad:
        cancel_timers();
        start_cad();
        busy = kBusyModeChange;
        break;
    case kSetTxContinuousWave:
    case kSetTxInfinitePreamble:
        cancel_timers();
        set_mode(Mode::Tx); // until the next mode command; nothing decodable on the air
        busy = kBusyModeChange;
        break;
    case kCalibrate:
        if (!need(1)) return;
        busy = kBusyCalibrate;
        break;
    case kCalibrateImage:
        if (!need(2)) return;
        busy = kBusyCalibrateImage;
        break;
    case kSetRegulatorMode:
    case kSetDio2AsRfSwitchCtrl:
    case kStopTimerOnPreamble:
    case kSetLoraSymbNumTimeout:
        if (!need(1)) return;
        break;
    case kSetDio3AsTcxoCtrl:
        if (!need(4)) return;
        break;
    case kSetPaConfig:
        if (!need(4)) return;
        regs_[0x08E7] = 0x38; // the high-power amplifier's current limit
        break;
    case kSetRxTxFallbackMode:
        if (!need(1)) return;
        fallback_ = c[1];
        break;
    case kSetRfFrequency:
        if (!need(4)) return;
        // Kept in the chip's own frequency steps, not in Hz; on_air() compares these raw values,
        // so both radios must be set to the same step.
        rf_freq_ = be(c, 1, 4);
        break;
    case kSetPacketType:
        if (!need(1)) return;
        if (c[1] > 1) {
            cmd_status_ = kCmdProcessingError;
            break;
        }
        packet_type_ = c[1];
        break;
    case kSetTxParams:
        if (!need(2)) return;
        // The byte is two's complement: 0xF7 is -9.
        power_ = static_cast<int8_t>(c[1]);
        if (power_ < -9 || power_ > 22) cmd_status_ = kCmdProcessingError;
        break;
    case kSetModulationParams: {
        if (!need(4)) return;
        if (packet_type_ != 1) break; // GFSK parameters: kept by no one here
        // Worked on as a copy, so a refused combination leaves the previous settings whole, and
        // the packet parameters in lora_ carry over.
        LoraParams p = lora_;
        p.sf = c[1];
        p.bw = c[2];
        p.cr = c[3];
        p.ldro = c[4] != 0;
        if (!params_valid(p)) {
            cmd_status_ = kCmdProcessingError;
            break;
        }
        lora_ = p;
        break;
    }
    case kSetPacketParams:
        if (!need(6)) return;
        if (packet_type_ != 1) break;
        lora_.preamble = static_cast<uint16_t>(be(c, 1, 2));
        lora_.implicit = c[3] != 0;
        // Serves both ways: the number of bytes sent, and the number received when the header is
        // implicit.
        lora_.length = c[4];
        lora_.crc = c[5] != 0;
        lora_.iq_inverted = c[6] != 0;
        break;
    case kSetCadParams:
        if (!need(7)) return;
        // c[2] and c[3] are accepted but not kept; detection here does not use them.
        cad_symbols_ = c[1];
        cad_exit_ = c[4];
        cad_timeout_ = be(c, 5, 3);
        break;
    case kSetBufferBaseAddress:
        if (!need(2)) return;
        tx_base_ = c[1];
        rx_base_ = c[2];
        break;
    default:
        cmd_status_ = kCmdProcessingError;
        break;
    }
    set_busy_for(busy);
}

// -------------------------------------------------------------- packets
void Radio::start_tx(uint32_t timeout) {
    if (packet_type_ != 1) { // GFSK is not carried by the air
        cmd_status_ = kCmdFailure;
        return;
    }
    // A snapshot of settings and buffer: what the driver writes after the start does not alter the
    // packet on the air.
    Packet p;
    p.rf_freq = rf_freq_;
    p.params = lora_;
    p.sync_word = sync_word();
    p.power = power_;
    for (unsigned k = 0; k < lora_.length; k++)
        p.payload.push_back(buffer_[static_cast<uint8_t>(tx_base_ + k)]);
    p.time_on_air = time_on_air(lora_, lora_.length);
    set_mode(Mode::Tx);
    // Exactly one of the two events gets scheduled. With a packet of 41.216 ms, 2637 steps (41.203
    // ms) time out and nothing reaches the air; 2638 steps (41.219 ms) let it go out, with no
    // timer set. Zero means no timeout.
    if (timeout && timeout * kTimeoutStep < p.time_on_air) {
        timeout_event_ = schedule(now() + timeout * kTimeoutStep, [this] {
            timeout_event_ = 0;
            cmd_status_ = kCmdTimeout;
            raise(kIrqTimeout);
            to_fallback();
        });
        return;
    }
    sent_++;
    // Handed over at the start of the packet; time_on_air travels with it so that a receiver can
    // time the end itself.
    if (air_) air_->transmit(*this, p);
    tx_event_ = schedule(now() + p.time_on_air, [this] {
        tx_event_ = 0;
        cmd_status_ = kCmdTxDone;
        raise(kIrqTxDone);
        to_fallback();
    });
}

void Radio::start_rx(uint32_t timeout) {
    if (packet_type_ != 1) {
        cmd_status_ = kCmdFailure;
        return;
    }
    // 0xFFFFFF stays in Rx from packet to packet; 0 waits for one packet without limit; other
    // values wait for one packet until the timer runs out.
    rx_continuous_ = timeout == 0xFFFFFF;
    set_mode(Mode::Rx);
    if (timeout && !rx_continuous_)
        timeout_event_ = schedule(now() + Tick{timeout} * kTimeoutStep, [this] {
            timeout_event_ = 0;
            cmd_status_ = kCmdTimeout;
            raise(kIrqTimeout);
            to_fallback();
        });
}

void Radio::start_cad() {
    if (packet_type_ != 1) {
        cmd_status_ = kCmdFailure;
        return;
    }
    set_mode(Mode::Rx);
    // The field is an exponent, held to 4: 2 means 4 symbols, and anything from 4 up means 16.
    unsigned symbols = 1u << (cad_symbols_ > 4 ? 4 : cad_symbols_);
    // Relies on a nonzero bandwidth, which params_valid() demands of new settings. At SF7 and 125
    // kHz a symbol is 1.024 ms, so 4 symbols take 4.096 ms.
    Tick symbol = (Tick{1} << lora_.sf) * kTicksPerSecond / bandwidth_hz(lora_.bw);
    cad_event_ = schedule(now() + symbol * symbols, [this] {
        // Must be cleared before start_rx() below takes effect, as on_air() takes no packet while
        // a detection is pending.
        cad_event_ = 0;
        // Judged at the end of the window: a packet that began earlier counts if it is still on
        // the air, one that has finished does not.
        bool detected = air_busy_until_ > now();
        raise(static_cast<uint16_t>(kIrqCadDone | (detected ? kIrqCadDetected : 0)));
        if (detected && cad_exit_ == 1)
            start_rx(cad_timeout_);
        else
            to_fallback();
    });
}

void Radio::on_air(const Packet &p) {
    const LoraParams &q = lora_;
    bool same_channel = p.rf_freq == rf_freq_ && p.params.sf == q.sf && p.params.bw == q.bw;
    // Noted before the tests below, so channel activity counts for detection even when this radio
    // cannot take the packet.
    if (same_channel) air_busy_until_ = std::max(air_busy_until_, now() + p.time_on_air);
    // A packet is taken from its start or not at all: one that begins during another reception or
    // during channel activity detection is lost.
    if (mode_ != Mode::Rx || cad_event_ || receiving_ || packet_type_ != 1 || !same_channel) return;
    if (p.params.iq_inverted != q.iq_inverted || p.sync_word != sync_word() ||
        p.params.implicit != q.implicit)
        return;
    receiving_ = true;
    cancel(timeout_event_); // the preamble stops the timer
    timeout_event_ = 0;
    Tick symbol = (Tick{1} << q.sf) * kTicksPerSecond / bandwidth_hz(q.bw);
    // Capped at the packet's length, so the preamble event is not set later than the end event.
    Tick preamble = std::min(symbol * (p.params.preamble + 4), p.time_on_air);
    bool implicit = p.params.implicit;
    rx_event_ = schedule(now() + preamble, [this, implicit] {
        rx_event_ = 0;
        raise(static_cast<uint16_t>(kIrqPreambleDetected | (implicit ? 0 : kIrqHeaderValid)));
    });
    // Holds its own copy of the packet, since the caller's reference need not last until the end.
    end_event_ = schedule(now() + p.time_on_air, [this, p] {
        end_event_ = 0;
        end_rx(p);
    });
}

void Radio::end_rx(const Packet &p) {
    if (!receiving_) return;
    receiving_ = false;
    // Implicit header: the receiver takes its own length.
    unsigned n = lora_.implicit ? lora_.length : static_cast<unsigned>(p.payload.size());
    // Cells past the payload get zeros: an implicit length of 10 with 6 bytes received stores 4
    // zeros. Indices wrap at 256, as they do for sending.
    for (unsigned k = 0; k < n; k++)
        buffer_[static_cast<uint8_t>(rx_base_ + k)] = k < p.payload.size() ? p.payload[k] : 0;
    rx_len_ = static_cast<uint8_t>(n);
    // Each packet is stored at the same base, so in continuous mode the next one overwrites it.
    rx_start_ = rx_base_;
    // Sent at 14 dBm over a loss of 100 dB, a packet arrives at -86 dBm and reads 172. The limits
    // 0 and -127 keep the result between 0 and 254, within a byte.
    int rssi = p.power - path_loss_db;
    if (rssi > 0) rssi = 0;
    if (rssi < -127) rssi = -127;
    rssi_pkt_ = static_cast<uint8_t>(-2 * rssi);
    signal_rssi_pkt_ = rssi_pkt_;
    snr_pkt_ = static_cast<int8_t>(4 * snr_db);
    stats_rx_++;
    received_++;
    // An explicit header tells the receiver whether a CRC follows; with an implicit one both ends
    // must agree. On a mismatch the data is still stored, and RxDone comes together with the CRC
    // error.
    bool crc_error = lora_.implicit && p.params.crc != lora_.crc;
    if (crc_error) stats_crc_++;
    cmd_status_ = kCmdDataAvailable;
    raise(static_cast<uint16_t>(kIrqRxDone | (crc_error ? kIrqCrcErr : 0)));
    if (!rx_continuous_) to_fallback();
}

// ------------------------------------------------------------------ options
namespace {

// Defaults for what the pin option leaves out.
struct LoraSetup {
    int bus = 1;
    Wiring w{24, 26, 27, 25}; // cs PB8, busy PB10, dio1 PB11, reset PB9
};

// Reads a list such as "bus=1,cs=PB8,rst=none". Items are applied as they are read: a repeated key
// takes its last value, and on failure the earlier items remain in s.
bool parse_pins(const std::string &text, LoraSetup &s) {
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        size_t eq = item.find('=');
        if (eq == std::string::npos) return false;
        std::string key = item.substr(0, eq), val = item.substr(eq + 1);
        if (key == "bus") {
            char *end = nullptr;
            long b = strtol(val.c_str(), &end, 10);
            if (!end || *end || val.empty() || spi_port_of_bus(static_cast<int>(b)) < 0) return false;
            s.bus = static_cast<int>(b);
            continue;
        }
        int pin = val == "none" ? pins::kNoPin : pins::parse_pin(val);
        // Separates a deliberate "none" from a name that did not parse, since both give kNoPin.
        if (val != "none" && pin == pins::kNoPin) return false;
        if (key == "cs")
            s.w.cs = pin;
        else if (key == "busy")
            s.w.busy = pin;
        else if (key == "dio1")
            s.w.dio1 = pin;
        else if (key == "rst")
            s.w.reset = pin;
        else
            return false;
    }
    return true;
}

// Leaves c untouched on an unknown name, so a caller's default stands.
bool parse_chip(const std::string &v, Chip &c) {
    if (v == "sx1268" || v == "SX1268") {
        c = Chip::Sx1268;
        return true;
    }
    if (v == "llcc68" || v == "LLCC68") {
        c = Chip::Llcc68;
        return true;
    }
    return false;
}

// Takes "local:peer" in decimal, such as "5000:5001". Both ports must lie in 1 to 65535 and
// differ, and the outputs are written just on success.
bool parse_air(const std::string &v, uint16_t &local, uint16_t &peer) {
    char *end = nullptr;
    unsigned long l = strtoul(v.c_str(), &end, 10);
    if (!end || *end != ':') return false;
    const char *q = end + 1;
    unsigned long p = strtoul(q, &end, 10);
    if (!*q || *end || l == 0 || p == 0 || l > 65535 || p > 65535 || l == p) return false;
    local = static_cast<uint16_t>(l);
    peer = static_cast<uint16_t>(p);
    return true;
}

std::unique_ptr<Radio> g_radio;

void attach_from_options() {
    const auto &opts = board_config().options;
    auto it = opts.find("lora");
    // The radio is created once; a further run of the hook leaves the existing one in place.
    if (it == opts.end() || g_radio) return;
    Chip chip = Chip::Sx1268;
    parse_chip(it->second, chip);
    LoraSetup s;
    if (auto p = opts.find("lora-pins"); p != opts.end()) parse_pins(p->second, s);
    // Taken before the radio is built, because its constructor already drives pins and schedules
    // an event.
    std::lock_guard g(board_lock());
    g_radio = std::make_unique<Radio>(chip, s.w);
    spi::attach_more(static_cast<unsigned>(spi_port_of_bus(s.bus)), g_radio.get(), s.w.cs);
    if (auto a = opts.find("lora-air"); a != opts.end()) {
        uint16_t local = 0, peer = 0;
        std::string error;
        // The air is opened only if the text parses; a failure to open is reported with its cause.
        if (parse_air(a->second, local, peer) && !open_udp_air(*g_radio, local, peer, error))
            option_failure("--lora-air: " + error);
    }
}
VX_SIM_INIT_HOOK("lora radio", attach_from_options);

} // namespace

Radio *attached() {
    return g_radio.get();
}

// These checks run the same parsers as attach_from_options() on throwaway values, so the accepted
// syntax stays the same in both places.
bool lora_option_ok(const std::string &v) {
    Chip c;
    return parse_chip(v, c);
}
bool lora_pins_option_ok(const std::string &v) {
    LoraSetup s;
    return parse_pins(v, s);
}
bool air_option_ok(const std::string &v) {
    uint16_t l, p;
    return parse_air(v, l, p);
}

} // namespace vx::sim::sx126x
