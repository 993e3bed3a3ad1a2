// The mixed inbound: one TCP port that speaks SOCKS5 (CONNECT and UDP
// ASSOCIATE), SOCKS4/4a and HTTP proxying (CONNECT and plain requests),
// told apart by the first byte a client sends.
#pragma once

#include "engine/inbound/inbound.h"

namespace qx::engine {

class MixedInbound final : public Inbound {
 public:
  MixedInbound(const InboundOptions& opts, std::shared_ptr<Runtime> rt);
  const std::string& tag() const override { return opts_.tag; }
  Error start() override;
  void close() override;
  std::optional<net::Addr> localAddr() const override;

 private:
  InboundOptions opts_;
  std::shared_ptr<Runtime> rt_;
  std::shared_ptr<TcpListener> listener_;
};

// Serves one accepted connection of a mixed inbound to its end.
void serveMixed(const std::shared_ptr<Runtime>& rt, const std::string& tag, net::Socket conn, const net::Addr& peer);

}  // namespace qx::engine
