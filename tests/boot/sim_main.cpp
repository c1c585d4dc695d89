// The virtual board's supervisor around a boot-test build of the firmware.
#include "sim/supervisor.h"

int main(int argc, char **argv) {
    return vx::sim::supervisor_main(argc, argv);
}
