#include "kq1bridge/bridge.h"

#include <atomic>
#include <vector>

#include "common/format.h"
#include "kq1/transport.h"
#include "kq1bridge/front.h"

namespace qx::kq1bridge {

// One accepted SOCKS connection and the task that serves it.
struct ConnTask {
  net::Socket sock;
  net::Addr peer;
  std::atomic<bool> done{false};
  std::thread t;
};

Bridge::Bridge(BridgeConfig cfg, Logger& log)
    : ctx_{cfg.server, std::move(cfg.psk), cfg.timings, log}, holder_(ctx_), listenText_(cfg.listen) {}

Result<std::unique_ptr<Bridge>> Bridge::start(BridgeConfig cfg, Logger& log) {
  std::unique_ptr<Bridge> b(new Bridge(cfg, log));
  auto addr = kq1::resolveHostPort(cfg.listen);
  if (!addr.ok()) return errorf("监听 %s: %v", cfg.listen, addr.err);
  // The UDP side takes the TCP side's port. A listener on port 0 may get a
  // port whose UDP side another program holds: it then takes another, keeping
  // the refused ones open meanwhile so the system cannot hand them out again.
  const bool anyPort = addr.value.port() == 0;
  constexpr int kAnyPortAttempts = 16;
  std::vector<net::Socket> refused;
  Result<net::Socket> udp = Error::make("not bound");
  for (int attempt = 1;; ++attempt) {
    auto tcp = net::tcpListen(addr.value);
    if (!tcp.ok()) return errorf("监听 %s: %v", cfg.listen, tcp.err);
    auto bound = tcp.value.localAddr();
    if (!bound.ok()) return errorf("监听 %s: %v", cfg.listen, bound.err);
    udp = net::udpBind(bound.value);
    if (!udp.ok() && anyPort && attempt < kAnyPortAttempts) {
      refused.push_back(std::move(tcp.value));
      continue;
    }
    b->tcp_ = std::move(tcp.value);
    b->tcpAddr_ = bound.value;
    break;
  }
  // The bound address, so a listener on port 0 names the port it got.
  log.printf("SOCKS5 -> kq1 中继 %s  监听 %s", cfg.server, b->tcpAddr_.toString());
  if (!udp.ok()) return errorf("UDP 监听 %s: %v", cfg.listen, udp.err);
  b->udp_ = std::move(udp.value);
  // A larger buffer rides out bursts; the system may grant less, or refuse.
  (void)b->udp_.setRecvBuffer(kq1::kUDPRecvBuffer);
  b->udpAddr_ = b->udp_.localAddr().ok() ? b->udp_.localAddr().value : b->tcpAddr_;

  b->udpRelay_ = std::make_unique<UdpRelay>(b->udp_, b->ctx_);
  Bridge* self = b.get();
  b->udpT_ = std::thread([self] { self->udpRelay_->udpLoop(); });
  b->acceptT_ = std::thread([self] { self->acceptLoop(); });
  return b;
}

Bridge::~Bridge() { stop(); }

// The caller holds mu_. Finished tasks are only moved to its list, so that the joins can happen
// after the lock is released.
void Bridge::reapLocked(std::list<std::unique_ptr<ConnTask>>* done) {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if ((*it)->done) {
      done->push_back(std::move(*it));
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void Bridge::acceptLoop() {
  for (;;) {
    net::Addr peer;
    auto c = net::tcpAccept(tcp_, &peer);
    if (!c.ok() || ctx_.stopping) break;
    (void)c.value.setNoDelay(true);  // refused, small writes only wait a little longer
    auto task = std::make_unique<ConnTask>();
    task->sock = std::move(c.value);
    task->peer = peer;
    ConnTask* t = task.get();
    std::list<std::unique_ptr<ConnTask>> finished;
    {
      std::lock_guard<std::mutex> l(mu_);
      reapLocked(&finished);
      t->t = std::thread([this, t] {
        handleSocks(t->sock, t->peer, ctx_, holder_, udpAddr_);
        t->sock.shutdownBoth();
        // Closed here, not when the task is reaped at some later accept: a
        // connection cut off with a reset only sends it when closed. Under
        // the lock, as stop shuts the sockets down under it.
        std::lock_guard<std::mutex> l(mu_);
        t->sock.close();
        t->done = true;
      });
      conns_.push_back(std::move(task));
    }
    for (auto& f : finished) f->t.join();
  }
  acceptEnded_.stop();
}

void Bridge::wait() {
  while (!acceptEnded_.waitFor(std::chrono::hours(24))) {
  }
}

void Bridge::stop() {
  std::call_once(stopOnce_, [this] {
    // Set before the shutdowns, so an accept that still returns a connection ends the loop instead
    // of starting a task.
    ctx_.stopping = true;
    tcp_.shutdownBoth();
    udp_.shutdownBoth();
    // Once the accept thread has ended, no task can be added, so the swap below takes them all.
    if (acceptT_.joinable()) acceptT_.join();
    if (udpT_.joinable()) udpT_.join();
    holder_.close();
    std::list<std::unique_ptr<ConnTask>> all;
    {
      std::lock_guard<std::mutex> l(mu_);
      for (auto& c : conns_) c->sock.shutdownBoth();
      all.swap(conns_);
    }
    if (udpRelay_) udpRelay_->stop();
    for (auto& c : all) c->t.join();
    // A connection that dialled the multiplexer while shutting down may have
    // left one behind.
    holder_.close();
  });
}

}  // namespace qx::kq1bridge
