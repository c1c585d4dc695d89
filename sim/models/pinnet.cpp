// The pin net: per-pin drivers resolved to a level, change watchers and the
// VCD writer. All state sits in one object guarded by the board lock.
#include "pinnet.h"

#include <stdio.h>

#include <cstdlib>
#include <vector>

#include "sim/board.h"

namespace vx::sim::pins {
namespace {

struct Watcher {
    WatchId id;
    int pin;
    ChangeFn fn;
};

// The drives are the truth; level and fight are what resolve() last worked out from them. An owner
// number indexes owners and drives alike, so both grow together.
struct Net {
    std::vector<std::string> owners;
    // drives[owner][pin]
    std::vector<std::vector<Drive>> drives;
    bool level[kPinCount] = {};
    bool fight[kPinCount] = {};
    bool fight_logged[kPinCount] = {};
    std::vector<Watcher> watchers;
    // Starts at 1, as 0 is what watch() returns for a refused request.
    WatchId next_watch = 1;
    // Tracing.
    FILE *vcd = nullptr;
    bool traced[kPinCount] = {};
    Tick last_stamp = UINT64_MAX;
    Tick time_offset = 0; // board time of earlier boots in the same file
};

Net &net() {
    // Built on first use, so a model that attaches during static initialisation finds it ready.
    static Net n;
    return n;
}

bool in_range(int pin) {
    return pin >= 0 && pin < kPinCount;
}

// VCD identifier of a traced pin: printable characters from '!'.
std::string vcd_id(int pin) {
    std::string id;
    int v = pin;
    // The digits are base 90, lowest first, from '!' to 'z'. Pins 0 to 89 take one character; pin
    // 95 gives 95 % 90 = 5, which is '&', then 95 / 90 = 1, which is '"'.
    do {
        id += static_cast<char>('!' + v % 90);
        v /= 90;
    } while (v);
    return id;
}

uint64_t ticks_to_ns(Tick t) {
    t += net().time_offset;
    // Whole microseconds and the rest are converted apart, since multiplying the full tick count
    // by 1000 first could overflow on a long run. If a microsecond had 240 ticks, 600 ticks would
    // give 2 * 1000 + 120 * 1000 / 240 = 2500 ns.
    return t / kTicksPerUs * 1000u + (t % kTicksPerUs) * 1000u / kTicksPerUs;
}

bool parse_list(const std::string &list, bool chosen[kPinCount]) {
    if (list == "all") {
        for (int pin = 0; pin < kPinCount; pin++)
            chosen[pin] = true;
        return true;
    }
    size_t pos = 0;
    // The <= lets the loop see an empty item at the end, so an empty list and "PA5," both reach
    // parse_pin() with empty text and are refused.
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        int pin = parse_pin(list.substr(pos, comma - pos));
        if (pin == kNoPin) return false;
        chosen[pin] = true;
        pos = comma + 1;
    }
    return true;
}

void trace_change(int pin, bool lvl) {
    Net &n = net();
    if (!n.vcd || !n.traced[pin]) return;
    Tick t = now();
    // Changes at the same tick share one time line. trace_open() sets last_stamp, so changes at
    // the tick of its start need no new one either.
    if (t != n.last_stamp) {
        fprintf(n.vcd, "#%llu\n", static_cast<unsigned long long>(ticks_to_ns(t)));
        n.last_stamp = t;
    }
    fprintf(n.vcd, "%c%s\n", lvl ? '1' : '0', vcd_id(pin).c_str());
    fflush(n.vcd);
}

void resolve(int pin) {
    Net &n = net();
    bool strong_low = false, strong_high = false, pull_up = false, pull_down = false;
    for (auto &d : n.drives) {
        switch (d[pin]) {
        case Drive::Low:
            strong_low = true;
            break;
        case Drive::High:
            strong_high = true;
            break;
        case Drive::PullUp:
            pull_up = true;
            break;
        case Drive::PullDown:
            pull_down = true;
            break;
        case Drive::Off:
            break;
        }
    }
    bool lvl = n.level[pin];
    n.fight[pin] = strong_low && strong_high;
    if (strong_low || strong_high)
        lvl = !strong_low;
    else if (pull_up || pull_down)
        lvl = !pull_down;
    if (n.fight[pin] && !n.fight_logged[pin]) {
        n.fight_logged[pin] = true;
        fprintf(stderr, "vexora-sim: pin %s driven high and low at once\n", pin_name(pin).c_str());
    }
    // A fight that begins on a pin already low ends here: the flag is set, but watchers and trace
    // see nothing, since the level did not change.
    if (lvl == n.level[pin]) return;
    n.level[pin] = lvl;
    trace_change(pin, lvl);
    // Copy: a callback may add or remove watchers.
    std::vector<ChangeFn> fns;
    for (auto &w : n.watchers)
        if (w.pin == pin) fns.push_back(w.fn);
    for (auto &fn : fns)
        fn(pin, lvl);
}

} // namespace

Owner attach(const char *name) {
    Net &n = net();
    n.owners.emplace_back(name ? name : "?");
    n.drives.emplace_back(kPinCount, Drive::Off);
    return static_cast<Owner>(n.owners.size() - 1);
}

bool drive(Owner owner, int pin, Drive d) {
    Net &n = net();
    if (!in_range(pin) || owner < 0 || owner >= static_cast<Owner>(n.drives.size())) return false;
    // Repeating a drive counts as success and resolves nothing.
    if (n.drives[owner][pin] == d) return true;
    n.drives[owner][pin] = d;
    resolve(pin);
    return true;
}

Drive driving(Owner owner, int pin) {
    Net &n = net();
    if (!in_range(pin) || owner < 0 || owner >= static_cast<Owner>(n.drives.size())) return Drive::Off;
    return n.drives[owner][pin];
}

void release(Owner owner) {
    // Goes through drive() pin by pin, so watchers may run while later pins are still driven.
    for (int pin = 0; pin < kPinCount; pin++)
        drive(owner, pin, Drive::Off);
}

bool level(int pin) {
    return in_range(pin) && net().level[pin];
}

bool driven(int pin) {
    if (!in_range(pin)) return false;
    for (auto &d : net().drives)
        if (d[pin] != Drive::Off) return true;
    return false;
}

bool contention(int pin) {
    return in_range(pin) && net().fight[pin];
}

WatchId watch(int pin, ChangeFn fn) {
    if (!in_range(pin) || !fn) return 0;
    Net &n = net();
    // Ids are not reused, so a stale one passed to unwatch() removes nothing. A new watcher is not
    // told the present level; it has to read level() itself.
    WatchId id = n.next_watch++;
    n.watchers.push_back({id, pin, std::move(fn)});
    return id;
}

void unwatch(WatchId id) {
    auto &w = net().watchers;
    for (auto it = w.begin(); it != w.end(); ++it)
        if (it->id == id) {
            w.erase(it);
            return;
        }
}

std::string pin_name(int pin) {
    if (!in_range(pin)) return "none";
    // Pin 37 is port 37 / 16 = 2, bit 5, so "PC5".
    return std::string("P") + static_cast<char>('A' + pin / 16) + std::to_string(pin % 16);
}

int parse_pin(const std::string &text) {
    if (text.empty()) return kNoPin;
    char *end = nullptr;
    if (text[0] >= '0' && text[0] <= '9') {
        long v = strtol(text.c_str(), &end, 10);
        return (*end == 0 && v >= 0 && v < kPinCount) ? static_cast<int>(v) : kNoPin;
    }
    if (text.size() < 3 || (text[0] != 'P' && text[0] != 'p')) return kNoPin;
    // Setting bit 0x20 folds upper case into lower: 'C' becomes 'c', port 2, and "PC5" gives 2 *
    // 16 + 5 = 37.
    int port = (text[1] | 0x20) - 'a';
    // The digit test is needed because strtol() would also take a sign or leading spaces, as in
    // "PA+5".
    if (port < 0 || port > 5 || text[2] < '0' || text[2] > '9') return kNoPin;
    long bit = strtol(text.c_str() + 2, &end, 10);
    return (*end == 0 && bit >= 0 && bit < 16) ? port * 16 + static_cast<int>(bit) : kNoPin;
}

bool trace_list_ok(const std::string &list) {
    bool chosen[kPinCount] = {};
    return parse_list(list, chosen);
}

namespace {

// Opens the file; a continuation (a later boot) appends its changes after the
// earlier boots' time instead of writing a new header.
bool trace_open(const std::string &list, const std::string &path, Tick offset, bool append) {
    // A bad list or file returns before trace_stop(), so a trace already running goes on.
    bool chosen[kPinCount] = {};
    if (!parse_list(list, chosen)) return false;
    FILE *f = fopen(path.c_str(), append ? "a" : "w");
    if (!f) return false;
    // The old trace ends before the new values go in: trace_stop() stamps its last line with the
    // old time offset and clears the traced flags.
    trace_stop();
    Net &n = net();
    n.vcd = f;
    n.time_offset = offset;
    for (int pin = 0; pin < kPinCount; pin++)
        n.traced[pin] = chosen[pin];
    if (!append) {
        fprintf(f, "$version vexora-sim pin net $end\n$timescale 1 ns $end\n$scope module zk8810 $end\n");
        for (int pin = 0; pin < kPinCount; pin++)
            if (chosen[pin])
                fprintf(f, "$var wire 1 %s %s $end\n", vcd_id(pin).c_str(), pin_name(pin).c_str());
        fprintf(f, "$upscope $end\n$enddefinitions $end\n");
    }
    fprintf(f, "#%llu\n%s", static_cast<unsigned long long>(ticks_to_ns(now())), append ? "" : "$dumpvars\n");
    // Each chosen pin gets its level now, because later lines tell only of changes. An appended
    // boot writes these levels too, just without the $dumpvars frame.
    for (int pin = 0; pin < kPinCount; pin++)
        if (chosen[pin]) fprintf(f, "%c%s\n", n.level[pin] ? '1' : '0', vcd_id(pin).c_str());
    if (!append) fprintf(f, "$end\n");
    fflush(f);
    n.last_stamp = now();
    return true;
}

// vexora-sim's --trace-pins LIST and --vcd FILE (either alone takes the
// other's default: every pin, vexora-pins.vcd).
void trace_from_options() {
    const auto &opts = board_config().options;
    auto list = opts.find("trace-pins"), file = opts.find("vcd");
    if (list == opts.end() && file == opts.end()) return;
    std::string l = list != opts.end() ? list->second : "all";
    std::string f = file != opts.end() ? file->second : "vexora-pins.vcd";
    std::lock_guard g(board_lock());
    const Carry &c = carry();
    if (!trace_open(l, f, c.elapsed, c.boot_count > 0))
        fprintf(stderr, "vexora-sim: cannot trace pins '%s' to %s\n", l.c_str(), f.c_str());
}

VX_SIM_INIT_HOOK("pin trace", trace_from_options);

} // namespace

bool trace_start(const std::string &list, const std::string &path) {
    // Offset 0 and no append: the times in the file are the board time of this boot alone.
    return trace_open(list, path, 0, false);
}

void trace_stop() {
    Net &n = net();
    // Does nothing without an open file, which lets trace_open() call it every time.
    if (!n.vcd) return;
    // The trace covers the time up to its stop: a decoder then sees the last
    // level held, not the file ending on an edge.
    if (now() != n.last_stamp) fprintf(n.vcd, "#%llu\n", static_cast<unsigned long long>(ticks_to_ns(now())));
    fclose(n.vcd);
    n.vcd = nullptr;
    for (bool &t : n.traced)
        t = false;
}

} // namespace vx::sim::pins
