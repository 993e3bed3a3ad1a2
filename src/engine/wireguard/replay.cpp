#include "engine/wireguard/replay.h"

namespace qx::engine::wireguard {

bool ReplayWindow::accept(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  uint64_t block = counter >> 6;
  if (counter > last_) {
    // Clear the blocks the window moves over (all of them after a long jump).
    uint64_t current = last_ >> 6;
    uint64_t diff = block - current;
    if (diff > kBlocks) diff = kBlocks;
    for (uint64_t i = current + 1; i <= current + diff; ++i) ring_[i % kBlocks] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindow) {
    return false;
  }
  uint64_t& word = ring_[block % kBlocks];
  const uint64_t bit = uint64_t{1} << (counter & 63);
  if (word & bit) return false;
  word |= bit;
  return true;
}

void ReplayWindow::reset() {
  ring_.fill(0);
  last_ = 0;
}

}  // namespace qx::engine::wireguard
