// A UDP flow whose datagrams are DNS queries answered by the engine's own
// resolver instead of going anywhere: what a "hijack-dns" rule makes of a
// flow. Replies come back in order; a query that fails gets SERVFAIL.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "engine/dns/resolver.h"
#include "engine/outbound/outbound.h"

namespace qx::engine::dns {

class HijackConn final : public PacketConn {
 public:
  HijackConn(Resolver& resolver, net::Addr remote, DialControl ctl) : resolver_(resolver), remote_(remote), ctl_(ctl) {}
  // Answers the query before returning (the answer waits for recv).
  Error send(const uint8_t* data, size_t len) override;
  Result<size_t> recv(uint8_t* buf, size_t len) override;
  Error setReadTimeout(std::chrono::milliseconds t) override;
  void interrupt() override;
  net::Addr remote() const override { return remote_; }

 private:
  Resolver& resolver_;
  net::Addr remote_;
  DialControl ctl_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> replies_;  // guarded by mu_
  std::chrono::milliseconds readTimeout_{0};  // guarded by mu_
  bool closed_ = false;                       // guarded by mu_
};

}  // namespace qx::engine::dns
