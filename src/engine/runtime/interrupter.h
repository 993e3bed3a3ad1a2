// Wakes every blocked socket call when the engine closes. Each connection
// registers its sockets while it uses them; close() shuts them all down, and
// anything registered afterwards is shut down at once.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "common/registration.h"
#include "platform/net.h"

namespace qx::engine {

class Interrupter {
 public:
  // A registration, ended by its release or its end; the watched thing must
  // outlive it.
  using Watch = Registration<Interrupter>;

  // Registers a socket (which must outlive the returned Watch).
  [[nodiscard]] Watch watch(net::Socket& s);
  // Registers any wake-up action.
  [[nodiscard]] Watch watch(std::function<void()> wake);
  void interruptAll();
  bool interrupted() const;

 private:
  friend Watch;
  void forget(uint64_t id);

  mutable std::mutex mu_;
  bool interrupted_ = false;
  uint64_t next_ = 1;
  std::unordered_map<uint64_t, std::function<void()>> wakes_;
};

}  // namespace qx::engine
