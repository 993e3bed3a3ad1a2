// The round-trip estimator and the delay-based congestion window of one
// endpoint. Pure state plus functions of "now"; the endpoint calls them under
// its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

#include "common/clock.h"

namespace qx::kq1 {

// The endpoint's notion of now: the monotonic clock. Reliable headers carry
// the send time in microseconds of this clock; only this side reads it back
// (the peer echoes it unchanged), so a step of the wall clock can never make
// a false round-trip sample.
using Time = MonoTime;
using Dur = std::chrono::nanoseconds;

inline constexpr Dur kInitialRTO = std::chrono::milliseconds(300);
inline constexpr Dur kMinRTO = std::chrono::milliseconds(50);
inline constexpr Dur kMaxRTO = std::chrono::seconds(2);
inline constexpr int kInitialCwnd = 32768;
inline constexpr int kMinCwnd = 4096;
inline constexpr int64_t kMaxCwnd = 8 * 1024 * 1024;
inline constexpr Dur kRTTWindow = std::chrono::seconds(10);
inline constexpr size_t kMaxRTTSamples = 256;
inline constexpr Dur kRateWindow = std::chrono::seconds(1);

struct BwSample {
  Time t;
  int64_t r = 0;  // bytes per second
};
struct RtSample {
  Time t;
  Dur rtt{0};
};

struct Congestion {
  Dur srtt{0};
  Dur rttvar{0};
  Dur rto = kInitialRTO;
  bool needBoff = false;
  int cwnd = kInitialCwnd;
  int64_t delivBytes = 0;
  Time delivT{};
  std::deque<BwSample> bwSamps;
  int64_t bw = 0;
  std::deque<RtSample> rtSamps;
  double qdEMA = 0;  // ns
  double grad = 0;   // ns of delay change per ns of time
  Dur lastQd{0};
  Time lastQdT{};  // zero: no sample yet
  Time coolUntil{};
  Time stallT{};  // zero: never refused
  int64_t cuts = 0;
  // baseRTT as the latest sample or controller pass found it.
  Dur lastBase{0};

  // One RTT sample: smoothing, rto, and the queueing-delay signals.
  void observeRTT(Dur rtt, Time now);
  // Smallest RTT among samples at most 10 s old; 0 when none.
  Dur baseRTT(Time now) const;
  // Bytes newly acknowledged (feeds the delivery-rate accumulator).
  void onAcked(int64_t bytes, Time now);
  // The 20 ms controller pass: rate sample, then cut or growth.
  void ccTick(Time now);
  // A timeout pass resent frames: back off rto (from the second pass on) and
  // halve the window.
  void onTimeoutResend(Time now);
  // The peer's cumulative ack moved: the path works again, so a backed-off
  // rto returns to what the samples say. Without this a run of lost
  // retransmissions keeps rto at its ceiling until the next clean sample,
  // which heavy loss makes rare.
  void onProgress();
  // A send was refused by the window.
  void onStall(Time now) { stallT = now; }
};

}  // namespace qx::kq1
