// The switch decision: from one cycle's probe results and counters, the
// channel to move to, or "" to stay. Biased towards staying, since every
// move restarts the core.
#pragma once

#include <string>

namespace qx::server {

inline constexpr int chanswitchFailThreshold = 5;    // failed cycles before leaving a channel
inline constexpr int chanswitchDirectThreshold = 9;  // failed cycles before giving up for direct
inline constexpr int chanswitchRunThreshold = 3;     // passing cycles before returning from direct

struct chanswitchInput {
  std::string Current;
  bool CurOK = false;
  int FailRun = 0;
  bool CurTrafficOK = false;
  bool CurHardDown = false;
  bool WgOK = false, TjOK = false, Hy2OK = false, WarpOK = false;
  int WgRun = 0, TjRun = 0, Hy2Run = 0, WarpRun = 0;
  bool Hy2Available = false;
  bool WarpAvailable = false;
  bool TargetProbedOK = false;
  bool InCooldown = false;
};

// The target channel, or "" to stay. May log why a move did not happen.
std::string chanswitchDecide(const chanswitchInput& in);

}  // namespace qx::server
