#include "engine/inbound/mixed.h"

#include <cstring>

#include "common/format.h"
#include "engine/dispatch.h"
#include "engine/inbound/http_wire.h"
#include "engine/inbound/socks_wire.h"
#include "engine/inbound/udp_associate.h"
#include "engine/relay/pipe.h"

namespace qx::engine {

MixedInbound::MixedInbound(const InboundOptions& opts, std::shared_ptr<Runtime> rt)
    : opts_(opts), rt_(std::move(rt)) {}

Error MixedInbound::start() {
  auto at = net::Addr::fromIP(opts_.listen, opts_.listenPort);
  if (!at.ok()) return at.err;
  std::weak_ptr<Runtime> weak = rt_;
  std::string tag = opts_.tag;
  listener_ = std::make_shared<TcpListener>(rt_, "inbound/mixed[" + tag + "]", [weak, tag](net::Socket c, net::Addr peer) {
    if (auto rt = weak.lock()) serveMixed(rt, tag, std::move(c), peer);
  });
  return listener_->listen(at.value);
}

void MixedInbound::close() {
  if (listener_) listener_->close();
}

std::optional<net::Addr> MixedInbound::localAddr() const {
  return listener_ ? listener_->localAddr() : std::nullopt;
}

namespace {

// What the client sent, read in as large pieces as arrive: a handshake costs
// one read per client message, and anything sent early is kept for upstream.
// The whole handshake has one deadline, and holds one of the runtime's
// handshake places while the client has yet to send its request.
class ClientReader {
 public:
  ClientReader(net::Socket& s, Handshakes::Slot slot)
      : s_(s), slot_(std::move(slot)), deadline_(std::chrono::steady_clock::now() + kHandshakeTimeout) {}
  // Receives once more, keeping the total below limit; false at the end, on
  // an error, or once the handshake's time is up.
  bool fill(size_t limit) {
    if (buf_.size() >= limit) return false;
    auto left = std::chrono::ceil<net::Millis>(deadline_ - std::chrono::steady_clock::now());
    if (left <= net::Millis(0)) return false;
    s_.setRecvTimeout(std::min(left, wait_));
    char chunk[4096];
    auto n = s_.recvSome(chunk, std::min(sizeof chunk, limit - buf_.size()));
    if (!n.ok() || n.value == 0) return false;
    buf_.append(chunk, n.value);
    return true;
  }
  bool readExact(uint8_t* out, size_t n) {
    while (buf_.size() - pos_ < n)
      if (!fill(pos_ + n + 4096)) return false;
    std::memcpy(out, buf_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  void consume(size_t n) { pos_ += n; }
  std::string_view unread() const { return std::string_view(buf_).substr(pos_); }
  // Caps each wait for bytes (within the handshake's deadline).
  void setWait(net::Millis w) { wait_ = w; }
  // The client sent its request: from here the connection waits on the
  // destination, not on the client, and gives up its handshake place.
  void requestRead() { slot_.release(); }
  // The handshake is over: the connection is relayed from here on.
  std::string_view finish() {
    slot_.release();
    s_.setRecvTimeout(net::Millis(0));
    return unread();
  }

 private:
  net::Socket& s_;
  Handshakes::Slot slot_;
  const std::chrono::steady_clock::time_point deadline_;
  net::Millis wait_ = kHandshakeTimeout;
  std::string buf_;
  size_t pos_ = 0;
};

// How long a client that was told "connected" gets to send its first bytes.
constexpr std::chrono::milliseconds kSniffWait{300};

// Reads the client's first bytes (kept for upstream) and sniffs them.
void sniffClient(ClientReader& in, Metadata& md) {
  in.setWait(kSniffWait);
  const auto deadline = std::chrono::steady_clock::now() + kSniffWait;
  route::Sniffed probe;
  while (route::sniffStream(reinterpret_cast<const uint8_t*>(in.unread().data()), in.unread().size(), &probe) ==
             route::SniffState::NeedMore &&
         std::chrono::steady_clock::now() < deadline) {
    if (!in.fill(in.unread().size() + 32 * 1024)) break;
  }
  sniffInto(md, reinterpret_cast<const uint8_t*>(in.unread().data()), in.unread().size());
  in.setWait(kHandshakeTimeout);
}

// Sends upstream what the client sent beyond its request, then relays.
void relay(Runtime& rt, net::Socket& client, OpenedTcp& o, ClientReader& in) {
  auto watch = rt.interrupter.watch(o.upstream);
  const std::string_view early = in.finish();
  if (!early.empty()) {
    o.tracked.addUpload(early.size());
    if (o.upstream.sendAll(early.data(), early.size())) return;
  }
  pipeTcp(client, o.upstream, o.tracked, rt.workers);
}

void sendSocks5Reply(net::Socket& conn, uint8_t code, const net::Addr& bound) {
  uint8_t rep[3 + socks::kMaxAddrLen] = {socks::kVersion5, code, 0};
  size_t n = 3 + socks::encodeAddr(bound, rep + 3);
  conn.sendAll(rep, n);
}

void serveSocks5(const std::shared_ptr<Runtime>& rt, net::Socket& conn, ClientReader& in, Metadata& md) {
  uint8_t methods[256];
  if (!in.readExact(methods, 1)) return;
  size_t count = methods[0];
  if (count == 0 || !in.readExact(methods, count)) return;
  bool noAuth = std::memchr(methods, socks::kMethodNone, count) != nullptr;
  uint8_t choice[2] = {socks::kVersion5, noAuth ? socks::kMethodNone : socks::kMethodRefused};
  if (conn.sendAll(choice, 2) || !noAuth) return;

  uint8_t req[4 + socks::kMaxAddrLen];
  if (!in.readExact(req, 5)) return;  // VER CMD RSV ATYP and the first address byte
  if (req[0] != socks::kVersion5) return;
  auto need = socks::addrLength(req + 3, 2);
  if (!need.ok()) {
    sendSocks5Reply(conn, socks::kRepAddressNotSupported, net::Addr());
    return;
  }
  if (need.value > 2 && !in.readExact(req + 5, need.value - 2)) return;
  auto parsed = socks::parseAddr(req + 3, need.value, &md.destination);
  if (!parsed.ok()) {
    sendSocks5Reply(conn, socks::kRepGeneralFailure, net::Addr());
    return;
  }
  md.protocolIn = "socks5";
  in.requestRead();
  switch (req[1]) {
    case socks::kCmdConnect: {
      if (wantsSniff(*rt, md)) {
        // The client speaks only after our answer: answer first, dial after.
        sendSocks5Reply(conn, socks::kRepSucceeded, net::Addr::fromIP("0.0.0.0", 0).value);
        sniffClient(in, md);
        auto o = openTcp(*rt, md);
        if (o.ok()) relay(*rt, conn, o.value, in);
        return;
      }
      auto o = openTcp(*rt, md);
      if (!o.ok()) {
        sendSocks5Reply(conn, socks::replyCodeFor(o.err), net::Addr());
        return;
      }
      auto local = o.value.upstream.localAddr();
      sendSocks5Reply(conn, socks::kRepSucceeded, local.ok() ? local.value : net::Addr());
      relay(*rt, conn, o.value, in);
      return;
    }
    case socks::kCmdUdpAssociate:
      in.finish();  // the association lives as long as this connection
      serveUdpAssociate(rt, md, conn);
      return;
    default:
      sendSocks5Reply(conn, socks::kRepCommandNotSupported, net::Addr());
  }
}

void serveSocks4(Runtime& rt, net::Socket& conn, ClientReader& in, Metadata& md) {
  constexpr size_t kMaxRequest = 1 + 7 + 256 + 256;  // version, fixed part, user id, host name
  socks::Socks4Request req;
  for (;;) {
    auto data = in.unread();
    auto r = socks::parseSocks4(reinterpret_cast<const uint8_t*>(data.data()) + 1, data.size() - 1, &req);
    if (!r.ok()) return;
    if (r.value) {
      in.consume(1 + r.value);
      break;
    }
    if (!in.fill(kMaxRequest)) return;
  }
  auto reply = [&](uint8_t code, const net::Addr& a) {
    uint8_t rep[8] = {0, code, 0, 0, 0, 0, 0, 0};
    if (a.valid() && !a.isV6()) {
      rep[2] = static_cast<uint8_t>(a.port() >> 8);
      rep[3] = static_cast<uint8_t>(a.port() & 0xFF);
      auto ip = a.ipBytes();
      std::memcpy(rep + 4, ip.data(), 4);
    }
    conn.sendAll(rep, sizeof rep);
  };
  if (req.command != socks::kCmdConnect) {
    reply(0x5B, net::Addr());
    return;
  }
  md.protocolIn = "socks4";
  md.destination = req.dest;
  in.requestRead();
  if (wantsSniff(rt, md)) {
    reply(0x5A, net::Addr());
    sniffClient(in, md);
    auto o = openTcp(rt, md);
    if (o.ok()) relay(rt, conn, o.value, in);
    return;
  }
  auto o = openTcp(rt, md);
  if (!o.ok()) {
    reply(0x5B, net::Addr());
    return;
  }
  auto local = o.value.upstream.localAddr();
  reply(0x5A, local.ok() ? local.value : net::Addr());
  relay(rt, conn, o.value, in);
}

void sendReply(net::Socket& conn, int status, std::string_view reason, const std::string& body) {
  auto r = http::simpleReply(status, reason, body + "\n");
  conn.sendAll(r.data(), r.size());
}

void serveHttp(Runtime& rt, net::Socket& conn, ClientReader& in, Metadata& md) {
  size_t end;
  while ((end = http::headEnd(in.unread())) == std::string::npos) {
    if (in.unread().size() >= http::kMaxHead) {
      sendReply(conn, 431, "Request Header Fields Too Large", "request head too large");
      return;
    }
    if (!in.fill(http::kMaxHead)) return;
  }
  auto req = http::parseRequestHead(in.unread().substr(0, end));
  in.consume(end);
  if (!req.ok()) {
    sendReply(conn, 400, "Bad Request", req.err.message());
    return;
  }
  md.protocolIn = "http";
  in.requestRead();

  if (req.value.method == "CONNECT") {
    auto dest = http::parseAuthority(req.value.target, 0);
    if (!dest.ok()) {
      sendReply(conn, 400, "Bad Request", dest.err.message());
      return;
    }
    md.destination = dest.value;
    static constexpr std::string_view ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (wantsSniff(rt, md)) {
      if (conn.sendAll(ok.data(), ok.size())) return;
      sniffClient(in, md);
      auto o = openTcp(rt, md);
      if (o.ok()) relay(rt, conn, o.value, in);
      return;
    }
    auto o = openTcp(rt, md);
    if (!o.ok()) {
      if (o.err.is(ErrRejected)) sendReply(conn, 403, "Forbidden", o.err.message());
      else if (net::isTimeoutCode(o.err.code())) sendReply(conn, 504, "Gateway Timeout", o.err.message());
      else sendReply(conn, 502, "Bad Gateway", o.err.message());
      return;
    }
    if (conn.sendAll(ok.data(), ok.size())) return;
    relay(rt, conn, o.value, in);
    return;
  }

  auto target = http::parseAbsoluteTarget(req.value.target);
  if (!target.ok()) {
    sendReply(conn, 400, "Bad Request", target.err.message());
    return;
  }
  md.destination = target.value.dest;
  auto o = openTcp(rt, md);
  // An unreachable origin gets no reply at all: a local health check counts
  // any reply byte as a working path, so an error page would mislead it.
  if (!o.ok()) return;
  std::string head = http::originHead(req.value, target.value);
  o.value.tracked.addUpload(head.size());
  if (o.value.upstream.sendAll(head.data(), head.size())) return;
  relay(rt, conn, o.value, in);
}

}  // namespace

void serveMixed(const std::shared_ptr<Runtime>& rt, const std::string& tag, net::Socket conn, const net::Addr& peer) {
  auto watch = rt->interrupter.watch(conn);
  conn.setNoDelay(true);
  Metadata md;
  md.network = "tcp";
  md.inboundTag = tag;
  md.inboundKind = "mixed";
  md.source = peer;
  ClientReader in(conn, rt->handshakes.enter(conn));
  if (!in.fill(http::kMaxHead)) return;
  switch (static_cast<uint8_t>(in.unread()[0])) {
    case socks::kVersion5:
      in.consume(1);
      serveSocks5(rt, conn, in, md);
      break;
    case socks::kVersion4: serveSocks4(*rt, conn, in, md); break;
    default: serveHttp(*rt, conn, in, md); break;
  }
}

}  // namespace qx::engine
