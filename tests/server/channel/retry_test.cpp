// The control-plane retry schedule on a moved clock, its recovery, and
// node reachability.
#include <gtest/gtest.h>

#include <filesystem>

#include "channel_test_support.h"
#include "fixtures/controlplane/fake_control_plane.h"
#include "platform/net.h"
#include "server/controlplane/device_key.h"
#include "support/test_support.h"

using namespace qx;
using namespace qx::server;
using namespace qx::server::chantest;
using namespace std::chrono_literals;

namespace {

class RetryTest : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    ASSERT_EQ(cp.startError(), "");
    setenv("QX_CA_FILE", cp.caFile().c_str(), 1);
    ASSERT_FALSE(worker.client().setWorkerBase(cp.baseURL()));
  }
  void TearDown() override {
    unsetenv("QX_CA_FILE");
    ChannelTest::TearDown();
  }
  // Runs loop cycles every 20 s for `span`; counts control-plane requests made at each.
  std::vector<int> cyclesWithRequests(std::chrono::seconds span) {
    std::vector<int> at;
    for (auto t = 0s; t <= span; t += 20s) {
      size_t before = cp.count(pathWGConfig);
      retry.chanswitchRetryRegister();
      if (cp.count(pathWGConfig) > before) at.push_back(static_cast<int>(t.count()));
      fakeClock.advance(20s);
    }
    return at;
  }
  qx::testing::FakeControlPlane cp{cptest::testToken, fakeClock};
  std::vector<std::string> applied;
  RegisterRetry::Apply recordApply = [this](const std::string& target, bool ok, long long delay) {
    applied.push_back(target);
    EXPECT_FALSE(ok);
    EXPECT_EQ(delay, 0);
  };
  RegisterRetry retry{tunnel, fakeClock, settings, pref, recordApply, stores()};
};

}  // namespace

TEST_F(RetryTest, BackoffDoublesToThreeMinutesAndLogsEachReasonOnce) {
  EXPECT_FALSE(retry.registerRetryDue()) << "the first call only arms";
  fakeClock.advance(29s);
  EXPECT_FALSE(retry.registerRetryDue());
  fakeClock.advance(1s);
  EXPECT_TRUE(retry.registerRetryDue());
  std::vector<long long> waits;
  for (int i = 0; i < 5; ++i) {
    retry.registerRetryFail("same");
    waits.push_back(retry.registerRetryBackoff().count());
    fakeClock.advance(retry.registerRetryBackoff() - 1s);
    EXPECT_FALSE(retry.registerRetryDue());
    fakeClock.advance(1s);
    EXPECT_TRUE(retry.registerRetryDue());
  }
  EXPECT_EQ(waits, (std::vector<long long>{30, 60, 120, 180, 180}));
  EXPECT_EQ(log->countContaining("[CHAN] 拉取隧道参数仍失败(same), 30 秒后重试"), 1u) << log->all();
  EXPECT_EQ(log->countContaining("拉取隧道参数仍失败"), 1u);
  retry.registerRetryFail("other");
  EXPECT_TRUE(log->has("[CHAN] 拉取隧道参数仍失败(other), 180 秒后重试")) << log->all();
}

TEST_F(RetryTest, NoTokenMakesNoRequestAndKeepsTheBackoff) {
  retry.registerRetryDue();
  retry.registerRetryFail("x");  // back-off 30 s
  fakeClock.advance(30s);
  retry.chanswitchRetryRegister();
  EXPECT_EQ(cp.received().size(), 0u);
  EXPECT_EQ(retry.registerRetryBackoff(), 30s);
  fakeClock.advance(29s);
  EXPECT_FALSE(retry.registerRetryDue());
  fakeClock.advance(1s);
  EXPECT_TRUE(retry.registerRetryDue());
}

TEST_F(RetryTest, UnreachableControlPlaneIsRetriedOnScheduleWithTheMessageCut) {
  tunnel.setToken(cptest::testToken);
  std::string body(300, 'e');
  cp.reply(pathWGConfig, {.status = 500, .body = body});
  // Attempts at the first cycle at or after 30, +30, +60, +120, +180 s.
  EXPECT_EQ(cyclesWithRequests(600s), (std::vector<int>{40, 80, 140, 260, 440}));
  std::string message = "Worker HTTP 500: " + body.substr(0, 100);
  EXPECT_TRUE(log->has("[CHAN] 拉取隧道参数仍失败(Worker 不可达: " + message.substr(0, 80) + "), 30 秒后重试"))
      << log->all();
  EXPECT_TRUE(applied.empty());
}

TEST_F(RetryTest, ParametersBackButRegistrationFailing) {
  tunnel.setToken(cptest::testToken);
  cp.reply(pathWGConfig,
           {.body = R"({"ok": true, "hysteria2": {"server": "127.0.0.1", "port": 8443, "password": "p"}})"});
  cp.reply(pathRegister, {.status = 500, .body = "{}"});
  retry.registerRetryDue();
  fakeClock.advance(30s);
  retry.chanswitchRetryRegister();
  EXPECT_TRUE(log->has("[CHAN] 拉取隧道参数仍失败(加密通道已就绪但隧道参数注册未成功), 30 秒后重试")) << log->all();
}

TEST_F(RetryTest, RecoveryRebuildsToTheTargetAndRestsFiveMinutes) {
  tunnel.setToken(cptest::testToken);
  std::string keyDir = qx::testing::tempDir();  // the device key lives here
  setenv("APPDATA", keyDir.c_str(), 1);
  cp.reply(pathWGConfig, {.body = R"({"ok": true, "games": [{"process": "g.exe"}],
    "trojan": {"server": "127.0.0.1", "port": 443, "password": "p"},
    "hysteria2": {"server": "127.0.0.1", "port": 8443, "password": "p"}})"});
  cp.reply(pathRegister, {.body = R"({"ok": true, "wg": {"wg_ip": "10.7.0.9", "peer_public_key": "UEVFUg==",
    "endpoint": {"host": "127.0.0.1", "port": 51820}, "enabled": true}})"});
  retry.registerRetryDue();
  retry.registerRetryFail("before");
  fakeClock.advance(30s);
  retry.chanswitchRetryRegister();
  EXPECT_EQ(applied, (std::vector<std::string>{"hy2"}));
  EXPECT_TRUE(log->has("[CHAN] Worker 已恢复 (hy2) -> 重建到 hy2")) << log->all();
  EXPECT_EQ(retry.registerRetryBackoff(), 0s);
  {
    std::lock_guard<std::mutex> l(tunnel.mu);
    ASSERT_TRUE(tunnel.cacheGame.has_value());
    EXPECT_EQ(tunnel.cacheGame->at(0).Process, "g.exe");
  }
  fakeClock.advance(299s);
  EXPECT_FALSE(retry.registerRetryDue());
  fakeClock.advance(1s);
  EXPECT_TRUE(retry.registerRetryDue());
  unsetenv("APPDATA");
  std::filesystem::remove_all(keyDir);
}

TEST_F(RetryTest, TargetFollowsThePreferenceThenHy2ThenTrojan) {
  EXPECT_EQ(retry.registerRetryTarget(true, true), "hy2");
  EXPECT_EQ(retry.registerRetryTarget(false, true), "trojan");
  EXPECT_EQ(retry.registerRetryTarget(false, false), "");
  ASSERT_FALSE(pref.SetChannelPref("warp"));
  EXPECT_EQ(retry.registerRetryTarget(true, true), "warp");
}

TEST_F(RetryTest, TwoRetriesKeepTheirOwnScheduleBackoffLogAndTarget) {
  FakeClock otherClock;
  ChannelPreference otherPref{[] { return false; }, channelParams, warp.state()};
  TunnelState otherTunnel{otherClock};
  RegisterRetry other(
      otherTunnel, otherClock, settings, otherPref,
      [](const std::string& target, bool, long long) { ADD_FAILURE() << "applied " << target; }, stores());
  EXPECT_FALSE(retry.registerRetryDue());
  retry.registerRetryFail("same");
  retry.registerRetryFail("same");
  EXPECT_EQ(retry.registerRetryBackoff(), 60s);
  EXPECT_EQ(other.registerRetryBackoff(), 0s);
  EXPECT_FALSE(other.registerRetryDue()) << "the other's first call arms its own schedule";

  fakeClock.advance(60s);
  EXPECT_TRUE(retry.registerRetryDue());
  EXPECT_FALSE(other.registerRetryDue()) << "its clock has not moved";
  otherClock.advance(30s);
  EXPECT_TRUE(other.registerRetryDue());

  other.registerRetryFail("same");
  EXPECT_EQ(other.registerRetryBackoff(), 30s);
  EXPECT_EQ(log->countContaining("[CHAN] 拉取隧道参数仍失败(same), 30 秒后重试"), 2u)
      << "each logs a reason once: " << log->all();

  ASSERT_FALSE(otherPref.SetChannelPref("warp"));
  EXPECT_EQ(other.registerRetryTarget(true, true), "warp");
  EXPECT_EQ(retry.registerRetryTarget(true, true), "hy2");
}

TEST_F(ChannelTest, NodeReachability) {
  auto listener = net::tcpListen(net::Addr::parse("127.0.0.1:0").value, 4);
  ASSERT_TRUE(listener.ok());
  int open = listener.value.localAddr().value.port();
  int closed = qx::testing::freePort();
  EXPECT_FALSE(nodeReachable("", 80, false));
  EXPECT_FALSE(nodeReachable("127.0.0.1", 0, true));
  EXPECT_TRUE(nodeReachable("127.0.0.1", closed, true)) << "UDP cannot be tested";
  EXPECT_TRUE(nodeReachable("127.0.0.1", open, false));
  EXPECT_FALSE(nodeReachable("127.0.0.1", closed, false));

  channelParams.hy2.set({"127.0.0.1", closed, "p", "", false});
  EXPECT_TRUE(channelNodeReachable(stores(), tunnel, "hy2", settings.localCfgPath));
  channelParams.trojan.set({"127.0.0.1", closed, "p", "", false});
  EXPECT_FALSE(channelNodeReachable(stores(), tunnel, "trojan", settings.localCfgPath));
  channelParams.trojan.set({"127.0.0.1", open, "p", "", false});
  EXPECT_TRUE(channelNodeReachable(stores(), tunnel, "trojan", settings.localCfgPath));
  EXPECT_TRUE(channelNodeReachable(stores(), tunnel, "warp", settings.localCfgPath));
  EXPECT_FALSE(channelNodeReachable(stores(), tunnel, "direct", settings.localCfgPath));
  // Reachability reads the parameters of the stores it is given.
  ChannelParams otherParams;
  ControlPlaneStores other{key.store(), worker.client(), otherParams, warp.state()};
  EXPECT_FALSE(channelNodeReachable(other, tunnel, "hy2", settings.localCfgPath));
  EXPECT_FALSE(channelNodeReachable(other, tunnel, "trojan", settings.localCfgPath));
  otherParams.trojan.set({"127.0.0.1", closed, "p", "", false});
  EXPECT_FALSE(channelNodeReachable(other, tunnel, "trojan", settings.localCfgPath));
  EXPECT_TRUE(channelNodeReachable(stores(), tunnel, "trojan", settings.localCfgPath));
  struct Relay {
    std::string relay;
    bool reachable;
  };
  for (const auto& r : std::vector<Relay>{{"127.0.0.1:" + std::to_string(open), true},
                                          {"127.0.0.1:" + std::to_string(closed), false},
                                          {"127.0.0.1", false},
                                          {"127.0.0.1:http", false},
                                          {"::1:80", false},
                                          {":80", false},
                                          {"127.0.0.1:999999", false}}) {
    SCOPED_TRACE(r.relay);
    setenv("KQ1_RELAY", r.relay.c_str(), 1);
    EXPECT_EQ(channelNodeReachable(stores(), tunnel, "kq1", settings.localCfgPath), r.reachable);
  }
}
