// The Windows programs under Wine, next to their Linux builds and Linux peers:
// QuarixServer.exe's control API and configuration dump, kq1bridge.exe
// carrying curl to the Linux kq1relay. Run by scripts/test-wine with
//   QX_WIN_BIN_DIR  the cross build's bin directory
//   QX_WINE         the Wine loader (WINEPREFIX names its folder)
//   QX_BIN_DIR      the Linux build's bin directory (kq1relay, QuarixServer)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "common/format.h"
#include "common/http_client.h"
#include "common/json.h"
#include "kq1bridge/helpers.h"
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
using qx::testing::copyWindowsProgram;
using qx::testing::freePort;
using qx::testing::Proc;
using qx::testing::readFile;
using qx::testing::runProgram;
using qx::testing::tempDir;
using qx::testing::writeFile;

class WineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(envOr("QX_WIN_BIN_DIR").empty()) << "QX_WIN_BIN_DIR must name the cross build's bin directory";
    ASSERT_TRUE(fs::exists(winBin("QuarixServer.exe")) && fs::exists(winBin("kq1bridge.exe")))
        << "build them with scripts/build-windows";
  }
};

// Outside destinations stay on loopback even if a service would use them.
std::vector<std::string> quietEnv() {
  return {"QX_DNS_UPSTREAMS=127.0.0.1:9",
          "QX_CHECK_URLS=http://127.0.0.1:9/generate_204",
          "QX_PROBE_URLS=http://127.0.0.1:9/success.txt",
          "QX_WORKER_URL=http://127.0.0.1:9",
          "VUDODUROZ_SIMULATE=",
          "VUDODUROZ_LOCAL_CFG=",
          "RK_TOKEN="};
}

// One QuarixServer with its run directory, Linux or Windows build.
struct Server {
  explicit Server(bool underWine) : port(freePort()) {
    writeFile(dir + "/qx-core-tun.json", "{}");
    addr = "127.0.0.1:" + std::to_string(port);
    if (underWine)
      proc = std::make_unique<Proc>(wine(),
                                    std::vector<std::string>{winBin("QuarixServer.exe"), "-root", winPath(dir), "-addr",
                                                             addr},
                                    quietEnv());
    else
      proc = std::make_unique<Proc>(binPath("QuarixServer"), std::vector<std::string>{"-root", dir, "-addr", addr},
                                    quietEnv());
  }
  ~Server() {
    proc->kill();
    fs::remove_all(dir);
  }
  bool ready() { return qx::testing::waitControlApi(*proc, port, 90s); }
  qx::HttpResult call(const std::string& method, const std::string& path, const std::string& body = "") {
    qx::HttpRequest r;
    r.method = method;
    r.url = "http://" + addr + path;
    r.body = body;
    r.timeout = 30s;
    return qx::httpDo(r);
  }

  std::string dir = tempDir();
  int port;
  std::string addr;
  std::unique_ptr<Proc> proc;
};

std::vector<std::string> keysOf(const qx::Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST_F(WineTest, ControlApiAnswersLikeTheLinuxBuildAndQuits) {
  Server linux(false), win(true);
  ASSERT_TRUE(linux.ready()) << linux.proc->output();
  ASSERT_TRUE(win.ready()) << win.proc->output();

  // Status: the same keys in the same (byte) order, the program's version.
  auto ls = linux.call("GET", "/api/status"), ws = win.call("GET", "/api/status");
  ASSERT_TRUE(ws.ok()) << ws.err.message();
  EXPECT_EQ(ws.response.status, 200);
  EXPECT_EQ(ws.response.headers["content-type"], "application/json; charset=utf-8");
  auto lj = qx::parseJSON(ls.response.body), wj = qx::parseJSON(ws.response.body);
  ASSERT_TRUE(wj.ok()) << ws.response.body;
  EXPECT_EQ(keysOf(wj.value).size(), 27u);
  EXPECT_EQ(keysOf(wj.value), keysOf(lj.value));
  EXPECT_EQ(wj.value["version"], "2.7.1");
  EXPECT_EQ(ws.response.body.back(), '\n');

  // Method rule, unknown paths and token errors: byte for byte what Linux answers.
  struct Case {
    std::string method, path, body, want;
  } cases[] = {
      {"GET", "/api/start", "", "{\"error\":\"未知接口: /api/start\",\"success\":false}\n"},
      {"POST", "/api/status", "", "{\"error\":\"未知接口: /api/status\",\"success\":false}\n"},
      {"GET", "/api/quit", "", "{\"error\":\"未知接口: /api/quit\",\"success\":false}\n"},
      {"PUT", "/api/log", "", ""},
      {"GET", "/nope", "", ""},
      {"POST", "/api/token", R"({"token":"abc"})",
       "{\"error\":\"后端尚未收到过 token, 请先 /api/start 连接\",\"success\":false}\n"},
      {"POST", "/api/token", R"({"token":"   "})", "{\"error\":\"token 不能为空\",\"success\":false}\n"},
      {"POST", "/api/token", "token=abc", "{\"error\":\"token 不能为空\",\"success\":false}\n"},
  };
  for (const auto& c : cases) {
    auto l = linux.call(c.method, c.path, c.body), w = win.call(c.method, c.path, c.body);
    ASSERT_TRUE(w.ok()) << c.method << " " << c.path << ": " << w.err.message();
    EXPECT_EQ(w.response.status, l.response.status) << c.method << " " << c.path;
    EXPECT_EQ(w.response.body, l.response.body) << c.method << " " << c.path;
    if (!c.want.empty()) {
      EXPECT_EQ(w.response.body, c.want) << c.method << " " << c.path;
    }
  }

  // Quit: the reply, then the process ends with status 0.
  auto q = win.call("POST", "/api/quit");
  EXPECT_EQ(q.response.body, "{\"message\":\"服务器退出中\",\"success\":true}\n");
  EXPECT_EQ(win.proc->waitExit(60s), 0) << win.proc->output();
  EXPECT_NE(readFile(win.dir + "/qx-server.log").find("[EXIT] 收到 /api/quit, 进程退出"), std::string::npos);
  EXPECT_EQ(readFile(win.dir + "/qx-server.log").find('\r'), std::string::npos) << "log lines end in \\n only";
}

// Runs a program and returns (status, standard output); standard error goes to errFile.
qx::testing::RunResult stdoutOf(const std::vector<std::string>& cmd, const std::string& errFile,
                                const std::vector<std::string>& env) {
  std::vector<std::string> args{"-c", "f=$1; shift; exec \"$@\" 2>\"$f\"", "sh", errFile};
  args.insert(args.end(), cmd.begin(), cmd.end());
  return runProgram("sh", args, env, 120s);
}

// The log file's messages without their time stamps.
std::string messagesOf(const std::string& logText) {
  static const std::regex stamp(R"((^|\n)(\[QX\] )?\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  return std::regex_replace(logText, stamp, "$1");
}

TEST_F(WineTest, DumpOfTheGoldenCasesEqualsTheLinuxBuild) {
  fs::path fixtures = fs::path(envOr("QX_SOURCE_DIR", ".")) / "tests/fixtures/config";
  int sets = 0;
  for (const auto& entry : fs::directory_iterator(fixtures)) {
    if (!entry.is_directory()) continue;
    ++sets;
    const std::string name = entry.path().filename().string();
    std::vector<std::string> env{"QX_DUMP_CASES=" + readFile((entry.path() / "cases.json").string()),
                                 "QX_DUMP_GAMES=" + readFile((entry.path() / "games.json").string())};
    std::string ldir = tempDir(), wdir = tempDir();
    for (const auto& d : {ldir, wdir})
      fs::copy_file(entry.path() / "qx-core-tun.json", fs::path(d) / "qx-core-tun.json");
    auto l = stdoutOf({binPath("QuarixServer"), "-dumpcfg", "-root", ldir}, ldir + "/err", env);
    auto w = stdoutOf({wine(), winBin("QuarixServer.exe"), "-dumpcfg", "-root", winPath(wdir)}, wdir + "/err", env);
    EXPECT_EQ(l.status, 0) << name << ": " << readFile(ldir + "/err");
    EXPECT_EQ(w.status, l.status) << name << ": " << readFile(wdir + "/err");
    EXPECT_TRUE(l.output.starts_with("__JSON__")) << name;
    EXPECT_TRUE(w.output == l.output) << name << ": the dumps differ\nLinux: " << l.output.substr(0, 300)
                                      << "\nWine:  " << w.output.substr(0, 300);
    EXPECT_EQ(messagesOf(readFile(wdir + "/qx-server.log")), messagesOf(readFile(ldir + "/qx-server.log"))) << name;
    fs::remove_all(ldir);
    fs::remove_all(wdir);
  }
  EXPECT_GE(sets, 3);

  // A broken case list fails the same way on both.
  std::string ldir = tempDir(), wdir = tempDir();
  for (const auto& d : {ldir, wdir}) writeFile(d + "/qx-core-tun.json", R"({"outbounds":[]})");
  std::vector<std::string> env{"QX_DUMP_CASES=[{", "QX_DUMP_GAMES=[]"};
  auto l = stdoutOf({binPath("QuarixServer"), "-dumpcfg", "-root", ldir}, ldir + "/err", env);
  auto w = stdoutOf({wine(), winBin("QuarixServer.exe"), "-dumpcfg", "-root", winPath(wdir)}, wdir + "/err", env);
  EXPECT_EQ(w.status, 1);
  EXPECT_EQ(w.output, "");
  EXPECT_TRUE(readFile(wdir + "/err").starts_with("dumpcfg: QX_DUMP_CASES: ")) << readFile(wdir + "/err");
  EXPECT_EQ(readFile(wdir + "/err").find("dumpcfg:"), readFile(ldir + "/err").find("dumpcfg:"));
  fs::remove_all(ldir);
  fs::remove_all(wdir);
}

// Install folders with Chinese names are common where the product runs: the
// program in such a folder, taking its run directory from its own path or from
// the command line, the template and the log file there, and text in UTF-8
// through the environment.
TEST_F(WineTest, RunsFromAFolderNamedInChineseWithASpace) {
  const std::string base = tempDir();
  const std::string dir = base + "/加速器 测试";
  fs::create_directories(fs::path(dir));
  copyWindowsProgram(winBin("QuarixServer.exe"), dir);
  fs::path fixture = fs::path(envOr("QX_SOURCE_DIR", ".")) / "tests/fixtures/config/full";
  fs::copy_file(fixture / "qx-core-tun.json", fs::path(dir + "/qx-core-tun.json"));
  const std::string ldir = tempDir();
  fs::copy_file(fixture / "qx-core-tun.json", fs::path(ldir) / "qx-core-tun.json");
  std::vector<std::string> env{"QX_DUMP_CASES=" + readFile((fixture / "cases.json").string()),
                               "QX_DUMP_GAMES=" + readFile((fixture / "games.json").string())};
  auto l = stdoutOf({binPath("QuarixServer"), "-dumpcfg", "-root", ldir}, ldir + "/err", env);
  ASSERT_EQ(l.status, 0) << readFile(ldir + "/err");

  struct Case {
    const char* what;
    std::vector<std::string> cmd;
  } cases[] = {
      {"run directory on the command line", {wine(), winBin("QuarixServer.exe"), "-dumpcfg", "-root", winPath(dir)}},
      {"run directory from the program's own path", {wine(), winPath(dir + "/QuarixServer.exe"), "-dumpcfg"}},
  };
  for (const auto& c : cases) {
    fs::remove(fs::path(dir + "/qx-server.log"));
    auto w = stdoutOf(c.cmd, base + "/err", env);
    EXPECT_EQ(w.status, 0) << c.what << ": " << readFile(base + "/err");
    EXPECT_TRUE(w.output == l.output) << c.what << ": the dumps differ\nLinux: " << l.output.substr(0, 200)
                                      << "\nWine:  " << w.output.substr(0, 200);
    EXPECT_EQ(messagesOf(readFile(dir + "/qx-server.log")), messagesOf(readFile(ldir + "/qx-server.log"))) << c.what;
  }

  // The control API of the program in that folder, its log file there, and a
  // login token in Chinese from the environment: the same token posted to the
  // API reads as unchanged only if both arrived as the same UTF-8 bytes.
  const std::string token = "令牌 测试";
  const int port = freePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  fs::remove(fs::path(dir + "/qx-server.log"));
  auto serverEnv = quietEnv();
  serverEnv.erase(std::remove(serverEnv.begin(), serverEnv.end(), "RK_TOKEN="), serverEnv.end());
  serverEnv.push_back("RK_TOKEN=" + token);
  Proc server(wine(), {winPath(dir + "/QuarixServer.exe"), "-addr", addr}, serverEnv);
  ASSERT_TRUE(qx::testing::waitControlApi(server, port, 90s)) << server.output();
  EXPECT_NE(server.output().find("root=" + winPath(dir)), std::string::npos) << server.output();
  auto call = [&](const std::string& method, const std::string& path, const std::string& body) {
    qx::HttpRequest r;
    r.method = method;
    r.url = "http://" + addr + path;
    r.body = body;
    r.timeout = 30s;
    return qx::httpDo(r);
  };
  auto st = call("GET", "/api/status", "");
  ASSERT_TRUE(st.ok()) << st.err.message();
  EXPECT_EQ(st.response.status, 200);
  auto tk = call("POST", "/api/token", qx::marshalJSON(qx::Json{{"token", token}}));
  EXPECT_EQ(tk.response.body, "{\"message\":\"登录态已更新\",\"success\":true}\n");
  call("POST", "/api/quit", "");
  EXPECT_EQ(server.waitExit(60s), 0) << server.output();
  const std::string log = readFile(dir + "/qx-server.log");
  EXPECT_NE(log.find("监听 " + addr), std::string::npos) << log;
  EXPECT_NE(log.find("[TOKEN] 收到 /api/token, 与现有相同, 未作废缓存"), std::string::npos) << log;
  EXPECT_NE(log.find("[EXIT] 收到 /api/quit, 进程退出"), std::string::npos) << log;
  fs::remove_all(fs::path(base));
  fs::remove_all(ldir);
}

const char* kKey = "wine-e2e-key";

// The Linux kq1relay and kq1bridge.exe under Wine, the key in the environment.
class BridgePath {
 public:
  explicit BridgePath(std::vector<std::string> relayArgs) {
    relayArgs.insert(relayArgs.end(), {"-psk", kKey, "-listen", "127.0.0.1:0"});
    relay_ = std::make_unique<Proc>(binPath("kq1relay"), relayArgs);
    if (!relay_->waitFor("tcp=")) return;
    std::smatch m;
    std::string out = relay_->output();
    if (!std::regex_search(out, m, std::regex("udp=(\\S+)"))) return;
    bridge_ = std::make_unique<Proc>(wine(),
                                     std::vector<std::string>{winBin("kq1bridge.exe"), "-server", m[1].str(), "-listen",
                                                              "127.0.0.1:0"},
                                     std::vector<std::string>{std::string("KQ1_PSK=") + kKey, "KQ1_BRIDGE_DEBUG="});
    if (!bridge_->waitFor("监听 127.0.0.1:", 90s)) return;
    out = bridge_->output();
    if (std::regex_search(out, m, std::regex("监听 (127\\.0\\.0\\.1:\\d+)"))) socks = m[1].str();
  }
  ~BridgePath() {
    if (bridge_) bridge_->kill();
  }
  bool ready() const { return !socks.empty(); }
  std::string diag() { return (relay_ ? relay_->output() : "") + (bridge_ ? bridge_->output() : ""); }
  std::string bridgeLog() { return bridge_->output(); }
  qx::testing::RunResult curl(const std::vector<std::string>& extra, const std::string& url) {
    std::vector<std::string> args{"-s", "-S", "--max-time", "60", "--socks5-hostname", socks};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    return runProgram("curl", args, {}, 90s);
  }
  std::string socks;

 private:
  std::unique_ptr<Proc> relay_, bridge_;
};

TEST_F(WineTest, BridgeCarriesCurlOverUdpAndOverTcp) {
  struct Case {
    std::string transport;
    std::vector<std::string> relayArgs;
  } cases[] = {{"udp", {}}, {"tcp", {"-no-udp"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transport);
    qx::kq1bridge::testing::HttpTarget http;
    BridgePath p(c.relayArgs);
    ASSERT_TRUE(p.ready()) << p.diag();
    auto hello = p.curl({}, http.url("/hello"));
    EXPECT_EQ(hello.status, 0) << hello.output;
    EXPECT_EQ(hello.output, "hello through kq1");
    auto big = p.curl({}, http.url("/big"));
    EXPECT_EQ(big.status, 0);
    EXPECT_TRUE(big.output == http.big()) << "1 MiB body arrived changed, size " << big.output.size();

    std::string dir = tempDir();
    std::string upload(200000, '\0');
    for (size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<char>((i * 131) >> 3);
    writeFile(dir + "/up.bin", upload);
    auto echo = p.curl({"--data-binary", "@" + dir + "/up.bin", "-H", "Content-Type: application/octet-stream"},
                       http.url("/echo"));
    EXPECT_TRUE(echo.output == upload) << "upload came back changed, size " << echo.output.size();
    fs::remove_all(dir);

    // Every connection went over the one multiplexed session; the key never shows.
    std::string log = p.bridgeLog();
    std::regex connect(R"(CONNECT 127\.0\.0\.1:\d+ mux会话=\d+)");
    EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), connect), std::sregex_iterator()), 3) << log;
    EXPECT_EQ(log.find(kKey), std::string::npos);
  }
}

}  // namespace
