/*
 * Turns round-trip samples and acknowledged bytes into a resend timeout and a congestion window.
 * observeRTT keeps the delay estimates and onAcked gathers bytes; ccTick joins the two, shrinking
 * cwnd while queueing delay is high and rising, and growing it after a recent stall. Timeouts cut
 * cwnd as well, and every cut sets coolUntil, which stops ccTick from changing cwnd again too
 * soon. Nothing here locks, so calls must not overlap.
 */
#include "kq1/congestion.h"

#include <algorithm>

namespace qx::kq1 {

using std::chrono::milliseconds;

void Congestion::observeRTT(Dur rtt, Time now) {
  if (srtt.count() == 0) {
    srtt = rtt;
    rttvar = rtt / 2;
  } else {
    Dur diff = srtt > rtt ? srtt - rtt : rtt - srtt;
    // Uses the old srtt, so it must run before srtt is updated.
    rttvar = (3 * rttvar + diff) / 4;
    srtt = (7 * srtt + rtt) / 8;
  }
  rto = std::clamp<Dur>(srtt + 4 * rttvar, kMinRTO, kMaxRTO);
  needBoff = false;

  rtSamps.push_back({now, rtt});
  while (!rtSamps.empty() && now - rtSamps.front().t > kRTTWindow) rtSamps.pop_front();
  while (rtSamps.size() > kMaxRTTSamples) rtSamps.pop_front();

  Dur base = baseRTT(now);
  lastBase = base;
  Dur qd = std::max<Dur>(rtt - base, Dur{0});
  qdEMA = 0.25 * static_cast<double>(qd.count()) + 0.75 * qdEMA;

  if (lastQdT != Time{}) {
    Dur dt = now - lastQdT;
    // Returning before lastQd is stored lets close samples add up to a gap long enough for a
    // meaningful slope.
    if (dt < std::chrono::microseconds(500)) return;
    grad = 0.25 * (static_cast<double>((qd - lastQd).count()) / static_cast<double>(dt.count())) + 0.75 * grad;
  }
  lastQd = qd;
  lastQdT = now;
}

// Zero means no sample is in the window; ages are checked again because ccTick calls this without
// pruning.
Dur Congestion::baseRTT(Time now) const {
  Dur best{0};
  for (const auto& s : rtSamps) {
    if (now - s.t > kRTTWindow) continue;
    if (best.count() == 0 || s.rtt < best) best = s.rtt;
  }
  return best;
}

void Congestion::onAcked(int64_t bytes, Time now) {
  if (bytes <= 0) return;
  if (delivBytes == 0) delivT = now;
  delivBytes += bytes;
}

void Congestion::ccTick(Time now) {
  if (delivBytes > 0 && now - delivT >= milliseconds(20)) {
    double secs = std::chrono::duration<double>(now - delivT).count();
    // 50,000 bytes over 25 ms give 2,000,000 bytes per second.
    bwSamps.push_back({now, static_cast<int64_t>(static_cast<double>(delivBytes) / secs)});
    delivBytes = 0;
  }
  while (!bwSamps.empty() && now - bwSamps.front().t > kRateWindow) bwSamps.pop_front();
  bw = 0;
  for (const auto& s : bwSamps) bw = std::max(bw, s.r);

  if (srtt.count() == 0) return;

  Dur base = baseRTT(now);
  lastBase = base;
  Dur budget = std::clamp<Dur>(base / 2, milliseconds(12), milliseconds(25));
  const double budgetNs = static_cast<double>(budget.count());

  if (base.count() > 0 && qdEMA > budgetNs && grad > 0.05 && now >= coolUntil) {
    cwnd = std::max(cwnd * 7 / 10, kMinCwnd);
    coolUntil = now + std::max<Dur>(srtt, milliseconds(30));
    ++cuts;
    return;
  }

  bool stalledRecently = stallT != Time{} && now - stallT <= std::chrono::seconds(1);
  if (now >= coolUntil && qdEMA <= budgetNs && bw > 0 && stalledRecently) {
    // At that rate, a 40 ms base and its 20 ms budget give a target of 120,000; cwnd at most
    // doubles per tick.
    double secs = std::chrono::duration<double>(base + budget).count();
    int64_t target = std::min<int64_t>(static_cast<int64_t>(static_cast<double>(bw) * secs), kMaxCwnd);
    if (cwnd < target) cwnd = static_cast<int>(std::min<int64_t>(target, 2 * static_cast<int64_t>(cwnd)));
  }
}

void Congestion::onProgress() {
  needBoff = false;
  if (srtt.count() > 0) rto = std::clamp<Dur>(srtt + 4 * rttvar, kMinRTO, kMaxRTO);
}

void Congestion::onTimeoutResend(Time now) {
  // The first timeout keeps rto; further ones double it until progress or a new sample clears
  // needBoff.
  if (needBoff) rto = std::min<Dur>(2 * rto, kMaxRTO);
  needBoff = true;
  cwnd = std::max(cwnd / 2, kMinCwnd);
  coolUntil = now + std::max<Dur>(srtt, milliseconds(100));
  ++cuts;
}

}  // namespace qx::kq1
