// The byte-level side of the UART models, for bridges and tests: what the
// transmitter puts on the wire, bytes (and line errors) for the receiver, the
// modem inputs, and the line settings in force. Every call needs the board lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <span>

#include "sim/board.h"

namespace vx::sim::uart {

struct Line {
    uint32_t divisor = 0; // 0: the UART does not run
    uint32_t baud = 0;    // UART_CLOCK_HZ / (16 x divisor)
    uint32_t data_bits = 8;
    uint32_t parity = 0;         // 0 none, 1 odd, 2 even, 3 mark, 4 space
    uint32_t stop_half_bits = 2; // 2, 3 (1.5 stop bits) or 4
    Tick bit_ticks = 0;
    Tick char_ticks = 0; // start + data + parity + stop bits
};

// What can go wrong with a received character.
enum RxFlag : uint8_t { kParityError = 1, kFramingError = 2, kBreak = 4 };

// Called with each byte once its last stop bit has left the transmitter.
using TxSink = std::function<void(uint8_t byte)>;
void set_tx_sink(unsigned uart, TxSink sink);

// Queues bytes for the receiver: they arrive one character time after another
// at the UART's current line rate, starting one character time from now (or
// after the bytes still queued). Nothing arrives while the divisor is 0.
void rx_send(unsigned uart, std::span<const uint8_t> bytes);
void rx_send_frame(unsigned uart, uint8_t byte, uint8_t flags);
// Bytes queued that have not reached the receive FIFO yet.
size_t rx_queued(unsigned uart);

// Modem inputs (the peer's DTR and RTS seen as DSR and CTS).
void set_modem_inputs(unsigned uart, bool cts, bool dsr);

Line line(unsigned uart);

} // namespace vx::sim::uart
