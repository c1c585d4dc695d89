// The board's USB device to a real host over the usbredir protocol: vexora-sim
// listens (--usbredir PORT on 127.0.0.1, or a unix socket path) and a qemu
// `-device usb-redir` connects; the guest's own drivers then talk to the
// controller model. The bridge plays the part of the machine the device is
// plugged into: it powers the port, resets and addresses the device when it
// connects and reads its descriptors; everything after that (descriptors
// again, SET_CONFIGURATION, class requests, bulk and interrupt transfers) is
// the guest's, carried through the root port in usb_host.h.
#pragma once

#include <stdint.h>

#include <string>

namespace vx::bridge {

// Checks an --usbredir value: a TCP port (1-65535) or a path with a '/'.
bool usbredir_option(const char *value);
// The TCP port or socket path the bridge listens on while it runs, else "".
std::string usbredir_address();

} // namespace vx::bridge
