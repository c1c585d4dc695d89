// On the virtual board a crash of firmware code arrives as a host signal on
// the thread that holds the CPU. This takes it the way the core takes a hard
// fault: through the hard-fault word of the active vector table. A crash of
// the board's own code (its lock held), a fault inside the fault path, or a
// table without that vector goes on to the handler that was there before
// (vexora-sim's ends the boot as a fault).
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <chrono>

#include "core_fault.h"
#include "sim/board.h"
#include "zk8810.h"

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr uint32_t kHardFaultVector = 3;

struct sigaction prvPrevious[sizeof kSignals / sizeof kSignals[0]];
thread_local int prvDepth;

void prvChain(int sig, siginfo_t *info, void *ctx) {
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; i++) {
        if (kSignals[i] != sig) continue;
        const struct sigaction &old = prvPrevious[i];
        if (old.sa_flags & SA_SIGINFO) {
            old.sa_sigaction(sig, info, ctx);
            return;
        }
        if (old.sa_handler != SIG_IGN && old.sa_handler != SIG_DFL) {
            old.sa_handler(sig);
            return;
        }
    }
    // Default action: the faulting instruction runs again and ends the process.
    signal(sig, SIG_DFL);
}

// The board's lock is taken only for short looks by host threads; still held
// after a while, it belongs to the crashed thread.
bool prvBoardFree() {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    do {
        if (vx::sim::board_lock().try_lock()) {
            vx::sim::board_lock().unlock();
            return true;
        }
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

void prvOnSignal(int sig, siginfo_t *info, void *ctx) {
    if (prvDepth++ || !prvBoardFree()) {
        prvChain(sig, info, ctx);
        return;
    }
    uint32_t word = 0;
    uint32_t addr = SCB->VTOR + 4u * kHardFaultVector;
    if (addr >= SRAM_BASE && addr + 4 <= SRAM_BASE + SRAM_SIZE)
        memcpy(&word, reinterpret_cast<const void *>(static_cast<uintptr_t>(addr)), sizeof word);
    if (!word || word == 0xFFFFFFFFu) {
        prvChain(sig, info, ctx);
        return;
    }
    CoreFault_NoteHostSignal(sig, reinterpret_cast<uintptr_t>(info->si_addr));
    reinterpret_cast<void (*)(void)>(static_cast<uintptr_t>(word))(); // does not come back
    prvChain(sig, info, ctx);
}

} // namespace

extern "C" void CoreFault_HostInit(void) {
    static bool installed = false; // once: the handlers before ours are kept
    if (installed) return;
    installed = true;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = prvOnSignal;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; i++)
        sigaction(kSignals[i], &sa, &prvPrevious[i]);
}
