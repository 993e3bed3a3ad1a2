// QuarixServer's user-space WireGuard endpoint under Wine (and the Linux
// build the same way, for comparison) against Debian's wireguard-go running
// on Linux in a network namespace of its own: in a session (offline mode, the
// template carries the endpoint) the switch loop's probe of "wg-ep" passes,
// which takes a handshake and an HTTP exchange through the tunnel; and curl's
// traffic travels through the endpoint of a core started alone. Both builds
// then move the session onto "wg" (a restart of the core on the same ports)
// and carry curl's traffic through the tunnel. A session with the HTTPS fake
// control plane and the fake scanner ends at the WARP backup exit built on
// the same peer and carries curl through it. Run by scripts/test-wine (see
// e2e_test.cpp).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/http_client.h"
#include "common/json.h"
#include "fixtures/controlplane/fake_control_plane.h"
#include "fixtures/controlplane/fake_scanner.h"
#include "fixtures/wireguard/wg_peer.h"
#include "support/test_support.h"
#include "wine/wine_paths.h"

namespace {

using qx::testing::envOr;
using qx::testing::winBin;
using qx::testing::wine;
using qx::testing::winPath;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qx::testing::TunnelServers;
using qx::testing::WgPeer;
using qx::Json;

class WineWgTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (auto why = qx::testing::wgPeerUnavailable(); !why.empty()) GTEST_SKIP() << why;
    if (GetParam() && envOr("QX_WIN_BIN_DIR").empty()) GTEST_SKIP() << "QX_WIN_BIN_DIR names no cross build";
  }
};

// The peer, the servers behind it and one QuarixServer (the Windows build
// under Wine, or the Linux build).
struct Fixture {
  Fixture(bool underWine, bool withPresharedKey = true) : underWine(underWine) {
    if (auto err = peer.start(withPresharedKey)) {
      problem = err.message() + peer.daemonOutput();
      return;
    }
    servers = std::make_unique<TunnelServers>(peer.netns());
    if (!servers->ok()) problem = "servers behind the peer did not start";
  }
  ~Fixture() {
    if (server) {
      call("POST", "/api/quit");
      server->waitExit(20s);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // A file of this machine as the program names it.
  std::string programPath(const std::string& linuxPath) const { return underWine ? winPath(linuxPath) : linuxPath; }
  // The template: the mixed inbound, direct, the given endpoints and rules.
  Json coreTemplate(Json endpoints, Json rules, const std::string& final) const {
    return {{"log", {{"level", "info"}}},
            {"inbounds",
             Json::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", mixedPort}}})},
            {"outbounds", Json::array({{{"type", "direct"}, {"tag", "direct"}}})},
            {"endpoints", std::move(endpoints)},
            {"route", {{"rules", std::move(rules)}, {"final", final}}},
            {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(apiPort)}}}}}};
  }
  // QuarixServer on tmpl with the settings every run here shares, then vars.
  // Probes and checks reach the page behind the peer at its veth address,
  // directly and through the tunnel alike.
  void startServer(const Json& tmpl, const std::vector<std::string>& vars) {
    if (!problem.empty()) return;
    qx::testing::writeFile(dir + "/qx-core-tun.json", tmpl.dump());
    const std::string page = "http://" + peer.endpoint().ip() + ":" + std::to_string(servers->httpPort()) +
                             "/generate_204";
    std::vector<std::string> all = {"QX_PROBE_URLS=" + page + "," + page,
                                    "QX_CHECK_URLS=" + page + "," + page,
                                    "QX_CLASH_API=127.0.0.1:" + std::to_string(apiPort),
                                    "QX_PROXY_CHECK_ADDR=127.0.0.1:" + std::to_string(mixedPort),
                                    "QX_DNS_UPSTREAMS=127.0.0.1:9",
                                    "QX_WORKER_URL=http://127.0.0.1:9",
                                    "VUDODUROZ_SIMULATE=",
                                    "VUDODUROZ_LOCAL_CFG=",
                                    "RK_TOKEN=",
                                    "QX_WG_USERSPACE="};
    // The Linux build keeps its device key's old home inside the run directory.
    if (!underWine) all.push_back("APPDATA=" + dir);
    all.insert(all.end(), vars.begin(), vars.end());
    if (underWine)
      server = std::make_unique<qx::testing::Proc>(wine(),
                                                   std::vector<std::string>{winBin("QuarixServer.exe"), "-root",
                                                                            winPath(dir), "-addr", addr},
                                                   all);
    else
      server = std::make_unique<qx::testing::Proc>(qx::testing::binPath("QuarixServer"),
                                                   std::vector<std::string>{"-root", dir, "-addr", addr}, all);
    if (!qx::testing::waitControlApi(*server, port, 90s)) problem = "QuarixServer did not start: " + server->output();
  }
  // Offline mode: the template carries the peer's endpoint under endpointTag,
  // every destination inside the tunnel.
  void startOffline(const std::string& endpointTag, bool routeMixedToEndpoint) {
    if (!problem.empty()) return;
    Json ep = peer.endpointOptions(endpointTag, false);
    ep["peers"][0]["allowed_ips"] = Json::array({"0.0.0.0/0"});
    Json rules = Json::array();
    if (routeMixedToEndpoint) rules.push_back({{"inbound", Json::array({"mixed-in"})}, {"outbound", endpointTag}});
    qx::testing::writeFile(dir + "/offline.json", "{}");
    startServer(coreTemplate(Json::array({ep}), rules, "direct"),
                {"VUDODUROZ_LOCAL_CFG=" + programPath(dir + "/offline.json")});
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
  std::string curlThroughTunnel(const std::string& path = "/") {
    auto r = qx::testing::runProgram("curl",
                                     {"-sS", "--max-time", "20", "--socks5", "127.0.0.1:" + std::to_string(mixedPort),
                                      "http://" + std::string(WgPeer::kPeerIP) + ":" +
                                          std::to_string(servers->httpPort()) + path},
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
  Fixture f(GetParam());
  f.startOffline("wg-ep", true);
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
  Fixture f(GetParam());
  f.startOffline("wg-test", true);
  ASSERT_EQ(f.problem, "");
  Json started = f.call("POST", "/api/start_sb", "{}");
  ASSERT_EQ(started["success"], true) << started.dump() << f.server->output();
  EXPECT_EQ(f.curlThroughTunnel(), "hello through the tunnel") << f.server->output();
  EXPECT_EQ(f.curlThroughTunnel(), "hello through the tunnel") << "a second connection on the same tunnel";
}

TEST_P(WineWgTest, SessionOnWarpCarriesCurlThroughThePeer) {
  // The backup exit's account holds the peer's client key (no pre-shared
  // key); the scanner names the peer as the best edge. The control plane
  // registers the device's own tunnel on the same peer, which does not know
  // that key, and offers neither Hysteria2 nor Trojan: the chain ends at WARP.
  qx::testing::FakeControlPlane cp("wine-token");
  ASSERT_EQ(cp.startError(), "");
  qx::testing::FakeScanner scanner;
  Fixture f(GetParam(), false);
  ASSERT_EQ(f.problem, "");
  const std::string edge = f.peer.endpoint().toString();
  scanner.best(200, Json{{"endpoints", Json::array({{{"endpoint", edge},
                                                     {"proto", "wg"},
                                                     {"colo", "HKG"},
                                                     {"seen_as", "198.51.100.7"},
                                                     {"score", 9.5}}})}}
                        .dump());
  cp.reply("/api/wg-config", {200, R"({"ok": true, "node": {"name": "hk-1", "region": "HK", "endpoint": "hk.example:443"},
      "games": []})"});
  cp.reply("/api/wg/register",
           {200, Json{{"ok", true},
                      {"wg",
                       {{"wg_ip", WgPeer::kClientIP},
                        {"peer_public_key", f.peer.publicKey()},
                        {"endpoint", {{"host", f.peer.endpoint().ip()}, {"port", WgPeer::kListenPort}}},
                        {"mtu", 1420},
                        {"enabled", true}}}}
                     .dump()});
  const std::string account = f.dir + "/vantrel-account.json";
  qx::testing::writeFile(account, Json{{"private_key", f.peer.clientPrivateKey()},
                                       {"peer_public_key", f.peer.publicKey()},
                                       {"ipv4", WgPeer::kClientIP}}
                                      .dump());
  // The product's shape: the mixed inbound goes direct until the split
  // transform makes it the session's entrance.
  f.startServer(f.coreTemplate(Json::array(),
                               Json::array({{{"inbound", Json::array({"mixed-in"})}, {"outbound", "direct"}}}), "wg-ep"),
                {"QX_WORKER_URL=" + cp.baseURL(), "QX_CA_FILE=" + f.programPath(cp.caFile()),
                 "QX_CHAN_PREF=", "VTR_CLOUD_URL=" + scanner.base(), "VTR_BEST_API_KEY=scan-key",
                 "VTR_ACCOUNT_FILE=" + f.programPath(account), "VTR_REGION=HK"});
  ASSERT_EQ(f.problem, "");

  Json started = f.call("POST", "/api/start", R"({"token": "wine-token", "mode": "split"})");
  ASSERT_EQ(started["success"], true) << started.dump() << f.server->output();
  EXPECT_EQ(scanner.lastAuth(), "Bearer scan-key");
  EXPECT_NE(scanner.lastQuery().find("region=HK"), std::string::npos) << scanner.lastQuery();
  EXPECT_TRUE(f.server->waitFor("[CHAN] 起后自检: warp (warp-ep) 通", 30s)) << f.server->output();
  const std::string out = f.server->output();
  EXPECT_NE(out.find("[WARP] 已装配 " + edge), std::string::npos) << out;
  Json st = f.call("GET", "/api/status");
  EXPECT_EQ(st.value("chan_mode", ""), "warp") << st.dump();
  EXPECT_EQ(st["warp_endpoint"]["endpoint"], Json(edge)) << st.dump();

  // The page sits at the peer's tunnel address, and the peer delivers the
  // request from the account's address: it came through the WARP tunnel.
  EXPECT_EQ(f.curlThroughTunnel("/"), "hello through the tunnel") << f.server->output();
  EXPECT_EQ(f.curlThroughTunnel("/from"), WgPeer::kClientIP) << f.server->output();

  // The health refresh after the start probes the exit and reports the
  // edge's outcome to the scanner.
  std::string report;
  for (int i = 0; i < 60 && report.empty(); ++i) {
    for (const auto& p : scanner.probes())
      if (p.find("\"ok\":true") != std::string::npos) report = p;
    if (report.empty()) std::this_thread::sleep_for(500ms);
  }
  EXPECT_NE(report.find("\"endpoint\":\"" + edge + "\""), std::string::npos)
      << "probe reports: " << Json(scanner.probes()).dump() << "\n"
      << f.server->output();
}

INSTANTIATE_TEST_SUITE_P(Builds, WineWgTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Windows") : std::string("Linux"); });

}  // namespace
