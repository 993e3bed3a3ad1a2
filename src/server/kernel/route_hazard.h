// Virtual adapters that can take the default route from the physical one,
// and their release so the user's network works again.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "platform/platform.h"
#include "server/kernel/wg_tools.h"

namespace qx::server {

class KernelTunnel;

// The kernel tunnel's adapter and the proxy core's capture adapter.
constexpr std::array<std::string_view, 2> hazardIfaces() { return {kernelTunnelName, tunAdapterName}; }

// Where adapters come from: the system's list in the program, the tests' own
// lists in tests.
using AdapterLister = std::function<Result<std::vector<platform::Adapter>>()>;

// The named adapter's IPv4 addresses; an error when it is missing or the list fails.
Result<std::vector<std::string>> ifaceIPv4(const AdapterLister& adapters, const std::string& name);
// One of the adapter's addresses holds the default route in the current table.
bool hasDefaultRouteVia(const cmdFunc& run, const AdapterLister& adapters, const std::string& name);

// (hazard, why): a hazard adapter exists (holding the default route or not),
// or the tunnel service is registered while its adapter is gone.
std::pair<bool, std::string> routeHazard(const cmdFunc& run, const AdapterLister& adapters);
// Uninstalls the kernel tunnel, neutralises WireGuard interfaces and
// disables the capture adapter, all three always and with the tunnel's
// tools; true when any acted.
bool releaseRouteHazard(KernelTunnel& tunnel);
// Releases only while routeHazard, with the tunnel's tools and adapter
// list, still reports one, with log lines.
void releaseRouteHazardNow(KernelTunnel& tunnel, const std::string& why);

}  // namespace qx::server
