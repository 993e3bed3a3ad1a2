// A whole session on the Hysteria2 channel: the fake control plane sends
// Hysteria2 parameters, the start-up choice takes "hy2", the real embedded
// core carries game traffic through the project's Hysteria2 test server, and
// the switch loop leaves the channel when the server stops and returns to it
// when the server is back. The clock is moved between cycles.
#include <gtest/gtest.h>
#include <httplib.h>

#include "engine/hy2_peer.h"
#include "server/health/game_conn.h"
#include "server/health/health_record.h"
#include "server/health/monitor.h"
#include "server/health/quality.h"
#include "server/switching/switch_loop.h"
#include "session_fixture.h"
#include "support/http_server.h"

using namespace qx;
using namespace qx::server;
using namespace qx::server::sessiontest;

namespace {

class Hy2SessionTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    origin.Get("/success.txt",
               [](const httplib::Request&, httplib::Response& res) { res.set_content("success", "text/plain"); });
    origin.Get("/generate_204", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    origin.Get("/game",
               [](const httplib::Request&, httplib::Response& res) { res.set_content("game data", "text/plain"); });
    originPort = qx::testing::serveInBackground(origin, originThread);
    std::string base = "http://127.0.0.1:" + std::to_string(originPort);
    setenv("QX_PROBE_URLS", (base + "/success.txt," + base + "/generate_204").c_str(), 1);
    setenv("QX_CHECK_URLS", (base + "/generate_204," + base + "/generate_204").c_str(), 1);
    setenv("QX_PROXY_CHECK_ADDR", ("127.0.0.1:" + std::to_string(mixedPort)).c_str(), 1);
    useRealHealthAndSwitchLoop();

    auto cert = qx::engine::testing::makeCertificate(dir, "hy2.test");
    ASSERT_TRUE(cert.ok()) << cert.err.message();
    ASSERT_FALSE(hy2.start(dir, cert.value));
  }
  void TearDown() override {
    sessionClock.follow(nullptr);
    hy2.stop();
    SessionTest::TearDown();
    origin.stop();
    originThread.join();
    for (const char* v : {"QX_PROBE_URLS", "QX_CHECK_URLS", "QX_PROXY_CHECK_ADDR"}) unsetenv(v);
  }
  // curl is the game: its connections match the game rule by process name.
  std::string playGame() {
    auto r = qx::testing::runProgram("curl", {"-s", "--max-time", "10", "--socks5-hostname",
                                              "127.0.0.1:" + std::to_string(mixedPort),
                                              "http://127.0.0.1:" + std::to_string(originPort) + "/game"});
    return r.output;
  }

  httplib::Server origin;
  std::thread originThread;
  int originPort = 0;
  qx::engine::testing::Hy2Server hy2;
};

TEST_F(Hy2SessionTest, SessionOnHy2CarriesGameTrafficLeavesWhenTheServerStopsAndReturns) {
  cp.reply(pathWGConfig,
           replyOf(200, R"({"ok": true, "node": {"name": "hk-1", "region": "HK", "endpoint": "hk.example:443"},
      "games": [{"process": "curl", "ports": ""}],
      "hysteria2": {"server": "127.0.0.1", "port": )" +
                            std::to_string(hy2.port()) +
                            R"(, "password": "hy2-pass", "server_name": "hy2.test", "insecure": true}})"));
  controlPlaneRegisters();
  sessionClock.follow(&fakeClock);

  Json started = post("/api/start", {{"token", testToken}});
  ASSERT_EQ(started["success"], true) << started.dump() << log.all();
  ASSERT_EQ(chanMode(), "hy2") << log.all();
  EXPECT_TRUE(log.has("[HY2] 已装配 Hysteria2 通道 127.0.0.1:" + std::to_string(hy2.port()) + " (UDP, 无队头阻塞)"))
      << log.all();
  EXPECT_TRUE(log.has("[CHAN] WireGuard 探测不通 -> 改走 Hysteria2(UDP, 无 TCP 队头阻塞)")) << log.all();
  EXPECT_TRUE(log.has("[CHAN] 起后自检: hy2 (hy2-ep) 通")) << "the post-start check passed through the exit\n"
                                                           << log.all();
  EXPECT_GE(hy2.count("auth ok"), 1u) << hy2.log();

  // Game traffic rides the channel to the test server and out to the origin.
  const std::string gameTarget = "tcp ok target=127.0.0.1:" + std::to_string(originPort);
  const size_t before = hy2.count(gameTarget);
  EXPECT_EQ(playGame(), "game data");
  EXPECT_GT(hy2.count(gameTarget), before) << hy2.log();
  Json st = status();
  EXPECT_EQ(st["chan_mode"], "hy2");
  EXPECT_EQ(st["tunnel_state"], "up") << st.dump();

  // The server goes away: the channel fails and no candidate passes.
  hy2.stop();
  for (int i = 1; i <= 8; ++i) {
    cycle();
    ASSERT_EQ(chanMode(), "hy2") << "cycle " << i << "\n" << log.all();
  }
  cycle();
  ASSERT_EQ(chanMode(), "direct") << log.all();
  EXPECT_TRUE(log.has("[CHAN] hy2 探测不通 -> direct: 重建配置并重启内核")) << log.all();
  EXPECT_EQ(playGame(), "game data") << "direct still carries the game";

  // The server returns on the same port; the way back waits out the cooldown.
  ASSERT_FALSE(hy2.restart());
  for (int i = 1; i <= 11; ++i) {
    cycle();
    ASSERT_EQ(chanMode(), "direct") << "cycle " << i << "\n" << log.all();
  }
  EXPECT_GE(loop->chanswitchState().runHy2, 3);
  EXPECT_GE(log.countContaining("[CHAN] 候选 hy2 (hy2-ep) 通, "), 1u) << log.all();
  cycle();
  ASSERT_EQ(chanMode(), "hy2") << log.all();
  EXPECT_TRUE(log.has("[CHAN] 已切到 hy2")) << log.all();

  const size_t back = hy2.count(gameTarget);
  EXPECT_EQ(playGame(), "game data");
  EXPECT_GT(hy2.count(gameTarget), back) << "the game is on the new server\n" << hy2.log();
  tunnelHealth->monitor.refreshHealthNow("测试");
  st = status();
  EXPECT_EQ(st["chan_mode"], "hy2");
  EXPECT_EQ(st["tunnel_state"], "up") << st.dump();
  EXPECT_TRUE(st["tunnel_ms"].is_number()) << st.dump();
  ASSERT_TRUE(tunnelHealth->quality.waitQualityIdle(std::chrono::seconds(30)));
}

}  // namespace
