#include "kq1bridge/socks.h"

#include <charconv>
#include <cstring>

#include "common/format.h"

namespace qx::kq1bridge {

std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string joinHostPort(const std::string& host, uint16_t port) { return joinHostPort(host, std::to_string(port)); }

bool splitHostPort(const std::string& text, std::string* host, std::string* port) {
  if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    // The bracket must be followed by a colon: "[::1]:53" has close = 4, giving host "::1" and
    // port "53", while "[::1]" is refused. The outputs are left untouched on failure.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    *host = text.substr(1, close - 1);
    *port = text.substr(close + 2);
    return true;
  }
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  if (text.find(':') != colon) return false;  // an IPv6 host must be bracketed
  *host = text.substr(0, colon);
  *port = text.substr(colon + 1);
  return true;
}

namespace {
std::string ipText(const uint8_t* ip, size_t len) { return net::Addr::fromBytes(ip, len, 0).ip(); }
}  // namespace

Result<HostPort> readAddr(const ReadExact& read, uint8_t atyp) {
  HostPort hp;
  switch (atyp) {
    case kAtypIPv4: {
      uint8_t ip[4];
      if (Error e = read(ip, sizeof ip)) return e;
      hp.host = ipText(ip, sizeof ip);
      break;
    }
    case kAtypName: {
      uint8_t len = 0;
      if (Error e = read(&len, 1)) return e;
      std::string name(len, '\0');
      if (len > 0)
        if (Error e = read(reinterpret_cast<uint8_t*>(name.data()), len)) return e;
      hp.host = std::move(name);
      break;
    }
    case kAtypIPv6: {
      uint8_t ip[16];
      if (Error e = read(ip, sizeof ip)) return e;
      hp.host = ipText(ip, sizeof ip);
      break;
    }
    default: return Error::make(fmt("未知 ATYP %d", atyp));
  }
  uint8_t port[2];
  if (Error e = read(port, sizeof port)) return e;
  hp.port = kq1::getU16(port);
  return hp;
}

std::array<uint8_t, 10> replyAddrBytes(uint8_t code, const net::Addr& addr) {
  std::array<uint8_t, 10> r{kSocksVersion, code, 0x00, kAtypIPv4, 0, 0, 0, 0, 0, 0};
  if (!addr.valid()) return r;
  auto ip = addr.ipBytes();
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 4) std::copy(ip.begin(), ip.end(), r.begin() + 4);
  else if (ip.size() == 16 && std::equal(mapped, mapped + 12, ip.begin()))
    std::copy(ip.begin() + 12, ip.end(), r.begin() + 4);
  kq1::putU16(r.data() + 8, addr.port());
  return r;
}

std::array<uint8_t, 10> replyBytes(uint8_t code) { return replyAddrBytes(code, net::Addr()); }

Error replyAddr(net::Socket& conn, uint8_t code, const net::Addr& addr) {
  auto r = replyAddrBytes(code, addr);
  return conn.sendAll(r.data(), r.size());
}

Error reply(net::Socket& conn, uint8_t code) {
  auto r = replyBytes(code);
  return conn.sendAll(r.data(), r.size());
}

size_t socksAddrLen(ByteView b) {
  if (b.empty()) return 0;
  switch (b[0]) {
    case kAtypIPv4: return 1 + 4 + 2;
    case kAtypName: return b.size() < 2 ? 0 : size_t{b[1]} + 4;
    case kAtypIPv6: return 1 + 16 + 2;
    default: return 0;
  }
}

Result<HostPort> parseSocksAddr(ByteView b) {
  const size_t n = socksAddrLen(b);
  if (n == 0 || b.size() < n) return Error::make("地址段不完整");
  HostPort hp;
  switch (b[0]) {
    case kAtypIPv4: hp.host = ipText(b.data() + 1, 4); break;
    case kAtypName: hp.host.assign(reinterpret_cast<const char*>(b.data() + 2), b[1]); break;
    default: hp.host = ipText(b.data() + 1, 16); break;
  }
  hp.port = kq1::getU16(b.data() + n - 2);
  return hp;
}

std::optional<Bytes> buildSocksUDP(const std::string& addrText, ByteView data) {
  std::string host, portText;
  if (!splitHostPort(addrText, &host, &portText)) return std::nullopt;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // Comparing end rejects trailing text such as "53x", which from_chars would otherwise accept as
  // 53. An empty, malformed or too large port becomes 0 and the datagram is still built.
  if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535) port = 0;

  // The address part: type byte, then 4 or 16 address bytes, or a length
  // byte and the name.
  uint8_t addr[2 + 255];
  size_t addrLen = 0;
  if (auto ip = net::Addr::fromIP(host, 0); ip.ok()) {
    auto raw = ip.value.ipBytes();
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv4-mapped address goes out as plain IPv4: skipping 12 of its 16 bytes leaves 4, so
    // addrLen becomes 5.
    size_t skip = raw.size() == 16 && std::equal(mapped, mapped + 12, raw.begin()) ? 12 : 0;
    addr[0] = raw.size() - skip == 4 ? kAtypIPv4 : kAtypIPv6;
    std::memcpy(addr + 1, raw.data() + skip, raw.size() - skip);
    addrLen = 1 + raw.size() - skip;
  } else {
    if (host.size() > 255) return std::nullopt;  // the length byte cannot say more
    addr[0] = kAtypName;
    addr[1] = static_cast<uint8_t>(host.size());
    std::memcpy(addr + 2, host.data(), host.size());
    addrLen = 2 + host.size();
  }
  Bytes out(3 + addrLen + 2 + data.size(), 0);
  std::memcpy(out.data() + 3, addr, addrLen);
  kq1::putU16(out.data() + 3 + addrLen, static_cast<uint16_t>(port));
  if (!data.empty()) std::memcpy(out.data() + 3 + addrLen + 2, data.data(), data.size());
  return out;
}

}  // namespace qx::kq1bridge
