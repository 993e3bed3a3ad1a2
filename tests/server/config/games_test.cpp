// Game rules: names, tiers, ports, path expressions, and where the rules go.
#include <gtest/gtest.h>

#include "config_test_support.h"
#include "server/config/games.h"

namespace qx::server {
namespace {

using configtest::ConfigTest;
using configtest::J;
using Strings = std::vector<std::string>;
using PortMap = std::map<std::string, std::vector<std::string>>;

TEST(GameRules, TierFromTierThenTransport) {
  struct Case {
    gameEntry g;
    const char* want;
  };
  const Case cases[] = {
      {{"", "pro", "ss", ""}, "pro"}, {{"", " FREE ", "", ""}, "free"},  {{"", "ss", "", ""}, "free"},
      {{"", "", "SS", ""}, "free"},   {{"", "", " free\t", ""}, "free"}, {{"", "", "hy2", ""}, "pro"},
      {{"", "", "", ""}, "pro"},      {{"", "vip", "ss", ""}, "pro"},    {{"", "  ", "ss", ""}, "free"},
  };
  for (const auto& c : cases) EXPECT_EQ(tier(c.g), c.want) << c.g.Tier << "/" << c.g.Transport;
}

TEST(GameRules, ProcessNameForm) {
  const std::pair<const char*, bool> cases[] = {
      {"game.exe", true},  {"my game.exe", true}, {"a.bin", true},    {"9-x_y.z.exe", true}, {"steam", false},
      {".exe", false},     {"_a.exe", false},     {" a.exe", false},  {"a.exe.txt", false},  {"a.EXE", false},
      {"a\\b.exe", false}, {"a/b.exe", false},    {"a.exe\n", false}, {"a\nb.exe", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(RE2::FullMatch(name, gameProcRe()), ok) << name;
  // One leading character plus at most 63 more before the extension.
  EXPECT_TRUE(RE2::FullMatch("a" + std::string(63, 'b') + ".exe", gameProcRe()));
  EXPECT_FALSE(RE2::FullMatch("a" + std::string(64, 'b') + ".exe", gameProcRe()));
}

TEST(GameRules, ParseUint) {
  const std::tuple<const char*, uint64_t, const char*> cases[] = {
      {"0", 0, ""},
      {"65535", 65535, ""},
      {"007", 7, ""},
      {"1048576", 1048576, ""},
      {"", 0, "empty"},
      {"1048577", 0, "overflow"},
      {"99999999999999999999999", 0, "overflow"},
      {"12a", 0, "not digit"},
      {"-1", 0, "not digit"},
      {" 1", 0, "not digit"},
  };
  for (const auto& [text, value, err] : cases) {
    auto r = parseUint(text);
    EXPECT_EQ(r.err.message(), err) << text;
    if (r.ok()) {
      EXPECT_EQ(r.value, value) << text;
    }
  }
}

// A part without a prefix goes to both protocols, and a single port n becomes "n:n". In the first
// row 27015 lands under tcp and udp, udp:3478-3480 under udp only, and 0 and 70000 are dropped
// without affecting their neighbours. Bounds keep the order they were written in, so 5-3 gives
// "5:3". Prefixes are case-sensitive, which leaves "TCP:443" without any result. Duplicates are
// kept.
TEST(GameRules, ParsePortRules) {
  struct Case {
    const char* ports;
    PortMap want;
  };
  const Case cases[] = {
      {"27015, udp:3478-3480, tcp:80, 0, 70000, tcp:5-3",
       {{"tcp", {"27015:27015", "80:80", "5:3"}}, {"udp", {"27015:27015", "3478:3480"}}}},
      {"TCP:443", {}},
      {"udp:53", {{"udp", {"53:53"}}}},
      {" tcp: 1 - 2 ", {{"tcp", {"1:2"}}}},
      {"\t7\n", {{"tcp", {"7:7"}}, {"udp", {"7:7"}}}},
      {"65535,65536,1-65536,0-5", {{"tcp", {"65535:65535"}}, {"udp", {"65535:65535"}}}},
      {"123456,12-123456,1--2,1-2-3,sctp:5,udp:,:5", {}},
      {"", {}},
      {",,", {}},
      {"10-20,10-20", {{"tcp", {"10:20", "10:20"}}, {"udp", {"10:20", "10:20"}}}},
      {"5-0", {{"tcp", {"5:0"}}, {"udp", {"5:0"}}}},
      {"00080", {{"tcp", {"80:80"}}, {"udp", {"80:80"}}}},
      {"\xEF\xBC\x98\xEF\xBC\x90", {}},  // full-width digits are not digits
  };
  // Whole maps are compared, so a protocol without ports must be missing from the result. An empty
  // list stored under "tcp" would fail the "udp:53" row.
  for (const auto& c : cases) EXPECT_EQ(parsePortRules(c.ports), c.want) << c.ports;
}

// Names are literal text inside a regular expression, so the escape has to cover each special
// character and the space, while "-" and "_" stay as they are. procNameRegexes then joins the
// escaped names with "|" in groups of at most the given size.
TEST(GameRules, RegexEscapeAndChunks) {
  EXPECT_EQ(pyRegexEscape("my game.exe"), "my\\ game\\.exe");
  EXPECT_EQ(pyRegexEscape(R"(\.+*?()|[]{}^$)"), R"(\\\.\+\*\?\(\)\|\[\]\{\}\^\$)");
  EXPECT_EQ(pyRegexEscape("a-b_c"), "a-b_c");

  // The group (^|\\) lets a name begin either at the start of the text or right after a backslash,
  // and $ ties it to the end. One expression therefore serves bare names and full paths.
  EXPECT_EQ(procNameRegexes({"a.exe", "my game.bin"}, 20), Strings{R"((?i)(^|\\)(a\.exe|my\ game\.bin)$)"});
  // No names must give no expression at all. An empty alternation would match the end of any path
  // that ends in a backslash.
  EXPECT_TRUE(procNameRegexes({}, 20).empty());

  std::vector<std::string> names;
  for (int i = 0; i < 45; ++i) names.push_back(fmt("g%02d.exe", i));
  // 45 names in groups of 20 make 20 + 20 + 5, so three expressions: g00 to g19, g20 to g39 and
  // g40 to g44. The checks below look at both edges of the first group and at the whole short last
  // one.
  auto chunks = procNameRegexes(names, 20);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_TRUE(chunks[0].starts_with(R"((?i)(^|\\)(g00\.exe|g01\.exe|)")) << chunks[0];
  EXPECT_TRUE(chunks[0].ends_with(R"(|g19\.exe)$)")) << chunks[0];
  EXPECT_EQ(chunks[2], R"((?i)(^|\\)(g40\.exe|g41\.exe|g42\.exe|g43\.exe|g44\.exe)$)");
  // A group size of 0 means no splitting: all 45 names share one expression. It must not lead to
  // an endless loop or a division by zero.
  EXPECT_EQ(procNameRegexes(names, 0).size(), 1u);
}

TEST(GameRules, PathExpressionsMatchWhatTheySay) {
  auto re = procNameRegexes({"my game.exe", "b.bin"}, 20);
  ASSERT_EQ(re.size(), 1u);
  RE2 path(re[0]);
  ASSERT_TRUE(path.ok()) << path.error();
  const std::pair<const char*, bool> cases[] = {
      {"my game.exe", true},           {R"(C:\Games\My Game.EXE)", true},
      {R"(D:\x\B.BIN)", true},         {R"(C:\Games\notmy game.exe)", false},
      {"C:/Games/my game.exe", false}, {R"(C:\my game.exe\x)", false},
      {R"(C:\my gameXexe)", false},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(RE2::PartialMatch(p, path), want) << p;
}

// Preamble rules are sniffing, DNS and source-port rules that go direct; exemptions are other
// direct rules with a list such as ip_cidr or port_range. For protocol lists non-strings are
// ignored, so ["dns",5,null] passes, but at least one string has to remain, so [5] does not. A
// second protocol like "quic" disqualifies the rule. For ip_cidr the key alone is enough, even
// with null, while "inbound" as a plain string is not.
TEST(GameRules, RuleClasses) {
  struct Case {
    const char* rule;
    bool preamble;
    bool exemption;
  };
  const Case cases[] = {
      {R"({"action":"sniff"})", true, false},
      {R"({"action":"sniff","outbound":"direct","ip_cidr":["1.0.0.0/8"]})", true, false},
      {R"({"action":"route","source_port_range":["53535:53790"],"outbound":"direct"})", true, false},
      {R"({"source_port_range":["1:2"],"outbound":"wg-ep"})", false, false},
      {R"({"protocol":"dns","action":"hijack-dns"})", true, false},
      {R"({"protocol":[" DNS ","dns-over-x"],"outbound":"direct","port_range":["1:2"]})", true, false},
      {R"({"protocol":["dns",5,null]})", true, false},
      {R"({"protocol":["dns","quic"]})", false, false},
      {R"({"protocol":[]})", false, false},
      {R"({"protocol":[5]})", false, false},
      {R"({"protocol":""})", false, false},
      {R"({"protocol":{"dns":1}})", false, false},
      {R"({"inbound":["mixed-in"],"outbound":"direct"})", false, true},
      {R"({"inbound":"mixed-in","outbound":"direct"})", false, false},
      {R"({"port_range":["1:2"],"outbound":"direct"})", false, true},
      {R"({"ip_cidr":null,"outbound":"direct"})", false, true},
      {R"({"ip_cidr":["10.0.0.0/8"],"outbound":"wg-ep"})", false, false},
      {R"({"port":[80],"outbound":"direct"})", false, false},
      {R"({"action":"Sniff"})", false, false},
      {R"("sniff")", false, false},
  };
  // No row expects both classes. The sniff rule with a direct ip_cidr looks like an exemption too,
  // yet counts as preamble only, so the partition in injectGames places each rule once.
  for (const auto& c : cases) {
    Json rule = J(c.rule);
    EXPECT_EQ(isPreambleRule(rule), c.preamble) << c.rule;
    EXPECT_EQ(isDirectExemptionRule(rule), c.exemption) << c.rule;
  }
}

using InjectTest = ConfigTest;

TEST_F(InjectTest, TiersOrderProcessAndPathRules) {
  Json doc = J(R"({"outbounds":[{"tag":"direct"}]})");
  injectGames(doc, {{"Game.EXE", "pro", "", ""}, {" tool.exe ", "", "SS", ""}, {"steam", "pro", "", "27015"}}, "",
              noKernelTunnelView());
  EXPECT_EQ(marshalJSON(doc["route"]["rules"]), marshalJSON(J(R"([
      {"process_name":["game.exe"],"outbound":"direct"},
      {"process_path_regex":"(?i)(^|\\\\)(game\\.exe)$","outbound":"direct"},
      {"process_name":["tool.exe"],"outbound":"direct"},
      {"process_path_regex":"(?i)(^|\\\\)(tool\\.exe)$","outbound":"direct"},
      {"network":"tcp","port_range":["27015:27015"],"outbound":"direct"},
      {"network":"udp","port_range":["27015:27015"],"outbound":"direct"}])")));
  EXPECT_EQ(messages(), (Strings{"[SB] 直连放行前置 0 条(必须在游戏规则之前)",
                                 "[SB] 游戏注入: 2 个进程 + 1 组端口规则 -> 置顶 6 条 (主通道=direct, 前置 0 条)"}));
}

TEST_F(InjectTest, LaterEntryDecidesTheTierAndNamesAreSorted) {
  Json doc = J(R"({"outbounds":[{"tag":"direct"}]})");
  injectGames(doc, {{"b.exe", "free", "", ""}, {"a.exe", "", "", ""}, {"B.EXE", "pro", "", ""}, {"c.exe", "ss", "", ""}},
              "", noKernelTunnelView());
  const Json& rules = doc["route"]["rules"];
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(marshalJSON(rules[0]), R"({"outbound":"direct","process_name":["a.exe","b.exe"]})");
  EXPECT_EQ(marshalJSON(rules[2]), R"({"outbound":"direct","process_name":["c.exe"]})");
  EXPECT_EQ(messages().back(), "[SB] 游戏注入: 3 个进程 + 0 组端口规则 -> 置顶 4 条 (主通道=direct, 前置 0 条)");
}

TEST_F(InjectTest, TwentyOneNamesGiveTwoPathRules) {
  std::vector<gameEntry> games;
  for (int i = 20; i >= 0; --i) games.push_back({fmt("p%02d.exe", i), "pro", "", ""});
  Json doc = J(R"({"outbounds":[{"tag":"direct"}]})");
  injectGames(doc, games, "", noKernelTunnelView());
  const Json& rules = doc["route"]["rules"];
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0]["process_name"].size(), 21u);
  EXPECT_EQ(rules[0]["process_name"][0], "p00.exe");
  EXPECT_EQ(rules[1]["process_path_regex"].get<std::string>().find("p20"), std::string::npos);
  EXPECT_EQ(rules[2]["process_path_regex"], R"((?i)(^|\\)(p20\.exe)$)");
  EXPECT_EQ(messages().back(), "[SB] 游戏注入: 21 个进程 + 0 组端口规则 -> 置顶 3 条 (主通道=direct, 前置 0 条)");
}

TEST_F(InjectTest, PortEntriesAreNotMerged) {
  Json doc = J(R"({"outbounds":[{"tag":"direct"}]})");
  injectGames(doc, {{"", "", "", "udp:9000"}, {"x", "", "", "udp:9000"}, {"", "", "", " TCP:1 "}, {"", "", "", "  "}},
              "", noKernelTunnelView());
  EXPECT_EQ(marshalJSON(doc["route"]["rules"]), R"([{"network":"udp","outbound":"direct","port_range":["9000:9000"]},)"
                                                R"({"network":"udp","outbound":"direct","port_range":["9000:9000"]}])");
  EXPECT_EQ(messages().back(), "[SB] 游戏注入: 0 个进程 + 2 组端口规则 -> 置顶 2 条 (主通道=direct, 前置 0 条)");
}

TEST_F(InjectTest, PartitionKeepsPreambleAndExemptionsFirst) {
  Json doc = J(R"({"outbounds":[{"tag":"direct"},{"tag":"wg-ep"}],"route":{"final":"wg-ep","rules":[
      {"action":"sniff"},
      {"inbound":["mixed-in"],"outbound":"direct"},
      {"ip_cidr":["10.0.0.0/8"],"outbound":"direct"},
      "stray",
      {"protocol":"dns","action":"hijack-dns"},
      {"outbound":"wg-ep"},
      {"source_port_range":["53535:53790"],"outbound":"direct","action":"route"}]}})");
  injectGames(doc, {{"g.exe", "", "", ""}}, "", noKernelTunnelView());
  EXPECT_EQ(marshalJSON(doc["route"]), marshalJSON(J(R"({"final":"wg-ep","rules":[
      {"action":"sniff"},
      {"protocol":"dns","action":"hijack-dns"},
      {"source_port_range":["53535:53790"],"outbound":"direct","action":"route"},
      {"inbound":["mixed-in"],"outbound":"direct"},
      {"ip_cidr":["10.0.0.0/8"],"outbound":"direct"},
      {"process_name":["g.exe"],"outbound":"direct"},
      {"process_path_regex":"(?i)(^|\\\\)(g\\.exe)$","outbound":"direct"},
      "stray",
      {"outbound":"wg-ep"}]})")));
  EXPECT_EQ(messages(), (Strings{"[SB] 直连放行前置 2 条(必须在游戏规则之前)",
                                 "[SB] 游戏注入: 1 个进程 + 0 组端口规则 -> 置顶 2 条 (主通道=direct, 前置 3 条)"}));
}

TEST_F(InjectTest, NoGamesOnlyReorders) {
  Json doc = J(R"({"route":{"rules":[{"outbound":"x"},{"action":"sniff"},{"port_range":["1:1"],"outbound":"direct"}]}})");
  injectGames(doc, {}, "", noKernelTunnelView());
  EXPECT_EQ(marshalJSON(doc["route"]["rules"]),
            marshalJSON(J(R"([{"action":"sniff"},{"port_range":["1:1"],"outbound":"direct"},{"outbound":"x"}])")));
  EXPECT_EQ(messages(), (Strings{"[SB] 直连放行前置 1 条(必须在游戏规则之前)",
                                 "[SB] 游戏注入: 0 个进程 + 0 组端口规则 -> 置顶 0 条 (主通道=direct, 前置 1 条)"}));
}

TEST_F(InjectTest, TargetFollowsTheChannelInUse) {
  struct Case {
    const char* chanMode;
    const char* doc;
    const char* want;
  };
  const Case cases[] = {
      {"hy2", R"({"outbounds":[{"tag":"direct"},{"tag":"hy2-ep"}]})", "hy2-ep"},
      {"kq1", R"({"outbounds":[{"tag":"direct"},{"tag":"trojan-ep"}]})", "trojan-ep"},
      {"kq1", R"({"outbounds":[{"tag":"kq1-ep"},{"tag":"direct"}]})", "kq1-ep"},
      {"", R"({"outbounds":[{"tag":"direct"}],"endpoints":[{"tag":"wg-ep"}]})", "direct"},
      {"", R"({"endpoints":[{"tag":"warp-ep"},{"tag":"wg-ep"}]})", "wg-ep"},
      {"wg", R"({"outbounds":[{"tag":"wg-out"}],"endpoints":[{"tag":"warp-ep"}]})", "warp-ep"},
      {"trojan", R"({})", "direct"},
      {"direct", R"({"outbounds":"bad","route":"bad"})", "direct"},
  };
  for (const auto& c : cases) {
    Json doc = J(c.doc);
    injectGames(doc, {{"g.exe", "", "", "80"}}, c.chanMode, noKernelTunnelView());
    const Json& rules = doc["route"]["rules"];
    ASSERT_EQ(rules.size(), 4u) << c.doc;
    for (const auto& r : rules) EXPECT_EQ(r["outbound"], c.want) << c.chanMode << " " << c.doc;
    EXPECT_TRUE(messages().back().ends_with(std::string("(主通道=") + c.want + ", 前置 0 条)")) << messages().back();
  }
}

TEST_F(InjectTest, WgGoesThroughTheKernelTunnelAdapterWhileItIsUp) {
  const char* doc = R"({"outbounds":[{"tag":"wg-out"},{"tag":"direct"}],"endpoints":[{"tag":"wg-ep"}]})";
  std::string iface = "quarx0";
  const KernelTunnelView kernel{[] { return true; }, [&] { return iface; }};
  for (const auto& [adapter, want] : {std::pair{"quarx0", "wg-out"}, std::pair{"", "wg-ep"}}) {
    iface = adapter;
    Json d = J(doc);
    injectGames(d, {{"g.exe", "", "", ""}}, "wg", kernel);
    for (const auto& r : d["route"]["rules"]) EXPECT_EQ(r["outbound"], want) << "adapter '" << adapter << "'";
  }
}

}  // namespace
}  // namespace qx::server
