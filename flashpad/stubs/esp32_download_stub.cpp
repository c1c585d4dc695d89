// Placeholder until the real command lands in src/esp32_download.cpp.
#include "flashpad.h"

int ESP32_Download(int, char**) {
  FP_REPORT("operation error:command not built");
  return 0;
}
