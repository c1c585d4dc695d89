// The composite device as a Linux guest sees it: vexora-sim runs a script
// that starts the device (usbapp) and echoes the virtual UART, the usbredir
// bridge hands the device to qemu, and the guest's own drivers take it:
// lsusb, usb-storage (the RAM disk, or the SD card behind it), usbhid with
// evdev, and the generic USB serial driver bound by vendor and product id.
// fsck.fat and mtools on this side check what the guest wrote.
//
// The guest is tools/usb-guest.sh's, built once per build tree; KVM is used
// where it reaches the guest's init, else TCG.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "host_command.h"

// Boots a small Linux guest under qemu with the simulated board attached as its USB device, and
// judges the device by what the guest's drivers print and write. SetUp skips the case when a tool
// or the guest is not available, else makes the work directory that dir_ names. A test puts a disk
// image there and calls Run, which writes both scripts, starts the simulator, waits for its
// socket, starts qemu and returns the three logs as one string. The tests cut marked values such
// as SENT= out of that string with Between, and check the disk image with tools on this side.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// A file that does not exist yet gives an empty string, so Run can poll the serial log before qemu
// has created it.
std::string Slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The board side: echo on the virtual UART, "TYPE" makes the keyboard type.
const char *kBoardScript = R"lua(
local sys = require "sys"
uart.setup(uart.VUART_0, 115200)
print("E2E early write", uart.write(uart.VUART_0, "x"))
uart.on(uart.VUART_0, "receive", function(id, n)
    local d = uart.read(id, n)
    if d == "TYPE" then
        usbapp.vhid_upload(0, "Hi")
    end
    uart.write(id, d)
end)
sys.subscribe("USB_HID_INC", function(e) print("E2E hid", e) end)
if SD_CARD then
    print("E2E sd mount", fatfs.mount(fatfs.SPI, "/sd", 0, 3, 12000000))
    usbapp.udisk_attach_sdhc() -- refused: fatfs has it
    print("E2E sd umount", fs.umount("/sd"))
    usbapp.udisk_attach_sdhc()
    usbapp.set_id()
    usbapp.hid_mode(0, 1, 64)
end
usbapp.start()
print("E2E started")
sys.run()
)lua";

// The guest side. The mass-storage disk is /dev/sda.
const char *kGuestScript = R"SH(#!/bin/sh
i=0
while [ ! -e /sys/bus/usb/devices/1-1/idVendor ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done
echo "CONFIG=$(cat /sys/bus/usb/devices/1-1/bConfigurationValue)"
lsusb
vid=$(cat /sys/bus/usb/devices/1-1/idVendor); pid=$(cat /sys/bus/usb/devices/1-1/idProduct)
i=0
while [ ! -e /dev/sda ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done
mkdir -p /mnt/d
if [ -f /fat12.img ]; then
  dd if=/fat12.img of=/dev/sda bs=512 2>/dev/null
  blockdev --flushbufs /dev/sda
fi
mount -t vfat -o iocharset=iso8859-1 /dev/sda /mnt/d && echo "MOUNTED"
echo "READ=$(cat /mnt/d/hello.txt)"
i=0; while [ $i -lt 400 ]; do echo "guest line $i"; i=$((i+1)); done > /mnt/d/guest.txt
sync
umount /mnt/d
blockdev --flushbufs /dev/sda
mount -t vfat -o iocharset=iso8859-1 /dev/sda /mnt/d && echo "GUEST=$(md5sum < /mnt/d/guest.txt)"
umount /mnt/d
if [ -f /fat12.img ]; then
  blockdev --flushbufs /dev/sda
  echo "DISK-BEGIN"; dd if=/dev/sda bs=512 count=32 2>/dev/null | base64; echo "DISK-END"
fi
insmod /lib/modules/usbserial.ko vendor=0x$vid product=0x$pid
i=0
while [ ! -e /dev/ttyUSB0 ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
stty -F /dev/ttyUSB0 raw -echo
ev=
for d in /sys/class/input/event*; do
  grep -q "zk8810" $d/device/name 2>/dev/null && ev=/dev/input/${d##*/}
done
echo "EVDEV=$ev"
[ -n "$ev" ] && { cat $ev > /tmp/keys & }
cat /dev/ttyUSB0 > /tmp/typed &
reader=$!
sleep 0.3
printf 'TYPE' > /dev/ttyUSB0
sleep 1
kill $reader
echo "ECHO=$(cat /tmp/typed)"
echo "KEYS-BEGIN"; od -An -v -tx1 /tmp/keys 2>/dev/null | tr -d ' \n'; echo; echo "KEYS-END"
head -c 102400 /dev/urandom > /tmp/out
cat /dev/ttyUSB0 > /tmp/back &
reader=$!
sleep 0.3
cat /tmp/out > /dev/ttyUSB0
i=0
while [ "$(stat -c %s /tmp/back)" -lt 102400 ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done
kill $reader
echo "SENT=$(sha256sum < /tmp/out)"
echo "BACK=$(sha256sum < /tmp/back) $(stat -c %s /tmp/back)"
dmesg | grep -E "usb 1-1|usb-storage|sd 0|usbserial|ttyUSB|input" | head -30
)SH";

// Key codes pressed in evdev records (struct input_event on x86-64: 24 bytes,
// type and code and value at 16, 18, 20).
std::vector<int> KeysPressed(const std::string &hex) {
    std::vector<uint8_t> b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    std::vector<int> keys;
    // Whole records count: in 50 bytes there are two of 24, and the last 2 bytes are ignored.
    for (size_t i = 0; i + 24 <= b.size(); i += 24) {
        int type = b[i + 16] | b[i + 17] << 8, code = b[i + 18] | b[i + 19] << 8, value = b[i + 20];
        // Type 1 is a key event and value 1 a press. Releases (0) and autorepeat (2) are left out,
        // so a key held down counts once.
        if (type == 1 && value == 1) keys.push_back(code);
    }
    return keys;
}

// A FAT12 volume of 32 sectors (too small for mkfs.fat) with hello.txt in
// its root: one reserved sector, one FAT, a one-sector root directory.
void MakeFat12(const std::string &path, const std::string &hello) {
    std::vector<uint8_t> img(32 * 512, 0);
    const uint8_t boot[] = {0xEB, 0x3C, 0x90, 'V', 'E', 'X', 'O',  'R', 'A',  ' ', ' ', 0x00, 0x02, 1, 1,
                            0,    1,    16,   0,   32,  0,   0xF8, 1,   0,    32,  0,   1,    0,    0, 0,
                            0,    0,    0,    0,   0,   0,   0x80, 0,   0x29, 1,   2,   3,    4};
    std::copy(std::begin(boot), std::end(boot), img.begin());
    std::copy_n("NO NAME    FAT12   ", 19, img.begin() + 43);
    img[510] = 0x55;
    img[511] = 0xAA;
    // FAT12 entries are 12 bits wide. Entries 0 and 1 are reserved, and entry 2 is 0xFFF, the end
    // of a chain: hello.txt has this one cluster.
    const uint8_t fat[] = {0xF8, 0xFF, 0xFF, 0xFF, 0x0F};
    std::copy(std::begin(fat), std::end(fat), img.begin() + 512);
    uint8_t *dir = img.data() + 2 * 512;
    std::copy_n("HELLO   TXT", 11, dir);
    dir[11] = 0x20;
    // The first cluster is 2, where FAT data clusters start. With the boot sector, the FAT and the
    // directory in sectors 0 to 2, that is sector 3.
    dir[26] = 2;
    // Just the low byte of the size is set, so hello must stay under 256 bytes. The text used here
    // has 19.
    dir[28] = static_cast<uint8_t>(hello.size());
    std::copy(hello.begin(), hello.end(), img.begin() + 3 * 512);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(img.data()), static_cast<std::streamsize>(img.size()));
}

std::string Between(const std::string &s, const std::string &a, const std::string &b) {
    size_t i = s.find(a);
    if (i == std::string::npos) return "";
    i += a.size();
    size_t j = s.find(b, i);
    return j == std::string::npos ? "" : s.substr(i, j - i);
}

class UsbDevGuest : public ::testing::Test {
  protected:
    // Stays empty when SetUp skips, which tells the tests to return at once and TearDown to delete
    // nothing.
    std::string dir_;

    void SetUp() override {
        if (RunCommand("command -v qemu-system-x86_64").code != 0)
            GTEST_SKIP() << "qemu-system-x86_64 is not installed (tools/install-deps.sh)";
        if (RunCommand("command -v mkfs.fat && command -v fsck.fat && command -v mcopy").code != 0)
            GTEST_SKIP() << "dosfstools or mtools are not installed";
        CommandOutput b = RunCommand(std::string("bash ") + USB_GUEST_SH + " " + USB_GUEST_DIR);
        if (b.code != 0) GTEST_SKIP() << "the guest cannot be built here: " << b.out;
        char d[] = "/tmp/vx-usbdev-guest-XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir_ = d;
        mkdir((dir_ + "/script").c_str(), 0755);
    }
    void TearDown() override {
        // A failed case keeps its directory, so the logs, the capture and the disk images can
        // still be looked at.
        if (!dir_.empty() && !HasFailure()) RunCommand("rm -rf " + dir_);
    }

    static pid_t Spawn(const std::vector<std::string> &args, const std::string &log) {
        std::vector<char *> argv;
        std::vector<std::string> copy = args;
        for (auto &a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The actions run in the order added: descriptor 1 must already be the log when 2 is made
        // a copy of it, else stderr would go to the test's own output.
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        pid_t pid = -1;
        if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        return pid;
    }
    static bool Exited(pid_t pid) {
        int st;
        return waitpid(pid, &st, WNOHANG) == pid;
    }
    static void Stop(pid_t pid) {
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid) return;
        // A running child gets SIGTERM and about 5 s to end by itself (50 polls of 100 ms). After
        // that comes SIGKILL, which cannot be caught, so the blocking wait below finishes.
        kill(pid, SIGTERM);
        for (int i = 0; i < 50; i++) {
            if (waitpid(pid, &st, WNOHANG) == pid) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }

    // Boots the guest against the board; the guest's serial log (with the
    // board's output after it).
    std::string Run(bool sd_card, const std::string &extra_cpio_files) {
        std::ofstream(dir_ + "/script/main.lua") << (sd_card ? "SD_CARD = true\n" : "") << kBoardScript;
        std::ofstream(dir_ + "/vxtest.sh") << kGuestScript;
        // The extra names go through printf into cpio's list, so each must end in a backslash and
        // n. The kernel unpacks archives joined end to end one after the other, so vxtest.sh and
        // the image land in the guest's root while the shared initrd.img stays unchanged.
        std::string cpio = "cd " + dir_ + " && printf 'vxtest.sh\\n" + extra_cpio_files +
                           "' | cpio -o -H newc --quiet > test.cpio && cat " + USB_GUEST_DIR +
                           "/initrd.img test.cpio > initrd.img";
        EXPECT_EQ(RunCommand(cpio).code, 0);
        std::string sock = dir_ + "/redir.sock";
        std::vector<std::string> board = {VEXORA_SIM, "--flash",        dir_ + "/flash.bin",
                                          "--script", dir_ + "/script", "--usbredir",
                                          sock,       "--realtime",     "--max-time",
                                          "330",      "--usb-pcap",     dir_ + "/guest.pcap"};
        if (sd_card) board.insert(board.end(), {"--sdcard", dir_ + "/sd.img"});
        pid_t sim = Spawn(board, dir_ + "/board.log");
        EXPECT_GT(sim, 0);
        // qemu connects to this socket as a client when it starts, so the simulator must have
        // created it first. The wait is given up after about 10 s (100 x 100 ms).
        for (int i = 0; i < 100 && access(sock.c_str(), F_OK) != 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The verdict file sits in the guest's build directory, not in dir_, so it outlives this
        // run: once KVM has failed to reach init, later runs take TCG without trying again.
        std::string verdict = std::string(USB_GUEST_DIR) + "/kvm-unusable";
        bool kvm = access("/dev/kvm", R_OK | W_OK) == 0 && access(verdict.c_str(), F_OK) != 0;
        std::string log = dir_ + "/serial.log";
        // A kernel panic ends the run early: panic=-1 reboots at once, and -no-reboot turns a
        // reboot into an exit of qemu, which the loop below notices.
        std::vector<std::string> q = {"qemu-system-x86_64",
                                      "-accel",
                                      kvm ? "kvm" : "tcg",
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
                                      dir_ + "/initrd.img",
                                      "-append",
                                      "console=ttyS0 quiet panic=-1 vxtest=/vxtest.sh",
                                      "-chardev",
                                      "socket,id=ur,path=" + sock,
                                      "-device",
                                      "qemu-xhci,id=xhci",
                                      "-device",
                                      "usb-redir,chardev=ur,bus=xhci.0"};
        // Goes in after the first three arguments. The host CPU model needs hardware acceleration,
        // so TCG keeps the default.
        if (kvm) q.insert(q.begin() + 3, {"-cpu", "host"});
        pid_t vm = Spawn(q, dir_ + "/qemu.log");
        EXPECT_GT(vm, 0);
        auto start = Clock::now();
        bool init = false;
        while (!Exited(vm)) {
            double s = std::chrono::duration<double>(Clock::now() - start).count();
            if (!init && Slurp(log).find("vxtest: init") != std::string::npos) init = true;
            // Two limits: 300 s for the whole run, and a shorter one for the first sign of init,
            // 15 s with KVM and 60 s with the slower TCG. After 16 s without init a KVM guest is
            // given up, while a TCG guest is still waited for.
            if (s > 300 || (!init && s > (kvm ? 15 : 60))) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (kvm && !init) std::ofstream(verdict) << "KVM did not reach the guest's init in 15 s\n";
        // The guest goes first, so it does not see its USB device vanish while it is still
        // running.
        Stop(vm);
        Stop(sim);
        printf("guest (%s) ran %.1f s\n", kvm ? "kvm" : "tcg",
               std::chrono::duration<double>(Clock::now() - start).count());
        std::string serial = Slurp(log);
        // The serial console ends lines in CR LF. Without the CRs, markers that include a line end
        // match, and the values cut out have no stray character at the end.
        serial.erase(std::remove(serial.begin(), serial.end(), '\r'), serial.end());
        return serial + "\n--- board ---\n" + Slurp(dir_ + "/board.log") + "\n--- qemu ---\n" +
               Slurp(dir_ + "/qemu.log");
    }

    void CheckSerialAndKeys(const std::string &out, bool keyboard) {
        EXPECT_NE(out.find("generic converter now attached to ttyUSB0"), std::string::npos) << out;
        std::string sent = Between(out, "SENT=", "\n"), back = Between(out, "BACK=", "\n");
        EXPECT_FALSE(sent.empty()) << out;
        EXPECT_NE(out.find("ECHO=TYPE"), std::string::npos) << out;
        // sha256sum of standard input prints the hash, two spaces and a dash, and the guest adds
        // the size. The hash from SENT= plus that ending is the full BACK= value, so a lost or
        // changed byte fails here.
        EXPECT_EQ(back, sent.substr(0, sent.find(' ')) + "  - 102400") << out;
        if (keyboard) {
            std::vector<int> keys = KeysPressed(Between(out, "KEYS-BEGIN\n", "\nKEYS-END"));
            EXPECT_EQ(keys, (std::vector<int>{54, 35, 23})) << "right shift, H, I\n" << out;
        }
        // Lua's print puts a tab between values. The script writes before the device is started,
        // and that must fail with -1.
        EXPECT_NE(out.find("E2E early write\t-1"), std::string::npos) << out;
    }
};

TEST_F(UsbDevGuest, LinuxMountsTheRamDiskTypesAndLoopsSerialData) {
    if (dir_.empty()) return;
    std::string img = dir_ + "/fat12.img";
    MakeFat12(img, "from the host side\n");
    // Checked before the boot, so an error found after it does not come from MakeFat12. The -n
    // keeps fsck.fat from changing the image.
    CommandOutput clean = RunCommand("fsck.fat -n " + img);
    ASSERT_EQ(clean.code, 0) << clean.out;
    std::string out = Run(false, "fat12.img\\n");
    EXPECT_NE(out.find("ID 1782:4e00"), std::string::npos) << out;
    EXPECT_NE(out.find("CONFIG=1"), std::string::npos) << out;
    EXPECT_NE(out.find("MOUNTED"), std::string::npos) << out;
    EXPECT_NE(out.find("READ=from the host side"), std::string::npos) << out;
    // The disk as the guest left it: a clean FAT with the guest's file.
    std::string b64 = Between(out, "DISK-BEGIN\n", "DISK-END");
    ASSERT_FALSE(b64.empty()) << out;
    std::ofstream(dir_ + "/disk.b64") << b64;
    ASSERT_EQ(RunCommand("base64 -d " + dir_ + "/disk.b64 > " + dir_ + "/disk.img").code, 0);
    CommandOutput f = RunCommand("fsck.fat -n " + dir_ + "/disk.img");
    EXPECT_EQ(f.code, 0) << f.out;
    CommandOutput g =
        RunCommand("env MTOOLS_SKIP_CHECK=1 mtype -i " + dir_ + "/disk.img ::/guest.txt | md5sum");
    // Both digests are cut to their 32 hex digits. md5sum prints a digest for empty input too, so
    // a missing GUEST= value cannot pass as equal.
    EXPECT_EQ(g.out.substr(0, 32), Between(out, "GUEST=", " ")) << out;
    CheckSerialAndKeys(out, true);
    // grep -c exits with 1 when it counts 0 lines, so the printed count is compared and not the
    // exit code.
    CommandOutput t = RunCommand("tshark -r " + dir_ + "/guest.pcap -V 2>&1 | grep -c Malformed");
    EXPECT_EQ(t.out, "0\n");
}

TEST_F(UsbDevGuest, LinuxMountsTheSdCardUnderItsOwnIdentity) {
    if (dir_.empty()) return;
    std::string img = dir_ + "/sd.img";
    ASSERT_EQ(RunCommand("mkfs.fat -C -F 16 " + img + " 16384").code, 0);
    std::ofstream(dir_ + "/hello.txt") << "from the host side\n";
    ASSERT_EQ(
        RunCommand("env MTOOLS_SKIP_CHECK=1 mcopy -i " + img + " " + dir_ + "/hello.txt ::/hello.txt").code,
        0);
    // There is no fat12.img for the guest, so its script leaves out the copy and the dump and
    // mounts the card's own file system.
    std::string out = Run(true, "");
    EXPECT_NE(out.find("ID 1234:5678"), std::string::npos) << out;
    EXPECT_NE(out.find("E2E sd mount\ttrue"), std::string::npos) << out;
    // The first udisk_attach_sdhc comes while fatfs has the card mounted and must be refused with
    // this message; the second, after the unmount, provides the disk the guest mounts.
    EXPECT_NE(out.find("the SD card is mounted by fatfs"), std::string::npos) << out;
    EXPECT_NE(out.find("MOUNTED"), std::string::npos) << out;
    EXPECT_NE(out.find("READ=from the host side"), std::string::npos) << out;
    CommandOutput f = RunCommand("fsck.fat -n " + img);
    EXPECT_EQ(f.code, 0) << f.out;
    CommandOutput g = RunCommand("env MTOOLS_SKIP_CHECK=1 mtype -i " + img + " ::/guest.txt | md5sum");
    EXPECT_EQ(g.out.substr(0, 32), Between(out, "GUEST=", " ")) << out;
    CheckSerialAndKeys(out, false);
}

} // namespace
