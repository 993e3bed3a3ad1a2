#include <gtest/gtest.h>

#include <optional>

#include "common/json.h"
#include "cp_test_support.h"
#include "server/controlplane/channel_params.h"
#include "server/controlplane/relay_params.h"
#include "server/controlplane/worker_client.h"

using namespace qx;
using namespace qx::server;
using namespace qx::server::cptest;
using qx::testing::FakeControlPlane;

namespace {

// The hysteria2 object leaves out server_name and insecure, and the second game has nothing but a
// process, so one good reply also shows that missing fields decode to empty, zero or false.
const char* fullConfig = R"({
  "ok": true,
  "node": {"name": "hk-1", "region": "HK", "endpoint": "203.0.113.7:51820"},
  "trojan": {"server": "tj.example", "port": 443, "password": "pw", "server_name": "sni.example", "insecure": true},
  "hysteria2": {"server": "hy.example", "port": 8443, "password": "hpw"},
  "kq1": {"relay": "relay.example:7000", "psk": "secret-psk", "default": false},
  "games": [{"process": "game.exe", "tier": "pro", "transport": "udp", "ports": "udp:3000-3010"},
            {"process": "other.exe"}]
})";

}  // namespace

TEST(WorkerSignature, HmacOverTimestampLineFeedAndPath) {
  FakeClock clk;
  auto headers = signHeaders("tok", "/api/wg-config", clk.wallNow());
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"X-QX-VER", "2.7.1"}));
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(clk.wallNow().time_since_epoch()).count();
  EXPECT_EQ(headers[1], (std::pair<std::string, std::string>{"X-QX-TS", std::to_string(secs)}));
  EXPECT_EQ(headers[2].first, "X-QX-SIGN");
  EXPECT_EQ(headers[2].second, FakeControlPlane::signatureFor("tok", std::to_string(secs), "/api/wg-config"));
  EXPECT_EQ(headers[2].second.size(), 64u);
}

TEST(WorkerSignature, KnownAnswer) {
  FakeClock clk;
  clk.advance(WallTime(std::chrono::seconds(1700000000)) - clk.wallNow());
  auto headers = signHeaders("key", "/api/wg/register", clk.wallNow());
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers[1].second, "1700000000");
  // HMAC-SHA-256("key", "1700000000\n/api/wg/register"), computed with Python's hmac module.
  EXPECT_EQ(headers[2].second, "9a08b68249cf7217aee0f6b1d26a6122d584c6e454ecd93b34157b3b96010495");
}

TEST(WorkerBase, SetWorkerBaseCases) {
  struct Case {
    std::string raw;
    bool refused;
    std::string stored;  // when accepted
  };
  const std::string start = "https://start.example";
  std::vector<Case> cases = {
      {"", false, start},
      {"https://cp.example//", false, "https://cp.example"},
      {"https://cp.example/base/", false, "https://cp.example/base"},
      {"HTTPS://cp.example", false, "HTTPS://cp.example"},
      {"cp.example", true, ""},
      {"cp.example/api", true, ""},
      {"https://", true, ""},
      {" https://cp.example", true, ""},
      {"https://cp .example", true, ""},
      // Plain http would carry the bearer token in the clear: only for this machine.
      {"http://cp.example", true, ""},
      {"http://128.0.0.1:8787", true, ""},
      {"http://127.0.0.1:8787/", false, "http://127.0.0.1:8787"},
      {"http://127.9.9.9", false, "http://127.9.9.9"},
      {"http://localhost:8787", false, "http://localhost:8787"},
      {"http://LocalHost", false, "http://LocalHost"},
      {"http://[::1]:8787", false, "http://[::1]:8787"},
      {"http://[::2]:8787", true, ""},
      {"http://localhost.example.com", true, ""},
  };
  for (const auto& c : cases) {
    WorkerClient client;
    ASSERT_FALSE(client.setWorkerBase(start));
    Error e = client.setWorkerBase(c.raw);
    if (c.refused) {
      EXPECT_EQ(e.message(), "面板地址无效: " + c.raw) << c.raw;
      EXPECT_EQ(client.workerBase(), start) << c.raw;
    } else {
      EXPECT_FALSE(e) << c.raw << ": " << e.message();
      EXPECT_EQ(client.workerBase(), c.stored) << c.raw;
    }
  }
}

TEST(WorkerBase, DefaultComesFromTheSetting) {
  WorkerClient client;
  setenv("QX_WORKER_URL", "https://configured.example/", 1);
  EXPECT_EQ(client.workerBase(), "https://configured.example");
  unsetenv("QX_WORKER_URL");
  EXPECT_EQ(client.workerBase().rfind("https://", 0), 0u);
}

TEST(WorkerBase, TwoClientsKeepTheirOwnBase) {
  WorkerClient first, second;
  ASSERT_FALSE(first.setWorkerBase("https://one.example/"));
  ASSERT_FALSE(second.setWorkerBase("http://127.0.0.1:8787"));
  EXPECT_EQ(first.workerBase(), "https://one.example");
  EXPECT_EQ(second.workerBase(), "http://127.0.0.1:8787");
}

TEST(WorkerFailureText, ControlPlaneClassification) {
  struct Case {
    std::string text;
    bool controlPlane;
  };
  std::vector<Case> cases = {
      {"", false},
      {"Worker HTTP 503: busy", true},
      {"worker http 502: x", true},
      {"Worker 返回错误: 账号已过期", true},
      {"Worker 不可达 (重试中)", true},
      {"Post \"https://x/api/wg/register\": dial tcp 10.0.0.1:443: connect: connection refused", true},
      {"lookup api.example on 127.0.0.53:53: no such host", true},
      {"getaddrinfo failed", true},
      {"net/http: TLS handshake timeout", true},
      {"handshake timeout", false},
      {"Connection Refused", true},
      {"服务端已停用该设备的隧道 (enabled=false)", false},
      {"Worker 未返回隧道参数", false},
      // The same failures as this program's transport words them.
      {"Post \"https://x/api/wg/register\": Could not resolve host: x", true},
      {"Get \"https://127.0.0.1:1/\": Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server", true},
      {"Get \"https://x/\": Connection timed out after 15001 milliseconds", true},
      {"Get \"https://x/\": OpenSSL SSL_connect: Connection reset by peer in connection to x:443", true},
      {"Get \"https://x/\": Operation timed out after 15000 milliseconds with 0 bytes received", false},
      {"Get \"https://x/\": SSL certificate problem: unable to get local issuer certificate", false},
  };
  for (const auto& c : cases) EXPECT_EQ(registerFailureIsControlPlane(c.text), c.controlPlane) << c.text;
}

class FetchGamesTest : public ControlPlaneTest {};

TEST_F(FetchGamesTest, GoodReplyStoresEveryChannelAndReturnsNodeAndGames) {
  cp.reply(pathWGConfig, replyOf(200, fullConfig));
  auto r = worker.client().fetchGames(channelParams, testToken);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "配置已更新");
  EXPECT_EQ(r.node.Name, "hk-1");
  EXPECT_EQ(r.node.Region, "HK");
  EXPECT_EQ(r.node.Endpoint, "203.0.113.7:51820");
  ASSERT_EQ(r.games.size(), 2u);
  EXPECT_EQ(r.games[0], (gameEntry{"game.exe", "pro", "udp", "udp:3000-3010"}));
  EXPECT_EQ(r.games[1], (gameEntry{"other.exe", "", "", ""}));

  EXPECT_EQ(channelParams.trojan.get(), (trojanCfg{"tj.example", 443, "pw", "sni.example", true}));
  EXPECT_EQ(channelParams.hy2.get(), (hy2Cfg{"hy.example", 8443, "hpw", "", false}));
  EXPECT_EQ(channelParams.relay.kq1Delivered(), (kq1Cfg{"relay.example:7000", "secret-psk", false}));
  EXPECT_TRUE(log.has("[TJ] 收到 Trojan 备份通道: tj.example:443 (insecure=true)")) << log.all();
  EXPECT_TRUE(log.has("[HY2] 收到 Hysteria2 通道: hy.example:8443 (UDP, 无 TCP 队头阻塞)")) << log.all();
  EXPECT_TRUE(log.has("[KQ1] 收到自研协议通道参数: 中继 relay.example:7000 (共享密钥已下发)")) << log.all();
  EXPECT_EQ(log.all().find("secret-psk"), std::string::npos);
  EXPECT_EQ(log.all().find(testToken), std::string::npos);

  auto got = cp.received(pathWGConfig);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].headers["authorization"], std::string("Bearer ") + testToken);
  EXPECT_EQ(got[0].headers["user-agent"], "Quarix/2.7.1");
  EXPECT_EQ(got[0].headers.count("content-type"), 0u);
  expectAllSigned();
}

TEST_F(FetchGamesTest, ReplyTable) {
  std::string longBody(300, 'b');
  longBody.replace(0, 5, "start");
  struct Case {
    std::string name;
    FakeControlPlane::Reply reply;
    bool ok;
    std::string message;  // exact, or the prefix when prefixOnly
    bool prefixOnly = false;
    bool paramsKept = true;  // the parameters stored before stay
  };
  FakeControlPlane::Reply redirect = replyOf(302, "moved elsewhere");
  redirect.headers = {{"Location", "https://elsewhere.example/api/wg-config"}};
  std::vector<Case> cases = {
      {"ok false with error", replyOf(200, R"({"ok": false, "error": "账号已封禁", "trojan": {}})"), false,
       "Worker 返回错误: 账号已封禁"},
      {"ok false without error", replyOf(200, R"({"ok": false})"), false, "Worker 返回错误: 未知错误"},
      {"redirect is not followed", redirect, false, "Worker HTTP 302: moved elsewhere"},
      {"404 means local configuration", replyOf(404, "nope"), true, "使用本地配置 (Worker API 未部署)"},
      {"500 body cut at 100 bytes", replyOf(500, longBody), false, "Worker HTTP 500: " + longBody.substr(0, 100)},
      {"not JSON", replyOf(200, "<html>"), false, "响应解析失败: ", true},
      {"wrong type", replyOf(200, R"({"ok": true, "games": "game.exe"})"), false, "响应解析失败: ", true},
      {"wrong type deep", replyOf(200, R"({"ok": true, "trojan": {"port": "443"}})"), false, "响应解析失败: ", true},
      {"fraction for an integer", replyOf(200, R"({"ok": true, "trojan": {"port": 443.5}})"), false,
       "响应解析失败: ", true},
      {"array instead of object", replyOf(200, "[]"), false, "响应解析失败: ", true},
      {"ok true clears what is missing", replyOf(200, R"({"ok": true})"), true, "配置已更新", false, false},
  };
  for (const auto& c : cases) {
    channelParams.trojan.set({"old.example", 1, "p", "", false});
    channelParams.hy2.set({"old-hy.example", 2, "p", "", false});
    channelParams.relay.setKQ1Params("old-relay:1", "k", false);
    cp.reply(pathWGConfig, c.reply);
    auto r = worker.client().fetchGames(channelParams, testToken);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    if (c.prefixOnly) {
      EXPECT_EQ(r.message.rfind(c.message, 0), 0u) << c.name << ": " << r.message;
      EXPECT_GT(r.message.size(), c.message.size()) << c.name;
    } else {
      EXPECT_EQ(r.message, c.message) << c.name;
    }
    EXPECT_TRUE(r.games.empty()) << c.name;
    EXPECT_EQ(r.node.Name, "") << c.name;
    EXPECT_EQ(channelParams.trojan.get().has_value(), c.paramsKept) << c.name;
    EXPECT_EQ(channelParams.hy2.get().has_value(), c.paramsKept) << c.name;
    EXPECT_EQ(channelParams.relay.kq1Delivered().has_value(), c.paramsKept) << c.name;
  }
  EXPECT_EQ(cp.count(pathWGConfig), cases.size());
  expectAllSigned();
}

TEST_F(FetchGamesTest, IncompleteChannelObjectsClearTheirStores) {
  struct Case {
    std::string body;
    bool trojan, hy2, kq1;
  };
  std::vector<Case> cases = {
      {R"({"ok": true, "trojan": {"server": "t", "password": ""}, "hysteria2": {"server": "h", "password": "p"},
           "kq1": {"relay": "r:1", "psk": "k"}})",
       false, true, true},
      {R"({"ok": true, "trojan": {"server": "", "password": "p"}, "hysteria2": {"password": "p"},
           "kq1": {"relay": "r:1", "psk": ""}})",
       false, false, false},
      {R"({"ok": true, "trojan": null, "hysteria2": {"server": "h", "password": "p"}, "kq1": {"relay": "", "psk": "k"}})",
       false, true, false},
  };
  for (const auto& c : cases) {
    channelParams.trojan.set({"old", 1, "p", "", false});
    channelParams.hy2.set({"old", 1, "p", "", false});
    channelParams.relay.setKQ1Params("old:1", "k", true);
    cp.reply(pathWGConfig, replyOf(200, c.body));
    ASSERT_TRUE(worker.client().fetchGames(channelParams, testToken).ok) << c.body;
    EXPECT_EQ(channelParams.trojan.get().has_value(), c.trojan) << c.body;
    EXPECT_EQ(channelParams.hy2.get().has_value(), c.hy2) << c.body;
    EXPECT_EQ(channelParams.relay.kq1Delivered().has_value(), c.kq1) << c.body;
  }
}

TEST_F(FetchGamesTest, LenientDecoding) {
  // Key names in any case, unknown keys ignored, missing keys zero, null as missing.
  cp.reply(pathWGConfig, replyOf(200, R"({"OK": true, "extra": {"x": [1, 2]}, "Node": {"NAME": "n", "Region": null},
    "GAMES": [{"Process": "a.exe", "PORTS": "27015", "unknown": 5}, null],
    "Trojan": {"SERVER": "t.example", "Password": "pw", "Port": 8443, "Server_Name": "sni"}})"));
  auto r = worker.client().fetchGames(channelParams, testToken);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.node.Name, "n");
  EXPECT_EQ(r.node.Region, "");
  ASSERT_EQ(r.games.size(), 2u);
  EXPECT_EQ(r.games[0], (gameEntry{"a.exe", "", "", "27015"}));
  EXPECT_EQ(r.games[1], gameEntry{});
  EXPECT_EQ(channelParams.trojan.get(), (trojanCfg{"t.example", 8443, "pw", "sni", false}));
}

TEST_F(FetchGamesTest, BodyBeyondOneMebibyteIsCutAndFailsToDecode) {
  std::string pad(workerBodyLimit, 'x');
  cp.reply(pathWGConfig, replyOf(200, R"({"ok": true, "pad": ")" + pad + R"("})"));
  auto r = worker.client().fetchGames(channelParams, testToken);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message.rfind("响应解析失败: ", 0), 0u) << r.message.substr(0, 200);

  // Just under the limit decodes.
  std::string fits(workerBodyLimit - 64, 'x');
  cp.reply(pathWGConfig, replyOf(200, R"({"ok": true, "pad": ")" + fits + R"("})"));
  EXPECT_TRUE(worker.client().fetchGames(channelParams, testToken).ok);
}

TEST_F(FetchGamesTest, TransportOutcomes) {
  EXPECT_EQ(worker.client().fetchGames(channelParams, "").message, "未设置 Token, 请先在客户端登录");
  EXPECT_FALSE(worker.client().fetchGames(channelParams, "").ok);
  EXPECT_EQ(cp.count(pathWGConfig), 0u);

  // A token the control plane rejects: its status and reason reach the caller.
  auto rejected = worker.client().fetchGames(channelParams, "wrong-token");
  EXPECT_FALSE(rejected.ok);
  EXPECT_EQ(rejected.message.rfind("Worker HTTP 401: ", 0), 0u) << rejected.message;

  // Nobody listening: the session goes on with local configuration.
  channelParams.trojan.set({"kept", 1, "p", "", false});
  ASSERT_FALSE(worker.client().setWorkerBase("https://127.0.0.1:" + std::to_string(qx::testing::freePort())));
  auto down = worker.client().fetchGames(channelParams, testToken);
  EXPECT_TRUE(down.ok);
  EXPECT_EQ(down.message, "使用本地配置 (Worker 不可达)");
  EXPECT_TRUE(channelParams.trojan.get().has_value());

  // A configured default that is no URL: the request cannot even be built.
  worker.renew();
  setenv("QX_WORKER_URL", "no url here", 1);
  auto unbuilt = worker.client().fetchGames(channelParams, testToken);
  EXPECT_FALSE(unbuilt.ok);
  EXPECT_EQ(unbuilt.message.rfind("构造请求失败: parse \"no url here/api/wg-config\"", 0), 0u) << unbuilt.message;
  EXPECT_EQ(worker.client().registerPeer(testToken, "k").err.message().rfind("parse ", 0), 0u);
  unsetenv("QX_WORKER_URL");

  // A certificate nobody trusts is a failure, not an absent control plane.
  ASSERT_FALSE(worker.client().setWorkerBase(cp.baseURL()));
  unsetenv("QX_CA_FILE");
  cp.reply(pathWGConfig, replyOf(200, fullConfig));
  auto untrusted = worker.client().fetchGames(channelParams, testToken);
  EXPECT_FALSE(untrusted.ok);
  EXPECT_EQ(untrusted.message.rfind("拉取配置失败: ", 0), 0u) << untrusted.message;
}

TEST_F(FetchGamesTest, EachClientStampsItsRequestsWithItsOwnClock) {
  cp.reply(pathWGConfig, replyOf(200, R"({"ok": true})"));
  // The fixture's client and control plane share a clock, so moving it keeps them in step.
  fakeClock.advance(std::chrono::hours(2));
  EXPECT_EQ(worker.client().fetchGames(channelParams, testToken).message, "配置已更新");
  ASSERT_EQ(cp.count(pathWGConfig), 1u);
  EXPECT_EQ(cp.received(pathWGConfig)[0].problem, "");

  FakeClock ownClock;  // two hours behind the control plane's
  WorkerClient behind{ownClock};
  ASSERT_FALSE(behind.setWorkerBase(cp.baseURL()));
  (void)behind.fetchGames(channelParams, testToken);
  ASSERT_EQ(cp.count(pathWGConfig), 2u);
  EXPECT_EQ(cp.received(pathWGConfig)[1].problem, "X-QX-TS too far from now");
  auto stamp = std::chrono::duration_cast<std::chrono::seconds>(ownClock.wallNow().time_since_epoch()).count();
  EXPECT_EQ(cp.received(pathWGConfig)[1].headers["x-qx-ts"], std::to_string(stamp));
}

TEST_F(FetchGamesTest, EachClientAsksItsOwnControlPlane) {
  cp.reply(pathWGConfig, replyOf(200, R"({"ok": true})"));
  WorkerClient elsewhere{fakeClock};
  ASSERT_FALSE(elsewhere.setWorkerBase("https://127.0.0.1:" + std::to_string(qx::testing::freePort())));
  EXPECT_EQ(elsewhere.fetchGames(channelParams, testToken).message, "使用本地配置 (Worker 不可达)");
  EXPECT_EQ(cp.count(pathWGConfig), 0u) << "the other client's base is not this one's";
  auto mine = worker.client().fetchGames(channelParams, testToken);
  EXPECT_EQ(mine.message, "配置已更新");
  EXPECT_EQ(cp.count(pathWGConfig), 1u);
  EXPECT_EQ(elsewhere.workerBase().rfind("https://127.0.0.1:", 0), 0u);
  EXPECT_EQ(worker.client().workerBase(), cp.baseURL());
}

TEST_F(FetchGamesTest, BasePathIsNotSigned) {
  cp.setMountPrefix("/v1");
  ASSERT_FALSE(worker.client().setWorkerBase(cp.baseURL() + "/v1/"));
  cp.reply(pathWGConfig, replyOf(200, R"({"ok": true})"));
  auto r = worker.client().fetchGames(channelParams, testToken);
  EXPECT_TRUE(r.ok) << r.message;
  ASSERT_EQ(cp.count(pathWGConfig), 1u);
  expectAllSigned();
}

TEST_F(FetchGamesTest, AReplyFillsOnlyTheParametersItIsGiven) {
  channelParams.trojan.set({"kept.example", 1, "p", "", false});
  std::string pref;
  channelParams.relay.setChannelPrefAccess({[&] { return pref; },
                                            [&](const std::string& p) {
                                              pref = p;
                                              return Error{};
                                            }});
  ChannelParams other;
  std::string otherPref;
  other.relay.setChannelPrefAccess({[&] { return otherPref; },
                                    [&](const std::string& p) {
                                      otherPref = p;
                                      return Error{};
                                    }});
  cp.reply(pathWGConfig, replyOf(200, R"({"ok": true, "hysteria2": {"server": "hy.example", "port": 8443, "password": "h"},
    "kq1": {"relay": "r:1", "psk": "k", "default": true}})"));
  ASSERT_TRUE(worker.client().fetchGames(other, testToken).ok);

  EXPECT_FALSE(other.trojan.get().has_value()) << "the reply named no Trojan channel";
  EXPECT_EQ(other.hy2.get(), (hy2Cfg{"hy.example", 8443, "h", "", false}));
  EXPECT_EQ(other.relay.kq1Delivered(), (kq1Cfg{"r:1", "k", true}));
  EXPECT_EQ(otherPref, "kq1");
  EXPECT_EQ(channelParams.trojan.get(), (trojanCfg{"kept.example", 1, "p", "", false}))
      << "parameters the call was not given are left alone";
  EXPECT_FALSE(channelParams.hy2.get().has_value());
  EXPECT_FALSE(channelParams.relay.kq1Delivered().has_value());
  EXPECT_EQ(pref, "");
}

TEST_F(FetchGamesTest, DefaultChannelWishFollowsEachGoodReply) {
  std::string pref;
  std::vector<std::string> sets;
  channelParams.relay.setChannelPrefAccess({[&] { return pref; },
                                            [&](const std::string& p) {
                                              sets.push_back(p);
                                              pref = p;
                                              return Error{};
                                            }});
  cp.reply(pathWGConfig, replyOf(200, R"({"ok": true, "kq1": {"relay": "r:1", "psk": "k", "default": true}})"));
  ASSERT_TRUE(worker.client().fetchGames(channelParams, testToken).ok);
  EXPECT_EQ(pref, "kq1");
  // No "kq1" in the next reply: the parameters go and the wish is withdrawn.
  cp.reply(pathWGConfig, replyOf(200, R"({"ok": true})"));
  ASSERT_TRUE(worker.client().fetchGames(channelParams, testToken).ok);
  EXPECT_FALSE(channelParams.relay.kq1Delivered().has_value());
  EXPECT_EQ(pref, "");
  // A failed reply changes nothing.
  pref = "kq1";
  cp.reply(pathWGConfig, replyOf(500, "x"));
  EXPECT_FALSE(worker.client().fetchGames(channelParams, testToken).ok);
  EXPECT_EQ(sets, (std::vector<std::string>{"kq1", ""}));
}

class RegisterPeerTest : public ControlPlaneTest {};

TEST_F(RegisterPeerTest, ReplyTable) {
  const std::string wg = R"({"wg_ip": "10.7.0.9", "peer_public_key": "PEER=", "endpoint": {"host": "198.51.100.4",
    "port": 51820}, "mtu": 1380, "keepalive": 15, "allowed_ips": ["10.7.0.0/24"], "enabled": true, "local": true})";
  std::string longBody(200, 'e');
  struct Case {
    std::string name;
    FakeControlPlane::Reply reply;
    std::string error;  // empty: parameters expected; else exact or prefix
    bool prefixOnly = false;
  };
  std::vector<Case> cases = {
      {"ok true", replyOf(200, R"({"ok": true, "wg": )" + wg + "}"), ""},
      {"ok false still carries parameters", replyOf(200, R"({"ok": false, "wg": )" + wg + "}"), ""},
      {"no wg", replyOf(200, R"({"ok": true})"), "Worker 未返回隧道参数"},
      {"wg null", replyOf(200, R"({"ok": true, "wg": null})"), "Worker 未返回隧道参数"},
      {"403 body cut at 120 bytes", replyOf(403, longBody), "Worker HTTP 403: " + longBody.substr(0, 120)},
      {"302", replyOf(302, "moved"), "Worker HTTP 302: moved"},
      {"not JSON", replyOf(200, "{"), "", true},
      {"wrong type", replyOf(200, R"({"wg": {"mtu": "1400"}})"), "field \"mtu\"", true},
  };
  for (const auto& c : cases) {
    cp.reply(pathRegister, c.reply);
    auto r = worker.client().registerPeer(testToken, "PUBKEY+/=");
    if (c.error.empty() && !c.prefixOnly) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.err.message();
      EXPECT_EQ(r.value.WGIP, "10.7.0.9");
      EXPECT_EQ(r.value.PeerPublicKey, "PEER=");
      EXPECT_EQ(r.value.Endpoint.Host, "198.51.100.4");
      EXPECT_EQ(r.value.Endpoint.Port, 51820);
      EXPECT_EQ(r.value.MTU, 1380);
      EXPECT_EQ(r.value.Keepalive, 15);
      EXPECT_EQ(r.value.AllowedIPs, std::vector<std::string>{"10.7.0.0/24"});
      EXPECT_TRUE(r.value.Enabled);
      EXPECT_FALSE(r.value.Local) << "never read from JSON";
    } else if (c.prefixOnly) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_NE(r.err.message().find(c.error), std::string::npos) << c.name << ": " << r.err.message();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.err.message(), c.error) << c.name;
    }
  }
  auto got = cp.received(pathRegister);
  ASSERT_EQ(got.size(), cases.size());
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].body, R"({"pubkey":"PUBKEY+/="})");
  EXPECT_EQ(got[0].headers["content-type"], "application/json");
  expectAllSigned();

  EXPECT_EQ(worker.client().registerPeer("", "x").err.message(), "未设置 Token");
  EXPECT_EQ(cp.count(pathRegister), cases.size());
}

TEST_F(RegisterPeerTest, TransportErrorIsReturnedAsItIs) {
  ASSERT_FALSE(worker.client().setWorkerBase("https://127.0.0.1:" + std::to_string(qx::testing::freePort())));
  auto r = worker.client().registerPeer(testToken, "k");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.message().rfind("Post \"https://127.0.0.1:", 0), 0u) << r.err.message();
  EXPECT_TRUE(registerFailureIsControlPlane(r.err.message())) << r.err.message();
}

class ReportPortsTest : public ControlPlaneTest {};

TEST_F(ReportPortsTest, ReplyTable) {
  std::string longBody(200, 'r');
  struct Case {
    std::string name;
    FakeControlPlane::Reply reply;
    std::string error;  // empty: success
    bool prefixOnly = false;
  };
  std::vector<Case> cases = {
      {"accepted and promoted", replyOf(200, R"({"ok": true, "accepted": 2, "promoted": ["a.exe tcp:1", "b.exe"]})"), ""},
      {"accepted", replyOf(200, R"({"ok": true, "accepted": 1, "promoted": []})"), ""},
      {"refused with reason", replyOf(200, R"({"ok": false, "error": "too many"})"), "Worker 拒绝: too many"},
      {"refused without reason", replyOf(200, R"({"ok": false})"), "Worker 拒绝: 未知错误"},
      {"not JSON", replyOf(200, "nope"), "响应解析失败: ", true},
      {"500 cut at 120 bytes", replyOf(500, longBody), "Worker HTTP 500: " + longBody.substr(0, 120)},
      {"64 KiB limit", replyOf(200, R"({"ok": true, "pad": ")" + std::string(reportBodyLimit, 'x') + R"("})"),
       "响应解析失败: ", true},
  };
  std::vector<portReport> reports = {{"game.exe", "udp:3000"}, {"x\"y.exe", "tcp:27015"}};
  for (const auto& c : cases) {
    cp.reply(pathReportPorts, c.reply);
    Error e = worker.client().reportPorts(testToken, reports);
    if (c.error.empty()) {
      EXPECT_FALSE(e) << c.name << ": " << e.message();
    } else if (c.prefixOnly) {
      EXPECT_EQ(e.message().rfind(c.error, 0), 0u) << c.name << ": " << e.message().substr(0, 100);
      EXPECT_TRUE(e.cause()) << c.name << ": the decode error stays attached";
    } else {
      EXPECT_EQ(e.message(), c.error) << c.name;
    }
  }
  EXPECT_EQ(log.countContaining("[LEARN] 端口已转正"), 1u);
  EXPECT_TRUE(log.has("[LEARN] 端口已转正: [a.exe tcp:1 b.exe]")) << log.all();
  auto got = cp.received(pathReportPorts);
  ASSERT_EQ(got.size(), cases.size());
  EXPECT_EQ(got[0].body,
            R"({"reports":[{"process":"game.exe","port":"udp:3000"},{"process":"x\"y.exe","port":"tcp:27015"}]})");
  EXPECT_EQ(got[0].headers["content-type"], "application/json");
  expectAllSigned();
  EXPECT_EQ(worker.client().reportPorts("", reports).message(), "未设置 Token");
}
