// The direct inbound: a plain TCP port whose connections all go to one fixed
// destination ("override_address", "override_port"), routed like any other.
#pragma once

#include "engine/inbound/direct_udp.h"
#include "engine/inbound/inbound.h"
#include "platform/tun.h"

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

// The virtual-adapter inbound: creates the adapter "interface_name" with its
// addresses and MTU, up, and removes it at close. Carrying the adapter's
// packets into the router is a later step; the start says so in the log.
class TunInbound final : public Inbound {
 public:
  TunInbound(const InboundOptions& opts, std::shared_ptr<Runtime> rt) : opts_(opts), rt_(std::move(rt)) {}
  const std::string& tag() const override { return opts_.tag; }
  Error start() override;
  void close() override;

 private:
  InboundOptions opts_;
  std::shared_ptr<Runtime> rt_;
  std::unique_ptr<platform::TunDevice> dev_;
};

}  // namespace qx::engine
