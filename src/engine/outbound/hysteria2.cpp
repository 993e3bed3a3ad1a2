/*
 * Carries flows through one hysteria2 client that both dials share. The constructor translates the
 * exit's options into the client's. Each dial checks the configuration and the destination, passes
 * the destination on as text, and puts the exit's name on the client's errors.
 */
#include "engine/outbound/hysteria2.h"

#include "common/format.h"
#include "common/settings.h"
#include "engine/wrap.h"

namespace qx::engine {

namespace {

hysteria2::ClientOptions clientOptions(const OutboundOptions& o) {
  hysteria2::ClientOptions c;
  c.server = o.server;
  c.serverPort = o.serverPort;
  c.password = o.password;
  c.serverName = o.tlsServerName;
  c.insecure = o.tlsInsecure;
  // The extra bundle every HTTPS client of the program trusts (tests' own CA).
  c.caFile = settings::caFile();
  c.downMbps = o.downMbps;
  c.bindInterface = o.bindInterface;
  return c;
}

// Gives a default net::Addr for a host name, since no lookup is done here; dialUdp passes that to
// the client beside the textual destination.
net::Addr addrOf(const Destination& dest) {
  return dest.isIP() ? net::Addr::fromBytes(dest.ip.data(), dest.ip.size(), dest.port) : net::Addr();
}

}  // namespace

Hysteria2Outbound::Hysteria2Outbound(const OutboundOptions& opts)
    : Outbound(opts.kind, opts.tag), server_(opts.server), serverPort_(opts.serverPort), client_(clientOptions(opts)) {}

// Checked on each dial and not in the constructor, which cannot return an error, so an incomplete
// exit can be built and fails when used.
Error Hysteria2Outbound::configured() const {
  if (server_.empty() || serverPort_ == 0) return Error::make(fmt("%s: no server and server_port configured", name()));
  return {};
}

Result<net::Socket> Hysteria2Outbound::dialTcp(const Destination& dest, const DialControl& ctl, net::Addr* reached) {
  if (auto e = configured()) return e;
  if (dest.host.empty() || dest.port == 0) return Error::make(fmt("%s: no destination", name()));
  auto s = client_.dialTcp(dest.toString(), ctl);
  if (!s.ok()) return wrapError(name(), s.err);
  // For a host name the caller's value stays untouched, as the address is not known here.
  if (reached && dest.isIP()) *reached = addrOf(dest);
  return std::move(s.value);
}

Result<std::unique_ptr<PacketConn>> Hysteria2Outbound::dialUdp(const Destination& dest, const DialControl& ctl) {
  if (auto e = configured()) return e;
  if (dest.host.empty() || dest.port == 0) return Error::make(fmt("%s: no destination", name()));
  auto c = client_.dialUdp(dest.toString(), addrOf(dest), ctl);
  if (!c.ok()) return wrapError(name(), c.err);
  return std::move(c.value);
}

}  // namespace qx::engine
