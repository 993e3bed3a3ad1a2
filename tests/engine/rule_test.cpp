/*
 * Turns JSON route rules into compiled rules and checks what they match, from the port range and
 * CIDR parsers up to the router that walks a whole list. Table rows pass their JSON through
 * compile and ask the result about metadata built by md. Rules that must be refused, or that must
 * warn, go to compileRule directly, because there the error text or the warnings are the point.
 * The router tests hand over compiled rules in order and look at the decision, including the
 * printed form of the rule that won.
 */
#include <gtest/gtest.h>

#include "engine/route/router.h"
#include "engine/route/rule.h"

namespace qx::engine::route {
namespace {

Metadata md(std::string network, std::string host, uint16_t port, uint16_t srcPort = 40000,
            std::string inbound = "mixed-in") {
  Metadata m;
  m.network = std::move(network);
  m.inboundTag = std::move(inbound);
  m.inboundKind = "mixed";
  m.source = net::Addr::fromIP("127.0.0.1", srcPort).value;
  m.destination = Destination::fromHost(std::move(host), port);
  return m;
}

// Uses EXPECT because a gtest ASSERT cannot return from a function that yields a value. After a
// failed compile the test is marked as failed, but r.value is still returned and the caller
// carries on with it.
Rule compile(const std::string& json, std::vector<std::string>* warnings = nullptr) {
  auto r = compileRule(Json::parse(json), 0, warnings);
  EXPECT_TRUE(r.ok()) << json << ": " << r.err.message();
  return r.value;
}

// An open end is filled with the limit of the port space: ":1024" becomes 0 to 1024 and "60000:"
// becomes 60000 to 65535. At least one end and exactly one colon are required, so ":" and "80" are
// both errors.
TEST(PortRange, Parses) {
  struct Case {
    std::string text;
    bool ok;
    uint16_t lo, hi;
  } cases[] = {
      {"27015:27015", true, 27015, 27015},
      {"80:443", true, 80, 443},
      {":1024", true, 0, 1024},
      {"60000:", true, 60000, 65535},
      {"5:3", true, 5, 3},
      {"", false, 0, 0},
      {":", false, 0, 0},
      {"80", false, 0, 0},
      {"1:2:3", false, 0, 0},
      {"a:b", false, 0, 0},
      {"1:70000", false, 0, 0},
      {"-1:5", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = parsePortRange(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    // Bounds are compared only for texts that should parse and did, so the zeros in the refused
    // rows are never checked.
    if (c.ok && r.ok()) {
      EXPECT_EQ(r.value.lo, c.lo) << c.text;
      EXPECT_EQ(r.value.hi, c.hi) << c.text;
    }
  }
  // No port is both at least 5 and at most 3, so neither 4 nor the written bound 5 is inside.
  EXPECT_FALSE(parsePortRange("5:3").value.contains(4)) << "a reversed range holds nothing";
  EXPECT_FALSE(parsePortRange("5:3").value.contains(5));
}

TEST(Cidr, ContainsByPrefix) {
  struct Case {
    std::string cidr, ip;
    bool in;
  } cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.0/25", "192.168.1.127", true},
      {"192.168.1.0/25", "192.168.1.128", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"1.2.3.4", "1.2.3.4", true},
      {"1.2.3.4", "1.2.3.5", false},
      {"fd00::/8", "fd12::1", true},
      {"fd00::/8", "fe80::1", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},
  };
  for (const auto& c : cases) {
    auto p = parseCidr(c.cidr);
    ASSERT_TRUE(p.ok()) << c.cidr;
    auto ip = net::Addr::fromIP(c.ip, 0).value.ipBytes();
    EXPECT_EQ(p.value.contains(ip), c.in) << c.cidr << " " << c.ip;
  }
  // Lengths beyond the address width (32 bits for IPv4, 128 for IPv6), an empty length and
  // trailing characters are all refused.
  for (auto bad : {"10.0.0.0/33", "10.0.0.0/", "nonsense/8", "fd00::/129", "10.0.0.0/8x"})
    EXPECT_FALSE(parseCidr(bad).ok()) << bad;
}

// Conditions of different kinds must hold together, but port and port_range are alternatives: 1500
// is not 99, yet it lies in 1000:2000, so that rule matches. A domain_suffix matches on label
// boundaries, so "example.com" takes "a.b.example.com" and itself but not "badexample.com"; with a
// leading dot it no longer takes the bare domain. Case and a trailing dot in the host make no
// difference. A key accepts a single value as well as a list, and a rule without conditions
// matches.
TEST(Rule, MatchesEachKey) {
  struct Case {
    std::string rule;
    Metadata m;
    bool want;
  } cases[] = {
      {R"({"inbound":["mixed-in"],"outbound":"d"})", md("tcp", "a.com", 80), true},
      {R"({"inbound":"other","outbound":"d"})", md("tcp", "a.com", 80), false},
      {R"({"network":"udp","outbound":"d"})", md("udp", "1.2.3.4", 53), true},
      {R"({"network":["udp"],"outbound":"d"})", md("tcp", "1.2.3.4", 53), false},
      {R"({"port":[53,80],"outbound":"d"})", md("tcp", "a.com", 80), true},
      {R"({"port":443,"outbound":"d"})", md("tcp", "a.com", 80), false},
      {R"({"port_range":["27015:27030"],"outbound":"d"})", md("udp", "1.1.1.1", 27020), true},
      {R"({"port_range":["27015:27030"],"outbound":"d"})", md("udp", "1.1.1.1", 27031), false},
      {R"({"port_range":["5:3"],"outbound":"d"})", md("tcp", "1.1.1.1", 4), false},
      {R"({"port":[99],"port_range":["1000:2000"],"outbound":"d"})", md("tcp", "h", 1500), true},
      {R"({"source_port_range":["53535:53790"],"outbound":"d"})", md("udp", "9.9.9.9", 53, 53600), true},
      {R"({"source_port_range":["53535:53790"],"outbound":"d"})", md("udp", "9.9.9.9", 53, 53000), false},
      {R"({"source_port":[40000],"outbound":"d"})", md("udp", "9.9.9.9", 53, 40000), true},
      {R"({"ip_cidr":["10.0.0.0/8"],"outbound":"d"})", md("tcp", "10.1.2.3", 80), true},
      {R"({"ip_cidr":["10.0.0.0/8"],"outbound":"d"})", md("tcp", "ten.example", 80), false},
      {R"({"source_ip_cidr":["127.0.0.0/8"],"outbound":"d"})", md("tcp", "x", 80), true},
      {R"({"domain":["Game.Example"],"outbound":"d"})", md("tcp", "game.example", 80), true},
      {R"({"domain":["game.example"],"outbound":"d"})", md("tcp", "www.game.example", 80), false},
      {R"({"domain_suffix":["example.com"],"outbound":"d"})", md("tcp", "a.b.example.com", 80), true},
      {R"({"domain_suffix":["example.com"],"outbound":"d"})", md("tcp", "example.com", 80), true},
      {R"({"domain_suffix":["example.com"],"outbound":"d"})", md("tcp", "badexample.com", 80), false},
      {R"({"domain_suffix":[".example.com"],"outbound":"d"})", md("tcp", "example.com", 80), false},
      {R"({"domain_suffix":["example.com"],"outbound":"d"})", md("tcp", "WWW.EXAMPLE.COM.", 80), true},
      {R"({"domain_keyword":["steam"],"outbound":"d"})", md("tcp", "cdn.steamstatic.com", 80), true},
      // One address kind of several is enough; ports must hold as well.
      {R"({"domain":["x.test"],"ip_cidr":["10.0.0.0/8"],"outbound":"d"})", md("tcp", "10.0.0.1", 80), true},
      {R"({"domain":["x.test"],"port":[443],"outbound":"d"})", md("tcp", "x.test", 80), false},
      // Sniffing and process lookup do not exist yet: these never hold.
      {R"({"protocol":"dns","action":"hijack-dns"})", md("udp", "1.1.1.1", 53), false},
      {R"({"process_name":["game.exe"],"outbound":"d"})", md("tcp", "x", 80), false},
      {R"({"process_path_regex":"(?i)game\\.exe$","outbound":"d"})", md("tcp", "x", 80), false},
      {R"({"invert":true,"port":[80],"outbound":"d"})", md("tcp", "x", 81), true},
      {R"({"outbound":"d"})", md("tcp", "x", 1), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compile(c.rule).matches(c.m), c.want) << c.rule << " vs " << c.m.destination.toString();
}

// md leaves the process and sniffing fields unset, which is why the same kinds of rule fail in the
// table above. Filling them in by hand shows that the conditions themselves work.
TEST(Rule, ProcessRulesMatchOnceAProcessIsKnown) {
  auto m = md("tcp", "x", 80);
  m.processName = "game.exe";
  m.processPath = "C:\\Games\\Game.EXE";
  EXPECT_TRUE(compile(R"({"process_name":["game.exe"],"outbound":"d"})").matches(m));
  // The four backslashes in the raw string become two after JSON decoding, which the regex reads
  // as one literal backslash. With (?i) the pattern then finds "\Game.EXE" at the end of the path.
  EXPECT_TRUE(compile(R"({"process_path_regex":"(?i)(^|\\\\)(game\\.exe)$","outbound":"d"})").matches(m));
  m.sniffed = "dns";
  EXPECT_TRUE(compile(R"({"protocol":["dns"],"action":"hijack-dns"})").matches(m));
}

// An unknown field has to be an error: if "geoip" were merely skipped, the remaining
// {"outbound":"d"} would have no conditions and match every connection. Wrong types are not
// converted either, so the string "80" is no port.
TEST(Rule, RejectsWhatItCannotEvaluate) {
  struct Case {
    std::string rule, wantInError;
  } cases[] = {
      {R"({"geoip":["cn"],"outbound":"d"})", "unknown field \"geoip\""},
      {R"({"port":"80","outbound":"d"})", "port"},
      {R"({"port":[70000],"outbound":"d"})", "port"},
      {R"({"port_range":["x:y"],"outbound":"d"})", "port_range"},
      {R"({"ip_cidr":["10.0.0.0/40"],"outbound":"d"})", "ip_cidr"},
      {R"({"process_path_regex":"(unclosed","outbound":"d"})", "process_path_regex"},
      {R"({"network":7,"outbound":"d"})", "network"},
      {R"({"action":"teleport"})", "unknown action \"teleport\""},
      {R"({"port":[80]})", "missing outbound"},
      {R"({"type":"logical","outbound":"d"})", "type"},
      {R"(["not","an","object"])", "object"},
  };
  for (const auto& c : cases) {
    auto r = compileRule(Json::parse(c.rule), 0, nullptr);
    ASSERT_FALSE(r.ok()) << c.rule;
    // Only a fragment is looked for, so the wording around the field name may change.
    EXPECT_NE(r.err.message().find(c.wantInError), std::string::npos) << c.rule << ": " << r.err.message();
  }
}

// The rule index 4 is passed in only to show up again in the warning, as route.rules[4].
TEST(Rule, ReversedRangeWarnsInsteadOfFailing) {
  std::vector<std::string> warnings;
  auto r = compileRule(Json::parse(R"({"network":"tcp","port_range":["5:3","27015:27015"],"outbound":"d"})"), 4,
                       &warnings);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("route.rules[4]"), std::string::npos);
  EXPECT_NE(warnings[0].find("\"5:3\""), std::string::npos);
  EXPECT_TRUE(r.value.matches(md("tcp", "h", 27015))) << "the other range still works";
  // Port 4 would match if the reversed bounds were swapped into 3:5 instead of left empty.
  EXPECT_FALSE(r.value.matches(md("tcp", "h", 4)));
}

// TCP to 27015 fits both port range rules and the earlier one wins; UDP to 27015 fails network=tcp
// and falls through to 27000:28000. The sniff rule sets a flag on the decision without ending the
// walk.
TEST(Router, FirstMatchWinsSniffGoesOnFinalCatchesRest) {
  std::vector<Rule> rules;
  for (auto j : {R"({"action":"sniff"})", R"({"port":[53],"network":"udp","action":"hijack-dns"})",
                 R"({"domain":["blocked.test"],"action":"reject"})",
                 R"({"network":"tcp","port_range":["27015:27015"],"outbound":"wg-ep"})",
                 R"({"port_range":["27000:28000"],"outbound":"direct"})"})
    rules.push_back(compile(j));
  Router router(std::move(rules), "hy2-ep");

  struct Case {
    Metadata m;
    Action action;
    // The rule text is compared exactly, so a change in how rules are printed breaks these rows.
    // Network is printed before port even though the hijack-dns rule's JSON lists port first.
    std::string outbound, rule;
  } cases[] = {
      {md("tcp", "1.1.1.1", 27015), Action::Route, "wg-ep", "network=tcp port_range=[27015:27015] => route(wg-ep)"},
      {md("udp", "1.1.1.1", 27015), Action::Route, "direct", "port_range=[27000:28000] => route(direct)"},
      {md("udp", "1.1.1.1", 53), Action::HijackDNS, "", "network=udp port=[53] => hijack-dns"},
      {md("tcp", "blocked.test", 443), Action::Reject, "", "domain=[blocked.test] => reject"},
      {md("tcp", "other.test", 443), Action::Route, "hy2-ep", "final"},
  };
  for (const auto& c : cases) {
    auto d = router.decide(c.m);
    EXPECT_EQ(d.action, c.action) << c.m.destination.toString();
    EXPECT_EQ(d.outbound, c.outbound) << c.m.destination.toString();
    EXPECT_EQ(d.rule, c.rule) << c.m.destination.toString();
    EXPECT_TRUE(d.sniff) << "the leading sniff rule matches everything";
  }
}

}  // namespace
}  // namespace qx::engine::route

namespace qx::engine::route {
namespace {

// The pair asked and sniffed differs only in the sniffing results, so a changed outcome comes from
// those alone. The sniffed name adds to the requested address and does not replace it: ip_cidr
// still matches.
TEST(Rule, SniffedNamesCountForDomainRulesOfAddressRequests) {
  Metadata asked = md("tcp", "10.0.0.5", 443);
  Metadata sniffed = asked;
  sniffed.sniffDone = true;
  sniffed.sniffed = "tls";
  sniffed.sniffedDomain = "play.game.test";
  Metadata named = md("tcp", "other.test", 443);
  named.sniffedDomain = "play.game.test";  // a requested name wins over a sniffed one
  struct Case {
    std::string rule;
    const Metadata& m;
    bool want;
  } cases[] = {
      {R"({"domain_suffix":"game.test","outbound":"d"})", asked, false},
      {R"({"domain_suffix":"game.test","outbound":"d"})", sniffed, true},
      {R"({"domain":"play.game.test","outbound":"d"})", sniffed, true},
      {R"({"domain_suffix":"game.test","outbound":"d"})", named, false},
      {R"({"ip_cidr":"10.0.0.0/8","outbound":"d"})", sniffed, true},
      {R"({"protocol":"tls","outbound":"d"})", sniffed, true},
      {R"({"protocol":"tls","outbound":"d"})", asked, false},
  };
  for (const auto& c : cases) EXPECT_EQ(compile(c.rule).matches(c.m), c.want) << c.rule;
}

// Each rule of the second router triggers one of the two flags, so both being true shows that the
// whole list is examined. A path regex counts as a process condition without any process_name.
TEST(Router, KnowsWhichConditionsItUses) {
  Router plain({compile(R"({"port":80,"outbound":"d"})")}, "d");
  EXPECT_FALSE(plain.usesProcess());
  EXPECT_FALSE(plain.usesProtocol());
  Router games({compile(R"({"protocol":"dns","action":"hijack-dns"})"),
                compile(R"({"process_path_regex":"game","outbound":"d"})")},
               "d");
  EXPECT_TRUE(games.usesProcess());
  EXPECT_TRUE(games.usesProtocol());
}

}  // namespace
}  // namespace qx::engine::route
