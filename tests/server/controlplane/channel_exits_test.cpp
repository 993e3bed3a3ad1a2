#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "cp_test_support.h"
#include "server/controlplane/channel_exits.h"
#include "server/controlplane/device_key.h"

using namespace qx;
using namespace qx::server;
using namespace qx::server::cptest;

namespace {

// MTU, keepalive and the allowed networks are all values the builder passes on unchanged, so a
// test that alters one field sees the effect of that field alone.
wgConfig sampleWG() {
  wgConfig c;
  c.WGIP = "10.7.0.9";
  c.PeerPublicKey = "PEER=";
  c.Endpoint = {"198.51.100.4", 51820};
  c.MTU = 1380;
  c.Keepalive = 15;
  c.AllowedIPs = {"10.7.0.0/24", "fd00::/64"};
  c.Enabled = true;
  return c;
}

class ChannelExitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("APPDATA", appdata.c_str(), 1);
    channelParams.trojan.clear();
    channelParams.hy2.clear();
  }
  void TearDown() override {
    channelParams.trojan.clear();
    channelParams.hy2.clear();
    unsetenv("APPDATA");
    std::filesystem::remove_all(appdata);
  }
  static const Json& wgEp(const Json& doc) { return doc["endpoints"][0]; }
  std::string appdata = qx::testing::tempDir();
  LogCapture log;
  TestDeviceKey key;
  ChannelParams channelParams;
};

}  // namespace

TEST_F(ChannelExitsTest, EndpointObject) {
  auto built = buildWGEndpoint(key.store(), channelParams, Json::object(), sampleWG());
  ASSERT_FALSE(built.err) << built.err.message();
  Json want{{"type", "wireguard"},
            {"tag", "wg-ep"},
            {"mtu", 1380},
            {"address", {"10.7.0.9/32"}},
            {"private_key", key.store().loadOrCreateKey().value.priv},
            {"peers",
             {{{"address", "198.51.100.4"},
               {"port", 51820},
               {"public_key", "PEER="},
               {"allowed_ips", {"10.7.0.0/24", "fd00::/64"}},
               {"persistent_keepalive_interval", 15}}}}};
  EXPECT_EQ(built.doc["endpoints"], Json::array({want}));
  // The private key reaches the document only, never the log.
  EXPECT_EQ(log.all().find(key.store().loadOrCreateKey().value.priv), std::string::npos);
}

TEST_F(ChannelExitsTest, MTUKeepaliveAndAllowedIPsDefaults) {
  struct Case {
    int mtu, keepalive;
    std::vector<std::string> allowed;
    int wantMTU, wantKeepalive;
    Json wantAllowed;
  };
  std::vector<Case> cases = {
      {1200, 0, {}, 1280, 25, {"0.0.0.0/0", "::/0"}},  {1500, -5, {"1.2.3.0/24"}, 1400, 25, {"1.2.3.0/24"}},
      {1380, 15, {}, 1380, 15, {"0.0.0.0/0", "::/0"}}, {1280, 1, {}, 1280, 1, {"0.0.0.0/0", "::/0"}},
      {1400, 25, {}, 1400, 25, {"0.0.0.0/0", "::/0"}}, {0, 0, {}, 1280, 25, {"0.0.0.0/0", "::/0"}},
  };
  for (const auto& c : cases) {
    wgConfig wg = sampleWG();
    wg.MTU = c.mtu;
    wg.Keepalive = c.keepalive;
    wg.AllowedIPs = c.allowed;
    auto built = buildWGEndpoint(key.store(), channelParams, Json::object(), wg);
    ASSERT_FALSE(built.err);
    const Json& ep = wgEp(built.doc);
    EXPECT_EQ(ep["mtu"], c.wantMTU) << c.mtu;
    EXPECT_EQ(ep["peers"][0]["persistent_keepalive_interval"], c.wantKeepalive) << c.keepalive;
    EXPECT_EQ(ep["peers"][0]["allowed_ips"], c.wantAllowed);
  }
}

TEST_F(ChannelExitsTest, OldEndpointReplacedOthersKeptInputUntouched) {
  Json input = Json::parse(R"({"endpoints": [{"tag": "wg-ep", "old": true}, "junk", {"tag": "warp-ep", "type": "wireguard"},
    {"tag": "wg-ep", "old": 2}, {"tag": "other"}], "outbounds": [{"tag": "direct", "type": "direct"}]})");
  Json before = input;
  auto built = buildWGEndpoint(key.store(), channelParams, input, sampleWG());
  ASSERT_FALSE(built.err);
  EXPECT_EQ(input, before);
  const Json& eps = built.doc["endpoints"];
  ASSERT_EQ(eps.size(), 3u);
  EXPECT_EQ(eps[0]["tag"], "wg-ep");
  EXPECT_FALSE(eps[0].contains("old"));
  EXPECT_EQ(eps[1], before["endpoints"][2]);
  EXPECT_EQ(eps[2], before["endpoints"][4]);
  EXPECT_EQ(built.doc["outbounds"], before["outbounds"]);
  EXPECT_TRUE(log.has("[HY2] Worker 未下发 hysteria2 参数, 该通道不可用")) << log.all();
}

TEST_F(ChannelExitsTest, TrojanAndHysteria2Outbounds) {
  channelParams.trojan.set({"tj.example", 443, "pw", "", false});
  channelParams.hy2.set({"hy.example", 8443, "hpw", "sni.example", true});
  Json input = Json::parse(R"({"outbounds": [{"tag": "direct", "type": "direct"}]})");
  auto built = buildWGEndpoint(key.store(), channelParams, input, sampleWG());
  ASSERT_FALSE(built.err);
  const Json& obs = built.doc["outbounds"];
  ASSERT_EQ(obs.size(), 3u);
  EXPECT_EQ(obs[1], Json::parse(R"({"type": "trojan", "tag": "trojan-ep", "server": "tj.example", "server_port": 443,
    "password": "pw", "tls": {"enabled": true, "insecure": false}})"));
  EXPECT_EQ(obs[2], Json::parse(R"({"type": "hysteria2", "tag": "hy2-ep", "server": "hy.example", "server_port": 8443,
    "password": "hpw", "tls": {"enabled": true, "insecure": true, "server_name": "sni.example"},
    "up_mbps": 20, "down_mbps": 100})"));
  EXPECT_TRUE(log.has("[TJ] 已装配 Trojan 备份通道 tj.example:443")) << log.all();
  EXPECT_TRUE(log.has("[HY2] 已装配 Hysteria2 通道 hy.example:8443 (UDP, 无队头阻塞)")) << log.all();
  EXPECT_EQ(log.all().find("hpw"), std::string::npos);

  // A document without outbounds gets a list holding the new ones.
  auto bare = buildWGEndpoint(key.store(), channelParams, Json::object(), sampleWG());
  ASSERT_EQ(bare.doc["outbounds"].size(), 2u);
  EXPECT_EQ(bare.doc["outbounds"][0]["tag"], "trojan-ep");
}

TEST_F(ChannelExitsTest, NothingToBuild) {
  Json input = Json::parse(R"({"endpoints": [{"tag": "wg-ep", "from": "template"}]})");
  auto none = buildWGEndpoint(key.store(), channelParams, input, std::nullopt);
  EXPECT_EQ(none.err.message(), "无隧道参数");
  EXPECT_EQ(none.doc, input);

  wgConfig offline;
  offline.Local = true;
  auto local = buildWGEndpoint(key.store(), channelParams, input, offline);
  EXPECT_FALSE(local.err);
  EXPECT_EQ(local.doc, input);

  key.renew([](uint8_t*, size_t) { return Error::make("no entropy"); });
  auto noKey = buildWGEndpoint(key.store(), channelParams, input, sampleWG());
  EXPECT_EQ(noKey.err.message(), "取私钥失败: 读取随机数失败: no entropy");
  EXPECT_EQ(noKey.doc, input);
}
