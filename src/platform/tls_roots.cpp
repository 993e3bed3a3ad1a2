#include "platform/tls_roots.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "platform/platform.h"

namespace qx::platform {

int addSystemStoreRoots(SSL_CTX* ctx) {
  // Read once: the store rarely changes while the program runs, and every
  // HTTPS request would otherwise walk it again.
  static const std::vector<std::string> roots = systemRootCertificates();
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  for (const auto& der : roots) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) continue;  // a malformed entry in the store is skipped, not fatal
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();  // duplicates and skipped entries leave errors behind
  return added;
}

void trustSystemRoots(SSL_CTX* ctx) {
  SSL_CTX_set_default_verify_paths(ctx);
  addSystemStoreRoots(ctx);
}

}  // namespace qx::platform
