// The system controller: clock selection, clock gates, soft resets and analog
// controls. The firmware only configures it; the board's clocks are fixed, so
// the model keeps the values the firmware reads back.
#include "sim/model.h"
#include "zk8810.h"

namespace vx::sim {
namespace {

class SysCtrl final : public TableModel<SysCtrl> {
  public:
    SysCtrl() : TableModel("sysctrl", SYSCTRL_BASE, 0x100, kRegs) {}
    void update_irq() {}

  private:
    static constexpr Def kRegs[] = {
        {0x00, "FREQ_SEL", SYSCTRL_FREQ_SEL_RESET, 0xFFFFFFFFu, 0},
        {0x04, "CG_CTRL1", 0, 0xFFFFFFFFu, 0},
        {0x08, "CG_CTRL2", 0, 0xFFFFFFFFu, 0},
        {0x0C, "SOFT_RST1", 0, 0, 0}, // reset pulses: bits clear themselves at once
        {0x10, "SOFT_RST2", 0, 0xFFFFFFFFu, 0},
        {0x14, "LOCK_R", 0, 0xFFFFFFFFu, 0},
        {0x18, "PHER_CTRL", 0, 0xFFFFFFFFu, 0},
        {0x40, "LDO25_CR", 0, 0xFFFFFFFFu, 0},
        {0x44, "ANA_CTRL", 0, 0xFFFFFFFFu, 0},
        {0x48, "MSR_CR1", 0, 0xFFFFFFFFu, 0},
        {0x4C, "MSR_CR2", 0, 0xFFFFFFFFu, 0},
        {0x50, "CHIP_ID", 0x00008810u, 0, 0},
    };
};

VX_SIM_REGISTER_MODEL("sysctrl", [] { return std::unique_ptr<Model>(new SysCtrl); });

} // namespace
} // namespace vx::sim
