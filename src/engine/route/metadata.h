// What the router knows about one connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/net.h"

namespace qx::engine {

// Where a connection wants to go: a host name or an IP literal, and a port.
struct Destination {
  std::string host;  // as requested; IPv6 without brackets
  uint16_t port = 0;
  std::vector<uint8_t> ip;  // 4 or 16 bytes when host is an IP literal, else empty

  static Destination fromHost(std::string host, uint16_t port);
  static Destination fromAddr(const net::Addr& a);
  bool isIP() const { return !ip.empty(); }
  // "host:port", IPv6 in brackets.
  std::string toString() const;
};

struct Metadata {
  std::string network;  // "tcp" or "udp"
  std::string inboundTag;
  std::string inboundKind;  // "mixed", "direct", ...
  std::string protocolIn;   // how the client asked: "socks5", "socks4", "http"
  net::Addr source;
  Destination destination;
  std::string sniffed;        // protocol found by sniffing ("tls", "http", "dns"), or empty
  std::string sniffedDomain;  // the name sniffing found, or empty
  bool sniffDone = false;     // sniffing ran (whatever it found)
  std::string processName;    // the process owning the source socket, when looked up and found
  std::string processPath;
  bool processDone = false;  // the lookup ran
  bool localSource = false;  // the source is a socket of this machine whatever its address (a captured flow)
};

}  // namespace qx::engine
