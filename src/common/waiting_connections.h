// Connections waiting on their client: in an opening exchange (a SOCKS or
// HTTP proxy handshake) or for an HTTP request. Each holds a worker thread
// while a client may be slow or silent on purpose, so their number is
// bounded: when a new connection needs a place and none is free, the one
// waiting longest is cut off. A client that goes on promptly is never the
// oldest for long, so a flood of half-open connections cannot lock it out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "common/registration.h"

namespace qx {

class WaitingConnections {
 public:
  explicit WaitingConnections(size_t limit) : limit_(limit) {}

  // A place held while a connection waits on its client; released when the
  // wait ends (or the connection does).
  using Slot = Registration<WaitingConnections>;

  // Takes a place for a connection, cutting off the oldest waiting one first
  // when all are taken. cutOff makes the connection's reads fail at once (a
  // shutdown of its socket); it is called under this object's lock, so what it
  // touches must outlive the Slot.
  [[nodiscard]] Slot enter(std::function<void()> cutOff);
  // Cuts off the connection waiting longest, to make room for a newcomer
  // elsewhere; false when none is waiting.
  bool cutOldest();
  size_t size() const;
  // Connections cut off to make room, since the start.
  uint64_t evicted() const;

 private:
  friend Slot;
  void forget(uint64_t id);
  void cutOldestLocked();

  const size_t limit_;
  mutable std::mutex mu_;
  uint64_t next_ = 1;
  uint64_t evicted_ = 0;
  std::map<uint64_t, std::function<void()>> open_;  // cut-offs by age: the first is the oldest
};

}  // namespace qx
