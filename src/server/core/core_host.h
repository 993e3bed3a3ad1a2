// The backend's side of the proxy core: start and stop with their log lines,
// and the flag that says the core runs.
#pragma once

#include <atomic>
#include <string>
#include <utility>

#include "common/json.h"

namespace qx::server {

// True while the last start succeeded and no stop happened since.
extern std::atomic<bool> coreUp;

// Starts (or reuses) the core with the serialised document.
std::pair<bool, std::string> coreStart(const std::string& document);

// Stops the core; `caller` names the operation that asked ("stopServices",
// "stopSingbox", "handleRepair"). Always {"success": true, "message": "内核已停止"}.
Json coreStop(const std::string& caller);

// Connects corepkg's hooks (verification, warnings) to this program and
// installs the builder of the embedded core.
void installCoreHooks();

}  // namespace qx::server
