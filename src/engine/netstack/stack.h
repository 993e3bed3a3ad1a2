// The user-space TCP/IP stack inside the WireGuard endpoint (lwIP, built
// without an OS layer). lwIP keeps its connections, timers and netifs in
// global state, so everything that touches it, on any thread, holds the one
// process-wide lock that stackLock() gives. The stack's clock is the
// monotonic system clock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

struct netif;
struct pbuf;

namespace qx::engine::netstack {

// Held around every call into lwIP. Initialises lwIP on first use.
std::unique_lock<std::mutex> stackLock();

// The name of an lwIP error code ("out of memory", ...).
const char* errorText(int8_t err);

// Runs lwIP's timers that are due; returns the milliseconds until the next
// one (capped at `cap`). Caller holds the lock.
uint32_t runTimers(uint32_t capMs);

// The tunnel as a network interface of the stack: packets the stack sends
// leave through `output`, packets from the tunnel come in through input().
// Created, used and destroyed with the lock held.
class Interface {
 public:
  using Output = std::function<void(const uint8_t* packet, size_t len)>;
  // Addresses: IPv4 and/or IPv6 host addresses (4 or 16 bytes each).
  static Result<std::unique_ptr<Interface>> create(const std::vector<std::vector<uint8_t>>& addresses, int mtu,
                                                   Output output);
  ~Interface();
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;

  // One IP packet from the tunnel.
  void input(const uint8_t* packet, size_t len);
  // A packet the stack sends (the netif's output calls it).
  int8_t send(::pbuf* p);
  ::netif* raw() { return nif_.get(); }
  // The host address of that family, if the interface has one.
  const std::vector<uint8_t>* address(bool v6) const;
  int mtu() const { return mtu_; }

 private:
  Interface() = default;

  std::unique_ptr<::netif> nif_;
  Output output_;
  std::optional<std::vector<uint8_t>> v4_, v6_;
  int mtu_ = 1420;
  std::vector<uint8_t> buf_;  // a linearised outgoing packet
};

}  // namespace qx::engine::netstack
