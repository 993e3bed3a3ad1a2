/*
 * Relays DNS queries from a loopback UDP socket to a list of upstreams. serve receives datagrams
 * on its own thread and hands each query to a detached thread, where handle calls ask for one
 * upstream after another and sends the outcome back through reply. Leasing, replying and stopping
 * share mu_, so a stop is seen by the other two; a separate lock guards the count of queries in
 * flight for waitIdle. start needs an object held by a shared_ptr, since the threads keep their
 * own reference, and stopped_ is not reset, so a stopped forwarder cannot serve again.
 */
#include "server/dns/forwarder.h"

#include "common/format.h"
#include "common/loop.h"
#include "server/config/dns_injection.h"
#include "server/shell/log.h"

namespace qx::server {

PortRange dnsFwdSourcePorts() { return {static_cast<uint16_t>(dnsFwdPortLo), static_cast<uint16_t>(dnsFwdPortHi)}; }

namespace {

using Clock = std::chrono::steady_clock;

// How often the receive loop looks at the stop flag where closing the socket
// does not wake a blocked read.
constexpr std::chrono::milliseconds servePoll{250};

// The upstream's UDP address; names are resolved, IPv4 preferred.
Result<net::Addr> resolveUpstream(const std::string& upstream) {
  auto hp = net::splitHostPort(upstream);
  if (!hp.ok()) return hp.err;
  const std::string& host = hp.value.host;
  auto addrs = net::Addr::resolve(host.empty() ? "0.0.0.0" : host, hp.value.port);
  if (!addrs.ok()) return addrs.err;
  for (const auto& a : addrs.value)
    if (!a.isV6()) return a;
  return addrs.value.front();
}

std::string joined(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

std::shared_ptr<dnsForwarder> dnsForwarder::create(std::vector<std::string> upstreams,
                                                   std::chrono::milliseconds timeout, PortRange sourcePorts) {
  return std::shared_ptr<dnsForwarder>(new dnsForwarder(std::move(upstreams), timeout, sourcePorts));
}

dnsForwarder::dnsForwarder(std::vector<std::string> upstreams, std::chrono::milliseconds timeout, PortRange sourcePorts)
    : upstreams_(std::move(upstreams)), timeout_(timeout), sourcePorts_(sourcePorts) {}

dnsForwarder::~dnsForwarder() { stop(); }

Error dnsForwarder::start() {
  auto any = net::Addr::fromIP("127.0.0.1", 0);
  auto ln = net::udpBind(any.value);
  if (!ln.ok()) return errorf("绑定 127.0.0.1 失败: %w", ln.err);
  auto local = ln.value.localAddr();
  if (!local.ok()) return errorf("绑定 127.0.0.1 失败: %w", local.err);
  if (Error err = ln.value.setRecvTimeout(servePoll)) return errorf("绑定 127.0.0.1 失败: %w", err);
  ln_ = std::move(ln.value);
  addr_ = local.value.toString();
  // ln_ and addr_ are set before the thread exists, because serve reads from ln_ without taking
  // the lock.
  try {
    // The loop keeps the forwarder alive until stop ends it.
    serveThread_ = std::thread([self = shared_from_this()] { self->serve(); });
  } catch (const std::exception& e) {
    ln_.close();
    return errorf("dns forwarder: %s", e.what());
  }
  return {};
}

void dnsForwarder::stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stopped_ = true;
    ln_.shutdownBoth();  // wakes the blocked read at once where the system allows
  }
  // Joined without holding mu_: serve takes that lock to read stopped_, so joining under it could
  // deadlock. The socket is closed only after the join, so the loop does not read from a closed
  // one.
  if (serveThread_.joinable()) {
    if (serveThread_.get_id() == std::this_thread::get_id()) serveThread_.detach();  // the loop let go last
    else serveThread_.join();
  }
  std::lock_guard<std::mutex> l(mu_);
  ln_.close();
}

void dnsForwarder::serve() {
  std::vector<uint8_t> buf(dnsFwdBufSize);
  for (;;) {
    net::Addr from;
    auto n = ln_.recvFrom(buf.data(), buf.size(), &from);
    {
      std::lock_guard<std::mutex> l(mu_);
      if (stopped_) return;
    }
    if (!n.ok()) continue;  // time-outs, and ICMP errors some systems report here
    std::span<const uint8_t> got(buf.data(), n.value);
    if (got.size() < dns::headerLen || dns::isResponse(got)) continue;  // not a query: no task for it
    // Copied out because the next datagram overwrites buf while the query's thread still works.
    dns::Bytes q(got.begin(), got.end());
    {
      std::lock_guard<std::mutex> l(idleMu_);
      // Counted before the thread starts, so waitIdle cannot see zero while a query's thread is
      // still starting.
      ++inFlight_;
    }
    try {
      std::thread([self = shared_from_this(), q = std::move(q), from] {
        guardCycle([&] { self->handle(q, from); },
                   [](const std::string& what) { logMsg("[DNS] 处理查询 panic: %v", what); });
        std::lock_guard<std::mutex> l(self->idleMu_);
        if (--self->inFlight_ == 0) self->idleCv_.notify_all();
      }).detach();
    } catch (...) {
      // Out of threads: this query goes unanswered and the client retries.
      std::lock_guard<std::mutex> l(idleMu_);
      if (--inFlight_ == 0) idleCv_.notify_all();
    }
  }
}

bool dnsForwarder::waitIdle(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(idleMu_);
  return idleCv_.wait_for(l, limit, [&] { return inFlight_ == 0; });
}

void dnsForwarder::reply(const dns::Bytes& msg, const net::Addr& client) {
  std::lock_guard<std::mutex> l(mu_);
  // Checked under the lock that stop takes to set the flag and to close the socket, so a late
  // answer is dropped rather than sent on a closed socket.
  if (stopped_) return;
  (void)ln_.sendTo(msg.data(), msg.size(), client);  // a gone client is its own problem
}

void dnsForwarder::handle(const dns::Bytes& q, const net::Addr& client) {
  if (q.size() < dns::headerLen || dns::isResponse(q)) return;
  uint16_t id = dns::messageID(q);
  std::vector<std::string> failures;
  for (const auto& upstream : upstreams_) {
    auto answer = ask(q, id, upstream);
    if (answer.ok()) {
      if (!failures.empty()) logMsg("[DNS] 上游 %s 不通 -> 已由 %s 应答 (id=%d)", joined(failures, "; "), upstream, id);
      reply(answer.value, client);
      return;
    }
    failures.push_back(fmt("%s(%v)", upstream, answer.err));
    // Having no free port or being stopped would most likely fail the next upstream as well, so
    // the rest are skipped.
    if (errorIs(answer.err, errNotOurs_)) break;
  }
  logMsg("[DNS] 上游全不通[%s] -> 回 SERVFAIL (id=%d)", joined(failures, "; "), id);
  reply(dns::makeServFail(q), client);
}

Result<dns::Bytes> dnsForwarder::ask(const dns::Bytes& q, uint16_t id, const std::string& upstream) {
  auto lease = leaseAndBind();
  if (!lease.ok()) return lease.err;
  // Gives the port back on every return below, including the error ones.
  struct Releaser {
    dnsForwarder* fwd;
    Lease& lease;
    ~Releaser() { fwd->release(lease); }
  } releaser{this, lease.value};
  net::Socket& sock = lease.value.sock;

  auto to = resolveUpstream(upstream);
  if (!to.ok()) return errorf("解析上游 %s: %w", upstream, to.err);
  if (Error err = sock.sendTo(q.data(), q.size(), to.value)) return errorf("发给 %s: %w", upstream, err);
  // Set once, so ignored datagrams do not extend the wait: with a 1200 ms limit, a stray packet at
  // 500 ms leaves 700 ms.
  auto deadline = Clock::now() + timeout_;

  auto nameEnd = dns::questionNameEnd(q);
  if (!nameEnd) return errBadQuestion_;

  Error timedOut = Error::make(fmt("read udp 0.0.0.0:%d: i/o timeout", lease.value.port));
  std::vector<uint8_t> buf(dnsFwdBufSize);
  for (;;) {
    // Rounded up, so 0.4 ms left still waits 1 ms; rounding down would give 0 and end the attempt
    // early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return timedOut;
    if (Error err = sock.setRecvTimeout(left)) return err;
    net::Addr from;
    auto n = sock.recvFrom(buf.data(), buf.size(), &from);
    if (!n.ok()) {
      if (net::isTimeoutCode(n.err.code())) return timedOut;
      return n.err;
    }
    std::span<const uint8_t> got(buf.data(), n.value);
    if (!(from == to.value)) continue;  // only the upstream itself may answer
    // A mismatch, such as a late reply to an earlier query sent from the same port, is skipped and
    // the wait goes on.
    if (!dns::answersQuery(got, q, id, *nameEnd)) continue;
    return dns::Bytes(got.begin(), got.end());
  }
}

Result<dnsForwarder::Lease> dnsForwarder::leaseAndBind() {
  std::lock_guard<std::mutex> l(mu_);
  if (stopped_) return errNotOurs_;
  // The counter is wider than the port: with last at 65535, a uint16_t would wrap to 0 and the
  // loop might not end.
  for (unsigned port = sourcePorts_.first; port <= sourcePorts_.last; ++port) {
    if (used_.count(static_cast<uint16_t>(port))) continue;
    auto sock = net::udpBind(net::Addr::fromIP("0.0.0.0", static_cast<uint16_t>(port)).value);
    if (!sock.ok()) continue;  // busy: try the next one
    used_.insert(static_cast<uint16_t>(port));
    return Lease{std::move(sock.value), static_cast<uint16_t>(port)};
  }
  return errNotOurs_;
}

void dnsForwarder::release(Lease& lease) {
  // Closed before its port is free again, so the next lease can bind it.
  lease.sock.close();
  std::lock_guard<std::mutex> l(mu_);
  used_.erase(lease.port);
}

}  // namespace qx::server
