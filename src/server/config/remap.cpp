#include "server/config/remap.h"

#include <string>

#include "server/config/channels.h"
#include "server/config/document.h"
#include "server/shell/log.h"

namespace qx::server {

void remapOutbounds(Json& doc, std::string_view primary) {
  if (!doc.is_object()) return;
  std::string dst(primary);
  if (!isChannelOutboundTag(primary)) {
    constexpr auto known = knownChannelTags();
    logMsg("[SB] !! 未知通道标签 %q -> 退回 direct (合法值: %v)", primary,
           std::vector<std::string_view>(known.begin(), known.end()));
    dst = tagDirect;
  }
  if (!hasChannel(doc, dst)) {
    if (hasChannel(doc, tagDirect)) {
      logMsg("[SB] !! 通道 %q 不在本次配置里 -> 退回 direct (配置实际含: %v)", dst, presentChannelTags(doc));
      dst = tagDirect;
    } else {
      // Keep the target: the core refuses the document and the start reports it.
      logMsg("[SB] !! 通道 %q 不在本次配置里, 且配置里连 direct 也没有 (实际含: %v) —— 保持原值, 让内核自己报错", dst,
             presentChannelTags(doc));
    }
  }

  int n = 0;
  Json& route = routeOf(doc);
  if (Json* rules = lookup(route, "rules"); rules && rules->is_array()) {
    for (Json& rule : *rules) {
      if (!rule.is_object()) continue;
      if (isSrcOutboundTag(strOf(rule, "outbound"))) {
        rule["outbound"] = dst;
        ++n;
      }
    }
  }
  std::string final = strOf(route, "final");
  if (isSrcOutboundTag(final) || !isChannelOutboundTag(final)) {
    route["final"] = dst;
    ++n;
  }

  if (Json* dns = lookup(doc, "dns"); dns && dns->is_object()) {
    if (Json* servers = lookup(*dns, "servers"); servers && servers->is_array()) {
      for (Json& server : *servers) {
        if (!server.is_object()) continue;
        std::string detour = strOf(server, "detour");
        if (!detourManagedByUs(detour)) continue;
        server.erase("detour");
        const Json* tag = lookup(server, "tag");
        logMsg("[SB] DNS %v 删掉通道 detour %q (直连解析, 不走游戏加速)", tag ? valueText(*tag) : "<nil>", detour);
        ++n;
      }
    }
    if (Json* dnsFinal = lookup(*dns, "final")) {
      std::string previous = strOf(*dnsFinal);
      if (previous != "dns-tunnel") {
        *dnsFinal = "dns-tunnel";
        logMsg("[SB] DNS final %q -> %s (恒定, 直连与加速同一台)", previous, "dns-tunnel");
      }
    }
  }

  if (n > 0) logMsg("[SB] %d 处出口引用 -> %s", n, dst);
}

}  // namespace qx::server
