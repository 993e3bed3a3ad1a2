// The virtual-adapter inbound with the "system" stack: creates the adapter
// "interface_name" with its addresses and MTU, and carries its packets into
// the router.
//
// One reader thread takes packets off the adapter and through the address
// translation (engine/tun): TCP flows are bent to a listener of ours on the
// adapter's address, so the system's TCP stack terminates them and each
// accepted socket is routed like a mixed-inbound connection; UDP datagrams
// become flows of the router, one worker each, whose replies are written
// back as packets. With "auto_route" the machine's traffic is sent into the
// adapter while the inbound runs.
#pragma once

#include "engine/inbound/inbound.h"

namespace qx::engine {

class TunInbound final : public Inbound {
 public:
  TunInbound(const InboundOptions& opts, std::shared_ptr<Runtime> rt);
  ~TunInbound() override;
  const std::string& tag() const override { return opts_.tag; }
  Error start() override;
  void close() override;

  struct Shared;

 private:
  InboundOptions opts_;
  std::shared_ptr<Runtime> rt_;
  std::shared_ptr<Shared> sh_;
};

}  // namespace qx::engine
