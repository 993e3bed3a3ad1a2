// While the tunnel parameters are not ready, the switch loop asks the
// control plane again on a back-off schedule (30, 60, 120, then every
// 180 seconds) and rebuilds onto a channel once they are back. Also the
// node reachability tests the start-up channel choice uses.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"
#include "server/controlplane/stores.h"
#include "server/shell/process_settings.h"

namespace qx::server {

inline constexpr std::chrono::seconds registerRetryFirst{30};
inline constexpr std::chrono::seconds registerRetryMax{180};
inline constexpr std::chrono::seconds registerRetryAfterRecovery{300};
inline constexpr std::chrono::seconds nodeDialTimeout{3};

class ChannelPreference;
class TunnelState;

class RegisterRetry {
 public:
  // Moves the session onto a channel once the parameters are back (the
  // switch loop's move, with its rollback and cooldown).
  using Apply = std::function<void(const std::string& target, bool curOK, long long curDelay)>;

  // tunnel: the session record it reads the token from and fills the game
  // cache of; clock: the schedule's time; settings: the offline parameters
  // file; pref: the first choice of the target; stores: the control-plane
  // stores the registration asks with and reads.
  RegisterRetry(TunnelState& tunnel, const Clock& clock, const ProcessSettings& settings, const ChannelPreference& pref,
                Apply apply, ControlPlaneStores stores);
  RegisterRetry(const RegisterRetry&) = delete;
  RegisterRetry& operator=(const RegisterRetry&) = delete;

  // One retry step of the switch loop's cycle.
  void chanswitchRetryRegister();

  // The schedule's clock.
  MonoTime registerRetryNow() const;
  // The first call arms the schedule 30 s ahead and answers false.
  bool registerRetryDue();
  // Doubles the back-off within [30 s, 180 s]; logs each new reason once.
  void registerRetryFail(const std::string& why);
  // Next attempt after d; the back-off is untouched.
  void registerRetrySchedule(std::chrono::seconds d);
  // The preference, else "hy2", else "trojan", else "".
  std::string registerRetryTarget(bool hasHy2, bool hasTJ) const;
  // The current back-off (tests and logs).
  std::chrono::seconds registerRetryBackoff();

 private:
  TunnelState& tunnel_;
  const Clock& clock_;
  const ProcessSettings& settings_;
  const ChannelPreference& pref_;
  Apply apply_;
  const ControlPlaneStores stores_;
  // Never held during a control-plane request, a rebuild or the tunnel_ lock.
  std::mutex mu_;
  std::optional<MonoTime> nextAt_;   // guarded by mu_
  std::chrono::seconds backoff_{0};  // guarded by mu_
  std::string logged_;               // the last reason logged; guarded by mu_
};

// host empty or port <= 0: false; UDP: true (nothing to connect to);
// TCP: a connection within 3 s.
bool nodeReachable(const std::string& host, int port, bool udp);
// The node of a channel by its parameters; "warp" always, unknown never.
// tunnel: where the WireGuard parameters are read and recorded; stores: the
// parameters of the channels; localCfgPath: the offline WireGuard parameters
// file, as wgTunnelParams takes it.
bool channelNodeReachable(const ControlPlaneStores& stores, TunnelState& tunnel, const std::string& channel,
                          const std::string& localCfgPath);

}  // namespace qx::server
