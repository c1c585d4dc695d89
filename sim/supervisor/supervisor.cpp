// The vexora-sim supervisor. Each boot runs in a child process, so a reset
// starts the firmware with fresh statics and fresh threads; the flash image
// (a file) and the carry page (RTC, boot count) survive into the next boot.
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../bridges/uart_bridge.h"
#include "../bridges/usb_redir.h"
#include "../core/core.h"
#include "../models/panel_attach.h"
#include "../models/pinnet.h"
#include "../models/adc.h"
#include "../models/camera.h"
#include "../models/gnss.h"
#include "../models/rng.h"
#include "../models/sx126x.h"
#include "../models/w5500.h"
#include "kernel.h"
#include "sim/supervisor.h"
#include "sim_console.h"
#include "sim_script_option.h"

#include <new>

// Turns the command line into options, then forks one child per boot and decides from that child's
// exit status whether to start another. The child sets up the board and calls Reset_Handler; the
// parent just waits. The two share the carry page, which must be mapped before the first fork,
// while the options reach the child as a copy. The parent forwards stop signals to the boot; the
// child puts those signals back to their defaults and installs handlers for crashes, so a crash
// comes back as an exit code like other resets.
extern "C" void Reset_Handler(void);

namespace vx::sim {
namespace {

// Filled once by parse() in the parent. Each boot works on the copy that fork gives it, so a
// change made during one boot does not reach the next.
struct Options {
    BoardConfig board;
    // Looked at after a boot ends with a reset code; the supervisor then returns that code instead
    // of forking again.
    bool exit_on_reset = false;
    bool any_cpu = false;
    // Acted on after the whole command line has parsed, so a bad option after --help still ends in
    // the usage error.
    bool help = false;
};

// One row of the option table. The apply functions are lambdas without captures, so they can keep
// a value only in Options or through the functions they call.
struct OptionDef {
    const char *name; // without the leading dashes
    // Besides being shown in the help, a non-null text makes parse() demand a value, either after
    // '=' or as the next argument.
    const char *arg;  // nullptr: a flag
    const char *help;
    // Returns false to refuse the value. A flag gets an empty string. The pointer is to a string
    // local to one round of parse()'s loop, so whoever needs the text later must copy it.
    bool (*apply)(Options &, const char *value);
};

// Every option of vexora-sim, in the order --help lists them. Models and
// bridges that need an option add a row here and read it from
// board_config().options.
const OptionDef kOptions[] = {
    {"flash", "FILE", "flash image (4 MiB), created erased (0xFF) when missing; default vexora-flash.bin",
     [](Options &o, const char *v) {
         o.board.flash_path = v;
         // Refuses an empty name, as in "--flash=".
         return *v != 0;
     }},
    {"max-time", "SECONDS", "stop with exit code 0 after this much board time, counted over all boots",
     [](Options &o, const char *v) {
         // strtod stores here where it stopped reading. "5s" leaves it on the 's' and is refused;
         // an empty string leaves it at the terminator, but then the value is 0 and is refused for
         // that.
         char *end = nullptr;
         double s = strtod(v, &end);
         // Zero must not pass, because supervisor_main takes a max_time of 0 to mean no limit.
         if (!end || *end || s <= 0 || s > 1e9) return false;
         o.board.max_time = static_cast<Tick>(s * kTicksPerSecond);
         return true;
     }},
    {"exit-on-reset", nullptr, "stop at the first reset; the exit code says why (10, 11, 12 below)",
     [](Options &o, const char *) { return o.exit_on_reset = true; }},
    {"realtime", nullptr, "let the board clock follow the host's clock (default: virtual time)",
     [](Options &o, const char *) { return o.board.realtime = true; }},
    {"any-cpu", nullptr, "let the board's threads run on any host CPU (default: all on one, cheap hand-offs)",
     [](Options &o, const char *) { return o.any_cpu = true; }},
    {"uart0", "MODE", "debug UART to stdio (default), pty (its path printed at start), rfc2217:PORT or none",
     [](Options &, const char *v) { return vx::bridge::uart0_option(v); }},
    {"trace-pins", "LIST", "trace these pins (PA5,PB0,17 or all) to the --vcd file",
     [](Options &, const char *v) { return pins::trace_list_ok(v); }},
    {"vcd", "FILE", "VCD file of the traced pins (default vexora-pins.vcd)",
     [](Options &, const char *v) { return *v != 0; }},
    {"sdcard", "IMAGE", "an SD card (SPI mode) over this image file on SPI bus 0, chip select PA3",
     [](Options &, const char *v) { return *v != 0; }},
    {"sdcard-type", "sdhc|sdsc",
     "the card's profile: high capacity (block addresses, default) or standard capacity (byte addresses)",
     [](Options &, const char *v) { return strcmp(v, "sdhc") == 0 || strcmp(v, "sdsc") == 0; }},
    {"spiflash", "IMAGE",
     "a 25-series SPI NOR flash over this image (created erased, 4 MiB, when missing) on SPI bus 2, chip "
     "select PB3",
     [](Options &, const char *v) { return *v != 0; }},
    {"lcd", "MODEL[:PNG]",
     "a TFT panel (st7735, st7735s, st7735v, st7789, st7796, gc9a01, ili9341, ili9486, gc9106l, gc9306x, "
     "nv3037; -WxH for another glass, e.g. st7789-240x240) on SPI bus 5, CS PC0, DC PC1, reset PC2; its "
     "glass "
     "goes to PNG (default vexora-lcd.png)",
     [](Options &, const char *v) { return lcd_option_ok(v); }},
    {"lcd-pins", "WIRING", "where the TFT is wired, e.g. bus=5,cs=PC0,dc=PC1,rst=PC2 (none for no pin)",
     [](Options &, const char *v) { return pins_option_ok(v); }},
    {"lcd-slow", "NS[/MS]",
     "a slow TFT: each byte takes at least NS ns on the bus and a memory write starts at least MS ms after "
     "the previous one",
     [](Options &, const char *v) { return slow_option_ok(v); }},
    {"oled", "MODEL[:PNG]",
     "a monochrome panel (ssd1306, ssd1306-128x32, ssd1309, sh1106, sh1107, sh1107-128x128, sh1108 on I2C "
     "at 0x3C; st7565, st7567, uc1701 and the grey ssd1322 on SPI bus 1, CS PA4, DC PA5, reset PB0); PNG "
     "default vexora-oled.png",
     [](Options &, const char *v) { return oled_option_ok(v); }},
    {"oled-pins", "WIRING",
     "where the monochrome panel is wired: i2c=0x3D, or bus=1,cs=PA4,dc=PA5,rst=PB0 for SPI",
     [](Options &, const char *v) { return pins_option_ok(v); }},
    {"eink", "MODEL[:PNG]",
     "an e-paper panel, bw-WxH or bwr-WxH (black/white/red), e.g. bw-200x200, on SPI bus 1, CS PA10, DC "
     "PA11, reset PA12, busy PA13; PNG default vexora-eink.png",
     [](Options &, const char *v) { return eink_option_ok(v); }},
    {"eink-pins", "WIRING", "where the e-paper panel is wired, e.g. bus=1,cs=PA10,dc=PA11,rst=PA12,busy=PA13",
     [](Options &, const char *v) { return pins_option_ok(v); }},
    {"fontchip", "ROM", "a font chip (03h/0Bh reads) over this ROM image on SPI bus 5, CS PC3",
     [](Options &, const char *v) { return *v != 0; }},
    {"fontchip-pins", "WIRING", "where the font chip is wired, e.g. bus=5,cs=PC3",
     [](Options &, const char *v) { return pins_option_ok(v); }},
    {"png-every-frame", nullptr,
     "rewrite a panel's PNG after every frame (a TFT memory write, a monochrome RAM write, an e-paper "
     "refresh), not only when the boot ends",
     [](Options &, const char *) { return true; }},
    {"rng-seed", "N", "seed of the random generator (reproducible runs)",
     [](Options &, const char *v) { return rng_seed_ok(v); }},
    {"script", "DIR|FILE",
     "pack DIR (or one FILE) into a script image, written to flash at 0x01300000 before the first boot",
     [](Options &, const char *v) { return vx::scriptimage::sim_script_option(v); }},
    {"w5500", "BUS,CS,INT,RST[,LINK]",
     "a W5500 on SPI bus BUS (the script's id: 0-2 or 5) with its chip-select, INTn, RSTn and optional link "
     "LED pins",
     [](Options &, const char *v) { return w5500::wiring_option(v); }},
    {"net", "MODE",
     "the W5500's network: user (default; DHCP and DNS answered, the gateway is the host's loopback; "
     "user,host=NAME[=IP] adds DNS names), netns:NAME[,dev=IF] (a veth from tools/netns.sh) or none",
     [](Options &, const char *v) { return w5500::net_option(v); }},
    {"w5500-fault", "LIST",
     "W5500 faults at board seconds: unplug@S, plug@S, absent@S, present@S, conflict@S, cr-stuck@S, cr-ok@S, "
     "send-ok-delay=MS",
     [](Options &, const char *v) { return w5500::fault_option(v); }},
    {"adc", "CH=MV,...", "millivolts on ADC inputs 0-6 (default 0), e.g. 1=1200,6=3300",
     [](Options &, const char *v) { return adc::parse_inputs(v, false); }},
    {"adc-file", "FILE", "ADC input millivolts from a file: CH=MV pairs, one or more a line, # comments",
     [](Options &, const char *v) { return adc::parse_file(v, false); }},
    {"dac-wav", "FILE",
     "write what the DAC converts to this WAV file (16-bit mono at the DAC's rate; later boots append)",
     [](Options &, const char *v) { return *v != 0; }},
    {"usb-pcap", "FILE",
     "write every USB transfer on the board's port to FILE, a usbmon capture (pcap, link type 220) that "
     "tshark reads",
     [](Options &, const char *v) { return *v != 0; }},
    {"usbredir", "PORT|PATH",
     "offer the board's USB device over usbredir on 127.0.0.1:PORT or a unix socket PATH (for qemu's "
     "-device usb-redir)",
     [](Options &, const char *v) { return vx::bridge::usbredir_option(v); }},
    {"usb-serial-out", "FILE",
     "a host on the board's USB port, in board time, that configures the device, opens its virtual serial "
     "port and writes all the board sends on it to FILE (not with --usbredir)",
     [](Options &, const char *v) { return *v != 0; }},
    {"camera", "PNG[,PNG...]|unplugged",
     "a parallel camera sensor behind the camera interface (I2C 0x21): its frames are these PNG files in "
     "turn, "
     "repeating; unplugged: a sensor that answers nothing and sends nothing",
     [](Options &, const char *v) { return camera::camera_option_ok(v); }},
    {"camera-mode", "LIST",
     "the sensor's output: rgb565 (default) or grey, size=WxH (default the first PNG's), pclk=HZ (default "
     "24000000), i2c=ADDR",
     [](Options &, const char *v) { return camera::camera_mode_option_ok(v); }},
    {"gnss", "FILE|pty",
     "a GNSS receiver playing the NMEA sentences of FILE into a UART, an epoch a second (blank lines, or "
     "each "
     "sentence of the first one's type, start an epoch); pty: sentences typed into a pty (its path printed)",
     [](Options &, const char *v) { return gnss::gnss_option_ok(v); }},
    {"gnss-mode", "LIST",
     "the receiver's line and pace: uart=N (1-3, default 2), baud=B (default 9600), period=MS (default "
     "1000), "
     "start=MS (first epoch, default 1000), loop",
     [](Options &, const char *v) { return gnss::gnss_mode_option_ok(v); }},
    {"lora", "sx1268|llcc68",
     "a LoRa radio on SPI bus 1, CS PB8, reset PB9, BUSY PB10, DIO1 PB11 (--lora-pins changes them)",
     [](Options &, const char *v) { return sx126x::lora_option_ok(v); }},
    {"lora-pins", "WIRING", "where the radio is wired, e.g. bus=1,cs=PB8,rst=PB9,busy=PB10,dio1=PB11",
     [](Options &, const char *v) { return sx126x::lora_pins_option_ok(v); }},
    {"lora-air", "LOCAL:PEER",
     "the radio's air: UDP from 127.0.0.1:LOCAL to 127.0.0.1:PEER, another vexora-sim given PEER:LOCAL; "
     "one's packet is the other's after its time on air",
     [](Options &, const char *v) { return sx126x::air_option_ok(v); }},
    {"report", nullptr,
     "when --max-time stops the board, print the kernel's task table (name, stack, priority)",
     [](Options &, const char *) { return true; }},
    {"help", nullptr, "show this text", [](Options &o, const char *) { return o.help = true; }},
};

} // namespace

// Outside the anonymous namespace so that other files can call it, and it does not return. _exit
// skips the usual stdio flush, hence the explicit one. When a boot calls this, the exit code is
// not one of the reset codes, so the supervisor stops with it rather than booting again.
void option_failure(const std::string &what) {
    fprintf(stderr, "vexora-sim: %s\n", what.c_str());
    fflush(stderr);
    _exit(kExitBoardError);
}

namespace {

// Goes to stdout when asked for with --help and to stderr after a bad command line.
void usage(FILE *to) {
    fprintf(to, "usage: vexora-sim [options]\n\nRuns the Vexora firmware on the virtual zk8810 board.\n\n");
    for (const OptionDef &d : kOptions) {
        std::string left = std::string("--") + d.name + (d.arg ? std::string(" ") + d.arg : "");
        // The width is a minimum: "--flash FILE" is padded to 22 characters, while a longer one
        // such as "--sdcard-type sdhc|sdsc" is printed whole and pushes its help text right.
        fprintf(to, "  %-22s %s\n", left.c_str(), d.help);
    }
    // The numbers are typed into the text, not taken from the kExit constants, so a change to
    // those has to be repeated here.
    fprintf(to, "\nexit codes:\n"
                "   0  stopped: --max-time reached or the firmware returned\n"
                "   2  bad command line\n"
                "   3  the board could not start (flash image, memory map)\n"
                "  10  software reset (SYSRESETREQ), with --exit-on-reset\n"
                "  11  watchdog reset, with --exit-on-reset\n"
                "  12  fault (CPU fault, bus fault, crash), with --exit-on-reset\n"
                "Without --exit-on-reset every reset starts the next boot.\n");
}

// A host second without a preemption point is a hung board: from then on its
// clock follows host time (docs/architecture.md, "Time").
constexpr int kStallHostMs = 1000;

// Works from left to right and stops at the first error, after printing the reason; the caller
// adds the usage text. The defaults are set first so that options can replace them. A repeated
// option is applied again, and its last value is the one left in the options map.
bool parse(int argc, char **argv, Options &o) {
    o.board.flash_path = "vexora-flash.bin";
    o.board.stall_host_ms = kStallHostMs;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Searching backwards from position 0 can match only at the start, so this is a
        // starts-with test. "-h" is refused here.
        if (a.rfind("--", 0) != 0) {
            fprintf(stderr, "vexora-sim: unexpected argument '%s'\n", argv[i]);
            return false;
        }
        std::string name = a.substr(2), value;
        // Kept apart from the value itself so that "--flash=" counts as an empty value given, and
        // does not swallow the next argument.
        bool inline_value = false;
        // Splits at the first '=' alone, so "--adc=1=1200" gives the name "adc" and the value
        // "1=1200".
        if (size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            inline_value = true;
        }
        const OptionDef *def = nullptr;
        for (const OptionDef &d : kOptions)
            if (name == d.name) def = &d;
        if (!def) {
            fprintf(stderr, "vexora-sim: unknown option '--%s' (see --help)\n", name.c_str());
            return false;
        }
        if (def->arg && !inline_value) {
            if (i + 1 >= argc) {
                fprintf(stderr, "vexora-sim: --%s needs %s\n", def->name, def->arg);
                return false;
            }
            // Taken as it stands, even when it begins with dashes. Advancing i keeps the loop from
            // reading the value as an option.
            value = argv[++i];
        }
        if (!def->arg && inline_value) {
            fprintf(stderr, "vexora-sim: --%s takes no value\n", def->name);
            return false;
        }
        if (!def->apply(o, value.c_str())) {
            fprintf(stderr, "vexora-sim: bad value '%s' for --%s\n", value.c_str(), def->name);
            return false;
        }
        // Flags are stored too, with an empty value, so for them it is the presence of the key
        // that counts. The key has no leading dashes.
        o.board.options[name] = value;
    }
    return true;
}

// A crash of the firmware is a fault of the board: report it and end the boot.
void on_fatal_signal(int sig, siginfo_t *info, void *) {
    char msg[128];
    int n = snprintf(msg, sizeof msg, "vexora-sim: fault: %s at 0x%08lX\n", strsignal(sig),
                     static_cast<unsigned long>(reinterpret_cast<uintptr_t>(info->si_addr)));
    // Writes straight to the descriptor, because the _exit below would not flush stdio. The odd
    // cast drops a result the compiler may warn about.
    if (n > 0) (void)!write(2, msg, static_cast<size_t>(n));
    // Adds this boot's time to the shared total before the process ends. Without it a boot that
    // crashes would not count towards --max-time.
    carry().elapsed += now();
    _exit(kExitFault);
}

// A fatal signal outside this list, such as SIGABRT, takes its default action, and supervisor_main
// then turns the death by signal into kExitFault.
void install_fault_handlers() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_fatal_signal;
    // Selects the handler form with three arguments; the handler needs siginfo_t for the fault
    // address it prints.
    sa.sa_flags = SA_SIGINFO;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL})
        sigaction(sig, &sa, nullptr);
}

// Only one board thread runs at a time, and each hand-off wakes the next one:
// on the same host CPU that is a plain switch, across CPUs a cross-CPU wake-up
// that costs several times more. Every thread the boot starts inherits this;
// the CPU is the one the host scheduler gave the new process.
void pin_to_one_cpu() {
    int here = sched_getcpu();
    // Failing to pin costs speed, not correctness, so the boot goes on with the affinity it has.
    if (here < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(here, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// A stop signal for the supervisor is one for the boot too: the board loses
// power, it is not left running as an orphan.
volatile sig_atomic_t g_boot_pid = 0;
// The last stop signal received, 0 for none. The boot loop checks it before a fork, after a fork
// and after the wait.
volatile sig_atomic_t g_stop_signal = 0;
// One list for both sides: the parent catches these, and run_boot puts the same ones back to their
// defaults.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// Records the signal before looking at the pid. If it arrives while fork is returning, the pid is
// still 0 and the loop does the sending once it has stored the pid. The test for a positive pid
// matters, since kill with pid 0 would signal the whole process group.
void forward_stop(int sig) {
    g_stop_signal = sig;
    if (g_boot_pid > 0) kill(static_cast<pid_t>(g_boot_pid), sig);
}

void install_stop_forwarding() {
    struct sigaction sa;
    // The zeroed flags leave out SA_RESTART, so a stop signal can interrupt waitpid; the loop
    // around it copes with that.
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = forward_stop;
    sigemptyset(&sa.sa_mask);
    for (int sig : kStopSignals)
        sigaction(sig, &sa, nullptr);
}

// After the boot has gone: end the supervisor by the same signal.
[[noreturn]] void stop_by(int sig) {
    signal(sig, SIG_DFL);
    raise(sig);
    // Reached only if raise returns. It follows the shell's convention for death by signal, for
    // example 143 for SIGTERM (15).
    _exit(128 + sig);
}

// The child's whole life. It must not return, or the child would go on into the parent's loop. The
// order matters: signals and CPU affinity are settled before board_init, so that threads started
// later inherit them.
[[noreturn]] void run_boot(const Options &o, pid_t supervisor) {
    // The boot dies with its supervisor, even by SIGKILL (the parent-death
    // signal), and takes the stop signals the default way.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Covers a supervisor that died before the prctl took effect: its death signal would then not
    // come, but the parent pid has already changed.
    if (getppid() != supervisor) _exit(kExitStopped);
    // fork copied forward_stop into the child, where g_boot_pid is 0, so the handler would note
    // the signal and the boot would run on.
    for (int sig : kStopSignals)
        signal(sig, SIG_DFL);
    if (!o.any_cpu) pin_to_one_cpu();
    install_fault_handlers();
    board_init(o.board);
    {
        // The boot loader hands over with interrupts masked.
        Lock lk(board_lock());
        // Holds interrupts back until the firmware unmasks them, as the fallback Reset_Handler
        // does. The inner block releases the lock before the firmware starts.
        cpu().primask = 1;
    }
    Reset_Handler();
    // Reached when the firmware returns. The code is not a reset, so the supervisor stops as well.
    board_exit(kExitStopped);
}

} // namespace

int supervisor_main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        usage(stderr);
        return kExitUsage;
    }
    if (o.help) {
        usage(stdout);
        return kExitStopped;
    }
    // MAP_SHARED is what lets the parent see the child's writes after a fork; a private mapping
    // would give each boot its own copy and lose the elapsed time.
    void *page = mmap(nullptr, sizeof(Carry), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        perror("vexora-sim: carry page");
        return kExitBoardError;
    }
    Carry *c = new (page) Carry{};
    // Set before any fork, so each child inherits the pointer to the same page.
    set_carry_storage(c);
    install_stop_forwarding();
    // Taken before the fork, for run_boot to compare with its parent's pid.
    const pid_t self = getpid();
    for (;;) {
        // Text still buffered at the fork would exist in both processes and could be printed
        // twice.
        fflush(nullptr);
        // A signal that came between two boots found no pid to forward to; without this check
        // another boot would start.
        if (g_stop_signal) stop_by(g_stop_signal);
        pid_t pid = fork();
        if (pid < 0) {
            perror("vexora-sim: fork");
            return kExitBoardError;
        }
        if (pid == 0) run_boot(o, self);
        g_boot_pid = pid;
        if (g_stop_signal) kill(pid, g_stop_signal); // came before the pid was known
        int status = 0;
        // Waits again when a signal interrupts the call; the boot still has to be reaped.
        while (waitpid(pid, &status, 0) < 0) {
        }
        // Once reaped, the pid may be given to another process, which a late stop signal must not
        // hit.
        g_boot_pid = 0;
        // Comes before the status is judged, or a boot killed by the forwarded signal would be
        // reported as a fault and restarted.
        if (g_stop_signal) stop_by(g_stop_signal);
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : kExitFault;
        if (!WIFEXITED(status))
            fprintf(stderr, "vexora-sim: fault: boot %u ended by signal %d\n", c->boot_count,
                    WTERMSIG(status));
        // Software reset, watchdog and fault lead to another boot. Other codes, such as a normal
        // stop or a board error, become the supervisor's own exit code.
        if (code != kExitSoftwareReset && code != kExitWatchdog && code != kExitFault) return code;
        if (o.exit_on_reset) return code;
        // The total covers all boots, so firmware that keeps resetting still ends at the limit.
        if (o.board.max_time && c->elapsed >= o.board.max_time) return kExitStopped;
        // Left in the carry page for the next boot to find, and written only once it is certain
        // that there will be one.
        c->last_reset = static_cast<uint32_t>(code);
        c->boot_count++;
    }
}

} // namespace vx::sim

// Until the board layer links its start-up code, a bare board runs the kernel
// with nothing but its own tasks.
extern "C" __attribute__((weak)) void Reset_Handler(void) {
    static const char msg[] = "vexora-sim: no firmware linked; the board idles\n";
    // The size of the array includes the terminating NUL, which must not reach the console.
    sim_console_write(msg, sizeof msg - 1);
    // run_boot hands over with interrupts masked, so the kernel's start-up has to undo that.
    __enable_irq();
    vTaskStartScheduler();
}
