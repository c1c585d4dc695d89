// The GNSS receiver model: NMEA epochs into a UART's receiver on the board
// clock, its own checksums, and vexora-sim's --gnss / --gnss-mode.
#include "gnss.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "sim/supervisor.h"
#include "uart.h"
#include "zk8810_uart.h"

namespace vx::sim::gnss {

// The sum stops at the first '*', so a sentence gives the same result with or without its
// checksum. "$AB*" gives 0x41 ^ 0x42 = 0x03, and an empty view gives 0.
uint8_t checksum(std::string_view s) {
    size_t i = !s.empty() && (s[0] == '$' || s[0] == '!') ? 1 : 0;
    uint8_t sum = 0;
    for (; i < s.size() && s[i] != '*'; i++)
        sum ^= static_cast<uint8_t>(s[i]);
    return sum;
}

std::string wire_form(std::string_view s) {
    // Line endings the caller left are stripped first, so the CR LF appended below is not doubled
    // and does not end up behind the checksum.
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    std::string out(s);
    bool sentence = !s.empty() && (s[0] == '$' || s[0] == '!');
    if (sentence && s.find('*') == std::string_view::npos) {
        char sum[4];
        snprintf(sum, sizeof sum, "*%02X", checksum(s));
        out += sum;
    }
    return out + "\r\n";
}

namespace {
// Text shorter than six characters has no full type field and is returned whole, which also keeps
// substr within its range.
std::string_view type_of(std::string_view s) {
    // "$GPRMC,..." -> "RMC": the talker is not part of the type.
    return s.size() >= 6 ? s.substr(3, 3) : s;
}
} // namespace

std::vector<Epoch> split_epochs(std::string_view text) {
    std::vector<std::string> lines;
    bool blank_separated = false;
    std::vector<Epoch> epochs(1);
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        // Tested before the blank-line case, so a comment line neither ends an epoch nor counts as
        // a separator.
        if (!line.empty() && line[0] == '#') continue;
        if (line.empty()) {
            // A run of blank lines opens one new epoch at most, because an empty last epoch is
            // reused.
            if (!epochs.back().empty()) epochs.emplace_back();
            blank_separated = true;
            continue;
        }
        epochs.back().emplace_back(line);
    }
    if (epochs.back().empty()) epochs.pop_back();
    if (blank_separated || epochs.empty()) return epochs;
    // One block: an epoch starts at each sentence of the first one's type.
    Epoch all = std::move(epochs[0]);
    epochs.clear();
    std::string_view first = type_of(all[0]);
    for (std::string &s : all) {
        if (epochs.empty() || type_of(s) == first) epochs.emplace_back();
        epochs.back().push_back(std::move(s));
    }
    return epochs;
}

// The sink captures this, which is why the class cannot be copied and why the destructor has to
// take the sink away again.
Receiver::Receiver(const Config &config) : config_(config) {
    uart::set_tx_sink(config_.uart, [this](uint8_t b) {
        received_.push_back(b);
        if (forward_) forward_(b);
    });
}

Receiver::~Receiver() {
    cancel(event_);
    uart::set_tx_sink(config_.uart, nullptr);
}

// Starting a new recording drops the pending epoch of the old one. With first at 1 s, a call at
// board time 3 s starts at 3 s.
void Receiver::play(std::vector<Epoch> epochs) {
    cancel(event_);
    epochs_ = std::move(epochs);
    next_ = 0;
    event_ = schedule(std::max(now(), config_.first), [this] { next_epoch(); });
}

void Receiver::next_epoch() {
    // The event that led here has run, so its id is forgotten before any path can return without a
    // new one.
    event_ = 0;
    if (next_ >= epochs_.size()) {
        // Without loop the playback ends here with nothing scheduled. The empty check keeps a
        // looping receiver with no epochs from indexing an empty list.
        if (!config_.loop || epochs_.empty()) return;
        next_ = 0;
    }
    std::string bytes;
    for (const std::string &s : epochs_[next_])
        bytes += wire_form(s);
    sent_ += epochs_[next_].size();
    epochs_sent_++;
    next_++;
    put(bytes);
    // The period counts from the start of this epoch, not from the end of its bytes.
    event_ = schedule(now() + config_.period, [this] { next_epoch(); });
}

void Receiver::send(std::string_view sentence) {
    sent_++;
    put(wire_form(sentence));
}

// The UART paces the bytes at its own rate; when that is not the receiver's,
// it samples nothing but garbage.
void Receiver::put(const std::string &bytes) {
    // At 9600 baud the tolerance is 9600 / 32 = 300, so UART rates from 9300 to 9900 receive clean
    // bytes, and 9299 or 9901 garbled ones.
    uint32_t ours = config_.baud, theirs = uart::line(config_.uart).baud;
    bool mismatch = theirs > ours + ours / 32 || theirs + ours / 32 < ours;
    if (!mismatch) {
        uart::rx_send(config_.uart, {reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()});
        return;
    }
    for (char c : bytes)
        uart::rx_send_frame(config_.uart, static_cast<uint8_t>(c) ^ 0xA5u, uart::kFramingError);
}

// ------------------------------------------------------------------ options
bool parse_mode(const std::string &text, Config &c) {
    // Items are stored as they are read, so when a later one fails, c keeps the values set before
    // it.
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq), val = eq == std::string::npos ? "" : item.substr(eq + 1);
        char *end = nullptr;
        if (key == "loop" && eq == std::string::npos) {
            c.loop = true;
            continue;
        }
        if (eq == std::string::npos) return false;
        double v = strtod(val.c_str(), &end);
        // The whole value must be a number: "96x" leaves end on the 'x' and an empty value
        // converts nothing, and both are refused.
        if (!end || *end || val.empty()) return false;
        // The comparison with the truncated value refuses fractions, for example 1.5 against 1.
        // UART 0 is refused too.
        if (key == "uart" && v >= 1 && v < UART_QTY && v == static_cast<unsigned>(v)) {
            c.uart = static_cast<unsigned>(v);
        } else if (key == "baud" && v >= 300 && v <= 4'000'000) {
            c.baud = static_cast<uint32_t>(v);
        } else if (key == "period" && v >= 1 && v <= 3'600'000) {
            c.period = static_cast<Tick>(v * kTicksPerMs);
        } else if (key == "start" && v >= 0 && v <= 3'600'000) {
            c.first = static_cast<Tick>(v * kTicksPerMs);
        } else {
            return false;
        }
    }
    return true;
}

namespace {

std::unique_ptr<Receiver> g_receiver;

void attach_from_options() {
    const auto &opts = board_config().options;
    auto it = opts.find("gnss");
    if (it == opts.end() || g_receiver) return;
    Config c;
    auto m = opts.find("gnss-mode");
    if (m != opts.end()) parse_mode(m->second, c);
    std::vector<Epoch> epochs;
    if (it->second != "pty") {
        std::ifstream f(it->second, std::ios::binary);
        if (!f) option_failure("--gnss: cannot read " + it->second);
        std::stringstream text;
        text << f.rdbuf();
        epochs = split_epochs(text.str());
    }
    // The file is read before the lock is taken; creating the receiver and starting its playback
    // need the lock.
    std::lock_guard g(board_lock());
    g_receiver = std::make_unique<Receiver>(c);
    if (it->second == "pty")
        start_pty_bridge(*g_receiver);
    else
        g_receiver->play(std::move(epochs));
}
VX_SIM_INIT_HOOK("gnss receiver", attach_from_options);

} // namespace

Receiver *attached() {
    return g_receiver.get();
}

bool gnss_mode_option_ok(const std::string &v) {
    // Parses into a throwaway Config, so the check has no effect on a running receiver.
    Config c;
    return parse_mode(v, c);
}

} // namespace vx::sim::gnss
