#include "server/config/dump.h"

#include "common/format.h"
#include "common/settings.h"
#include "server/config/base_transforms.h"
#include "server/config/channels.h"
#include "server/config/document.h"
#include "server/config/games.h"
#include "server/config/json_input.h"
#include "server/config/remap.h"
#include "server/config/template.h"

namespace qx::server {

Result<std::vector<dumpCase>> decodeDumpCases(std::string_view text) {
  auto records = parseRecordList(text);
  if (!records.ok()) return records.err;
  std::vector<dumpCase> out;
  for (const auto& r : records.value) {
    dumpCase c;
    for (Error err :
         {readBoolField(r, "legacy", c.Legacy), readBoolField(r, "ready", c.Ready), readBoolField(r, "split", c.Split)})
      if (err) return err;
    out.push_back(c);
  }
  return out;
}

Result<std::vector<gameEntry>> decodeGameEntries(std::string_view text) {
  auto records = parseRecordList(text);
  if (!records.ok()) return records.err;
  std::vector<gameEntry> out;
  for (const auto& r : records.value) {
    gameEntry g;
    for (Error err : {readStringField(r, "process", g.Process), readStringField(r, "tier", g.Tier),
                      readStringField(r, "transport", g.Transport), readStringField(r, "ports", g.Ports)})
      if (err) return err;
    out.push_back(std::move(g));
  }
  return out;
}

// The template's own exits are replaced as a whole, while its existing rules survive behind the
// two new ones. A "rules" value that is not an array is dropped.
void applyLegacyTemplate(Json& doc) {
  if (!doc.is_object()) return;
  doc["outbounds"] = Json::array({
      Json{{"type", "direct"}, {"tag", tagDirect}},
      Json{{"type", "shadowsocks"},
           {"tag", tagLegacySS},
           {"server", "1.2.3.4"},
           {"server_port", 8443},
           {"method", "aes-128-gcm"},
           {"password", legacyPasswordPlaceholder}},
      Json{{"type", "hysteria2"},
           {"tag", tagLegacyHy2},
           {"server", "1.2.3.4"},
           {"server_port", 8443},
           {"password", legacyPasswordPlaceholder}},
  });
  Json& route = routeOf(doc);
  Json rules = Json::array({
      Json{{"domain_suffix", Json::array({legacySSSuffix})}, {"outbound", tagLegacySS}},
      Json{{"domain_suffix", Json::array({legacyHy2Suffix})}, {"outbound", tagLegacyHy2}},
  });
  if (const Json* existing = lookup(route, "rules"); existing && existing->is_array())
    for (const Json& rule : *existing) rules.push_back(rule);
  route["rules"] = std::move(rules);
  route["final"] = tagLegacySS;
}

Json buildDumpDocument(const Json& tmpl, const dumpCase& c, const std::vector<gameEntry>& games) {
  Json cfg = deepCopy(tmpl);
  if (c.Legacy) applyLegacyTemplate(cfg);
  stripLegacyOutbounds(cfg);
  if (c.Split) applySplitTransform(cfg);
  if (c.Ready) {
    cfg["endpoints"] = Json::array({Json{{"type", "wireguard"},
                                         {"tag", tagWGEndpoint},
                                         {"mtu", 1400},
                                         {"address", Json::array({"10.77.0.6/32"})},
                                         {"private_key", dumpPrivateKeyPlaceholder},
                                         {"peers", Json::array()}}});
  }
  injectGames(cfg, games, "", noKernelTunnelView());
  remapOutbounds(cfg, c.Ready ? tagWGEndpoint : tagDirect);
  return cfg;
}

Result<std::string> runDumpConfig(const std::string& rootDir, const std::string& dnsForwarderAddr) {
  auto cases = decodeDumpCases(envOr("QX_DUMP_CASES"));
  if (!cases.ok()) return errorf("QX_DUMP_CASES: %w", cases.err);
  auto games = decodeGameEntries(envOr("QX_DUMP_GAMES"));
  if (!games.ok()) return errorf("QX_DUMP_GAMES: %w", games.err);
  auto tmpl = loadTemplate(rootDir, dnsForwarderAddr);
  if (!tmpl.ok()) return tmpl.err;
  Json docs = Json::array();
  for (const auto& c : cases.value) docs.push_back(buildDumpDocument(tmpl.value, c, games.value));
  return marshalCfg(docs);
}

}  // namespace qx::server
