/*
 * Turns each packet into no, one or two departure times. admit() decides loss first, then the rate
 * queue, then delay, reordering and duplication, so a dropped packet takes no link time. All draws
 * share one generator, so changing their order changes what a seed reproduces.
 */
#include "lossylink/impair.h"

#include <algorithm>

namespace qx::lossylink {

Impairment::Impairment(const ImpairConfig& c) : c_(c), rng_(c.seed) {
  // With a mean burst length L the bad state is left with chance 1/L; the
  // chance of entering it then makes the long-run loss equal c.loss.
  double loss = std::clamp(c_.loss, 0.0, 1.0);
  double burst = std::max(1.0, c_.burst);
  toGood_ = 1.0 / burst;
  // Loss 0.1 with burst 4 gives toGood_ 0.25 and toBad_ 0.1 * 0.25 / 0.9, about 0.028.
  toBad_ = loss >= 1.0 ? 1.0 : loss * toGood_ / (1.0 - loss);
}

bool Impairment::lossDecision() {
  if (c_.loss <= 0) return false;
  if (c_.burst <= 1.0) return u_(rng_) < c_.loss;
  if (bad_) {
    if (u_(rng_) < toGood_) bad_ = false;
  } else {
    if (u_(rng_) < toBad_) bad_ = true;
  }
  return bad_;
}

Dur Impairment::extraDelay() {
  Dur d = c_.delay;
  if (c_.jitter.count() > 0) d += Dur(static_cast<int64_t>(u_(rng_) * static_cast<double>(c_.jitter.count())));
  return d;
}

std::vector<Time> Impairment::admit(size_t bytes, Time now) {
  ++n_.in;
  if (lossDecision()) {
    ++n_.lost;
    return {};
  }
  Time leave = now;
  if (c_.rateBytes > 0) {
    while (!queued_.empty() && queued_.front() <= now) queued_.pop_front();
    if (queued_.size() >= c_.queueLimit) {
      ++n_.queueDrops;
      return {};
    }
    Dur serialise(static_cast<int64_t>(static_cast<double>(bytes) * 1e9 / static_cast<double>(c_.rateBytes)));
    // 1250 bytes at 125000 bytes per second add 10 ms. busyUntil_ never goes back, so queued_
    // stays sorted.
    busyUntil_ = std::max(busyUntil_, now) + serialise;
    queued_.push_back(busyUntil_);
    leave = busyUntil_;
  }
  std::vector<Time> out;
  Time first = leave + extraDelay();
  if (c_.reorder > 0 && u_(rng_) < c_.reorder) {
    first += c_.reorderBy;
    ++n_.reordered;
  }
  out.push_back(first);
  if (c_.dup > 0 && u_(rng_) < c_.dup) {
    // The copy draws its own jitter and skips reorderBy, so it may overtake the first.
    out.push_back(leave + extraDelay());
    ++n_.duplicated;
  }
  n_.out += out.size();
  return out;
}

}  // namespace qx::lossylink
