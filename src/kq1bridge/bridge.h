// The running bridge: a TCP and a UDP listener on one address, an accept
// loop with one task per SOCKS connection, and the UDP relay.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "kq1bridge/context.h"
#include "kq1bridge/mux_holder.h"
#include "kq1bridge/udp_relay.h"

namespace qx::kq1bridge {

struct BridgeConfig {
  std::string listen = "127.0.0.1:1080";
  std::string server;
  Bytes psk;
  Timings timings;
};

class Bridge {
 public:
  // Listens on TCP (fatal text "监听 %s: %v"), logs the start line, listens
  // on UDP at the same address and port ("UDP 监听 %s: %v"), then serves.
  static Result<std::unique_ptr<Bridge>> start(BridgeConfig cfg, Logger& log);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  net::Addr tcpAddr() const { return tcpAddr_; }
  net::Addr udpAddr() const { return udpAddr_; }
  // Returns when the accept loop has ended.
  void wait();
  // Ends the listeners, every connection and every session, and waits for them.
  void stop();

  Context& context() { return ctx_; }
  MuxHolder& muxHolder() { return holder_; }
  UdpRelay& udpRelay() { return *udpRelay_; }

 private:
  Bridge(BridgeConfig cfg, Logger& log);
  void acceptLoop();
  // Joins the connection tasks that have finished.
  void reapLocked(std::list<std::unique_ptr<struct ConnTask>>* done);

  Context ctx_;
  MuxHolder holder_;
  std::string listenText_;
  net::Socket tcp_, udp_;
  net::Addr tcpAddr_, udpAddr_;
  std::unique_ptr<UdpRelay> udpRelay_;
  std::thread acceptT_, udpT_;
  StopSignal acceptEnded_;
  std::mutex mu_;  // guards conns_
  std::list<std::unique_ptr<struct ConnTask>> conns_;
  std::once_flag stopOnce_;
};

}  // namespace qx::kq1bridge
