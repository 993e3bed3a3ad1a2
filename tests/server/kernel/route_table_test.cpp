// Route tables as route.exe prints them, recorded in English and Chinese.
#include <gtest/gtest.h>

#include "kernel_fixture.h"
#include "server/kernel/route_table.h"

using namespace qx;
using namespace qx::server;
using namespace qx::server::kerneltest;

namespace {

constexpr const char* header = "Network Destination        Netmask          Gateway       Interface  Metric\n";

// The optional from parseIPv4 is dereferenced unchecked, so base must be a valid dotted address.
// Host bits are not cleared here: write them as zero.
ipv4Prefix prefix(const std::string& base, uint8_t bits) { return ipv4Prefix{*parseIPv4(base), bits}; }

}  // namespace

TEST(RouteTable, DefaultGatewayIsTheLowestMetricUsableRow) {
  struct Case {
    const char* name;
    std::string table;
    std::string gateway;  // empty: the "not found" error
  };
  const Case cases[] = {
      {"english recording: 10.0.0.1 at 25 beats 192.168.1.1 at 35 and the metric-less persistent row",
       routeFixture("route_print_en.txt"), "10.0.0.1"},
      {"chinese recording: on-link default skipped, persistent row ranks last", routeFixture("route_print_zh.txt"),
       "192.168.31.1"},
      {"only on-link, unspecified and loopback gateways", routeFixture("route_print_onlink_only.txt"), ""},
      {"equal metrics: the first listed wins",
       std::string(header) + "0.0.0.0 0.0.0.0 192.168.1.1 192.168.1.100 25\n0.0.0.0 0.0.0.0 10.0.0.1 10.0.0.100 25\n",
       "192.168.1.1"},
      {"a 4-field row ranks after every row with a metric",
       "0.0.0.0 0.0.0.0 192.168.1.1 192.168.1.100\n0.0.0.0 0.0.0.0 10.0.0.1 10.0.0.100 900000\n", "10.0.0.1"},
      {"a 4-field row alone still gives a gateway", "0.0.0.0 0.0.0.0 192.168.1.1 192.168.1.100\n", "192.168.1.1"},
      {"an unreadable metric counts as none",
       "0.0.0.0 0.0.0.0 192.168.1.1 192.168.1.100 x5\n0.0.0.0 0.0.0.0 10.0.0.1 10.0.0.100 1073741823\n", "10.0.0.1"},
      {"a gateway that is no address is skipped", "0.0.0.0 0.0.0.0 gateway.lan 192.168.1.100 1\n", ""},
      {"an IPv4-mapped loopback gateway is skipped", "0.0.0.0 0.0.0.0 ::ffff:127.0.0.1 192.168.1.100 1\n", ""},
      {"rows for other destinations do not count",
       "10.0.0.0 0.0.0.0 10.0.0.1 10.0.0.100 1\n0.0.0.0 255.0.0.0 10.0.0.1 x 1\n", ""},
      {"short and empty lines are ignored", "\n0.0.0.0\n0.0.0.0 0.0.0.0 10.0.0.1\n\r\n", ""},
      // Found by fuzzing: the address parser stopped at the NUL bytes, and the
      // whole field (later a route.exe argument) was taken as the gateway.
      {"a gateway with NUL bytes after the address is skipped",
       std::string("0.0.0.0 0.0.0.0 172.19.0.2\0\0 192.168.1.100 1\r\n", 46), ""},
  };
  for (const auto& c : cases) {
    auto gw = parseDefaultGateway(c.table);
    if (c.gateway.empty()) {
      EXPECT_FALSE(gw.ok()) << c.name << ": " << gw.value;
      EXPECT_EQ(gw.err.message(), "route print 里找不到默认网关 (网络可能未就绪)") << c.name;
    } else {
      EXPECT_TRUE(gw.ok()) << c.name << ": " << gw.err.message();
      EXPECT_EQ(gw.value, c.gateway) << c.name;
    }
  }
}

TEST(RouteTable, OnLinkTokensInEitherLanguageAndAnyCase) {
  for (const char* s : {"On-link", "ON-LINK", "on-link", "在链路上", "链路上", "xx在链路上xx"})
    EXPECT_TRUE(isOnLink(s)) << s;
  for (const char* s : {"", "192.168.1.1", "link", "online", "链路"}) EXPECT_FALSE(isOnLink(s)) << s;
}

TEST(RouteTable, IPv4ParsingIsStrict) {
  EXPECT_EQ(parseIPv4("0.0.0.0"), 0u);
  EXPECT_EQ(parseIPv4("255.255.255.255"), 0xffffffffu);
  EXPECT_EQ(parseIPv4("10.7.0.2"), 0x0a070002u);
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1..3.4", "1.2.3.4 ", "a.b.c.d",
                          "1.2.3.1234", "::1", "1.2.3.-4"})
    EXPECT_FALSE(parseIPv4(bad).has_value()) << bad;
}

TEST(RouteTable, RowsKeepOrderPrefixesAndInterfaceAddresses) {
  auto rows = parseRouteRows(routeFixture("route_print_en.txt"));
  // 13 active rows; headers, the interface list and the persistent "Default" row are not rows.
  ASSERT_EQ(rows.size(), 13u);
  EXPECT_EQ(rows[0], (routeRow{prefix("0.0.0.0", 0), 35, "192.168.1.100"}));
  EXPECT_EQ(rows[2], (routeRow{prefix("0.0.0.0", 1), 5, "10.7.0.2"}));
  EXPECT_EQ(rows[3], (routeRow{prefix("10.0.0.0", 24), 281, "10.0.0.100"}));
  EXPECT_EQ(rows[5], (routeRow{prefix("10.7.0.2", 32), 261, "10.7.0.2"}));
  EXPECT_EQ(rows[8], (routeRow{prefix("128.0.0.0", 1), 5, "10.7.0.2"}));

  // The base is the destination under the mask; counting stops at the first zero bit.
  auto odd = parseRouteRows("10.1.2.3 255.255.0.0 On-link 10.1.0.1 7\n10.0.0.0 255.0.255.0 On-link 10.1.0.1 8\n");
  ASSERT_EQ(odd.size(), 2u);
  EXPECT_EQ(odd[0].prefix, prefix("10.1.0.0", 16));
  EXPECT_EQ(odd[1].prefix.bits, 8);

  auto zh = parseRouteRows(routeFixture("route_print_zh.txt"));
  ASSERT_EQ(zh.size(), 10u);
  EXPECT_EQ(zh[4], (routeRow{prefix("172.19.0.0", 30), 1, "172.19.0.2"}));
}

TEST(RouteTable, DefaultRouteOwnership) {
  const std::string en = routeFixture("route_print_en.txt");
  const std::string zh = routeFixture("route_print_zh.txt");
  auto halves = [](const std::string& physicalMetric) {
    return std::string(header) + "0.0.0.0 0.0.0.0 192.168.1.1 192.168.1.100 " + physicalMetric +
           "\n0.0.0.0 128.0.0.0 On-link 10.7.0.2 5\n128.0.0.0 128.0.0.0 On-link 10.7.0.2 5\n"
           // A later, cheaper row of the physical address is not its first row.
           "192.168.1.0 255.255.255.0 On-link 192.168.1.100 1\n";
  };
  struct Case {
    const char* name;
    std::string table;
    std::string ifaceIP;
    bool owns;
  };
  const Case cases[] = {
      {"tunnel halves at 5 against a physical first row at 25", en, "10.7.0.2", true},
      {"the physical adapter behind the tunnel", en, "10.0.0.100", false},
      {"half-default routes beat a first row at 6", halves("6"), "10.7.0.2", true},
      {"equal metrics are not lower", halves("5"), "10.7.0.2", false},
      {"an equal on-link default in the chinese recording", zh, "10.8.0.5", false},
      {"an adapter with only its own subnet never owns it", zh, "172.19.0.2", false},
      {"a /24-only adapter with the lowest metric",
       "10.0.0.0 255.255.255.0 On-link 10.0.0.2 1\n"
       "0.0.0.0 0.0.0.0 192.168.1.1 192.168.1.100 50\n",
       "10.0.0.2", false},
      {"the only interface holding a default", "0.0.0.0 0.0.0.0 On-link 10.7.0.2 500\n", "10.7.0.2", true},
      {"an address with no rows", en, "10.9.9.9", false},
      {"an empty table", "", "10.7.0.2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ownsDefaultRoute(c.table, c.ifaceIP), c.owns) << c.name;
}

TEST(RouteTable, FailureClassifiers) {
  struct Case {
    const char* text;
    // Both flags are checked for each text, so a pattern widened for one function that begins to
    // match the other's messages shows up here.
    bool exists, notFound;
  };
  const Case cases[] = {
      {"The route addition failed: The object already exists.", true, false},
      {"路由添加失败: 对象已存在。", true, false},
      {"The route addition failed: OBJECT ALREADY in table", true, false},
      {"The route deletion failed: Element not found.", false, true},
      {"路由删除失败: 找不到元素。", false, true},
      {"Cannot find the route", false, true},
      {"没有找到路由", false, true},
      {"The requested operation requires elevation.", false, false},
      {"exit status 1", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isRouteAlreadyExists(c.text), c.exists) << c.text;
    EXPECT_EQ(isRouteNotFound(c.text), c.notFound) << c.text;
  }
}

TEST(RouteTable, TruncatedTablesGiveAPrefixOfTheRows) {
  // A table cut anywhere (a tool killed at its limit) yields the rows
  // before the cut, the last one possibly from a half line, and never more.
  for (const char* name : {"route_print_en.txt", "route_print_zh.txt"}) {
    const std::string table = routeFixture(name);
    const auto full = parseRouteRows(table);
    for (size_t cut = 0; cut <= table.size(); ++cut) {
      std::string_view part(table.data(), cut);
      auto rows = parseRouteRows(part);
      ASSERT_LE(rows.size(), full.size()) << name << " cut at " << cut;
      for (size_t i = 0; i + 1 < rows.size(); ++i) ASSERT_EQ(rows[i], full[i]) << name << " cut at " << cut;
      (void)parseDefaultGateway(part);  // any answer for a cut table, as long as it does not crash
      ownsDefaultRoute(part, "10.7.0.2");
    }
  }
}
