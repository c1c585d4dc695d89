// The composite USB device against the scripted host: enumeration and the
// standard requests, the mass-storage RAM disk over Bulk-Only, the HID
// keyboard, the virtual UART, and the controller driver's FIFO layout.
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "host_command.h"
#include "usbdev_fixture.h"
#include "vexo_uart.h"
#include "vexo_zbuff.h"
#include "vexo_usb_app.h"
#include "zk8810_usb.h"

namespace usbdev {
namespace {

// Plays a USB host against the simulated board and compares the device's answers with expected
// bytes, registers, states and events. Apart from the key table, the cases run inside a board
// task, so that the host's waits give the device time to work. Endpoint 1 belongs to HID, 2 to
// mass storage and 3 to the virtual UART, and a function is used after start, plug and
// enumeration. The FIFO case works on the controller driver directly, and the last part offers the
// host to Lua, so one script can drive both ends. Utf16 builds the string descriptors that the
// enumeration expects.
std::vector<uint8_t> Utf16(const std::string &s, bool with_zero) {
    std::vector<uint8_t> v{0, 3};
    for (char c : s) {
        v.push_back(static_cast<uint8_t>(c));
        v.push_back(0);
    }
    if (with_zero) v.insert(v.end(), {0, 0});
    v[0] = static_cast<uint8_t>(v.size());
    return v;
}

TEST_F(UsbDevTest, EnumeratesAsTheCompositeAndAnswersTheStandardRequests) {
    RunInTask([this] {
        // Ready() is not used here, since it also sets the configuration and the table below
        // starts from an unconfigured device.
        Core_USBDefaultDeviceStart(0);
        host.plug();
        ASSERT_TRUE(host.enumerate());
        const std::vector<uint8_t> device = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x82,
                                             0x17, 0x00, 0x4E, 0x00, 0x02, 0x01, 0x02, 0x00, 0x01};
        EXPECT_EQ(host.device, device);
        const std::vector<uint8_t> &c = host.config;
        // The layout behind the offsets below: 9 bytes of configuration, 8 of interface
        // association, HID at 17 (9 + 9 + 7 + 7), mass storage at 49 and serial at 72 (9 + 7 + 7
        // each), 95 in total.
        ASSERT_EQ(c.size(), 95u);
        EXPECT_EQ(c[2] | c[3] << 8, 95);
        EXPECT_EQ(c[4], 3);    // interfaces
        EXPECT_EQ(c[5], 1);    // configuration values count from 1
        EXPECT_EQ(c[7], 0xC0); // bus-powered flag kept from the template
        EXPECT_EQ(std::vector<uint8_t>(c.begin() + 9, c.begin() + 17),
                  (std::vector<uint8_t>{0x08, 0x0B, 0x00, 0x01, 0x03, 0x00, 0x01, 0x05}));
        // HID interface, its class descriptor (report descriptor of 64 bytes), two 8-byte endpoints.
        EXPECT_EQ(std::vector<uint8_t>(c.begin() + 26, c.begin() + 35),
                  (std::vector<uint8_t>{0x09, 0x21, 0x11, 0x01, 0x21, 0x01, 0x22, 0x40, 0x00}));
        EXPECT_EQ(std::vector<uint8_t>(c.begin() + 35, c.begin() + 42),
                  (std::vector<uint8_t>{0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0x0A}));
        EXPECT_EQ(c[49 + 5], 0x08); // mass storage
        EXPECT_EQ(c[72 + 5], 0xFF); // vendor serial
        EXPECT_EQ(std::vector<uint8_t>(c.begin() + 88, c.end()),
                  (std::vector<uint8_t>{0x07, 0x05, 0x03, 0x02, 0x40, 0x00, 0x0A}));

        EXPECT_EQ(host.get_descriptor(3, 0, 255).data, (std::vector<uint8_t>{0x04, 0x03, 0x09, 0x04}));
        EXPECT_EQ(host.get_descriptor(3, 1, 255, 0x409).data, Utf16("brenox", true));
        EXPECT_EQ(host.get_descriptor(3, 5, 255, 0x409).data, Utf16("virtual Mass Storage Device", false));
        // The request is for 4 bytes, so the answer is cut there, but its length byte still gives
        // the whole descriptor, 42.
        EXPECT_EQ(host.get_descriptor(3, 6, 4, 0x409).data, (std::vector<uint8_t>{42, 3, 'v', 0}));

        struct Case {
            const char *what;
            uint8_t type, req;
            uint16_t value, index, length;
            int status;
            std::vector<uint8_t> answer;
        } cases[] = {
            {"string 8 of 8", 0x80, 6, 0x0308, 0x409, 255, -EPIPE, {}},
            {"device qualifier", 0x80, 6, 0x0600, 0, 10, -EPIPE, {}},
            {"SET_CONFIGURATION 2 of one", 0x00, 9, 2, 0, 0, -EPIPE, {}},
            {"GET_CONFIGURATION length 2", 0x80, 8, 0, 0, 2, -EPIPE, {}},
            {"remote wake-up unsupported", 0x00, 3, 1, 0, 0, -EPIPE, {}},
            {"SET_DESCRIPTOR", 0x00, 7, 0x0100, 0, 0, -EPIPE, {}},
            {"GET_INTERFACE", 0x81, 10, 0, 0, 1, -EPIPE, {}},
            {"GET_STATUS device", 0x80, 0, 0, 0, 2, 0, {0, 0}},
            {"GET_STATUS interface 3 of 3", 0x81, 0, 0, 3, 2, -EPIPE, {}},
            {"GET_STATUS endpoint 0x82", 0x82, 0, 0, 0x82, 2, 0, {0, 0}},
            {"GET_STATUS endpoint index masked", 0x82, 0, 0, 0x7F, 2, 0, {0, 0}},
            {"SET_CONFIGURATION 1", 0x00, 9, 1, 0, 0, 0, {}},
            {"GET_CONFIGURATION configured", 0x80, 8, 0, 0, 1, 0, {1}},
            {"SET_CONFIGURATION 0", 0x00, 9, 0, 0, 0, 0, {}},
            {"GET_CONFIGURATION unconfigured", 0x80, 8, 0, 0, 1, 0, {0}},
            {"unknown class request", 0x21, 0x42, 0, 1, 0, -EPIPE, {}},
            {"control line state, interface 1", 0x21, 0x22, 1, 1, 0, -EPIPE, {}},
        };
        // The rows run in order on one device and build on each other: configuration 1 is set
        // before it is read back, then 0. A refused request must leave the control pipe usable, or
        // the next row would fail too.
        for (const Case &k : cases) {
            Result r = host.control(k.type, k.req, k.value, k.index, k.length);
            EXPECT_EQ(r.status, k.status) << k.what;
            if (k.status == 0) {
                EXPECT_EQ(r.data, k.answer) << k.what;
            }
        }
        // The last accepted SET_CONFIGURATION in the table was 0, which takes the device back from
        // configured to addressed.
        EXPECT_EQ(USB_StackGetCtrl(0)->DeviceState, USB_STATE_ADDRESSED);

        // A 7-byte SETUP is refused, and the control pipe works on.
        EXPECT_EQ(host.raw_setup({0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}, 2).status, -EPIPE);
        EXPECT_EQ(host.get_descriptor(1, 0, 18).data, device);
        EXPECT_TRUE(testhost::Host::port().address() == 5);
        // gtest evaluates the streamed part when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(vx::sim::usb::misuse().empty()) << vx::sim::usb::misuse().front();
    });
}

TEST_F(UsbDevTest, RamDiskServesBulkOnlyCommandsWithinItsBounds) {
    RunInTask([this] {
        Ready();
        // GET_MAX_LUN answers with the highest unit number, so 0 means one disk.
        EXPECT_EQ(host.control(0xA1, 0xFE, 0, 1, 1).data, std::vector<uint8_t>{0});

        Scsi s = Command({0x12, 0, 0, 0, 255, 0}, 255, true);
        EXPECT_EQ(s.csw_status, 0);
        ASSERT_EQ(s.data.size(), 36u);
        EXPECT_EQ(std::string(s.data.begin() + 8, s.data.begin() + 16), "BRENOX  ");
        // The host offered 255 bytes and got 36, so the CSW reports the other 219 as residue.
        EXPECT_EQ(s.residue, 255u - 36u);
        EXPECT_EQ(Command({0x12, 1, 0x80, 0, 4, 0}, 4, true).data,
                  (std::vector<uint8_t>{0x00, 0x80, 0x00, 0x08}));
        EXPECT_EQ(Command({0x12, 1, 0x83, 0, 255, 0}, 255, true).csw_status, 1);
        // Sense() gives key, code and qualifier: 5 is an illegal request, 0x24 an invalid field in
        // the command. It is asked for right after the failure it explains.
        EXPECT_EQ(Sense(), (std::vector<uint8_t>{0x05, 0x24, 0x00}));
        EXPECT_EQ(Command({0x23, 0, 0, 0, 0, 0, 0, 0, 12, 0}, 12, true).data,
                  (std::vector<uint8_t>{0, 0, 0, 8, 0, 0, 0, 0x20, 2, 0, 2, 0}));
        // READ CAPACITY gives the last block, 31, where the format capacities above give the
        // count, 32 (0x20). The block size is 0x0200, 512 bytes.
        EXPECT_EQ(Command({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, true).data,
                  (std::vector<uint8_t>{0, 0, 0, 31, 0, 0, 2, 0}));
        EXPECT_EQ(Command({0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 8, 0}, 8, true).data.size(), 8u);

        // Written blocks read back, over the host and in the disk itself.
        std::vector<uint8_t> blocks = testhost::pattern(1024, 3);
        // Blocks 30 and 31 are the last two, so the transfer ends exactly at the end of the disk.
        EXPECT_EQ(Command(Cdb10(0x2A, 30, 2), 1024, false, blocks).csw_status, 0);
        s = Command(Cdb10(0x28, 30, 2), 1024, true);
        EXPECT_EQ(s.csw_status, 0);
        EXPECT_EQ(s.data, blocks);
        EXPECT_TRUE(std::equal(blocks.begin(), blocks.end(), Core_UDiskRamData(0) + 30 * 512));

        // Block 31 is the last; 32 and an address that wraps in 32 bits fail
        // with a stalled data phase, one CSW and a sense code.
        struct Bound {
            uint32_t lba;
            int csw;
        } bounds[] = {{31, 0}, {32, 1}, {0x007FFFFF, 1}, {0xFFFFFFFF, 1}};
        // In 32 bits, 0x007FFFFF x 512 is 0xFFFFFE00, and one more block of 512 gives 0;
        // 0xFFFFFFFF + 1 is 0 as well. A bounds check on such a wrapped end would let them
        // through, so both must fail just like 32.
        for (const Bound &b : bounds) {
            SCOPED_TRACE(b.lba);
            s = Command(Cdb10(0x28, b.lba, 1), 512, true);
            EXPECT_EQ(s.csw_status, b.csw);
            if (b.csw) {
                EXPECT_EQ(s.data_status, -EPIPE);
                EXPECT_EQ(s.residue, 512u);
                EXPECT_EQ(Sense(), (std::vector<uint8_t>{0x05, 0x24, 0x00}));
            } else {
                EXPECT_EQ(s.data.size(), 512u);
            }
            // The same address is written with 0xEE. Block 31 takes it; a refused write must leave
            // the memory alone, which the check of byte 0 after the loop looks at.
            s = Command(Cdb10(0x2A, b.lba, 1), 512, false, std::vector<uint8_t>(512, 0xEE));
            EXPECT_EQ(s.csw_status, b.csw);
        }
        EXPECT_EQ(Core_UDiskRamData(0)[0], 0); // nothing wrapped to the start
        // A length that is not count x block size.
        EXPECT_EQ(Command(Cdb10(0x28, 0, 1), 511, true).csw_status, 1);

        // Bad CBWs: a failed CSW, and the next command works.
        for (size_t len : {30u, 32u}) {
            std::vector<uint8_t> bad = Cbw(tag_, 0, false, {0x00});
            // A valid CBW has 31 bytes, so these are one short and one long. The packet itself is
            // accepted and the refusal comes in the CSW, read here directly because Command()
            // builds its own correct CBW.
            bad.resize(len);
            EXPECT_EQ(host.bulk(0x02, bad).status, 0);
            Result w = host.bulk(0x82, {}, 13);
            ASSERT_EQ(w.data.size(), 13u);
            EXPECT_EQ(w.data[12], 1);
        }
        EXPECT_EQ(Command({0x00, 0, 0, 0, 0, 0}, 0, false).csw_status, 0);

        // Eject and load.
        EXPECT_EQ(Command({0x1B, 0, 0, 0, 2, 0}, 0, false).csw_status, 0);
        EXPECT_EQ(Command({0x00, 0, 0, 0, 0, 0}, 0, false).csw_status, 1);
        // Key 2 is not ready and 0x3A medium not present: after the eject the disk answers like an
        // empty drive until the load (3) below.
        EXPECT_EQ(Sense(), (std::vector<uint8_t>{0x02, 0x3A, 0x00}));
        EXPECT_EQ(Command({0x1B, 0, 0, 0, 3, 0}, 0, false).csw_status, 0);
        EXPECT_EQ(Command({0x00, 0, 0, 0, 0, 0}, 0, false).csw_status, 0);
        // An unknown opcode.
        EXPECT_EQ(Command({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, false).csw_status, 1);
        EXPECT_EQ(Sense(), (std::vector<uint8_t>{0x05, 0x20, 0x00}));
        EXPECT_TRUE(vx::sim::usb::misuse().empty()) << vx::sim::usb::misuse().front();
    });
}

// The low byte is the HID usage and 0x0100 asks for shift: A is 0x0104, where 4 is the key and 1
// the shift. Characters without a key, such as 0x01 and 0xE9, come out as 0x2C, the space bar.
TEST(UsbHidKeys, AsciiMapsToUsKeyboardUsages) {
    struct {
        uint8_t c;
        uint16_t v;
    } cases[] = {{'A', 0x0104}, {'>', 0x0137}, {'\n', 0x0028}, {0xE9, 0x002C}, {'`', 0x0035},  {'~', 0x0135},
                 {'0', 0x0027}, {')', 0x0127}, {'?', 0x0138},  {0x7F, 0x0063}, {0x01, 0x002C}, {'z', 0x001D}};
    for (auto &k : cases)
        EXPECT_EQ(USB_HIDGetValueFromAscii(k.c), k.v) << "char " << int(k.c);
}

// Interrupt IN reports until n non-empty ones came (the forced zero-length
// packet after a batch reads as an empty one).
std::vector<std::vector<uint8_t>> Reports(testhost::Host &host, size_t n, uint16_t maxp = 8) {
    std::vector<std::vector<uint8_t>> r;
    // Gives up after 64 polls and returns what came, so a missing report shows in the caller's
    // comparison and not as an endless wait. A key release is eight zero bytes, not an empty
    // packet, and is kept.
    for (int i = 0; i < 64 && r.size() < n; i++) {
        Result x = host.interrupt_in(0x81, maxp, 10, maxp, 40 * vx::sim::kTicksPerMs);
        if (x.status == 0 && !x.data.empty()) r.push_back(x.data);
    }
    return r;
}

TEST_F(UsbDevTest, KeyboardTypesTextAsBootReports) {
    RunInTask([this] {
        std::vector<int> events;
        // The callback is a lambda without captures, so it reaches the local event list through
        // this static.
        static std::vector<int> *ev = &events;
        Ready();
        Core_VHIDInit(0, [](void *, void *e) -> int32_t {
            ev->push_back(static_cast<int>(reinterpret_cast<intptr_t>(e)));
            return 0;
        });
        const uint8_t text[] = "Hi\r\nok";
        Core_VHIDUploadData(0, text, 6); // not ready yet: nothing
        // SET_IDLE makes the keyboard ready and raises USB_HID_READY. The text sent before it is
        // dropped without an event, as the event list at the end shows.
        EXPECT_EQ(host.control(0x21, 0x0A, 0, 0, 0).status, 0);
        EXPECT_TRUE(Core_VHIDIsReady(0));
        Result rd = host.control(0x81, 6, 0x2200, 0, 64);
        ASSERT_EQ(rd.data.size(), 64u);
        EXPECT_EQ(rd.data[3], 0x06); // keyboard
        Core_VHIDUploadData(0, text, 6);
        using R = std::vector<uint8_t>;
        R zero(8, 0);
        // H needs shift (0x20) and i does not, so they go in separate reports. i and CR fit in
        // one; CR and LF are the same key, 0x28, so LF comes after a release. o and k share a
        // report again, and a second zero report ends the text.
        std::vector<R> want = {{0x20, 0, 0x0B, 0, 0, 0, 0, 0},
                               zero,
                               {0, 0, 0x0C, 0x28, 0, 0, 0, 0},
                               zero,
                               {0, 0, 0x28, 0, 0, 0, 0, 0},
                               zero,
                               {0, 0, 0x12, 0x0E, 0, 0, 0, 0},
                               zero,
                               zero};
        EXPECT_EQ(Reports(host, want.size()), want);
        host.run(20 * vx::sim::kTicksPerMs);
        // A report from the host.
        EXPECT_EQ(host.bulk(0x01, {1, 2, 3, 4, 5, 6, 7, 8}, 0, 8).status, 0);
        uint8_t got[16];
        EXPECT_EQ(Core_VHIDRxBufferRead(0, got, sizeof(got)), 8u);
        EXPECT_EQ(got[7], 8);
        EXPECT_EQ(events, (std::vector<int>{USB_HID_READY, USB_HID_SEND_DONE, USB_HID_NEW_DATA}));
    });
}

TEST_F(UsbDevTest, CustomHidModeSetsReportAndEndpointSizes) {
    RunInTask([this] {
        struct {
            uint8_t asked, used;
        } cases[] = {{64, 64}, {48, 8}};
        // 64 is kept as asked, while 48 falls back to 8. Mode and ids are set before Ready(),
        // because the host reads the descriptors that carry them during enumeration.
        for (auto &k : cases) {
            SCOPED_TRACE(int(k.asked));
            Core_USBSetHIDMode(0, 1, k.asked);
            Core_USBSetID(0, 0x1234, 0x5678);
            Ready();
            EXPECT_EQ(host.device[8] | host.device[9] << 8, 0x1234);
            EXPECT_EQ(host.config[35 + 4], k.used); // HID IN wMaxPacketSize
            EXPECT_EQ(host.config[42 + 4], k.used); // HID OUT
            Result rd = host.control(0x81, 6, 0x2200, 0, 255);
            ASSERT_EQ(rd.data.size(), 34u);
            EXPECT_EQ(rd.data[10], k.used);
            EXPECT_EQ(rd.data[28], k.used);
            EXPECT_EQ(host.control(0x21, 0x0A, 0, 0, 0).status, 0);
            std::vector<uint8_t> raw(k.used, 0x5A);
            // 5 bytes are sent and the report is 8 long, filled up with zeros, on the 64-byte
            // endpoint too.
            Core_VHIDSendRawData(0, raw.data(), 5);
            auto reports = Reports(host, 1, k.used);
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reports[0], (std::vector<uint8_t>{0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0, 0, 0}));
            host.unplug();
            host.run(5 * vx::sim::kTicksPerMs);
        }
    });
}

TEST_F(UsbDevTest, VirtualUartOpensMovesDataBothWaysAndHoldsOffAFloodingHost) {
    RunInTask([this] {
        static std::vector<int> events;
        vexo_uart_t cfg{};
        cfg.id = VEXO_UART_VUART_0;
        cfg.baud_rate = 115200;
        cfg.data_bits = 8;
        cfg.stop_bits = 1;
        EXPECT_EQ(vexo_uart_write(4, "x", 1), -1); // not set up
        ASSERT_EQ(vexo_uart_setup(&cfg), 0);
        Ready();
        Core_VUartSetCb(0, [](void *, void *e) -> int32_t {
            events.push_back(static_cast<int>(reinterpret_cast<intptr_t>(e)));
            return 0;
        });
        EXPECT_EQ(vexo_uart_write(32, "early", 5), -1); // the host has not opened it
        EXPECT_EQ(Core_VUartBufferTx(0, reinterpret_cast<const uint8_t *>("early"), 5), -1);
        // SET_CONTROL_LINE_STATE with bit 0 set, sent to interface 2, opens the port. The writes
        // before it fail with -1; the one after it reaches the host on endpoint 0x83.
        EXPECT_EQ(host.control(0x21, 0x22, 1, 2, 0).status, 0);
        EXPECT_EQ(events, std::vector<int>{UART_CB_CONNECTED});
        EXPECT_EQ(vexo_uart_write(4, "hello", 5), 5);
        Result in = host.bulk(0x83, {}, 64);
        EXPECT_EQ(std::string(in.data.begin(), in.data.end()), "hello");

        // 100 KB from the host while the board reads slowly: the receive
        // buffer stays bounded, the host is held off, nothing is lost.
        std::vector<uint8_t> sent = testhost::pattern(100 * 1024, 11), got;
        // Submitted without waiting, so the transfer stays under way while the loop below reads on
        // the board's side.
        auto r = host.submit(testhost::Host::bulk_urb(0x03, sent), 20000 * vx::sim::kTicksPerMs);
        uint32_t most = 0;
        std::vector<uint8_t> chunk(1000);
        // A round reads at most 1000 bytes after 2 ms, so the 102400 bytes need at least 103
        // rounds; 4000 is the stop for a transfer that hangs.
        for (int i = 0; i < 4000 && got.size() < sent.size(); i++) {
            host.run(2 * vx::sim::kTicksPerMs);
            // A read with no buffer and length 0 returns the number of bytes held and takes none.
            uint32_t held = Core_VUartRxBufferRead(0, nullptr, 0);
            most = std::max(most, held);
            uint32_t n = Core_VUartRxBufferRead(0, chunk.data(), static_cast<uint32_t>(chunk.size()));
            got.insert(got.end(), chunk.begin(), chunk.begin() + n);
        }
        EXPECT_TRUE(testhost::Host::wait({r}, 100 * vx::sim::kTicksPerMs));
        EXPECT_EQ(r->status, 0);
        EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size();
        EXPECT_LE(most, 32768u);
        // The lower bound shows that data really piled up in the buffer, so the upper one was put
        // to the test.
        EXPECT_GT(most, 8192u);

        // A disconnect closes the port.
        events.clear();
        host.unplug();
        host.run(5 * vx::sim::kTicksPerMs);
        EXPECT_FALSE(Core_VUartIsOpen(0));
        EXPECT_EQ(vexo_uart_write(32, "late", 4), -1);
        EXPECT_NE(std::find(events.begin(), events.end(), UART_CB_ERROR), events.end());
        EXPECT_TRUE(vx::sim::usb::misuse().empty()) << vx::sim::usb::misuse().front();
    });
}

TEST_F(UsbDevTest, FifoLayoutFitsInFiveHundredTwelveBytes) {
    RunInTask([] {
        auto *c = static_cast<USB_HWCtrlStruct *>(USB_GetHandle());
        USB_PowerOnOff(c, 1);
        USB_ResetEnd(c);
        for (uint8_t ep = 1; ep <= 3; ep++) {
            c->EpCtrl[ep].MaxPacketLen = 64;
            c->EpCtrl[ep].ToHostEnable = c->EpCtrl[ep].ToDeviceEnable = 1;
        }
        EXPECT_EQ(USB_InitEpCfg(c), 0); // 64 + 6 x 64 = 448
        USB->INDEX = 3;
        // INDEX selects the endpoint whose registers are seen. Endpoint 3's send FIFO is the last
        // of the seven areas, 384 bytes in, stored in units of 8 as 48. The size 3 stands for 8 x
        // 2^3 = 64 bytes.
        EXPECT_EQ(USB->TXFIFOADD, (64 + 5 * 64) / 8);
        EXPECT_EQ(USB->TXFIFOSZ, 3);
        USB->INDEX = 0;
        c->EpCtrl[4].MaxPacketLen = 64;
        c->EpCtrl[4].ToHostEnable = c->EpCtrl[4].ToDeviceEnable = 1;
        // Endpoint 4 adds two more FIFOs of 64 bytes: 448 + 128 = 576, over the 512 there are. The
        // refusal leaves INDEX at 0.
        EXPECT_EQ(USB_InitEpCfg(c), -1);
        EXPECT_EQ(USB->INDEX, 0);
    });
}

TEST_F(UsbDevTest, HostModeInterruptsChangeNothing) {
    RunInTask([this] {
        Core_USBDefaultDeviceStart(0);
        // With IsHost set, the plug and the bus reset must not move the device state on from
        // detached. Clearing it lets the next reset through without a new plug.
        static_cast<USB_HWCtrlStruct *>(USB_GetHandle())->IsHost = 1;
        host.plug();
        host.reset();
        EXPECT_EQ(USB_StackGetCtrl(0)->DeviceState, USB_STATE_DETACHED);
        static_cast<USB_HWCtrlStruct *>(USB_GetHandle())->IsHost = 0;
        host.reset();
        EXPECT_EQ(USB_StackGetCtrl(0)->DeviceState, USB_STATE_ATTACHED);
    });
}

// tshark reads the usbmon capture of an enumeration with the refused 7-byte SETUP.
TEST_F(UsbDevTest, TsharkDecodesTheCaptureOfAnEnumeration) {
    if (RunCommand("command -v tshark").code != 0) GTEST_SKIP() << "tshark is not installed";
    char d[] = "/tmp/vx-usbdev-XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    static std::string pcap;
    pcap = std::string(d) + "/enum.pcap";
    RunInTask([this] {
        {
            std::lock_guard g(testhost::Host::lock());
            ASSERT_TRUE(testhost::Host::port().set_pcap(pcap));
        }
        Ready();
        EXPECT_EQ(host.raw_setup({0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12}, 18).status, -EPIPE);
        {
            std::lock_guard g(testhost::Host::lock());
            testhost::Host::port().set_pcap("");
        }
        CommandOutput t = RunCommand("tshark -V -r " + pcap + " 2>&1");
        EXPECT_EQ(t.code, 0) << t.out;
        EXPECT_EQ(t.out.find("Malformed"), std::string::npos) << t.out;
        EXPECT_NE(t.out.find("wTotalLength: 95"), std::string::npos);
        for (const char *cls : {"HID", "Mass Storage", "Vendor Specific"})
            EXPECT_NE(t.out.find(std::string("bInterfaceClass: ") + cls), std::string::npos) << cls;
        // The refused 7-byte SETUP is in the capture too, and its stall shows up as this status.
        EXPECT_NE(t.out.find("-EPIPE"), std::string::npos);
        RunCommand("rm -rf " + pcap.substr(0, pcap.rfind('/')));
    });
}

} // namespace
} // namespace usbdev

namespace usbdev {
namespace {

// Lua calls HostOp as a plain C function without captures, so it finds the test's host through
// this pointer, which must be set before the script first calls host().
testhost::Host *g_host;

// host(op): what the host does next, from the script.
int HostOp(lua_State *L) {
    std::string op = luaL_checkstring(L, 1);
    if (op == "ready") {
        g_host->plug();
        bool ok = g_host->enumerate() && g_host->set_configuration(1).status == 0;
        lua_pushboolean(L, ok);
        lua_pushinteger(L, g_host->device[8] | g_host->device[9] << 8);
        lua_pushinteger(L, g_host->device[10] | g_host->device[11] << 8);
        return 3;
    }
    if (op == "set_idle") {
        lua_pushinteger(L, g_host->control(0x21, 0x0A, 0, 0, 0).status);
        return 1;
    }
    if (op == "report") {
        lua_pushinteger(L, g_host->bulk(0x01, {9, 8, 7, 6, 5, 4, 3, 2}, 0, 8).status);
        return 1;
    }
    if (op == "reports") { // the next IN report's bytes, as a string
        Result x = g_host->interrupt_in(0x81, 8, 10, 8, 40 * vx::sim::kTicksPerMs);
        // The length is passed along, because a report contains zero bytes that would end a C
        // string.
        lua_pushlstring(L, reinterpret_cast<const char *>(x.data.data()), x.data.size());
        return 1;
    }
    return luaL_error(L, "no host op %s", op.c_str());
}

TEST_F(UsbDevTest, UsbappLibraryDrivesTheDeviceFromAScript) {
    RunScript([this](lua_State *L) {
        g_host = &host;
        luaL_requiref(L, "usbapp", luaopen_usbapp, 1);
        luaL_requiref(L, "zbuff", luaopen_zbuff, 1);
        luaL_requiref(L, "uart", luaopen_uart, 1);
        lua_settop(L, 0);
        lua_register(L, "host", HostOp);
        lua_register(L, "expect", ExpectL);
        Exec(L, kPump);
        // The script plays both sides: usbapp calls act on the board, host() on the other end of
        // the cable. sys_pub collects the published events as text, and the final list 1, 2, 3 is
        // ready, send done and new data in that order. The 4-byte zbuff has to grow to take the
        // 8-byte report.
        Exec(L, R"(
            published = {}
            function sys_pub(topic, ...) published[#published + 1] = topic .. ":" .. table.concat({...}, ",") end
            expect(uart.setup(uart.VUART_0), 0, "setup of the virtual UART")
            expect(uart.write(uart.VUART_0, "early"), -1, "write before the host opened the port")
            usbapp.set_id()
            usbapp.hid_mode(0, 0)
            expect(usbapp.start(), true)
            local ok, vid, pid = host("ready")
            expect(ok, true, "enumerated")
            expect(string.format("%04X:%04X", vid, pid), "1234:5678", "set_id defaults")
            expect(usbapp.vhid_upload(0, ""), false, "empty text")
            expect(usbapp.hid_rx(0), 0, "no zbuff")
            local buf = zbuff.create(16)
            expect(usbapp.hid_tx(0, buf, 4, 0), false, "zero length inside the buffer")
            expect(usbapp.hid_tx(0, buf, 20), false, "start past the end")
            expect(host("set_idle"), 0)
            pump(5)
            expect(usbapp.vhid_upload(0, "a"), true)
            expect(host("reports"), "\0\0\4\0\0\0\0\0", "key a")
            expect(host("reports") .. host("reports"), string.rep("\0", 16), "released, end of text")
            expect(host("report"), 0)
            pump(5)
            local rx = zbuff.create(4)
            expect(usbapp.hid_rx(0, rx), 8, "the report, the zbuff grown for it")
            expect(rx:used(), 8)
            expect(rx:toStr(0, 8), "\9\8\7\6\5\4\3\2")
            pump(5)
            expect(table.concat(published, " "), "USB_HID_INC:1 USB_HID_INC:2 USB_HID_INC:3")
            expect(usbapp.NEW_DATA, 3)
        )");
    });
}

} // namespace
} // namespace usbdev
