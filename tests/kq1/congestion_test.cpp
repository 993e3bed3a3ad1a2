/*
 * Checks the congestion controller by calling it directly with made-up times, so every expected
 * value can be worked out by hand. Round-trip samples feed the smoothed times, the base delay and
 * the trend of the queueing delay; acknowledged bytes feed the rate. ccTick then combines them to
 * grow or cut the window. Several tests set the public fields themselves to reach a state without
 * the samples that would lead there.
 */
#include "kq1/congestion.h"

#include <gtest/gtest.h>

namespace qx::kq1 {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

const Time T0 = Time(seconds(1700000000));

TEST(Rtt, FirstSamples) {
  struct Case {
    Dur rtt, srtt, rttvar, rto;
  };
  // The first sample gives srtt = rtt and rttvar = rtt / 2, and rto = srtt + 4 * rttvar: 100 + 4 *
  // 50 = 300 ms.
  const Case cases[] = {
      {milliseconds(10), milliseconds(10), milliseconds(5), milliseconds(50)},  // 30 ms raised to 50
      {milliseconds(100), milliseconds(100), milliseconds(50), milliseconds(300)},
      {seconds(1), seconds(1), milliseconds(500), seconds(2)},  // 3 s lowered to 2
  };
  for (const auto& c : cases) {
    Congestion cc;
    // Set beforehand to show that a sample clears it.
    cc.needBoff = true;
    cc.observeRTT(c.rtt, T0);
    EXPECT_EQ(cc.srtt, c.srtt);
    EXPECT_EQ(cc.rttvar, c.rttvar);
    EXPECT_EQ(cc.rto, c.rto);
    EXPECT_FALSE(cc.needBoff);
  }
}

TEST(Rtt, SmoothingIntegerArithmetic) {
  Congestion cc;
  cc.observeRTT(milliseconds(100), T0);
  cc.observeRTT(milliseconds(60), T0 + milliseconds(100));
  // rttvar = (3*50 + 40)/4 = 47.5 ms; srtt = (700 + 60)/8 = 95 ms.
  EXPECT_EQ(cc.rttvar, microseconds(47500));
  EXPECT_EQ(cc.srtt, milliseconds(95));
  EXPECT_EQ(cc.rto, milliseconds(95) + 4 * microseconds(47500));
}

TEST(Rtt, BaseAndQueueingDelay) {
  Congestion cc;
  cc.observeRTT(milliseconds(20), T0);
  cc.observeRTT(milliseconds(40), T0 + milliseconds(10));
  EXPECT_EQ(cc.baseRTT(T0 + milliseconds(10)), milliseconds(20));
  // The second sample lies 40 - 20 = 20 ms above the base and enters an average that started at 0
  // with weight 1/4: 5 ms, held in nanoseconds.
  EXPECT_DOUBLE_EQ(cc.qdEMA, 0.25 * 20e6);
  // grad = 0.25 * (20 ms of delay over 10 ms of time)
  EXPECT_DOUBLE_EQ(cc.grad, 0.25 * 2.0);
  // Samples older than 10 s no longer count for the base.
  EXPECT_EQ(cc.baseRTT(T0 + seconds(10) + milliseconds(5)), milliseconds(40));
  EXPECT_EQ(cc.baseRTT(T0 + seconds(11)), Dur{0});
}

TEST(Rtt, CloseSamplesDoNotMoveTheGradient) {
  Congestion cc;
  cc.observeRTT(milliseconds(20), T0);
  cc.observeRTT(milliseconds(30), T0 + microseconds(400));
  EXPECT_EQ(cc.grad, 0.0);
  // 0.4 ms is too short a step for a slope, so the reference time stays at the first sample.
  EXPECT_EQ(cc.lastQdT, T0);
}

TEST(Rtt, KeepsAtMost256Samples) {
  Congestion cc;
  for (int i = 0; i < 300; ++i) cc.observeRTT(milliseconds(10 + i), T0 + milliseconds(i));
  EXPECT_EQ(cc.rtSamps.size(), 256u);
  // Of 300 samples the oldest 44 were pushed out, so the smallest left is number 44, at 54 ms.
  EXPECT_EQ(cc.baseRTT(T0 + milliseconds(300)), milliseconds(10 + 44));
}

TEST(Controller, RateSampleAndWindow) {
  Congestion cc;
  cc.onAcked(100000, T0);
  cc.ccTick(T0 + milliseconds(10));
  EXPECT_EQ(cc.bw, 0) << "under 20 ms: no sample yet";
  // The early tick kept the bytes, so all 100000 count over the full 100 ms: 1 MB/s.
  cc.ccTick(T0 + milliseconds(100));
  EXPECT_EQ(cc.bw, 1000000);
  EXPECT_EQ(cc.delivBytes, 0);
  cc.ccTick(T0 + milliseconds(1101));
  EXPECT_EQ(cc.bw, 0) << "samples older than 1 s are forgotten";
}

TEST(Controller, GrowsOnlyWhenHeldBackRecently) {
  Congestion cc;
  cc.observeRTT(milliseconds(10), T0);
  cc.onAcked(1000000, T0);
  Time now = T0 + milliseconds(100);  // 10 MB/s
  cc.ccTick(now);
  EXPECT_EQ(cc.cwnd, kInitialCwnd) << "never stalled";
  cc.onStall(now);
  cc.ccTick(now);
  // target = 10 MB/s * (10 ms + 12 ms) = 220000; growth at most doubles.
  EXPECT_EQ(cc.cwnd, 2 * kInitialCwnd);
  // Each tick may double the window again until the target caps it.
  for (int i = 0; i < 5; ++i) cc.ccTick(now);
  EXPECT_EQ(cc.cwnd, 220000);
  cc.stallT = now - seconds(2);
  cc.cwnd = 1000;
  cc.ccTick(now);
  EXPECT_EQ(cc.cwnd, 1000) << "a stall over a second ago does not count";
}

TEST(Controller, CutsOnRisingQueueingDelay) {
  Congestion cc;
  cc.observeRTT(milliseconds(10), T0);
  cc.qdEMA = 30e6;  // 30 ms of queueing, over the 12 ms budget
  cc.grad = 0.1;
  cc.ccTick(T0 + milliseconds(20));
  EXPECT_EQ(cc.cwnd, kInitialCwnd * 7 / 10);
  EXPECT_EQ(cc.cuts, 1);
  EXPECT_EQ(cc.coolUntil, T0 + milliseconds(50));  // max(srtt, 30 ms)
  cc.ccTick(T0 + milliseconds(40));
  EXPECT_EQ(cc.cuts, 1) << "cooling down";
  // The delay is still over budget and the cool-down has passed by 60 ms, so only the small
  // gradient prevents a cut.
  cc.grad = 0.01;
  cc.ccTick(T0 + milliseconds(60));
  EXPECT_EQ(cc.cuts, 1) << "a flat delay is not a reason to cut";
  cc.grad = 0.1;
  // 7/10 of 5000 is 3500, below the floor, so the window stops at kMinCwnd.
  cc.cwnd = 5000;
  cc.ccTick(T0 + milliseconds(80));
  EXPECT_EQ(cc.cwnd, kMinCwnd);
}

TEST(Controller, NothingBeforeTheFirstRttSample) {
  Congestion cc;
  cc.qdEMA = 1e9;
  cc.grad = 1;
  // A stall and a steep delay would call for growth or a cut, but without a round-trip time
  // neither happens.
  cc.onStall(T0);
  cc.ccTick(T0);
  EXPECT_EQ(cc.cwnd, kInitialCwnd);
  EXPECT_EQ(cc.cuts, 0);
}

}  // namespace
}  // namespace qx::kq1
