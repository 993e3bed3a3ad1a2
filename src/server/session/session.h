// The session: one run of the proxy core for the user's games. Start
// (mode and rights, game list, document, exits, first channel, game rules,
// core start and verification, monitors), stop, the two core-only routes,
// the rebuild the switch loop uses, and the game-list cache.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "server/config/channels.h"
#include "server/core/run_mode.h"
#include "server/channel/health_snapshot.h"
#include "server/controlplane/stores.h"
#include "server/model/records.h"
#include "server/shell/process_settings.h"
#include "server/shell/runner.h"

namespace qx::server {

// The run mode of a start, with its text as the client sent it (the
// status shows it that way).
struct SessionMode {
  RunMode mode = RunMode::CoreOnly;
  std::string asSent;
};
// "split" or "full" in any letter case; anything else is no session mode.
std::optional<SessionMode> sessionModeFrom(const std::string& text);

// The games of a start request: objects only, non-text values as "".
std::vector<gameEntry> gamesFromRequest(const Json& req);

// What a session start came to: started with a message, or refused with the
// reason; either way the node the reply reports.
struct SessionStart {
  Error err;            // none when the core runs
  std::string message;  // when started
  std::optional<nodeInfo> node;
  bool authExpired = false;  // the control plane refused the token
};

// What a core start came to. coreRefused: the core itself would not start
// (the route then tells whether the control plane is to blame).
struct CoreStart {
  Error err;
  std::string message;  // when started
  bool coreRefused = false;
};

// What a stop did: simulated (nothing ran), or the kernel tunnel left
// temporary files behind.
struct SessionStop {
  bool simulated = false;
  bool tempLeak = false;
};

struct CachedGames {
  bool ok = false;
  std::string message;
  nodeInfo node;
  std::vector<gameEntry> games;
};
class TunnelState;

class WorkerClient;
struct ChannelParams;

// The game list for token, from the cache in ts when younger than
// wgCacheTTL and the token is the one it was fetched with, else from worker
// (whose reply fills params).
CachedGames fetchGamesCached(const WorkerClient& worker, ChannelParams& params, TunnelState& ts,
                             const std::string& token);
// Caller holds ts.mu.
bool gamesCacheValidLocked(const TunnelState& ts, const std::string& token);

// What the session reads and writes of the tunnel health record, and the
// monitor's immediate refresh.
struct SessionHealth {
  // A missing or outdated record reads as {Stale: true}.
  std::function<healthSnapshot()> currentHealth;
  std::function<void(const healthSnapshot&)> setHealth;
  std::function<void(const std::string& why)> refreshHealthNow;
};
class Health;
SessionHealth sessionHealthOf(Health& health);

// What the session asks of the channel switch loop.
struct SessionSwitchLoop {
  // Post-start check on the starting thread; may rebuild once.
  std::function<void()> verifyStartup;
  // Forget the per-session run counters.
  std::function<void()> resetRun;
  // Starts the loop unless it runs.
  std::function<void()> ensureRunning;
};
// A switch loop that checks and moves nothing.
SessionSwitchLoop noSwitchLoop();

// The kernel-mode WireGuard tunnel as the session sees it.
struct SessionKernelTunnel {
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
// QX_TUNNEL is "kernel" in any letter case, blanks around it ignored.
bool kernelModeFromEnv();
// No kernel tunnel on this platform: the mode still follows QX_TUNNEL and an
// install reports that none is available.
SessionKernelTunnel noKernelTunnel();

class PortLearner;
class CoreHost;
class BackgroundTasks;
class BridgeChild;
class ChannelPreference;

// One session at a time over the subsystems it is made with, which outlive
// it. Two starts may run at once; the later one wins, as the tunnel state's
// lock decides.
class Session {
 public:
  // settings: the run directory, offline and simulation modes; isAdmin:
  // whether a session start has the rights it needs; tools: the runner of
  // the repair's tools; stores: the device key and the control plane's
  // parameters a start uses; dnsForwarderAddr: where the local DNS forwarder
  // runs ("" while none does), read on every document built.
  Session(TunnelState& tunnel, const ProcessSettings& settings, AdminCheck isAdmin, cmdFunc tools, PortLearner& learner,
          SessionKernelTunnel kernel, CoreHost& core, BackgroundTasks& tasks, SessionHealth health,
          SessionSwitchLoop switchLoop, BridgeChild& bridge, const ChannelPreference& pref, ControlPlaneStores stores,
          std::function<std::string()> dnsForwarderAddr);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The route handlers; each takes the decoded request object.
  Json handleStart(const Json& req);
  Json handleStop(const Json& req);
  Json handleStartSB(const Json& req);
  Json handleStopSB(const Json& req);
  // POST "/api/repair": never fails; "details" tells what was done.
  Json handleRepair(const Json& req);

  // forced: the channel a rebuild asks for, "" for a client start.
  SessionStart startServices(const std::string& token, const SessionMode& mode, const std::vector<gameEntry>& games,
                             const std::string& forced);
  CoreStart coreStartConfig(const Json& doc, const SessionMode& mode);
  SessionStop stopServices();
  bool rebuildWithChannel(const std::string& target);
  // doc: none loads the template and routes every channel to "direct".
  CoreStart startSingbox(const std::optional<Json>& doc);
  SessionStop stopSingbox();

  // Sets the health record to "down" with this reason (stop and repair).
  void setHealthDown(const std::string& reason);

 private:
  std::string attachWireGuard(Json& doc);
  void afterStart(const Json& doc, const std::vector<gameEntry>& games);

  TunnelState& tunnel_;
  const ProcessSettings& settings_;
  const AdminCheck isAdmin_;
  const cmdFunc tools_;
  PortLearner& learner_;
  const SessionKernelTunnel kernel_;
  // kernel_ as the channel tags read it.
  const KernelTunnelView kernelView_;
  CoreHost& core_;
  BackgroundTasks& tasks_;
  const SessionHealth health_;
  const SessionSwitchLoop switchLoop_;
  BridgeChild& bridge_;
  const ChannelPreference& pref_;
  const ControlPlaneStores stores_;
  const std::function<std::string()> dnsForwarderAddr_;
};

}  // namespace qx::server
