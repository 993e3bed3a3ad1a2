// One routing rule, compiled from its JSON object.
//
// Conditions of different kinds must all hold; inside a kind, any value may
// match. Destination address conditions (domain, domain_suffix,
// domain_keyword, ip_cidr) form one kind, as do port and port_range, and
// source_port and source_port_range.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "engine/route/metadata.h"

namespace re2 {
class RE2;
}

namespace qx::engine::route {

struct PortRange {
  uint16_t lo = 0;
  uint16_t hi = 0;
  bool contains(uint16_t p) const { return p >= lo && p <= hi; }  // a reversed range holds nothing
};

struct Cidr {
  std::vector<uint8_t> prefix;  // 4 or 16 bytes
  int bits = 0;
  bool contains(const std::vector<uint8_t>& ip) const;
};

// "low:high"; a missing side means 0 or 65535. Reversed ranges are returned as written.
Result<PortRange> parsePortRange(std::string_view text);
// "10.0.0.0/8", "fd00::/8", or a bare address (a host prefix).
Result<Cidr> parseCidr(std::string_view text);

enum class Action { Route, Sniff, HijackDNS, Reject };

struct Rule {
  size_t index = 0;
  Action action = Action::Route;
  std::string outbound;     // for Action::Route
  std::string description;  // shown as the connection's "rule"
  bool invert = false;

  std::vector<std::string> inbound;
  std::vector<std::string> network;
  std::vector<std::string> protocol;
  std::vector<std::string> domain;         // lower case
  std::vector<std::string> domainSuffix;   // lower case
  std::vector<std::string> domainKeyword;  // lower case
  std::vector<Cidr> ipCidr;
  std::vector<Cidr> sourceIpCidr;
  std::vector<uint16_t> port;
  std::vector<PortRange> portRange;
  std::vector<uint16_t> sourcePort;
  std::vector<PortRange> sourcePortRange;
  std::vector<std::string> processName;
  std::vector<std::string> processPath;
  std::vector<std::shared_ptr<re2::RE2>> processPathRegex;

  bool matches(const Metadata& md) const;
};

// Compiles a rule object. Problems that only make the rule match nothing
// (a reversed port range) are reported in `warnings`, never as errors.
Result<Rule> compileRule(const Json& obj, size_t index, std::vector<std::string>* warnings);

}  // namespace qx::engine::route
