// vexora-sim's W5500: --w5500 puts the chip on an SPI port with its pins,
// --net chooses the network behind it, --w5500-fault plays faults at set
// board times.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>

#include "sim/supervisor.h"
#include "w5500.h"

namespace vx::sim::w5500 {

// Turns the option texts for the chip, its network and its faults into a running Chip. The three
// *_option functions check a text with the same parsers that attach_from_options later uses, so
// both sides agree on the syntax. attach_from_options parses the wiring, builds the network, hands
// it to a new Chip and then queues the faults in board time under the board lock. The chip is
// shared through g_chip, which the queued faults and attached() read.
std::string ip_text(Ip ip) {
    char b[16];
    snprintf(b, sizeof b, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
    return b;
}

bool parse_ip(const std::string &text, Ip &ip) {
    unsigned a[4];
    char tail;
    if (sscanf(text.c_str(), "%u.%u.%u.%u%c", &a[0], &a[1], &a[2], &a[3], &tail) != 4) return false;
    for (unsigned v : a)
        if (v > 255) return false;
    ip = a[0] << 24 | a[1] << 16 | a[2] << 8 | a[3];
    return true;
}

namespace {

// A network that drops whatever it is given. It ignores the Sink as well, so a connect through it
// is reported neither as made nor as failed.
class NullNet final : public Network {
  public:
    const char *name() const override { return "none"; }
    void start(Sink *) override {}
    void configure(const Interface &) override {}
    void arp_request(Ip) override {}
    void tcp_connect(int, uint32_t, uint16_t, Ip, uint16_t, uint16_t) override {}
    void tcp_listen(int, uint32_t, uint16_t) override {}
    void tcp_send(int, uint32_t, std::vector<uint8_t>) override {}
    void tcp_room(int, uint32_t) override {}
    void tcp_shutdown(int, uint32_t) override {}
    void udp_open(int, uint32_t, uint16_t) override {}
    void udp_send(int, uint32_t, uint16_t, Ip, uint16_t, const Mac &, std::vector<uint8_t>) override {}
    void raw_open(int, uint32_t) override {}
    void raw_send(std::vector<uint8_t>) override {}
    void close(int, uint32_t) override {}
};

// Script bus ids (what w5500.init takes) to the SPI models' port numbers.
bool bus_to_port(unsigned bus, unsigned &port) {
    switch (bus) {
    case 0:
        port = 1;
        return true;
    case 1:
        port = 2;
        return true;
    case 2:
        port = 3;
        return true;
    // Ids 3 and 4 have no port and fall to the default, which leaves port untouched.
    case 5:
        port = 0;
        return true;
    default:
        return false;
    }
}

std::vector<std::string> split(const std::string &text, char sep) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, sep))
        out.push_back(item);
    // getline gives no item after a final separator, so it is added here: "a,b," becomes "a", "b"
    // and "". That lets the parsers refuse a trailing comma. An empty text gives an empty list.
    if (!text.empty() && text.back() == sep) out.push_back("");
    return out;
}

// Reads "netns:NAME[,dev=DEVICE]": "netns:lab,dev=veth1" gives lab and veth1, and without dev= the
// device is eth0. The outputs count only when the result is true.
bool parse_netns(const std::string &text, std::string &ns, std::string &dev) {
    if (text.rfind("netns:", 0) != 0) return false;
    std::vector<std::string> parts = split(text.substr(6), ',');
    // The name is later appended to /run/netns/, so a '/' in it would lead to another path.
    if (parts.empty() || parts[0].empty() || parts[0].find('/') != std::string::npos) return false;
    ns = parts[0];
    dev = "eth0";
    for (size_t i = 1; i < parts.size(); i++) {
        // Size 4 is a bare "dev=" with no device name.
        if (parts[i].rfind("dev=", 0) != 0 || parts[i].size() == 4) return false;
        dev = parts[i].substr(4);
    }
    return true;
}

// One change to the chip; the time is an absolute board tick.
struct Fault {
    enum Kind { Unplug, Plug, Absent, Present, Conflict, CrStuck, CrOk } kind;
    Tick at;
};
bool parse_faults(const std::string &text, std::vector<Fault> &faults, Tick &send_ok_delay) {
    static const struct {
        const char *name;
        Fault::Kind kind;
    } kNames[] = {{"unplug", Fault::Unplug},   {"plug", Fault::Plug},         {"absent", Fault::Absent},
                  {"present", Fault::Present}, {"conflict", Fault::Conflict}, {"cr-stuck", Fault::CrStuck},
                  {"cr-ok", Fault::CrOk}};
    for (const std::string &item : split(text, ',')) {
        if (item.rfind("send-ok-delay=", 0) == 0) {
            char *end = nullptr;
            // 14 is the length of "send-ok-delay=". Nothing after it reads as 0, and text after
            // the number is refused.
            double ms = strtod(item.c_str() + 14, &end);
            if (!end || *end || ms < 0 || ms > 1e6) return false;
            send_ok_delay = static_cast<Tick>(ms * kTicksPerMs);
            continue;
        }
        size_t at = item.find('@');
        if (at == std::string::npos) return false;
        std::string name = item.substr(0, at);
        char *end = nullptr;
        double s = strtod(item.c_str() + at + 1, &end);
        // strtod reads an empty string as 0 without complaint, so "unplug@" needs the size check
        // to be refused.
        if (!end || *end || at + 1 == item.size() || s < 0 || s > 1e9) return false;
        bool known = false;
        for (const auto &n : kNames)
            if (name == n.name) {
                faults.push_back({n.kind, static_cast<Tick>(s * kTicksPerSecond)});
                known = true;
            }
        if (!known) return false;
    }
    return true;
}

// Never destroyed at exit: the pin net it watches may be gone by then.
Chip *g_chip = nullptr;

// Any earlier chip goes first, so running this again replaces it. Without --w5500 g_chip stays
// null.
void attach_from_options() {
    const auto &opts = board_config().options;
    delete g_chip;
    g_chip = nullptr;
    auto w = opts.find("w5500");
    if (w == opts.end()) return;
    Wiring wiring;
    if (!parse_wiring(w->second, wiring)) return;
    std::unique_ptr<Network> net;
    auto n = opts.find("net");
    std::string mode = n == opts.end() ? "user" : n->second;
    std::string ns, dev, why;
    UserNetOptions user;
    if (parse_netns(mode, ns, dev)) {
        net = make_netns_network(ns, dev, &why);
    } else if (mode == "none") {
        net = make_null_network();
    } else if (parse_user_options(mode, user)) {
        net = make_user_network(user);
        // Set ahead of the null check below, which is the one place that prints it.
        why = "the user-mode network did not start";
    }
    if (!net) {
        fprintf(stderr, "vexora-sim: --net %s: %s\n", mode.c_str(), why.c_str());
        fflush(stderr);
        // _exit runs no exit handlers or static destructors and flushes no stdio, hence the fflush
        // before it.
        _exit(kExitBoardError);
    }
    g_chip = new Chip(wiring, std::move(net));
    std::vector<Fault> faults;
    Tick delay = 0;
    if (auto f = opts.find("w5500-fault"); f != opts.end()) parse_faults(f->second, faults, delay);
    // Held while the chip is set up and the faults are queued, since both touch board state.
    std::lock_guard g(board_lock());
    g_chip->set_send_ok_delay(delay);
    for (const Fault &f : faults) {
        schedule(f.at, [k = f.kind] {
            // Looked up when the fault fires, not captured: by then the chip may have been
            // replaced or removed.
            Chip *c = g_chip;
            if (!c) return;
            switch (k) {
            case Fault::Unplug:
                c->set_cable(false);
                break;
            case Fault::Plug:
                c->set_cable(true);
                break;
            case Fault::Absent:
                c->set_absent(true);
                break;
            case Fault::Present:
                c->set_absent(false);
                break;
            case Fault::Conflict:
                c->ip_conflict();
                break;
            case Fault::CrStuck:
                c->set_cr_stuck(true);
                break;
            case Fault::CrOk:
                c->set_cr_stuck(false);
                break;
            }
        });
    }
}
VX_SIM_INIT_HOOK("w5500", attach_from_options);

} // namespace

std::unique_ptr<Network> make_null_network() {
    return std::make_unique<NullNet>();
}

// "BUS,CS,INT,RST[,LINK]": the script's SPI bus id and pin names or numbers.
bool parse_wiring(const std::string &text, Wiring &w) {
    // "0,5,6,7" means bus 0, which is SPI port 1, then CS, INT and RST; a fifth part names LINK,
    // and without it w.link keeps its value. Fields are filled in one by one, so w is usable only
    // when the result is true.
    std::vector<std::string> parts = split(text, ',');
    if (parts.size() != 4 && parts.size() != 5) return false;
    char *end = nullptr;
    unsigned long bus = strtoul(parts[0].c_str(), &end, 10);
    // strtoul turns an empty string into 0, which would pass for bus 0 without the empty() test.
    if (parts[0].empty() || *end || !bus_to_port(static_cast<unsigned>(bus), w.spi_port)) return false;
    // In the order of the text: parts[1] goes to cs and parts[4], if given, to link.
    int *pins_[] = {&w.cs, &w.intn, &w.rstn, &w.link};
    for (size_t i = 1; i < parts.size(); i++) {
        int pin = pins::parse_pin(parts[i]);
        if (pin >= pins::kNoPin) return false;
        *pins_[i - 1] = pin;
    }
    return true;
}

// Null when no chip was attached.
Chip *attached() {
    return g_chip;
}

bool wiring_option(const char *text) {
    Wiring w;
    return parse_wiring(text, w);
}

// A malformed text fails silently here, while a missing namespace prints its own message. The
// device and the right to enter the namespace are not tested until the network starts.
bool net_option(const char *text) {
    std::string t = text, ns, dev;
    UserNetOptions user;
    if (t == "none" || parse_user_options(t, user)) return true;
    if (!parse_netns(t, ns, dev)) return false;
    if (access(("/run/netns/" + ns).c_str(), F_OK) != 0) {
        fprintf(stderr, "vexora-sim: no network namespace '%s' (tools/netns.sh up %s makes one)\n",
                ns.c_str(), ns.c_str());
        return false;
    }
    return true;
}

// A dry run of the parser; the faults and the delay it reads are thrown away.
bool fault_option(const char *text) {
    std::vector<Fault> faults;
    Tick delay = 0;
    return parse_faults(text, faults, delay);
}

} // namespace vx::sim::w5500
