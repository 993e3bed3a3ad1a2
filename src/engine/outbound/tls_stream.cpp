#include "engine/outbound/tls_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <thread>

#include "common/format.h"
#include "platform/tls_roots.h"

namespace qx::engine {

namespace {

constexpr size_t kChunk = 64 * 1024;
// Once this much waits for the local socket, the pump stops reading TLS, so a slow reader holds
// back the server instead of filling memory.
constexpr size_t kMaxBuffered = 256 * 1024;

// Takes the oldest entry of this thread's OpenSSL error queue and empties the rest; an empty queue
// is reported as a closed connection.
std::string sslErrorText() {
  unsigned long e = ERR_get_error();
  if (!e) return "connection closed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// One context per verification mode, made once.
SSL_CTX* contextFor(bool insecure) {
  static SSL_CTX* verified = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    platform::trustSystemRoots(c);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    return c;
  }();
  static SSL_CTX* any = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    return c;
  }();
  return insecure ? any : verified;
}

}  // namespace

class TlsConn {
 public:
  TlsConn(net::Socket tcp, SSL* ssl) : tcp_(std::move(tcp)), ssl_(ssl) {}
  // The SSL object goes first, while the socket it refers to is still open; tcp_ closes the
  // descriptor afterwards.
  ~TlsConn() { SSL_free(ssl_); }
  net::Socket& tcp() { return tcp_; }
  SSL* ssl() { return ssl_; }

 private:
  net::Socket tcp_;
  SSL* ssl_;
};

Result<std::shared_ptr<TlsConn>> tlsHandshake(net::Socket tcp, const TlsOptions& opts, std::chrono::milliseconds timeout) {
  SSL* ssl = SSL_new(contextFor(opts.insecure));
  if (!ssl) return Error::make("tls: " + sslErrorText());
  auto conn = std::make_shared<TlsConn>(std::move(tcp), ssl);
  SSL_set_fd(ssl, static_cast<int>(conn->tcp().handle()));
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_clear_mode(ssl, SSL_MODE_AUTO_RETRY);
  const bool isIP = net::Addr::fromIP(opts.serverName, 0).ok();
  if (!opts.serverName.empty() && !isIP) SSL_set_tlsext_host_name(ssl, opts.serverName.c_str());
  if (!opts.insecure) {
    X509_VERIFY_PARAM* p = SSL_get0_param(ssl);
    if (isIP) X509_VERIFY_PARAM_set1_ip_asc(p, opts.serverName.c_str());
    else X509_VERIFY_PARAM_set1_host(p, opts.serverName.c_str(), 0);
  }
  if (auto err = conn->tcp().setRecvTimeout(timeout)) return err;
  if (auto err = conn->tcp().setSendTimeout(timeout)) return err;
  ERR_clear_error();
  if (SSL_connect(ssl) != 1) {
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK)
      return Error::make(fmt("tls handshake with %q: certificate verification failed: %s", opts.serverName,
                             std::string(X509_verify_cert_error_string(verify))));
    return Error::make(fmt("tls handshake with %q: %s", opts.serverName, sslErrorText()));
  }
  return conn;
}

Error tlsWriteAll(TlsConn& c, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (len) {
    // The cap keeps the length within an int; n may be smaller still, so the loop advances by what
    // was really written.
    int n = SSL_write(c.ssl(), p, static_cast<int>(std::min(len, kChunk)));
    if (n <= 0) return Error::make("tls write: " + sslErrorText());
    p += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

namespace {

// Moves bytes both ways between the TLS connection and the local socket on
// one thread (an SSL object takes one caller at a time), non-blocking.
void pump(std::shared_ptr<TlsConn> c, net::Socket local, bool datagram, DatagramCodec codec) {
  SSL* ssl = c->ssl();
  net::Socket& tcp = c->tcp();
  // A socket that cannot be set up ends the pump, as a failed read does.
  if (tcp.setRecvTimeout(net::Millis(0)) || tcp.setSendTimeout(net::Millis(0))) return;
  if (net::setNonBlocking(tcp, true) || net::setNonBlocking(local, true)) return;
  std::vector<uint8_t> up, down, stream;
  std::vector<uint8_t> chunk(kChunk);
  bool localEof = false, tlsEof = false, shutSent = false, localShut = false;
  for (;;) {
    bool progress = false, tlsWantRead = false, tlsWantWrite = false;
    // Local -> TLS.
    if (up.empty() && !localEof) {
      bool eof = false;
      auto n = net::recvNow(local, chunk.data(), chunk.size(), &eof);
      if (!n.ok()) return;
      if (eof) localEof = true, progress = true;
      else if (n.value) {
        progress = true;
        if (datagram) codec.encode(chunk.data(), n.value, &up);
        else up.assign(chunk.begin(), chunk.begin() + static_cast<long>(n.value));
      }
    }
    if (!up.empty()) {
      ERR_clear_error();
      int n = SSL_write(ssl, up.data(), static_cast<int>(up.size()));
      if (n > 0) {
        up.erase(up.begin(), up.begin() + n);
        progress = true;
      } else {
        int e = SSL_get_error(ssl, n);
        if (e == SSL_ERROR_WANT_READ) tlsWantRead = true;
        else if (e == SSL_ERROR_WANT_WRITE) tlsWantWrite = true;
        else return;
      }
    }
    if (localEof && up.empty()) {
      if (datagram) return;  // the flow is over
      if (!shutSent) {
        SSL_shutdown(ssl);  // our half is done; keep reading theirs
        shutSent = true;
      }
    }
    // TLS -> local.
    while (!tlsEof && down.size() < kMaxBuffered) {
      ERR_clear_error();
      int n = SSL_read(ssl, chunk.data(), static_cast<int>(chunk.size()));
      if (n > 0) {
        progress = true;
        if (datagram) stream.insert(stream.end(), chunk.begin(), chunk.begin() + n);
        else down.insert(down.end(), chunk.begin(), chunk.begin() + n);
        continue;
      }
      int e = SSL_get_error(ssl, n);
      if (e == SSL_ERROR_WANT_READ) tlsWantRead = true;
      else if (e == SSL_ERROR_WANT_WRITE) tlsWantWrite = true;
      else if (e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL) tlsEof = true, progress = true;
      else return;
      break;
    }
    if (datagram && !stream.empty()) {
      std::vector<std::vector<uint8_t>> payloads;
      if (codec.decode(&stream, &payloads)) return;
      for (const auto& p : payloads) (void)net::sendNow(local, p.data(), p.size());  // a full queue drops, as UDP does
    }
    if (!down.empty()) {
      auto n = net::sendNow(local, down.data(), down.size());
      if (!n.ok()) return;
      if (n.value) {
        down.erase(down.begin(), down.begin() + static_cast<long>(n.value));
        progress = true;
      }
    }
    if (tlsEof && down.empty()) {
      if (datagram) return;
      if (!localShut) {
        local.shutdownWrite();
        localShut = true;
      }
      if (localEof && up.empty()) return;
    }
    if (progress) continue;
    std::vector<net::PollItem> items(2);
    items[0].handle = tcp.handle();
    items[0].wantRead = tlsWantRead;
    items[0].wantWrite = tlsWantWrite;
    items[1].handle = local.handle();
    items[1].wantRead = up.empty() && !localEof;
    items[1].wantWrite = !down.empty();
    if (net::pollSockets(items, net::Millis(-1))) return;
    if (items[1].hangup && !items[1].readable) return;  // the other end of the pair is gone
    if (items[1].hangup && localEof) return;
  }
}

Result<net::Socket> startPump(std::shared_ptr<TlsConn> c, bool datagram, DatagramCodec codec) {
  auto pair = net::socketPair(datagram);
  if (!pair.ok()) return pair.err;
  try {
    // Nobody joins the thread, so it owns all it uses; when pump returns, its socket closes and
    // the caller's end sees the flow finish.
    std::thread(pump, std::move(c), std::move(pair.value.second), datagram, std::move(codec)).detach();
  } catch (const std::system_error& e) {
    return Error::make(fmt("tls pump: %s", std::string(e.what())));
  }
  return std::move(pair.value.first);
}

}  // namespace

// Stream mode never calls the codec, so an empty one will do.
Result<net::Socket> startTlsPump(std::shared_ptr<TlsConn> c) { return startPump(std::move(c), false, {}); }

Result<net::Socket> startTlsDatagramPump(std::shared_ptr<TlsConn> c, DatagramCodec codec) {
  return startPump(std::move(c), true, std::move(codec));
}

}  // namespace qx::engine
