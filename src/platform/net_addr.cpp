// Address handling shared by both socket implementations.
#include "platform/sockaddr.h"

#include <cstring>

#include "common/format.h"
#include "platform/net.h"

namespace qx::net {

// Zeroed storage reads as family 0, so isV6() is false and port() is 0 until an address is filled
// in.
Addr::Addr() { std::memset(storage_, 0, sizeof storage_); }

Result<Addr> Addr::fromIP(const std::string& ip, uint16_t port) {
  // The system parser stops at a NUL byte: "1.2.3.4\0junk" would pass as an
  // address while the text carried on (into a tool's command line, say).
  if (ip.find('\0') != std::string::npos) return Error::make(fmt("invalid IP address %q", ip));
  Addr a;
  // Both pointers view the same buffer, and just one form is kept: the one whose parse succeeds.
  auto* s4 = reinterpret_cast<sockaddr_in*>(a.storage_);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(a.storage_);
  if (inet_pton(AF_INET, ip.c_str(), &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(port);
    a.len_ = sizeof(sockaddr_in);
    return a;
  }
  // The IPv6 attempt starts from zero bytes, so the flow label and scope id stay 0 whatever the
  // IPv4 attempt left in the shared buffer.
  std::memset(a.storage_, 0, sizeof a.storage_);
  if (inet_pton(AF_INET6, ip.c_str(), &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    a.len_ = sizeof(sockaddr_in6);
    return a;
  }
  return Error::make(fmt("invalid IP address %q", ip));
}

// A bracketed host ends at "]:", any other at the last colon. "[::1]:80" gives "::1" and 80, and
// ":8080" gives an empty host and 8080. The port must be a number; service names are not looked up
// here.
Result<HostPort> splitHostPort(const std::string& hostPort) {
  std::string host, port;
  if (!hostPort.empty() && hostPort[0] == '[') {
    auto close = hostPort.find(']');
    // The length test comes before the index, so "[::1]" with nothing after the bracket is refused
    // without reading past the end.
    if (close == std::string::npos || close + 1 >= hostPort.size() || hostPort[close + 1] != ':')
      return Error::make(fmt("address %s: missing port in address", hostPort));
    host = hostPort.substr(1, close - 1);
    port = hostPort.substr(close + 2);
  } else {
    auto colon = hostPort.rfind(':');
    if (colon == std::string::npos) return Error::make(fmt("address %s: missing port in address", hostPort));
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
    // A colon left in the host means an IPv6 address without brackets, as in "::1:80", where the
    // port cannot be told from the address.
    if (host.find(':') != std::string::npos)
      return Error::make(fmt("address %s: too many colons in address", hostPort));
  }
  // At most five digits and nothing else, so std::stol cannot throw below; 99999 gets this far and
  // fails the range check.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return Error::make(fmt("address %s: invalid port", hostPort));
  long p = std::stol(port);
  if (p > 65535) return Error::make(fmt("address %s: invalid port", hostPort));
  return HostPort{host, static_cast<uint16_t>(p)};
}

Result<Addr> Addr::parse(const std::string& hostPort) {
  auto hp = splitHostPort(hostPort);
  if (!hp.ok()) return hp.err;
  return fromIP(hp.value.host.empty() ? "0.0.0.0" : hp.value.host, hp.value.port);
}

// A literal address returns at once as the single entry, without asking the resolver. Names go to
// getaddrinfo, which can block, and its order is kept.
Result<std::vector<Addr>> Addr::resolve(const std::string& host, uint16_t port) {
  if (auto lit = fromIP(host, port); lit.ok()) return std::vector<Addr>{lit.value};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Error::make(fmt("lookup %s: %s", host, gai_strerror(rc)));
  std::vector<Addr> out;
  for (auto* r = res; r; r = r->ai_next) {
    if (r->ai_addrlen > kStorage) continue;
    Addr a;
    std::memcpy(a.storage_, r->ai_addr, r->ai_addrlen);
    a.len_ = r->ai_addrlen;
    // The lookup named no service, so the port is still unset. setPort() picks the field by
    // family, which is why it follows the memcpy.
    a.setPort(port);
    out.push_back(a);
  }
  freeaddrinfo(res);
  // A lookup can succeed and still leave nothing, if every entry was skipped for its size.
  if (out.empty()) return Error::make(fmt("lookup %s: no such host", host));
  return out;
}

bool Addr::isV6() const { return reinterpret_cast<const sockaddr*>(storage_)->sa_family == AF_INET6; }

uint16_t Addr::port() const {
  if (isV6()) return ntohs(reinterpret_cast<const sockaddr_in6*>(storage_)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(storage_)->sin_port);
}

void Addr::setPort(uint16_t p) {
  if (isV6()) reinterpret_cast<sockaddr_in6*>(storage_)->sin6_port = htons(p);
  else reinterpret_cast<sockaddr_in*>(storage_)->sin_port = htons(p);
}

std::string Addr::ip() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (!valid()) return "";
  if (isV6()) inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(storage_)->sin6_addr, buf, sizeof buf);
  else inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(storage_)->sin_addr, buf, sizeof buf);
  return buf;
}

// The brackets keep the colons of an IPv6 address apart from the port, the form splitHostPort()
// expects.
std::string Addr::toString() const {
  if (isV6()) return "[" + ip() + "]:" + std::to_string(port());
  return ip() + ":" + std::to_string(port());
}

// Address bytes in network order: 16 for IPv6, otherwise 4. An Addr never filled in gives four
// zeros, so callers check valid() first.
std::vector<uint8_t> Addr::ipBytes() const {
  if (isV6()) {
    auto* p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(storage_)->sin6_addr);
    return std::vector<uint8_t>(p, p + 16);
  }
  auto* p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(storage_)->sin_addr);
  return std::vector<uint8_t>(p, p + 4);
}

// A length other than 4 or 16 reports no error: the Addr comes back as the constructor left it.
Addr Addr::fromBytes(const uint8_t* ip, size_t ipLen, uint16_t port) {
  Addr a;
  if (ipLen == 4) {
    auto* s4 = reinterpret_cast<sockaddr_in*>(a.storage_);
    s4->sin_family = AF_INET;
    std::memcpy(&s4->sin_addr, ip, 4);
    s4->sin_port = htons(port);
    a.len_ = sizeof(sockaddr_in);
  } else if (ipLen == 16) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(a.storage_);
    s6->sin6_family = AF_INET6;
    std::memcpy(&s6->sin6_addr, ip, 16);
    s6->sin6_port = htons(port);
    a.len_ = sizeof(sockaddr_in6);
  }
  return a;
}

bool Addr::operator==(const Addr& o) const {
  return isV6() == o.isV6() && port() == o.port() && ipBytes() == o.ipBytes();
}

Result<uint16_t> lookupTCPPort(const std::string& service) {
  if (service.empty()) return Error::make("missing port");
  if (service.find_first_not_of("0123456789") == std::string::npos) {
    // The length test runs first, so std::stol sees at most five digits and cannot overflow.
    if (service.size() > 5 || std::stol(service) > 65535) return Error::make(fmt("invalid port %q", service));
    return static_cast<uint16_t>(std::stol(service));
  }
  const servent* se = getservbyname(service.c_str(), "tcp");
  if (!se) return Error::make(fmt("unknown port %q", service));
  // s_port holds the port in network byte order inside an int, hence the narrowing before the
  // swap.
  return static_cast<uint16_t>(ntohs(static_cast<uint16_t>(se->s_port)));
}

bool isLoopback(const Addr& a) {
  if (!a.valid()) return false;
  auto ip = a.ipBytes();
  if (ip.size() == 4) return ip[0] == 127;
  // The IPv6 loopback ::1 is fifteen zero bytes and a final 1.
  for (size_t i = 0; i < 15; ++i)
    if (ip[i]) return false;
  return ip[15] == 1;
}

}  // namespace qx::net
