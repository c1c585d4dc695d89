// A real host: a Linux guest under qemu attaches the board's USB device over
// usbredir, and its own drivers enumerate and configure the test device;
// lsusb reads its descriptors and the generic USB serial driver, bound by
// vendor and product id, sends bytes through the bulk loopback and back.
//
// The guest (tools/usb-guest.sh) is built once per build tree. KVM is tried
// where /dev/kvm is usable; a KVM that does not reach the guest's init in
// 15 s is remembered as unusable for that build tree and TCG is used.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "usb_fixture.h"

// The test packs a shell script into a copy of the guest's initrd, boots qemu against the board's
// usbredir socket and judges the run by searching the guest's serial log for expected strings. The
// board is set up and the device started first, because qemu connects to the socket as a client.
// BootGuest then watches qemu and advances the board in one loop. A KVM boot that misses the
// guest's init leaves a marker file and is followed by a TCG boot against the same board.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// The waits are bounded at about 20 s for the device (200 times 0.1 s) and 10 s for the tty. Raw
// mode without echo keeps the tty layer from altering the bytes or sending them back to the
// device, and the reader starts before the write so that it is there to catch the reply.
const char *kGuestScript = R"SH(#!/bin/sh
i=0
while [ ! -e /sys/bus/usb/devices/1-1/idVendor ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done
echo "CONFIG=$(cat /sys/bus/usb/devices/1-1/bConfigurationValue)"
lsusb
lsusb -v -d 1209:0001 2>/dev/null | grep -E "idVendor|idProduct|bConfigurationValue|bNumInterfaces|bEndpointAddress|wMaxPacketSize|iProduct"
insmod /lib/modules/usbserial.ko vendor=0x1209 product=0x0001
i=0
while [ ! -e /dev/ttyUSB0 ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
stty -F /dev/ttyUSB0 raw -echo
cat /dev/ttyUSB0 > /tmp/back &
reader=$!
sleep 0.3
printf 'through-the-model-and-back' > /dev/ttyUSB0
sleep 1
kill $reader
echo "BACK=$(cat /tmp/back)"
dmesg | grep -E "usb 1-1|usbserial|ttyUSB" | head -20
)SH";

// A file that does not exist yet gives an empty string, which lets BootGuest poll the serial log
// before qemu has created it.
std::string Slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class UsbGuest : public UsbTest {
  protected:
    // Left empty because the base class would boot a board without options; the test boots its own
    // with the usbredir socket.
    void SetUp() override {}

    // Boots the guest with qemu (accel kvm or tcg) until it powers off or
    // limit passes, running the board meanwhile. Returns the serial log.
    std::string BootGuest(const std::string &dir, const std::string &accel, int limit_s, int init_s,
                          bool *reached_init) {
        // The accelerator is part of the name so that a TCG run never reads text left by the KVM
        // run.
        std::string log = dir + "/serial-" + accel + ".log";
        std::string sock = dir + "/redir.sock";
        // With panic=-1 a panicking kernel reboots at once, and -no-reboot turns that into an exit
        // of qemu, so the loop below ends without waiting for its limit.
        std::vector<std::string> args = {"qemu-system-x86_64",
                                         "-accel",
                                         accel,
                                         "-m",
                                         "256",
                                         "-nodefaults",
                                         "-display",
                                         "none",
                                         "-no-reboot",
                                         "-monitor",
                                         "none",
                                         "-serial",
                                         "file:" + log,
                                         "-kernel",
                                         std::string(USB_GUEST_DIR) + "/vmlinuz",
                                         "-initrd",
                                         dir + "/initrd.img",
                                         "-append",
                                         "console=ttyS0 quiet panic=-1 vxtest=/vxtest.sh",
                                         "-chardev",
                                         "socket,id=ur,path=" + sock,
                                         "-device",
                                         "qemu-xhci,id=xhci",
                                         "-device",
                                         "usb-redir,chardev=ur,bus=xhci.0"};
        // Position 3 is just after the program name, "-accel" and its value. The host CPU model is
        // not available under TCG.
        if (accel == "kvm") args.insert(args.begin() + 3, {"-cpu", "host"});
        // These pointers refer to the strings inside args, so args must be complete before this
        // point and stay unchanged until the spawn.
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        std::string qlog = dir + "/qemu-" + accel + ".log";
        posix_spawn_file_actions_addopen(&fa, 1, qlog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Comes after the open, so that stderr shares the log file and its offset with stdout.
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        pid_t pid;
        int rc = posix_spawnp(&pid, "qemu-system-x86_64", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) return "";
        auto start = Clock::now();
        *reached_init = false;
        for (;;) {
            int status;
            // WNOHANG gives 0 while qemu runs; once it returns the pid the child is already reaped
            // and needs no further wait.
            if (waitpid(pid, &status, WNOHANG) == pid) break;
            double s = std::chrono::duration<double>(Clock::now() - start).count();
            if (!*reached_init && Slurp(log).find("vxtest: init") != std::string::npos) *reached_init = true;
            // Both limits are host seconds. With 60 and 15, a guest without init is killed after
            // 15 s, while one that got there may run on to 60 s.
            if (s > limit_s || (!*reached_init && s > init_s)) {
                kill(pid, SIGKILL);
                // Blocks until qemu is really gone, so a following boot does not share the socket
                // with it.
                waitpid(pid, &status, 0);
                break;
            }
            vx::sim::run_for(20 * vx::sim::kTicksPerMs);
        }
        return Slurp(log) + "\n--- qemu ---\n" + Slurp(qlog);
    }
};

TEST_F(UsbGuest, LinuxEnumeratesConfiguresAndLoopsBytesThroughTheDevice) {
    if (system("command -v qemu-system-x86_64 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "qemu-system-x86_64 is not installed (tools/install-deps.sh)";
    std::string build = std::string("bash ") + USB_GUEST_SH + " " + USB_GUEST_DIR + " >/dev/null";
    if (system(build.c_str()) != 0)
        GTEST_SKIP() << "the guest cannot be built here (no linux-image-amd64 or busybox-static): " << build;

    // An array rather than a pointer to a literal, since mkdtemp writes the final name into it.
    char tmpl[] = "/tmp/vx-usb-guest-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    {
        // The temporary stream is closed at the end of this statement, so the script is on disk
        // before cpio reads it.
        std::ofstream(dir + "/vxtest.sh") << kGuestScript;
        // The kernel unpacks concatenated cpio archives in turn, so the appended one adds
        // /vxtest.sh, the path given on the kernel command line. The shared initrd is left as it
        // was.
        std::string cmd = "cd " + dir + " && echo vxtest.sh | cpio -o -H newc --quiet > test.cpio && cat " +
                          USB_GUEST_DIR + "/initrd.img test.cpio > initrd.img";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    vx::sim::BoardConfig c;
    c.realtime = true; // qemu runs in host time; the board keeps pace
    c.options["usbredir"] = dir + "/redir.sock";
    c.options["usb-pcap"] = dir + "/guest.pcap";
    vx::sim::board_init(c);
    SCB->VTOR = SRAM_VECTOR_ADDR;
    testdev::start();

    std::string verdict = std::string(USB_GUEST_DIR) + "/kvm-unusable";
    bool kvm = access("/dev/kvm", R_OK | W_OK) == 0 && access(verdict.c_str(), F_OK) != 0;
    bool reached = false;
    auto t0 = Clock::now();
    std::string log;
    if (kvm) {
        log = BootGuest(dir, "kvm", 60, 15, &reached);
        // Only a missing init leads to TCG; a KVM guest that fails later is judged by the checks
        // below.
        if (!reached) {
            std::ofstream(verdict) << "KVM did not reach the guest's init in 15 s\n";
            kvm = false;
        }
    }
    if (!kvm) {
        t0 = Clock::now();
        log = BootGuest(dir, "tcg", 80, 40, &reached);
        // A guest can print and power off between two polls of the log, so the final text is
        // searched as well before the test is skipped.
        if (!reached && log.find("VXTEST") == std::string::npos)
            GTEST_SKIP() << "qemu could not start the guest:\n" << log;
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    printf("guest (%s) ran %.1f s\n", kvm ? "kvm" : "tcg", secs);
    if (getenv("VX_USB_GUEST_LOG")) printf("%s\n", log.c_str());

    EXPECT_NE(log.find("VXTEST-RC=0"), std::string::npos) << log;
    EXPECT_NE(log.find("ID 1209:0001"), std::string::npos) << log;
    EXPECT_NE(log.find("CONFIG=1"), std::string::npos) << log;
    // This is how lsusb spells out endpoint address 0x82: the top bit means IN, the low bits give
    // number 2.
    EXPECT_NE(log.find("EP 2 IN"), std::string::npos) << log;
    EXPECT_NE(log.find("generic converter now attached to ttyUSB0"), std::string::npos) << log;
    EXPECT_NE(log.find("BACK=through-the-model-and-back"), std::string::npos) << log;
    EXPECT_TRUE(Misuse().empty()) << Misuse().front();
    std::string rm = "rm -rf " + dir;
    // After a failure the directory stays, with the serial log, qemu's output and the capture.
    if (!HasFailure()) {
        EXPECT_EQ(system(rm.c_str()), 0);
    }
}

} // namespace
