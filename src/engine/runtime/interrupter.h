// Wakes every blocked socket call when the engine closes. Each connection
// registers its sockets while it uses them; close() shuts them all down, and
// anything registered afterwards is shut down at once.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "platform/net.h"

namespace qx::engine {

class Interrupter {
 public:
  class Watch {
   public:
    Watch() = default;
    Watch(Interrupter* owner, uint64_t id) : owner_(owner), id_(id) {}
    Watch(Watch&& o) noexcept : owner_(o.owner_), id_(o.id_) { o.owner_ = nullptr; }
    Watch& operator=(Watch&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = o.owner_;
        id_ = o.id_;
        o.owner_ = nullptr;
      }
      return *this;
    }
    ~Watch() { release(); }
    // Ends the registration; the watched thing must outlive it.
    void release();

   private:
    Interrupter* owner_ = nullptr;
    uint64_t id_ = 0;
  };

  // Registers a socket (which must outlive the returned Watch).
  [[nodiscard]] Watch watch(net::Socket& s);
  // Registers any wake-up action.
  [[nodiscard]] Watch watch(std::function<void()> wake);
  void interruptAll();
  bool interrupted() const;

 private:
  mutable std::mutex mu_;
  bool interrupted_ = false;
  uint64_t next_ = 1;
  std::unordered_map<uint64_t, std::function<void()>> wakes_;
};

}  // namespace qx::engine
