/*
 * Exercises the WARP backup exit against a fake scanner on the local machine. Free functions ask
 * the scanner for its best endpoints, parse an endpoint text and load the account file; a
 * WarpState adds a six-hour cache, the last error, the status block, injection into a document and
 * probe reports. The settings are environment variables that take effect on the next call, so
 * tests change them midway. Cache age follows a fake clock, but probe reports run in the
 * background in real time, so tests poll for their outcome.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "common/clock.h"
#include "cp_test_support.h"
#include "server/controlplane/channel_exits.h"
#include "server/controlplane/device_key.h"
#include "server/controlplane/warp.h"
#include "fixtures/controlplane/fake_scanner.h"

using namespace qx;
using namespace qx::server;
using namespace qx::server::cptest;
using namespace qx::testing;

namespace {

// Both address families are present, so a fetched endpoint should carry two tunnel addresses. The
// extra account_id must not disturb the loading.
const char* accountBoth = R"({"private_key": "WARPPRIV=", "peer_public_key": "WARPPEER=", "ipv4": "172.16.0.2",
  "ipv6": "2606:4700:110:8a36::1", "account_id": "ignored"})";

// extra holds the top-level fields about the age of the data as raw JSON, so a case can replace
// both at once.
std::string bestReply(const std::string& entries, const std::string& extra = R"("stale": false, "data_age_seconds": 60)") {
  return "{" + extra + R"(, "endpoints": [)" + entries + "]}";
}

// client is pasted in as raw JSON and not as a quoted string, which lets it be null or an object
// of measurements.
std::string entry(const std::string& endpoint, const std::string& proto, const std::string& client = "null") {
  return R"({"endpoint": ")" + endpoint + R"(", "proto": ")" + proto + R"(", "colo": "NRT", "seen_as": "JP",
    "score": 93.25, "age_seconds": 120, "client": )" +
         client + "}";
}

class WarpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With a proxy set in the environment, requests to the local fake could be sent elsewhere.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      unsetenv(v);
    // The extra slashes make the tests also cover trailing slashes in the configured address.
    setenv("VTR_CLOUD_URL", (scanner.base() + "//").c_str(), 1);
    setenv("VTR_BEST_API_KEY", "scan-key", 1);
    setenv("VTR_ACCOUNT_FILE", account.c_str(), 1);
    setenv("VTR_REGION", "HK", 1);
    writeFile(account, accountBoth);
  }
  void TearDown() override {
    for (const char* v : {"VTR_CLOUD_URL", "VTR_BEST_API_KEY", "VTR_ACCOUNT_FILE", "VTR_REGION"}) unsetenv(v);
    std::filesystem::remove_all(dir);
  }
  // Reports finish on another thread, so the status is polled every 10 ms and given up after 500
  // tries, about five seconds.
  bool waitLastProbe(const std::string& want) {
    for (int i = 0; i < 500; ++i) {
      if (warp.state().warpStatus()["last_probe"] == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string dir = tempDir();
  // Built from dir, so it must stay declared after it.
  std::string account = dir + "/vantrel-account.json";
  FakeScanner scanner;
  FakeClock clk;
  LogCapture log;
  // Declared after the scanner, the clock and the log, so it is destroyed before them. Its end
  // waits for reports in flight, which still need the scanner.
  TestWarp warp{clk};
};

}  // namespace

TEST_F(WarpTest, QueryAndChosenEdge) {
  scanner.best(200,
               bestReply(entry("a.example:1", "awg") + "," + entry("b.example:2", "AWG") + "," +
                         entry("162.159.192.7:2408", "wg", R"({"samples": 12, "ok_ratio": 0.75, "avg_ping_ms": 80})")));
  // Calls the fetch itself, without a WarpState, so no cache stands between the test and the
  // scanner.
  auto f = fetchWarpEndpoint();
  ASSERT_TRUE(f.ok()) << f.err.message();
  // Compared as a whole string, so both the parameters and their order are fixed.
  EXPECT_EQ(scanner.lastQuery(), "limit=5&exclude_node=DME&with_probes=1&region=HK");
  EXPECT_EQ(scanner.lastAuth(), "Bearer scan-key");
  EXPECT_FALSE(f.value.stale);
  EXPECT_EQ(f.value.cloudAgeSec, 60);
  // Keys with a leading underscore are notes for logs and status and are stripped at injection.
  // "_client" sums up the measurements: 12 samples with a ratio of 0.75 read as 12 and 75%.
  Json want{{"type", "wireguard"},
            {"tag", "warp-ep"},
            {"mtu", 1280},
            {"address", {"172.16.0.2/32", "2606:4700:110:8a36::1/128"}},
            {"private_key", "WARPPRIV="},
            {"peers",
             {{{"address", "162.159.192.7"},
               {"port", 2408},
               {"public_key", "WARPPEER="},
               {"allowed_ips", {"0.0.0.0/0", "::/0"}},
               {"persistent_keepalive_interval", 25}}}},
            {"_endpoint", "162.159.192.7:2408"},
            {"_client", "12条/成功75%"}};
  EXPECT_EQ(f.value.endpoint, want);
  // The two awg entries come first in the list and are passed over whatever their letter case,
  // which gives the count of 2. The score 93.25 is shown with one decimal as 93.2.
  EXPECT_TRUE(log.has("[WARP] 选中端点 162.159.192.7:2408 (节点 NRT 出口 JP 分 93.2, 跳过 2 个 awg)")) << log.all();
}

TEST_F(WarpTest, QueryFailures) {
  std::string onlyAwg = bestReply(entry("a:1", "awg") + "," + entry("b:1", "awg") + "," + entry("c:1", "Awg"));
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;
    // Set where the rest of the message is the JSON parser's own wording, so that only our prefix
    // is compared.
    bool prefixOnly = false;
  };
  // An empty list and a missing "endpoints" key lead to the same message, while a list of awg
  // entries alone gets its own, with the number of candidates.
  std::vector<Case> cases = {
      {"only awg", 200, onlyAwg,
       "3 个候选全是 awg 端点, 而 sing-box 不支持 AmneziaWG。请让扫描 agent 改用 -p wg 重扫(裸 WireGuard)"},
      {"no candidates", 200, bestReply(""), "控制面没有可用端点(排除 DME 后)"},
      {"no endpoints key", 200, "{}", "控制面没有可用端点(排除 DME 后)"},
      {"status", 503, "busy", "控制面返回 503"},
      {"not JSON", 200, "{oops", "解析控制面响应: ", true},
      {"wrong type", 200, R"({"endpoints": [{"score": "high"}]})", "解析控制面响应: ", true},
      {"bad endpoint text", 200, bestReply(entry("no-port", "wg")), "端点格式不对: \"no-port\""},
  };
  for (const auto& c : cases) {
    scanner.best(c.status, c.body);
    auto f = fetchWarpEndpoint();
    ASSERT_FALSE(f.ok()) << c.name;
    if (c.prefixOnly) {
      EXPECT_EQ(f.err.message().rfind(c.error, 0), 0u) << c.name << ": " << f.err.message();
    } else {
      EXPECT_EQ(f.err.message(), c.error) << c.name;
    }
  }

  // A refused connection has its own prefix, so it can be told from a scanner that answers with an
  // error status.
  setenv("VTR_CLOUD_URL", ("http://127.0.0.1:" + std::to_string(freePort())).c_str(), 1);
  auto down = fetchWarpEndpoint();
  EXPECT_EQ(down.err.message().rfind("访问控制面失败: ", 0), 0u) << down.err.message();
  // Only slashes leave nothing once they are trimmed, which counts as not configured.
  setenv("VTR_CLOUD_URL", "///", 1);
  EXPECT_EQ(fetchWarpEndpoint().err.message(), "未配置 VTR_CLOUD_URL");
}

TEST_F(WarpTest, EndpointTexts) {
  struct Case {
    std::string text;
    std::string host;  // empty: error expected
    int port;
    std::string error;
  };
  // Brackets around an IPv6 address are removed. Ports must be whole numbers from 1 to 65535, so
  // 0, 65536, "24x" and a number too long for an integer are refused as ports, while a missing
  // host, colon or port is refused as a wrong format.
  std::vector<Case> cases = {
      {"[2606:4700:d0::a29f:c001]:2408", "2606:4700:d0::a29f:c001", 2408, ""},
      {"162.159.192.1:500", "162.159.192.1", 500, ""},
      {"engage.example:65535", "engage.example", 65535, ""},
      {"nocolon", "", 0, "端点格式不对: \"nocolon\""},
      {":2408", "", 0, "端点格式不对: \":2408\""},
      {"1.2.3.4:", "", 0, "端点格式不对: \"1.2.3.4:\""},
      {"1.2.3.4:0", "", 0, "端点端口不对: \"1.2.3.4:0\""},
      {"1.2.3.4:65536", "", 0, "端点端口不对: \"1.2.3.4:65536\""},
      {"1.2.3.4:24x", "", 0, "端点端口不对: \"1.2.3.4:24x\""},
      {"1.2.3.4:99999999999999999999", "", 0, "端点端口不对: \"1.2.3.4:99999999999999999999\""},
  };
  for (const auto& c : cases) {
    auto ep = buildWarpEndpoint(c.text);
    if (c.host.empty()) {
      EXPECT_EQ(ep.err.message(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(ep.ok()) << c.text << ": " << ep.err.message();
    EXPECT_EQ(ep.value["peers"][0]["address"], c.host) << c.text;
    EXPECT_EQ(ep.value["peers"][0]["port"], c.port) << c.text;
  }
}

TEST_F(WarpTest, AccountFile) {
  struct Case {
    std::string content;  // "-": no file
    Json address;         // null: error expected
    std::string error;
  };
  // A single address family is enough and gets the prefix for one host, /32 or /128. The
  // upper-case "IPV4" is accepted, so field names are matched without regard to case.
  std::vector<Case> cases = {
      {R"({"private_key": "P", "peer_public_key": "Q", "ipv6": "fd01::5"})", {"fd01::5/128"}, ""},
      {R"({"private_key": "P", "peer_public_key": "Q", "IPV4": "172.16.0.2"})", {"172.16.0.2/32"}, ""},
      {R"({"private_key": "", "peer_public_key": "Q", "ipv4": "1.2.3.4"})", nullptr,
       account + " 账号不完整, 先跑一次 `vantrel register`"},
      {R"({"private_key": "P", "ipv4": "1.2.3.4"})", nullptr, account + " 账号不完整, 先跑一次 `vantrel register`"},
      {R"({"private_key": "P", "peer_public_key": "Q"})", nullptr, account + " 没有隧道地址"},
      {"-", nullptr, "读 WARP 账号 " + account + ": open " + account + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    // Removes what the previous case or SetUp left, so that "-" really means no file.
    std::filesystem::remove(account);
    if (c.content != "-") writeFile(account, c.content);
    auto a = loadWarpAccount();
    if (c.address.is_null()) {
      EXPECT_EQ(a.err.message(), c.error) << c.content;
    } else {
      ASSERT_TRUE(a.ok()) << c.content << ": " << a.err.message();
      EXPECT_EQ(a.value["address"], c.address);
      EXPECT_EQ(a.value["private_key"], "P");
      EXPECT_EQ(a.value["peer_public_key"], "Q");
    }
  }
  // Valid JSON that is not an object must still fail as a parse error.
  writeFile(account, "[1]");
  EXPECT_EQ(loadWarpAccount().err.message().rfind("解析 " + account + ": ", 0), 0u);
}

TEST_F(WarpTest, SixHourCacheAndFailureKeepsTheOldEdge) {
  scanner.best(200, bestReply(entry("162.159.192.7:2408", "wg")));
  ASSERT_TRUE(warp.state().warpEndpoint().has_value());
  // One second short of the limit the cached edge is still used, so the scanner has been asked
  // just once.
  clk.advance(std::chrono::hours(6) - std::chrono::seconds(1));
  ASSERT_TRUE(warp.state().warpEndpoint().has_value());
  EXPECT_EQ(scanner.bestCount(), 1);
  EXPECT_TRUE(warp.state().warpHasEndpoint());

  // Brings the age to six hours and one second, past the limit.
  clk.advance(std::chrono::seconds(2));
  scanner.best(503, "down");
  // Each call asks the scanner again and falls back to the expired edge: 1 + 3 gives the 4
  // requests checked below, while the repeated error is logged only once.
  for (int i = 0; i < 3; ++i) {
    auto ep = warp.state().warpEndpoint();
    ASSERT_TRUE(ep.has_value());
    EXPECT_EQ((*ep)["_endpoint"], "162.159.192.7:2408");
  }
  EXPECT_EQ(scanner.bestCount(), 4);  // an expired cache asks every time
  EXPECT_EQ(log.countContaining("[WARP] 取端点失败: 控制面返回 503"), 1u) << log.all();
  EXPECT_EQ(warp.state().warpStatus()["error"], "控制面返回 503");
  // An edge is still held, but the last fetch failed, and that alone makes the exit count as not
  // enabled.
  EXPECT_FALSE(warp.state().warpEnabled());

  // A success replaces the edge and clears the error, which enables the exit again.
  scanner.best(200, bestReply(entry("162.159.193.9:4500", "wg")));
  ASSERT_EQ((*warp.state().warpEndpoint())["_endpoint"], "162.159.193.9:4500");
  EXPECT_EQ(warp.state().warpStatus()["error"], "");
  EXPECT_EQ(warp.state().warpStatus()["endpoint"], "162.159.193.9:4500");
  EXPECT_TRUE(warp.state().warpEnabled());
}

TEST_F(WarpTest, StaleScanData) {
  struct Case {
    std::string extra;
    std::string age;
    int64_t cloudAge;
  };
  // 9000 seconds are shown as 2.5 hours. A null age is shown as unknown and reported as 0 in the
  // status.
  for (const auto& c : {Case{R"("stale": true, "data_age_seconds": 9000)", "2.5 小时", 9000},
                        Case{R"("stale": true, "data_age_seconds": null)", "未知", 0}}) {
    // A new state has an empty cache; without it the second case would be served the first one's
    // edge.
    warp.renew();
    scanner.best(200, bestReply(entry("162.159.192.7:2408", "wg"), c.extra));
    auto ep = warp.state().warpEndpoint();
    ASSERT_TRUE(ep.has_value());
    EXPECT_EQ((*ep)["_stale"], c.age);
    EXPECT_TRUE(log.has("[WARP] !! 云端数据已陈旧(" + c.age +
                        "), 端点很可能握手失败。这不是网络问题, 是扫描 agent 没在跑 —— 该查 VPS 上的 vtr-agent"))
        << log.all();
    Json st = warp.state().warpStatus();
    EXPECT_EQ(st["cloud_stale"], true);
    EXPECT_EQ(st["cloud_age_sec"], c.cloudAge);
    std::string at = st["cloud_stale_at"];
    // The time is not compared with a fixed value, so only its form is checked: date, time,
    // optional fraction and a zone.
    EXPECT_TRUE(std::regex_match(at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))"))) << at;
    // This value stands for "not stale" in the status, as the last check of the test shows.
    EXPECT_NE(at, "0001-01-01T00:00:00Z");

    // Injection takes the edge from the cache and must repeat the warning, since no new fetch
    // happens that would give it.
    Json doc = Json::object();
    ASSERT_TRUE(warp.state().injectWarpEndpoint(doc));
    EXPECT_TRUE(log.has("[WARP] !! 注意: 该端点来自陈旧数据(" + c.age + "), 装配成功不代表握手会成功")) << log.all();
  }
  // Fresh data again clears the stale mark.
  clk.advance(std::chrono::hours(7));
  // Seven hours on, the cache has expired, so the fresh reply is really fetched and can reset the
  // mark.
  scanner.best(200, bestReply(entry("162.159.192.7:2408", "wg")));
  ASSERT_TRUE(warp.state().warpEndpoint().has_value());
  EXPECT_EQ(warp.state().warpStatus()["cloud_stale"], false);
  EXPECT_EQ(warp.state().warpStatus()["cloud_stale_at"], "0001-01-01T00:00:00Z");
}

TEST_F(WarpTest, InjectionStripsAnnotationsOnACopy) {
  scanner.best(200, bestReply(entry("[2606:4700:d0::a29f:c001]:2408", "wg", R"({"samples": 3, "ok_ratio": 1})")));
  // The document already has a warp-ep entry. It must be replaced rather than joined by a second
  // one, and its neighbour and the outbounds must stay as they are.
  Json doc = Json::parse(R"({"endpoints": [{"tag": "warp-ep", "old": true}, {"tag": "other"}],
    "outbounds": [{"tag": "direct"}]})");
  ASSERT_TRUE(warp.state().injectWarpEndpoint(doc));
  const Json& eps = doc["endpoints"];
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_EQ(eps[0]["tag"], "warp-ep");
  EXPECT_EQ(eps[0]["peers"][0]["address"], "2606:4700:d0::a29f:c001");
  // "old" is among them to show that the earlier entry was replaced as a whole and not merged with
  // the new one.
  for (const char* k : {"_endpoint", "_client", "_stale", "old"}) EXPECT_FALSE(eps[0].contains(k)) << k;
  EXPECT_EQ(eps[1]["tag"], "other");
  EXPECT_EQ(doc["outbounds"], Json::parse(R"([{"tag": "direct"}])"));
  EXPECT_TRUE(log.has("[WARP] 已装配 [2606:4700:d0::a29f:c001]:2408, 客户端实测 3条/成功100% (备用通道, 仅在 wg/hy2/trojan 全不通时才用)"))
      << log.all();
  // The cache keeps its annotations for the next start.
  EXPECT_EQ((*warp.state().warpEndpoint())["_endpoint"], "[2606:4700:d0::a29f:c001]:2408");

  // Then the WireGuard endpoint goes in front of it.
  setenv("APPDATA", dir.c_str(), 1);
  // Made after APPDATA is set, so the search for a legacy key file stays in the test directory.
  // The optional lets the key go before APPDATA is unset.
  std::optional<TestDeviceKey> key(std::in_place);
  wgConfig wg;
  wg.WGIP = "10.7.0.9";
  wg.Enabled = true;
  // No Trojan or Hysteria2 parameters, so only the endpoints are of interest here.
  ChannelParams noChannels;
  auto built = buildWGEndpoint(key->store(), noChannels, doc, wg);
  ASSERT_FALSE(built.err);
  ASSERT_EQ(built.doc["endpoints"].size(), 3u);
  EXPECT_EQ(built.doc["endpoints"][0]["tag"], "wg-ep");
  EXPECT_EQ(built.doc["endpoints"][1]["tag"], "warp-ep");
  EXPECT_EQ(built.doc["endpoints"][2]["tag"], "other");
  key.reset();
  unsetenv("APPDATA");

  // A second start within 6 hours logs the same edge without asking again.
  Json second = Json::object();
  ASSERT_TRUE(warp.state().injectWarpEndpoint(second));
  EXPECT_EQ(scanner.bestCount(), 1);
  EXPECT_EQ(log.countContaining("[WARP] 已装配 [2606:4700:d0::a29f:c001]:2408"), 2u);
}

TEST_F(WarpTest, FeatureOffInjectsNothingAndSaysSoOnce) {
  unsetenv("VTR_CLOUD_URL");
  Json doc = Json::parse(R"({"endpoints": [{"tag": "x"}]})");
  Json before = doc;
  EXPECT_FALSE(warp.state().injectWarpEndpoint(doc));
  EXPECT_FALSE(warp.state().injectWarpEndpoint(doc));
  EXPECT_EQ(doc, before);
  // Both calls fail for the same reason, and the repeated message is held back.
  EXPECT_EQ(log.countContaining("[WARP] 取端点失败: 未配置 VTR_CLOUD_URL"), 1u) << log.all();
  EXPECT_FALSE(warp.state().warpHasEndpoint());
  EXPECT_FALSE(warp.state().warpEnabled());
  EXPECT_EQ(scanner.bestCount(), 0);
}

TEST_F(WarpTest, StatusBlock) {
  Json st = warp.state().warpStatus();
  // Before any fetch the exit already counts as enabled, because address, key and account file are
  // present. The age is null rather than 0, as there is no edge yet.
  EXPECT_EQ(st, Json::parse(R"({"enabled": true, "endpoint": "", "error": "", "last_probe": "", "age_sec": null,
    "cloud_stale": false, "cloud_age_sec": 0, "cloud_stale_at": "0001-01-01T00:00:00Z"})"));

  scanner.best(200, bestReply(entry("162.159.192.7:2408", "wg")));
  ASSERT_TRUE(warp.state().warpEndpoint().has_value());
  clk.advance(std::chrono::seconds(90));
  st = warp.state().warpStatus();
  // Two separate ages: age_sec is the time since the fetch by the state's clock, while
  // cloud_age_sec is what the scanner said about its data.
  EXPECT_EQ(st["age_sec"], 90);
  EXPECT_EQ(st["endpoint"], "162.159.192.7:2408");
  EXPECT_EQ(st["cloud_age_sec"], 60);

  struct Case {
    std::string name;
    std::function<void()> change;
  };
  std::vector<Case> off = {
      {"no key", [] { unsetenv("VTR_BEST_API_KEY"); }},
      {"no account file", [this] { std::filesystem::remove(account); }},
      {"no scanner", [] { setenv("VTR_CLOUD_URL", "/", 1); }},
  };
  for (const auto& c : off) {
    // No new fetch is made after the change: settings and account file are looked at when the
    // status is asked for.
    c.change();
    EXPECT_FALSE(warp.state().warpStatus()["enabled"]) << c.name;
    EXPECT_FALSE(warp.state().warpEnabled()) << c.name;
  }
}

TEST_F(WarpTest, ProbeReportsInTheBackground) {
  // The result is the first 16 hex digits of the digest. This one is the client_hash expected in
  // the report below, so it is taken over "quarx|" and the endpoint.
  EXPECT_EQ(sha256Hex("quarx|1.2.3.4:2408"), "125ed6d5973c588c");
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c14");

  // With the reply held back, the test can see the time between sending the report and its answer.
  scanner.holdProbes();
  warp.state().reportWarpProbe("1.2.3.4:2408", true, 87);  // returns while the scanner holds the reply
  for (int i = 0; i < 500 && scanner.probes().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(scanner.probes().size(), 1u);
  // The report has arrived but is not answered yet, so the status must not show it.
  EXPECT_EQ(warp.state().warpStatus()["last_probe"], "");
  scanner.release();
  EXPECT_TRUE(waitLastProbe("1.2.3.4:2408 ok=true 87ms"));
  // The whole body is compared as text, including the order of the fields and the region taken
  // from VTR_REGION.
  EXPECT_EQ(scanner.probes()[0],
            R"({"endpoints":[{"endpoint":"1.2.3.4:2408","client_hash":"125ed6d5973c588c","region":"HK","ok":true,"tun_ping_ms":87}]})");
  EXPECT_EQ(scanner.probeHeaders()[0], "Bearer scan-key|application/json");

  // Any status counts as an answer.
  scanner.probeStatus(500);
  warp.state().reportWarpProbe("5.6.7.8:500", false, 0);
  EXPECT_TRUE(waitLastProbe("5.6.7.8:500 ok=false 0ms"));

  // Nothing to report to, or nothing reported: no request.
  warp.state().reportWarpProbe("", true, 1);
  unsetenv("VTR_CLOUD_URL");
  warp.state().reportWarpProbe("9.9.9.9:1", true, 1);
  // That no request is sent can only be seen by waiting a little. The count stays at the two
  // reports made above.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(scanner.probes().size(), 2u);
}

TEST_F(WarpTest, UnreachableScannerLeavesTheLastProbe) {
  warp.state().reportWarpProbe("1.2.3.4:2408", true, 5);
  // A first report that succeeds gives the status a known value, which the failed one must not
  // overwrite.
  ASSERT_TRUE(waitLastProbe("1.2.3.4:2408 ok=true 5ms"));
  setenv("VTR_CLOUD_URL", ("http://127.0.0.1:" + std::to_string(freePort())).c_str(), 1);
  warp.state().reportWarpProbe("1.2.3.4:2408", false, 9);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(warp.state().warpStatus()["last_probe"], "1.2.3.4:2408 ok=true 5ms");
}

TEST_F(WarpTest, TwoStatesKeepTheirOwnCacheAndOutcomes) {
  scanner.best(200, bestReply(entry("162.159.192.7:2408", "wg")));
  // Shares the clock and the scanner settings with the fixture's state, so any difference between
  // the two comes from what each one stores.
  WarpState other{clk};
  ASSERT_TRUE(warp.state().warpEndpoint().has_value());
  EXPECT_TRUE(warp.state().warpHasEndpoint());
  EXPECT_FALSE(other.warpHasEndpoint()) << "the other state fetched nothing";
  EXPECT_EQ(other.warpStatus()["endpoint"], "");
  EXPECT_EQ(warp.state().warpStatus()["endpoint"], "162.159.192.7:2408");

  scanner.best(503, "busy");
  // This state never had an edge, so a failed fetch leaves it nothing to fall back on, unlike the
  // fixture's state.
  EXPECT_FALSE(other.warpEndpoint().has_value());
  EXPECT_EQ(other.warpStatus()["error"], "控制面返回 503");
  EXPECT_EQ(warp.state().warpStatus()["error"], "") << "the fixture's state keeps its own outcome";
  EXPECT_FALSE(other.warpEnabled());
  EXPECT_TRUE(warp.state().warpEnabled());

  other.reportWarpProbe("5.6.7.8:500", true, 3);
  for (int i = 0; i < 500 && other.warpStatus()["last_probe"] == ""; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(other.warpStatus()["last_probe"], "5.6.7.8:500 ok=true 3ms");
  EXPECT_EQ(warp.state().warpStatus()["last_probe"], "");
}

TEST_F(WarpTest, TwoStatesOnTwoClocksAgeTheirOwnCache) {
  scanner.best(200, bestReply(entry("162.159.192.7:2408", "wg")));
  FakeClock otherClock;
  WarpState other{otherClock};
  ASSERT_TRUE(warp.state().warpEndpoint().has_value());
  ASSERT_TRUE(other.warpEndpoint().has_value());
  ASSERT_EQ(scanner.bestCount(), 2);

  clk.advance(std::chrono::hours(1));
  EXPECT_EQ(warp.state().warpStatus()["age_sec"], 3600);
  EXPECT_EQ(other.warpStatus()["age_sec"], 0) << "the other state's clock has not moved";

  // Makes seven hours on this clock and none on the other, so only the fixture's cache is past its
  // limit.
  clk.advance(std::chrono::hours(6));
  ASSERT_TRUE(warp.state().warpEndpoint().has_value());
  EXPECT_EQ(scanner.bestCount(), 3) << "the fixture's cache expired on its clock";
  ASSERT_TRUE(other.warpEndpoint().has_value());
  EXPECT_EQ(scanner.bestCount(), 3) << "the other's cache still holds";
  // Exactly six hours already counts as expired, as the fourth request shows.
  otherClock.advance(std::chrono::hours(6));
  ASSERT_TRUE(other.warpEndpoint().has_value());
  EXPECT_EQ(scanner.bestCount(), 4);
}

// A report works on the state from another thread, so the state's destructor has to wait for it;
// otherwise the report would write to an object that is gone.
TEST_F(WarpTest, TheStateEndsAfterItsProbeReports) {
  scanner.holdProbes();
  std::optional<WarpState> state(std::in_place, clk);
  state->reportWarpProbe("1.2.3.4:2408", true, 87);
  for (int i = 0; i < 500 && scanner.probes().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(scanner.probes().size(), 1u);
  std::atomic<bool> ended{false};
  // The destructor is expected to block, so it runs on its own thread and leaves the test free to
  // release the scanner.
  std::thread end([&] {
    state.reset();
    ended = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(ended) << "the report in flight is waited for";
  // Has to come before the join, because the thread ends only when the held report is answered.
  scanner.release();
  end.join();
  EXPECT_TRUE(ended);
}
