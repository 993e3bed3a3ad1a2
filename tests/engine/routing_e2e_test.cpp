// The routing decisions of a session document happening for real: names
// resolved through the configured DNS servers, DNS queries answered by a
// hijack-dns rule (asked with dig), a sniffed TLS server name and the owning
// process (curl's own) matching their rules.
#include <gtest/gtest.h>

#include "engine/outbound/direct.h"
#include "engine_fixture.h"
#include "peers.h"
#include "support/test_support.h"

namespace qx::engine::testing {
namespace {

using namespace std::chrono_literals;

// A document with the mixed inbound, exits "direct" and "game-exit" (also
// direct, so a rule's choice shows in the log), the given rules and DNS.
Json baseDocument(const std::string& logPath, Json rules, Json dns = nullptr) {
  Json doc = {
      {"log", {{"level", "debug"}, {"output", logPath}}},
      {"inbounds", Json::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 0}}})},
      {"outbounds", Json::array({{{"type", "direct"}, {"tag", "direct"}}, {{"type", "direct"}, {"tag", "game-exit"}}})},
      {"route", {{"rules", std::move(rules)}, {"final", "direct"}}},
      {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:0"}}}}},
  };
  if (!dns.is_null()) doc["dns"] = std::move(dns);
  return doc;
}

// One HTTP/1.0 GET through the mixed inbound to host:port; the whole reply, or "" when refused.
std::string getVia(const net::Addr& mixed, const std::string& host, int port, int* code = nullptr) {
  auto s = dial(mixed);
  int c = socks5Request(s, 1, host, static_cast<uint16_t>(port));
  if (code) *code = c;
  if (c != 0) return "";
  std::string req = "GET / HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
  if (s.sendAll(req.data(), req.size())) return "";
  return readAll(s);
}

TEST(EngineDNS, NamesAreResolvedThroughTheConfiguredServer) {
  Origin origin;
  TestDns server(std::map<std::string, std::string>{{"game.test", "127.0.0.1"}});
  SocksUdpServer socksUdp;
  struct Case {
    const char* name;
    Json servers;
    std::string host;
    bool asksTestServer;
  } cases[] = {
      {"udp",
       Json::array({{{"type", "udp"}, {"tag", "dns-tunnel"}, {"server", "127.0.0.1"}, {"server_port", server.addr().port()}}}),
       "game.test", true},
      {"tcp",
       Json::array({{{"type", "tcp"}, {"tag", "dns-tunnel"}, {"server", "127.0.0.1"}, {"server_port", server.addr().port()}}}),
       "game.test", true},
      {"udp through a socks detour",
       Json::array({{{"type", "udp"},
                     {"tag", "dns-tunnel"},
                     {"server", "127.0.0.1"},
                     {"server_port", server.addr().port()},
                     {"detour", "kq1-ep"}}}),
       "game.test", true},
      {"hosts", Json::array({{{"type", "hosts"}, {"tag", "dns-hosts"}, {"predefined", {{"game.test", "127.0.0.1"}}}}}),
       "game.test", false},
      {"local", Json::array({{{"type", "local"}, {"tag", "dns-local"}}}), "localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = qx::testing::tempDir();
    Json doc = baseDocument(dir + "/core.log", Json::array(), {{"servers", c.servers}, {"final", c.servers[0]["tag"]}});
    doc["outbounds"].push_back({{"type", "socks"},
                                {"tag", "kq1-ep"},
                                {"server", "127.0.0.1"},
                                {"server_port", socksUdp.addr().port()}});
    const int before = server.queries();
    const int assocBefore = socksUdp.associations();
    auto eng = startEngine(doc);
    ASSERT_NE(eng, nullptr);
    EXPECT_NE(getVia(eng->mixed, c.host, origin.port()).find("hello from origin"), std::string::npos);
    if (c.asksTestServer) {
      EXPECT_GT(server.queries(), before) << "the configured server was asked";
      EXPECT_EQ(server.names().back(), "game.test");
    }
    if (c.servers[0].contains("detour")) {
      EXPECT_GT(socksUdp.associations(), assocBefore) << "asked through the exit";
    }
  }
}

TEST(EngineDNS, AnUnknownNameFailsTheConnectionCleanly) {
  TestDns server(std::map<std::string, std::string>{});
  auto dir = qx::testing::tempDir();
  Json servers = Json::array({{{"type", "udp"},
                               {"tag", "dns-tunnel"},
                               {"server", "127.0.0.1"},
                               {"server_port", server.addr().port()}}});
  auto eng = startEngine(baseDocument(dir + "/core.log", Json::array(), {{"servers", servers}}));
  ASSERT_NE(eng, nullptr);
  int code = -1;
  EXPECT_EQ(getVia(eng->mixed, "nowhere.test", 80, &code), "");
  EXPECT_EQ(code, 4) << "host unreachable";
  EXPECT_NE(qx::testing::readFile(eng->logPath).find("lookup nowhere.test via dns/udp[dns-tunnel]"), std::string::npos);
}

TEST(EngineDNS, HijackDnsAnswersDig) {
  TestDns server(std::map<std::string, std::string>{{"game.test", "10.9.8.7"}});
  auto dir = qx::testing::tempDir();
  Json rules = Json::array({{{"action", "sniff"}}, {{"protocol", "dns"}, {"action", "hijack-dns"}}});
  Json servers =
      Json::array({{{"type", "udp"}, {"tag", "dns-tunnel"}, {"server", "127.0.0.1"}, {"server_port", server.addr().port()}},
                   {{"type", "hosts"}, {"tag", "dns-hosts"}, {"predefined", {{"fixed.test", "10.1.1.1"}}}}});
  Json doc = baseDocument(dir + "/core.log", rules, {{"servers", servers}, {"final", "dns-tunnel"}});
  // Queries arrive at a port standing for the adapter; their destination is
  // a resolver nobody runs, so only the hijack can answer them.
  doc["inbounds"].push_back({{"type", "direct"},
                             {"tag", "dns-in"},
                             {"listen", "127.0.0.1"},
                             {"listen_port", 0},
                             {"network", "udp"},
                             {"override_address", "127.0.0.2"},
                             {"override_port", 53}});
  auto eng = startEngine(doc);
  ASSERT_NE(eng, nullptr);
  auto in = eng->inst->inboundAddr("dns-in");
  ASSERT_TRUE(in.has_value());
  auto dig = [&](const std::string& name, const std::string& extra) {
    return qx::testing::runProgram("dig",
                                   {"@127.0.0.1", "-p", std::to_string(in->port()), name, "+tries=1", "+time=5", extra});
  };
  auto hit = dig("game.test", "+short");
  EXPECT_EQ(hit.status, 0) << hit.output;
  EXPECT_EQ(hit.output, "10.9.8.7\n");
  EXPECT_EQ(server.names(), std::vector<std::string>{"game.test"});

  auto missFull = dig("nowhere.test", "+comments");
  EXPECT_NE(missFull.output.find("status: NXDOMAIN"), std::string::npos) << missFull.output;

  auto conns = apiGet(eng->apiURL("/connections"));
  bool hijacked = false;
  for (const auto& c : conns.body["connections"])
    if (c["chains"] == Json::array({"hijack-dns"})) hijacked = true;
  EXPECT_TRUE(hijacked) << conns.text;
}

TEST(EngineSniff, TlsServerNameMatchesADomainRule) {
  auto dir = qx::testing::tempDir();
  auto cert = makeCertificate(dir, "play.game.test");
  ASSERT_TRUE(cert.ok()) << cert.err.message();
  TlsOrigin tls(cert.value);
  ASSERT_TRUE(tls.ok());
  Json rules = Json::array({{{"action", "sniff"}}, {{"domain_suffix", "game.test"}, {"outbound", "game-exit"}}});
  auto eng = startEngine(baseDocument(dir + "/core.log", rules));
  ASSERT_NE(eng, nullptr);
  const std::string port = std::to_string(tls.port());
  // socks5 (not socks5h): curl resolves the name and asks for an address, so
  // only the ClientHello tells the name.
  auto r = qx::testing::runProgram("curl", {"-sS", "--max-time", "10", "-x", eng->proxy("socks5"), "--cacert",
                                            cert.value.cert, "--resolve", "play.game.test:" + port + ":127.0.0.1",
                                            "https://play.game.test:" + port + "/"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "hello over tls");
  auto log = qx::testing::readFile(eng->logPath);
  EXPECT_NE(log.find("-> 127.0.0.1:" + port + " via outbound/direct[game-exit] (domain_suffix=game.test"), std::string::npos)
      << log;
}

TEST(EngineSniff, AConnectionWithNothingToSniffStillFlows) {
  // The client waits for the server to speak first: after the sniffing wait
  // the connection is routed without a sniffed name.
  auto dir = qx::testing::tempDir();
  auto server = net::tcpListen(net::Addr::fromIP("127.0.0.1", 0).value);
  ASSERT_TRUE(server.ok());
  std::thread greeter([&] {
    auto c = net::tcpAccept(server.value);
    if (c.ok()) {
      EXPECT_FALSE(c.value.sendAll("welcome\n", 8));
    }
  });
  Json rules = Json::array({{{"action", "sniff"}}, {{"domain_suffix", "game.test"}, {"outbound", "game-exit"}}});
  auto eng = startEngine(baseDocument(dir + "/core.log", rules));
  ASSERT_NE(eng, nullptr);
  auto s = dial(eng->mixed);
  ASSERT_EQ(socks5Request(s, 1, "127.0.0.1", server.value.localAddr().value.port()), 0);
  char buf[8];
  EXPECT_FALSE(s.recvExact(buf, 8));
  EXPECT_EQ(std::string(buf, 8), "welcome\n");
  greeter.join();
  EXPECT_NE(qx::testing::readFile(eng->logPath).find("via outbound/direct[direct] (final)"), std::string::npos);
}

TEST(EngineProcess, RulesMatchCurlsOwnProcess) {
  Origin origin;
  struct Case {
    const char* name;
    Json rule;
    bool matches;
  } cases[] = {
      {"process_name", {{"process_name", {"curl"}}, {"outbound", "game-exit"}}, true},
      {"process_name of another program", {{"process_name", {"game.exe", "notcurl"}}, {"outbound", "game-exit"}}, false},
      {"process_path_regex with its own flags", {{"process_path_regex", "(?i)/CURL$"}, {"outbound", "game-exit"}}, true},
      {"process_path_regex that does not match", {{"process_path_regex", "^/opt/games/"}, {"outbound", "game-exit"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = qx::testing::tempDir();
    auto eng = startEngine(baseDocument(dir + "/core.log", Json::array({c.rule})));
    ASSERT_NE(eng, nullptr);
    auto r = qx::testing::runProgram("curl", {"-sS", "--max-time", "10", "-x", eng->proxy("socks5"), origin.url("/")});
    EXPECT_EQ(r.output, "hello from origin");
    auto log = qx::testing::readFile(eng->logPath);
    const std::string want = c.matches ? "via outbound/direct[game-exit]" : "via outbound/direct[direct] (final)";
    EXPECT_NE(log.find(want), std::string::npos) << log;
  }
}

TEST(EngineDirectExit, BindInterfaceChoosesTheWayOut) {
  Origin origin;
  const auto dest = Destination::fromHost("127.0.0.1", static_cast<uint16_t>(origin.port()));
  auto exitVia = [](const std::string& ifname) {
    OutboundOptions o;
    o.kind = "direct";
    o.tag = "direct-bound";
    o.bindInterface = ifname;
    return DirectOutbound(o);
  };
  auto lo = exitVia("lo");
  auto s = lo.dialTcp(dest, DialControl{5s}, nullptr);
  if (!s.ok() && s.err.message().find("operation not permitted") != std::string::npos)
    GTEST_SKIP() << "binding to an interface needs privileges here: " << s.err.message();
  ASSERT_TRUE(s.ok()) << s.err.message();
  std::string req = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_FALSE(s.value.sendAll(req.data(), req.size()));
  EXPECT_NE(readAll(s.value).find("hello from origin"), std::string::npos);
  auto u = lo.dialUdp(dest, DialControl{5s});
  EXPECT_TRUE(u.ok()) << u.err.message();

  // The named interface is the way out of the machine: a loopback peer is
  // reached by loopback whatever it names, any other one only through it.
  auto missing = exitVia("qxnosuch0");
  EXPECT_TRUE(missing.dialTcp(dest, DialControl{5s}, nullptr).ok());
  const auto away = Destination::fromHost("192.0.2.1", 9);  // the bind fails before any packet leaves
  auto bad = missing.dialTcp(away, DialControl{5s}, nullptr);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.err.message().find("bind to interface \"qxnosuch0\""), std::string::npos) << bad.err.message();
  EXPECT_FALSE(missing.dialUdp(away, DialControl{5s}).ok());
}

}  // namespace
}  // namespace qx::engine::testing
