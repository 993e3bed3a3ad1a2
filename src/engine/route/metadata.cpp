#include "engine/route/metadata.h"

namespace qx::engine {

Destination Destination::fromHost(std::string host, uint16_t port) {
  Destination d;
  // Brackets mark an address literal; around anything else they are part of
  // the name as the client sent it.
  std::string literal = host;
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']')
    literal = literal.substr(1, literal.size() - 2);
  if (auto a = net::Addr::fromIP(literal, port); a.ok()) {
    d.ip = a.value.ipBytes();
    d.host = a.value.ip();  // normalised spelling
  } else {
    d.host = std::move(host);
  }
  d.port = port;
  return d;
}

Destination Destination::fromAddr(const net::Addr& a) {
  Destination d;
  d.host = a.ip();
  d.ip = a.ipBytes();
  d.port = a.port();
  return d;
}

std::string Destination::toString() const {
  if (ip.size() == 16) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace qx::engine
