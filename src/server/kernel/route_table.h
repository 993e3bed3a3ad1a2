// Reading the IPv4 routing table as route.exe prints it, in English or
// Chinese: the physical default gateway, the rows with their prefixes and
// metrics, and whether an interface address holds the default route.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qx::server {

// Gateway-column texts meaning "no gateway, the network is on the link".
constexpr std::array<std::string_view, 3> onLinkTokens() { return {"on-link", "在链路上", "链路上"}; }

// Metric of a default row that prints none: after every row that does.
inline constexpr long long noMetric = 1LL << 30;

struct gatewayCandidate {
  std::string gateway;
  long long metric = 0;
  std::string iface;
};

struct ipv4Prefix {
  uint32_t base = 0;  // destination AND mask, host order
  uint8_t bits = 0;   // leading one bits of the mask
  bool operator==(const ipv4Prefix&) const = default;
};

struct routeRow {
  ipv4Prefix prefix;
  long long metric = 0;
  std::string ifaceIP;
  bool operator==(const routeRow&) const = default;
};

bool isOnLink(std::string_view s);

// Dotted-quad IPv4 in host order; none for anything else.
std::optional<uint32_t> parseIPv4(std::string_view s);

// The gateway of the default row with the lowest metric (the first listed
// on a tie); on-link, non-address, unspecified and loopback gateways are
// skipped.
Result<std::string> parseDefaultGateway(std::string_view out);

// Rows of five or more fields whose destination and mask are IPv4 and whose
// last field is a number, in the order printed.
std::vector<routeRow> parseRouteRows(std::string_view out);

// The interface address holds a default route (0/0 or a half 0/1, 128/1)
// and its best metric beats the first listed row of every other interface.
bool ownsDefaultRoute(std::string_view out, const std::string& ifaceIP);

// Failure texts of route.exe, English and Chinese.
bool isRouteAlreadyExists(std::string_view text);
bool isRouteNotFound(std::string_view text);

}  // namespace qx::server
