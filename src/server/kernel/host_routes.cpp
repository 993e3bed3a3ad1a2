#include "server/kernel/host_routes.h"

#include <chrono>

#include "server/kernel/route_table.h"
#include "server/shell/log.h"

namespace qx::server {

namespace {
constexpr std::chrono::seconds routeCmdTimeout{10};
constexpr char hostMask[] = "255.255.255.255";

// The classifiers read the tool's words and the error's together.
std::string failureText(const ToolOutput& out) { return out.output + " " + out.err.message(); }

// Appends the tool's trimmed text to the error so the caller sees the reason; with nothing printed
// the error goes back as it is.
Error commandError(const ToolOutput& out) {
  std::string output = out.output;
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r' || output.back() == ' ')) output.pop_back();
  if (output.empty()) return out.err;
  return errorf("%w: %s", out.err, output);
}
}  // namespace

ToolOutput routeHide(const cmdFunc& run, const std::vector<std::string>& args) {
  return run(routeCmdTimeout, "route.exe", args);
}

Result<std::string> readRouteTable(const cmdFunc& run) {
  ToolOutput out = routeHide(run, {"print", "-4"});
  if (out.err) out = routeHide(run, {"print"});
  if (out.err) return out.err;
  return out.output;
}

Result<std::string> defaultGateway(const cmdFunc& run) {
  auto table = readRouteTable(run);
  if (!table.ok()) return table.err;
  return parseDefaultGateway(table.value);
}

Error addHostRoute(const cmdFunc& run, const std::string& ip) {
  auto gw = defaultGateway(run);
  if (!gw.ok()) return gw.err;
  ToolOutput out = routeHide(run, {"add", ip, "mask", hostMask, gw.value, "metric", std::to_string(hostRouteMetric)});
  if (!out.err) {
    logMsg("[ROUTE] 已加主机路由 %s/32 -> %s (metric %d)", ip, gw.value, hostRouteMetric);
    return {};
  }
  if (isRouteAlreadyExists(failureText(out))) return {};
  return commandError(out);
}

Error delHostRoute(const cmdFunc& run, const std::string& ip) {
  ToolOutput out = routeHide(run, {"delete", ip, "mask", hostMask});
  if (!out.err) {
    logMsg("[ROUTE] 已删主机路由 %s/32", ip);
    return {};
  }
  if (isRouteNotFound(failureText(out))) return {};
  return commandError(out);
}

}  // namespace qx::server
