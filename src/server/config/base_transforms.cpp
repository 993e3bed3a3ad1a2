/*
 * Edits the core's configuration document in place and turns it into text. The transforms filter
 * lists by building a new one and writing it back, and they leave the other parts of the document
 * alone. Copying goes through marshalCfg, so a number that JSON cannot carry makes a copy fail
 * just as it makes serialising fail.
 */
#include "server/config/base_transforms.h"

#include <cmath>
#include <vector>

#include "common/format.h"
#include "common/settings.h"
#include "platform/platform.h"
#include "server/config/channels.h"
#include "server/config/document.h"
#include "server/config/json_input.h"
#include "server/config/text_rules.h"
#include "server/shell/log.h"

namespace qx::server {
namespace {

// The first value JSON cannot carry (NaN or an infinity), or nullptr.
const Json* unsupportedValue(const Json& v) {
  // The pointer returned leads into v itself, so it holds only while the document is unchanged.
  if (v.is_number_float() && !std::isfinite(v.get<double>())) return &v;
  if (v.is_array() || v.is_object())
    for (const auto& e : v)
      if (const Json* bad = unsupportedValue(e)) return bad;
  return nullptr;
}

}  // namespace

int stripLegacyOutbounds(Json& cfg) {
  std::vector<Json*> outbounds = objs(cfg, "outbounds");
  std::vector<Json> kept;
  int removed = 0;
  for (Json* o : outbounds) {
    if (isLegacyTag(strOf(*o, "tag"))) {
      ++removed;
    } else {
      // Kept as copies, since setObjs replaces the list that these pointers came from.
      kept.push_back(*o);
    }
  }
  if (removed > 0) {
    setObjs(cfg, "outbounds", std::move(kept));
    logMsg("[SB] 已移除 sing-box 遗留出站 %d 个 (SS/HY2 已下线)", removed);
  }
  return removed;
}

void applySplitTransform(Json& cfg) {
  if (!cfg.is_object()) return;
  std::vector<Json> inbounds;
  for (Json* in : objs(cfg, "inbounds"))
    if (strOf(*in, "type") != "tun") inbounds.push_back(*in);
  setObjs(cfg, "inbounds", std::move(inbounds));

  Json& route = routeOf(cfg);
  // Set before the rules are looked at, so a document without a rule list still sends unmatched
  // traffic to the tunnel.
  route["final"] = tagWGEndpoint;

  Json* rules = lookup(route, "rules");
  if (!rules || !rules->is_array()) return;
  Json kept = Json::array();
  int dropped = 0;
  for (const Json& rule : *rules) {
    // Rules are tried before "final", so one matching "mixed-in" would take game traffic off its
    // way to the tunnel. Entries that are not objects are kept as they are.
    if (rule.is_object() && inboundRuleFor(rule, "mixed-in")) {
      ++dropped;
    } else {
      kept.push_back(rule);
    }
  }
  if (dropped > 0) {
    *rules = std::move(kept);
    logMsg("[SB] split 模式摘掉 %d 条「系统代理->直连」规则 (mixed-in 在这里是游戏入口)", dropped);
  }
}

// A caller cannot tell a failed copy from a copy of an empty document, as both are an empty
// object.
Json deepCopy(const Json& cfg) {
  auto text = marshalCfg(cfg);
  if (!text.ok()) return Json::object();
  auto copy = parseJSONValue(text.value);
  return copy.ok() ? std::move(copy.value) : Json::object();
}

void applyLogSettings(Json& cfg, const std::string& rootDir) {
  if (!cfg.is_object()) return;
  // Indexing creates a missing "log" as null; the next line turns that, or a value of another
  // type, into an object.
  Json& log = cfg["log"];
  if (!log.is_object()) log = Json::object();
  std::string path = platform::joinPath(rootDir, coreLogFileName);
  log["output"] = path;
  rotateIfOversize(path);
  std::string level = trimSpace(envOr("QX_LOG_LEVEL"));
  if (!level.empty()) {
    log["level"] = level;
    logMsg("[SB] sing-box 日志级别被 QX_LOG_LEVEL 覆盖为 %s", level);
  }
}

Result<std::string> marshalCfg(const Json& cfg) {
  if (const Json* bad = unsupportedValue(cfg))
    return errorf("配置序列化失败: %w", Error::make("json: unsupported value: " + formatFloatV(bad->get<double>())));
  return marshalJSON(cfg);
}

}  // namespace qx::server
