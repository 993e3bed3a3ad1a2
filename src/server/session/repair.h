// The WireGuard tool operations of the network repair (Session::handleRepair)
// that other subsystems use too.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "common/json.h"
#include "server/shell/runner.h"

namespace qx::server {

inline constexpr std::chrono::seconds wgCmdTimeout{5};

// Both run wg through run.
// Age in seconds of the latest handshake wg reports; found = false when none.
std::pair<long long, bool> wgHandshakeAge(const cmdFunc& run);
// Frees the port and drops the key of every WireGuard interface:
// {"wg_installed", "interfaces_removed"}.
Json wgCleanupAll(const cmdFunc& run);

}  // namespace qx::server
