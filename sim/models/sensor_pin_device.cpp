/*
 * Ties a device's pin watches and pending events to its lifetime: destruction drops both before
 * the pin owner is released.
 */
#include "sensors.h"

namespace vx::sim::sensors {

PinDevice::PinDevice(const char *name) : owner_(pins::attach(name)) {}

PinDevice::~PinDevice() {
    for (pins::WatchId w : watches_)
        pins::unwatch(w);
    cancel_all();
    pins::release(owner_);
}

void PinDevice::watch(int pin, std::function<void(bool)> fn) {
    watches_.push_back(pins::watch(pin, [fn = std::move(fn)](int, bool level) { fn(level); }));
}

void PinDevice::at(Tick when, std::function<void()> fn) {
    uint64_t key = next_key_++;
    events_[key] = schedule(when, [this, key, fn = std::move(fn)] {
        // The entry goes before fn runs, so a cancel_all() inside fn cannot cancel the event that
        // already fired.
        events_.erase(key);
        fn();
    });
}

void PinDevice::cancel_all() {
    for (auto &[key, id] : events_)
        cancel(id);
    events_.clear();
}

} // namespace vx::sim::sensors
