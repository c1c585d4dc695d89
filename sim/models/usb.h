// The USB controller's bus side: what a host on the other end of the cable
// sees. The controller answers each transaction at once with the handshake its
// registers give (the firmware is never asked in between, as on the wire); the
// host side (usb_host.h) strings transactions into transfers in board time.
//
// Everything here runs with the board lock held.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "sim/board.h"

namespace vx::sim::usb {

// None: no answer at all (not addressed, not attached, a packet the endpoint
// cannot take); the host sees a time-out.
enum class Handshake : uint8_t { Ack, Nak, Stall, None };
const char *handshake_name(Handshake h);

// What the device does on the bus that a host must hear about.
class Listener {
  public:
    virtual ~Listener() = default;
    virtual void connect_changed(bool connected) = 0; // the pull-up went on or off
    virtual void remote_wakeup() = 0;                 // resume signalling from the device
};
void set_listener(Listener *l);

// The pull-up: clocked, out of reset, SOFTCONN set and VBUS present.
bool connected();
// VBUS from the host's port: a session starts or ends (DISCON in device mode).
void vbus(bool on);
// Reset signalling begins (active) and ends.
void bus_reset(bool active);
// The host sends SOF packets, one a millisecond from now on, or stops them. The
// device suspends after 3 ms without them.
void frames(bool running);
// The board time of the first SOF at or after t (frames running), else t.
Tick frame_boundary(Tick t);
// Resume signalling from the host ends a suspend.
void host_resume();
bool suspended();

// Transactions to address addr. SETUP data goes to endpoint 0 whatever its
// length (a device must refuse a short one itself). data1: the packet's PID.
Handshake setup(uint8_t addr, const uint8_t *data, size_t len);
Handshake out(uint8_t addr, uint8_t ep, const uint8_t *data, size_t len, bool data1);
// host_acks false leaves the packet in the device, as when its ACK is lost.
Handshake in(uint8_t addr, uint8_t ep, std::vector<uint8_t> &data, bool &data1, bool host_acks = true);

// What the firmware did to the controller that it should not have: loading a
// FIFO past its size, reading past a packet, touching it unclocked, ... Each
// kind is noted once with its first detail.
const std::vector<std::string> &misuse();

} // namespace vx::sim::usb
