/*
 * Carries UDP datagrams between many clients and one server. clientLoop() reads from the clients
 * and gives each new address its own socket and serverLoop() thread, which brings the replies back
 * through listen_. Both hand their packets to enqueue(), which asks the direction's impairment for
 * departure times and either sends at once or leaves the packet in due_ for scheduler(). The
 * shared state is guarded by mu_, which is released before a packet is sent.
 */
#include "lossylink/link.h"

#include "kq1/transport.h"

namespace qx::lossylink {

namespace {
constexpr size_t kBuf = 64 * 1024;
}

Result<std::unique_ptr<Link>> Link::start(const LinkConfig& c) {
  auto server = kq1::resolveHostPort(c.server);
  if (!server.ok()) return server.err;
  auto listen = net::Addr::parse(c.listen);
  if (!listen.ok()) return listen.err;
  auto sock = net::udpBind(listen.value);
  if (!sock.ok()) return sock.err;
  auto bound = sock.value.localAddr();
  if (!bound.ok()) return bound.err;
  // The threads start last, so a failure above returns with none to join, and they find the server
  // address and socket already set.
  std::unique_ptr<Link> l(new Link(c));
  l->server_ = server.value;
  l->listen_ = std::move(sock.value);
  (void)l->listen_.setRecvBuffer(4 * 1024 * 1024);  // less still works, with more drops
  l->listenAddr_ = bound.value;
  Link* self = l.get();
  l->clientT_ = std::thread([self] { self->clientLoop(); });
  l->schedT_ = std::thread([self] { self->scheduler(); });
  return l;
}

Link::~Link() { stop(); }

// The order matters. clientT_ is the only thread that adds upstreams, so the map is complete once
// it is joined. The scheduler must end before the upstreams go, because queued packets hold raw
// pointers to their sockets.
void Link::stop() {
  if (stop_.stopped()) return;
  stop_.stop();
  cv_.notify_all();
  listen_.shutdownBoth();
  if (clientT_.joinable()) clientT_.join();
  if (schedT_.joinable()) schedT_.join();
  std::map<std::string, std::unique_ptr<Upstream>> ups;
  {
    std::lock_guard<std::mutex> l(mu_);
    ups.swap(upstreams_);
  }
  // Joined without mu_, since a reader may be waiting for it in enqueue().
  for (auto& [k, u] : ups) u->sock.shutdownBoth();
  for (auto& [k, u] : ups)
    if (u->reader.joinable()) u->reader.join();
}

ImpairCounters Link::upCounters() const {
  std::lock_guard<std::mutex> l(mu_);
  return up_.counters();
}
ImpairCounters Link::downCounters() const {
  std::lock_guard<std::mutex> l(mu_);
  return down_.counters();
}

void Link::enqueue(Impairment& imp, net::Socket* via, const net::Addr& to, const uint8_t* p, size_t n) {
  auto now = std::chrono::steady_clock::now();
  bool wake = false, sendNow = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto times = imp.admit(n, now);
    if (times.empty()) return;
    // A packet due at once with nothing waiting ahead of it leaves from here:
    // no copy, no hand-over to the scheduler (a clean link costs half as much).
    if (times.size() == 1 && times[0] <= now && due_.empty()) {
      sendNow = true;
    } else {
      // Copied because the caller reuses its buffer for the next packet; duplicates share the one
      // copy.
      auto data = std::make_shared<std::vector<uint8_t>>(p, p + n);
      for (auto t : times) {
        // Only a new earliest packet needs a wake-up: with the top due at 10 ms, one due at 8 ms
        // wakes the scheduler and one at 12 ms does not.
        wake = wake || due_.empty() || t < due_.top().at;
        due_.push(Due{t, order_++, via, to, data});
      }
    }
  }
  // The link drops what cannot be sent, as a real one would.
  if (sendNow) (void)(to.valid() ? via->sendTo(p, n, to) : via->send(p, n));
  if (wake) cv_.notify_one();
}

void Link::clientLoop() {
  std::vector<uint8_t> buf(kBuf);
  while (!stop_.stopped()) {
    net::Addr from;
    auto n = listen_.recvFrom(buf.data(), buf.size(), &from);
    if (!n.ok()) {
      if (stop_.stopped()) return;
      continue;
    }
    if (stop_.stopped() || !from.valid()) return;
    Upstream* u = nullptr;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto& slot = upstreams_[from.toString()];
      if (!slot) {
        auto s = net::udpConnect(server_);
        if (!s.ok()) {
          // The lookup above already inserted an empty slot, which stop() would dereference.
          upstreams_.erase(from.toString());
          continue;
        }
        slot = std::make_unique<Upstream>();
        slot->sock = std::move(s.value);
        (void)slot->sock.setRecvBuffer(4 * 1024 * 1024);  // as above
        slot->client = from;
        // The map owns upstreams by pointer, so this address holds while other clients are added.
        Upstream* fresh = slot.get();
        slot->reader = std::thread([this, fresh] { serverLoop(fresh); });
      }
      u = slot.get();
    }
    enqueue(up_, &u->sock, net::Addr(), buf.data(), n.value);
  }
}

void Link::serverLoop(Upstream* u) {
  std::vector<uint8_t> buf(kBuf);
  while (!stop_.stopped()) {
    auto n = u->sock.recv(buf.data(), buf.size());
    if (stop_.stopped()) return;
    if (!n.ok()) {
      // The server refused (nothing listening yet): keep the path open.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    enqueue(down_, &listen_, u->client, buf.data(), n.value);
  }
}

void Link::scheduler() {
  std::unique_lock<std::mutex> l(mu_);
  while (!stop_.stopped()) {
    if (due_.empty()) {
      cv_.wait_for(l, std::chrono::milliseconds(100));
      continue;
    }
    auto at = due_.top().at;
    if (std::chrono::steady_clock::now() < at) {
      // A notify ends the wait early, and the loop then reads the top again.
      cv_.wait_until(l, at);
      continue;
    }
    Due d = due_.top();
    due_.pop();
    l.unlock();
    // The link drops what cannot be sent, as a real one would.
    (void)(d.to.valid() ? d.via->sendTo(d.data->data(), d.data->size(), d.to)
                        : d.via->send(d.data->data(), d.data->size()));
    l.lock();
  }
}

}  // namespace qx::lossylink
