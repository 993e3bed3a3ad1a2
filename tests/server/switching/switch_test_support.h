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
    HealthTest::SetUp();
    rebuilds.clear();
    rebuildResults.clear();
    clearTrojan();
    clearHy2();
    // As with the kernel tunnel: the wg exit is a probed candidate.
    kernelInUse = true;
    loop.emplace(
        tunnel, clock, pref,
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
        healthMonitorView(), kernelView());
    // Every exit fails its probe and carries nothing unless a test says so.
    for (const char* tag : {"wg-ep", "hy2-ep", "trojan-ep", "warp-ep", "kq1-ep", "direct"}) core.fail(tag);
  }
  void TearDown() override {
    loop.reset();
    resetChannelSeams();
    clearTrojan();
    clearHy2();
    HealthTest::TearDown();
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
  cptest::TestChannelParams channelParams;
  cptest::TestWarp warp;
  ChannelPreference pref{[] { return false; }};
  // A fresh one at every SetUp, on the test's clock and the recording rebuild.
  std::optional<SwitchLoop> loop;
};

}  // namespace qx::server::switchtest
