// The session: one run of the proxy core for the user's games. Start
// (mode and rights, game list, document, exits, first channel, game rules,
// core start and verification, monitors), stop, the two core-only routes,
// the rebuild the switch loop uses, and the game-list cache.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "server/core/run_mode.h"
#include "server/model/records.h"

namespace qx::server {

// The run mode of a start, with its text as the client sent it (the
// status shows it that way).
struct SessionMode {
  RunMode mode = RunMode::CoreOnly;
  std::string asSent;
};
// "split" or "full" in any letter case; anything else is no session mode.
std::optional<SessionMode> sessionModeFrom(const std::string& text);

// The route handlers; each takes the decoded request object.
Json handleStart(const Json& req);
Json handleStop(const Json& req);
Json handleStartSB(const Json& req);
Json handleStopSB(const Json& req);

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

// forced: the channel a rebuild asks for, "" for a client start.
SessionStart startServices(const std::string& token, const SessionMode& mode, const std::vector<gameEntry>& games,
                           const std::string& forced);
CoreStart coreStartConfig(const Json& doc, const SessionMode& mode);
SessionStop stopServices();
bool rebuildWithChannel(const std::string& target);
// doc: none loads the template and routes every channel to "direct".
CoreStart startSingbox(const std::optional<Json>& doc);
SessionStop stopSingbox();

struct CachedGames {
  bool ok = false;
  std::string message;
  nodeInfo node;
  std::vector<gameEntry> games;
};
// The game list for token, from a cache younger than wgCacheTTL when the
// token is the one it was fetched with.
CachedGames fetchGamesCached(const std::string& token);
// Caller holds tunnelState().mu.
bool gamesCacheValidLocked(const std::string& token);

// Sets the health record to "down" with this reason (stop and repair).
void setHealthDown(const std::string& reason);

}  // namespace qx::server
