// Placeholder until the real command lands in src/package.cpp.
#include "flashpad.h"

int Lzma_File(int, char**) {
  FP_REPORT("operation error:command not built");
  return 0;
}
