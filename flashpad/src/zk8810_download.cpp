// zk8810 download: boot ROM, then the boot loader.
#include "flashpad.h"

int Zk8810_Download(int argc, char**) {
  if (argc < 13) {
    FP_REPORT("download error:param error");
    return -1;
  }
  return 0;
}
