// WireGuard carried by the Windows tunnel service instead of the proxy
// core: the configuration file, the service install and uninstall, the host
// route to the server, and the "wg-out" exit bound to the tunnel's adapter.
#pragma once

#include <mutex>
#include <string>
#include <utility>

#include "common/json.h"
#include "server/config/channels.h"
#include "server/kernel/route_hazard.h"
#include "server/model/records.h"
#include "server/session/session.h"
#include "server/shell/process_settings.h"
#include "server/shell/runner.h"

namespace qx::server {

// What this process installed; guarded by the tunnel's lock.
struct wgState {
  bool up = false;
  std::string tunnelIf;  // "quarx0" while up
  std::string confPath;  // the file written, until removed
  bool hostRoute = false;
  std::string vpsIP;  // where the host route points
};

// QX_TUNNEL is "kernel" (blanks and letter case ignored); read on every call.
bool useKernelTunnel();

// The tunnel this process installed, as one object: what it installed and
// its lock.
class KernelTunnel {
 public:
  // run: the tool runner every install, removal and check goes through;
  // settings: the run directory the configuration file goes under; adapters:
  // where the checks for an adapter holding the route look.
  KernelTunnel(cmdFunc run, const ProcessSettings& settings, AdapterLister adapters);
  KernelTunnel(const KernelTunnel&) = delete;
  KernelTunnel& operator=(const KernelTunnel&) = delete;

  // (ok, the reason shown when not): writes the file, installs the service
  // and the host route. A failure leaves no file and the state as it was; a
  // second call while up does nothing.
  std::pair<bool, std::string> installKernelTunnel(const wgConfig& wg, const std::string& priv);
  // Removes service, file and host route, each as far as it goes; true when
  // something was removed.
  bool uninstallKernelTunnel();
  // The adapter name while up, else "".
  std::string kernelTunnelIface() const;
  // A copy of the state.
  wgState kernelTunnelSnapshot() const;
  // The tool runner it was made with.
  const cmdFunc& tools() const { return run_; }
  // The adapter list it was made with.
  const AdapterLister& adapters() const { return adapters_; }

 private:
  const cmdFunc run_;
  const ProcessSettings& settings_;
  const AdapterLister adapters_;
  mutable std::mutex mu_;  // kernelMu
  wgState state_;          // kernelWG
};

// Adds {"type": "direct", "tag": "wg-out", "bind_interface": iface} to the
// document's outbounds unless one tagged "wg-out" is there.
void applyKernelOutbound(Json& doc, const std::string& iface);

// True when the user's temporary directory holds no "quarx" entries (or
// cannot be read); the names found are logged.
bool ensureTempGone();

// tunnel's operations as the session uses them; tunnel outlives their use.
SessionKernelTunnel kernelTunnelOf(KernelTunnel& tunnel);

// tunnel as the channel tags and the channel choice read it: in use while
// QX_TUNNEL says so, its adapter only then; tunnel outlives its use.
KernelTunnelView kernelTunnelViewOf(KernelTunnel& tunnel);

}  // namespace qx::server
