// Object masks: a container whose masks apply to its children. Each mask is
// a copy of the caller's line, angle, radius, fade or map parameters, in
// coordinates relative to the container; while it draws, moved copies are
// added to the active masks and removed after its children.
#include <string.h>

#include "lv_widgets.h"

struct _lv_objmask_node_t {
    lv_objmask_mask_t mask; // first: what callers hold
    _lv_objmask_node_t *next;
};

namespace {

lv_signal_cb_t om_ancestor;
lv_design_cb_t om_ancestor_design;

lv_objmask_ext_t *ext_of(const lv_obj_t *o) {
    return o && o->ext_attr ? static_cast<lv_objmask_ext_t *>(o->ext_attr) : nullptr;
}

// The size of a mask's parameters by its type, 0 for none known.
size_t param_size(const void *param) {
    switch (static_cast<const lv_draw_mask_common_dsc_t *>(param)->type) {
    case LV_DRAW_MASK_TYPE_LINE:
        return sizeof(lv_draw_mask_line_param_t);
    case LV_DRAW_MASK_TYPE_ANGLE:
        return sizeof(lv_draw_mask_angle_param_t);
    case LV_DRAW_MASK_TYPE_RADIUS:
        return sizeof(lv_draw_mask_radius_param_t);
    case LV_DRAW_MASK_TYPE_FADE:
        return sizeof(lv_draw_mask_fade_param_t);
    case LV_DRAW_MASK_TYPE_MAP:
        return sizeof(lv_draw_mask_map_param_t);
    default:
        return 0;
    }
}

void *copy_param(const void *param) {
    size_t n = param_size(param);
    if (n == 0) {
        LV_LOG_WARN("objmask: not a mask");
        return nullptr;
    }
    void *p = lv_mem_alloc(n);
    if (p) memcpy(p, param, n);
    return p;
}

_lv_objmask_node_t *find(const lv_objmask_ext_t *e, const lv_objmask_mask_t *m) {
    for (_lv_objmask_node_t *n = e->masks; n; n = n->next)
        if (&n->mask == m) return n;
    return nullptr;
}

void area_move(lv_area_t *a, lv_coord_t dx, lv_coord_t dy) {
    lv_area_move(a, dx, dy);
}

// The mask moved by (dx, dy), made again so its derived values follow.
void *moved(const void *param, lv_coord_t dx, lv_coord_t dy) {
    size_t n = param_size(param);
    void *out = n ? lv_mem_alloc(n) : nullptr;
    if (!out) return nullptr;
    switch (static_cast<const lv_draw_mask_common_dsc_t *>(param)->type) {
    case LV_DRAW_MASK_TYPE_LINE: {
        auto *p = static_cast<const lv_draw_mask_line_param_t *>(param);
        lv_draw_mask_line_points_init(static_cast<lv_draw_mask_line_param_t *>(out),
                                      (lv_coord_t)(p->cfg.p1.x + dx), (lv_coord_t)(p->cfg.p1.y + dy),
                                      (lv_coord_t)(p->cfg.p2.x + dx), (lv_coord_t)(p->cfg.p2.y + dy),
                                      p->cfg.side);
        break;
    }
    case LV_DRAW_MASK_TYPE_ANGLE: {
        auto *p = static_cast<const lv_draw_mask_angle_param_t *>(param);
        lv_draw_mask_angle_init(static_cast<lv_draw_mask_angle_param_t *>(out),
                                (lv_coord_t)(p->cfg.vertex_p.x + dx), (lv_coord_t)(p->cfg.vertex_p.y + dy),
                                p->cfg.start_angle, p->cfg.end_angle);
        break;
    }
    case LV_DRAW_MASK_TYPE_RADIUS: {
        auto *p = static_cast<const lv_draw_mask_radius_param_t *>(param);
        lv_area_t a = p->cfg.rect;
        area_move(&a, dx, dy);
        lv_draw_mask_radius_init(static_cast<lv_draw_mask_radius_param_t *>(out), &a, p->cfg.radius,
                                 p->cfg.outer);
        break;
    }
    case LV_DRAW_MASK_TYPE_FADE: {
        auto *p = static_cast<const lv_draw_mask_fade_param_t *>(param);
        lv_area_t a = p->cfg.coords;
        area_move(&a, dx, dy);
        lv_draw_mask_fade_init(static_cast<lv_draw_mask_fade_param_t *>(out), &a, p->cfg.opa_top,
                               (lv_coord_t)(p->cfg.y_top + dy), p->cfg.opa_bottom,
                               (lv_coord_t)(p->cfg.y_bottom + dy));
        break;
    }
    default: {
        auto *p = static_cast<const lv_draw_mask_map_param_t *>(param);
        lv_area_t a = p->cfg.coords;
        area_move(&a, dx, dy);
        lv_draw_mask_map_init(static_cast<lv_draw_mask_map_param_t *>(out), &a, p->cfg.map);
        break;
    }
    }
    return out;
}

// The active masks' id for this object's moved copies (the object itself
// is its clip-corner mask's id).
void *mask_id(lv_obj_t *om) {
    return &ext_of(om)->drawn;
}

void drop_drawn(lv_obj_t *om) {
    lv_objmask_ext_t *e = ext_of(om);
    if (!e->drawn) return;
    while (lv_draw_mask_remove_custom(mask_id(om))) {
    }
    for (uint16_t i = 0; i < e->drawn_cnt; i++)
        lv_mem_free(e->drawn[i]);
    lv_mem_free(e->drawn);
    e->drawn = nullptr;
    e->drawn_cnt = 0;
}

lv_design_res_t om_design(lv_obj_t *om, const lv_area_t *clip, lv_design_mode_t mode) {
    lv_objmask_ext_t *e = ext_of(om);
    if (mode == LV_DESIGN_COVER_CHK)
        return e->masks ? (lv_design_res_t)LV_DESIGN_RES_MASKED : om_ancestor_design(om, clip, mode);
    if (mode == LV_DESIGN_DRAW_MAIN) {
        om_ancestor_design(om, clip, mode);
        drop_drawn(om);
        uint16_t n = 0;
        for (_lv_objmask_node_t *m = e->masks; m; m = m->next)
            n++;
        if (n == 0) return LV_DESIGN_RES_OK;
        e->drawn = static_cast<void **>(lv_mem_alloc(sizeof(void *) * n));
        if (!e->drawn) return LV_DESIGN_RES_OK;
        for (_lv_objmask_node_t *m = e->masks; m; m = m->next) {
            void *p = moved(m->mask.param, om->coords.x1, om->coords.y1);
            if (!p) continue;
            e->drawn[e->drawn_cnt++] = p;
            lv_draw_mask_add(p, mask_id(om));
        }
        return LV_DESIGN_RES_OK;
    }
    drop_drawn(om);
    return om_ancestor_design(om, clip, mode);
}

lv_res_t om_signal(lv_obj_t *om, lv_signal_t sign, void *param) {
    if (sign == LV_SIGNAL_GET_STYLE) return LV_ANCESTOR_SIGNAL(om_ancestor, om, sign, param);
    lv_res_t r = LV_ANCESTOR_SIGNAL(om_ancestor, om, sign, param);
    if (r != LV_RES_OK) return r;
    if (sign == LV_SIGNAL_GET_TYPE)
        return lv_obj_handle_get_type_signal(static_cast<lv_obj_type_t *>(param), "lv_objmask");
    if (sign == LV_SIGNAL_CLEANUP) {
        drop_drawn(om);
        lv_objmask_remove_mask(om, nullptr);
    }
    return LV_RES_OK;
}

} // namespace

extern "C" lv_obj_t *lv_objmask_create(lv_obj_t *par, const lv_obj_t *copy) {
    lv_obj_t *om = _lv_cont_create_as(par, copy, sizeof(lv_objmask_ext_t));
    if (!om) return nullptr;
    if (!om_ancestor) {
        om_ancestor = lv_obj_get_signal_cb(om);
        om_ancestor_design = lv_obj_get_design_cb(om);
    }
    lv_objmask_ext_t *e = ext_of(om);
    e->masks = nullptr;
    e->drawn = nullptr;
    e->drawn_cnt = 0;
    lv_obj_set_signal_cb(om, om_signal);
    lv_obj_set_design_cb(om, om_design);
    const lv_objmask_ext_t *ce = ext_of(copy);
    if (ce) {
        for (_lv_objmask_node_t *m = ce->masks; m; m = m->next)
            lv_objmask_add_mask(om, m->mask.param);
    } else {
        lv_theme_apply(om, LV_THEME_OBJMASK);
    }
    return om;
}

// The parameters are copied; the mask returned stands for them until removed.
extern "C" lv_objmask_mask_t *lv_objmask_add_mask(lv_obj_t *objmask, void *param) {
    lv_objmask_ext_t *e = ext_of(objmask);
    LV_NULL_RETURN(e, nullptr);
    LV_NULL_RETURN(param, nullptr);
    void *p = copy_param(param);
    if (!p) return nullptr;
    auto *node = static_cast<_lv_objmask_node_t *>(lv_mem_alloc(sizeof(_lv_objmask_node_t)));
    if (!node) {
        lv_mem_free(p);
        return nullptr;
    }
    node->mask.param = p;
    node->next = nullptr;
    _lv_objmask_node_t **tail = &e->masks;
    while (*tail)
        tail = &(*tail)->next;
    *tail = node;
    lv_obj_invalidate(objmask);
    return &node->mask;
}

extern "C" void lv_objmask_update_mask(lv_obj_t *objmask, lv_objmask_mask_t *mask, void *param) {
    lv_objmask_ext_t *e = ext_of(objmask);
    LV_NULL_RETURN(e);
    LV_NULL_RETURN(param);
    _lv_objmask_node_t *node = mask ? find(e, mask) : nullptr;
    if (!node) {
        LV_LOG_WARN("objmask: not one of its masks");
        return;
    }
    void *p = copy_param(param);
    if (!p) return;
    lv_mem_free(node->mask.param);
    node->mask.param = p;
    lv_obj_invalidate(objmask);
}

// A null mask removes them all.
extern "C" void lv_objmask_remove_mask(lv_obj_t *objmask, lv_objmask_mask_t *mask) {
    lv_objmask_ext_t *e = ext_of(objmask);
    LV_NULL_RETURN(e);
    for (_lv_objmask_node_t **pp = &e->masks; *pp;) {
        _lv_objmask_node_t *n = *pp;
        if (mask && &n->mask != mask) {
            pp = &n->next;
            continue;
        }
        *pp = n->next;
        lv_mem_free(n->mask.param);
        lv_mem_free(n);
        if (mask) break;
    }
    lv_obj_invalidate(objmask);
}
