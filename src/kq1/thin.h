// Tells a thin stream from a bulk one by the bytes it sent lately. A thin
// stream (a game's or a chat's messages) sends its messages as urgent, so
// they never wait behind a bulk stream that keeps the session's window full.
#pragma once

#include <cstddef>

#include "kq1/congestion.h"

namespace qx::kq1 {

// A stream is thin while it sends at most kThinBytes per kThinPeriod.
inline constexpr size_t kThinBytes = 16 * 1024;
inline constexpr Dur kThinPeriod = std::chrono::milliseconds(100);

class ThinMeter {
 public:
  // Counts a message of n bytes about to be sent; true when the stream is
  // still thin with it.
  bool add(size_t n, Time now) {
    if (now - start_ >= kThinPeriod) {
      start_ = now;
      bytes_ = 0;
    }
    bytes_ += n;
    return bytes_ <= kThinBytes;
  }

 private:
  Time start_{};
  size_t bytes_ = 0;
};

}  // namespace qx::kq1
