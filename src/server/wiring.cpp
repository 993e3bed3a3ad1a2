#include "server/wiring.h"

#include "platform/platform.h"
#include "server/channel/preference.h"
#include "server/config/dump.h"
#include "server/controlplane/device_key.h"
#include "server/controlplane/relay_params.h"
#include "server/controlplane/warp.h"
#include "server/controlplane/worker_client.h"
#include "server/core/core_host.h"
#include "server/dns/process_forwarder.h"
#include "server/health/monitor.h"
#include "server/kernel/kernel_tunnel.h"
#include "server/kernel/watchdog.h"
#include "server/learn/port_learner.h"
#include "server/session/repair.h"
#include "server/session/session.h"
#include "server/shell/services.h"
#include "server/switching/switch_loop.h"

namespace qx::server {

// Rounds wait for the core the core host reports up; each core start opens a
// new generation of health's game connection log; the watchdog judges a
// broken tunnel by health's internet check.
Backend::Backend()
    : core(
          tools, [this] { health.gameConns.gameConnNewGeneration(); }, clock),
      health(tunnel, clock, coreAPI, settings, warp, kernelTunnelViewOf(kernelTunnel)),
      learner(
          tunnel, worker, tools, [this] { return core.coreUp(); }, clock, settings),
      preference([this] { return bridge.kq1BridgeAlive(); }, channelParams, warp),
      switchLoop(
          tunnel, clock, settings, preference,
          [this](const std::string& target) { return session.rebuildWithChannel(target); }, switchHealthOf(health),
          controlPlaneStores(), kernelTunnelViewOf(kernelTunnel)),
      kernelTunnel(tools, settings, platform::enumerateAdapters),
      watchdog(
          tunnel, clock, kernelTunnel, [this] { return health.internet.cachedInternetOK(); },
          [this](const healthSnapshot& h) { health.record.setHealth(h); }),
      session(tunnel, settings, isAdmin, tools, learner, kernelTunnelOf(kernelTunnel), core, sessionTasks,
              sessionHealthOf(health), sessionSwitchLoopOf(switchLoop), bridge, preference, controlPlaneStores(),
              [this] { return forwarder.dnsForwarderAddr(); }) {}

ControlPlaneStores Backend::controlPlaneStores() { return ControlPlaneStores{deviceKey, worker, channelParams, warp}; }

void installServices(Backend& backend) {
  // Subsystems install their operations here as they join the program.
  Services& s = backend.services;
  s.coreUp = [&backend] { return backend.core.coreUp(); };
  fillHealthServices(s, backend.health);
  // The watchdog ends with the monitors' stop signal at quit.
  s.startWatchdog = [&backend] { backend.watchdog.startWatchdog(backend.health.monitor.healthStop()); };
  s.startDNSForwarder = [&backend] { return backend.forwarder.startDNSForwarder(); };
  s.stopDNSForwarder = [&backend] { backend.forwarder.stopDNSForwarder(); };
  s.controlPlaneFailure = registerFailureIsControlPlane;
  s.warpStatus = [&backend] { return backend.warp.warpStatus(); };
  s.reportedCount = [&backend] { return static_cast<long long>(backend.learner.reportedCount()); };
  s.gamesRunning = [&backend] { return backend.learner.gamesRunning(); };
  Session& session = backend.session;
  s.start = [&session](const Json& req) { return session.handleStart(req); };
  s.stop = [&session](const Json& req) { return session.handleStop(req); };
  s.startSB = [&session](const Json& req) { return session.handleStartSB(req); };
  s.stopSB = [&session](const Json& req) { return session.handleStopSB(req); };
  s.repair = [&session](const Json& req) { return session.handleRepair(req); };
  s.stopServices = [&session] { session.stopServices(); };
  s.initChannelPref = [&backend] { backend.preference.initChannelPref(); };
  s.chanPrefStatus = [&backend] { return backend.preference.chanPrefStatus(); };
  // A server's wish for a default channel reaches the preference through this.
  ChannelPreference& pref = backend.preference;
  backend.channelParams.relay.setChannelPrefAccess(ChannelPrefAccess{[&pref] { return pref.GetChannelPref(); },
                                                                     [&pref](const std::string& p) {
                                                                       return pref.SetChannelPref(p);
                                                                     }});
}

void endServices(Backend& backend) {
  backend.health.monitor.stopHealthMonitor();
  // Closed even when the monitors never started, so that the loops waiting
  // on it (watchdog, switch loop) end.
  backend.health.monitor.healthStop().stop();
  backend.switchLoop.waitSwitchLoopEnded();
  backend.sessionTasks.joinAll();
  backend.forwarder.stopDNSForwarder();
}

EntryModes entryModes(Backend& backend) {
  EntryModes m;
  // The dump mode starts no forwarder.
  m.dumpConfig = [&backend] { return runDumpConfig(backend.settings.rootDir, ""); };
  m.dumpKey = [&backend]() -> Result<std::pair<std::string, std::string>> {
    auto key = backend.deviceKey.loadOrCreateKey();
    if (!key.ok()) return key.err;
    return std::make_pair(key.value.priv, key.value.pub);
  };
  return m;
}

}  // namespace qx::server
