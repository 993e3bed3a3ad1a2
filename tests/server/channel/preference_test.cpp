#include <gtest/gtest.h>

#include "channel_test_support.h"

using namespace qx;
using namespace qx::server;
using namespace qx::server::chantest;

TEST_F(ChannelTest, PreferenceFromTheEnvironment) {
  struct Case {
    std::string env;
    std::string relay;   // KQ1_RELAY
    std::string pref;    // resulting preference
    std::string logged;  // a line that must be logged, "" for none
  };
  std::vector<Case> cases = {
      {"  HY2 ", "", "hy2",
       "[CHAN] 默认协议 = hy2 (hy2-ep)。注意: 该通道不通将**直接退直连**,不再尝试其它隧道 —— 想恢复自动降级请设 QX_CHAN_PREF=auto"},
      {"AUTO", "", "", ""},
      {"", "", "", ""},
      {"trojan", "", "",
       "[CHAN] QX_CHAN_PREF 配错, 已忽略(走原降级链): 不能设为默认的通道 \"trojan\", 可选: wg / hy2 / warp (trojan 是 TCP 通道, 在丢包环境下会 TCP-over-TCP, 故不开放)"},
      {"trojan", "127.0.0.1:7000", "",
       "[CHAN] QX_CHAN_PREF 配错, 已忽略(走原降级链): 不能设为默认的通道 \"trojan\", 可选: wg / hy2 / warp / kq1 (trojan 是 TCP 通道, 在丢包环境下会 TCP-over-TCP, 故不开放)"},
      {"kq1", "", "",
       "[CHAN] QX_CHAN_PREF 配错, 已忽略(走原降级链): 自研协议通道未启用: 先设 KQ1_RELAY=<中继地址:端口> 再设为默认协议"},
      {"kq1", "127.0.0.1:7000", "kq1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env + " relay=" + c.relay);
    // A bad value also clears an older preference; auto and empty leave it alone.
    bool bad = c.pref.empty() && !c.logged.empty();
    ASSERT_FALSE(pref.SetChannelPref(bad ? "wg" : ""));
    recapture();
    setenv("QX_CHAN_PREF", c.env.c_str(), 1);
    if (c.relay.empty()) unsetenv("KQ1_RELAY");
    else setenv("KQ1_RELAY", c.relay.c_str(), 1);
    pref.initChannelPref();
    EXPECT_EQ(pref.GetChannelPref(), c.pref);
    if (!c.logged.empty()) {
      EXPECT_TRUE(log->has(c.logged)) << log->all();
    }
  }
}

TEST_F(ChannelTest, StatusObjectFollowsThePreference) {
  EXPECT_EQ(pref.chanPrefStatus(), Json::parse(R"({"set": false, "channel": "", "tag": "", "exclusive": false,
    "selectable": ["wg", "hy2", "warp"]})"));
  setenv("KQ1_RELAY", "127.0.0.1:7000", 1);
  ASSERT_FALSE(pref.SetChannelPref(" KQ1 "));
  EXPECT_EQ(pref.chanPrefStatus(), Json::parse(R"({"set": true, "channel": "kq1", "tag": "kq1-ep", "exclusive": true,
    "selectable": ["wg", "hy2", "warp", "kq1"]})"));
  ASSERT_FALSE(pref.SetChannelPref("auto"));
  EXPECT_TRUE(log->has("[CHAN] 默认协议已清除, 恢复四级降级链"));
  EXPECT_EQ(pref.GetChannelPref(), "");
  Error err = pref.SetChannelPref("direct");
  EXPECT_EQ(err.message(),
            "不能设为默认的通道 \"direct\", 可选: wg / hy2 / warp / kq1 (trojan 是 TCP 通道, 在丢包环境下会 TCP-over-TCP, 故不开放)");
}

TEST_F(ChannelTest, PinnedChannelUsability) {
  struct Case {
    std::string name;
    std::string pref;
    bool ready, hy2;
    healthSnapshot h;
    bool usable;
  };
  const healthSnapshot wgUp{.OK = true, .Probed = "wg"};
  std::vector<Case> cases = {
      {"no preference", "", true, true, wgUp, false},
      {"wg fresh up and ready", "wg", true, false, wgUp, true},
      {"wg not ready", "wg", false, false, wgUp, false},
      {"wg stale record", "wg", true, false, {.OK = true, .Stale = true, .Probed = "wg"}, false},
      {"wg record about hy2", "wg", true, false, {.OK = true, .Probed = "hy2"}, false},
      {"hy2 without parameters", "hy2", true, false, {.Stale = true}, false},
      {"hy2 with parameters, stale record", "hy2", false, true, {.Stale = true}, true},
      {"hy2 fresh down", "hy2", false, true, {.OK = false, .Probed = "hy2"}, false},
      {"hy2 stale down", "hy2", false, true, {.OK = false, .Stale = true, .Probed = "hy2"}, true},
      {"hy2 down record about wg", "hy2", false, true, {.OK = false, .Probed = "wg"}, true},
      {"warp without endpoint", "warp", false, false, {.Stale = true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(pref.SetChannelPref(c.pref));
    if (c.hy2) channelParams.hy2.set({"127.0.0.1", 8443, "pw", "", false});
    else channelParams.hy2.clear();
    EXPECT_EQ(pref.defaultChannelUsable(c.h, c.ready), c.usable);
  }
}

TEST_F(ChannelTest, PinnedOwnRelayNeedsItsBridge) {
  setenv("KQ1_RELAY", "127.0.0.1:7000", 1);
  ASSERT_FALSE(pref.SetChannelPref("kq1"));
  EXPECT_FALSE(pref.defaultChannelUsable(healthSnapshot{.Stale = true}, false)) << "no bridge process runs";
}

TEST_F(ChannelTest, PinnedOwnRelayIsUsableWhileItsBridgeRuns) {
  setenv("KQ1_RELAY", "127.0.0.1:7000", 1);
  ASSERT_FALSE(pref.SetChannelPref("kq1"));
  bridgeAlive = true;
  EXPECT_TRUE(pref.defaultChannelUsable(healthSnapshot{.Stale = true}, false));
  EXPECT_FALSE(pref.defaultChannelUsable(healthSnapshot{.OK = false, .Probed = "kq1"}, false))
      << "a fresh failed probe vetoes it";
  bridgeAlive = false;
  EXPECT_FALSE(pref.defaultChannelUsable(healthSnapshot{.Stale = true}, false));
}

TEST_F(ChannelTest, TwoPreferencesKeepTheirOwnChoice) {
  bool otherBridge = false;
  ChannelPreference other{[&otherBridge] { return otherBridge; }, channelParams, warp.state()};
  ASSERT_FALSE(pref.SetChannelPref("hy2"));
  ASSERT_FALSE(other.SetChannelPref("warp"));
  EXPECT_EQ(pref.GetChannelPref(), "hy2");
  EXPECT_EQ(other.GetChannelPref(), "warp");
  EXPECT_EQ(other.channelPrefTag(), "warp-ep");
  ASSERT_FALSE(other.SetChannelPref("auto"));
  EXPECT_EQ(pref.GetChannelPref(), "hy2") << "clearing one leaves the other";
  EXPECT_EQ(pref.chanPrefStatus()["channel"], "hy2");
  EXPECT_EQ(other.chanPrefStatus()["set"], false);

  // Each judges a pinned Hysteria2 with the parameters it was made with.
  ChannelParams otherParams;
  WarpState otherWarp;
  ChannelPreference third{[] { return true; }, otherParams, otherWarp};
  channelParams.hy2.set({"127.0.0.1", 8443, "pw", "", false});
  ASSERT_FALSE(third.SetChannelPref("hy2"));
  EXPECT_TRUE(pref.defaultChannelUsable(healthSnapshot{.Stale = true}, false));
  EXPECT_FALSE(third.defaultChannelUsable(healthSnapshot{.Stale = true}, false)) << "its parameters have no hy2";
  EXPECT_EQ(third.SetChannelPref("kq1").message(), "自研协议通道未启用: 先设 KQ1_RELAY=<中继地址:端口> 再设为默认协议")
      << "no relay in its parameters";
  otherParams.relay.setKQ1Params("127.0.0.1:7000", "k", false);
  EXPECT_FALSE(third.SetChannelPref("kq1"));
  EXPECT_EQ(third.chanPrefStatus()["selectable"], Json::array({"wg", "hy2", "warp", "kq1"}));
  EXPECT_EQ(pref.chanPrefStatus()["selectable"], Json::array({"wg", "hy2", "warp"}));

  // Each judges the own relay with its own bridge.
  setenv("KQ1_RELAY", "127.0.0.1:7000", 1);
  ASSERT_FALSE(pref.SetChannelPref("kq1"));
  ASSERT_FALSE(other.SetChannelPref("kq1"));
  bridgeAlive = true;
  EXPECT_TRUE(pref.defaultChannelUsable(healthSnapshot{.Stale = true}, false));
  EXPECT_FALSE(other.defaultChannelUsable(healthSnapshot{.Stale = true}, false));
}
