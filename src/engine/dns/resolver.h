// The engine's name resolution: the DNS servers of the document ("udp",
// "tcp", "local", "hosts"), "final" choosing the one asked by default, and
// "detour" naming the exit a server is reached through.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/options.h"
#include "platform/net.h"

namespace qx::engine {
class Outbound;
struct DialControl;
}

namespace qx::engine::dns {

// One configured server.
class Server {
 public:
  virtual ~Server() = default;
  // The addresses of a name (A and AAAA as the server has them).
  virtual Result<std::vector<net::Addr>> lookup(const std::string& name, const DialControl& ctl) = 0;
  // Answers a raw query (a hijacked one).
  virtual Result<std::vector<uint8_t>> exchange(const std::vector<uint8_t>& query, const DialControl& ctl) = 0;
  const std::string& tag() const { return tag_; }
  const std::string& kind() const { return kind_; }

 protected:
  Server(std::string kind, std::string tag) : kind_(std::move(kind)), tag_(std::move(tag)) {}

 private:
  std::string kind_, tag_;
};

// Looks an exit up by tag (the runtime's table).
using ExitLookup = std::function<Outbound*(const std::string& tag)>;

Result<std::unique_ptr<Server>> makeServer(const DNSServerOptions& opts, ExitLookup exits);

class Resolver {
 public:
  Resolver(std::vector<std::unique_ptr<Server>> servers, const std::string& finalTag);
  bool empty() const { return servers_.empty(); }
  // The server asked when nothing else is said: "final", else the first.
  Server* defaultServer() const { return default_; }
  Result<std::vector<net::Addr>> lookup(const std::string& name, uint16_t port, const DialControl& ctl);
  Result<std::vector<uint8_t>> exchange(const std::vector<uint8_t>& query, const DialControl& ctl);

 private:
  std::vector<std::unique_ptr<Server>> servers_;
  Server* default_ = nullptr;
};

}  // namespace qx::engine::dns
