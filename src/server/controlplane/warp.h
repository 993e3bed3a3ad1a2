// The WARP backup exit: the best edge from the scanner service, the local
// WARP account, the endpoint "warp-ep" built from both, its 6-hour cache,
// probe reports back to the scanner, and the status block. Switched on only
// by the VTR_* environment settings, read on every use.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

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

// The cached endpoint object (fetched again when missing or older than
// warpCacheTTL; a failed fetch keeps the older one), or none.
std::optional<Json> warpEndpoint();
bool warpHasEndpoint();
// Puts the cached endpoint, annotations stripped, first among the document's
// endpoints (an older "warp-ep" replaced). False when none is known.
bool injectWarpEndpoint(Json& doc);

bool warpEnabled();
// Reports a probe of the edge to the scanner in the background.
void reportWarpProbe(const std::string& endpoint, bool ok, int64_t delayMs);
// The "warp_endpoint" block of the status reply.
Json warpStatus();

// The first 8 bytes of the SHA-256 of s, as 16 lowercase hex characters.
std::string sha256Hex(const std::string& s);

// Tests: forget the cache and every recorded outcome.
void resetWarpForTest();

}  // namespace qx::server
