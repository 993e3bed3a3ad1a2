#include "engine/inbound/tun_in.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "common/format.h"
#include "engine/dispatch.h"
#include "engine/inbound/client_stream.h"
#include "engine/tun/nat.h"
#include "platform/route.h"
#include "platform/tun.h"

namespace qx::engine {

namespace {

using tun::Clock;
using tun::FlowKey;
using tun::IPAddr;

constexpr size_t kMaxPacket = 65536 + 256;  // a whole TCP burst of the system (64 KiB) and its headers
// Longest wait asked of one adapter read, so that an idle adapter still lets the loop look at its
// closed flag and expire flows.
constexpr std::chrono::milliseconds kReadSlice{500};
constexpr std::chrono::seconds kExpireEvery{1};
// Datagrams kept for a flow while it is being opened.
constexpr size_t kPendingDatagrams = 64;
// A flow whose opening failed refuses datagrams this long before it is tried again.
constexpr std::chrono::seconds kRetryFailedAfter{10};

net::Addr addrOf(const IPAddr& ip, uint16_t port) { return net::Addr::fromBytes(ip.b.data(), ip.size(), port); }

IPAddr ipOf(const net::Addr& a) {
  auto b = a.ipBytes();
  return b.size() == 16 ? IPAddr::v6From(b.data()) : IPAddr::v4(b.data());
}

// The adapter's address in a prefix, and a second address of the same
// prefix to stand in as the source of translated flows.
Result<tun::NatSide> sideFor(const std::string& prefix) {
  auto slash = prefix.find('/');
  tun::NatSide s;
  if (!IPAddr::parse(prefix.substr(0, slash), &s.local)) return Error::make(fmt("%q is not an address prefix", prefix));
  const int max = s.local.v6 ? 128 : 32;
  // A prefix without a slash counts as a single address, which the next check refuses.
  int bits = slash == std::string::npos ? max : std::atoi(prefix.c_str() + slash + 1);
  if (bits >= max) return Error::make(fmt("%s leaves no second address in its prefix for the translation", prefix));
  const size_t n = s.local.size();
  auto inPrefix = [&](const IPAddr& a) {
    for (int i = 0; i < bits; ++i) {
      // Bit 0 is the top bit of the first byte, so the prefix is compared in network order.
      uint8_t mask = static_cast<uint8_t>(0x80 >> (i % 8));
      if ((a.b[i / 8] & mask) != (s.local.b[i / 8] & mask)) return false;
    }
    return true;
  };
  IPAddr network = s.local, broadcast = s.local;
  for (int i = bits; i < max; ++i) {
    uint8_t mask = static_cast<uint8_t>(0x80 >> (i % 8));
    network.b[i / 8] &= static_cast<uint8_t>(~mask);
    broadcast.b[i / 8] |= mask;
  }
  // IPv4 prefixes up to /30 have a network and a broadcast address nobody may use.
  const bool reserved = !s.local.v6 && bits < 31;
  if (reserved) s.notForwarded = {network, broadcast};
  for (int step : {1, -1}) {
    IPAddr c = s.local;
    // add step to the address as one big number
    for (size_t i = n; i-- > 0;) {
      int v = c.b[i] + step;
      c.b[i] = static_cast<uint8_t>(v & 0xFF);
      if (v >= 0 && v <= 0xFF) break;
    }
    if (!inPrefix(c) || (reserved && (c == network || c == broadcast))) continue;
    s.peer = c;
    s.enabled = true;
    return s;
  }
  return Error::make(fmt("%s leaves no second address in its prefix for the translation", prefix));
}

bool isLoopbackIP(const IPAddr& a) {
  if (!a.v6) return a.b[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (a.b[i]) return false;
  return a.b[15] == 1;
}

}  // namespace

// One UDP flow: opened on a worker (the route may need a handshake), then
// its replies are read by that worker. Datagrams that arrive meanwhile wait
// in `pending`; flows the engine answers itself (DNS) get every datagram
// through it, since answering may take a while.
struct TunUdpFlow {
  FlowKey key;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<uint8_t>> pending;  // guarded by mu
  bool ready = false;                        // conn is open and sends may go straight to it
  // Set from the result of the opening. Such a flow never becomes ready, so its datagrams keep
  // going through pending.
  bool inProcess = false;
  // The entry stays in the table without a conn, as a reminder that the opening failed.
  bool failed = false;
  bool closed = false;
  // Means something only while failed is set.
  Clock::time_point failedAt;
  std::unique_ptr<PacketConn> conn;  // set once under mu by the worker; used without mu after ready
  Tracked tracked;

  // Wakes the worker wherever it waits: the interrupt ends a blocked recv, the notify ends the
  // wait for a query. While the flow is still being opened there is no conn yet, so only the flag
  // is left behind and serveFlow acts on it once it has stored the conn.
  void close() {
    std::lock_guard<std::mutex> l(mu);
    closed = true;
    if (conn) conn->interrupt();
    cv.notify_all();
  }
};

// Held by the reader and the flow workers through their own shared pointers, so it stays valid
// after close() has let go of it. natMu, flowsMu and a flow's mu are never held together; keep it
// that way and no lock order is needed.
struct TunInbound::Shared : std::enable_shared_from_this<TunInbound::Shared> {
  InboundOptions opts;
  std::shared_ptr<Runtime> rt;
  std::string name;  // "inbound/tun[tag]"
  // The reader and each flow worker hold their own reference, so dropping this one does not pull
  // the device from under a write.
  std::shared_ptr<platform::TunDevice> dev;
  std::unique_ptr<platform::TrafficCapture> capture;
  std::shared_ptr<TcpListener> listen4, listen6;
  std::atomic<bool> closed{false};
  bool readerStarted = false;  // set by start() only

  std::mutex natMu;
  std::unique_ptr<tun::Nat> nat;  // guarded by natMu

  std::mutex flowsMu;
  std::unordered_map<FlowKey, std::shared_ptr<TunUdpFlow>, tun::FlowKeyHash> flows;  // guarded by flowsMu

  std::mutex doneMu;
  std::condition_variable doneCv;
  bool readerDone = false;  // guarded by doneMu

  void readLoop(std::shared_ptr<platform::TunDevice> d);
  void onDatagram(const std::shared_ptr<platform::TunDevice>& d, const tun::Nat::Verdict& v, const uint8_t* pkt,
                  Clock::time_point now);
  void closeFlow(const FlowKey& key);
  void serveFlow(std::shared_ptr<platform::TunDevice> d, std::shared_ptr<TunUdpFlow> f, std::vector<uint8_t> first);
  void relayReplies(platform::TunDevice& d, TunUdpFlow& f);
  void answerInProcess(platform::TunDevice& d, TunUdpFlow& f);
  void writeReply(platform::TunDevice& d, TunUdpFlow& f, uint8_t* buf, size_t headroom, size_t len);
  void forget(const std::shared_ptr<TunUdpFlow>& f);
  void serveTcp(net::Socket conn, const net::Addr& peer);
  std::string countersLine();
};

TunInbound::TunInbound(const InboundOptions& opts, std::shared_ptr<Runtime> rt) : opts_(opts), rt_(std::move(rt)) {}

TunInbound::~TunInbound() { close(); }

Error TunInbound::start() {
  auto sh = std::make_shared<Shared>();
  sh->opts = opts_;
  sh->rt = rt_;
  sh->name = "inbound/tun[" + opts_.tag + "]";
  sh_ = sh;  // from here on close() takes back whatever a failing start made
  const std::string ifname = opts_.interfaceName.empty() ? "tun0" : opts_.interfaceName;

  tun::NatSide v4, v6;
  for (const auto& a : opts_.address) {
    bool isV6 = a.find(':') != std::string::npos;
    tun::NatSide& side = isV6 ? v6 : v4;
    if (side.enabled) continue;  // the first prefix of each family carries the flows
    auto s = sideFor(a);
    if (!s.ok()) return Error::make(fmt("%s: address %s", sh->name, s.err.message()));
    side = s.value;
  }
  if (!v4.enabled && !v6.enabled) return Error::make(fmt("%s: the adapter needs an address (\"address\")", sh->name));

  auto dev = platform::createTun(ifname, opts_.address, opts_.mtu);
  if (!dev.ok()) return Error::wrap(fmt("%s: %s", sh->name, dev.err.message()), dev.err);
  sh->dev = std::shared_ptr<platform::TunDevice>(std::move(dev.value));

  // The listeners that terminate the translated TCP flows, on the adapter's addresses.
  std::weak_ptr<Shared> weak = sh;
  auto serve = [weak](net::Socket c, net::Addr peer) {
    if (auto s = weak.lock()) s->serveTcp(std::move(c), peer);
  };
  for (tun::NatSide* side : {&v4, &v6}) {
    if (!side->enabled) continue;
    auto l = std::make_shared<TcpListener>(rt_, sh->name, serve);
    if (auto err = l->listen(addrOf(side->local, 0))) return err;
    side->listenPort = l->localAddr() ? l->localAddr()->port() : 0;
    (side == &v4 ? sh->listen4 : sh->listen6) = l;
  }
  sh->nat = std::make_unique<tun::Nat>(v4, v6);

  if (opts_.autoRoute) {
    platform::CaptureOptions co;
    co.adapter = ifname;
    co.ipv4 = v4.enabled;
    co.ipv6 = v6.enabled;
    co.exclude = opts_.routeExcludeAddress;
    for (const auto& host : opts_.exitServers) {
      auto addrs = net::Addr::resolve(host, 0);
      if (!addrs.ok()) {
        rt_->logger.warnf("%s: exit server %s: %s; it is not kept out of the adapter", sh->name, host,
                          addrs.err.message());
        continue;
      }
      for (const auto& a : addrs.value) {
        if (isLoopbackIP(ipOf(a))) continue;
        co.exclude.push_back(a.ip() + (a.isV6() ? "/128" : "/32"));
      }
    }
    auto cap = platform::captureTraffic(co);
    if (!cap.ok()) return Error::wrap(fmt("%s: %s", sh->name, cap.err.message()), cap.err);
    sh->capture = std::move(cap.value);
  }

  std::shared_ptr<platform::TunDevice> d = sh->dev;
  if (!rt_->workers.spawn([sh, d] { sh->readLoop(d); }))
    return Error::make(fmt("%s: cannot start the adapter's reader", sh->name));
  sh->readerStarted = true;
  std::string addrs;
  for (const auto& a : opts_.address) addrs += (addrs.empty() ? "" : " ") + a;
  rt_->logger.infof("%s: adapter %q is up (%s, mtu %d, stack %s%s)", sh->name, ifname, addrs, opts_.mtu, opts_.stack,
                    opts_.autoRoute ? ", carrying the machine's traffic" : "");
  return {};
}

void TunInbound::close() {
  // Taking the pointer out makes a second call, such as the destructor's after an explicit close,
  // do nothing. Each part is tested before use because start() may have stopped halfway.
  auto sh = std::move(sh_);
  if (!sh) return;
  sh->closed.store(true);
  sh->capture.reset();  // the routing goes back first, so nothing new heads for the adapter
  if (sh->listen4) sh->listen4->close();
  if (sh->listen6) sh->listen6->close();
  // Gets the reader out of a blocking read, so the wait below is normally short.
  if (sh->dev) sh->dev->interrupt();
  if (sh->readerStarted) {
    std::unique_lock<std::mutex> l(sh->doneMu);
    sh->doneCv.wait_for(l, std::chrono::seconds(2), [&] { return sh->readerDone; });
  }
  // The flows are copied out so that they are closed without flowsMu, which their workers need in
  // forget().
  std::vector<std::shared_ptr<TunUdpFlow>> flows;
  {
    std::lock_guard<std::mutex> l(sh->flowsMu);
    for (auto& [k, f] : sh->flows) flows.push_back(f);
  }
  for (auto& f : flows) f->close();
  if (sh->nat) rt_->logger.infof("%s: %s", sh->name, sh->countersLine());
  // The adapter goes with the last thread that writes to it.
  sh->dev.reset();
}

std::string TunInbound::Shared::countersLine() {
  std::lock_guard<std::mutex> l(natMu);
  const auto& c = nat->counters();
  std::string drops;
  for (size_t i = 0; i < tun::kDropKinds; ++i) {
    if (!c.drops[i]) continue;
    drops += fmt("%s%s %d", drops.empty() ? "" : ", ", std::string(tun::dropName(static_cast<tun::Drop>(i))), c.drops[i]);
  }
  return fmt(
      "%d packets, %d tcp translated, udp %d in %d out; flows: tcp %d (at most %d at once), udp %d (at most "
      "%d at once, %d pushed out); dropped: %s",
      c.packets, c.tcpRewritten, c.udpIn, c.udpOut, c.tcpFlows, c.tcpPeak, c.udpFlows, c.udpPeak, c.udpEvicted,
      drops.empty() ? std::string("none") : drops);
}

void TunInbound::Shared::readLoop(std::shared_ptr<platform::TunDevice> d) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kMaxPacket]);
  auto lastExpire = Clock::now();
  while (!closed.load()) {
    platform::PacketOffload off;
    auto n = d->readPacket(buf.get(), kMaxPacket, kReadSlice, &off);
    // Checked again because close() interrupts the read, and a read ended that way must not be
    // reported as a failure.
    if (closed.load()) break;
    if (!n.ok()) {
      rt->fail(fmt("%s: %s", name, n.err.message()));
      break;
    }
    const auto now = Clock::now();
    // A length of 0 means no packet came in this slice; the expiry pass below still has to run.
    if (n.value > 0) {
      tun::Nat::Verdict v;
      {
        // The lock covers the translation alone, so workers sending replies do not wait for an
        // adapter write.
        std::lock_guard<std::mutex> l(natMu);
        v = nat->onPacket(buf.get(), n.value, now, off.checksumPartial);
      }
      // The packet was rewritten in place, so the same buffer goes back out with the verdict's
      // length and the offload details it was read with.
      if (v.kind == tun::Nat::Verdict::Write) {
        if (auto err = d->writePacket(buf.get(), v.len, &off); err && rt->logger.enabled(LogLevel::Debug))
          rt->logger.debugf("%s: %s", name, err.message());
      } else if (v.kind == tun::Nat::Verdict::Udp) {
        onDatagram(d, v, buf.get(), now);
      }
    }
    if (now - lastExpire >= kExpireEvery) {
      lastExpire = now;
      std::vector<FlowKey> gone;
      {
        std::lock_guard<std::mutex> l(natMu);
        // The Nat drops its idle UDP entries itself, so only the matching flows remain to be
        // closed, after natMu is released.
        gone = nat->expire(now);
      }
      for (const auto& k : gone) closeFlow(k);
    }
  }
  std::lock_guard<std::mutex> l(doneMu);
  readerDone = true;
  doneCv.notify_all();
}

// Removes a flow from the table and stops its worker, leaving the Nat alone: after an expiry or
// eviction its entry is already gone, and before a retry it must stay for the new flow. Erasing
// comes before closing, so the old worker's forget() finds no match and cannot remove the Nat
// entry of a successor with the same key.
void TunInbound::Shared::closeFlow(const FlowKey& key) {
  std::shared_ptr<TunUdpFlow> f;
  {
    std::lock_guard<std::mutex> l(flowsMu);
    auto it = flows.find(key);
    if (it == flows.end()) return;
    f = it->second;
    flows.erase(it);
  }
  f->close();
}

void TunInbound::Shared::onDatagram(const std::shared_ptr<platform::TunDevice>& d, const tun::Nat::Verdict& v,
                                    const uint8_t* pkt, Clock::time_point now) {
  if (v.evicted) closeFlow(*v.evicted);
  const uint8_t* payload = pkt + v.payloadOffset;
  std::shared_ptr<TunUdpFlow> f;
  {
    std::lock_guard<std::mutex> l(flowsMu);
    auto it = flows.find(v.flow);
    if (it != flows.end()) f = it->second;
  }
  if (f) {
    std::unique_lock<std::mutex> l(f->mu);
    if (f->failed) {
      if (now - f->failedAt < kRetryFailedAfter) {
        l.unlock();
        std::lock_guard<std::mutex> nl(natMu);
        nat->countDrop(tun::Drop::UdpRefused);
        return;
      }
      l.unlock();
      closeFlow(v.flow);  // time to try again
      f.reset();
    } else if (f->ready && !f->inProcess) {
      l.unlock();
      f->tracked.addUpload(v.payloadLen);
      (void)f->conn->send(payload, v.payloadLen);  // a datagram that cannot go is lost, as UDP allows
      return;
    } else {
      if (f->pending.size() < kPendingDatagrams) f->pending.emplace_back(payload, payload + v.payloadLen);
      f->cv.notify_all();
      return;
    }
  }
  // A new flow (or one to try again): opened on a worker of its own.
  f = std::make_shared<TunUdpFlow>();
  f->key = v.flow;
  {
    std::lock_guard<std::mutex> l(flowsMu);
    flows[v.flow] = f;
  }
  auto self = shared_from_this();
  std::vector<uint8_t> first(payload, payload + v.payloadLen);
  if (!rt->workers.spawn([self, d, f, first = std::move(first)]() mutable { self->serveFlow(d, f, std::move(first)); })) {
    forget(f);
  }
}

// Ends a flow from the worker's side, in both tables. The Nat is touched only if this very flow
// was still in the table, because the same key may by now belong to a newer one.
void TunInbound::Shared::forget(const std::shared_ptr<TunUdpFlow>& f) {
  {
    std::lock_guard<std::mutex> l(flowsMu);
    auto it = flows.find(f->key);
    if (it == flows.end() || it->second != f) return;  // replaced or already gone
    flows.erase(it);
  }
  std::lock_guard<std::mutex> l(natMu);
  nat->removeUdp(f->key);
}

void TunInbound::Shared::serveFlow(std::shared_ptr<platform::TunDevice> d, std::shared_ptr<TunUdpFlow> f,
                                   std::vector<uint8_t> first) {
  Metadata md;
  md.network = "udp";
  md.inboundTag = opts.tag;
  md.inboundKind = "tun";
  md.source = addrOf(f->key.src, f->key.srcPort);
  md.destination = Destination::fromAddr(addrOf(f->key.dst, f->key.dstPort));
  md.localSource = true;
  if (wantsSniff(*rt, md)) sniffInto(md, first.data(), first.size());
  auto o = openUdp(*rt, md);
  if (!o.ok()) {
    std::lock_guard<std::mutex> l(f->mu);
    f->failed = true;
    f->failedAt = Clock::now();
    f->pending.clear();
    return;  // stays in the table, refusing datagrams for a while
  }
  auto watch = rt->interrupter.watch([f] { f->close(); });
  {
    std::lock_guard<std::mutex> l(f->mu);
    f->conn = std::move(o.value.conn);
    f->tracked = std::move(o.value.tracked);
    f->inProcess = o.value.answeredInProcess;
    if (f->closed) f->conn->interrupt();
    f->pending.push_front(std::move(first));
  }
  if (f->inProcess) {
    answerInProcess(*d, *f);
  } else {
    // What came while opening goes first, in order; then sends go straight out.
    std::unique_lock<std::mutex> l(f->mu);
    while (!f->pending.empty()) {
      auto dgram = std::move(f->pending.front());
      f->pending.pop_front();
      l.unlock();
      f->tracked.addUpload(dgram.size());
      (void)f->conn->send(dgram.data(), dgram.size());  // lost, as UDP allows
      l.lock();
    }
    f->ready = true;
    l.unlock();
    relayReplies(*d, *f);
  }
  watch.release();
  forget(f);
}

void TunInbound::Shared::writeReply(platform::TunDevice& d, TunUdpFlow& f, uint8_t* buf, size_t headroom, size_t len) {
  size_t n;
  {
    std::lock_guard<std::mutex> l(natMu);
    n = nat->udpReply(f.key, buf + headroom, len, buf, headroom + len, Clock::now());
  }
  if (!n) return;
  f.tracked.addDownload(len);
  (void)d.writePacket(buf, n);  // a reply the device refuses is lost, as UDP allows
}

void TunInbound::Shared::relayReplies(platform::TunDevice& d, TunUdpFlow& f) {
  const size_t headroom = (f.key.src.v6 ? 40 : 20) + 8;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[headroom + kMaxPacket]);
  (void)f.conn->setReadTimeout(std::chrono::seconds(1));  // the close check's tick; closing also ends the reads
  for (;;) {
    auto n = f.conn->recv(buf.get() + headroom, kMaxPacket - headroom);
    {
      std::lock_guard<std::mutex> l(f.mu);
      if (f.closed || closed.load()) return;
    }
    if (!n.ok()) {
      if (net::isTimeoutCode(n.err.code())) continue;  // the table's idle time-out decides the end
      return;
    }
    writeReply(d, f, buf.get(), headroom, n.value);
  }
}

void TunInbound::Shared::answerInProcess(platform::TunDevice& d, TunUdpFlow& f) {
  const size_t headroom = (f.key.src.v6 ? 40 : 20) + 8;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[headroom + kMaxPacket]);
  (void)f.conn->setReadTimeout(std::chrono::milliseconds(100));  // the close check's tick, as above
  for (;;) {
    std::vector<uint8_t> query;
    {
      std::unique_lock<std::mutex> l(f.mu);
      f.cv.wait_for(l, std::chrono::seconds(1), [&] { return f.closed || !f.pending.empty(); });
      if (f.closed || closed.load()) return;
      if (f.pending.empty()) continue;
      query = std::move(f.pending.front());
      f.pending.pop_front();
    }
    f.tracked.addUpload(query.size());
    if (f.conn->send(query.data(), query.size())) continue;
    auto n = f.conn->recv(buf.get() + headroom, kMaxPacket - headroom);
    if (n.ok()) writeReply(d, f, buf.get(), headroom, n.value);
  }
}

void TunInbound::Shared::serveTcp(net::Socket conn, const net::Addr& peer) {
  auto watch = rt->interrupter.watch(conn);
  std::optional<FlowKey> key;
  {
    std::lock_guard<std::mutex> l(natMu);
    key = nat->acceptedTcp(ipOf(peer), peer.port());
  }
  if (!key) {
    if (rt->logger.enabled(LogLevel::Debug))
      rt->logger.debugf("%s: tcp %s: no translated flow, closed", name, peer.toString());
    return;
  }
  (void)conn.setNoDelay(true);  // latency only: the relay works without it
  Metadata md;
  md.network = "tcp";
  md.inboundTag = opts.tag;
  md.inboundKind = "tun";
  md.source = addrOf(key->src, key->srcPort);
  md.destination = Destination::fromAddr(addrOf(key->dst, key->dstPort));
  md.localSource = true;
  ClientReader in(conn);
  if (wantsSniff(*rt, md)) sniffClient(conn, in, md);
  auto o = openTcp(*rt, md);
  if (!o.ok()) {
    conn.abortConnection();  // the program sees its connection refused, not a clean end
    return;
  }
  relay(*rt, conn, o.value, in.unread());
}

}  // namespace qx::engine
