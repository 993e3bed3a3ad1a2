// The control-plane part of a session start, in the order the start runs it:
// game list and channel parameters, device registration, the WARP backup
// exit, then the WireGuard, Trojan and Hysteria2 exits in the template.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/settings.h"
#include "cp_test_support.h"
#include "fixtures/controlplane/fake_scanner.h"
#include "server/config/base_transforms.h"
#include "server/config/template.h"
#include "server/controlplane/channel_exits.h"
#include "server/controlplane/device_key.h"
#include "server/controlplane/tunnel_params.h"
#include "server/controlplane/warp.h"
#include "server/shell/process_settings.h"
#include "server/shell/tunnel_state.h"

using namespace qx;
using namespace qx::server;
using namespace qx::server::cptest;
using namespace qx::testing;

namespace {

// Runs the steps of a start against fakes, with the real template from the examples directory.
// Tunnel, key and WARP state are members, so no test sees what another one cached.
class SessionFlowTest : public ControlPlaneTest {
 protected:
  void SetUp() override {
    ControlPlaneTest::SetUp();
    // Falls back to the working directory when QX_SOURCE_DIR is not set; loadTemplate needs the
    // examples below it.
    settings.rootDir = envOr("QX_SOURCE_DIR", ".") + "/examples";
    setenv("APPDATA", dir.c_str(), 1);
  }
  void TearDown() override {
    // Unsets the whole set whichever test ran, as unsetting a variable that is not there does no
    // harm.
    for (const char* v : {"VTR_CLOUD_URL", "VTR_BEST_API_KEY", "VTR_ACCOUNT_FILE", "APPDATA"}) unsetenv(v);
    std::filesystem::remove_all(dir);
    ControlPlaneTest::TearDown();
  }
  std::string dir = tempDir();
  TunnelState tunnel{fakeClock};  // fresh for each test: no token, nothing cached
  ProcessSettings settings;
  TestDeviceKey key;
  TestWarp warp{fakeClock};
};

}  // namespace

TEST_F(SessionFlowTest, ReachableControlPlaneFillsTheDocument) {
  cp.reply(pathWGConfig, replyOf(200, R"({"ok": true, "node": {"name": "hk-1", "region": "HK"},
    "trojan": {"server": "tj.example", "port": 443, "password": "pw"},
    "hysteria2": {"server": "hy.example", "port": 8443, "password": "hpw", "insecure": true},
    "games": [{"process": "game.exe", "ports": "udp:3000"}]})"));
  cp.reply(pathRegister, replyOf(200, R"({"ok": true, "wg": {"wg_ip": "10.7.0.9", "peer_public_key": "PEER=",
    "endpoint": {"host": "198.51.100.4", "port": 51820}, "mtu": 1420, "enabled": true}})"));
  FakeScanner scanner;
  scanner.best(200, R"({"stale": false, "endpoints": [{"endpoint": "162.159.192.7:2408", "proto": "wg"}]})");
  // The scanner address, its key and the account file must all be in place before
  // injectWarpEndpoint is called further down.
  setenv("VTR_CLOUD_URL", scanner.base().c_str(), 1);
  setenv("VTR_BEST_API_KEY", "k", 1);
  setenv("VTR_ACCOUNT_FILE", (dir + "/acc.json").c_str(), 1);
  writeFile(dir + "/acc.json", R"({"private_key": "WP=", "peer_public_key": "WQ=", "ipv4": "172.16.0.2"})");

  auto tmpl = loadTemplate(settings.rootDir, "");
  ASSERT_TRUE(tmpl.ok()) << tmpl.err.message();
  // Without a token wgTunnelParams gives up before it sends anything.
  tunnel.setToken(testToken);
  // Besides the game list this stores the Trojan and Hysteria2 parameters in channelParams, from
  // which buildWGEndpoint later makes the two outbounds, so it has to come first.
  auto games = worker.client().fetchGames(channelParams, testToken);
  ASSERT_TRUE(games.ok) << games.message;
  EXPECT_EQ(games.node.Name, "hk-1");
  ASSERT_EQ(games.games.size(), 1u);

  auto wg = wgTunnelParams(worker.client(), key.store(), tunnel, settings.localCfgPath);
  ASSERT_TRUE(wg.has_value()) << tunnel.snapshot().wgErr;
  Json doc = tmpl.value;
  // WARP goes in before the WireGuard endpoint, which is then put in front of it; the tag checks
  // below rely on that order.
  ASSERT_TRUE(warp.state().injectWarpEndpoint(doc));
  auto built = buildWGEndpoint(key.store(), channelParams, doc, wg);
  ASSERT_FALSE(built.err) << built.err.message();

  const Json& eps = built.doc["endpoints"];
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_EQ(eps[0]["tag"], "wg-ep");
  // The server sent 1420 and the document holds 1400, so the value is not passed through as it
  // came.
  EXPECT_EQ(eps[0]["mtu"], 1400);
  EXPECT_EQ(eps[0]["private_key"], key.store().loadOrCreateKey().value.priv);
  EXPECT_EQ(eps[1]["tag"], "warp-ep");
  std::vector<std::string> outTags;
  for (const auto& o : built.doc["outbounds"]) outTags.push_back(o.value("tag", ""));
  // The template's own direct outbound stays first, and the delivered exits follow it.
  EXPECT_EQ(outTags, (std::vector<std::string>{"direct", "trojan-ep", "hy2-ep"}));
  EXPECT_TRUE(marshalCfg(built.doc).ok());
  EXPECT_TRUE(tunnel.snapshot().wgReady);

  // The registered key is this process's key.
  auto reg = cp.received(pathRegister);
  ASSERT_EQ(reg.size(), 1u);
  // Compared byte for byte: the body carries the public key and nothing else.
  EXPECT_EQ(reg[0].body, "{\"pubkey\":\"" + key.store().loadOrCreateKey().value.pub + "\"}");
  expectAllSigned();
  EXPECT_EQ(log.all().find(key.store().loadOrCreateKey().value.priv), std::string::npos);
}

TEST_F(SessionFlowTest, UnreachableControlPlaneLeavesTheTemplateExits) {
  // The setter returns an Error, so false means that the address was accepted. The port is a free
  // one where no server is started.
  ASSERT_FALSE(worker.client().setWorkerBase("https://127.0.0.1:" + std::to_string(freePort())));
  auto tmpl = loadTemplate(settings.rootDir, "");
  ASSERT_TRUE(tmpl.ok());
  tunnel.setToken(testToken);
  auto games = worker.client().fetchGames(channelParams, testToken);
  // Losing the control plane is not a failure at this step: the local configuration is used and
  // the message says so.
  EXPECT_TRUE(games.ok);
  EXPECT_EQ(games.message, "使用本地配置 (Worker 不可达)");
  auto wg = wgTunnelParams(worker.client(), key.store(), tunnel, settings.localCfgPath);
  EXPECT_FALSE(wg.has_value());
  std::string reason = tunnel.snapshot().wgErr;
  // The recorded reason is plain text, so the code that sorts failures has to recognise it by its
  // wording.
  EXPECT_TRUE(registerFailureIsControlPlane(reason)) << reason;
  // A copy, so that the loaded template stays unchanged for the comparison at the end.
  Json doc = tmpl.value;
  EXPECT_FALSE(warp.state().injectWarpEndpoint(doc));  // no scanner configured
  auto built = buildWGEndpoint(key.store(), channelParams, doc, wg);
  EXPECT_EQ(built.err.message(), "无隧道参数");
  // With no tunnel parameters the builder reports an error but still hands back the document as it
  // received it.
  EXPECT_EQ(built.doc, tmpl.value);
}
