// The trojan exit: TLS to "server":"server_port" ("tls": "server_name",
// "insecure"), then the request: hex SHA-224 of the password, CRLF, command,
// address, CRLF. TCP streams follow the request as they are; UDP datagrams
// travel in frames of address, length, CRLF and payload.
#pragma once

#include "engine/outbound/outbound.h"
#include "engine/outbound/tls_stream.h"

namespace qx::engine {

namespace trojan {
inline constexpr uint8_t kCmdConnect = 1;
inline constexpr uint8_t kCmdUdpAssociate = 3;
// The request head for cmd and dest.
Result<std::vector<uint8_t>> request(const std::string& password, uint8_t cmd, const Destination& dest);
// Hex SHA-224 of the password (56 lower-case characters).
std::string passwordHash(const std::string& password);
// One UDP frame.
Result<std::vector<uint8_t>> udpFrame(const Destination& dest, const uint8_t* data, size_t len);
// Takes whole frames off the front of stream; a partial frame stays.
Error takeUdpFrames(std::vector<uint8_t>* stream, std::vector<std::vector<uint8_t>>* payloads);
}  // namespace trojan

class TrojanOutbound final : public Outbound {
 public:
  explicit TrojanOutbound(const OutboundOptions& opts);
  Result<net::Socket> dialTcp(const Destination& dest, const DialControl& ctl, net::Addr* reached) override;
  Result<std::unique_ptr<PacketConn>> dialUdp(const Destination& dest, const DialControl& ctl) override;

 private:
  Result<std::shared_ptr<TlsConn>> open(uint8_t cmd, const Destination& dest, const DialControl& ctl);
  std::string server_;
  uint16_t serverPort_;
  std::string password_;
  std::string bindInterface_;  // the way to the server
  TlsOptions tls_;
};

}  // namespace qx::engine
