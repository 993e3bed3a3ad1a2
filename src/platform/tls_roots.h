// Trust in the system's root certificates for OpenSSL contexts. OpenSSL finds
// them in files on Linux; Windows keeps them in its certificate store.
#pragma once

#include <openssl/ssl.h>

namespace qx::platform {

// Adds the roots of the operating system's own store (none on Linux) to ctx.
// Returns how many were added.
int addSystemStoreRoots(SSL_CTX* ctx);

// OpenSSL's default locations plus the system store: what a verifying client uses.
void trustSystemRoots(SSL_CTX* ctx);

}  // namespace qx::platform
