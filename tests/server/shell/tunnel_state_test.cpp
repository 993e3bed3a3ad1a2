// The session record's stamps: taken and read with the clock it is made with.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "common/clock.h"
#include "server/shell/tunnel_state.h"

using namespace qx;
using namespace qx::server;
using namespace std::chrono_literals;

namespace {

void setReady(TunnelState& t, bool ready, const std::string& reason = "") {
  std::lock_guard<std::mutex> l(t.mu);
  t.setWGLocked(ready, reason);
}

}  // namespace

TEST(TunnelStateClock, ReadyElapsedCountsOnTheRecordsClockFromTheFirstReadiness) {
  FakeClock clock;
  TunnelState t{clock};
  EXPECT_EQ(t.readyElapsed(), -1) << "not ready yet";
  setReady(t, true);
  clock.advance(5s);
  setReady(t, true);  // still ready: the first stamp stays
  clock.advance(2500ms);
  EXPECT_DOUBLE_EQ(t.readyElapsed(), 7.5);

  setReady(t, false, "down");
  EXPECT_EQ(t.readyElapsed(), -1);
  EXPECT_EQ(t.snapshot().wgErr, "down");
  setReady(t, true);
  clock.advance(1s);
  EXPECT_DOUBLE_EQ(t.readyElapsed(), 1) << "ready again: a new stamp";
  EXPECT_EQ(t.snapshot().wgErr, "");
}

TEST(TunnelStateClock, TwoRecordsOnTwoClocksKeepTheirOwnTime) {
  FakeClock first, second;
  TunnelState a{first}, b{second};
  EXPECT_EQ(&a.clock(), &first);
  EXPECT_EQ(&b.clock(), &second);
  setReady(a, true);
  setReady(b, true);
  first.advance(30s);
  EXPECT_DOUBLE_EQ(a.readyElapsed(), 30);
  EXPECT_DOUBLE_EQ(b.readyElapsed(), 0) << "the other record's clock has not moved";
  second.advance(4s);
  EXPECT_DOUBLE_EQ(a.readyElapsed(), 30);
  EXPECT_DOUBLE_EQ(b.readyElapsed(), 4);
}
