#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/net.h"
#include "server/controlplane/channel_params.h"
#include "server/relay/kq1_channel.h"
#include "server/shell/log.h"
#include "support/backend_log.h"
#include "support/test_support.h"

using namespace qx;
using namespace qx::server;
using namespace qx::testing;

namespace {
class Kq1Channel : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tempDir();
    log.emplace(dir);
    bridge.emplace();
    for (const char* v : {"KQ1_RELAY", "KQ1_PSK", "KQ1_BRIDGE", "KQ1_BRIDGE_BIN"}) unsetenv(v);
  }
  void TearDown() override {
    bridge->stopKQ1Bridge();
    waitUntil([this] { return !bridge->kq1BridgeAlive(); });
    for (const char* v : {"KQ1_RELAY", "KQ1_PSK", "KQ1_BRIDGE", "KQ1_BRIDGE_BIN"}) unsetenv(v);
    bridge.reset();
    log.reset();
    std::filesystem::remove_all(dir);
  }
  template <class F>
  static bool waitUntil(F f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return f();
  }
  bool logged(const std::string& text) {
    for (const auto& l : logLines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  ChannelParams channelParams;
  std::string dir;
  std::optional<qx::testing::BackendLog> log;
  std::optional<BridgeChild> bridge;
};
}  // namespace

TEST_F(Kq1Channel, SettingsPreferTheEnvironment) {
  EXPECT_FALSE(kq1Enabled(channelParams.relay));
  channelParams.relay.setKQ1Params(" relay.example:7000 ", " secret ", false);
  EXPECT_EQ(kq1Relay(channelParams.relay), "relay.example:7000");
  EXPECT_EQ(kq1PSK(channelParams.relay), "secret");
  setenv("KQ1_RELAY", "  127.0.0.1:9000 ", 1);
  setenv("KQ1_PSK", "   ", 1);  // blank counts as unset
  EXPECT_EQ(kq1Relay(channelParams.relay), "127.0.0.1:9000");
  EXPECT_EQ(kq1PSK(channelParams.relay), "secret");
  EXPECT_EQ(kq1BridgeAddr(), "127.0.0.1:1080");
  channelParams.relay.clearKQ1Params();
  EXPECT_EQ(kq1PSK(channelParams.relay), "");
  EXPECT_TRUE(kq1Enabled(channelParams.relay)) << "the environment's relay keeps the channel";
}

TEST_F(Kq1Channel, OutboundIsAddedOnceAndLast) {
  Json doc =
      parseJSON(R"({"outbounds":[{"type":"socks","tag":"kq1-ep","server":"old"},"junk",{"type":"direct","tag":"direct"}]})")
          .value;
  EXPECT_FALSE(injectKQ1Outbound(channelParams.relay, doc)) << "no relay: no channel";
  setenv("KQ1_RELAY", "127.0.0.1:9000", 1);
  setenv("KQ1_BRIDGE", "127.0.0.1:1081", 1);
  ASSERT_TRUE(injectKQ1Outbound(channelParams.relay, doc));
  EXPECT_EQ(marshalJSON(doc["outbounds"]),
            R"([{"tag":"direct","type":"direct"},{"server":"127.0.0.1","server_port":1081,"tag":"kq1-ep","type":"socks"}])");
  EXPECT_TRUE(logged("[KQ1] 已装配自研协议出站 kq1-ep -> 本地桥 127.0.0.1:1081 (中继 127.0.0.1:9000)"));

  setenv("KQ1_BRIDGE", "127.0.0.1:http", 1);  // a service name resolves through the system's table
  Json named = Json::object();
  ASSERT_TRUE(injectKQ1Outbound(channelParams.relay, named));
  EXPECT_EQ(named["outbounds"][0]["server_port"], 80);

  for (const char* bad : {"127.0.0.1", "127.0.0.1:0", "127.0.0.1:99999", "127.0.0.1:nosuchservice"}) {
    setenv("KQ1_BRIDGE", bad, 1);
    Json d = Json::object();
    EXPECT_FALSE(injectKQ1Outbound(channelParams.relay, d)) << bad;
    EXPECT_FALSE(d.contains("outbounds")) << bad;
  }
  EXPECT_TRUE(logged("[KQ1] 本地桥地址 \"127.0.0.1\" 非法 -> 跳过装配 (不启用该通道)"));
}

TEST_F(Kq1Channel, TheRelayKeepsItsRouteOutsideTheCaptureAdapter) {
  // The bridge's own sockets cannot be bound by the core: in full mode the
  // relay's address is kept out of the adapter by every tun inbound.
  const char* doc = R"({"inbounds":[{"type":"tun","tag":"ga-tun","route_exclude_address":["198.51.100.0/24"]},
                                    {"type":"mixed","tag":"mixed-in"},{"type":"tun","tag":"t2"}]})";
  Json d = parseJSON(doc).value;
  setenv("KQ1_RELAY", "203.0.113.9:7000", 1);
  ASSERT_TRUE(injectKQ1Outbound(channelParams.relay, d));
  EXPECT_EQ(d["inbounds"][0]["route_exclude_address"], Json::parse(R"(["198.51.100.0/24","203.0.113.9/32"])"));
  EXPECT_EQ(d["inbounds"][2]["route_exclude_address"], Json::parse(R"(["203.0.113.9/32"])"));
  EXPECT_FALSE(d["inbounds"][1].contains("route_exclude_address"));

  setenv("KQ1_RELAY", "[2001:db8::9]:7000", 1);
  Json v6 = parseJSON(doc).value;
  ASSERT_TRUE(injectKQ1Outbound(channelParams.relay, v6));
  EXPECT_EQ(v6["inbounds"][2]["route_exclude_address"], Json::parse(R"(["2001:db8::9/128"])"));

  setenv("KQ1_RELAY", "127.0.0.1:7000", 1);  // a relay on this machine never enters the adapter
  Json local = parseJSON(doc).value;
  ASSERT_TRUE(injectKQ1Outbound(channelParams.relay, local));
  EXPECT_FALSE(local["inbounds"][2].contains("route_exclude_address"));
}

TEST_F(Kq1Channel, LogWriterKeepsNonEmptyLines) {
  // The result is the full input length, 5 bytes, although the blank line is not logged.
  EXPECT_EQ(kq1BridgeLogWriter("a\n\nb\n"), 5u);
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  // The first 20 characters are the log's own prefix, which varies from run to run.
  EXPECT_EQ(lines[0].substr(20), "[KQ1BRIDGE] a");
  EXPECT_EQ(lines[1].substr(20), "[KQ1BRIDGE] b");
}

TEST_F(Kq1Channel, BridgeProcessLifecycleWithAFakeProgram) {
  // The fake bridge records its arguments and its key, prints two lines and waits.
  std::string fake = dir + "/fake-bridge";
  writeFile(fake,
            "#!/bin/sh\necho \"$*\" >> '" + dir + "/args'\necho \"psk=$KQ1_PSK\" > '" + dir +
                "/env'\necho listening\necho ready\nexec sleep 30\n",
            true);
  setenv("KQ1_BRIDGE_BIN", fake.c_str(), 1);
  setenv("KQ1_RELAY", "127.0.0.1:9000", 1);
  channelParams.relay.setKQ1Params("ignored:1", "the-key", false);

  bridge->startKQ1Bridge(channelParams.relay);
  bridge->startKQ1Bridge(channelParams.relay);  // one bridge at a time
  ASSERT_TRUE(bridge->kq1BridgeAlive());
  ASSERT_TRUE(waitUntil([&] { return logged("[KQ1BRIDGE] ready"); }));
  EXPECT_EQ(readFile(dir + "/args"), "-listen 127.0.0.1:1080 -server 127.0.0.1:9000\n")
      << "one process, and the key is not on its command line";
  EXPECT_EQ(readFile(dir + "/env"), "psk=the-key\n");
  EXPECT_TRUE(logged("[KQ1] 本地桥已启动: pid="));

  bridge->stopKQ1Bridge();
  ASSERT_TRUE(waitUntil([this] { return !bridge->kq1BridgeAlive(); }));
  EXPECT_TRUE(logged("[KQ1] 本地桥已停止"));
  EXPECT_TRUE(waitUntil([&] { return logged("[KQ1] 本地桥退出: exit status"); }));
}

TEST_F(Kq1Channel, EachOwnerRunsItsOwnBridgeAndEndsItWhenItGoes) {
  std::string fake = dir + "/fake-bridge";
  writeFile(fake, "#!/bin/sh\necho started >> '" + dir + "/starts'\necho ready\nexec sleep 30\n", true);
  setenv("KQ1_BRIDGE_BIN", fake.c_str(), 1);
  setenv("KQ1_RELAY", "127.0.0.1:9000", 1);

  bridge->startKQ1Bridge(channelParams.relay);
  ASSERT_TRUE(bridge->kq1BridgeAlive());
  {
    BridgeChild other;
    EXPECT_FALSE(other.kq1BridgeAlive()) << "the first owner's bridge is not the other's";
    other.startKQ1Bridge(channelParams.relay);
    EXPECT_TRUE(other.kq1BridgeAlive());
    ASSERT_TRUE(waitUntil([&] { return readFile(dir + "/starts") == "started\nstarted\n"; }));
  }
  // The other owner killed its bridge and waited for its watcher, which
  // logged the end before the owner was gone.
  EXPECT_TRUE(logged("[KQ1] 本地桥退出: exit status"));
  EXPECT_TRUE(bridge->kq1BridgeAlive()) << "the first bridge runs on";
}

TEST_F(Kq1Channel, StartReturnsOnceTheBridgeListens) {
  // A bridge that takes its time to bind: the session probes the channel
  // right after the start, so the start must not return before it listens.
  int port = freePort();
  std::string fake = dir + "/slow-bridge";
  writeFile(fake,
            "#!/bin/sh\nsleep 0.5\nexec python3 -c 'import socket,time\n"
            "s=socket.socket()\ns.bind((\"127.0.0.1\", " +
                std::to_string(port) + "))\ns.listen()\ntime.sleep(30)'\n",
            true);
  setenv("KQ1_BRIDGE_BIN", fake.c_str(), 1);
  setenv("KQ1_RELAY", "127.0.0.1:9000", 1);
  setenv("KQ1_BRIDGE", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
  bridge->startKQ1Bridge(channelParams.relay);
  auto addr = qx::net::Addr::parse("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(addr.ok());
  EXPECT_TRUE(qx::net::tcpConnect(addr.value, qx::net::Millis(200)).ok())
      << "the start returned before the bridge listened";
  bridge->stopKQ1Bridge();
  EXPECT_TRUE(waitUntil([this] { return !bridge->kq1BridgeAlive(); }));
}

TEST_F(Kq1Channel, MissingProgramLeavesTheChannelDown) {
  setenv("KQ1_RELAY", "127.0.0.1:9000", 1);
  setenv("KQ1_BRIDGE_BIN", (dir + "/nope").c_str(), 1);
  bridge->startKQ1Bridge(channelParams.relay);
  EXPECT_FALSE(bridge->kq1BridgeAlive());
  EXPECT_TRUE(logged("[KQ1] 本地桥启动失败 (" + dir + "/nope): "));
}

TEST_F(Kq1Channel, RealBridgeCarriesTrafficToTheRelay) {
  // kq1relay and kq1bridge as a session runs them: the relay takes its key on
  // its command line (a test tool); the bridge gets it from its environment.
  Proc relay(binPath("kq1relay"), {"-listen", "127.0.0.1:0", "-psk", "k1"});
  ASSERT_TRUE(relay.waitFor("127.0.0.1:")) << relay.output();
  std::string out = relay.output();
  auto at = out.find("127.0.0.1:");
  std::string relayAddr = out.substr(at, out.find_first_not_of("0123456789.:", at) - at);

  writeFile(dir + "/page.txt", "through the relay");
  int webPort = freePort();
  Proc web("python3", {"-m", "http.server", "--bind", "127.0.0.1", "--directory", dir, std::to_string(webPort)});
  ASSERT_TRUE(waitListening(webPort));

  int bridgePort = freePort();
  setenv("KQ1_BRIDGE_BIN", binPath("kq1bridge").c_str(), 1);
  setenv("KQ1_RELAY", relayAddr.c_str(), 1);
  setenv("KQ1_PSK", "k1", 1);
  setenv("KQ1_BRIDGE", ("127.0.0.1:" + std::to_string(bridgePort)).c_str(), 1);
  bridge->startKQ1Bridge(channelParams.relay);
  ASSERT_TRUE(waitListening(bridgePort)) << "the bridge did not listen";
  ASSERT_TRUE(waitUntil([&] { return logged("[KQ1BRIDGE] "); })) << "its output reaches the backend log";

  auto r = runProgram("curl", {"-s", "--max-time", "10", "--socks5-hostname", "127.0.0.1:" + std::to_string(bridgePort),
                               "http://127.0.0.1:" + std::to_string(webPort) + "/page.txt"});
  EXPECT_EQ(r.output, "through the relay");
  bridge->stopKQ1Bridge();
  EXPECT_TRUE(waitUntil([this] { return !bridge->kq1BridgeAlive(); }));
}
