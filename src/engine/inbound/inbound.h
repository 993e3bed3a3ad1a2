// An entry point of traffic. start() binds everything it listens on or
// fails; close() stops accepting (connections are ended by the engine).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "engine/options.h"
#include "engine/runtime/runtime.h"
#include "platform/net.h"

namespace qx::engine {

class Inbound {
 public:
  virtual ~Inbound() = default;
  virtual const std::string& tag() const = 0;
  virtual Error start() = 0;
  virtual void close() = 0;
  // The TCP address it listens on, once started.
  virtual std::optional<net::Addr> localAddr() const { return std::nullopt; }
};

Result<std::shared_ptr<Inbound>> makeInbound(const InboundOptions& opts, std::shared_ptr<Runtime> rt);

// A TCP listener with its accept loop; each accepted connection is handed to
// `serve` on a worker thread.
class TcpListener : public std::enable_shared_from_this<TcpListener> {
 public:
  using Serve = std::function<void(net::Socket conn, net::Addr peer)>;
  TcpListener(std::shared_ptr<Runtime> rt, std::string name, Serve serve)
      : rt_(std::move(rt)), name_(std::move(name)), serve_(std::move(serve)) {}

  Error listen(const net::Addr& at);
  void close();
  std::optional<net::Addr> localAddr() const { return bound_; }

 private:
  void acceptLoop();
  std::shared_ptr<Runtime> rt_;
  std::string name_;
  Serve serve_;
  net::Socket sock_;
  std::optional<net::Addr> bound_;
  std::atomic<bool> closed_{false};
};

}  // namespace qx::engine
