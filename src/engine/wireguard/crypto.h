// The primitives of the WireGuard protocol, all from OpenSSL: BLAKE2s as
// HASH, keyed BLAKE2s-128 as MAC, HMAC-BLAKE2s and the HKDF built on it,
// X25519, ChaCha20-Poly1305 with a 64-bit counter nonce, and
// XChaCha20-Poly1305 for cookies. Pure functions over byte arrays.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/clock.h"

namespace qx::engine::wireguard {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using Key = std::array<uint8_t, 32>;  // symmetric keys, chaining values, hashes, X25519 keys
using Mac = std::array<uint8_t, 16>;
using Timestamp = std::array<uint8_t, 12>;  // TAI64N

inline constexpr size_t kTagLen = 16;

// HASH(a || b || ...): BLAKE2s-256.
Key hash(std::initializer_list<ByteView> parts);
// MAC(key, data): BLAKE2s keyed with `key`, 16 bytes of output.
Mac mac(ByteView key, ByteView data);
// HMAC(key, data) over BLAKE2s-256.
Key hmac(const Key& key, ByteView data);
// KDFn(key, input): the HKDF of the protocol, n outputs of 32 bytes.
void kdf(const Key& key, ByteView input, Key* t1, Key* t2 = nullptr, Key* t3 = nullptr);

// X25519: clamps the private scalar as the function requires.
Key publicKey(const Key& privateKey);
// The shared secret; an error when the peer's key is of low order (all-zero result).
Result<Key> dh(const Key& privateKey, const Key& peerPublic);
// A fresh clamped private key from the system's secure random source.
Key generatePrivateKey();

// AEAD(key, counter, plain, ad): ChaCha20-Poly1305, nonce 32 zero bits and
// the little-endian counter. Output is the ciphertext followed by the tag.
void aeadSeal(const Key& key, uint64_t counter, ByteView plain, ByteView ad, uint8_t* out);
// Opens ciphertext-with-tag into out (size - 16 bytes); false when it does not authenticate.
bool aeadOpen(const Key& key, uint64_t counter, ByteView sealed, ByteView ad, uint8_t* out);
// XAEAD: XChaCha20-Poly1305 with a 24-byte nonce.
void xaeadSeal(const Key& key, ByteView nonce24, ByteView plain, ByteView ad, uint8_t* out);
bool xaeadOpen(const Key& key, ByteView nonce24, ByteView sealed, ByteView ad, uint8_t* out);
// HChaCha20(key, nonce16): the subkey XChaCha20 encrypts with.
Key hchacha20(const Key& key, ByteView nonce16);

// TAI64N of a wall-clock instant: 2^62 + seconds (big-endian, 8 bytes),
// nanoseconds (big-endian, 4 bytes).
Timestamp tai64n(WallTime t);

// A transport key with its cipher context kept, for the per-packet path.
class PacketCipher {
 public:
  PacketCipher() = default;
  explicit PacketCipher(const Key& key);
  ~PacketCipher();
  PacketCipher(PacketCipher&& o) noexcept;
  PacketCipher& operator=(PacketCipher&& o) noexcept;
  PacketCipher(const PacketCipher&) = delete;
  PacketCipher& operator=(const PacketCipher&) = delete;

  bool valid() const { return enc_ != nullptr; }
  // Seals plain (len bytes) into out (len + 16 bytes). In place is allowed.
  void seal(uint64_t counter, const uint8_t* plain, size_t len, uint8_t* out);
  // Opens sealed (len bytes, tag included) into out (len - 16 bytes). In place is allowed.
  bool open(uint64_t counter, const uint8_t* sealed, size_t len, uint8_t* out);

 private:
  void reset();
  void* enc_ = nullptr;  // EVP_CIPHER_CTX
  void* dec_ = nullptr;
};

// Standard base64 of exactly 32 bytes (44 characters with one '='), as keys are written.
Result<Key> decodeKey(const std::string& base64);
std::string encodeKey(const Key& k);

// Overwrites secret bytes.
void wipe(void* p, size_t n);

}  // namespace qx::engine::wireguard
