// The frame counters of the frames a receiver has taken lately. A copy or a
// repair of a reliable message is the same sealed frame as its first
// transmission, counter included, so a counter seen before marks a copy
// that need not be decrypted again. (A frame with a counter not seen yet is
// opened and authenticated as usual; a forged frame with a seen counter is
// dropped like the copy it pretends to be.)
//
// The peer numbers every new frame, so counters never seen are frames lost
// on the way in (all their copies): their share measures the incoming path,
// from below (a copied frame is missed only when every copy is).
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

  // An authentic frame was taken.
  void record(uint32_t seq) {
    if (!any_) {
      any_ = true;
      newest_ = seq;
    } else if (seq > newest_) {
      // Counters between the old newest and this one are not seen yet.
      const uint32_t gap = seq - newest_;
      if (gap >= kSpan) bits_.reset();
      else
        for (uint32_t s = newest_ + 1; s != seq; ++s) bits_[s % kSpan] = false;
      count(gap);
      newest_ = seq;
    } else if (newest_ - seq >= kSpan) {
      return;  // too old to remember
    } else if (!bits_[seq % kSpan]) {
      missing_ = missing_ >= 1 ? missing_ - 1 : 0;  // it came late, it was not lost
    }
    bits_[seq % kSpan] = true;
  }

  // Share of the counters up to the newest that never came; decayed.
  double missingShare() const { return total_ > 0 ? missing_ / total_ : 0; }

 private:
  static constexpr double kWindow = 4096;

  void count(uint32_t gap) {
    // A jump past the whole span is an outage, not the path's usual loss.
    if (gap > kSpan) return;
    total_ += gap;
    missing_ += gap - 1;
    if (total_ >= kWindow) {
      total_ /= 2;
      missing_ /= 2;
    }
  }

  std::bitset<kSpan> bits_;
  uint32_t newest_ = 0;
  bool any_ = false;
  double total_ = 0, missing_ = 0;
};

}  // namespace qx::kq1
