// The direct inbound: a plain TCP port whose connections all go to one fixed
// destination ("override_address", "override_port"), routed like any other.
#pragma once

#include "engine/inbound/inbound.h"

namespace qx::engine {

class DirectInbound final : public Inbound {
 public:
  DirectInbound(const InboundOptions& opts, std::shared_ptr<Runtime> rt) : opts_(opts), rt_(std::move(rt)) {}
  const std::string& tag() const override { return opts_.tag; }
  Error start() override;
  void close() override;
  std::optional<net::Addr> localAddr() const override;

 private:
  InboundOptions opts_;
  std::shared_ptr<Runtime> rt_;
  std::shared_ptr<TcpListener> listener_;
};

// The virtual-adapter inbound. Capturing traffic through an adapter is not
// built yet: the start succeeds with a warning and nothing is captured, so
// the host's own adapter check reports the missing adapter.
class TunInbound final : public Inbound {
 public:
  TunInbound(const InboundOptions& opts, std::shared_ptr<Runtime> rt) : opts_(opts), rt_(std::move(rt)) {}
  const std::string& tag() const override { return opts_.tag; }
  Error start() override;
  void close() override {}

 private:
  InboundOptions opts_;
  std::shared_ptr<Runtime> rt_;
};

}  // namespace qx::engine
