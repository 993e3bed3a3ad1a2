// Sessions on the WireGuard channels with the real core and a real peer:
// Debian's wireguard-go in a network namespace of its own. The device's key
// is registered with the control plane, which answers with the peer's
// parameters; the switch loop probes "wg-ep" like every channel, moves the
// session onto it, leaves it when the peer stops and comes back when the
// peer returns. The WARP backup exit is built on the same peer. The clock of
// the backend is moved between cycles; the tunnel keeps real time.
#include <gtest/gtest.h>

#include "engine/engine_fixture.h"
#include "fixtures/controlplane/fake_scanner.h"
#include "fixtures/wireguard/wg_peer.h"
#include "server/controlplane/device_key.h"
#include "server/health/game_conn.h"
#include "server/health/health_record.h"
#include "server/health/monitor.h"
#include "server/health/quality.h"
#include "server/session/session_fixture.h"
#include "server/switching/switch_loop.h"

using namespace qx;
using namespace qx::server;
using namespace qx::server::sessiontest;
using qx::testing::TunnelServers;
using qx::testing::WgPeer;

namespace {

class WgSessionTest : public SessionTest {
 protected:
  void SetUp() override {
    if (auto why = qx::testing::wgPeerUnavailable(); !why.empty()) GTEST_SKIP() << why;
    SessionTest::SetUp();
    // The probe and check pages are the HTTP server behind the peer, at the
    // peer's veth address: reachable directly and through the tunnel alike.
    ASSERT_FALSE(peer.start(false)) << peer.daemonOutput();
    servers = std::make_unique<TunnelServers>(peer.netns());
    ASSERT_TRUE(servers->ok());
    std::string page = "http://" + peer.endpoint().ip() + ":" + std::to_string(servers->httpPort()) + "/generate_204";
    setenv("QX_PROBE_URLS", (page + "," + page).c_str(), 1);
    setenv("QX_CHECK_URLS", (page + "," + page).c_str(), 1);
    setenv("QX_PROXY_CHECK_ADDR", ("127.0.0.1:" + std::to_string(mixedPort)).c_str(), 1);
    useRealHealthAndSwitchLoop();
  }
  void TearDown() override {
    if (IsSkipped()) return;
    sessionClock.follow(nullptr);
    SessionTest::TearDown();
    for (const char* v : {"QX_PROBE_URLS", "QX_CHECK_URLS", "QX_PROXY_CHECK_ADDR", "VTR_CLOUD_URL", "VTR_BEST_API_KEY",
                          "VTR_ACCOUNT_FILE", "QX_WG_USERSPACE"})
      unsetenv(v);
  }
  // Cycles until the session is on `want`, at most `limit` of them.
  int cyclesUntil(const std::string& want, int limit) {
    for (int i = 1; i <= limit; ++i) {
      cycle();
      if (chanMode() == want) return i;
    }
    return -1;
  }
  // A real request through an exit of the running core to the HTTP server
  // behind the peer, at its tunnel address: only a tunnel reaches it.
  long throughTunnel(const std::string& tag) {
    std::string target = "http://" + std::string(WgPeer::kPeerIP) + ":" + std::to_string(servers->httpPort()) + "/";
    auto r = qx::engine::testing::apiGet("http://127.0.0.1:" + std::to_string(apiPort) + "/proxies/" + tag +
                                         "/delay?timeout=5000&url=" + qx::engine::testing::queryEscape(target));
    return r.status;
  }
  void controlPlaneRegistersThePeer() {
    cp.reply(pathRegister,
             replyOf(200, Json{{"ok", true},
                               {"wg",
                                {{"wg_ip", WgPeer::kClientIP},
                                 {"peer_public_key", peer.publicKey()},
                                 {"endpoint", {{"host", peer.endpoint().ip()}, {"port", WgPeer::kListenPort}}},
                                 {"mtu", 1420},
                                 {"keepalive", 25},
                                 {"enabled", true}}}}
                              .dump()));
  }

  WgPeer peer;
  std::unique_ptr<TunnelServers> servers;
};

TEST_F(WgSessionTest, SessionMovesOntoWgLeavesItWhenThePeerStopsAndComesBack) {
  // The peer accepts this process's device key, which the start registers.
  auto pair = key->store().loadOrCreateKey();
  ASSERT_TRUE(pair.ok()) << pair.err.message();
  ASSERT_FALSE(peer.addClient(pair.value.pub));
  controlPlaneWithGames();
  controlPlaneRegistersThePeer();
  sessionClock.follow(&fakeClock);

  Json started = post("/api/start", {{"token", testToken}});
  ASSERT_EQ(started["success"], true) << started.dump() << log.all();
  ASSERT_EQ(cp.count(pathRegister), 1u);
  EXPECT_NE(cp.received(pathRegister)[0].body.find(pair.value.pub), std::string::npos) << "the key the peer knows";
  // No health record says wg works yet: the start takes the chain to direct.
  ASSERT_EQ(chanMode(), "direct") << log.all();

  // The switch loop probes "wg-ep" as a candidate and moves after three passes.
  ASSERT_EQ(cyclesUntil("wg", 3), 3) << log.all();
  EXPECT_TRUE(log.has("[CHAN] 已切到 wg")) << log.all();
  EXPECT_GE(log.countContaining("[CHAN] 候选 wg (wg-ep) 通, "), 1u) << log.all();
  EXPECT_EQ(log.countContaining("跳过 wg 探测"), 0u);
  EXPECT_EQ(throughTunnel("wg-ep"), 200);
  Json st = status();
  EXPECT_EQ(st["chan_mode"], "wg");

  // The peer stops: once the cooldown of the last switch is over and nine
  // cycles have failed, the session goes to direct.
  peer.stopDaemon();
  int n = cyclesUntil("direct", 14);
  ASSERT_GT(n, 0) << log.all();
  EXPECT_TRUE(log.has("[CHAN] wg 探测不通 -> direct: 重建配置并重启内核")) << log.all();

  // The peer returns with the same key: three passing cycles after the
  // cooldown bring the session back.
  ASSERT_FALSE(peer.startDaemon()) << peer.daemonOutput();
  n = cyclesUntil("wg", 16);
  ASSERT_GT(n, 0) << log.all();
  EXPECT_GE(log.countContaining("[CHAN] 已切到 wg"), 2u) << log.all();
  EXPECT_EQ(throughTunnel("wg-ep"), 200);
  EXPECT_FALSE(loop->chanswitchLoopStarted());
  ASSERT_TRUE(tunnelHealth->quality.waitQualityIdle(std::chrono::seconds(30)));
}

TEST_F(WgSessionTest, TurnedOffTheUserSpaceEndpointIsNeverProbed) {
  setenv("QX_WG_USERSPACE", "off", 1);
  auto pair = key->store().loadOrCreateKey();
  ASSERT_TRUE(pair.ok());
  ASSERT_FALSE(peer.addClient(pair.value.pub));
  controlPlaneWithGames();
  controlPlaneRegistersThePeer();
  sessionClock.follow(&fakeClock);
  Json started = post("/api/start", {{"token", testToken}});
  ASSERT_EQ(started["success"], true) << started.dump() << log.all();
  for (int i = 0; i < 4; ++i) cycle();
  EXPECT_EQ(chanMode(), "direct");
  EXPECT_EQ(log.countContaining("[CHAN] 跳过 wg 探测"), 1u) << log.all();
  EXPECT_EQ(log.countContaining("[CHAN] 候选 wg"), 0u) << log.all();
  ASSERT_TRUE(tunnelHealth->quality.waitQualityIdle(std::chrono::seconds(30)));
}

TEST_F(WgSessionTest, WarpBackupExitOnTheSamePeerCarriesTheSession) {
  qx::testing::FakeScanner scanner;
  scanner.best(200, Json{{"endpoints", Json::array({{{"endpoint", peer.endpoint().toString()},
                                                     {"proto", "wg"},
                                                     {"colo", "HKG"},
                                                     {"seen_as", "198.51.100.7"},
                                                     {"score", 9.5}}})}}
                        .dump());
  std::string account = dir + "/vantrel-account.json";
  qx::testing::writeFile(account, Json{{"private_key", peer.clientPrivateKey()},
                                       {"peer_public_key", peer.publicKey()},
                                       {"ipv4", WgPeer::kClientIP}}
                                      .dump());
  setenv("VTR_CLOUD_URL", scanner.base().c_str(), 1);
  setenv("VTR_BEST_API_KEY", "scan-key", 1);
  setenv("VTR_ACCOUNT_FILE", account.c_str(), 1);
  // The device's own tunnel is registered, but no health record says it
  // works yet and there is no Hysteria2 or Trojan: the chain ends at WARP.
  controlPlaneWithGames();
  controlPlaneRegistersThePeer();
  sessionClock.follow(&fakeClock);

  Json started = post("/api/start", {{"token", testToken}});
  ASSERT_EQ(started["success"], true) << started.dump() << log.all();
  ASSERT_EQ(chanMode(), "warp") << log.all();
  EXPECT_EQ(log.countContaining("[WARP] 已装配 " + peer.endpoint().toString()), 1u) << log.all();
  EXPECT_TRUE(log.has("[CHAN] 起后自检: warp (warp-ep) 通")) << log.all();
  EXPECT_EQ(throughTunnel("warp-ep"), 200);
  // It stays there while it answers.
  for (int i = 0; i < 3; ++i) cycle();
  EXPECT_EQ(chanMode(), "warp") << log.all();
  ASSERT_TRUE(tunnelHealth->quality.waitQualityIdle(std::chrono::seconds(30)));
}

}  // namespace
