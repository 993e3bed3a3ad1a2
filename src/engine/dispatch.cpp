#include "engine/dispatch.h"

#include "common/format.h"
#include "engine/dns/hijack.h"
#include "platform/socket_owner.h"

namespace qx::engine {

const Error ErrRejected = Error::make("rejected by rule");

std::string inboundName(const Metadata& md) { return "inbound/" + md.inboundKind + "[" + md.inboundTag + "]"; }

namespace {

// Builds the table entry. The destination IP is the address actually reached if known, else the
// literal IP asked for, else empty. The host is the name asked for, or for an IP destination the
// sniffed domain, which may be empty. A "mixed" inbound that took an "http" client gets the type
// "mixed/http".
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
  c.host = md.destination.isIP() ? md.sniffedDomain : md.destination.host;
  c.processPath = md.processPath;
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
  // Only TCP gets here with this action, since openUdp handles a hijack before it looks for an
  // exit.
  if (d.action == route::Action::HijackDNS) {
    // DNS over a stream is left to the client's fallback.
    rt.logger.infof("%s: %s %s -> %s: DNS hijack answers UDP queries only, dropped (rule %s)", inboundName(md),
                    md.network, md.source.toString(), md.destination.toString(), d.rule);
    return ErrRejected;
  }
  Outbound* out = rt.outbound(d.outbound);
  if (!out) return Error::make(fmt("outbound %q not found", d.outbound));  // decoding makes this unreachable
  return out;
}

// The owning process is only knowable for programs on this machine.
Metadata withProcess(Runtime& rt, const Metadata& in) {
  Metadata md = in;
  // The lookup is skipped when it was done before, when no rule uses processes, or when the source
  // is not local.
  if (md.processDone || !rt.router.usesProcess() || !(md.localSource || net::isLoopback(md.source))) return md;
  // Set before the lookup, so a failed one is not repeated for the same connection; the process
  // fields then stay as they were.
  md.processDone = true;
  auto owner = platform::socketOwner(md.network, md.source, net::Addr());
  if (!owner.ok()) {
    if (rt.logger.enabled(LogLevel::Debug)) rt.logger.debugf("%s: %s", inboundName(md), owner.err.message());
    return md;
  }
  md.processName = owner.value.name;
  md.processPath = owner.value.path;
  return md;
}

}  // namespace

bool wantsSniff(Runtime& rt, Metadata& md) {
  if (md.sniffDone) return false;
  // A stream to a named destination already shows its domain; sniffing it
  // (which means answering the client before the dial) only pays when a rule
  // asks about the protocol.
  if (md.network == "tcp" && !md.destination.isIP() && !rt.router.usesProtocol()) return false;
  // Stored back into the caller's metadata, so the later openTcp or openUdp finds processDone set
  // and does not look the process up again.
  md = withProcess(rt, md);
  return rt.router.decide(md).sniff;
}

void sniffInto(Metadata& md, const uint8_t* data, size_t len) {
  // Set even if the bytes show nothing known, so that wantsSniff answers false from now on and an
  // inbound cannot be told to sniff twice.
  md.sniffDone = true;
  route::Sniffed s;
  if (md.network == "udp") route::sniffDns(data, len, &s);
  else route::sniffStream(data, len, &s);
  md.sniffed = s.protocol;
  md.sniffedDomain = s.domain;
}

Result<OpenedTcp> openTcp(Runtime& rt, const Metadata& in) {
  const Metadata md = withProcess(rt, in);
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

Result<OpenedUdp> openUdp(Runtime& rt, const Metadata& in) {
  const Metadata md = withProcess(rt, in);
  auto d = rt.router.decide(md);
  if (d.action == route::Action::HijackDNS) {
    auto remote = md.destination.isIP()
                      ? net::Addr::fromBytes(md.destination.ip.data(), md.destination.ip.size(), md.destination.port)
                      : net::Addr();
    d.outbound = "hijack-dns";
    OpenedUdp o{std::make_unique<dns::HijackConn>(*rt.resolver, remote, rt.dialControl()),
                rt.tracker.add(infoFor(md, d, remote)), true};
    if (rt.logger.enabled(LogLevel::Debug))
      rt.logger.debugf("%s: udp %s -> %s answered by the engine's dns (%s)", inboundName(md), md.source.toString(),
                       md.destination.toString(), d.rule);
    return o;
  }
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
