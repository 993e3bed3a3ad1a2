// The start-up channel choice: every session start routes the document's
// channel rules to exactly one exit before the core starts, honouring a
// forced channel and the preference, otherwise walking WireGuard ->
// Hysteria2 -> Trojan -> WARP -> direct, then deciding whether to start on
// the channel at once or on direct until the post-start check confirms it.
#pragma once

#include <string>

#include "common/json.h"
#include "server/channel/health_snapshot.h"
#include "server/config/channels.h"
#include "server/controlplane/stores.h"

namespace qx::server {

class ChannelPreference;
class TunnelState;

// Routes doc to the chosen exit and records chanMode and wantChan in ts.
// wgTag: "wg-out" with a kernel tunnel, else "wg-ep"; forced: the channel a
// rebuild asks for, "" for a client start; h: the current health record;
// pref: the user's pinned channel, if any; stores: the parameters the
// channels' reachability is tested with; localCfgPath: the offline WireGuard
// parameters file, as wgTunnelParams takes it; kernel: which exit a forced
// "wg" is.
void chooseStartupChannel(const ControlPlaneStores& stores, TunnelState& ts, Json& doc, const std::string& wgTag,
                          const std::string& forced, const healthSnapshot& h, const ChannelPreference& pref,
                          const std::string& localCfgPath, const KernelTunnelView& kernel);

// Tests on the health record.
bool wgChannelUsable(bool wgReady, const healthSnapshot& h);
bool hy2UsableFromHealth(const healthSnapshot& h);
bool trojanUsableFromHealth(const healthSnapshot& h);
bool warpUsableFromHealth(const healthSnapshot& h);
// The document's "endpoints" hold the WARP backup exit.
bool warpTagInstalled(const Json& doc);

}  // namespace qx::server
