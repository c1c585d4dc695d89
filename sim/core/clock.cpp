// The board clock and its event queue. Virtual mode moves the clock by a fixed
// cost per preemption point and jumps to the next deadline when the CPU idles;
// paced mode (real-time, or a bridge's hold) follows the host's monotonic clock.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <thread>

#include "core.h"

namespace vx::sim {
namespace {

struct Event {
    std::function<void()> fn;
};

struct Clock {
    Tick now = 0;
    Tick horizon = 0; // the limit of the run_due in progress
    bool realtime = false;
    int holds = 0;
    // Paced mode: board time = anchor_tick + host time since anchor_ns.
    int64_t anchor_ns = 0;
    Tick anchor_tick = 0;
    uint64_t next_id = 1;
    // Ordered by (deadline, id): equal deadlines run in scheduling order.
    std::map<std::pair<Tick, EventId>, Event> events;
    std::map<EventId, Tick> deadline_of;
    std::condition_variable idle;
};
Clock g_clock;

int64_t host_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void anchor() {
    g_clock.anchor_ns = host_ns();
    g_clock.anchor_tick = g_clock.now;
}

// Runs every event due at or before `limit`, each at its own deadline.
void run_due(Lock &lk, Tick limit) {
    (void)lk;
    Tick outer = g_clock.horizon;
    g_clock.horizon = std::max(outer, limit);
    while (!g_clock.events.empty()) {
        auto it = g_clock.events.begin();
        if (it->first.first > limit) break;
        g_clock.now = std::max(g_clock.now, it->first.first);
        std::function<void()> fn = std::move(it->second.fn);
        g_clock.deadline_of.erase(it->first.second);
        g_clock.events.erase(it);
        fn();
    }
    g_clock.horizon = outer;
}

} // namespace

void clock_reset(bool realtime) {
    g_clock.now = 0;
    g_clock.horizon = 0;
    g_clock.realtime = realtime;
    g_clock.holds = 0;
    g_clock.events.clear();
    g_clock.deadline_of.clear();
    anchor();
}

bool clock_paced() {
    return g_clock.realtime || g_clock.holds > 0;
}

void clock_catch_up(Lock &lk) {
    if (clock_paced()) {
        int64_t dt = host_ns() - g_clock.anchor_ns;
        Tick t = g_clock.anchor_tick + static_cast<Tick>(dt) * kTicksPerUs / 1000;
        run_due(lk, t);
        g_clock.now = std::max(g_clock.now, t);
    } else {
        run_due(lk, g_clock.now);
    }
}

// Between two preemption points of running firmware the host may not have
// scheduled the board at all (a loaded machine). A board never stops like
// that, so a paced clock slips instead of jumping: the board time of the
// stretch is capped and the host mapping moves with it. Otherwise every busy
// wait with a time-out (an SD card's programming, a UART's drain) would fail
// after a host pause. Idle waits (wfi) still follow the host in full.
void clock_catch_up_running(Lock &lk) {
    if (!clock_paced()) {
        clock_catch_up(lk);
        return;
    }
    constexpr Tick kMostPerStretch = 1000 * kTicksPerUs; // 1 ms of board time
    const int64_t h = host_ns();
    Tick t = g_clock.anchor_tick + static_cast<Tick>(h - g_clock.anchor_ns) * kTicksPerUs / 1000;
    if (t > g_clock.now + kMostPerStretch) {
        t = g_clock.now + kMostPerStretch;
        g_clock.anchor_tick = t;
        g_clock.anchor_ns = h;
    }
    run_due(lk, t);
    g_clock.now = std::max(g_clock.now, t);
}

void clock_advance_to(Lock &lk, Tick t) {
    if (clock_paced()) {
        clock_catch_up(lk);
        return;
    }
    run_due(lk, t);
    g_clock.now = std::max(g_clock.now, t);
}

int64_t clock_host_deadline_ns(Tick t) {
    if (t <= g_clock.anchor_tick) return g_clock.anchor_ns;
    return g_clock.anchor_ns + static_cast<int64_t>((t - g_clock.anchor_tick) * 1000 / kTicksPerUs);
}

std::condition_variable &idle_cv() {
    return g_clock.idle;
}
void clock_notify_idle() {
    g_clock.idle.notify_all();
}

Tick now() {
    return g_clock.now;
}

Tick clock_horizon() {
    return std::max(g_clock.now, g_clock.horizon);
}

EventId schedule(Tick deadline, std::function<void()> fn) {
    EventId id = g_clock.next_id++;
    g_clock.events.emplace(std::make_pair(deadline, id), Event{std::move(fn)});
    g_clock.deadline_of.emplace(id, deadline);
    // A paced CPU sleeping in wfi must learn of an earlier deadline.
    g_clock.idle.notify_all();
    return id;
}

void cancel(EventId id) {
    auto it = g_clock.deadline_of.find(id);
    if (it == g_clock.deadline_of.end()) return;
    g_clock.events.erase(std::make_pair(it->second, id));
    g_clock.deadline_of.erase(it);
}

Tick next_deadline() {
    return g_clock.events.empty() ? UINT64_MAX : g_clock.events.begin()->first.first;
}

// While firmware code runs it reaches preemption points; one stuck in C code
// (a loop in a library, a hang) does not, and in virtual mode the clock would
// stand still. Once the thread running firmware has used `stall_host_ms` of
// CPU time with no point, this thread moves the clock by that CPU time from
// the last point on, running what falls due: the watchdog still resets the
// board and max_time still ends the run. CPU time, not host time: a thread the
// host does not schedule, or one waiting in a system call (an msync on a busy
// disk), has not run any firmware. Interrupts stay pending until the CPU
// reaches a point.
void stall_monitor_start(int stall_host_ms) {
    static bool started = false;
    if (started || stall_host_ms <= 0) return;
    started = true;
    std::thread([stall_host_ms] {
        const int64_t limit_ns = static_cast<int64_t>(stall_host_ms) * 1'000'000;
        auto used_ns = [] {
            timespec ts;
            if (!cpu().runner_known || clock_gettime(cpu().runner, &ts) != 0) return int64_t{-1};
            return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
        };
        std::condition_variable never;
        Lock lk(board_lock());
        uint64_t seen = cpu().points;
        clockid_t seen_runner = cpu().runner;
        int64_t seen_used = used_ns();
        Tick seen_tick = now();
        for (;;) {
            never.wait_for(lk, std::chrono::milliseconds(std::clamp(stall_host_ms / 10, 1, 50)));
            int64_t used = used_ns();
            if (cpu().points != seen || cpu().runner != seen_runner || cpu().waiting || seen_used < 0 ||
                used < 0) {
                seen = cpu().points;
                seen_runner = cpu().runner;
                seen_used = used;
                seen_tick = now();
                continue;
            }
            if (used - seen_used < limit_ns) continue;
            if (clock_paced()) {
                clock_catch_up(lk);
            } else {
                Tick target = seen_tick + static_cast<Tick>(used - seen_used) * kTicksPerUs / 1000;
                run_due(lk, target);
                g_clock.now = std::max(g_clock.now, target);
            }
        }
    }).detach();
}

void realtime_hold(int delta) {
    bool was = clock_paced();
    g_clock.holds = std::max(0, g_clock.holds + delta);
    if (!was && clock_paced()) anchor();
    g_clock.idle.notify_all();
}

} // namespace vx::sim

extern "C" void sim_realtime_hold(int delta) {
    using namespace vx::sim;
    Lock lk(board_lock());
    realtime_hold(delta);
}

extern "C" void sim_outside_activity(void) {
    using namespace vx::sim;
    Lock lk(board_lock());
    g_clock.idle.notify_all();
}
