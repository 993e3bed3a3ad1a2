// Loopback fixtures for the engine's end-to-end tests: an origin HTTP server,
// a started engine instance, and small raw clients.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "engine/engine.h"
#include "platform/net.h"

namespace httplib {
class Server;
}

namespace qx::engine::testing {

// An HTTP server on 127.0.0.1 standing for the internet:
//   /      "hello from origin"
//   /big   kBigSize bytes of a known pattern
//   /echo  (POST) "echo:" and the request body
//   /slow  a chunked body that keeps coming until the server is destroyed
class Origin {
 public:
  static constexpr size_t kBigSize = 8 * 1024 * 1024;
  Origin();
  ~Origin();
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  static std::string bigBody();

 private:
  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  int port_ = 0;
};

// A started engine with a mixed inbound and the control API on free ports.
struct Running {
  std::unique_ptr<Instance> inst;
  net::Addr mixed;
  net::Addr api;
  std::string logPath;
  std::vector<std::string> warnings;  // lines given to the warning hook
  std::shared_ptr<std::mutex> warnMu = std::make_shared<std::mutex>();

  std::string apiURL(const std::string& path) const { return "http://" + api.toString() + path; }
  std::string proxy(const std::string& scheme) const { return scheme + "://" + mixed.toString(); }
};

// The test document: mixed inbound "mixed-in", exits "direct", a socks exit
// "kq1-ep" whose server is down and a hysteria2 exit "hy2-ep" whose server is
// down too, rules for blocked.test (reject), *.via-socks.test (kq1-ep),
// *.via-hy2.test (hy2-ep) and TCP to the origin port (direct), final direct.
Json testDocument(int originPort, const std::string& logPath, const std::string& level = "debug");
// Builds and starts; fails the test when that does not work.
std::unique_ptr<Running> startEngine(const Json& doc);

// GET on the control API; status -1 on a transport failure.
struct ApiReply {
  long status = -1;
  Json body;
  std::string text;
};
ApiReply apiGet(const std::string& url);
std::string queryEscape(const std::string& s);

// A TCP connection to addr with a 5 s receive limit.
net::Socket dial(const net::Addr& addr);
// Reads until the peer closes (or the limit); returns what came.
std::string readAll(net::Socket& s);
// SOCKS5 greeting plus a CONNECT or another command to host:port; returns the reply code (-1: no reply).
int socks5Request(net::Socket& s, uint8_t cmd, const std::string& host, uint16_t port, net::Addr* bound = nullptr);

// A port that refuses connections (bound and closed again).
int deadPort();

}  // namespace qx::engine::testing
