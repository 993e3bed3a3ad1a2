/*
 * Keeps wake-up actions by id and runs them all on interruptAll.
 */
#include "engine/runtime/interrupter.h"

namespace qx::engine {

void Interrupter::forget(uint64_t id) {
  std::lock_guard<std::mutex> l(mu_);
  wakes_.erase(id);
}

Interrupter::Watch Interrupter::watch(net::Socket& s) {
  return watch([sp = &s] { sp->shutdownBoth(); });
}

Interrupter::Watch Interrupter::watch(std::function<void()> wake) {
  std::lock_guard<std::mutex> l(mu_);
  // Tested under the lock that interruptAll holds, so no registration slips between the two.
  // Actions run under it too and must not call back into this object.
  if (interrupted_) {
    wake();
    return {};
  }
  uint64_t id = next_++;
  wakes_.emplace(id, std::move(wake));
  return Watch(this, id);
}

void Interrupter::interruptAll() {
  std::lock_guard<std::mutex> l(mu_);
  interrupted_ = true;
  for (auto& [id, wake] : wakes_) wake();
}

bool Interrupter::interrupted() const {
  std::lock_guard<std::mutex> l(mu_);
  return interrupted_;
}

}  // namespace qx::engine
