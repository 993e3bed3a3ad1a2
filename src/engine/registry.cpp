/*
 * Answers which component kinds exist by exact, case-sensitive search of the list that `kinds`
 * picks for a group.
 */
#include "engine/registry.h"

#include <algorithm>

namespace qx::engine {

const std::vector<std::string>& Registry::kinds(KindGroup g) const {
  switch (g) {
    case KindGroup::Inbound: return inbounds;
    case KindGroup::Outbound: return outbounds;
    case KindGroup::Endpoint: return endpoints;
    case KindGroup::DNS: return dnsTransports;
    case KindGroup::Service: return services;
  }
  // Reached only by a value outside the enum, so the function still returns a valid reference.
  return services;
}

bool Registry::has(KindGroup g, std::string_view kind) const {
  const auto& list = kinds(g);
  return std::find(list.begin(), list.end(), kind) != list.end();
}

const Registry& defaultRegistry() {
  // The braces fill the fields by position, so reordering Registry's members would move kinds into
  // other groups. Built on the first call and shared afterwards.
  static const Registry r{
      {"tun", "mixed", "direct"},
      {"direct", "trojan", "hysteria2", "socks"},
      {"wireguard"},
      {"tcp", "udp", "hosts", "local"},
      {"resolved"},
  };
  return r;
}

std::string_view groupName(KindGroup g) {
  switch (g) {
    case KindGroup::Inbound: return "inbound";
    case KindGroup::Outbound: return "outbound";
    case KindGroup::Endpoint: return "endpoint";
    case KindGroup::DNS: return "dns server";
    case KindGroup::Service: return "service";
  }
  return "";
}

}  // namespace qx::engine
