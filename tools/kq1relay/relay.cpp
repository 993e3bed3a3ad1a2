#include "kq1relay/relay.h"

#include <algorithm>

#include "common/clock.h"
#include "common/format.h"
#include "kq1/client.h"
#include "kq1/responder.h"
#include "kq1/transport.h"

namespace qx::kq1relay {

// Where a UDP session's frames go: the latest address an authentic frame
// came from. Only the UDP reader sets it, once per frame, so it keeps its own
// copy and takes the lock (which the session's senders take for every
// frame) only when the address changes.
struct PeerAddr {
  std::mutex mu;
  net::Addr addr;
  net::Addr known;  // the UDP reader's own
  void set(const net::Addr& a) {
    if (known.valid() && a == known) return;
    known = a;
    std::lock_guard<std::mutex> l(mu);
    addr = a;
  }
  net::Addr get() {
    std::lock_guard<std::mutex> l(mu);
    return addr;
  }
};

namespace {
constexpr auto kSweepEvery = std::chrono::milliseconds(100);
constexpr auto kHandshakeMemory = std::chrono::seconds(10);
constexpr size_t kTcpQueueCap = 8192;
constexpr int kUDPRecvBuffer = 4 * 1024 * 1024;
}  // namespace

// One accepted TCP connection: a reader (the handshake, then frames) and a
// writer draining a queue, so the reader never waits on a full socket while
// the client waits on us.
class TcpPeer {
 public:
  explicit TcpPeer(net::Socket s) : sock(std::move(s)) {}
  ~TcpPeer() {
    sock.shutdownBoth();
    out.close();
    if (reader.joinable()) reader.join();
    if (writer.joinable()) writer.join();
  }
  void startWriter() {
    writer = std::thread([this] {
      while (auto f = out.pop())
        if (kq1::writeRec(sock, *f)) break;
      sock.shutdownBoth();
    });
  }
  net::Socket sock;
  kq1::Chan<Bytes> out{kTcpQueueCap};
  std::thread reader, writer;
  std::atomic<bool> done{false};
};

Relay::Relay(RelayOptions opts) : opts_(std::move(opts)), rng_(opts_.seed) {}

Result<std::unique_ptr<Relay>> Relay::start(RelayOptions opts) {
  auto addr = net::Addr::parse(opts.listen);
  if (!addr.ok()) return addr.err;
  std::unique_ptr<Relay> r(new Relay(std::move(opts)));
  Error last;
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto u = net::udpBind(addr.value);
    if (!u.ok()) return u.err;
    auto ua = u.value.localAddr();
    if (!ua.ok()) return ua.err;
    auto t = net::tcpListen(ua.value);
    if (!t.ok()) {
      last = t.err;
      if (addr.value.port() != 0) return t.err;
      continue;  // that port is taken for TCP; pick another pair
    }
    r->udp_ = std::move(u.value);
    r->tcp_ = std::move(t.value);
    r->udpAddr_ = ua.value;
    r->tcpAddr_ = ua.value;
    break;
  }
  if (!r->udp_.valid()) return last;
  (void)r->udp_.setRecvBuffer(kUDPRecvBuffer);  // less (or the default) still works
  Relay* self = r.get();
  r->udpT_ = std::thread([self] { self->udpLoop(); });
  r->acceptT_ = std::thread([self] { self->acceptLoop(); });
  r->sweepT_ = std::thread([self] { self->sweeper(); });
  return r;
}

Relay::~Relay() { stop(); }

void Relay::stop() {
  if (stop_.stopped()) return;
  stop_.stop();
  udp_.shutdownBoth();
  tcp_.shutdownBoth();
  if (udpT_.joinable()) udpT_.join();
  if (acceptT_.joinable()) acceptT_.join();
  if (sweepT_.joinable()) sweepT_.join();
  std::vector<std::unique_ptr<TcpPeer>> peers;
  {
    std::lock_guard<std::mutex> l(mu_);
    peers.swap(peers_);
  }
  for (auto& p : peers) p->sock.shutdownBoth();
  peers.clear();  // joins
  std::map<uint32_t, std::shared_ptr<RelaySession>> sessions;
  {
    std::lock_guard<std::mutex> l(mu_);
    sessions.swap(sessions_);
  }
  for (auto& [id, s] : sessions) s->shutdown();
}

bool Relay::lose() {
  if (opts_.loss <= 0) return false;
  std::lock_guard<std::mutex> l(rngMu_);
  return std::uniform_real_distribution<double>(0, 1)(rng_) < opts_.loss;
}

bool Relay::sessionTaken(uint32_t id) const { return sessions_.count(id) != 0; }

std::shared_ptr<RelaySession> Relay::find(uint32_t id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

size_t Relay::sessionCount() const {
  std::lock_guard<std::mutex> l(mu_);
  return sessions_.size();
}

std::shared_ptr<RelaySession> Relay::addSession(uint32_t id, const kq1::SessionKeys& keys,
                                                std::function<Error(ByteView)> write) {
  auto s = std::make_shared<RelaySession>(id, keys, std::move(write), opts_, counters_);
  std::lock_guard<std::mutex> l(mu_);
  sessions_[id] = s;
  ++counters_.sessions;
  return s;
}

void Relay::removeSession(uint32_t id, bool sendClose) {
  std::shared_ptr<RelaySession> s;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    s = std::move(it->second);
    sessions_.erase(it);
  }
  if (sendClose) s->endpoint().CloseWithFrame();
  s->shutdown();
}

void Relay::closeAllSessions() {
  std::vector<uint32_t> ids;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [id, s] : sessions_) ids.push_back(id);
  }
  for (auto id : ids) removeSession(id, true);
}

void Relay::udpLoop() {
  Bytes buf(kq1::kReadBuffer);
  // Sessions that got frames in this batch: each answers the reliable ones
  // with one ack once the batch is done.
  std::vector<std::shared_ptr<RelaySession>> touched;
  while (!stop_.stopped()) {
    net::Addr from;
    auto n = udp_.recvFrom(buf.data(), buf.size(), &from);
    if (!n.ok()) {
      if (stop_.stopped()) return;
      continue;
    }
    if (stop_.stopped()) return;
    handleDatagram(ByteView(buf.data(), n.value), from, touched);
    // What arrived meanwhile is taken now (a failed read shows again in the
    // blocking read above).
    for (size_t taken = 1; taken < kq1::kReadBatch; ++taken) {
      bool got = false;
      auto m = net::recvFromNow(udp_, buf.data(), buf.size(), &from, &got);
      if (!m.ok() || !got) break;
      handleDatagram(ByteView(buf.data(), m.value), from, touched);
    }
    for (auto& s : touched) s->endBurst();
    touched.clear();
  }
}

void Relay::handleDatagram(ByteView raw, const net::Addr& from, std::vector<std::shared_ptr<RelaySession>>& touched) {
  auto h = kq1::parseHeader(raw);
  if (!h.ok()) return;
  ++counters_.framesIn;
  if (h.value.typ == kq1::kTypeHSReq) {
    answerHandshake(raw, h.value, from);
    return;
  }
  std::shared_ptr<RelaySession> s;
  for (auto& t : touched)
    if (t->id() == h.value.session) s = t;
  if (!s) s = find(h.value.session);
  if (!s) return;
  // A repeat may owe an ack too, so the session is flushed either way.
  if (std::find(touched.begin(), touched.end(), s) == touched.end()) touched.push_back(s);
  // Only an authentic frame may move the session's address.
  if (!s->handleRaw(raw, systemClock().now(), true)) return;
  std::lock_guard<std::mutex> l(mu_);
  auto p = peerAddrs_.find(h.value.session);
  if (p != peerAddrs_.end()) p->second->set(from);
}

void Relay::answerHandshake(ByteView raw, const kq1::Header& h, const net::Addr& from) {
  if (opts_.noUDP || h.body.size() != kq1::kHSBodyLen) return;
  Bytes cNonce(h.body.begin(), h.body.begin() + kq1::kNonceLen);
  Bytes response;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = answered_.find(cNonce);
    if (it != answered_.end()) response = it->second.response;
  }
  if (response.empty()) {
    auto a = kq1::respondHandshake(opts_.psk, raw, [this](uint32_t id) {
      std::lock_guard<std::mutex> l(mu_);
      return sessionTaken(id);
    });
    if (!a.ok()) return;
    response = a.value.response;
    if (a.value.authentic) {
      ++counters_.handshakes;
      auto peer = std::make_shared<PeerAddr>();
      peer->set(from);
      addSession(a.value.session, a.value.keys, [this, peer](ByteView f) -> Error {
        if (lose()) {
          ++counters_.lostOut;
          return {};
        }
        ++counters_.framesOut;
        return udp_.sendTo(f.data(), f.size(), peer->get());
      });
      // Remembered by the session so later frames can move its address.
      std::lock_guard<std::mutex> l(mu_);
      answered_[cNonce] = Answered{a.value.session, response, std::chrono::steady_clock::now()};
      peerAddrs_[a.value.session] = peer;
    } else {
      ++counters_.badHandshakes;
    }
  }
  // A lost answer is asked for again: the client repeats its request.
  (void)udp_.sendTo(response.data(), response.size(), from);
}

void Relay::acceptLoop() {
  while (!stop_.stopped()) {
    auto c = net::tcpAccept(tcp_);
    if (!c.ok()) {
      if (stop_.stopped()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    (void)c.value.setNoDelay(true);  // refused, small records only wait a little
    auto peer = std::make_unique<TcpPeer>(std::move(c.value));
    TcpPeer* p = peer.get();
    std::lock_guard<std::mutex> l(mu_);
    if (stop_.stopped()) return;
    peers_.push_back(std::move(peer));
    p->reader = std::thread([this, p] { serveTcp(p); });
  }
}

void Relay::serveTcp(TcpPeer* peer) {
  // A client that never sends its request must not hold this task, and the
  // limit must be gone before the session's frames follow.
  Result<Bytes> req = Error::make("kq1relay: no time limit for the handshake");
  if (!peer->sock.setRecvTimeout(kq1::kTCPHandshakeLimit)) {
    req = kq1::readRec(peer->sock);
    if (req.ok())
      if (Error e = peer->sock.setRecvTimeout(net::Millis(0))) req = e;
  }
  uint32_t session = 0;
  if (req.ok()) {
    auto a = kq1::respondHandshake(opts_.psk, req.value, [this](uint32_t id) {
      std::lock_guard<std::mutex> l(mu_);
      return sessionTaken(id);
    });
    if (a.ok()) {
      // The response goes first through the writer's queue, and the session
      // exists before the writer starts, so before the client can act on it.
      peer->out.tryPush(a.value.response);
      std::shared_ptr<RelaySession> s;
      if (a.value.authentic) {
        ++counters_.handshakes;
        session = a.value.session;
        s = addSession(session, a.value.keys, [this, peer](ByteView f) -> Error {
          if (lose()) {
            ++counters_.lostOut;
            return {};
          }
          ++counters_.framesOut;
          // A full queue drops the frame; the reliable layer sends it again.
          if (!peer->out.tryPush(Bytes(f.begin(), f.end()))) ++counters_.tcpQueueDrops;
          return {};
        });
      } else {
        ++counters_.badHandshakes;
      }
      peer->startWriter();
      if (s) {
        for (;;) {
          auto rec = kq1::readRec(peer->sock);
          if (!rec.ok()) break;
          ++counters_.framesIn;
          auto f = kq1::openFrame(s->endpoint().recvKey(), rec.value);
          if (!f.ok() || f.value.session != session) continue;
          s->handle(std::move(f.value), systemClock().now());
        }
      }
    }
  }
  if (session != 0) removeSession(session, false);
  // Lets the writer drain (a refused client still gets its answer), then ends.
  peer->out.close();
  if (peer->writer.joinable()) peer->writer.join();
  peer->sock.shutdownBoth();
  peer->done = true;
}

void Relay::sweeper() {
  auto lastPing = std::chrono::steady_clock::now();
  uint64_t pingNo = 0;
  while (!stop_.waitFor(kSweepEvery)) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<RelaySession>> all;
    std::vector<std::unique_ptr<TcpPeer>> finished;
    {
      std::lock_guard<std::mutex> l(mu_);
      for (auto& [id, s] : sessions_) all.push_back(s);
      for (auto it = answered_.begin(); it != answered_.end();) {
        if (now - it->second.at > kHandshakeMemory) it = answered_.erase(it);
        else ++it;
      }
      for (auto it = peerAddrs_.begin(); it != peerAddrs_.end();) {
        if (!sessions_.count(it->first)) it = peerAddrs_.erase(it);
        else ++it;
      }
      auto keep = std::partition(peers_.begin(), peers_.end(), [](auto& p) { return !p->done; });
      for (auto it = keep; it != peers_.end(); ++it) finished.push_back(std::move(*it));
      peers_.erase(keep, peers_.end());
    }
    finished.clear();  // joins outside the lock
    bool ping = opts_.pingEvery.count() > 0 && now - lastPing >= opts_.pingEvery;
    if (ping) {
      lastPing = now;
      ++pingNo;
    }
    for (auto& s : all) {
      s->reap();
      // A session whose endpoint closed (a message given up after its last
      // try) carries nothing any more: end its connections.
      if (s->drained() || s->endpoint().closed()) {
        removeSession(s->id(), false);
      } else if (now - s->lastSeen() > opts_.idleTimeout) {
        removeSession(s->id(), true);
      } else if (ping) {
        uint8_t payload[8];
        kq1::putU64(payload, pingNo);
        (void)s->endpoint().Ping(ByteView(payload, 8));  // a lost ping is a missed ping
      }
    }
  }
}

}  // namespace qx::kq1relay
