// The channel switch loop: every 20 s it probes the current channel and the
// candidates through the core, counts failures and passes, and moves the
// session (rebuild with rollback) when the decision says so; then nothing
// moves for 240 s. Also the post-start check of every core start.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/clock.h"
#include "common/loop.h"
#include "server/channel/health_snapshot.h"
#include "server/channel/retry.h"
#include "server/config/channels.h"
#include "server/health/quality.h"
#include "server/session/session.h"
#include "server/switching/probe_log.h"

namespace qx::server {

inline constexpr std::chrono::seconds chanswitchPeriod{20};
inline constexpr std::chrono::seconds chanswitchCooldown{240};
inline constexpr long long chanswitchProbeTimeoutMS = 3000;

class ChannelPreference;
class TunnelState;

// The loop's counters, as a copy for readers.
struct ChanswitchState {
  std::optional<MonoTime> last;
  int failRun = 0, runWG = 0, runTJ = 0, runHy2 = 0, runWarp = 0, runDefault = 0;
  bool justSwitched = false;
  bool lastTargetOK = false;
};

// What the loop reads of the tunnel health monitor and writes to its record.
struct SwitchHealthView {
  // A live probe of an exit through the core: (passed, delay in ms).
  std::function<std::pair<bool, long long>(const std::string& tag, long long timeoutMS)> channelHealthy;
  // Whether the exit carries traffic now (first), from the core's connections.
  std::function<std::pair<bool, long long>(const std::string& tag)> channelTrafficOK;
  // The exit's fresh quality sample, if any.
  std::function<std::optional<qualitySample>(const std::string& tag)> currentQuality;
  std::function<healthSnapshot()> currentHealth;
  std::function<void(const healthSnapshot&)> setHealth;
  // The monitors' stop signal as it stands when the loop starts.
  std::function<StopSignal&()> healthStop;
};
struct Health;
// health's record, quality samples and monitors' signal, and live probes of
// the core health asks; health outlives the view's use.
SwitchHealthView switchHealthOf(Health& health);

class SwitchLoop {
 public:
  // Restarts the session on a channel; true when the core runs on it.
  using Rebuild = std::function<bool(const std::string&)>;

  // tunnel: the session record it reads and moves; clock: the cooldown's
  // time; settings: the simulation switch and the offline parameters file;
  // pref: the pinned channel, if any; stores: the control-plane stores of
  // the register retry; kernel: whether the kernel tunnel carries WireGuard,
  // and on which adapter.
  SwitchLoop(TunnelState& tunnel, const Clock& clock, const ProcessSettings& settings, const ChannelPreference& pref,
             Rebuild rebuild, SwitchHealthView health, ControlPlaneStores stores, KernelTunnelView kernel);
  // Joins the loop thread: its signal must have closed (the quit sequence
  // closes it before anything is torn down).
  ~SwitchLoop();
  SwitchLoop(const SwitchLoop&) = delete;
  SwitchLoop& operator=(const SwitchLoop&) = delete;

  // Starts the loop once per object, never after the monitors stopped.
  void chanswitchStart();
  // Whether the loop thread was started.
  bool chanswitchLoopStarted();
  // Joins the loop thread after its signal closed (quit sequence, tests).
  void waitSwitchLoopEnded();
  // One cycle, and one cycle while a channel preference is set.
  void chanswitchCheck();
  void chanswitchCheckDefaultOnly(const std::string& current);
  // Probes one candidate and logs it (rate-limited).
  std::pair<bool, long long> chanswitchProbeCandidate(const std::string& name, const std::string& tag);
  // Moves the session to target, rolling back on failure; starts the cooldown.
  void chanswitchApply(const std::string& target, bool curOK, long long curDelay);
  // Forgets the failure run and every pass run.
  void chanswitchResetRun();
  // The post-start check on the starting thread.
  void chanswitchVerifyStartup();
  // The counters as they stand.
  ChanswitchState chanswitchState();

 private:
  void chanswitchLoop(StopSignal& stop);
  // Even the fallback to direct failed.
  void markFallbackFailed(const std::string& what);
  void setVerifiedUp(const std::string& channel, long long delay);
  void resetCountersLocked();
  bool inCooldownLocked() const;

  TunnelState& tunnel_;
  const Clock& clock_;
  const ProcessSettings& settings_;
  const ChannelPreference& pref_;
  Rebuild rebuild_;
  SwitchHealthView health_;
  const ControlPlaneStores stores_;
  const KernelTunnelView kernel_;

  std::mutex mu_;
  ChanswitchState cs_;  // guarded by mu_
  // Only the cycle touches it, and cycles do not overlap.
  bool loggedWGSkip_ = false;
  ProbeLog probeLog_;
  // Asks the control plane again while the tunnel parameters are not ready.
  RegisterRetry retry_;

  std::mutex threadMu_;
  bool started_ = false;  // guarded by threadMu_; once per object
  std::thread thread_;    // guarded by threadMu_
};

// loop's operations as the session uses them; loop outlives their use.
SessionSwitchLoop sessionSwitchLoopOf(SwitchLoop& loop);

}  // namespace qx::server
