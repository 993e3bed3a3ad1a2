#include "server/config/dns_injection.h"

#include "server/config/document.h"

namespace qx::server {

void applyLocalDNSForwarder(Json& doc) {
  // Seam for the DNS forwarder: it fills this in once it exists. Until then
  // no forwarder runs, and without one the template stays as it is.
  (void)doc;
}

bool isDNSFwdBypassRule(const Json& rule) {
  return rule.is_object() && rule.contains("source_port_range") && strOf(rule, "outbound") == "direct";
}

}  // namespace qx::server
