/*
 * Picks the Outbound class for a decoded exit by comparing its kind with fixed names, and passes
 * the same options to the constructor chosen.
 */
#include "common/format.h"
#include "engine/outbound/direct.h"
#include "engine/outbound/hysteria2.h"
#include "engine/outbound/outbound.h"
#include "engine/outbound/socks.h"
#include "engine/outbound/trojan.h"
#include "engine/outbound/wireguard.h"

namespace qx::engine {

Result<std::unique_ptr<Outbound>> makeOutbound(const OutboundOptions& opts) {
  if (opts.kind == "direct") return std::unique_ptr<Outbound>(std::make_unique<DirectOutbound>(opts));
  if (opts.kind == "socks") return std::unique_ptr<Outbound>(std::make_unique<SocksOutbound>(opts));
  if (opts.kind == "trojan") return std::unique_ptr<Outbound>(std::make_unique<TrojanOutbound>(opts));
  if (opts.kind == "wireguard") return std::unique_ptr<Outbound>(std::make_unique<WireGuardEndpoint>(opts));
  if (opts.kind == "hysteria2") return std::unique_ptr<Outbound>(std::make_unique<Hysteria2Outbound>(opts));
  // Reached for a kind that has no branch above, even if the registry accepted it while decoding.
  // A new kind therefore needs a branch here as well.
  return Error::make(fmt("%s %q: type %q has no implementation in this engine", opts.endpoint ? "endpoint" : "outbound",
                         opts.tag, opts.kind));
}

}  // namespace qx::engine
