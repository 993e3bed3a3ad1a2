// Tool runner, elevation test and cleanup of the capture adapter.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"

namespace qx::server {

struct ToolOutput {
  std::string output;  // standard output and standard error together
  Error err;           // start failure, non-zero exit ("exit status N") or time-out
};

// (time limit, program, arguments) -> combined output and error.
using cmdFunc = std::function<ToolOutput(std::chrono::milliseconds, const std::string&, const std::vector<std::string>&)>;

// Runs a tool with no window, collecting both output streams; kills it (and
// what it started) at the limit and returns the output so far with
// "超时 %s: %s".
ToolOutput runHidden(std::chrono::milliseconds limit, const std::string& program, const std::vector<std::string>& args);

// Whether the process has administrator rights; the backend's is
// isAdminImpl, tests give their own.
using AdminCheck = std::function<bool()>;
bool isAdminImpl();

inline constexpr const char* tunAdapterName = "ga-tun";
inline constexpr const char* tunSubnet = "172.19.0.0";
inline constexpr const char* tunMask = "255.255.255.252";
inline constexpr const char* tunGateway = "172.19.0.1";

// Disables the capture adapter and drops its routes; true when netsh succeeded.
bool cleanupStaleTun(const cmdFunc& run);

}  // namespace qx::server
