#include "server/kernel/route_hazard.h"

#include "common/format.h"
#include "server/config/text_rules.h"
#include "server/kernel/host_routes.h"
#include "server/kernel/kernel_tunnel.h"
#include "server/kernel/route_table.h"
#include "server/kernel/wg_tools.h"
#include "server/session/repair.h"
#include "server/shell/log.h"
#include "server/shell/runner.h"

namespace qx::server {

Result<std::vector<std::string>> ifaceIPv4(const AdapterLister& adapters, const std::string& name) {
  auto listed = adapters();
  if (!listed.ok()) return listed.err;
  for (const auto& a : listed.value)
    if (a.name == name) return a.ipv4;
  return errorf("找不到网卡 %s", name);
}

bool hasDefaultRouteVia(const cmdFunc& run, const AdapterLister& adapters, const std::string& name) {
  auto addrs = ifaceIPv4(adapters, name);
  if (!addrs.ok() || addrs.value.empty()) return false;
  auto table = readRouteTable(run);
  if (!table.ok()) return false;
  for (const auto& ip : addrs.value)
    if (ownsDefaultRoute(table.value, ip)) return true;
  return false;
}

std::pair<bool, std::string> routeHazard(const cmdFunc& run, const AdapterLister& adapters) {
  auto listed = adapters();
  if (!listed.ok()) return {false, "枚举网卡失败: " + listed.err.message()};
  // Examined in the order of hazardIfaces(); the one holding the default
  // route is named when there is one.
  std::vector<std::string> found;
  for (std::string_view wanted : hazardIfaces())
    for (const auto& a : listed.value)
      if (toLowerText(a.name) == wanted) {
        found.push_back(a.name);
        break;
      }
  if (!found.empty()) {
    for (const auto& name : found)
      if (hasDefaultRouteVia(run, adapters, name)) return {true, fmt("网卡 %s 持有默认路由", name)};
    return {true, fmt("网卡 %s 存在", found.front())};
  }
  if (wgServiceInstalled(run)) return {true, "隧道服务已注册但网卡不在 (可能残留)"};
  return {false, ""};
}

bool releaseRouteHazard(KernelTunnel& tunnel) {
  bool uninstalled = tunnel.uninstallKernelTunnel();
  Json cleaned = wgCleanupAll(tunnel.tools());
  bool stale = cleanupStaleTun(tunnel.tools());
  long long removed = cleaned.value("interfaces_removed", 0LL);
  return uninstalled || removed > 0 || stale;
}

void releaseRouteHazardNow(KernelTunnel& tunnel, const std::string& why) {
  if (!routeHazard(tunnel.tools(), tunnel.adapters()).first) return;
  logMsg("[WATCH] %s -> 释放虚拟网卡以恢复默认路由", why);
  if (releaseRouteHazard(tunnel)) logMsg("[WATCH] 已释放, 默认路由应已回到物理网卡");
  else logMsg("[WATCH] 释放未成功, 网络可能仍不通");
}

}  // namespace qx::server
