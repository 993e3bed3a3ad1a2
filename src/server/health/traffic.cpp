/*
 * Boils the core's connection list down to what concerns one tag. channelTrafficOK and gameFlowFor
 * each fetch a fresh list and compare the tag with the chain entries. refreshGameFlow stores the
 * game summary beside the tag it was made for, and cachedGameFlow compares tags before handing it
 * out; gameFlowMu guards that pair.
 */
#include "server/health/traffic.h"

#include <mutex>

#include "common/format.h"
#include "server/health/core_api.h"

namespace qx::server {

namespace {

constexpr size_t gameFlowSampleMax = 2;

std::mutex gameFlowMu;
std::string gameFlowTag;
std::optional<gameFlow> gameFlowCache;

// Byte counters come from outside; a sum never wraps.
int64_t addClamped(int64_t a, int64_t b) {
  int64_t r;
  // Addition overflows only when both operands have the same sign, so the sign of b tells which
  // limit was passed: INT64_MAX + 1 stays at INT64_MAX.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

}  // namespace

const std::set<std::string, std::less<>>& gamePorts() {
  // The transparent comparator lets isGamePort look up a string_view without building a string.
  static const std::set<std::string, std::less<>> ports{"1119",  "3724",  "6112",  "6113",  "6114",
                                                        "27000", "27015", "27020", "27036", "27050",
                                                        "28890", "28891", "28892"};
  return ports;
}

bool isGamePort(std::string_view port) { return gamePorts().count(port) > 0; }

// Matches by substring, so an entry with other text around the tag still hits. An empty tag hits
// as soon as the list has one entry.
bool chainsHit(const std::vector<std::string>& chains, const std::string& tag) {
  for (const auto& c : chains)
    if (c.find(tag) != std::string::npos) return true;
  return false;
}

std::pair<bool, long long> channelTrafficOK(const std::string& tag) {
  auto conns = fetchCoreConnections();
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

Json gameFlowJSON(const gameFlow& f) {
  Json j{{"game_conns", f.GameConns}, {"tunnel_conns", f.TunnelConns}, {"direct_conns", f.DirectConns}, {"bytes", f.Bytes}};
  if (!f.Sample.empty()) j["sample"] = f.Sample;
  return j;
}

std::optional<gameFlow> gameFlowFor(const std::string& tag) {
  auto conns = fetchCoreConnections();
  if (!conns) return std::nullopt;
  gameFlow f;
  for (const auto& c : *conns) {
    if (!isGamePort(c.destinationPort)) continue;
    f.GameConns += 1;
    if (chainsHit(c.chains, tag)) {
      f.TunnelConns += 1;
      f.Bytes = addClamped(f.Bytes, addClamped(c.upload, c.download));
    } else {
      // An empty chain list lands here too, so GameConns equals TunnelConns plus DirectConns.
      // Bytes grows in the tunnel branch alone.
      f.DirectConns += 1;
    }
    if (f.Sample.size() < gameFlowSampleMax) f.Sample.push_back(fmt("%s via %s", c.destinationPort, joinChains(c.chains)));
  }
  return f;
}

void refreshGameFlow(const std::string& tag) {
  // Fetched before locking, so readers do not wait for the request. A failed fetch stores none and
  // replaces the earlier summary.
  auto f = gameFlowFor(tag);
  std::lock_guard<std::mutex> l(gameFlowMu);
  gameFlowTag = tag;
  gameFlowCache = std::move(f);
}

std::optional<gameFlow> cachedGameFlow(const std::string& tag) {
  std::lock_guard<std::mutex> l(gameFlowMu);
  if (tag != gameFlowTag) return std::nullopt;
  return gameFlowCache;
}

void resetGameFlowForTest() {
  std::lock_guard<std::mutex> l(gameFlowMu);
  gameFlowTag.clear();
  gameFlowCache.reset();
}

}  // namespace qx::server
