// The "wireguard" endpoint: an exit whose connections travel inside a
// WireGuard tunnel. A user-space TCP/IP stack owns the endpoint's tunnel
// addresses ("address") and opens TCP connections and UDP flows from them to
// any destination inside some peer's "allowed_ips"; the protocol core seals
// its packets for the peer ("peers": "address", "port", "public_key",
// "pre_shared_key", "persistent_keepalive_interval").
//
// The device starts with the first connection: the peers' addresses are
// resolved through the engine's resolver, each peer gets a UDP socket
// (leaving by "bind_interface" when set), and one event thread runs the
// protocol core and the stack until the engine closes.
#pragma once

#include <functional>
#include <memory>

#include "common/clock.h"
#include "engine/outbound/outbound.h"
#include "engine/wireguard/device.h"

namespace qx::engine {

// What tests may replace: the protocol core's clocks.
struct WireGuardHooks {
  std::function<MonoTime()> now;
  std::function<WallTime()> wallNow;
};

class WireGuardEndpoint final : public Outbound {
 public:
  explicit WireGuardEndpoint(const OutboundOptions& opts, WireGuardHooks hooks = {});
  ~WireGuardEndpoint() override;

  Result<net::Socket> dialTcp(const Destination& dest, const DialControl& ctl, net::Addr* reached) override;
  Result<std::unique_ptr<PacketConn>> dialUdp(const Destination& dest, const DialControl& ctl) override;
  void useResolver(dns::Resolver* r) override;
  void attachLogger(Logger* logger) override;
  void closeDevice() override;

  // The protocol state of a peer; nothing before the device started.
  std::optional<wireguard::PeerStats> peerStats(size_t peer) const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace qx::engine
