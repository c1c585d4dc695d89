// The W5500 Ethernet controller on an SPI port: SPI frames (16-bit address,
// control byte with block select, read/write bit and variable or fixed length
// mode), the common registers, eight sockets with their registers and 16 KB
// transmit and receive memories (2 KB rings each by default), commands, status
// values, interrupts on INTn, RSTn and the link LED pin. Sockets run over a
// Network (w5500_net.h): the user-mode network, a veth in a namespace, or a
// silent wire.
//
// Every call needs the board lock, except construction and destruction, which
// must happen without it (the destructor joins the network's bridge thread).
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "pinnet.h"
#include "sim/board.h"
#include "spi.h"
#include "w5500_net.h"

namespace vx::sim::w5500 {

struct Wiring {
    unsigned spi_port = 1; // as spi::attach numbers ports
    int cs = pins::kNoPin; // kNoPin: always selected
    int intn = pins::kNoPin;
    int rstn = pins::kNoPin;
    int link = pins::kNoPin; // the link LED output, low while the link is up
};

// Things the real chip would do quietly but that point at a driver fault.
struct Misuse {
    unsigned reserved_block = 0;  // frames to a reserved block select
    unsigned busy_command = 0;    // Sn_CR written before the previous command cleared
    unsigned send_while_busy = 0; // SEND before the previous SEND completed
    unsigned bad_state = 0;       // a command the socket's status does not allow
    unsigned wrong_mode = 0;      // frames in SPI mode 1 or 2, or too fast
    unsigned short_frame = 0;     // chip select raised inside the 3-byte head
};

class Chip final : public spi::SpiDevice {
  public:
    Chip(const Wiring &wiring, std::unique_ptr<Network> net);
    ~Chip() override;
    Chip(const Chip &) = delete;
    Chip &operator=(const Chip &) = delete;

    uint32_t exchange(uint32_t mosi, unsigned bits) override;
    void select(bool selected) override;

    // Fault hooks.
    void set_cable(bool plugged);       // the link goes down at once, up after negotiation
    void set_absent(bool absent);       // MISO reads ones, pins released, nothing answers
    void set_cr_stuck(bool stuck);      // Sn_CR keeps its command and nothing runs
    void ip_conflict();                 // as if an ARP request claimed our address
    void set_send_ok_delay(Tick extra); // SEND_OK comes this much later

    // Looking in.
    bool link_up() const;
    bool int_asserted() const; // INTn low
    const Misuse &misuse() const;
    const Wiring &wiring() const;
    Network &network();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// Retransmission time-outs from RTR (100 us units) and RCR, as the chip
// computes them: ARP = RTR x (RCR + 1); TCP doubles RTR per retry up to the
// largest value below 65,536 units and repeats that for the remaining retries.
Tick arp_timeout(unsigned rtr, unsigned rcr);
Tick tcp_timeout(unsigned rtr, unsigned rcr);

// vexora-sim: the chip from --w5500 on the network from --net (nullptr without
// --w5500). Options are checked by the *_option functions.
Chip *attached();
bool wiring_option(const char *text);
bool parse_wiring(const std::string &text, Wiring &w);
bool net_option(const char *text);
bool fault_option(const char *text);

} // namespace vx::sim::w5500
