// The host end of the board's USB cable: one root port with the controller
// model behind it. Transfers (URBs) are cut into transactions the way a
// full-speed host controller does, each taking its bus time in board time:
// SETUP / data / status stages for control transfers, max-packet pieces with
// data toggles for bulk and interrupt ones, NAKs retried (from the next frame
// after eight in a row; interrupt endpoints once per polling interval), three
// unanswered tries ending a transfer. Every URB is written to the usbmon
// capture, if one is open, as a submit and a completion record.
//
// Both hosts use it: the scripted test host in tests/usb and the usbredir
// bridge towards a Linux guest. All calls and callbacks with the board lock
// held.
#pragma once

#include <errno.h>
#include <stdint.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/board.h"

namespace vx::sim::usb {

enum class Xfer : uint8_t { Iso = 0, Interrupt = 1, Control = 2, Bulk = 3 };

struct Urb {
    Xfer type = Xfer::Bulk;
    uint8_t endpoint = 0;           // bit 7 set: IN (control: from the SETUP's direction)
    std::array<uint8_t, 8> setup{}; // control transfers
    uint8_t setup_len = 8;          // anything else is a fault sent on purpose
    std::vector<uint8_t> data;      // OUT: the bytes to send; IN: the bytes received
    uint32_t length = 0;            // IN: bytes asked for
    uint16_t max_packet = 64;       // the endpoint's wMaxPacketSize
    uint8_t interval = 1;           // interrupt endpoints: frames between polls
    bool zero_packet = false;       // OUT: a zero-length packet after a last full one
    Tick timeout = 0;               // 0: none
    // Results, when done runs: status 0, -EPIPE (stall), -EPROTO (no answer),
    // -EOVERFLOW (babble), -ETIMEDOUT, -ENODEV (device gone), -ECONNRESET
    // (cancelled, reset).
    int status = -EINPROGRESS;
    uint32_t actual = 0;
    std::function<void(Urb &)> done;
};
using UrbPtr = std::shared_ptr<Urb>;

class HostPort {
  public:
    // VBUS on the port. Off ends every transfer with -ENODEV.
    virtual void power(bool on) = 0;
    // Drives reset for 10 ms, then starts frames; the device is at address 0.
    // Pending transfers end with -ECONNRESET.
    virtual void reset(std::function<void()> done) = 0;
    // Stops frames (the device suspends 3 ms later); transfers wait.
    virtual void suspend() = 0;
    // 20 ms of resume signalling, then frames again.
    virtual void resume(std::function<void()> done) = 0;
    virtual bool device_connected() = 0;

    virtual uint64_t submit(UrbPtr urb) = 0;
    virtual bool cancel(uint64_t id) = 0; // completes it with -ECONNRESET
    // The address transfers go to; a successful SET_ADDRESS changes it.
    virtual uint8_t address() const = 0;
    virtual void set_address(uint8_t a) = 0;

    // Pull-up changes and remote wake-ups (after which the port resumes by itself).
    virtual void on_connect(std::function<void(bool)> fn) = 0;
    virtual void on_wakeup(std::function<void()> fn) = 0;

    // The usbmon capture (pcap, link type 220); "" closes it.
    virtual bool set_pcap(const std::string &path) = 0;

  protected:
    ~HostPort() = default;
};

HostPort &host();
// The controller model calls it from its reset at board_init.
void port_reset();

// Bus time of one transaction with n data bytes (token, data, handshake).
Tick transaction_ticks(size_t n);

// A control transfer with its SETUP packet made from the request's fields;
// an OUT data stage's bytes go in data.
inline UrbPtr control_urb(uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint16_t length,
                          uint16_t max_packet) {
    auto u = std::make_shared<Urb>();
    u->type = Xfer::Control;
    u->setup = {type,
                req,
                static_cast<uint8_t>(value),
                static_cast<uint8_t>(value >> 8),
                static_cast<uint8_t>(index),
                static_cast<uint8_t>(index >> 8),
                static_cast<uint8_t>(length),
                static_cast<uint8_t>(length >> 8)};
    u->length = length;
    u->max_packet = max_packet;
    return u;
}

} // namespace vx::sim::usb
