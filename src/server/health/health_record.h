// The tunnel health record: whether the current channel passes, how long the
// tunnel has waited, and the reason shown to the user; refreshed by the
// health loop and on demand after a start.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/json.h"
#include "server/channel/health_snapshot.h"
#include "server/config/channels.h"
#include "server/health/core_api.h"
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
std::string activeChannelTag(const std::string& chanMode, const KernelTunnelView& kernel);

class QualityProbe;
class TunnelState;

// The last record with the time it was stored; shared by the health loop,
// the session and the status reply.
class HealthRecord {
 public:
  explicit HealthRecord(const Clock& clock);
  HealthRecord(const HealthRecord&) = delete;
  HealthRecord& operator=(const HealthRecord&) = delete;

  // Stores the record, stamped now.
  void setHealth(const healthSnapshot& h);
  // A copy; never stored or older than 45 s: a record with only Stale set.
  healthSnapshot currentHealth() const;

 private:
  const Clock& clock_;
  mutable std::mutex mu_;
  healthSnapshot cur_;
  std::optional<MonoTime> checked_;
};

class WarpState;

// One measurement from the session record tunnel, the probes and the core's
// traffic; starts a background quality measurement on quality. On the WARP
// channel the outcome is reported to the scanner through warp.
healthSnapshot measureHealth(WarpState& warp, TunnelState& tunnel, const KernelTunnelView& kernel, const CoreAPI& core,
                             QualityProbe& quality);

// The record under its JSON keys.
Json healthSnapshotJSON(const healthSnapshot& h);
// The record as the status reply shows it.
HealthView healthView(const healthSnapshot& h);

}  // namespace qx::server
