// Writes uni2oem, the Unicode -> code page 936 table of the font-chip glue,
// as a C source from the C library's iconv at build time: every code point
// U+0080-U+FFFF that CP936 encodes, sorted by Unicode, then a zero pair.
//
//   mkuni2oem OUT.c
#include <iconv.h>

#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: mkuni2oem OUT.c\n");
        return 2;
    }
    iconv_t cd = iconv_open("CP936", "UTF-32LE");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        std::fprintf(stderr, "mkuni2oem: iconv has no CP936\n");
        return 1;
    }
    std::vector<std::pair<unsigned, unsigned>> pairs;
    for (uint32_t u = 0x80; u <= 0xFFFF; u++) {
        if (u >= 0xD800 && u <= 0xDFFF) continue;
        char in[4] = {static_cast<char>(u), static_cast<char>(u >> 8), 0, 0};
        unsigned char out[8];
        char *ip = in, *op = reinterpret_cast<char *>(out);
        size_t il = 4, ol = sizeof out;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) continue;
        const size_t n = sizeof out - ol;
        if (n == 1)
            pairs.emplace_back(u, out[0]);
        else if (n == 2)
            pairs.emplace_back(u, static_cast<unsigned>(out[0] << 8 | out[1]));
    }
    iconv_close(cd);
    FILE *f = std::fopen(argv[1], "w");
    if (!f) {
        std::fprintf(stderr, "mkuni2oem: cannot write %s\n", argv[1]);
        return 1;
    }
    std::fprintf(f, "/* Made by mkuni2oem from iconv's CP936. */\n#include <stdint.h>\n\n");
    std::fprintf(f, "const uint32_t uni2oem_count = %zu;\n", pairs.size());
    std::fprintf(f, "const uint16_t uni2oem[][2] = {\n");
    for (auto [u, g] : pairs)
        std::fprintf(f, "{0x%04X,0x%04X},\n", u, g);
    std::fprintf(f, "{0,0}};\n");
    return std::fclose(f) == 0 ? 0 : 1;
}
