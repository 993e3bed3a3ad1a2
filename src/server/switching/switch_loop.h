// The channel switch loop: every 20 s it probes the current channel and the
// candidates through the core, counts failures and passes, and moves the
// session (rebuild with rollback) when the decision says so; then nothing
// moves for 240 s. Also the post-start check of every core start.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "common/clock.h"

namespace qx::server {

inline constexpr std::chrono::seconds chanswitchPeriod{20};
inline constexpr std::chrono::seconds chanswitchCooldown{240};
inline constexpr long long chanswitchProbeTimeoutMS = 3000;

// Starts the loop once per process, never after the monitors stopped.
void chanswitchStart();
// Whether the loop thread was started in this process.
bool chanswitchLoopStarted();
// Waits for the loop thread to end (after the monitors' signal closed).
void joinSwitchLoop();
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
// Even the fallback to direct failed.
void markFallbackFailed(const std::string& what);

// Restarts the session on a channel; the session's rebuild unless replaced.
std::function<bool(const std::string&)>& chanswitchRebuild();

// Installs the loop into the channel seams.
void installSwitchLoop();

// Tests: the shared switch state as it stands, and a fresh one.
struct ChanswitchState {
  std::optional<MonoTime> last;
  int failRun = 0, runWG = 0, runTJ = 0, runHy2 = 0, runWarp = 0, runDefault = 0;
  bool justSwitched = false;
  bool lastTargetOK = false;
};
ChanswitchState chanswitchStateForTest();
void resetChanswitchForTest();

}  // namespace qx::server
