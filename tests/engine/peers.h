// Real peers the exits talk to in tests: microsocks as its own process, a
// small SOCKS5 server that relays UDP, and a UDP echo server.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "platform/net.h"
#include "platform/platform.h"

namespace qx::engine::testing {

// microsocks on a free loopback port; with a username it requires
// username/password authentication. Ended with the object.
class Microsocks {
 public:
  Error start(const std::string& user = "", const std::string& pass = "");
  ~Microsocks();
  const net::Addr& addr() const { return addr_; }

 private:
  std::shared_ptr<platform::Child> child_;
  std::thread drain_;
  net::Addr addr_;
};

// A SOCKS5 server (no authentication) that serves UDP ASSOCIATE only and
// relays datagrams; it answers with the unspecified address and its relay
// port, so clients must fall back to the server's own address.
class SocksUdpServer {
 public:
  SocksUdpServer();
  ~SocksUdpServer();
  const net::Addr& addr() const { return addr_; }
  int associations() const { return associations_.load(); }

 private:
  void serve(net::Socket conn);
  net::Socket listener_;
  net::Addr addr_;
  std::thread acceptor_;
  std::vector<std::thread> sessions_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> associations_{0};
  std::vector<net::Socket*> open_;  // sockets to shut at the end, guarded by mu_
  std::mutex mu_;
};

// Sends every datagram back to its sender with "echo:" in front.
class UdpEcho {
 public:
  UdpEcho();
  ~UdpEcho();
  const net::Addr& addr() const { return addr_; }

 private:
  net::Socket sock_;
  net::Addr addr_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

// A DNS server on one loopback port, UDP and TCP: names of its table get
// their IPv4 address (A), other names NXDOMAIN. Counts the queries it saw.
class TestDns {
 public:
  explicit TestDns(std::map<std::string, std::string> table);
  ~TestDns();
  const net::Addr& addr() const { return addr_; }
  int queries() const { return queries_.load(); }
  std::vector<std::string> names() const;

 private:
  std::vector<uint8_t> answer(const uint8_t* q, size_t len);
  std::map<std::string, std::string> table_;
  net::Socket udp_, tcp_;
  net::Addr addr_;
  std::thread udpThread_, tcpThread_;
  std::atomic<int> queries_{0};
  mutable std::mutex mu_;
  std::vector<std::string> names_;
};

// Makes a self-signed certificate and key for `name` with the openssl
// program into dir; returns the paths.
struct CertFiles {
  std::string cert, key;
};
Result<CertFiles> makeCertificate(const std::string& dir, const std::string& name);

// A TLS server on loopback that answers every request with an HTTP reply
// whose body is "hello over tls".
class TlsOrigin {
 public:
  explicit TlsOrigin(const CertFiles& files);
  ~TlsOrigin();
  int port() const { return port_; }
  bool ok() const { return ok_; }

 private:
  void* ctx_ = nullptr;  // SSL_CTX
  net::Socket listener_;
  int port_ = 0;
  bool ok_ = false;
  std::thread thread_;
};

// The trojan server (Debian's) on a free loopback port with a self-signed
// certificate, passing non-trojan traffic to fallbackPort.
class TrojanServer {
 public:
  Error start(const std::string& dir, const CertFiles& cert, const std::string& password, int fallbackPort);
  ~TrojanServer();
  const net::Addr& addr() const { return addr_; }
  std::string output() const;

 private:
  std::shared_ptr<platform::Child> child_;
  std::thread drain_;
  net::Addr addr_;
  mutable std::mutex mu_;
  std::string out_;
};

}  // namespace qx::engine::testing
