// The device's WireGuard key pair: made once per process in memory, never
// written anywhere, never logged. A plaintext key file left by older
// versions is removed the first time the pair is asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common/error.h"

namespace qx::server {

struct wgKey {
  std::string priv;  // standard base64 of the clamped X25519 scalar (44 characters)
  std::string pub;
};

// The pair of this process (or the failure of the one attempt to make it).
// Safe from any thread: the first caller makes it, the others wait.
Result<wgKey> loadOrCreateKey();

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

// Tests: replace the random source (nullptr restores the system's) and
// forget the pair so the next call makes a new one.
using RandomSource = std::function<Error(uint8_t* out, size_t len)>;
void setKeyRandomSourceForTest(RandomSource source);
void resetKeyForTest();

}  // namespace qx::server
