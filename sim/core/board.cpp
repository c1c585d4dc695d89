// Board life cycle: memory, models and their registry, reset, the state that
// survives a reset, and the semihosting console.
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <cstdio>
#include <map>
#include <string_view>
#include <vector>

#include "core.h"
#include "sim/model.h"
#include "sim_console.h"
#include "zk8810.h"

namespace vx::sim {
namespace {

// Only the pointer to the name is kept, so the string must live as long as the process; a literal
// does.
struct Named {
    const char *name;
    ModelFactory factory;
};
struct Hook {
    const char *name;
    InitHook hook;
};

// Function-local statics: registrations run during static initialisation, in
// any order across files.
std::vector<Named> &factories() {
    static std::vector<Named> v;
    return v;
}
std::vector<Hook> &init_hooks() {
    static std::vector<Hook> v;
    return v;
}
std::vector<Hook> &reset_hooks() {
    static std::vector<Hook> v;
    return v;
}
std::vector<Hook> &exit_hooks() {
    static std::vector<Hook> v;
    return v;
}

// `all` owns the models in registration order; by_base points into it, keyed by first address, for
// lookups by address.
struct Models {
    bool created = false;
    std::vector<std::unique_ptr<Model>> all;
    std::map<uint32_t, Model *> by_base;
};
Models g_models;

BoardConfig g_config;
// Used until set_carry_storage() names another place. Each reset ends the process, so only storage
// outside it carries anything into the next boot.
Carry g_local_carry;
Carry *g_carry = &g_local_carry;

} // namespace

std::mutex &board_lock() {
    static std::mutex m;
    return m;
}

// Must run before the first models_create_once(); a factory added later is never called.
ModelRegistration::ModelRegistration(const char *name, ModelFactory factory) {
    factories().push_back({name, factory});
}
InitHookRegistration::InitHookRegistration(const char *name, InitHook hook) {
    init_hooks().push_back({name, hook});
}
ResetHookRegistration::ResetHookRegistration(const char *name, InitHook hook) {
    reset_hooks().push_back({name, hook});
}
ExitHookRegistration::ExitHookRegistration(const char *name, InitHook hook) {
    exit_hooks().push_back({name, hook});
}

void models_create_once() {
    // A second board_init() in one process keeps the model objects and only resets them.
    if (g_models.created) return;
    for (const Named &n : factories()) {
        std::unique_ptr<Model> m = n.factory();
        // A factory may return null to leave its model out.
        if (!m) continue;
        // Blocks already in the map don't overlap, so checking the two neighbours is enough. With
        // a block at 0x1000 of size 0x400, one at 0x1400 fits and one at 0x13FC is refused.
        auto next = g_models.by_base.lower_bound(m->base());
        bool overlaps = (next != g_models.by_base.end() && next->first < m->base() + m->size());
        if (next != g_models.by_base.begin()) {
            auto prev = std::prev(next);
            overlaps = overlaps || prev->first + prev->second->size() > m->base();
        }
        if (overlaps) {
            fprintf(stderr, "vexora-sim: model %s overlaps another block at 0x%08X\n", n.name, m->base());
            _exit(3);
        }
        g_models.by_base.emplace(m->base(), m.get());
        g_models.all.push_back(std::move(m));
    }
    g_models.created = true;
}

void models_reset() {
    for (auto &m : g_models.all)
        m->reset();
}

Model *model_at(uint32_t addr) {
    // Finds the first block above addr and steps back to the last one starting at or below it.
    // With blocks at 0x1000 and 0x2000, 0x1010 gives the first; if that block is 0x400 long,
    // 0x1800 falls in the gap and gives null.
    auto it = g_models.by_base.upper_bound(addr);
    if (it == g_models.by_base.begin()) return nullptr;
    --it;
    Model *m = it->second;
    return addr - m->base() < m->size() ? m : nullptr;
}

Model *find_model(const char *name) {
    for (auto &m : g_models.all)
        if (std::string_view(m->name()) == name) return m.get();
    return nullptr;
}

void board_init(const BoardConfig &config) {
    memory_map_once(config.flash_path);
#if defined(__SANITIZE_ADDRESS__)
    // A new boot's RAM holds no allocations: what the pools marked goes.
    ASAN_UNPOISON_MEMORY_REGION(ram_memory(), SRAM_SIZE);
#endif
    t_cpu_thread = true;
    Lock lk(board_lock());
    g_config = config;
    // Clears the event queue, so it must come before models_reset() and the max_time event, or
    // what they schedule would be lost.
    clock_reset(config.realtime);
    cpu_reset();
    cpu_note_runner();
    models_create_once();
    models_reset();
    if (config.max_time) {
        // The limit covers all boots together: with 10 s allowed and 7 s carried over, this boot
        // gets 3. Once it is used up, the event is due at once.
        Tick left = config.max_time > g_carry->elapsed ? config.max_time - g_carry->elapsed : 0;
        schedule(left, [] {
            if (g_config.options.count("report")) kernel_report_tasks_locked(stdout);
            board_exit(0);
        });
    }
    // The mutex is not recursive, and a hook that reaches a register through sim_bus_read() takes
    // it again.
    lk.unlock();
    stall_monitor_start(config.stall_host_ms);
    for (const Hook &h : init_hooks())
        h.hook();
}

const BoardConfig &board_config() {
    return g_config;
}

Carry &carry() {
    return *g_carry;
}
// Only the pointer changes; nothing is copied from the old storage. Null goes back to the local
// one.
void set_carry_storage(Carry *c) {
    g_carry = c ? c : &g_local_carry;
}

void run_reset_hooks() {
    for (const Hook &h : reset_hooks())
        h.hook();
}

// _exit() runs no atexit handlers or destructors and flushes no streams, so the carried time, the
// output and the flash must all be settled before it.
void board_exit(int code) {
    for (const Hook &h : exit_hooks())
        h.hook();
    g_carry->elapsed += now();
    fflush(stdout);
    fflush(stderr);
    flash_sync();
    _exit(code);
}

void board_reset(ResetReason why, const char *detail) {
    const char *kind = why == ResetReason::Software   ? "software reset"
                       : why == ResetReason::Watchdog ? "watchdog reset"
                                                      : "fault";
    fprintf(stderr, "vexora-sim: %s: %s\n", kind, detail ? detail : "");
    run_reset_hooks();
    // The reason becomes the exit status, which tells the parent process why the boot ended.
    board_exit(static_cast<int>(why));
}

} // namespace vx::sim

using namespace vx::sim;

extern "C" void sim_raise_line(int line, int level) {
    // Takes the board lock itself, so a caller that already holds it would deadlock.
    Lock lk(board_lock());
    set_line(line, level != 0);
    clock_notify_idle();
}

extern "C" void sim_console_write(const char *data, size_t len) {
    fwrite(data, 1, len, stdout);
    // Flushed on each write, so text appears at once even when stdout is a pipe.
    fflush(stdout);
}

// The board's system file defines it; this default keeps bare programs linking.
__attribute__((weak)) uint32_t SystemCoreClock = SYSTEM_CORE_CLOCK_RESET;
