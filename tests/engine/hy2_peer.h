// Peers for the hysteria2 exit's tests: the project's Hysteria2 test server
// (bin/hy2server, an independent implementation in Go) and a TCP server that
// moves bulk data both ways for SHA-256 comparisons.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "peers.h"
#include "platform/net.h"
#include "support/test_support.h"

namespace qx::engine::testing {

class Hy2Server {
 public:
  struct Options {
    std::string password = "hy2-pass";
    bool udp = true;
    std::string rx = "auto";
  };
  // Starts on a free UDP port of 127.0.0.1 (or on `port`).
  Error start(const std::string& dir, const CertFiles& cert, Options o, int port = 0);
  Error start(const std::string& dir, const CertFiles& cert) { return start(dir, cert, Options{}); }
  // Kills the process; start() again brings it back on the same port.
  void stop();
  Error restart() { return start(dir_, cert_, opts_, port_); }
  ~Hy2Server() { stop(); }

  int port() const { return port_; }
  net::Addr addr() const { return net::Addr::fromIP("127.0.0.1", static_cast<uint16_t>(port_)).value; }
  // The server's own log, and how many of its lines contain text.
  std::string log() const;
  size_t count(const std::string& text) const;

 private:
  std::unique_ptr<qx::testing::Proc> proc_;
  std::string dir_, logPath_;
  CertFiles cert_;
  Options opts_;
  int port_ = 0;
};

// A TCP server on 127.0.0.1 for bulk transfers. A client sends one command
// byte: 'U' then any bytes until it half-closes: the server answers with the
// SHA-256 (hex) of what it got and closes; 'D' and an 8-byte big-endian
// length: the server sends that many bytes of bulkPattern and closes.
class BulkServer {
 public:
  BulkServer();
  ~BulkServer();
  int port() const { return port_; }
  net::Addr addr() const { return net::Addr::fromIP("127.0.0.1", static_cast<uint16_t>(port_)).value; }
  size_t connections() const { return connections_.load(); }

 private:
  void serve(net::Socket c);
  net::Socket listener_;
  int port_ = 0;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> connections_{0};
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

// Deterministic bytes: the same offset always gives the same byte.
void bulkPattern(uint64_t offset, uint8_t* out, size_t len);
// Hex SHA-256 of the pattern's first len bytes, and of any bytes.
std::string bulkDigest(uint64_t len);
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  void update(const uint8_t* p, size_t n);
  std::string hex();

 private:
  void* ctx_;
};

// Uploads len pattern bytes over s ('U'), half-closes, and returns the
// server's digest (empty on failure).
std::string uploadThrough(net::Socket& s, uint64_t len);
// Asks for len bytes ('D') and returns the digest of what arrived, and its size.
std::string downloadThrough(net::Socket& s, uint64_t len, uint64_t* got);

}  // namespace qx::engine::testing
