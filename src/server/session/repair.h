// The client's one-button network fix after a crashed or killed session,
// and the WireGuard tool operations other subsystems use.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "common/json.h"

namespace qx::server {

inline constexpr std::chrono::seconds wgCmdTimeout{5};

// POST "/api/repair": never fails; "details" tells what was done.
Json handleRepair(const Json& req);
// Age in seconds of the latest handshake wg reports; found = false when none.
std::pair<long long, bool> wgHandshakeAge();
// Frees the port and drops the key of every WireGuard interface:
// {"wg_installed", "interfaces_removed"}.
Json wgCleanupAll();

}  // namespace qx::server
