// The WireGuard tunnel parameters of the session: registered with the
// control plane (or, offline, taken from the template) and cached in the
// session record for wgCacheTTL per token.
#pragma once

#include <functional>
#include <optional>

#include "server/model/records.h"
#include "server/shell/tunnel_state.h"

namespace qx::server {

// The core's user-space WireGuard endpoint cannot complete handshakes on the
// target platform, so the switch loop never probes or chooses it there.
inline constexpr bool wgProbeDisabledForPlatform = true;

// The parameters, or none when no usable tunnel exists; records the outcome
// in tunnelState (ready flag and reason). Holds the tunnelState lock for its
// whole run, the registration request included.
std::optional<wgConfig> wgTunnelParams();

// Caller holds tunnelState().mu: cached parameters younger than wgCacheTTL.
bool wgCacheValidLocked(const TunnelState& ts);

// True while the kernel tunnel carries WireGuard; the user-space endpoint is
// never usable on this platform.
bool wgEndpointUsable();
// The kernel tunnel tells whether it is in use (unset: it is not).
void setKernelTunnelInUseSource(std::function<bool()> source);

}  // namespace qx::server
