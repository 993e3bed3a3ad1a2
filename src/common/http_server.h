// The HTTP server every local API uses: the library's server with limits on
// what one client can hold. The library reads a request head line by line
// with no bound on a line's length or on the number of lines, and gives each
// read its own time limit, so one client sending an endless line, endless
// headers or one byte every few seconds would hold a thread (and memory)
// for as long as it likes. Here a head must arrive within a byte budget and a
// time limit, a body within its own time limit, a reply must leave within
// its time limit, and connections beyond a count are closed at once. Replies
// are the library's own, byte for byte.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>

#include <httplib.h>

namespace qx {

struct HttpLimits {
  // Connections served at once; more are closed as soon as they are accepted.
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
  const HttpLimits& limits() const { return limits_; }

 private:
  // Serves one accepted connection: the library's keep-alive loop with a
  // stream that enforces the limits.
  bool process_and_close_socket(socket_t sock) override;

  const HttpLimits limits_;
  std::atomic<size_t> active_{0};
};

}  // namespace qx
