// The kernel stand-in: tasks as host threads that run only while they hold
// the CPU, switched in PendSV exactly where the chip's kernel switches; the
// tick on SysTick; notifications, binary semaphores and fixed-item queues.
// All kernel state is guarded by the board lock.
#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <new>
#include <semaphore>
#include <vector>

#include "../core/core.h"
#include "kernel.h"
#include "zk8810.h"

namespace vx::sim {
namespace {

// tcb_of() and queue_of() compare these words before they use a handle. Both are set to zero when
// the object goes away, so a stale handle stops the boot for as long as the old memory still holds
// that zero.
constexpr uint32_t kTaskMagic = 0x4B54434Bu;  // "KCTK"
constexpr uint32_t kQueueMagic = 0x4B51554Bu; // "KUQK"
// 2 MiB for each task's host thread. This is separate from the firmware stack the caller passes
// in, which the thread does not run on.
constexpr size_t kHostStack = 2u << 20;
constexpr uint32_t kKernelBasePri = configMAX_SYSCALL_INTERRUPT_PRIORITY;
constexpr uint8_t kLowestPriority = 0xE0;

// There is no Running state. The running task stays Ready and keeps its place in its ready list;
// eTaskGetState() tells it apart by comparing with K.current.
enum class State : uint8_t { Ready, Blocked, Suspended, Deleted };
// What a Blocked task waits for. Receive waiters are woken by a put and Send waiters by a get. No
// waker looks for Delay, so such a wait ends by the tick or by suspend and resume.
enum class Wait : uint8_t { None, Notify, Receive, Send, Delay };

// The host side of a task, on the heap and owned by its Tcb. reap() frees it, and only after the
// thread has been joined, because the thread runs on `stack`.
struct HostTask {
    pthread_t thread{};
    bool thread_started = false;
    // The baton: released when the thread is handed the CPU (or killed). A
    // semaphore apart from the board lock, given after that lock is let go,
    // so the woken thread runs at once instead of waking into a held mutex.
    std::counting_semaphore<> baton{0};
    void *stack = nullptr;
    // Set under the board lock before the baton is released. wait_for_cpu() tests it ahead of
    // anything else, so a killed thread leaves even if K.current names it.
    bool killed = false;
};

// Lives inside the caller's StaticTask_t, and its address is the task handle. That memory must
// stay in place until reap() has joined the thread, since the thread reads the record up to its
// exit.
struct Tcb {
    uint32_t magic;
    char name[configMAX_TASK_NAME_LEN];
    UBaseType_t prio;
    State state;
    bool dynamic;
    TaskFunction_t fn;
    void *param;
    StackType_t *stack;
    uint32_t depth_words;
    uint32_t number;
    uint32_t notify[configTASK_NOTIFICATION_ARRAY_ENTRIES];
    Wait wait;
    const void *wait_obj;
    uint32_t wait_slot;
    // False for an endless wait, in which case the tick ignores wake_tick.
    bool timed;
    bool timed_out;
    uint64_t wake_tick;
    uint64_t wait_seq;
    // The task's own interrupt masking. PendSV_Handler() saves it when the task loses the CPU and
    // hand_cpu_to() loads it back, so a critical section in one task does not mask another.
    uint32_t primask, basepri, nesting;
    HostTask *host;
};
static_assert(sizeof(Tcb) <= sizeof(StaticTask_t), "the task record must fit the caller's StaticTask_t");

} // namespace
} // namespace vx::sim

// A header followed in the same allocation by len * item_size bytes of ring storage, which is why
// items() starts right after `this`. With item_size 0 there is no storage and `count` is the whole
// state; semaphores use this.
struct KernelQueue {
    uint32_t magic;
    uint32_t len;
    uint32_t item_size;
    uint32_t count;
    uint32_t head;
    uint8_t *items() { return reinterpret_cast<uint8_t *>(this + 1); }
};

namespace vx::sim {
namespace {

// A wake-up passes through this state in a fixed order: the task enters a ready list, PendSV is
// pended, PendSV_Handler() picks the front of the highest list, `current` moves to it, and its
// baton is given once the old thread drops the lock.
struct Kernel {
    bool running = false;
    bool ended = false;
    int suspended = 0;
    // A switch asked for while `suspended` was above zero; xTaskResumeAll() carries it out.
    bool yield_pending = false;
    uint64_t tick = 0;
    Tcb *current = nullptr;
    std::vector<Tcb *> tasks; // live tasks, creation order
    // One first-in, first-out list for each priority. The running task is still in its list, so
    // giving equals a turn means moving it to the back.
    std::deque<Tcb *> ready[configMAX_PRIORITIES];
    // Deleted tasks awaiting reap(). A thread cannot join itself or free the stack it runs on, so
    // the idle task does it later.
    std::vector<Tcb *> to_free;
    uint64_t wait_seq = 0;
    uint32_t next_number = 1;
    Tcb *idle = nullptr;
    HostTask *baton_owed = nullptr; // handed the CPU, its baton not given yet
    std::condition_variable main_park;
};
// Never destroyed: parked task threads may outlive static destruction.
Kernel &K = *new Kernel;

[[noreturn]] void kernel_fault(const char *what) {
    char msg[160];
    snprintf(msg, sizeof msg, "kernel: %s", what);
    board_reset(ResetReason::Fault, msg);
}

// A null handle means the running task, and the result is null when no task is running yet, so
// callers check for it. A handle with the wrong magic does not return.
Tcb *tcb_of(TaskHandle_t h) {
    Tcb *t = h ? reinterpret_cast<Tcb *>(h) : K.current;
    if (t && t->magic != kTaskMagic) kernel_fault("not a task handle");
    return t;
}

TaskHandle_t handle_of(Tcb *t) {
    return reinterpret_cast<TaskHandle_t>(t);
}

bool in_handler() {
    return cpu().ipsr != 0;
}

// Only pends PendSV; the caller keeps the CPU until that exception is taken.
void request_switch() {
    if (!K.running) return;
    if (K.suspended) {
        K.yield_pending = true;
        return;
    }
    pend_exception(kExcPendSV);
}

// Finds the list through t->prio, so the priority must not change while the task is queued. A task
// that is not in the list is left as it is.
void ready_remove(Tcb *t) {
    auto &q = K.ready[t->prio];
    q.erase(std::remove(q.begin(), q.end(), t), q.end());
}

// Returns true when `t` beats the running task (a switch is due).
bool make_ready(Tcb *t, bool request) {
    // The push does not look for duplicates, so callers pass only tasks that are in no ready list:
    // new, blocked or suspended ones.
    t->state = State::Ready;
    t->wait = Wait::None;
    K.ready[t->prio].push_back(t);
    // Strictly greater: an equal waits for a yield or the next tick. With `request` false the
    // result goes back to an interrupt caller, which decides about the switch.
    bool higher = K.running && K.current && t->prio > K.current->prio;
    if (higher && request) request_switch();
    return higher;
}

// The chosen task is left in its list. Null means that no task at all is ready.
Tcb *pick() {
    for (int p = configMAX_PRIORITIES - 1; p >= 0; p--)
        if (!K.ready[p].empty()) return K.ready[p].front();
    return nullptr;
}

// The waiter to wake on `obj`: highest priority, then the longest waiting.
Tcb *first_waiter(const void *obj, Wait kind) {
    // Of waiters with priority 3 and wait_seq 9, priority 3 and 4, and priority 5 and 12, the last
    // wins on priority. Without it, the one with 4 wins because it blocked earlier.
    Tcb *best = nullptr;
    for (Tcb *t : K.tasks)
        if (t->state == State::Blocked && t->wait == kind && t->wait_obj == obj)
            if (!best || t->prio > best->prio || (t->prio == best->prio && t->wait_seq < best->wait_seq))
                best = t;
    return best;
}

// Wakes at most one task. False means either that nobody waited or that the woken task does not
// outrank the running one.
bool wake_waiter(const void *obj, Wait kind, bool request) {
    Tcb *t = first_waiter(obj, kind);
    return t ? make_ready(t, request) : false;
}

// Lets go of the board lock, then gives the baton the last hand-off owes.
void unlock_and_pass(Lock &lk) {
    // Taken and cleared under the lock, so each hand-off gives its baton once.
    HostTask *to = K.baton_owed;
    K.baton_owed = nullptr;
    lk.unlock();
    if (to) to->baton.release();
}

// The owed baton has to go out before the thread ends. Otherwise the task that was just handed the
// CPU would sleep on with nobody left to wake it.
[[noreturn]] void exit_thread(Lock &lk) {
    unlock_and_pass(lk);
    pthread_exit(nullptr);
}

// Parks the calling task's thread until the scheduler hands it the CPU.
void wait_for_cpu(Lock &lk, Tcb *t) {
    // K.current decides who runs; the baton is only a wake-up, so the condition is tested again
    // after each one. For a task being switched out, the first unlock_and_pass() here is what
    // starts its successor.
    while (K.current != t || t->host->killed) {
        if (t->host->killed) exit_thread(lk);
        unlock_and_pass(lk);
        t->host->baton.acquire();
        lk.lock();
    }
    cpu_note_runner();
}

// The new holder's baton is given once this thread lets go of the lock.
void hand_cpu_to(Tcb *next) {
    // Ownership moves at once, under the lock, before the new thread is awake. The outgoing task's
    // masks must already be saved, because the next lines overwrite them.
    K.current = next;
    cpu().primask = next->primask;
    cpu().basepri = next->basepri;
    cpu().crit_nesting = next->nesting;
    K.baton_owed = next->host;
}

// Impossible is kept apart from TimedOut so that vTaskDelay() can give up instead of retrying a
// wait that can never start.
enum class Woken { Given, TimedOut, Impossible };

// Blocks the running task until woken or timed out. Blocking is only possible
// where the chip's kernel could switch: in a task, scheduler running, nothing
// masked; anywhere else the call fails as a time-out would.
Woken block_current(Lock &lk, Wait kind, const void *obj, uint32_t slot, bool forever, uint64_t ticks) {
    Tcb *t = K.current;
    if (!K.running || K.suspended || in_handler() || cpu().primask || cpu().basepri || !t) {
        fprintf(stderr, "vexora-sim: kernel: blocking call where no switch is possible (%s)\n",
                in_handler()         ? "in a handler"
                : (!K.running || !t) ? "scheduler not running"
                : K.suspended        ? "scheduler suspended"
                                     : "interrupts masked");
        return Woken::Impossible;
    }
    // The task must be out of its ready list before PendSV runs, or pick() could choose it again
    // and the switch would not happen.
    ready_remove(t);
    t->state = State::Blocked;
    t->wait = kind;
    t->wait_obj = obj;
    t->wait_slot = slot;
    t->timed = !forever;
    t->timed_out = false;
    t->wake_tick = K.tick + ticks;
    t->wait_seq = ++K.wait_seq;
    pend_exception(kExcPendSV);
    // PendSV is taken in here and this thread parks. The call comes back only when another context
    // has made the task Ready and it was handed the CPU, which the next line checks.
    preempt_locked(lk);
    if (t->state != State::Ready) kernel_fault("a blocked task kept the CPU");
    return t->timed_out ? Woken::TimedOut : Woken::Given;
}

// The common wait loop: `attempt` succeeds or the task blocks for the rest
// of its time-out and tries again when woken.
template <class F>
BaseType_t wait_for(Lock &lk, Wait kind, const void *obj, uint32_t slot, TickType_t ticks, F attempt) {
    // The deadline is fixed once, so early wake-ups do not stretch the wait. Called at tick 100
    // with 10 ticks it is 110; if the task is woken at 104 but another task took the item first,
    // it blocks again for 6.
    bool forever = ticks == portMAX_DELAY;
    uint64_t deadline = K.tick + ticks;
    for (;;) {
        // Tried before any blocking, so ticks == 0 is a plain poll.
        if (attempt()) return pdTRUE;
        if (ticks == 0 || (!forever && K.tick >= deadline)) return pdFALSE;
        // After a time-out one last attempt is made, since the item may have arrived between the
        // time-out and the moment this task got the CPU.
        if (block_current(lk, kind, obj, slot, forever, forever ? 0 : deadline - K.tick) != Woken::Given)
            return attempt() ? pdTRUE : pdFALSE;
    }
}

// The host thread starts when the task is created, but parks in wait_for_cpu() until the scheduler
// picks the task for the first time.
void *task_main(void *arg) {
    Tcb *t = static_cast<Tcb *>(arg);
    t_cpu_thread = true;
    {
        Lock lk(board_lock());
        wait_for_cpu(lk, t);
        // Started from inside another task's PendSV: that exception returns here.
        if (!cpu().active_stack.empty() && cpu().active_stack.back() == kExcPendSV)
            exception_return(kExcPendSV);
        take_pending(lk);
    }
    // Runs without the board lock, because the kernel calls a task makes take it themselves.
    t->fn(t->param);
    vTaskDelete(nullptr); // a task function that returns ends its task
    return nullptr;
}

TaskHandle_t create_locked(TaskFunction_t fn, const char *name, uint32_t depth, void *param, UBaseType_t prio,
                           StackType_t *stack, StaticTask_t *mem) {
    if (!fn || !stack || !mem) return nullptr;
    // The braces zero the whole record: notification counts, saved masks and `dynamic`. The last
    // byte of `name` stays zero too, which terminates a name that strncpy() cuts off.
    Tcb *t = new (mem) Tcb{};
    t->magic = kTaskMagic;
    strncpy(t->name, name ? name : "", configMAX_TASK_NAME_LEN - 1);
    // Clamped because the priority indexes K.ready.
    t->prio = std::min<UBaseType_t>(prio, configMAX_PRIORITIES - 1);
    t->fn = fn;
    t->param = param;
    t->stack = stack;
    t->depth_words = depth;
    t->number = K.next_number++;
    t->host = new HostTask;
    t->host->stack = arena_alloc(kHostStack);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    bool ok = t->host->stack && pthread_attr_setstack(&attr, t->host->stack, kHostStack) == 0 &&
              pthread_create(&t->host->thread, &attr, task_main, t) == 0;
    pthread_attr_destroy(&attr);
    if (!ok) {
        arena_free(t->host->stack, kHostStack);
        delete t->host;
        t->magic = 0;
        return nullptr;
    }
    t->host->thread_started = true;
    // The new thread is already running but needs the board lock, which the creator holds, so it
    // cannot see the record before it is listed and ready. Before the scheduler starts,
    // make_ready() only queues the task.
    K.tasks.push_back(t);
    make_ready(t, true);
    return handle_of(t);
}

void idle_main(void *);
void timer_service_main(void *);
uint64_t cpu_wfi_count() {
    Lock lk(board_lock());
    return cpu().wfi_count;
}

// Joins the threads of deleted tasks and frees what they were given.
void reap() {
    // The list is taken under the lock, but the joins happen without it: a killed thread needs the
    // lock to notice that it was killed, and joining with it held would deadlock.
    std::vector<Tcb *> dead;
    {
        Lock lk(board_lock());
        dead.swap(K.to_free);
    }
    for (Tcb *t : dead) {
        if (t->host->thread_started) pthread_join(t->host->thread, nullptr);
        arena_free(t->host->stack, kHostStack);
        delete t->host;
        bool dynamic = t->dynamic;
        StackType_t *stack = t->stack;
        t->magic = 0;
        // Only tasks marked by vTaskSetDynamicallyAllocated() give back their stack and record.
        // Static memory stays with its owner.
        if (dynamic) {
            vPortFree(stack);
            vPortFree(t);
        }
    }
}

// List 0 contains the idle task itself, hence the limit of one. A second entry there is another
// priority 0 task that wants its turn.
bool only_idle_ready() {
    for (int p = configMAX_PRIORITIES - 1; p > 0; p--)
        if (!K.ready[p].empty()) return false;
    return K.ready[0].size() <= 1;
}

void idle_main(void *) {
    for (;;) {
        reap();
        uint64_t slept = cpu_wfi_count();
        vApplicationIdleHook();
        bool wait;
        {
            Lock lk(board_lock());
            // A changed count means the hook, or something that ran during it, already slept, so
            // the pass ends with a yield instead of a second sleep.
            wait = only_idle_ready() && cpu().wfi_count == slept;
        }
        // An idle pass that did not sleep would spin until the next interrupt;
        // waiting for it is the same to the firmware and costs no host time.
        if (wait)
            sim_cpu_wfi();
        else
            vPortYield();
    }
}

// Takes whatever arrives on notification slot 0 and blocks again; it has no other work.
void timer_service_main(void *) {
    for (;;)
        ulTaskNotifyTakeIndexed(0, pdTRUE, portMAX_DELAY);
}

KernelQueue *queue_of(QueueHandle_t q) {
    if (!q || q->magic != kQueueMagic) kernel_fault("not a queue handle");
    return q;
}

// Changes nothing when the queue is full. The woken receiver is not handed the item; it retries
// queue_get() when it runs, and another task may get there first.
bool queue_put(KernelQueue *q, const void *item, bool request, bool *woke) {
    if (q->count >= q->len) return false;
    // The free slot lies `count` places after the head, wrapped: with len 4, head 3 and count 2 it
    // is (3 + 2) % 4 = 1. Size 0 skips the copy, so semaphores can pass a null item.
    if (q->item_size) memcpy(q->items() + ((q->head + q->count) % q->len) * q->item_size, item, q->item_size);
    q->count++;
    bool w = wake_waiter(q, Wait::Receive, request);
    if (woke) *woke = *woke || w;
    return true;
}

// A null `item` drops the oldest entry without copying it. The freed place wakes one blocked
// sender.
bool queue_get(KernelQueue *q, void *item, bool request, bool *woke) {
    if (q->count == 0) return false;
    if (q->item_size && item) memcpy(item, q->items() + q->head * q->item_size, q->item_size);
    q->head = (q->head + 1) % q->len;
    q->count--;
    bool w = wake_waiter(q, Wait::Send, request);
    if (woke) *woke = *woke || w;
    return true;
}

// The flag is only ever set, not cleared, so an interrupt handler can share one variable across
// several calls. Without a flag the switch is requested here.
void set_woken(BaseType_t *woken, bool w) {
    if (woken && w) *woken = pdTRUE;
    if (!woken && w) request_switch();
}

} // namespace
} // namespace vx::sim

using namespace vx::sim;

extern "C" {

// ------------------------------------------------------------------ tasks
TaskHandle_t xTaskCreateStatic(TaskFunction_t fn, const char *name, uint32_t stack_depth_words, void *param,
                               UBaseType_t prio, StackType_t *stack, StaticTask_t *tcb) {
    Lock lk(board_lock());
    TaskHandle_t h = create_locked(fn, name, stack_depth_words, param, prio, stack, tcb);
    preempt_locked(lk);
    return h;
}

void vTaskSetDynamicallyAllocated(TaskHandle_t task) {
    Lock lk(board_lock());
    // Both the stack and the record must then come from pvPortMalloc(), because reap() passes both
    // to vPortFree().
    if (Tcb *t = tcb_of(task)) t->dynamic = true;
}

void vTaskDelete(TaskHandle_t task) {
    Lock lk(board_lock());
    Tcb *t = tcb_of(task);
    if (!t || t->state == State::Deleted) return;
    if (t->state == State::Ready) ready_remove(t);
    t->state = State::Deleted;
    // Off this list, the task is no longer seen by the tick or by first_waiter(), so a wait it was
    // in cannot make it ready again.
    K.tasks.erase(std::remove(K.tasks.begin(), K.tasks.end(), t), K.tasks.end());
    K.to_free.push_back(t);
    if (t != K.current) {
        // The other task's thread is parked on its baton; it wakes, finds `killed` and exits on
        // its own.
        t->host->killed = true;
        t->host->baton.release();
        preempt_locked(lk);
        return;
    }
    if (!K.running) kernel_fault("vTaskDelete of the running task before the scheduler started");
    // The state is already Deleted, so PendSV_Handler() picks another task and ends this thread
    // instead of parking it. The line after preempt_locked() is reached only if PendSV could not
    // be taken.
    pend_exception(kExcPendSV);
    preempt_locked(lk); // PendSV switches away; this thread ends there
    kernel_fault("vTaskDelete(NULL) with interrupts masked");
}

void vTaskStartScheduler(void) {
    StaticTask_t *tcb;
    StackType_t *stack;
    uint32_t words;
    vApplicationGetIdleTaskMemory(&tcb, &stack, &words);
    Lock lk(board_lock());
    if (K.running) return;
    TaskHandle_t idle = create_locked(idle_main, "IDLE", words, nullptr, 0, stack, tcb);
    // The application's memory callbacks are called without the board lock, so it is dropped
    // around the second one.
    lk.unlock();
    vApplicationGetTimerTaskMemory(&tcb, &stack, &words);
    lk.lock();
    create_locked(timer_service_main, "Tmr Svc", words, nullptr, 2, stack, tcb);
    K.idle = reinterpret_cast<Tcb *>(idle);
    // PendSV and SysTick at the lowest priority; the tick at 100 Hz.
    cpu().shp[kExcPendSV - 4] = kLowestPriority;
    cpu().shp[kExcSysTick - 4] = kLowestPriority;
    // The counter runs from the reload value down to zero, which takes one cycle more than the
    // value, hence the minus one. The reload is set before the next write enables the timer.
    scs_write(SCS_SYSTICK_BASE + 4, 4, SYSTEM_CORE_CLOCK_RESET / configTICK_RATE_HZ - 1);
    scs_write(SCS_SYSTICK_BASE, 4,
              SysTick_CTRL_ENABLE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_CLKSOURCE_Msk);
    K.running = true;
    K.ended = false;
    Tcb *first = pick();
    first->primask = first->basepri = first->nesting = 0;
    // From here the calling thread is no longer the CPU. It gives the first baton and parks on
    // main_park until vTaskEndScheduler() sets `ended`.
    hand_cpu_to(first);
    unlock_and_pass(lk);
    lk.lock();
    while (!K.ended)
        K.main_park.wait(lk);
    // Back on the start-up context (a test program ended the scheduler), in
    // thread mode whatever the ending task was doing.
    cpu().primask = cpu().basepri = cpu().crit_nesting = 0;
    // A handler that ended the scheduler never returns, so its active marks are cleared by hand.
    // External interrupts are numbered from kExcExternal and have their own array.
    for (int exc : cpu().active_stack) {
        if (exc >= kExcExternal)
            cpu().active[exc - kExcExternal] = false;
        else
            cpu().sys_active[exc] = false;
    }
    cpu().active_stack.clear();
    cpu().ipsr = 0;
    // Every task ends with the scheduler: their threads leave and are joined
    // here, so a test program that starts it again reuses the task memory on
    // a fresh kernel instead of beside records and threads left running on it.
    for (Tcb *t : K.tasks) {
        t->state = State::Deleted;
        t->host->killed = true;
        t->host->baton.release();
        K.to_free.push_back(t);
    }
    K.tasks.clear();
    for (auto &q : K.ready)
        q.clear();
    K.suspended = 0;
    K.yield_pending = false;
    K.tick = 0;
    K.idle = nullptr;
    K.baton_owed = nullptr;
    // Dropped before reap(), whose joins wait for threads that need this lock to leave.
    lk.unlock();
    reap();
}

// Does nothing when the scheduler is not running. Called from a task, or from a handler on its
// thread, it does not return: that thread exits and vTaskStartScheduler() continues on the
// start-up context.
void vTaskEndScheduler(void) {
    Lock lk(board_lock());
    if (!K.running) return;
    K.running = false;
    K.ended = true;
    scs_write(SCS_SYSTICK_BASE, 4, 0);
    Tcb *self = K.current; // from a task or from a handler running on its thread
    K.current = nullptr;
    K.main_park.notify_all();
    if (self) {
        self->host->killed = true;
        exit_thread(lk);
    }
}

void vTaskSuspend(TaskHandle_t task) {
    Lock lk(board_lock());
    Tcb *t = tcb_of(task);
    if (!t || t->state == State::Deleted || t->state == State::Suspended) return;
    if (t->state == State::Ready) ready_remove(t);
    // wait_for() then tries once more and reports failure, while vTaskDelay() sees its deadline
    // still ahead and blocks for the remainder.
    if (t->state == State::Blocked) t->timed_out = true; // its wait ends as a time-out when resumed
    t->state = State::Suspended;
    if (t == K.current) {
        pend_exception(kExcPendSV);
        preempt_locked(lk);
        return;
    }
    preempt_locked(lk);
}

void vTaskResume(TaskHandle_t task) {
    Lock lk(board_lock());
    Tcb *t = tcb_of(task);
    // A task that is merely blocked is left alone, so a resume cannot cut its wait short.
    if (t && t->state == State::Suspended && t != K.current) make_ready(t, true);
    preempt_locked(lk);
}

void vTaskSuspendAll(void) {
    Lock lk(board_lock());
    // Calls nest. Ticks still count and tasks still become ready meanwhile; only the switch is
    // held back.
    K.suspended++;
    preempt_locked(lk);
}

BaseType_t xTaskResumeAll(void) {
    Lock lk(board_lock());
    BaseType_t switched = pdFALSE;
    if (K.suspended > 0 && --K.suspended == 0 && K.running) {
        // Comparing with pick() also catches a better task that was made ready without a recorded
        // request, as when an interrupt caller got the woken flag and did not act on it.
        if (K.yield_pending || pick() != K.current) {
            K.yield_pending = false;
            pend_exception(kExcPendSV);
            switched = pdTRUE;
        }
    }
    preempt_locked(lk);
    return switched;
}

BaseType_t xTaskGetSchedulerState(void) {
    Lock lk(board_lock());
    if (!K.running) return taskSCHEDULER_NOT_STARTED;
    return K.suspended ? taskSCHEDULER_SUSPENDED : taskSCHEDULER_RUNNING;
}

TaskHandle_t xTaskGetCurrentTaskHandle(void) {
    Lock lk(board_lock());
    return handle_of(K.current);
}

void *vTaskGetCurrent(void) {
    return xTaskGetCurrentTaskHandle();
}

// The host thread runs on its own stack, so the firmware stack stays empty:
// its top is reported as the stack's end.
const char *vTaskInfo(TaskHandle_t task, uint32_t *stack_top, uint32_t *stack_start, uint32_t *stack_length) {
    Lock lk(board_lock());
    Tcb *t = tcb_of(task);
    if (!t) return nullptr;
    uint32_t start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(t->stack));
    if (stack_start) *stack_start = start;
    // Depth is counted in 4-byte words: 256 words are reported as 1024 bytes.
    if (stack_length) *stack_length = t->depth_words * 4u;
    if (stack_top) *stack_top = start + t->depth_words * 4u;
    return t->name;
}

const char *pcTaskGetName(TaskHandle_t task) {
    Lock lk(board_lock());
    Tcb *t = tcb_of(task);
    return t ? t->name : nullptr;
}

UBaseType_t uxTaskPriorityGet(TaskHandle_t task) {
    Lock lk(board_lock());
    Tcb *t = tcb_of(task);
    return t ? t->prio : 0;
}

eTaskState eTaskGetState(TaskHandle_t task) {
    Lock lk(board_lock());
    Tcb *t = tcb_of(task);
    if (!t || t->magic != kTaskMagic) return eInvalid;
    if (t == K.current && K.running) return eRunning;
    switch (t->state) {
    case State::Ready:
        return eReady;
    case State::Blocked:
        return eBlocked;
    case State::Suspended:
        return eSuspended;
    default:
        return eDeleted;
    }
}

void vTaskDelay(TickType_t ticks) {
    Lock lk(board_lock());
    if (ticks == 0) {
        // vPortYield() takes the board lock itself, so it must be free here.
        lk.unlock();
        vPortYield();
        return;
    }
    // Counted from the current tick, so a delay of 1 ends at the next tick, which may be almost at
    // once. The loop blocks again if a suspend and resume ended the wait early.
    uint64_t deadline = K.tick + ticks;
    while (K.tick < deadline)
        if (block_current(lk, Wait::Delay, nullptr, 0, false, deadline - K.tick) == Woken::Impossible) break;
}

TickType_t xTaskGetTickCount(void) {
    Lock lk(board_lock());
    // Gives pending interrupts a chance on each call, so a loop that polls the count can still see
    // it advance.
    preempt_locked(lk);
    return static_cast<TickType_t>(K.tick);
}

TickType_t xTaskGetTickCountFromISR(void) {
    return xTaskGetTickCount();
}

UBaseType_t uxTaskGetNumberOfTasks(void) {
    Lock lk(board_lock());
    return K.tasks.size();
}

UBaseType_t uxTaskGetSystemState(TaskStatus_t *rows, UBaseType_t size, uint32_t *total_run_time) {
    Lock lk(board_lock());
    UBaseType_t n = 0;
    for (Tcb *t : K.tasks) {
        if (n >= size) break;
        TaskStatus_t &r = rows[n++];
        r.xHandle = handle_of(t);
        r.pcTaskName = t->name;
        r.xTaskNumber = t->number;
        r.eCurrentState = t == K.current               ? eRunning
                          : t->state == State::Ready   ? eReady
                          : t->state == State::Blocked ? eBlocked
                                                       : eSuspended;
        r.uxCurrentPriority = t->prio;
        r.pxStackBase = t->stack;
        r.ulStackSizeBytes = t->depth_words * 4u;
    }
    if (total_run_time) *total_run_time = 0;
    return n;
}

void vPortYield(void) {
    Lock lk(board_lock());
    if (!in_handler() && K.running && !K.suspended && K.current && K.current->state == State::Ready) {
        // With A and B in the list, A's yield leaves B, A and B is picked. If A is alone it is
        // picked again and PendSV_Handler() returns at once. In a handler or with the scheduler
        // suspended the order stays.
        ready_remove(K.current); // behind its equals
        K.ready[K.current->prio].push_back(K.current);
    }
    request_switch();
    preempt_locked(lk);
}

void vPortYieldFromISR(BaseType_t woken) {
    if (!woken) return;
    Lock lk(board_lock());
    // Only pends the switch; PendSV has the lowest priority, so it waits until the active handlers
    // are done.
    request_switch();
}

// ------------------------------------------------------- the exceptions
// Context switch: the running task hands the CPU to the best ready task and
// waits until it is handed back.
void PendSV_Handler(void) {
    Lock lk(board_lock());
    if (!K.running) return;
    if (K.suspended) {
        K.yield_pending = true;
        return;
    }
    Tcb *prev = K.current;
    Tcb *next = pick();
    if (!next || next == prev) return;
    // Saved before hand_cpu_to() overwrites the CPU's masks with those of the next task.
    prev->primask = cpu().primask;
    prev->basepri = cpu().basepri;
    prev->nesting = cpu().crit_nesting;
    hand_cpu_to(next);
    if (prev->state == State::Deleted) exit_thread(lk);
    // The old task parks inside its own PendSV. When it is picked again, it returns from here and
    // the exception ends on its thread. A new task has no such frame, so task_main() does the
    // exception return itself.
    wait_for_cpu(lk, prev);
}

void SysTick_Handler(void) {
    Lock lk(board_lock());
    K.tick++;
    if (!K.running) return;
    for (Tcb *t : K.tasks)
        if (t->state == State::Blocked && t->timed && t->wake_tick <= K.tick) {
            // make_ready() changes only the ready lists, so the loop over K.tasks stays valid.
            t->timed_out = true;
            make_ready(t, true);
        }
    // Equal priorities take turns on each tick.
    Tcb *cur = K.current;
    if (!K.suspended && cur && cur->state == State::Ready && K.ready[cur->prio].size() > 1) {
        ready_remove(cur);
        K.ready[cur->prio].push_back(cur);
        request_switch();
    }
}

void SVC_Handler(void) {}

// --------------------------------------------------------- notifications
BaseType_t xTaskNotifyGiveIndexed(TaskHandle_t task, UBaseType_t idx) {
    Lock lk(board_lock());
    Tcb *t = tcb_of(task);
    if (!t || idx >= configTASK_NOTIFICATION_ARRAY_ENTRIES) return pdFAIL;
    // Counted even if the task is not waiting, so a give that comes before the take is not lost.
    // The wake-up needs a matching slot: a task waiting on slot 0 sleeps through a give on slot 1.
    t->notify[idx]++;
    if (t->state == State::Blocked && t->wait == Wait::Notify && t->wait_slot == idx) make_ready(t, true);
    preempt_locked(lk);
    return pdPASS;
}

void vTaskNotifyGiveIndexedFromISR(TaskHandle_t task, UBaseType_t idx, BaseType_t *woken) {
    Lock lk(board_lock());
    Tcb *t = tcb_of(task);
    if (!t || idx >= configTASK_NOTIFICATION_ARRAY_ENTRIES) return;
    t->notify[idx]++;
    if (t->state == State::Blocked && t->wait == Wait::Notify && t->wait_slot == idx)
        set_woken(woken, make_ready(t, false));
    preempt_locked(lk);
}

uint32_t ulTaskNotifyTakeIndexed(UBaseType_t idx, BaseType_t clear_on_exit, TickType_t ticks) {
    Lock lk(board_lock());
    Tcb *t = K.current;
    if (!t || idx >= configTASK_NOTIFICATION_ARRAY_ENTRIES) return 0;
    uint32_t got = 0;
    wait_for(lk, Wait::Notify, nullptr, static_cast<uint32_t>(idx), ticks, [&] {
        if (t->notify[idx] == 0) return false;
        // The count before the take is returned. With 3 pending, clear_on_exit returns 3 and
        // leaves 0; otherwise it returns 3 and leaves 2. A time-out returns 0.
        got = t->notify[idx];
        t->notify[idx] = clear_on_exit ? 0 : got - 1;
        return true;
    });
    preempt_locked(lk);
    return got;
}

// ---------------------------------------------------------------- queues
QueueHandle_t xQueueCreate(UBaseType_t len, UBaseType_t item_size) {
    // The limits keep both values within 32 bits and their product below 2^48, so the size
    // calculation cannot overflow a 64-bit size_t.
    if (len == 0 || len > 0xFFFFFF || item_size > 0xFFFFFF) return nullptr;
    size_t bytes = sizeof(KernelQueue) + static_cast<size_t>(len) * item_size;
    void *mem = pvPortMalloc(bytes);
    if (!mem) return nullptr;
    auto *q = new (mem)
        KernelQueue{kQueueMagic, static_cast<uint32_t>(len), static_cast<uint32_t>(item_size), 0, 0};
    sim_preempt_point();
    return q;
}

BaseType_t xQueueSend(QueueHandle_t handle, const void *item, TickType_t ticks) {
    Lock lk(board_lock());
    KernelQueue *q = queue_of(handle);
    BaseType_t r = wait_for(lk, Wait::Send, q, 0, ticks, [&] { return queue_put(q, item, true, nullptr); });
    preempt_locked(lk);
    return r;
}

BaseType_t xQueueSendToBack(QueueHandle_t q, const void *item, TickType_t ticks) {
    return xQueueSend(q, item, ticks);
}

BaseType_t xQueueSendFromISR(QueueHandle_t handle, const void *item, BaseType_t *woken) {
    Lock lk(board_lock());
    KernelQueue *q = queue_of(handle);
    bool woke = false;
    // One attempt, with no waiting. The switch is not requested inside queue_put(); set_woken()
    // reports it through `woken` or pends it when that is null.
    bool ok = queue_put(q, item, false, &woke);
    set_woken(woken, woke);
    preempt_locked(lk);
    return ok ? pdPASS : errQUEUE_FULL;
}

BaseType_t xQueueReceive(QueueHandle_t handle, void *item, TickType_t ticks) {
    Lock lk(board_lock());
    KernelQueue *q = queue_of(handle);
    BaseType_t r =
        wait_for(lk, Wait::Receive, q, 0, ticks, [&] { return queue_get(q, item, true, nullptr); });
    preempt_locked(lk);
    return r;
}

BaseType_t xQueueReceiveFromISR(QueueHandle_t handle, void *item, BaseType_t *woken) {
    Lock lk(board_lock());
    KernelQueue *q = queue_of(handle);
    bool woke = false;
    bool ok = queue_get(q, item, false, &woke);
    set_woken(woken, woke);
    preempt_locked(lk);
    return ok ? pdPASS : errQUEUE_EMPTY;
}

UBaseType_t uxQueueMessagesWaiting(QueueHandle_t handle) {
    Lock lk(board_lock());
    return queue_of(handle)->count;
}

UBaseType_t uxQueueSpacesAvailable(QueueHandle_t handle) {
    Lock lk(board_lock());
    KernelQueue *q = queue_of(handle);
    return q->len - q->count;
}

void vQueueDelete(QueueHandle_t handle) {
    {
        Lock lk(board_lock());
        KernelQueue *q = queue_of(handle);
        // A waiter would retry on freed memory when it woke, so deleting under it stops the boot.
        if (first_waiter(q, Wait::Receive) || first_waiter(q, Wait::Send))
            kernel_fault("queue deleted while tasks wait on it");
        q->magic = 0;
    }
    vPortFree(handle);
}

// ------------------------------------------------------ binary semaphores
SemaphoreHandle_t xSemaphoreCreateBinary(void) {
    // One place and no item bytes: `count` is the token. It starts at 0, so a take blocks until
    // the first give. A second give finds the queue full, returns pdFALSE and leaves one token.
    return xQueueCreate(1, 0);
}

BaseType_t xSemaphoreTake(SemaphoreHandle_t sem, TickType_t ticks) {
    return xQueueReceive(sem, nullptr, ticks);
}

BaseType_t xSemaphoreGive(SemaphoreHandle_t sem) {
    return xQueueSend(sem, nullptr, 0);
}

BaseType_t xSemaphoreGiveFromISR(SemaphoreHandle_t sem, BaseType_t *woken) {
    return xQueueSendFromISR(sem, nullptr, woken);
}

BaseType_t xSemaphoreTakeFromISR(SemaphoreHandle_t sem, BaseType_t *woken) {
    return xQueueReceiveFromISR(sem, nullptr, woken);
}

void vSemaphoreDelete(SemaphoreHandle_t sem) {
    vQueueDelete(sem);
}

// ------------------------------------------------------ critical sections
void vPortEnterCritical(void) {
    Lock lk(board_lock());
    // Masks by priority level through BASEPRI, so interrupts more urgent than that level still
    // run.
    cpu().basepri = kKernelBasePri;
    cpu().crit_nesting++;
    preempt_locked(lk);
}

void vPortExitCritical(void) {
    Lock lk(board_lock());
    // Only the outermost exit unmasks: from 2 to 1 the mask stays, from 1 to 0 it is cleared.
    // preempt_locked() then takes what was held back.
    if (cpu().crit_nesting > 0 && --cpu().crit_nesting == 0) cpu().basepri = 0;
    preempt_locked(lk);
}

uint32_t ulPortRaiseBASEPRI(void) {
    Lock lk(board_lock());
    // The caller passes the old value back to vPortSetBASEPRI(), so nested raises unwind to the
    // level each one found.
    uint32_t old = cpu().basepri;
    cpu().basepri = kKernelBasePri;
    preempt_locked(lk);
    return old;
}

void vPortSetBASEPRI(uint32_t basepri) {
    sim_cpu_set_basepri(basepri);
}

// ------------------------------------------------- defaults for bare programs
__attribute__((weak)) void *pvPortMalloc(size_t size) {
    return malloc(size);
}
// A program that brings its own allocator must replace both functions, since queues and dynamic
// tasks are released through this one.
__attribute__((weak)) void vPortFree(void *p) {
    free(p);
}
__attribute__((weak)) void vApplicationIdleHook(void) {}

__attribute__((weak)) void vApplicationGetIdleTaskMemory(StaticTask_t **tcb, StackType_t **stack,
                                                         uint32_t *words) {
    // Static because the task record lives here for as long as the task does. A restarted
    // scheduler can reuse it, since reap() joined the earlier thread first.
    static StaticTask_t idle_tcb;
    static StackType_t idle_stack[configMINIMAL_STACK_SIZE];
    *tcb = &idle_tcb;
    *stack = idle_stack;
    *words = configMINIMAL_STACK_SIZE;
}

__attribute__((weak)) void vApplicationGetTimerTaskMemory(StaticTask_t **tcb, StackType_t **stack,
                                                          uint32_t *words) {
    static StaticTask_t timer_tcb;
    static StackType_t timer_stack[configMINIMAL_STACK_SIZE];
    *tcb = &timer_tcb;
    *stack = timer_stack;
    *words = configMINIMAL_STACK_SIZE;
}

} // extern "C"

namespace vx::sim {
// The task table at the end of a run (vexora-sim --report); the board lock is
// held by the caller, so this reads the kernel's records directly.
void kernel_report_tasks_locked(FILE *out) {
    // The list is emptied when the scheduler ends, so a report made after that has only this
    // heading.
    fprintf(out, "%-16s %6s %4s\n", "task", "stack", "prio");
    for (Tcb *t : K.tasks)
        fprintf(out, "%-16s %6u %4u\n", t->name, static_cast<unsigned>(t->depth_words * 4u),
                static_cast<unsigned>(t->prio));
}
} // namespace vx::sim
