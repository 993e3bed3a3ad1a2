// The kq1 wire format: the 12-byte frame header, frame types, the handshake
// messages, the key schedule, AES-256-GCM sealing and opening, and the
// length-prefixed record that carries a frame over TCP. Pure functions: no
// sockets, no clocks.
#pragma once

#include <array>
#include <initializer_list>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "kq1/errors.h"

namespace qx::kq1 {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr uint8_t kMagic = 0xA7;
inline constexpr uint8_t kVersion = 0x01;
inline constexpr size_t kHeaderLen = 12;
inline constexpr size_t kTagLen = 16;
inline constexpr size_t kNonceLen = 16;  // client and server handshake nonces
inline constexpr size_t kMacLen = 32;
inline constexpr size_t kHSBodyLen = kNonceLen + kMacLen;  // 48
inline constexpr size_t kMaxRecord = 65535;

// Frame types.
inline constexpr uint8_t kTypeHSReq = 1;
inline constexpr uint8_t kTypeHSResp = 2;
inline constexpr uint8_t kTypeData = 3;
inline constexpr uint8_t kTypeAck = 5;
inline constexpr uint8_t kTypePing = 6;
inline constexpr uint8_t kTypePong = 7;
inline constexpr uint8_t kTypeClose = 8;

inline constexpr uint8_t kFlagReliable = 0x01;

// Key directions: the first byte of every nonce built with the key.
inline constexpr uint8_t kDirC2S = 1;
inline constexpr uint8_t kDirS2C = 2;

// A decoded frame; payload is the decrypted plaintext (or the clear
// handshake body for types 1 and 2).
struct Frame {
  uint8_t typ = 0;
  uint8_t flags = 0;
  uint32_t session = 0;
  uint32_t seq = 0;
  Bytes payload;
};

// The header fields of a frame and a view of its body (pointing into the input).
struct Header {
  uint8_t typ = 0;
  uint8_t flags = 0;
  uint32_t session = 0;
  uint32_t seq = 0;
  ByteView body;
};

// One AES-256-GCM key with its direction. Copies share the cipher state,
// which is safe to use from several threads (sealing and opening serialise
// on their own locks).
class Aead;
struct AeadKey {
  std::shared_ptr<Aead> aead;
  uint8_t dir = 0;
  bool valid() const { return aead != nullptr; }
};

// Big-endian helpers for the fixed-layout messages of the protocol.
inline void putU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void putU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void putU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
inline uint16_t getU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t getU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline uint64_t getU64(const uint8_t* p) { return (uint64_t{getU32(p)} << 32) | getU32(p + 4); }

// HMAC-SHA256 keyed with psk.
std::array<uint8_t, 32> mac(ByteView psk, ByteView msg);

// HKDF with SHA-256. Extract takes the secret as the HMAC key and the salt as
// the message (both peers compute it this way); an empty salt means 32 zero
// bytes. Expand is the usual T(i) chain, cut to n bytes.
Bytes hkdfSHA256(ByteView secret, ByteView salt, std::string_view info, size_t n);

// AES-256-GCM with a 12-byte nonce.
Result<AeadKey> newAEAD(ByteView key, uint8_t dir);

struct SessionKeys {
  AeadKey c2s;
  AeadKey s2c;
};
// The two session keys from the pre-shared key and both handshake nonces.
Result<SessionKeys> deriveKeys(ByteView psk, ByteView clientNonce, ByteView serverNonce);

// dir (1), session (4), seq (4), three zero bytes.
std::array<uint8_t, 12> nonce(uint8_t dir, uint32_t session, uint32_t seq);

// Header + AES-GCM(plaintext) with the header as additional data.
Result<Bytes> sealFrame(const AeadKey& k, uint32_t session, uint32_t seq, uint8_t typ, uint8_t flags, ByteView plaintext);
// The same with a plaintext given in parts (sealed as if joined), so a caller
// need not copy them together first.
Result<Bytes> sealFrameParts(const AeadKey& k, uint32_t session, uint32_t seq, uint8_t typ, uint8_t flags,
                             std::initializer_list<ByteView> plaintext);
// Parses and authenticates one frame: ErrShortFrame, ErrMagic or ErrAuth.
Result<Frame> openFrame(const AeadKey& k, ByteView frame);
// Header fields and body without authentication.
Result<Header> parseHeader(ByteView frame);

// A frame in clear (handshake request and response).
Bytes plainFrame(uint8_t typ, uint32_t session, ByteView body);

// Handshake request body: C + HMAC(psk, "kq1-req|" + C).
Bytes hsReqPayload(ByteView psk, ByteView clientNonce);
// Handshake response MAC over C, S and the session id.
std::array<uint8_t, 32> hsRespMAC(ByteView psk, ByteView clientNonce, ByteView serverNonce, uint32_t session);
// Checks a response body (exactly 48 bytes) in constant time; returns S.
Result<Bytes> verifyHSResp(ByteView psk, ByteView clientNonce, uint32_t session, ByteView payload);

// Constant-time equality of two byte strings of equal length (false when the
// lengths differ).
bool constantTimeEqual(ByteView a, ByteView b);

// Cryptographically random bytes.
Bytes randomBytes(size_t n);

// Over TCP a frame travels as a 2-byte big-endian length plus the frame.
// Frames over 65535 bytes cannot be carried: ErrFrameTooLarge.
Result<Bytes> encodeRecord(ByteView frame);
// Validates an announced record length: under 12 is "kq1: 非法记录长度".
Error checkRecordLen(uint16_t len);

}  // namespace qx::kq1
