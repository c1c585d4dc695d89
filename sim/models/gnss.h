// A GNSS receiver on one of the chip's UARTs: it sends NMEA 0183 sentences at
// its own baud rate, epoch by epoch on the board clock, and keeps what the
// board sends it (aid messages). Sentences without a checksum get one ("*hh"
// and CR LF); sentences with one are sent as written, so a test can send a
// wrong one. A UART set to another rate (more than 1/32 off) receives every
// byte garbled, with a framing error; a UART that does not run receives
// nothing. Every call needs the board lock.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board.h"

namespace vx::sim::gnss {

constexpr unsigned kDefaultUart = 2;
constexpr uint32_t kDefaultBaud = 9600;

// XOR of the characters between '$' (or '!') and '*' (or the end).
uint8_t checksum(std::string_view sentence);
// The sentence as it goes on the wire: "$...*hh\r\n".
std::string wire_form(std::string_view sentence);

// Epochs of a recording: blank lines separate epochs; without blank lines an
// epoch starts at every sentence of the first sentence's type. Lines starting
// with '#' are comments.
using Epoch = std::vector<std::string>;
std::vector<Epoch> split_epochs(std::string_view text);

struct Config {
    unsigned uart = kDefaultUart;
    uint32_t baud = kDefaultBaud;
    Tick first = kTicksPerSecond; // board time of the first epoch
    Tick period = kTicksPerSecond;
    bool loop = false; // start again after the last epoch
};

class Receiver {
  public:
    explicit Receiver(const Config &config);
    ~Receiver();
    Receiver(const Receiver &) = delete;
    Receiver &operator=(const Receiver &) = delete;

    // Plays these epochs, one per period from config.first (or from now, if
    // that has passed).
    void play(std::vector<Epoch> epochs);
    // Sends one sentence now (a pty user's line).
    void send(std::string_view sentence);

    const Config &config() const { return config_; }
    uint64_t sentences_sent() const { return sent_; }
    uint64_t epochs_sent() const { return epochs_sent_; }
    // Bytes the board sent to the receiver.
    const std::vector<uint8_t> &received() const { return received_; }
    // Called with each byte the board sends (the pty bridge forwards them).
    void on_board_byte(std::function<void(uint8_t)> fn) { forward_ = std::move(fn); }

  private:
    void next_epoch();
    void put(const std::string &bytes);

    Config config_;
    std::vector<Epoch> epochs_;
    size_t next_ = 0;
    EventId event_ = 0;
    uint64_t sent_ = 0, epochs_sent_ = 0;
    std::vector<uint8_t> received_;
    std::function<void(uint8_t)> forward_;
};

// The receiver vexora-sim attached from --gnss (null without one).
Receiver *attached();
bool gnss_option_ok(const std::string &v);
bool gnss_mode_option_ok(const std::string &v);
bool parse_mode(const std::string &v, Config &c);
// The pty bridge (sim/bridges/uart_gnss_pty.cpp): lines typed into the pty
// become sentences; bytes the board sends come out of it. Board lock held.
void start_pty_bridge(Receiver &r);

} // namespace vx::sim::gnss
