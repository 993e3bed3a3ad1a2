// The direct inbound: a plain TCP port whose connections all go to one fixed
// destination ("override_address", "override_port"), routed like any other.
#pragma once

#include "engine/inbound/direct_udp.h"
#include "engine/inbound/inbound.h"

namespace qx::engine {

class DirectInbound final : public Inbound {
 public:
  DirectInbound(const InboundOptions& opts, std::shared_ptr<Runtime> rt) : opts_(opts), rt_(std::move(rt)) {}
  const std::string& tag() const override { return opts_.tag; }
  Error start() override;
  void close() override;
  std::optional<net::Addr> localAddr() const override;
  // Where its UDP port listens, once started with "udp" in its networks.
  std::optional<net::Addr> udpAddr() const;

 private:
  InboundOptions opts_;
  std::shared_ptr<Runtime> rt_;
  std::shared_ptr<TcpListener> listener_;
  std::shared_ptr<DirectUdpServer> udp_;
};

}  // namespace qx::engine
