// The health record: freshness, the refresh with its states and reasons per
// channel and situation, the immediate refresh, and the status view.
#include <filesystem>
#include <thread>

#include "fixtures/controlplane/fake_scanner.h"
#include "health_test_support.h"
#include "server/health/monitor.h"
#include "server/shell/api.h"
#include "server/shell/services.h"

using namespace qx;
using namespace qx::server;
using namespace qx::server::healthtest;
using qx::testing::coreConnection;

namespace {

// Drives the health refresh against the fake core and checks the record it leaves behind. A
// probing test puts the session on a channel, sets what the core answers for that channel's exit
// tag, runs the refresh and reads the record back through currentHealth. Age and elapsed time
// follow the fixture's clock, which stands still until a test advances it. A refresh can leave a
// quality measurement running in the background, so the tests that probe wait for it to go idle
// before they end.
class HealthRecordTest : public HealthTest {};

TEST_F(HealthRecordTest, RecordGoesStaleAfter45Seconds) {
  healthSnapshot h = health->record.currentHealth();
  EXPECT_TRUE(h.Stale);
  EXPECT_EQ(h.State, "");
  EXPECT_FALSE(h.OK);

  health->record.setHealth(healthSnapshot{.OK = true, .DelayMS = 80, .Probed = "wg", .State = "up"});
  clock.advance(std::chrono::seconds(45));
  h = health->record.currentHealth();
  EXPECT_FALSE(h.Stale);
  EXPECT_EQ(h.State, "up");
  EXPECT_EQ(h.DelayMS, 80);
  clock.advance(std::chrono::seconds(1));
  h = health->record.currentHealth();
  EXPECT_TRUE(h.Stale);
  EXPECT_EQ(h.State, "");
  EXPECT_EQ(h.Probed, "");
}

TEST_F(HealthRecordTest, NotReadyRecordsByChannel) {
  struct Case {
    std::string chanMode, wgErr, state;
    bool notConnected;
    std::string reason;
  } cases[] = {
      {"", "", "direct", true, "尚未连接, 当前未走隧道(直连)"},
      {"direct", "x", "direct", false, "当前在直连上(未加速), 隧道参数尚未就绪"},
      {"hy2", "注册失败: 401", "down", false, "注册失败: 401"},
      {"wg", "", "down", false, "隧道参数未就绪"},
  };
  for (const auto& c : cases) {
    sessionOn(c.chanMode, false, c.wgErr);
    health->monitor.refreshHealth();
    healthSnapshot h = health->record.currentHealth();
    EXPECT_EQ(h.State, c.state) << c.chanMode;
    EXPECT_EQ(h.NotConnected, c.notConnected) << c.chanMode;
    EXPECT_EQ(h.Reason, c.reason) << c.chanMode;
    EXPECT_FALSE(h.OK);
    EXPECT_EQ(h.Probed, "") << "a not-ready record is about no channel";
  }
  EXPECT_TRUE(core.delayRequests().empty()) << "nothing is probed while not ready";
}

TEST_F(HealthRecordTest, FailingTunnelIsPendingFor90SecondsThenDownWithItsChannelReason) {
  struct Case {
    std::string chanMode, tag, reasonStart;
  } cases[] = {
      {"hy2", "hy2-ep", "Hysteria2(UDP/8443) 通道也未能建立连接。"},
      {"trojan", "trojan-ep", "Trojan(TCP) 通道也未能建立连接。"},
      {"kq1", "kq1-ep", "自研协议(kq1)通道未能建立连接。"},
      {"wg", "wg-ep", "隧道握手始终未完成。"},
      {"warp", "warp-ep", "隧道握手始终未完成。"},
  };
  // Live connections, none through the probed exit; one without a chain list.
  core.setConnections(Json::array({coreConnection("1", "443", {"direct"}), coreConnection("2", "27015", {"other"}),
                                   Json{{"id", "3"}, {"chains", nullptr}}}));
  for (const auto& c : cases) {
    core.fail(c.tag);
    sessionOn(c.chanMode);
    clock.advance(std::chrono::seconds(30));
    health->monitor.refreshHealth();
    ASSERT_TRUE(health->quality.waitQualityIdle(std::chrono::seconds(20)));
    healthSnapshot h = health->record.currentHealth();
    EXPECT_EQ(h.State, "pending") << c.chanMode;
    EXPECT_EQ(h.Reason, "") << c.chanMode;
    EXPECT_FALSE(h.OK);
    EXPECT_EQ(h.Probed, c.chanMode);
    EXPECT_EQ(h.ConnTotal, 2) << "connections that carry a chain list";
    EXPECT_DOUBLE_EQ(h.ElapsedSec, 30);

    clock.advance(std::chrono::seconds(60));
    health->monitor.refreshHealth();
    ASSERT_TRUE(health->quality.waitQualityIdle(std::chrono::seconds(20)));
    h = health->record.currentHealth();
    EXPECT_EQ(h.State, "down") << c.chanMode;
    EXPECT_EQ(h.Reason.rfind(c.reasonStart, 0), 0u) << c.chanMode << ": " << h.Reason;
    EXPECT_DOUBLE_EQ(h.ElapsedSec, 90);
    // The quality sample of the probed exit travels with the record.
    ASSERT_TRUE(h.Quality.is_object()) << c.chanMode;
    EXPECT_EQ(h.Quality["tag"], c.tag);
    EXPECT_EQ(h.Quality["hard_down"], true);
  }
}

TEST_F(HealthRecordTest, AWarpMeasurementIsReportedToTheWarpStateItWasMadeWith) {
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    unsetenv(v);
  qx::testing::FakeScanner scanner;
  std::string dir = qx::testing::tempDir();
  qx::testing::writeFile(dir + "/account.json",
                         R"({"private_key": "P=", "peer_public_key": "Q=", "ipv4": "172.16.0.2"})");
  setenv("VTR_CLOUD_URL", scanner.base().c_str(), 1);
  setenv("VTR_BEST_API_KEY", "k", 1);
  setenv("VTR_ACCOUNT_FILE", (dir + "/account.json").c_str(), 1);
  scanner.best(200, R"({"stale": false, "endpoints": [{"endpoint": "162.159.192.7:2408", "proto": "wg"}]})");
  ASSERT_TRUE(warp.warpEndpoint().has_value());
  WarpState other{clock};  // knows no endpoint, so it has nothing to report
  Health otherHealth(tunnel, clock, coreAPI, settings, other, noKernelTunnelView(), std::chrono::milliseconds(0));

  sessionOn("warp");
  core.pass("warp-ep", 40);
  health->monitor.refreshHealth();
  for (int i = 0; i < 500 && warp.warpStatus()["last_probe"] == ""; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(warp.warpStatus()["last_probe"].get<std::string>().rfind("162.159.192.7:2408 ok=true ", 0), 0u)
      << warp.warpStatus().dump();
  ASSERT_EQ(scanner.probes().size(), 1u);

  otherHealth.monitor.refreshHealth();
  EXPECT_TRUE(otherHealth.record.currentHealth().OK);
  EXPECT_EQ(scanner.probes().size(), 1u) << "the other measurement reported to its own state";
  EXPECT_EQ(other.warpStatus()["last_probe"], "");
  EXPECT_EQ(scanner.bestCount(), 1) << "and never asked the scanner for an edge";

  ASSERT_TRUE(health->quality.waitQualityIdle(std::chrono::seconds(20)));
  ASSERT_TRUE(otherHealth.quality.waitQualityIdle(std::chrono::seconds(20)));
  for (const char* v : {"VTR_CLOUD_URL", "VTR_BEST_API_KEY", "VTR_ACCOUNT_FILE"}) unsetenv(v);
  std::filesystem::remove_all(dir);
}

TEST_F(HealthRecordTest, PassingProbeOrTrafficThroughTheExitIsUp) {
  sessionOn("hy2");
  core.pass("hy2-ep", 66);
  health->monitor.refreshHealth();
  healthSnapshot h = health->record.currentHealth();
  EXPECT_TRUE(h.OK);
  EXPECT_EQ(h.State, "up");
  EXPECT_EQ(h.DelayMS, 66);
  EXPECT_EQ(h.Reason, "");
  EXPECT_EQ(h.ConnTotal, 0) << "filled only in a failing record";

  // Probe failing, but the core carries a connection whose chain contains the tag.
  core.fail("hy2-ep");
  core.setConnections(Json::array({coreConnection("1", "443", {"game-rule", "hy2-ep"})}));
  health->monitor.refreshHealth();
  h = health->record.currentHealth();
  EXPECT_TRUE(h.OK);
  EXPECT_EQ(h.State, "up");
  EXPECT_EQ(h.DelayMS, 0);
  ASSERT_TRUE(health->quality.waitQualityIdle(std::chrono::seconds(20)));

  // The status reply shows a zero delay as null.
  Json st = handleStatus(services, tunnel, isAdminImpl);
  EXPECT_EQ(st["tunnel_ok"], true);
  EXPECT_TRUE(st["tunnel_ms"].is_null());
  EXPECT_EQ(st["tunnel_state"], "up");
  EXPECT_EQ(st["tunnel_stale"], false);
}

TEST_F(HealthRecordTest, DirectChannelHasItsOwnReasons) {
  sessionOn("direct");
  core.pass("direct", 5);
  health->monitor.refreshHealth();
  healthSnapshot h = health->record.currentHealth();
  EXPECT_EQ(h.State, "direct");
  EXPECT_TRUE(h.OK);
  EXPECT_EQ(h.Reason, "当前在直连上(未加速)。默认直连可用, 隧道验通后会自动切过去");

  core.fail("direct");
  health->monitor.refreshHealth();
  h = health->record.currentHealth();
  EXPECT_EQ(h.State, "direct");
  EXPECT_FALSE(h.OK);
  EXPECT_EQ(h.Reason, "当前在直连上, 但网络本身不通 —— 这是网络问题, 与隧道无关");
  ASSERT_TRUE(health->quality.waitQualityIdle(std::chrono::seconds(20)));
}

TEST_F(HealthRecordTest, ImmediateRefreshLogsItsOutcome) {
  sessionOn("wg");
  core.pass("wg-ep", 31);
  health->monitor.refreshHealthNow("连接后立即刷新");
  EXPECT_TRUE(log.has("[HEALTH] 立即刷新隧道健康缓存 (连接后立即刷新)")) << log.all();
  EXPECT_TRUE(log.has("[HEALTH] 立即刷新完成: ok=true state=up")) << log.all();
  ASSERT_TRUE(health->quality.waitQualityIdle(std::chrono::seconds(20)));
}

// The whole string is compared to pin which keys are left out. An empty probed channel, a false
// not_connected and an unset quality disappear, while a zero delay and an empty reason are still
// written.
TEST_F(HealthRecordTest, RecordJSONKeys) {
  healthSnapshot h{.OK = false, .ConnTotal = 3, .State = "pending", .ElapsedSec = 12.5};
  EXPECT_EQ(marshalJSON(healthSnapshotJSON(h)),
            R"({"conn_total":3,"delay_ms":0,"elapsed_sec":12.5,"ok":false,"reason":"","stale":false,"state":"pending","traffic_seen":false})");
  h.Probed = "hy2";
  h.NotConnected = true;
  h.Quality = Json{{"tag", "hy2-ep"}};
  Json j = healthSnapshotJSON(h);
  EXPECT_EQ(j["probed"], "hy2");
  EXPECT_EQ(j["not_connected"], true);
  EXPECT_EQ(j["quality"]["tag"], "hy2-ep");
}

TEST_F(HealthRecordTest, TwoRecordsKeepTheirOwnRecordAndClock) {
  FakeClock otherClock;
  HealthRecord mine(clock), other(otherClock);
  mine.setHealth(healthSnapshot{.OK = true, .Probed = "wg", .State = "up"});
  EXPECT_EQ(mine.currentHealth().State, "up");
  EXPECT_TRUE(other.currentHealth().Stale) << "the other record was never stored";

  other.setHealth(healthSnapshot{.State = "down", .Reason = "x"});
  clock.advance(std::chrono::seconds(46));
  EXPECT_TRUE(mine.currentHealth().Stale) << "its own clock moved";
  EXPECT_EQ(other.currentHealth().State, "down") << "the other clock did not";
  EXPECT_TRUE(health->record.currentHealth().Stale) << "the installed record saw neither";
}

}  // namespace
