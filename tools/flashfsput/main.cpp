// flashfsput: copies host files into the root volume of a board flash image
// (created erased when missing; the volume is formatted when there is none).
//   flashfsput IMAGE HOSTFILE[=NAME]...
// NAME defaults to "/" and the host file's base name.
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "root_volume.h"

namespace {

int usage() {
    fprintf(stderr, "usage: flashfsput IMAGE HOSTFILE[=NAME]...\n"
                    "  puts each host file into the root volume of the 4 MiB flash image IMAGE\n"
                    "  as NAME (default: \"/\" and the file's base name), e.g. update.bin=/update.bin\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) return usage();
    std::string error;
    std::vector<uint8_t> flash;
    if (!vx::flashfsimage::load_image(argv[1], &flash, &error)) {
        fprintf(stderr, "flashfsput: %s\n", error.c_str());
        return 1;
    }
    vx::flashfsimage::RootVolume root(flash.data());
    for (int i = 2; i < argc; i++) {
        std::string arg = argv[i], host = arg, name;
        if (size_t eq = arg.find('='); eq != std::string::npos) {
            host = arg.substr(0, eq);
            name = arg.substr(eq + 1);
        } else {
            size_t slash = host.find_last_of('/');
            name = "/" + (slash == std::string::npos ? host : host.substr(slash + 1));
        }
        std::ifstream in(host, std::ios::binary);
        if (!in) {
            fprintf(stderr, "flashfsput: cannot read %s\n", host.c_str());
            return 1;
        }
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (int r = root.put(name, data); r != 0) {
            fprintf(stderr, "flashfsput: %s: error %d%s\n", name.c_str(), r,
                    r == FLASHFS_ERR_NOSPC ? " (the volume is full)" : "");
            return 1;
        }
    }
    if (!vx::flashfsimage::save_image(argv[1], flash, &error)) {
        fprintf(stderr, "flashfsput: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
