// The WireGuard tunnel parameters of the session: registered with the
// control plane (or, offline, taken from the template) and cached in the
// session record for wgCacheTTL per token.
#pragma once

#include <optional>

#include "server/model/records.h"
#include "server/shell/tunnel_state.h"

namespace qx::server {

// Whether the switch loop keeps off the core's user-space WireGuard endpoint
// on this platform. Another implementation's endpoint could not complete
// handshakes on Windows; the engine's own does on both builds, so "wg-ep" is
// probed and chosen like every channel. QX_WG_USERSPACE=off restores the old
// behaviour (settings::wgUserspaceOff).
inline constexpr bool wgProbeDisabledForPlatform = false;

class DeviceKeyStore;
class WorkerClient;

// The parameters, or none when no usable tunnel exists; records the outcome
// in ts (ready flag and reason). worker: the control plane registered with;
// keys: the device's pair, whose public key is registered; localCfgPath: the
// offline parameters file (ProcessSettings::localCfgPath), "" to register
// with the control plane. Holds ts.mu for its whole run, the registration
// request included.
std::optional<wgConfig> wgTunnelParams(const WorkerClient& worker, DeviceKeyStore& keys, TunnelState& ts,
                                       const std::string& localCfgPath);

// Caller holds ts.mu: cached parameters younger than wgCacheTTL.
bool wgCacheValidLocked(const TunnelState& ts);

// True while the kernel tunnel carries WireGuard (kernelTunnelInUse);
// otherwise true unless the user-space endpoint is kept off (the platform
// flag, QX_WG_USERSPACE=off).
bool wgEndpointUsable(bool kernelTunnelInUse);

}  // namespace qx::server
