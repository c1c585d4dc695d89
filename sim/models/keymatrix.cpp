// The switch matrix: whenever an output line or a key changes, each input is
// driven to the active level if a pressed key joins it to an output driven to
// that level, and left alone otherwise (its own pull decides).
#include "keymatrix.h"

#include <set>
#include <utility>

#include "pinnet.h"
#include "sim/board.h"

namespace vx::sim::keymatrix {
namespace {

struct Matrix {
    pins::Owner owner = 0;
    std::vector<int> outputs, inputs;
    std::vector<pins::WatchId> watches;
    std::set<std::pair<unsigned, unsigned>> down;
    bool active_low = true;
    bool updating = false;
};
Matrix g_m;

// An output passes the active level only when something drives it there,
// not when it merely floats at it.
bool active(int pin) {
    return pins::driven(pin) && pins::level(pin) == !g_m.active_low;
}

void update() {
    if (g_m.updating) return;
    g_m.updating = true;
    for (unsigned c = 0; c < g_m.inputs.size(); c++) {
        bool on = false;
        for (unsigned r = 0; r < g_m.outputs.size() && !on; r++)
            on = g_m.down.count({r, c}) && active(g_m.outputs[r]);
        pins::Drive d = !on ? pins::Drive::Off : g_m.active_low ? pins::Drive::Low : pins::Drive::High;
        pins::drive(g_m.owner, g_m.inputs[c], d);
    }
    g_m.updating = false;
}

} // namespace

void wire(const std::vector<int> &outputs, const std::vector<int> &inputs, bool active_low) {
    if (!g_m.owner) g_m.owner = pins::attach("key matrix");
    for (pins::WatchId w : g_m.watches)
        pins::unwatch(w);
    pins::release(g_m.owner);
    g_m.watches.clear();
    g_m.down.clear();
    g_m.outputs = outputs;
    g_m.inputs = inputs;
    g_m.active_low = active_low;
    for (int pin : outputs)
        g_m.watches.push_back(pins::watch(pin, [](int, bool) { update(); }));
    update();
}

void key(unsigned output, unsigned input, bool down) {
    if (down)
        g_m.down.insert({output, input});
    else
        g_m.down.erase({output, input});
    update();
}

} // namespace vx::sim::keymatrix
