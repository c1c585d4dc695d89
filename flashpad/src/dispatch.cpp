// The command table and the program's entry work.
#include <cstring>

#include "flashpad.h"

namespace {
struct Command {
    const char *name;
    CommandHandler handler;
};
// Searched in this order; names compare exactly (case-sensitive).
constexpr Command kCommands[] = {
    {"zk8810_download", Zk8810_Download},
    {"esp32_download", ESP32_Download},
    {"make_key", EncryptKey},
    {"encrypt_bin", EncryptBin},
    {"zip_file", Lzma_File},
};
} // namespace

static int DispatchMain(int argc, char **argv) {
    for (const Command &c : kCommands) {
        if (strcmp(argv[1], c.name) == 0) return c.handler(argc, argv);
    }
    return 0; // unknown command: silent
}

int Flashpad_Main(int argc, char **argv) {
    if (argc < 2) {
        // Reported under the name of the program's entry point.
        Report_Printf("%s %d:download error:no param", "main", __LINE__);
        return 0;
    }
    return DispatchMain(argc, argv);
}
