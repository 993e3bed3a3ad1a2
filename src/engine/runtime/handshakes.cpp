#include "engine/runtime/handshakes.h"

namespace qx::engine {

void Handshakes::Slot::release() {
  if (!owner_) return;
  std::lock_guard<std::mutex> l(owner_->mu_);
  owner_->open_.erase(id_);
  owner_ = nullptr;
}

Handshakes::Slot Handshakes::enter(net::Socket& s) {
  std::lock_guard<std::mutex> l(mu_);
  while (!open_.empty() && open_.size() >= limit_) {
    // Its reads fail at once; its thread ends the connection and releases
    // the (already freed) place.
    open_.begin()->second->shutdownBoth();
    open_.erase(open_.begin());
    ++evicted_;
  }
  uint64_t id = next_++;
  open_.emplace(id, &s);
  return Slot(this, id);
}

size_t Handshakes::size() const {
  std::lock_guard<std::mutex> l(mu_);
  return open_.size();
}

uint64_t Handshakes::evicted() const {
  std::lock_guard<std::mutex> l(mu_);
  return evicted_;
}

}  // namespace qx::engine
