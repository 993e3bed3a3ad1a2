// Start and stop of the monitoring threads, their guarded cycles, and what
// the health subsystem installs for the status reply.
#include "health_test_support.h"
#include "server/health/monitor.h"
#include "server/shell/api.h"
#include "server/shell/services.h"

using namespace qx;
using namespace qx::server;
using namespace qx::server::healthtest;
using qx::testing::coreConnection;

namespace {

class MonitorTest : public HealthTest {};

TEST_F(MonitorTest, StopBeforeStartClosesNothingAndTheStartIsRefused) {
  health->monitor.stopHealthMonitor();
  EXPECT_FALSE(health->monitor.healthStop().stopped());
  health->monitor.startHealthMonitor();
  EXPECT_EQ(log.countContaining("已启动"), 0u) << log.all();
  EXPECT_TRUE(health->record.currentHealth().Stale) << "no loop ran";
}

TEST_F(MonitorTest, StartsOnceRunsFirstPassesAtOnceAndStopsOnTheSignal) {
  core.setConnections(Json::array({coreConnection("g", "27015", {"direct"})}));
  health->monitor.startHealthMonitor();
  health->monitor.startHealthMonitor();
  EXPECT_EQ(log.countContaining("[HEALTH] 隧道健康探测已启动 (周期 15s)"), 1u) << log.all();
  EXPECT_TRUE(log.has("[PROBE] 侧探针已启动 (周期 10s: internet_ok / game_flow)")) << log.all();
  EXPECT_TRUE(log.has("[GAME] 游戏连接记录已启动 (周期 5s, 缓冲 200 条)")) << log.all();

  // The health loop and the side probes run once at once.
  for (int i = 0; i < 200 && (health->record.currentHealth().Stale || !health->gameFlow.cachedGameFlow("direct")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(health->record.currentHealth().State, "direct");
  EXPECT_TRUE(health->record.currentHealth().NotConnected);
  ASSERT_TRUE(health->gameFlow.cachedGameFlow("direct").has_value());
  EXPECT_EQ(health->gameFlow.cachedGameFlow("direct")->GameConns, 1);

  health->monitor.stopHealthMonitor();
  EXPECT_TRUE(health->monitor.healthStop().stopped());
  health->monitor.stopHealthMonitor();  // a second stop is harmless
}

TEST_F(MonitorTest, CyclesCatchFailuresAndGoOn) {
  // A failing core API is no failure of a cycle: nothing is logged as a panic.
  setenv("QX_CLASH_API", ("127.0.0.1:" + std::to_string(qx::testing::freePort())).c_str(), 1);
  sessionOn("hy2");
  health->monitor.healthCycle();
  health->monitor.sideProbeCycle();
  health->monitor.gameConnCycle();
  ASSERT_TRUE(health->quality.waitQualityIdle(std::chrono::seconds(30)));
  EXPECT_EQ(log.countContaining("panic"), 0u) << log.all();
  EXPECT_EQ(health->record.currentHealth().State, "pending");
  EXPECT_FALSE(health->gameFlow.cachedGameFlow("hy2-ep").has_value());
}

TEST_F(MonitorTest, StatusReplyShowsTheInstalledSources) {
  sessionOn("hy2");
  core.pass("hy2-ep", 40);
  core.setConnections(Json::array({coreConnection("g", "27015", {"hy2-ep"}, 3, 4)}));
  Json before = handleStatus(services, tunnel, isAdminImpl);
  EXPECT_EQ(before["tunnel_stale"], true);
  EXPECT_TRUE(before["game_flow"].is_null());
  EXPECT_EQ(before["game_conn_events"], Json::array());
  EXPECT_EQ(before["internet_ok"], false);

  health->monitor.refreshHealthNow("测试");
  ASSERT_TRUE(health->quality.waitQualityIdle(std::chrono::seconds(20)));
  health->monitor.refreshHealthNow("测试");  // now with the finished quality sample
  health->monitor.sideProbeCycle();
  health->monitor.gameConnCycle();
  health->gameConns.gameConnNewGeneration();  // as a core start does
  Json st = handleStatus(services, tunnel, isAdminImpl);
  EXPECT_EQ(st["tunnel_ok"], true);
  EXPECT_EQ(st["tunnel_ms"], 40);
  EXPECT_EQ(st["tunnel_state"], "up");
  EXPECT_EQ(st["tunnel_quality"]["tag"], "hy2-ep");
  EXPECT_EQ(st["tunnel_quality"]["median_ms"], 40);
  EXPECT_EQ(st["game_flow"]["tunnel_conns"], 1);
  EXPECT_EQ(st["game_flow"]["bytes"], 7);
  ASSERT_EQ(st["game_conn_events"].size(), 1u);
  EXPECT_EQ(st["game_conn_events"][0]["event"], "open");
  EXPECT_EQ(health->gameConns.gameConnGen(), 1);

  // The record the session writes to is the one the status shows.
  health->record.setHealth(healthSnapshot{.OK = false, .State = "down", .Reason = "服务已停止, 游戏流量当前直连。"});
  EXPECT_EQ(health->record.currentHealth().Reason, "服务已停止, 游戏流量当前直连。");
  EXPECT_EQ(handleStatus(services, tunnel, isAdminImpl)["tunnel_state"], "down");
}

TEST_F(MonitorTest, TheStopJoinsTheThreadsAndTwoMonitorsKeepTheirOwnSignalAndRecords) {
  core.setConnections(Json::array({coreConnection("g", "27015", {"direct"})}));
  Health other(tunnel, clock, coreAPI, settings, warp, noKernelTunnelView(), std::chrono::milliseconds(0));
  health->monitor.startHealthMonitor();
  health->monitor.stopHealthMonitor();
  // The first passes run before a loop looks at its signal; the stop waited for them.
  EXPECT_EQ(health->record.currentHealth().State, "direct");
  EXPECT_TRUE(health->gameFlow.cachedGameFlow("direct").has_value());
  EXPECT_TRUE(health->monitor.healthStop().stopped());

  EXPECT_FALSE(other.monitor.healthStop().stopped()) << "the other monitors' signal is their own";
  EXPECT_TRUE(other.record.currentHealth().Stale);
  EXPECT_FALSE(other.gameFlow.cachedGameFlow("direct").has_value());
  other.monitor.startHealthMonitor();
  EXPECT_EQ(log.countContaining("[HEALTH] 隧道健康探测已启动"), 2u)
      << "the other monitors start on their own: " << log.all();
  other.monitor.stopHealthMonitor();
  EXPECT_EQ(other.record.currentHealth().State, "direct");
}

TEST_F(MonitorTest, EachSubsystemAsksItsOwnCore) {
  sessionOn("hy2");
  ListedCore passing, failing;
  passing.pass("hy2-ep", 30);
  CoreConn game;
  game.id = "g";
  game.destinationPort = "27015";
  game.hasChains = true;
  game.chains = {"hy2-ep"};
  passing.setConnections(std::vector<CoreConn>{game});
  failing.setConnections(std::nullopt);
  Health up(tunnel, clock, passing, settings, warp, noKernelTunnelView(), std::chrono::milliseconds(0)),
      down(tunnel, clock, failing, settings, warp, noKernelTunnelView(), std::chrono::milliseconds(0));

  up.monitor.refreshHealth();
  down.monitor.refreshHealth();
  EXPECT_EQ(up.record.currentHealth().State, "up");
  EXPECT_EQ(up.record.currentHealth().DelayMS, 30);
  EXPECT_EQ(down.record.currentHealth().State, "pending");
  ASSERT_TRUE(up.quality.waitQualityIdle(std::chrono::seconds(20)));
  ASSERT_TRUE(down.quality.waitQualityIdle(std::chrono::seconds(20)));
  ASSERT_TRUE(up.quality.currentQuality("hy2-ep").has_value());
  EXPECT_EQ(up.quality.currentQuality("hy2-ep")->MedianMS, 30);
  EXPECT_TRUE(down.quality.currentQuality("hy2-ep")->HardDown);

  up.monitor.gameConnCycle();
  down.monitor.gameConnCycle();
  EXPECT_EQ(up.gameConns.gameConnEvents().size(), 1u);
  EXPECT_TRUE(down.gameConns.gameConnEvents().empty());
  up.gameFlow.refreshGameFlow("hy2-ep");
  down.gameFlow.refreshGameFlow("hy2-ep");
  EXPECT_EQ(up.gameFlow.cachedGameFlow("hy2-ep")->TunnelConns, 1);
  EXPECT_FALSE(down.gameFlow.cachedGameFlow("hy2-ep").has_value());
  EXPECT_TRUE(core.delayRequests().empty()) << "the fake control API was never asked";
}

}  // namespace
