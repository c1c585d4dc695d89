// Flash faults for the update tests: programs linked with
// --wrap=Flash_Erase,--wrap=Flash_Program route every erase and program
// through here. A fault names a sector address:
//   erase@ADDR    the erase of that sector reports failure (nothing erased)
//   program@ADDR  the program there reports failure (the sector stays erased)
//   cut@ADDR      the sector is erased, then the power goes: the boot ends at
//                 once with exit code kCutExit, before it is programmed
// Set from the environment (VEXORA_TEST_FLASH_FAULT) at the first call, or
// by flash_fault_set in the program itself.
#pragma once

#include <stdint.h>

constexpr int kCutExit = 42;

// spec: "" clears. False for a malformed one.
bool flash_fault_set(const char *spec);
