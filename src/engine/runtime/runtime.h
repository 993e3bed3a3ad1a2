// What every part of a running instance shares: the log, the router, the
// exits, the connection table, and the means to stop it all. Threads hold it
// by shared pointer, so it lives as long as the last of them.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>

#include "engine/dns/resolver.h"
#include "engine/logger.h"
#include "engine/outbound/outbound.h"
#include "engine/route/router.h"
#include "common/waiting_connections.h"
#include "engine/runtime/interrupter.h"
#include "engine/runtime/thread_group.h"
#include "engine/track/tracker.h"

namespace qx::engine {

// Limits shared by the inbounds.
inline constexpr std::chrono::milliseconds kDialTimeout{10000};
// A client's whole opening exchange (greeting, request, head), not each read.
inline constexpr std::chrono::milliseconds kHandshakeTimeout{30000};
inline constexpr size_t kMaxWorkers = 4096;
// Connections in their opening exchange at once (see WaitingConnections).
inline constexpr size_t kMaxHandshakes = 1024;

struct Runtime {
  Runtime(LogOptions log, Logger::Hook warn) : logger(std::move(log), std::move(warn)) {}

  Logger logger;
  route::Router router;
  std::unordered_map<std::string, std::unique_ptr<Outbound>> outbounds;
  std::unique_ptr<dns::Resolver> resolver;  // built after the exits, which it may dial through
  Tracker tracker;
  Interrupter interrupter;
  ThreadGroup workers;
  WaitingConnections handshakes{kMaxHandshakes};
  std::atomic<bool> closing{false};    // close() has begun
  std::atomic<bool> cancelled{false};  // the run context is over

  Outbound* outbound(const std::string& tag) const {
    auto it = outbounds.find(tag);
    return it == outbounds.end() ? nullptr : it->second.get();
  }
  DialControl dialControl() const { return DialControl{kDialTimeout, &closing}; }
  // A fatal fault: the instance stops being alive; close() still tidies up.
  void fail(const std::string& why) {
    if (closing.load()) return;
    logger.errorf("%s", why);
    cancelled.store(true);
  }
};

}  // namespace qx::engine
