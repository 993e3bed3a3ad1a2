// The kinds of components a document may name. The host hands a registry to
// the engine when it builds an instance; a "type" outside it fails the build.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qx::engine {

enum class KindGroup { Inbound, Outbound, Endpoint, DNS, Service };

struct Registry {
  std::vector<std::string> inbounds;
  std::vector<std::string> outbounds;
  std::vector<std::string> endpoints;
  std::vector<std::string> dnsTransports;
  std::vector<std::string> services;

  const std::vector<std::string>& kinds(KindGroup g) const;
  bool has(KindGroup g, std::string_view kind) const;
};

// Every kind this engine knows how to build.
const Registry& defaultRegistry();

// "inbound", "outbound", "endpoint", "dns server", "service".
std::string_view groupName(KindGroup g);

}  // namespace qx::engine
