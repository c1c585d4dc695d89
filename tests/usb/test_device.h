// A tiny USB device for the controller model's tests, driving the registers
// from its interrupt handler the way the controller's programming model
// describes: endpoint 0 with the standard requests, a bulk loopback on
// endpoint 1 (OUT bytes come back IN) and an interrupt IN endpoint 2.
// Descriptors: 1209:0001, one configuration (value 1) with one vendor-class
// interface, three strings and language 0x0409.
#pragma once

#include <stdint.h>

#include <vector>

namespace testdev {

constexpr uint16_t kVendor = 0x1209;
constexpr uint16_t kProduct = 0x0001;
constexpr uint8_t kBulkOut = 0x01, kBulkIn = 0x81, kIntrIn = 0x82;
constexpr uint8_t kIntrInterval = 4; // frames
// Vendor requests: store up to 64 bytes, read them back.
constexpr uint8_t kReqStore = 0x01, kReqFetch = 0x02;

struct State {
    uint8_t config = 0;
    unsigned resets = 0, suspends = 0, resumes = 0, disconnects = 0, setup_ends = 0, stalled_setups = 0;
    std::vector<uint8_t> stored;
};

// Clocks the controller, lays out the FIFOs, installs the handler on the USB
// line and turns the pull-up on.
void start();
// Pull-up off (the host sees a disconnect) or on again.
void soft_connect(bool on);
// Queues one report on the interrupt endpoint.
void queue_report(const std::vector<uint8_t> &report);
const std::vector<uint8_t> &device_descriptor();
const std::vector<uint8_t> &config_descriptor();
State &state();

} // namespace testdev
