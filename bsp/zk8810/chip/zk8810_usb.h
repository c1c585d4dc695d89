// The full-speed USB controller: a dual-role, FIFO-based register set with 16
// endpoints sharing 512 bytes of FIFO RAM. The control and status registers of
// one endpoint at a time appear in the indexed window (INDEX selects it); the
// same registers of every endpoint also sit unindexed in the blocks at 0x100.
//
// On the virtual board the controller runs in device mode only: it never
// becomes the A-device (no ID pin), so DEVCTL's host-mode bit stays clear.
// Its clock is gated by CG_CTRL2 bit 28 and it is held in reset while
// SOFT_RST2 bit 28 is set; unclocked, its registers read 0 and ignore writes.
#pragma once

#include <stdint.h>

#include "sim_reg.h"

#define USB_BASE 0x40000C00u
#define USB_BLOCK_SIZE 0x200u
#define USB_EP_QTY 16u
#define USB_FIFO_RAM_SIZE 512u
#define USB_EP0_FIFO_SIZE 64u // endpoint 0 owns FIFO RAM 0..63
#define USB_FIFO_ADDR_UNIT 8u // TXFIFOADD/RXFIFOADD count in 8-byte units
#define USB_FIFO_SIZE_MIN 8u  // size code n: 8 << n bytes

// One endpoint's FIFO register: 8-, 16- or 32-bit accesses move that many bytes.
typedef union {
    Reg8 B;
    Reg16 H;
    Reg32 W;
} USB_FIFO_TypeDef;

// An endpoint's control and status registers (the indexed window at 0x10 and
// the unindexed block of each endpoint at 0x100 + 0x10 * n).
typedef struct {
    Reg16 TXMAXP; // 0x0 maximum IN payload
    union {
        Reg8 CSR0L;  // 0x2 endpoint 0
        Reg8 TXCSRL; // 0x2 endpoints 1-15
    };
    union {
        Reg8 CSR0H;
        Reg8 TXCSRH;
    };
    Reg16 RXMAXP; // 0x4 maximum OUT payload
    Reg8 RXCSRL;  // 0x6
    Reg8 RXCSRH;  // 0x7
    union {
        Reg16 COUNT0;  // 0x8 bytes left of the received endpoint 0 packet
        Reg16 RXCOUNT; // 0x8 bytes left of the received packet
    };
    Reg8 RESERVED[6];
} USB_EPCSR_TypeDef;

typedef struct {
    Reg8 FADDR;                         // 0x00 function address (7 bits)
    Reg8 POWER;                         // 0x01
    Reg16 INTRTX;                       // 0x02 endpoint 0 and IN endpoint interrupts; reading clears
    Reg16 INTRRX;                       // 0x04 OUT endpoint interrupts; reading clears
    Reg16 INTRTXE;                      // 0x06 enables of INTRTX
    Reg16 INTRRXE;                      // 0x08 enables of INTRRX
    Reg8 INTRUSB;                       // 0x0A bus interrupts; reading clears
    Reg8 INTRUSBE;                      // 0x0B enables of INTRUSB
    Reg16 FRAME;                        // 0x0C last frame number (11 bits)
    Reg8 INDEX;                         // 0x0E endpoint shown in the window at 0x10
    Reg8 TESTMODE;                      // 0x0F
    USB_EPCSR_TypeDef CSR;              // 0x10 indexed window
    USB_FIFO_TypeDef FIFOX[USB_EP_QTY]; // 0x20 endpoint FIFOs
    Reg8 DEVCTL;                        // 0x60
    Reg8 RESERVED0;                     // 0x61
    Reg8 TXFIFOSZ;                      // 0x62 indexed: size code and double-buffer bit
    Reg8 RXFIFOSZ;                      // 0x63 indexed
    Reg16 TXFIFOADD;                    // 0x64 indexed: start in FIFO RAM, 8-byte units
    Reg16 RXFIFOADD;                    // 0x66 indexed
    Reg8 RESERVED1[0x98];
    USB_EPCSR_TypeDef EP[USB_EP_QTY]; // 0x100 unindexed blocks
} USB_TypeDef;

#define USB (reinterpret_cast<USB_TypeDef *>(USB_BASE))

// Register offsets (for the model's table and for tests).
#define USB_REG_FADDR 0x00u
#define USB_REG_POWER 0x01u
#define USB_REG_INTRTX 0x02u
#define USB_REG_INTRRX 0x04u
#define USB_REG_INTRTXE 0x06u
#define USB_REG_INTRRXE 0x08u
#define USB_REG_INTRUSB 0x0Au
#define USB_REG_INTRUSBE 0x0Bu
#define USB_REG_FRAME 0x0Cu
#define USB_REG_INDEX 0x0Eu
#define USB_REG_TESTMODE 0x0Fu
#define USB_REG_CSR 0x10u // indexed window
#define USB_REG_FIFO0 0x20u
#define USB_REG_DEVCTL 0x60u
#define USB_REG_TXFIFOSZ 0x62u
#define USB_REG_RXFIFOSZ 0x63u
#define USB_REG_TXFIFOADD 0x64u
#define USB_REG_RXFIFOADD 0x66u
#define USB_REG_EP_CSR 0x100u // + 0x10 * endpoint
// Offsets inside an endpoint's CSR block.
#define USB_CSR_TXMAXP 0x0u
#define USB_CSR_TXCSRL 0x2u
#define USB_CSR_TXCSRH 0x3u
#define USB_CSR_RXMAXP 0x4u
#define USB_CSR_RXCSRL 0x6u
#define USB_CSR_RXCSRH 0x7u
#define USB_CSR_RXCOUNT 0x8u

// POWER.
#define USB_POWER_ENSUSPM (1u << 0)
#define USB_POWER_SUSPENDM (1u << 1) // set while the bus is suspended
#define USB_POWER_RESUME (1u << 2)   // drive resume signalling (remote wake-up)
#define USB_POWER_RESET (1u << 3)    // reset signalling on the bus (read only)
#define USB_POWER_HSMODE (1u << 4)   // never set: full speed only
#define USB_POWER_HSENAB (1u << 5)
#define USB_POWER_SOFTCONN (1u << 6) // pull-up on: the host sees the device
#define USB_POWER_ISOUPDATE (1u << 7)

// INTRUSB / INTRUSBE.
#define USB_INTR_SUSPEND (1u << 0)
#define USB_INTR_RESUME (1u << 1)
#define USB_INTR_RESET (1u << 2) // bus reset (babble in host mode)
#define USB_INTR_SOF (1u << 3)
#define USB_INTR_CONN (1u << 4)   // host mode
#define USB_INTR_DISCON (1u << 5) // device mode: the session ended
#define USB_INTR_SESSREQ (1u << 6)
#define USB_INTR_VBUSERROR (1u << 7)
#define USB_INTRUSBE_RESET_VALUE (USB_INTR_RESUME | USB_INTR_RESET)

// CSR0L (endpoint 0, device mode).
#define USB_CSR0L_RXPKTRDY (1u << 0)         // a packet is in the FIFO
#define USB_CSR0L_TXPKTRDY (1u << 1)         // set after loading the FIFO
#define USB_CSR0L_SENTSTALL (1u << 2)        // write 0 to clear
#define USB_CSR0L_DATAEND (1u << 3)          // with the last data packet or status
#define USB_CSR0L_SETUPEND (1u << 4)         // control transfer ended early
#define USB_CSR0L_SENDSTALL (1u << 5)        // stall the current transfer
#define USB_CSR0L_SERVICEDRXPKTRDY (1u << 6) // write 1: clears RXPKTRDY
#define USB_CSR0L_SERVICEDSETUPEND (1u << 7) // write 1: clears SETUPEND
// CSR0H.
#define USB_CSR0H_FLUSHFIFO (1u << 0)

// TXCSRL (endpoints 1-15, device mode).
#define USB_TXCSRL_TXPKTRDY (1u << 0)
#define USB_TXCSRL_FIFONOTEMPTY (1u << 1)
#define USB_TXCSRL_UNDERRUN (1u << 2) // an IN came with no packet ready; write 0 to clear
#define USB_TXCSRL_FLUSHFIFO (1u << 3)
#define USB_TXCSRL_SENDSTALL (1u << 4)
#define USB_TXCSRL_SENTSTALL (1u << 5) // write 0 to clear
#define USB_TXCSRL_CLRDATATOG (1u << 6)
#define USB_TXCSRL_INCOMPTX (1u << 7)
// TXCSRH.
#define USB_TXCSRH_DMAREQMODE (1u << 2)
#define USB_TXCSRH_FRCDATATOG (1u << 3)
#define USB_TXCSRH_DMAREQENAB (1u << 4)
#define USB_TXCSRH_MODE (1u << 5) // kept; every endpoint has both directions
#define USB_TXCSRH_ISO (1u << 6)
#define USB_TXCSRH_AUTOSET (1u << 7) // TXPKTRDY sets itself at TXMAXP bytes

// RXCSRL.
#define USB_RXCSRL_RXPKTRDY (1u << 0) // write 0 to release the packet
#define USB_RXCSRL_FIFOFULL (1u << 1)
#define USB_RXCSRL_OVERRUN (1u << 2)
#define USB_RXCSRL_DATAERROR (1u << 3)
#define USB_RXCSRL_FLUSHFIFO (1u << 4)
#define USB_RXCSRL_SENDSTALL (1u << 5)
#define USB_RXCSRL_SENTSTALL (1u << 6) // write 0 to clear
#define USB_RXCSRL_CLRDATATOG (1u << 7)
// RXCSRH.
#define USB_RXCSRH_DMAREQMODE (1u << 3)
#define USB_RXCSRH_DISNYET (1u << 4)
#define USB_RXCSRH_DMAREQENAB (1u << 5)
#define USB_RXCSRH_ISO (1u << 6)
#define USB_RXCSRH_AUTOCLEAR (1u << 7) // RXPKTRDY clears itself once RXMAXP bytes are read

// DEVCTL.
#define USB_DEVCTL_SESSION (1u << 0)
#define USB_DEVCTL_HOSTREQ (1u << 1)
#define USB_DEVCTL_HOSTMODE (1u << 2)
#define USB_DEVCTL_VBUS_Pos 3u // 3: VBUS above the valid level
#define USB_DEVCTL_VBUS_Msk (3u << USB_DEVCTL_VBUS_Pos)
#define USB_DEVCTL_LSDEV (1u << 5)
#define USB_DEVCTL_FSDEV (1u << 6)
#define USB_DEVCTL_BDEVICE (1u << 7)

// TXFIFOSZ / RXFIFOSZ.
#define USB_FIFOSZ_SZ_Msk 0x0Fu  // bytes = 8 << SZ
#define USB_FIFOSZ_DPB (1u << 4) // double packet buffering (kept, not modelled)

// ------------------------------------------------- system controller bits
#define SYSCTRL_CG_CTRL2_USB (1u << 28)  // CG_CTRL2: USB power and clock
#define SYSCTRL_SOFT_RST2_USB (1u << 28) // SOFT_RST2: controller held in reset
#define SYSCTRL_LOCK_R_USB (1u << 28)    // LOCK_R: USB reset control

// PHY mode registers beside the DMA request selects.
#define USB_PHY_BASE 0x4001F108u
#define USB_PHY_BLOCK_SIZE 0x0Cu
typedef struct {
    Reg32 PHY_CTRL; // 0x4001F108: bits 22 and 29 set the PHY mode
    Reg32 RESERVED;
    Reg32 PHY_MODE; // 0x4001F110: bit 0 sets the PHY mode
} USB_PHY_TypeDef;
#define USB_PHY (reinterpret_cast<USB_PHY_TypeDef *>(USB_PHY_BASE))
#define USB_PHY_CTRL_BIT22 (1u << 22)
#define USB_PHY_CTRL_BIT29 (1u << 29)
#define USB_PHY_MODE_BIT0 (1u << 0)
