#include "kq1/redundancy.h"

#include <algorithm>
#include <cmath>

namespace qx::kq1 {

double transmissionsFor(double p) {
  if (p <= kResidualLoss) return 1;
  if (p >= 1) return kMaxCopies;
  // With k transmissions the loss left is p^k; between k and k + 1 the share
  // s sent k + 1 times leaves p^k (1 - s) + p^(k+1) s.
  double pk = p;
  for (int k = 1; k < kMaxCopies; ++k) {
    const double next = pk * p;
    if (next <= kResidualLoss) return k + std::clamp((pk - kResidualLoss) / (pk - next), 0.0, 1.0);
    pk = next;
  }
  return kMaxCopies;
}

double Redundancy::loss() const { return samples_ > 0 ? std::min(lost_ / samples_, 1.0) : 0; }

int Redundancy::transmissions(Time now) {
  age(now);
  const double mean = transmissionsFor(loss());
  const int whole = static_cast<int>(mean);
  // Deterministic: the fraction above the whole number sends one more for
  // every message at which the running sum passes a whole number.
  credit_ += mean - whole;
  if (credit_ >= 1) {
    credit_ -= 1;
    return std::min(whole + 1, kMaxCopies);
  }
  return whole;
}

void Redundancy::onSingle(Time now) { onJudged(false, now); }

void Redundancy::onJudged(bool lost, Time now) {
  samples_ += 1;
  if (lost) lost_ += 1;
  lastSample_ = now;
  if (samples_ >= kLossWindow) {
    samples_ /= 2;
    lost_ /= 2;
  }
}

void Redundancy::age(Time now) {
  if (lastSample_ == Time{}) {
    lastSample_ = now;
    return;
  }
  if (now - lastSample_ < kLossStale) return;
  lost_ /= 2;
  lastSample_ = now;
}

}  // namespace qx::kq1
