-- lvgl_screen: a small GUI screen on a 240 x 320 TFT panel drawn by the lvgl
-- library: a title label, a button counting its clicks, a slider with its
-- value, and a chart of the slider's last values. A scripted press sequence on the pointer input plays the user: two
-- taps on the button, then a drag of the slider to about three quarters.
--
-- On the virtual board the panel is the TFT controller model on SPI bus 5
-- (chip select PC0, data/command PC1, reset PC2); its glass is written as a
-- PNG when the run ends:
--
--   build/dev/sim/vexora-sim --script examples/lvgl_screen \
--       --lcd nv3037:lvgl_screen.png --max-time 4
--
-- The screen is refreshed by the runtime's GUI tick while the task waits;
-- the script never calls the toolkit's task handler itself.
PROJECT = "lvgl_screen"
VERSION = "1.0.0"

local sys = require "sys"

local TAG = "lvgl_screen"

local function panel()
    local dev = spi.deviceSetup(5, 32, 0, 0, 8, 40000000, spi.MSB, 1, 1)
    return lcd.init("nv3037", {port = "device", pin_dc = 33, pin_rst = 34, w = 240, h = 320}, dev)
end

-- A press held for a moment, then the release, at one point.
local function tap(x, y)
    lvgl.indev_point_emulator_update(x, y, 1)
    sys.wait(150)
    lvgl.indev_point_emulator_update(x, y, 0)
    sys.wait(150)
end

-- A press that moves from (x0, y) to (x1, y) in steps before the release.
local function drag(x0, x1, y)
    for i = 0, 8 do
        lvgl.indev_point_emulator_update(x0 + (x1 - x0) * i // 8, y, 1)
        sys.wait(60)
    end
    lvgl.indev_point_emulator_update(x1, y, 0)
    sys.wait(150)
end

sys.taskInit(function()
    if not panel() or not lvgl.init() then
        log.error(TAG, "no panel")
        return
    end
    lvgl.indev_drv_register("pointer", "emulator")
    local font = lvgl.font_get("montserrat_14")
    local scr = lvgl.scr_act()
    -- A label in the built-in 14-pixel font.
    local function text(parent, s)
        local l = lvgl.label_create(parent, nil)
        lvgl.obj_set_style_local_text_font(l, lvgl.LABEL_PART_MAIN, lvgl.STATE_DEFAULT, font)
        lvgl.label_set_text(l, s)
        return l
    end

    local title = text(scr, "Vexora GUI demo")
    lvgl.obj_align(title, nil, lvgl.ALIGN_IN_TOP_MID, 0, 12)

    local clicks = 0
    local count = text(scr, "Clicks: 0")
    lvgl.obj_set_pos(count, 20, 100)
    local btn = lvgl.btn_create(scr, nil)
    lvgl.obj_set_size(btn, 120, 44)
    lvgl.obj_set_pos(btn, 60, 44)
    text(btn, "Press me")
    lvgl.obj_set_event_cb(btn, function(_, e)
        if e == lvgl.EVENT_CLICKED then
            clicks = clicks + 1
            lvgl.label_set_text(count, "Clicks: " .. clicks)
            log.info(TAG, "clicked", clicks)
        end
    end)

    local value = text(scr, "Value: 0")
    lvgl.obj_set_pos(value, 20, 160)
    local slider = lvgl.slider_create(scr, nil)
    lvgl.obj_set_size(slider, 200, 12)
    lvgl.obj_set_pos(slider, 20, 136)
    lvgl.slider_set_range(slider, 0, 100)
    -- The chart scrolls the slider's values in from the right.
    local chart = lvgl.chart_create(scr, nil)
    lvgl.obj_set_size(chart, 200, 60)
    lvgl.obj_set_pos(chart, 20, 250)
    lvgl.chart_set_type(chart, lvgl.CHART_TYPE_LINE)
    lvgl.chart_set_y_range(chart, lvgl.CHART_AXIS_PRIMARY_Y, 0, 100)
    lvgl.chart_set_point_count(chart, 12)
    lvgl.chart_set_div_line_count(chart, 3, 0)
    -- Drawn straight on the screen: no box of its own.
    lvgl.obj_set_style_local_bg_opa(chart, lvgl.CHART_PART_BG, lvgl.STATE_DEFAULT, 0)
    lvgl.obj_set_style_local_border_width(chart, lvgl.CHART_PART_BG, lvgl.STATE_DEFAULT, 0)
    local series = lvgl.chart_add_series(chart, lvgl.color_hex(0x01A2B1))
    lvgl.chart_init_points(chart, series, 0)

    local seen = 0
    lvgl.obj_set_event_cb(slider, function(o, e)
        if e == lvgl.EVENT_VALUE_CHANGED then
            seen = lvgl.slider_get_value(o)
            lvgl.label_set_text(value, "Value: " .. seen)
            lvgl.chart_set_next(chart, series, seen)
        end
    end)

    sys.wait(1000)
    log.info(TAG, "drawn")

    tap(120, 66)
    tap(120, 66)
    -- The press lands on the slider's left end and moves to three quarters.
    drag(24, 20 + 150, 142)
    -- What the slider's events told the script, and what the slider holds.
    log.info(TAG, "slider", seen, lvgl.slider_get_value(slider))
    log.info(TAG, "chart", lvgl.chart_get_point_id(chart, series, (lvgl.chart_get_x_start_point(series) + 11) % 12))
    sys.wait(500)
    log.info(TAG, "done", clicks)
end)

sys.run()
