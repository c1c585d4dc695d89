// fwimage: the zk8810 firmware image file for flashpad's zk8810_download
// (written at 0x01010000), and the application header in a board flash image.
//
// On the chip the image is the header followed by the vector table and the
// code. The firmware built here runs on the host, so no code of it can run
// from board flash: `build` follows the header with a payload that stands for
// the code (a file of the caller's, or a generated placeholder whose first
// word is the initial stack pointer, as in a real vector table).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "core_app_info.h"

namespace {

// Turns the command line into one of three jobs that share a single header source, so a built
// image and a patched flash image carry the same header words. Building joins the header and a
// payload in memory, then writes them in one go. Patching loads the whole flash image, overlays
// the header at its offset and writes the whole file back. Showing decodes the words from bytes
// again. Size checks come before any indexing or copying, and the exit code is 2 for bad usage and
// 1 for a failed job.
constexpr uint32_t kFlashBase = 0x01000000u;
constexpr size_t kFlashSize = 4u << 20;
// File offset, not a chip address: an image address of 0x01010000 less the base 0x01000000 gives
// 0x10000.
constexpr size_t kHeaderOffset = APP_INFO_IMAGE_ADDR - kFlashBase;
// Counts the header too, so payload limits subtract APP_INFO_SIZE from it.
constexpr size_t kImageMax = APP_INFO_SCRIPT_ADDR - APP_INFO_IMAGE_ADDR; // up to the script area
constexpr uint32_t kInitialStack = 0x20001400u;
constexpr size_t kPlaceholderDefault = 4096;
constexpr char kPlaceholderText[] = "VEXORA HOST BUILD: NO BOARD CODE ";

// The stream picks the exit code: help asked for on stdout returns 0, while a usage error on
// stderr returns 2.
int Usage(FILE *to) {
    fprintf(to, "usage: fwimage build [--payload FILE | --placeholder BYTES] -o IMAGE\n"
                "       fwimage header --flash FLASH_IMAGE\n"
                "       fwimage show IMAGE\n"
                "\n"
                "build   writes the firmware image: the 1,024-byte application header, then the\n"
                "        payload (default: a %zu-byte placeholder standing for the code)\n"
                "header  writes the application header into a 4 MiB flash image at 0x%08X\n"
                "        (an absent file is created erased)\n"
                "show    prints the header words of a firmware image\n",
                kPlaceholderDefault, APP_INFO_IMAGE_ADDR);
    return to == stdout ? 0 : 2;
}

// Relies on errno to choose the reason. Callers that reject a size set errno to 0 first, which
// prints "bad size"; otherwise a stale system error would be shown. Returns 1 so callers can
// return its result directly.
int Fail(const char *what, const std::string &path) {
    fprintf(stderr, "fwimage: %s '%s': %s\n", what, path.c_str(), errno ? strerror(errno) : "bad size");
    return 1;
}

// Clears errno first so that a failed open leaves its own cause there; Header tests it for ENOENT.
// An empty file is a success with an empty vector, so callers check sizes themselves.
bool ReadFile(const std::string &path, std::vector<uint8_t> &out) {
    errno = 0;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    out.clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + n);
    // fread returns 0 both at the end of the file and on an error; ferror tells them apart.
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

bool WriteFile(const std::string &path, const std::vector<uint8_t> &data) {
    errno = 0;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose stands first in the condition so that it runs even after a short write. It also
    // flushes, so an error that shows up only then still makes the result false.
    ok = fclose(f) == 0 && ok;
    return ok;
}

// Stores the low byte first: 0x20001400 becomes 00 14 00 20. The caller must have sized the vector
// to at least at + 4.
void PutWord(std::vector<uint8_t> &out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++)
        out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Little-endian whatever the host, as the chip reads it.
std::vector<uint8_t> HeaderBytes() {
    const Core_AppHeaderStruct h = Core_AppHeader();
    // Reads the structure as host-order words and lets PutWord fix the byte order, so the
    // structure must span at least APP_INFO_SIZE bytes.
    const uint32_t *words = reinterpret_cast<const uint32_t *>(&h);
    std::vector<uint8_t> out(APP_INFO_SIZE, 0);
    for (size_t i = 0; i < APP_INFO_SIZE / 4; i++)
        PutWord(out, 4 * i, words[i]);
    return out;
}

std::vector<uint8_t> Placeholder(size_t bytes) {
    std::vector<uint8_t> out(bytes);
    // The text repeats without its closing NUL, hence the size less one.
    for (size_t i = 0; i < bytes; i++)
        out[i] = static_cast<uint8_t>(kPlaceholderText[i % (sizeof kPlaceholderText - 1)]);
    // Overwrites the first four characters of the text, so it has to follow the fill.
    if (bytes >= 4) PutWord(out, 0, kInitialStack);
    return out;
}

// Accepts decimal, 0x hexadecimal and leading-0 octal, since the base is 0. The lower limit of 4
// leaves room for the stack pointer word, the upper one for the header. `out` is untouched on
// failure, so the default survives.
bool ParseSize(const char *text, size_t &out) {
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 0);
    if (errno || !end || *end || end == text || v < 4 || v > kImageMax - APP_INFO_SIZE) return false;
    out = static_cast<size_t>(v);
    return true;
}

int Build(int argc, char **argv) {
    std::string payload_path, out_path;
    size_t placeholder = kPlaceholderDefault;
    for (int i = 0; i < argc; i++) {
        std::string a = argv[i];
        // Each option takes a value, so this check ahead of the name tests makes every argv[++i]
        // below valid. A trailing unknown word ends here as well.
        if (i + 1 >= argc) return Usage(stderr);
        if (a == "--payload") {
            payload_path = argv[++i];
        } else if (a == "--placeholder") {
            if (!ParseSize(argv[++i], placeholder)) {
                fprintf(stderr, "fwimage: placeholder size must be 4 to %zu bytes\n", kImageMax - APP_INFO_SIZE);
                return 2;
            }
        } else if (a == "-o") {
            out_path = argv[++i];
        } else {
            return Usage(stderr);
        }
    }
    if (out_path.empty()) return Usage(stderr);
    std::vector<uint8_t> payload;
    // A payload file wins over a placeholder size, whatever their order on the command line.
    if (!payload_path.empty()) {
        if (!ReadFile(payload_path, payload)) return Fail("cannot read payload", payload_path);
        if (payload.empty() || payload.size() > kImageMax - APP_INFO_SIZE) {
            errno = 0;
            return Fail("payload empty or larger than the firmware area", payload_path);
        }
    } else {
        payload = Placeholder(placeholder);
    }
    std::vector<uint8_t> image = HeaderBytes();
    image.insert(image.end(), payload.begin(), payload.end());
    if (!WriteFile(out_path, image)) return Fail("cannot write", out_path);
    printf("%s: %zu bytes (header %u, payload %zu)\n", out_path.c_str(), image.size(), APP_INFO_SIZE,
           payload.size());
    return 0;
}

int Header(int argc, char **argv) {
    if (argc != 2 || strcmp(argv[0], "--flash") != 0) return Usage(stderr);
    std::string path = argv[1];
    std::vector<uint8_t> flash;
    if (!ReadFile(path, flash)) {
        // Only a file that does not exist is replaced by an erased one; any other read error stops
        // here, before the file is written.
        if (errno != ENOENT) return Fail("cannot read flash image", path);
        flash.assign(kFlashSize, 0xFF);
    }
    // Must come before the memcpy, which relies on the full 4 MiB being there.
    if (flash.size() != kFlashSize) {
        errno = 0;
        return Fail("not a 4 MiB flash image", path);
    }
    std::vector<uint8_t> h = HeaderBytes();
    memcpy(flash.data() + kHeaderOffset, h.data(), h.size());
    if (!WriteFile(path, flash)) return Fail("cannot write", path);
    return 0;
}

int Show(int argc, char **argv) {
    if (argc != 1) return Usage(stderr);
    std::vector<uint8_t> image;
    if (!ReadFile(argv[0], image)) return Fail("cannot read", argv[0]);
    // Guarantees that the fixed word offsets read below, up to byte 55, lie inside the image.
    if (image.size() < APP_INFO_SIZE) {
        errno = 0;
        return Fail("shorter than the application header", argv[0]);
    }
    // Each byte is widened to uint32_t before its shift, so a top byte of 0x80 or more does not
    // move into the sign bit of an int.
    auto word = [&](size_t at) {
        return static_cast<uint32_t>(image[at]) | static_cast<uint32_t>(image[at + 1]) << 8 |
               static_cast<uint32_t>(image[at + 2]) << 16 | static_cast<uint32_t>(image[at + 3]) << 24;
    };
    printf("magic 0x%08X%s\n", word(0), word(0) == APP_INFO_MAGIC ? "" : " (not an application header)");
    printf("vector table 0x%08X\n", word(4));
    printf("encrypted region offset %u length %u\n", word(APP_INFO_ENCRYPT_START_OFFSET),
           word(APP_INFO_ENCRYPT_LEN_OFFSET));
    printf("script area 0x%08X file system 0x%08X\n", word(48), word(52));
    printf("payload %zu bytes\n", image.size() - APP_INFO_SIZE);
    // A wrong magic still prints all the words, but the exit code lets a script detect it.
    return word(0) == APP_INFO_MAGIC ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) return Usage(stderr);
    std::string cmd = argv[1];
    if (cmd == "build") return Build(argc - 2, argv + 2);
    if (cmd == "header") return Header(argc - 2, argv + 2);
    if (cmd == "show") return Show(argc - 2, argv + 2);
    if (cmd == "--help" || cmd == "-h") return Usage(stdout);
    return Usage(stderr);
}
