// The direct exit: connects to the destination itself, resolving host names
// through the engine's DNS servers (the system resolver when there are none),
// leaving by "bind_interface" when one is set.
#pragma once

#include "engine/outbound/outbound.h"

namespace qx::engine {

class DirectOutbound final : public Outbound {
 public:
  explicit DirectOutbound(const OutboundOptions& opts);
  Result<net::Socket> dialTcp(const Destination& dest, const DialControl& ctl, net::Addr* reached) override;
  Result<std::unique_ptr<PacketConn>> dialUdp(const Destination& dest, const DialControl& ctl) override;
  void useResolver(dns::Resolver* r) override { resolver_ = r; }

 private:
  Result<std::vector<net::Addr>> resolve(const Destination& dest, const DialControl& ctl);
  std::string bindInterface_;
  dns::Resolver* resolver_ = nullptr;
};

// The addresses a destination stands for: itself when it is an IP literal.
Result<std::vector<net::Addr>> resolveDestination(const Destination& dest);

}  // namespace qx::engine
