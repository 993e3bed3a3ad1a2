// The hysteria2 exit: every flow rides one QUIC connection to
// "server":"server_port", authenticated with "password"; "tls" gives
// "server_name" (the server address when absent) and "insecure";
// "down_mbps" is the receive rate announced to the server. See
// hysteria2/client.h for the connection and its flows.
#pragma once

#include <memory>

#include "engine/hysteria2/client.h"
#include "engine/outbound/outbound.h"

namespace qx::engine {

class Hysteria2Outbound final : public Outbound {
 public:
  explicit Hysteria2Outbound(const OutboundOptions& opts);
  Result<net::Socket> dialTcp(const Destination& dest, const DialControl& ctl, net::Addr* reached) override;
  Result<std::unique_ptr<PacketConn>> dialUdp(const Destination& dest, const DialControl& ctl) override;
  hysteria2::ClientStats stats() const { return client_.stats(); }

 private:
  Error configured() const;
  std::string server_;
  uint16_t serverPort_;
  hysteria2::Client client_;
};

}  // namespace qx::engine
