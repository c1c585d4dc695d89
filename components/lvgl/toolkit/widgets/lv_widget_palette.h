// The colours the widgets' own theme styles are made from, and a stamp that
// says when a widget's styles must be made again (another theme, primary
// colour or flags than they were made for).
#pragma once

#include <initializer_list>

#include "lv_widgets.h"

struct _lv_palette_t {
    bool mono, dark;
    lv_color_t fg, bg, border, primary, sec;
};

// kind 1 material, 2 mono.
inline _lv_palette_t _lv_palette(int kind) {
    const lv_theme_t *th = lv_theme_get_act();
    _lv_palette_t p;
    p.mono = kind == 2;
    p.dark = !p.mono && th && (th->flags & LV_THEME_MATERIAL_FLAG_DARK);
    p.fg = p.mono ? LV_COLOR_BLACK : p.dark ? lv_color_hex(0xE7E9EC) : lv_color_hex(0x3B3E42);
    p.bg = p.mono ? LV_COLOR_WHITE : p.dark ? lv_color_hex(0x586273) : LV_COLOR_WHITE;
    p.border = p.mono ? LV_COLOR_BLACK : p.dark ? lv_color_hex(0x808A97) : lv_color_hex(0xD6DDE3);
    p.primary = p.mono || !th ? LV_COLOR_BLACK : th->color_primary;
    p.sec = p.mono ? LV_COLOR_WHITE : p.dark ? lv_color_hex(0x45494D) : lv_color_hex(0xD4D7D9);
    return p;
}

struct _lv_style_stamp_t {
    bool inited;
    const lv_theme_t *th;
    int kind;
    uint16_t primary;
    uint32_t flags;

    // Resets the styles when they were made for another theme; true when
    // they are to be filled (again).
    bool renew(int k, std::initializer_list<lv_style_t *> styles) {
        const lv_theme_t *t = lv_theme_get_act();
        if (!t) return false;
        if (inited && th == t && kind == k && primary == t->color_primary.full && flags == t->flags)
            return false;
        for (lv_style_t *s : styles) {
            if (inited)
                lv_style_reset(s);
            else
                lv_style_init(s);
        }
        inited = true;
        th = t;
        kind = k;
        primary = t->color_primary.full;
        flags = t->flags;
        return true;
    }
};
