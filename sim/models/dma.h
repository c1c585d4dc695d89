// Peripheral side of the DMA controller model: the hardware request lines. A
// peripheral model drives its request (by handshake number, DMA_HS_*) as a
// level; a stream whose request-select field names that handshake moves one
// burst each time it finds the level high.
#pragma once

namespace vx::sim::dma {
// Board lock held. Without a DMA model on the board this does nothing.
void request(unsigned handshake, bool level);
} // namespace vx::sim::dma
