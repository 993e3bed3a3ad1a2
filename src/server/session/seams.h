// The kernel-mode WireGuard tunnel as the session sees it. The kernel
// tunnel subsystem fills these in; until it does, the mode follows
// QX_TUNNEL and an install reports that no kernel tunnel is available.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "common/json.h"
#include "server/learn/port_scan.h"
#include "server/model/records.h"

namespace qx::server {

struct KernelTunnelSeam {
  // QX_TUNNEL is "kernel" (blanks and letter case ignored); read on every call.
  std::function<bool()> useKernelTunnel;
  // (ok, reason when not ok).
  std::function<std::pair<bool, std::string>(const wgConfig&, const std::string& priv)> install;
  // True when something was removed.
  std::function<bool()> uninstall;
  // The adapter name while the tunnel is up, else "".
  std::function<std::string()> iface;
  // Adds the "wg-out" exit bound to the adapter.
  std::function<void(Json& doc, const std::string& iface)> applyKernelOutbound;
  // No leftover temporary files.
  std::function<bool()> ensureTempGone;
};
KernelTunnelSeam& kernelTunnelSeam();
void resetKernelTunnelSeam();

// The port learner as the session uses it; the program points it at the
// learner it owns. Until then a start learns nothing and nothing is cleared.
struct LearnerSeam {
  std::function<void(const Json& doc, const GameNames& games)> startPortLearner;
  std::function<void()> stopPortLearner;
  // How many ports were reported since the last rebuild; empties the set.
  std::function<size_t()> clearReportedPorts;
};
LearnerSeam& learnerSeam();
void resetLearnerSeam();
// Points the seam at learner, which must outlive the seam's use.
class PortLearner;
void useLearner(PortLearner& learner);

// QX_TUNNEL is "kernel" in any letter case, blanks around it ignored.
bool kernelModeFromEnv();

}  // namespace qx::server
