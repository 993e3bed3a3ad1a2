#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "common/json.h"
#include "server/shell/api.h"
#include "server/shell/envelope.h"
#include "server/shell/log.h"
#include "server/shell/services.h"
#include "server/shell/tunnel_state.h"
#include "support/backend_log.h"
#include "support/test_support.h"

using namespace qx;
using namespace qx::server;
using qx::testing::runProgram;

namespace {

// The status stays 0 when curl delivered no usable header, so a failed connection shows up as a
// wrong status in the caller's assertion.
struct Reply {
  int status = 0;
  std::string headers, body;
};

// One HTTP exchange through curl, the way a client on this machine makes it.
Reply curlDo(int port, const std::string& method, const std::string& path, const std::vector<std::string>& extra = {},
             const std::string& body = "") {
  // Each call has its own directory, so headers and body land in separate files and nothing is
  // left over from an earlier exchange.
  std::string dir = qx::testing::tempDir();
  std::vector<std::string> args{"-s", "-o", dir + "/body", "-D", dir + "/headers", "--max-time", "20"};
  // With "-X HEAD" curl would still wait for the body that Content-Length announces; "-I" tells it
  // that none follows.
  if (method == "HEAD") args.push_back("-I");
  else args.insert(args.end(), {"-X", method});
  // The body goes through a file because a body of a mebibyte does not fit into one command line
  // argument, and --data-binary sends the bytes unchanged, line feeds included. An empty body adds
  // no data option at all.
  if (!body.empty()) {
    qx::testing::writeFile(dir + "/req", body);
    args.insert(args.end(), {"--data-binary", "@" + dir + "/req"});
  }
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  auto r = runProgram("curl", args);
  Reply rep;
  rep.headers = qx::testing::readFile(dir + "/headers");
  rep.body = qx::testing::readFile(dir + "/body");
  // In "HTTP/1.1 200 OK" the code starts at offset 9, after the version and a space, and ends at
  // offset 12. The size check makes sure all three digits are there, and atoi stops at the space
  // behind them.
  if (rep.headers.size() > 12) rep.status = std::atoi(rep.headers.c_str() + 9);
  std::system(("rm -rf " + dir).c_str());
  return rep;
}

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log.emplace(logDir);
    auto bound = api.bind("127.0.0.1:0");
    ASSERT_TRUE(bound.ok()) << bound.err.message();
    port = bound.value;
    serving = std::thread([this] { EXPECT_FALSE(api.serveBound()); });
  }
  void TearDown() override {
    api.stop();
    if (serving.joinable()) serving.join();
    unsetenv("QX_API_ORIGINS");
    log.reset();
    std::filesystem::remove_all(logDir);
  }
  std::string storedToken() { return tunnel.currentToken(); }
  bool gamesCached() {
    auto& ts = tunnel;
    std::lock_guard<std::mutex> l(ts.mu);
    return ts.cacheGame.has_value();
  }
  std::string logDir = qx::testing::tempDir();
  std::optional<qx::testing::BackendLog> log;
  TunnelState tunnel;  // fresh for each test: no token, nothing cached
  Services services;   // every operation in its empty form unless a test sets it
  ControlAPI api{services, tunnel, isAdminImpl};
  int port = 0;
  std::thread serving;
};

const char* kUnknown = "{\"error\":\"未知接口: %s\",\"success\":false}\n";
std::string unknownBody(const std::string& path) { return fmt(kUnknown, path); }

}  // namespace

TEST_F(ApiTest, MethodRuleOnKnownPaths) {
  struct Case {
    std::string method, path;
  } cases[] = {{"GET", "/api/start"}, {"POST", "/api/status"}, {"OPTIONS", "/api/token"},
               {"PUT", "/api/log"},   {"GET", "/api/quit"},    {"DELETE", "/api/stop_wg"}};
  for (const auto& c : cases) {
    Reply r = curlDo(port, c.method, c.path);
    EXPECT_EQ(r.status, 200) << c.method << " " << c.path;
    EXPECT_EQ(r.body, unknownBody(c.path)) << c.method << " " << c.path;
  }
  Reply head = curlDo(port, "HEAD", "/api/start");
  EXPECT_EQ(head.status, 200);
  EXPECT_NE(head.headers.find("application/json; charset=utf-8"), std::string::npos);
  // curl -I writes the headers where the body would go: no JSON may follow them.
  EXPECT_EQ(head.body.find('{'), std::string::npos) << head.body;
  EXPECT_FALSE(api.quitStarted()) << "GET /api/quit must not quit";
}

TEST_F(ApiTest, UnknownPathsAre404) {
  // These are near misses of real routes: a trailing slash, another letter case, an extra segment.
  // Paths have to match exactly.
  for (const char* path : {"/api/status/", "/api/Status", "/nope", "/api/start_sb/x", "/"}) {
    EXPECT_EQ(curlDo(port, "GET", path).status, 404) << path;
    EXPECT_EQ(curlDo(port, "POST", path).status, 404) << path;
  }
}

// Failures of a known route also travel with status 200, so a client has to read "success" in the
// body. The comparison covers the whole envelope, including its final line feed.
TEST_F(ApiTest, ReplyHeadersAndEnvelope) {
  Reply r = curlDo(port, "POST", "/api/start_wg");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.headers.find("Content-Type: application/json; charset=utf-8"), std::string::npos);
  EXPECT_NE(r.headers.find("Access-Control-Allow-Origin: *"), std::string::npos);
  EXPECT_EQ(r.body, "{\"error\":\"隧道接口启动尚未实现 (隧道已由 sing-box endpoint 承载)\",\"success\":false}\n");
  EXPECT_EQ(curlDo(port, "POST", "/api/stop_wg").body,
            "{\"error\":\"隧道接口停止尚未实现 (隧道已由 sing-box endpoint 承载)\",\"success\":false}\n");
}

TEST_F(ApiTest, TokenRoute) {
  const std::string noneYet = "{\"error\":\"后端尚未收到过 token, 请先 /api/start 连接\",\"success\":false}\n";
  const std::string empty = "{\"error\":\"token 不能为空\",\"success\":false}\n";
  const std::string updated = "{\"message\":\"登录态已更新\",\"success\":true}\n";

  EXPECT_EQ(curlDo(port, "POST", "/api/token", {}, R"({"token":"abc"})").body, noneYet);
  EXPECT_EQ(storedToken(), "") << "nothing stored before a first token";
  for (const char* body : {R"({"token":"   "})", "token=abc", "", R"(["token"])", R"({"token":5})", R"({"token":"ab)"})
    EXPECT_EQ(curlDo(port, "POST", "/api/token", {}, body).body, empty) << body;

  tunnel.setToken("old");
  {
    auto& ts = tunnel;
    std::lock_guard<std::mutex> l(ts.mu);
    ts.cacheGame = std::vector<gameEntry>{{"game.exe", "", "", ""}};
  }
  EXPECT_EQ(curlDo(port, "POST", "/api/token", {}, R"({"token":" old "})").body, updated);
  EXPECT_TRUE(gamesCached()) << "same token keeps the caches";
  EXPECT_NE(logLines().back().find("[TOKEN] 收到 /api/token, 与现有相同, 未作废缓存"), std::string::npos);

  EXPECT_EQ(curlDo(port, "POST", "/api/token", {}, R"({"token":"new"})").body, updated);
  EXPECT_EQ(storedToken(), "new");
  EXPECT_FALSE(gamesCached()) << "a new token drops the caches";
  EXPECT_NE(logLines().back().find("[TOKEN] 收到 /api/token, 已更新并作缓存 (隧道与内核不动)"), std::string::npos);
}

TEST_F(ApiTest, BodyIsCutAtOneMebibyte) {
  tunnel.setToken("old");
  auto bodyOf = [](size_t total) {
    std::string head = R"({"token":"fresh","pad":")", tail = "\"}";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  EXPECT_EQ(curlDo(port, "POST", "/api/token", {}, bodyOf(maxBodyBytes)).body,
            "{\"message\":\"登录态已更新\",\"success\":true}\n");
  EXPECT_EQ(storedToken(), "fresh");
  EXPECT_EQ(curlDo(port, "POST", "/api/token", {}, bodyOf(maxBodyBytes + 1)).body,
            "{\"error\":\"token 不能为空\",\"success\":false}\n");
}

TEST_F(ApiTest, StatusKeysOrderAndEscapesOnTheWire) {
  services.health = [] {
    HealthView h;
    h.reason = "<a&b>";
    h.delayMs = 0;
    return h;
  };
  Reply r = curlDo(port, "GET", "/api/status");
  ASSERT_EQ(r.status, 200);
  auto j = parseJSON(r.body).value;
  EXPECT_EQ(j.size(), 27u);
  EXPECT_TRUE(j["tunnel_ms"].is_null());
  EXPECT_TRUE(j["games_running"].is_array() && j["games_running"].empty());
  EXPECT_EQ(j["sb_config"], "(内存配置, 不落盘)");
  EXPECT_EQ(j["version"], "2.7.1");
  EXPECT_NE(r.body.find("\"tunnel_reason\":\"\\u003ca\\u0026b\\u003e\""), std::string::npos) << r.body;
  // Keys in byte order.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  size_t last = 0;
  for (const auto& k : keys) {
    size_t at = r.body.find("\"" + k + "\":");
    ASSERT_NE(at, std::string::npos) << k;
    EXPECT_GT(at, last) << k;
    last = at;
  }
  EXPECT_EQ(r.body.back(), '\n');

  services.health = [] {
    HealthView h;
    h.delayMs = 42;
    return h;
  };
  services.gamesRunning = [] { return std::vector<std::string>{"game.exe"}; };
  j = parseJSON(curlDo(port, "GET", "/api/status").body).value;
  EXPECT_EQ(j["tunnel_ms"], 42);
  EXPECT_EQ(j["games_running"], Json::array({"game.exe"}));
}

TEST_F(ApiTest, LogRouteShowsTheLast80LinesAndAllLines) {
  // Of n0 to n99 the last 80 are n20 to n99, joined by 79 line feeds with none at the end. The
  // count of 100 also requires that the log request adds no line of its own.
  for (int i = 0; i < 100; ++i) logMsg("[T] n%d", i);
  auto j = parseJSON(curlDo(port, "GET", "/api/log").body).value;
  ASSERT_TRUE(j["success"].get<bool>());
  ASSERT_EQ(j["lines"].size(), 100u);
  std::string text = j["log"];
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 79);
  EXPECT_NE(text.find("[T] n20"), std::string::npos);
  EXPECT_EQ(text.find("[T] n19"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
}

TEST_F(ApiTest, RefusesWebPagesAndRebindingHosts) {
  tunnel.setToken("old");
  const std::string body = R"({"token":"stolen"})";
  struct Case {
    std::vector<std::string> headers;
    bool refused;
  } cases[] = {
      {{"-H", "Origin: https://evil.example", "-H", "Content-Type: text/plain"}, true},
      {{"-H", "Origin: null"}, true},
      {{"-H", "Origin: http://192.168.1.5:8080"}, true},
      {{"-H", "Host: evil.example"}, true},
      {{"-H", "Host: evil.example:8090"}, true},
      {{"-H", "Origin: file://"}, true},
      {{}, false},
      {{"-H", "Origin: http://127.0.0.1:5173"}, false},
      {{"-H", "Origin: http://localhost"}, false},
      {{"-H", "Host: localhost:8090"}, false},
      {{"-H", "Host: [::1]:8090"}, false},
  };
  for (const auto& c : cases) {
    tunnel.setToken("old");
    Reply r = curlDo(port, "POST", "/api/token", c.headers, body);
    std::string what = c.headers.empty() ? "(none)" : c.headers.back();
    if (c.refused) {
      EXPECT_EQ(r.status, 403) << what;
      auto j = parseJSON(r.body).value;
      EXPECT_EQ(j["success"], false) << what;
      EXPECT_NE(jsonStr(j, "error").find("拒绝请求"), std::string::npos) << what;
      EXPECT_EQ(storedToken(), "old") << what << ": a refused request changes nothing";
    } else {
      EXPECT_EQ(r.status, 200) << what;
      EXPECT_EQ(storedToken(), "stolen") << what;
    }
  }
  // A status read from a rebinding site is refused too.
  EXPECT_EQ(curlDo(port, "GET", "/api/status", {"-H", "Host: attacker.example"}).status, 403);
  // An origin the settings allow passes. The setting is made before the
  // server that reads it starts, as in the running backend.
  api.stop();
  serving.join();
  setenv("QX_API_ORIGINS", "https://panel.example", 1);
  ControlAPI allowing{services, tunnel, isAdminImpl};
  auto bound = allowing.bind("127.0.0.1:0");
  ASSERT_TRUE(bound.ok()) << bound.err.message();
  std::thread servingAllowed([&] { EXPECT_FALSE(allowing.serveBound()); });
  EXPECT_EQ(curlDo(bound.value, "GET", "/api/status", {"-H", "Origin: https://panel.example"}).status, 200);
  allowing.stop();
  servingAllowed.join();
}

TEST_F(ApiTest, SlowStartDoesNotHoldUpStatus) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  services.start = [&](const Json&) {
    std::unique_lock<std::mutex> l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    return Json{{"success", true}, {"message", "started"}};
  };
  std::thread starter([&] { EXPECT_EQ(curlDo(port, "POST", "/api/start").status, 200); });
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return entered; }));
  }
  // While the start handler is blocked, status still answers.
  EXPECT_EQ(curlDo(port, "GET", "/api/status").status, 200);
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  starter.join();
}

// Each API answers from the operations it was made with: the routes, the
// status sources and the quit steps of one never reach the other.
TEST_F(ApiTest, TwoAPIsAnswerFromTheirOwnOperations) {
  services.start = [](const Json&) { return Json{{"success", true}, {"message", "mine"}}; };
  services.gamesRunning = [] { return std::vector<std::string>{"mine.exe"}; };
  Services otherServices;
  std::atomic<int> otherStops{0};
  otherServices.stopServices = [&otherStops] { ++otherStops; };
  TunnelState otherTunnel;
  ControlAPI other{otherServices, otherTunnel, isAdminImpl};
  auto bound = other.bind("127.0.0.1:0");
  ASSERT_TRUE(bound.ok()) << bound.err.message();
  std::thread servingOther([&] { EXPECT_FALSE(other.serveBound()); });

  EXPECT_EQ(curlDo(port, "POST", "/api/start").body, "{\"message\":\"mine\",\"success\":true}\n");
  EXPECT_EQ(curlDo(bound.value, "POST", "/api/start").body, "{\"error\":\"会话功能尚未就绪\",\"success\":false}\n")
      << "the other API's start is still the empty one";
  EXPECT_EQ(parseJSON(curlDo(port, "GET", "/api/status").body).value["games_running"], Json::array({"mine.exe"}));
  EXPECT_EQ(parseJSON(curlDo(bound.value, "GET", "/api/status").body).value["games_running"], Json::array());

  // The other's quit runs its own steps and ends only its own serving.
  EXPECT_EQ(curlDo(bound.value, "POST", "/api/quit").status, 200);
  servingOther.join();
  EXPECT_EQ(otherStops.load(), 1);
  EXPECT_EQ(curlDo(port, "GET", "/api/status").status, 200) << "this API still serves";
}

TEST(ApiUnit, CheckRequestSourceTable) {
  // hasOrigin separates a missing Origin header, which passes, from one that is present but empty,
  // which is refused. The rows with a loopback name in front of another domain guard against a
  // mere prefix comparison.
  struct Case {
    std::string host;
    bool hasOrigin;
    std::string origin;
    bool refused;
  } cases[] = {
      {"", false, "", false},
      {"127.0.0.1:8090", false, "", false},
      {"127.0.0.5", false, "", false},
      {"LOCALHOST:1", false, "", false},
      {"myhost:8090", false, "", false},  // the listen host itself
      {"127.0.0.1.evil.example", false, "", true},
      {"localhost.evil.example:80", false, "", true},
      {"", true, "", true},
      {"", true, "null", true},
      {"", true, "http://[::1]:3000", false},
      {"", true, "https://127.0.0.1", false},
      {"", true, "chrome-extension://abc", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(static_cast<bool>(checkRequestSource(c.host, c.hasOrigin, c.origin, "myhost")), c.refused)
        << c.host << " | " << c.origin;
}

TEST(ApiUnit, DecodeBodyAndEnvelopes) {
  EXPECT_EQ(decodeBody("{\"a\":1}"), Json({{"a", 1}}));
  // Whatever is not a JSON object, broken or merely of another type, becomes an empty object, so
  // handlers can look up keys without checking the type first.
  for (const char* bad : {"", "{", "[1]", "\"x\"", "null", "12"}) EXPECT_EQ(decodeBody(bad), Json::object()) << bad;
  // Both extra objects are merged into the envelope and the later one wins: "node" is first {} and
  // ends as 1.
  EXPECT_EQ(marshalJSON(ok("m", Json{{"node", Json::object()}}, Json{{"node", 1}, {"x", true}})),
            R"({"message":"m","node":1,"success":true,"x":true})");
  EXPECT_EQ(marshalJSON(failWith("e", "node", Json::object())), R"({"error":"e","node":{},"success":false})");
}
