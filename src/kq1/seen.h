// The frame counters of the frames a receiver has taken lately. A copy or a
// repair of a reliable message is the same sealed frame as its first
// transmission, counter included, so a counter seen before marks a copy
// that need not be decrypted again. (A frame with a counter not seen yet is
// opened and authenticated as usual; a forged frame with a seen counter is
// dropped like the copy it pretends to be.)
#pragma once

#include <bitset>
#include <cstdint>

namespace qx::kq1 {

class SeenFrames {
 public:
  static constexpr uint32_t kSpan = 8192;  // counters remembered below the newest

  bool seen(uint32_t seq) const {
    if (!any_ || seq > newest_ || newest_ - seq >= kSpan) return false;
    return bits_[seq % kSpan];
  }
  void record(uint32_t seq) {
    if (!any_) {
      any_ = true;
      newest_ = seq;
    } else if (seq > newest_) {
      // Counters between the old newest and this one are not seen yet.
      if (seq - newest_ >= kSpan) bits_.reset();
      else
        for (uint32_t s = newest_ + 1; s != seq; ++s) bits_[s % kSpan] = false;
      newest_ = seq;
    } else if (newest_ - seq >= kSpan) {
      return;  // too old to remember
    }
    bits_[seq % kSpan] = true;
  }

 private:
  std::bitset<kSpan> bits_;
  uint32_t newest_ = 0;
  bool any_ = false;
};

}  // namespace qx::kq1
