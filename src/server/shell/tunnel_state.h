// The session record: one per backend, shared by the objects that read it.
// Every field is guarded by `mu`; readers take copies under the lock.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "server/model/records.h"

namespace qx::server {

// Lifetime of the cached game list and of the cached tunnel parameters.
inline constexpr std::chrono::seconds wgCacheTTL{600};

struct TunnelSnapshot {
  bool wgReady = false;
  std::string wgErr;
  std::string chanMode;
  std::string runningMD;
};

class TunnelState {
 public:
  // clock: what the record's stamps (readyAt, cacheWGAt, cacheGameAt) are
  // taken and compared with, by the record and by everyone who stamps it.
  explicit TunnelState(const Clock& clock = systemClock()) : clock_(clock) {}
  TunnelState(const TunnelState&) = delete;
  TunnelState& operator=(const TunnelState&) = delete;

  // The clock of the stamps; it never changes, so no lock is needed.
  const Clock& clock() const { return clock_; }

  std::mutex mu;

  // Fields; hold `mu` to read or write them.
  bool wgReady = false;
  std::string wgErr;
  std::string chanMode;   // channel in use, empty when nothing runs
  std::string wantChan;   // channel to move to after the post-start check
  std::string runningMD;  // run mode of the running core as sent, empty when stopped
  std::optional<MonoTime> readyAt;
  std::optional<wgConfig> cacheWG;
  MonoTime cacheWGAt{};
  std::optional<std::vector<gameEntry>> cacheGame;
  nodeInfo cacheNode;
  MonoTime cacheGameAt{};
  std::string token;  // empty until a first token arrives
  bool stoppedByUser = false;

  TunnelSnapshot snapshot() {
    std::lock_guard<std::mutex> l(mu);
    return TunnelSnapshot{wgReady, wgErr, chanMode, runningMD};
  }

  // Seconds since the parameters became ready, -1 when not ready.
  double readyElapsed() {
    std::lock_guard<std::mutex> l(mu);
    if (!readyAt) return -1;
    return std::chrono::duration<double>(clock_.now() - *readyAt).count();
  }

  bool isStoppedByUser() {
    std::lock_guard<std::mutex> l(mu);
    return stoppedByUser;
  }

  // Caller holds mu. readyAt is kept while the parameters stay ready.
  void setWGLocked(bool ready, const std::string& reason) {
    if (ready) {
      if (!readyAt) readyAt = clock_.now();
    } else {
      readyAt.reset();
    }
    wgReady = ready;
    if (ready) wgErr.clear();
    else if (!reason.empty()) wgErr = reason;
  }

  // Stores the token; a different token drops the caches made with the old one.
  void setToken(const std::string& t) {
    std::lock_guard<std::mutex> l(mu);
    if (t != token) invalidateCacheLocked();
    token = t;
  }

  std::string currentToken() {
    std::lock_guard<std::mutex> l(mu);
    return token;
  }

  // Drops the cached tunnel parameters, game list and node.
  void invalidateCacheLocked() {
    cacheWG.reset();
    cacheWGAt = {};
    cacheGame.reset();
    cacheNode = {};
    cacheGameAt = {};
  }

 private:
  const Clock& clock_;
};

}  // namespace qx::server
