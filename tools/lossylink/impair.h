// The impairment of one direction of a link, as a pure model: given a
// packet's size and arrival time it decides when copies of it leave (none
// when lost). Seeded, so a run can be repeated exactly.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

namespace qx::lossylink {

using Time = std::chrono::steady_clock::time_point;
using Dur = std::chrono::nanoseconds;

struct ImpairConfig {
  double loss = 0;     // average share of packets lost
  double burst = 1;    // mean length of a run of losses; above 1 the losses come in bursts
  Dur delay{0};        // added to every packet
  Dur jitter{0};       // plus a uniform 0..jitter
  double reorder = 0;  // share of packets held back an extra reorderBy
  Dur reorderBy = std::chrono::milliseconds(5);
  double dup = 0;            // share of packets sent twice
  int64_t rateBytes = 0;     // bytes per second; 0 means unlimited
  size_t queueLimit = 1000;  // packets waiting for the rate limit; more are dropped
  uint64_t seed = 1;
};

struct ImpairCounters {
  uint64_t in = 0, lost = 0, queueDrops = 0, duplicated = 0, reordered = 0, out = 0;
};

class Impairment {
 public:
  explicit Impairment(const ImpairConfig& c);
  // Departure times of the copies of a packet arriving now (empty: dropped).
  std::vector<Time> admit(size_t bytes, Time now);
  const ImpairCounters& counters() const { return n_; }

 private:
  bool lossDecision();
  Dur extraDelay();

  ImpairConfig c_;
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> u_{0.0, 1.0};
  // Gilbert-Elliott: in the bad state every packet is lost.
  bool bad_ = false;
  double toBad_ = 0, toGood_ = 1;
  Time busyUntil_{};
  std::deque<Time> queued_;  // rate-limit departures not yet reached
  ImpairCounters n_;
};

}  // namespace qx::lossylink
