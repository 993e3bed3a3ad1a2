// Host routes through route.exe, the hazard of a virtual adapter holding the
// default route, and its release.
#include <gtest/gtest.h>

#include "kernel_fixture.h"
#include "server/kernel/host_routes.h"

using namespace qx;
using namespace qx::server;
using namespace qx::server::kerneltest;

namespace {

platform::Adapter adapter(const std::string& name, std::vector<std::string> ipv4) {
  return {name, true, std::move(ipv4)};
}

// An ordinary network card. Its name is not one the hazard check looks for, so a list with only
// this entry is free of virtual adapters.
const platform::Adapter physical = adapter("Ethernet", {"10.0.0.100"});

}  // namespace

TEST_F(KernelTest, RouteTableFallsBackToPlainPrint) {
  tools.answer("route.exe print -4", "The syntax of this command is:\r\n", 1);
  tools.answer("route.exe print", routeFixture("route_print_zh.txt"));
  auto gw = defaultGateway(runHidden);
  ASSERT_TRUE(gw.ok()) << gw.err.message();
  EXPECT_EQ(gw.value, "192.168.31.1");
  EXPECT_EQ(tools.calls(), (std::vector<std::string>{"route.exe print -4", "route.exe print"}));

  tools.answer("route.exe print", "", 2);
  EXPECT_EQ(defaultGateway(runHidden).err.message(), "exit status 2");
  tools.remove("route.exe");
  EXPECT_FALSE(defaultGateway(runHidden).ok());
}

TEST_F(KernelTest, HostRouteCommandsTreatExistingAndMissingAsDone) {
  tools.healthyMachine();
  struct Case {
    const char* name;
    std::string addAnswer;
    int addStatus;
    bool addOK;
    std::string addLog;  // empty: no "[ROUTE]" line
  };
  const Case adds[] = {
      {"added", "OK!\r\n", 0, true, "[ROUTE] 已加主机路由 203.0.113.7/32 -> 10.0.0.1 (metric 5)"},
      {"exists already (english)", "The route addition failed: The object already exists.\r\n", 1, true, ""},
      {"exists already (chinese)", "路由添加失败: 对象已存在。\r\n", 1, true, ""},
      {"refused", "The requested operation requires elevation.\r\n", 1, false, ""},
  };
  for (const auto& c : adds) {
    SCOPED_TRACE(c.name);
    LogCapture caseLog;
    tools.clearCalls();
    tools.answer("route.exe add", c.addAnswer, c.addStatus);
    Error err = addHostRoute(runHidden, "203.0.113.7");
    EXPECT_EQ(!err, c.addOK) << err.message();
    EXPECT_EQ(tools.calls().back(), "route.exe add 203.0.113.7 mask 255.255.255.255 10.0.0.1 metric 5");
    EXPECT_EQ(caseLog.countContaining("[ROUTE]"), c.addLog.empty() ? 0u : 1u) << caseLog.all();
    if (!c.addLog.empty()) {
      EXPECT_TRUE(caseLog.has(c.addLog));
    }
  }

  struct DelCase {
    const char* name;
    std::string answer;
    int status;
    bool ok;
    bool logged;
  };
  const DelCase dels[] = {
      {"deleted", "OK!\r\n", 0, true, true},
      {"missing (english)", "The route deletion failed: Element not found.\r\n", 1, true, false},
      {"missing (chinese)", "路由删除失败: 找不到元素。\r\n", 1, true, false},
      {"refused", "The requested operation requires elevation.\r\n", 1, false, false},
  };
  for (const auto& c : dels) {
    SCOPED_TRACE(c.name);
    LogCapture caseLog;
    tools.answer("route.exe delete", c.answer, c.status);
    Error err = delHostRoute(runHidden, "203.0.113.7");
    EXPECT_EQ(!err, c.ok) << err.message();
    EXPECT_EQ(tools.calls().back(), "route.exe delete 203.0.113.7 mask 255.255.255.255");
    EXPECT_EQ(caseLog.has("[ROUTE] 已删主机路由 203.0.113.7/32"), c.logged) << caseLog.all();
  }

  // Without a default gateway nothing is added and the reason is the table's.
  tools.clearCalls();
  tools.answer("route.exe print -4", routeFixture("route_print_onlink_only.txt"));
  EXPECT_EQ(addHostRoute(runHidden, "203.0.113.7").message(), "route print 里找不到默认网关 (网络可能未就绪)");
  EXPECT_TRUE(tools.callsOf("route.exe add").empty());
}

TEST_F(KernelTest, HazardNamesTheAdapterOrTheLeftoverService) {
  tools.answer("route.exe print -4", routeFixture("route_print_en.txt"));
  const std::string registered = "SERVICE_NAME: WireGuardTunnel\r\n        STATE              : 4  RUNNING\r\n";
  struct Case {
    const char* name;
    std::vector<platform::Adapter> adapters;
    std::string sc;  // sc.exe query output; empty: not registered
    bool hazard;
    std::string why;
  };
  const Case cases[] = {
      {"tunnel adapter holds the default route",
       {physical, adapter("quarx0", {"10.7.0.2"})},
       "",
       true,
       "网卡 quarx0 持有默认路由"},
      {"name matched ignoring case", {adapter("QUARX0", {"10.7.0.2"})}, "", true, "网卡 QUARX0 持有默认路由"},
      {"only ga-tun, not holding it", {physical, adapter("ga-tun", {"172.19.0.2"})}, "", true, "网卡 ga-tun 存在"},
      {"both present: the one holding the route is named",
       {adapter("ga-tun", {"172.19.0.2"}), adapter("quarx0", {"10.7.0.2"})},
       "",
       true,
       "网卡 quarx0 持有默认路由"},
      {"adapter without an IPv4 address", {adapter("quarx0", {})}, "", true, "网卡 quarx0 存在"},
      {"registered service without its adapter", {physical}, registered, true, "隧道服务已注册但网卡不在 (可能残留)"},
      {"clean machine", {physical}, "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setAdapters(c.adapters);
    tools.answer("sc.exe query", c.sc.empty() ? "[SC] OpenService FAILED 1060:\r\n" : c.sc, c.sc.empty() ? 36 : 0);
    auto [hazard, why] = routeHazard(runHidden, listAdapters);
    EXPECT_EQ(hazard, c.hazard);
    EXPECT_EQ(why, c.why);
  }

  setAdapterList(Error::make("access denied"));
  EXPECT_EQ(routeHazard(runHidden, listAdapters), std::make_pair(false, std::string("枚举网卡失败: access denied")));

  // An unreadable table means no ownership, never a crash.
  setAdapters({adapter("quarx0", {"10.7.0.2"})});
  tools.answer("route.exe print -4", "", 1);
  tools.answer("route.exe print", "", 1);
  EXPECT_FALSE(hasDefaultRouteVia(runHidden, listAdapters, "quarx0"));
  EXPECT_EQ(routeHazard(runHidden, listAdapters).second, "网卡 quarx0 存在");
  EXPECT_FALSE(ifaceIPv4(listAdapters, "missing").ok());
}

TEST_F(KernelTest, ReleaseRunsAllThreeStepsAndSaysWhetherItActed) {
  tools.answer("route.exe print -4", routeFixture("route_print_en.txt"));
  setAdapters({physical, adapter("quarx0", {"10.7.0.2"})});
  tools.answer("wg show interfaces", "quarx0 wg1\n");
  tools.answer("netsh", "The interface does not exist.\r\n", 1);

  releaseRouteHazardNow(kernel, "虚拟网卡拖累网络 (网卡 quarx0 持有默认路由)");
  EXPECT_TRUE(log.has("[WATCH] 虚拟网卡拖累网络 (网卡 quarx0 持有默认路由) -> 释放虚拟网卡以恢复默认路由")) << log.all();
  EXPECT_TRUE(log.has("[WATCH] 已释放, 默认路由应已回到物理网卡")) << log.all();
  auto calls = tools.calls();
  auto at = [&](const std::string& c) {
    auto it = std::find(calls.begin(), calls.end(), c);
    EXPECT_NE(it, calls.end()) << c << " was not run";
    return it - calls.begin();
  };
  // Uninstall, then the WireGuard sweep, then the capture adapter.
  EXPECT_LT(at("wireguard.exe /uninstalltunnels quarx0"), at("wg --version"));
  EXPECT_LT(at("wg set wg1 private-key none"), at("netsh interface set interface name=ga-tun admin=disabled"));

  // Nothing to remove anywhere: the release says it failed.
  LogCapture second;
  tools.clearCalls();
  tools.remove("wireguard.exe");
  tools.remove("wg");
  releaseRouteHazardNow(kernel, "死隧道 (握手从未建立)");
  EXPECT_TRUE(second.has("[WATCH] 死隧道 (握手从未建立) -> 释放虚拟网卡以恢复默认路由"));
  EXPECT_TRUE(second.has("[WATCH] 释放未成功, 网络可能仍不通")) << second.all();
  EXPECT_FALSE(tools.callsOf("netsh").empty()) << "the release never stops at a failing step";

  // No hazard: nothing is released.
  LogCapture third;
  tools.clearCalls();
  setAdapters({physical});
  releaseRouteHazardNow(kernel, "x");
  EXPECT_EQ(third.countContaining("[WATCH]"), 0u);
  EXPECT_EQ(tools.calls(), (std::vector<std::string>{"sc.exe query WireGuardTunnel"}));
}

TEST_F(KernelTest, EachTunnelReleasesByItsOwnAdapterList) {
  tools.answer("route.exe print -4", routeFixture("route_print_en.txt"));
  tools.answer("sc.exe query", "[SC] OpenService FAILED 1060:\r\n", 36);
  setAdapters({physical, adapter("quarx0", {"10.7.0.2"})});
  KernelTunnel clean{runHidden, settings, [] { return Result<std::vector<platform::Adapter>>(std::vector{physical}); }};

  releaseRouteHazardNow(clean, "x");
  EXPECT_EQ(log.countContaining("[WATCH]"), 0u) << "its list shows no hazard adapter";
  EXPECT_TRUE(tools.callsOf("netsh").empty());

  releaseRouteHazardNow(kernel, "y");
  EXPECT_TRUE(log.has("[WATCH] y -> 释放虚拟网卡以恢复默认路由")) << log.all();
  EXPECT_FALSE(tools.callsOf("netsh").empty());
}
