// QuarixServer.exe under Wine: its embedded core carries curl through the
// hysteria2 exit (ngtcp2 and nghttp3 linked in, GnuTLS from the DLLs beside
// the program) to the Linux build of the project's Hysteria2 test server,
// on its own and in a whole session on the "hy2" channel whose parameters
// come from the HTTPS fake control plane.
// Run by scripts/test-wine with QX_WIN_BIN_DIR, QX_WINE and QX_BIN_DIR.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>

#include "common/format.h"
#include "common/http_client.h"
#include "common/json.h"
#include "fixtures/controlplane/fake_control_plane.h"
#include "support/http_server.h"
#include "support/test_support.h"
#include "wine/wine_paths.h"

namespace {

using qx::testing::envOr;
using qx::testing::winBin;
using qx::testing::wine;
using qx::testing::winPath;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qx::testing::binPath;
using qx::testing::freePort;
using qx::testing::Proc;
using qx::testing::runProgram;
using qx::testing::tempDir;
using qx::testing::writeFile;

// The Linux peers of both tests: a certificate, the test server and an origin page.
struct Peers {
  Peers() {
    auto cert = runProgram("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                                       "/CN=hy2.test", "-addext", "subjectAltName=DNS:hy2.test", "-keyout",
                                       dir + "/key.pem", "-out", dir + "/cert.pem"});
    EXPECT_EQ(cert.status, 0) << cert.output;
    hy2 = std::make_unique<Proc>(binPath("hy2server"),
                                 std::vector<std::string>{"-cert", dir + "/cert.pem", "-key", dir + "/key.pem",
                                                          "-password", "wine-pass", "-listen", "127.0.0.1:0", "-log",
                                                          dir + "/hy2.log"});
    EXPECT_TRUE(hy2->waitFor("listening on", 20s)) << hy2->output();
    const std::string out = hy2->output();
    hy2Port = std::atoi(out.c_str() + out.find_last_of(':', out.find('\n', out.find("listening on"))) + 1);
    origin.Get("/page",
               [](const httplib::Request&, httplib::Response& res) { res.set_content("through hy2", "text/plain"); });
    origin.Get("/success.txt",
               [](const httplib::Request&, httplib::Response& res) { res.set_content("success", "text/plain"); });
    origin.Get("/generate_204", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    originPort = qx::testing::serveInBackground(origin, originThread);
  }
  ~Peers() {
    origin.stop();
    if (originThread.joinable()) originThread.join();
    hy2.reset();
    fs::remove_all(dir);
  }
  std::string originURL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(originPort) + path;
  }
  std::string hy2Log() const { return qx::testing::readFile(dir + "/hy2.log"); }

  std::string dir = tempDir();
  std::unique_ptr<Proc> hy2;
  // Stays 0 when no port could be read from the server's output.
  int hy2Port = 0;
  httplib::Server origin;
  std::thread originThread;
  int originPort = 0;
};

// The result separates transport from outcome: ok() only tells that an answer came, so callers
// also look for "success":true in the body.
qx::HttpResult post(const std::string& addr, const std::string& path, const std::string& body) {
  qx::HttpRequest req;
  req.method = "POST";
  req.url = "http://" + addr + path;
  req.body = body;
  req.headers = {{"Content-Type", "application/json"}};
  req.timeout = 90s;
  return qx::httpDo(req);
}

TEST(WineHysteria2, SessionOnHy2CarriesCurlThroughTheTestServer) {
  ASSERT_TRUE(fs::exists(winBin("QuarixServer.exe"))) << "build it with scripts/build-windows";
  Peers peers;
  ASSERT_GT(peers.hy2Port, 0);
  qx::testing::FakeControlPlane cp("wine-token");
  ASSERT_EQ(cp.startError(), "");
  cp.reply("/api/wg-config", {200, R"({"ok": true, "node": {"name": "hk-1", "region": "HK", "endpoint": "hk.example:443"},
      "games": [], "hysteria2": {"server": "127.0.0.1", "port": )" +
                                       std::to_string(peers.hy2Port) +
                                       R"(, "password": "wine-pass", "server_name": "hy2.test", "insecure": true}})"});
  cp.reply("/api/wg/register", {200, R"({"ok": true, "wg": {"wg_ip": "10.7.0.9", "peer_public_key": "UEVFUg==",
      "endpoint": {"host": "127.0.0.1", "port": 51820}, "mtu": 1420, "enabled": true}})"});

  // The product's template without the capture adapter, which Wine lacks.
  const int mixedPort = freePort(), apiPort = freePort(), port = freePort();
  const std::string dir = peers.dir + "/run";
  fs::create_directories(dir);
  writeFile(dir + "/qx-core-tun.json", R"({
  "log": {"level": "info", "timestamp": true},
  "dns": {"servers": [{"tag": "dns-tunnel", "type": "udp", "server": "127.0.0.1", "server_port": 9, "detour": "wg-ep"},
                      {"tag": "dns-local", "type": "local"}], "final": "dns-tunnel"},
  "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": )" +
                                           std::to_string(mixedPort) + R"(}],
  "outbounds": [{"type": "direct", "tag": "direct"}],
  "route": {"rules": [{"action": "sniff"}, {"inbound": ["mixed-in"], "outbound": "direct"}], "final": "wg-ep"},
  "experimental": {"clash_api": {"external_controller": "127.0.0.1:)" +
                                           std::to_string(apiPort) + R"("}}
})");
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  Proc server(wine(), {winBin("QuarixServer.exe"), "-root", winPath(dir), "-addr", addr},
              {"QX_DNS_UPSTREAMS=127.0.0.1:9", "QX_WORKER_URL=" + cp.baseURL(), "QX_CA_FILE=" + winPath(cp.caFile()),
               "QX_PROBE_URLS=" + peers.originURL("/success.txt") + "," + peers.originURL("/generate_204"),
               "QX_CHECK_URLS=" + peers.originURL("/generate_204") + "," + peers.originURL("/generate_204"),
               "QX_PROXY_CHECK_ADDR=127.0.0.1:" + std::to_string(mixedPort),
               "QX_CLASH_API=127.0.0.1:" + std::to_string(apiPort),
               "VUDODUROZ_SIMULATE=", "VUDODUROZ_LOCAL_CFG=", "RK_TOKEN=", "QX_CHAN_PREF="});
  ASSERT_TRUE(qx::testing::waitControlApi(server, port, 90s)) << server.output();
  auto started = post(addr, "/api/start", R"({"token": "wine-token"})");
  ASSERT_TRUE(started.ok()) << started.err.message() << "\n" << server.output();
  EXPECT_NE(started.response.body.find("\"success\":true"), std::string::npos)
      << started.response.body << server.output();
  EXPECT_TRUE(server.waitFor("[CHAN] 起后自检: hy2 (hy2-ep) 通", 30s)) << "the post-start check went through the exit\n"
                                                                       << server.output();
  auto st = qx::httpGet("http://" + addr + "/api/status");
  ASSERT_TRUE(st.ok()) << st.err.message();
  auto status = qx::parseJSON(st.response.body);
  ASSERT_TRUE(status.ok()) << st.response.body;
  EXPECT_EQ(status.value["chan_mode"], "hy2") << st.response.body;

  // The session's traffic (the split transform makes the mixed inbound the
  // game entrance) rides the channel.
  auto r = runProgram("curl", {"-sS", "--max-time", "20", "--socks5-hostname", "127.0.0.1:" + std::to_string(mixedPort),
                               peers.originURL("/page")});
  EXPECT_EQ(r.output, "through hy2") << server.output();
  const std::string log = peers.hy2Log();
  EXPECT_NE(log.find("auth ok"), std::string::npos) << log;
  EXPECT_NE(log.find("tcp ok target=127.0.0.1:" + std::to_string(peers.originPort)), std::string::npos) << log;

  post(addr, "/api/quit", "{}");
  server.waitExit(30s);
  server.kill();
}

TEST(WineHysteria2, CoreCarriesCurlThroughTheTestServer) {
  ASSERT_TRUE(fs::exists(winBin("QuarixServer.exe"))) << "build it with scripts/build-windows";
  for (const char* dll :
       {"libgnutls-30.dll", "libnettle-8.dll", "libhogweed-6.dll", "libgmp-10.dll", "libwinpthread-1.dll"})
    EXPECT_TRUE(fs::exists(winBin(dll))) << dll << " ships beside the program";
  Peers peers;
  ASSERT_GT(peers.hy2Port, 0);

  // The core alone (/api/start_sb) runs the template as it is: the mixed
  // inbound's traffic goes to a hysteria2 exit under a tag of its own.
  const int mixedPort = freePort(), apiPort = freePort(), port = freePort();
  qx::Json tpl = {
      {"log", {{"level", "info"}}},
      {"inbounds", {{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", mixedPort}}}},
      {"outbounds",
       {{{"type", "direct"}, {"tag", "direct"}},
        {{"type", "hysteria2"},
         {"tag", "hy2-wine"},
         {"server", "127.0.0.1"},
         {"server_port", peers.hy2Port},
         {"password", "wine-pass"},
         {"up_mbps", 20},
         {"down_mbps", 100},
         {"tls", {{"enabled", true}, {"server_name", "hy2.test"}, {"insecure", true}}}},
        // Verifying exits: the certificate is trusted through QX_CA_FILE.
        {{"type", "hysteria2"},
         {"tag", "hy2-verified"},
         {"server", "127.0.0.1"},
         {"server_port", peers.hy2Port},
         {"password", "wine-pass"},
         {"tls", {{"enabled", true}, {"server_name", "hy2.test"}}}},
        {{"type", "hysteria2"},
         {"tag", "hy2-wrong-name"},
         {"server", "127.0.0.1"},
         {"server_port", peers.hy2Port},
         {"password", "wine-pass"},
         {"tls", {{"enabled", true}, {"server_name", "other.test"}}}}}},
      {"route", {{"rules", {{{"inbound", {"mixed-in"}}, {"outbound", "hy2-wine"}}}}, {"final", "direct"}}},
      {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(apiPort)}}}}},
  };
  const std::string dir = peers.dir + "/run";
  fs::create_directories(dir);
  writeFile(dir + "/qx-core-tun.json", qx::marshalJSON(tpl));
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  Proc server(wine(), {winBin("QuarixServer.exe"), "-root", winPath(dir), "-addr", addr},
              {"QX_DNS_UPSTREAMS=127.0.0.1:9", "QX_CHECK_URLS=http://127.0.0.1:9/generate_204",
               "QX_PROBE_URLS=http://127.0.0.1:9/success.txt", "QX_WORKER_URL=http://127.0.0.1:9",
               "QX_CLASH_API=127.0.0.1:" + std::to_string(apiPort), "QX_CA_FILE=" + winPath(peers.dir + "/cert.pem"),
               "VUDODUROZ_SIMULATE=", "VUDODUROZ_LOCAL_CFG=", "RK_TOKEN="});
  ASSERT_TRUE(qx::testing::waitControlApi(server, port, 90s)) << server.output();
  auto started = post(addr, "/api/start_sb", "{}");
  ASSERT_TRUE(started.ok()) << started.err.message() << "\n" << server.output();
  EXPECT_NE(started.response.body.find("\"success\":true"), std::string::npos)
      << started.response.body << server.output();

  auto r = runProgram("curl", {"-sS", "--max-time", "20", "--socks5-hostname", "127.0.0.1:" + std::to_string(mixedPort),
                               peers.originURL("/page")});
  EXPECT_EQ(r.output, "through hy2") << server.output();
  const std::string log = peers.hy2Log();
  EXPECT_NE(log.find("auth ok"), std::string::npos) << log;
  EXPECT_NE(log.find("tcp ok target=127.0.0.1:" + std::to_string(peers.originPort)), std::string::npos) << log;

  // The core's delay test goes through the exits too; GnuTLS checks the
  // certificate's name on Windows as well.
  struct Case {
    std::string tag;
    long status;
    std::string inBody;
  } cases[] = {{"hy2-wine", 200, "delay"},
               {"hy2-verified", 200, "delay"},
               {"hy2-wrong-name", 503, "certificate verification failed"}};
  for (const auto& c : cases) {
    auto d = qx::httpGet("http://127.0.0.1:" + std::to_string(apiPort) + "/proxies/" + c.tag +
                         "/delay?timeout=5000&url=http%3A%2F%2F127.0.0.1%3A" + std::to_string(peers.originPort) +
                         "%2Fpage");
    ASSERT_TRUE(d.ok()) << c.tag << ": " << d.err.message();
    EXPECT_EQ(d.response.status, c.status) << c.tag << ": " << d.response.body;
    EXPECT_NE(d.response.body.find(c.inBody), std::string::npos) << c.tag << ": " << d.response.body;
  }

  post(addr, "/api/quit", "{}");
  server.waitExit(30s);
  server.kill();
}

}  // namespace
