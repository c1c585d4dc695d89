// A serial peer at the bit level on the pin net, for tests of bit-banged
// UARTs: it drives frames onto a pin at any baud rate (an error in the rate
// included) and decodes the frames it sees on a pin, sampling each bit in its
// middle. Board lock held for every call.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace vx::sim::bituart {

struct Line {
    double baud = 9600;
    uint8_t data_bits = 8;
    char parity = 'N'; // 'N', 'E' or 'O'
    uint8_t stop_bits = 1;
};

// Drives `pin` high (idle) from now on.
void attach(int pin);
// Sends the bytes on `pin` from now (after what is still being sent), one
// idle bit time between frames beyond their stop bits.
void send(int pin, const std::string &bytes, const Line &line);
// Board time at which everything sent so far has left the pin.
uint64_t send_done(int pin);

struct Received {
    uint8_t byte;
    bool parity_error;
    bool framing_error;
};
// Decodes frames on `pin` from now on; take() returns what came since.
void listen(int pin, const Line &line);
std::vector<Received> take(int pin);

} // namespace vx::sim::bituart
