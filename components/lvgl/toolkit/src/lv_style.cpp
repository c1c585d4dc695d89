// Styles: a style is a list of state-tagged properties; an object part has a
// style list (its local style, a transition style, then the added styles,
// newest first). A property is looked up in the list by the best matching
// state, then, for inherited properties, in the main part and the parents.
#include <string.h>

#include "lv_internal.h"

namespace {

// One property of a style map; the map ends with kEnd.
struct Entry {
    // The whole field serves as the end marker too: a value of 0xFFFF closes the map, so no stored
    // property may have all 16 bits set.
    uint16_t prop; // id, inherit flag and state bits
    uint16_t pad0;
    uint32_t pad1;
    // Which member holds the value is not recorded. A property must be read with the getter of the
    // same kind as the setter that wrote it.
    union {
        int16_t i;
        uint16_t c;
        uint8_t o;
        const void *p;
    } v;
};
constexpr uint16_t kEnd = 0xFFFF;

// Walks to the end marker and leaves it out of the result, so a map with n properties occupies n +
// 1 entries. A null map is an empty style and gives 0.
size_t count(const lv_style_t *s) {
    if (!s->map) return 0;
    size_t n = 0;
    Entry e;
    for (;; n++) {
        memcpy(&e, s->map + n * sizeof(Entry), sizeof e);
        if (e.prop == kEnd) return n;
    }
}

// Copies the entry out because the map is a plain byte buffer. The index is not checked, so it
// must come from a loop bounded by count().
Entry at(const lv_style_t *s, size_t i) {
    Entry e;
    memcpy(&e, s->map + i * sizeof(Entry), sizeof e);
    return e;
}

// Clears only the inherit flag. Id and state stay, and together they form the key by which set()
// and lv_style_remove_prop() tell entries apart.
uint16_t strip_inherit(uint16_t p) {
    return p & (uint16_t)~LV_STYLE_INHERIT_MASK;
}

// Overwrites the entry with the same id and state, or appends a new one, so a style holds one
// value per id and state.
void set(lv_style_t *style, lv_style_property_t prop, const Entry &val) {
    size_t n = count(style);
    for (size_t i = 0; i < n; i++) {
        Entry e = at(style, i);
        if (strip_inherit(e.prop) == strip_inherit(prop)) {
            memcpy(style->map + i * sizeof(Entry), &val, sizeof val);
            return;
        }
    }
    // Room for the old entries, the new one and the end marker: with n = 2, four entries, the new
    // one at index 2 and the marker at index 3.
    auto *m = static_cast<uint8_t *>(lv_mem_realloc(style->map, (n + 2) * sizeof(Entry)));
    // The style's map pointer is replaced only after this check. On failure the value is dropped
    // without any report to the caller.
    if (!m) return;
    style->map = m;
    memcpy(m + n * sizeof(Entry), &val, sizeof val);
    Entry end{};
    end.prop = kEnd;
    memcpy(m + (n + 1) * sizeof(Entry), &end, sizeof end);
}

// Index of the entry with the heaviest state inside the asked one; -1: none.
int16_t find(const lv_style_t *style, lv_style_property_t prop, Entry *out) {
    // An uninitialised or emptied map has no entries to walk, so the answer is the same -1 as for
    // a property that is not set.
    if (!style || !style->map) return -1;
    uint8_t id = prop & LV_STYLE_ID_MASK;
    uint8_t want = (prop & LV_STYLE_STATE_MASK) >> LV_STYLE_STATE_POS;
    int16_t best = -1;
    size_t n = count(style);
    for (size_t i = 0; i < n; i++) {
        Entry e = at(style, i);
        if ((e.prop & LV_STYLE_ID_MASK) != id) continue;
        uint8_t st = (e.prop & LV_STYLE_STATE_MASK) >> LV_STYLE_STATE_POS;
        // An entry qualifies only if all its state bits are in the asked state. Asked for binary
        // 011, entries for 001 and 010 qualify, while 100 is skipped.
        if ((st & ~want) != 0) continue;
        // A qualifying state can't be numerically larger than the asked one, so an exact match
        // ends the search.
        if (st == want) {
            *out = e;
            return st;
        }
        // Among partial matches the numerically larger state wins: with 001 and 010 both
        // qualifying, the result is 2. An entry for no state gives 0, which still counts as found,
        // so callers test for >= 0.
        if ((int16_t)st > best) {
            best = st;
            *out = e;
        }
    }
    return best;
}

Entry make(lv_style_property_t prop) {
    Entry e{};
    e.prop = prop;
    return e;
}

// First index of the added (not local, not transition) styles.
uint32_t first_plain(const lv_style_list_t *l) {
    // The transition style, if present, sits at index 0 and the local one right behind it. With
    // both, the added styles start at 2, with one of them at 1, otherwise at 0.
    return (l->has_trans ? 1u : 0u) + (l->has_local ? 1u : 0u);
}

} // namespace

// Drops the pointer without freeing it, so this is for fresh storage; a style that already holds
// properties is emptied with lv_style_reset(). It has to run before the other calls, since they
// read the map pointer.
extern "C" void lv_style_init(lv_style_t *style) {
    LV_NULL_RETURN(style);
    style->map = nullptr;
}

extern "C" void lv_style_reset(lv_style_t *style) {
    LV_NULL_RETURN(style);
    lv_mem_free(style->map);
    // The null pointer makes the style a valid empty one, ready to be filled again.
    style->map = nullptr;
}

// Makes a deep copy of the map. The old content of dest is freed first, so dest must already be
// initialised.
extern "C" void lv_style_copy(lv_style_t *dest, const lv_style_t *src) {
    LV_NULL_RETURN(dest);
    LV_NULL_RETURN(src);
    // Without this check the reset below would free the very map that is to be copied.
    if (dest == src) return;
    lv_style_reset(dest);
    if (!src->map) return;
    // The extra entry carries the end marker along, so the copy needs no separate termination.
    size_t bytes = (count(src) + 1) * sizeof(Entry);
    dest->map = static_cast<uint8_t *>(lv_mem_alloc(bytes));
    if (dest->map) memcpy(dest->map, src->map, bytes);
}

// Removes the entry for exactly this id and state; values of the same property for other states
// stay. The result tells whether there was one.
extern "C" bool lv_style_remove_prop(lv_style_t *style, lv_style_property_t prop) {
    LV_NULL_RETURN(style, false);
    size_t n = count(style);
    for (size_t i = 0; i < n; i++) {
        if (strip_inherit(at(style, i).prop) != strip_inherit(prop)) continue;
        // The count includes the end marker: with n = 3 and i = 1, the two entries at indexes 2
        // and 3 move down, the last being the marker. The buffer keeps its size.
        memmove(style->map + i * sizeof(Entry), style->map + (i + 1) * sizeof(Entry),
                (n - i) * sizeof(Entry));
        // n is the count before the removal, so 1 means that only the marker is left and the map
        // can be freed.
        if (n == 1) lv_style_reset(style);
        return true;
    }
    return false;
}

extern "C" void _lv_style_set_int(lv_style_t *style, lv_style_property_t prop, lv_style_int_t value) {
    LV_NULL_RETURN(style);
    Entry e = make(prop);
    // One union member is filled, and set() then stores the whole entry. The other typed setters
    // work the same way.
    e.v.i = value;
    set(style, prop, e);
}
extern "C" void _lv_style_set_color(lv_style_t *style, lv_style_property_t prop, lv_color_t color) {
    LV_NULL_RETURN(style);
    Entry e = make(prop);
    e.v.c = color.full;
    set(style, prop, e);
}
extern "C" void _lv_style_set_opa(lv_style_t *style, lv_style_property_t prop, lv_opa_t opa) {
    LV_NULL_RETURN(style);
    Entry e = make(prop);
    e.v.o = opa;
    set(style, prop, e);
}
extern "C" void _lv_style_set_ptr(lv_style_t *style, lv_style_property_t prop, const void *p) {
    LV_NULL_RETURN(style);
    Entry e = make(prop);
    // Only the address is stored, so what it points to has to stay valid for as long as the style
    // is in use.
    e.v.p = p;
    set(style, prop, e);
}

// Returns the weight of the matched state, not the value, so that list_get() can compare styles.
// With -1, *res is left untouched; the same holds for the other typed getters.
extern "C" int16_t _lv_style_get_int(const lv_style_t *style, lv_style_property_t prop, void *res) {
    Entry e;
    int16_t w = find(style, prop, &e);
    if (w >= 0) *static_cast<lv_style_int_t *>(res) = e.v.i;
    return w;
}
extern "C" int16_t _lv_style_get_color(const lv_style_t *style, lv_style_property_t prop, void *res) {
    Entry e;
    int16_t w = find(style, prop, &e);
    if (w >= 0) static_cast<lv_color_t *>(res)->full = e.v.c;
    return w;
}
extern "C" int16_t _lv_style_get_opa(const lv_style_t *style, lv_style_property_t prop, void *res) {
    Entry e;
    int16_t w = find(style, prop, &e);
    if (w >= 0) *static_cast<lv_opa_t *>(res) = e.v.o;
    return w;
}
extern "C" int16_t _lv_style_get_ptr(const lv_style_t *style, lv_style_property_t prop, const void **res) {
    Entry e;
    int16_t w = find(style, prop, &e);
    if (w >= 0) *res = e.v.p;
    return w;
}

// ---- style lists ----------------------------------------------------------------

extern "C" void lv_style_list_init(lv_style_list_t *list) {
    LV_NULL_RETURN(list);
    // Clears the flags along with the count and pointer, and frees nothing; a list in use goes
    // through _lv_style_list_reset().
    memset(list, 0, sizeof *list);
}

extern "C" lv_style_t *lv_style_list_get_style(lv_style_list_t *list, uint8_t id) {
    LV_NULL_RETURN(list, nullptr);
    // The id counts the transition and local styles too, so id 0 is the newest added style only
    // when neither of them exists.
    if (id >= list->style_cnt) return nullptr;
    return list->style_list[id];
}

extern "C" lv_style_t *lv_style_list_get_local_style(lv_style_list_t *list) {
    LV_NULL_RETURN(list, nullptr);
    if (!list->has_local) return nullptr;
    // The transition style, when there is one, takes index 0 and pushes the local style to 1.
    return list->style_list[list->has_trans ? 1 : 0];
}

extern "C" lv_style_t *_lv_style_list_get_transition_style(lv_style_list_t *list) {
    if (!list || !list->has_trans) return nullptr;
    return list->style_list[0];
}

namespace {
// Opens a gap at pos, which must not exceed style_cnt. The has_local and has_trans flags are left
// to the caller, to be set only once this has succeeded.
bool insert_at(lv_style_list_t *list, uint32_t pos, lv_style_t *s) {
    if (list->style_cnt >= 63) return false;
    auto **n = static_cast<lv_style_t **>(
        lv_mem_realloc(list->style_list, (list->style_cnt + 1) * sizeof(lv_style_t *)));
    if (!n) return false;
    // With three styles and pos = 1, the two pointers at 1 and 2 move to 2 and 3. It works on the
    // new array because realloc may have moved it.
    memmove(n + pos + 1, n + pos, (list->style_cnt - pos) * sizeof(lv_style_t *));
    n[pos] = s;
    list->style_list = n;
    list->style_cnt++;
    return true;
}
// Takes the pointer out without freeing the style or touching the flags, so it suits added styles,
// which the list does not own.
void remove_at(lv_style_list_t *list, uint32_t pos) {
    memmove(list->style_list + pos, list->style_list + pos + 1,
            (list->style_cnt - pos - 1) * sizeof(lv_style_t *));
    list->style_cnt--;
    if (list->style_cnt == 0) {
        lv_mem_free(list->style_list);
        list->style_list = nullptr;
    }
}
lv_style_t *new_style() {
    auto *s = static_cast<lv_style_t *>(lv_mem_alloc(sizeof(lv_style_t)));
    // Fresh memory has no defined content, and the map pointer is read by the first set() or
    // reset.
    if (s) s->map = nullptr;
    return s;
}
void free_style(lv_style_t *s) {
    // The map is reachable only through the style, so it has to be freed first.
    lv_style_reset(s);
    lv_mem_free(s);
}
} // namespace

// Stores the caller's pointer, not a copy, so later changes to the style show in the list, and the
// style must outlive its membership.
extern "C" void _lv_style_list_add_style(lv_style_list_t *list, lv_style_t *style) {
    LV_NULL_RETURN(list);
    LV_NULL_RETURN(style);
    // Removing first prevents duplicates and moves a known style to the front: with a local style
    // L, the list L, A, B becomes L, B, A when B is added again.
    _lv_style_list_remove_style(list, style);
    insert_at(list, first_plain(list), style);
}

extern "C" void _lv_style_list_remove_style(lv_style_list_t *list, lv_style_t *style) {
    LV_NULL_RETURN(list);
    // Starting behind the transition and local styles keeps these two, which the list owns, from
    // being removed here.
    for (uint32_t i = first_plain(list); i < list->style_cnt; i++)
        if (list->style_list[i] == style) {
            remove_at(list, i);
            return;
        }
}

lv_style_t *_lv_style_list_get_local_alloc(lv_style_list_t *list) {
    if (list->has_local) return lv_style_list_get_local_style(list);
    lv_style_t *s = new_style();
    if (!s) return nullptr;
    // The slot must agree with lv_style_list_get_local_style(): behind the transition style if
    // there is one.
    if (!insert_at(list, list->has_trans ? 1 : 0, s)) {
        free_style(s);
        return nullptr;
    }
    list->has_local = 1;
    return s;
}

extern "C" lv_style_t *_lv_style_list_add_trans_style(lv_style_list_t *list) {
    if (list->has_trans) return list->style_list[0];
    lv_style_t *s = new_style();
    if (!s) return nullptr;
    // Index 0 puts the transition style ahead of the others. An existing local style shifts to 1,
    // where it is found once has_trans is set.
    if (!insert_at(list, 0, s)) {
        free_style(s);
        return nullptr;
    }
    list->has_trans = 1;
    return s;
}

extern "C" void _lv_style_list_reset(lv_style_list_t *list) {
    LV_NULL_RETURN(list);
    // The local and transition styles were allocated by the list and are freed with it; added
    // styles belong to the caller. This needs the flags and the array intact, so both are cleared
    // last.
    if (list->has_local) free_style(lv_style_list_get_local_style(list));
    if (list->has_trans) free_style(list->style_list[0]);
    lv_mem_free(list->style_list);
    memset(list, 0, sizeof *list);
}

extern "C" void lv_style_list_copy(lv_style_list_t *dst, const lv_style_list_t *src) {
    LV_NULL_RETURN(dst);
    LV_NULL_RETURN(src);
    _lv_style_list_reset(dst);
    // The transition style belongs to the source's running transitions.
    for (uint32_t i = src->has_trans ? 1 : 0; i < src->style_cnt; i++) {
        // The local style is the first one behind a possible transition style. It is duplicated,
        // so the two lists can change theirs independently, while added styles are shared by
        // pointer.
        bool local = src->has_local && i == (src->has_trans ? 1u : 0u);
        if (local) {
            lv_style_t *s = _lv_style_list_get_local_alloc(dst);
            if (s) lv_style_copy(s, src->style_list[i]);
        } else {
            // Appending keeps the source's order, and with it the precedence of newer styles over
            // older ones.
            insert_at(dst, dst->style_cnt, src->style_list[i]);
        }
    }
}

namespace {
template <typename T, typename Get>
int16_t list_get(const lv_style_list_t *list, lv_style_property_t prop, T *res, Get get) {
    int16_t best = -1;
    uint8_t want = (prop & LV_STYLE_STATE_MASK) >> LV_STYLE_STATE_POS;
    for (uint32_t i = 0; i < list->style_cnt; i++) {
        if (list->has_trans && i == 0 && list->skip_trans) continue;
        // A separate value for each style, so that a weaker match can't overwrite the better one
        // already in *res.
        T tmp{};
        int16_t w = get(list->style_list[i], prop, &tmp);
        // An exact state match can't be beaten, and earlier styles take precedence, so later ones
        // need not be read.
        if (w == want) {
            *res = tmp;
            return w;
        }
        // A transition style's value stands for the current state.
        if (list->has_trans && i == 0 && w >= 0 && !list->ignore_trans) {
            *res = tmp;
            return want;
        }
        // Strictly greater, so on a tie the earlier style keeps its value. If three styles give 0,
        // 2 and 2, the second one wins.
        if (w > best) {
            best = w;
            *res = tmp;
        }
    }
    return best;
}
} // namespace

// The lambda gives the void pointer getter a typed signature, so list_get() can keep a typed
// temporary.
static int16_t list_get_int(const lv_style_list_t *l, lv_style_property_t p, lv_style_int_t *r) {
    return list_get(l, p, r, [](const lv_style_t *s, lv_style_property_t q, lv_style_int_t *o) {
        return _lv_style_get_int(s, q, o);
    });
}
static int16_t list_get_color(const lv_style_list_t *l, lv_style_property_t p, lv_color_t *r) {
    return list_get(l, p, r, [](const lv_style_t *s, lv_style_property_t q, lv_color_t *o) {
        return _lv_style_get_color(s, q, o);
    });
}
static int16_t list_get_opa(const lv_style_list_t *l, lv_style_property_t p, lv_opa_t *r) {
    return list_get(l, p, r, [](const lv_style_t *s, lv_style_property_t q, lv_opa_t *o) {
        return _lv_style_get_opa(s, q, o);
    });
}
static int16_t list_get_ptr(const lv_style_list_t *l, lv_style_property_t p, const void **r) {
    return list_get(l, p, r, [](const lv_style_t *s, lv_style_property_t q, const void **o) {
        return _lv_style_get_ptr(s, q, o);
    });
}

// ---- an object's properties: its list, then the main part and the parents for
// inherited ones, then the defaults ----

namespace {
template <typename T, typename Get>
bool obj_lookup(const lv_obj_t *obj, uint8_t part, lv_style_property_t prop, T *res, Get get) {
    // The flag in the asked property decides on inheritance, not the one stored in a style's
    // entry.
    bool inherit = (prop & LV_STYLE_INHERIT_MASK) != 0;
    // The caller's state bits are dropped; each object and part visited is looked up with its own
    // current state instead.
    prop &= (lv_style_property_t)~LV_STYLE_STATE_MASK;
    while (obj) {
        lv_style_list_t *list = lv_obj_get_style_list(obj, part);
        if (list) {
            lv_state_t st = lv_obj_get_state(obj, part);
            // Any match ends the search, even one for no state: a plain value on the object hides
            // an exact state match on its parent.
            if (get(list, (lv_style_property_t)(prop | (st << LV_STYLE_STATE_POS)), res) >= 0) return true;
        }
        if (!inherit) return false;
        // An inherited property goes from another part to the main part of the same object first,
        // and only then to the parent. From there on, only main parts are looked at.
        if (part != LV_OBJ_PART_MAIN) {
            part = LV_OBJ_PART_MAIN;
            continue;
        }
        obj = obj->parent;
    }
    return false;
}
} // namespace

extern "C" lv_style_int_t _lv_obj_get_style_int(const lv_obj_t *obj, uint8_t part, lv_style_property_t prop) {
    LV_NULL_RETURN(obj, 0);
    lv_style_int_t v = 0;
    if (obj_lookup(obj, part, prop, &v, list_get_int)) return v;
    // The inherit flag stays in the value compared, as only the state bits are masked out. These
    // defaults apply when the lookup found nothing, so a stored 0 is returned as 0.
    switch (prop & ~LV_STYLE_STATE_MASK) {
    case LV_STYLE_BORDER_SIDE:
        return LV_BORDER_SIDE_FULL;
    case LV_STYLE_SIZE:
        return LV_DPI / 20;
    case LV_STYLE_SCALE_WIDTH:
        return LV_DPI / 8;
    case LV_STYLE_BG_GRAD_STOP:
        return 255;
    case LV_STYLE_TRANSFORM_ZOOM:
        return LV_IMG_ZOOM_NONE;
    default:
        return 0;
    }
}

extern "C" lv_color_t _lv_obj_get_style_color(const lv_obj_t *obj, uint8_t part, lv_style_property_t prop) {
    LV_NULL_RETURN(obj, LV_COLOR_BLACK);
    lv_color_t v;
    v.full = 0;
    if (obj_lookup(obj, part, prop, &v, list_get_color)) return v;
    switch (prop & ~LV_STYLE_STATE_MASK) {
    case LV_STYLE_BG_COLOR:
    case LV_STYLE_BG_GRAD_COLOR:
        return LV_COLOR_WHITE;
    default:
        return LV_COLOR_BLACK;
    }
}

extern "C" lv_opa_t _lv_obj_get_style_opa(const lv_obj_t *obj, uint8_t part, lv_style_property_t prop) {
    LV_NULL_RETURN(obj, LV_OPA_COVER);
    lv_opa_t v = 0;
    if (obj_lookup(obj, part, prop, &v, list_get_opa)) return v;
    switch (prop & ~LV_STYLE_STATE_MASK) {
    // With no opacity set, the background is fully transparent, so the white default background
    // colour does not show by itself. Both recolour opacities start the same way, and the other
    // opacities start fully opaque.
    case LV_STYLE_BG_OPA:
    case LV_STYLE_IMAGE_RECOLOR_OPA:
    case LV_STYLE_PATTERN_RECOLOR_OPA:
        return LV_OPA_TRANSP;
    default:
        return LV_OPA_COVER;
    }
}

extern "C" const void *_lv_obj_get_style_ptr(const lv_obj_t *obj, uint8_t part, lv_style_property_t prop) {
    LV_NULL_RETURN(obj, nullptr);
    const void *v = nullptr;
    if (obj_lookup(obj, part, prop, &v, list_get_ptr)) return v;
    switch (prop & ~LV_STYLE_STATE_MASK) {
    case LV_STYLE_TEXT_FONT:
    case LV_STYLE_VALUE_FONT:
        // Text without a font in any style falls back to the theme's normal font. The other
        // pointer properties give null, which callers have to expect.
        return lv_theme_get_font_normal();
    default:
        return nullptr;
    }
}

namespace {
// Creates the local style on first use. The result is null if the part has no style list or the
// allocation fails.
lv_style_t *local_of(lv_obj_t *obj, uint8_t part) {
    lv_style_list_t *list = lv_obj_get_style_list(obj, part);
    return list ? _lv_style_list_get_local_alloc(list) : nullptr;
}
lv_style_property_t bare(lv_style_property_t p) {
    return (lv_style_property_t)(p & ~LV_STYLE_STATE_MASK);
}
} // namespace

extern "C" void _lv_obj_set_style_local_int(lv_obj_t *obj, uint8_t part, lv_style_property_t prop,
                                            lv_style_int_t v) {
    LV_NULL_RETURN(obj);
    // prop keeps its state bits here, so the value is stored for that state only.
    if (lv_style_t *s = local_of(obj, part)) _lv_style_set_int(s, prop, v);
    // The refresh is told the property without its state, and it runs even if no value could be
    // stored. The setters below follow the same order, store first and then refresh.
    lv_obj_refresh_style(obj, part, bare(prop));
}
extern "C" void _lv_obj_set_style_local_color(lv_obj_t *obj, uint8_t part, lv_style_property_t prop,
                                              lv_color_t v) {
    LV_NULL_RETURN(obj);
    if (lv_style_t *s = local_of(obj, part)) _lv_style_set_color(s, prop, v);
    lv_obj_refresh_style(obj, part, bare(prop));
}
extern "C" void _lv_obj_set_style_local_opa(lv_obj_t *obj, uint8_t part, lv_style_property_t prop,
                                            lv_opa_t v) {
    LV_NULL_RETURN(obj);
    if (lv_style_t *s = local_of(obj, part)) _lv_style_set_opa(s, prop, v);
    lv_obj_refresh_style(obj, part, bare(prop));
}
extern "C" void _lv_obj_set_style_local_ptr(lv_obj_t *obj, uint8_t part, lv_style_property_t prop,
                                            const void *v) {
    LV_NULL_RETURN(obj);
    if (lv_style_t *s = local_of(obj, part)) _lv_style_set_ptr(s, prop, v);
    lv_obj_refresh_style(obj, part, bare(prop));
}

// The paddings and margins set in pairs or all four at once.
#define LV_SIDES(name, PROP, a, b)                                                                           \
    extern "C" void lv_obj_set_style_local_##name(lv_obj_t *obj, uint8_t part, lv_state_t state,             \
                                                  lv_style_int_t value) {                                    \
        lv_obj_set_style_local_##a(obj, part, state, value);                                                 \
        lv_obj_set_style_local_##b(obj, part, state, value);                                                 \
    }
// Each line defines one function that passes the same value and state to the setters of two
// opposite sides.
LV_SIDES(pad_hor, PAD, pad_left, pad_right)
LV_SIDES(pad_ver, PAD, pad_top, pad_bottom)
LV_SIDES(margin_hor, MARGIN, margin_left, margin_right)
LV_SIDES(margin_ver, MARGIN, margin_top, margin_bottom)
#undef LV_SIDES
extern "C" void lv_obj_set_style_local_pad_all(lv_obj_t *obj, uint8_t part, lv_state_t state,
                                               lv_style_int_t value) {
    // The two pair setters together cover all four sides.
    lv_obj_set_style_local_pad_hor(obj, part, state, value);
    lv_obj_set_style_local_pad_ver(obj, part, state, value);
}
extern "C" void lv_obj_set_style_local_margin_all(lv_obj_t *obj, uint8_t part, lv_state_t state,
                                                  lv_style_int_t value) {
    lv_obj_set_style_local_margin_hor(obj, part, state, value);
    lv_obj_set_style_local_margin_ver(obj, part, state, value);
}
