// The single core: interrupt controller, system exceptions, mask registers,
// exception entry and return, preemption points, WFI, and the core's SysTick.
// Exactly one host thread runs firmware code at a time (the one holding the
// CPU); interrupts are taken on that thread, only at preemption points.
#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core.h"
#include "kernel.h"
#include "sim/model.h"
#include "zk8810.h"

namespace vx::sim {
namespace {

// Keeps the core's state in one shared object, reached under the board lock, and turns pending
// flags into handler calls. Register writes, set_line and the SysTick event only mark exceptions
// pending; preempt_locked, run_for and sim_cpu_wfi advance the clock and then call take_pending.
// That asks takeable_exception for a winner, marks it active, runs its handler with the lock
// released and finishes in exception_return. Priorities are recomputed from the active stack and
// the mask registers at each decision, so no cached priority can go stale.
Cpu g_cpu;

constexpr uint32_t kCpuId = 0x410FC241u;
constexpr uint32_t kCoreHz = SYSTEM_CORE_CLOCK_RESET;
// Converts between core cycles and board ticks: 4 with the 192 MHz core and the 48 MHz board
// clock.
constexpr uint32_t kCoreCyclesPerTick = kCoreHz / TIMER_CLOCK_HZ;

// Preemption (group) priority of an 8-bit priority field under PRIGROUP.
int group_of(int prio) {
    // The negative fixed priorities of NMI and HardFault bypass the masking, which would turn them
    // into ordinary 8-bit values.
    if (prio < 0) return prio;
    // PRIGROUP 4 gives the mask 0x1F, so 0x60 stays 0x60; PRIGROUP 5 gives 0x3F, so 0x60 and 0x40
    // both fall in group 0x40 and cannot preempt each other. PRIGROUP 7 puts all configurable
    // priorities in group 0.
    uint32_t sub_mask = (2u << g_cpu.prigroup) - 1u;
    return static_cast<int>(static_cast<uint32_t>(prio) & ~sub_mask & 0xFFu);
}

using Handler = void (*)(void);

// The word at VTOR + 4 x exception. A table with no entry falls back to the
// kernel's own handlers for its three exceptions; anything else is a fault.
Handler vector_of(int exc) {
    uint32_t addr = g_cpu.vtor + 4u * static_cast<uint32_t>(exc);
    uint32_t word = 0;
    // For a table address outside these ranges the word stays 0 and takes the no-entry path below,
    // instead of reading whatever the host has there.
    if (in_ram(addr, 4) || in_flash(addr, 4) || addr >= 0x60000000u)
        memcpy(&word, reinterpret_cast<const void *>(static_cast<uintptr_t>(addr)), 4);
    // All ones counts as empty too, because that is what erased flash reads as.
    if (word == 0 || word == 0xFFFFFFFFu) {
        if (exc == kExcPendSV) return PendSV_Handler;
        if (exc == kExcSysTick) return SysTick_Handler;
        if (exc == kExcSvc) return SVC_Handler;
        char msg[80];
        snprintf(msg, sizeof msg, "exception %d has no vector (VTOR 0x%08X)", exc, g_cpu.vtor);
        board_reset(ResetReason::Fault, msg);
    }
    return reinterpret_cast<Handler>(static_cast<uintptr_t>(word));
}

// ---------------------------------------------------------------- SysTick
Tick systick_period() {
    return std::max<Tick>(1, (static_cast<Tick>(g_cpu.st_load) + 1 + kCoreCyclesPerTick - 1) /
                                 kCoreCyclesPerTick);
}

void systick_arm() {
    // Dropping the previous event first keeps at most one SysTick event queued, however often the
    // registers are rewritten. When the event itself rearms, its id has already run and the cancel
    // does nothing.
    cancel(g_cpu.st_event);
    g_cpu.st_event = 0;
    if (!(g_cpu.st_ctrl & SysTick_CTRL_ENABLE_Msk)) return;
    Tick due = g_cpu.st_start + systick_period();
    g_cpu.st_event = schedule(due, [] {
        // The next period starts from the previous start and not from now(), so an event that runs
        // late does not make the tick drift.
        g_cpu.st_start += systick_period();
        g_cpu.st_ctrl |= SysTick_CTRL_COUNTFLAG_Msk;
        // COUNTFLAG is set on each wrap, but the exception is pended only with TICKINT; firmware
        // that polls the flag needs no handler.
        if (g_cpu.st_ctrl & SysTick_CTRL_TICKINT_Msk) g_cpu.sys_pending[kExcSysTick] = true;
        systick_arm();
    });
}

// Derives the down-counter from the time since st_start, so nothing has to run per cycle. With
// LOAD 191999 and 4 cycles per tick it reads 191999 at the start and 191995 one tick later. It
// reads 0 while the timer is disabled.
uint32_t systick_value() {
    if (!(g_cpu.st_ctrl & SysTick_CTRL_ENABLE_Msk)) return 0;
    Tick elapsed = (now() - g_cpu.st_start) % systick_period();
    uint64_t cycles = elapsed * kCoreCyclesPerTick;
    return cycles > g_cpu.st_load ? 0 : static_cast<uint32_t>(g_cpu.st_load - cycles);
}

// Packs 32 flags into one register word, bit i standing for line word * 32 + i. Bits beyond the
// last line read as 0.
uint32_t line_word(const bool *bits, uint32_t word) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < 32; i++) {
        uint32_t line = word * 32 + i;
        if (line < kLines && bits[line]) v |= 1u << i;
    }
    return v;
}

uint32_t read_icsr() {
    uint32_t v = g_cpu.ipsr & SCB_ICSR_VECTACTIVE_Msk;
    // PRIMASK is left out, so firmware that has interrupts masked still sees what is waiting. The
    // field stays 0 for an exception that could not preempt the current priority, while ISRPENDING
    // below reports any enabled pending line.
    int pend = takeable_exception(false);
    int any = 0;
    for (int i = 0; i < kLines && !any; i++)
        if (g_cpu.pending[i] && g_cpu.enabled[i]) any = 1;
    if (pend) v |= static_cast<uint32_t>(pend) << SCB_ICSR_VECTPENDING_Pos;
    if (any) v |= SCB_ICSR_ISRPENDING_Msk;
    if (g_cpu.sys_pending[kExcPendSV]) v |= SCB_ICSR_PENDSVSET_Msk;
    if (g_cpu.sys_pending[kExcSysTick]) v |= SCB_ICSR_PENDSTSET_Msk;
    return v;
}

// Set bits are applied before clear bits, so a write with both leaves the exception not pending.
// Nothing is taken here; that waits for a preemption point.
void write_icsr(uint32_t v) {
    if (v & SCB_ICSR_PENDSVSET_Msk) g_cpu.sys_pending[kExcPendSV] = true;
    if (v & SCB_ICSR_PENDSVCLR_Msk) g_cpu.sys_pending[kExcPendSV] = false;
    if (v & SCB_ICSR_PENDSTSET_Msk) g_cpu.sys_pending[kExcSysTick] = true;
    if (v & SCB_ICSR_PENDSTCLR_Msk) g_cpu.sys_pending[kExcSysTick] = false;
}

void write_aircr(uint32_t v) {
    if ((v >> SCB_AIRCR_VECTKEY_Pos) != SCB_AIRCR_VECTKEY) return; // wrong key: ignored
    g_cpu.prigroup = (v & SCB_AIRCR_PRIGROUP_Msk) >> SCB_AIRCR_PRIGROUP_Pos;
    if (v & SCB_AIRCR_SYSRESETREQ_Msk) board_reset(ResetReason::Software, "SYSRESETREQ");
}

// Word-wide view of the byte-wide priority arrays.
uint32_t read_bytes(const uint8_t *bytes, uint32_t index, uint32_t width) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < width; i++)
        v |= static_cast<uint32_t>(bytes[index + i]) << (8 * i);
    return v;
}
void write_bytes(uint8_t *bytes, uint32_t index, uint32_t width, uint32_t v) {
    // Only the top three bits of each byte are kept, giving eight levels in steps of 0x20: writing
    // 0x7F stores 0x60. BASEPRI is cut the same way, so the two compare directly.
    for (uint32_t i = 0; i < width; i++)
        bytes[index + i] = static_cast<uint8_t>((v >> (8 * i)) & 0xE0u);
}

[[noreturn]] void scs_fault(uint32_t addr, const char *what) {
    bus_fault("SCS", addr, what);
}

} // namespace

Cpu &cpu() {
    return g_cpu;
}

void cpu_reset() {
    // The event must go before the state is overwritten: its id would be lost, and the old timer
    // would later pend SysTick in the fresh state.
    cancel(g_cpu.st_event);
    g_cpu = Cpu{};
    g_cpu.active_stack.reserve(64);
}

int exception_priority(int exc) {
    if (exc == kExcNmi) return -2;
    if (exc == kExcHardFault) return -1;
    if (exc >= kExcExternal) return g_cpu.prio[exc - kExcExternal];
    // The system priority bytes start at exception 4, so PendSV (14) uses shp[10], the byte at
    // 0xE000ED22.
    if (exc >= 4) return g_cpu.shp[exc - 4];
    return 0;
}

// The lowest number wins, as it is the most urgent. All active exceptions are scanned, not just
// the innermost, since a handler's priority may be rewritten while it runs. BASEPRI 0 means no
// masking, and PRIMASK raises the level to 0, which NMI and HardFault still beat.
int execution_priority(bool with_primask) {
    int p = kThreadPriority;
    for (int exc : g_cpu.active_stack)
        p = std::min(p, group_of(exception_priority(exc)));
    if (g_cpu.basepri) p = std::min(p, group_of(static_cast<int>(g_cpu.basepri)));
    if (with_primask && g_cpu.primask) p = std::min(p, 0);
    return p;
}

// Most preemption points find nothing pending: say so from a few words.
bool anything_pending() {
    static_assert(sizeof g_cpu.pending == 64 && sizeof g_cpu.sys_pending == 16);
    // Eight words cover the external lines and two the system exceptions. Enable bits are not
    // looked at, so true only means that the full search is worth doing.
    uint64_t w[10];
    memcpy(w, g_cpu.pending, 64);
    memcpy(w + 8, g_cpu.sys_pending, 16);
    uint64_t any = 0;
    for (uint64_t x : w)
        any |= x;
    return any != 0;
}

int takeable_exception(bool with_primask) {
    if (!anything_pending()) return 0;
    int best = 0;
    int best_prio = 1 << 20;
    auto consider = [&](int exc) {
        int p = exception_priority(exc);
        // The strict comparison keeps the first candidate on a tie. As candidates come in
        // ascending order, the lowest exception number wins among equal priorities.
        if (p < best_prio) {
            best = exc;
            best_prio = p;
        }
    };
    for (int exc : {kExcNmi, kExcSvc, kExcPendSV, kExcSysTick})
        if (g_cpu.sys_pending[exc] && !g_cpu.sys_active[exc]) consider(exc);
    for (int i = 0; i < kLines; i++)
        if (g_cpu.pending[i] && g_cpu.enabled[i] && !g_cpu.active[i]) consider(kExcExternal + i);
    if (!best) return 0;
    // The full priority picks among the waiting exceptions, but only the group decides about
    // preemption. With PRIGROUP 5, a pending 0x40 does not interrupt an active 0x60, as both are
    // in group 0x40.
    return group_of(best_prio) < execution_priority(with_primask) ? best : 0;
}

void pend_exception(int exc) {
    if (exc >= kExcExternal)
        g_cpu.pending[exc - kExcExternal] = true;
    else
        g_cpu.sys_pending[exc] = true;
}

void exception_return(int exc) {
    // Handlers must unwind in reverse order of entry. Popping any other exception would leave the
    // wrong priority and IPSR behind, so a mismatch ends the boot.
    if (g_cpu.active_stack.empty() || g_cpu.active_stack.back() != exc) {
        char msg[64];
        snprintf(msg, sizeof msg, "exception return from %d out of order", exc);
        board_reset(ResetReason::Fault, msg);
    }
    g_cpu.active_stack.pop_back();
    if (exc >= kExcExternal) {
        int line = exc - kExcExternal;
        g_cpu.active[line] = false;
        if (g_cpu.level[line]) g_cpu.pending[line] = true; // level still high: again
    } else {
        g_cpu.sys_active[exc] = false;
    }
    g_cpu.ipsr = g_cpu.active_stack.empty() ? 0u : static_cast<uint32_t>(g_cpu.active_stack.back());
}

// Runs handlers until none may preempt, so one that became pending during another follows without
// a return to the interrupted code. Call it with the lock held; the lock is held again on return,
// but board state may have changed in between.
void take_pending(Lock &lk) {
    for (;;) {
        int exc = takeable_exception(true);
        if (!exc) return;
        if (exc >= kExcExternal) {
            // Pending is cleared before the handler runs, so a new request made during the handler
            // is kept for another pass.
            g_cpu.pending[exc - kExcExternal] = false;
            g_cpu.active[exc - kExcExternal] = true;
        } else {
            g_cpu.sys_pending[exc] = false;
            g_cpu.sys_active[exc] = true;
        }
        g_cpu.active_stack.push_back(exc);
        g_cpu.ipsr = static_cast<uint32_t>(exc);
        Handler h = vector_of(exc);
        // All bookkeeping is done by now. Handlers take the board lock themselves through register
        // and mask calls, so holding it here would deadlock, and their own preemption points
        // already see the raised priority.
        lk.unlock();
        h();
        lk.lock();
        // A context switch inside PendSV resumes another thread here; its own
        // PendSV entry is the one on top of the stack, so the pop matches.
        exception_return(exc);
    }
}

// On a thread where this is false, preempt_locked returns at once: such a thread neither spends
// board time nor runs handlers.
thread_local bool t_cpu_thread = false;

void cpu_note_runner() {
    // The clock id is looked up once per host thread, then published again at each point, because
    // a context switch can change which thread runs.
    thread_local clockid_t own = [] {
        clockid_t c{};
        pthread_getcpuclockid(pthread_self(), &c);
        return c;
    }();
    g_cpu.runner = own;
    g_cpu.runner_known = true;
}

// The CPU spends `cost` before the point. In virtual mode a cost that spans
// event deadlines stops at each one and takes the interrupts due there before
// the rest, as the core would take them in the middle of the stretch; handler
// time comes on top of the cost. Paced, the host clock says where we are.
void preempt_locked(Lock &lk, Tick cost) {
    if (!t_cpu_thread) return;
    g_cpu.points++;
    cpu_note_runner();
    for (;;) {
        if (clock_paced()) {
            clock_catch_up_running(lk);
            take_pending(lk);
            return;
        }
        Tick from = now();
        Tick next = next_deadline();
        // With cost 10 at time 100 and an event at 104, the first step is 4 and 6 remain for the
        // next pass. A deadline already reached gives step 0, which keeps the unsigned subtraction
        // from wrapping.
        Tick step = next <= from ? 0 : std::min(cost, next - from);
        clock_advance_to(lk, from + step);
        cost -= step;
        take_pending(lk);
        if (cost == 0) return;
    }
}

// The level is recorded even while the line is active, and exception_return uses it to pend the
// line again. Dropping the level does not withdraw a pending flag already set.
void set_line(int line, bool level) {
    if (line < 0 || line >= kLines) return;
    g_cpu.level[line] = level;
    if (level && !g_cpu.active[line]) {
        g_cpu.pending[line] = true;
        clock_notify_idle();
    }
}

void run_for(Tick ticks) {
    Lock lk(board_lock());
    // The end is fixed up front, so time spent in handlers counts toward the stretch, unlike in
    // preempt_locked.
    Tick end = now() + ticks;
    while (now() < end) {
        Tick next = std::min(end, next_deadline());
        clock_advance_to(lk, next);
        take_pending(lk);
        if (clock_paced() && now() < end) {
            idle_cv().wait_until(lk, std::chrono::steady_clock::time_point(
                                         std::chrono::nanoseconds(clock_host_deadline_ns(next))));
            clock_catch_up(lk);
        }
    }
}

// ------------------------------------------------------------ SCS registers
uint32_t scs_read(uint32_t addr, uint32_t width) {
    // The byte-wide priority registers come first because they alone accept narrow accesses; past
    // these two ranges the width must be 4.
    if (addr >= 0xE000E400u && addr < 0xE000E400u + kLines)
        return read_bytes(g_cpu.prio, addr - 0xE000E400u, width);
    if (addr >= 0xE000ED18u && addr < 0xE000ED24u) return read_bytes(g_cpu.shp, addr - 0xE000ED18u, width);
    if (width != 4) scs_fault(addr, "narrow read");
    if (addr >= 0xE000E100u && addr < 0xE000E120u) return line_word(g_cpu.enabled, (addr - 0xE000E100u) / 4);
    if (addr >= 0xE000E180u && addr < 0xE000E1A0u) return line_word(g_cpu.enabled, (addr - 0xE000E180u) / 4);
    if (addr >= 0xE000E200u && addr < 0xE000E220u) return line_word(g_cpu.pending, (addr - 0xE000E200u) / 4);
    if (addr >= 0xE000E280u && addr < 0xE000E2A0u) return line_word(g_cpu.pending, (addr - 0xE000E280u) / 4);
    if (addr >= 0xE000E300u && addr < 0xE000E320u) return line_word(g_cpu.active, (addr - 0xE000E300u) / 4);
    switch (addr) {
    case 0xE000E010u: {
        uint32_t v = g_cpu.st_ctrl;
        g_cpu.st_ctrl &= ~SysTick_CTRL_COUNTFLAG_Msk; // cleared by reading
        return v;
    }
    case 0xE000E014u:
        return g_cpu.st_load;
    case 0xE000E018u:
        return systick_value();
    case 0xE000E01Cu:
        return kCoreHz / 100 - 1; // CALIB: 10 ms
    case 0xE000ED00u:
        return kCpuId;
    case 0xE000ED04u:
        return read_icsr();
    case 0xE000ED08u:
        return g_cpu.vtor;
    case 0xE000ED0Cu:
        // The key field reads back as 0xFA05, not as the key a write needs, so writing back an
        // unmodified read is ignored.
        return 0xFA050000u | (g_cpu.prigroup << SCB_AIRCR_PRIGROUP_Pos);
    case 0xE000ED10u:
    case 0xE000ED14u:
    case 0xE000ED24u:
    case 0xE000ED28u:
    case 0xE000ED2Cu:
    case 0xE000ED30u:
    case 0xE000ED34u:
    case 0xE000ED38u:
    case 0xE000ED3Cu:
        return 0;
    default:
        scs_fault(addr, "read");
    }
}

void scs_write(uint32_t addr, uint32_t width, uint32_t value) {
    if (addr >= 0xE000E400u && addr < 0xE000E400u + kLines)
        return write_bytes(g_cpu.prio, addr - 0xE000E400u, width, value);
    if (addr >= 0xE000ED18u && addr < 0xE000ED24u)
        return write_bytes(g_cpu.shp, addr - 0xE000ED18u, width, value);
    if (width != 4) scs_fault(addr, "narrow write");
    auto lines = [&](uint32_t base, auto fn) {
        uint32_t word = (addr - base) / 4;
        for (uint32_t i = 0; i < 32; i++) {
            uint32_t line = word * 32 + i;
            if ((value >> i) & 1u && line < kLines) fn(static_cast<int>(line));
        }
    };
    if (addr >= 0xE000E100u && addr < 0xE000E120u)
        return lines(0xE000E100u, [](int l) { g_cpu.enabled[l] = true; });
    if (addr >= 0xE000E180u && addr < 0xE000E1A0u)
        return lines(0xE000E180u, [](int l) { g_cpu.enabled[l] = false; });
    if (addr >= 0xE000E200u && addr < 0xE000E220u)
        return lines(0xE000E200u, [](int l) { g_cpu.pending[l] = true; });
    if (addr >= 0xE000E280u && addr < 0xE000E2A0u)
        return lines(0xE000E280u, [](int l) {
            // A line whose source still holds it high stays pending.
            g_cpu.pending[l] = g_cpu.level[l] && !g_cpu.active[l];
        });
    switch (addr) {
    case 0xE000E010u:
        // COUNTFLAG survives a control write, and only the three low control bits are taken from
        // the value. The period restarts from now, even if the timer was already running.
        g_cpu.st_ctrl = (g_cpu.st_ctrl & SysTick_CTRL_COUNTFLAG_Msk) | (value & 7u);
        g_cpu.st_start = now();
        systick_arm();
        return;
    case 0xE000E014u:
        g_cpu.st_load = value & 0x00FFFFFFu;
        return;
    case 0xE000E018u:
        // The written value is ignored: any write restarts the count from LOAD and clears
        // COUNTFLAG.
        g_cpu.st_start = now();
        g_cpu.st_ctrl &= ~SysTick_CTRL_COUNTFLAG_Msk;
        systick_arm();
        return;
    case 0xE000ED04u:
        write_icsr(value);
        return;
    case 0xE000ED08u:
        // The table is aligned to 128 bytes, so 0x20000044 becomes 0x20000000.
        g_cpu.vtor = value & 0xFFFFFF80u;
        return;
    case 0xE000ED0Cu:
        write_aircr(value);
        return;
    case 0xE000EF00u:
        // A line number out of range is ignored. A disabled line is still marked pending and is
        // taken once it is enabled.
        if ((value & 0x1FFu) < kLines) g_cpu.pending[value & 0x1FFu] = true;
        return;
    case 0xE000ED10u:
    case 0xE000ED14u:
    case 0xE000ED24u:
    case 0xE000ED28u:
    case 0xE000ED2Cu:
        return;
    default:
        scs_fault(addr, "write");
    }
}

} // namespace vx::sim

using namespace vx::sim;

// ------------------------------------------------------ mask registers (C)
extern "C" uint32_t sim_cpu_get_primask(void) {
    Lock lk(board_lock());
    return g_cpu.primask;
}

extern "C" void sim_cpu_set_primask(uint32_t v) {
    Lock lk(board_lock());
    g_cpu.primask = v & 1u;
    // Clearing PRIMASK takes whatever was held back before this call returns, so firmware sees
    // those handlers run right at the unmask.
    preempt_locked(lk);
}

extern "C" uint32_t sim_cpu_get_basepri(void) {
    Lock lk(board_lock());
    return g_cpu.basepri;
}

extern "C" void sim_cpu_set_basepri(uint32_t v) {
    Lock lk(board_lock());
    g_cpu.basepri = v & 0xE0u;
    preempt_locked(lk);
}

extern "C" uint32_t sim_cpu_get_ipsr(void) {
    Lock lk(board_lock());
    return g_cpu.ipsr;
}

extern "C" void sim_preempt_point(void) {
    Lock lk(board_lock());
    preempt_locked(lk);
}

// A stretch of firmware that reached no preemption point (the interpreter's
// count hook charges its instructions here).
extern "C" void sim_cpu_cycles(uint32_t cycles) {
    Lock lk(board_lock());
    // The division rounds down, so at 4 cycles per tick 1003 cycles cost 250 ticks. Fewer than 4
    // cost nothing, yet pending interrupts are still taken.
    preempt_locked(lk, cycles / kCoreCyclesPerTick);
}

// Sleeps until an interrupt that would preempt (PRIMASK aside) is pending. In
// virtual mode the clock jumps from deadline to deadline; paced, the thread
// waits on the host until the next deadline or until a bridge wakes it.
extern "C" void sim_cpu_wfi(void) {
    Lock lk(board_lock());
    g_cpu.wfi_count++;
    g_cpu.points++;
    cpu_note_runner();
    clock_catch_up(lk);
    while (!takeable_exception(false)) {
        Tick next = next_deadline();
        // Asked again on each pass, because a realtime hold can switch the pacing while the CPU
        // sleeps.
        if (!clock_paced()) {
            if (next != UINT64_MAX) {
                clock_advance_to(lk, next);
            } else {
                g_cpu.waiting = true;
                idle_cv().wait(lk); // nothing will ever happen unless a bridge says so
                g_cpu.waiting = false;
            }
            continue;
        }
        g_cpu.waiting = true;
        if (next == UINT64_MAX)
            idle_cv().wait_for(lk, std::chrono::milliseconds(100));
        else
            idle_cv().wait_until(lk, std::chrono::steady_clock::time_point(
                                         std::chrono::nanoseconds(clock_host_deadline_ns(next))));
        g_cpu.waiting = false;
        g_cpu.points++;
        clock_catch_up(lk);
    }
    // With PRIMASK set the sleep still ends, but nothing is taken here: the interrupt stays
    // pending until the mask is cleared.
    take_pending(lk);
}
