#include "kq1relay/session.h"

#include <algorithm>

#include "kq1/mux.h"
#include "kq1/transport.h"

namespace qx::kq1relay {

using kq1::getU16;
using kq1::getU32;

namespace {
// Per-connection messages.
constexpr uint8_t kConnConnect = 0x00;
constexpr uint8_t kConnData = 0x01;
constexpr uint8_t kConnClose = 0x02;
constexpr uint8_t kConnConfirm = 0x03;  // any tag but data and close confirms
// UDP relay messages.
constexpr uint8_t kUdpPing = 0x00;
constexpr uint8_t kUdpDatagram = 0x03;

std::string textOf(ByteView b) { return std::string(b.begin(), b.end()); }

Bytes udpMessage(const std::string& addr, ByteView data) {
  Bytes m(3 + addr.size() + data.size());
  m[0] = kUdpDatagram;
  kq1::putU16(m.data() + 1, static_cast<uint16_t>(addr.size()));
  std::copy(addr.begin(), addr.end(), m.begin() + 3);
  std::copy(data.begin(), data.end(), m.begin() + 3 + static_cast<long>(addr.size()));
  return m;
}
}  // namespace

// Relayed UDP of one session: a socket per address family, each with a reader
// that returns answers as datagram messages naming their source.
class UdpAssoc {
 public:
  UdpAssoc(std::shared_ptr<kq1::Endpoint> ep, RelayCounters& c) : ep_(std::move(ep)), counters_(c) {}
  ~UdpAssoc() {
    // Every socket is shut down before the first join, since a reader leaves its loop when
    // recvFrom fails.
    for (auto& s : socks_) s.second.sock.shutdownBoth();
    for (auto& s : socks_)
      if (s.second.reader.joinable()) s.second.reader.join();
  }

  // Runs with the session's mu_ held, which is what keeps socks_ from being changed by two callers
  // at once.
  void send(const net::Addr& to, ByteView data) {
    int fam = to.isV6() ? 6 : 4;
    auto it = socks_.find(fam);
    if (it == socks_.end()) {
      auto any = net::Addr::parse(fam == 6 ? "[::]:0" : "0.0.0.0:0");
      auto s = net::udpBind(any.value);
      if (!s.ok()) return;
      it = socks_.emplace(fam, Sock{std::move(s.value), {}}).first;
      // A map node stays put when the other family is added later, so the reader may keep this
      // pointer until the destructor joins it.
      net::Socket* sock = &it->second.sock;
      it->second.reader = std::thread([this, sock] { read(*sock); });
    }
    if (!it->second.sock.sendTo(data.data(), data.size(), to)) ++counters_.udpOut;
  }

 private:
  struct Sock {
    net::Socket sock;
    std::thread reader;
  };
  void read(net::Socket& s) {
    Bytes buf(kq1::kReadBuffer);
    for (;;) {
      net::Addr from;
      auto n = s.recvFrom(buf.data(), buf.size(), &from);
      if (!n.ok() || !from.valid()) return;
      ++counters_.udpIn;
      if (ep_->Send(udpMessage(from.toString(), ByteView(buf.data(), n.value))) && ep_->closed()) return;
    }
  }
  std::shared_ptr<kq1::Endpoint> ep_;
  RelayCounters& counters_;
  std::map<int, Sock> socks_;
};

// lastSeen_ starts at the present, so a session that has not yet had a frame gets the full idle
// timeout.
RelaySession::RelaySession(uint32_t id, const kq1::SessionKeys& keys, std::function<Error(ByteView)> write,
                           const RelayOptions& opts, RelayCounters& counters)
    : id_(id), opts_(opts), counters_(counters), lastSeen_(std::chrono::steady_clock::now()) {
  kq1::EndpointConfig cfg;
  cfg.session = id;
  cfg.c2s = keys.c2s;
  cfg.s2c = keys.s2c;
  cfg.client = false;
  cfg.strict = opts.strict;
  cfg.write = std::move(write);
  cfg.onData = [this](bool reliable, Bytes p) { onData(reliable, std::move(p)); };
  ep_ = kq1::newEndpoint(std::move(cfg));
}

RelaySession::~RelaySession() { shutdown(); }

std::chrono::steady_clock::time_point RelaySession::lastSeen() const {
  std::lock_guard<std::mutex> l(mu_);
  return lastSeen_;
}

bool RelaySession::handleRaw(kq1::ByteView raw, kq1::Time now, bool ackLater) {
  // Called without mu_, because onData locks it and the mutex is not recursive. A rejected frame
  // leaves lastSeen_ alone and so cannot keep the session alive.
  if (!ep_->handleRaw(raw, now, ackLater)) return false;
  std::lock_guard<std::mutex> l(mu_);
  lastSeen_ = std::chrono::steady_clock::now();
  if (raw[2] == kq1::kTypePong) ++counters_.pongsIn;
  return true;
}

void RelaySession::handle(kq1::Frame f, kq1::Time now, bool ackLater) {
  {
    std::lock_guard<std::mutex> l(mu_);
    lastSeen_ = std::chrono::steady_clock::now();
  }
  if (f.typ == kq1::kTypePong) ++counters_.pongsIn;
  ep_->handleFrame(std::move(f), now, ackLater);
  wakeTouched();
}

void RelaySession::endBurst() {
  ep_->flushAck();
  wakeTouched();
}

void RelaySession::touchLocked(TargetConn* c) {
  if (std::find(touched_.begin(), touched_.end(), c) == touched_.end()) touched_.push_back(c);
}

void RelaySession::wakeTouched() {
  std::lock_guard<std::mutex> l(mu_);
  for (auto* c : touched_) c->wakeWriter();
  touched_.clear();
}

void RelaySession::shutdown() {
  ep_->Close();
  std::map<uint32_t, std::unique_ptr<TargetConn>> streams;
  std::vector<std::unique_ptr<TargetConn>> closed;
  std::unique_ptr<TargetConn> conn;
  std::unique_ptr<UdpAssoc> udp;
  {
    std::lock_guard<std::mutex> l(mu_);
    streams.swap(streams_);
    closed.swap(closed_);
    conn.swap(conn_);
    udp.swap(udp_);
    touched_.clear();
  }
  for (auto& [id, s] : streams) s->stop();
  for (auto& s : closed) s->stop();
  if (conn) conn->stop();
  // Destructors join outside the lock.
}

void RelaySession::reap() {
  // Declared outside the locked block so the joins in the destructors happen after mu_ is
  // released.
  std::vector<std::unique_ptr<TargetConn>> done;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto keep = std::partition(closed_.begin(), closed_.end(), [](auto& c) { return !c->finished(); });
    for (auto it = keep; it != closed_.end(); ++it) done.push_back(std::move(*it));
    closed_.erase(keep, closed_.end());
  }
}

bool RelaySession::drained() {
  std::lock_guard<std::mutex> l(mu_);
  if (kind_ != Kind::PerConn || !conn_ || !conn_->finished() || !conn_->clientDone()) return false;
  // The wait for zero in flight lets the final close message be acknowledged before the sweeper
  // drops the session.
  return ep_->stats().Inflight == 0;
}

// Matches the whole target text exactly, so a refused host name does not cover its numeric
// address.
bool RelaySession::refused(const std::string& target) const {
  return std::find(opts_.refuse.begin(), opts_.refuse.end(), target) != opts_.refuse.end();
}

void RelaySession::onData(bool reliable, Bytes p) {
  if (!reliable) {
    onDatagram(p);
    return;
  }
  if (p.empty()) return;
  Kind kind;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The kind is settled once. Reliable messages that come before an open or a connect are
    // dropped and leave it Unknown.
    if (kind_ == Kind::Unknown) {
      if (p[0] == kq1::kMuxOpen) kind_ = Kind::Mux;
      else if (p[0] == kConnConnect) kind_ = Kind::PerConn;
    }
    kind = kind_;
  }
  if (kind == Kind::Mux) onMux(p);
  else if (kind == Kind::PerConn) onPerConn(p);
}

void RelaySession::onDatagram(const Bytes& p) {
  if (p.empty()) return;
  if (p.size() == 1 && p[0] == kUdpPing) {
    if (opts_.dropPings) return;
    ++counters_.pingsAnswered;
    const uint8_t pong[1] = {kUdpPing};
    (void)ep_->Send(ByteView(pong, 1));  // a lost pong is a missed keepalive, like one lost on the way
    return;
  }
  if (p[0] != kUdpDatagram || p.size() < 3) return;
  size_t l = getU16(p.data() + 1);
  // An address length of 10 needs at least 13 bytes; exactly 13 sends an empty datagram.
  if (p.size() < 3 + l) return;
  // Resolved before mu_ is taken, so a slow lookup does not block the sweeper or other users of
  // the lock.
  auto to = kq1::resolveHostPort(textOf(ByteView(p.data() + 3, l)));
  if (!to.ok()) return;
  std::lock_guard<std::mutex> lk(mu_);
  if (!udp_) udp_ = std::make_unique<UdpAssoc>(ep_, counters_);
  udp_->send(to.value, ByteView(p.data() + 3 + l, p.size() - 3 - l));
}

void RelaySession::onMux(const Bytes& p) {
  if (opts_.noMux || p.size() < 5) return;
  const uint32_t sid = getU32(p.data() + 1);
  std::lock_guard<std::mutex> l(mu_);
  auto it = streams_.find(sid);
  switch (p[0]) {
    case kq1::kMuxOpen: {
      if (it != streams_.end()) return;
      std::string target = textOf(ByteView(p.data() + 5, p.size() - 5));
      ++counters_.opens;
      bool refuse = refused(target);
      if (refuse) ++counters_.refused;
      Framing f;
      f.ok = [sid] { return kq1::muxFrame(kq1::kMuxOpenOK, sid); };
      f.data = [sid](ByteView b) { return kq1::muxFrame(kq1::kMuxData, sid, b); };
      f.close = [sid] { return kq1::muxFrame(kq1::kMuxClose, sid); };
      auto c = std::make_unique<TargetConn>(ep_, target, std::move(f), refuse);
      c->start();
      streams_.emplace(sid, std::move(c));
      return;
    }
    case kq1::kMuxData:
      if (it == streams_.end()) return;
      it->second->fromClient(Bytes(p.begin() + 5, p.end()));
      touchLocked(it->second.get());
      return;
    case kq1::kMuxClose:
      if (it == streams_.end()) return;
      // Closing wakes the writer for what it still holds; the sweeper may
      // free it once it has finished.
      it->second->clientClosed();
      touched_.erase(std::remove(touched_.begin(), touched_.end(), it->second.get()), touched_.end());
      closed_.push_back(std::move(it->second));
      streams_.erase(it);
      return;
    default: return;
  }
}

void RelaySession::onPerConn(const Bytes& p) {
  std::lock_guard<std::mutex> l(mu_);
  switch (p[0]) {
    case kConnConnect: {
      if (conn_) return;
      std::string target = textOf(ByteView(p.data() + 1, p.size() - 1));
      ++counters_.opens;
      bool refuse = refused(target);
      if (refuse) ++counters_.refused;
      Framing f;
      f.ok = [] { return Bytes{kConnConfirm}; };
      f.data = [](ByteView b) {
        Bytes m{kConnData};
        m.insert(m.end(), b.begin(), b.end());
        return m;
      };
      f.close = [] { return Bytes{kConnClose}; };
      f.halfClose = true;
      conn_ = std::make_unique<TargetConn>(ep_, target, std::move(f), refuse);
      conn_->start();
      return;
    }
    case kConnData:
      if (!conn_) return;
      conn_->fromClient(Bytes(p.begin() + 1, p.end()));
      touchLocked(conn_.get());
      return;
    case kConnClose:
      if (conn_) conn_->clientClosed();
      return;
    default: return;
  }
}

}  // namespace qx::kq1relay
