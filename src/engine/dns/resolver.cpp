#include "engine/dns/resolver.h"

#include <algorithm>
#include <random>

#include "common/format.h"
#include "engine/wrap.h"
#include "engine/dns/message.h"
#include "engine/outbound/direct.h"
#include "engine/outbound/outbound.h"

namespace qx::engine::dns {

namespace {

// How long one server gets for one question.
constexpr std::chrono::milliseconds kExchangeLimit{5000};
// The largest length the two-byte prefix of DNS over TCP can express; it also sizes the UDP
// receive buffer, so no datagram is cut short.
constexpr size_t kMaxMessage = 65535;

// Each thread has its own generator, so no lock is needed; the cast keeps the low 16 bits, the
// width of a DNS id.
uint16_t randomId() {
  static thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<uint16_t>(rng());
}

// The dial's own limit counts only when it is the shorter one: a 10 s dial gives a server 5 s, a 2
// s dial gives it 2 s.
std::chrono::milliseconds limitOf(const DialControl& ctl) { return std::min(ctl.timeout, kExchangeLimit); }

// Asks for A and AAAA through `ask` and merges the answers, IPv4 first.
Result<std::vector<net::Addr>>
lookupByQueries(const std::string& serverName, const std::string& name,
                const std::function<Result<std::vector<uint8_t>>(const std::vector<uint8_t>&)>& ask) {
  std::vector<net::Addr> out;
  Error last;
  bool nx = false;
  for (uint16_t type : {kTypeA, kTypeAAAA}) {
    auto q = buildQuery(randomId(), name, type);
    if (!q.ok()) return q.err;
    auto r = ask(q.value);
    if (!r.ok()) {
      last = r.err;
      continue;
    }
    auto a = parseAnswer(r.value.data(), r.value.size());
    if (!a.ok()) {
      last = a.err;
      continue;
    }
    if (a.value.rcode == kRcodeNXDomain) nx = true;
    for (const auto& ip : a.value.addresses) out.push_back(net::Addr::fromBytes(ip.data(), ip.size(), 0));
  }
  if (!out.empty()) return out;
  if (nx) return Error::make(fmt("lookup %s via %s: no such host", name, serverName));
  if (last) return wrapError(fmt("lookup %s via %s", name, serverName), last);
  return Error::make(fmt("lookup %s via %s: no addresses", name, serverName));
}

// Answers a raw query from addresses found some other way.
Result<std::vector<uint8_t>> replyFromLookup(const std::vector<uint8_t>& query,
                                             const std::function<Result<std::vector<net::Addr>>(const std::string&)>& lookup) {
  // A query that cannot be parsed gives an error instead of a reply, since there is no question to
  // answer.
  auto q = parseQuestion(query.data(), query.size());
  if (!q.ok()) return q.err;
  if (q.value.type != kTypeA && q.value.type != kTypeAAAA)
    return buildReply(query.data(), q.value, kRcodeNoError, {});  // nothing of other types here
  auto addrs = lookup(q.value.name);
  // A failed lookup is turned into a reply with the NXDOMAIN code, so the asker gets an answer and
  // the caller sees success.
  if (!addrs.ok()) return buildReply(query.data(), q.value, kRcodeNXDomain, {});
  // Both families are passed on; buildReply picks the ones that fit the question, so an AAAA query
  // for a name with only IPv4 addresses gets an empty answer without an error code.
  std::vector<std::vector<uint8_t>> ips;
  for (const auto& a : addrs.value) ips.push_back(a.ipBytes());
  return buildReply(query.data(), q.value, kRcodeNoError, ips);
}

// A server reached over the network, directly or through its detour exit.
class RemoteServer : public Server {
 public:
  // A port of 0 in the options means the standard DNS port 53.
  RemoteServer(const DNSServerOptions& o, Outbound* detour)
      : Server(o.kind, o.tag),
        dest_(Destination::fromHost(o.server, o.serverPort ? o.serverPort : 53)),
        detour_(detour),
        bindInterface_(o.bindInterface) {}

  Result<std::vector<net::Addr>> lookup(const std::string& name, const DialControl& ctl) override {
    return lookupByQueries(label(), name, [&](const std::vector<uint8_t>& q) { return exchange(q, ctl); });
  }

 protected:
  std::string label() const { return fmt("dns/%s[%s] %s", kind(), tag(), dest_.toString()); }
  Outbound& exit() { return detour_ ? *detour_ : direct_; }
  // The server as an address. A server given by name is looked up with the
  // system resolver: asking ourselves would go round in circles.
  Result<Destination> target() const {
    if (dest_.host.empty()) return Error::make(fmt("dns/%s[%s]: no server configured", kind(), tag()));
    if (dest_.isIP()) return dest_;
    // This runs on each exchange of a server given by name, and only the first address found is
    // used.
    auto a = net::Addr::resolve(dest_.host, dest_.port);
    if (!a.ok()) return wrapError(label(), a.err);
    return Destination::fromAddr(a.value.front());
  }
  Destination dest_;

 private:
  Outbound* detour_;
  // Must stay declared before direct_: members are initialised in this order, and the initialiser
  // of direct_ reads this one.
  std::string bindInterface_;
  DirectOutbound direct_{OutboundOptions{"direct", "direct", false, bindInterface_}};
};

class UdpServer final : public RemoteServer {
 public:
  using RemoteServer::RemoteServer;
  Result<std::vector<uint8_t>> exchange(const std::vector<uint8_t>& query, const DialControl& ctl) override {
    auto to = target();
    if (!to.ok()) return to.err;
    if (query.size() < 12) return Error::make("dns: query shorter than its header");
    auto c = exit().dialUdp(to.value, ctl);
    if (!c.ok()) return wrapError(label(), c.err);
    if (auto err = c.value->setReadTimeout(limitOf(ctl))) return wrapError(label(), err);
    if (auto err = c.value->send(query.data(), query.size())) return wrapError(label(), err);
    std::vector<uint8_t> buf(kMaxMessage);
    const auto deadline = std::chrono::steady_clock::now() + limitOf(ctl);
    while (std::chrono::steady_clock::now() < deadline) {
      auto n = c.value->recv(buf.data(), buf.size());
      if (!n.ok()) return wrapError(label(), n.err);
      // Only the reply to this query counts; strays are skipped.
      if (n.value >= 12 && buf[0] == query[0] && buf[1] == query[1] && (buf[2] & 0x80)) {
        buf.resize(n.value);
        return buf;
      }
    }
    return Error::make(fmt("%s: no reply", label()));
  }
};

class TcpServer final : public RemoteServer {
 public:
  using RemoteServer::RemoteServer;
  Result<std::vector<uint8_t>> exchange(const std::vector<uint8_t>& query, const DialControl& ctl) override {
    auto to = target();
    if (!to.ok()) return to.err;
    if (query.size() > kMaxMessage) return Error::make("dns: query too large");
    auto s = exit().dialTcp(to.value, ctl, nullptr);
    if (!s.ok()) return wrapError(label(), s.err);
    if (auto err = s.value.setRecvTimeout(limitOf(ctl))) return wrapError(label(), err);
    std::vector<uint8_t> msg = {static_cast<uint8_t>(query.size() >> 8), static_cast<uint8_t>(query.size() & 0xFF)};
    msg.insert(msg.end(), query.begin(), query.end());
    if (auto err = s.value.sendAll(msg.data(), msg.size())) return wrapError(label(), err);
    uint8_t len[2];
    if (auto err = s.value.recvExact(len, 2)) return wrapError(label(), err);
    std::vector<uint8_t> reply(static_cast<size_t>(len[0] << 8 | len[1]));
    if (auto err = s.value.recvExact(reply.data(), reply.size())) return wrapError(label(), err);
    return reply;
  }
};

// The operating system's resolver.
class LocalServer final : public Server {
 public:
  explicit LocalServer(const DNSServerOptions& o) : Server(o.kind, o.tag) {}
  Result<std::vector<net::Addr>> lookup(const std::string& name, const DialControl&) override {
    return net::Addr::resolve(name, 0);
  }
  Result<std::vector<uint8_t>> exchange(const std::vector<uint8_t>& query, const DialControl& ctl) override {
    return replyFromLookup(query, [&](const std::string& n) { return lookup(n, ctl); });
  }
};

// Fixed names from "predefined".
class HostsServer final : public Server {
 public:
  // Keys are stored in lower case and lookup() lowers the asked name too, so case never matters;
  // entries that differ only in case add up to one list.
  explicit HostsServer(const DNSServerOptions& o) : Server(o.kind, o.tag) {
    for (const auto& [name, ips] : o.predefined) {
      std::string key = name;
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
      for (const auto& ip : ips) table_[key].push_back(net::Addr::fromIP(ip, 0).value);
    }
  }
  Result<std::vector<net::Addr>> lookup(const std::string& name, const DialControl&) override {
    std::string key = name;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    // A fully qualified name may end in a dot: "Example.COM." is looked up as "example.com".
    if (!key.empty() && key.back() == '.') key.pop_back();
    auto it = table_.find(key);
    if (it == table_.end()) return Error::make(fmt("lookup %s via dns/hosts[%s]: no such host", name, tag()));
    return it->second;
  }
  Result<std::vector<uint8_t>> exchange(const std::vector<uint8_t>& query, const DialControl& ctl) override {
    return replyFromLookup(query, [&](const std::string& n) { return lookup(n, ctl); });
  }

 private:
  std::map<std::string, std::vector<net::Addr>> table_;
};

}  // namespace

// The detour is checked for every kind, so a tag that names no outbound is an error even for
// "local" and "hosts", which then make no use of it.
Result<std::unique_ptr<Server>> makeServer(const DNSServerOptions& o, ExitLookup exits) {
  Outbound* detour = nullptr;
  if (!o.detour.empty()) {
    detour = exits(o.detour);
    if (!detour) return Error::make(fmt("dns server %q: detour outbound %q not found", o.tag, o.detour));
  }
  if (o.kind == "udp") return std::unique_ptr<Server>(std::make_unique<UdpServer>(o, detour));
  if (o.kind == "tcp") return std::unique_ptr<Server>(std::make_unique<TcpServer>(o, detour));
  if (o.kind == "local") return std::unique_ptr<Server>(std::make_unique<LocalServer>(o));
  if (o.kind == "hosts") return std::unique_ptr<Server>(std::make_unique<HostsServer>(o));
  return Error::make(fmt("dns server %q: type %q has no implementation in this engine", o.tag, o.kind));
}

Resolver::Resolver(std::vector<std::unique_ptr<Server>> servers, const std::string& finalTag)
    : servers_(std::move(servers)) {
  // The loop does not stop at a match, so of several servers with the final tag the last one is
  // taken. default_ points at an object owned through servers_ and stays valid as long as the
  // Resolver.
  for (const auto& s : servers_)
    if (s->tag() == finalTag) default_ = s.get();
  if (!default_ && !servers_.empty()) default_ = servers_.front().get();
}

// An IP literal comes back as it is, without asking a server. With no servers configured the
// system resolver is used, so names still work without a DNS section.
Result<std::vector<net::Addr>> Resolver::lookup(const std::string& name, uint16_t port, const DialControl& ctl) {
  if (auto lit = net::Addr::fromIP(name, port); lit.ok()) return std::vector<net::Addr>{lit.value};
  if (!default_) return net::Addr::resolve(name, port);
  auto r = default_->lookup(name, ctl);
  if (!r.ok()) return r.err;
  for (auto& a : r.value) a.setPort(port);
  return r.value;
}

// Unlike lookup(), this has no system fallback: a raw query needs a configured server to answer
// it.
Result<std::vector<uint8_t>> Resolver::exchange(const std::vector<uint8_t>& query, const DialControl& ctl) {
  if (!default_) return Error::make("dns: no dns server configured");
  return default_->exchange(query, ctl);
}

}  // namespace qx::engine::dns
