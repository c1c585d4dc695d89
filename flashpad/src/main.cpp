// flashpad: one command per run, progress and results as report lines.
#include "flashpad.h"

int main(int argc, char **argv) {
    return Flashpad_Main(argc, argv);
}
