// What the core carries: whether any live connection passes a channel's exit,
// and a summary of the game traffic (connections to well-known game ports).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "server/health/core_api.h"

namespace qx::server {

// Destination ports that count as game traffic.
inline constexpr std::array<std::string_view, 13> gamePorts{"1119",  "3724",  "6112",  "6113",  "6114",
                                                            "27000", "27015", "27020", "27036", "27050",
                                                            "28890", "28891", "28892"};
bool isGamePort(std::string_view port);

// Some entry of chains contains tag.
bool chainsHit(const std::vector<std::string>& chains, const std::string& tag);

// (a live connection passes tag, connections that carry a chain list);
// a failed list request reads as (false, 0).
std::pair<bool, long long> channelTrafficOK(const CoreAPI& core, const std::string& tag);
// The same through the core's control API.
std::pair<bool, long long> channelTrafficOK(const std::string& tag);

struct gameFlow {
  long long GameConns = 0;
  long long TunnelConns = 0;
  long long DirectConns = 0;
  int64_t Bytes = 0;
  std::vector<std::string> Sample;  // omitted when empty
  bool operator==(const gameFlow&) const = default;
};
Json gameFlowJSON(const gameFlow& f);

// Summary of the game connections for tag; none when the list request fails.
std::optional<gameFlow> gameFlowFor(const CoreAPI& core, const std::string& tag);
// The last summary the side probes made, with the tag it was made for.
class GameFlowCache {
 public:
  explicit GameFlowCache(const CoreAPI& core);
  GameFlowCache(const GameFlowCache&) = delete;
  GameFlowCache& operator=(const GameFlowCache&) = delete;

  // Stores gameFlowFor(tag) with its tag.
  void refreshGameFlow(const std::string& tag);
  // The stored summary when it was made for tag.
  std::optional<gameFlow> cachedGameFlow(const std::string& tag) const;

 private:
  const CoreAPI& core_;
  mutable std::mutex mu_;
  std::string tag_;
  std::optional<gameFlow> flow_;
};

}  // namespace qx::server
