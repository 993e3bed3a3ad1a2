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

// Exercises the monitor from its threads up to the status reply. One group of tests starts and
// stops the real loops, and the others call the cycle functions directly on the test thread, which
// makes their results available at once. Both ways fill the same health, game flow and game
// connection state that the status reply reads once installHealth has run. The monitor is reset
// before the base TearDown, since that removes the clock and the addresses the loops work with.
class MonitorTest : public HealthTest {
 protected:
  void TearDown() override {
    resetHealthMonitorForTest();
    resetServices();
    resetChannelSeams();
    HealthTest::TearDown();
  }
};

// A stop is remembered even when nothing runs: the signal itself stays unset, yet the later start
// logs nothing and leaves no record.
TEST_F(MonitorTest, StopBeforeStartClosesNothingAndTheStartIsRefused) {
  stopHealthMonitor();
  EXPECT_FALSE(healthStop().stopped());
  startHealthMonitor();
  EXPECT_EQ(log.countContaining("已启动"), 0u) << log.all();
  EXPECT_TRUE(currentHealth().Stale) << "no loop ran";
}

// The second start adds no threads, which shows in each start line being logged once for the
// health loop.
TEST_F(MonitorTest, StartsOnceRunsFirstPassesAtOnceAndStopsOnTheSignal) {
  core.setConnections(Json::array({coreConnection("g", "27015", {"direct"})}));
  startHealthMonitor();
  startHealthMonitor();
  EXPECT_EQ(log.countContaining("[HEALTH] 隧道健康探测已启动 (周期 15s)"), 1u) << log.all();
  EXPECT_TRUE(log.has("[PROBE] 侧探针已启动 (周期 10s: internet_ok / game_flow)")) << log.all();
  EXPECT_TRUE(log.has("[GAME] 游戏连接记录已启动 (周期 5s, 缓冲 200 条)")) << log.all();

  // The health loop and the side probes run once at once.
  for (int i = 0; i < 200 && (currentHealth().Stale || !cachedGameFlow("direct")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The wait above gives up after 200 steps of 20 ms, about 4 s. That is shorter than the logged
  // 10 s and 15 s periods, so the results must come from the passes made at start. No session was
  // set, hence direct and not connected.
  EXPECT_EQ(currentHealth().State, "direct");
  EXPECT_TRUE(currentHealth().NotConnected);
  ASSERT_TRUE(cachedGameFlow("direct").has_value());
  EXPECT_EQ(cachedGameFlow("direct")->GameConns, 1);

  stopHealthMonitor();
  EXPECT_TRUE(healthStop().stopped());
  stopHealthMonitor();  // a second stop is harmless
}

TEST_F(MonitorTest, CyclesCatchFailuresAndGoOn) {
  // A failing core API is no failure of a cycle: nothing is logged as a panic.
  setenv("QX_CLASH_API", ("127.0.0.1:" + std::to_string(qx::testing::freePort())).c_str(), 1);
  sessionOn("hy2");
  healthCycle();
  sideProbeCycle();
  gameConnCycle();
  ASSERT_TRUE(waitQualityIdle(std::chrono::seconds(30)));
  EXPECT_EQ(log.countContaining("panic"), 0u) << log.all();
  // The parameters became ready just now, so a failing probe is still within its 90 s and the
  // state is pending, not down.
  EXPECT_EQ(currentHealth().State, "pending");
  EXPECT_FALSE(cachedGameFlow("hy2-ep").has_value());
}

TEST_F(MonitorTest, StatusReplyShowsTheInstalledSources) {
  installHealth();
  sessionOn("hy2");
  core.pass("hy2-ep", 40);
  core.setConnections(Json::array({coreConnection("g", "27015", {"hy2-ep"}, 3, 4)}));
  // Taken before any refresh, to show what each source reports while empty: null for the flow, an
  // empty array for the events and false for the internet check.
  Json before = handleStatus();
  EXPECT_EQ(before["tunnel_stale"], true);
  EXPECT_TRUE(before["game_flow"].is_null());
  EXPECT_EQ(before["game_conn_events"], Json::array());
  EXPECT_EQ(before["internet_ok"], false);

  healthSeam().refreshHealthNow("测试");
  // The first refresh only starts the measurement and cannot include its result, so the second one
  // has to wait for it.
  ASSERT_TRUE(waitQualityIdle(std::chrono::seconds(20)));
  healthSeam().refreshHealthNow("测试");  // now with the finished quality sample
  sideProbeCycle();
  gameConnCycle();
  // Moves the generation from 0 to 1. The open event recorded by the cycle before it stays in the
  // list.
  services().gameConnNewGeneration();
  Json st = handleStatus();
  EXPECT_EQ(st["tunnel_ok"], true);
  EXPECT_EQ(st["tunnel_ms"], 40);
  EXPECT_EQ(st["tunnel_state"], "up");
  EXPECT_EQ(st["tunnel_quality"]["tag"], "hy2-ep");
  EXPECT_EQ(st["tunnel_quality"]["median_ms"], 40);
  EXPECT_EQ(st["game_flow"]["tunnel_conns"], 1);
  // Upload 3 plus download 4 of the one connection on a game port.
  EXPECT_EQ(st["game_flow"]["bytes"], 7);
  ASSERT_EQ(st["game_conn_events"].size(), 1u);
  EXPECT_EQ(st["game_conn_events"][0]["event"], "open");
  EXPECT_EQ(gameConnGen(), 1);

  // The seam the session writes through.
  healthSeam().setHealth(healthSnapshot{.OK = false, .State = "down", .Reason = "服务已停止, 游戏流量当前直连。"});
  EXPECT_EQ(healthSeam().currentHealth().Reason, "服务已停止, 游戏流量当前直连。");
  // The status reads the same record the seam writes, so the earlier "up" is replaced without
  // another refresh.
  EXPECT_EQ(handleStatus()["tunnel_state"], "down");
}

}  // namespace
