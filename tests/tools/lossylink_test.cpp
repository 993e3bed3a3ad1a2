#include <gtest/gtest.h>

#include <regex>

#include "kq1/fixtures.h"
#include "lossylink/impair.h"
#include "lossylink/link.h"
#include "support/test_support.h"

namespace qx::lossylink {
namespace {

using std::chrono::milliseconds;

const Time T0 = Time(std::chrono::hours(1));

TEST(Impairment, BernoulliAndBurstyLossKeepTheirAverage) {
  struct Case {
    double loss, burst;
  };
  for (const auto& c : {Case{0.1, 1}, Case{0.1, 4}, Case{0.3, 2}}) {
    ImpairConfig cfg;
    cfg.loss = c.loss;
    cfg.burst = c.burst;
    cfg.seed = 42;
    Impairment imp(cfg);
    int lost = 0, runs = 0;
    bool prevLost = false;
    const int n = 200000;
    for (int i = 0; i < n; ++i) {
      bool l = imp.admit(100, T0).empty();
      lost += l;
      runs += l && !prevLost;
      prevLost = l;
    }
    EXPECT_NEAR(static_cast<double>(lost) / n, c.loss, 0.01) << c.loss << "/" << c.burst;
    EXPECT_NEAR(static_cast<double>(lost) / runs, c.burst, 0.15 * c.burst) << "mean run of losses";
    EXPECT_EQ(imp.counters().lost, static_cast<uint64_t>(lost));
  }
}

TEST(Impairment, SameSeedSameDecisions) {
  ImpairConfig cfg;
  cfg.loss = 0.2;
  cfg.jitter = milliseconds(5);
  cfg.dup = 0.1;
  cfg.seed = 9;
  Impairment a(cfg), b(cfg);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(a.admit(10, T0), b.admit(10, T0));
  cfg.seed = 10;
  Impairment c(cfg);
  cfg.seed = 9;
  Impairment e(cfg);
  int differ = 0;
  for (int i = 0; i < 1000; ++i) differ += c.admit(10, T0) != e.admit(10, T0);
  EXPECT_GT(differ, 0);
}

TEST(Impairment, DelayJitterReorderAndDuplication) {
  ImpairConfig cfg;
  cfg.delay = milliseconds(10);
  cfg.jitter = milliseconds(4);
  cfg.reorder = 0.25;
  cfg.reorderBy = milliseconds(50);
  cfg.dup = 0.5;
  Impairment imp(cfg);
  int held = 0, copies = 0;
  for (int i = 0; i < 4000; ++i) {
    auto out = imp.admit(100, T0);
    ASSERT_FALSE(out.empty());
    copies += static_cast<int>(out.size());
    for (auto t : out) {
      ASSERT_GE(t - T0, milliseconds(10));
      ASSERT_LE(t - T0, milliseconds(64));
    }
    held += out[0] - T0 >= milliseconds(50);
  }
  EXPECT_NEAR(held / 4000.0, 0.25, 0.03);
  EXPECT_NEAR(copies / 4000.0, 1.5, 0.03);
  EXPECT_EQ(imp.counters().duplicated + imp.counters().in, static_cast<uint64_t>(copies));
}

TEST(Impairment, RateLimitSerialisesAndBoundsItsQueue) {
  ImpairConfig cfg;
  cfg.rateBytes = 1000000;  // 1 MB/s: 1000 bytes take 1 ms
  cfg.queueLimit = 3;
  Impairment imp(cfg);
  std::vector<Time> leave;
  for (int i = 0; i < 5; ++i) {
    auto out = imp.admit(1000, T0);
    if (!out.empty()) leave.push_back(out[0]);
  }
  ASSERT_EQ(leave.size(), 3u);
  EXPECT_EQ(leave[0] - T0, milliseconds(1));
  EXPECT_EQ(leave[2] - T0, milliseconds(3));
  EXPECT_EQ(imp.counters().queueDrops, 2u);
  // Once the queue has drained there is room again.
  EXPECT_EQ(imp.admit(1000, T0 + milliseconds(3)).size(), 1u);
}

TEST(Link, ForwardsBothWaysWithCounters) {
  kq1::testing::UdpEcho echo;
  LinkConfig cfg;
  cfg.server = echo.addr();
  cfg.up.delay = milliseconds(2);
  auto link = Link::start(cfg);
  ASSERT_TRUE(link.ok()) << link.err.message();
  auto client = net::udpConnect(link.value->listenAddr());
  ASSERT_TRUE(client.ok());
  EXPECT_FALSE(client.value.setRecvTimeout(milliseconds(2000)));
  for (int i = 0; i < 3; ++i) {
    std::string m = "m" + std::to_string(i);
    ASSERT_TRUE(client.value.send(m.data(), m.size()).ok());
    char buf[64];
    auto n = client.value.recv(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(buf, n.value), m);
  }
  EXPECT_EQ(link.value->upCounters().out, 3u);
  EXPECT_EQ(link.value->downCounters().out, 3u);
}

TEST(Program, PrintsItsAddressAndCountersOnInterrupt) {
  kq1::testing::UdpEcho echo;
  // timeout(1) interrupts the program after a second, as a user would.
  auto r = ::qx::testing::runProgram("timeout",
                                     {"--preserve-status", "-s", "INT", "1", ::qx::testing::binPath("lossylink"),
                                      "-server", echo.addr(), "-loss", "1"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("lossylink listen=127.0.0.1:"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("lossylink up in=0 lost=0"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("lossylink down in=0"), std::string::npos) << r.output;

  struct Case {
    std::vector<std::string> args;
  };
  for (const auto& c : {Case{{}}, Case{{"-server", "x:1", "-loss", "2"}}, Case{{"-server", "x:1", "-burst", "0.5"}},
                        Case{{"-server", "x:1", "-delay-ms", "soon"}}}) {
    auto bad = ::qx::testing::runProgram(::qx::testing::binPath("lossylink"), c.args);
    EXPECT_EQ(bad.status, 2) << bad.output;
  }
}

}  // namespace
}  // namespace qx::lossylink
