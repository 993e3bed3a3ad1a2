/*
 * Turns a destination into addresses and opens sockets to them through the configured interface.
 * Both dials resolve first and return a lookup error unchanged. TCP then tries the addresses in
 * order until one connects, while UDP uses just the first.
 */
#include "engine/outbound/direct.h"

#include "common/format.h"
#include "engine/dns/resolver.h"

namespace qx::engine {

Result<std::vector<net::Addr>> resolveDestination(const Destination& dest) {
  if (dest.isIP()) return std::vector<net::Addr>{net::Addr::fromBytes(dest.ip.data(), dest.ip.size(), dest.port)};
  if (dest.host.empty()) return Error::make("empty destination host");
  return net::Addr::resolve(dest.host, dest.port);
}

DirectOutbound::DirectOutbound(const OutboundOptions& opts)
    : Outbound(opts.kind, opts.tag), bindInterface_(opts.bindInterface) {}

Result<std::vector<net::Addr>> DirectOutbound::resolve(const Destination& dest, const DialControl& ctl) {
  // Without an engine resolver, host names fall back to net::Addr::resolve, which gets neither the
  // time limit nor the abort flag.
  if (dest.isIP() || !resolver_) return resolveDestination(dest);
  if (dest.host.empty()) return Error::make("empty destination host");
  return resolver_->lookup(dest.host, dest.port, ctl);
}

Result<net::Socket> DirectOutbound::dialTcp(const Destination& dest, const DialControl& ctl, net::Addr* reached) {
  auto addrs = resolve(dest, ctl);
  if (!addrs.ok()) return addrs.err;
  // One deadline covers all the attempts, counted from after the lookup: with 10 s, a first
  // address that fails after 7 s leaves 3 s for the next.
  const auto deadline = std::chrono::steady_clock::now() + ctl.timeout;
  static const std::atomic<bool> never{false};
  Error last;
  for (const auto& a : addrs.value) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto s = net::tcpConnectBound(a, left, ctl.abort ? *ctl.abort : never, bindInterface_);
    if (s.ok()) {
      (void)s.value.setNoDelay(true);  // latency only: the connection works without it
      if (reached) *reached = a;
      return std::move(s.value);
    }
    last = s.err;
    if (ctl.abort && ctl.abort->load()) break;
  }
  // No attempt has left an error here, for example because a zero timeout ended the loop at once.
  if (!last) last = Error::make(fmt("dial tcp %s: i/o timeout", dest.toString()));
  return last;
}

Result<std::unique_ptr<PacketConn>> DirectOutbound::dialUdp(const Destination& dest, const DialControl& ctl) {
  auto addrs = resolve(dest, ctl);
  if (!addrs.ok()) return addrs.err;
  auto s = net::udpConnectBound(addrs.value.front(), bindInterface_);
  if (!s.ok()) return s.err;
  return std::unique_ptr<PacketConn>(std::make_unique<SocketPacketConn>(std::move(s.value), addrs.value.front()));
}

}  // namespace qx::engine
