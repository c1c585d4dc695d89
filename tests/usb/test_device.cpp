/*
 * Plays the device side of a USB link by driving the controller's registers. usb_irq receives the
 * controller's events and hands them on: endpoint 0 traffic goes through a small state machine
 * that decodes a SETUP and then replies, stalls or collects data, while bulk OUT bytes pass
 * through a ring and return as bulk IN packets. The handler and the calling test share one global,
 * g, which start() resets before it enables the interrupt, so start() comes before the other
 * calls. Reports for endpoint 2 bypass the handler and are loaded straight from the caller.
 */
#include "test_device.h"

#include <algorithm>
#include <deque>

#include "cpu_core.h"
#include "zk8810.h"
#include "zk8810_usb.h"

namespace testdev {
namespace {

// FIFO RAM: endpoint 0 at 0-63, EP1 OUT at 64, EP1 IN at 128, EP2 IN at 192.
constexpr uint16_t kBulkMaxp = 64, kIntrMaxp = 8;
// Room for four full bulk packets; beyond that, OUT data waits in the controller's FIFO.
constexpr size_t kRingSize = 256;

// Multi-byte fields are little-endian. Byte 7 (64) is endpoint 0's packet size, which the host
// learns from its first 8-byte read. The 1, 2, 3 near the end are string indexes and must match
// the order of kStrings in ep0_setup.
const std::vector<uint8_t> kDevice = {18,
                                      1,
                                      0x00,
                                      0x02,
                                      0x00,
                                      0x00,
                                      0x00,
                                      64,
                                      kVendor & 0xFF,
                                      kVendor >> 8,
                                      kProduct & 0xFF,
                                      kProduct >> 8,
                                      0x00,
                                      0x01,
                                      1,
                                      2,
                                      3,
                                      1};
// The 39 is the total of all the blocks, 9 + 9 + 3 * 7. The host reads 9 bytes first and then asks
// for this total, so adding a descriptor means updating it.
const std::vector<uint8_t> kConfig = {9,    2,  39,       0, 1,         1,    0,
                                      0x80, 50, // configuration 1, bus powered, 100 mA
                                      9,    4,  0,        0, 3,         0xFF, 0x00,
                                      0x00, 0, // interface 0: vendor class, 3 endpoints
                                      7,    5,  kBulkOut, 2, kBulkMaxp, 0,    0,              // bulk OUT
                                      7,    5,  kBulkIn,  2, kBulkMaxp, 0,    0,              // bulk IN
                                      7,    5,  kIntrIn,  3, kIntrMaxp, 0,    kIntrInterval}; // interrupt IN
const std::vector<uint8_t> kLang = {4, 3, 0x09, 0x04};

// Widens ASCII to UTF-16LE behind a two-byte header and fills in the length last: "0001" gives 2 +
// 4 * 2 = 10 bytes. The length is one byte, so a string can have at most 126 characters.
std::vector<uint8_t> string_desc(const char *s) {
    std::vector<uint8_t> d = {0, 3};
    for (; *s; s++) {
        d.push_back(static_cast<uint8_t>(*s));
        d.push_back(0);
    }
    d[0] = static_cast<uint8_t>(d.size());
    return d;
}

// Tracks only an unfinished data stage. Idle means the next packet received is taken as a SETUP.
enum class Ep0 { Idle, TxData, RxData };

struct Device {
    State st;
    Ep0 ep0 = Ep0::Idle;
    std::vector<uint8_t> tx; // IN data stage still to send
    size_t tx_pos = 0;
    // Set when the reply is shorter than the host asked for yet fills whole packets, so the host
    // could not tell that it has ended.
    bool tx_zlp = false;
    uint8_t pending_addr = 0;
    bool addr_pending = false;
    uint8_t setup[8] = {};
    size_t rx_left = 0;
    std::deque<uint8_t> ring;
    bool out_halt = false, in_halt = false;
};
Device g;

// Only writes the bytes; the packet goes out once the caller sets TXPKTRDY.
void fifo_load(unsigned ep, const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; i++)
        USB->FIFOX[ep].B = p[i];
}

// INDEX selects the endpoint that the CSR and FIFO registers refer to, so it is written before
// each group. The size codes mean 8 << code bytes: 3 gives 64 and 0 gives 8.
void layout_endpoints() {
    USB->INDEX = 1;
    USB->CSR.RXMAXP = kBulkMaxp;
    USB->RXFIFOADD = 64 / USB_FIFO_ADDR_UNIT;
    USB->RXFIFOSZ = 3; // 64 bytes
    USB->CSR.TXMAXP = kBulkMaxp;
    USB->TXFIFOADD = 128 / USB_FIFO_ADDR_UNIT;
    USB->TXFIFOSZ = 3;
    USB->INDEX = 2;
    USB->CSR.TXMAXP = kIntrMaxp;
    USB->TXFIFOADD = 192 / USB_FIFO_ADDR_UNIT;
    USB->TXFIFOSZ = 0; // 8 bytes
}

// Returns to the state a host expects after a bus reset or SET_CONFIGURATION: data toggles at
// DATA0, no halts, and no old loopback bytes or queued report left to send.
void endpoints_fresh() {
    USB->EP[1].TXCSRL = USB_TXCSRL_FLUSHFIFO | USB_TXCSRL_CLRDATATOG;
    USB->EP[1].RXCSRL = USB_RXCSRL_FLUSHFIFO | USB_RXCSRL_CLRDATATOG;
    USB->EP[2].TXCSRL = USB_TXCSRL_FLUSHFIFO | USB_TXCSRL_CLRDATATOG;
    g.ring.clear();
    g.out_halt = g.in_halt = false;
}

// ------------------------------------------------------------ endpoint 1
void bulk_in_kick() {
    // While halted, the register must not be touched: the plain write of TXPKTRDY below would
    // clear SENDSTALL.
    if (g.in_halt || g.ring.empty()) return;
    if (USB->EP[1].TXCSRL & USB_TXCSRL_TXPKTRDY) return;
    size_t n = std::min<size_t>(g.ring.size(), kBulkMaxp);
    for (size_t i = 0; i < n; i++) {
        USB->FIFOX[1].B = g.ring.front();
        g.ring.pop_front();
    }
    USB->EP[1].TXCSRL = USB_TXCSRL_TXPKTRDY;
}

// A packet stays in the FIFO (and further OUTs are NAKed) until the ring
// has room for it.
void bulk_out_drain() {
    uint8_t csr = USB->EP[1].RXCSRL;
    if (!(csr & USB_RXCSRL_RXPKTRDY)) return;
    unsigned n = USB->EP[1].RXCOUNT;
    // With 192 bytes held a 64-byte packet still fits exactly; with 200 it stays put, and usb_irq
    // tries again after the next IN packet has left.
    if (g.ring.size() + n > kRingSize) return;
    for (unsigned i = 0; i < n; i++)
        g.ring.push_back(USB->FIFOX[1].B);
    USB->EP[1].RXCSRL = 0;
    bulk_in_kick();
}

// ------------------------------------------------------------ endpoint 0
void ep0_send_chunk() {
    // A 64-byte reply to a 128-byte request takes two calls: the first sends 64 bytes without
    // DATAEND, the second finds n = 0 and sends the empty packet that ends the stage.
    size_t n = std::min<size_t>(g.tx.size() - g.tx_pos, 64);
    fifo_load(0, g.tx.data() + g.tx_pos, n);
    g.tx_pos += n;
    // Data that ends on a full packet short of wLength needs a zero-length one.
    bool last = g.tx_pos == g.tx.size() && !(n == 64 && g.tx_zlp);
    USB->CSR.CSR0L = static_cast<uint8_t>(USB_CSR0L_TXPKTRDY | (last ? USB_CSR0L_DATAEND : 0));
    g.ep0 = last ? Ep0::Idle : Ep0::TxData;
}

// Takes its data by value, so cutting it to wlength leaves the descriptors and the stored bytes
// intact. The SETUP is acknowledged before the first chunk is loaded.
void ep0_reply(std::vector<uint8_t> data, uint16_t wlength) {
    g.tx_zlp = data.size() < wlength && data.size() % 64 == 0 && !data.empty();
    if (data.size() > wlength) data.resize(wlength);
    g.tx = std::move(data);
    g.tx_pos = 0;
    USB->CSR.CSR0L = USB_CSR0L_SERVICEDRXPKTRDY;
    ep0_send_chunk();
}

void ep0_stall() {
    USB->CSR.CSR0L = USB_CSR0L_SERVICEDRXPKTRDY | USB_CSR0L_SENDSTALL;
    g.ep0 = Ep0::Idle;
}

void ep0_done() {
    USB->CSR.CSR0L = USB_CSR0L_SERVICEDRXPKTRDY | USB_CSR0L_DATAEND;
    g.ep0 = Ep0::Idle;
}

// The reference is formed even for an endpoint that is refused, so callers test ok before using
// it.
volatile Reg8 &ep_csr(uint8_t ep, bool *ok) {
    *ok = (ep & 0x0F) == 1 || ep == kIntrIn;
    unsigned n = ep & 0x0F;
    return (ep & 0x80) ? USB->EP[n].TXCSRL : USB->EP[n].RXCSRL;
}

// Each path must acknowledge the SETUP, through a reply, a stall, ep0_done or a direct CSR0L
// write. Bytes 80 06 00 01 00 00 08 00 give value 0x0100 and length 8, so the first 8 bytes of
// kDevice go back. Whatever matches no branch is stalled.
void ep0_setup() {
    const uint8_t *s = g.setup;
    uint8_t type = s[0], req = s[1];
    uint16_t value = static_cast<uint16_t>(s[2] | s[3] << 8);
    uint16_t index = static_cast<uint16_t>(s[4] | s[5] << 8);
    uint16_t length = static_cast<uint16_t>(s[6] | s[7] << 8);

    if (type == 0x80 && req == 6) { // GET_DESCRIPTOR
        uint8_t dt = value >> 8, di = value & 0xFF;
        if (dt == 1) return ep0_reply(kDevice, length);
        if (dt == 2 && di == 0) return ep0_reply(kConfig, length);
        if (dt == 3) {
            static const char *kStrings[] = {"Vexora tests", "Loopback", "0001"};
            if (di == 0) return ep0_reply(kLang, length);
            if (di <= 3) return ep0_reply(string_desc(kStrings[di - 1]), length);
        }
        return ep0_stall();
    }
    if (type == 0x00 && req == 5) { // SET_ADDRESS: takes effect after the status stage
        g.pending_addr = value & 0x7F;
        g.addr_pending = true;
        return ep0_done();
    }
    if (type == 0x00 && req == 9) { // SET_CONFIGURATION
        if (value > 1) return ep0_stall();
        g.st.config = static_cast<uint8_t>(value);
        endpoints_fresh();
        return ep0_done();
    }
    if (type == 0x80 && req == 8) return ep0_reply({g.st.config}, length);
    // Only alternate setting 0 of interface 0 exists.
    if (type == 0x01 && req == 11) return value == 0 && index == 0 ? ep0_done() : ep0_stall();
    if (type == 0x81 && req == 10) return ep0_reply({0}, length);
    if ((type & 0xFC) == 0x80 && req == 0) { // GET_STATUS
        uint8_t v = 0;
        if (type == 0x82) {
            bool ok;
            volatile Reg8 &csr = ep_csr(static_cast<uint8_t>(index), &ok);
            if (!ok) return ep0_stall();
            v = (csr & ((index & 0x80) ? USB_TXCSRL_SENDSTALL : USB_RXCSRL_SENDSTALL)) ? 1 : 0;
        }
        return ep0_reply({v, 0}, length);
    }
    if (type == 0x02 && (req == 1 || req == 3) && value == 0) { // CLEAR / SET_FEATURE(ENDPOINT_HALT)
        bool ok;
        uint8_t ep = static_cast<uint8_t>(index);
        volatile Reg8 &csr = ep_csr(ep, &ok);
        if (!ok) return ep0_stall();
        bool in = ep & 0x80;
        if (req == 3) {
            csr = static_cast<uint8_t>(in ? USB_TXCSRL_SENDSTALL : USB_RXCSRL_SENDSTALL);
        } else {
            csr = static_cast<uint8_t>(in ? USB_TXCSRL_CLRDATATOG : USB_RXCSRL_CLRDATATOG);
        }
        // The flag mirrors SENDSTALL so that bulk_in_kick holds back; it must be cleared before
        // the kick below, which sends bytes that gathered during the halt.
        if (ep == kBulkIn) g.in_halt = req == 3;
        if (ep == kBulkOut) g.out_halt = req == 3;
        ep0_done();
        if (req == 1) bulk_in_kick();
        return;
    }
    if (type == 0x40 && req == kReqStore && length > 0 && length <= 64) {
        g.st.stored.clear();
        // The data may arrive in several packets: 20 bytes in packets of 8 take rx_left through 12
        // and 4 to 0.
        g.rx_left = length;
        g.ep0 = Ep0::RxData;
        USB->CSR.CSR0L = USB_CSR0L_SERVICEDRXPKTRDY;
        return;
    }
    if (type == 0xC0 && req == kReqFetch) return ep0_reply(g.st.stored, length);
    ep0_stall();
}

void ep0_irq() {
    USB->INDEX = 0;
    uint8_t csr = USB->CSR.CSR0L;
    if (csr & USB_CSR0L_SENTSTALL) {
        USB->CSR.CSR0L = 0;
        g.ep0 = Ep0::Idle;
    }
    // The host gave up on the transfer, and its next SETUP may already be in the same csr
    // snapshot. Going back to Idle first keeps that SETUP from being stored as data.
    if (csr & USB_CSR0L_SETUPEND) {
        USB->CSR.CSR0L = USB_CSR0L_SERVICEDSETUPEND;
        g.ep0 = Ep0::Idle;
        g.st.setup_ends++;
    }
    // DATAEND still set means the status stage is running, and the host expects that at the old
    // address.
    if (g.addr_pending && !(csr & USB_CSR0L_DATAEND)) {
        USB->FADDR = g.pending_addr;
        g.addr_pending = false;
    }
    if (!(csr & USB_CSR0L_RXPKTRDY)) {
        if (g.ep0 == Ep0::TxData && !(csr & USB_CSR0L_TXPKTRDY)) ep0_send_chunk();
        return;
    }
    unsigned count = USB->CSR.COUNT0;
    if (g.ep0 == Ep0::RxData) {
        for (unsigned i = 0; i < count; i++)
            g.st.stored.push_back(USB->FIFOX[0].B);
        // Clamped because rx_left is unsigned and would wrap if the host sent more than it
        // announced.
        g.rx_left -= std::min<size_t>(g.rx_left, count);
        if (g.rx_left == 0)
            ep0_done();
        else
            USB->CSR.CSR0L = USB_CSR0L_SERVICEDRXPKTRDY;
        return;
    }
    if (count != 8) { // a SETUP is eight bytes: anything else is refused
        for (unsigned i = 0; i < count; i++)
            (void)static_cast<uint8_t>(USB->FIFOX[0].B);
        g.st.stalled_setups++;
        return ep0_stall();
    }
    for (uint8_t &b : g.setup)
        b = USB->FIFOX[0].B;
    g.ep0 = Ep0::Idle;
    ep0_setup();
}

void usb_irq() {
    uint8_t bus = USB->INTRUSB;
    uint16_t tx = USB->INTRTX;
    uint16_t rx = USB->INTRRX;
    // Handled first, so that endpoint events from the same interrupt act on the cleared state. The
    // counters and stored bytes survive a bus reset.
    if (bus & USB_INTR_RESET) {
        g.st.resets++;
        g.st.config = 0;
        g.ep0 = Ep0::Idle;
        g.addr_pending = false;
        endpoints_fresh();
    }
    if (bus & USB_INTR_SUSPEND) g.st.suspends++;
    if (bus & USB_INTR_RESUME) g.st.resumes++;
    if (bus & USB_INTR_DISCON) g.st.disconnects++;
    // Bit 0 of the transmit causes covers endpoint 0 in both directions; bit 1 in either register
    // is endpoint 1.
    if (tx & 1) ep0_irq();
    if (rx & 2) bulk_out_drain();
    if (tx & 2) {
        bulk_in_kick();
        bulk_out_drain(); // the ring may have room again
    }
}

} // namespace

void start() {
    g = Device{};
    SYSCTRL->CG_CTRL2 |= SYSCTRL_CG_CTRL2_USB;
    layout_endpoints();
    USB->INTRUSBE = USB_INTR_RESET | USB_INTR_SUSPEND | USB_INTR_RESUME | USB_INTR_DISCON;
    // The first 16 vectors belong to the core's own exceptions. The entry must be in place before
    // the NVIC enables the line.
    reinterpret_cast<volatile uint32_t *>(SRAM_VECTOR_ADDR)[16 + USB_IRQn] =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&usb_irq));
    NVIC_SetPriority(USB_IRQn, 7);
    NVIC_EnableIRQ(USB_IRQn);
    // Last, so the host sees a device only once it can answer.
    soft_connect(true);
}

void soft_connect(bool on) {
    uint8_t p = USB->POWER;
    USB->POWER = static_cast<uint8_t>(on ? (p | USB_POWER_SOFTCONN) : (p & ~USB_POWER_SOFTCONN));
}

// The caller keeps a report within 8 bytes, the size of this FIFO, and waits for the previous one
// to be taken, as neither is checked here.
void queue_report(const std::vector<uint8_t> &report) {
    fifo_load(2, report.data(), report.size());
    USB->EP[2].TXCSRL = USB_TXCSRL_TXPKTRDY;
}

const std::vector<uint8_t> &device_descriptor() {
    return kDevice;
}
const std::vector<uint8_t> &config_descriptor() {
    return kConfig;
}
// This is the live object that the interrupt handler updates; start() resets it in place, so the
// reference stays valid.
State &state() {
    return g.st;
}

} // namespace testdev
