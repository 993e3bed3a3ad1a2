// The four message kinds on the wire and their layouts. Indices and counters
// are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qx::engine::wireguard {

inline constexpr uint8_t kTypeInitiation = 1;
inline constexpr uint8_t kTypeResponse = 2;
inline constexpr uint8_t kTypeCookieReply = 3;
inline constexpr uint8_t kTypeData = 4;

// Initiation: type, 3 zero bytes, sender, ephemeral, sealed static, sealed timestamp, mac1, mac2.
inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kInitSenderAt = 4, kInitEphemeralAt = 8, kInitStaticAt = 40, kInitTimestampAt = 88,
                        kInitMac1At = 116, kInitMac2At = 132;
// Response: type, 3 zero bytes, sender, receiver, ephemeral, sealed empty, mac1, mac2.
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kRespSenderAt = 4, kRespReceiverAt = 8, kRespEphemeralAt = 12, kRespEmptyAt = 44,
                        kRespMac1At = 60, kRespMac2At = 76;
// Cookie reply: type, 3 zero bytes, receiver, 24-byte nonce, sealed 16-byte cookie.
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kCookieReceiverAt = 4, kCookieNonceAt = 8, kCookieSealedAt = 32;
// Transport data: type, 3 zero bytes, receiver, counter, sealed packet (a keepalive seals nothing).
inline constexpr size_t kDataHeaderSize = 16;
inline constexpr size_t kDataReceiverAt = 4, kDataCounterAt = 8;
inline constexpr size_t kMinDataSize = kDataHeaderSize + 16;
// Plain packets are padded to a multiple of this.
inline constexpr size_t kPadding = 16;

inline uint32_t loadLE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void storeLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t loadLE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
inline void storeLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void putHeader(uint8_t* p, uint8_t type) {
  p[0] = type;
  p[1] = p[2] = p[3] = 0;
}

}  // namespace qx::engine::wireguard
