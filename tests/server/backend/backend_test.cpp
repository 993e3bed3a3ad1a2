// Two backends in one process: what one is told, the other never sees.
#include <gtest/gtest.h>

#include "server/shell/api.h"
#include "server/wiring.h"
#include "support/backend_log.h"
#include "support/test_support.h"

using namespace qx;
using namespace qx::server;

namespace {

TEST(BackendTest, TwoBackendsKeepTheirOwnState) {
  qx::testing::BackendLog log(qx::testing::tempDir());  // the log lines go to the test's own file
  Backend a, b;
  installServices(a);
  installServices(b);

  a.settings.rootDir = "/run/a";
  {
    std::lock_guard<std::mutex> l(a.tunnel.mu);
    a.tunnel.chanMode = "hy2";
  }
  a.channelParams.hy2.set({"127.0.0.1", 9, "p", "", false});
  a.health.record.setHealth(healthSnapshot{.OK = true, .DelayMS = 42, .Probed = "hy2", .State = "up"});
  // The server's wish for the own relay reaches the preference of the
  // backend whose parameters carry it.
  a.channelParams.relay.setKQ1Params("127.0.0.1:9", "psk", true);
  a.channelParams.relay.syncKQ1DefaultPref();

  Json st = handleStatus(a.services, a.tunnel, a.isAdmin);
  EXPECT_EQ(st["chan_mode"], "hy2");
  EXPECT_EQ(st["tunnel_state"], "up");
  EXPECT_EQ(st["tunnel_ms"], 42);
  EXPECT_EQ(st["chan_pref"]["channel"], "kq1");
  EXPECT_EQ(a.preference.GetChannelPref(), "kq1");

  Json other = handleStatus(b.services, b.tunnel, b.isAdmin);
  EXPECT_EQ(other["chan_mode"], "");
  EXPECT_EQ(other["tunnel_stale"], true);
  EXPECT_EQ(other["tunnel_ms"], nullptr);
  EXPECT_EQ(other["chan_pref"]["set"], false);
  EXPECT_EQ(b.preference.GetChannelPref(), "");
  EXPECT_FALSE(b.channelParams.hy2.get().has_value());
  EXPECT_FALSE(b.channelParams.relay.kq1Delivered().has_value());
  EXPECT_EQ(b.settings.rootDir, "");

  // Each ends on its own: nothing was started, and nothing waits.
  endServices(a);
  EXPECT_TRUE(a.health.monitor.healthStop().stopped());
  EXPECT_FALSE(b.health.monitor.healthStop().stopped());
  endServices(b);
}

}  // namespace
