// Full-speed USB controller driver, device mode only. The CPU copies every
// packet between the FIFOs and memory; the interrupt handler turns the
// controller's latches into stack calls.
//
// Reading INTRTX/INTRRX clears them, masked endpoints included, so events of
// an endpoint whose interrupt a task has masked are kept here and replayed
// when it is unmasked; otherwise a transfer could stall for good.
#include "core_usb.h"

#include "core_debug.h"
#include "core_irq.h"
#include "core_start.h"
#include "cpu_core.h"
#include "zk8810.h"
#include "zk8810_usb.h"

namespace {

constexpr int32_t kUsbIrqLine = 1;
// A larger number is less urgent on this interrupt controller, so the tick, UART and software
// timer handlers can preempt this one.
constexpr uint32_t kUsbIrqPriority = 7;
constexpr uint32_t kFifoRam = USB_FIFO_RAM_SIZE;
constexpr uint16_t kEp0Packet = USB_EP0_FIFO_SIZE;
constexpr uint32_t kRxDataLen = sizeof(USB_HWCtrlStruct::RxData);

USB_HWCtrlStruct prvUSB;
// Endpoint events the handler saw while the endpoint was masked.
volatile uint16_t prvHeldTx, prvHeldRx;

USB_HWCapsStruct prvCaps = {4096, USB_FEATURE_FULL_SPEED, USB_MODE_DUAL};

USB_HWCtrlStruct *Ctrl(void *h) {
    return static_cast<USB_HWCtrlStruct *>(h);
}
volatile USB_TypeDef *Regs(USB_HWCtrlStruct *c) {
    return static_cast<volatile USB_TypeDef *>(c->RegBase);
}
bool prvClocked() {
    return (SYSCTRL->CG_CTRL2 & SYSCTRL_CG_CTRL2_USB) != 0;
}
// Clocked and out of reset: the registers can be touched.
bool prvAwake() {
    // The clock is tested first, and both bits live in SYSCTRL, so asking is possible while the
    // controller itself is off.
    return prvClocked() && !(SYSCTRL->SOFT_RST2 & SYSCTRL_SOFT_RST2_USB);
}

// The code is the base-2 logarithm of the size minus 3: 64 is 2 to the 6th, which gives 3.
uint8_t prvSizeCode(uint16_t len) {
    switch (len) {
    case 16:
        return 1;
    case 32:
        return 2;
    case 64:
        return 3;
    case 128:
        return 4;
    default:
        return 0;
    }
}

// Copies the received packet of Ep (Len bytes, at most what RxData holds)
// out of its FIFO: words first, the tail byte by byte.
uint32_t prvReadFifo(USB_HWCtrlStruct *c, uint8_t Ep, uint32_t Len) {
    volatile USB_TypeDef *u = Regs(c);
    // The caller must use the returned length, which may be smaller than the one asked for. RxData
    // is shared by the endpoints, so a packet goes to the stack before the next one is read.
    if (Len > kRxDataLen) Len = kRxDataLen;
    // A packet of 10 bytes is read as 2 words and then 2 single bytes.
    uint32_t words = Len / 4;
    for (uint32_t i = 0; i < words; i++)
        c->pRxData[i] = u->FIFOX[Ep].W;
    auto *tail = reinterpret_cast<uint8_t *>(c->pRxData + words);
    for (uint32_t i = 0; i < (Len & 3); i++)
        tail[i] = u->FIFOX[Ep].B;
    return Len;
}

void prvEp0ClearStall(volatile USB_TypeDef *u) {
    u->EP[0].CSR0L = 0; // SENTSTALL is cleared by writing 0; SENDSTALL ends by itself
}

bool prvHalted(const USB_EndpointCtrlStruct &e, bool out) {
    // Bit 0 of an endpoint status is the halt flag, as in the standard GET_STATUS reply.
    return ((out ? e.ToDeviceStatus : e.ToHostStatus) & 1) != 0;
}

void prvServiceEp0(USB_HWCtrlStruct *c) {
    volatile USB_TypeDef *u = Regs(c);
    uint8_t csr = u->EP[0].CSR0L;
    if (csr & USB_CSR0L_SENTSTALL) prvEp0ClearStall(u);
    // The host ended the control transfer early. The stack hears of it before a new packet is
    // read, so the old transfer is closed before the next request is parsed.
    if (csr & USB_CSR0L_SETUPEND) {
        u->EP[0].CSR0L = USB_CSR0L_SERVICEDSETUPEND;
        USB_StackDeviceEp0SetupEnd(0);
    }
    // Bit 7 marks an address waiting to be used. The host still uses the old one during the status
    // stage of its request, so USB_SetDeviceAddress just stores it and the next endpoint 0
    // interrupt applies it: 0x85 sets address 5.
    if (c->NewDeviceAddress & 0x80) {
        u->FADDR = c->NewDeviceAddress & 0x7F;
        c->NewDeviceAddress = 0;
    }
    // Read again, because the writes above and the stack call may have changed the register.
    csr = u->EP[0].CSR0L;
    if (csr & USB_CSR0L_RXPKTRDY) {
        uint32_t n = u->EP[0].COUNT0 & 0x7F;
        if (n) {
            n = prvReadFifo(c, 0, n);
            USB_StackPutRxData(0, 0, reinterpret_cast<uint8_t *>(c->pRxData), n);
        }
        // The packet is released before the stack looks at it, since the stack may load its reply
        // into the same FIFO.
        u->EP[0].CSR0L = USB_CSR0L_SERVICEDRXPKTRDY;
        USB_StackAnalyzeDeviceEpRx(0, 0);
    } else if (!(csr & USB_CSR0L_TXPKTRDY)) {
        USB_DeviceXfer(c, 0);
    }
}

void prvServiceIn(USB_HWCtrlStruct *c, uint8_t ep) {
    volatile USB_TypeDef *u = Regs(c);
    // The event may be for a stall and not for a sent packet, so the ready bit is checked before
    // more data is loaded.
    if (!(u->EP[ep].TXCSRL & USB_TXCSRL_TXPKTRDY)) USB_DeviceXfer(c, ep);
    // Clears SENDSTALL and UNDERRUN, SENTSTALL kept only while halted.
    u->EP[ep].TXCSRL = prvHalted(c->EpCtrl[ep], false) ? USB_TXCSRL_SENTSTALL : 0;
}

void prvServiceOut(USB_HWCtrlStruct *c, uint8_t ep) {
    volatile USB_TypeDef *u = Regs(c);
    bool got = (u->EP[ep].RXCSRL & USB_RXCSRL_RXPKTRDY) != 0;
    // The steps are copy, hand to the stack, release the FIFO, then let the stack act. Acting last
    // means the endpoint registers are settled if the function stalls the endpoint or masks it.
    if (got) {
        // The copy is bounded by RxData whatever RXCOUNT claims.
        uint32_t n = prvReadFifo(c, ep, u->EP[ep].RXCOUNT & 0x3FFF);
        USB_StackPutRxData(0, ep, reinterpret_cast<uint8_t *>(c->pRxData), n);
    }
    // Releases the packet; SENTSTALL kept only while halted.
    u->EP[ep].RXCSRL = prvHalted(c->EpCtrl[ep], true) ? USB_RXCSRL_SENTSTALL : 0;
    // A stall handshake alone is no data for the function.
    if (got) USB_StackAnalyzeDeviceEpRx(0, ep);
}

void prvUSB_IrqHandle(int32_t, void *pData) {
    USB_HWCtrlStruct *c = Ctrl(pData);
    volatile USB_TypeDef *u = Regs(c);
    // Each latch is read once, because the read clears it; from here on these copies are the
    // record of what happened.
    uint16_t tx = u->INTRTX;
    uint16_t rx = u->INTRRX;
    uint8_t bus = u->INTRUSB;
    if (c->IsHost || (u->DEVCTL & USB_DEVCTL_HOSTMODE)) return;
    // The latch holds masked events too (start of frame): only enabled ones count.
    bus = static_cast<uint8_t>(bus & u->INTRUSBE);
    // Masked endpoints: kept for USB_EpIntOnOff, the rest served now.
    uint16_t txe = u->INTRTXE, rxe = u->INTRRXE;
    // With endpoint 2 masked (txe 0xFFFB) and tx 0x0005, bit 2 moves to prvHeldTx and endpoint 0
    // is served now. Once unmasked, the held bit joins tx on the next run and is removed from the
    // held set, so it is served once.
    prvHeldTx = static_cast<uint16_t>(prvHeldTx | (tx & ~txe));
    prvHeldRx = static_cast<uint16_t>(prvHeldRx | (rx & ~rxe));
    tx = static_cast<uint16_t>((tx | prvHeldTx) & txe);
    rx = static_cast<uint16_t>((rx | prvHeldRx) & rxe);
    prvHeldTx = static_cast<uint16_t>(prvHeldTx & ~tx);
    prvHeldRx = static_cast<uint16_t>(prvHeldRx & ~rx);

    if (bus & USB_INTR_SUSPEND) USB_StackDeviceBusChange(0, USBD_BUS_TYPE_SUSPEND);
    if (bus & USB_INTR_RESUME) {
        USB_StackDeviceBusChange(0, USBD_BUS_TYPE_RESUME);
        u->POWER |= USB_POWER_RESUME;
    }
    if (bus & USB_INTR_RESET) {
        // A bus reset returns the device to address 0, and the host enumerates it again. FIFOs,
        // stalls and kept events are cleared before the stack is told, so the stack starts from an
        // idle controller.
        u->FADDR = 0;
        u->INDEX = 0;
        c->NewDeviceAddress = 0;
        USB_FlushFifo(c, 0, 0);
        for (uint8_t ep = 1; ep < USB_EP_QTY_MAX; ep++) {
            USB_FlushFifo(c, ep, 0);
            USB_FlushFifo(c, ep, 1);
        }
        prvEp0ClearStall(u);
        prvHeldTx = 0;
        prvHeldRx = 0;
        tx = rx = 0; // whatever was latched belonged to the session before
        USB_StackDeviceBusChange(0, USBD_BUS_TYPE_RESET);
    }
    if (bus & USB_INTR_SOF) USB_StackDeviceBusChange(0, USBD_BUS_TYPE_NEW_SOF);
    if (bus & USB_INTR_DISCON) {
        // Without a host the queued sends can not finish. Dropping them keeps a later interrupt
        // from sending old data, and the return skips the endpoint events collected above.
        for (uint8_t ep = 0; ep < USB_EP_QTY_MAX; ep++)
            c->EpCtrl[ep].TxBuf = {nullptr, 0, 0};
        prvHeldTx = 0;
        prvHeldRx = 0;
        USB_StackDeviceBusChange(0, USBD_BUS_TYPE_DISCONNECT);
        return;
    }
    // Endpoint 0 reports both directions through bit 0 of the transmit latch, so the receive loop
    // starts at 1.
    if (tx & 1) prvServiceEp0(c);
    for (uint8_t ep = 1; ep < USB_EP_QTY_MAX; ep++)
        if (tx & (1u << ep)) prvServiceIn(c, ep);
    for (uint8_t ep = 1; ep < USB_EP_QTY_MAX; ep++)
        if (rx & (1u << ep)) prvServiceOut(c, ep);
}

} // namespace

extern "C" {

void *USB_GetHandle(void) {
    return &prvUSB;
}

void USB_GlobalInit(void) {
    prvUSB.RegBase = USB;
    prvUSB.IrqLine = kUsbIrqLine;
    ISR_SetHandler(kUsbIrqLine, prvUSB_IrqHandle, &prvUSB);
    ISR_SetPriority(kUsbIrqLine, kUsbIrqPriority);
    // The stack gets the endpoint table itself, so what it sets there is what USB_InitEpCfg and
    // USB_DeviceXfer read.
    USB_StackSetControl(0, &prvUSB, prvUSB.EpCtrl, &prvCaps);
    USB_StackSetDeviceSpeed(0, USB_DEVICE_SPEED_FULL_SPEED);
    ISR_OnOff(kUsbIrqLine, 0);
    // The registers are touched when the controller is already running at this point; otherwise
    // there is nothing to mask.
    if (prvAwake()) {
        USB->INTRUSBE = 0;
        USB->INTRTXE = 0;
        USB->INTRRXE = 0;
    }
    prvUSB.pRxData = prvUSB.RxData;
    // The clock is off when this returns, so USB_PowerOnOff and the end of any reset must come
    // before the calls that use registers without checking.
    USB_PowerOnOff(&prvUSB, 0);
}
INIT_FUN_EXPORT(USB_GlobalInit, 10);

void USB_PowerOnOff(void *, uint8_t OnOff) {
    if (OnOff)
        SYSCTRL->CG_CTRL2 |= SYSCTRL_CG_CTRL2_USB;
    else
        SYSCTRL->CG_CTRL2 &= ~SYSCTRL_CG_CTRL2_USB;
}

void USB_Stop(void *hUSB) {
    USB_HWCtrlStruct *c = Ctrl(hUSB);
    // The line goes off first, so the handler can not run while the registers are being cleared.
    ISR_OnOff(c->IrqLine, 0);
    if (!prvAwake()) return;
    volatile USB_TypeDef *u = Regs(c);
    // Clearing POWER also drops the soft connect bit, so the device leaves the bus.
    u->POWER = 0;
    u->INTRRXE = 0;
    u->INTRTXE = 0;
    u->INTRUSBE = 0;
    (void)static_cast<uint16_t>(u->INTRTX);
    (void)static_cast<uint16_t>(u->INTRRX);
    (void)static_cast<uint8_t>(u->INTRUSB);
    // The reads above emptied the latches; the kept events go too, so a later USB_Start does not
    // replay them.
    prvHeldTx = 0;
    prvHeldRx = 0;
}

void USB_ResetStart(void *) {
    // The lock bit is opened just for this change and closed again. The reset then holds until
    // USB_ResetEnd, and meanwhile prvAwake is false, so USB_Stop and USB_EpIntOnOff leave the
    // registers alone.
    SYSCTRL->LOCK_R &= ~SYSCTRL_LOCK_R_USB;
    SYSCTRL->SOFT_RST2 |= SYSCTRL_SOFT_RST2_USB;
    SYSCTRL->LOCK_R |= SYSCTRL_LOCK_R_USB;
}

void USB_ResetEnd(void *) {
    SYSCTRL->LOCK_R &= ~SYSCTRL_LOCK_R_USB;
    SYSCTRL->SOFT_RST2 &= ~SYSCTRL_SOFT_RST2_USB;
    SYSCTRL->LOCK_R |= SYSCTRL_LOCK_R_USB;
}

void USB_SetWorkMode(void *hUSB, uint8_t Mode) {
    USB_HWCtrlStruct *c = Ctrl(hUSB);
    volatile USB_TypeDef *u = Regs(c);
    USB_PHY->PHY_CTRL &= ~(USB_PHY_CTRL_BIT22 | USB_PHY_CTRL_BIT29);
    if (Mode == USB_MODE_DEVICE) {
        u->DEVCTL &= static_cast<uint8_t>(~(USB_DEVCTL_SESSION | USB_DEVCTL_HOSTMODE));
        // Soft connect shows the device to the host, so host mode is switched off before it.
        u->POWER = USB_POWER_SOFTCONN | USB_POWER_ENSUSPM;
        USB_PHY->PHY_MODE &= ~USB_PHY_MODE_BIT0;
        c->IsHost = 0;
    } else {
        u->POWER = USB_POWER_ENSUSPM;
        u->DEVCTL |= USB_DEVCTL_SESSION | USB_DEVCTL_HOSTMODE;
        USB_PHY->PHY_MODE |= USB_PHY_MODE_BIT0;
        // With IsHost set the interrupt handler returns right after reading the latches.
        c->IsHost = 1;
    }
}

void USB_SetDeviceAddress(void *hUSB, uint8_t Address) {
    Ctrl(hUSB)->NewDeviceAddress = static_cast<uint8_t>(Address | 0x80);
}

int32_t USB_InitEpCfg(void *hUSB) {
    USB_HWCtrlStruct *c = Ctrl(hUSB);
    volatile USB_TypeDef *u = Regs(c);
    // INDEX selects the endpoint whose FIFO size and address registers are visible, so it is set
    // before they are written and returned to 0 on each way out.
    u->INDEX = 0;
    u->TXFIFOSZ = 3;
    u->RXFIFOSZ = 3;
    u->TXFIFOADD = 0;
    u->RXFIFOADD = 0;
    USB_FlushFifo(c, 0, 0);
    c->EpCtrl[0].MaxPacketLen = kEp0Packet;
    // Two counters run together: used counts bytes against the FIFO memory, and next is the same
    // position in address units. Endpoint 0 has the start of the memory.
    uint32_t next = USB_EP0_FIFO_SIZE / USB_FIFO_ADDR_UNIT, used = USB_EP0_FIFO_SIZE;
    for (uint8_t ep = 1; ep < USB_EP_QTY_MAX; ep++) {
        USB_EndpointCtrlStruct &e = c->EpCtrl[ep];
        u->INDEX = ep;
        for (int dir = 0; dir < 2; dir++) {
            bool out = dir == 0;
            // A direction that is not enabled takes no memory. With both enabled and 64-byte
            // packets, an endpoint takes 128 bytes, the one towards the device first.
            if (!(out ? e.ToDeviceEnable : e.ToHostEnable)) continue;
            uint16_t len = e.MaxPacketLen;
            // Checked before anything is written for this direction. On failure the endpoints set
            // up earlier keep their settings, so the caller must not go on as if the layout were
            // complete.
            if (used + len > kFifoRam) {
                DBG_Printf("%s %d:to much fifo!\r\n", "prvUSB_SetupEPFifo", __LINE__);
                u->INDEX = 0;
                return -1;
            }
            if (out) {
                u->EP[ep].RXMAXP = len;
                u->RXFIFOADD = static_cast<uint16_t>(next);
                u->RXFIFOSZ = prvSizeCode(len);
                u->EP[ep].RXCSRL = USB_RXCSRL_FLUSHFIFO;
            } else {
                u->EP[ep].TXMAXP = len;
                u->TXFIFOADD = static_cast<uint16_t>(next);
                u->TXFIFOSZ = prvSizeCode(len);
                u->EP[ep].TXCSRL = USB_TXCSRL_FLUSHFIFO;
            }
            used += len;
            next += len / USB_FIFO_ADDR_UNIT;
        }
    }
    u->INDEX = 0;
    return 0;
}

int32_t USB_ReInitEpCfg(void *) {
    return -1;
}

void USB_Start(void *hUSB) {
    USB_HWCtrlStruct *c = Ctrl(hUSB);
    volatile USB_TypeDef *u = Regs(c);
    // Cleared while the line is expected to be off, so events from an earlier session are not
    // replayed.
    prvHeldTx = 0;
    prvHeldRx = 0;
    // Start of frame stays masked, which avoids an interrupt every millisecond. Bit 0 of the
    // receive mask is off because endpoint 0 reports through the transmit side.
    u->INTRUSBE = static_cast<uint8_t>(~USB_INTR_SOF);
    u->INTRTXE = 0xFFFF;
    u->INTRRXE = 0xFFFE;
    ISR_OnOff(c->IrqLine, 1);
}

void USB_SendZeroPacket(void *hUSB, uint8_t Ep) {
    volatile USB_TypeDef *u = Regs(Ctrl(hUSB));
    // Marking the FIFO ready without writing to it sends a packet of length zero.
    if (Ep == 0)
        u->EP[0].CSR0L = USB_CSR0L_TXPKTRDY;
    else
        u->EP[Ep].TXCSRL = USB_TXCSRL_TXPKTRDY;
}

void USB_SetDeviceNoDataSetup(void *hUSB) {
    volatile USB_TypeDef *u = Regs(Ctrl(hUSB));
    // Tells the controller that this control request has no data stage to wait for.
    u->EP[0].CSR0L = USB_CSR0L_DATAEND;
}

void USB_EpIntOnOff(void *hUSB, uint8_t Ep, uint8_t IsToDevice, uint8_t OnOff) {
    USB_HWCtrlStruct *c = Ctrl(hUSB);
    // With the controller off there is no mask to change, and USB_Start sets all masks afresh.
    if (Ep >= USB_EP_QTY_MAX || !prvAwake()) return;
    volatile USB_TypeDef *u = Regs(c);
    auto bit = static_cast<uint16_t>(1u << Ep);
    if (IsToDevice) {
        u->INTRRXE = static_cast<uint16_t>(OnOff ? (u->INTRRXE | bit) : (u->INTRRXE & ~bit));
        // The hardware latch was cleared when the handler saw the event, so nothing would raise
        // the interrupt again. Setting it pending by software makes the handler run and serve the
        // kept bit.
        if (OnOff && (prvHeldRx & bit)) NVIC_SetPendingIRQ(c->IrqLine);
    } else {
        u->INTRTXE = static_cast<uint16_t>(OnOff ? (u->INTRTXE | bit) : (u->INTRTXE & ~bit));
        if (OnOff && (prvHeldTx & bit)) NVIC_SetPendingIRQ(c->IrqLine);
    }
}

void USB_FlushFifo(void *hUSB, uint8_t Ep, uint8_t IsToDevice) {
    volatile USB_TypeDef *u = Regs(Ctrl(hUSB));
    if (Ep >= USB_EP_QTY_MAX) return;
    // The whole register is written, so stall bits of that direction are dropped along with the
    // packet.
    if (Ep > 0) {
        if (IsToDevice)
            u->EP[Ep].RXCSRL = USB_RXCSRL_FLUSHFIFO;
        else
            u->EP[Ep].TXCSRL = USB_TXCSRL_FLUSHFIFO;
        return;
    }
    // Endpoint 0 is flushed when a packet is really there; an idle FIFO is left alone.
    if (u->EP[0].CSR0L & (USB_CSR0L_RXPKTRDY | USB_CSR0L_TXPKTRDY)) {
        u->EP[0].CSR0H = USB_CSR0H_FLUSHFIFO;
        u->EP[0].CSR0L = USB_CSR0L_SERVICEDRXPKTRDY;
    }
}

// Loads at most one packet per call; the transmit interrupt calls it again for the rest. On a bulk
// endpoint with 64-byte packets, 130 bytes go as 64, 64 and 2, and the fourth call finds Pos at
// the end and reports completion.
void USB_DeviceXfer(void *hUSB, uint8_t Ep) {
    USB_HWCtrlStruct *c = Ctrl(hUSB);
    volatile USB_TypeDef *u = Regs(c);
    USB_EndpointCtrlStruct &e = c->EpCtrl[Ep];
    if (!e.TxBuf.Data) return;
    // One packet at a time: a loaded one goes first, its interrupt brings the next.
    if (Ep == 0 ? (u->EP[0].CSR0L & USB_CSR0L_TXPKTRDY) : (u->EP[Ep].TXCSRL & USB_TXCSRL_TXPKTRDY)) return;
    uint16_t maxp = e.MaxPacketLen ? e.MaxPacketLen : kEp0Packet;
    if (e.TxBuf.Pos < e.TxBuf.MaxLen) {
        // Marks the closing empty packet as not yet sent for this transfer.
        e.TxZeroPacket = 0;
        uint32_t left = e.TxBuf.MaxLen - e.TxBuf.Pos;
        uint32_t len = left < maxp ? left : maxp;
        bool last = left <= maxp;
        if (last) {
            // Endpoint 0 ends its data stage by the standard rule only: a
            // short packet, or wLength reached; a zero-length packet after a
            // short one would be data the host never reads.
            bool full_short_of_max = left == maxp && e.TxBuf.MaxLen < e.XferMaxLen;
            e.NeedZeroPacket =
                (Ep == 0 ? full_short_of_max : (e.ForceZeroPacket || full_short_of_max)) ? 1 : 0;
        }
        for (uint32_t i = 0; i < len; i++)
            u->FIFOX[Ep].B = e.TxBuf.Data[e.TxBuf.Pos + i];
        e.TxBuf.Pos += len;
        // Completion is not reported yet: the packet is merely loaded, and the interrupt after it
        // is sent brings the next call.
        if (Ep != 0) {
            u->EP[Ep].TXCSRL = USB_TXCSRL_TXPKTRDY;
            return;
        }
        if (last && !e.NeedZeroPacket) {
            // DATAEND with the last packet: the status stage may follow at once.
            e.TxBuf = {nullptr, 0, 0};
            u->EP[0].CSR0L = USB_CSR0L_TXPKTRDY | USB_CSR0L_DATAEND;
            USB_StackDeviceEp0TxDone(0);
        } else {
            u->EP[0].CSR0L = USB_CSR0L_TXPKTRDY;
        }
        return;
    }
    // The empty packet takes the place of a data packet in this call, and completion is reported
    // right after loading it, without waiting for one more interrupt.
    if (e.NeedZeroPacket && !e.TxZeroPacket) {
        e.TxZeroPacket = 1;
        if (Ep == 0)
            u->EP[0].CSR0L = USB_CSR0L_TXPKTRDY | USB_CSR0L_DATAEND;
        else
            u->EP[Ep].TXCSRL = USB_TXCSRL_TXPKTRDY;
    } else if (e.NeedZeroPacket) {
        DBG_Printf("%s %d:!\r\n", "USB_DeviceXfer", __LINE__);
    }
    e.NeedZeroPacket = 0;
    // Cleared ahead of the callbacks for the same reason as above: they may queue the next
    // transfer at once.
    e.TxBuf = {nullptr, 0, 0};
    if (Ep == 0) {
        USB_StackDeviceEp0TxDone(0);
        return;
    }
    USB_EndpointDataStruct done{};
    done.EpIndex = Ep;
    done.IsToDevice = 0;
    if (e.CB) e.CB(&done, e.pData);
}

void USB_DeviceXferStop(void *hUSB, uint8_t Ep) {
    volatile USB_TypeDef *u = Regs(Ctrl(hUSB));
    if (Ep == 0 || Ep >= USB_EP_QTY_MAX) return;
    // The handler could load another packet between the flush and the final write, so this
    // direction is masked meanwhile. An event arriving in that time is kept and replayed by the
    // unmask. TxBuf is not touched here.
    USB_EpIntOnOff(hUSB, Ep, 0, 0);
    u->EP[Ep].TXCSRL = USB_TXCSRL_FLUSHFIFO; // also clears SENTSTALL, SENDSTALL and UNDERRUN
    u->EP[Ep].TXCSRL = 0;
    USB_EpIntOnOff(hUSB, Ep, 0, 1);
}

void USB_SetDeviceEPStatus(void *hUSB, uint8_t Ep, uint8_t IsToDevice, uint8_t Status) {
    volatile USB_TypeDef *u = Regs(Ctrl(hUSB));
    if (Ep >= USB_EP_QTY_MAX) return;
    // Changes the controller's bits and leaves the status words in EpCtrl alone. The interrupt
    // handler looks at those words to decide whether SENTSTALL stays, so the caller has to keep
    // them in step.
    switch (Status) {
    case USB_EP_STATUS_CLEAR:
    case USB_EP_STATUS_CLEAR_ALL:
        if (Ep == 0) {
            prvEp0ClearStall(u);
        } else if (IsToDevice) {
            // RXPKTRDY is written back as it is: writing 0 would drop a packet.
            u->EP[Ep].RXCSRL = static_cast<uint8_t>(u->EP[Ep].RXCSRL & USB_RXCSRL_RXPKTRDY);
        } else {
            u->EP[Ep].TXCSRL =
                static_cast<uint8_t>(u->EP[Ep].TXCSRL & (USB_TXCSRL_TXPKTRDY | USB_TXCSRL_UNDERRUN));
        }
        break;
    case USB_EP_STATUS_STALL:
        if (Ep == 0) {
            u->EP[0].CSR0L = USB_CSR0L_SENDSTALL;
            break;
        }
        DBG_Printf("%s %d:%d\r\n", __FUNCTION__, __LINE__, Ep);
        // The receive-ready bit is carried over, so a packet still waiting in the FIFO survives
        // the stall.
        if (IsToDevice)
            u->EP[Ep].RXCSRL =
                static_cast<uint8_t>((u->EP[Ep].RXCSRL & USB_RXCSRL_RXPKTRDY) | USB_RXCSRL_SENDSTALL);
        else
            u->EP[Ep].TXCSRL =
                static_cast<uint8_t>((u->EP[Ep].TXCSRL & USB_TXCSRL_TXPKTRDY) | USB_TXCSRL_SENDSTALL);
        break;
    default:
        break;
    }
}

void USB_ResetEpDataToggle(void *hUSB, uint8_t Ep, uint8_t IsToDevice) {
    volatile USB_TypeDef *u = Regs(Ctrl(hUSB));
    if (Ep == 0 || Ep >= USB_EP_QTY_MAX) return;
    // Makes the next packet DATA0, as the host expects after a configuration change or a cleared
    // halt. Ready and stall bits are carried over because the write covers the whole register.
    // Endpoint 0 is refused, since its toggle restarts with each SETUP.
    if (IsToDevice)
        u->EP[Ep].RXCSRL = static_cast<uint8_t>(
            (u->EP[Ep].RXCSRL & (USB_RXCSRL_RXPKTRDY | USB_RXCSRL_SENDSTALL)) | USB_RXCSRL_CLRDATATOG);
    else
        u->EP[Ep].TXCSRL = static_cast<uint8_t>(
            (u->EP[Ep].TXCSRL & (USB_TXCSRL_TXPKTRDY | USB_TXCSRL_SENDSTALL)) | USB_TXCSRL_CLRDATATOG);
}

void USB_StallKeepTx(void *hUSB, uint8_t Ep) {
    volatile USB_TypeDef *u = Regs(Ctrl(hUSB));
    if (Ep == 0 || Ep >= USB_EP_QTY_MAX) return;
    DBG_Printf("%s %d:%d\r\n", __FUNCTION__, __LINE__, Ep);
    // Stalls the direction towards the host without touching TxBuf, so data queued in memory stays
    // there.
    u->EP[Ep].TXCSRL = USB_TXCSRL_SENDSTALL;
}

void USB_ResumeStart(void *hUSB) {
    // Resume signalling lasts until USB_ResumeEnd, so the caller does the timing; USB allows a
    // device 1 to 15 ms.
    Regs(Ctrl(hUSB))->POWER |= USB_POWER_RESUME;
}

void USB_ResumeEnd(void *hUSB) {
    Regs(Ctrl(hUSB))->POWER &= static_cast<uint8_t>(~USB_POWER_RESUME);
}

int32_t USB_SetISOCHDelay(void) {
    return -1;
}

} // extern "C"
