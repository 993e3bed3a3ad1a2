#include "server/learn/port_report.h"

#include "common/format.h"
#include "server/controlplane/worker_client.h"
#include "server/shell/log.h"
#include "server/shell/tunnel_state.h"

namespace qx::server {
namespace {

bool endsWith(const std::string& s, std::string_view suffix) {
  // The size test comes first, as the subtraction would wrap for a name shorter than the suffix.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::vector<std::string> sortedPortKeys(const PortNames& ports) {
  std::vector<std::string> keys;
  keys.reserve(ports.size());
  for (const auto& [port, name] : ports) keys.push_back(fmt("%d(%s)", port, name));
  return keys;
}

std::string reportProcessName(const std::string& name) {
  if (endsWith(name, ".exe") || endsWith(name, ".bin")) return name;
  return name + ".exe";
}

std::optional<PortNames> reportPortsToWorker(const WorkerClient& worker, TunnelState& tunnel, const PortNames& ports,
                                             const std::string& localCfgPath) {
  if (!localCfgPath.empty()) return std::nullopt;
  std::string token = tunnel.currentToken();
  if (token.empty() || ports.empty()) return std::nullopt;

  PortNames sent;
  std::vector<portReport> reports;
  for (const auto& [port, name] : ports) {
    if (sent.size() == maxReportPorts) break;
    sent.emplace(port, name);
    reports.push_back(portReport{reportProcessName(name), fmt("tcp:%d", port)});
  }
  if (Error e = worker.reportPorts(token, reports)) {
    logMsg("[LEARN] 上报失败: %s", e);
    return std::nullopt;
  }
  return sent;
}

}  // namespace qx::server
