// The post-start check: a fresh channel verified or dropped to direct, a
// deferred start moved onto its wanted channel, and the fallback records.
#include "switch_test_support.h"

using namespace qx;
using namespace qx::server;
using namespace qx::server::switchtest;

namespace {

class VerifyStartupTest : public SwitchTest {
 protected:
  void want(const std::string& w) {
    auto& ts = tunnel;
    std::lock_guard<std::mutex> l(ts.mu);
    ts.wantChan = w;
  }
  std::string wantNow() {
    auto& ts = tunnel;
    std::lock_guard<std::mutex> l(ts.mu);
    return ts.wantChan;
  }
};

TEST_F(VerifyStartupTest, FreshChannelThatAnswersIsRecordedUp) {
  sessionOn("trojan");
  core.pass("trojan-ep", 88);
  loop->chanswitchVerifyStartup();
  EXPECT_TRUE(rebuilds.empty());
  healthSnapshot h = health->record.currentHealth();
  EXPECT_TRUE(h.OK);
  EXPECT_EQ(h.DelayMS, 88);
  EXPECT_EQ(h.Probed, "trojan");
  EXPECT_EQ(h.State, "up");
  EXPECT_EQ(h.Reason, "");
  EXPECT_TRUE(log.has("[CHAN] 起后自检: trojan (trojan-ep) 通")) << log.all();
}

TEST_F(VerifyStartupTest, FreshChannelThatDoesNotAnswerFallsBackToDirect) {
  struct Case {
    bool directRebuildOK;
    std::string probed, reasonStart;
  } cases[] = {
      {true, "direct", "WireGuard 与 Trojan 两条通道都没能建立连接"},
      {false, "hy2", "加密通道不通, 且退回直连也失败"},
  };
  for (const auto& c : cases) {
    rebuilds.clear();
    rebuildResults = {c.directRebuildOK};
    sessionOn("hy2");
    loop->chanswitchVerifyStartup();
    EXPECT_EQ(rebuilds, std::vector<std::string>{"direct"});
    healthSnapshot h = health->record.currentHealth();
    EXPECT_FALSE(h.OK);
    EXPECT_EQ(h.State, "down");
    EXPECT_EQ(h.Probed, c.probed);
    EXPECT_EQ(h.Reason.rfind(c.reasonStart, 0), 0u) << h.Reason;
  }
  EXPECT_EQ(log.countContaining("[CHAN] 起后自检: hy2 (hy2-ep) **不通** -> 退到直连(不加速)"), 2u) << log.all();
  EXPECT_TRUE(log.has("[CHAN] !! 退回直连也失败(hy2), 通道状态不可信")) << log.all();
}

TEST_F(VerifyStartupTest, DeferredStartMovesOntoItsWantedChannelOnceItAnswers) {
  sessionOn("direct");
  want("trojan");
  core.pass("trojan-ep", 70);
  loop->chanswitchVerifyStartup();
  EXPECT_EQ(rebuilds, std::vector<std::string>{"trojan"});
  EXPECT_EQ(wantNow(), "");
  EXPECT_TRUE(log.has("[CHAN] 起后自检: trojan (trojan-ep) 通 -> 切过去")) << log.all();
  healthSnapshot h = health->record.currentHealth();
  EXPECT_EQ(h.State, "up");
  EXPECT_EQ(h.Probed, "trojan");
  EXPECT_EQ(h.DelayMS, 70);

  // The move fails, then direct too.
  rebuilds.clear();
  rebuildResults = {false, false};
  sessionOn("direct");
  want("trojan");
  loop->chanswitchVerifyStartup();
  EXPECT_EQ(rebuilds, (std::vector<std::string>{"trojan", "direct"}));
  EXPECT_TRUE(log.has("[CHAN] !! 切到 trojan 失败, 退回直连")) << log.all();
  EXPECT_EQ(health->record.currentHealth().Probed, "trojan");
  EXPECT_EQ(health->record.currentHealth().Reason,
            "加密通道不通, 且退回直连也失败 —— 当前流量的实际去向未知, 请断开后重新连接客户端。");
}

TEST_F(VerifyStartupTest, WantedChannelThatDoesNotAnswerStaysDirect) {
  sessionOn("direct");
  want("hy2");
  loop->chanswitchVerifyStartup();
  EXPECT_TRUE(rebuilds.empty());
  EXPECT_EQ(wantNow(), "");
  EXPECT_TRUE(log.has("[CHAN] 起后自检: hy2 (hy2-ep) **不通** -> 留在直连(不加速)")) << log.all();
  healthSnapshot h = health->record.currentHealth();
  EXPECT_EQ(h.Probed, "direct");
  EXPECT_EQ(h.State, "down");
  EXPECT_EQ(h.Reason, "hy2 通道探测不通, 已保持直连(不加速)。默认直连可用, 不会把流量送进一条不通的路。");
}

TEST_F(VerifyStartupTest, NothingToCheck) {
  struct Case {
    const char* name;
    std::string chanMode;
    bool ready;
    bool simulate;
  } cases[] = {
      {"direct start", "direct", true, false},
      {"no channel", "", true, false},
      {"not ready", "hy2", false, false},
      {"simulation", "hy2", true, true},
  };
  for (const auto& c : cases) {
    settings.simulateMode = c.simulate;
    sessionOn(c.chanMode, c.ready, "x");
    core.clearRecords();
    loop->chanswitchVerifyStartup();
    EXPECT_TRUE(core.delayRequests().empty()) << c.name;
    EXPECT_TRUE(rebuilds.empty()) << c.name;
    EXPECT_TRUE(health->record.currentHealth().Stale) << c.name;
  }
}

}  // namespace

// A loop probes and records through the health view it was given, not the
// monitor's own record.
TEST_F(VerifyStartupTest, ProbesAndRecordsThroughItsOwnHealthView) {
  std::vector<std::string> probed;
  std::vector<healthSnapshot> written;
  SwitchHealthView view = switchHealthOf(*health);
  view.channelHealthy = [&probed](const std::string& tag, long long timeoutMS) {
    probed.push_back(tag);
    EXPECT_EQ(timeoutMS, chanswitchProbeTimeoutMS);
    return std::make_pair(tag == "trojan-ep", 42LL);
  };
  view.setHealth = [&written](const healthSnapshot& h) { written.push_back(h); };
  std::vector<std::string> ownRebuilds;
  SwitchLoop own(
      tunnel, clock, settings, pref,
      [&ownRebuilds](const std::string& target) {
        ownRebuilds.push_back(target);
        return true;
      },
      view, stores(), kernelView());

  sessionOn("trojan");
  own.chanswitchVerifyStartup();
  EXPECT_EQ(probed, std::vector<std::string>{"trojan-ep"});
  ASSERT_EQ(written.size(), 1u);
  EXPECT_TRUE(written[0].OK);
  EXPECT_EQ(written[0].DelayMS, 42);
  EXPECT_EQ(written[0].State, "up");
  EXPECT_TRUE(health->record.currentHealth().Stale) << "the monitor's record is untouched";
  EXPECT_EQ(core.delayRequestsFor("trojan-ep"), 0u) << "the core was not asked";

  sessionOn("hy2");
  own.chanswitchVerifyStartup();
  EXPECT_EQ(ownRebuilds, std::vector<std::string>{"direct"});
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1].Probed, "direct");
  EXPECT_TRUE(rebuilds.empty()) << "the fixture's loop did nothing";
}

// A loop over another health subsystem probes that one's core and writes
// that one's record; the fixture's health sees nothing of it.
TEST_F(VerifyStartupTest, ALoopOverAnotherHealthUsesOnlyThatOne) {
  healthtest::ListedCore otherCore;
  otherCore.pass("trojan-ep", 55);
  Health other(tunnel, clock, otherCore, settings, warp, noKernelTunnelView(), std::chrono::milliseconds(0));
  SwitchHealthView view = switchHealthOf(other);
  EXPECT_EQ(&view.healthStop(), &other.monitor.healthStop());
  EXPECT_NE(&view.healthStop(), &health->monitor.healthStop());
  SwitchLoop own(
      tunnel, clock, settings, pref, [](const std::string&) { return true; }, view, stores(), kernelView());

  sessionOn("trojan");
  own.chanswitchVerifyStartup();
  EXPECT_EQ(other.record.currentHealth().State, "up");
  EXPECT_EQ(other.record.currentHealth().DelayMS, 55);
  EXPECT_EQ(view.currentHealth().DelayMS, 55);
  EXPECT_TRUE(health->record.currentHealth().Stale) << "the fixture's record is untouched";
  EXPECT_EQ(core.delayRequestsFor("trojan-ep"), 0u) << "the fixture's core was not asked";

  other.quality.startQualityProbe("trojan-ep", 2000);
  ASSERT_TRUE(other.quality.waitQualityIdle(std::chrono::seconds(20)));
  ASSERT_TRUE(view.currentQuality("trojan-ep").has_value());
  EXPECT_EQ(view.currentQuality("trojan-ep")->MedianMS, 55);
  EXPECT_FALSE(health->quality.currentQuality("trojan-ep").has_value());
}
