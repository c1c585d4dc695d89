// The bit-level serial peer: edges scheduled at their exact times for what it
// sends; for what it receives, a falling edge on an idle line starts a frame
// whose bits are sampled at their middles.
#include "bituart.h"

#include <string.h>

#include <cmath>
#include <map>
#include <memory>

#include "pinnet.h"
#include "sim/model.h"

namespace vx::sim::bituart {
namespace {

// An owner of 0 means the pin has not been attached yet; free_at is when the last queued frame,
// with its idle bit, ends.
struct Sender {
    pins::Owner owner = 0;
    Tick free_at = 0;
};
// busy is set from the start edge to the last sample, so that falling edges inside a frame are not
// taken for new start bits.
struct Listener {
    Line line;
    pins::WatchId watch = 0;
    bool busy = false;
    std::vector<Received> got;
};

std::map<int, Sender> g_senders;
std::map<int, std::unique_ptr<Listener>> g_listeners;

double bit_ticks(const Line &l) {
    return static_cast<double>(kTicksPerSecond) / l.baud;
}
// The parity bit to send or expect: 0x07 has three ones, so 'E' gives 1 and 'O' gives 0.
bool parity_of(uint32_t data, char parity) {
    bool odd = __builtin_popcount(data) & 1;
    return parity == 'E' ? odd : !odd;
}

Sender &sender(int pin) {
    Sender &s = g_senders[pin];
    if (!s.owner) {
        std::string name = "bituart " + pins::pin_name(pin);
        // The local string ends with this block, so attach gets a heap copy that is never freed,
        // one for each pin.
        s.owner = pins::attach(strdup(name.c_str()));
    }
    return s;
}

void sample_frame(int pin, Listener *l, Tick edge) {
    double bit = bit_ticks(l->line);
    // Data bits, parity if used, and the first stop bit; further stop bits are not checked.
    int nbits = l->line.data_bits + (l->line.parity != 'N' ? 1 : 0) + 1;
    auto levels = std::make_shared<std::vector<bool>>();
    for (int k = 1; k <= nbits; k++) {
        // The start bit is k = 0 and is not sampled. At 9600 baud a bit is 104.17 µs, so the first
        // data bit is read 156.25 µs after the edge. Working from the edge each time keeps
        // rounding errors from adding up.
        Tick at = edge + static_cast<Tick>(std::llround((k + 0.5) * bit));
        bool last = k == nbits;
        schedule(at, [pin, l, levels, last] {
            levels->push_back(pins::level(pin));
            if (!last) return;
            const Line &ln = l->line;
            uint32_t data = 0;
            for (int i = 0; i < ln.data_bits; i++)
                data |= static_cast<uint32_t>((*levels)[i]) << i;
            Received r{static_cast<uint8_t>(data), false, !levels->back()};
            if (ln.parity != 'N') r.parity_error = (*levels)[ln.data_bits] != parity_of(data, ln.parity);
            l->got.push_back(r);
            l->busy = false;
        });
    }
}

} // namespace

void attach(int pin) {
    pins::drive(sender(pin).owner, pin, pins::Drive::High);
}

void send(int pin, const std::string &bytes, const Line &line) {
    Sender &s = sender(pin);
    pins::Owner owner = s.owner;
    double bit = bit_ticks(line);
    // Starts after whatever is still queued. The time stays a double across frames, so fractions
    // of a tick are not lost at each byte.
    double t = static_cast<double>(std::max(now(), s.free_at));
    int nbits = line.data_bits + (line.parity != 'N' ? 1 : 0);
    for (unsigned char c : bytes) {
        std::vector<bool> frame{false};
        for (int i = 0; i < line.data_bits; i++)
            frame.push_back((c >> i) & 1);
        if (line.parity != 'N') frame.push_back(parity_of(c & ((1u << line.data_bits) - 1), line.parity));
        for (int i = 0; i < line.stop_bits + 1; i++)
            frame.push_back(true);
        for (size_t i = 0; i < frame.size(); i++) {
            bool level = frame[i];
            Tick at = static_cast<Tick>(std::llround(t + static_cast<double>(i) * bit));
            schedule(at, [owner, pin, level] {
                pins::drive(owner, pin, level ? pins::Drive::High : pins::Drive::Low);
            });
        }
        // Must match the frame's length: 8N1 takes 1 + 8 + 1 + 1 = 11 bit times.
        t += static_cast<double>(1 + nbits + line.stop_bits + 1) * bit;
    }
    s.free_at = static_cast<Tick>(std::llround(t));
}

uint64_t send_done(int pin) {
    return sender(pin).free_at;
}

void listen(int pin, const Line &line) {
    auto &slot = g_listeners[pin];
    // The old callback holds a raw pointer to the Listener about to be destroyed, so the watch has
    // to go first.
    if (slot) pins::unwatch(slot->watch);
    slot = std::make_unique<Listener>();
    Listener *l = slot.get();
    l->line = line;
    l->watch = pins::watch(pin, [l](int p, bool level) {
        if (level || l->busy) return;
        l->busy = true;
        sample_frame(p, l, now());
    });
}

std::vector<Received> take(int pin) {
    auto it = g_listeners.find(pin);
    if (it == g_listeners.end()) return {};
    std::vector<Received> out;
    out.swap(it->second->got);
    return out;
}

} // namespace vx::sim::bituart
