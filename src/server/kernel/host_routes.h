// route.exe commands: reading the table, the physical default gateway, and
// the host route that keeps the tunnel server reachable outside the tunnel.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "server/shell/runner.h"

namespace qx::server {

inline constexpr int hostRouteMetric = 5;

// route.exe with args through run; every function here runs the tool through run.
ToolOutput routeHide(const cmdFunc& run, const std::vector<std::string>& args);
// "print -4", or "print" alone where "-4" is refused; the error of the last try.
Result<std::string> readRouteTable(const cmdFunc& run);
// The lowest-metric default gateway of the table.
Result<std::string> defaultGateway(const cmdFunc& run);
// ip/32 via the default gateway at metric 5; one that exists already counts as added.
Error addHostRoute(const cmdFunc& run, const std::string& ip);
// Removes ip/32; one that is missing counts as removed.
Error delHostRoute(const cmdFunc& run, const std::string& ip);

}  // namespace qx::server
