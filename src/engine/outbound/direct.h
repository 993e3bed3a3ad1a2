// The direct exit: connects to the destination itself, resolving host names
// with the system resolver.
#pragma once

#include "engine/outbound/outbound.h"

namespace qx::engine {

class DirectOutbound final : public Outbound {
 public:
  explicit DirectOutbound(const OutboundOptions& opts);
  Result<net::Socket> dialTcp(const Destination& dest, const DialControl& ctl, net::Addr* reached) override;
  Result<std::unique_ptr<PacketConn>> dialUdp(const Destination& dest, const DialControl& ctl) override;

 private:
  Error checkUsable() const;
  std::string bindInterface_;
};

// The addresses a destination stands for: itself when it is an IP literal.
Result<std::vector<net::Addr>> resolveDestination(const Destination& dest);

}  // namespace qx::engine
