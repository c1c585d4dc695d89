// vexora-board: a simulated board for flashpad on an RFC 2217 endpoint.
//
//   vexora-board zk8810|esp32 --flash FILE [--port N] [options]
//
// Prints "rfc2217://127.0.0.1:PORT" once it listens, then serves one client at
// a time until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "esp32_board.h"
#include "zk8810_board.h"

namespace {

// Null until serve() has a listening server, so the signal handler tests it before use. It points
// at a local of serve() and owns nothing.
vx::bridge::Rfc2217Server *g_server = nullptr;

// Asks the running server to stop, which lets run() return in serve() and the process end with
// exit code 0.
void on_signal(int) {
    if (g_server) g_server->stop();
}

// Holds the options of both boards together. An option meant for the other board is parsed without
// complaint, and main() then simply doesn't copy it.
struct Args {
    std::string board, flash;
    uint16_t port = 0;
    bool pacing = true, verbose = false, usb = false, sync_glitch = false, boot_glitch = false;
    int polarity = 0;
    uint32_t loader_address = vx::boards::Zk8810Board::FLASH_BASE;
    uint32_t chip_word = 0, flash_mib = 0; // no chip word and no size: 4 MiB
    std::string banner;
    std::vector<vx::boards::Fault> faults;
};

const char USAGE[] =
    "usage: vexora-board zk8810|esp32 --flash FILE [options]\n"
    "  --port N            TCP port on 127.0.0.1 (default: any free one, printed)\n"
    "  --no-pacing         bytes cross the line at once instead of at 10 bits per byte\n"
    "  --fault SPEC        LOADER:KIND@N[=ARG][*COUNT], repeatable; LOADER rom|bl (zk8810),\n"
    "                      rom|stub (esp32); KIND lost|badcrc|busy|resend|fail; N counts the\n"
    "                      loader's valid request frames from 1; ARG: resend offset or fail status\n"
    "  --verbose           log what the board does on stderr\n"
    " zk8810:\n"
    "  --polarity 0|1      0: reset while RTS and DTR are set; 1: while both are clear\n"
    "  --loader-addr HEX   where the boot ROM starts the boot loader (default 01000000)\n"
    "  --banner TEXT       text frame the boot loader sends as it starts\n"
    "  --sync-glitch       stray bytes shaped like a frame start just ahead of the ROM's first sync answer\n"
    "  --boot-glitch       a stray 0x00 byte as the boot loader starts\n"
    " esp32:\n"
    "  --chip HEX          chip-and-flash word: bits 24-31 = 1 Xtensa core, else RISC-V;\n"
    "                      bits 20-23 flash size 0..4 = 1..16 MiB\n"
    "  --flash-size MIB    flash size, overriding the chip word (default 4)\n"
    "  --usb               the chip's USB serial port instead of a UART with auto-reset\n";

// Options may come in any order after the board name. A repeated option overrides the earlier one,
// except --fault, which adds to a list. On false, main() prints the usage text.
bool parse(int argc, char **argv, Args &a) {
    if (argc < 2) return false;
    a.board = argv[1];
    for (int i = 2; i < argc; i++) {
        std::string opt = argv[i];
        // Takes the next word and moves i past it, so the loop won't read it as an option. Gives
        // null when the command line ends there.
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        // Filled halfway down the chain: the flags without an argument are tested first, so they
        // don't swallow the following word, and each option below that point has its value in v.
        const char *v = nullptr;
        if (opt == "--no-pacing")
            a.pacing = false;
        else if (opt == "--verbose")
            a.verbose = true;
        else if (opt == "--usb")
            a.usb = true;
        else if (opt == "--sync-glitch")
            a.sync_glitch = true;
        else if (opt == "--boot-glitch")
            a.boot_glitch = true;
        else if (!(v = value()))
            return false;
        else if (opt == "--flash")
            a.flash = v;
        else if (opt == "--port")
            a.port = uint16_t(strtoul(v, nullptr, 10));
        else if (opt == "--polarity")
            a.polarity = atoi(v);
        else if (opt == "--loader-addr")
            a.loader_address = uint32_t(strtoul(v, nullptr, 16));
        else if (opt == "--banner")
            a.banner = v;
        else if (opt == "--chip")
            a.chip_word = uint32_t(strtoul(v, nullptr, 16));
        else if (opt == "--flash-size")
            a.flash_mib = uint32_t(strtoul(v, nullptr, 10));
        else if (opt == "--fault") {
            // A malformed fault gets its own message, because the usage text alone would not show
            // which of several was refused.
            auto f = vx::boards::parse_fault(v);
            if (!f) {
                fprintf(stderr, "vexora-board: bad fault \"%s\"\n", v);
                return false;
            }
            a.faults.push_back(*f);
        } else
            return false;
    }
    return (a.board == "zk8810" || a.board == "esp32") && !a.flash.empty();
}

// A template because open() and attach() are declared separately in each board class. Returns the
// process exit code.
template <class Board> int serve(Board &board, const Args &a) {
    // A negative result is a negated errno value, hence the -e for strerror().
    if (int e = board.open(); e < 0) {
        fprintf(stderr, "vexora-board: cannot open %s: %s\n", a.flash.c_str(), strerror(-e));
        return 1;
    }
    vx::bridge::Rfc2217Server server(board, {a.port, a.pacing, 115200});
    // The board's handlers answer through this pointer, so it must be set before run() delivers
    // traffic.
    board.attach(server);
    if (int e = server.listen(); e < 0) {
        fprintf(stderr, "vexora-board: cannot listen on port %u: %s\n", a.port, strerror(-e));
        return 1;
    }
    // Set before the handlers are installed, so a signal that reaches on_signal() finds the
    // server.
    g_server = &server;
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    // Prints the server's own port, since a.port is 0 when a free one was asked for. The flush
    // matters when stdout is a pipe: a script waiting for this line would otherwise see nothing
    // while run() blocks.
    printf("rfc2217://127.0.0.1:%u\n", server.port());
    fflush(stdout);
    server.run();
    return 0;
}

} // namespace

// Exit codes: 2 for a bad command line, 1 when the flash file or the port cannot be opened, 0
// after a normal stop.
int main(int argc, char **argv) {
    Args a;
    if (!parse(argc, argv, a)) {
        fputs(USAGE, stderr);
        return 2;
    }
    if (a.board == "zk8810") {
        vx::boards::Zk8810Board::Options o;
        o.flash_path = a.flash;
        o.loader_address = a.loader_address;
        o.polarity = a.polarity;
        o.banner = a.banner;
        o.sync_glitch = a.sync_glitch;
        o.boot_glitch = a.boot_glitch;
        o.verbose = a.verbose;
        o.faults = a.faults;
        vx::boards::Zk8810Board board(o);
        return serve(board, a);
    }
    vx::boards::Esp32Board::Options o;
    o.flash_path = a.flash;
    o.chip_word = a.chip_word;
    // An explicit size wins. Otherwise 0 tells the board to use the chip word: --chip 00300000 has
    // 3 in bits 20-23, which means 8 MiB. With neither option the size is 4 MiB.
    o.flash_mib = a.flash_mib ? a.flash_mib : (a.chip_word ? 0 : 4);
    o.usb = a.usb;
    o.verbose = a.verbose;
    o.faults = a.faults;
    vx::boards::Esp32Board board(o);
    return serve(board, a);
}
