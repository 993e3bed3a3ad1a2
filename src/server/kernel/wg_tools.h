// The WireGuard for Windows programs the kernel tunnel drives: where
// wireguard.exe is, whether its tunnel service is registered, and how its
// install and uninstall verbs are run.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "server/shell/runner.h"

namespace qx::server {

inline constexpr const char* kernelTunnelName = "quarx0";
inline constexpr const char* kernelConfFileName = "quarx0.conf";
inline constexpr const char* wgTunnelServiceName = "WireGuardTunnel";
inline constexpr std::chrono::seconds kernelCmdTimeout{15};

// Tried in this order; the first that succeeds wins.
using WgVerbs = std::array<std::string_view, 2>;
constexpr WgVerbs wgVerbInstall() { return {"/installtunnels", "/installtunnelservice"}; }
constexpr WgVerbs wgVerbUninstall() { return {"/uninstalltunnels", "/uninstalltunnelservice"}; }

// "wireguard.exe" beside the running program when it is a regular file
// there, else the one on the executable search path; empty when neither.
std::string findWgExe();
// The same lookup for a program living at programPath.
std::string findWgExeFrom(const std::string& programPath);

// sc.exe query WireGuardTunnel reports a state for the service.
bool wgServiceInstalled(const cmdFunc& run);

// Runs exe with args (no window, both streams together), killed at the limit.
ToolOutput runWg(const cmdFunc& run, std::chrono::milliseconds timeout, const std::string& exe,
                 const std::vector<std::string>& args);
// Runs exe with (verb, arg) for each verb in turn: the first success gives
// its output; when all fail, the output and error of the first attempt.
ToolOutput runWgVerb(const cmdFunc& run, std::chrono::milliseconds timeout, const std::string& exe,
                     const std::string& arg, const WgVerbs& verbs);

}  // namespace qx::server
