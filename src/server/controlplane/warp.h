// The WARP backup exit: the best edge from the scanner service, the local
// WARP account, the endpoint "warp-ep" built from both, its 6-hour cache,
// probe reports back to the scanner, and the status block. Switched on only
// by the VTR_* environment settings, read on every use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"

namespace qx::server {

inline constexpr std::chrono::hours warpCacheTTL{6};
inline constexpr std::chrono::seconds warpQueryTimeout{8};
inline constexpr std::chrono::seconds warpProbeTimeout{5};

// VTR_CLOUD_URL without trailing slashes; empty when the feature is off.
std::string warpCloudBase();
// VTR_ACCOUNT_FILE, else "vantrel-account.json" next to the program when it
// exists there, else that name in the working directory.
std::string warpAccountPath();

// {"private_key", "peer_public_key", "address": [...]} from the account file.
Result<Json> loadWarpAccount();
// The "warp-ep" endpoint object for an edge's host:port.
Result<Json> buildWarpEndpoint(const std::string& hostPort);

struct WarpFetch {
  Json endpoint;  // with the annotations "_endpoint", "_client", "_stale"
  bool stale = false;
  int64_t cloudAgeSec = 0;
};
// Asks the scanner for the best edges and builds the endpoint of the first
// one the core can use.
Result<WarpFetch> fetchWarpEndpoint();

// The WARP exit's cache and recorded outcomes, and its probe reports in
// flight. The backend owns one and gives it to what uses the exit; tests
// make their own.
class WarpState {
 public:
  // clock: what the cache's age and the stale stamp are read from.
  explicit WarpState(const Clock& clock = systemClock()) : clock_(clock) {}
  // Waits for the probe reports still in flight (each within warpProbeTimeout).
  ~WarpState();
  WarpState(const WarpState&) = delete;
  WarpState& operator=(const WarpState&) = delete;

  // The cached endpoint object (fetched again when missing or older than
  // warpCacheTTL; a failed fetch keeps the older one), or none.
  std::optional<Json> warpEndpoint();
  bool warpHasEndpoint() const;
  // Puts the cached endpoint, annotations stripped, first among the document's
  // endpoints (an older "warp-ep" replaced). False when none is known.
  bool injectWarpEndpoint(Json& doc);

  bool warpEnabled() const;
  // Reports a probe of the edge to the scanner in the background.
  void reportWarpProbe(const std::string& endpoint, bool ok, int64_t delayMs);
  // The "warp_endpoint" block of the status reply.
  Json warpStatus() const;

 private:
  struct Probe {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  const Clock& clock_;
  mutable std::shared_mutex mu_;     // guards the record below
  std::shared_ptr<const Json> cfg_;  // never modified once stored
  std::string err_;
  std::string endpoint_;
  std::optional<MonoTime> measuredAt_;
  bool cloudStale_ = false;
  int64_t cloudAgeSec_ = 0;
  std::optional<WallTime> cloudStaleAt_;
  std::string lastProbe_;

  std::mutex probesMu_;
  std::vector<Probe> probes_;
};

// The first 8 bytes of the SHA-256 of s, as 16 lowercase hex characters.
std::string sha256Hex(const std::string& s);

}  // namespace qx::server
