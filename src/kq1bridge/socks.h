// SOCKS5 wire pieces (RFC 1928): request addresses, the fixed 10-byte reply,
// and the header of UDP datagrams. Everything here parses bytes that come
// from local applications or from the relay, so every read is bounds-checked.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/error.h"
#include "kq1/frame.h"
#include "platform/net.h"

namespace qx::kq1bridge {

using kq1::Bytes;
using kq1::ByteView;

inline constexpr uint8_t kSocksVersion = 5;
inline constexpr uint8_t kCmdConnect = 1;
inline constexpr uint8_t kCmdUDPAssociate = 3;
inline constexpr uint8_t kAtypIPv4 = 1;
inline constexpr uint8_t kAtypName = 3;
inline constexpr uint8_t kAtypIPv6 = 4;

inline constexpr uint8_t kRepSuccess = 0x00;
inline constexpr uint8_t kRepFailure = 0x01;
inline constexpr uint8_t kRepRefused = 0x05;
inline constexpr uint8_t kRepCommandNotSupported = 0x07;

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

// "host:port", or "[host]:port" when the host contains a colon.
std::string joinHostPort(const std::string& host, uint16_t port);
std::string joinHostPort(const std::string& host, const std::string& port);
// The reverse: "[v6]:port" or "host:port" with no colon in host; the port
// text is returned as it stands (it may be empty).
bool splitHostPort(const std::string& text, std::string* host, std::string* port);

// Reads exactly n bytes or fails.
using ReadExact = std::function<Error(uint8_t*, size_t)>;
// The address of a request after its type byte: 4 bytes of IPv4, a length
// byte and that many bytes of name (taken as they are), or 16 bytes of IPv6;
// then the port. Another type gives "未知 ATYP %d".
Result<HostPort> readAddr(const ReadExact& read, uint8_t atyp);

// 05 code 00 01 + IPv4 address + port. The address is the given one when it
// is IPv4 (or IPv4-mapped IPv6), otherwise 0.0.0.0 with its port.
std::array<uint8_t, 10> replyAddrBytes(uint8_t code, const net::Addr& addr);
// The same without an address: 0.0.0.0 and port 0.
std::array<uint8_t, 10> replyBytes(uint8_t code);
Error replyAddr(net::Socket& conn, uint8_t code, const net::Addr& addr);
Error reply(net::Socket& conn, uint8_t code);

// The length of the address part of a UDP header, starting at its type byte:
// 7 for IPv4, the name length + 4 for a name (0 with fewer than 2 bytes), 19
// for IPv6, 0 for another type.
size_t socksAddrLen(ByteView b);
// Host and port from the same bytes, or "地址段不完整".
Result<HostPort> parseSocksAddr(ByteView b);
// A whole SOCKS UDP datagram (00 00 00, address, port, data) carrying data
// from the address text "host:port". Nothing when the text has no port or a
// name is too long for the one-byte length (over 255 bytes).
std::optional<Bytes> buildSocksUDP(const std::string& addrText, ByteView data);

}  // namespace qx::kq1bridge
