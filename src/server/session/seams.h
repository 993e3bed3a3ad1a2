// The kernel-mode WireGuard tunnel as the session sees it. The kernel
// tunnel subsystem fills these in; until it does, the mode follows
// QX_TUNNEL and an install reports that no kernel tunnel is available.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "common/json.h"
#include "server/core/run_mode.h"
#include "server/learn/port_scan.h"
#include "server/model/records.h"
#include "server/session/session.h"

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

// The proxy core as the session and the repair use it; the program points
// it at the core host it owns. Until then nothing starts and nothing runs.
struct CoreSeam {
  std::function<bool()> coreUp;
  std::function<std::pair<bool, std::string>(const std::string& document, RunMode mode)> coreStart;
  std::function<void(const std::string& caller)> coreStop;
};
CoreSeam& coreSeam();
void resetCoreSeam();
// Points the seam at host, which must outlive the seam's use.
class CoreHost;
void useCore(CoreHost& host);

// Where the session runs its one-off background work; the program points it
// at tasks it owns and joins at its end. Until then the work runs on a
// thread of its own that nobody waits for.
struct BackgroundSeam {
  std::function<void(std::function<void()> task)> runTask;
};
BackgroundSeam& backgroundSeam();
void resetBackgroundSeam();
// Points the seam at tasks, which must outlive the seam's use.
class BackgroundTasks;
void useBackgroundTasks(BackgroundTasks& tasks);


}  // namespace qx::server
