// vexora-sim's display options: which panels are attached, where, and the
// PNG files their glass is written to (when a boot ends and, with
// --png-every-frame, after every frame).
#include "panel_attach.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <sstream>

#include "sim/supervisor.h"

namespace vx::sim {
namespace {

struct Spec {
    std::string model, png;
};

// Splits at the first colon, so the path may hold more of them: "a:b:c" gives model "a" and path
// "b:c". Without a colon the default path applies; with a trailing one the path is empty, which
// the option checks refuse.
Spec split_spec(const std::string &v, const char *default_png) {
    Spec s;
    size_t colon = v.find(':');
    s.model = v.substr(0, colon);
    s.png = colon == std::string::npos ? default_png : v.substr(colon + 1);
    return s;
}

// Overwrites only the fields the text names, so w comes in with the defaults. A repeated key takes
// its last value, and bus and i2c each clear the other, so the later one picks the interface. On
// false, items before the bad one are already stored.
bool parse_wiring(const std::string &text, PanelWiring &w) {
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        size_t eq = item.find('=');
        if (eq == std::string::npos) return false;
        std::string key = item.substr(0, eq), val = item.substr(eq + 1);
        if (key == "bus") {
            char *end = nullptr;
            long b = strtol(val.c_str(), &end, 10);
            if (!end || *end || spi_port_of_bus(static_cast<int>(b)) < 0) return false;
            w.bus = static_cast<int>(b);
            w.i2c_addr = -1;
        } else if (key == "i2c") {
            char *end = nullptr;
            // Base 0 takes both "0x3D" and "61". The range leaves out the addresses that I2C
            // reserves at both ends.
            long a = strtol(val.c_str(), &end, 0);
            if (!end || *end || a < 0x08 || a > 0x77) return false;
            w.i2c_addr = static_cast<int>(a);
            w.bus = -1;
        } else {
            int pin = val == "none" ? pins::kNoPin : pins::parse_pin(val);
            // parse_pin() answers kNoPin for bad text too, so the word "none" tells a wanted
            // kNoPin from an error.
            if (val != "none" && pin == pins::kNoPin) return false;
            if (key == "cs")
                w.cs = pin;
            else if (key == "dc")
                w.dc = pin;
            else if (key == "rst")
                w.rst = pin;
            else if (key == "busy")
                w.busy = pin;
            else
                return false;
        }
    }
    return true;
}

// Reads "NS" or "NS/MS": nanoseconds per byte and, after the slash, milliseconds per frame, which
// is 0 when left out. The outputs are written only once the whole text has parsed, so a refused
// value leaves them alone.
bool parse_slow(const std::string &v, Tick &per_byte, Tick &per_frame) {
    char *end = nullptr;
    double ns = strtod(v.c_str(), &end), ms = 0;
    if (!end || end == v.c_str() || ns < 0 || ns > 1e9) return false;
    if (*end == '/') {
        const char *p = end + 1;
        ms = strtod(p, &end);
        if (!end || end == p || ms < 0 || ms > 1e6) return false;
    }
    if (*end) return false;
    // Adding 0.999 before the cast rounds up, so a limit of a fraction of a tick does not vanish:
    // 0.25 ticks becomes 1.249 and is stored as 1, while 0 stays 0.
    per_byte = static_cast<Tick>(ns * kTicksPerUs / 1000.0 + 0.999);
    per_frame = static_cast<Tick>(ms * kTicksPerMs);
    return true;
}

std::unique_ptr<tft::Tft> g_lcd;
std::unique_ptr<mono::PageController> g_oled;
std::unique_ptr<mono::Ssd1322> g_grey;
std::unique_ptr<epaper::Epaper> g_eink;
std::unique_ptr<fontchip::FontChip> g_font;

struct Picture {
    std::string path;
    std::function<panel::Image()> glass;
};
// The frame callbacks keep an index into this list, not a pointer, because push_back() may move
// the entries. Entries are only appended, so an index stays right.
std::vector<Picture> g_pictures;

void write_picture(const Picture &p) {
    std::string error;
    if (!panel::write_png(p.path, p.glass(), &error)) fprintf(stderr, "vexora-sim: %s\n", error.c_str());
}

[[noreturn]] void fail(const std::string &what) {
    fprintf(stderr, "vexora-sim: %s\n", what.c_str());
    fflush(stderr);
    // _exit() runs no exit handlers and flushes no streams, hence the fflush() before it.
    _exit(kExitBoardError);
}

// Null means the option was not given, which is different from an empty value.
const std::string *option(const char *name) {
    const auto &opts = board_config().options;
    auto it = opts.find(name);
    return it == opts.end() ? nullptr : &it->second;
}

PanelWiring wiring_from(const char *option_name, PanelWiring w) {
    if (const std::string *v = option(option_name)) parse_wiring(*v, w); // checked by the option table
    return w;
}

void on_frame_png(panel::SpiController &dev, size_t picture) {
    if (!option("png-every-frame")) return;
    dev.on_frame = [picture] { write_picture(g_pictures[picture]); };
}

void attach_spi(spi::SpiDevice *dev, const PanelWiring &w) {
    spi::attach_more(static_cast<unsigned>(spi_port_of_bus(w.bus)), dev, w.cs);
}

// The panels follow one order: preset, wiring, model, bus, picture. The glass lambdas capture
// nothing and read the globals, so a model must stay in its global until the last picture is
// written.
void attach_from_options() {
    std::lock_guard g(board_lock());
    if (const std::string *v = option("lcd")) {
        Spec s = split_spec(*v, "vexora-lcd.png");
        tft::Config cfg;
        tft::preset(s.model, cfg);
        // The preset fills cfg first, so --lcd-slow has the last word on the two times.
        if (const std::string *slow = option("lcd-slow"))
            parse_slow(*slow, cfg.min_byte_time, cfg.min_frame_time);
        PanelWiring w = wiring_from("lcd-pins", PanelWiring{5, -1, 32, 33, 34, pins::kNoPin});
        if (w.bus < 0) fail("--lcd-pins: a TFT needs an SPI bus");
        g_lcd = std::make_unique<tft::Tft>(cfg, panel::SpiController::Wiring{w.dc, w.rst});
        attach_spi(g_lcd.get(), w);
        g_pictures.push_back({s.png, [] { return g_lcd->glass(); }});
        on_frame_png(*g_lcd, g_pictures.size() - 1);
    }
    if (const std::string *v = option("oled")) {
        Spec s = split_spec(*v, "vexora-oled.png");
        PanelWiring spi_default{1, -1, 4, 5, 16, pins::kNoPin};
        if (s.model == "ssd1322") {
            PanelWiring w = wiring_from("oled-pins", spi_default);
            if (w.bus < 0) fail("--oled-pins: the SSD1322 is wired to SPI only");
            g_grey = std::make_unique<mono::Ssd1322>(mono::Ssd1322Config{},
                                                     panel::SpiController::Wiring{w.dc, w.rst});
            attach_spi(g_grey.get(), w);
            g_pictures.push_back({s.png, [] { return g_grey->glass(); }});
            on_frame_png(*g_grey, g_pictures.size() - 1);
        } else {
            mono::Config cfg;
            mono::preset(s.model, cfg);
            PanelWiring i2c_default{-1, 0x3C, pins::kNoPin, pins::kNoPin, pins::kNoPin, pins::kNoPin};
            // The chip's own interface picks the defaults. An option can still move an I2C chip to
            // SPI, since bus= clears the address; the test below stops only the opposite move.
            PanelWiring w = wiring_from("oled-pins", cfg.i2c ? i2c_default : spi_default);
            if (w.bus < 0 && !cfg.i2c) fail("--oled-pins: the " + s.model + " has no I2C interface");
            g_oled = std::make_unique<mono::PageController>(cfg, panel::SpiController::Wiring{w.dc, w.rst});
            if (w.bus >= 0)
                attach_spi(g_oled.get(), w);
            else
                i2c::attach(static_cast<uint16_t>(w.i2c_addr), &g_oled->i2c());
            g_pictures.push_back({s.png, [] { return g_oled->glass(); }});
            on_frame_png(*g_oled, g_pictures.size() - 1);
        }
    }
    if (const std::string *v = option("eink")) {
        Spec s = split_spec(*v, "vexora-eink.png");
        epaper::Config cfg;
        epaper::preset(s.model, cfg);
        PanelWiring w = wiring_from("eink-pins", PanelWiring{1, -1, 10, 11, 12, 13});
        if (w.bus < 0) fail("--eink-pins: e-paper needs an SPI bus");
        g_eink = std::make_unique<epaper::Epaper>(cfg, epaper::Epaper::Pins{w.dc, w.rst, w.busy});
        attach_spi(g_eink.get(), w);
        g_pictures.push_back({s.png, [] { return g_eink->glass(); }});
        on_frame_png(*g_eink, g_pictures.size() - 1);
    }
    if (const std::string *v = option("fontchip")) {
        g_font = std::make_unique<fontchip::FontChip>();
        std::string error;
        if (!g_font->open(*v, error)) fail(error);
        PanelWiring w =
            wiring_from("fontchip-pins", PanelWiring{5, -1, 35, pins::kNoPin, pins::kNoPin, pins::kNoPin});
        if (w.bus < 0) fail("--fontchip-pins: the font chip needs an SPI bus");
        attach_spi(g_font.get(), w);
    }
}
VX_SIM_INIT_HOOK("display panels", attach_from_options);

void write_pictures() {
    for (const Picture &p : g_pictures)
        write_picture(p);
}
VX_SIM_EXIT_HOOK("panel pictures", write_pictures);

} // namespace

// The numbers do not line up: script bus 5 is port 0, and buses 0 to 2 are ports 1 to 3.
// parse_wiring() relies on -1 to refuse other buses.
int spi_port_of_bus(int bus) {
    switch (bus) {
    case 0:
        return 1;
    case 1:
        return 2;
    case 2:
        return 3;
    case 5:
        return 0;
    default:
        return -1;
    }
}

bool lcd_option_ok(const std::string &v) {
    // The default "x" only has to be non-empty, so the path test below fails just for an explicit
    // empty path, as in "model:".
    Spec s = split_spec(v, "x");
    tft::Config c;
    return tft::preset(s.model, c) && !s.png.empty();
}

bool oled_option_ok(const std::string &v) {
    Spec s = split_spec(v, "x");
    mono::Config c;
    return (s.model == "ssd1322" || mono::preset(s.model, c)) && !s.png.empty();
}

bool eink_option_ok(const std::string &v) {
    Spec s = split_spec(v, "x");
    epaper::Config c;
    return epaper::preset(s.model, c) && !s.png.empty();
}

bool pins_option_ok(const std::string &v) {
    PanelWiring w;
    // parse_wiring() finds no items in an empty text and returns true, so emptiness is tested
    // here.
    return !v.empty() && parse_wiring(v, w);
}

bool slow_option_ok(const std::string &v) {
    Tick a, b;
    return parse_slow(v, a, b);
}

// Null unless --lcd was given; the global keeps ownership. The getters below work the same way.
tft::Tft *attached_lcd() {
    return g_lcd.get();
}
// --oled fills either this model or the one behind attached_grey_oled(), depending on the model
// name.
mono::PageController *attached_oled() {
    return g_oled.get();
}
mono::Ssd1322 *attached_grey_oled() {
    return g_grey.get();
}
epaper::Epaper *attached_eink() {
    return g_eink.get();
}
fontchip::FontChip *attached_fontchip() {
    return g_font.get();
}

} // namespace vx::sim
