#!/usr/bin/env python3
"""The lvgl script library's generated half, from the toolkit's API facts.

  lvgl_bind_gen.py FACTS UNDEFINED OUTDIR
      writes one wrapper file per toolkit header (OUTDIR/lv_widgets,
      lv_core, lv_draw, lv_misc), vexo_lv_have.h (which hand-written keys
      the toolkit can serve yet) and vexo_lv_reg.cpp (the reg_lvgl table in
      the library's key order and the full key list the tests compare it
      with), and prints how many wrappers could not be made yet.

A wrapper reads argument i with the conversion of parameter i's C type,
calls the toolkit and pushes the result by the return type. Functions the
toolkit does not define yet (UNDEFINED) are left out of the table.
"""
import csv
import os
import re
import sys

WIDGET_HEADERS = "lv_widgets"

# Hand-written keys: the toolkit functions each needs. A key is registered
# when the binding has it (its C function vexo_lv_<key>) and all of these
# are defined.
HANDWRITTEN = {
    "init": [], "scr_act": [], "layer_top": [], "layer_sys": [], "scr_load": [], "scr_load_anim": [],
    "theme_set_act": [], "sleep": [],
    "indev_drv_register": [], "indev_point_emulator_update": [], "indev_kb_update": [],
    "obj_set_event_cb": [], "obj_set_signal_cb": [], "anim_set_exec_cb": [], "anim_set_ready_cb": [],
    "event_send": [], "keyboard_def_event_cb": ["lv_keyboard_def_event_cb"],
    "anim_t": [], "area_t": [], "calendar_date_t": [], "draw_rect_dsc_t": [], "draw_label_dsc_t": [],
    "draw_img_dsc_t": [], "img_dsc_t": [], "draw_line_dsc_t": [],
    "style_t": [], "style_create": [], "style_delete": [], "style_list_create": [], "style_list_t": [],
    "style_list_delete": [], "style_set_transition_path": [],
    "anim_create": [], "anim_free": [], "anim_path_t": [], "anim_path_t_free": [], "anim_path_set_cb": [],
    "anim_set_path_str": [],
    "draw_mask_radius_param_t": [], "draw_mask_line_param_t": [], "draw_mask_fade_param_t": [],
    "draw_mask_radius_param_t_free": [], "draw_mask_line_param_t_free": [], "draw_mask_fade_param_t_free": [],
    "font_get": [], "font_load": [], "font_free": [],
    "btnmatrix_set_map": ["lv_btnmatrix_set_map"], "msgbox_add_btns": ["lv_msgbox_add_btns"],
    "line_set_points": ["lv_line_set_points"],
    "tileview_set_valid_positions": ["lv_tileview_set_valid_positions"],
    "calendar_set_highlighted_dates": ["lv_calendar_set_highlighted_dates"],
    "gauge_set_needle_count": ["lv_gauge_set_needle_count"], "canvas_set_buffer": ["lv_canvas_set_buffer"],
    "roller_get_selected_str": ["lv_roller_get_selected_str"],
    "dropdown_get_selected_str": ["lv_dropdown_get_selected_str"],
    "dropdown_set_symbol": ["lv_dropdown_set_symbol"],
    "img_set_src": ["lv_img_set_src"], "imgbtn_set_src": ["lv_imgbtn_set_src"],
    "qrcode_create": ["lv_qrcode_create"], "qrcode_update": ["lv_qrcode_update"],
    "qrcode_delete": ["lv_qrcode_delete"],
    "chart_set_range": ["lv_chart_set_y_range"], "chart_clear_serie": ["lv_chart_clear_series"],
    "obj_align_origo": ["lv_obj_align_mid"], "obj_align_origo_x": ["lv_obj_align_mid_x"],
    "obj_align_origo_y": ["lv_obj_align_mid_y"], "win_add_btn": ["lv_win_add_btn_right"],
}

# Where the hand-written keys stand: after the group they extend.
AFTER_GROUP = {
    "obj": ["obj_align_origo", "obj_align_origo_x", "obj_align_origo_y"],
    "style": ["style_t", "style_create", "style_delete", "style_list_create", "style_list_t", "style_list_delete"],
    "style_set": ["style_set_transition_path"],
    "draw": ["draw_mask_radius_param_t", "draw_mask_line_param_t", "draw_mask_fade_param_t",
             "draw_mask_radius_param_t_free", "draw_mask_line_param_t_free", "draw_mask_fade_param_t_free"],
    "anim": ["anim_set_exec_cb", "anim_set_ready_cb", "anim_create", "anim_free", "anim_path_t", "anim_path_t_free",
             "anim_path_set_cb", "anim_set_path_str"],
    "btnmatrix": ["btnmatrix_set_map"], "msgbox": ["msgbox_add_btns"], "line": ["line_set_points"],
    "tileview": ["tileview_set_valid_positions"], "calendar": ["calendar_set_highlighted_dates"],
    "gauge": ["gauge_set_needle_count"], "canvas": ["canvas_set_buffer"], "roller": ["roller_get_selected_str"],
    "dropdown": ["dropdown_get_selected_str", "dropdown_set_symbol"], "img": ["img_set_src"],
    "imgbtn": ["imgbtn_set_src"], "chart": ["chart_set_range", "chart_clear_serie"], "win": ["win_add_btn"],
}
CORE_ORDER = ["disp", "group", "obj", "refr", "style", "style_set", "draw", "anim", "area", "color"]
FRAME = ["init", "scr_act", "layer_top", "layer_sys", "scr_load", "scr_load_anim", "theme_set_act", "sleep"]
INDEV = ["indev_drv_register", "indev_point_emulator_update", "indev_kb_update"]
QRCODE = ["qrcode_create", "qrcode_update", "qrcode_delete"]
CALLBACKS = ["obj_set_event_cb", "obj_set_signal_cb", "event_send", "keyboard_def_event_cb"]
FONTS_STRUCTS = ["font_get", "font_load", "font_free", "anim_t", "area_t", "calendar_date_t", "draw_rect_dsc_t",
                 "draw_label_dsc_t", "draw_img_dsc_t", "img_dsc_t", "draw_line_dsc_t"]
# Second keys: the key and the C function it shares.
SECOND_KEYS = {"sw_create": "switch_create", "style_list_t": "style_list_create"}

# Registered with no effect: cpicker_set_hsv until the toolkit defines it;
# then it takes the colour record by value as three integers (h, s, v).
NO_EFFECT = {"cpicker_set_hsv"}
HSV_KEYS = {"cpicker_set_hsv"}
# Generated keys whose wrapper is written by hand (vexo_lv_cb.cpp): the
# object's user data holds the binding's callback references, so scripts see
# and set the functions those references hold.
BY_HAND = {"obj_set_user_data", "obj_get_user_data"}
# Results fixed by the key: a deleted object reports the deletion's success
# (the toolkit says RES_INV to tell its callers the object is gone).
RESULT_OK_WHEN_ARG = {"obj_del"}

# Buffers with their length (parameter indexes, bytes per element): a full
# userdata passed for one must hold them all, since the toolkit writes them.
BUFFER_LEN = {"draw_mask_apply": (0, 3, 1), "color_fill": (0, 2, 2)}
# Texts the toolkit keeps by address: the script's string is kept alive
# under the object (slot 16) until replaced.
STATIC_TEXT_KEYS = {"label_set_text_static", "checkbox_set_text_static", "dropdown_set_options_static"}

# Arguments read as numbers (toward zero) instead of integers.
ARC_NUMBER_KEYS = {"arc_set_start_angle", "arc_set_end_angle", "arc_set_angles", "arc_set_bg_start_angle",
                   "arc_set_bg_end_angle", "arc_set_bg_angles", "arc_set_rotation", "arc_set_chg_rate",
                   "arc_set_value", "arc_set_range"}
OPA_NUMBER_KEYS = {"canvas_fill_bg", "draw_mask_fade_init", "disp_set_bg_opa", "color_mix_with_alpha",
                   "color_lighten", "color_darken"}
SIGNED = {"int8_t", "int16_t", "int32_t", "lv_coord_t", "lv_style_int_t", "lv_anim_value_t"}
CALLBACK_TYPES = {"lv_anim_exec_xcb_t", "lv_anim_custom_exec_cb_t"}
# Records the caller owns: a full userdata passed for one must be big
# enough, since the toolkit reads and writes the whole record through it.
RECORD_TYPES = {"lv_area_t", "lv_point_t", "lv_style_t", "lv_style_list_t", "lv_anim_t", "lv_anim_path_t",
                "lv_calendar_date_t", "lv_draw_rect_dsc_t", "lv_draw_label_dsc_t", "lv_draw_img_dsc_t",
                "lv_draw_line_dsc_t", "lv_img_dsc_t", "lv_draw_mask_line_param_t", "lv_draw_mask_angle_param_t",
                "lv_draw_mask_radius_param_t", "lv_draw_mask_fade_param_t", "lv_draw_mask_map_param_t",
                "lv_coord_t", "uint16_t", "lv_opa_t", "lv_color_t", "lv_obj_type_t", "lv_draw_label_hint_t"}


def read(facts, name):
    with open(os.path.join(facts, name), newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def params_of(row):
    if row["params"] == "void":
        return []
    out = []
    for p in row["params"].split("; "):
        m = re.match(r"(.*?)\s*([A-Za-z_][A-Za-z_0-9]*)$", p)
        out.append(m.group(1).strip())
    return out


def is_ptr(t):
    return t.endswith("*")


def is_str(t):
    return t in ("const char *", "char *")


def number_arg(key, t):
    if is_ptr(t) or t in ("bool", "lv_anim_enable_t", "lv_color_t"):
        return False
    if key in ARC_NUMBER_KEYS:
        return True
    if t == "lv_opa_t" and (key in OPA_NUMBER_KEYS or
                            (key.startswith("obj_set_style_local_") and key.endswith("_opa"))):
        return True
    return False


def arg_expr(key, i, t):
    n = i + 1
    if t in CALLBACK_TYPES:
        return "nullptr"
    if is_str(t):
        return f"({t})luaL_checkstring(L, {n})"
    if is_ptr(t):
        base = t.replace("const ", "").rstrip("* ").strip()
        if base in RECORD_TYPES and t.count("*") == 1:
            return f"({t})vx_lv_rec<{base}>(L, {n})"
        return f"({t})vx_lv_ptr(L, {n})"
    if t == "bool":
        return f"lua_toboolean(L, {n}) != 0"
    if t == "lv_anim_enable_t":
        return f"(lua_toboolean(L, {n}) ? LV_ANIM_ON : LV_ANIM_OFF)"
    if t == "lv_color_t":
        return f"vx_lv_color(L, {n})"
    if t == "lv_color_hsv_t":
        return (f"lv_color_hsv_t{{(uint16_t)luaL_checkinteger(L, {n}), (uint8_t)luaL_checkinteger(L, {n + 1}), "
                f"(uint8_t)luaL_checkinteger(L, {n + 2})}}")
    if t == "lv_coord_t" or (number_arg(key, t) and t in SIGNED):
        return f"({t})vx_lv_coord(L, {n})"
    if number_arg(key, t):
        return f"({t})vx_lv_unumber(L, {n})"
    return f"({t})luaL_checkinteger(L, {n})"


def push_result(ret):
    if ret == "void":
        return ["    return 0;"]
    if is_str(ret):
        return ["    if (r == nullptr) return lua_pushnil(L), 1;", "    lua_pushstring(L, r);", "    return 1;"]
    if is_ptr(ret):
        return ["    vx_lv_push_ptr(L, (const void *)r);", "    return 1;"]
    if ret == "bool":
        return ["    lua_pushboolean(L, r);", "    return 1;"]
    if ret == "lv_res_t":
        return ["    lua_pushboolean(L, r == LV_RES_OK);", "    lua_pushinteger(L, r);", "    return 2;"]
    if ret == "lv_draw_mask_res_t":
        return ["    lua_pushboolean(L, r == LV_DRAW_MASK_RES_TRANSP);", "    lua_pushinteger(L, r);", "    return 2;"]
    if ret == "lv_point_t":
        return ["    lua_pushinteger(L, r.x);", "    lua_pushinteger(L, r.y);", "    return 2;"]
    if ret == "lv_color_hsv_t":
        return ["    lua_pushinteger(L, r.h);", "    lua_pushinteger(L, r.s);", "    lua_pushinteger(L, r.v);",
                "    return 3;"]
    if ret == "lv_color_t":
        return ["    lua_pushinteger(L, r.full);", "    return 1;"]
    return ["    lua_pushinteger(L, (lua_Integer)r);", "    return 1;"]


def wrapper(row, undefined):
    key, ret = row["key"], row["return_type"]
    params = params_of(row)
    out = [f"int vexo_lv_{key}(lua_State *L) {{"]
    if key in NO_EFFECT and not (key in HSV_KEYS and row["c_name"] not in undefined):
        out += ["    (void)L;", "    return 0;", "}"]
        return out
    args = ", ".join(arg_expr(key, i, t) for i, t in enumerate(params))
    if "L," not in args and ret == "void":
        out.append("    (void)L;")
    if key in BUFFER_LEN:
        b, n, size = BUFFER_LEN[key]
        count = arg_expr(key, n, params[n])
        out.append(f"    vx_lv_buf_check(L, {b + 1}, (long long)({count}) * {size});")
    call = f"{row['c_name']}({args})"
    if ret == "void":
        out.append(f"    {call};")
    elif key in RESULT_OK_WHEN_ARG:
        out.append(f"    auto r = {call};")
        out.append("    if (vx_lv_ptr(L, 1) != nullptr) r = LV_RES_OK;")
    else:
        out.append(f"    auto r = {call};")
    if key in STATIC_TEXT_KEYS:
        out.append("    vx_lv_anchor(L, vx_lv_ptr(L, 1), 16, 2);")
    # Objects created as copies get references of their own.
    if key.endswith("_create") and len(params) == 2 and params[0] == "lv_obj_t *" and \
            params[1] == "const lv_obj_t *":
        out.append("    vx_lv_obj_created(L, r, (const lv_obj_t *)vx_lv_ptr(L, 2));")
    out += push_result(ret)
    out.append("}")
    return out


def group_of(key, widgets):
    for g in sorted(widgets, key=len, reverse=True):
        if key.startswith(g + "_"):
            return g
    if key.startswith("style_set_"):
        return "style_set"
    return key.split("_")[0]


def header_dir(group, widgets):
    if group in widgets:
        return WIDGET_HEADERS, group
    if group in ("obj", "disp", "group", "refr", "style"):
        return "lv_core", group
    if group == "style_set":
        return "lv_core", "style_dec"
    if group == "draw":
        return "lv_draw", "draw"
    return "lv_misc", group


def c_string(hexbytes):
    return '"' + "".join(f"\\x{b.lower()}" for b in hexbytes.split()) + '"'


def main(facts, undefined_path, outdir):
    rows = read(facts, "toolkit7-functions.tsv")
    consts = read(facts, "toolkit7-constants.tsv")
    with open(undefined_path) as f:
        undefined = {l.strip() for l in f if l.strip() and not l.startswith("#")}
    hand = {r["key"] for r in rows[1037:]}
    generated = [r for r in rows if r["key"] not in hand]
    assert len(generated) == 1037, len(generated)

    widgets = []
    for r in generated[:522]:
        if r["key"].endswith("_create"):
            widgets.append(r["key"][:-len("_create")])
    groups = {}
    for r in generated:
        groups.setdefault(group_of(r["key"], widgets), []).append(r["key"])

    defined = {r["c_name"] for r in rows if r["found"] == "yes"} - undefined
    by_key = {r["key"]: r for r in rows}
    wrapped = {r["key"] for r in generated if r["key"] in NO_EFFECT or r["c_name"] not in undefined}
    have_hand = {k for k, needs in HANDWRITTEN.items() if all(n in defined for n in needs)}

    # The full key list in the library's order.
    order = FRAME + ["sw_create"]
    for g in CORE_ORDER:
        order += groups[g] + AFTER_GROUP.get(g, [])
    symbols = [c for c in consts if c["enum_type"] == "string"]
    order += [c["key"] for c in symbols]
    order += INDEV
    for w in widgets:
        order += groups[w] + AFTER_GROUP.get(w, [])
    order += QRCODE + CALLBACKS
    order += [c["key"] for c in consts if c["enum_type"] in ("#define", "lv_color_t")]
    order += FONTS_STRUCTS
    enums = [c for c in consts if c["enum_type"] not in ("#define", "lv_color_t", "string")]
    order += [c["key"] for c in enums]
    assert len(order) == 1681 and len(set(order)) == 1681, (len(order), len(set(order)))

    # Wrapper files, one per toolkit header.
    files = {header_dir(g, widgets): [] for g in groups}
    for r in generated:
        if r["key"] not in wrapped or r["key"] in BY_HAND:
            continue
        d, h = header_dir(group_of(r["key"], widgets), widgets)
        files.setdefault((d, h), []).append(r)
    for (d, h), rs in files.items():
        os.makedirs(os.path.join(outdir, d), exist_ok=True)
        out = ["// Generated by tools/lvgl_bind_gen.py from the API facts: do not edit.",
               '#include "vexo_lv_gen.h"', "", 'extern "C" {', ""]
        for r in rs:
            out += wrapper(r, undefined) + [""]
        out.append("}")
        with open(os.path.join(outdir, d, f"vexo_lv_{h}.cpp"), "w") as f:
            f.write("\n".join(out) + "\n")

    with open(os.path.join(outdir, "vexo_lv_have.h"), "w") as f:
        f.write("// Generated by tools/lvgl_bind_gen.py: which hand-written keys the toolkit serves.\n#pragma once\n")
        for k in sorted(HANDWRITTEN):
            f.write(f"#define VX_LV_HAVE_{k} {1 if k in have_hand else 0}\n")

    consts_by_key = {c["key"]: c for c in consts}
    reg, keys = [], []
    registered = 0
    for k in order:
        c = consts_by_key.get(k)
        if c is not None:
            t = c["enum_type"]
            if t == "string":
                reg.append(f'    {{"{k}", ROREG_STR({c_string(c["value"])})}},')
            elif t == "lv_color_t":
                reg.append(f'    {{"{k}", ROREG_INT((int32_t)0x{0xFF000000 | int(c["value"]):08X}u)}},')
            else:
                reg.append(f'    {{"{k}", ROREG_INT({int(c["value"])})}},')
            registered += 1
            keys.append(f'    {{"{k}", 1}},')
            continue
        fn = SECOND_KEYS.get(k, k)
        ok = (fn in wrapped) if fn in by_key and fn not in hand else (fn in have_hand)
        if ok:
            reg.append(f'    {{"{k}", ROREG_FUNC(vexo_lv_{fn})}},')
            registered += 1
        keys.append(f'    {{"{k}", {1 if ok else 0}}},')
    decls = sorted({SECOND_KEYS.get(k, k) for k in order if k not in consts_by_key})
    out = ["// Generated by tools/lvgl_bind_gen.py from the API facts: do not edit.",
           '#include "vexo_lv_gen.h"', "", 'extern "C" {']
    for fn in decls:
        if (fn in wrapped) or (fn in have_hand):
            out.append(f"int vexo_lv_{fn}(lua_State *L);")
    out += ["", "const rotable_Reg_t reg_lvgl[] = {"] + reg + ["    {nullptr, ROREG_INT(0)},", "};", "",
            "const vexo_lv_key_t vexo_lv_keys[] = {"] + keys + ["    {nullptr, 0},", "};", "}"]
    with open(os.path.join(outdir, "vexo_lv_reg.cpp"), "w") as f:
        f.write("\n".join(out) + "\n")

    missing = 1037 - len(wrapped)
    print(f"lvgl binding: {len(wrapped)} of 1037 wrappers generated, {missing} wait for toolkit functions; "
          f"{registered} of 1681 keys registered")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
