// GPIO driver over the port, function-select, interrupt and wake registers.
#include "core_gpio.h"

#include "core_irq.h"
#include "zk8810.h"

namespace {

// A set ODBitMap bit makes GPIO_Output imitate open drain through the pull-up and the output
// enable instead of writing a level. GPIO_ODConfig sets the bit and GPIO_Config clears it.
struct GPIO_ResourceStruct {
    GPIO_TypeDef *const RegBase;
    const int IrqLine;
    uint16_t ODBitMap; // pins of the port in software open-drain mode
};

// Indexed by the global pin number, port times pins per port plus bit, not per port.
struct GPIO_CtrlStruct {
    EXTI_CBStruct ExtiCB[HAL_GPIO_MAX];
};

GPIO_ResourceStruct prvGPIO[GPIO_PORT_NUM] = {
    {GPIOA, GPIO_PortIrqLine(0), 0}, {GPIOB, GPIO_PortIrqLine(1), 0}, {GPIOC, GPIO_PortIrqLine(2), 0},
    {GPIOD, GPIO_PortIrqLine(3), 0}, {GPIOE, GPIO_PortIrqLine(4), 0}, {GPIOF, GPIO_PortIrqLine(5), 0},
};
int32_t prvGPIO_Nothing(void *, void *) {
    return 0;
}

// Callbacks are never null, not even before GPIO_GlobalInit.
GPIO_CtrlStruct prvGPIOCtrl = [] {
    GPIO_CtrlStruct c{};
    for (auto &cb : c.ExtiCB)
        cb = {prvGPIO_Nothing, nullptr};
    return c;
}();

constexpr bool prvBadPin(uint32_t Pin) {
    return Pin >= HAL_GPIO_MAX;
}
// Pin numbers run through the ports in order. With 16 pins to a port, pin 37 is port 2, bit 5.
constexpr uint32_t prvPort(uint32_t Pin) {
    return Pin / GPIO_PIN_PER_PORT;
}
constexpr uint32_t prvBit(uint32_t Pin) {
    return Pin % GPIO_PIN_PER_PORT;
}

// The wake registers hold 32 pins each, so one covers two ports: pin 37 falls in WAKE_P1_EN, as
// bit 5.
volatile Reg32 &prvWakeReg(uint32_t Pin) {
    switch (Pin / 32u) {
    case 0:
        return GPIO_WAKE->WAKE_P0_EN;
    case 1:
        return GPIO_WAKE->WAKE_P1_EN;
    default:
        return GPIO_WAKE->WAKE_P2_EN;
    }
}

// Open-drain levels: high is the driver off with the pull-up on, low is the
// pull-up off and the output driven low.
void prvODLevel(GPIO_TypeDef *Port, uint32_t Mask, bool High) {
    if (High) {
        Port->PUE |= Mask;
        Port->OEN |= Mask;
    } else {
        // The pull-up goes off and the output latch goes low before the driver comes on, so
        // enabling the output cannot put out a stale high level.
        Port->PUE &= ~Mask;
        Port->BSRR = Mask << GPIO_BSRR_RESET_Pos;
        Port->OEN &= ~Mask;
    }
}

} // namespace

extern "C" {

// Gives every pin the same starting callback, or the do-nothing one for null, and so discards
// callbacks set earlier. GPIO_ExtiSetCB belongs after this call.
void GPIO_GlobalInit(CBFuncEx_t Fun) {
    for (auto &cb : prvGPIOCtrl.ExtiCB) {
        cb.CB = Fun ? Fun : prvGPIO_Nothing;
        cb.pParam = nullptr;
    }
    for (uint32_t port = 0; port < GPIO_PORT_NUM; port++) {
        // Edge detection is switched off and old pending bits are dropped before the line is
        // enabled, so a port does not start with a leftover interrupt.
        GPIO_INTP(port)->INTP_TYPE = 0;
        GPIO_INTP(port)->INTP_STA = 0xFFFFu;
        ISR_SetPriority(prvGPIO[port].IrqLine, GPIO_IRQ_PRIORITY);
        // The port number itself travels in the handler's pointer argument; GPIO_IrqHandle casts
        // it back.
        ISR_SetHandler(prvGPIO[port].IrqLine, GPIO_IrqHandle,
                       reinterpret_cast<void *>(static_cast<uintptr_t>(port)));
        ISR_OnOff(prvGPIO[port].IrqLine, 1);
    }
}

// Each pin has a two-bit field in its port's register. Pin 37 changes bits 10 and 11 of ALT[2],
// and the other fifteen fields are written back as read.
int32_t GPIO_Iomux(uint32_t Pin, uint32_t Function) {
    if (prvBadPin(Pin)) return -ERROR_PARAM_INVALID;
    uint32_t shift = prvBit(Pin) * 2u;
    uint32_t alt = GPIO_ALT->ALT[prvPort(Pin)];
    alt = (alt & ~(GPIO_ALT_FIELD_Msk << shift)) | ((Function & GPIO_ALT_FIELD_Msk) << shift);
    GPIO_ALT->ALT[prvPort(Pin)] = alt;
    return 0;
}

int32_t GPIO_Config(uint32_t Pin, uint8_t IsInput, uint8_t InitValue) {
    if (prvBadPin(Pin)) return -ERROR_PARAM_INVALID;
    GPIO_ResourceStruct &res = prvGPIO[prvPort(Pin)];
    uint32_t mask = 1u << prvBit(Pin);
    GPIO_Iomux(Pin, GPIO_ALT_GPIO);
    if (IsInput) {
        res.RegBase->OEN |= mask;
    } else {
        // The level is latched before the driver is enabled, so the pin goes straight to InitValue
        // without a glitch from the earlier latch. InitValue is ignored for an input.
        res.RegBase->BSRR = InitValue ? mask : mask << GPIO_BSRR_RESET_Pos;
        res.RegBase->OEN &= ~mask;
    }
    // Dropping the open-drain mark sends later GPIO_Output calls back to plain set and reset
    // writes.
    res.ODBitMap &= static_cast<uint16_t>(~mask);
    return 0;
}

// Starts the pin at its first level before marking it, and from then on GPIO_Output drives it
// through prvODLevel. Only a GPIO_Config call ends this mode.
int32_t GPIO_ODConfig(uint32_t Pin, uint8_t InitValue) {
    if (prvBadPin(Pin)) return -ERROR_PARAM_INVALID;
    GPIO_ResourceStruct &res = prvGPIO[prvPort(Pin)];
    uint32_t mask = 1u << prvBit(Pin);
    GPIO_Iomux(Pin, GPIO_ALT_GPIO);
    prvODLevel(res.RegBase, mask, InitValue != 0);
    res.ODBitMap |= static_cast<uint16_t>(mask);
    return 0;
}

int32_t GPIO_PullConfig(uint32_t Pin, uint8_t IsPull, uint8_t IsUp) {
    if (prvBadPin(Pin)) return -ERROR_PARAM_INVALID;
    uint32_t mask = 1u << prvBit(Pin);
    // Only the pull-up is handled here. Asking for a pull that is not up has the same effect as
    // asking for none: the pull-up goes off.
    if (IsPull && IsUp)
        prvGPIO[prvPort(Pin)].RegBase->PUE |= mask;
    else
        prvGPIO[prvPort(Pin)].RegBase->PUE &= ~mask;
    return 0;
}

int32_t GPIO_Output(uint32_t Pin, uint8_t Level) {
    if (prvBadPin(Pin)) return -ERROR_PARAM_INVALID;
    GPIO_ResourceStruct &res = prvGPIO[prvPort(Pin)];
    uint32_t mask = 1u << prvBit(Pin);
    if (res.ODBitMap & mask)
        prvODLevel(res.RegBase, mask, Level != 0);
    else
        res.RegBase->BSRR = Level ? mask : mask << GPIO_BSRR_RESET_Pos;
    return 0;
}

// Reads the input half of IODR, so it reports the level at the pin. A bad pin also reads as 0,
// which the caller cannot tell from a low level.
uint8_t GPIO_Input(uint32_t Pin) {
    if (prvBadPin(Pin)) return 0;
    uint32_t iodr = prvGPIO[prvPort(Pin)].RegBase->IODR;
    return static_cast<uint8_t>((iodr >> (GPIO_IODR_IN_Pos + prvBit(Pin))) & 1u);
}

int32_t GPIO_Toggle(uint32_t Pin) {
    if (prvBadPin(Pin)) return -ERROR_PARAM_INVALID;
    prvGPIO[prvPort(Pin)].RegBase->IODR ^= 1u << prvBit(Pin);
    return 0;
}

int32_t GPIO_OutputMulti(uint32_t Port, uint32_t Pins, uint32_t Level) {
    if (Port >= GPIO_PORT_NUM) return -ERROR_PARAM_INVALID;
    // Bits above the port's sixteen pins are dropped, since in the set case they would land in the
    // reset half of BSRR.
    Pins &= 0xFFFFu;
    prvGPIO[Port].RegBase->BSRR = Level ? Pins : Pins << GPIO_BSRR_RESET_Pos;
    return 0;
}

// Returns the whole port in one read, pin 0 of the port in bit 0, so the levels all belong to the
// same moment.
uint32_t GPIO_InputMulti(uint32_t Port) {
    if (Port >= GPIO_PORT_NUM) return 0;
    return static_cast<uint32_t>(prvGPIO[Port].RegBase->IODR) >> GPIO_IODR_IN_Pos;
}

int32_t GPIO_ToggleMulti(uint32_t Port, uint32_t Pins) {
    if (Port >= GPIO_PORT_NUM) return -ERROR_PARAM_INVALID;
    prvGPIO[Port].RegBase->IODR ^= Pins & 0xFFFFu;
    return 0;
}

// Sets the edge type and the matching wake bit together. If IsLevel is set, or neither edge is
// asked for, the type stays NONE, which turns off both the interrupt and the wake-up.
int32_t GPIO_ExtiConfig(uint32_t Pin, uint8_t IsLevel, uint8_t IsRiseHigh, uint8_t IsFallLow) {
    if (prvBadPin(Pin)) return -ERROR_PARAM_INVALID;
    uint32_t type = GPIO_INTP_TYPE_NONE;
    if (!IsLevel) {
        if (IsRiseHigh) type |= GPIO_INTP_TYPE_RISING;
        if (IsFallLow) type |= GPIO_INTP_TYPE_FALLING;
    }
    // For pin 37 the type field starts at bit 10 of port 2's register, while the wake bit below is
    // bit 5 of its own register.
    uint32_t shift = prvBit(Pin) * 2u;
    volatile Reg32 &reg = GPIO_INTP(prvPort(Pin))->INTP_TYPE;
    reg = (reg & ~(GPIO_INTP_TYPE_Msk << shift)) | (type << shift);
    // Every pin with an edge interrupt also wakes the chip.
    uint32_t wake = 1u << (Pin % 32u);
    if (type != GPIO_INTP_TYPE_NONE)
        prvWakeReg(Pin) |= wake;
    else
        prvWakeReg(Pin) &= ~wake;
    return 0;
}

int32_t GPIO_ExtiSetCB(uint32_t Pin, CBFuncEx_t CB, void *pParam) {
    if (prvBadPin(Pin)) return -ERROR_PARAM_INVALID;
    prvGPIOCtrl.ExtiCB[Pin].pParam = pParam;
    // Null is replaced by the do-nothing callback because GPIO_IrqHandle calls without testing.
    prvGPIOCtrl.ExtiCB[Pin].CB = CB ? CB : prvGPIO_Nothing;
    return 0;
}

// Sends bits highest first: 0xA0 with BitLen 4 gives high, low, high, low. Ten bits use Data[0]
// and the top two bits of Data[1]. The pin must already be an output and is left at the last bit's
// level. Delay counts passes of the NOP loop, not a unit of time.
int32_t GPIO_OutPulse(uint32_t Pin, const uint8_t *Data, uint16_t BitLen, uint16_t Delay) {
    if (prvBadPin(Pin) || (BitLen && !Data)) return -ERROR_PARAM_INVALID;
    GPIO_TypeDef *port = prvGPIO[prvPort(Pin)].RegBase;
    uint32_t set = 1u << prvBit(Pin), clear = set << GPIO_BSRR_RESET_Pos;
    __disable_irq();
    for (uint32_t i = 0; i < BitLen; i++) {
        port->BSRR = (Data[i / 8u] & (0x80u >> (i % 8u))) ? set : clear;
        for (uint32_t d = 0; d < Delay; d++)
            __NOP();
    }
    __enable_irq();
    return 0;
}

void GPIO_IrqHandle(int32_t IrqLine, void *pData) {
    uint32_t port = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pData));
    if (port >= GPIO_PORT_NUM) return;
    uint32_t pending = GPIO_INTP(port)->INTP_STA & 0xFFFFu;
    if (pending) {
        // Only the bits read: an edge landing after the read stays pending
        // and raises the line again.
        GPIO_INTP(port)->INTP_STA = pending;
        for (uint32_t bit = 0; bit < GPIO_PIN_PER_PORT; bit++) {
            if (!(pending & (1u << bit))) continue;
            // The callback gets the global pin number as its first argument, so one function can
            // serve many pins: port 2, bit 5 arrives as 37.
            uint32_t pin = port * GPIO_PIN_PER_PORT + bit;
            prvGPIOCtrl.ExtiCB[pin].CB(reinterpret_cast<void *>(static_cast<uintptr_t>(pin)),
                                       prvGPIOCtrl.ExtiCB[pin].pParam);
        }
    }
    ISR_Clear(IrqLine);
}

} // extern "C"
