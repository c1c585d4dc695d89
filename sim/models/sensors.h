// Sensor and LED devices on the pin net, written from their datasheets. Each
// watches the pins a host drives, answers on the board clock and has a small
// harness (the temperature it measures, the weight on the bridge, the pixels
// it shows) for tests. Open-drain lines (1-Wire, the DHT data line) come with
// their bus pull-up. Every call needs the board lock; a device must be
// destroyed (or outlive the test) before its pins are reused.
#pragma once

#include <stdint.h>

#include <array>
#include <functional>
#include <map>
#include <vector>

#include "pinnet.h"
#include "sim/board.h"

namespace vx::sim::sensors {

// What the devices share: a pin-net owner, pin watches and events that are
// all dropped when the device goes.
class PinDevice {
  public:
    PinDevice(const PinDevice &) = delete;
    PinDevice &operator=(const PinDevice &) = delete;

  protected:
    explicit PinDevice(const char *name);
    ~PinDevice();
    void watch(int pin, std::function<void(bool level)> fn);
    void at(Tick when, std::function<void()> fn);
    void cancel_all();
    void drive(int pin, pins::Drive d) { pins::drive(owner_, pin, d); }
    bool driving_low(int pin) const { return pins::driving(owner_, pin) == pins::Drive::Low; }

  private:
    pins::Owner owner_;
    std::vector<pins::WatchId> watches_;
    std::map<uint64_t, EventId> events_;
    uint64_t next_key_ = 0;
};

// ------------------------------------------------------------- DS18B20
// A 1-Wire thermometer, externally powered: reset and presence, the ROM
// commands (read, match, skip, search, alarm search) and the function
// commands (convert T, read/write/copy scratchpad, recall, read power supply).
class Ds18b20 final : public PinDevice {
  public:
    // `serial`: the 48-bit serial number of the ROM code (family 0x28).
    Ds18b20(int pin, uint64_t serial, bool bus_pullup = true);
    ~Ds18b20();

    void set_temperature(double celsius) {
        temperature_ = celsius;
    } // measured by the next conversion started
    std::array<uint8_t, 8> rom() const { return rom_; }
    const std::array<uint8_t, 9> &scratchpad() const { return pad_; }
    bool alarm() const { return alarm_; }
    unsigned conversions() const { return conversions_; }
    static uint8_t crc8(const uint8_t *data, size_t len);
    // Conversion time at the configured resolution.
    Tick conversion_time() const;

  private:
    enum class Mode { Idle, Receive, Send, Search, Poll };
    void on_level(bool level);
    void on_slot_sample();
    void on_byte(uint8_t b);
    void send_bytes(const uint8_t *p, size_t n);
    void receive(unsigned bits);
    void search_next();
    void finish_conversion();
    unsigned resolution_bits() const { return 9 + ((pad_[4] >> 5) & 3); }

    int pin_;
    pins::Drive idle_; // the bus pull-up, or nothing
    std::array<uint8_t, 8> rom_{};
    std::array<uint8_t, 9> pad_{};
    std::array<uint8_t, 3> eeprom_{0x4B, 0x46, 0x7F}; // TH, TL, configuration
    double temperature_ = 25.0;
    double measuring_ = 25.0; // what the conversion under way measured, whenever it is noticed done
    bool alarm_ = false;
    unsigned conversions_ = 0;

    Tick low_since_ = 0, quiet_until_ = 0;
    bool host_low_ = false;
    Mode mode_ = Mode::Idle;
    enum class Stage { Rom, MatchRom, Function, WriteScratchpad, Done } stage_ = Stage::Done;
    std::vector<bool> out_; // bits to send, in order
    size_t out_pos_ = 0;
    uint32_t in_ = 0; // bits received, LSB first
    unsigned in_count_ = 0, in_want_ = 0;
    std::vector<uint8_t> in_bytes_;
    unsigned search_bit_ = 0, search_phase_ = 0;
    Tick busy_until_ = 0; // conversion or copy in progress: read slots answer 0
    bool converting_ = false;
    void settle();
};

// ----------------------------------------------------------------- DHT
// Single-wire humidity and temperature sensors: the host's start signal
// (low for at least 18 ms on a DHT11, 0.8 ms on the others), the 80/80 µs
// response, 40 bits (50 µs low, then 26 µs high for 0 or 70 µs for 1), the
// checksum byte, and the datasheets' minimum interval between readings.
enum class DhtKind {
    Dht11,  // integer humidity and temperature, 0 to 50 °C
    Dht12,  // tenths in the second and fourth bytes; the sign in bit 7 of the fourth
    Am2302, // humidity and temperature in tenths, 16 bits each; the sign in bit 15
};

class Dht final : public PinDevice {
  public:
    Dht(int pin, DhtKind kind, bool bus_pullup = true);
    ~Dht();

    void set(double celsius, double humidity) {
        temperature_ = celsius;
        humidity_ = humidity;
    }
    // The five bytes the sensor sends for the values set (limited to its range).
    std::array<uint8_t, 5> frame() const;
    unsigned answers() const { return answers_; }
    unsigned ignored() const { return ignored_; }
    Tick min_interval;  // between two readings
    Tick power_on_wait; // from creation to the first answer

  private:
    void on_level(bool level);
    void respond(Tick start);

    int pin_;
    pins::Drive idle_;
    DhtKind kind_;
    double temperature_ = 25.0, humidity_ = 50.0;
    Tick created_, last_answer_ = 0;
    bool answered_once_ = false;
    Tick low_since_ = 0;
    bool host_low_ = false;
    Tick busy_until_ = 0;
    unsigned answers_ = 0, ignored_ = 0;
};

// --------------------------------------------------------------- HX711
// 24-bit bridge ADC: DOUT low when a conversion is ready, 24 bits out on
// PD_SCK's rising edges, and 25, 26 or 27 pulses choose the next input
// (A at gain 128, B at 32, A at 64). PD_SCK high for more than 60 µs powers
// it down; going low again resets it to A at 128.
class Hx711 final : public PinDevice {
  public:
    Hx711(int dout, int pd_sck, bool rate_80hz = false);
    ~Hx711();

    // Differential input voltages and the analog supply; the code is
    // input × gain / (AVDD / 2) × 2^23, limited to the 24-bit range.
    void set_input(char channel, double volts) { (channel == 'B' ? in_b_ : in_a_) = volts; }
    void set_avdd(double volts) { avdd_ = volts; }
    int32_t code_for(char channel, unsigned gain) const;
    bool powered_down() const { return down_; }
    unsigned gain() const { return gain_; }
    char channel() const { return channel_; }

  private:
    void on_sck(bool level);
    void convert();
    void schedule_conversion(unsigned periods);

    int dout_, sck_;
    Tick period_;
    double in_a_ = 0, in_b_ = 0, avdd_ = 5.0;
    char channel_ = 'A';
    unsigned gain_ = 128;
    char next_channel_ = 'A';
    unsigned next_gain_ = 128;
    bool ready_ = false, down_ = false;
    uint32_t data_ = 0;
    unsigned pulses_ = 0;
    Tick last_edge_ = 0;
    uint64_t generation_ = 0; // invalidates scheduled conversions after a reset
};

// -------------------------------------------------------------- CS1237
// 24-bit ADC with one data line (DRDY/DOUT) and a clock: DOUT low when data is
// ready; clocks 1-24 shift the data out, 25-26 the register-write status,
// 27 pulls DOUT high; clocks 28-46 access the configuration register
// (command 0x65 writes it, 0x56 reads it). SCLK high for more than 100 µs
// powers it down.
class Cs1237 final : public PinDevice {
  public:
    Cs1237(int dout, int sclk);
    ~Cs1237();

    void set_input(double volts) { input_ = volts; }
    void set_vref(double volts) { vref_ = volts; }
    uint8_t config() const { return config_; }
    unsigned pga() const;
    Tick period() const;
    int32_t code() const;
    bool powered_down() const { return down_; }

  private:
    void on_sclk(bool level);
    void convert();
    void schedule_conversion(unsigned periods);

    int dout_, sclk_;
    double input_ = 0, vref_ = 3.3;
    uint8_t config_ = 0x0C; // 10 Hz, gain 128, channel A
    bool ready_ = false, down_ = false, wrote_ = false;
    uint32_t data_ = 0;
    unsigned clocks_ = 0;
    uint8_t command_ = 0, shift_ = 0;
    Tick last_edge_ = 0;
    uint64_t generation_ = 0;
};

// ------------------------------------------------------------- WS2812B
// A chain of `count` LEDs on one data line: each bit is a high pulse (0.4 µs
// for 0, 0.8 µs for 1, sampled at 0.6 µs) in a 1.25 µs period, 24 bits per LED
// in G, R, B order, most significant first; the first LED keeps the first 24
// bits and passes the rest on. A low of at least `reset_time` latches what
// arrived. Pulses outside the datasheet's ±150 ns are counted.
class Ws2812b final : public PinDevice {
  public:
    Ws2812b(int din, size_t count);
    ~Ws2812b();

    // Latched colours, 0xRRGGBB per LED.
    const std::vector<uint32_t> &pixels() const { return shown_; }
    unsigned frames() const { return frames_; }
    unsigned bad_pulses() const { return bad_; }
    size_t bits_received() const { return bits_; }
    Tick reset_time = 50 * kTicksPerUs;

  private:
    void on_level(bool level);
    void latch();

    int din_;
    std::vector<uint32_t> shown_, incoming_;
    size_t bits_ = 0;
    unsigned frames_ = 0, bad_ = 0;
    Tick rise_ = 0;
    bool high_ = false;
    uint64_t generation_ = 0;
};

} // namespace vx::sim::sensors
