// mkscriptimage: packs scripts and resources into a script image for the
// script area (flash 0x01300000, 512 KiB).
//   mkscriptimage [--compile] [--version N] OUT.bin DIR|FILE...
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>

#include "script_image.h"

namespace {

int usage() {
    fprintf(stderr, "usage: mkscriptimage [--compile] [--version N] OUT.bin DIR|FILE...\n"
                    "  --compile    store .lua files as .luac byte code\n"
                    "  --version N  image version, 1 to 65535 (default 1)\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    bool compile = false;
    unsigned long version = 1;
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; i++) {
        if (strcmp(argv[i], "--compile") == 0) {
            compile = true;
        } else if (strcmp(argv[i], "--version") == 0 && i + 1 < argc) {
            char *end = nullptr;
            version = strtoul(argv[++i], &end, 10);
            if (*end != 0 || version == 0 || version > 0xFFFF) return usage();
        } else {
            return usage();
        }
    }
    if (argc - i < 2) return usage();
    const char *out_path = argv[i++];
    std::vector<vx::scriptimage::File> files;
    std::string error, image;
    for (; i < argc; i++) {
        if (!vx::scriptimage::collect(argv[i], &files, &error)) {
            fprintf(stderr, "mkscriptimage: %s\n", error.c_str());
            return 1;
        }
    }
    if ((compile && !vx::scriptimage::compile_lua(&files, &error)) ||
        !vx::scriptimage::build(files, &image, &error, static_cast<uint16_t>(version))) {
        fprintf(stderr, "mkscriptimage: %s\n", error.c_str());
        return 1;
    }
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    out.write(image.data(), static_cast<std::streamsize>(image.size()));
    if (!out.flush()) {
        fprintf(stderr, "mkscriptimage: cannot write %s\n", out_path);
        return 1;
    }
    printf("%s: %zu files, %zu bytes\n", out_path, files.size(), image.size());
    return 0;
}
