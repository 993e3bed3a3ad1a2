/*
 * Turns the JSON configuration into an Options value, or into an error whose text names the place
 * in the document. The opt* helpers read one member and leave the target as it was when the member
 * is missing or null, so callers set defaults before the call. On top of them stands a decoder for
 * each section, which checks values as it copies them. decodeOptions runs the decoders in a fixed
 * order, because the route and dns sections refer to exits by tag. An error ends the decoding at
 * once, but a wireguard endpoint with unusable values is kept with its problem noted.
 */
#include "engine/options.h"

#include <cmath>
#include <set>

#include "common/format.h"
#include "engine/wireguard/device.h"
#include "platform/net.h"

namespace qx::engine {

namespace {

// "inbounds[2] (tag "x")" or "inbounds[2]".
std::string where(std::string_view list, size_t i, const std::string& tag) {
  if (tag.empty()) return fmt("%s[%d]", std::string(list), i);
  return fmt("%s[%d] (tag %q)", std::string(list), i, tag);
}

Error typeError(const std::string& path, std::string_view want) {
  return Error::make(fmt("%s: expected %s", path, std::string(want)));
}

// Reads an optional string member; a member of another type is an error.
Error optString(const Json& obj, const char* key, const std::string& path, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return typeError(path + "." + key, "a string");
  *out = it->get<std::string>();
  return {};
}

// Nothing is converted: the number 1 or the string "true" is a type error, not true.
Error optBool(const Json& obj, const char* key, const std::string& path, bool* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return typeError(path + "." + key, "a boolean");
  *out = it->get<bool>();
  return {};
}

// Also reads mtu, which the callers check or pass on, and the keepalive interval, so those share
// the range 0 to 65535. A 0 in the document and a missing member look the same to a caller that
// starts from 0.
Error optPort(const Json& obj, const char* key, const std::string& path, uint16_t* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_number()) {
    double d = it->get<double>();
    // The number is judged as a double, before the cast could cut it: 443 and 443.0 pass, while
    // 443.5, -1 and 65536 fall through to the error.
    if (d >= 0 && d <= 65535 && std::floor(d) == d) {
      *out = static_cast<uint16_t>(d);
      return {};
    }
  }
  return typeError(path + "." + key, "a port number (0 to 65535)");
}

// Appends to *out instead of replacing it, so several keys can be gathered into one list. A single
// string counts as a list of one. After an error *out may hold the entries read before the bad
// one.
Error optStringList(const Json& obj, const char* key, const std::string& path, std::vector<std::string>* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_string()) {
    out->push_back(it->get<std::string>());
    return {};
  }
  if (!it->is_array()) return typeError(path + "." + key, "a string or a list of strings");
  for (const auto& e : *it) {
    if (!e.is_string()) return typeError(path + "." + key, "a string or a list of strings");
    out->push_back(e.get<std::string>());
  }
  return {};
}

// The array under key; missing means empty.
Result<const Json*> optArray(const Json& obj, const char* key, const std::string& path) {
  // One shared empty array stands in for a missing list, so callers can loop without a null check.
  // In the other case the pointer leads into the document itself and is good only while that
  // lives.
  static const Json empty = Json::array();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return &empty;
  // Top-level sections pass an empty path, and the test keeps their error text from starting with
  // a dot.
  if (!it->is_array()) return typeError(path.empty() ? key : path + "." + key, "a list");
  return &*it;
}

// Works like optArray. On the empty object that stands for a missing section each member lookup
// finds nothing, so the section's defaults stay in place.
Result<const Json*> optObject(const Json& obj, const char* key, const std::string& path) {
  static const Json empty = Json::object();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return &empty;
  if (!it->is_object()) return typeError(path.empty() ? key : path + "." + key, "an object");
  return &*it;
}

// "type" and "tag" of one component, the kind checked against the registry.
Error kindAndTag(const Json& e, const std::string& at, KindGroup group, const Registry& reg, std::string* kind,
                 std::string* tag) {
  // Comes first because the lookups below need an object; a string or number in the list is
  // reported by its index.
  if (!e.is_object()) return typeError(at, "an object");
  // The tag is read before the type, but the texts here still name the entry by the path passed
  // in, since callers build the path with the tag only afterwards.
  if (auto err = optString(e, "tag", at, tag)) return err;
  auto it = e.find("type");
  if (it == e.end() || !it->is_string() || it->get<std::string>().empty())
    return Error::make(fmt("%s: missing %s type", at, std::string(groupName(group))));
  *kind = it->get<std::string>();
  // The registry decides per group, so a type known as an outbound is still refused as an inbound
  // unless it is registered there too.
  if (!reg.has(group, *kind))
    return Error::make(fmt("%s: unknown %s type %q", at, std::string(groupName(group)), *kind));
  return {};
}

Error decodeLog(const Json& doc, LogOptions* log) {
  auto obj = optObject(doc, "log", "");
  if (!obj.ok()) return obj.err;
  const Json& o = *obj.value;
  std::string level;
  if (auto err = optBool(o, "disabled", "log", &log->disabled)) return err;
  if (auto err = optString(o, "level", "log", &level)) return err;
  if (auto err = optString(o, "output", "log", &log->output)) return err;
  if (auto err = optBool(o, "timestamp", "log", &log->timestamp)) return err;
  // The level goes through parseLogLevel even when the document gives none, so its answer, not the
  // default in LogOptions, decides what is stored.
  auto lv = parseLogLevel(level);
  if (!lv.ok()) return Error::make(fmt("log.level: %s", lv.err.message()));
  log->level = lv.value;
  return {};
}

Error decodeInbounds(const Json& doc, const Registry& reg, Options* out) {
  auto list = optArray(doc, "inbounds", "");
  if (!list.ok()) return list.err;
  std::set<std::string> tags;
  for (size_t i = 0; i < list.value->size(); ++i) {
    const Json& e = (*list.value)[i];
    InboundOptions in;
    // The first path carries the index alone because the tag is not known yet; the one built after
    // this call includes it for the errors that follow.
    if (auto err = kindAndTag(e, where("inbounds", i, ""), KindGroup::Inbound, reg, &in.kind, &in.tag)) return err;
    const std::string at = where("inbounds", i, in.tag);
    // insert().second is false when the tag is already in the set. Untagged inbounds skip the
    // test, so several of them may stand side by side.
    if (!in.tag.empty() && !tags.insert(in.tag).second) return Error::make(fmt("duplicate inbound tag %q", in.tag));
    if (in.kind == "mixed" || in.kind == "direct") {
      // Set before the read, so an inbound without "listen" is reachable from this machine only.
      // The check after the port refuses host names, as it accepts IP addresses alone.
      in.listen = "127.0.0.1";
      if (auto err = optString(e, "listen", at, &in.listen)) return err;
      if (auto err = optPort(e, "listen_port", at, &in.listenPort)) return err;
      if (!net::Addr::fromIP(in.listen, in.listenPort).ok())
        return Error::make(fmt("%s.listen: %q is not an IP address", at, in.listen));
    }
    if (in.kind == "mixed") {
      auto users = e.find("users");
      // A missing, null or empty list passes. Anything else is refused rather than ignored,
      // because ignoring it would open the listener without the login that the document asks for.
      if (users != e.end() && !users->is_null() && !(users->is_array() && users->empty()))
        return Error::make(fmt("%s.users: user authentication is not supported", at));
    }
    if (in.kind == "direct") {
      if (auto err = optString(e, "override_address", at, &in.overrideAddress)) return err;
      if (auto err = optPort(e, "override_port", at, &in.overridePort)) return err;
      // An absent list stays empty and is not filled with both networks here, so later code can
      // still see that none was named.
      if (auto err = optStringList(e, "network", at, &in.network)) return err;
      for (const auto& n : in.network)
        if (n != "tcp" && n != "udp") return Error::make(fmt("%s.network: unknown network %q", at, n));
    }
    if (in.kind == "tun") {
      if (auto err = optString(e, "interface_name", at, &in.interfaceName)) return err;
      // Three keys feed the same list, so the prefix check below covers them all and reports a bad
      // one under "address", whichever key it came from.
      if (auto err = optStringList(e, "address", at, &in.address)) return err;
      if (auto err = optStringList(e, "inet4_address", at, &in.address)) return err;
      if (auto err = optStringList(e, "inet6_address", at, &in.address)) return err;
      for (const auto& a : in.address)
        if (!route::parseCidr(a).ok()) return Error::make(fmt("%s.address: %q is not an address prefix", at, a));
      // optPort writes 16 bits, hence the local variable. It stays 0 when the document has no mtu,
      // and no range is enforced at this point.
      uint16_t mtu = 0;
      if (auto err = optPort(e, "mtu", at, &mtu)) return err;
      in.mtu = mtu;
      if (auto err = optString(e, "stack", at, &in.stack)) return err;
      // A missing and an empty stack both become "system" before the test, so only a different
      // name that was really written is refused.
      if (in.stack.empty()) in.stack = "system";
      if (in.stack != "system")
        return Error::make(fmt("%s.stack: stack %q is not supported (only \"system\")", at, in.stack));
      if (auto err = optBool(e, "auto_route", at, &in.autoRoute)) return err;
      if (auto err = optBool(e, "strict_route", at, &in.strictRoute)) return err;
      if (auto err = optStringList(e, "route_exclude_address", at, &in.routeExcludeAddress)) return err;
      for (const auto& a : in.routeExcludeAddress)
        if (!route::parseCidr(a).ok())
          return Error::make(fmt("%s.route_exclude_address: %q is not an address prefix", at, a));
    }
    out->inbounds.push_back(std::move(in));
  }
  return {};
}

// wireguard: the types are checked like everywhere; the values (keys,
// prefixes, what is missing) are judged here too, but a bad one only makes
// this endpoint unusable, with a warning and a reason its connections give:
// one bad parameter from the control plane must not stop every other
// channel. Texts name the key, never its value.
Error decodeWireGuard(const Json& e, const std::string& at, OutboundOptions* o, std::vector<std::string>* warnings) {
  // Stays in scope for the problem check below, where 0 means that no mtu was given. A wrong type
  // still returns an error from here on and stops the whole decoding, unlike a bad value.
  uint16_t mtu = 0;
  if (auto err = optPort(e, "mtu", at, &mtu)) return err;
  o->mtu = mtu;
  if (auto err = optStringList(e, "address", at, &o->address)) return err;
  if (auto err = optString(e, "private_key", at, &o->privateKey)) return err;
  auto peers = optArray(e, "peers", at);
  if (!peers.ok()) return peers.err;
  for (size_t i = 0; i < peers.value->size(); ++i) {
    const Json& pj = (*peers.value)[i];
    // Nested under the endpoint's own path, so a message points at one peer, such as
    // "endpoints[0].peers[1].port".
    const std::string pat = fmt("%s.peers[%d]", at, i);
    if (!pj.is_object()) return typeError(pat, "an object");
    WireGuardPeerOptions p;
    if (auto err = optString(pj, "address", pat, &p.address)) return err;
    if (auto err = optPort(pj, "port", pat, &p.port)) return err;
    if (auto err = optString(pj, "public_key", pat, &p.publicKey)) return err;
    if (auto err = optString(pj, "pre_shared_key", pat, &p.preSharedKey)) return err;
    if (auto err = optStringList(pj, "allowed_ips", pat, &p.allowedIPs)) return err;
    uint16_t keepalive = 0;
    if (auto err = optPort(pj, "persistent_keepalive_interval", pat, &keepalive)) return err;
    p.persistentKeepalive = keepalive;
    o->peers.push_back(std::move(p));
  }

  // Runs at once and returns the first problem found, or an empty string. It works on the values
  // already copied into o, so the reads above must be finished. The order matters to the text
  // alone: an endpoint with neither address nor key is reported for its address.
  auto problem = [&]() -> std::string {
    // The bounds themselves are allowed: 576 and 9000 pass, 575 and 9001 do not, and 0 skips the
    // test.
    if (mtu != 0 && (mtu < 576 || mtu > 9000)) return fmt("mtu: %d is outside 576 to 9000", mtu);
    if (o->address.empty()) return "address: none in the tunnel";
    int v4 = 0, v6 = 0;
    for (const auto& a : o->address) {
      auto c = route::parseCidr(a);
      if (!c.ok()) return fmt("address: %q is not an address prefix", a);
      (c.value.prefix.size() == 4 ? v4 : v6)++;
    }
    // The same limit that Interface::create enforces on its addresses; found here, it becomes a
    // readable reason before a tunnel is tried.
    if (v4 > 1 || v6 > 1) return "address: one IPv4 and one IPv6 address at most";
    if (o->privateKey.empty()) return "private_key: missing";
    if (!wireguard::decodeKey(o->privateKey).ok()) return "private_key: not a base64 key of 32 bytes";
    if (o->peers.empty()) return "peers: none";
    for (size_t i = 0; i < o->peers.size(); ++i) {
      const auto& p = o->peers[i];
      if (p.address.empty() || p.port == 0) return fmt("peers[%d]: the peer needs an address and a port", i);
      if (!wireguard::decodeKey(p.publicKey).ok()) return fmt("peers[%d].public_key: not a base64 key of 32 bytes", i);
      // The pre-shared key is optional, so an empty one passes, whereas the public key above must
      // decode.
      if (!p.preSharedKey.empty() && !wireguard::decodeKey(p.preSharedKey).ok())
        return fmt("peers[%d].pre_shared_key: not a base64 key of 32 bytes", i);
      for (const auto& a : p.allowedIPs)
        if (!wireguard::AllowedIP::parse(a).ok())
          return fmt("peers[%d].allowed_ips: %q is not an address prefix", i, a);
    }
    return "";
  }();
  if (!problem.empty()) {
    // Recorded for a bare placeholder as well; only the warning is left out for it. The function
    // still returns success, so the endpoint keeps its tag and routes may name it.
    o->wireguardProblem = problem;
    // A bare placeholder (no key, no address, no peers) is a template's
    // stand-in, not a mistake worth a line at every start.
    const bool placeholder = o->privateKey.empty() && o->address.empty() && o->peers.empty();
    if (!placeholder) warnings->push_back(fmt("%s: the endpoint cannot make a tunnel: %s", at, problem));
  }
  return {};
}

Error decodeExits(const Json& doc, const Registry& reg, Options* out) {
  // One set serves both lists, because routes and detours name an exit by tag without saying which
  // list it is from. An outbound and an endpoint with the same tag therefore clash.
  std::set<std::string> tags;
  // Outbounds are appended before endpoints. decodeRoute takes the first entry as the default
  // exit, so an endpoint gets that role only when there are no outbounds.
  for (auto [key, group] : {std::pair{"outbounds", KindGroup::Outbound}, std::pair{"endpoints", KindGroup::Endpoint}}) {
    auto list = optArray(doc, key, "");
    if (!list.ok()) return list.err;
    for (size_t i = 0; i < list.value->size(); ++i) {
      const Json& e = (*list.value)[i];
      OutboundOptions o;
      o.endpoint = group == KindGroup::Endpoint;
      if (auto err = kindAndTag(e, where(key, i, ""), group, reg, &o.kind, &o.tag)) return err;
      const std::string at = where(key, i, o.tag);
      if (!o.tag.empty() && !tags.insert(o.tag).second)
        return Error::make(fmt("duplicate outbound/endpoint tag %q", o.tag));
      // These members are read for every kind, so a wrong type in one of them is an error even
      // where the kind has no use for it.
      if (auto err = optString(e, "bind_interface", at, &o.bindInterface)) return err;
      if (auto err = optString(e, "server", at, &o.server)) return err;
      if (auto err = optPort(e, "server_port", at, &o.serverPort)) return err;
      if (auto err = optString(e, "username", at, &o.username)) return err;
      if (auto err = optString(e, "password", at, &o.password)) return err;
      if (o.kind == "trojan") {
        auto tls = optObject(e, "tls", at);
        if (!tls.ok()) return tls.err;
        // Starts as true, so a missing tls section or a missing "enabled" passes and only an
        // explicit false is refused.
        bool enabled = true;
        if (auto err = optBool(*tls.value, "enabled", at + ".tls", &enabled)) return err;
        if (!enabled) return Error::make(fmt("%s.tls: a trojan outbound needs tls enabled", at));
        if (auto err = optString(*tls.value, "server_name", at + ".tls", &o.tlsServerName)) return err;
        if (auto err = optBool(*tls.value, "insecure", at + ".tls", &o.tlsInsecure)) return err;
      }
      if (o.kind == "wireguard") {
        if (auto err = decodeWireGuard(e, at, &o, &out->warnings)) return err;
      }
      // hysteria2
      if (o.kind == "hysteria2") {
        // Inside this loop key and out hide the outer names: out points at the bandwidth field of
        // o, not at the Options being filled.
        for (auto [key, out] : {std::pair{"up_mbps", &o.upMbps}, std::pair{"down_mbps", &o.downMbps}}) {
          auto it = e.find(key);
          if (it == e.end() || it->is_null()) continue;
          // Checked as a double before the cast: 100 and 1000000 pass, while 1.5, -1 and 1000001
          // are errors. A missing or null member leaves the field as it was.
          if (!it->is_number() || it->get<double>() < 0 || it->get<double>() > 1e6 ||
              std::floor(it->get<double>()) != it->get<double>())
            return typeError(at + "." + key, "a whole number of Mbit/s (0 to 1000000)");
          *out = static_cast<uint64_t>(it->get<double>());
        }
        auto tls = optObject(e, "tls", at);
        if (!tls.ok()) return tls.err;
        bool enabled = true;
        if (auto err = optBool(*tls.value, "enabled", at + ".tls", &enabled)) return err;
        if (!enabled) return Error::make(fmt("%s.tls: a hysteria2 outbound needs tls enabled", at));
        if (auto err = optString(*tls.value, "server_name", at + ".tls", &o.tlsServerName)) return err;
        if (auto err = optBool(*tls.value, "insecure", at + ".tls", &o.tlsInsecure)) return err;
      }
      if (o.kind == "socks") {
        // The version is compared as text. Leaving it out means "5", but the number 5 without
        // quotes is already a type error in optString.
        std::string version = "5";
        if (auto err = optString(e, "version", at, &version)) return err;
        if (version != "5")
          return Error::make(fmt("%s.version: only socks version 5 is supported, not %q", at, version));
      }
      out->outbounds.push_back(std::move(o));
    }
  }
  // With both lists empty a direct exit is added, so out->outbounds has at least one entry after
  // this function. decodeRoute relies on that when it calls front().
  if (out->outbounds.empty()) {
    OutboundOptions d;
    d.kind = "direct";
    d.tag = std::string(kImplicitDirectTag);
    out->outbounds.push_back(d);
  }
  return {};
}

// Exits without a tag hold an empty string, so an empty name is turned away first; otherwise it
// would match one of them by accident.
bool hasExit(const Options& o, const std::string& tag) {
  if (tag.empty()) return false;
  for (const auto& e : o.outbounds)
    if (e.tag == tag) return true;
  return false;
}

Error decodeRoute(const Json& doc, Options* out) {
  auto obj = optObject(doc, "route", "");
  if (!obj.ok()) return obj.err;
  auto rules = optArray(*obj.value, "rules", "route");
  if (!rules.ok()) return rules.err;
  for (size_t i = 0; i < rules.value->size(); ++i) {
    // The compiler may add warnings even when the rule is accepted; they gather in the same list
    // as the endpoint warnings.
    auto r = route::compileRule((*rules.value)[i], i, &out->warnings);
    if (!r.ok()) return Error::make(fmt("route.rules[%d]: %s", i, r.err.message()));
    // Only the Route action needs an exit. Such a rule with no outbound fails too, because hasExit
    // refuses the empty name.
    if (r.value.action == route::Action::Route && !hasExit(*out, r.value.outbound))
      return Error::make(fmt("route.rules[%d]: outbound %q not found", i, r.value.outbound));
    out->rules.push_back(std::move(r.value));
  }
  if (auto err = optString(*obj.value, "final", "route", &out->finalTag)) return err;
  if (auto err = optBool(*obj.value, "auto_detect_interface", "route", &out->autoDetectInterface)) return err;
  if (auto err = optString(*obj.value, "default_interface", "route", &out->defaultInterface)) return err;
  // Without "final" the first exit takes unmatched traffic. A name that is given must exist, so a
  // typing error is caught here and not when the first connection falls through the rules.
  if (out->finalTag.empty()) {
    out->finalTag = out->outbounds.front().tag;
  } else if (!hasExit(*out, out->finalTag)) {
    return Error::make(fmt("route.final: outbound %q not found", out->finalTag));
  }
  return {};
}

Error decodeDNS(const Json& doc, const Registry& reg, Options* out) {
  auto obj = optObject(doc, "dns", "");
  if (!obj.ok()) return obj.err;
  auto servers = optArray(*obj.value, "servers", "dns");
  if (!servers.ok()) return servers.err;
  std::set<std::string> tags;
  for (size_t i = 0; i < servers.value->size(); ++i) {
    const Json& e = (*servers.value)[i];
    DNSServerOptions s;
    if (auto err = kindAndTag(e, where("dns.servers", i, ""), KindGroup::DNS, reg, &s.kind, &s.tag)) return err;
    const std::string at = where("dns.servers", i, s.tag);
    if (!s.tag.empty() && !tags.insert(s.tag).second) return Error::make(fmt("duplicate dns server tag %q", s.tag));
    if (auto err = optString(e, "detour", at, &s.detour)) return err;
    // Detours are looked up among the exits, the implicit direct one included, so decodeExits must
    // have run before.
    if (!s.detour.empty() && !hasExit(*out, s.detour))
      return Error::make(fmt("%s: detour outbound %q not found", at, s.detour));
    if (s.kind == "udp" || s.kind == "tcp") {
      if (auto err = optString(e, "server", at, &s.server)) return err;
      if (auto err = optPort(e, "server_port", at, &s.serverPort)) return err;
    }
    if (s.kind == "hosts") {
      auto pre = optObject(e, "predefined", at);
      if (!pre.ok()) return pre.err;
      for (const auto& [name, v] : pre.value->items()) {
        std::vector<std::string> ips;
        // optStringList looks a member up by key, so the value is wrapped in a small object. That
        // gives host entries the same rules as other lists: one string or a list of strings, and
        // null for no addresses.
        Json holder = Json{{"v", v}};
        if (auto err = optStringList(holder, "v", at + ".predefined." + name, &ips)) return err;
        for (const auto& ip : ips)
          if (!net::Addr::fromIP(ip, 0).ok())
            return Error::make(fmt("%s.predefined.%s: %q is not an IP address", at, name, ip));
        s.predefined[name] = std::move(ips);
      }
    }
    out->dnsServers.push_back(std::move(s));
  }
  if (auto err = optString(*obj.value, "final", "dns", &out->dnsFinal)) return err;
  // tags holds the names of all servers by now, so the order in which they are listed does not
  // matter. An empty dnsFinal means that none was chosen and passes.
  if (!out->dnsFinal.empty() && !tags.count(out->dnsFinal))
    return Error::make(fmt("dns.final: dns server %q not found", out->dnsFinal));
  auto rules = optArray(*obj.value, "rules", "dns");
  if (!rules.ok()) return rules.err;
  for (size_t i = 0; i < rules.value->size(); ++i) {
    const Json& r = (*rules.value)[i];
    if (!r.is_object()) return typeError(fmt("dns.rules[%d]", i), "an object");
    std::string server;
    // Other members of a rule are not looked at here; a rule without a server is accepted.
    if (auto err = optString(r, "server", fmt("dns.rules[%d]", i), &server)) return err;
    if (!server.empty() && !tags.count(server))
      return Error::make(fmt("dns.rules[%d]: dns server %q not found", i, server));
  }
  return {};
}

Error decodeServices(const Json& doc, const Registry& reg, Options* out) {
  auto list = optArray(doc, "services", "");
  if (!list.ok()) return list.err;
  for (size_t i = 0; i < list.value->size(); ++i) {
    ServiceOptions s;
    // Just the type and the tag are read, and a repeated tag is no error here, unlike in the lists
    // above.
    if (auto err = kindAndTag((*list.value)[i], where("services", i, ""), KindGroup::Service, reg, &s.kind, &s.tag))
      return err;
    out->services.push_back(std::move(s));
  }
  return {};
}

Error decodeController(const Json& doc, Options* out) {
  auto exp = optObject(doc, "experimental", "");
  if (!exp.ok()) return exp.err;
  auto api = optObject(*exp.value, "clash_api", "experimental");
  if (!api.ok()) return api.err;
  const std::string at = "experimental.clash_api";
  if (auto err = optString(*api.value, "external_controller", at, &out->controller.address)) return err;
  if (auto err = optString(*api.value, "secret", at, &out->controller.secret)) return err;
  // The address alone switches the controller on. Without one enabled is left untouched, even if a
  // secret was given.
  if (out->controller.address.empty()) return {};
  out->controller.enabled = true;
  std::string addr = out->controller.address;
  if (addr.rfind("localhost:", 0) == 0) addr = "127.0.0.1" + addr.substr(9);
  auto a = net::Addr::parse(addr);
  if (!a.ok()) return Error::make(fmt("%s.external_controller: %s", at, a.err.message()));
  // The parsed form replaces the text from the document, so later code sees the numeric address
  // even where "localhost" was written.
  out->controller.address = a.value.toString();
  return {};
}

}  // namespace

// The returned Options is complete or absent: on an error the partly filled one is dropped. The
// JSON document lives until the end of this function, which keeps the pointers from optArray and
// optObject good while the decoders run.
Result<Options> decodeOptions(std::string_view document, const Registry& registry) {
  auto parsed = parseJSON(document);
  if (!parsed.ok()) return Error::make(fmt("decode config: %s", parsed.err.message()));
  const Json& doc = parsed.value;
  if (!doc.is_object()) return Error::make("decode config: the document is not a JSON object");
  Options o;
  if (auto err = decodeLog(doc, &o.log)) return err;
  if (auto err = decodeInbounds(doc, registry, &o)) return err;
  // Has to come before the route and dns decoders, which look tags up in the list it fills. Run
  // later, it would make each named outbound look unknown.
  if (auto err = decodeExits(doc, registry, &o)) return err;
  if (auto err = decodeRoute(doc, &o)) return err;
  if (auto err = decodeDNS(doc, registry, &o)) return err;
  if (auto err = decodeServices(doc, registry, &o)) return err;
  if (auto err = decodeController(doc, &o)) return err;
  return o;
}

}  // namespace qx::engine
