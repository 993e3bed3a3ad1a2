// QuarixServer.exe under Wine: its embedded core carries curl through the
// hysteria2 exit (ngtcp2 and nghttp3 linked in, GnuTLS from the DLLs beside
// the program) to the Linux build of the project's Hysteria2 test server.
// Run by scripts/test-wine with QX_WIN_BIN_DIR, QX_WINE and QX_BIN_DIR.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>

#include "common/format.h"
#include "common/http_client.h"
#include "common/json.h"
#include "support/http_server.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qx::testing::binPath;
using qx::testing::freePort;
using qx::testing::Proc;
using qx::testing::runProgram;
using qx::testing::tempDir;
using qx::testing::writeFile;

std::string envOr(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}
std::string winBin(const std::string& name) { return envOr("QX_WIN_BIN_DIR") + "/" + name; }
std::string winPath(const std::string& linuxPath) {
  std::string p = "Z:" + linuxPath;
  for (auto& c : p)
    if (c == '/') c = '\\';
  return p;
}

TEST(WineHysteria2, CoreCarriesCurlThroughTheTestServer) {
  ASSERT_TRUE(fs::exists(winBin("QuarixServer.exe"))) << "build it with scripts/build-windows";
  for (const char* dll : {"libgnutls-30.dll", "libnettle-8.dll", "libhogweed-6.dll", "libgmp-10.dll", "libwinpthread-1.dll"})
    EXPECT_TRUE(fs::exists(winBin(dll))) << dll << " ships beside the program";
  const std::string dir = tempDir();

  auto cert = runProgram("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                                     "/CN=hy2.test", "-addext", "subjectAltName=DNS:hy2.test", "-keyout",
                                     dir + "/key.pem", "-out", dir + "/cert.pem"});
  ASSERT_EQ(cert.status, 0) << cert.output;
  Proc hy2(binPath("hy2server"), {"-cert", dir + "/cert.pem", "-key", dir + "/key.pem", "-password", "wine-pass",
                                  "-listen", "127.0.0.1:0", "-log", dir + "/hy2.log"});
  ASSERT_TRUE(hy2.waitFor("listening on", 20s)) << hy2.output();
  const std::string out = hy2.output();
  const int hy2Port = std::atoi(out.c_str() + out.find_last_of(':', out.find('\n', out.find("listening on"))) + 1);
  ASSERT_GT(hy2Port, 0) << out;

  httplib::Server origin;
  origin.Get("/page", [](const httplib::Request&, httplib::Response& res) { res.set_content("through hy2", "text/plain"); });
  std::thread originThread;
  const int originPort = qx::testing::serveInBackground(origin, originThread);
  struct Cleanup {
    httplib::Server& origin;
    std::thread& thread;
    std::string dir;
    ~Cleanup() {
      origin.stop();
      if (thread.joinable()) thread.join();
      fs::remove_all(dir);
    }
  } cleanup{origin, originThread, dir};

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
         {"server_port", hy2Port},
         {"password", "wine-pass"},
         {"up_mbps", 20},
         {"down_mbps", 100},
         {"tls", {{"enabled", true}, {"server_name", "hy2.test"}, {"insecure", true}}}}}},
      {"route", {{"rules", {{{"inbound", {"mixed-in"}}, {"outbound", "hy2-wine"}}}}, {"final", "direct"}}},
      {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(apiPort)}}}}},
  };
  writeFile(dir + "/qx-core-tun.json", qx::marshalJSON(tpl));
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  Proc server(envOr("QX_WINE", "wine64"), {winBin("QuarixServer.exe"), "-root", winPath(dir), "-addr", addr},
              {"QX_DNS_UPSTREAMS=127.0.0.1:9", "QX_CHECK_URLS=http://127.0.0.1:9/generate_204",
               "QX_PROBE_URLS=http://127.0.0.1:9/success.txt", "QX_WORKER_URL=http://127.0.0.1:9",
               "QX_CLASH_API=127.0.0.1:" + std::to_string(apiPort), "VUDODUROZ_SIMULATE=", "VUDODUROZ_LOCAL_CFG=",
               "RK_TOKEN="});
  ASSERT_TRUE(server.waitFor("监听 " + addr, 90s)) << server.output();
  qx::HttpRequest req;
  req.method = "POST";
  req.url = "http://" + addr + "/api/start_sb";
  req.body = "{}";
  req.timeout = 60s;
  auto started = qx::httpDo(req);
  ASSERT_TRUE(started.ok()) << started.err.message() << "\n" << server.output();
  EXPECT_NE(started.response.body.find("\"success\":true"), std::string::npos) << started.response.body << server.output();

  auto r = runProgram("curl", {"-sS", "--max-time", "20", "--socks5-hostname", "127.0.0.1:" + std::to_string(mixedPort),
                               "http://127.0.0.1:" + std::to_string(originPort) + "/page"});
  EXPECT_EQ(r.output, "through hy2") << server.output();
  const std::string log = qx::testing::readFile(dir + "/hy2.log");
  EXPECT_NE(log.find("auth ok"), std::string::npos) << log;
  EXPECT_NE(log.find("tcp ok target=127.0.0.1:" + std::to_string(originPort)), std::string::npos) << log;

  // The core's delay test goes through the exit too.
  auto d = qx::httpGet("http://127.0.0.1:" + std::to_string(apiPort) + "/proxies/hy2-wine/delay?timeout=5000&url=" +
                       "http%3A%2F%2F127.0.0.1%3A" + std::to_string(originPort) + "%2Fpage");
  ASSERT_TRUE(d.ok()) << d.err.message();
  EXPECT_EQ(d.response.status, 200) << d.response.body;

  req.url = "http://" + addr + "/api/quit";
  qx::httpDo(req);
  server.waitExit(30s);
  server.kill();
}

}  // namespace
