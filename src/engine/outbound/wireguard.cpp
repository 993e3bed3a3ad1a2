#include "engine/outbound/wireguard.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

extern "C" {
#include "lwip/pbuf.h"
#include "lwip/udp.h"
}

#include "common/format.h"
#include "engine/dns/resolver.h"
#include "engine/logger.h"
#include "engine/netstack/stack.h"
#include "engine/netstack/tcp_flow.h"
#include "engine/wrap.h"

namespace qx::engine {

namespace {

constexpr int kDefaultMtu = 1420;
// Datagrams taken from one peer socket per pass, so the stack's connections
// get their turn under load.
constexpr int kDatagramsPerPass = 128;
// The longest the event thread sleeps: the stack's timers and the protocol
// timers set by other threads are never later than this.
constexpr uint32_t kMaxSleepMs = 100;
constexpr size_t kUdpQueue = 512;
// Datagrams kept for a peer socket that is full, and the count at which the
// connections' sockets are no longer read until the backlog drains.
constexpr size_t kMaxBacklog = 8192;
// Lower than kMaxBacklog, so that reading stops well before datagrams are dropped: the pause
// begins with 1024 waiting, and 7168 more still fit for what the stack has already taken in.
constexpr size_t kBacklogPause = 1024;
constexpr size_t kMaxUdpPayload = 65507;
constexpr int kPeerSocketBuffer = 4 * 1024 * 1024;

using wireguard::AllowedIP;

std::vector<uint8_t> hostAddress(const std::string& prefix) {
  auto slash = prefix.find('/');
  auto a = net::Addr::fromIP(prefix.substr(0, slash), 0);
  return a.ok() ? a.value.ipBytes() : std::vector<uint8_t>{};
}

// Expects 4 or 16 bytes in network order, which is also how lwIP stores addresses, so they are
// copied without swapping. A length other than 4 is read as 16 bytes, so an empty vector must not
// get here.
ip_addr_t toLwip(const std::vector<uint8_t>& ip) {
  ip_addr_t a;
  std::memset(&a, 0, sizeof a);
  if (ip.size() == 4) {
    IP_SET_TYPE_VAL(a, IPADDR_TYPE_V4);
    std::memcpy(&ip_2_ip4(&a)->addr, ip.data(), 4);
  } else {
    IP_SET_TYPE_VAL(a, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&a)->addr, ip.data(), 16);
    ip6_addr_clear_zone(ip_2_ip6(&a));
  }
  return a;
}

Error closedError(const std::string& name) { return Error::make(name + ": the endpoint is closed"); }

}  // namespace

class WireGuardUdpConn;

struct WireGuardEndpoint::State : wireguard::Sink {
  struct PeerAddress {
    std::string host;
    uint16_t port = 0;
  };
  struct PeerLink {
    net::Addr addr;
    net::Socket sock;
    // Datagrams the socket had no room for, sent when it is writable again.
    // The stack sends a window's worth at once, far more than a socket
    // buffer holds; dropping them would look like heavy loss to TCP.
    std::deque<std::vector<uint8_t>> backlog;
  };

  // Fixed at construction.
  std::string name;
  std::string unusable;  // why the options cannot make a tunnel; empty when they can
  std::string bindInterface;
  WireGuardHooks hooks;
  int mtu = kDefaultMtu;
  std::vector<std::vector<uint8_t>> addresses;
  std::vector<PeerAddress> peerAddresses;
  std::vector<std::vector<AllowedIP>> allowed;  // per peer
  dns::Resolver* resolver = nullptr;
  Logger* logger = nullptr;

  // The start, once.
  std::mutex startMu;
  bool started = false;
  bool closed = false;
  wireguard::DeviceConfig cfg;  // names and timers; the keys live in the device
  std::thread thread;
  std::atomic<bool> stopping{false};
  net::Socket wakeRead, wakeWrite;

  // Under the stack lock.
  bool down = false;
  std::unique_ptr<netstack::Interface> iface;
  std::unique_ptr<wireguard::Device> device;
  std::vector<PeerLink> peers;
  std::vector<std::shared_ptr<netstack::TcpFlow>> flows;
  // Plain pointers: a connection adds itself when built and removes itself when destroyed, both
  // under the stack lock, so the entries are live while that lock is held.
  std::vector<WireGuardUdpConn*> udpConns;

  ~State() override { wipe(cfg); }
  static void wipe(wireguard::DeviceConfig& c) {
    wireguard::wipe(c.privateKey.data(), c.privateKey.size());
    for (auto& p : c.peers) wireguard::wipe(p.presharedKey.data(), p.presharedKey.size());
  }

  MonoTime now() const { return hooks.now ? hooks.now() : std::chrono::steady_clock::now(); }
  void log(LogLevel level, const std::string& msg) {
    if (logger) logger->log(level, name + ": " + msg);
  }
  // Ends the event thread's poll early. The result of the write does not matter: if the pair has
  // no room, unread bytes are already there to wake the thread.
  void wake() {
    uint8_t b = 1;
    (void)net::sendNow(wakeWrite, &b, 1);
  }

  // The tunnel peer a destination address goes to, or -1.
  int peerFor(const std::vector<uint8_t>& ip) const {
    // The longest matching prefix wins. Say peer 0 has a matching /8 and peer 1 a matching /16: 8
    // beats the starting -1, then 16 beats 8, and the result is 1. Starting at -1 lets a /0 prefix
    // match, and the strict comparison gives equal lengths to the earlier peer.
    int best = -1, bestBits = -1;
    for (size_t i = 0; i < allowed.size(); ++i)
      for (const auto& a : allowed[i])
        if (a.bits > bestBits && a.contains(ip.data(), ip.size())) {
          best = static_cast<int>(i);
          bestBits = a.bits;
        }
    return best;
  }
  bool hasFamily(size_t ipLen) const {
    return std::any_of(addresses.begin(), addresses.end(), [&](const auto& a) { return a.size() == ipLen; });
  }

  // Sink: the protocol core's output.
  void sendToPeer(size_t peer, const uint8_t* data, size_t len) override {
    PeerLink& l = peers[peer];
    // While datagrams are waiting, a new one goes behind them rather than straight to the socket,
    // which keeps the order. It is copied, because data need not outlive this call.
    if (l.backlog.empty()) {
      auto n = net::sendNow(l.sock, data, len);
      // Sent, or refused for good (an ICMP report): either way not kept.
      if (!n.ok() || n.value > 0) return;
    }
    // Beyond the backlog's bound the datagram is dropped, as a full link would.
    if (l.backlog.size() < kMaxBacklog) l.backlog.emplace_back(data, data + len);
  }
  // Sends what waits for a peer's socket; false while some is left.
  bool flushBacklog(PeerLink& l) {
    while (!l.backlog.empty()) {
      const auto& d = l.backlog.front();
      auto n = net::sendNow(l.sock, d.data(), d.size());
      // Zero bytes sent means the socket is still full, so the datagram stays at the front for the
      // next try. After an error it is removed like a sent one; otherwise it would hold up those
      // behind it.
      if (n.ok() && n.value == 0) return false;
      l.backlog.pop_front();
    }
    return true;
  }
  bool backlogged() const {
    for (const auto& p : peers)
      if (p.backlog.size() >= kBacklogPause) return true;
    return false;
  }
  void deliver(const uint8_t* packet, size_t len) override { iface->input(packet, len); }

  Error start(const DialControl& ctl);
  Result<net::Addr> resolvePeer(const PeerAddress& p, const DialControl& ctl);
  void loop();
  void shutDown();
  Result<std::pair<std::vector<uint8_t>, net::Addr>> target(const Destination& dest, const DialControl& ctl);
};

// A UDP flow of the tunnel's stack. Datagrams sent go out on the caller's
// thread (under the stack lock); replies are queued by the event thread.
class WireGuardUdpConn final : public PacketConn {
 public:
  // The caller holds the stack lock, as dialUdp() does, and hands over pcb, which detachLocked()
  // frees. From here lwIP holds a plain pointer to this object, so it must stay in place until it
  // is detached.
  WireGuardUdpConn(std::shared_ptr<WireGuardEndpoint::State> st, udp_pcb* pcb, net::Addr remote)
      : st_(std::move(st)), pcb_(pcb), remote_(remote) {
    udp_recv(pcb_, &WireGuardUdpConn::onRecv, this);
    st_->udpConns.push_back(this);
  }
  ~WireGuardUdpConn() override {
    auto lk = netstack::stackLock();
    detachLocked();
    auto& v = st_->udpConns;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
  }
  // Caller holds the stack lock.
  void detachLocked() {
    // Runs from shutDown() and again from the destructor; a null pcb_ makes the second run skip
    // the freeing. The interrupt that follows wakes a reader, which would otherwise wait for
    // replies that can no longer come.
    if (pcb_) {
      udp_recv(pcb_, nullptr, nullptr);
      udp_remove(pcb_);
      pcb_ = nullptr;
    }
    interrupt();
  }

  Error send(const uint8_t* data, size_t len) override {
    if (len > kMaxUdpPayload) return Error::make(fmt("%s: datagram too large", st_->name));
    auto lk = netstack::stackLock();
    if (!pcb_ || st_->down) return closedError(st_->name);
    // PBUF_TRANSPORT leaves room for the headers that lwIP puts in front, and PBUF_RAM gives one
    // contiguous block, so a single memcpy fills it. udp_send() does not take the buffer over,
    // hence the pbuf_free() whether or not it succeeded.
    struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(len), PBUF_RAM);
    if (!p) return Error::make(fmt("%s: out of memory", st_->name));
    std::memcpy(p->payload, data, len);
    err_t e = udp_send(pcb_, p);
    pbuf_free(p);
    if (e != ERR_OK) return Error::make(fmt("%s: udp send: %s", st_->name, netstack::errorText(e)));
    return {};
  }
  // Waits on mu_ without the stack lock, so a blocked reader does not hold up the stack. Queued
  // datagrams are still returned after an interrupt; the closed error comes once the queue is
  // empty. A datagram longer than len is cut and its rest is lost.
  Result<size_t> recv(uint8_t* buf, size_t len) override {
    std::unique_lock<std::mutex> l(mu_);
    auto ready = [&] { return !queue_.empty() || interrupted_; };
    if (timeout_.count() > 0) {
      if (!cv_.wait_for(l, timeout_, ready)) return Error::withCode("read udp: i/o timeout", net::timeoutCode());
    } else {
      cv_.wait(l, ready);
    }
    if (queue_.empty()) return Error::make("read udp: use of closed connection");
    auto d = std::move(queue_.front());
    queue_.pop_front();
    size_t n = std::min(len, d.size());
    std::memcpy(buf, d.data(), n);
    return n;
  }
  Error setReadTimeout(std::chrono::milliseconds t) override {
    std::lock_guard<std::mutex> l(mu_);
    timeout_ = t;
    return {};
  }
  void interrupt() override {
    std::lock_guard<std::mutex> l(mu_);
    interrupted_ = true;
    cv_.notify_all();
  }
  net::Addr remote() const override { return remote_; }

 private:
  // lwIP calls this with the stack lock held and hands over p, which must be freed here. tot_len
  // and pbuf_copy_partial() cover a datagram spread over a chain of buffers. mu_ is taken inside
  // the stack lock, so code holding mu_ must not ask for the stack lock.
  static void onRecv(void* arg, udp_pcb*, struct pbuf* p, const ip_addr_t*, u16_t) {
    auto* self = static_cast<WireGuardUdpConn*>(arg);
    std::vector<uint8_t> d(p->tot_len);
    pbuf_copy_partial(p, d.data(), p->tot_len, 0);
    pbuf_free(p);
    std::lock_guard<std::mutex> l(self->mu_);
    if (self->queue_.size() >= kUdpQueue) self->queue_.pop_front();  // a slow reader loses the oldest
    self->queue_.push_back(std::move(d));
    self->cv_.notify_one();
  }

  std::shared_ptr<WireGuardEndpoint::State> st_;
  udp_pcb* pcb_;  // under the stack lock
  net::Addr remote_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> queue_;
  std::chrono::milliseconds timeout_{0};
  bool interrupted_ = false;
};

WireGuardEndpoint::WireGuardEndpoint(const OutboundOptions& opts, WireGuardHooks hooks)
    : Outbound(opts.kind, opts.tag), st_(std::make_shared<State>()) {
  State& st = *st_;
  st.name = name();
  // An endpoint the decoder found unusable (a template's placeholder, a bad
  // key from the control plane) exists; its connections give the reason.
  st.unusable = opts.wireguardProblem;
  if (!st.unusable.empty()) return;
  st.bindInterface = opts.bindInterface;
  st.hooks = std::move(hooks);
  st.mtu = opts.mtu > 0 ? opts.mtu : kDefaultMtu;
  for (const auto& a : opts.address) st.addresses.push_back(hostAddress(a));
  // The decoder has checked every key and prefix.
  st.cfg.privateKey = wireguard::decodeKey(opts.privateKey).value;
  st.cfg.mtu = st.mtu;
  for (const auto& p : opts.peers) {
    wireguard::PeerConfig pc;
    net::HostPort hp{p.address, p.port};
    pc.name = fmt("%s:%d", p.address.find(':') != std::string::npos ? "[" + p.address + "]" : p.address, p.port);
    pc.publicKey = wireguard::decodeKey(p.publicKey).value;
    if (!p.preSharedKey.empty()) pc.presharedKey = wireguard::decodeKey(p.preSharedKey).value;
    pc.persistentKeepalive = std::chrono::seconds(p.persistentKeepalive);
    for (const auto& a : p.allowedIPs) pc.allowedIPs.push_back(AllowedIP::parse(a).value);
    st.allowed.push_back(pc.allowedIPs);
    st.peerAddresses.push_back({p.address, p.port});
    st.cfg.peers.push_back(std::move(pc));
  }
  if (st.hooks.wallNow) st.cfg.wallClock = st.hooks.wallNow;
  State* raw = st_.get();
  st.cfg.log = [raw](LogLevel l, const std::string& m) { raw->log(l, m); };
  // The keys are derived now, not on the first connection: the first use of
  // the crypto library costs milliseconds that would delay the first packet.
  // The device sends nothing before start() gives it its sockets.
  auto lk = netstack::stackLock();
  st.device = std::make_unique<wireguard::Device>(st.cfg, st);
  State::wipe(st.cfg);
}

WireGuardEndpoint::~WireGuardEndpoint() { closeDevice(); }

// Dials and the event thread read these pointers without a lock, so they have to be set before the
// first dial and stay valid until the endpoint is closed.
void WireGuardEndpoint::useResolver(dns::Resolver* r) { st_->resolver = r; }
void WireGuardEndpoint::attachLogger(Logger* logger) { st_->logger = logger; }

std::optional<wireguard::PeerStats> WireGuardEndpoint::peerStats(size_t peer) const {
  auto lk = netstack::stackLock();
  if (!st_->device || peer >= st_->device->peerCount()) return std::nullopt;
  return st_->device->stats(peer);
}

Result<net::Addr> WireGuardEndpoint::State::resolvePeer(const PeerAddress& p, const DialControl& ctl) {
  if (auto lit = net::Addr::fromIP(p.host, p.port); lit.ok()) return lit.value;
  Error first;
  if (resolver) {
    auto r = resolver->lookup(p.host, p.port, ctl);
    if (r.ok() && !r.value.empty()) return r.value.front();
    first = r.err;
  }
  // The engine's DNS may itself be reached through this endpoint.
  auto sys = net::Addr::resolve(p.host, p.port);
  if (sys.ok() && !sys.value.empty()) {
    if (first)
      log(LogLevel::Warn, fmt("peer %s:%d: looked up with the system resolver: %s", p.host, p.port, first.message()));
    return sys.value.front();
  }
  return first ? first : sys.err;
}

Error WireGuardEndpoint::State::start(const DialControl& ctl) {
  // A lookup of a peer's name that comes back to this endpoint (DNS through
  // the tunnel itself) must not wait for the start it is part of.
  static thread_local const State* startingHere = nullptr;
  if (startingHere == this) return Error::make(name + ": the tunnel is not up yet");
  std::lock_guard<std::mutex> l(startMu);
  if (closed) return closedError(name);
  if (started) return {};
  startingHere = this;
  struct Reset {
    ~Reset() { startingHere = nullptr; }
  } reset;

  std::vector<PeerLink> links;
  for (size_t i = 0; i < peerAddresses.size(); ++i) {
    auto addr = resolvePeer(peerAddresses[i], ctl);
    if (!addr.ok()) return wrapError(fmt("%s: peer %s", name, cfg.peers[i].name), addr.err);
    auto s = net::udpConnectBound(addr.value, bindInterface);
    if (!s.ok()) return wrapError(fmt("%s: peer %s", name, addr.value.toString()), s.err);
    if (auto err = net::setNonBlocking(s.value, true))
      return wrapError(fmt("%s: peer %s", name, addr.value.toString()), err);
    // Larger buffers absorb bursts; the system's own sizes still work.
    (void)s.value.setRecvBuffer(kPeerSocketBuffer);
    (void)s.value.setSendBuffer(kPeerSocketBuffer);
    links.push_back(PeerLink{addr.value, std::move(s.value)});
  }
  auto wakePair = net::socketPair(true);
  if (!wakePair.ok()) return wrapError(name, wakePair.err);
  if (auto err = net::setNonBlocking(wakePair.value.first, true)) return wrapError(name, err);
  if (auto err = net::setNonBlocking(wakePair.value.second, true)) return wrapError(name, err);
  {
    auto lk = netstack::stackLock();
    auto in = netstack::Interface::create(addresses, mtu, [this](const uint8_t* p, size_t n) {
      if (device) device->sendPacket(p, n, now());
    });
    if (!in.ok()) return wrapError(name, in.err);
    iface = std::move(in.value);
    peers = std::move(links);
    const MonoTime t = now();
    for (size_t i = 0; i < cfg.peers.size(); ++i)
      if (cfg.peers[i].persistentKeepalive.count() > 0) device->connect(i, t);
  }
  wakeRead = std::move(wakePair.value.first);
  wakeWrite = std::move(wakePair.value.second);
  std::vector<std::string> peerText;
  for (size_t i = 0; i < peers.size(); ++i)
    peerText.push_back(fmt("%s (%s)", cfg.peers[i].name, peers[i].addr.toString()));
  log(LogLevel::Info, fmt("started: peers %v, mtu %d", peerText, mtu));
  thread = std::thread([this] { loop(); });
  started = true;
  return {};
}

// A pass runs the timers and builds the poll list under the stack lock, polls without it so that
// dials and sends can get in, then takes it again to move the data. shutDown() ends the loop by
// setting stopping and cutting the poll short.
void WireGuardEndpoint::State::loop() {
  std::vector<net::PollItem> items;
  std::vector<std::shared_ptr<netstack::TcpFlow>> polled;
  std::vector<uint8_t> buf(65536);
  while (!stopping.load()) {
    uint32_t waitMs = kMaxSleepMs;
    {
      auto lk = netstack::stackLock();
      const MonoTime t = now();
      device->tick(t);
      waitMs = netstack::runTimers(kMaxSleepMs);
      if (auto d = device->nextDeadline()) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*d - t).count();
        // The cast cuts to whole milliseconds, so one is added to avoid waking just before the
        // deadline: 4.6 ms becomes 4, then 5. An overdue deadline of -3 gives -2 and is clamped to
        // 0; a distant one is limited to the wait the stack's timers allow.
        waitMs = static_cast<uint32_t>(std::clamp<int64_t>(ms + 1, 0, waitMs));
      }
      items.clear();
      polled.clear();
      // The code after the poll relies on this order: the wake socket at 0, peer i at 1 + i, then
      // the polled flows. With two peers the first flow is item 3. peers keeps its size while the
      // thread runs, since shutDown() clears it after the join.
      items.push_back(net::PollItem{wakeRead.handle(), true});
      for (auto& p : peers) items.push_back(net::PollItem{p.sock.handle(), true, !p.backlog.empty()});
      const bool pause = backlogged();
      for (auto& f : flows) {
        if (f->state() != netstack::TcpFlow::State::Open || f->handle() == net::Socket::kInvalid) continue;
        bool r = !pause && f->wantsRead(), w = f->wantsWrite();
        if (!r && !w) continue;
        items.push_back(net::PollItem{f->handle(), r, w});
        // Keeps the flow alive and matched to its item during the poll, when a dial on another
        // thread may add to flows.
        polled.push_back(f);
      }
    }
    if (auto err = net::pollSockets(items, std::chrono::milliseconds(waitMs))) {
      log(LogLevel::Error, fmt("poll: %s", err.message()));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    auto lk = netstack::stackLock();
    if (items[0].readable) {
      uint8_t drain[64];
      bool eof = false;
      while (true) {
        auto n = net::recvNow(wakeRead, drain, sizeof drain, &eof);
        if (!n.ok() || n.value == 0 || eof) break;
      }
    }
    for (size_t i = 0; i < peers.size(); ++i)
      if (items[1 + i].writable) flushBacklog(peers[i]);
    for (size_t i = 0; i < peers.size(); ++i) {
      if (!items[1 + i].readable) continue;
      for (int k = 0; k < kDatagramsPerPass; ++k) {
        bool eof = false;
        auto n = net::recvNow(peers[i].sock, buf.data(), buf.size(), &eof);
        // An error here is an ICMP report (the peer's port is closed); the
        // protocol's timers handle a silent peer.
        if (!n.ok() || n.value == 0) break;
        device->receive(buf.data(), n.value, now());
      }
    }
    const size_t first = 1 + peers.size();
    for (size_t i = 0; i < polled.size(); ++i) {
      const auto& it = items[first + i];
      if (it.readable || it.writable || it.hangup) polled[i]->pump();
    }
    flows.erase(std::remove_if(flows.begin(), flows.end(),
                               [](const auto& f) { return f->state() == netstack::TcpFlow::State::Done; }),
                flows.end());
  }
}

// A second call finds closed set and returns. startMu makes this wait for a start in progress, and
// closed stops later ones. The join comes before the stack lock is taken, because the event thread
// needs that lock to finish its pass.
void WireGuardEndpoint::State::shutDown() {
  {
    std::lock_guard<std::mutex> l(startMu);
    if (closed) return;
    closed = true;
    if (!started) return;
  }
  stopping.store(true);
  wake();
  if (thread.joinable()) thread.join();
  auto lk = netstack::stackLock();
  down = true;
  for (auto& f : flows) f->abort(closedError(name));
  flows.clear();
  for (auto* c : udpConns) c->detachLocked();
  // Taken apart from the top down: the interface calls the device and the device sends through
  // peers, so what is called goes after its caller.
  iface.reset();
  device.reset();
  peers.clear();
  log(LogLevel::Info, "closed");
}

void WireGuardEndpoint::closeDevice() { st_->shutDown(); }

Result<std::pair<std::vector<uint8_t>, net::Addr>> WireGuardEndpoint::State::target(const Destination& dest,
                                                                                    const DialControl& ctl) {
  if (!unusable.empty()) return Error::make(fmt("%s: not configured: %s", name, unusable));
  std::vector<net::Addr> addrs;
  if (dest.isIP()) {
    addrs.push_back(net::Addr::fromBytes(dest.ip.data(), dest.ip.size(), dest.port));
  } else {
    if (dest.host.empty()) return Error::make("empty destination host");
    auto r = resolver ? resolver->lookup(dest.host, dest.port, ctl) : net::Addr::resolve(dest.host, dest.port);
    if (!r.ok()) return r.err;
    addrs = std::move(r.value);
  }
  std::string why;
  for (const auto& a : addrs) {
    auto ip = a.ipBytes();
    if (peerFor(ip) < 0) {
      why = fmt("%s: %s is outside the allowed IPs of every peer", name, a.ip());
      continue;
    }
    if (!hasFamily(ip.size())) {
      if (why.empty())
        why = fmt("%s: no %s address in the tunnel for %s", name, ip.size() == 16 ? "IPv6" : "IPv4", a.ip());
      continue;
    }
    return std::make_pair(std::move(ip), a);
  }
  return Error::make(why);
}

Result<net::Socket> WireGuardEndpoint::dialTcp(const Destination& dest, const DialControl& ctl, net::Addr* reached) {
  State& st = *st_;
  auto to = st.target(dest, ctl);
  if (!to.ok()) return to.err;
  if (auto err = st.start(ctl)) return err;
  auto pair = net::socketPair(false);
  if (!pair.ok()) return wrapError(name(), pair.err);
  // Latency only: the stream works without it.
  (void)pair.value.first.setNoDelay(true);
  (void)pair.value.second.setNoDelay(true);
  const auto deadline = std::chrono::steady_clock::now() + ctl.timeout;
  auto lk = netstack::stackLock();
  if (st.down) return closedError(name());
  auto flow = netstack::TcpFlow::connect(*st.iface, to.value.first, dest.port);
  if (!flow.ok()) return Error::make(fmt("dial tcp %s: %s", dest.toString(), flow.err.message()));
  auto f = flow.value;
  st.flows.push_back(f);
  st.wake();
  while (f->state() == netstack::TcpFlow::State::Connecting && !st.down) {
    if ((ctl.abort && ctl.abort->load()) || std::chrono::steady_clock::now() >= deadline) break;
    f->changed().wait_for(lk, std::chrono::milliseconds(50));
  }
  if (st.down) return closedError(name());
  if (f->state() == netstack::TcpFlow::State::Connecting) {
    f->abort(Error::make("i/o timeout"));
    return Error::withCode(fmt("dial tcp %s: i/o timeout", dest.toString()), net::timeoutCode());
  }
  if (f->state() == netstack::TcpFlow::State::Done)
    return Error::make(fmt("dial tcp %s: %s", dest.toString(), f->failure().message()));
  f->attach(std::move(pair.value.first));
  st.wake();
  if (reached) *reached = to.value.second;
  return std::move(pair.value.second);
}

Result<std::unique_ptr<PacketConn>> WireGuardEndpoint::dialUdp(const Destination& dest, const DialControl& ctl) {
  State& st = *st_;
  auto to = st.target(dest, ctl);
  if (!to.ok()) return to.err;
  if (auto err = st.start(ctl)) return err;
  auto lk = netstack::stackLock();
  if (st.down) return closedError(name());
  const auto& ip = to.value.first;
  const auto* local = st.iface->address(ip.size() == 16);
  udp_pcb* pcb = udp_new_ip_type(ip.size() == 16 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
  if (!pcb) return Error::make(fmt("%s: out of UDP flows", name()));
  ip_addr_t la = toLwip(*local), ra = toLwip(ip);
  // Ties the flow to this tunnel's interface, so that lwIP does not choose another by its routes.
  // Port 0 in udp_bind() lets lwIP pick a free port, and udp_connect() limits replies to the
  // chosen remote.
  udp_bind_netif(pcb, st.iface->raw());
  if (udp_bind(pcb, &la, 0) != ERR_OK || udp_connect(pcb, &ra, dest.port) != ERR_OK) {
    udp_remove(pcb);
    return Error::make(fmt("%s: no free local UDP port", name()));
  }
  return std::unique_ptr<PacketConn>(std::make_unique<WireGuardUdpConn>(st_, pcb, to.value.second));
}

}  // namespace qx::engine
