// Strings of font-chip glyphs on a display, as the lcd, u8g2 and eink
// libraries draw them: GB2312 codes or UTF-8 text, 1-bit or grey.
#include <algorithm>

#include "u8g2_font.h"
#include "vexo_gtfont.h"

#define VEXO_LOG_TAG "gtfont"
#include "vexo_log.h"

namespace {

// All callers run on the script task, one glyph at a time.
uint8_t glyph[VEXO_GTFONT_GRAY_BUFF];

} // namespace

extern "C" int vexo_gtfont_draw_text(const vexo_gtfont_pen_t *pen, const char *text, size_t len, int utf8,
                                     int size, int gray, int grade, int x, int y) {
    if (size <= 0) return x;
    if (size > VEXO_GTFONT_MAX_SIZE) size = VEXO_GTFONT_MAX_SIZE; // the glyph buffers' limit
    if (grade < 2 || grade > 4) grade = 1;
    const auto px = static_cast<unsigned>(size);
    const unsigned fetch = gray ? px * static_cast<unsigned>(grade) : px;
    u8g2_utf8_t dec{};
    for (size_t i = 0; i < len;) {
        uint16_t code;
        if (utf8) {
            code = u8g2_utf8_next(&dec, static_cast<uint8_t>(text[i++]));
            if (code == U8G2_UTF8_NONE) continue;
            if (code == U8G2_UTF8_END) break;
            code = unicodetogb2312(code);
        } else {
            if (i + 1 >= len) break;
            code =
                static_cast<uint16_t>(static_cast<uint8_t>(text[i]) << 8 | static_cast<uint8_t>(text[i + 1]));
            i += 2;
        }
        const unsigned type = code < 0x80 ? GT_TYPE_ASCII : GT_TYPE_GB2312;
        if (pen->before_read) pen->before_read(pen->userdata);
        const unsigned got = get_font(glyph, type, code, fetch, fetch, fetch);
        if ((gray || pen->check_size) && got != fetch) {
            VLOGW("get gtfont error size:%d font_size:%d", static_cast<int>(fetch), static_cast<int>(got));
            break;
        }
        if (gray) {
            Gray_Process(glyph, px, px, static_cast<unsigned>(grade));
            gtfont_draw_gray_hz(glyph, x, y, px, px, static_cast<unsigned>(grade), 1, pen->point,
                                pen->userdata, pen->mode);
            x += size;
        } else {
            const unsigned inked =
                gtfont_draw_w(glyph, x, y, got, px, px, pen->point, pen->userdata, pen->mode);
            if (utf8 && pen->ascii_advance && code < 0x80) {
                // A blank glyph (a space) has no inked width: it takes the
                // half-width cell the chip's ASCII glyphs are drawn in.
                const size_t bytes = (fetch + 7) / 8 * fetch;
                const bool blank = std::all_of(glyph, glyph + bytes, [](uint8_t b) { return b == 0; });
                x += blank ? size / 2 : static_cast<int>(inked);
            } else {
                x += size;
            }
        }
    }
    return x;
}
