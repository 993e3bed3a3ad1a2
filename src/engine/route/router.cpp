/*
 * Picks a connection's exit by testing the rules in their stored order, and tells callers which
 * metadata the rules need.
 */
#include "engine/route/router.h"

namespace qx::engine::route {

Decision Router::decide(const Metadata& md) const {
  Decision d;
  for (const auto& r : rules_) {
    if (!r.matches(md)) continue;
    if (r.action == Action::Sniff) {
      d.sniff = true;  // the inbound sniffs when it sees this; the walk goes on
      continue;
    }
    d.action = r.action;
    // Only a route decision names an exit, so callers must look at `action` before using
    // `outbound`.
    d.outbound = r.action == Action::Route ? r.outbound : "";
    d.rule = r.description;
    return d;
  }
  // `d.sniff` survives to here, so a connection can fall to the final tag and still ask for
  // sniffing.
  d.action = Action::Route;
  d.outbound = final_;
  d.rule = "final";
  return d;
}

bool Router::usesProcess() const {
  for (const auto& r : rules_)
    if (!r.processName.empty() || !r.processPath.empty() || !r.processPathRegex.empty()) return true;
  return false;
}

bool Router::usesProtocol() const {
  for (const auto& r : rules_)
    if (!r.protocol.empty()) return true;
  return false;
}

}  // namespace qx::engine::route
