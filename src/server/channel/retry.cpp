/*
 * Asks the control plane again for tunnel parameters on a timed schedule, and tests whether a
 * channel's node can be reached. One retry step passes the due check, needs a session token,
 * fetches the games and the WireGuard parameters, then either hands a target to apply_ or
 * lengthens the back-off. The methods that change the schedule lock mu_ themselves, so they must
 * not be called with it held; registerRetryNow takes no lock and is called under it.
 */
#include "server/channel/retry.h"

#include <algorithm>
#include <utility>

#include "common/format.h"
#include "platform/net.h"
#include "server/relay/kq1_channel.h"
#include "server/channel/preference.h"
#include "server/controlplane/channel_params.h"
#include "server/controlplane/tunnel_params.h"
#include "server/controlplane/worker_client.h"
#include "server/shell/log.h"
#include "server/shell/tunnel_state.h"

namespace qx::server {

namespace {

// A failed fetch is reported first, whatever the flags say. The text also serves registerRetryFail
// as its key for repeated reasons, so a wording that changes from call to call would be logged
// each time.
std::string describeRegisterFailure(bool fetchOK, const std::string& message, bool hasHy2, bool hasTJ) {
  if (!fetchOK) return "Worker 不可达: " + message.substr(0, 80);
  if (hasHy2 || hasTJ) return "加密通道已就绪但隧道参数注册未成功";
  return "Worker 可达但没下发任何加密通道 (hy2/trojan 均缺失)";
}

}  // namespace

RegisterRetry::RegisterRetry(TunnelState& tunnel, const Clock& clock, const ProcessSettings& settings,
                             const ChannelPreference& pref, Apply apply, ControlPlaneStores stores)
    : tunnel_(tunnel), clock_(clock), settings_(settings), pref_(pref), apply_(std::move(apply)), stores_(stores) {}

MonoTime RegisterRetry::registerRetryNow() const { return clock_.now(); }

bool RegisterRetry::registerRetryDue() {
  std::lock_guard<std::mutex> l(mu_);
  MonoTime now = registerRetryNow();
  if (!nextAt_) {
    nextAt_ = now + registerRetryFirst;
    return false;
  }
  // Being due does not move nextAt_. Each path after a true answer has to set a new time, or the
  // next cycle would ask again at once.
  return now >= *nextAt_;
}

void RegisterRetry::registerRetryFail(const std::string& why) {
  std::chrono::seconds backoff;
  bool log = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    // From 0 the doubled value is still 0 and is raised to 30; after that come 60 and 120, and 240
    // is cut to 180.
    backoff = std::clamp(backoff_ * 2, std::chrono::seconds(registerRetryFirst), std::chrono::seconds(registerRetryMax));
    backoff_ = backoff;
    // Counted from the end of the failed attempt, so a slow request does not eat into the wait.
    nextAt_ = registerRetryNow() + backoff;
    if (why != logged_) {
      logged_ = why;
      log = true;
    }
  }
  if (log) logMsg("[CHAN] 拉取隧道参数仍失败(%s), %.0f 秒后重试", why, static_cast<double>(backoff.count()));
}

void RegisterRetry::registerRetrySchedule(std::chrono::seconds d) {
  std::lock_guard<std::mutex> l(mu_);
  nextAt_ = registerRetryNow() + d;
}

std::chrono::seconds RegisterRetry::registerRetryBackoff() {
  std::lock_guard<std::mutex> l(mu_);
  return backoff_;
}

// A preference wins even when the flags do not cover it: "wg" pinned with only Hysteria2 delivered
// still gives "wg".
std::string RegisterRetry::registerRetryTarget(bool hasHy2, bool hasTJ) const {
  std::string pref = pref_.GetChannelPref();
  if (!pref.empty()) return pref;
  if (hasHy2) return "hy2";
  if (hasTJ) return "trojan";
  return "";
}

void RegisterRetry::chanswitchRetryRegister() {
  if (!registerRetryDue()) return;
  std::string token = tunnel_.currentToken();
  if (token.empty()) {
    // Having no token is not a failed attempt: the step waits 30 s without doubling the back-off
    // or logging.
    registerRetrySchedule(registerRetryFirst);
    return;
  }
  FetchResult fetched = stores_.worker.fetchGames(stores_.channelParams, token);
  auto wgInfo = wgTunnelParams(stores_.worker, stores_.deviceKey, tunnel_, settings_.localCfgPath);
  bool hasHy2 = stores_.channelParams.hy2.get().has_value();
  bool hasTJ = stores_.channelParams.trojan.get().has_value();
  // WireGuard parameters are required together with Hysteria2 or Trojan ones. The fetch result is
  // not part of the test; a failed or empty game list only leaves the cached games as they were.
  if ((hasHy2 || hasTJ) && wgInfo) {
    if (fetched.ok && !fetched.games.empty()) {
      std::lock_guard<std::mutex> l(tunnel_.mu);
      tunnel_.cacheGame = fetched.games;
      tunnel_.cacheGameAt = tunnel_.clock().now();  // the record's clock, which its readers compare with
    }
    std::string target = registerRetryTarget(hasHy2, hasTJ);
    logMsg("[CHAN] Worker 已恢复 (%s) -> 重建到 %s", target, target);
    // Called with neither mu_ nor the tunnel lock held. The 300 s pause below starts once it
    // returns, and the cleared back-off and reason make a later failure start at 30 s and be
    // logged again.
    apply_(target, false, 0);
    std::lock_guard<std::mutex> l(mu_);
    nextAt_ = registerRetryNow() + registerRetryAfterRecovery;
    backoff_ = std::chrono::seconds(0);
    logged_.clear();
    return;
  }
  registerRetryFail(describeRegisterFailure(fetched.ok, fetched.message, hasHy2, hasTJ));
}

bool nodeReachable(const std::string& host, int port, bool udp) {
  if (host.empty() || port <= 0) return false;
  if (udp) return true;
  // Keeps the cast below from wrapping: 65536 would become port 0.
  if (port > 65535) return false;
  auto addrs = net::Addr::resolve(host, static_cast<uint16_t>(port));
  if (!addrs.ok() || addrs.value.empty()) return false;
  // One deadline covers all addresses: if the first takes 2 s, the next gets 1 s. Name resolution
  // comes before it and is not counted.
  auto deadline = std::chrono::steady_clock::now() + nodeDialTimeout;
  for (const auto& a : addrs.value) {
    auto left = std::chrono::duration_cast<net::Millis>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto conn = net::tcpConnect(a, left);
    if (conn.ok()) return true;
  }
  return false;
}

bool channelNodeReachable(const ControlPlaneStores& stores, TunnelState& tunnel, const std::string& channel,
                          const std::string& localCfgPath) {
  if (channel == "wg") {
    auto wg = wgTunnelParams(stores.worker, stores.deviceKey, tunnel, localCfgPath);
    return wg && nodeReachable(wg->Endpoint.Host, wg->Endpoint.Port, true);
  }
  if (channel == "kq1") {
    std::string relay = kq1Relay(stores.channelParams.relay);
    // The last colon separates the port, so "[::1]:443" splits into "[::1]" and "443", and the
    // brackets are then removed for the resolver.
    auto colon = relay.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string host = relay.substr(0, colon), port = relay.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string::npos) return false;  // an IPv6 literal needs brackets
    // Up to five digits and nothing else, so std::stoi cannot throw; 99999 gets through here and
    // is refused by nodeReachable.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    return nodeReachable(host, std::stoi(port), false);
  }
  if (channel == "hy2") {
    auto c = stores.channelParams.hy2.get();
    return c && nodeReachable(c->Server, c->Port, true);
  }
  if (channel == "trojan") {
    auto c = stores.channelParams.trojan.get();
    return c && nodeReachable(c->Server, c->Port, false);
  }
  return channel == "warp";
}

}  // namespace qx::server
