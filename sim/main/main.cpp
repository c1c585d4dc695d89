// vexora-sim: the virtual zk8810 board running the firmware linked into it.
#include "sim/supervisor.h"

int main(int argc, char **argv) {
    return vx::sim::supervisor_main(argc, argv);
}
