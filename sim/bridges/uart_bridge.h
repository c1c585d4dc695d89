// The debug UART (UART0) to the outside: the process's stdin/stdout, a pty that
// other programs open, an RFC 2217 endpoint on a TCP port, or nothing. Chosen
// with vexora-sim's --uart0 (stdio by default) and started at board_init.
//
// Received bytes are queued on the UART model, which paces them into the
// receive FIFO at the line rate in board time; between chunks from a peer that
// is still sending, the bridge holds the clock to host time, so virtual time
// never outruns the peer.
#pragma once

#include <stdint.h>

#include <string>

namespace vx::bridge {

// Checks an --uart0 value: "stdio", "pty", "none" or "rfc2217:PORT". For "pty"
// it opens the pty at once (printing its path), so that in vexora-sim every
// boot after a reset keeps the same pty.
bool uart0_option(const char *value);
// The pty's path while the pty bridge runs, else "".
std::string uart0_pty_path();
// The TCP port of the RFC 2217 bridge while it runs, else 0.
uint16_t uart0_rfc2217_port();

// Opens a pty in raw mode, its slave side held open so it survives its users
// coming and going; prints "WHO: PATH". The non-blocking master, or -1.
int open_raw_pty(const char *who, std::string &path);

} // namespace vx::bridge
