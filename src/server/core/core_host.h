// The backend's side of the proxy core: start and stop with their log lines,
// whether the core runs, and the run mode the running start expects.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "common/clock.h"
#include "common/json.h"
#include "corepkg/corepkg.h"
#include "server/core/run_mode.h"
#include "server/shell/runner.h"

namespace qx::server {

class CoreHost {
 public:
  // Builds the embedded core, verifies each fresh start against the mode of
  // the start that asked, and logs the core's warnings. tools: the runner
  // that disables a leftover capture adapter at each stop; newGeneration:
  // called after every successful start, which opens a new generation of
  // the game connection log; clock: what the verification's deadlines are
  // read from.
  CoreHost(cmdFunc tools, std::function<void()> newGeneration, const Clock& clock);
  CoreHost(const CoreHost&) = delete;
  CoreHost& operator=(const CoreHost&) = delete;

  // Starts (or reuses) the core with the serialised document.
  std::pair<bool, std::string> coreStart(const std::string& document, RunMode mode);

  // Stops the core; `caller` names the operation that asked ("stopServices",
  // "stopSingbox", "handleRepair"). Always {"success": true, "message": "内核已停止"}.
  Json coreStop(const std::string& caller);

  // True while the last start succeeded and no stop happened since.
  bool coreUp() const { return up_.load(); }
  // The mode of the latest start, which its verification checks against.
  RunMode modeExpected() const { return expected_.load(); }

  // The package host (tests reach its hooks and fingerprint).
  corepkg::Host& package() { return core_; }

 private:
  const cmdFunc tools_;
  const std::function<void()> newGeneration_;
  const Clock& clock_;
  corepkg::Host core_;
  std::atomic<bool> up_{false};
  std::atomic<RunMode> expected_{RunMode::CoreOnly};
};

}  // namespace qx::server
