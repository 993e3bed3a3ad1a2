// Sequences of switch loop cycles against the fake core API with the clock
// moved between them: thresholds, cooldown, forgiveness, rollback, candidate
// log lines and the preference-only cycle.
#include "server/health/monitor.h"
#include "server/switching/probe_log.h"
#include "switch_test_support.h"

using namespace qx;
using namespace qx::server;
using namespace qx::server::switchtest;
using qx::testing::coreConnection;

namespace {

// From the base set-up every exit fails its probe and carries nothing, so a test only names what
// passes. Each cycle is 20 s of fake time, which turns cycle counts into cooldown times.
class SwitchCycleTest : public SwitchTest {};

TEST_F(SwitchCycleTest, FiveFailuresThenTheFirstPassingCandidate) {
  channelParams.hy2.set({"h", 443, "p", "", false});
  channelParams.trojan.set({"t", 443, "p", "", false});
  sessionOn("hy2");
  core.pass("trojan-ep", 90);
  core.pass("wg-ep", 150);
  cycles(4);
  EXPECT_TRUE(rebuilds.empty());
  EXPECT_EQ(loop->chanswitchState().failRun, 4);
  EXPECT_EQ(loop->chanswitchState().runWG, 4);
  cycles(1);
  EXPECT_EQ(rebuilds, std::vector<std::string>{"wg"}) << "wg comes before trojan";
  EXPECT_TRUE(log.has("[CHAN] hy2 探测不通 -> wg: 重建配置并重启内核")) << log.all();
  EXPECT_TRUE(log.has("[CHAN] 已切到 wg")) << log.all();
  auto st = loop->chanswitchState();
  EXPECT_TRUE(st.justSwitched);
  EXPECT_TRUE(st.lastTargetOK);
  EXPECT_EQ(st.failRun, 0);
  EXPECT_EQ(st.runTJ, 0);
}

TEST_F(SwitchCycleTest, NineFailuresThenDirectUnlessTrafficIsSeen) {
  channelParams.hy2.set({"h", 443, "p", "", false});
  sessionOn("hy2");
  core.setConnections(Json::array({coreConnection("1", "27015", {"hy2-ep"})}));
  cycles(12);
  EXPECT_TRUE(rebuilds.empty()) << "a failing channel that carries games is never given up";
  EXPECT_EQ(loop->chanswitchState().failRun, 12);

  core.setConnections(Json::array());
  SetUp();  // fresh counters and rebuild recorder
  channelParams.hy2.set({"h", 443, "p", "", false});
  sessionOn("hy2");
  cycles(8);
  EXPECT_TRUE(rebuilds.empty());
  cycles(1);
  EXPECT_EQ(rebuilds, std::vector<std::string>{"direct"});
  EXPECT_FALSE(loop->chanswitchState().lastTargetOK);
}

TEST_F(SwitchCycleTest, BackFromDirectAfterThreePassingCyclesWgBeatingHy2) {
  channelParams.hy2.set({"h", 443, "p", "", false});
  sessionOn("direct");
  core.pass("direct", 3);
  core.pass("hy2-ep", 40);
  cycles(2);
  core.fail("hy2-ep");  // one failure restarts hy2's count
  cycles(1);
  EXPECT_EQ(loop->chanswitchState().runHy2, 0);
  core.pass("hy2-ep", 40);
  core.pass("wg-ep", 60);
  cycles(2);
  EXPECT_TRUE(rebuilds.empty());
  cycles(1);
  EXPECT_EQ(rebuilds, std::vector<std::string>{"wg"}) << "both have 3 passing cycles; wg comes first";
  EXPECT_TRUE(log.has("[CHAN] direct(3ms) -> wg: 重建配置并重启内核 (约 1 秒流量中断)")) << log.all();
}

TEST_F(SwitchCycleTest, HardInterruptSwitchesAtOnceOrLogsAndStays) {
  channelParams.trojan.set({"t", 443, "p", "", false});
  sessionOn("wg");
  // The latest quality sample of wg-ep: every probe failed, home network up.
  health->quality.startQualityProbe("wg-ep", 2000);
  ASSERT_TRUE(health->quality.waitQualityIdle(std::chrono::seconds(20)));
  ASSERT_TRUE(health->quality.currentQuality("wg-ep").has_value());

  cycles(1);
  EXPECT_TRUE(rebuilds.empty());
  EXPECT_TRUE(log.has("[CHAN] !! 硬中断(一轮探测全灭)且候选全不通, 保持当前通道不切")) << log.all();

  core.pass("trojan-ep", 120);
  cycles(1);
  EXPECT_EQ(rebuilds, std::vector<std::string>{"trojan"}) << "after 2 failures only";

  // Home network down as well: no hard interrupt, the ordinary rule waits.
  SetUp();
  channelParams.trojan.set({"t", 443, "p", "", false});
  sessionOn("wg");
  checks.set(500, 500);
  health->quality.startQualityProbe("wg-ep", 2000);
  ASSERT_TRUE(health->quality.waitQualityIdle(std::chrono::seconds(20)));
  core.pass("trojan-ep", 120);
  cycles(2);
  EXPECT_TRUE(rebuilds.empty());
}

TEST_F(SwitchCycleTest, CooldownAfterEverySwitchAndForgivenFirstFailure) {
  channelParams.trojan.set({"t", 443, "p", "", false});
  sessionOn("hy2");
  core.pass("trojan-ep", 50);
  cycles(5);
  ASSERT_EQ(rebuilds, std::vector<std::string>{"trojan"});
  EXPECT_EQ(chanMode(), "trojan");

  // On trojan now: it fails; the first failure is forgiven.
  core.fail("trojan-ep");
  core.pass("wg-ep", 50);
  cycles(1);
  EXPECT_TRUE(log.has("[CHAN] 刚切到 trojan, 第一轮探测失败不算数(新内核噪声)")) << log.all();
  EXPECT_EQ(loop->chanswitchState().failRun, 0);
  cycles(5);
  EXPECT_EQ(loop->chanswitchState().failRun, 5) << "counters keep counting in the cooldown";
  EXPECT_EQ(rebuilds.size(), 1u) << "nothing moves within 240 s";
  // 120 s have passed since the switch; the cooldown ends at 240 s.
  cycles(5);
  EXPECT_EQ(rebuilds.size(), 1u);
  cycles(1);
  EXPECT_EQ(rebuilds, (std::vector<std::string>{"trojan", "wg"}));
}

TEST_F(SwitchCycleTest, FailedAttemptRollsBackAndAlsoStartsTheCooldown) {
  channelParams.trojan.set({"t", 443, "p", "", false});
  sessionOn("hy2");
  core.pass("trojan-ep", 50);
  rebuildResults = {false};
  cycles(5);
  EXPECT_EQ(rebuilds, (std::vector<std::string>{"trojan", "hy2"}));
  EXPECT_TRUE(log.has("[CHAN] 切到 trojan 失败, 回滚到 hy2")) << log.all();
  auto st = loop->chanswitchState();
  EXPECT_FALSE(st.justSwitched);
  EXPECT_EQ(st.failRun, 0);
  ASSERT_TRUE(st.last.has_value());

  // Within 240 s of the failed attempt nothing moves, even after 5 new failures.
  cycles(11);
  EXPECT_EQ(rebuilds.size(), 2u);
  rebuildResults = {false, false};
  cycles(1);
  EXPECT_EQ(rebuilds, (std::vector<std::string>{"trojan", "hy2", "trojan", "hy2"}));
  EXPECT_TRUE(log.has("[CHAN] !! 回滚到 hy2 也失败, 通道状态不可信, 请重连")) << log.all();
}

TEST_F(SwitchCycleTest, EmptyCurrentChannelHasNothingToRollBackTo) {
  sessionOn("");
  rebuildResults = {false};
  loop->chanswitchApply("direct", false, 0);
  EXPECT_EQ(rebuilds, std::vector<std::string>{"direct"});
  EXPECT_TRUE(log.has("[CHAN] (无通道) 探测不通 -> direct: 重建配置并重启内核")) << log.all();
  EXPECT_TRUE(log
                  .has("[CHAN] 切到 direct 失败; 当前通道状态为空, 没有可回滚的目标 —— "
                       "内核运行模式未知时任何重建都会被同一道闸拦下, 不再重复尝试"))
      << log.all();
  EXPECT_TRUE(loop->chanswitchState().last.has_value());
  // Moving to the channel in use does nothing.
  sessionOn("hy2");
  loop->chanswitchApply("hy2", true, 5);
  EXPECT_EQ(rebuilds.size(), 1u);
}

TEST_F(SwitchCycleTest, CandidateLinesAreRateLimited) {
  channelParams.trojan.set({"t", 443, "p", "", false});
  sessionOn("hy2");
  core.setConnections(Json::array({coreConnection("1", "443", {"hy2-ep"})}));
  core.pass("hy2-ep", 30);
  for (long long ms : {40, 70, 85, 50}) {
    core.pass("trojan-ep", ms);
    cycles(1);
  }
  EXPECT_TRUE(log.has("[CHAN] 候选 trojan (trojan-ep) 通, 40ms")) << log.all();
  EXPECT_FALSE(log.has("[CHAN] 候选 trojan (trojan-ep) 通, 70ms")) << log.all();
  EXPECT_TRUE(log.has("[CHAN] 候选 trojan (trojan-ep) 通, 85ms")) << log.all();
  EXPECT_FALSE(log.has("[CHAN] 候选 trojan (trojan-ep) 通, 50ms")) << "compared with the last logged 85 ms";
  EXPECT_EQ(log.countContaining("[CHAN] 候选 wg (wg-ep) 本轮不通"), 1u) << log.all();
  core.fail("trojan-ep");
  cycles(1);
  EXPECT_TRUE(log.has("[CHAN] 候选 trojan (trojan-ep) 本轮不通")) << log.all();
  EXPECT_TRUE(rebuilds.empty());
}

TEST_F(SwitchCycleTest, TwoProbeLogsRememberTheirOwnLines) {
  ProbeLog a, b;
  a.logCandidateProbe("hy2", "hy2-ep", false, 0);
  a.logCandidateProbe("hy2", "hy2-ep", false, 0);
  EXPECT_EQ(log.countContaining("[CHAN] 候选 hy2 (hy2-ep) 本轮不通"), 1u) << "a steady failure once: " << log.all();
  b.logCandidateProbe("hy2", "hy2-ep", false, 0);
  EXPECT_EQ(log.countContaining("[CHAN] 候选 hy2 (hy2-ep) 本轮不通"), 2u) << "the other has not logged it yet";

  a.logCandidateProbe("hy2", "hy2-ep", true, 40);
  b.logCandidateProbe("hy2", "hy2-ep", true, 100);
  a.logCandidateProbe("hy2", "hy2-ep", true, 90);  // 40 -> 90 moved; b's 100 is not a's last line
  b.logCandidateProbe("hy2", "hy2-ep", true, 90);  // 100 -> 90 did not
  EXPECT_TRUE(log.has("[CHAN] 候选 hy2 (hy2-ep) 通, 40ms")) << log.all();
  EXPECT_TRUE(log.has("[CHAN] 候选 hy2 (hy2-ep) 通, 100ms")) << log.all();
  EXPECT_EQ(log.countContaining("[CHAN] 候选 hy2 (hy2-ep) 通, 90ms"), 1u) << log.all();
}

TEST_F(SwitchCycleTest, NoCycleWorkWhileSimulatedStoppedOrNotReady) {
  sessionOn("hy2");
  cycles(3);
  ASSERT_EQ(loop->chanswitchState().failRun, 3);
  {
    auto& ts = tunnel;
    std::lock_guard<std::mutex> l(ts.mu);
    ts.stoppedByUser = true;
  }
  core.clearRecords();
  cycles(1);
  EXPECT_EQ(loop->chanswitchState().failRun, 0);
  EXPECT_TRUE(core.delayRequests().empty());

  sessionOn("hy2", false, "x");
  {
    auto& ts = tunnel;
    std::lock_guard<std::mutex> l(ts.mu);
    ts.stoppedByUser = false;
  }
  cycles(1);
  EXPECT_TRUE(core.delayRequests().empty());

  sessionOn("hy2");
  settings.simulateMode = true;
  cycles(1);
  EXPECT_TRUE(core.delayRequests().empty());
  EXPECT_EQ(loop->chanswitchState().failRun, 0);
}

TEST_F(SwitchCycleTest, PreferenceOnlyCycle) {
  channelParams.hy2.set({"h", 443, "p", "", false});
  channelParams.trojan.set({"t", 443, "p", "", false});
  ASSERT_FALSE(pref.SetChannelPref("hy2"));
  sessionOn("hy2");
  core.pass("wg-ep", 10);
  cycles(4);
  EXPECT_TRUE(rebuilds.empty());
  cycles(1);
  EXPECT_EQ(rebuilds, std::vector<std::string>{"direct"});
  EXPECT_TRUE(log.has("[CHAN] 默认协议 hy2 连续 5 轮不通且无流量 -> 退直连")) << log.all();
  EXPECT_EQ(core.delayRequestsFor("trojan-ep"), 0u) << "no candidate is probed";

  // On direct, hy2 passes: three cycles in a row once the cooldown is over.
  core.pass("hy2-ep", 45);
  cycles(11);
  EXPECT_EQ(rebuilds.size(), 1u);
  EXPECT_EQ(loop->chanswitchState().runDefault, 0) << "not counted within the cooldown";
  cycles(2);
  EXPECT_EQ(loop->chanswitchState().runDefault, 2);
  cycles(1);
  EXPECT_EQ(rebuilds, (std::vector<std::string>{"direct", "hy2"}));
  EXPECT_TRUE(log.has("[CHAN] 默认协议 hy2 连续 3 轮探测通过 -> 从直连恢复")) << log.all();

  // On another tunnel: one cycle aligns to the preference when usable, else direct.
  SetUp();
  channelParams.hy2.set({"h", 443, "p", "", false});
  ASSERT_FALSE(pref.SetChannelPref("hy2"));
  sessionOn("trojan");
  cycles(1);
  EXPECT_EQ(rebuilds, std::vector<std::string>{"hy2"});
  EXPECT_TRUE(log.has("[CHAN] 当前在 trojan, 与默认协议 hy2 不符 -> 对齐到 hy2")) << log.all();

  SetUp();
  ASSERT_FALSE(pref.SetChannelPref("hy2"));  // no hy2 parameters: not usable
  sessionOn("trojan");
  cycles(1);
  EXPECT_EQ(rebuilds, std::vector<std::string>{"direct"});
}

TEST_F(SwitchCycleTest, WgIsProbedLikeEveryChannelUnlessTurnedOff) {
  // QX_WG_USERSPACE=off: never probed without the kernel tunnel, the reason logged once.
  setenv("QX_WG_USERSPACE", "off", 1);
  kernelInUse = false;
  sessionOn("hy2");
  core.pass("wg-ep", 10);
  cycles(6);
  EXPECT_EQ(core.delayRequestsFor("wg-ep"), 0u);
  EXPECT_EQ(log.countContaining("[CHAN] 跳过 wg 探测: endpoint 模式在 Windows 上不处理 WireGuard 握手响应"), 1u)
      << log.all();
  EXPECT_EQ(rebuilds, std::vector<std::string>{}) << "wg never qualifies; 6 failures without candidates stay";
  unsetenv("QX_WG_USERSPACE");

  // By default the endpoint is a candidate: the failing hy2 session moves to it.
  SetUp();
  kernelInUse = false;
  sessionOn("hy2");
  core.pass("wg-ep", 10);
  cycles(5);
  EXPECT_GE(core.delayRequestsFor("wg-ep"), 5u);
  EXPECT_EQ(rebuilds, std::vector<std::string>{"wg"}) << log.all();
  EXPECT_EQ(log.countContaining("[CHAN] 跳过 wg 探测"), 1u) << "only the line of the first part: " << log.all();
}

TEST_F(SwitchCycleTest, LoopStartsOnceAndNeverAfterTheMonitorsStopped) {
  health->monitor.startHealthMonitor();
  health->monitor.stopHealthMonitor();
  loop->chanswitchStart();
  EXPECT_FALSE(loop->chanswitchLoopStarted()) << "the monitors' signal is closed";

  // A loop over monitors that have not stopped starts.
  loop.reset();
  rebuildHealth();
  buildLoop();
  loop->chanswitchStart();
  EXPECT_TRUE(loop->chanswitchLoopStarted());
  loop->chanswitchStart();  // once per loop
  EXPECT_TRUE(loop->chanswitchLoopStarted());
  health->monitor.healthStop().stop();
  loop->waitSwitchLoopEnded();  // joins the loop, which ends on the signal
  SetUp();
  EXPECT_FALSE(loop->chanswitchLoopStarted()) << "a new loop has not started";
}

TEST_F(SwitchCycleTest, AStartedLoopIsJoinedWhenItGoes) {
  loop->chanswitchStart();
  ASSERT_TRUE(loop->chanswitchLoopStarted());
  health->monitor.healthStop().stop();
  loop.reset();  // a thread still joinable here would end the process
}

TEST_F(SwitchCycleTest, TwoLoopsKeepTheirOwnCountersClocksAndRebuilds) {
  FakeClock otherClock;
  otherClock.advance(std::chrono::hours(1));
  ChannelPreference otherPref{[] { return false; }, channelParams, warp};
  std::vector<std::string> otherRebuilds;
  SwitchLoop other(
      tunnel, otherClock, settings, otherPref,
      [&otherRebuilds](const std::string& target) {
        otherRebuilds.push_back(target);
        return true;
      },
      switchHealthOf(*health), stores(), kernelView());
  ASSERT_FALSE(otherPref.SetChannelPref("warp"));
  sessionOn("hy2");

  // Each cycle follows its own preference and moves through its own rebuild.
  other.chanswitchCheck();
  EXPECT_EQ(otherRebuilds, std::vector<std::string>{"direct"});
  EXPECT_TRUE(log.has("[CHAN] 当前在 hy2, 与默认协议 warp 不符 -> 对齐到 direct")) << log.all();
  cycles(2);
  EXPECT_TRUE(rebuilds.empty()) << "no preference here: two failures stay";
  EXPECT_EQ(otherRebuilds.size(), 1u);

  // Counters and the cooldown's start are each loop's own, on its own clock.
  auto mine = loop->chanswitchState(), theirs = other.chanswitchState();
  EXPECT_EQ(mine.failRun, 2);
  EXPECT_EQ(theirs.failRun, 0);
  EXPECT_FALSE(mine.last.has_value());
  ASSERT_TRUE(theirs.last.has_value());
  EXPECT_EQ(*theirs.last, otherClock.now());
  EXPECT_TRUE(theirs.justSwitched);
  EXPECT_FALSE(mine.justSwitched);
  other.chanswitchResetRun();
  EXPECT_EQ(loop->chanswitchState().failRun, 2) << "a reset of one leaves the other";
  loop->chanswitchResetRun();
  EXPECT_EQ(loop->chanswitchState().failRun, 0);
  EXPECT_TRUE(other.chanswitchState().justSwitched);
}

}  // namespace
