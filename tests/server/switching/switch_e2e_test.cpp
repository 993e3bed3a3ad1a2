// A whole session with the real embedded core on a Trojan exit (Debian's
// trojan server as the tunnel's far end): when the server goes away the
// switch loop moves the session to direct after nine failed cycles, and
// moves it back once the server has answered three cycles in a row and the
// cooldown is over. The clock is moved between cycles.
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>

#include "engine/peers.h"
#include "server/health/game_conn.h"
#include "server/health/health_record.h"
#include "server/health/monitor.h"
#include "server/health/quality.h"
#include "server/session/session_fixture.h"
#include "server/switching/switch_loop.h"
#include "support/http_server.h"

using namespace qx;
using namespace qx::server;
using namespace qx::server::sessiontest;

namespace {

// Debian's trojan server on a fixed loopback port, passing other traffic to fallbackPort.
std::unique_ptr<qx::testing::Proc> startTrojan(const std::string& dir, const qx::engine::testing::CertFiles& cert,
                                               int port, int fallbackPort) {
  Json cfg = {{"run_type", "server"},
              {"local_addr", "127.0.0.1"},
              {"local_port", port},
              {"remote_addr", "127.0.0.1"},
              {"remote_port", fallbackPort},
              {"password", {"tj-pass"}},
              {"log_level", 1},
              {"ssl", {{"cert", cert.cert}, {"key", cert.key}, {"key_password", ""}, {"session_ticket", false}}}};
  qx::testing::writeFile(dir + "/trojan.json", marshalJSON(cfg));
  auto p = std::make_unique<qx::testing::Proc>("trojan", std::vector<std::string>{"-c", dir + "/trojan.json"});
  EXPECT_TRUE(p->started()) << p->startError();
  EXPECT_TRUE(qx::testing::waitListening(port)) << p->output();
  return p;
}

class SwitchE2ETest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    origin.Get("/success.txt",
               [](const httplib::Request&, httplib::Response& res) { res.set_content("success", "text/plain"); });
    origin.Get("/generate_204", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    originPort = qx::testing::serveInBackground(origin, originThread);
    std::string base = "http://127.0.0.1:" + std::to_string(originPort);
    setenv("QX_PROBE_URLS", (base + "/success.txt," + base + "/generate_204").c_str(), 1);
    setenv("QX_CHECK_URLS", (base + "/generate_204," + base + "/generate_204").c_str(), 1);
    setenv("QX_PROXY_CHECK_ADDR", ("127.0.0.1:" + std::to_string(mixedPort)).c_str(), 1);
    useRealHealthAndSwitchLoop();
  }
  void TearDown() override {
    sessionClock.follow(nullptr);
    SessionTest::TearDown();
    origin.stop();
    originThread.join();
    for (const char* v : {"QX_PROBE_URLS", "QX_CHECK_URLS", "QX_PROXY_CHECK_ADDR"}) unsetenv(v);
  }

  httplib::Server origin;
  std::thread originThread;
  int originPort = 0;
};

TEST_F(SwitchE2ETest, TunnelExitLosingItsServerMovesToDirectAndBack) {
  auto cert = qx::engine::testing::makeCertificate(dir, "trojan.test");
  ASSERT_TRUE(cert.ok()) << cert.err.message();
  int trojanPort = qx::testing::freePort();
  auto trojan = startTrojan(dir, cert.value, trojanPort, originPort);

  cp.reply(pathWGConfig,
           replyOf(200, R"({"ok": true, "node": {"name": "hk-1", "region": "HK", "endpoint": "hk.example:443"},
      "games": [{"process": "game.exe", "ports": "udp:3000"}],
      "trojan": {"server": "127.0.0.1", "port": )" +
                            std::to_string(trojanPort) +
                            R"(, "password": "tj-pass", "server_name": "trojan.test", "insecure": true}})"));
  controlPlaneRegisters();
  sessionClock.follow(&fakeClock);

  int genBefore = tunnelHealth->gameConns.gameConnGen();
  Json started = post("/api/start", {{"token", testToken}});
  ASSERT_EQ(started["success"], true) << started.dump() << log.all();
  ASSERT_EQ(chanMode(), "trojan") << log.all();
  EXPECT_TRUE(log.has("[CHAN] 起后自检: trojan (trojan-ep) 通")) << log.all();
  EXPECT_EQ(tunnelHealth->gameConns.gameConnGen(), genBefore + 1) << "the core start opened a new generation";
  Json st = status();
  EXPECT_EQ(st["chan_mode"], "trojan");
  EXPECT_EQ(st["tunnel_state"], "up") << st.dump();
  EXPECT_EQ(st["tunnel_ok"], true);

  // The server goes away: the channel fails, nothing else passes, no traffic.
  trojan->kill();
  trojan.reset();
  for (int i = 1; i <= 8; ++i) {
    cycle();
    ASSERT_EQ(chanMode(), "trojan") << "cycle " << i << "\n" << log.all();
  }
  cycle();
  ASSERT_EQ(chanMode(), "direct") << log.all();
  EXPECT_TRUE(log.has("[CHAN] trojan 探测不通 -> direct: 重建配置并重启内核")) << log.all();
  EXPECT_TRUE(log.has("[CHAN] 已切到 direct")) << log.all();
  EXPECT_EQ(status()["chan_mode"], "direct");

  // The server returns; the way back waits for the 240 s cooldown.
  trojan = startTrojan(dir, cert.value, trojanPort, originPort);
  for (int i = 1; i <= 11; ++i) {
    cycle();
    ASSERT_EQ(chanMode(), "direct") << "cycle " << i << "\n" << log.all();
  }
  EXPECT_GE(loop->chanswitchState().runTJ, 3);
  EXPECT_GE(log.countContaining("[CHAN] 候选 trojan (trojan-ep) 通, "), 1u) << log.all();
  cycle();
  ASSERT_EQ(chanMode(), "trojan") << log.all();
  EXPECT_TRUE(log.has("[CHAN] 已切到 trojan")) << log.all();

  // The health record follows the live probes.
  tunnelHealth->monitor.refreshHealthNow("测试");
  st = status();
  EXPECT_EQ(st["chan_mode"], "trojan");
  EXPECT_EQ(st["tunnel_state"], "up") << st.dump();
  EXPECT_EQ(st["tunnel_ok"], true);
  EXPECT_TRUE(st["tunnel_ms"].is_number()) << st.dump();
  EXPECT_FALSE(loop->chanswitchLoopStarted());
  ASSERT_TRUE(tunnelHealth->quality.waitQualityIdle(std::chrono::seconds(30)));
}

}  // namespace
