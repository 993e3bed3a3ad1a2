// Exits whose protocol this engine does not speak yet. The document may name
// them (validation accepts their kinds), but a connection through one fails
// at once with an error naming the kind.
#pragma once

#include "engine/outbound/outbound.h"

namespace qx::engine {

class PendingOutbound final : public Outbound {
 public:
  explicit PendingOutbound(const OutboundOptions& opts) : Outbound(opts.kind, opts.tag) {}
  Result<net::Socket> dialTcp(const Destination& dest, const DialControl& ctl, net::Addr* reached) override;
  Result<std::unique_ptr<PacketConn>> dialUdp(const Destination& dest, const DialControl& ctl) override;

 private:
  Error unavailable() const;
};

}  // namespace qx::engine
