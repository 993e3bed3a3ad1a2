#include "engine/inbound/mixed.h"

#include <cstring>

#include "common/format.h"
#include "engine/dispatch.h"
#include "engine/inbound/client_stream.h"
#include "engine/inbound/http_wire.h"
#include "engine/inbound/socks_wire.h"
#include "engine/inbound/udp_associate.h"
#include "engine/relay/pipe.h"

namespace qx::engine {

MixedInbound::MixedInbound(const InboundOptions& opts, std::shared_ptr<Runtime> rt) : opts_(opts), rt_(std::move(rt)) {}

Error MixedInbound::start() {
  auto at = net::Addr::fromIP(opts_.listen, opts_.listenPort);
  if (!at.ok()) return at.err;
  // The handler captures a copy of the tag and a weak runtime, so it needs nothing of this object;
  // once the runtime is gone, a connection is just dropped.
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

std::optional<net::Addr> MixedInbound::localAddr() const { return listener_ ? listener_->localAddr() : std::nullopt; }

namespace {

void sendSocks5Reply(net::Socket& conn, uint8_t code, const net::Addr& bound) {
  uint8_t rep[3 + socks::kMaxAddrLen] = {socks::kVersion5, code, 0};
  size_t n = 3 + socks::encodeAddr(bound, rep + 3);
  (void)conn.sendAll(rep, n);  // a client gone by now fails the next read as well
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
        sniffClient(conn, in, md);
        auto o = openTcp(*rt, md);
        if (o.ok()) relay(*rt, conn, o.value, in.finish());
        return;
      }
      auto o = openTcp(*rt, md);
      if (!o.ok()) {
        sendSocks5Reply(conn, socks::replyCodeFor(o.err), net::Addr());
        return;
      }
      auto local = o.value.upstream.localAddr();
      sendSocks5Reply(conn, socks::kRepSucceeded, local.ok() ? local.value : net::Addr());
      relay(*rt, conn, o.value, in.finish());
      return;
    }
    case socks::kCmdUdpAssociate:
      in.finish();  // the association lives as long as this connection
      serveUdpAssociate(rt, md, conn);
      return;
    default: sendSocks5Reply(conn, socks::kRepCommandNotSupported, net::Addr());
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
    (void)conn.sendAll(rep, sizeof rep);  // a client gone by now fails the next read as well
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
    sniffClient(conn, in, md);
    auto o = openTcp(rt, md);
    if (o.ok()) relay(rt, conn, o.value, in.finish());
    return;
  }
  auto o = openTcp(rt, md);
  if (!o.ok()) {
    reply(0x5B, net::Addr());
    return;
  }
  auto local = o.value.upstream.localAddr();
  reply(0x5A, local.ok() ? local.value : net::Addr());
  relay(rt, conn, o.value, in.finish());
}

void sendReply(net::Socket& conn, int status, std::string_view reason, const std::string& body) {
  auto r = http::simpleReply(status, reason, body + "\n");
  (void)conn.sendAll(r.data(), r.size());  // the last word to the client: nothing follows it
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
  // unread() is a view into the reader's buffer; the parsed request holds copies, so later reads
  // cannot invalidate it.
  auto req = http::parseRequestHead(in.unread().substr(0, end));
  in.consume(end);
  if (!req.ok()) {
    sendReply(conn, 400, "Bad Request", req.err.message());
    return;
  }
  md.protocolIn = "http";
  in.requestRead();

  if (req.value.method == "CONNECT") {
    // A default port of 0 makes CONNECT name its port; a bare host gets a 400.
    auto dest = http::parseAuthority(req.value.target, 0);
    if (!dest.ok()) {
      sendReply(conn, 400, "Bad Request", dest.err.message());
      return;
    }
    md.destination = dest.value;
    static constexpr std::string_view ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (wantsSniff(rt, md)) {
      if (conn.sendAll(ok.data(), ok.size())) return;
      sniffClient(conn, in, md);
      auto o = openTcp(rt, md);
      if (o.ok()) relay(rt, conn, o.value, in.finish());
      return;
    }
    auto o = openTcp(rt, md);
    if (!o.ok()) {
      // Nothing was sent yet, so the client can still get a status: 403 for a rejection, 504 for a
      // timeout, 502 for the rest.
      if (o.err.is(ErrRejected)) sendReply(conn, 403, "Forbidden", o.err.message());
      else if (net::isTimeoutCode(o.err.code())) sendReply(conn, 504, "Gateway Timeout", o.err.message());
      else sendReply(conn, 502, "Bad Gateway", o.err.message());
      return;
    }
    if (conn.sendAll(ok.data(), ok.size())) return;
    relay(rt, conn, o.value, in.finish());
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
  // This head goes out directly, ahead of relay(), so its bytes are counted here, at their
  // rewritten size.
  o.value.tracked.addUpload(head.size());
  if (o.value.upstream.sendAll(head.data(), head.size())) return;
  relay(rt, conn, o.value, in.finish());
}

}  // namespace

void serveMixed(const std::shared_ptr<Runtime>& rt, const std::string& tag, net::Socket conn, const net::Addr& peer) {
  auto watch = rt->interrupter.watch(conn);
  (void)conn.setNoDelay(true);  // latency only: the relay works without it
  Metadata md;
  md.network = "tcp";
  md.inboundTag = tag;
  md.inboundKind = "mixed";
  md.source = peer;
  // One deadline for the whole opening exchange, and a bounded number of
  // connections waiting for their client's request (see WaitingConnections).
  ClientReader in(conn, rt->handshakes.enter([&conn] { conn.shutdownBoth(); }), kHandshakeTimeout);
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
