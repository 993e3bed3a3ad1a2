#include "common/waiting_connections.h"

namespace qx {

void WaitingConnections::forget(uint64_t id) {
  std::lock_guard<std::mutex> l(mu_);
  open_.erase(id);
}

WaitingConnections::Slot WaitingConnections::enter(std::function<void()> cutOff) {
  std::lock_guard<std::mutex> l(mu_);
  while (!open_.empty() && open_.size() >= limit_) cutOldestLocked();
  uint64_t id = next_++;
  open_.emplace(id, std::move(cutOff));
  return Slot(this, id);
}

bool WaitingConnections::cutOldest() {
  std::lock_guard<std::mutex> l(mu_);
  if (open_.empty()) return false;
  cutOldestLocked();
  return true;
}

void WaitingConnections::cutOldestLocked() {
  // Its reads fail at once; its thread ends the connection and releases the
  // (already freed) place. The socket is still open: its owner releases the
  // place, under this lock, before closing it.
  open_.begin()->second();
  open_.erase(open_.begin());
  ++evicted_;
}

size_t WaitingConnections::size() const {
  std::lock_guard<std::mutex> l(mu_);
  return open_.size();
}

uint64_t WaitingConnections::evicted() const {
  std::lock_guard<std::mutex> l(mu_);
  return evicted_;
}

}  // namespace qx
