// A session on the WireGuard channel with QuarixServer under Wine (and the
// Linux build the same way, for comparison): the user-space endpoint of the
// Windows build completes handshakes with Debian's wireguard-go, running on
// Linux in a network namespace of its own, the switch loop moves the session
// onto "wg", and curl's traffic travels through the tunnel. Offline mode: the
// template carries the endpoint. Run by scripts/test-wine (see e2e_test.cpp).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/http_client.h"
#include "common/json.h"
#include "fixtures/wireguard/wg_peer.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qx::testing::TunnelServers;
using qx::testing::WgPeer;
using qx::Json;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : "";
}
std::string winPath(const std::string& linuxPath) {
  std::string p = "Z:" + linuxPath;
  for (auto& c : p)
    if (c == '/') c = '\\';
  return p;
}

class WineWgTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (auto why = qx::testing::wgPeerUnavailable(); !why.empty()) GTEST_SKIP() << why;
    if (GetParam() && env("QX_WIN_BIN_DIR").empty()) GTEST_SKIP() << "QX_WIN_BIN_DIR names no cross build";
  }
};

TEST_P(WineWgTest, SessionMovesOntoWgAndCarriesCurl) {
  const bool underWine = GetParam();
  WgPeer peer;
  ASSERT_FALSE(peer.start()) << peer.daemonOutput();
  TunnelServers servers(peer.netns());
  ASSERT_TRUE(servers.ok());
  const std::string dir = qx::testing::tempDir();
  const int mixedPort = qx::testing::freePort(), apiPort = qx::testing::freePort(), port = qx::testing::freePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);

  // Probes reach the page behind the peer at its veth address, which the
  // endpoint carries too: every destination goes into the tunnel.
  Json ep = peer.endpointOptions("wg-ep", false);
  ep["peers"][0]["allowed_ips"] = Json::array({"0.0.0.0/0"});
  Json tmpl = {{"log", {{"level", "info"}}},
               {"inbounds", Json::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", mixedPort}}})},
               {"outbounds", Json::array({{{"type", "direct"}, {"tag", "direct"}}})},
               {"endpoints", Json::array({ep})},
               {"route", {{"rules", Json::array({{{"inbound", Json::array({"mixed-in"})}, {"outbound", "wg-ep"}}})},
                          {"final", "direct"}}},
               {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(apiPort)}}}}}};
  qx::testing::writeFile(dir + "/qx-core-tun.json", tmpl.dump());
  qx::testing::writeFile(dir + "/offline.json", "{}");
  const std::string page =
      "http://" + peer.endpoint().ip() + ":" + std::to_string(servers.httpPort()) + "/generate_204";
  std::vector<std::string> vars = {
      "VUDODUROZ_LOCAL_CFG=" + (underWine ? winPath(dir + "/offline.json") : dir + "/offline.json"),
      "QX_PROBE_URLS=" + page + "," + page,
      "QX_CHECK_URLS=" + page + "," + page,
      "QX_CLASH_API=127.0.0.1:" + std::to_string(apiPort),
      "QX_PROXY_CHECK_ADDR=127.0.0.1:" + std::to_string(mixedPort),
      "QX_DNS_UPSTREAMS=127.0.0.1:9",
      "QX_WORKER_URL=http://127.0.0.1:9",
      "VUDODUROZ_SIMULATE=",
      "RK_TOKEN=",
      "QX_WG_USERSPACE="};
  std::unique_ptr<qx::testing::Proc> server;
  if (underWine)
    server = std::make_unique<qx::testing::Proc>(
        env("QX_WINE").empty() ? "wine64" : env("QX_WINE"),
        std::vector<std::string>{env("QX_WIN_BIN_DIR") + "/QuarixServer.exe", "-root", winPath(dir), "-addr", addr}, vars);
  else
    server = std::make_unique<qx::testing::Proc>(qx::testing::binPath("QuarixServer"),
                                                 std::vector<std::string>{"-root", dir, "-addr", addr}, vars);
  ASSERT_TRUE(server->waitFor("监听 " + addr, 90s)) << server->output();

  auto call = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    qx::HttpRequest r;
    r.method = method;
    r.url = "http://" + addr + path;
    r.body = body;
    r.headers = {{"Content-Type", "application/json"}};
    r.timeout = 60s;
    auto res = qx::httpDo(r);
    auto j = qx::parseJSON(res.ok() ? res.response.body : "{}");
    return j.ok() ? j.value : Json::object();
  };
  Json started = call("POST", "/api/start", R"({"token": "offline-test", "mode": "split"})");
  ASSERT_EQ(started["success"], true) << started.dump() << server->output();

  // The switch loop (20 s cycles) probes wg-ep and moves after three passes.
  std::string chan;
  for (int i = 0; i < 60 && chan != "wg"; ++i) {
    std::this_thread::sleep_for(3s);
    chan = call("GET", "/api/status").value("chan_mode", "");
  }
  ASSERT_EQ(chan, "wg") << server->output();
  EXPECT_NE(server->output().find("[CHAN] 已切到 wg"), std::string::npos) << server->output();

  // curl through the mixed inbound, now routed into the tunnel, to an
  // address only the tunnel reaches.
  auto curl = qx::testing::runProgram(
      "curl", {"-sS", "--max-time", "20", "--socks5", "127.0.0.1:" + std::to_string(mixedPort),
               "http://" + std::string(WgPeer::kPeerIP) + ":" + std::to_string(servers.httpPort()) + "/"},
      {}, 30s);
  EXPECT_EQ(curl.output, "hello through the tunnel") << server->output();

  call("POST", "/api/quit");
  server->waitExit(20s);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

INSTANTIATE_TEST_SUITE_P(Builds, WineWgTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Windows") : std::string("Linux"); });

}  // namespace
