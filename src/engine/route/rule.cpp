/*
 * Compiles a routing rule from JSON and tests connections against it. compileRule walks the
 * object's keys once, hands each value to a parsing helper and stops at the first error, building
 * the readable description as it goes. Rule::matches then reads the filled lists: an empty list
 * means that condition was not set, and `invert` flips the result at the very end. Names are
 * lowered at compile time so that matching only has to lower the connection's host.
 */
#include "engine/route/rule.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/format.h"

namespace qx::engine::route {

namespace {

std::string lower(std::string s) {
  // The cast to unsigned char matters: passing a negative char to tolower is undefined.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool parsePortNumber(std::string_view s, uint16_t* out) {
  // Five characters are enough for 65535 and keep the value below 100000, so it cannot overflow
  // `unsigned`. "00080" is accepted as 80, while "000080" is refused.
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The parse must end at the last character, otherwise "80x" would pass as 80.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v > 65535) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

// A value that may be one string or a list of strings.
Result<std::vector<std::string>> stringList(const Json& v, std::string_view key) {
  std::vector<std::string> out;
  if (v.is_string()) {
    out.push_back(v.get<std::string>());
    return out;
  }
  if (!v.is_array()) return Error::make(fmt("%s: expected a string or a list of strings", std::string(key)));
  for (const auto& e : v) {
    // One element of the wrong type fails the whole list, so a rule is never compiled with some of
    // its values dropped.
    if (!e.is_string()) return Error::make(fmt("%s: expected a string or a list of strings", std::string(key)));
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<uint16_t> portValue(const Json& v, std::string_view key) {
  if (v.is_number()) {
    double d = v.get<double>();
    // The range is tested before the cast because converting an out-of-range double to uint16_t is
    // undefined. 443.0 passes as 443, 443.5 is refused, and so is the string "443".
    if (d >= 0 && d <= 65535 && std::floor(d) == d) return static_cast<uint16_t>(d);
  }
  return Error::make(fmt("%s: %s is not a port number", std::string(key), marshalJSON(v)));
}

// A value that may be one port or a list of ports.
Result<std::vector<uint16_t>> portList(const Json& v, std::string_view key) {
  std::vector<uint16_t> out;
  if (v.is_array()) {
    for (const auto& e : v) {
      auto p = portValue(e, key);
      if (!p.ok()) return p.err;
      out.push_back(p.value);
    }
    return out;
  }
  auto p = portValue(v, key);
  if (!p.ok()) return p.err;
  out.push_back(p.value);
  return out;
}

// Short text of a value for the rule's description: strings bare, lists in brackets.
std::string valueText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  // Nested values go through the same function, so [80, 443] becomes "[80 443]".
  if (v.is_array()) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) s += ' ';
      s += valueText(v[i]);
    }
    return s + "]";
  }
  return marshalJSON(v);
}

bool inList(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool hostEndsWith(const std::string& host, const std::string& suffix) {
  if (suffix.empty()) return false;
  // A leading dot asks for subdomains only: ".example.com" takes "a.example.com" but not
  // "example.com".
  if (suffix.front() == '.') return host.size() > suffix.size() && host.ends_with(suffix);
  if (host == suffix) return true;
  // Without a leading dot the suffix must start at a label boundary: "example.com" takes
  // "a.example.com" but not "notexample.com". The size test comes first, since the index of the
  // preceding character would wrap around for a host no longer than the suffix.
  return host.size() > suffix.size() && host.ends_with(suffix) && host[host.size() - suffix.size() - 1] == '.';
}

// Ports and ranges are alternatives. Two empty lists give false, so callers first check that at
// least one is filled.
bool anyPort(const std::vector<uint16_t>& ports, const std::vector<PortRange>& ranges, uint16_t p) {
  for (auto x : ports)
    if (x == p) return true;
  for (const auto& r : ranges)
    if (r.contains(p)) return true;
  return false;
}

}  // namespace

bool Cidr::contains(const std::vector<uint8_t>& ip) const {
  // Addresses of different families never match, and an empty address matches no parsed prefix. It
  // also keeps the comparisons below inside both vectors.
  if (ip.size() != prefix.size()) return false;
  int full = bits / 8, rest = bits % 8;
  if (!std::equal(prefix.begin(), prefix.begin() + full, ip.begin())) return false;
  // Needed for full-length prefixes too: with /32 on IPv4, `full` is 4 and prefix[4] would be past
  // the end.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (prefix[full] & mask) == (ip[full] & mask);
}

Result<PortRange> parsePortRange(std::string_view text) {
  auto colon = text.find(':');
  // Exactly one colon is required, so a single port such as "80" is not a range.
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
    return Error::make(fmt("bad port range %q", std::string(text)));
  auto lo = text.substr(0, colon), hi = text.substr(colon + 1);
  // These bounds stay in place for a side left out: "1000:" gives 1000 to 65535 and ":1024" gives
  // 0 to 1024.
  PortRange r{0, 65535};
  // A lone ":" is refused instead of standing for every port.
  if (lo.empty() && hi.empty()) return Error::make(fmt("bad port range %q", std::string(text)));
  if (!lo.empty() && !parsePortNumber(lo, &r.lo)) return Error::make(fmt("bad port range %q", std::string(text)));
  if (!hi.empty() && !parsePortNumber(hi, &r.hi)) return Error::make(fmt("bad port range %q", std::string(text)));
  return r;
}

Result<Cidr> parseCidr(std::string_view text) {
  std::string addr(text);
  // -1 means that no length was written, which keeps a bare address apart from an explicit "/0".
  int bits = -1;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    addr = std::string(text.substr(0, slash));
    auto b = text.substr(slash + 1);
    unsigned v = 0;
    auto r = std::from_chars(b.data(), b.data() + b.size(), v);
    if (b.empty() || r.ec != std::errc() || r.ptr != b.data() + b.size() || v > 128)
      return Error::make(fmt("bad prefix %q", std::string(text)));
    bits = static_cast<int>(v);
  }
  auto a = net::Addr::fromIP(addr, 0);
  if (!a.ok()) return Error::make(fmt("bad prefix %q", std::string(text)));
  Cidr c;
  c.prefix = a.value.ipBytes();
  int maxBits = static_cast<int>(c.prefix.size() * 8);
  if (bits < 0) bits = maxBits;
  if (bits > maxBits) return Error::make(fmt("bad prefix %q", std::string(text)));
  c.bits = bits;
  return c;
}

// The error texts do not carry `index`, while the warnings do. `warnings` may be null, in which
// case reversed ranges are accepted silently.
Result<Rule> compileRule(const Json& obj, size_t index, std::vector<std::string>* warnings) {
  if (!obj.is_object()) return Error::make("expected an object");
  Rule r;
  r.index = index;
  std::string conditions;

  // These three helpers append to a field of `r` and return an empty Error on success. They put
  // the key into their messages, so the key loop can pass errors on unchanged.
  auto strings = [&](const std::string& key, const Json& v, std::vector<std::string>* out, bool lowerCase) -> Error {
    auto l = stringList(v, key);
    if (!l.ok()) return l.err;
    for (auto& s : l.value) out->push_back(lowerCase ? lower(s) : s);
    return {};
  };
  auto ranges = [&](const std::string& key, const Json& v, std::vector<PortRange>* out) -> Error {
    auto l = stringList(v, key);
    if (!l.ok()) return l.err;
    for (const auto& s : l.value) {
      auto pr = parsePortRange(s);
      if (!pr.ok()) return Error::make(fmt("%s: %s", key, pr.err.message()));
      // The range is still stored. Dropping it could leave the list empty, and an empty list would
      // turn a condition that matches nothing into no condition.
      if (pr.value.lo > pr.value.hi && warnings)
        warnings->push_back(fmt("route.rules[%d]: %s %q is reversed and matches nothing", index, key, s));
      out->push_back(pr.value);
    }
    return {};
  };
  auto cidrs = [&](const std::string& key, const Json& v, std::vector<Cidr>* out) -> Error {
    auto l = stringList(v, key);
    if (!l.ok()) return l.err;
    for (const auto& s : l.value) {
      auto c = parseCidr(s);
      if (!c.ok()) return Error::make(fmt("%s: %s", key, c.err.message()));
      out->push_back(c.value);
    }
    return {};
  };

  std::string actionName;
  for (const auto& [key, v] : obj.items()) {
    Error err;
    // Keys count as conditions unless their branch clears this flag, and only conditions enter the
    // description. A new option key must clear it too.
    bool isCondition = true;
    if (key == "inbound") err = strings(key, v, &r.inbound, false);
    else if (key == "network") err = strings(key, v, &r.network, true);
    else if (key == "protocol") err = strings(key, v, &r.protocol, true);
    else if (key == "domain") err = strings(key, v, &r.domain, true);
    else if (key == "domain_suffix") err = strings(key, v, &r.domainSuffix, true);
    else if (key == "domain_keyword") err = strings(key, v, &r.domainKeyword, true);
    else if (key == "ip_cidr") err = cidrs(key, v, &r.ipCidr);
    else if (key == "source_ip_cidr") err = cidrs(key, v, &r.sourceIpCidr);
    else if (key == "port") {
      auto l = portList(v, key);
      if (l.ok()) r.port = l.value;
      else err = l.err;
    } else if (key == "source_port") {
      auto l = portList(v, key);
      if (l.ok()) r.sourcePort = l.value;
      else err = l.err;
    } else if (key == "port_range") err = ranges(key, v, &r.portRange);
    else if (key == "source_port_range") err = ranges(key, v, &r.sourcePortRange);
    else if (key == "process_name") err = strings(key, v, &r.processName, false);
    else if (key == "process_path") err = strings(key, v, &r.processPath, false);
    else if (key == "process_path_regex") {
      std::vector<std::string> pats;
      err = strings(key, v, &pats, false);
      for (const auto& p : pats) {
        // Stops at the first bad expression, so a later one cannot overwrite its error.
        if (err) break;
        // Compiled once here, so matching a connection only runs the expression. Quiet keeps RE2
        // from logging a bad pattern, whose reason goes into the error instead. The shared pointer
        // lets a Rule be copied although RE2 objects cannot be.
        auto re = std::make_shared<re2::RE2>(p, re2::RE2::Quiet);
        if (!re->ok()) err = Error::make(fmt("%s: bad expression %q: %s", key, p, re->error()));
        else r.processPathRegex.push_back(std::move(re));
      }
    } else if (key == "invert") {
      isCondition = false;
      if (!v.is_boolean()) err = Error::make("invert: expected a boolean");
      else r.invert = v.get<bool>();
    } else if (key == "action") {
      isCondition = false;
      if (!v.is_string()) err = Error::make("action: expected a string");
      else actionName = v.get<std::string>();
    } else if (key == "outbound") {
      isCondition = false;
      if (!v.is_string()) err = Error::make("outbound: expected a string");
      else r.outbound = v.get<std::string>();
    } else if (key == "type") {
      isCondition = false;
      if (!v.is_string() || v.get<std::string>() != "default")
        err = Error::make(fmt("type: rule type %s is not supported", marshalJSON(v)));
    } else if (key == "sniffer" || key == "timeout" || key == "method") {
      isCondition = false;  // options of the sniff and reject actions
    } else {
      err = Error::make(fmt("unknown field %q", key));
    }
    if (err) return err;
    if (isCondition) {
      // Conditions appear in the order in which the object yields its keys.
      if (!conditions.empty()) conditions += ' ';
      conditions += key + "=" + valueText(v);
    }
  }

  // A missing action means route, the one action that needs an outbound. This can be checked only
  // after the loop, as the keys may come in any order.
  if (actionName.empty() || actionName == "route") {
    r.action = Action::Route;
    if (r.outbound.empty()) return Error::make("missing outbound");
  } else if (actionName == "sniff") {
    r.action = Action::Sniff;
  } else if (actionName == "hijack-dns") {
    r.action = Action::HijackDNS;
  } else if (actionName == "reject") {
    r.action = Action::Reject;
  } else {
    return Error::make(fmt("unknown action %q", actionName));
  }

  // A rule with domain_suffix "example.com", port [80, 443] and outbound "proxy" reads
  // "domain_suffix=example.com port=[80 443] => route(proxy)". Without conditions only the action
  // is shown.
  std::string act = r.action == Action::Route ? "route(" + r.outbound + ")" : actionName;
  if (r.invert) conditions = "invert " + conditions;
  r.description = conditions.empty() ? act : conditions + " => " + act;
  return r;
}

bool Rule::matches(const Metadata& md) const {
  // A lambda, so that each early return below still passes through `invert`.
  auto all = [&]() -> bool {
    if (!inbound.empty() && !inList(inbound, md.inboundTag)) return false;
    if (!network.empty() && !inList(network, md.network)) return false;
    // Before sniffing has found a protocol this condition fails, which makes an inverted rule
    // match.
    if (!protocol.empty() && (md.sniffed.empty() || !inList(protocol, md.sniffed))) return false;

    if (!domain.empty() || !domainSuffix.empty() || !domainKeyword.empty() || !ipCidr.empty()) {
      bool hit = false;
      // The name asked for, or the one sniffing found when an address was asked for.
      std::string host = lower(md.destination.isIP() ? md.sniffedDomain : md.destination.host);
      // A fully qualified name may end in a dot; "example.com." is compared as "example.com".
      if (!host.empty() && host.back() == '.') host.pop_back();
      // An address with no sniffed name leaves the host empty, so only ip_cidr can still hit.
      if (!host.empty()) {
        hit = inList(domain, host) ||
              std::any_of(domainSuffix.begin(), domainSuffix.end(), [&](const auto& s) { return hostEndsWith(host, s); }) ||
              std::any_of(domainKeyword.begin(), domainKeyword.end(),
                          [&](const auto& k) { return host.find(k) != std::string::npos; });
      }
      // An alternative to the name tests, not an extra demand. Host names are not resolved here,
      // so ip_cidr cannot match a destination given by name.
      if (!hit && md.destination.isIP())
        hit = std::any_of(ipCidr.begin(), ipCidr.end(), [&](const Cidr& c) { return c.contains(md.destination.ip); });
      if (!hit) return false;
    }
    if (!sourceIpCidr.empty()) {
      // An unknown source becomes an empty address, which fails against every parsed prefix.
      auto src = md.source.valid() ? md.source.ipBytes() : std::vector<uint8_t>{};
      if (!std::any_of(sourceIpCidr.begin(), sourceIpCidr.end(), [&](const Cidr& c) { return c.contains(src); }))
        return false;
    }
    if ((!port.empty() || !portRange.empty()) && !anyPort(port, portRange, md.destination.port)) return false;
    if (!sourcePort.empty() || !sourcePortRange.empty()) {
      // Validity is tested first, so the port of an unset source is never compared.
      if (!md.source.valid() || !anyPort(sourcePort, sourcePortRange, md.source.port())) return false;
    }
    // With no owning process found, process conditions never hold.
    if (!processName.empty() && (md.processName.empty() || !inList(processName, md.processName))) return false;
    if (!processPath.empty() && (md.processPath.empty() || !inList(processPath, md.processPath))) return false;
    if (!processPathRegex.empty()) {
      // Without this, an expression that accepts empty text, such as ".*", would match a
      // connection whose process is unknown.
      if (md.processPath.empty()) return false;
      // The expression may match anywhere in the path; it needs ^ and $ to cover the whole of it.
      if (!std::any_of(processPathRegex.begin(), processPathRegex.end(),
                       [&](const auto& re) { return re2::RE2::PartialMatch(md.processPath, *re); }))
        return false;
    }
    return true;
  };
  // A rule without conditions matches every connection, or none when inverted.
  return all() != invert;
}

}  // namespace qx::engine::route
