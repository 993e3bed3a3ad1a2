#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <sstream>

#include "engine/engine.h"
#include "engine/options.h"

namespace qx::engine {
namespace {

// A valid document; cases below each break one thing in it.
Json baseDoc() {
  // Tests address elements by position, such as outbounds[3] for hysteria2 or rules[4] for the
  // process rule, so new entries belong at the end of a list and the counts checked below have to
  // follow. The range "5:3" is reversed on purpose to produce the one warning.
  return Json::parse(R"({
    "log": {"level": "info"},
    "inbounds": [
      {"type": "tun", "tag": "tun-in", "interface_name": "ga-tun"},
      {"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 2080}
    ],
    "outbounds": [
      {"type": "direct", "tag": "direct"},
      {"type": "socks", "tag": "kq1-ep", "server": "127.0.0.1", "server_port": 1080},
      {"type": "trojan", "tag": "trojan-ep"},
      {"type": "hysteria2", "tag": "hy2-ep"}
    ],
    "endpoints": [{"type": "wireguard", "tag": "wg-ep"}],
    "route": {
      "rules": [
        {"action": "sniff"},
        {"protocol": "dns", "action": "hijack-dns"},
        {"network": ["udp"], "port": [53], "source_port_range": ["53535:53790"], "action": "route", "outbound": "direct"},
        {"inbound": ["mixed-in"], "outbound": "direct"},
        {"process_name": ["game.exe"], "outbound": "wg-ep"},
        {"network": "tcp", "port_range": ["27015:27015", "5:3"], "outbound": "wg-ep"}
      ],
      "final": "wg-ep"
    },
    "dns": {
      "servers": [
        {"type": "udp", "tag": "dns-tunnel", "server": "127.0.0.1", "server_port": 5353},
        {"type": "local", "tag": "dns-local", "detour": "direct"},
        {"type": "hosts", "tag": "dns-hosts"},
        {"type": "tcp", "tag": "dns-tcp"}
      ],
      "final": "dns-tunnel"
    },
    "services": [{"type": "resolved", "tag": "resolved"}],
    "experimental": {"clash_api": {"external_controller": "127.0.0.1:9090"}}
  })");
}

TEST(DecodeOptions, AcceptsAFullDocument) {
  auto o = decodeOptions(baseDoc().dump(), defaultRegistry());
  ASSERT_TRUE(o.ok()) << o.err.message();
  EXPECT_EQ(o.value.inbounds.size(), 2u);
  EXPECT_EQ(o.value.inbounds[1].listenPort, 2080);
  // Four outbounds and one endpoint. Endpoints come after the outbounds, which is why back() below
  // is the WireGuard one.
  EXPECT_EQ(o.value.outbounds.size(), 5u) << "outbounds and endpoints share one list";
  EXPECT_TRUE(o.value.outbounds.back().endpoint);
  // The rule with the reversed range is still counted: a warning does not drop the rule.
  EXPECT_EQ(o.value.rules.size(), 6u);
  EXPECT_EQ(o.value.finalTag, "wg-ep");
  EXPECT_EQ(o.value.dnsFinal, "dns-tunnel");
  EXPECT_TRUE(o.value.controller.enabled);
  EXPECT_EQ(o.value.controller.address, "127.0.0.1:9090");
  // ASSERT, because the next line reads element 0 and must not run on an empty list.
  ASSERT_EQ(o.value.warnings.size(), 1u) << "the reversed range is reported, not fatal";
  EXPECT_NE(o.value.warnings[0].find("5:3"), std::string::npos);
}

TEST(DecodeOptions, TunCaptureAndExitInterfaces) {
  Json d = baseDoc();
  d["inbounds"][0].update({{"address", {"172.19.0.1/30"}},
                           {"inet6_address", {"fdfe:19::1/126"}},
                           {"auto_route", true},
                           {"strict_route", true},
                           {"route_exclude_address", {"203.0.113.0/24"}}});
  d["route"]["auto_detect_interface"] = true;
  for (auto* list : {&d["outbounds"], &d["endpoints"]})
    for (auto& e : *list) e["bind_interface"] = "eth9-" + e["tag"].get<std::string>();
  auto o = decodeOptions(d.dump(), defaultRegistry());
  ASSERT_TRUE(o.ok()) << o.err.message();
  const auto& tun = o.value.inbounds[0];
  EXPECT_EQ(tun.stack, "system") << "no stack means the system one";
  EXPECT_TRUE(tun.autoRoute);
  EXPECT_EQ(tun.address, (std::vector<std::string>{"172.19.0.1/30", "fdfe:19::1/126"}));
  EXPECT_EQ(tun.routeExcludeAddress, std::vector<std::string>{"203.0.113.0/24"});
  EXPECT_TRUE(o.value.autoDetectInterface);
  for (const auto& e : o.value.outbounds)
    EXPECT_EQ(e.bindInterface, "eth9-" + e.tag) << "every kind reads bind_interface";
}

TEST(DecodeOptions, DefaultsWhenSectionsAreMissing) {
  auto o = decodeOptions(R"({"inbounds":[{"type":"mixed","tag":"m"}]})", defaultRegistry());
  ASSERT_TRUE(o.ok()) << o.err.message();
  // Without a listen key the inbound stays on loopback and is not opened to the network.
  EXPECT_EQ(o.value.inbounds[0].listen, "127.0.0.1");
  ASSERT_EQ(o.value.outbounds.size(), 1u) << "a document without exits gets a direct one";
  EXPECT_EQ(o.value.outbounds[0].tag, "direct");
  // The exit that was added also becomes the final one, so a document that names no exit still has
  // somewhere to send traffic.
  EXPECT_EQ(o.value.finalTag, "direct");
  EXPECT_FALSE(o.value.controller.enabled);
  EXPECT_EQ(o.value.log.level, LogLevel::Info);

  // Socks stands before direct here, so the result shows that position decides and not the kind.
  auto first = decodeOptions(R"({"outbounds":[{"type":"socks","tag":"a"},{"type":"direct","tag":"b"}]})",
                             defaultRegistry());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value.finalTag, "a") << "without a final the first exit takes the rest";
}

// Each case makes one change to the valid document and expects a message that names the place, by
// index and often by tag. Outbounds and endpoints share one set of tags, so an endpoint called
// "direct" counts as a duplicate. A port range is written with a colon: "27015-27020" is an error,
// while the reversed "5:3" only warns.
TEST(DecodeOptions, RefusesBadDocumentsNamingTheCulprit) {
  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    std::string want;  // part of the error text
  } cases[] = {
      {"unknown inbound kind", [](Json& d) { d["inbounds"][0]["type"] = "redirect"; },
       "inbounds[0]: unknown inbound type \"redirect\""},
      {"unknown outbound kind", [](Json& d) { d["outbounds"][2]["type"] = "vmess"; },
       "outbounds[2]: unknown outbound type \"vmess\""},
      {"endpoint kind used as outbound", [](Json& d) { d["outbounds"][1]["type"] = "wireguard"; },
       "unknown outbound type \"wireguard\""},
      {"unknown endpoint kind", [](Json& d) { d["endpoints"][0]["type"] = "tailscale"; },
       "endpoints[0]: unknown endpoint type \"tailscale\""},
      {"unknown dns kind", [](Json& d) { d["dns"]["servers"][3]["type"] = "https"; },
       "dns.servers[3]: unknown dns server type \"https\""},
      {"unknown service kind", [](Json& d) { d["services"][0]["type"] = "derp"; },
       "services[0]: unknown service type \"derp\""},
      {"missing type", [](Json& d) { d["outbounds"][0].erase("type"); }, "outbounds[0]: missing outbound type"},
      {"duplicate inbound tag", [](Json& d) { d["inbounds"][0]["tag"] = "mixed-in"; },
       "duplicate inbound tag \"mixed-in\""},
      {"duplicate exit tag", [](Json& d) { d["outbounds"][3]["tag"] = "trojan-ep"; },
       "duplicate outbound/endpoint tag \"trojan-ep\""},
      {"endpoint reusing an outbound tag", [](Json& d) { d["endpoints"][0]["tag"] = "direct"; },
       "duplicate outbound/endpoint tag \"direct\""},
      {"duplicate dns tag", [](Json& d) { d["dns"]["servers"][1]["tag"] = "dns-tunnel"; },
       "duplicate dns server tag \"dns-tunnel\""},
      {"rule to a missing exit", [](Json& d) { d["route"]["rules"][4]["outbound"] = "warp-ep"; },
       "route.rules[4]: outbound \"warp-ep\" not found"},
      {"final to a missing exit", [](Json& d) { d["route"]["final"] = "ss-out"; },
       "route.final: outbound \"ss-out\" not found"},
      {"dns detour to a missing exit", [](Json& d) { d["dns"]["servers"][1]["detour"] = "hy2-out"; },
       "dns.servers[1] (tag \"dns-local\"): detour outbound \"hy2-out\" not found"},
      {"dns final to a missing server", [](Json& d) { d["dns"]["final"] = "dns-remote"; },
       "dns.final: dns server \"dns-remote\" not found"},
      {"bad rule", [](Json& d) { d["route"]["rules"][5]["port_range"] = {"27015-27020"}; },
       "route.rules[5]: port_range: bad port range \"27015-27020\""},
      {"listen not an address", [](Json& d) { d["inbounds"][1]["listen"] = "localhost"; },
       "inbounds[1] (tag \"mixed-in\").listen: \"localhost\" is not an IP address"},
      {"listen port out of range", [](Json& d) { d["inbounds"][1]["listen_port"] = 70000; },
       "listen_port: expected a port number"},
      {"listen port fractional", [](Json& d) { d["inbounds"][1]["listen_port"] = 20.5; }, "listen_port"},
      {"users on mixed", [](Json& d) { d["inbounds"][1]["users"] = Json::parse(R"([{"username":"u"}])"); },
       "user authentication is not supported"},
      {"bad log level", [](Json& d) { d["log"]["level"] = "loud"; }, "log.level: unknown log level \"loud\""},
      {"log not an object", [](Json& d) { d["log"] = "x"; }, "log: expected an object"},
      {"tun stack other than system", [](Json& d) { d["inbounds"][0]["stack"] = "gvisor"; },
       "inbounds[0] (tag \"tun-in\").stack: stack \"gvisor\" is not supported (only \"system\")"},
      {"tun auto_route not a boolean", [](Json& d) { d["inbounds"][0]["auto_route"] = "yes"; },
       "inbounds[0] (tag \"tun-in\").auto_route: expected a boolean"},
      {"tun excluded prefix", [](Json& d) { d["inbounds"][0]["route_exclude_address"] = {"203.0.113.7/33"}; },
       "route_exclude_address: \"203.0.113.7/33\" is not an address prefix"},
      {"auto_detect_interface not a boolean", [](Json& d) { d["route"]["auto_detect_interface"] = 1; },
       "route.auto_detect_interface: expected a boolean"},
      {"inbounds not a list", [](Json& d) { d["inbounds"] = Json::object(); }, "inbounds: expected a list"},
      {"rules not a list", [](Json& d) { d["route"]["rules"] = 3; }, "route.rules: expected a list"},
      {"element not an object", [](Json& d) { d["outbounds"][1] = "direct"; }, "outbounds[1]: expected an object"},
      {"controller without port", [](Json& d) { d["experimental"]["clash_api"]["external_controller"] = "127.0.0.1"; },
       "external_controller"},
      {"tag not a string", [](Json& d) { d["outbounds"][0]["tag"] = 5; }, "tag: expected a string"},
  };
  for (const auto& c : cases) {
    // A fresh document for each case, so one case's change cannot cause or hide the error of the
    // next.
    Json doc = baseDoc();
    c.edit(doc);
    auto o = decodeOptions(doc.dump(), defaultRegistry());
    // Ends the test at the first document that is wrongly accepted; later cases are then not
    // tried. A wrong message, checked next, lets the loop go on.
    ASSERT_FALSE(o.ok()) << c.name;
    // A search for a part of the text, so some cases can pin down the whole path and others just
    // the key.
    EXPECT_NE(o.err.message().find(c.want), std::string::npos) << c.name << ": " << o.err.message();
    // The instance refuses the same document the same way.
    auto inst = Instance::create(doc.dump());
    ASSERT_FALSE(inst.ok()) << c.name;
    // Here the full messages are compared, which fails if the instance adds its own wording or
    // checks things in another order.
    EXPECT_EQ(inst.err.message(), o.err.message()) << c.name;
  }
}

TEST(DecodeOptions, RefusesWhatIsNotADocument) {
  // Mixes text that does not parse, such as "{" or an empty string, with valid JSON that is not an
  // object, such as "[]" or "null". Both sorts have to fail with the same prefix.
  for (auto text : {"", "   ", "{", "[]", "\"text\"", "{\"inbounds\": [}", "null"}) {
    auto o = decodeOptions(text, defaultRegistry());
    ASSERT_FALSE(o.ok()) << text;
    // rfind with start position 0 can match only at the very beginning, which makes this a test
    // for the prefix.
    EXPECT_EQ(o.err.message().rfind("decode config: ", 0), 0u) << o.err.message();
  }
}

TEST(DecodeOptions, KindsComeFromTheRegistryGiven) {
  // A copy, so the changes do not reach the default registry that other tests use.
  Registry narrow = defaultRegistry();
  // With direct as the only outbound kind, the first entry of the base document passes and the
  // second, socks, is refused. The list of kinds therefore comes from the argument and is not
  // fixed in the decoder.
  narrow.outbounds = {"direct"};
  auto o = decodeOptions(baseDoc().dump(), narrow);
  ASSERT_FALSE(o.ok());
  EXPECT_NE(o.err.message().find("unknown outbound type \"socks\""), std::string::npos) << o.err.message();

  Registry wide = defaultRegistry();
  // Registering a kind gets it past the decoder's check for unknown types. Creating the instance
  // then fails at the point where the exit has to be built, with a different message.
  wide.outbounds.push_back("vless");
  auto inst = Instance::create(R"({"outbounds":[{"type":"vless","tag":"v"}]})", wide);
  ASSERT_FALSE(inst.ok()) << "a registered kind the engine cannot build still fails clearly";
  EXPECT_NE(inst.err.message().find("\"vless\" has no implementation"), std::string::npos) << inst.err.message();
}

TEST(Registry, ListsTheKindsTheHostRelies) {
  const auto& r = defaultRegistry();
  // Compares whole lists, so a new kind, a removed one or another order fails here.
  EXPECT_EQ(r.inbounds, (std::vector<std::string>{"tun", "mixed", "direct"}));
  EXPECT_EQ(r.outbounds, (std::vector<std::string>{"direct", "trojan", "hysteria2", "socks"}));
  EXPECT_EQ(r.endpoints, (std::vector<std::string>{"wireguard"}));
  EXPECT_EQ(r.dnsTransports, (std::vector<std::string>{"tcp", "udp", "hosts", "local"}));
  EXPECT_EQ(r.services, (std::vector<std::string>{"resolved"}));
  EXPECT_TRUE(r.has(KindGroup::Endpoint, "wireguard"));
  // A kind belongs to a group: wireguard is known as an endpoint and not as an outbound, which is
  // what the case of an endpoint kind used as outbound depends on.
  EXPECT_FALSE(r.has(KindGroup::Outbound, "wireguard"));
}

}  // namespace
}  // namespace qx::engine

namespace qx::engine {
namespace {

// The shipped example template: as a bare template it still names the
// tunnel exit the assembly adds, so the engine refuses it by that name; with
// the exit in place it decodes.
TEST(DecodeOptions, TheExampleTemplate) {
  // The test runner has to set this variable to the root of the source tree. The check below comes
  // before the path is built, because a std::string must not be made from a null pointer.
  const char* src = std::getenv("QX_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::ifstream f(std::string(src) + "/examples/qx-core-tun.json");
  ASSERT_TRUE(f) << "examples/qx-core-tun.json is missing";
  std::stringstream text;
  text << f.rdbuf();

  auto bare = decodeOptions(text.str(), defaultRegistry());
  ASSERT_FALSE(bare.ok());
  // The search is for the missing exit's name, so a template that fails for some other reason does
  // not pass.
  EXPECT_NE(bare.err.message().find("\"wg-ep\" not found"), std::string::npos) << bare.err.message();

  Json doc = Json::parse(text.str());
  // Replaces the whole endpoint list with a single entry of just a type and a tag, which is enough
  // for decoding and for the references to wg-ep to resolve.
  doc["endpoints"] = Json::array({Json{{"type", "wireguard"}, {"tag", "wg-ep"}}});
  auto assembled = decodeOptions(doc.dump(), defaultRegistry());
  ASSERT_TRUE(assembled.ok()) << assembled.err.message();
  EXPECT_EQ(assembled.value.finalTag, "wg-ep");
  EXPECT_EQ(assembled.value.controller.address, "127.0.0.1:9090");
}

}  // namespace
}  // namespace qx::engine

namespace qx::engine {
namespace {

// The hysteria2 exit's keys: what the backend writes decodes whole, and bad
// values are refused with the key named.
TEST(DecodeOptions, Hysteria2Keys) {
  Json doc = baseDoc();
  doc["outbounds"][3] = Json::parse(R"({"type": "hysteria2", "tag": "hy2-ep", "server": "203.0.113.7",
    "server_port": 8443, "password": "pw", "up_mbps": 20, "down_mbps": 100,
    "tls": {"enabled": true, "insecure": true, "server_name": "hy2.example"}})");
  auto o = decodeOptions(doc.dump(), defaultRegistry());
  ASSERT_TRUE(o.ok()) << o.err.message();
  const OutboundOptions& h = o.value.outbounds[3];
  EXPECT_EQ(h.server, "203.0.113.7");
  EXPECT_EQ(h.serverPort, 8443);
  EXPECT_EQ(h.password, "pw");
  EXPECT_EQ(h.upMbps, 20u);
  EXPECT_EQ(h.downMbps, 100u);
  EXPECT_EQ(h.tlsServerName, "hy2.example");
  EXPECT_TRUE(h.tlsInsecure);

  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    std::string want;
  } cases[] = {
      {"rate as text", [](Json& d) { d["outbounds"][3]["up_mbps"] = "20"; },
       "outbounds[3] (tag \"hy2-ep\").up_mbps: expected a whole number of Mbit/s"},
      {"negative rate", [](Json& d) { d["outbounds"][3]["down_mbps"] = -1; }, ".down_mbps: expected a whole number"},
      {"fractional rate", [](Json& d) { d["outbounds"][3]["down_mbps"] = 2.5; }, ".down_mbps: expected a whole number"},
      {"tls off",
       [](Json& d) {
         d["outbounds"][3]["tls"] = {{"enabled", false}};
       },
       "outbounds[3] (tag \"hy2-ep\").tls: a hysteria2 outbound needs tls enabled"},
      {"tls not an object", [](Json& d) { d["outbounds"][3]["tls"] = true; }, ".tls: expected an object"},
      {"insecure as text",
       [](Json& d) {
         d["outbounds"][3]["tls"] = {{"insecure", "yes"}};
       },
       ".tls.insecure: expected a boolean"},
  };
  for (const auto& c : cases) {
    Json d = baseDoc();
    c.edit(d);
    auto r = decodeOptions(d.dump(), defaultRegistry());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.err.message().find(c.want), std::string::npos) << c.name << ": " << r.err.message();
  }
}

}  // namespace
}  // namespace qx::engine
