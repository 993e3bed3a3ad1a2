// The receive counter window: a counter is accepted once, and only while it
// is no more than kWindow behind the highest one seen. A ring of 64-bit
// blocks, moved forward a block at a time, so old counters need no shifting.
#pragma once

#include <array>
#include <cstdint>

namespace qx::engine::wireguard {

class ReplayWindow {
 public:
  static constexpr uint64_t kBlocks = 128;
  static constexpr uint64_t kWindow = (kBlocks - 1) * 64;

  // True the first time a counter below `limit` within the window is seen;
  // call only for packets that authenticated.
  bool accept(uint64_t counter, uint64_t limit);
  void reset();

 private:
  std::array<uint64_t, kBlocks> ring_{};
  uint64_t last_ = 0;
};

}  // namespace qx::engine::wireguard
