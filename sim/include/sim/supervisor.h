// vexora-sim: runs each boot of the board in a child process and starts the
// next one after a reset. Exit codes are in docs/architecture.md and --help.
#pragma once

#include <string>

namespace vx::sim {

enum ExitCode : int {
    kExitStopped = 0,        // --max-time reached, or the firmware returned
    kExitUsage = 2,          // bad command line
    kExitBoardError = 3,     // the board could not start (flash image, memory map)
    kExitSoftwareReset = 10, // with --exit-on-reset: SYSRESETREQ
    kExitWatchdog = 11,      // with --exit-on-reset: watchdog expiry
    kExitFault = 12,         // with --exit-on-reset: CPU fault, bus fault or crash
};

int supervisor_main(int argc, char **argv);

// A device an option names cannot be set up (a missing image, a bad file):
// prints "vexora-sim: WHAT" and ends the boot with kExitBoardError.
[[noreturn]] void option_failure(const std::string &what);

} // namespace vx::sim
