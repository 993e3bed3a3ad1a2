// Shared set-up of the switch loop tests: the health test set-up (fake core
// API, clock, log, probe and check URLs) plus a recording rebuild that moves
// the session record the way a real rebuild does, and empty channel state.
#pragma once

#include <atomic>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "server/channel/preference.h"
#include "server/controlplane/channel_params.h"
#include "server/controlplane/cp_test_support.h"
#include "server/controlplane/tunnel_params.h"
#include "server/controlplane/warp.h"
#include "server/health/health_test_support.h"
#include "server/health/monitor.h"
#include "server/switching/switch_loop.h"

namespace qx::server::switchtest {

class SwitchTest : public healthtest::HealthTest {
 protected:
  void SetUp() override {
    loop.reset();  // a second SetUp in a test replaces the health it reads
    HealthTest::SetUp();
    rebuilds.clear();
    rebuildResults.clear();
    channelParams.trojan.clear();
    channelParams.hy2.clear();
    // As with the kernel tunnel: the wg exit is a probed candidate.
    kernelInUse = true;
    buildLoop();
    // Every exit fails its probe and carries nothing unless a test says so.
    for (const char* tag : {"wg-ep", "hy2-ep", "trojan-ep", "warp-ep", "kq1-ep", "direct"}) core.fail(tag);
  }
  void TearDown() override {
    loop.reset();
    channelParams.trojan.clear();
    channelParams.hy2.clear();
    HealthTest::TearDown();
  }
  // The loop over the test's clock, the current health subsystem and the recording rebuild.
  void buildLoop() {
    loop.emplace(
        tunnel, clock, settings, pref,
        [this](const std::string& target) {
          rebuilds.push_back(target);
          bool ok = true;
          if (!rebuildResults.empty()) {
            ok = rebuildResults.front();
            rebuildResults.pop_front();
          }
          if (ok) {
            std::lock_guard<std::mutex> l(tunnel.mu);
            tunnel.chanMode = target;
          }
          return ok;
        },
        switchHealthOf(*health), stores(), kernelView());
  }
  std::string chanMode() { return tunnel.snapshot().chanMode; }
  // The kernel tunnel as the loops see it: in use while kernelInUse says so,
  // its adapter never up, so "wg" is the user-space endpoint.
  KernelTunnelView kernelView() {
    return KernelTunnelView{[this] { return kernelInUse.load(); }, [] { return std::string(); }};
  }
  // n cycles, the clock moving 20 s before each.
  void cycles(int n) {
    for (int i = 0; i < n; ++i) {
      clock.advance(chanswitchPeriod);
      loop->chanswitchCheck();
    }
  }

  std::atomic<bool> kernelInUse{true};
  std::vector<std::string> rebuilds;
  std::deque<bool> rebuildResults;  // outcomes of the next rebuilds; then success
  // The control-plane stores of the loop under test.
  ControlPlaneStores stores() { return ControlPlaneStores{key.store(), worker.client(), channelParams, warp}; }
  cptest::TestDeviceKey key;
  cptest::TestWorkerClient worker;
  ChannelParams channelParams;
  ChannelPreference pref{[] { return false; }, channelParams, warp};
  // A fresh one at every SetUp, on the test's clock and the recording rebuild.
  std::optional<SwitchLoop> loop;
};

}  // namespace qx::server::switchtest
