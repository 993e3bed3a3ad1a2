// The socks exit against real SOCKS5 servers: microsocks (its own process)
// for TCP and authentication, a small relaying server of ours for UDP.
#include <gtest/gtest.h>

#include "engine/outbound/socks.h"
#include "engine_fixture.h"
#include "peers.h"
#include "support/test_support.h"

namespace qx::engine::testing {
namespace {

using namespace std::chrono_literals;

// The tag is fixed because the tests look for "kq1-ep" in error messages and in the engine's log.
// Empty credentials describe an exit without a login.
OutboundOptions socksExit(const net::Addr& server, const std::string& user = "", const std::string& pass = "") {
  OutboundOptions o;
  o.kind = "socks";
  o.tag = "kq1-ep";
  o.server = server.ip();
  o.serverPort = server.port();
  o.username = user;
  o.password = pass;
  return o;
}

// One HTTP/1.0 GET over an open stream; the whole reply.
std::string get(net::Socket& s, const std::string& path = "/") {
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: origin\r\n\r\n";
  // A true result here is an error, and every failure comes back as an empty string, which the
  // callers' search for the greeting then reports.
  if (s.sendAll(req.data(), req.size())) return "";
  // Keeps a silent server from blocking the test forever.
  if (s.setRecvTimeout(5s)) return "";
  return readAll(s);
}

TEST(SocksExit, CarriesTcpThroughMicrosocks) {
  struct Case {
    const char* name;
    std::string serverUser, serverPass, user, pass;
  } cases[] = {
      {"no authentication", "", "", "", ""},
      {"username and password", "gamer", "s3cret", "gamer", "s3cret"},
  };
  // One origin serves both cases, while microsocks is started anew for each because its
  // credentials are fixed at start.
  Origin origin;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Microsocks ms;
    ASSERT_FALSE(ms.start(c.serverUser, c.serverPass));
    SocksOutbound out(socksExit(ms.addr(), c.user, c.pass));
    for (const std::string host : {"127.0.0.1", "localhost"}) {  // an address, and a name the server resolves
      // Filled in by dialTcp through the pointer; it must be valid for the named host too.
      net::Addr reached;
      auto s = out.dialTcp(Destination::fromHost(host, static_cast<uint16_t>(origin.port())), DialControl{}, &reached);
      ASSERT_TRUE(s.ok()) << s.err.message();
      EXPECT_TRUE(reached.valid());
      std::string reply = get(s.value);
      EXPECT_NE(reply.find("hello from origin"), std::string::npos) << reply;
    }
  }
}

// Each row breaks a different step of the dial: reaching the server, logging in without or with
// wrong credentials, and the server's own connection to the destination. A dead port serves twice,
// once as the proxy and once as the destination, and the two must give different messages.
TEST(SocksExit, FailuresNameTheExitAndTheCause) {
  Origin origin;
  Microsocks open, guarded;
  ASSERT_FALSE(open.start());
  ASSERT_FALSE(guarded.start("gamer", "s3cret"));
  const auto down = net::Addr::fromIP("127.0.0.1", static_cast<uint16_t>(deadPort())).value;
  struct Case {
    const char* name;
    OutboundOptions exit;
    uint16_t destPort;
    std::string want;
  } cases[] = {
      {"server down", socksExit(down), static_cast<uint16_t>(origin.port()), "connect to server"},
      {"credentials missing", socksExit(guarded.addr()), static_cast<uint16_t>(origin.port()), "username and password"},
      {"wrong password", socksExit(guarded.addr(), "gamer", "nope"), static_cast<uint16_t>(origin.port()),
       "refused the username and password"},
      {"destination refuses", socksExit(open.addr()), static_cast<uint16_t>(deadPort()), "connect to 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocksOutbound out(c.exit);
    auto s = out.dialTcp(Destination::fromHost("127.0.0.1", c.destPort), DialControl{5s}, nullptr);
    ASSERT_FALSE(s.ok());
    // Whatever the cause, the message must also say which exit failed, since a configuration can
    // hold several.
    EXPECT_NE(s.err.message().find("outbound/socks[kq1-ep]"), std::string::npos) << s.err.message();
    EXPECT_NE(s.err.message().find(c.want), std::string::npos) << s.err.message();
  }
}

// Only kind and tag are set, so the missing server shows up as an error from the dial and not from
// the constructor.
TEST(SocksExit, NoServerConfiguredIsAClearError) {
  OutboundOptions o;
  o.kind = "socks";
  o.tag = "kq1-ep";
  SocksOutbound out(o);
  auto s = out.dialTcp(Destination::fromHost("127.0.0.1", 80), DialControl{1s}, nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.err.message().find("no server and server_port configured"), std::string::npos) << s.err.message();
}

TEST(SocksExit, RelaysUdpThroughAnAssociation) {
  SocksUdpServer server;
  UdpEcho echo;
  SocksOutbound out(socksExit(server.addr()));
  auto flow = out.dialUdp(Destination::fromAddr(echo.addr()), DialControl{5s});
  ASSERT_TRUE(flow.ok()) << flow.err.message();
  ASSERT_FALSE(flow.value->setReadTimeout(5s));
  // The sizes cover a short datagram, a large one and an empty one. An empty datagram is valid UDP
  // and must still travel both ways, coming back as the five bytes "echo:".
  for (const std::string& payload : std::vector<std::string>{"ping", std::string(1400, 'x'), ""}) {
    ASSERT_FALSE(flow.value->send(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
    uint8_t buf[2048];
    auto n = flow.value->recv(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.err.message();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n.value), "echo:" + payload);
    // The flow reports the echo server as its peer, not the relay the datagram came through.
    EXPECT_EQ(flow.value->remote(), echo.addr());
  }
  // All three datagrams share a single association.
  EXPECT_EQ(server.associations(), 1);
}

TEST(SocksExit, UdpAssociateRefusedByTheServerFails) {
  Microsocks ms;  // microsocks answers UDP ASSOCIATE with "command not supported"
  ASSERT_FALSE(ms.start());
  SocksOutbound out(socksExit(ms.addr()));
  auto flow = out.dialUdp(Destination::fromHost("127.0.0.1", 53), DialControl{5s});
  ASSERT_FALSE(flow.ok());
  EXPECT_NE(flow.err.message().find("udp associate"), std::string::npos) << flow.err.message();
}

// The whole engine: a document that routes a game's traffic to "kq1-ep",
// a client speaking SOCKS5 to the mixed inbound, TCP and UDP.
TEST(SocksExit, EngineRoutesGameTrafficThroughIt) {
  Origin origin;
  Microsocks ms;
  ASSERT_FALSE(ms.start());
  SocksUdpServer udpServer;
  UdpEcho echo;
  auto dir = qx::testing::tempDir();
  Json doc = testDocument(origin.port(), dir + "/core.log");
  // TCP goes to microsocks; UDP to the relaying server, as a second exit.
  doc["outbounds"][1]["server"] = ms.addr().ip();
  doc["outbounds"][1]["server_port"] = ms.addr().port();
  doc["outbounds"].push_back(Json{{"type", "socks"},
                                  {"tag", "kq1-udp"},
                                  {"server", "127.0.0.1"},
                                  {"server_port", udpServer.addr().port()}});
  // A reference into doc, so the insertions below change the document that startEngine receives.
  auto& rules = doc["route"]["rules"];
  // Both rules go in right after the document's first rule, ahead of the rest, because the first
  // match wins. Their order between themselves does not matter, as one takes only TCP and the
  // other only UDP.
  rules.insert(rules.begin() + 1, Json{{"network", "tcp"}, {"port", origin.port()}, {"outbound", "kq1-ep"}});
  rules.insert(rules.begin() + 1, Json{{"network", "udp"}, {"port", echo.addr().port()}, {"outbound", "kq1-udp"}});
  auto eng = startEngine(doc);
  ASSERT_NE(eng, nullptr);

  auto c = dial(eng->mixed);
  // Command 1 is CONNECT in SOCKS5, and reply code 0 means success.
  ASSERT_EQ(socks5Request(c, 1, "127.0.0.1", static_cast<uint16_t>(origin.port())), 0);
  EXPECT_NE(get(c).find("hello from origin"), std::string::npos);
  EXPECT_NE(qx::testing::readFile(eng->logPath).find("via outbound/socks[kq1-ep]"), std::string::npos);

  // Command 3 is UDP ASSOCIATE. The association lives only as long as this TCP connection, so ctl
  // has to stay open until the end of the test.
  auto ctl = dial(eng->mixed);
  net::Addr relay;
  ASSERT_EQ(socks5Request(ctl, 3, "0.0.0.0", 0, &relay), 0);
  auto udp = net::udpBind(net::Addr::fromIP("127.0.0.1", 0).value);
  ASSERT_TRUE(udp.ok());
  ASSERT_FALSE(udp.value.setRecvTimeout(5s));
  // The SOCKS5 UDP header: two reserved bytes, fragment number 0, address type 1 for IPv4, then
  // 127.0.0.1. The initializer list keeps the zero bytes, which a C string literal would cut off
  // at the first one.
  std::string dgram = {0, 0, 0, 1, 127, 0, 0, 1};
  // The port follows in network byte order, high byte first: 5000 is 0x1388 and goes out as 0x13,
  // 0x88.
  dgram += static_cast<char>(echo.addr().port() >> 8);
  dgram += static_cast<char>(echo.addr().port() & 0xFF);
  dgram += "game";
  ASSERT_FALSE(udp.value.sendTo(dgram.data(), dgram.size(), relay));
  char buf[2048];
  net::Addr from;
  auto n = udp.value.recvFrom(buf, sizeof buf, &from);
  ASSERT_TRUE(n.ok()) << n.err.message();
  // The header takes 4 + 4 + 2 = 10 bytes; checking this first keeps the subtraction below from
  // wrapping around.
  ASSERT_GE(n.value, 10u);
  EXPECT_EQ(std::string(buf, 10), dgram.substr(0, 10)) << "the reply names the echo server";
  EXPECT_EQ(std::string(buf + 10, n.value - 10), "echo:game");
  EXPECT_EQ(udpServer.associations(), 1);

  // Asked while ctl and udp are still open, so that the UDP flow is still among the listed
  // connections.
  auto conns = apiGet(eng->apiURL("/connections"));
  bool sawUdp = false;
  for (const auto& k : conns.body["connections"])
    if (k["metadata"]["network"] == "udp") {
      sawUdp = true;
      // The chain holds just the second exit, which shows that UDP did not go through kq1-ep.
      EXPECT_EQ(k["chains"], Json::array({"kq1-udp"}));
    }
  EXPECT_TRUE(sawUdp) << conns.text;
}

}  // namespace
}  // namespace qx::engine::testing
