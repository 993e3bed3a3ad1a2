// The configuration side of the forwarder: where the template's "dns-tunnel"
// server ends up, and the bypass rule for the forwarder's own queries.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/format.h"
#include "server/config/config_test_support.h"
#include "server/config/dns_injection.h"
#include "server/config/dump.h"
#include "server/config/template.h"
#include "server/dns/forwarder.h"

using namespace qx;
using namespace qx::server;
using namespace qx::server::configtest;

namespace {

// The expected bypass rule as JSON text. BypassRuleShape compares it with what dnsFwdBypassRule()
// builds, and the other tests splice or parse the same text, so a change to the generated rule has
// to be made here too. The source range 53535:53790 spans 256 ports, counting both ends.
const char* bypass =
    R"({"action":"route","network":["udp"],"port":[53],"source_port_range":["53535:53790"],"outbound":"direct"})";

// Builds the text of a whole rules array with the bypass in front. rulesAfter holds
// comma-separated rule objects without brackets. For an empty string the comma is left out as
// well, giving [bypass], since a trailing comma would not parse as JSON.
std::string withBypass(const std::string& rulesAfter) {
  return std::string("[") + bypass + (rulesAfter.empty() ? "" : "," + rulesAfter) + "]";
}

using InjectionTest = ConfigTest;

}  // namespace

TEST_F(InjectionTest, BypassRuleShape) { EXPECT_EQ(dnsFwdBypassRule(), J(bypass)); }

TEST_F(InjectionTest, RewritesTheDocument) {
  const std::string injected = "[DNS] dns-tunnel -> 127.0.0.1:41000 (本地转发, 1.1.1.1 超时即回退国内)";
  struct Case {
    const char* name;
    std::string in, want;
    std::vector<std::string> log;
  } cases[] = {
      {"server pointed at the forwarder, detour removed, bypass first",
       R"({"dns":{"servers":[{"tag":"dns-tunnel","type":"udp","server":"1.1.1.1","server_port":53,"detour":"wg-ep"},
                              {"tag":"dns-local","type":"local","detour":"direct"}],"final":"dns-tunnel"},
           "route":{"rules":[{"action":"sniff"},{"protocol":"dns","action":"hijack-dns"}],"final":"wg-ep"}})",
       R"({"dns":{"servers":[{"tag":"dns-tunnel","type":"udp","server":"127.0.0.1","server_port":41000},
                              {"tag":"dns-local","type":"local","detour":"direct"}],"final":"dns-tunnel"},
           "route":{"rules":)" +
           withBypass(R"({"action":"sniff"},{"protocol":"dns","action":"hijack-dns"})") + R"(,"final":"wg-ep"}})",
       {injected}},
      {"a direct rule with source_port_range already there: no second bypass",
       R"({"dns":{"servers":[{"tag":"dns-tunnel","server":"1.1.1.1"}]},
           "route":{"rules":[{"action":"sniff"},{"source_port_range":["50000:50010"],"outbound":"direct"}]}})",
       R"({"dns":{"servers":[{"tag":"dns-tunnel","server":"127.0.0.1","server_port":41000}]},
           "route":{"rules":[{"action":"sniff"},{"source_port_range":["50000:50010"],"outbound":"direct"}]}})",
       {injected}},
      {"a source_port_range rule to another exit does not count",
       R"({"dns":{"servers":[{"tag":"dns-tunnel"}]},
           "route":{"rules":[{"source_port_range":["53535:53790"],"outbound":"wg-ep"}]}})",
       R"({"dns":{"servers":[{"tag":"dns-tunnel","server":"127.0.0.1","server_port":41000}]},
           "route":{"rules":)" +
           withBypass(R"({"source_port_range":["53535:53790"],"outbound":"wg-ep"})") + "}}",
       {injected}},
      {"every dns-tunnel entry; non-objects stay where they are",
       R"({"dns":{"servers":["x",{"tag":"dns-tunnel","detour":"a"},7,{"tag":"dns-tunnel","server_port":"53"}]},"route":{}})",
       R"({"dns":{"servers":["x",{"tag":"dns-tunnel","server":"127.0.0.1","server_port":41000},7,
                              {"tag":"dns-tunnel","server":"127.0.0.1","server_port":41000}]},
           "route":{"rules":)" +
           withBypass("") + "}}",
       {injected}},
      {"route missing: created holding the bypass rule",
       R"({"dns":{"servers":[{"tag":"dns-tunnel"}]}})",
       R"({"dns":{"servers":[{"tag":"dns-tunnel","server":"127.0.0.1","server_port":41000}]},"route":{"rules":)" +
           withBypass("") + "}}",
       {injected}},
      {"rules not a list counts as empty",
       R"({"dns":{"servers":[{"tag":"dns-tunnel"}]},"route":{"rules":"nonsense","final":"direct"}})",
       R"({"dns":{"servers":[{"tag":"dns-tunnel","server":"127.0.0.1","server_port":41000}]},"route":{"rules":)" +
           withBypass("") + R"(,"final":"direct"}})",
       {injected}},
      {"no dns-tunnel server: unchanged apart from the log line",
       R"({"dns":{"servers":[{"tag":"dns-local","type":"local"},{"tag":7}]},"route":{"rules":[]}})",
       R"({"dns":{"servers":[{"tag":"dns-local","type":"local"},{"tag":7}]},"route":{"rules":[]}})",
       {"[DNS] 模板里没有 tag=dns-tunnel, 跳过注入 (转发器 127.0.0.1:41000 白起了)"}},
      {"no dns object: unchanged, nothing logged", R"({"route":{"rules":[]}})", R"({"route":{"rules":[]}})", {}},
      {"dns not an object counts as missing", R"({"dns":[{"tag":"dns-tunnel"}]})", R"({"dns":[{"tag":"dns-tunnel"}]})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log->fresh();
    Json doc = J(c.in);
    applyLocalDNSForwarderAt(doc, "127.0.0.1:41000");
    EXPECT_EQ(doc, J(c.want)) << doc.dump();
    EXPECT_EQ(messages(), c.log);
  }
}

TEST_F(InjectionTest, UnusableForwarderAddressLeavesTheDocument) {
  const std::string tmpl = R"({"dns":{"servers":[{"tag":"dns-tunnel","detour":"wg-ep"}]},"route":{"rules":[]}})";
  struct Case {
    std::string addr;
    std::vector<std::string> log;
  } cases[] = {
      {"", {}},
      {"127.0.0.1", {R"([DNS] 转发器地址 "127.0.0.1" 解析不了, 跳过注入: address 127.0.0.1: missing port in address)"}},
      {"::1:53", {R"([DNS] 转发器地址 "::1:53" 解析不了, 跳过注入: address ::1:53: too many colons in address)"}},
      {"127.0.0.1:dns", {R"([DNS] 转发器端口 "dns" 不是数字, 跳过注入: parsing "dns": invalid port number)"}},
      {"127.0.0.1:", {R"([DNS] 转发器端口 "" 不是数字, 跳过注入: parsing "": invalid port number)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    log->fresh();
    Json doc = J(tmpl);
    applyLocalDNSForwarderAt(doc, c.addr);
    EXPECT_EQ(doc, J(tmpl));
    EXPECT_EQ(messages(), c.log);
  }
  Json doc = J(R"({"dns":{"servers":[{"tag":"dns-tunnel"}]}})");
  applyLocalDNSForwarderAt(doc, "[::1]:5353");
  EXPECT_EQ(doc, J(R"({"dns":{"servers":[{"tag":"dns-tunnel","server":"::1","server_port":5353}]},"route":{"rules":)" +
                   withBypass("") + "}}"))
      << "a bracketed IPv6 address splits cleanly";
}

TEST_F(InjectionTest, LoadedTemplatesPointAtTheRunningForwarder) {
  writeTemplate(R"({"dns":{"servers":[{"tag":"dns-tunnel","type":"udp","server":"1.1.1.1","server_port":53,"detour":"wg-ep"}],
                       "final":"dns-tunnel"},"route":{"rules":[{"action":"sniff"}],"final":"wg-ep"}})");
  auto untouched = loadTemplate(root.string(), "");
  ASSERT_TRUE(untouched.ok());
  EXPECT_EQ(untouched.value["dns"]["servers"][0]["server"], "1.1.1.1") << "no forwarder runs yet";

  auto fwd = dnsForwarder::create({"127.0.0.1:9"});
  ASSERT_FALSE(fwd->start());
  auto doc = loadTemplate(root.string(), fwd->addr());
  fwd->stop();
  ASSERT_TRUE(doc.ok()) << doc.err.message();
  const Json& server = doc.value["dns"]["servers"][0];
  EXPECT_EQ(server["server"], "127.0.0.1");
  ASSERT_TRUE(server["server_port"].is_number_integer()) << "written as a JSON number";
  EXPECT_EQ(fmt("127.0.0.1:%d", server["server_port"].get<int>()), fwd->addr());
  EXPECT_FALSE(server.contains("detour"));
  EXPECT_EQ(doc.value["route"]["rules"][0], J(bypass));
}

TEST_F(InjectionTest, EveryAssembledDumpCaseKeepsTheBypassFirst) {
  writeTemplate(R"({"dns":{"servers":[{"tag":"dns-tunnel","type":"udp","server":"1.1.1.1","server_port":53,"detour":"wg-ep"}],
                       "final":"dns-tunnel"},
                    "outbounds":[{"type":"direct","tag":"direct"}],
                    "route":{"rules":[{"action":"sniff"},{"protocol":"dns","action":"hijack-dns"}],"final":"wg-ep"}})");
  setenv("QX_DUMP_CASES", R"([{},{"legacy":true},{"ready":true,"split":true}])", 1);
  setenv("QX_DUMP_GAMES", R"([{"process":"game.exe","tier":"","transport":"udp","ports":"27015"}])", 1);
  auto out = runDumpConfig(root.string(), "127.0.0.1:41000");
  unsetenv("QX_DUMP_CASES");
  unsetenv("QX_DUMP_GAMES");
  ASSERT_TRUE(out.ok()) << out.err.message();
  Json docs = J(out.value);
  ASSERT_EQ(docs.size(), 3u);
  for (const Json& doc : docs) {
    EXPECT_EQ(doc["dns"]["servers"][0],
              J(R"({"tag":"dns-tunnel","type":"udp","server":"127.0.0.1","server_port":41000})"));
    EXPECT_EQ(doc["route"]["rules"][0], J(bypass)) << doc["route"]["rules"].dump();
    int bypasses = 0;
    for (const Json& rule : doc["route"]["rules"]) bypasses += isDNSFwdBypassRule(rule);
    EXPECT_EQ(bypasses, 1);
  }
}
