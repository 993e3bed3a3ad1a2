// Channel tests: captured log, empty parameter stores and session record,
// no preference, all on a clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "common/clock.h"
#include "server/channel/preference.h"
#include "server/channel/retry.h"
#include "server/controlplane/channel_params.h"
#include "server/controlplane/cp_test_support.h"
#include "server/controlplane/stores.h"
#include "server/controlplane/relay_params.h"
#include "server/controlplane/warp.h"
#include "server/shell/process_settings.h"
#include "server/shell/tunnel_state.h"

namespace qx::server::chantest {

inline void setReady(TunnelState& ts, bool ready) {
  std::lock_guard<std::mutex> l(ts.mu);
  ts.setWGLocked(ready, ready ? "" : "未注册");
}

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("KQ1_RELAY");
    unsetenv("QX_CHAN_PREF");
    channelParams.trojan.clear();
    channelParams.hy2.clear();
    recapture();  // after the clearing above, so its lines are not captured
  }
  void TearDown() override {
    unsetenv("KQ1_RELAY");
    unsetenv("QX_CHAN_PREF");
    channelParams.trojan.clear();
    channelParams.hy2.clear();
  }
  // A fresh log capture; the old one is gone first, since its end resets the log.
  void recapture() {
    log.reset();
    log.reset(new cptest::LogCapture);
  }
  // The control-plane stores of the channel code under test.
  ControlPlaneStores stores() { return ControlPlaneStores{key.store(), worker.client(), channelParams, warp.state()}; }
  // The time of the channel code and of the stores below.
  FakeClock fakeClock;
  // The session record, fresh for each test.
  TunnelState tunnel{fakeClock};
  ProcessSettings settings;  // online, not simulated
  cptest::TestDeviceKey key;
  cptest::TestWorkerClient worker{fakeClock};
  ChannelParams channelParams;
  cptest::TestWarp warp{fakeClock};
  std::unique_ptr<cptest::LogCapture> log;
  bool bridgeAlive = false;  // what the preference sees of the own-relay bridge
  ChannelPreference pref{[this] { return bridgeAlive; }, channelParams, warp.state()};
};

}  // namespace qx::server::chantest
