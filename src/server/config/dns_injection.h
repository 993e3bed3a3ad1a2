// Where the local DNS forwarder meets the configuration document.
#pragma once

#include <string>

#include "common/json.h"

namespace qx::server {

// The forwarder sends its upstream queries from these source ports only, so
// one route rule can send exactly that traffic straight out.
inline constexpr int dnsFwdPortLo = 53535;
inline constexpr int dnsFwdPortHi = 53790;

// The DNS server of the template that resolves through the forwarder.
inline constexpr const char* dnsTunnelTag = "dns-tunnel";

// Points the template's "dns-tunnel" server at the running local DNS
// forwarder at fwdAddr ("127.0.0.1:port"; empty: none runs, the document
// stays) and puts the forwarder's bypass rule first. The template loader
// calls it on every freshly parsed template.
void applyLocalDNSForwarderAt(Json& doc, const std::string& fwdAddr);

// The rule that routes the forwarder's own upstream queries (UDP to port 53
// from the leasing range) to "direct", so they never loop through the core.
Json dnsFwdBypassRule();

// The forwarder's bypass rule (or an equivalent one the template carries):
// an object with a "source_port_range" key whose "outbound" is "direct".
bool isDNSFwdBypassRule(const Json& rule);

}  // namespace qx::server
