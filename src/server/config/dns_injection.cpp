#include "server/config/dns_injection.h"

#include "common/format.h"
#include "server/config/document.h"
#include "server/shell/log.h"

namespace qx::server {
namespace {

// host and port of "host:port" or "[v6]:port", with the standard library
// messages of the backend's address splitting.
Error splitHostPort(const std::string& hostport, std::string& host, std::string& port) {
  auto addrErr = [&](const char* why) { return Error::make(fmt("address %s: %s", hostport, why)); };
  size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) return addrErr("missing port in address");
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string::npos) return addrErr("missing ']' in address");
    if (close + 1 == hostport.size()) return addrErr("missing port in address");
    if (close + 1 != colon)
      return addrErr(hostport[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = hostport.substr(1, close - 1);
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string::npos) return addrErr("too many colons in address");
    if (host.find_first_of("[]") != std::string::npos) return addrErr("unexpected '[' or ']' in address");
  }
  port = hostport.substr(colon + 1);
  return {};
}

// A decimal port number, as the core expects under "server_port".
Result<int> portNumber(const std::string& text) {
  // At most five digits, so std::stoi cannot overflow; 70000 gets past this line and fails the
  // range test.
  bool digits = !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::stoi(text) > 65535) return Error::make(fmt("parsing %q: invalid port number", text));
  return std::stoi(text);
}

}  // namespace

void applyLocalDNSForwarderAt(Json& doc, const std::string& fwdAddr) {
  if (fwdAddr.empty()) return;  // no forwarder runs: the template's server stays
  std::string host, portText;
  if (Error err = splitHostPort(fwdAddr, host, portText)) {
    logMsg("[DNS] 转发器地址 %q 解析不了, 跳过注入: %v", fwdAddr, err);
    return;
  }
  auto port = portNumber(portText);
  if (!port.ok()) {
    logMsg("[DNS] 转发器端口 %q 不是数字, 跳过注入: %v", portText, port.err);
    return;
  }
  if (!doc.is_object()) return;
  auto dnsIt = doc.find("dns");
  if (dnsIt == doc.end() || !dnsIt->is_object()) return;

  bool matched = false;
  // Each server with the tag is rewritten, not only the first.
  for (Json* server : objs(*dnsIt, "servers")) {
    if (strOf(*server, "tag") != dnsTunnelTag) continue;
    (*server)["server"] = host;
    (*server)["server_port"] = port.value;
    // The forwarder is local, so a query sent out through a tunnel exit would not reach it.
    server->erase("detour");
    matched = true;
  }
  // Leaves before the route is touched, so no bypass rule is added for a forwarder the document
  // does not use.
  if (!matched) {
    logMsg("[DNS] 模板里没有 tag=%s, 跳过注入 (转发器 %s 白起了)", dnsTunnelTag, fwdAddr);
    return;
  }

  Json& route = routeOf(doc);
  // Works on a copy; a missing or malformed "rules" starts as an empty list and is replaced.
  Json rules = Json::array();
  if (auto it = route.find("rules"); it != route.end() && it->is_array()) rules = *it;
  bool present = false;
  for (const Json& rule : rules)
    if (isDNSFwdBypassRule(rule)) present = true;
  if (!present) {
    // Rules are tried in order, so it goes first: an earlier match could send the forwarder's
    // queries to another exit.
    rules.insert(rules.begin(), dnsFwdBypassRule());
    route["rules"] = std::move(rules);
  }
  logMsg("[DNS] dns-tunnel -> %s (本地转发, 1.1.1.1 超时即回退国内)", fwdAddr);
}

Json dnsFwdBypassRule() {
  // The source port range is what tells the forwarder's UDP queries to port 53 from those of other
  // programs, so the forwarder has to send from within it.
  return Json{{"action", "route"},
              {"network", Json::array({"udp"})},
              {"port", Json::array({53})},
              {"source_port_range", Json::array({fmt("%d:%d", dnsFwdPortLo, dnsFwdPortHi)})},
              {"outbound", "direct"}};
}

// Looks only at the presence of a source port range and the "direct" exit, not at the range
// itself, so a bypass rule with other port limits is recognised too.
bool isDNSFwdBypassRule(const Json& rule) {
  return rule.is_object() && rule.contains("source_port_range") && strOf(rule, "outbound") == "direct";
}

}  // namespace qx::server
