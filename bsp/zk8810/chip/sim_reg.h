// Register proxies: on the virtual board a peripheral register is not memory but
// a call into the model that owns it. A block pointer such as TIMM0 carries the
// register's real board address; reading or writing a member turns into a bus
// access at that address, which is also a preemption point. Nothing is ever
// loaded from or stored to the proxy itself (the peripheral window is mapped
// PROT_NONE, so a raw pointer access faults loudly).
#pragma once

#include <stdint.h>

#ifndef __cplusplus
#error "the zk8810 chip headers need C++: registers are proxies over the virtual board"
#endif

extern "C" {
// Width is 1, 2 or 4 bytes. Both go through the board's bus: RAM, flash or a model.
uint32_t sim_bus_read(uint32_t addr, uint32_t width);
void sim_bus_write(uint32_t addr, uint32_t width, uint32_t value);
// The same accesses as a probe: an address nothing answers returns -1 instead
// of faulting (on the core: bus faults ignored under FAULTMASK with
// CCR.BFHFNMIGN, then CFSR.PRECISERR checked). 0 when the access happened.
int sim_bus_probe_read(uint32_t addr, uint32_t width, uint32_t *value);
int sim_bus_probe_write(uint32_t addr, uint32_t width, uint32_t value);
}

template <typename T> class Reg {
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4, "registers are 8, 16 or 32 bits");

  public:
    Reg() = delete;
    Reg(const Reg &) = delete;

    operator T() const volatile { return static_cast<T>(sim_bus_read(addr(), sizeof(T))); }
    // Assignments return nothing: a discarded volatile reference would warn.
    void operator=(T v) volatile { sim_bus_write(addr(), sizeof(T), static_cast<uint32_t>(v)); }
    void operator=(const volatile Reg &o) volatile { *this = static_cast<T>(o); }
    void operator|=(T v) volatile { *this = static_cast<T>(static_cast<T>(*this) | v); }
    void operator&=(T v) volatile { *this = static_cast<T>(static_cast<T>(*this) & v); }
    void operator^=(T v) volatile { *this = static_cast<T>(static_cast<T>(*this) ^ v); }
    void operator+=(T v) volatile { *this = static_cast<T>(static_cast<T>(*this) + v); }
    void operator-=(T v) volatile { *this = static_cast<T>(static_cast<T>(*this) - v); }
    void operator<<=(unsigned n) volatile { *this = static_cast<T>(static_cast<T>(*this) << n); }
    void operator>>=(unsigned n) volatile { *this = static_cast<T>(static_cast<T>(*this) >> n); }

    // The board address of this register (what a DMA address register wants).
    uint32_t addr() const volatile { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)); }

  private:
    T layout_; // gives the register its size in the block; never accessed
};

using Reg8 = Reg<uint8_t>;
using Reg16 = Reg<uint16_t>;
using Reg32 = Reg<uint32_t>;
