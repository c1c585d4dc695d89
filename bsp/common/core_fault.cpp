// The fault reporter: one report on the blocking debug trace per fault, then
// the halt callback. It stands in for the platform's backtrace kit: the
// registers are the ones the core shows, the call stack comes from the host.
#include "core_fault.h"

#include <execinfo.h>

#include "core_debug.h"
#include "kernel.h"
#include "zk8810.h"

namespace {

constexpr int kMaxFrames = 16;

struct FaultReporter {
    const char *firmware = "";
    const char *hardware = "";
    const char *software = "";
    CoreFault_HaltFun_t halt = nullptr;
    uint32_t dumps = 0;
    int signal = 0; // host signal that entered the hard-fault vector
    uintptr_t signal_addr = 0;
};
FaultReporter prvFault;

const char *prvExceptionName(uint32_t exc) {
    switch (exc) {
    case 2: return "NMI";
    case 3: return "hard fault";
    case 4: return "memory management fault";
    case 5: return "bus fault";
    case 6: return "usage fault";
    default: return "fault";
    }
}

void prvDumpCallStack() {
    void *frames[kMaxFrames];
    int n = backtrace(frames, kMaxFrames);
    // Frame 0 is this function, frame 1 the dump itself.
    for (int i = 2; i < n; i++)
        DBG_Trace("  #%d 0x%lx", i - 2, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(frames[i])));
}

} // namespace

extern "C" {

void CoreFault_Init(const char *FirmwareName, const char *HardwareVersion, const char *SoftwareVersion,
                    CoreFault_HaltFun_t Halt) {
    prvFault.firmware = FirmwareName ? FirmwareName : "";
    prvFault.hardware = HardwareVersion ? HardwareVersion : "";
    prvFault.software = SoftwareVersion ? SoftwareVersion : "";
    prvFault.halt = Halt;
    CoreFault_HostInit();
}

void CoreFault_NoteHostSignal(int Signal, uintptr_t Address) {
    prvFault.signal = Signal;
    prvFault.signal_addr = Address;
}

void CoreFault_Dump(uintptr_t LR, uintptr_t SP) {
    uint32_t exc = __get_IPSR();
    // A crash signal is taken in the thread's own context: the core shows no
    // active exception, but it stands for a hard fault.
    bool host_signal = prvFault.signal && exc == 0;
    if (host_signal) exc = 3;
    prvFault.dumps++;
    DBG_Trace("Firmware name: %s, hardware version: %s, software version: %s", prvFault.firmware,
              prvFault.hardware, prvFault.software);
    DBG_Trace("Fault on %s: exception %u (%s)%s", xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED
                                                      ? "main"
                                                      : pcTaskGetName(xTaskGetCurrentTaskHandle()),
              static_cast<unsigned>(exc), prvExceptionName(exc), prvFault.dumps > 1 ? ", again" : "");
    if (host_signal)
        DBG_Trace("Host signal %d at 0x%lx", prvFault.signal, static_cast<unsigned long>(prvFault.signal_addr));
    prvFault.signal = 0;
    DBG_Trace("LR 0x%lx SP 0x%lx IPSR 0x%x PRIMASK %u BASEPRI 0x%x", static_cast<unsigned long>(LR),
              static_cast<unsigned long>(SP), static_cast<unsigned>(exc), static_cast<unsigned>(__get_PRIMASK()),
              static_cast<unsigned>(__get_BASEPRI()));
    DBG_Trace("ICSR 0x%x VTOR 0x%x AIRCR 0x%x SHCSR 0x%x", static_cast<unsigned>(SCB->ICSR),
              static_cast<unsigned>(SCB->VTOR), static_cast<unsigned>(SCB->AIRCR),
              static_cast<unsigned>(SCB->SHCSR));
    DBG_Trace("CFSR 0x%x HFSR 0x%x MMFAR 0x%x BFAR 0x%x", static_cast<unsigned>(SCB->CFSR),
              static_cast<unsigned>(SCB->HFSR), static_cast<unsigned>(SCB->MMFAR), static_cast<unsigned>(SCB->BFAR));
    DBG_Trace("Call stack:");
    prvDumpCallStack();
    if (prvFault.halt) prvFault.halt();
}

} // extern "C"
