#include "engine/dispatch.h"

#include "common/format.h"

namespace qx::engine {

const Error ErrRejected = Error::make("rejected by rule");

std::string inboundName(const Metadata& md) { return "inbound/" + md.inboundKind + "[" + md.inboundTag + "]"; }

namespace {

ConnInfo infoFor(const Metadata& md, const route::Decision& d, const net::Addr& reached) {
  ConnInfo c;
  c.network = md.network;
  c.type = md.protocolIn.empty() ? md.inboundKind : md.inboundKind + "/" + md.protocolIn;
  c.inboundTag = md.inboundTag;
  if (md.source.valid()) {
    c.sourceIP = md.source.ip();
    c.sourcePort = md.source.port();
  }
  c.destinationIP = reached.valid() ? reached.ip() : (md.destination.isIP() ? md.destination.host : "");
  c.destinationPort = md.destination.port;
  if (!md.destination.isIP()) c.host = md.destination.host;
  c.chains = {d.outbound};
  c.rule = d.rule;
  return c;
}

// The exit a decision names, or why there is none.
Result<Outbound*> exitFor(Runtime& rt, const Metadata& md, const route::Decision& d) {
  if (d.action == route::Action::Reject) {
    rt.logger.infof("%s: %s %s -> %s rejected by rule %s", inboundName(md), md.network, md.source.toString(),
                    md.destination.toString(), d.rule);
    return ErrRejected;
  }
  if (d.action == route::Action::HijackDNS) {
    rt.logger.infof("%s: %s %s -> %s: DNS hijack is not implemented yet, dropped (rule %s)", inboundName(md),
                    md.network, md.source.toString(), md.destination.toString(), d.rule);
    return ErrRejected;
  }
  Outbound* out = rt.outbound(d.outbound);
  if (!out) return Error::make(fmt("outbound %q not found", d.outbound));  // decoding makes this unreachable
  return out;
}

}  // namespace

Result<OpenedTcp> openTcp(Runtime& rt, const Metadata& md) {
  auto d = rt.router.decide(md);
  auto out = exitFor(rt, md, d);
  if (!out.ok()) return out.err;
  net::Addr reached;
  auto s = out.value->dialTcp(md.destination, rt.dialControl(), &reached);
  if (!s.ok()) {
    rt.logger.infof("%s: tcp %s -> %s via %s (%s): %s", inboundName(md), md.source.toString(),
                    md.destination.toString(), out.value->name(), d.rule, s.err.message());
    return s.err;
  }
  OpenedTcp o{std::move(s.value), rt.tracker.add(infoFor(md, d, reached))};
  if (rt.logger.enabled(LogLevel::Debug))
    rt.logger.debugf("%s: tcp %s -> %s via %s (%s)", inboundName(md), md.source.toString(), md.destination.toString(),
                   out.value->name(), d.rule);
  return o;
}

Result<OpenedUdp> openUdp(Runtime& rt, const Metadata& md) {
  auto d = rt.router.decide(md);
  auto out = exitFor(rt, md, d);
  if (!out.ok()) return out.err;
  auto c = out.value->dialUdp(md.destination, rt.dialControl());
  if (!c.ok()) {
    rt.logger.infof("%s: udp %s -> %s via %s (%s): %s", inboundName(md), md.source.toString(),
                    md.destination.toString(), out.value->name(), d.rule, c.err.message());
    return c.err;
  }
  auto remote = c.value->remote();
  OpenedUdp o{std::move(c.value), rt.tracker.add(infoFor(md, d, remote))};
  if (rt.logger.enabled(LogLevel::Debug))
    rt.logger.debugf("%s: udp %s -> %s via %s (%s)", inboundName(md), md.source.toString(), md.destination.toString(),
                   out.value->name(), d.rule);
  return o;
}

}  // namespace qx::engine
