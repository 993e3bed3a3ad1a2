#include "engine/quic/tls.h"

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <map>
#include <mutex>
#include <vector>

#include "common/format.h"
#include "platform/net.h"
#include "platform/platform.h"

namespace qx::engine::quic {

namespace {

// TLS 1.3 only, the suites QUIC allows, and no middlebox compatibility mode
// (QUIC forbids its fake change-cipher-spec records).
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

struct Credentials {
  gnutls_certificate_credentials_t cred = nullptr;
  Error err;
};

// The trusted roots, loaded once per extra bundle: reading the system store
// for every connection would cost more than the handshake. Credentials are
// shared read-only between sessions, which GnuTLS allows.
Credentials credentialsFor(const std::string& caFile) {
  static std::mutex mu;
  // Never destroyed: connections may still use it while the program ends.
  static auto* cache = new std::map<std::string, Credentials>();
  std::lock_guard<std::mutex> l(mu);
  auto it = cache->find(caFile);
  if (it != cache->end()) return it->second;
  Credentials c;
  int rv = gnutls_certificate_allocate_credentials(&c.cred);
  if (rv < 0) {
    c.err = Error::make(fmt("tls: credentials: %s", std::string(gnutls_strerror(rv))));
    return c;
  }
  // The files GnuTLS was built to read (Linux), then the operating system's
  // own store (Windows), as the program's other TLS clients do.
  gnutls_certificate_set_x509_system_trust(c.cred);
  for (const auto& der : platform::systemRootCertificates()) {
    gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())), static_cast<unsigned>(der.size())};
    gnutls_certificate_set_x509_trust_mem(c.cred, &d, GNUTLS_X509_FMT_DER);  // a bad entry is skipped
  }
  if (!caFile.empty()) {
    rv = gnutls_certificate_set_x509_trust_file(c.cred, caFile.c_str(), GNUTLS_X509_FMT_PEM);
    if (rv < 0) {
      gnutls_certificate_free_credentials(c.cred);
      c.cred = nullptr;
      c.err = Error::make(fmt("tls: CA bundle %q: %s", caFile, std::string(gnutls_strerror(rv))));
      return c;
    }
  }
  (*cache)[caFile] = c;  // kept for the life of the process
  return c;
}

// Credentials for a client that checks nothing.
gnutls_certificate_credentials_t anyCertificate() {
  static gnutls_certificate_credentials_t cred = [] {
    gnutls_certificate_credentials_t c = nullptr;
    gnutls_certificate_allocate_credentials(&c);
    return c;
  }();
  return cred;
}

}  // namespace

Result<std::unique_ptr<TlsSession>> TlsSession::create(const TlsConfig& cfg, void* connRef) {
  gnutls_certificate_credentials_t cred = nullptr;
  if (cfg.insecure) {
    cred = anyCertificate();
  } else {
    auto c = credentialsFor(cfg.caFile);
    if (c.err) return c.err;
    cred = c.cred;
  }
  if (!cred) return Error::make("tls: no credentials");
  gnutls_session_t s = nullptr;
  int rv = gnutls_init(&s, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) return Error::make(fmt("tls: %s", std::string(gnutls_strerror(rv))));
  std::unique_ptr<TlsSession> out(new TlsSession(s));
  if (ngtcp2_crypto_gnutls_configure_client_session(s) != 0) return Error::make("tls: QUIC set-up failed");
  if ((rv = gnutls_priority_set_direct(s, kPriority, nullptr)) < 0)
    return Error::make(fmt("tls: priority: %s", std::string(gnutls_strerror(rv))));
  if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred)) < 0)
    return Error::make(fmt("tls: %s", std::string(gnutls_strerror(rv))));
  gnutls_session_set_ptr(s, connRef);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(cfg.alpn.data())),
                      static_cast<unsigned>(cfg.alpn.size())};
  if ((rv = gnutls_alpn_set_protocols(s, &alpn, 1, GNUTLS_ALPN_MANDATORY)) < 0)
    return Error::make(fmt("tls: alpn: %s", std::string(gnutls_strerror(rv))));
  const bool isIP = net::Addr::fromIP(cfg.serverName, 0).ok();
  if (!cfg.serverName.empty() && !isIP)
    gnutls_server_name_set(s, GNUTLS_NAME_DNS, cfg.serverName.data(), cfg.serverName.size());
  // The certificate is checked inside the handshake, against the name (or
  // the IP address) the connection was made for.
  out->serverName_ = cfg.serverName;
  if (!cfg.insecure) gnutls_session_set_verify_cert(s, out->serverName_.c_str(), 0);
  return out;
}

TlsSession::~TlsSession() { gnutls_deinit(session_); }

std::string TlsSession::verifyFailure() const {
  unsigned status = gnutls_session_get_verify_cert_status(session_);
  if (status == 0) return "";
  gnutls_datum_t out{};
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) < 0) return "not trusted";
  std::string text(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return text;
}

std::string TlsSession::selectedAlpn() const {
  gnutls_datum_t p{};
  if (gnutls_alpn_get_selected_protocol(session_, &p) < 0) return "";
  return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

}  // namespace qx::engine::quic
