/*
 * Drives wgTunnelParams against a fake control plane and checks both what it returns and what it
 * records in TunnelState. The token comes from the TunnelState and the public key from the device
 * key store; they go out in a registration, and the "wg" object of the reply becomes the cached
 * parameters. A fake clock ages that cache, so no test has to wait for it to expire. The
 * TunnelState mutex is held for the whole registration, which is why tests that touch its fields
 * take the lock in a block of their own.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "cp_test_support.h"
#include "server/controlplane/device_key.h"
#include "server/controlplane/tunnel_params.h"
#include "server/shell/process_settings.h"
#include "server/shell/tunnel_state.h"

using namespace qx;
using namespace qx::server;
using namespace qx::server::cptest;
using qx::testing::FakeControlPlane;

namespace {

// Just the value of "wg"; the tests wrap it in an outer object with its own "ok" flag.
const std::string wgBody = R"({"wg_ip": "10.7.0.9", "peer_public_key": "PEER=", "endpoint": {"host": "198.51.100.4",
  "port": 51820}, "mtu": 1380, "keepalive": 15, "allowed_ips": [], "enabled": true})";

class TunnelParamsTest : public ControlPlaneTest {
 protected:
  void SetUp() override {
    ControlPlaneTest::SetUp();
    setenv("APPDATA", appdata.c_str(), 1);
    // A token is in place by default, since without one no registration is attempted.
    tunnel.setToken(testToken);
  }
  void TearDown() override {
    unsetenv("APPDATA");
    std::filesystem::remove_all(appdata);
    ControlPlaneTest::TearDown();
  }
  TunnelSnapshot snap() { return tunnel.snapshot(); }
  TunnelState tunnel{fakeClock};
  ProcessSettings settings;  // online unless a test sets the offline file
  std::string appdata = qx::testing::tempDir();
  TestDeviceKey key;
};

}  // namespace

// The lifetime is bracketed from both sides: at 599 s the cached parameters are used and at 601 s
// the device registers again.
TEST_F(TunnelParamsTest, RegistersOnceWithinTheCacheLifetime) {
  cp.reply(pathRegister, replyOf(200, R"({"ok": true, "wg": )" + wgBody + "}"));
  auto wg = wgTunnelParams(worker.client(), key.store(), tunnel, settings.localCfgPath);
  ASSERT_TRUE(wg.has_value());
  EXPECT_EQ(wg->WGIP, "10.7.0.9");
  EXPECT_TRUE(snap().wgReady);
  EXPECT_EQ(snap().wgErr, "");
  auto got = cp.received(pathRegister);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "{\"pubkey\":\"" + key.store().loadOrCreateKey().value.pub + "\"}");

  fakeClock.advance(std::chrono::seconds(599));
  ASSERT_TRUE(wgTunnelParams(worker.client(), key.store(), tunnel, settings.localCfgPath).has_value());
  EXPECT_EQ(cp.count(pathRegister), 1u);

  fakeClock.advance(std::chrono::seconds(2));  // 601 s after the registration
  ASSERT_TRUE(wgTunnelParams(worker.client(), key.store(), tunnel, settings.localCfgPath).has_value());
  EXPECT_EQ(cp.count(pathRegister), 2u);

  // Another token drops the cache.
  tunnel.setToken("tok-2");
  // The fake must expect the new token as well, or it would refuse the request. The cache was
  // renewed just before, so this third registration is due to the token change alone.
  cp.setToken("tok-2");
  ASSERT_TRUE(wgTunnelParams(worker.client(), key.store(), tunnel, settings.localCfgPath).has_value());
  EXPECT_EQ(cp.count(pathRegister), 3u);
  expectAllSigned();
}

TEST_F(TunnelParamsTest, OutcomesRecordedInTheSession) {
  std::string longBody(300, 'z');
  struct Case {
    std::string name;
    FakeControlPlane::Reply reply;
    bool params;
    std::string wgErr;
  };
  // Parameters count even when "ok" is false; it is "enabled" that turns them off. In the last
  // case the prefix "Worker HTTP 500: " takes 17 bytes, so 103 of the 300 z characters survive the
  // cut to 120.
  std::vector<Case> cases = {
      {"ok false with parameters", replyOf(200, R"({"ok": false, "wg": )" + wgBody + "}"), true, ""},
      {"disabled", replyOf(200, R"({"ok": true, "wg": {"wg_ip": "10.0.0.2", "enabled": false}})"), false,
       "服务端已停用该设备的隧道 (enabled=false)"},
      {"no wg", replyOf(200, R"({"ok": true})"), false, "Worker 未返回隧道参数"},
      {"error cut to 120 bytes", replyOf(500, longBody), false, ("Worker HTTP 500: " + longBody).substr(0, 120)},
  };
  for (const auto& c : cases) {
    {
      // The inner block frees the mutex before wgTunnelParams is called, which takes it itself and
      // would otherwise block for good.
      auto& ts = tunnel;
      std::lock_guard<std::mutex> l(ts.mu);
      ts.invalidateCacheLocked();
    }
    cp.reply(pathRegister, c.reply);
    auto wg = wgTunnelParams(worker.client(), key.store(), tunnel, settings.localCfgPath);
    EXPECT_EQ(wg.has_value(), c.params) << c.name;
    EXPECT_EQ(snap().wgReady, c.params) << c.name;
    EXPECT_EQ(snap().wgErr, c.wgErr) << c.name;
  }
}

TEST_F(TunnelParamsTest, DisabledOrFailedAttemptKeepsTheOldCacheButDoesNotUseIt) {
  cp.reply(pathRegister, replyOf(200, R"({"ok": true, "wg": )" + wgBody + "}"));
  ASSERT_TRUE(wgTunnelParams(worker.client(), key.store(), tunnel, settings.localCfgPath).has_value());
  fakeClock.advance(std::chrono::seconds(601));
  cp.reply(pathRegister, replyOf(200, R"({"ok": true, "wg": {"enabled": false}})"));
  // The expired parameters are still stored but are not used as a fallback: the caller gets none.
  EXPECT_FALSE(wgTunnelParams(worker.client(), key.store(), tunnel, settings.localCfgPath).has_value());
  {
    auto& ts = tunnel;
    std::lock_guard<std::mutex> l(ts.mu);
    // Read directly from the guarded field, because the function's result no longer shows that the
    // old entry survived.
    ASSERT_TRUE(ts.cacheWG.has_value());
    EXPECT_EQ(ts.cacheWG->WGIP, "10.7.0.9");
  }
  EXPECT_EQ(snap().wgErr, "服务端已停用该设备的隧道 (enabled=false)");
  EXPECT_EQ(cp.count(pathRegister), 2u);
}

TEST_F(TunnelParamsTest, NoTokenTouchesNothing) {
  {
    auto& ts = tunnel;
    std::lock_guard<std::mutex> l(ts.mu);
    ts.token.clear();
    // A reason left by an earlier attempt must outlive a call that has no token, so a known text
    // is planted here.
    ts.wgErr = "earlier reason";
  }
  EXPECT_FALSE(wgTunnelParams(worker.client(), key.store(), tunnel, settings.localCfgPath).has_value());
  EXPECT_EQ(snap().wgErr, "earlier reason");
  EXPECT_EQ(cp.received().size(), 0u);
}

TEST_F(TunnelParamsTest, OfflineModeNeverAsksTheControlPlane) {
  // A non-empty path is what switches to offline mode; the file itself does not exist yet, which
  // gives the first outcome.
  settings.localCfgPath = appdata + "/offline.json";
  EXPECT_FALSE(wgTunnelParams(worker.client(), key.store(), tunnel, settings.localCfgPath).has_value());
  EXPECT_EQ(snap().wgErr, "离线配置文件不存在: " + settings.localCfgPath);

  qx::testing::writeFile(settings.localCfgPath, "{}");
  auto wg = wgTunnelParams(worker.client(), key.store(), tunnel, settings.localCfgPath);
  ASSERT_TRUE(wg.has_value());
  // Offline parameters are only a marker: Local is set and no tunnel address is filled in.
  EXPECT_TRUE(wg->Local);
  EXPECT_EQ(wg->WGIP, "");
  EXPECT_TRUE(snap().wgReady);
  EXPECT_TRUE(log.has("[WG] 离线模式: 使用本地配置 " + settings.localCfgPath + " (不请求 Worker)")) << log.all();
  EXPECT_EQ(cp.received().size(), 0u);
}

TEST_F(TunnelParamsTest, SessionLockIsHeldDuringRegistration) {
  FakeControlPlane::Reply slow = replyOf(200, R"({"ok": true, "wg": )" + wgBody + "}");
  // The delay keeps the registration open after the fake has counted it, so the snapshot is
  // requested while the worker thread still holds the lock. Were the lock released during the
  // request, wgReady would read false.
  slow.delay = std::chrono::milliseconds(300);
  cp.reply(pathRegister, slow);
  std::thread t([this] { wgTunnelParams(worker.client(), key.store(), tunnel, settings.localCfgPath); });
  while (cp.count(pathRegister) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The request is in flight: a reader gets the lock only after the outcome is recorded.
  EXPECT_TRUE(snap().wgReady);
  t.join();
}

TEST(WGEndpointUsable, UserSpaceUnlessTurnedOffAndAlwaysWithTheKernelTunnel) {
  unsetenv("QX_WG_USERSPACE");
  EXPECT_TRUE(wgEndpointUsable(false)) << "the engine's endpoint is probed like every channel";
  // Surrounding spaces and letter case do not matter for "off".
  for (const char* off : {"off", " OFF ", "Off"}) {
    setenv("QX_WG_USERSPACE", off, 1);
    EXPECT_FALSE(wgEndpointUsable(false)) << off;
  }
  // Anything else, including an empty value, "0" and the near miss "of", leaves the user-space
  // endpoint on.
  for (const char* other : {"on", "", "of", "0"}) {
    setenv("QX_WG_USERSPACE", other, 1);
    EXPECT_TRUE(wgEndpointUsable(false)) << "'" << other << "'";
  }
  // The kernel tunnel is usable whatever the setting says.
  setenv("QX_WG_USERSPACE", "off", 1);
  // Shows first that the setting is in force, so that the next check proves the argument overrides
  // it.
  EXPECT_FALSE(wgEndpointUsable(false));
  EXPECT_TRUE(wgEndpointUsable(true));
  unsetenv("QX_WG_USERSPACE");
}
