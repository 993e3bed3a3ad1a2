// The switch decision as a table over its rules.
#include <gtest/gtest.h>

#include "server/controlplane/cp_test_support.h"
#include "server/switching/decide.h"

using namespace qx::server;

namespace {

// A session on the given channel with hy2 and warp available. The other fields keep their
// defaults, so a row spells out just what matters to its rule, and the rows about a missing hy2 or
// warp switch that flag off themselves.
chanswitchInput on(std::string current, bool curOK = false) {
  chanswitchInput in;
  in.Current = std::move(current);
  in.CurOK = curOK;
  in.Hy2Available = true;
  in.WarpAvailable = true;
  return in;
}

// Takes the input by value and hands f a reference to that copy, so a row can adjust its fields
// inside the table's initializer.
template <class F>
chanswitchInput with(chanswitchInput in, F f) {
  f(in);
  return in;
}

TEST(ChanswitchDecide, EveryRule) {
  cptest::LogCapture log;
  struct Case {
    const char* name;
    chanswitchInput in;
    std::string want;
  } cases[] = {
      // 1. cooldown
      {"cooldown beats a hard interrupt",
       with(on("hy2"),
            [](auto& i) {
              i.InCooldown = true;
              i.CurHardDown = true;
              i.WgOK = true;
            }),
       ""},
      {"cooldown on direct",
       with(on("direct", true),
            [](auto& i) {
              i.InCooldown = true;
              i.WgOK = true;
              i.WgRun = 9;
            }),
       ""},
      // 2. passing and carrying traffic
      {"passing with traffic stays whatever wg does",
       with(on("hy2", true),
            [](auto& i) {
              i.CurTrafficOK = true;
              i.WgOK = true;
              i.WgRun = 50;
            }),
       ""},
      {"trojan passing with traffic ignores wg",
       with(on("trojan", true),
            [](auto& i) {
              i.CurTrafficOK = true;
              i.WgOK = true;
              i.WgRun = 3;
              i.TargetProbedOK = true;
            }),
       ""},
      // 3. from direct: a run of three
      {"direct: wg run 3",
       with(on("direct", true),
            [](auto& i) {
              i.WgOK = true;
              i.WgRun = 3;
            }),
       "wg"},
      {"direct: wg run 2 is not enough",
       with(on("direct", true),
            [](auto& i) {
              i.WgOK = true;
              i.WgRun = 2;
            }),
       ""},
      {"direct: wg beats hy2",
       with(on("direct", true),
            [](auto& i) {
              i.WgOK = true;
              i.WgRun = 3;
              i.Hy2OK = true;
              i.Hy2Run = 7;
            }),
       "wg"},
      {"direct: hy2 before trojan",
       with(on("direct", true),
            [](auto& i) {
              i.Hy2OK = true;
              i.Hy2Run = 3;
              i.TjOK = true;
              i.TjRun = 3;
            }),
       "hy2"},
      {"direct: hy2 unavailable",
       with(on("direct", true),
            [](auto& i) {
              i.Hy2Available = false;
              i.Hy2OK = true;
              i.Hy2Run = 3;
              i.TjOK = true;
              i.TjRun = 4;
            }),
       "trojan"},
      {"direct: warp last",
       with(on("direct", true),
            [](auto& i) {
              i.WarpOK = true;
              i.WarpRun = 3;
            }),
       "warp"},
      {"direct: warp unavailable",
       with(on("direct", true),
            [](auto& i) {
              i.WarpAvailable = false;
              i.WarpOK = true;
              i.WarpRun = 3;
            }),
       ""},
      {"direct failing never leaves for a short run",
       with(on("direct"),
            [](auto& i) {
              i.FailRun = 20;
              i.WgOK = true;
              i.WgRun = 1;
            }),
       ""},
      // 4. hard interrupt: no run needed
      {"hard down: first passing candidate",
       with(on("hy2"),
            [](auto& i) {
              i.CurHardDown = true;
              i.FailRun = 1;
              i.TjOK = true;
              i.WarpOK = true;
            }),
       "trojan"},
      {"hard down: wg first",
       with(on("trojan"),
            [](auto& i) {
              i.CurHardDown = true;
              i.WgOK = true;
              i.Hy2OK = true;
            }),
       "wg"},
      {"hard down: none passing stays",
       with(on("hy2"),
            [](auto& i) {
              i.CurHardDown = true;
              i.FailRun = 8;
            }),
       ""},
      // 5. failing
      {"4 failures stay",
       with(on("hy2"),
            [](auto& i) {
              i.FailRun = 4;
              i.WgOK = true;
            }),
       ""},
      {"5 failures: first passing",
       with(on("hy2"),
            [](auto& i) {
              i.FailRun = 5;
              i.TjOK = true;
              i.WarpOK = true;
            }),
       "trojan"},
      {"5 failures: unavailable hy2 skipped",
       with(on("wg"),
            [](auto& i) {
              i.FailRun = 5;
              i.Hy2Available = false;
              i.Hy2OK = true;
              i.WarpOK = true;
            }),
       "warp"},
      {"8 failures, no candidate", with(on("hy2"), [](auto& i) { i.FailRun = 8; }), ""},
      {"9 failures, no candidate: direct", with(on("hy2"), [](auto& i) { i.FailRun = 9; }), "direct"},
      {"9 failures with traffic stays",
       with(on("hy2"),
            [](auto& i) {
              i.FailRun = 30;
              i.CurTrafficOK = true;
            }),
       ""},
      // 6. trojan passing without traffic, wg looks usable
      {"trojan -> wg when the last target passed",
       with(on("trojan", true),
            [](auto& i) {
              i.WgOK = true;
              i.WgRun = 3;
              i.TargetProbedOK = true;
            }),
       "wg"},
      {"trojan stays when the last target did not pass",
       with(on("trojan", true),
            [](auto& i) {
              i.WgOK = true;
              i.WgRun = 4;
            }),
       ""},
      {"trojan, wg run too short",
       with(on("trojan", true),
            [](auto& i) {
              i.WgOK = true;
              i.WgRun = 2;
              i.TargetProbedOK = true;
            }),
       ""},
      // 7. otherwise stay
      {"hy2 passing without traffic",
       with(on("hy2", true),
            [](auto& i) {
              i.WgOK = true;
              i.WgRun = 10;
              i.TargetProbedOK = true;
            }),
       ""},
  };
  for (const auto& c : cases) EXPECT_EQ(chanswitchDecide(c.in), c.want) << c.name;
  EXPECT_EQ(log.countContaining("[CHAN] !! 硬中断(一轮探测全灭)且候选全不通, 保持当前通道不切"), 1u) << log.all();
  EXPECT_TRUE(log.has("[CHAN] WireGuard 连续 4 轮看起来可用, 但它自己没有探测通过, 不切回(否则会与\"切走\"条件互相触发)"))
      << log.all();
}

}  // namespace
