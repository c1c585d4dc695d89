// mkscriptimage: packs scripts and resources into a script image for the
// script area (flash 0x01300000, 512 KiB).
//   mkscriptimage [--compile] [--board-bytecode] [--version N] OUT.bin DIR|FILE...
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>

#include "script_image.h"
#include "vexo_bytecode.h"

namespace {

// Runs a pipeline over one list of files held in memory: collect the inputs, optionally compile
// Lua sources, optionally translate the byte code to the board's layout, then build the image and
// write it. The stages change the list in place and report failure through a shared error string,
// so their order matters and the first failure ends the run. Bad usage returns 2, and a failed
// stage or write returns 1.
int usage() {
    fprintf(stderr, "usage: mkscriptimage [--compile] [--board-bytecode] [--version N] OUT.bin DIR|FILE...\n"
                    "  --compile         store .lua files as .luac byte code\n"
                    "  --board-bytecode  byte code in the board's layout (32-bit integers, single floats),\n"
                    "                    as a real board loads it; implies --compile and also rewrites\n"
                    "                    .luac files of a 64-bit luac5.3\n"
                    "  --version N       image version, 1 to 65535 (default 1)\n");
    return 2;
}

// Output callback for the chunk translator: `ud` is the std::string that gathers the pieces in the
// order they arrive.
int push_string(void *ud, const void *src, size_t n) {
    static_cast<std::string *>(ud)->append(static_cast<const char *>(src), n);
    return 1;
}

// Rewrites every chunk in this interpreter's layout into the board's.
bool to_board_layout(std::vector<vx::scriptimage::File> *files, std::string *error) {
    for (vx::scriptimage::File &f : *files) {
        // Data not in the native layout is left as it is, so other resources pass through
        // unchanged.
        if (!vexo_chunk_is_format(f.data.data(), f.data.size(), &vexo_chunk_native)) continue;
        // The translation goes to a separate string because f.data is still being read; it
        // replaces the data only after success.
        std::string out;
        const char *why = vexo_chunk_translate_mem(&vexo_chunk_native, &vexo_chunk_board, f.data.data(),
                                                   f.data.size(), push_string, &out, nullptr, nullptr);
        // A null result means success. Otherwise the text is the start of a phrase, giving for
        // example "a.luac: integer overflow in precompiled chunk" plus the hint about 32 bits.
        // Files handled earlier stay translated, so the list must not be used after a failure.
        if (why != nullptr) {
            *error =
                f.name + ": " + why + " precompiled chunk" +
                (strcmp(why, "integer overflow in") == 0 ? " (an integer beyond the board's 32 bits)" : "");
            return false;
        }
        f.data = std::move(out);
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    bool compile = false, board = false;
    unsigned long version = 1;
    int i = 1;
    // Options have to come before the output name; the first argument without "--" ends them.
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; i++) {
        if (strcmp(argv[i], "--compile") == 0) {
            compile = true;
        } else if (strcmp(argv[i], "--board-bytecode") == 0) {
            // Translation works on byte code, so the sources have to be compiled first.
            compile = board = true;
        } else if (strcmp(argv[i], "--version") == 0 && i + 1 < argc) {
            char *end = nullptr;
            version = strtoul(argv[++i], &end, 10);
            // The limit keeps the later cast to uint16_t exact, and text after the digits is
            // refused.
            if (*end != 0 || version == 0 || version > 0xFFFF) return usage();
        } else {
            return usage();
        }
    }
    // Needs the output name and at least one input.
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
    // Short-circuiting runs the stages in order and stops at the first failure, so `error` holds
    // that stage's message.
    if ((compile && !vx::scriptimage::compile_lua(&files, &error)) ||
        (board && !to_board_layout(&files, &error)) ||
        !vx::scriptimage::build(files, &image, &error, static_cast<uint16_t>(version))) {
        fprintf(stderr, "mkscriptimage: %s\n", error.c_str());
        return 1;
    }
    // Opened only once the image is complete, so a failed stage leaves an existing output file as
    // it was.
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    out.write(image.data(), static_cast<std::streamsize>(image.size()));
    // Flushing pushes buffered bytes out before the check, so a full disk is reported here and not
    // lost when the stream closes.
    if (!out.flush()) {
        fprintf(stderr, "mkscriptimage: cannot write %s\n", out_path);
        return 1;
    }
    printf("%s: %zu files, %zu bytes\n", out_path, files.size(), image.size());
    return 0;
}
