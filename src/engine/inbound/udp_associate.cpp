/*
 * Relays UDP for one SOCKS5 client until its TCP control connection ends. serveUdpAssociate binds
 * the port, starts readLoop on a worker and then waits on the control connection. readLoop passes
 * the client's datagrams to one flow per destination, which flowFor opens on first use, and a
 * flowLoop worker per flow carries the replies back. These threads share closed_ and, under mu_,
 * the client's address and the flow table.
 */
#include "engine/inbound/udp_associate.h"

#include <cstring>
#include <mutex>
#include <unordered_map>

#include "common/format.h"
#include "engine/dispatch.h"
#include "engine/inbound/socks_wire.h"

namespace qx::engine {

namespace {

constexpr size_t kDatagram = 65535;
constexpr size_t kHeadroom = 3 + socks::kMaxAddrLen;  // room for a reply header before the data
constexpr std::chrono::seconds kRetryFailedAfter{10};

using SteadyTime = std::chrono::steady_clock::time_point;

struct Flow {
  std::unique_ptr<PacketConn> conn;  // null while a failed open is remembered
  Tracked tracked;
  SteadyTime failedUntil{};
  // Atomic because readLoop and the flow's own worker both touch it; relaxed order is enough, as
  // no other data is published through it.
  std::atomic<int64_t> lastActive{0};  // steady ticks
  // Declared after conn, so destroyed before it: the callback holds a raw pointer to conn.
  Interrupter::Watch watch;

  void touch() {
    lastActive.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  bool idleFor(std::chrono::seconds d) const {
    auto last = SteadyTime(SteadyTime::duration(lastActive.load(std::memory_order_relaxed)));
    return std::chrono::steady_clock::now() - last > d;
  }
};

class Association : public std::enable_shared_from_this<Association> {
 public:
  Association(std::shared_ptr<Runtime> rt, Metadata base, net::Socket udp, net::Addr clientPeer)
      : rt_(std::move(rt)), base_(std::move(base)), udp_(std::move(udp)), clientIP_(clientPeer.ipBytes()) {}

  net::Socket& socket() { return udp_; }

  void readLoop() {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kDatagram]);
    while (!closed_.load()) {
      net::Addr from;
      auto n = udp_.recvFrom(buf.get(), kDatagram, &from);
      if (closed_.load() || rt_->closing.load()) break;
      if (!n.ok()) {
        if (net::isTimeoutCode(n.err.code())) continue;
        break;
      }
      if (!from.valid()) break;  // a shut-down socket reads as empty with no sender
      // Only the client that asked may use the port; its first datagram fixes its port.
      if (from.ipBytes() != clientIP_) continue;
      {
        std::lock_guard<std::mutex> l(mu_);
        // Until this is set, replies have no address to go to; afterwards a datagram from another
        // port of the same IP is dropped.
        if (!client_.valid()) client_ = from;
        else if (!(client_ == from)) continue;
      }
      auto h = socks::parseUdpHeader(buf.get(), n.value);
      if (!h.ok() || h.value.frag != 0) continue;  // fragments are not reassembled
      auto flow = flowFor(h.value.dest, buf.get() + h.value.headerLen, n.value - h.value.headerLen, from);
      if (!flow) continue;
      const size_t len = n.value - h.value.headerLen;
      flow->tracked.addUpload(len);  // counted as read, like the TCP relay
      // A failed send drops the datagram and skips touch(), so it does not keep the flow from
      // going idle.
      if (flow->conn->send(buf.get() + h.value.headerLen, len)) continue;
      flow->touch();
    }
  }

  void close() {
    // Set before the socket is shut down and the conns are interrupted, so that a loop woken by
    // either finds it set and ends.
    closed_.store(true);
    udp_.shutdownBoth();
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [k, f] : flows_)
      if (f->conn) f->conn->interrupt();
  }

 private:
  // The flow to dest, opened on its first datagram (which sniffing may look at).
  std::shared_ptr<Flow> flowFor(const Destination& dest, const uint8_t* first, size_t firstLen, const net::Addr& from) {
    // The key is the destination as text, so a host name and its IP address make separate flows.
    const std::string key = dest.toString();
    std::unique_lock<std::mutex> l(mu_);
    if (auto it = flows_.find(key); it != flows_.end()) {
      if (it->second->conn) return it->second;
      // A recent failure drops the datagram without another attempt; after the ten seconds the
      // entry is erased and the open is tried afresh.
      if (std::chrono::steady_clock::now() < it->second->failedUntil) return nullptr;
      flows_.erase(it);
    }
    if (flows_.size() >= kMaxUdpFlows) return nullptr;
    // Opening may take long, and flowLoop needs mu_ for each reply. Only readLoop calls this
    // method, so no second open of the same key can start meanwhile.
    l.unlock();

    Metadata md = base_;
    md.network = "udp";
    md.destination = dest;
    md.source = from;  // the client's UDP socket, which owns this flow
    if (wantsSniff(*rt_, md)) sniffInto(md, first, firstLen);
    auto o = openUdp(*rt_, md);
    auto f = std::make_shared<Flow>();
    if (!o.ok()) {
      f->failedUntil = std::chrono::steady_clock::now() + kRetryFailedAfter;
      l.lock();
      // Kept with a null conn, which marks it as a remembered failure.
      flows_[key] = f;
      return nullptr;
    }
    f->conn = std::move(o.value.conn);
    f->tracked = std::move(o.value.tracked);
    (void)f->conn->setReadTimeout(std::chrono::seconds(1));  // the idle check's tick; closing also ends the reads
    f->touch();
    PacketConn* pc = f->conn.get();
    f->watch = rt_->interrupter.watch([pc] { pc->interrupt(); });
    l.lock();
    // close() sets closed_ before it takes mu_. So either this check sees it, or the flow is in
    // the table by the time close() walks it; no conn misses its interrupt.
    if (closed_.load()) {
      f->conn->interrupt();
      return nullptr;
    }
    flows_[key] = f;
    l.unlock();
    auto self = shared_from_this();
    if (!rt_->workers.spawn([self, f, key] { self->flowLoop(f, key); })) {
      l.lock();
      flows_.erase(key);
      return nullptr;
    }
    return f;
  }

  // Carries replies of one flow back to the client.
  void flowLoop(const std::shared_ptr<Flow>& f, const std::string& key) {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kHeadroom + kDatagram]);
    uint8_t* data = buf.get() + kHeadroom;
    while (!closed_.load()) {
      auto n = f->conn->recv(data, kDatagram);
      if (closed_.load() || rt_->closing.load()) break;
      if (!n.ok()) {
        // The read times out every second, but the flow ends only after more than 120 seconds
        // without a successful send in either direction. A later datagram to the same destination
        // opens a new flow.
        if (net::isTimeoutCode(n.err.code()) && !f->idleFor(kUdpIdleTimeout)) continue;
        break;
      }
      uint8_t header[3 + socks::kMaxAddrLen] = {0, 0, 0};
      size_t hlen = 3 + socks::encodeAddr(f->conn->remote(), header + 3);
      // The header is placed right before the data, so both go out in one send without moving the
      // payload. For an IPv4 address it takes 3 + 1 + 4 + 2 = 10 bytes, at offsets 252 to 261 of
      // the 262 bytes of headroom.
      std::memcpy(data - hlen, header, hlen);
      net::Addr to;
      {
        std::lock_guard<std::mutex> l(mu_);
        to = client_;
      }
      if (!to.valid()) continue;
      f->tracked.addDownload(n.value);
      if (udp_.sendTo(data - hlen, hlen + n.value, to)) continue;
      f->touch();
    }
    // Released while f still keeps conn alive, since the callback uses a raw pointer to it.
    f->watch.release();
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = flows_.find(key); it != flows_.end() && it->second == f) flows_.erase(it);
  }

  std::shared_ptr<Runtime> rt_;
  Metadata base_;
  net::Socket udp_;
  std::vector<uint8_t> clientIP_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  net::Addr client_;  // guarded by mu_
  std::unordered_map<std::string, std::shared_ptr<Flow>> flows_;
};

void reply(net::Socket& conn, uint8_t code, const net::Addr& bound) {
  uint8_t rep[3 + socks::kMaxAddrLen] = {socks::kVersion5, code, 0};
  size_t n = 3 + socks::encodeAddr(bound, rep + 3);
  (void)conn.sendAll(rep, n);  // a client gone by now ends the association's wait as well
}

}  // namespace

void serveUdpAssociate(const std::shared_ptr<Runtime>& rt, const Metadata& base, net::Socket& control) {
  auto local = control.localAddr();
  auto peer = control.peerAddr();
  if (!local.ok() || !peer.ok()) return;
  net::Addr bindAt = local.value;
  // Port 0 lets the system pick a free port, on the same local address the client reached over
  // TCP.
  bindAt.setPort(0);
  auto udp = net::udpBind(bindAt);
  if (!udp.ok()) {
    rt->logger.infof("%s: udp associate for %s: %s", inboundName(base), peer.value.toString(), udp.err.message());
    reply(control, socks::kRepGeneralFailure, net::Addr());
    return;
  }
  // Read before the socket is moved into the association; the client learns the port from this
  // address.
  auto bound = udp.value.localAddr();
  auto assoc = std::make_shared<Association>(rt, base, std::move(udp.value), peer.value);
  auto udpWatch = rt->interrupter.watch(assoc->socket());
  // Started before the success reply, so a client is told of the port only once a worker has been
  // obtained for it.
  if (!rt->workers.spawn([assoc] { assoc->readLoop(); })) {
    reply(control, socks::kRepGeneralFailure, net::Addr());
    return;
  }
  reply(control, socks::kRepSucceeded, bound.ok() ? bound.value : net::Addr());
  if (rt->logger.enabled(LogLevel::Debug))
    rt->logger.debugf("%s: udp associate for %s on %s", inboundName(base), peer.value.toString(),
                      bound.ok() ? bound.value.toString() : "?");

  // The association lives as long as its TCP connection.
  (void)control.setRecvTimeout(net::Millis(0));  // no limit: a failure leaves the handshake's, which also ends it
  // What the client sends here is discarded; only the end of the stream or an error matters.
  char sink[512];
  for (;;) {
    auto n = control.recvSome(sink, sizeof sink);
    if (!n.ok() || n.value == 0) break;
  }
  udpWatch.release();
  assoc->close();
}

}  // namespace qx::engine
