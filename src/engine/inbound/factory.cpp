/*
 * Builds the inbound that matches the kind in the options, compared exactly, and returns it
 * through the common interface; an unknown kind is an error. Nothing is bound until the caller
 * runs start().
 */
#include "common/format.h"
#include "engine/inbound/direct_in.h"
#include "engine/inbound/mixed.h"
#include "engine/inbound/tun_in.h"

namespace qx::engine {

Result<std::shared_ptr<Inbound>> makeInbound(const InboundOptions& opts, std::shared_ptr<Runtime> rt) {
  if (opts.kind == "mixed") return std::shared_ptr<Inbound>(std::make_shared<MixedInbound>(opts, std::move(rt)));
  if (opts.kind == "direct") return std::shared_ptr<Inbound>(std::make_shared<DirectInbound>(opts, std::move(rt)));
  if (opts.kind == "tun") return std::shared_ptr<Inbound>(std::make_shared<TunInbound>(opts, std::move(rt)));
  return Error::make(fmt("inbound %q: type %q has no implementation in this engine", opts.tag, opts.kind));
}

}  // namespace qx::engine
