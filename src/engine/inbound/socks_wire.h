// SOCKS4/4a/5 message layouts, as pure functions over byte buffers so every
// bound is checked in one place and tests can feed them anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/error.h"
#include "engine/route/metadata.h"
#include "platform/net.h"

namespace qx::engine::socks {

inline constexpr uint8_t kVersion5 = 5;
inline constexpr uint8_t kVersion4 = 4;
inline constexpr uint8_t kCmdConnect = 1;
inline constexpr uint8_t kCmdBind = 2;
inline constexpr uint8_t kCmdUdpAssociate = 3;
inline constexpr uint8_t kAtypIPv4 = 1;
inline constexpr uint8_t kAtypDomain = 3;
inline constexpr uint8_t kAtypIPv6 = 4;
inline constexpr uint8_t kMethodNone = 0x00;
inline constexpr uint8_t kMethodRefused = 0xFF;

// SOCKS5 reply codes.
inline constexpr uint8_t kRepSucceeded = 0;
inline constexpr uint8_t kRepGeneralFailure = 1;
inline constexpr uint8_t kRepNotAllowed = 2;
inline constexpr uint8_t kRepNetworkUnreachable = 3;
inline constexpr uint8_t kRepHostUnreachable = 4;
inline constexpr uint8_t kRepConnectionRefused = 5;
inline constexpr uint8_t kRepTTLExpired = 6;
inline constexpr uint8_t kRepCommandNotSupported = 7;
inline constexpr uint8_t kRepAddressNotSupported = 8;

// Largest encoded address: type, length, 255 name bytes, port.
inline constexpr size_t kMaxAddrLen = 1 + 1 + 255 + 2;

// How many bytes the address starting at buf needs in total, judged from what
// is there (at least 2 bytes give the answer); 0 when more bytes are needed
// to tell. An unknown address type is an error.
Result<size_t> addrLength(const uint8_t* buf, size_t len);
// Decodes the address at buf (type, address, port); returns the bytes used.
Result<size_t> parseAddr(const uint8_t* buf, size_t len, Destination* out);
// Encodes an address in SOCKS5 form into out (at least kMaxAddrLen bytes); returns the length.
size_t encodeAddr(const net::Addr& a, uint8_t* out);

// Encodes a destination: a name as a name (the server resolves it), an IP
// literal as its address. Names longer than 255 bytes are an error.
Result<size_t> encodeDest(const Destination& d, uint8_t* out);

// A SOCKS5 UDP datagram: RSV(2) FRAG(1) address, then data.
struct UdpHeader {
  uint8_t frag = 0;
  Destination dest;
  size_t headerLen = 0;
};
Result<UdpHeader> parseUdpHeader(const uint8_t* buf, size_t len);

// Reply code for a failed connect.
uint8_t replyCodeFor(const Error& err);

// SOCKS4 request after the version byte: CD, port, IPv4, user id, NUL and for
// 4a the host name, NUL. Returns the bytes used, or 0 when more are needed.
struct Socks4Request {
  uint8_t command = 0;
  Destination dest;
};
Result<size_t> parseSocks4(const uint8_t* buf, size_t len, Socks4Request* out);

}  // namespace qx::engine::socks
