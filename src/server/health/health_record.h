// The tunnel health record: whether the current channel passes, how long the
// tunnel has waited, and the reason shown to the user; refreshed by the
// health loop and on demand after a start.
#pragma once

#include <chrono>
#include <string>

#include "common/json.h"
#include "server/channel/seams.h"
#include "server/shell/services.h"

namespace qx::server {

// A record older than this reads as stale.
inline constexpr std::chrono::seconds healthFreshFor{45};
// A tunnel that has not passed this long after its parameters became ready is "down".
inline constexpr std::chrono::seconds healthPendingFor{90};
inline constexpr long long healthProbeTimeoutMS = 3000;
inline constexpr long long qualityProbeTimeoutMS = 2000;

// The exit tag probed for a channel: "wg" -> wgOutboundTag(), "kq1", "hy2",
// "warp", "trojan" -> their endpoints, anything else -> "direct".
std::string activeChannelTag(const std::string& chanMode);

// Stores the record, stamped now.
void setHealth(const healthSnapshot& h);
// A copy; never stored or older than 45 s: a record with only Stale set.
healthSnapshot currentHealth();

// One refresh from the session record, the probes and the core's traffic.
void refreshHealth();
// A refresh now, logged, with its failure caught.
void refreshHealthNow(const std::string& why);

// The record under its JSON keys.
Json healthSnapshotJSON(const healthSnapshot& h);
// The record as the status reply shows it.
HealthView healthView(const healthSnapshot& h);

void resetHealthForTest();

}  // namespace qx::server
