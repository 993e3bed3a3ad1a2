#include "engine/inbound/direct_in.h"

#include <algorithm>

#include "common/format.h"
#include "engine/dispatch.h"
#include "engine/relay/pipe.h"

namespace qx::engine {

namespace {

void serveDirect(const std::shared_ptr<Runtime>& rt, const InboundOptions& opts, net::Socket conn,
                 const net::Addr& peer) {
  auto watch = rt->interrupter.watch(conn);
  conn.setNoDelay(true);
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
  if (n.empty() || std::find(n.begin(), n.end(), "udp") != n.end())
    rt_->logger.warnf("inbound/direct[%s]: udp is not implemented yet, only tcp is served", opts_.tag);
  if (!n.empty() && std::find(n.begin(), n.end(), "tcp") == n.end()) return {};
  auto at = net::Addr::fromIP(opts_.listen, opts_.listenPort);
  if (!at.ok()) return at.err;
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
}

std::optional<net::Addr> DirectInbound::localAddr() const {
  return listener_ ? listener_->localAddr() : std::nullopt;
}

Error TunInbound::start() {
  rt_->logger.warnf("inbound/tun[%s]: the virtual adapter %q is not implemented yet, no traffic is captured", opts_.tag,
                    opts_.interfaceName.empty() ? std::string("(default)") : opts_.interfaceName);
  return {};
}

}  // namespace qx::engine
