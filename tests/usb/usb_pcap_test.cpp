// The usbmon capture of an enumeration, read by tshark: nothing malformed,
// the descriptors decoded, the short SETUP's stall shown.
#include <stdio.h>
#include <unistd.h>

#include "usb_fixture.h"

namespace {

// The test reboots the board with capturing on, drives an enumeration, a string read, a stalled
// SETUP and two bulk transfers, then runs tshark over the resulting file and searches its text.
// Capture supplies that text by running a shell command and collecting what it prints.
std::string Capture(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    // A pipe that cannot be opened gives an empty string, which then fails the searches for
    // expected text.
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

TEST_F(UsbTest, TsharkDecodesTheCaptureOfAnEnumeration) {
    if (!OnPath("tshark")) GTEST_SKIP() << "tshark is not installed (tools/install-deps.sh)";
    char dir[] = "/tmp/vx-usb-pcap-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string pcap = std::string(dir) + "/enum.pcap";
    // SetUp has already booted a board without a capture, so it is booted again now that the
    // directory exists, and before any traffic.
    Boot({{"usb-pcap", pcap}});
    Ready();
    EXPECT_EQ(host.get_descriptor(3, 2, 255, 0x0409).status, 0);
    EXPECT_EQ(host.raw_setup({0x80, 6, 0, 1, 0, 0, 18}, 18).status, -EPIPE);
    EXPECT_EQ(host.bulk(testdev::kBulkOut, testhost::pattern(100)).status, 0);
    EXPECT_EQ(host.bulk(testdev::kBulkIn, {}, 64).status, 0);

    std::string v = Capture("tshark -r " + pcap + " -V 2>&1");
    EXPECT_EQ(v.find("Malformed"), std::string::npos) << v;
    EXPECT_NE(v.find("idVendor: "), std::string::npos) << v;
    EXPECT_NE(v.find("(0x1209)"), std::string::npos);
    EXPECT_NE(v.find("bNumInterfaces: 1"), std::string::npos);
    EXPECT_NE(v.find("bConfigurationValue: 1"), std::string::npos);
    EXPECT_NE(v.find("bEndpointAddress: 0x82"), std::string::npos);
    EXPECT_NE(v.find("SET ADDRESS"), std::string::npos);
    EXPECT_NE(v.find("SET CONFIGURATION"), std::string::npos);
    EXPECT_NE(v.find("-EPIPE"), std::string::npos); // the 7-byte SETUP's completion
    // One submit and one completion per URB.
    std::string s = Capture("tshark -r " + pcap + " -T fields -e usb.urb_type 2>/dev/null | sort | uniq -c");
    int submits = 0, completes = 0;
    sscanf(s.c_str(), "%d", &submits);
    // Without a second line completes stays 0 and the comparison fails.
    if (size_t nl = s.find('\n'); nl != std::string::npos) sscanf(s.c_str() + nl + 1, "%d", &completes);
    EXPECT_GT(submits, 8) << s;
    EXPECT_EQ(submits, completes) << s;
    if (!getenv("KEEP_PCAP")) unlink(pcap.c_str());
    if (!getenv("KEEP_PCAP")) rmdir(dir);
}

} // namespace
