// Internals of the virtual board shared by the core, the kernel and the
// supervisor. Everything here is guarded by board_lock().
#pragma once

#include <stdio.h>

#include <stdint.h>
#include <time.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "sim/board.h"

namespace vx::sim {

using Lock = std::unique_lock<std::mutex>;

// Exception numbers of the core.
enum : int {
    kExcNmi = 2,
    kExcHardFault = 3,
    kExcSvc = 11,
    kExcPendSV = 14,
    kExcSysTick = 15,
    kExcExternal = 16,
};
constexpr int kLines = 52;
constexpr int kLineSlots = 64;       // arrays of lines padded to whole words, for a quick "anything pending?"
constexpr int kThreadPriority = 256; // below every configurable priority

// ----------------------------------------------------------------- clock
void clock_reset(bool realtime);
// Virtual mode: move the clock to `t`, running every event due on the way at
// its own deadline. Real-time mode: catch up with the host and run what is due.
void clock_advance_to(Lock &lk, Tick t);
void clock_catch_up(Lock &lk);
// The same at a preemption point of running firmware: a host pause since the
// last point costs the board at most a millisecond (the clock slips).
void clock_catch_up_running(Lock &lk);
bool clock_paced(); // real-time mode or a bridge's hold
// Starts the host thread that lets the clock follow host time while the CPU
// is stuck between preemption points (once per process).
void stall_monitor_start(int stall_host_ms);
// Host nanoseconds at which board time `t` is reached (paced mode).
int64_t clock_host_deadline_ns(Tick t);
// Wakes an idle CPU waiting in wfi (bridges, holds).
void clock_notify_idle();
std::condition_variable &idle_cv();

// ------------------------------------------------------------------- CPU
struct Cpu {
    // Interrupt controller, external lines.
    bool enabled[kLineSlots];
    bool pending[kLineSlots];
    bool active[kLines];
    bool level[kLines];
    uint8_t prio[kLines];
    // System exceptions 0..15.
    bool sys_pending[16];
    bool sys_active[16];
    uint8_t shp[12]; // priorities of exceptions 4..15
    uint32_t vtor;
    uint32_t prigroup;
    // Special registers.
    uint32_t primask;
    uint32_t basepri;
    uint32_t ipsr;
    uint32_t crit_nesting; // the kernel's critical nesting, saved per task
    std::vector<int> active_stack;
    uint64_t wfi_count; // WFIs so far (the idle task skips its own after a hook slept)
    uint64_t points;    // preemption points so far (the stall monitor watches it)
    bool waiting;       // the CPU waits for an interrupt (not stalled)
    bool runner_known;
    clockid_t runner; // CPU-time clock of the host thread that made the last point
    // SysTick.
    uint32_t st_ctrl;
    uint32_t st_load;
    Tick st_start;
    EventId st_event;
};
Cpu &cpu();
void cpu_reset();

int exception_priority(int exc);
int execution_priority(bool with_primask);
// The pending exception that would be taken now (0 if none).
int takeable_exception(bool with_primask);
// Takes pending exceptions while one beats the execution priority; handlers
// run with the lock released.
void take_pending(Lock &lk);
// Exception return bookkeeping (pop the active exception).
void exception_return(int exc);
void pend_exception(int exc);
// A preemption point for a caller that already holds the lock. Only threads
// that run firmware (the boot thread, task threads) take interrupts; a host
// thread that touches a register gets the access alone.
void preempt_locked(Lock &lk, Tick cost = kPreemptCost);
extern thread_local bool t_cpu_thread;
// Marks the calling thread as the one running firmware now (board lock held).
void cpu_note_runner();

// Core register blocks in the System Control Space.
uint32_t scs_read(uint32_t addr, uint32_t width);
void scs_write(uint32_t addr, uint32_t width, uint32_t value);

// ---------------------------------------------------------------- memory
void memory_map_once(const std::string &flash_path);
bool in_ram(uint32_t addr, uint32_t len);
bool in_flash(uint32_t addr, uint32_t len);
bool in_image(uint32_t addr, uint32_t len, bool write); // the program's statics and code

// ---------------------------------------------------------------- models
void models_create_once();
void models_reset();
Model *model_at(uint32_t addr);

// ------------------------------------------------------------- life cycle
// Exit this boot's process with `code` (flash synced, output flushed).
[[noreturn]] void board_exit(int code);
// Prints the kernel's task table (name, stack bytes, priority); board lock held.
void kernel_report_tasks_locked(FILE *out);
void run_reset_hooks();
void set_carry_storage(Carry *c);

} // namespace vx::sim
