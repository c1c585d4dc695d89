// An SX1268 or LLCC68 LoRa radio on an SPI bus, written from the public
// datasheet: the command set (opcode, parameters, status on every header
// byte), BUSY high while a command is processed (and while asleep or held in
// reset), the IRQ status with its mask and DIO1 mapping, the 256-byte data
// buffer with its TX/RX base addresses, packet and modulation parameters, the
// register space (sync word, RNG) and the time on air of a LoRa packet by the
// datasheet's formula. Transmissions go to an Air (another radio, the UDP
// link between two vexora-sim processes, or a test); a radio in RX takes a
// packet that starts while it listens on the same frequency, spreading
// factor, bandwidth, IQ polarity, sync word and header mode, and reports
// RxDone when the packet's time on air is over.
//
// Every call needs the board lock.
#pragma once

#include <stdint.h>

#include <array>
#include <string>
#include <vector>

#include "pinnet.h"
#include "sim/board.h"
#include "spi.h"

namespace vx::sim::sx126x {

enum class Chip { Sx1268, Llcc68 };

// Chip modes as the status byte reports them (bits 6-4); Sleep reads nothing.
enum class Mode : uint8_t { Sleep = 0, StbyRc = 2, StbyXosc = 3, Fs = 4, Rx = 5, Tx = 6 };

// IRQ status bits.
enum : uint16_t {
    kIrqTxDone = 1u << 0,
    kIrqRxDone = 1u << 1,
    kIrqPreambleDetected = 1u << 2,
    kIrqSyncWordValid = 1u << 3,
    kIrqHeaderValid = 1u << 4,
    kIrqHeaderErr = 1u << 5,
    kIrqCrcErr = 1u << 6,
    kIrqCadDone = 1u << 7,
    kIrqCadDetected = 1u << 8,
    kIrqTimeout = 1u << 9,
};

// Command status (status bits 3-1).
enum : uint8_t {
    kCmdOk = 0,
    kCmdDataAvailable = 2,
    kCmdTimeout = 3,
    kCmdProcessingError = 4,
    kCmdFailure = 5,
    kCmdTxDone = 6,
};

struct LoraParams {
    uint8_t sf = 7;
    uint8_t bw = 0x04; // the datasheet's code: 0x04 125 kHz, 0x05 250, 0x06 500, ...
    uint8_t cr = 1;    // 4/5 .. 4/8
    bool ldro = false;
    uint16_t preamble = 12;
    bool implicit = false;
    uint8_t length = 0xFF;
    bool crc = true;
    bool iq_inverted = false;
};

// Bandwidth in Hz of a bandwidth code (0 for an unknown code).
uint32_t bandwidth_hz(uint8_t code);
// Time on air of a LoRa packet of `length` bytes, in board ticks (rounded up).
Tick time_on_air(const LoraParams &p, unsigned length);

// One transmission as it goes on the air.
struct Packet {
    uint32_t rf_freq = 0; // the SetRfFrequency word: Hz = word x 32 MHz / 2^25
    LoraParams params;
    uint16_t sync_word = 0x1424;
    int8_t power = 0; // dBm
    Tick time_on_air = 0;
    std::vector<uint8_t> payload;
};

class Radio;

// The medium a radio transmits into.
class Air {
  public:
    virtual ~Air() = default;
    virtual void transmit(Radio &from, const Packet &p) = 0;
    // The radio starts or stops listening (the UDP link holds the clock to
    // host time while it listens, so a peer's packet is not outrun).
    virtual void listening(Radio &, bool) {}
};

struct Wiring {
    int cs = pins::kNoPin, busy = pins::kNoPin, dio1 = pins::kNoPin, reset = pins::kNoPin;
};

class Radio final : public spi::SpiDevice {
  public:
    Radio(Chip chip, const Wiring &w);
    ~Radio() override;

    uint32_t exchange(uint32_t mosi, unsigned bits) override;
    void select(bool selected) override;

    void set_air(Air *air) { air_ = air; }
    // Another radio's packet goes on the air now.
    void on_air(const Packet &p);

    Chip chip() const { return chip_; }
    Mode mode() const { return mode_; }
    bool busy() const { return busy_; }
    uint16_t irq() const { return irq_; }
    uint8_t status() const;
    const std::array<uint8_t, 256> &buffer() const { return buffer_; }
    uint8_t reg(uint16_t addr) const { return regs_[addr]; }
    const LoraParams &params() const { return lora_; }
    uint32_t rf_freq() const { return rf_freq_; }
    // Commands that came while BUSY was high (and were lost).
    uint64_t busy_violations() const { return busy_violations_; }
    uint64_t packets_sent() const { return sent_; }
    uint64_t packets_received() const { return received_; }
    // Path loss between transmitter and this receiver, for the RSSI it reports.
    int path_loss_db = 60;
    int snr_db = 10;

  private:
    void power_on_state();
    void set_busy_for(Tick t);
    void update_pins();
    void raise(uint16_t bits);
    void execute(const std::vector<uint8_t> &c);
    uint8_t reply(size_t index);
    void to_fallback();
    void set_mode(Mode m);
    void start_tx(uint32_t timeout);
    void start_rx(uint32_t timeout);
    void start_cad();
    void end_rx(const Packet &p);
    void cancel_timers();
    bool params_valid(const LoraParams &p) const;
    uint16_t sync_word() const { return static_cast<uint16_t>(regs_[0x0740] << 8 | regs_[0x0741]); }

    Chip chip_;
    Wiring w_;
    pins::Owner owner_;
    pins::WatchId reset_watch_ = 0;
    Air *air_ = nullptr;

    // Chip state.
    Mode mode_ = Mode::StbyRc;
    bool busy_ = false, in_reset_ = false, warm_sleep_ = false, listening_ = false;
    uint8_t cmd_status_ = kCmdOk;
    uint8_t packet_type_ = 0; // 0 GFSK, 1 LoRa
    uint8_t fallback_ = 0x20; // STBY_RC
    uint16_t irq_ = 0, irq_mask_ = 0, dio1_mask_ = 0, dio2_mask_ = 0, dio3_mask_ = 0;
    uint16_t errors_ = 0;
    uint32_t rf_freq_ = 0;
    int8_t power_ = 0;
    uint8_t tx_base_ = 0, rx_base_ = 0;
    uint8_t rx_len_ = 0, rx_start_ = 0;
    uint8_t rssi_pkt_ = 0, signal_rssi_pkt_ = 0;
    int8_t snr_pkt_ = 0;
    uint16_t stats_rx_ = 0, stats_crc_ = 0, stats_hdr_ = 0;
    uint8_t cad_symbols_ = 0, cad_exit_ = 0;
    uint32_t cad_timeout_ = 0;
    bool rx_continuous_ = false;
    LoraParams lora_;
    std::array<uint8_t, 256> buffer_{};
    std::vector<uint8_t> regs_ = std::vector<uint8_t>(0x10000, 0);
    uint32_t rng_ = 0x2545F491u;

    // The command being clocked in.
    bool selected_ = false, ignore_ = false;
    std::vector<uint8_t> cmd_;

    // What is on the air towards this radio: a reception in progress ends at rx_end_.
    bool receiving_ = false;
    Tick air_busy_until_ = 0;

    EventId busy_event_ = 0, tx_event_ = 0, rx_event_ = 0, end_event_ = 0, timeout_event_ = 0, cad_event_ = 0;
    uint64_t busy_violations_ = 0, sent_ = 0, received_ = 0;
};

// The radio vexora-sim attached from --lora (null without one).
Radio *attached();
bool lora_option_ok(const std::string &v);
bool lora_pins_option_ok(const std::string &v);
bool air_option_ok(const std::string &v);

// The UDP link between two vexora-sim processes: datagrams on 127.0.0.1 from
// `local` to `peer`, one per packet (sim/bridges/lora_air.cpp).
class UdpAir;
UdpAir *open_udp_air(Radio &radio, uint16_t local, uint16_t peer, std::string &error);
void close_udp_air(UdpAir *air);

} // namespace vx::sim::sx126x
