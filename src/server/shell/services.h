// The operations the control API and the entry call on the subsystems
// behind them. The backend fills one set at start-up; a member nobody filled
// reads as its empty form and its steps do nothing.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace qx::server {

// The health record as the status reply shows it.
struct HealthView {
  bool ok = false;
  long long delayMs = 0;
  bool stale = true;
  std::string state;
  bool notConnected = false;
  std::string reason;
  double waited = 0;
  Json quality = nullptr;  // last quality sample, or null
};

struct Services {
  // Every member present, in its empty form.
  Services();

  // Session routes; each gets the decoded request object.
  std::function<Json(const Json&)> start, stop, startSB, stopSB, repair;

  // Status sources.
  std::function<bool()> coreUp;
  std::function<long long()> reportedCount;
  std::function<std::vector<std::string>()> gamesRunning;
  std::function<bool(const std::string&)> controlPlaneFailure;  // applied to wgErr
  std::function<Json()> warpStatus, chanPrefStatus;
  std::function<HealthView()> health;
  std::function<Json()> gameFlow;        // object or null
  std::function<Json()> gameConnEvents;  // array
  std::function<bool()> internetOK;

  // Start-up steps, in the order the entry runs them.
  std::function<void()> initChannelPref;
  std::function<Error()> startDNSForwarder;
  std::function<void()> startHealthMonitor, startWatchdog;

  // Quit sequence steps.
  std::function<void()> stopServices, stopHealthMonitor, stopDNSForwarder;
};

}  // namespace qx::server
