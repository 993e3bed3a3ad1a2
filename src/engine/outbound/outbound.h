// An exit: where routed connections leave the engine. Each kind opens TCP
// streams and UDP flows towards a destination in its own way.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "common/error.h"
#include "engine/options.h"
#include "engine/route/metadata.h"
#include "platform/net.h"

namespace qx::engine {

class Logger;

namespace dns {
class Resolver;
}

// Limits of one dial: a time limit and a flag another thread sets to give up.
struct DialControl {
  std::chrono::milliseconds timeout{10000};
  const std::atomic<bool>* abort = nullptr;
};

// A UDP flow to one destination.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual Error send(const uint8_t* data, size_t len) = 0;
  // One datagram; a time-out (see setReadTimeout) is an error whose code is a time-out code.
  virtual Result<size_t> recv(uint8_t* buf, size_t len) = 0;
  virtual Error setReadTimeout(std::chrono::milliseconds t) = 0;
  // Wakes a blocked recv for good.
  virtual void interrupt() = 0;
  // The address replies come from.
  virtual net::Addr remote() const = 0;
};

// A UDP flow that is one connected socket: a direct flow, or the local end
// of a datagram pump.
class SocketPacketConn final : public PacketConn {
 public:
  SocketPacketConn(net::Socket s, net::Addr remote) : sock_(std::move(s)), remote_(remote) {}
  Error send(const uint8_t* data, size_t len) override { return sock_.send(data, len); }
  Result<size_t> recv(uint8_t* buf, size_t len) override { return sock_.recv(buf, len); }
  Error setReadTimeout(std::chrono::milliseconds t) override { return sock_.setRecvTimeout(t); }
  void interrupt() override { sock_.shutdownBoth(); }
  net::Addr remote() const override { return remote_; }

 private:
  net::Socket sock_;
  net::Addr remote_;
};

class Outbound {
 public:
  Outbound(std::string kind, std::string tag) : kind_(std::move(kind)), tag_(std::move(tag)) {}
  virtual ~Outbound() = default;

  const std::string& kind() const { return kind_; }
  const std::string& tag() const { return tag_; }
  // "outbound/direct[direct]", how log lines and errors name the exit.
  std::string name() const { return "outbound/" + kind_ + "[" + tag_ + "]"; }

  // A connected stream; `reached`, when given, receives the address connected to.
  virtual Result<net::Socket> dialTcp(const Destination& dest, const DialControl& ctl, net::Addr* reached = nullptr) = 0;
  virtual Result<std::unique_ptr<PacketConn>> dialUdp(const Destination& dest, const DialControl& ctl) = 0;
  // The engine's resolver, for exits that resolve names themselves. It
  // outlives the exit.
  virtual void useResolver(dns::Resolver*) {}
  // For exits that run a device of their own (an event thread, sockets,
  // protocol state), like the WireGuard endpoint: the engine hands over the
  // instance's log, which outlives the exit, when it builds the instance, and
  // stops the device when the instance closes, so no packet leaves for the
  // exit's server after close(). Stopping is safe to repeat.
  virtual void attachLogger(Logger*) {}
  virtual void closeDevice() {}

 private:
  std::string kind_;
  std::string tag_;
};

// Builds the exit an options entry describes.
Result<std::unique_ptr<Outbound>> makeOutbound(const OutboundOptions& opts);

}  // namespace qx::engine
