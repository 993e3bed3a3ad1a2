// A UDP proxy that puts an impairment on each direction between clients and
// one server address. Each client address gets its own socket towards the
// server, so several clients can share the link.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "common/loop.h"
#include "lossylink/impair.h"
#include "platform/net.h"

namespace qx::lossylink {

struct LinkConfig {
  std::string listen = "127.0.0.1:0";
  std::string server;
  ImpairConfig up;    // client to server
  ImpairConfig down;  // server to client
};

class Link {
 public:
  static Result<std::unique_ptr<Link>> start(const LinkConfig& c);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  net::Addr listenAddr() const { return listenAddr_; }
  ImpairCounters upCounters() const;
  ImpairCounters downCounters() const;
  void stop();

 private:
  struct Upstream {
    net::Socket sock;  // connected to the server
    net::Addr client;
    std::thread reader;
  };
  struct Due {
    Time at;
    uint64_t order;
    net::Socket* via;
    net::Addr to;  // invalid: the socket is connected
    std::shared_ptr<std::vector<uint8_t>> data;
    bool operator>(const Due& o) const { return at != o.at ? at > o.at : order > o.order; }
  };

  explicit Link(const LinkConfig& c) : cfg_(c), up_(c.up), down_(c.down) {}
  void clientLoop();
  void serverLoop(Upstream* u);
  void scheduler();
  void enqueue(Impairment& imp, net::Socket* via, const net::Addr& to, const uint8_t* p, size_t n);

  const LinkConfig cfg_;
  net::Addr server_, listenAddr_;
  net::Socket listen_;
  StopSignal stop_;
  std::thread clientT_, schedT_;

  mutable std::mutex mu_;  // guards the impairments, the queue and the upstreams
  std::condition_variable cv_;
  Impairment up_, down_;
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due_;
  uint64_t order_ = 0;
  std::map<std::string, std::unique_ptr<Upstream>> upstreams_;
};

}  // namespace qx::lossylink
