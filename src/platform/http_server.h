// The HTTP server every local API uses: the library's server with limits on
// what one client can hold. The library reads a request head line by line
// with no bound on a line's length or on the number of lines, and gives each
// read its own time limit, so one client sending an endless line, endless
// headers or one byte every few seconds would hold a thread (and memory)
// for as long as it likes. Here a head must arrive within a byte budget and a
// time limit, a body within its own time limit, a reply must leave within
// its time limit, and beyond a count of connections a newcomer takes the place
// of the one that has waited longest for a request, or is closed at once when
// every connection is busy with a request. Replies are the library's own,
// byte for byte.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>

#include <httplib.h>

#include "common/waiting_connections.h"

namespace qx {

struct HttpLimits {
  // Connections served at once. A newcomer beyond them cuts off the one that
  // has waited longest for a request, or is closed as soon as it is accepted
  // when none is waiting.
  size_t maxConnections = 512;
  // Request line and headers together, blank line included.
  size_t maxHeadBytes = 64 * 1024;
  // From the first byte of a request to the end of its head.
  std::chrono::milliseconds headTime{10000};
  // From the end of the head to the end of the body.
  std::chrono::milliseconds bodyTime{30000};
  // For one reply to leave.
  std::chrono::milliseconds writeTime{10000};
  // Connections the system queues before they are accepted (the library's
  // default of 5 drops bursts).
  int backlog = 1024;
};

class LimitedHttpServer : public httplib::Server {
 public:
  // Serves every connection on a thread of its own.
  explicit LimitedHttpServer(HttpLimits limits = {});

  // Call after binding: lets the system queue a burst of connections.
  void widenBacklog();
  // Connections being served now.
  size_t connections() const { return active_.load(); }
  // Connections waiting for a request now (their first or the next).
  size_t waitingConnections() const { return waiting_.size(); }
  // Connections cut off to make room for newcomers, since the start.
  uint64_t evicted() const { return waiting_.evicted(); }
  const HttpLimits& limits() const { return limits_; }

 private:
  // Serves one accepted connection: the library's keep-alive loop with a
  // stream that enforces the limits.
  bool process_and_close_socket(socket_t sock) override;

  const HttpLimits limits_;
  std::atomic<size_t> active_{0};
  // Connections between requests (or before their first), oldest first.
  WaitingConnections waiting_{limits_.maxConnections};
};

}  // namespace qx
