/*
 * Converts SOCKS4/4a and SOCKS5 fields between wire bytes and the engine's Destination and
 * net::Addr, using nothing but the buffer and length it is given. For input that arrives in
 * pieces, a result of 0 means "read more and call again from the start", while an error means
 * further bytes cannot help. parseAddr is stricter and wants the whole address, so a stream reader
 * has to size it with addrLength first; a datagram is already complete and goes straight in. The
 * encoders take no output length, so the caller must provide the room.
 */
#include "engine/inbound/socks_wire.h"

#include <cstring>

#include "common/format.h"
#include "engine/dispatch.h"

namespace qx::engine::socks {

Result<size_t> addrLength(const uint8_t* buf, size_t len) {
  if (len < 1) return size_t{0};
  switch (buf[0]) {
    case kAtypIPv4: return size_t{1 + 4 + 2};
    case kAtypIPv6: return size_t{1 + 16 + 2};
    case kAtypDomain:
      if (len < 2) return size_t{0};
      // The name's own length byte decides: "example.com" (11 bytes) needs 4 + 11 = 15, and the
      // longest name gives 259, which is kMaxAddrLen.
      return size_t{1 + 1 + 2} + buf[1];
    default: return Error::make(fmt("unknown address type %d", buf[0]));
  }
}

Result<size_t> parseAddr(const uint8_t* buf, size_t len, Destination* out) {
  auto need = addrLength(buf, len);
  if (!need.ok()) return need.err;
  if (need.value == 0 || len < need.value) return Error::make("short address");
  const size_t n = need.value;
  // The port is the last two bytes in all three forms, high byte first: 0x01 0xBB is 443.
  uint16_t port = static_cast<uint16_t>(buf[n - 2] << 8 | buf[n - 1]);
  switch (buf[0]) {
    case kAtypIPv4: *out = Destination::fromAddr(net::Addr::fromBytes(buf + 1, 4, port)); break;
    case kAtypIPv6: *out = Destination::fromAddr(net::Addr::fromBytes(buf + 1, 16, port)); break;
    default: {
      std::string host(reinterpret_cast<const char*>(buf + 2), buf[1]);
      // A NUL inside the name would make code that uses C strings see a shorter host than the one
      // routed.
      if (host.empty() || host.find('\0') != std::string::npos) return Error::make("bad host name");
      *out = Destination::fromHost(std::move(host), port);
    }
  }
  return n;
}

size_t encodeAddr(const net::Addr& a, uint8_t* out) {
  auto ip = a.valid() ? a.ipBytes() : std::vector<uint8_t>(4, 0);
  out[0] = ip.size() == 16 ? kAtypIPv6 : kAtypIPv4;
  std::memcpy(out + 1, ip.data(), ip.size());
  uint16_t port = a.valid() ? a.port() : 0;
  out[1 + ip.size()] = static_cast<uint8_t>(port >> 8);
  out[2 + ip.size()] = static_cast<uint8_t>(port & 0xFF);
  return 3 + ip.size();
}

Result<size_t> encodeDest(const Destination& d, uint8_t* out) {
  if (d.isIP()) return encodeAddr(net::Addr::fromBytes(d.ip.data(), d.ip.size(), d.port), out);
  if (d.host.empty() || d.host.size() > 255) return Error::make(fmt("host name %q cannot be sent over socks5", d.host));
  out[0] = kAtypDomain;
  out[1] = static_cast<uint8_t>(d.host.size());
  std::memcpy(out + 2, d.host.data(), d.host.size());
  out[2 + d.host.size()] = static_cast<uint8_t>(d.port >> 8);
  out[3 + d.host.size()] = static_cast<uint8_t>(d.port & 0xFF);
  return 4 + d.host.size();
}

Result<UdpHeader> parseUdpHeader(const uint8_t* buf, size_t len) {
  if (len < 4) return Error::make("short datagram");
  if (buf[0] != 0 || buf[1] != 0) return Error::make("bad reserved bytes");
  UdpHeader h;
  h.frag = buf[2];
  auto n = parseAddr(buf + 3, len - 3, &h.dest);
  if (!n.ok()) return n.err;
  // With an IPv4 address this is 3 + 7 = 10, the offset of the data; the data itself may be empty.
  h.headerLen = 3 + n.value;
  return h;
}

uint8_t replyCodeFor(const Error& err) {
  // A rejection by the engine is tested before the system error codes; whatever matches none of
  // them is reported as host unreachable.
  if (err.is(ErrRejected)) return kRepNotAllowed;
  int code = err.code();
  if (net::isRefusedCode(code)) return kRepConnectionRefused;
  if (net::isUnreachableCode(code)) return kRepNetworkUnreachable;
  if (net::isTimeoutCode(code)) return kRepTTLExpired;
  return kRepHostUnreachable;
}

Result<size_t> parseSocks4(const uint8_t* buf, size_t len, Socks4Request* out) {
  // CD(1) PORT(2) IP(4) USERID NUL
  if (len < 8) return size_t{0};
  const uint8_t* end = buf + len;
  const uint8_t* user = buf + 7;
  auto userEnd = static_cast<const uint8_t*>(std::memchr(user, 0, static_cast<size_t>(end - user)));
  if (!userEnd) return size_t{0};
  out->command = buf[0];
  uint16_t port = static_cast<uint16_t>(buf[1] << 8 | buf[2]);
  const uint8_t* ip = buf + 3;
  // Counts the NUL too: a plain SOCKS4 request with user id "bob" uses 7 + 3 + 1 = 11 bytes.
  size_t used = static_cast<size_t>(userEnd - buf) + 1;
  // 4a: 0.0.0.x with x != 0 means a host name follows the user id.
  if (ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] != 0) {
    const uint8_t* host = userEnd + 1;
    if (host >= end) return size_t{0};
    auto hostEnd = static_cast<const uint8_t*>(std::memchr(host, 0, static_cast<size_t>(end - host)));
    if (!hostEnd) return size_t{0};
    std::string name(reinterpret_cast<const char*>(host), static_cast<size_t>(hostEnd - host));
    if (name.empty() || name.size() > 255) return Error::make("bad host name");
    out->dest = Destination::fromHost(std::move(name), port);
    used = static_cast<size_t>(hostEnd - buf) + 1;
  } else {
    out->dest = Destination::fromAddr(net::Addr::fromBytes(ip, 4, port));
  }
  return used;
}

}  // namespace qx::engine::socks
