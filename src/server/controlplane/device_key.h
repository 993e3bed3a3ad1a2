// The device's WireGuard key pair: made once per process in memory, never
// written anywhere, never logged. A plaintext key file left by older
// versions is removed the first time the pair is asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.h"

namespace qx::server {

struct wgKey {
  std::string priv;  // standard base64 of the clamped X25519 scalar (44 characters)
  std::string pub;
};

// Fills out with len random bytes.
using RandomSource = std::function<Error(uint8_t* out, size_t len)>;
// The crypto library's private random generator.
Error systemRandom(uint8_t* out, size_t len);

// The device's pair: made from the random source on the first request and
// kept in memory (or the failure of that one attempt). The backend owns
// one and gives it to what needs the pair; tests make their own.
class DeviceKeyStore {
 public:
  explicit DeviceKeyStore(RandomSource random = systemRandom) : random_(std::move(random)) {}
  DeviceKeyStore(const DeviceKeyStore&) = delete;
  DeviceKeyStore& operator=(const DeviceKeyStore&) = delete;

  // Safe from any thread: the first caller makes the pair, the others wait.
  Result<wgKey> loadOrCreateKey();

 private:
  const RandomSource random_;
  std::mutex mu_;  // held while the pair is made, so later callers wait for it
  std::optional<Result<wgKey>> pair_;
};

// APPDATA (or the home directory) / "Quarix" / "wg-key.json".
std::string legacyKeyFile();
// Deletes the legacy key file if present, and reports other likely key
// files next to it (never deleting those).
void purgeLegacyKeyFile();

// Clamps a private scalar as X25519 requires.
void clampScalar(uint8_t scalar[32]);
// The X25519 public key of a scalar, or an error from the crypto library.
Result<std::string> x25519PublicKey(const uint8_t scalar[32]);
std::string base64Std(const uint8_t* data, size_t len);

}  // namespace qx::server
