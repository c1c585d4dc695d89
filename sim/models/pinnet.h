// The pin net: the level of each of the chip's 96 pins, resolved from every
// driver attached to it (the GPIO block's output and pull-up, a UART's TX
// line, a test's or a device model's external driver). Models watch pins for
// level changes (edge interrupts, wake, a UART's RX line) and chosen pins can
// be traced to a VCD file with board time as the timestamp.
//
// Every function needs the board lock: models and event callbacks already
// hold it; a test takes `std::lock_guard g(vx::sim::board_lock());` around
// its calls (and releases it before running the board).
#pragma once

#include <stdint.h>

#include <functional>
#include <string>

namespace vx::sim::pins {

constexpr int kPinCount = 96; // ports A-F of 16; pin = port * 16 + bit
constexpr int kNoPin = 96;    // "no pin" everywhere

// What one driver does to one pin. Strong drives beat pulls; when strong drives
// disagree the pin reads low (the fight is logged once per pin) and when pulls
// disagree it reads low too. A pin that nothing drives or pulls floats and
// keeps the level it last had (it starts low).
enum class Drive : uint8_t {
    Off = 0,  // high impedance
    Low,      // push-pull or open-drain low
    High,     // push-pull high
    PullUp,   // weak high
    PullDown, // weak low
};

// A driver owner: one Drive per pin. Owners live as long as the process; a
// model attaches once (constructor) and re-drives its pins in its reset().
using Owner = int;
Owner attach(const char *name);
// Sets what `owner` does to `pin`; pins out of range are ignored (false).
bool drive(Owner owner, int pin, Drive d);
Drive driving(Owner owner, int pin);
// Releases every pin of `owner` (Drive::Off).
void release(Owner owner);

bool level(int pin); // false for pins out of range
// True when some owner drives or pulls the pin (it does not float).
bool driven(int pin);
// True when strong drivers of the pin disagree.
bool contention(int pin);

// Called synchronously on every change of the pin's level, after the new level
// is in place (`level(pin)` already reads it). A callback may drive pins.
using ChangeFn = std::function<void(int pin, bool level)>;
using WatchId = int;
WatchId watch(int pin, ChangeFn fn); // 0 for a pin out of range
void unwatch(WatchId id);

// "PA5", "PF15" (name of a pin); pin numbers "5" and names are both accepted
// by parse_pin, which returns kNoPin when the text is neither.
std::string pin_name(int pin);
int parse_pin(const std::string &text);

// Traces the pins named in `list` ("PA5,PB0,17"; "all" for every pin) to the
// VCD file at `path`, timescale 1 ns, from the current board time on. Returns
// false (and traces nothing) when the list or the file is bad. The file is
// written as changes happen, so it is complete whenever the boot ends.
// vexora-sim starts it from its --trace-pins and --vcd options; a later boot
// appends to the same file with its time after the earlier boots'.
bool trace_start(const std::string &list, const std::string &path);
void trace_stop();
bool trace_list_ok(const std::string &list);

} // namespace vx::sim::pins
