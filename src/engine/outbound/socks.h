// The socks exit: a SOCKS5 client towards "server":"server_port", with
// username/password authentication when configured. TCP goes through
// CONNECT, UDP through UDP ASSOCIATE; host names are passed on unresolved so
// the server resolves them.
#pragma once

#include "engine/outbound/outbound.h"

namespace qx::engine {

class SocksOutbound final : public Outbound {
 public:
  explicit SocksOutbound(const OutboundOptions& opts);
  Result<net::Socket> dialTcp(const Destination& dest, const DialControl& ctl, net::Addr* reached) override;
  Result<std::unique_ptr<PacketConn>> dialUdp(const Destination& dest, const DialControl& ctl) override;

 private:
  // A connection to the server past the greeting (and authentication).
  Result<net::Socket> open(const DialControl& ctl, net::Addr* server);
  // Sends a request and reads the reply; returns the address the server gave.
  Result<net::Addr> request(net::Socket& s, uint8_t cmd, const Destination& dest);

  std::string server_;
  uint16_t serverPort_;
  std::string username_;
  std::string password_;
  std::string bindInterface_;  // the way to the server
};

}  // namespace qx::engine
