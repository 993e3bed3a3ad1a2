#include "engine/inbound/direct_in.h"

#include <algorithm>

#include "common/format.h"
#include "engine/dispatch.h"
#include "engine/relay/pipe.h"

namespace qx::engine {

namespace {

void serveDirect(const std::shared_ptr<Runtime>& rt, const InboundOptions& opts, net::Socket conn, const net::Addr& peer) {
  auto watch = rt->interrupter.watch(conn);
  (void)conn.setNoDelay(true);  // latency only: the relay works without it
  Metadata md;
  md.network = "tcp";
  md.inboundTag = opts.tag;
  md.inboundKind = "direct";
  md.source = peer;
  if (opts.overrideAddress.empty() || opts.overridePort == 0) {
    rt->logger.infof("%s: tcp %s: no destination (override_address/override_port unset)", inboundName(md),
                     peer.toString());
    return;
  }
  md.destination = Destination::fromHost(opts.overrideAddress, opts.overridePort);
  auto o = openTcp(*rt, md);
  if (!o.ok()) return;
  auto upWatch = rt->interrupter.watch(o.value.upstream);
  pipeTcp(conn, o.value.upstream, o.value.tracked, rt->workers);
}

}  // namespace

Error DirectInbound::start() {
  const auto& n = opts_.network;
  // An empty list means both networks.
  if (n.empty() || std::find(n.begin(), n.end(), "udp") != n.end()) {
    if (opts_.overrideAddress.empty() || opts_.overridePort == 0)
      rt_->logger.warnf("inbound/direct[%s]: no destination (override_address/override_port unset)", opts_.tag);
    auto u = startDirectUdp(opts_, rt_);
    if (!u.ok()) return u.err;
    udp_ = u.value;
    // With port 0 the system picks one, say 50000; storing it before the address below is built
    // makes TCP bind 50000 too.
    if (opts_.listenPort == 0) opts_.listenPort = directUdpAddr(*udp_).port();  // TCP takes the same port
  }
  if (!n.empty() && std::find(n.begin(), n.end(), "tcp") == n.end()) return {};
  auto at = net::Addr::fromIP(opts_.listen, opts_.listenPort);
  if (!at.ok()) return at.err;
  // The handler holds the runtime weakly and its own copy of the options, so it needs nothing of
  // this object.
  std::weak_ptr<Runtime> weak = rt_;
  InboundOptions opts = opts_;
  listener_ = std::make_shared<TcpListener>(rt_, "inbound/direct[" + opts_.tag + "]",
                                            [weak, opts](net::Socket c, net::Addr peer) {
                                              if (auto rt = weak.lock()) serveDirect(rt, opts, std::move(c), peer);
                                            });
  return listener_->listen(at.value);
}

void DirectInbound::close() {
  if (listener_) listener_->close();
  if (udp_) closeDirectUdp(*udp_);
}

std::optional<net::Addr> DirectInbound::udpAddr() const {
  if (!udp_) return std::nullopt;
  return directUdpAddr(*udp_);
}

std::optional<net::Addr> DirectInbound::localAddr() const {
  // Without TCP there is no listener_, and the UDP address stands in.
  if (listener_) return listener_->localAddr();
  return udpAddr();
}

}  // namespace qx::engine
