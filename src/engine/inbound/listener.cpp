#include <thread>

#include "common/format.h"
#include "engine/inbound/inbound.h"

namespace qx::engine {

namespace {
// Accept failures in a row that count as the listener being broken rather
// than a passing shortage (of descriptors, say).
constexpr int kMaxAcceptFailures = 100;
}  // namespace

Error TcpListener::listen(const net::Addr& at) {
  auto s = net::tcpListen(at, 1024);
  if (!s.ok()) return Error::wrap(fmt("%s: %s", name_, s.err.message()), s.err);
  sock_ = std::move(s.value);
  auto la = sock_.localAddr();
  if (la.ok()) bound_ = la.value;
  auto self = shared_from_this();
  if (!rt_->workers.spawn([self] { self->acceptLoop(); })) {
    sock_.close();
    return Error::make(fmt("%s: cannot start the accept thread", name_));
  }
  rt_->logger.infof("%s: listening on %s", name_, bound_ ? bound_->toString() : at.toString());
  return {};
}

void TcpListener::close() {
  closed_.store(true);
  sock_.shutdownBoth();  // wakes the accept loop, which closes the socket
}

void TcpListener::acceptLoop() {
  int failures = 0;
  while (!closed_.load()) {
    net::Addr peer;
    auto c = net::tcpAccept(sock_, &peer);
    if (!c.ok()) {
      if (closed_.load() || rt_->closing.load()) break;
      if (++failures >= kMaxAcceptFailures) {
        rt_->fail(fmt("%s: accept keeps failing, giving up: %s", name_, c.err.message()));
        break;
      }
      if (failures == 1) rt_->logger.warnf("%s: accept: %s (retrying)", name_, c.err.message());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    failures = 0;
    if (rt_->workers.active() >= kMaxWorkers) {
      rt_->logger.warnf("%s: too many connections, refusing %s", name_, peer.toString());
      continue;  // the socket closes here
    }
    auto conn = std::make_shared<net::Socket>(std::move(c.value));
    auto serve = serve_;
    if (!rt_->workers.spawn([conn, peer, serve] { serve(std::move(*conn), peer); }))
      rt_->logger.warnf("%s: no thread for %s, refusing it", name_, peer.toString());
  }
  // The socket itself is closed with the listener, so close() never races a close here.
}

}  // namespace qx::engine
