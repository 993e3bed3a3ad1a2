// QuarixServer's user-space WireGuard endpoint under Wine (and the Linux
// build the same way, for comparison) against Debian's wireguard-go running
// on Linux in a network namespace of its own: in a session (offline mode, the
// template carries the endpoint) the switch loop's probe of "wg-ep" passes,
// which takes a handshake and an HTTP exchange through the tunnel; and curl's
// traffic travels through the endpoint of a core started alone. Both builds
// then move the session onto "wg" (a restart of the core on the same ports)
// and carry curl's traffic through the tunnel. Run by scripts/test-wine (see
// e2e_test.cpp).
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

struct Fixture {
  explicit Fixture(bool underWine, const std::string& endpointTag, bool routeMixedToEndpoint)
      : underWine(underWine) {
    if (auto err = peer.start()) {
      problem = err.message() + peer.daemonOutput();
      return;
    }
    servers = std::make_unique<TunnelServers>(peer.netns());
    if (!servers->ok()) {
      problem = "servers behind the peer did not start";
      return;
    }
    // Probes reach the page behind the peer at its veth address, which the
    // endpoint carries too: every destination goes into the tunnel.
    Json ep = peer.endpointOptions(endpointTag, false);
    ep["peers"][0]["allowed_ips"] = Json::array({"0.0.0.0/0"});
    Json rules = Json::array();
    if (routeMixedToEndpoint) rules.push_back({{"inbound", Json::array({"mixed-in"})}, {"outbound", endpointTag}});
    Json tmpl = {{"log", {{"level", "info"}}},
                 {"inbounds", Json::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"},
                                            {"listen_port", mixedPort}}})},
                 {"outbounds", Json::array({{{"type", "direct"}, {"tag", "direct"}}})},
                 {"endpoints", Json::array({ep})},
                 {"route", {{"rules", rules}, {"final", "direct"}}},
                 {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(apiPort)}}}}}};
    qx::testing::writeFile(dir + "/qx-core-tun.json", tmpl.dump());
    qx::testing::writeFile(dir + "/offline.json", "{}");
    const std::string page =
        "http://" + peer.endpoint().ip() + ":" + std::to_string(servers->httpPort()) + "/generate_204";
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
    if (underWine)
      server = std::make_unique<qx::testing::Proc>(
          env("QX_WINE").empty() ? "wine64" : env("QX_WINE"),
          std::vector<std::string>{env("QX_WIN_BIN_DIR") + "/QuarixServer.exe", "-root", winPath(dir), "-addr", addr},
          vars);
    else
      server = std::make_unique<qx::testing::Proc>(qx::testing::binPath("QuarixServer"),
                                                   std::vector<std::string>{"-root", dir, "-addr", addr}, vars);
    if (!qx::testing::waitControlApi(*server, port, 90s)) problem = "QuarixServer did not start: " + server->output();
  }
  ~Fixture() {
    if (server) {
      call("POST", "/api/quit");
      server->waitExit(20s);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  Json call(const std::string& method, const std::string& path, const std::string& body = "") {
    qx::HttpRequest r;
    r.method = method;
    r.url = "http://" + addr + path;
    r.body = body;
    r.headers = {{"Content-Type", "application/json"}};
    r.timeout = 60s;
    auto res = qx::httpDo(r);
    auto j = qx::parseJSON(res.ok() ? res.response.body : "{}");
    return j.ok() ? j.value : Json::object();
  }
  // curl through the mixed inbound to an address only the tunnel reaches.
  std::string curlThroughTunnel() {
    auto r = qx::testing::runProgram(
        "curl", {"-sS", "--max-time", "20", "--socks5", "127.0.0.1:" + std::to_string(mixedPort),
                 "http://" + std::string(WgPeer::kPeerIP) + ":" + std::to_string(servers->httpPort()) + "/"},
        {}, 30s);
    return r.output;
  }

  bool underWine;
  std::string problem;
  WgPeer peer;
  std::unique_ptr<TunnelServers> servers;
  std::string dir = qx::testing::tempDir();
  int mixedPort = qx::testing::freePort(), apiPort = qx::testing::freePort(), port = qx::testing::freePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  std::unique_ptr<qx::testing::Proc> server;
};

TEST_P(WineWgTest, SessionProbesWgThroughTheTunnel) {
  Fixture f(GetParam(), "wg-ep", true);
  ASSERT_EQ(f.problem, "");
  Json started = f.call("POST", "/api/start", R"({"token": "offline-test", "mode": "split"})");
  ASSERT_EQ(started["success"], true) << started.dump() << f.server->output();
  // The switch loop's first cycle (20 s after the start) probes "wg-ep".
  ASSERT_TRUE(f.server->waitFor("[CHAN] 候选 wg (wg-ep) 通, ", 90s)) << f.server->output();
  EXPECT_EQ(f.server->output().find("跳过 wg 探测"), std::string::npos);
  // Three passes move the session; then curl's traffic takes the tunnel.
  std::string chan;
  for (int i = 0; i < 40 && chan != "wg"; ++i) {
    std::this_thread::sleep_for(3s);
    chan = f.call("GET", "/api/status").value("chan_mode", "");
  }
  ASSERT_EQ(chan, "wg") << f.server->output();
  EXPECT_EQ(f.curlThroughTunnel(), "hello through the tunnel") << f.server->output();
}

TEST_P(WineWgTest, CoreAloneCarriesCurlThroughTheEndpoint) {
  // A tag outside the channel names, so the core-only start keeps the route.
  Fixture f(GetParam(), "wg-test", true);
  ASSERT_EQ(f.problem, "");
  Json started = f.call("POST", "/api/start_sb", "{}");
  ASSERT_EQ(started["success"], true) << started.dump() << f.server->output();
  EXPECT_EQ(f.curlThroughTunnel(), "hello through the tunnel") << f.server->output();
  EXPECT_EQ(f.curlThroughTunnel(), "hello through the tunnel") << "a second connection on the same tunnel";
}

INSTANTIATE_TEST_SUITE_P(Builds, WineWgTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Windows") : std::string("Linux"); });

}  // namespace
