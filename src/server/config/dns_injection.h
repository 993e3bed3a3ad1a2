// Where the local DNS forwarder meets the configuration document.
#pragma once

#include "common/json.h"

namespace qx::server {

// Points the template's "dns-tunnel" server at the running local DNS
// forwarder and puts the forwarder's bypass rule first. The template loader
// calls it on every freshly parsed template.
void applyLocalDNSForwarder(Json& doc);

// The forwarder's bypass rule (or an equivalent one the template carries):
// an object with a "source_port_range" key whose "outbound" is "direct".
bool isDNSFwdBypassRule(const Json& rule);

}  // namespace qx::server
