// The virtual board's own interface: memory, clock, events, interrupt lines,
// reset and the hooks through which models and bridges join. Firmware code
// never includes this; tests, models, bridges and vexora-sim do.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace vx::sim {

// --------------------------------------------------------------- time base
using Tick = uint64_t; // board clock, 48 per microsecond
constexpr Tick kTicksPerUs = 48;
constexpr Tick kTicksPerMs = 48'000;
constexpr Tick kTicksPerSecond = 48'000'000;
// What one preemption point costs in virtual mode, so busy-waits always end:
// a register access of the 192 MHz core on the 48 MHz peripheral bus, whose
// transfers take two of its clocks (setup and access): 1/24 us, 8 core cycles.
constexpr Tick kPreemptCost = 2;

// ---------------------------------------------------------------- the board
struct BoardConfig {
    std::string flash_path; // 4 MiB image, created erased; empty: anonymous flash
    bool realtime = false;  // follow the host's monotonic clock
    Tick max_time = 0;      // 0: run for ever; else stop (exit code 0) at this time
    // > 0: once the CPU has reached no preemption point for this many host
    // milliseconds (firmware stuck in C code), the clock follows host time
    // until it reaches one again, so the watchdog and max_time still act.
    int stall_host_ms = 0;
    // Every vexora-sim option given, by name without dashes ("uart" -> "pty"),
    // for models and bridges that take options of their own.
    std::map<std::string, std::string> options;
};

// Maps RAM, flash, the task-stack arena and the reserved windows (once per
// process), then resets the CPU, the clock and every registered model. The
// calling thread holds the CPU in thread mode with PRIMASK and BASEPRI clear.
void board_init(const BoardConfig &config);
const BoardConfig &board_config();

// The one lock of the board: CPU state, the clock, the event queue and all
// model state. Bus handlers and event callbacks run with it held; firmware
// code (tasks, handlers) runs without it.
std::mutex &board_lock();

// ------------------------------------------------------------------- memory
uint8_t *flash_memory(); // FLASH_BASE, FLASH_SIZE bytes
uint8_t *ram_memory();   // SRAM_BASE, SRAM_SIZE bytes
// Pushes flash writes to the image file (the mapping is shared; this is msync).
void flash_sync();
// Host stacks of task threads, in the low arena (32-bit addresses).
void *arena_alloc(size_t bytes);
void arena_free(void *p, size_t bytes);

// Bus access for models (DMA) with the board lock held: RAM, flash, SCS or a
// model, exactly as the firmware would see it, but not a preemption point.
uint32_t bus_read(uint32_t addr, uint32_t width);
void bus_write(uint32_t addr, uint32_t width, uint32_t value);

// ----------------------------------------------------------- clock, events
// Current board time. Never a preemption point (for models and tests).
Tick now();
using EventId = uint64_t;
// Runs fn (board lock held) when the clock reaches deadline. Deterministic:
// equal deadlines run in scheduling order. Never returns 0.
EventId schedule(Tick deadline, std::function<void()> fn);
void cancel(EventId id); // unknown or already run: nothing
// Deadline of the earliest pending event, or UINT64_MAX.
Tick next_deadline();
// Where the clock is going while it runs the events due on the way (a host
// that woke the board late catches up, or the CPU accounted a long stretch),
// now() otherwise. An event that chains the next one from it (a byte after
// a byte) counts from here, so the chain cannot catch up all at once with no
// CPU in between.
Tick clock_horizon();

// The hold of sim_realtime_hold for models, which already hold the board lock:
// a model that hands traffic to a bridge holds the clock at once, before the
// bridge's thread could run.
void realtime_hold(int delta);

// Tests: run the board forward by `ticks` on the calling (CPU-holding) thread,
// taking interrupts as they come.
void run_for(Tick ticks);

// ------------------------------------------------------------ interrupt lines
// A model's interrupt output for external line 0..51 (board lock held). Lines
// are level signals: a high line stays pending until its source drops it.
void set_line(int line, bool level);

// --------------------------------------------------------------------- reset
enum class ResetReason : int {
    None = 0,
    Software = 10, // SYSRESETREQ
    Watchdog = 11, // watchdog expiry
    Fault = 12,    // CPU fault, bus fault, crash
};
// Ends this boot; vexora-sim then starts the next one (or exits with the code).
[[noreturn]] void board_reset(ResetReason why, const char *detail);

// State that survives a reset (flash is the file; this is the rest).
struct Carry {
    uint32_t boot_count;  // 0 on the first boot
    uint32_t last_reset;  // ResetReason of the previous boot
    uint64_t rtc_seconds; // the RTC's value when the previous boot ended
    uint64_t rtc_valid;
    uint64_t elapsed; // board ticks of all previous boots
    uint8_t user[64]; // free for other models
};
Carry &carry();

// ------------------------------------------------------- models and bridges
class Model;
using ModelFactory = std::unique_ptr<Model> (*)();
using InitHook = void (*)();

// Static registry filled at load time: a model or bridge registers itself from
// its own source file, without editing the core. Programs link vx_sim whole
// (vx_sim_program() in CMake) so the registrations are kept.
struct ModelRegistration {
    ModelRegistration(const char *name, ModelFactory factory);
};
// Runs after the models are created at every board_init (bridges start here).
struct InitHookRegistration {
    InitHookRegistration(const char *name, InitHook hook);
};
#define VX_SIM_CAT2(a, b) a##b
#define VX_SIM_CAT(a, b) VX_SIM_CAT2(a, b)
#define VX_SIM_REGISTER_MODEL(name, factory)                                                                 \
    static ::vx::sim::ModelRegistration VX_SIM_CAT(vx_sim_model_, __LINE__)(name, factory)
#define VX_SIM_INIT_HOOK(name, hook)                                                                         \
    static ::vx::sim::InitHookRegistration VX_SIM_CAT(vx_sim_hook_, __LINE__)(name, hook)

// Runs when a boot ends by reset, before the process exits (the RTC saves
// its value into carry() here).
struct ResetHookRegistration {
    ResetHookRegistration(const char *name, InitHook hook);
};
#define VX_SIM_RESET_HOOK(name, hook)                                                                        \
    static ::vx::sim::ResetHookRegistration VX_SIM_CAT(vx_sim_reset_hook_, __LINE__)(name, hook)

// Runs whenever a boot ends through board_exit (a stop, a reset; not a crash
// signal), with the board stopped; a hook must not take the board lock, which
// the ending thread may hold. Panels write their pictures here.
struct ExitHookRegistration {
    ExitHookRegistration(const char *name, InitHook hook);
};
#define VX_SIM_EXIT_HOOK(name, hook)                                                                         \
    static ::vx::sim::ExitHookRegistration VX_SIM_CAT(vx_sim_exit_hook_, __LINE__)(name, hook)

// The live instance of a registered model, by name (nullptr when absent).
Model *find_model(const char *name);

} // namespace vx::sim

// ------------------------------------------------ bridge entry points (C)
// Thread-safe: callable from any host thread.
extern "C" {
// Drive an external line from outside (a bridge's own source) and wake the CPU.
void sim_raise_line(int line, int level);
// Something happened outside (data arrived): wake an idle CPU.
void sim_outside_activity(void);
// While the hold count is above 0 the clock follows host time even in virtual
// mode, so it cannot outrun a peer that is still answering.
void sim_realtime_hold(int delta);
}
