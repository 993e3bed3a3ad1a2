// Reporting learned ports to the control plane.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server/learn/port_scan.h"

namespace qx::server {

// Ports per report; the rest wait for the next round.
inline constexpr size_t maxReportPorts = 30;

// "port(name)" for each port in ascending order.
std::vector<std::string> sortedPortKeys(const PortNames& ports);

// The executable name the control plane expects: ".exe" appended unless
// the name already ends in ".exe" or ".bin".
std::string reportProcessName(const std::string& name);

class TunnelState;
class WorkerClient;

// Sends the lowest maxReportPorts ports to worker as "tcp:<port>" reports
// with the token of tunnel. On success the ports that were sent; nothing in
// offline mode (localCfgPath set), without a token or without ports
// (silently), or when the control plane fails (logged).
std::optional<PortNames> reportPortsToWorker(const WorkerClient& worker, TunnelState& tunnel, const PortNames& ports,
                                             const std::string& localCfgPath);

}  // namespace qx::server
