// The start-up channel choice as a table: preference, forced channel,
// health record, channel parameters, WARP endpoint and node reachability ->
// exit tag, chanMode, wantChan and the log line.
#include <gtest/gtest.h>

#include "channel_test_support.h"
#include "server/channel/startup_choice.h"
#include "platform/net.h"
#include "support/test_support.h"

using namespace qx;
using namespace qx::server;
using namespace qx::server::chantest;

namespace {

// A document whose game rule and final follow the chosen exit.
Json document(bool withWarp) {
  // wg-ep stands in the game rule, in final and in the DNS detour. The test checks that the first
  // two are moved to the chosen exit.
  Json doc = Json::parse(R"({
    "dns": {"servers": [{"tag": "dns-tunnel", "type": "udp", "server": "127.0.0.1", "detour": "wg-ep"}], "final": "dns-tunnel"},
    "endpoints": [{"type": "wireguard", "tag": "wg-ep"}],
    "outbounds": [{"type": "direct", "tag": "direct"}, {"type": "hysteria2", "tag": "hy2-ep"},
                  {"type": "trojan", "tag": "trojan-ep"}, {"type": "direct", "tag": "wg-out"}],
    "route": {"rules": [{"process_name": ["game.exe"], "outbound": "wg-ep"}], "final": "wg-ep"}})");
  // The WARP endpoint is present only on request, because its presence in the document is what
  // makes that channel available.
  if (withWarp) doc["endpoints"].push_back(Json{{"type", "wireguard"}, {"tag", "warp-ep"}});
  return doc;
}

// A loopback port that accepts, and one that refuses.
struct Listening {
  // Uses EXPECT, as gtest's ASSERT macros cannot be used in a constructor.
  Listening() {
    auto s = net::tcpListen(net::Addr::parse("127.0.0.1:0").value, 4);
    EXPECT_TRUE(s.ok());
    // Keeping the socket as a member holds the port open for as long as the object lives; were it
    // local, the port would start refusing after construction.
    sock = std::move(s.value);
    port = sock.localAddr().value.port();
  }
  net::Socket sock;
  int port = 0;
};

}  // namespace

TEST_F(ChannelTest, StartupChoiceTable) {
  Listening open;
  int closed = qx::testing::freePort();
  struct Case {
    std::string name;
    std::string pref, forced, wgTag = "wg-ep";
    bool ready = false;
    bool wgParams = false;  // cached tunnel parameters with a UDP endpoint
    healthSnapshot h{.Stale = true};
    int hy2Port = 0, trojanPort = 0;  // 0: no parameters
    bool warp = false;
    std::string tag, chanMode, wantChan, line;
  };
  const healthSnapshot wgUp{.OK = true, .Probed = "wg"};
  std::vector<Case> cases = {
      {.name = "pinned hy2 usable",
       .pref = "hy2",
       .hy2Port = 8443,
       .tag = "hy2-ep",
       .chanMode = "hy2",
       .line = "[CHAN] 默认协议 hy2 可用 -> 只用它 (不通将直接退直连, 不降级)"},
      {.name = "pinned hy2 unusable goes direct although wg is healthy",
       .pref = "hy2",
       .ready = true,
       .h = wgUp,
       .tag = "direct",
       .chanMode = "direct",
       .line = "[CHAN] 默认协议 hy2 不可用 -> 直连(不加速)。已跳过其它隧道: 设了默认协议就是互斥选择"},
      {.name = "forced direct",
       .forced = "direct",
       .ready = true,
       .h = wgUp,
       .tag = "direct",
       .chanMode = "direct",
       .line = "[CHAN] 按指定通道重建: direct (outbound direct)"},
      {.name = "forced trojan beats the preference",
       .pref = "warp",
       .forced = "trojan",
       .tag = "trojan-ep",
       .chanMode = "trojan",
       .line = "[CHAN] 按指定通道重建: trojan (outbound trojan-ep)"},
      {.name = "healthy wg, no choice line",
       .ready = true,
       .wgParams = true,
       .h = wgUp,
       .tag = "wg-ep",
       .chanMode = "wg",
       .line = "[CHAN] 节点端口可达 -> 直接按 wg 起(免去一次重建)"},
      {.name = "healthy wg through the kernel tunnel",
       .wgTag = "wg-out",
       .ready = true,
       .wgParams = true,
       .h = wgUp,
       .tag = "wg-out",
       .chanMode = "wg"},
      {.name = "healthy wg record but no parameters any more",
       .ready = true,
       .h = wgUp,
       .tag = "direct",
       .chanMode = "direct",
       .wantChan = "wg",
       .line = "[CHAN] 节点探测不通 -> 先按直连起(默认直连), wg 验通后才切过去"},
      {.name = "stale wg record falls to hy2",
       .ready = true,
       .h = {.OK = true, .Stale = true, .Probed = "wg"},
       .hy2Port = 8443,
       .tag = "hy2-ep",
       .chanMode = "hy2",
       .line = "[CHAN] WireGuard 探测不通 -> 改走 Hysteria2(UDP, 无 TCP 队头阻塞)"},
      {.name = "hy2 fresh down goes direct despite trojan",
       .h = {.Probed = "hy2"},
       .hy2Port = 8443,
       .trojanPort = open.port,
       .tag = "direct",
       .chanMode = "direct",
       .line = "[CHAN] WireGuard 探测不通, 且上次探测确认 Hysteria2(127.0.0.1:8443) 也不通 -> 直连(不加速)"},
      {.name = "trojan reachable, wg ready",
       .ready = true,
       .trojanPort = open.port,
       .tag = "trojan-ep",
       .chanMode = "trojan",
       .line = "[CHAN] WireGuard 参数就绪但探测不通(握手未完成) -> 改走 Trojan(TCP 备份通道)"},
      {.name = "trojan reachable, wg not ready",
       .trojanPort = open.port,
       .tag = "trojan-ep",
       .chanMode = "trojan",
       .line = "[CHAN] WireGuard 未就绪 -> 改走 Trojan(TCP 备份通道)"},
      {.name = "trojan refusing starts on direct and waits",
       .trojanPort = closed,
       .tag = "direct",
       .chanMode = "direct",
       .wantChan = "trojan",
       .line = "[CHAN] 节点探测不通 -> 先按直连起(默认直连), trojan 验通后才切过去"},
      {.name = "trojan down, warp installed",
       .h = {.Probed = "trojan"},
       .trojanPort = open.port,
       .warp = true,
       .tag = "warp-ep",
       .chanMode = "warp",
       .line = "[CHAN] WireGuard/Hy2/Trojan 全不通 -> 改走 WARP(Cloudflare 备用出口)"},
      {.name = "trojan down, no warp",
       .h = {.Probed = "trojan"},
       .trojanPort = 443,
       .tag = "direct",
       .chanMode = "direct",
       .line = "[CHAN] WireGuard 探测不通, 且上次探测确认 Trojan(127.0.0.1:443) 也不通 -> 直连(不加速)"},
      {.name = "only warp",
       .warp = true,
       .tag = "warp-ep",
       .chanMode = "warp",
       .line = "[CHAN] 无自建 VPS 通道可用 -> 改走 WARP(试用通道)"},
      {.name = "warp fresh down",
       .h = {.Probed = "warp"},
       .warp = true,
       .tag = "direct",
       .chanMode = "direct",
       .line = "[CHAN] 现有通道均不可用, 且无可用 WARP 端点 -> 游戏规则全部直连 (不加速)"},
      {.name = "nothing at all",
       .tag = "direct",
       .chanMode = "direct",
       .line = "[CHAN] 现有通道均不可用, 且无可用 WARP 端点 -> 游戏规则全部直连 (不加速)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelState ts{fakeClock};  // fresh for each case
    {
      std::lock_guard<std::mutex> l(ts.mu);
      ts.wantChan = "stale-want";
    }
    ASSERT_FALSE(pref.SetChannelPref(c.pref));
    setReady(ts, c.ready);
    if (c.wgParams) {
      std::lock_guard<std::mutex> l(ts.mu);
      ts.token = "t";
      ts.cacheWG = wgConfig{.WGIP = "10.7.0.9", .Endpoint = {"127.0.0.1", 51820}};
      ts.cacheWGAt = ts.clock().now();
    }
    if (c.hy2Port) channelParams.hy2.set({"127.0.0.1", c.hy2Port, "pw", "", false});
    else channelParams.hy2.clear();
    if (c.trojanPort) channelParams.trojan.set({"127.0.0.1", c.trojanPort, "pw", "", false});
    else channelParams.trojan.clear();
    recapture();

    Json doc = document(c.warp);
    chooseStartupChannel(stores(), ts, doc, c.wgTag, c.forced, c.h, pref, settings.localCfgPath, noKernelTunnelView());
    EXPECT_EQ(doc["route"]["rules"][0]["outbound"], c.tag);
    EXPECT_EQ(doc["route"]["final"], c.tag);
    std::lock_guard<std::mutex> l(ts.mu);
    EXPECT_EQ(ts.chanMode, c.chanMode);
    // A pinned or forced start always clears the wish; the automatic chain keeps an old one.
    std::string expectWant = c.wantChan;
    if (expectWant.empty() && c.pref.empty() && c.forced.empty()) expectWant = "stale-want";
    EXPECT_EQ(ts.wantChan, expectWant);
    if (!c.line.empty()) {
      EXPECT_TRUE(log->has(c.line)) << log->all();
    }
    // One line per choice; the automatic WireGuard choice has none.
    size_t choiceLines = log->countContaining("[CHAN] 按指定") + log->countContaining("[CHAN] 默认协议 ") +
                         log->countContaining("[CHAN] WireGuard") + log->countContaining("[CHAN] 无自建") +
                         log->countContaining("[CHAN] 现有通道");
    bool automaticWG = c.forced.empty() && c.pref.empty() && c.ready && wgChannelUsable(true, c.h);
    EXPECT_EQ(choiceLines, automaticWG ? 0u : 1u) << log->all();
  }
}
