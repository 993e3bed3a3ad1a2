#include "server/health/traffic.h"

#include <algorithm>

#include "common/format.h"
#include "server/health/core_api.h"

namespace qx::server {

namespace {

constexpr size_t gameFlowSampleMax = 2;

// Byte counters come from outside; a sum never wraps.
int64_t addClamped(int64_t a, int64_t b) {
  int64_t r;
  // Addition overflows only when both operands have the same sign, so the sign of b tells which
  // limit was passed: INT64_MAX + 1 stays at INT64_MAX.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

}  // namespace

bool isGamePort(std::string_view port) {
  return std::find(gamePorts.begin(), gamePorts.end(), port) != gamePorts.end();
}

// Matches by substring, so an entry with other text around the tag still hits. An empty tag hits
// as soon as the list has one entry.
bool chainsHit(const std::vector<std::string>& chains, const std::string& tag) {
  for (const auto& c : chains)
    if (c.find(tag) != std::string::npos) return true;
  return false;
}

std::pair<bool, long long> channelTrafficOK(const CoreAPI& core, const std::string& tag) {
  auto conns = core.fetchCoreConnections();
  if (!conns) return {false, 0};
  bool seen = false;
  long long total = 0;
  for (const auto& c : *conns) {
    if (!c.hasChains) continue;
    total += 1;
    if (chainsHit(c.chains, tag)) seen = true;
  }
  return {seen, total};
}

std::pair<bool, long long> channelTrafficOK(const std::string& tag) { return channelTrafficOK(CoreControlAPI(), tag); }

Json gameFlowJSON(const gameFlow& f) {
  Json j{{"game_conns", f.GameConns}, {"tunnel_conns", f.TunnelConns}, {"direct_conns", f.DirectConns}, {"bytes", f.Bytes}};
  if (!f.Sample.empty()) j["sample"] = f.Sample;
  return j;
}

std::optional<gameFlow> gameFlowFor(const CoreAPI& core, const std::string& tag) {
  auto conns = core.fetchCoreConnections();
  if (!conns) return std::nullopt;
  gameFlow f;
  for (const auto& c : *conns) {
    if (!isGamePort(c.destinationPort)) continue;
    f.GameConns += 1;
    if (chainsHit(c.chains, tag)) {
      f.TunnelConns += 1;
      f.Bytes = addClamped(f.Bytes, addClamped(c.upload, c.download));
    } else {
      f.DirectConns += 1;
    }
    if (f.Sample.size() < gameFlowSampleMax)
      f.Sample.push_back(fmt("%s via %s", c.destinationPort, joinChains(c.chains)));
  }
  return f;
}

GameFlowCache::GameFlowCache(const CoreAPI& core) : core_(core) {}

void GameFlowCache::refreshGameFlow(const std::string& tag) {
  auto f = gameFlowFor(core_, tag);
  std::lock_guard<std::mutex> l(mu_);
  tag_ = tag;
  flow_ = std::move(f);
}

std::optional<gameFlow> GameFlowCache::cachedGameFlow(const std::string& tag) const {
  std::lock_guard<std::mutex> l(mu_);
  if (tag != tag_) return std::nullopt;
  return flow_;
}

}  // namespace qx::server
