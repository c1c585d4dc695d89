// Placeholder until the real command lands in src/keyfile.cpp.
#include "flashpad.h"

int EncryptKey(int, char**) {
  FP_REPORT("operation error:command not built");
  return 0;
}
int EncryptBin(int, char**) {
  FP_REPORT("operation error:command not built");
  return 0;
}
