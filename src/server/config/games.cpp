#include "server/config/games.h"

#include <algorithm>

#include "common/format.h"
#include "server/config/channels.h"
#include "server/config/dns_injection.h"
#include "server/config/document.h"
#include "server/config/text_rules.h"
#include "server/shell/log.h"

namespace qx::server {
namespace {

// Checking against this limit after each digit keeps the running value small, so the
// multiplication by ten cannot wrap however long the input is. Ports get their own check against
// 65535 in parsePortRules.
constexpr uint64_t parseUintLimit = 1048576;

Json processRule(const std::vector<std::string>& names, const std::string& outbound) {
  return Json{{"process_name", names}, {"outbound", outbound}};
}

Json pathRule(const std::string& regex, const std::string& outbound) {
  return Json{{"process_path_regex", regex}, {"outbound", outbound}};
}

Json portRule(const std::string& network, const std::vector<std::string>& ranges, const std::string& outbound) {
  return Json{{"network", network}, {"port_range", ranges}, {"outbound", outbound}};
}

// "protocol" names DNS only: every string item (at least one) starts with "dns".
bool protocolOnlyDNS(const Json& rule) {
  const Json* p = lookup(rule, "protocol");
  if (!p) return false;
  std::vector<std::string> items;
  if (p->is_string()) {
    items.push_back(p->get<std::string>());
  } else if (p->is_array()) {
    for (const auto& e : *p)
      if (e.is_string()) items.push_back(e.get<std::string>());
  }
  // all_of is true for an empty list, so without this test a rule with "protocol": [] would count
  // as a DNS rule. A list such as ["dns","quic"] fails the test below, because it also covers
  // other traffic.
  if (items.empty()) return false;
  return std::all_of(items.begin(), items.end(),
                     [](const std::string& s) { return toLowerText(trimSpace(s)).starts_with("dns"); });
}

}  // namespace

// The expression is compiled once, on the first call. It admits 1 to 64 characters before the
// extension and no slash or backslash, so a full path is refused and only a bare file name passes.
const RE2& gameProcRe() {
  static const RE2 re(R"(^[a-z0-9][a-z0-9 ._\-]{0,63}\.(exe|bin)$)");
  return re;
}

// Five digits also admit numbers such as 99999; parsePortRules rejects those after conversion.
const RE2& portItemRe() {
  static const RE2 re(R"(^\s*(tcp:|udp:)?\s*(\d{1,5})(?:\s*-\s*(\d{1,5}))?\s*$)");
  return re;
}

std::string tier(const gameEntry& g) {
  std::string t = toLowerText(trimSpace(g.Tier));
  if (t.empty()) t = toLowerText(trimSpace(g.Transport));
  return t == "free" || t == "ss" ? "free" : "pro";
}

Result<uint64_t> parseUint(std::string_view s) {
  if (s.empty()) return Error::make("empty");
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return Error::make("not digit");
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > parseUintLimit) return Error::make("overflow");
  }
  return v;
}

// For "80,udp:1000-2000" the result is tcp with 80:80 and udp with 80:80 and 1000:2000, since an
// item without a prefix applies to both networks.
std::map<std::string, std::vector<std::string>> parsePortRules(std::string_view ports) {
  std::map<std::string, std::vector<std::string>> byNet{{"tcp", {}}, {"udp", {}}};
  size_t start = 0;
  for (;;) {
    size_t comma = ports.find(',', start);
    std::string_view item = ports.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::string prefix, first, second;
    // An optional group that took no part in the match leaves its string empty. An empty prefix
    // therefore means both networks, and an empty second number means a single port.
    if (RE2::FullMatch(item, portItemRe(), &prefix, &first, &second)) {
      auto lo = parseUint(first);
      auto hi = second.empty() ? lo : parseUint(second);
      // A reversed range is passed on as written; the core treats it as matching nothing.
      if (lo.ok() && hi.ok() && lo.value != 0 && hi.value <= 65535) {
        std::string entry = fmt("%d:%d", lo.value, hi.value);
        if (prefix.empty()) {
          byNet["tcp"].push_back(entry);
          byNet["udp"].push_back(entry);
        } else {
          // The captured prefix includes its colon, which is cut off to get the map key.
          byNet[toLowerText(prefix.substr(0, prefix.size() - 1))].push_back(entry);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Both networks were entered up front; dropping the unused ones lets the caller read an empty
  // map as "no usable item".
  std::erase_if(byNet, [](const auto& kv) { return kv.second.empty(); });
  return byNet;
}

std::string pyRegexEscape(std::string_view s) {
  constexpr std::string_view specials = "\\.+*?()|[]{}^$";
  std::string out;
  out.reserve(s.size() * 2);
  for (char c : s) {
    if (specials.find(c) != std::string_view::npos || c == ' ') out += '\\';
    out += c;
  }
  return out;
}

// With 45 names and a chunk of 20 this gives three expressions, of 20, 20 and 5 names. An empty
// name list gives none.
std::vector<std::string> procNameRegexes(const std::vector<std::string>& names, int chunk) {
  std::vector<std::string> out;
  size_t size = chunk < 1 ? std::max<size_t>(names.size(), 1) : static_cast<size_t>(chunk);
  for (size_t i = 0; i < names.size(); i += size) {
    std::string joined;
    for (size_t k = i; k < std::min(names.size(), i + size); ++k) {
      if (k > i) joined += '|';
      joined += pyRegexEscape(names[k]);
    }
    // The start-or-backslash group and the end anchor make the whole file name match: "game.exe"
    // fits "C:\x\Game.exe" but not "C:\x\mygame.exe".
    out.push_back("(?i)(^|\\\\)(" + joined + ")$");
  }
  return out;
}

bool isPreambleRule(const Json& rule) {
  if (!rule.is_object()) return false;
  return isDNSFwdBypassRule(rule) || strOf(rule, "action") == "sniff" || protocolOnlyDNS(rule);
}

// Preamble rules are excluded first, so a rule belongs to one group only, even if it goes to
// "direct" and also has a port range.
bool isDirectExemptionRule(const Json& rule) {
  if (!rule.is_object() || isPreambleRule(rule) || strOf(rule, "outbound") != tagDirect) return false;
  return inboundRuleFor(rule, "mixed-in") || rule.contains("port_range") || rule.contains("ip_cidr");
}

void injectGames(Json& doc, const std::vector<gameEntry>& games, std::string_view chanMode,
                 const KernelTunnelView& kernel) {
  if (!doc.is_object()) return;
  std::map<std::string, std::string> tierOf;  // name -> tier; the last entry wins
  for (const auto& g : games) {
    std::string p = toLowerText(trimSpace(g.Process));
    if (RE2::FullMatch(p, gameProcRe())) tierOf[p] = tier(g);
  }

  TagSet tags, epTags;
  for (const Json* o : objs(doc, "outbounds")) tags.insert(strOf(*o, "tag"));
  for (const Json* e : objs(doc, "endpoints")) epTags.insert(strOf(*e, "tag"));
  std::string primary = currentChannelTag(tags, epTags, chanMode, kernel);
  std::string target = tags.count(primary) || epTags.count(primary) ? primary : tagDirect;

  Json gameRules = Json::array();
  int procCount = 0;
  for (const char* t : {"pro", "free"}) {
    std::vector<std::string> procs;  // sorted: tierOf is ordered by name
    for (const auto& [name, nameTier] : tierOf)
      if (nameTier == t) procs.push_back(name);
    if (procs.empty()) continue;
    gameRules.push_back(processRule(procs, target));
    for (const auto& re : procNameRegexes(procs, procNameChunk)) gameRules.push_back(pathRule(re, target));
    procCount += static_cast<int>(procs.size());
  }

  int portRules = 0;
  for (const auto& g : games) {
    if (trimSpace(g.Ports).empty()) continue;
    auto byNet = parsePortRules(g.Ports);
    if (byNet.empty()) continue;
    for (const auto& [network, ranges] : byNet) gameRules.push_back(portRule(network, ranges, target));
    ++portRules;
  }

  Json head = Json::array(), keepOut = Json::array(), rest = Json::array();
  Json& route = routeOf(doc);
  if (const Json* rules = lookup(route, "rules"); rules && rules->is_array()) {
    for (const Json& rule : *rules) {
      if (isPreambleRule(rule)) {
        head.push_back(rule);
      } else if (isDirectExemptionRule(rule)) {
        keepOut.push_back(rule);
      } else {
        rest.push_back(rule);
      }
    }
  }

  size_t headCount = head.size(), keepOutCount = keepOut.size(), injected = gameRules.size();
  Json merged = Json::array();
  for (Json* part : {&head, &keepOut, &gameRules, &rest})
    for (Json& rule : *part) merged.push_back(std::move(rule));
  route["rules"] = std::move(merged);

  logMsg("[SB] 直连放行前置 %d 条(必须在游戏规则之前)", keepOutCount);
  logMsg("[SB] 游戏注入: %d 个进程 + %d 组端口规则 -> 置顶 %d 条 (主通道=%s, 前置 %d 条)", procCount, portRules,
         injected, primary, headCount);
}

}  // namespace qx::server
