// The lvgl script library in a script task over the TFT controller model:
// the library table against its key list, lvgl.init's buffers and refusals,
// the wrappers' argument and result conversions, script callbacks through the
// message bus (press order, copies, deletion), records and styles, and every
// registered function called bare.
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "core_heap.h"
#include "lcd_fixture.h"
#include "vexo_mem.h"
#include "vexo_lv_gen.h"
#include "vexo_zbuff.h"

// Declared by hand with C linkage so that Run can pass both openers to luaL_requiref. The
// signature has to stay that of a lua_CFunction, because the C linkage name carries no parameter
// types for the linker to check.
extern "C" int luaopen_lcd(lua_State *L);
extern "C" int luaopen_spi(lua_State *L);

namespace {

using namespace lcdtest;

// The controller model behind the pixel helper. Run creates it before the first script line and
// resets it after the last one, and PixelL dereferences it without a check, so pixel() is usable
// only from a script started by Run.
std::unique_ptr<Panel> g_panel;

// heap_used(): the board heap in use, in bytes. The absolute number depends on everything brought
// up so far, so scripts compare two readings, with a garbage collection before each where they
// expect exact equality.
int HeapUsedL(lua_State *L) {
    lua_pushinteger(L, BoardHeapUsed());
    return 1;
}

// step(): one pass of the toolkit's task handler, as a GUI tick gives it.
int StepL(lua_State *) {
    // This runs the toolkit's timers, drawing and input at once, but a script callback it triggers
    // arrives as a message. Scripts therefore pair step() with pump(), as the run helper does;
    // step() alone would leave the callbacks waiting.
    lv_task_handler();
    return 0;
}

// toolkit_used(): bytes the toolkit holds.
int ToolkitUsedL(lua_State *L) {
    // Kept apart from heap_used so that a test can tell the toolkit's own objects and styles from
    // script memory and buffers; the widget group test compares it before and after each group.
    lua_pushinteger(L, static_cast<lua_Integer>(lv_mem_used()));
    return 1;
}

// pixel(x, y): what the panel shows there (0xRRGGBB) after the LCD task.
int PixelL(lua_State *L) {
    // Draining comes first so that areas already handed to the LCD task have reached the glass
    // before it is read. Some scripts call pixel(0, 0) for this effect alone, to let the pending
    // drawing finish before they measure the heap.
    Drain();
    // A negative coordinate would turn into a huge unsigned one here, so scripts pass positions
    // within the panel, 0 to 239 across and 0 to 319 down.
    auto x = static_cast<unsigned>(luaL_checkinteger(L, 1));
    auto y = static_cast<unsigned>(luaL_checkinteger(L, 2));
    lua_pushinteger(L, g_panel->Glass().at(x, y));
    return 1;
}

// registry_functions(): functions in the interpreter's registry, which
// holds every reference the library takes.
int RegistryFunctionsL(lua_State *L) {
    // The registry also holds functions that have nothing to do with the toolkit, so the count
    // means something only against an earlier one. Equal counts before and after show that the
    // references taken in between were given back.
    lua_Integer n = 0;
    // A nil key makes lua_next start at the first entry.
    lua_pushnil(L);
    while (lua_next(L, LUA_REGISTRYINDEX) != 0) {
        // lua_type only looks at the value. Nothing on the stack is converted or changed, which
        // the traversal needs, since the key is used again.
        if (lua_type(L, -1) == LUA_TFUNCTION) n++;
        // Only the value is popped; the key stays for the next lua_next. At the end lua_next takes
        // the key and pushes nothing, so the stack is level again.
        lua_pop(L, 1);
    }
    lua_pushinteger(L, n);
    return 1;
}

// squeeze(keep): the board heap taken until no free piece is much larger
// than keep bytes; unsqueeze() gives it back.
std::vector<void *> g_squeezed;
// Each pass shrinks the largest free piece to about keep bytes. With keep 1024 and a largest piece
// of 50,000, the pass takes 48,976 and the next one turns to whatever is largest then. Afterwards
// a 4,000-byte request fails while small ones still succeed.
int SqueezeL(lua_State *L) {
    auto keep = static_cast<uint32_t>(luaL_checkinteger(L, 1));
    // The bound ends the loop even if the reported largest piece stopped shrinking.
    for (int n = 0; n < 100000; n++) {
        uint32_t used, free_bytes, largest;
        OS_MemInfo(&used, &free_bytes, &largest);
        // This test has to precede the allocation: it guarantees that largest - keep is more than
        // 64, so the unsigned subtraction cannot wrap. The 64 bytes of slack also stop the loop
        // from chasing pieces that are barely larger than keep.
        if (largest <= keep + 64) break;
        void *p = vexo_heap_malloc(largest - keep);
        if (p == nullptr) break;
        // Each piece is remembered, since unsqueeze() can return only what is listed here.
        g_squeezed.push_back(p);
    }
    return 0;
}
// Scripts call this before they check results, so that the checks themselves run with the memory
// back.
int UnsqueezeL(lua_State *) {
    for (void *p : g_squeezed)
        vexo_heap_free(p);
    // Emptying the list keeps a second unsqueeze() from freeing the same pieces twice.
    g_squeezed.clear();
    return 0;
}

// key(i): entry i of the library's full key list and whether it is
// registered; nothing past the end.
int KeyL(lua_State *L) {
    // Entries count from 1, as Lua does. The list has no index, so each call walks it from the
    // start, and a script going through all entries makes a great many steps and as many name
    // strings.
    lua_Integer i = luaL_checkinteger(L, 1);
    for (const vexo_lv_key_t *k = vexo_lv_keys; k->name != nullptr; k++) {
        // The index is counted down: for i = 1 the first entry already brings it to 0. An index of
        // 0 or below moves away from zero, so it finds nothing.
        if (--i == 0) {
            lua_pushstring(L, k->name);
            lua_pushboolean(L, k->registered);
            // Two results, so a script that passes key(i) on as an argument writes (key(i)) to
            // keep only the name.
            return 2;
        }
    }
    // No result reads as nil in a condition, which is what ends the scripts' "while key(i) do"
    // loops.
    return 0;
}

// Fixture whose tests are one script each. Run does not return, so it has to be the last statement
// of a test, and every check belongs in the script, through expect or assert.
class LvglLib : public LcdTest {
  protected:
    // A panel brought up by the lcd library (unless bare), the toolkit
    // started as bring-up starts it, and the script run.
    [[noreturn]] void Run(const char *code, bool with_lcd = true) {
        // The script and the flag go into static members because the lambda below captures nothing
        // and so sees neither the arguments nor this. They have to be set before RunScript starts
        // it.
        code_ = code;
        with_lcd_ = with_lcd;
        RunScript([](lua_State *L) {
            // The order matters: DMA and GPIO come before the LCD task that draws through them,
            // the panel model stands before lcd.init sends its first command, and lv_init runs
            // before any script can reach lvgl.init.
            DMA_GlobalInit();
            GPIO_GlobalInit(nullptr);
            Core_LCDTaskInit();
            g_panel = std::make_unique<Panel>("st7789", "st7789");
            lv_init();
            // The final 1 makes each library a global as well as a loaded module, so the scripts
            // use zbuff, spi, lcd and lvgl without require.
            luaL_requiref(L, "zbuff", luaopen_zbuff, 1);
            luaL_requiref(L, "spi", luaopen_spi, 1);
            luaL_requiref(L, "lcd", luaopen_lcd, 1);
            luaL_requiref(L, "lvgl", luaopen_lvgl, 1);
            // luaL_requiref leaves a copy of each module on the stack; the four are dropped here
            // so that the script chunks start with an empty one.
            lua_settop(L, 0);
            lua_register(L, "expect", ExpectL);
            lua_register(L, "log_take", LogTake);
            lua_register(L, "heap_used", HeapUsedL);
            lua_register(L, "toolkit_used", ToolkitUsedL);
            lua_register(L, "step", StepL);
            lua_register(L, "key", KeyL);
            lua_register(L, "pixel", PixelL);
            lua_register(L, "registry_functions", RegistryFunctionsL);
            lua_register(L, "squeeze", SqueezeL);
            lua_register(L, "unsqueeze", UnsqueezeL);
            // Each Exec is a chunk of its own, so whatever a later chunk needs has to be a global.
            // The pump helper comes first, since run in the next chunk calls it.
            Exec(L, kPump);
            // run divides by 10 without rounding up: run(100) makes ten passes, run(5) none. has
            // searches for plain text, so dots and brackets in a message are no pattern, and it
            // goes through log_take, so it looks only at what was logged since the previous take.
            Exec(L, R"(
                -- ms of GUI time: a task-handler pass and the messages of each 10 ms.
                function run(ms)
                    for _ = 1, ms // 10 do step() pump(10) end
                end
                function has(text) return log_take():find(text, 1, true) ~= nil end
            )");
            // Without this step no LCD exists for lvgl.init to find, which is the case the refusal
            // test wants.
            if (with_lcd_) {
                // The panel is 240 by 320, the size the scripts' numbers rely on. The device
                // object is stored in the global DEV because the local ends with this chunk, and
                // the collector could then take it while the LCD still draws through it.
                Exec(L, R"(
                    local dev = spi.deviceSetup(5, 32, 0, 0, 8, 24000000, spi.MSB, 1, 1)
                    assert(lcd.init("st7789", {port = "device", pin_dc = 33, pin_rst = 34, w = 240, h = 320}, dev))
                    lcd.invoff() -- the model's glass is not an IPS one
                    DEV = dev
                )");
            }
            // The test's own script is the last chunk, so it finds the helpers and the panel
            // ready. Scripts are C++ raw strings, which end at the first closing bracket followed
            // directly by a double quote; a script must not contain that pair.
            Exec(L, code_);
            // The model is released here, in the task that created it and after the last script
            // line, and not left to the destruction of statics at process exit.
            g_panel.reset();
        });
    }
    // Only the pointer is kept, so the text has to outlive the script task; the tests pass string
    // literals, which live as long as the program.
    static inline const char *code_;
    static inline bool with_lcd_;
};

} // namespace

// reg_lvgl is the key list with the keys the toolkit cannot serve yet left
// out, in order; the list has 1,106 function keys, 59 strings, 516 integers.
TEST(LvglKeys, TableIsTheKeyListInOrder) {
    std::set<std::string> names;
    size_t n = 0, registered = 0;
    const rotable_Reg_t *r = reg_lvgl;
    int funcs = 0, strs = 0, ints = 0, waiting = 0;
    // Two cursors move through the two lists: k over every key, r over the library table only when
    // the key is registered. One entry missing, added or out of place in the table therefore shows
    // as a name mismatch from that point on.
    for (const vexo_lv_key_t *k = vexo_lv_keys; k->name != nullptr; k++, n++) {
        // insert reports false for a name already in the set, so a key listed twice fails here
        // with its name.
        EXPECT_TRUE(names.insert(k->name).second) << "duplicate " << k->name;
        if (!k->registered) {
            waiting++;
            continue;
        }
        // This is an assertion and not an expectation because r stands on the end marker if the
        // table is too short, and the next lines would read its name and step past it.
        ASSERT_NE(r->name, nullptr);
        EXPECT_STREQ(r->name, k->name) << "entry " << n + 1;
        registered++;
        if (r->value.type == ROTABLE_TYPE_FUNC) funcs++;
        if (r->value.type == ROTABLE_TYPE_STR) strs++;
        if (r->value.type == ROTABLE_TYPE_INT) ints++;
        r++;
    }
    // Once the key list is exhausted the table has to be at its end marker too; otherwise it has
    // entries the list does not know.
    EXPECT_EQ(r->name, nullptr);
    EXPECT_EQ(n, 1681u);
    EXPECT_EQ(strs, 59);
    EXPECT_EQ(ints, 516);
    // Keys left out of the table are counted as functions: 1,106 + 59 + 516 = 1,681. If a string
    // key were waiting instead, the string count would drop to 58 and fail above.
    EXPECT_EQ(funcs + waiting, 1106);
    std::printf("reg_lvgl: %zu of 1681 keys registered, %d function keys wait for toolkit functions\n",
                registered, waiting);
    // The waiting keys are printed for information and do not fail the test.
    for (const vexo_lv_key_t *k = vexo_lv_keys; k->name != nullptr; k++)
        if (!k->registered) std::printf("  not yet: %s\n", k->name);
    // The trailing blank belongs to this key, and scripts reach it only as lvgl["COLOR_RED "]. The
    // two checks keep anyone from tidying the name, which would break such scripts.
    EXPECT_TRUE(names.count("COLOR_RED "));
    EXPECT_FALSE(names.count("COLOR_RED"));
}

// Spot checks of positions at the block borders. Entries 549 to 607 are the 59 symbol strings (607
// - 549 + 1), and entry 608 begins the next block, where the widget group test starts its walks.
// Asking for entry 1682 shows that the list ends at 1681.
TEST_F(LvglLib, TableFollowsTheKeyList) {
    // Colour codes with the top bit set read as signed 32-bit numbers, so 0xFFFF0000 becomes
    // -65536. Both spellings of the roller mode have to work, and an alias such as sw_create has
    // to be the very same function as its longer name, which comparing the two values proves.
    Run(R"(
        -- The blocks stand where the list puts them.
        local at = {[1] = "init", [8] = "sleep", [9] = "sw_create", [10] = "disp_get_hor_res",
                    [549] = "SYMBOL_AUDIO", [607] = "SYMBOL_BULLET", [608] = "indev_drv_register",
                    [1154] = "keyboard_def_event_cb", [1155] = "DPI", [1157] = "COLOR_WHITE",
                    [1175] = "font_get", [1185] = "draw_line_dsc_t", [1186] = "RES_INV",
                    [1681] = "TILEVIEW_PART_EDGE_FLASH"}
        for i, name in pairs(at) do expect((key(i)), name, "entry " .. i) end
        expect(key(1682), nil)
        expect(lvgl["COLOR_RED "], 0xFFFF0000 - 0x100000000)
        expect(lvgl.COLOR_RED, nil)
        expect(lvgl.ROLLER_MODE_INIFINITE, 1)
        expect(lvgl.ROLLER_MODE_INFINITE, 1)
        expect(lvgl.sw_create, lvgl.switch_create)
        expect(lvgl.style_list_t, lvgl.style_list_create)
        expect(lvgl.SYMBOL_OK, "\xEF\x80\x8C")
        expect(lvgl.DPI, 130)
        expect(lvgl.IMG_ZOOM_NONE, 256)
        expect(lvgl.EVENT_DELETE, 21)
    )");
}

// A refused init returns no value at all, which select("#") tells apart from a nil. It only logs
// its reason, raises nothing and registers no display, so lvgl.scr_act() still answers nil
// afterwards.
TEST_F(LvglLib, InitWithoutLcdRefusesAndCanBeRepeated) {
    Run(R"(
        log_take()
        expect(select("#", lvgl.init()), 0)
        expect(has("E/lvgl setup lcd first!!"), true)
        expect(lvgl.scr_act(), nil, "no display yet")
    )",
        false);
}

TEST_F(LvglLib, InitSizesTheBufferFromThePanel) {
    // The log counts the buffer in pixels of two bytes: 2,400 is ten rows of 240, or 4,800 bytes,
    // and neither the 4,000 by 4,000 nor the 1,000 asked for appears. Heap growth below 4,800
    // proves that the buffer is not on the board heap. The refusal of the zbuff leaves no trace,
    // since the next init succeeds; after that success a further init answers false.
    Run(R"(
        log_take()
        -- A foreign pointer is no LCD instance.
        expect(select("#", lvgl.init(240, 320, zbuff.create(16))), 0)
        expect(has("setup lcd first!!"), true)
        -- Arguments beyond the panel never size the draw buffer.
        local before = heap_used()
        expect(lvgl.init(4000, 4000, lcd.getDefault(), 1000), true)
        expect(has("D/lvgl w 240 h 320 buff 2400 mode 0"), true)
        expect(heap_used() - before < 4800, true, "the buffer is script memory")
        expect(lvgl.init(), false, "once per run")
        expect(lvgl.disp_get_hor_res(nil), 240)
        expect(lvgl.disp_get_ver_res(nil), 320)
    )");
}

TEST_F(LvglLib, HeapBuffersOnRequest) {
    // Mode 3 asks for two buffers on the board heap. 4,800 pixels are twenty rows of 240, at two
    // bytes each 9,600 bytes per buffer. The nil in third place stands for the default LCD. The
    // check uses "at least", since init also allocates other things.
    Run(R"(
        local before = heap_used()
        expect(lvgl.init(240, 320, nil, 4800, 3), true)
        expect(log_take():find("w 240 h 320 buff 4800 mode 3", 1, true) ~= nil, true)
        expect(heap_used() - before >= 2 * 9600, true, "two heap buffers of 9,600 bytes")
    )");
}

// The coordinates show the order of the steps. -1.9 is cut toward zero to -1; 40000 wraps in 16
// bits to 40000 - 65536 = -25536; 1e12 first saturates to 0x7FFFFFFF, whose low 16 bits are
// 0xFFFF, or -1. Opacity 300.7 becomes 300 and then 300 - 256 = 44, while -5 gives 0 and not 251.
// Colours are 16-bit words with their bytes exchanged: red is 0xF800 and reads 0x00F8, blue is
// 0x001F and reads 0x1F00.
TEST_F(LvglLib, ConversionEdges) {
    // In the mask part the rectangle record serves only as 84 bytes of memory: 42 colours of two
    // bytes, all 0xFFFF, make every coverage byte 255. The area starts at x = 10, so a row of 20
    // from x = 0 is half inside. The mask keeps using rp after it is added, as the second
    // radius_init shows by changing the result without a new add; it therefore has to be removed
    // before rp is freed. The 8-byte area is refused both for 20 coverage bytes and for 5 colours,
    // which need 10.
    Run(R"(
        assert(lvgl.init())
        local scr = lvgl.scr_act()
        local o = lvgl.obj_create(scr, nil)
        lvgl.obj_set_x(o, -1.9)
        expect(lvgl.obj_get_x(o), -1)
        lvgl.obj_set_x(o, 40000)
        expect(lvgl.obj_get_x(o), -25536)
        lvgl.obj_set_x(o, 1e12)
        expect(lvgl.obj_get_x(o), -1, "saturated to 32 bits, then cut")

        local b = lvgl.bar_create(scr, nil)
        expect(pcall(lvgl.bar_set_value, b, 1.5, false), false)
        lvgl.bar_set_value(b, 30, false)
        expect(lvgl.bar_get_value(b), 30)
        local a = lvgl.arc_create(scr, nil)
        lvgl.arc_set_value(a, 1.5)
        expect(lvgl.arc_get_value(a), 1)

        lvgl.obj_set_style_local_bg_opa(o, 0, 0, -5)
        expect(lvgl.obj_get_style_bg_opa(o, 0), 0)
        lvgl.obj_set_style_local_bg_opa(o, 0, 0, 300.7)
        expect(lvgl.obj_get_style_bg_opa(o, 0), 44, "toward zero, then cut to 8 bits")
        local s = lvgl.style_t()
        lvgl.style_init(s)
        expect(pcall(lvgl.style_set_bg_opa, s, 0, 300.5), false, "style setters take integers")
        lvgl.style_set_bg_opa(s, 0, 300)
        local o2 = lvgl.obj_create(scr, nil)
        lvgl.obj_add_style(o2, 0, s)
        expect(lvgl.obj_get_style_bg_opa(o2, 0), 44)

        -- A colour code is no colour word; color_hex makes one.
        lvgl.obj_set_style_local_bg_color(o, 0, 0, lvgl.COLOR_BLUE)
        expect(lvgl.obj_get_style_bg_color(o, 0), 0x00FF)
        lvgl.obj_set_style_local_bg_color(o, 0, 0, lvgl.color_hex(lvgl.COLOR_BLUE))
        expect(lvgl.obj_get_style_bg_color(o, 0), 0x1F00, "blue, bytes exchanged")
        expect(lvgl.color_hex(0xFF0000), 0x00F8)

        expect(type(lvgl.obj_get_style_text_font(o, 0)), "userdata")
        expect(lvgl.obj_get_style_value_str(o, 0), nil)
        -- Results: lv_res_t as a pair, null pointers as nil.
        local ok, res = lvgl.event_send(o2, lvgl.EVENT_REFRESH)
        expect(ok, true)
        expect(res, lvgl.RES_OK)
        expect(lvgl.obj_get_parent(scr), nil)
        expect(lvgl.obj_get_child(scr, nil) ~= nil, true)
        -- Integer arguments refuse other types; pointer arguments read them as null.
        expect(pcall(lvgl.obj_set_y, o, "x"), false)
        expect(pcall(lvgl.obj_set_y, "not an object", 3), true)

        -- A deleted object reports success; nothing to delete does not.
        local gone = lvgl.obj_create(scr, nil)
        local ok_del, res_del = lvgl.obj_del(gone)
        expect(ok_del, true)
        expect(res_del, lvgl.RES_OK)
        ok_del, res_del = lvgl.obj_del(nil)
        expect(ok_del, false)
        expect(res_del, lvgl.RES_INV)

        -- Mask results: true only for a fully transparent row.
        local buf = lvgl.draw_rect_dsc_t() -- 84 bytes for the row's coverage
        local function apply(x, y, len)
            lvgl.color_fill(buf, 0xFFFF, 42) -- all covered before the masks
            local t, r = lvgl.draw_mask_apply(buf, x, y, len)
            return tostring(t) .. " " .. r
        end
        expect(apply(0, 0, 20), "false " .. lvgl.DRAW_MASK_RES_FULL_COVER, "no mask")
        local area = lvgl.area_t()
        area.x1, area.y1, area.x2, area.y2 = 10, 10, 49, 49
        local rp = lvgl.draw_mask_radius_param_t()
        lvgl.draw_mask_radius_init(rp, area, 0, false)
        local id = lvgl.draw_mask_add(rp, nil)
        expect(apply(0, 0, 20), "true " .. lvgl.DRAW_MASK_RES_TRANSP, "above the area")
        expect(apply(0, 20, 20), "false " .. lvgl.DRAW_MASK_RES_CHANGED, "half in")
        lvgl.draw_mask_radius_init(rp, area, 0, true) -- the outside kept
        expect(apply(0, 0, 20), "false " .. lvgl.DRAW_MASK_RES_FULL_COVER, "above the area")
        expect(apply(20, 20, 20), "true " .. lvgl.DRAW_MASK_RES_TRANSP, "inside")
        expect(pcall(lvgl.draw_mask_apply, area, 0, 20, 20), false, "8 bytes cannot take a row of 20")
        expect(pcall(lvgl.color_fill, area, 0xFFFF, 5), false, "nor 5 colours")
        lvgl.draw_mask_remove_id(id)
        lvgl.draw_mask_radius_param_t_free(rp)
        expect(apply(0, 0, 20), "false " .. lvgl.DRAW_MASK_RES_FULL_COVER, "mask removed")
    )");
}

// The point (60, 40) lies inside the button, which covers 20 to 119 across and 20 to 69 down.
// Holding it for 100 ms is short enough for a short click. EVENT_PRESSING is left out of the
// record because it repeats while the button is held, so its count would depend on timing. The
// second pointer and the unknown device type are answered with false, whereas the missing name
// raises an error.
TEST_F(LvglLib, PressOrderCopiesAndDeletion) {
    // If the copy shared its template's reference numbers, deleting both would release each number
    // twice, and the registry could then hand one number to two new callbacks: c and d would run
    // the same function. The exact result "c d" excludes that. The list is emptied after run(20),
    // once the delete events of a and b have come in. Delete events reach the script only after
    // obj_del has returned, so the reference has to outlive the object.
    Run(R"(
        assert(lvgl.init())
        expect(lvgl.indev_drv_register("pointer", "emulator"), true)
        expect(pcall(lvgl.indev_drv_register, "pointer"), false, "the name is required")
        expect(lvgl.indev_drv_register("pointer", "mouse"), false)
        expect(lvgl.indev_drv_register("joystick", "x"), false)
        local scr = lvgl.scr_act()
        local btn = lvgl.btn_create(scr, nil)
        lvgl.obj_set_pos(btn, 20, 20)
        lvgl.obj_set_size(btn, 100, 50)
        local seen = {}
        lvgl.obj_set_event_cb(btn, function(o, e)
            if e ~= lvgl.EVENT_PRESSING then seen[#seen + 1] = e end
        end)
        run(100)
        lvgl.indev_point_emulator_update(60, 40, 1)
        run(100)
        lvgl.indev_point_emulator_update(60, 40, 0)
        run(100)
        local order = {}
        for _, e in ipairs(seen) do order[#order + 1] = tostring(e) end
        expect(table.concat(order, " "), table.concat({lvgl.EVENT_PRESSED, lvgl.EVENT_SHORT_CLICKED,
            lvgl.EVENT_CLICKED, lvgl.EVENT_RELEASED}, " "))

        -- A copy never shares the template's references: after both are
        -- deleted, two new callbacks each run their own function.
        local calls = {}
        local a = lvgl.btn_create(scr, nil)
        lvgl.obj_set_event_cb(a, function() calls[#calls + 1] = "a" end)
        local b = lvgl.btn_create(scr, a)
        lvgl.obj_del(a)
        lvgl.obj_del(b)
        run(20)
        calls = {}
        local c, d = lvgl.btn_create(scr, nil), lvgl.btn_create(scr, nil)
        lvgl.obj_set_event_cb(c, function(_, e) if e == 1 then calls[#calls + 1] = "c" end end)
        lvgl.obj_set_event_cb(d, function(_, e) if e == 1 then calls[#calls + 1] = "d" end end)
        expect(select(2, lvgl.event_send(c, 1)), 1)
        expect(select(2, lvgl.event_send(d, 1)), 1)
        run(20)
        expect(table.concat(calls, " "), "c d")

        -- On delete the function runs with 21 before its reference goes.
        local got = {}
        local e = lvgl.obj_create(scr, nil)
        lvgl.obj_set_event_cb(e, function(o, ev) got[#got + 1] = ev end)
        lvgl.obj_del(e)
        run(20)
        expect(got[#got], lvgl.EVENT_DELETE)
        expect(select("#", lvgl.event_send(nil, 1)), 0)
        expect(has("obj is NULL when event_send"), true)

        -- A script signal function sees the signals and the object still works.
        local sigs = 0
        local f = lvgl.btn_create(scr, nil)
        lvgl.obj_set_signal_cb(f, function() sigs = sigs + 1 end)
        lvgl.obj_set_size(f, 30, 30)
        expect(lvgl.obj_get_width(f), 30)
        lvgl.obj_set_style_local_bg_color(f, lvgl.BTN_PART_MAIN, 0, 0x1F00)
        run(50)
        lvgl.obj_del(f)
        run(20)
        expect(sigs > 0, true)
    )");
}

// An object's user data holds its script functions: scripts read them and
// set them, the object taking references of its own.
TEST_F(LvglLib, UserDataHoldsTheScriptFunctions) {
    // obj_get_user_data always gives two results, the event and the signal function, so as last
    // argument of obj_set_user_data it passes both on. Events are queued, and "b a" is the order
    // of sending, not of creation. A posted event carries its own hold on the function, which is
    // why "old" still runs after the replacement and why the registry count is compared only after
    // run(20). Both callbacks look up calls when they run, so assigning a new table resets the
    // record.
    Run(R"(
        assert(lvgl.init())
        local scr = lvgl.scr_act()
        run(20)
        local before = registry_functions()
        local a, b = lvgl.obj_create(scr, nil), lvgl.obj_create(scr, nil)
        local e0, s0 = lvgl.obj_get_user_data(a)
        expect(select("#", lvgl.obj_get_user_data(a)), 2)
        expect(e0 == nil and s0 == nil, true, "none yet")
        local calls, sigs = {}, 0
        local function f(o, e) if e == 1 then calls[#calls + 1] = o == a and "a" or "b" end end
        local function g() sigs = sigs + 1 end
        lvgl.obj_set_event_cb(a, f)
        lvgl.obj_set_signal_cb(a, g)
        local ef, sf = lvgl.obj_get_user_data(a)
        expect(ef == f and sf == g, true)

        lvgl.obj_set_user_data(b, lvgl.obj_get_user_data(a))
        lvgl.obj_set_size(b, 25, 25)
        lvgl.event_send(b, 1)
        lvgl.event_send(a, 1)
        run(20)
        expect(table.concat(calls, " "), "b a")
        expect(sigs > 0, true, "b's signals reach g")
        -- b's references are its own: a's deletion leaves them.
        lvgl.obj_del(a)
        run(20)
        calls = {}
        lvgl.event_send(b, 1)
        run(20)
        expect(table.concat(calls, " "), "b")
        -- Anything but functions removes them; the object keeps working.
        lvgl.obj_set_user_data(b, nil, nil)
        ef, sf = lvgl.obj_get_user_data(b)
        expect(ef == nil and sf == nil, true)
        lvgl.obj_set_size(b, 30, 20)
        expect(lvgl.obj_get_width(b), 30)
        calls = {}
        lvgl.event_send(b, 1)
        run(20)
        expect(#calls, 0)
        lvgl.obj_del(b)
        run(20)
        expect(registry_functions(), before, "every reference released")

        -- An event posted before its function is replaced still calls that function.
        local got = {}
        local c = lvgl.obj_create(scr, nil)
        lvgl.obj_set_event_cb(c, function(_, e) if e == 1 then got[#got + 1] = "old" end end)
        lvgl.event_send(c, 1)
        lvgl.obj_set_event_cb(c, function(_, e) if e == 1 then got[#got + 1] = "new" end end)
        lvgl.event_send(c, 1)
        run(20)
        expect(table.concat(got, " "), "old new")
        lvgl.obj_del(c)
        run(20)
        expect(registry_functions(), before)

        lvgl.obj_set_user_data(nil, f)
        expect(has("obj is NULL when set event cb"), true)
        expect(lvgl.obj_get_user_data(nil), nil)
    )");
}

// Animation records hold references of their script functions: a running
// copy keeps them until it ends, a template lets them go when freed or
// collected, and the registry is back where it was.
TEST_F(LvglLib, AnimationReferencesAreReleased) {
    // No task-handler pass happens inside the loop, so ten starts on o1 leave just the last, from
    // i = 20, to run: readies ends at 1. In that same round the template's exec function is
    // removed after the start, and values still grows, which proves the running copy has a hold of
    // its own. Collection runs twice because an object with a finalizer is finalized in one cycle
    // and its memory freed in a later one. 300 ms is well beyond the 50 ms of each animation, so
    // every copy has ended before the final count.
    Run(R"(
        assert(lvgl.init())
        local scr = lvgl.scr_act()
        local o1, o2 = lvgl.obj_create(scr, nil), lvgl.obj_create(scr, nil)
        run(20)
        collectgarbage()
        local before = registry_functions()
        local readies, values = 0, 0
        for i = 1, 20 do
            local a = lvgl.anim_t()
            lvgl.anim_init(a)
            lvgl.anim_set_var(a, o1)
            lvgl.anim_set_values(a, 0, 10)
            lvgl.anim_set_time(a, 50)
            lvgl.anim_set_exec_cb(a, function() values = values + 1 end)
            lvgl.anim_set_ready_cb(a, function() readies = readies + 1 end)
            -- Each start replaces the one running on the same variable.
            if i % 2 == 0 then lvgl.anim_start(a) end
            if i % 5 == 0 then lvgl.anim_set_exec_cb(a, nil) end
        end
        collectgarbage()
        collectgarbage()
        -- A template freed while its copy runs: the copy's functions still run.
        local t = lvgl.anim_create()
        lvgl.anim_set_var(t, o2)
        lvgl.anim_set_time(t, 50)
        local ready2 = 0
        lvgl.anim_set_exec_cb(t, function() end)
        lvgl.anim_set_ready_cb(t, function() ready2 = ready2 + 1 end)
        lvgl.anim_start(t)
        lvgl.anim_free(t)
        run(300)
        expect(readies, 1, "only the last started one ran to its end")
        expect(values > 0, true)
        expect(ready2, 1)
        collectgarbage()
        run(20)
        expect(registry_functions(), before)
    )");
}

// String maps are the binding's heap copies of the table's strings, always
// ending with "", with nothing else in them; a failed copy hands nothing over.
TEST_F(LvglLib, StringMapsAndTheirWidgets) {
    // A "\n" entry breaks the row and is no button, so "3" has index 2. Elements that are not
    // strings are skipped, the number 5 too, and a value that is no table leaves the old map. The
    // long string is made before squeeze(1024), so that only the map's copy of it can fail.
    // Collecting before run(50) makes the redraw read the map after the script's strings may be
    // gone. For the keyboard, a tenth of its width and height falls on the first key, "1" in
    // number mode; the screen is its parent, so its position is also the panel position.
    Run(R"(
        assert(lvgl.init())
        local scr = lvgl.scr_act()
        local m = lvgl.btnmatrix_create(scr, nil)
        lvgl.btnmatrix_set_map(m, {"1", "2", "\n", "3"})
        expect(lvgl.btnmatrix_get_btn_text(m, 2), "3")
        expect(lvgl.btnmatrix_get_btn_text(m, 3), nil, "the map ends after 3")
        collectgarbage()
        run(50)
        lvgl.btnmatrix_set_map(m, {"a", 5, {}, "b", true})
        expect(lvgl.btnmatrix_get_btn_text(m, 0), "a")
        expect(lvgl.btnmatrix_get_btn_text(m, 1), "b")
        expect(lvgl.btnmatrix_get_btn_text(m, 2), nil)
        lvgl.btnmatrix_set_map(m, "not a table")
        expect(lvgl.btnmatrix_get_btn_text(m, 1), "b")
        local long = string.rep("y", 4000)
        squeeze(1024)
        lvgl.btnmatrix_set_map(m, {"x", long, ""})
        unsqueeze()
        expect(lvgl.btnmatrix_get_btn_text(m, 0), "a", "a failed copy changes nothing")
        run(50)

        local mb = lvgl.msgbox_create(scr, nil)
        lvgl.msgbox_add_btns(mb, {"OK", "Cancel"})
        local bm = lvgl.msgbox_get_btnmatrix(mb)
        expect(lvgl.btnmatrix_get_btn_text(bm, 1), "Cancel")
        expect(lvgl.btnmatrix_get_btn_text(bm, 2), nil)
        run(50)

        -- Window buttons: the compatibility key keeps its symbol string.
        local w = lvgl.win_create(scr, nil)
        local n0 = lvgl.obj_count_children_recursive(w)
        expect(type(lvgl.win_add_btn(w, lvgl.SYMBOL_CLOSE)), "userdata")
        expect(type(lvgl.win_add_btn_right(w, nil)), "userdata")
        expect(lvgl.obj_count_children_recursive(w) > n0, true)
        collectgarbage()
        run(50)

        -- The keyboard's own handling, called from a script event function.
        local ta = lvgl.textarea_create(scr, nil)
        lvgl.textarea_set_text(ta, "")
        local kb = lvgl.keyboard_create(scr, nil)
        lvgl.keyboard_set_mode(kb, lvgl.KEYBOARD_MODE_NUM)
        lvgl.keyboard_set_textarea(kb, ta)
        lvgl.obj_set_event_cb(kb, lvgl.keyboard_def_event_cb) -- every event, the delete one too
        expect(lvgl.indev_drv_register("pointer", "emulator"), true)
        local x = lvgl.obj_get_x(kb) + lvgl.obj_get_width(kb) // 10
        local y = lvgl.obj_get_y(kb) + lvgl.obj_get_height(kb) // 10
        lvgl.indev_point_emulator_update(x, y, 1)
        run(60)
        lvgl.indev_point_emulator_update(x, y, 0)
        run(60)
        expect(lvgl.textarea_get_text(ta), "1")
        lvgl.obj_del(kb)
        lvgl.obj_del(mb)
        lvgl.obj_del(w)
        lvgl.obj_del(m)
        run(20)
    )");
}

// A new record starts as zeros, which the area shows: with y2 = 20 the height is 20 - 0 + 1 = 21,
// and with x1 = 10 the width is 0 - 10 + 1 = -9. Assigning an unknown field does nothing, while
// reading any field raises an error.
TEST_F(LvglLib, RecordsAndStyles) {
    // The 10,000 styles are collected every 500, so the heap never has to hold them all. The base
    // reading is taken without a collection first, hence "no more than" and not equality. An
    // unknown path name raises no error and the animation still runs to its end value of 100,
    // although its record is freed right after the start. An unknown theme returns nothing and
    // logs a warning.
    Run(R"(
        assert(lvgl.init())
        local area = lvgl.area_t()
        area.x1 = 10
        area.y2 = 20
        area.nothing = 5
        expect(pcall(function() return area.x1 end), false, "write-only")
        expect(lvgl.area_get_height(area), 21)
        expect(lvgl.area_get_width(area), -9)
        -- A record too small for what the toolkit writes is refused.
        local o = lvgl.obj_create(lvgl.scr_act(), nil)
        expect(pcall(lvgl.obj_get_coords, o, lvgl.calendar_date_t()), false)
        expect(pcall(lvgl.obj_get_coords, o, area), true)

        local img = lvgl.img_dsc_t()
        expect(pcall(function() img.data = "text" end), false)
        img.data = zbuff.create(64)
        img.header_w = 120
        img.header_h = 80
        img.header_cf = 4

        -- Styles created and never initialised are collected clean.
        local base = heap_used()
        for i = 1, 10000 do
            lvgl.style_t()
            if i % 500 == 0 then collectgarbage() end
        end
        collectgarbage()
        collectgarbage()
        expect(heap_used() <= base, true)
        local s = lvgl.style_t()
        lvgl.style_init(s)
        lvgl.style_set_radius(s, 0, 5)
        s = nil
        collectgarbage()

        local list = lvgl.style_list_t()
        expect(type(list), "userdata")
        lvgl.style_list_delete(list)

        local a = lvgl.anim_create()
        lvgl.anim_set_path_str(a, "bounce")
        lvgl.anim_set_path_str(a, "nope")
        lvgl.anim_set_var(a, o)
        lvgl.anim_set_values(a, 0, 100)
        lvgl.anim_set_time(a, 100)
        local vals = {}
        lvgl.anim_set_exec_cb(a, function(var, v) vals[#vals + 1] = v end)
        local ready = 0
        lvgl.anim_set_ready_cb(a, function() ready = ready + 1 end)
        lvgl.anim_start(a)
        lvgl.anim_free(a)
        run(300)
        expect(#vals > 0, true)
        expect(vals[#vals], 100)
        expect(ready, 1)
        lvgl.anim_set_exec_cb(nil, print)
        expect(has("obj is NULL when set event cb"), true)
        lvgl.anim_set_ready_cb(nil, print)
        expect(has("anim is NULL when set event cb"), true)

        local p = lvgl.anim_path_t()
        lvgl.anim_path_set_cb(p, "linear")
        lvgl.anim_path_t_free(p)
        lvgl.anim_path_set_cb(nil, "linear")
        expect(has("path is NULL when set event cb"), true)
        local m = lvgl.draw_mask_radius_param_t()
        lvgl.draw_mask_radius_param_t_free(m)

        expect(lvgl.theme_set_act("material_dark"), true)
        expect(select("#", lvgl.theme_set_act("neon")), 0)
        expect(has("W/lvgl no such theme neon"), true)
    )");
}

// Every registered function, called with no arguments: the toolkit's null
// handling applies and nothing crashes or leaks past what it keeps.
TEST_F(LvglLib, EveryFunctionKeyIsCallableBare) {
    // pcall is needed because many wrappers raise an error for a missing integer; such an error is
    // a fine outcome here, and only a crash or a hang fails. Keys that are not registered read as
    // nil and drop out by their type. init is skipped since it has already run, and sleep is left
    // out too. The walk goes on in list order, so each call meets the state the earlier ones left.
    // The check for more than 600 calls catches a walk that ended too soon, and run(50) lets the
    // toolkit work through what the calls set off.
    Run(R"(
        assert(lvgl.init())
        local skip = {init = true, sleep = true}
        local called = 0
        local i = 1
        while key(i) do
            local name = key(i)
            i = i + 1
            local f = lvgl[name]
            if type(f) == "function" and not skip[name] then
                pcall(f)
                called = called + 1
            end
        end
        run(50)
        expect(called > 600, true)
    )");
}

// Per widget group: create, call each of its keys with plain arguments, delete;
// the toolkit's heap is back where it started.
TEST_F(LvglLib, WidgetGroupsGiveBackTheirMemory) {
    // Groups are found by name: whatever precedes "_create" from entry 608 on, except qrcode and
    // keys not registered. Starting there also passes over aliases such as sw_create at entry 9.
    // Names containing "_del" are not called, since they could delete the object the next calls
    // use. The value 1 is given for each further argument, and refusals are absorbed by pcall. The
    // second run(20) delivers the delete events before the toolkit's memory is compared, and the
    // widget's name is the message of a failed check.
    Run(R"(
        assert(lvgl.init())
        local scr = lvgl.scr_act()
        run(50)
        local groups, i = {}, 608
        while key(i) do
            local name = key(i)
            local w = name:match("^(.+)_create$")
            if w and w ~= "qrcode" and type(lvgl[name]) == "function" then groups[#groups + 1] = w end
            i = i + 1
        end
        expect(#groups >= 10, true)
        for _, w in ipairs(groups) do
            -- The key walks leave much garbage: collected before each group,
            -- so the script's pool never runs short of a large block.
            collectgarbage()
            -- A group's first object may make the theme's styles for its
            -- kind, which the theme keeps for good: count from after it.
            lvgl.obj_del(lvgl[w .. "_create"](scr, nil))
            run(20)
            -- The key scan and the calls' error texts make many strings: a
            -- collection now keeps Lua's string table small on the script heap.
            collectgarbage()
            local before = toolkit_used()
            local o = lvgl[w .. "_create"](scr, nil)
            assert(o, w)
            local prefix, j = w .. "_", 608
            while key(j) do
                local name = key(j)
                if name:find(prefix, 1, true) == 1 and name ~= w .. "_create" and
                   not name:find("_del") and type(lvgl[name]) == "function" then
                    pcall(lvgl[name], o, 1, 1, 1, 1)
                end
                j = j + 1
            end
            run(40)
            lvgl.obj_del(o)
            run(20)
            expect(toolkit_used(), before, w)
        end
    )");
}

// The LCD's frame buffer is drawn into by the flush, area by area, so an
// object moved on it leaves the glass it leaves without one.
TEST_F(LvglLib, FrameBufferGlassMatchesDirectGlass) {
    // The frame buffer has to exist and automatic flushing be off before lvgl.init, so that the
    // whole run draws this way. The empty theme, no border and no radius make the object a plain
    // red block whose pixels can be compared exactly. At (150, 250) with size 20 by 10 it covers
    // 150 to 169 and 250 to 259: (169, 259) is its last pixel, and columns 149 and 170 lie just
    // outside.
    Run(R"(
        lcd.setupBuff(nil, true)
        lcd.autoFlush(false)
        assert(lvgl.init())
        lvgl.theme_set_act("empty")
        local o = lvgl.obj_create(lvgl.scr_act(), nil)
        lvgl.obj_set_size(o, 20, 10)
        lvgl.obj_set_style_local_bg_color(o, 0, 0, lvgl.color_hex(0xFF0000))
        lvgl.obj_set_style_local_bg_opa(o, 0, 0, 255)
        lvgl.obj_set_style_local_border_width(o, 0, 0, 0)
        lvgl.obj_set_style_local_radius(o, 0, 0, 0)
        lvgl.obj_set_pos(o, 10, 10)
        run(100)
        expect(pixel(15, 12), 0xFF0000)
        lvgl.obj_set_pos(o, 150, 250)
        run(100)
        expect(pixel(15, 12) ~= 0xFF0000, true, "the old place is cleared")
        expect(pixel(155, 255), 0xFF0000)
        expect(pixel(169, 259), 0xFF0000)
        expect(pixel(170, 259) ~= 0xFF0000, true)
        expect(pixel(149, 255) ~= 0xFF0000, true)
    )");
}

// The hand-written keys of the picking widgets: selected strings cut to the
// asked size, and a drop-down symbol and image-button sources the toolkit
// keeps by address, kept alive by the library after the script drops them.
TEST_F(LvglLib, PickerKeysKeepTheirStrings) {
    // The size given to dropdown_get_selected_str includes the ending zero, so 3 leaves room for
    // "be", and 0 is refused. The symbol and the image source are built at run time on purpose: a
    // literal would be held by the script's own constants and would survive even if the library
    // did not keep it. The churn loops collect and then fill the heap with new strings, so a lost
    // string would be overwritten. imgbtn_set_state makes the button measure its source again. In
    // its infinite mode the roller still counts 3 options and reports index 2 as 2.
    Run(R"(
        assert(lvgl.init())
        local scr = lvgl.scr_act()
        local dd = lvgl.dropdown_create(scr, nil)
        lvgl.dropdown_set_options(dd, "alpha\nbeta\ngamma")
        lvgl.dropdown_set_selected(dd, 1)
        expect(lvgl.dropdown_get_selected_str(dd, 32), "beta")
        expect(lvgl.dropdown_get_selected_str(dd, 3), "be")
        expect(pcall(lvgl.dropdown_get_selected_str, dd, 0), false)
        lvgl.dropdown_set_text(dd, ("pick"):rep(2))
        lvgl.dropdown_set_symbol(dd, ("#"):rep(3) .. "v")
        lvgl.dropdown_set_show_selected(dd, false)
        local churn = {}
        for _ = 1, 3 do
            collectgarbage()
            for i = 1, 200 do churn[i] = ("%d-%d"):format(i, i * 7) end
            churn = {}
        end
        expect(lvgl.dropdown_get_symbol(dd), "###v")
        expect(lvgl.dropdown_get_text(dd), "pickpick")
        run(60)

        local r = lvgl.roller_create(scr, nil)
        lvgl.roller_set_options(r, "one\ntwo\nthree", lvgl.ROLLER_MODE_INIFINITE)
        lvgl.roller_set_selected(r, 2, false)
        expect(lvgl.roller_get_selected(r), 2)
        expect(lvgl.roller_get_option_cnt(r), 3)
        expect(lvgl.roller_get_selected_str(r), "three")

        local ib = lvgl.imgbtn_create(scr, nil)
        lvgl.imgbtn_set_src(ib, lvgl.BTN_STATE_RELEASED, string.char(0xEF, 0x80, 0x8C) .. string.char(0xEF, 0x80, 0x8D))
        local w = lvgl.obj_get_width(ib)
        expect(w > 10, true, "two symbols wide")
        for _ = 1, 3 do
            collectgarbage()
            for i = 1, 200 do churn[i] = ("%d+%d"):format(i, i * 3) end
            churn = {}
        end
        lvgl.imgbtn_set_state(ib, lvgl.BTN_STATE_RELEASED)
        expect(lvgl.obj_get_width(ib), w, "measured again from the kept source")
        expect(lvgl.imgbtn_get_src(ib, lvgl.BTN_STATE_PRESSED), nil)
        run(60)
        lvgl.obj_del(dd)
        lvgl.obj_del(r)
        lvgl.obj_del(ib)
        run(20)
    )");
}

// The canvas's buffer comes from the board heap and goes with the canvas or
// when replaced; the canvas keeps its own signal function meanwhile. The
// chart's range and clearing keys, old and new names, and the gauge's needles.
TEST_F(LvglLib, CanvasChartAndGaugeHandWrittenKeys) {
    // 100 x 50 pixels of two bytes are 10,000 bytes, with under 100 for overhead. The canvas sits
    // at the screen's origin, so its pixel (99, 49) is also the panel's, and recolouring with red
    // leaves that red pixel red. The chart's 0 marks the bottom, its full height: 5 of 0..10 lies
    // at half of it, 5 of 0..20 a quarter above the bottom, with a small allowance for rounding.
    // Setting the secondary axis to 0..1000 must not move these. The gauge accepts fewer colours
    // than needles, and no table for none.
    Run(R"(
        assert(lvgl.init())
        local scr = lvgl.scr_act()
        run(50)
        collectgarbage()
        local base = heap_used()
        local c = lvgl.canvas_create(scr, nil)
        local made = heap_used()
        lvgl.canvas_set_buffer(c, nil, 100, 50, 4)
        local used = heap_used() - made
        expect(used >= 10000 and used < 10100, true, "100 x 50 true colour: " .. used)
        lvgl.canvas_fill_bg(c, lvgl.color_hex(0x0000FF), 255)
        lvgl.canvas_set_px(c, 99, 49, lvgl.color_hex(0xFF0000))
        expect(lvgl.canvas_get_px(c, 99, 49), lvgl.color_hex(0xFF0000))
        -- The canvas's own signal function still answers for its style.
        lvgl.obj_set_style_local_image_recolor(c, 0, 0, lvgl.color_hex(0xFF0000))
        lvgl.obj_set_style_local_image_recolor_opa(c, 0, 0, 200)
        expect(lvgl.obj_get_style_image_recolor_opa(c, 0), 200)
        run(50)
        expect(pixel(99, 49), 0xFF0000)
        lvgl.canvas_set_buffer(c, nil, 20, 10, 4)
        expect(heap_used() - made < 1000, true, "the replaced buffer is freed")
        -- An indexed buffer holds its palette before its rows.
        lvgl.canvas_set_buffer(c, nil, 9, 3, 7)
        lvgl.canvas_set_palette(c, 1, lvgl.color_hex(0x00FF00))
        lvgl.canvas_set_px(c, 8, 2, 1)
        expect(lvgl.canvas_get_px(c, 8, 2), lvgl.color_hex(0x00FF00))
        lvgl.canvas_set_buffer(c, nil, 3000, 2, 4) -- too wide: refused, kept
        expect(lvgl.canvas_get_px(c, 8, 2), lvgl.color_hex(0x00FF00))
        lvgl.obj_del(c)
        run(20)
        collectgarbage()
        expect(heap_used() <= base, true, "the canvas and its buffer are gone")

        local ch = lvgl.chart_create(scr, nil)
        local s = lvgl.chart_add_series(ch, lvgl.color_hex(0xFF0000))
        lvgl.chart_set_point_count(ch, 3)
        lvgl.chart_set_point_id(ch, s, 0, 0)
        lvgl.chart_set_point_id(ch, s, 5, 1)
        lvgl.chart_set_range(ch, 0, 10)
        lvgl.chart_set_y_range(ch, lvgl.CHART_AXIS_SECONDARY_Y, 0, 1000)
        local bottom, mid = lvgl.chart_get_y_from_index(ch, s, 0), lvgl.chart_get_y_from_index(ch, s, 1)
        expect(math.abs(bottom - 2 * mid) <= 1, true, "5 of 0..10 half way up")
        lvgl.chart_set_y_range(ch, lvgl.CHART_AXIS_PRIMARY_Y, 0, 20)
        mid = lvgl.chart_get_y_from_index(ch, s, 1)
        expect(math.abs(bottom - 4 * (bottom - mid)) <= 3, true, "5 of 0..20 a quarter up: " .. bottom .. " " .. mid)
        lvgl.chart_clear_series(ch, s)
        expect(lvgl.chart_get_point_id(ch, s, 1) < -30000, true, "cleared")
        lvgl.chart_set_point_id(ch, s, 7, 1)
        lvgl.chart_clear_serie(ch, s)
        expect(lvgl.chart_get_point_id(ch, s, 1) < -30000, true, "cleared by the old name")
        lvgl.obj_del(ch)

        local g = lvgl.gauge_create(scr, nil)
        lvgl.gauge_set_needle_count(g, 2, {lvgl.color_hex(0xFF0000)})
        expect(lvgl.gauge_get_needle_count(g), 2)
        lvgl.gauge_set_value(g, 1, 40)
        expect(lvgl.gauge_get_value(g, 1), 40)
        run(50)
        lvgl.gauge_set_needle_count(g, 0)
        expect(lvgl.gauge_get_needle_count(g), 0)
        lvgl.obj_del(g)
    )");
}

// Valid tile positions from a table of {x, y} tables: only those tiles load;
// the view takes the array over, and a new one replaces it.
TEST_F(LvglLib, TileViewValidPositionsFromATable) {
    // Each tile fills the panel, so the centre (120, 160) shows the colour of the active one, and
    // moves are made without animation to be complete at once. An invalid tile leaves the view
    // where it was. With a count of 2 and one position given, the missing one reads as (0, 0),
    // which can then be loaded. The heap is measured after the same steps both times: run, a drain
    // through pixel(0, 0), a collection. Without them, pending drawing or garbage would spoil the
    // exact comparison.
    Run(R"(
        assert(lvgl.init())
        lvgl.theme_set_act("empty")
        run(50)
        pixel(0, 0) -- the LCD task has drawn what was flushed
        collectgarbage()
        local heap = heap_used()
        local tv = lvgl.tileview_create(lvgl.scr_act(), nil)
        lvgl.tileview_set_valid_positions(tv, {{0, 0}, {1, 0}, {1, 1}}, 3)
        local colors = {0xFF0000, 0x00FF00, 0x0000FF}
        local at = {{0, 0}, {1, 0}, {1, 1}}
        for i = 1, 3 do
            local t = lvgl.obj_create(tv, nil)
            lvgl.obj_set_size(t, 240, 320)
            lvgl.obj_set_pos(t, at[i][1] * 240, at[i][2] * 320)
            lvgl.obj_set_style_local_bg_color(t, 0, 0, lvgl.color_hex(colors[i]))
            lvgl.obj_set_style_local_bg_opa(t, 0, 0, 255)
        end
        run(100)
        expect(pixel(120, 160), 0xFF0000)
        lvgl.tileview_set_tile_act(tv, 1, 1, false)
        run(100)
        expect(pixel(120, 160), 0x0000FF)
        lvgl.tileview_set_tile_act(tv, 0, 1, false)
        run(100)
        expect(pixel(120, 160), 0x0000FF, "(0, 1) is not valid")
        -- Two positions, the second missing: (1, 0) and (0, 0).
        lvgl.tileview_set_valid_positions(tv, {{1, 0}}, 2)
        run(100)
        expect(pixel(120, 160), 0x00FF00, "the first valid position")
        lvgl.tileview_set_tile_act(tv, 0, 0, false)
        run(100)
        expect(pixel(120, 160), 0xFF0000)
        lvgl.obj_del(tv)
        run(50)
        pixel(0, 0)
        collectgarbage()
        expect(heap_used(), heap, "the arrays are freed with the view")
    )");
}

// Highlighted dates from a table of date records (other elements read as
// zero dates); the calendar takes the array over.
TEST_F(LvglLib, CalendarHighlightedDatesFromRecords) {
    // The string among the dates keeps its place as a zero date, so the count stays 3 while only
    // two days are coloured. Highlighted days are drawn in the checked state, which is made pure
    // red. red() samples every fourth pixel, 59 columns by 45 rows, starting at row 60, and counts
    // hits; the limits are loose because a cell's exact size is not the point, only that two dates
    // give more red than one and none gives 0.
    Run(R"(
        assert(lvgl.init())
        -- The first calendar makes the theme's calendar styles for good.
        lvgl.obj_del(lvgl.calendar_create(lvgl.scr_act(), nil))
        run(50)
        pixel(0, 0)
        collectgarbage()
        local heap = heap_used()
        local cal = lvgl.calendar_create(lvgl.scr_act(), nil)
        lvgl.obj_set_size(cal, 240, 240)
        local function date(y, m, d)
            local r = lvgl.calendar_date_t()
            r.year, r.month, r.day = y, m, d
            return r
        end
        lvgl.calendar_set_showed_date(cal, date(2020, 3, 1))
        lvgl.obj_set_style_local_bg_color(cal, lvgl.CALENDAR_PART_DATE, lvgl.STATE_CHECKED, lvgl.color_hex(0xFF0000))
        lvgl.obj_set_style_local_bg_opa(cal, lvgl.CALENDAR_PART_DATE, lvgl.STATE_CHECKED, 255)
        local function red()
            run(100)
            local n = 0
            for y = 60, 236, 4 do
                for x = 4, 236, 4 do
                    if pixel(x, y) == 0xFF0000 then n = n + 1 end
                end
            end
            return n
        end
        expect(red(), 0)
        lvgl.calendar_set_highlighted_dates(cal, {date(2020, 3, 5), "not a date", date(2020, 3, 20)}, 3)
        expect(lvgl.calendar_get_highlighted_dates_num(cal), 3)
        local two = red()
        expect(two > 8, true, "two dates in red")
        lvgl.calendar_set_highlighted_dates(cal, {date(2020, 3, 5)}, 1)
        local one = red()
        expect(one > 4 and one < two, true, "one date in red")
        lvgl.obj_del(cal)
        run(50)
        pixel(0, 0)
        collectgarbage()
        expect(heap_used(), heap, "the arrays are freed with the calendar")
    )");
}

// cpicker_set_hsv takes the colour as hue, saturation and value.
TEST_F(LvglLib, ColourPickerSetHsv) {
    // The result tells whether the colour changed, so repeating the same values gives false. Hue
    // wraps around the circle, 370 - 360 = 10, while a saturation of 120 is limited to 100.
    Run(R"(
        assert(lvgl.init())
        local cp = lvgl.cpicker_create(lvgl.scr_act(), nil)
        expect(lvgl.cpicker_set_hsv(cp, 200, 50, 70), true)
        local h, s, v = lvgl.cpicker_get_hsv(cp)
        expect(h, 200)
        expect(s, 50)
        expect(v, 70)
        expect(lvgl.cpicker_set_hsv(cp, 200, 50, 70), false, "no change")
        lvgl.cpicker_set_hsv(cp, 370, 120, 100)
        h, s, v = lvgl.cpicker_get_hsv(cp)
        expect(h, 10)
        expect(s, 100)
        expect(pcall(lvgl.cpicker_set_hsv, cp, 1), false, "three integers")
        lvgl.obj_del(cp)
    )");
}

// A static text is the script's string itself: it stays alive while the
// label shows it, however the script made it.
TEST_F(LvglLib, StaticTextStaysAliveAfterCollection) {
    // string.rep and the number 12345 both give strings that the script itself keeps nowhere: the
    // number becomes a string only during the call. Without a hold by the library, the collection
    // would free the text before the label is drawn in run(100) and read back. Setting the second
    // text also replaces the first one that was held.
    Run(R"(
        assert(lvgl.init())
        local l = lvgl.label_create(lvgl.scr_act(), nil)
        lvgl.label_set_text_static(l, string.rep("ab", 20))
        collectgarbage()
        collectgarbage()
        run(100)
        expect(lvgl.label_get_text(l), string.rep("ab", 20))
        lvgl.label_set_text_static(l, 12345)
        collectgarbage()
        run(100)
        expect(lvgl.label_get_text(l), "12345")
        lvgl.obj_del(l)
    )");
}
