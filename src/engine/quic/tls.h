// The TLS 1.3 side of a QUIC client connection, on GnuTLS (whose QUIC
// interface ngtcp2's crypto helper drives): the server name sent and checked,
// ALPN, and the roots a verifying client trusts.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <string>

#include "common/error.h"

namespace qx::engine::quic {

struct TlsConfig {
  std::string serverName;  // SNI (host names only) and the name the certificate must carry
  bool insecure = false;   // accept any certificate
  std::string alpn;        // the one protocol offered, mandatory
  std::string caFile;      // a PEM bundle trusted besides the system's roots (may be empty)
};

class TlsSession {
 public:
  // A client session ready for ngtcp2 (its crypto helper configured);
  // `connRef` is handed to the helper as the session's pointer.
  static Result<std::unique_ptr<TlsSession>> create(const TlsConfig& cfg, void* connRef);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  gnutls_session_t native() const { return session_; }
  // After a failed handshake: why the certificate was refused, or "" when it was not.
  std::string verifyFailure() const;
  // The protocol the server chose, or "".
  std::string selectedAlpn() const;

 private:
  explicit TlsSession(gnutls_session_t s) : session_(s) {}
  gnutls_session_t session_;
  std::string serverName_;  // GnuTLS keeps a pointer to it for the check
};

}  // namespace qx::engine::quic
