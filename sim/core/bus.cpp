// The board's bus: an address goes to RAM, flash, the core's System Control
// Space or the model that owns it. Every access from firmware is also a
// preemption point.
#include <string.h>

#include <cstdio>

#include "core.h"
#include "sim/model.h"
#include "zk8810.h"

namespace vx::sim {
namespace {

// Set while the firmware probes an address: a bus fault then ends only the
// access, not the boot.
struct BusError {};
// Per thread, so a probe in one thread does not soften a bus fault in another.
thread_local bool t_probing = false;

} // namespace

// Never returns: it either unwinds to probe() or ends the boot. A model that calls it during a
// probe is left by exception, and its destructors run.
[[noreturn]] void bus_fault(const char *model, uint32_t addr, const char *what) {
    if (t_probing) throw BusError{};
    char msg[128];
    snprintf(msg, sizeof msg, "bus fault: %s of 0x%08X (%s)", what, addr, model);
    board_reset(ResetReason::Fault, msg);
}

namespace {

bool width_ok(uint32_t addr, uint32_t width) {
    // For a power of two, width - 1 masks the low bits that must be 0: 0x1002 with width 4 leaves
    // 2 and is refused.
    return (width == 1 || width == 2 || width == 4) && (addr & (width - 1)) == 0;
}

uint32_t read_locked(uint32_t addr, uint32_t width) {
    if (!width_ok(addr, width)) bus_fault("bus", addr, "unaligned read");
    if (in_ram(addr, width) || in_flash(addr, width) || in_image(addr, width, false)) {
        uint32_t v = 0;
        // Board memory is mapped at its own addresses in the host process, so the address serves
        // directly as a pointer. Narrow reads leave the upper bytes of v at 0.
        memcpy(&v, reinterpret_cast<const void *>(static_cast<uintptr_t>(addr)), width);
        return v;
    }
    if (addr >= SCS_BASE && addr < SCS_BASE + SCS_SIZE) return scs_read(addr, width);
    // Models get an offset from their base, while the System Control Space gets the full address.
    if (Model *m = model_at(addr)) return m->read(addr - m->base(), width);
    bus_fault("no device", addr, "read");
}

void write_locked(uint32_t addr, uint32_t width, uint32_t value) {
    if (!width_ok(addr, width)) bus_fault("bus", addr, "unaligned write");
    if (in_ram(addr, width) || in_image(addr, width, true)) {
        memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(addr)), &value, width);
        return;
    }
    // Flash can be read above but not written here, so a stray store faults instead of changing
    // it.
    if (in_flash(addr, width)) bus_fault("flash", addr, "write (flash is programmed through its controller)");
    if (addr >= SCS_BASE && addr < SCS_BASE + SCS_SIZE) return scs_write(addr, width, value);
    if (Model *m = model_at(addr)) return m->write(addr - m->base(), width, value);
    bus_fault("no device", addr, "write");
}

} // namespace

// Takes no lock and is no preemption point, unlike sim_bus_read(); the caller must hold the board
// lock.
uint32_t bus_read(uint32_t addr, uint32_t width) {
    return read_locked(addr, width);
}
void bus_write(uint32_t addr, uint32_t width, uint32_t value) {
    write_locked(addr, width, value);
}

} // namespace vx::sim

using namespace vx::sim;

extern "C" uint32_t sim_bus_read(uint32_t addr, uint32_t width) {
    Lock lk(board_lock());
    uint32_t v = read_locked(addr, width);
    // Comes after the access, so an interrupt that the access raised can be taken before firmware
    // goes on. v is already read, and a handler cannot change it.
    preempt_locked(lk);
    return v;
}

extern "C" void sim_bus_write(uint32_t addr, uint32_t width, uint32_t value) {
    Lock lk(board_lock());
    write_locked(addr, width, value);
    preempt_locked(lk);
}

namespace {

template <class F> int probe(F access) {
    Lock lk(board_lock());
    int rc = 0;
    t_probing = true;
    try {
        access();
    } catch (const BusError &) {
        rc = -1;
    }
    // Cleared before the preemption point: a handler run there on this thread must get a real bus
    // fault, not an exception meant for the probe.
    t_probing = false;
    preempt_locked(lk);
    return rc;
}

} // namespace

extern "C" int sim_bus_probe_read(uint32_t addr, uint32_t width, uint32_t *value) {
    uint32_t v = 0;
    int rc = probe([&] { v = read_locked(addr, width); });
    // After a failed probe *value is 0; a null pointer asks for the result code alone.
    if (value) *value = v;
    return rc;
}

extern "C" int sim_bus_probe_write(uint32_t addr, uint32_t width, uint32_t value) {
    return probe([&] { write_locked(addr, width, value); });
}
