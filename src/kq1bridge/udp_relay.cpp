/*
 * Moves UDP datagrams between the local listener and a relay session. Outbound, udpLoop feeds
 * handleDatagram, which records the sender's route and sends through the session from getUDPSess;
 * inbound, the session's reader thread calls answer, which looks the route up and writes to the
 * listener. A second thread per session sends pings and waits for the reader to pass on the
 * replies. A session that dies goes through markDead and onDead into retired_, and is joined by a
 * later getUDPSess or by stop. Where both locks are needed, the relay's mu_ is taken before the
 * session's.
 */
#include "kq1bridge/udp_relay.h"

#include "kq1bridge/socks.h"

namespace qx::kq1bridge {

Bytes udpMessage(const std::string& addrText, ByteView data) {
  Bytes m(3 + addrText.size() + data.size());
  m[0] = kUdpDatagram;
  // The length field has 16 bits. Text from handleDatagram fits, since a SOCKS name has at most
  // 255 bytes before the port is added.
  kq1::putU16(m.data() + 1, static_cast<uint16_t>(addrText.size()));
  std::copy(addrText.begin(), addrText.end(), m.begin() + 3);
  std::copy(data.begin(), data.end(), m.begin() + 3 + static_cast<long>(addrText.size()));
  return m;
}

// ---- where answers go ----

std::string ReplyRoutes::key(const std::string& hostPort) {
  auto a = net::Addr::parse(hostPort);
  return a.ok() ? a.value.toString() : hostPort;
}

void ReplyRoutes::set(const std::string& destination, const net::Addr& client) {
  const std::string k = key(destination);
  std::lock_guard<std::mutex> l(mu_);
  auto it = routes_.find(k);
  if (it != routes_.end()) {
    it->second.client = client;
    // Splicing relinks the list node without invalidating iterators, so the one stored in the
    // route stays usable.
    order_.splice(order_.begin(), order_, it->second.use);
    return;
  }
  order_.push_front(k);
  routes_.emplace(k, Route{client, order_.begin()});
  if (routes_.size() > kMaxReplyRoutes) {
    // The map entry goes first because its key is read from the list node that pop_back destroys.
    // The new route is at the front, so it is not the one evicted.
    routes_.erase(order_.back());
    order_.pop_back();
  }
}

net::Addr ReplyRoutes::get(const std::string& source) {
  const std::string k = key(source);
  std::lock_guard<std::mutex> l(mu_);
  auto it = routes_.find(k);
  // A lookup leaves the order alone: sending to a destination keeps its route recent, receiving
  // from it does not.
  return it == routes_.end() ? net::Addr() : it->second.client;
}

size_t ReplyRoutes::size() const {
  std::lock_guard<std::mutex> l(mu_);
  return routes_.size();
}

// ---- one session ----

UdpSession::UdpSession(kq1::ClientPtr c, UdpRelay& owner) : c_(std::move(c)), owner_(owner) {}

UdpSession::~UdpSession() {
  // Closing ends the receive queue, so reader() leaves its loop and calls markDead, which in turn
  // wakes keepalive(). Joining without this could wait on a session that is still running.
  c_->Close();
  join();
}

void UdpSession::start() {
  readerT_ = std::thread([this] { reader(); });
  keepT_ = std::thread([this] { keepalive(); });
}

void UdpSession::join() {
  for (auto* t : {&readerT_, &keepT_}) {
    if (!t->joinable()) continue;
    // A thread cannot join itself, so one that arrives here for its own session is detached. The
    // joinable test makes a repeated join, as from stop() and then the destructor, do nothing.
    if (t->get_id() == std::this_thread::get_id()) t->detach();
    else t->join();
  }
}

bool UdpSession::alive() const {
  std::lock_guard<std::mutex> l(mu_);
  return !dead_;
}

Error UdpSession::Send(ByteView msg) {
  if (!alive()) return Error::make("UDP 会话已失效");
  return c_->Send(msg);
}

void UdpSession::markDead() {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Both threads and stop() can get here; the first caller does the teardown and the others
    // return.
    if (dead_) return;
    dead_ = true;
  }
  deadSig_.stop();
  pong_.close();
  c_->Close();
  // Called with the session's mu_ released: getUDPSess holds the relay's mu_ while alive() takes
  // this one, so the opposite order here could deadlock.
  owner_.onDead(*this);
}

void UdpSession::reader() {
  // The receive queue ends when the session closes, so the reader ends with it.
  while (auto p = c_->Recv().pop()) {
    const Bytes& m = *p;
    if (m.empty()) continue;
    if (m[0] == kUdpPing) {
      owner_.ctx_.log.dlog("pong sess=%d", id());
      pong_.tryPush(1);
      continue;
    }
    if (m[0] == kUdpDatagram) owner_.answer(*this, m);
  }
  // A session the relay closed is replaced at the next datagram rather than
  // after its keepalive has noticed.
  markDead();
  // Set after markDead has returned, so finished() cannot report a reader that is still inside
  // onDead.
  readerDone_ = true;
}

void UdpSession::keepalive() {
  const auto& t = owner_.ctx_.timings;
  const uint8_t ping[1] = {kUdpPing};
  int missed = 0;
  for (;;) {
    if (deadSig_.waitFor(t.udpKeepaliveEvery)) break;
    if (c_->Send(ByteView(ping, 1))) {
      markDead();
      break;
    }
    char sig = 0;
    auto st = pong_.popFor(t.udpPongWait, &sig);
    // The channel is closed by markDead, so the session is already being torn down and needs no
    // second call.
    if (st == kq1::Chan<char>::Status::Closed) break;
    if (st == kq1::Chan<char>::Status::Item) {
      missed = 0;
      continue;
    }
    // Two misses in a row end the session. A miss, a reply and another miss leave the count at 1,
    // because a reply resets it.
    if (++missed >= 2) {
      markDead();
      break;
    }
  }
  keepaliveDone_ = true;
}

// ---- the listener side ----

void UdpRelay::udpLoop() {
  Bytes buf(kq1::kReadBuffer);
  for (;;) {
    net::Addr from;
    auto n = listener_.recvFrom(buf.data(), buf.size(), &from);
    if (!n.ok() || ctx_.stopping || stopping_) return;
    handleDatagram(ByteView(buf.data(), n.value), from);
  }
}

void UdpRelay::handleDatagram(ByteView d, const net::Addr& from) {
  // Guarantees the three header bytes and at least the address type byte for the indexing below.
  if (d.size() <= 3 || !from.valid()) return;
  if (ctx_.log.debug()) {
    std::string head(d.begin(), d.begin() + static_cast<long>(std::min<size_t>(16, d.size())));
    ctx_.log.dlog("udp in n=%d from=%v head=%x", d.size(), from.toString(), head);
  }
  lastClient_.set(from);
  if (d[0] != 0 || d[1] != 0 || d[2] != 0) return;  // fragments are not supported
  ByteView addrPart = d.subspan(3);
  auto hp = parseSocksAddr(addrPart);
  if (!hp.ok()) return;
  const size_t alen = socksAddrLen(addrPart);
  if (d.size() < 3 + alen) return;

  auto s = getUDPSess();
  if (!s.ok()) {
    ctx_.log.printf("UDP 会话建立失败: %v", s.err);
    return;
  }
  const std::string text = joinHostPort(hp.value.host, hp.value.port);
  // Recorded before the send, so that an answer arriving at once on the reader thread finds its
  // route.
  routes_.set(text, from);
  ByteView data = d.subspan(3 + alen);
  // A message too big for one frame is refused by the session
  // (ErrFrameTooLarge) and logged like any failed send.
  if (Error e = s.value->Send(udpMessage(text, data))) {
    ctx_.log.printf("UDP 发送失败: %v", e);
    return;
  }
  ctx_.log.dlog("UDP -> sess=%d %s n=%d", s.value->id(), text, data.size());
}

void UdpRelay::answer(UdpSession& s, const Bytes& m) {
  if (m.size() < 3) return;
  const size_t l = kq1::getU16(m.data() + 1);
  if (m.size() < 3 + l) return;
  const std::string addr(m.begin() + 3, m.begin() + 3 + static_cast<long>(l));
  net::Addr to = routes_.get(addr);
  if (!to.valid()) to = lastClient_.get();
  if (!to.valid()) return;
  ByteView data(m.data() + 3 + l, m.size() - 3 - l);
  auto d = buildSocksUDP(addr, data);
  if (!d) return;
  ctx_.log.dlog("UDP <- sess=%d src=%s n=%d", s.id(), addr, data.size());
  // Datagrams may be lost; a client that cannot be reached right now loses
  // this one like any other.
  (void)listener_.sendTo(d->data(), d->size(), to);
}

UdpSessionPtr UdpRelay::current() const {
  std::lock_guard<std::mutex> l(mu_);
  return cur_;
}

void UdpRelay::reapLocked(std::vector<UdpSessionPtr>* done) {
  // The caller holds mu_. Running sessions move to the front and stay; the finished rest is handed
  // to the caller, so that their destructors do not run in here.
  auto keep = std::partition(retired_.begin(), retired_.end(), [](const UdpSessionPtr& s) { return !s->finished(); });
  for (auto it = keep; it != retired_.end(); ++it) done->push_back(std::move(*it));
  retired_.erase(keep, retired_.end());
}

Result<UdpSessionPtr> UdpRelay::getUDPSess() {
  std::vector<UdpSessionPtr> finished;  // joined after the lock is released
  // Declared after the vector on purpose: locals are destroyed in reverse order, so the lock is
  // released before the finished sessions are destroyed and joined.
  std::lock_guard<std::mutex> l(mu_);
  reapLocked(&finished);
  if (cur_ && cur_->alive()) return cur_;
  return newUDPSession();
}

Result<UdpSessionPtr> UdpRelay::newUDPSession() {
  // Tested under the mu_ that getUDPSess holds and stop() takes to set the flag, so no session can
  // be created once stop() has collected them.
  if (stopping_) return kq1::ErrClosed;
  auto c = kq1::Dial(ctx_.server, ctx_.psk);
  if (!c.ok()) return c.err;
  if (cur_) retired_.push_back(std::move(cur_));
  cur_ = std::make_shared<UdpSession>(c.value, *this);
  cur_->start();
  return cur_;
}

void UdpRelay::onDead(UdpSession& s) {
  std::lock_guard<std::mutex> l(mu_);
  // A session that was already replaced, or taken by stop(), is no longer cur_ and must not retire
  // its successor.
  if (cur_.get() != &s) return;
  // Retired rather than dropped, because this usually runs on the session's own thread, and the
  // object must outlive the markDead call still in progress.
  retired_.push_back(std::move(cur_));
  cur_.reset();
}

void UdpRelay::stop() {
  std::vector<UdpSessionPtr> all;
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
    if (cur_) all.push_back(std::move(cur_));
    cur_.reset();
    for (auto& s : retired_) all.push_back(std::move(s));
    retired_.clear();
  }
  // Done outside the lock because markDead leads to onDead, which takes mu_ itself. All sessions
  // are marked before the first join, so their threads wind down together instead of one after
  // another.
  for (auto& s : all) s->markDead();
  for (auto& s : all) s->join();
}

}  // namespace qx::kq1bridge
