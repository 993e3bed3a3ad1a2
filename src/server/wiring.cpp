#include "server/wiring.h"

#include "platform/platform.h"
#include "server/channel/preference.h"
#include "server/channel/seams.h"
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

// Rounds wait for the core the core host reports up.
Backend::Backend()
    : core(tools),
      health(tunnel, clock(), coreAPI, kernelTunnelViewOf(kernelTunnel)),
      learner(
          tunnel, tools, [this] { return core.coreUp(); }, clock()),
      preference([this] { return bridge.kq1BridgeAlive(); }),
      switchLoop(
          tunnel, clock(), preference, [this](const std::string& target) { return session.rebuildWithChannel(target); },
          healthMonitorView(), kernelTunnelViewOf(kernelTunnel)),
      kernelTunnel(tools, platform::enumerateAdapters),
      watchdog(tunnel, clock(), kernelTunnel),
      session(tunnel, isAdmin, tools, learner, kernelTunnelOf(kernelTunnel), core, sessionTasks, sessionHealthOf(health),
              sessionSwitchLoopOf(switchLoop), bridge, preference, [this] { return forwarder.dnsForwarderAddr(); }) {}

void installServices(Backend& backend) {
  // Subsystems install their operations here as they join the program.
  services().coreUp = [&backend] { return backend.core.coreUp(); };
  useDeviceKey(&backend.deviceKey);
  useWorkerClient(&backend.worker);
  useChannelParams(&backend.channelParams);
  useWarp(&backend.warp);
  useHealth(backend.health);
  // The watchdog ends with the monitors' stop signal at quit.
  services().startWatchdog = [&backend] { backend.watchdog.startWatchdog(backend.health.monitor.healthStop()); };
  auto& s = services();
  s.startDNSForwarder = [&backend] { return backend.forwarder.startDNSForwarder(); };
  s.stopDNSForwarder = [&backend] { backend.forwarder.stopDNSForwarder(); };
  s.controlPlaneFailure = registerFailureIsControlPlane;
  s.warpStatus = warpStatus;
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
  setChannelPrefAccess(ChannelPrefAccess{[&backend] { return backend.preference.GetChannelPref(); },
                                         [&backend](const std::string& p) {
                                           return backend.preference.SetChannelPref(p);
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

EntryModes entryModes() {
  EntryModes m;
  // The dump mode starts no forwarder.
  m.dumpConfig = [] { return runDumpConfig(""); };
  m.dumpKey = []() -> Result<std::pair<std::string, std::string>> {
    auto key = loadOrCreateKey();
    if (!key.ok()) return key.err;
    return std::make_pair(key.value.priv, key.value.pub);
  };
  return m;
}

}  // namespace qx::server
