// The fault reporter: at a CPU fault (or the watchdog's NMI) it prints the
// board's names, the registers the core shows, the fault status and a call
// stack on the blocking debug trace, then runs the halt callback.
#pragma once

#include "bsp_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*CoreFault_HaltFun_t)(void);

// Names printed in every report, and the callback run after the dump.
void CoreFault_Init(const char *FirmwareName, const char *HardwareVersion, const char *SoftwareVersion,
                    CoreFault_HaltFun_t Halt);
// The dump and the halt callback; LR is the exception-return value, SP the
// stack pointer at the fault. Returns to its caller, which then waits for the
// watchdog.
void CoreFault_Dump(uintptr_t LR, uintptr_t SP);

// Virtual board: a crash signal of firmware code enters the hard-fault vector
// (installed by CoreFault_Init); the reporter names the signal.
void CoreFault_HostInit(void);
void CoreFault_NoteHostSignal(int Signal, uintptr_t Address);

#ifdef __cplusplus
}
#endif
