// The loss measure and the number of copies it calls for.
#include "kq1/redundancy.h"

#include <gtest/gtest.h>

namespace qx::kq1 {
namespace {

using std::chrono::seconds;

const Time T0 = Time(std::chrono::hours(1000));

TEST(Copies, TransmissionsForALoss) {
  struct Case {
    double loss, mean;
  };
  const Case cases[] = {
      {0, 1},
      {kResidualLoss, 1},                        // already at the aim
      {0.005, 1 + 0.0049 / (0.005 - 0.000025)},  // a share of messages goes twice
      {0.01, 2},                                 // 0.01^2 is the aim
      {0.02, 2 + 0.0003 / (0.0004 - 0.000008)},  // all twice, a share three times
      {0.05, 3},                                 // 0.05^3 is above the aim, but three is the most
      {1, 3},
  };
  for (const auto& c : cases) EXPECT_NEAR(transmissionsFor(c.loss), c.mean, 1e-9) << c.loss;
}

TEST(Copies, ShareSpreadEvenly) {
  // 1 lost of 150 sent once: mean = 1 + (1/150 - aim) / (1/150 - 1/150^2), about 1.99.
  Redundancy r;
  for (int i = 0; i < 150; ++i) r.onSingle(T0);
  r.onSingleLost();
  const double mean = transmissionsFor(r.loss());
  ASSERT_GT(mean, 1.9);
  ASSERT_LT(mean, 2.0);
  int total = 0, ones = 0;
  for (int i = 0; i < 1000; ++i) {
    const int k = r.transmissions(T0);
    EXPECT_TRUE(k == 1 || k == 2);
    total += k;
    ones += k == 1;
  }
  EXPECT_NEAR(total / 1000.0, mean, 0.002);
  EXPECT_GT(ones, 0) << "some still go once";
}

TEST(LossMeasure, SinglesAndJudgedFirstTransmissions) {
  Redundancy r;
  EXPECT_EQ(r.loss(), 0);
  EXPECT_EQ(r.transmissions(T0), 1) << "nothing measured: no copies";
  for (int i = 0; i < 60; ++i) r.onSingle(T0);
  for (int i = 0; i < 3; ++i) r.onSingleLost();
  EXPECT_DOUBLE_EQ(r.loss(), 3.0 / 60);
  for (int i = 0; i < 40; ++i) r.onJudged(i < 2, T0);
  EXPECT_DOUBLE_EQ(r.loss(), 5.0 / 100);
}

TEST(LossMeasure, FollowsAChangingPath) {
  Redundancy r;
  // A lossy stretch, then a clean one: the old samples weigh less and less.
  for (int i = 0; i < 2000; ++i) r.onJudged(i % 10 == 0, T0);
  EXPECT_NEAR(r.loss(), 0.1, 0.001);
  for (int i = 0; i < 6000; ++i) r.onJudged(false, T0);
  EXPECT_LT(r.loss(), 0.02);
  // Without any sample the measure halves every kLossStale, so copies thin
  // out and messages sent once measure the path again.
  Redundancy quiet;
  for (int i = 0; i < 100; ++i) quiet.onJudged(i % 10 == 0, T0);
  quiet.transmissions(T0);
  quiet.transmissions(T0 + kLossStale);
  EXPECT_NEAR(quiet.loss(), 0.05, 1e-9);
  quiet.transmissions(T0 + 2 * kLossStale);
  EXPECT_NEAR(quiet.loss(), 0.025, 1e-9);
}

}  // namespace
}  // namespace qx::kq1
