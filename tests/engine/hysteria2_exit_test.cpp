// The hysteria2 exit against the project's independent Hysteria2 test server
// (Go, quic-go): bulk TCP both ways, UDP with fragmentation, authentication,
// certificates, a server restart, loss through lossylink, and the engine
// using the exit for routing, DNS, the delay test and the connection table.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/format.h"
#include "engine/outbound/hysteria2.h"
#include "engine_fixture.h"
#include "hy2_peer.h"
#include "peers.h"
#include "support/test_support.h"

namespace qx::engine::testing {
namespace {

using namespace std::chrono_literals;

// The tag shows up in error texts as outbound/hysteria2[hy2-ep], which several tests search for.
// The rates are in megabits per second, and downMbps is what the server logs as client-rx, in
// bytes.
OutboundOptions hy2Exit(const net::Addr& server, const std::string& password, bool insecure,
                        const std::string& serverName = "hy2.test") {
  OutboundOptions o;
  o.kind = "hysteria2";
  o.tag = "hy2-ep";
  o.server = server.ip();
  o.serverPort = server.port();
  o.password = password;
  o.tlsServerName = serverName;
  o.tlsInsecure = insecure;
  o.upMbps = 20;
  o.downMbps = 100;
  return o;
}

Destination to(const net::Addr& a) { return Destination::fromAddr(a); }

// Gives each test its own directory, certificate and server process, plus a plain TCP target
// behind the server. An exit built in a test body is destroyed before TearDown runs, so it is gone
// before the server is stopped.
class Hysteria2Exit : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = qx::testing::tempDir();
    auto cert = makeCertificate(dir_, "hy2.test");
    ASSERT_TRUE(cert.ok()) << cert.err.message();
    cert_ = cert.value;
    // An Error converts to true when it holds a failure, so ASSERT_FALSE around a call means that
    // it must succeed. A fatal failure here makes gtest skip the test body.
    ASSERT_FALSE(server_.start(dir_, cert_));
  }
  void TearDown() override {
    // The environment belongs to the whole process, so a CA file set by the certificate test would
    // otherwise leak into the tests after it.
    unsetenv("QX_CA_FILE");
    // The server goes first because its log file lies in the directory removed next. The
    // error_code overload keeps a failed removal from throwing.
    server_.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string dir_;
  CertFiles cert_;
  Hy2Server server_;
  BulkServer bulk_;
};

TEST_F(Hysteria2Exit, CarriesSixtyFourMebibytesEachWayIntact) {
  Hysteria2Outbound out(hy2Exit(server_.addr(), "hy2-pass", true));
  // 64 << 20 is 67,108,864 bytes, which the helpers send as 1024 chunks of 64 KiB.
  constexpr uint64_t kSize = 64ull << 20;
  {
    auto s = out.dialTcp(to(bulk_.addr()), DialControl{10s}, nullptr);
    ASSERT_TRUE(s.ok()) << s.err.message() << "\n" << server_.log();
    // These limits apply to a stalled read or write, so a transfer that hangs ends as a digest
    // mismatch and doesn't block the test run.
    ASSERT_FALSE(s.value.setRecvTimeout(120s));
    ASSERT_FALSE(s.value.setSendTimeout(120s));
    EXPECT_EQ(uploadThrough(s.value, kSize), bulkDigest(kSize)) << "upload, then our half-close, then the answer";
  }
  {
    auto s = out.dialTcp(to(bulk_.addr()), DialControl{10s}, nullptr);
    ASSERT_TRUE(s.ok()) << s.err.message();
    ASSERT_FALSE(s.value.setRecvTimeout(120s));
    uint64_t got = 0;
    EXPECT_EQ(downloadThrough(s.value, kSize, &got), bulkDigest(kSize));
    EXPECT_EQ(got, kSize) << "the server's end of stream arrives after the last byte";
  }
  auto st = out.stats();
  // The two dials above used separate streams of one exit. A second authentication here would mean
  // that the exit had opened a new connection for the second stream.
  EXPECT_EQ(st.authenticated, 1u) << "both streams shared one connection";
  EXPECT_EQ(st.serverRx, "auto");
  EXPECT_TRUE(st.serverUdp);
  EXPECT_EQ(server_.count("auth ok"), 1u) << server_.log();
  // 100 megabits per second is 100,000,000 / 8 = 12,500,000 bytes per second.
  EXPECT_EQ(server_.count("client-rx=12500000"), 1u) << "down_mbps 100 in bytes per second\n" << server_.log();
  // One line for the upload and one for the download, both naming the bulk server as the target.
  EXPECT_EQ(server_.count("tcp ok target=" + bulk_.addr().toString()), 2u) << server_.log();
}

TEST_F(Hysteria2Exit, RelaysUdpWithFragmentsAndManySmallDatagrams) {
  UdpEcho echo;
  Hysteria2Outbound out(hy2Exit(server_.addr(), "hy2-pass", true));
  auto flow = out.dialUdp(to(echo.addr()), DialControl{10s});
  ASSERT_TRUE(flow.ok()) << flow.err.message();
  ASSERT_FALSE(flow.value->setReadTimeout(5s));
  std::vector<uint8_t> buf(65536);
  // Larger than a QUIC datagram both ways: fragments out, fragments back.
  std::string big(3000, 'x');
  // The letters repeat every 26 bytes, so pieces that are lost or joined at a wrong offset change
  // the text, where a run of equal characters would hide it. The reply is 3005 bytes, as the echo
  // puts "echo:" in front.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_FALSE(flow.value->send(reinterpret_cast<const uint8_t*>(big.data()), big.size()));
  auto n = flow.value->recv(buf.data(), buf.size());
  ASSERT_TRUE(n.ok()) << n.err.message() << "\n" << server_.log();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), n.value), "echo:" + big);

  int answered = 0;
  // Each datagram waits for its reply before the next goes out, so one is in flight at a time. The
  // number makes every payload different, so a late reply to an earlier datagram is not counted as
  // the answer to the current one.
  for (int i = 0; i < 1000; ++i) {
    std::string p = "small-" + std::to_string(i);
    ASSERT_FALSE(flow.value->send(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
    auto r = flow.value->recv(buf.data(), buf.size());
    // A timed-out read costs up to 5 s and one answer, and the total below then shows how many
    // went missing.
    if (!r.ok()) continue;
    if (std::string(reinterpret_cast<char*>(buf.data()), r.value) == "echo:" + p) ++answered;
  }
  EXPECT_EQ(answered, 1000) << "loopback loses nothing";
  EXPECT_EQ(server_.count("udp session="), 1u) << "one session for the flow\n" << server_.log();

  // A second flow is a second session; closing one leaves the other working.
  auto other = out.dialUdp(to(echo.addr()), DialControl{10s});
  ASSERT_TRUE(other.ok());
  ASSERT_FALSE(other.value->setReadTimeout(5s));
  // Destroying the first flow before the second is used checks that its cleanup leaves the other
  // session and the shared connection alone.
  flow.value.reset();
  ASSERT_FALSE(other.value->send(reinterpret_cast<const uint8_t*>("two"), 3));
  n = other.value->recv(buf.data(), buf.size());
  ASSERT_TRUE(n.ok()) << n.err.message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), n.value), "echo:two");
  EXPECT_EQ(server_.count("udp session="), 2u) << server_.log();
}

TEST_F(Hysteria2Exit, WrongPasswordIsAClearErrorAndCarriesNothing) {
  const std::string wrong = "not-the-password-x7";
  Hysteria2Outbound out(hy2Exit(server_.addr(), wrong, true));
  auto start = std::chrono::steady_clock::now();
  auto s = out.dialTcp(to(bulk_.addr()), DialControl{10s}, nullptr);
  ASSERT_FALSE(s.ok());
  // The dial limit is 10 s, so finishing in under 8 s shows that the refusal itself ended the wait
  // and not the timer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << "a refusal does not wait out the dial limit";
  EXPECT_NE(s.err.message().find("outbound/hysteria2[hy2-ep]: authentication failed: the server answered HTTP 404"),
            std::string::npos)
      << s.err.message();
  EXPECT_EQ(s.err.message().find(wrong), std::string::npos) << "the password never shows";
  // The bulk server speaks only TCP, but that doesn't matter here: authentication fails before a
  // target is contacted.
  auto u = out.dialUdp(to(bulk_.addr()), DialControl{10s});
  ASSERT_FALSE(u.ok());
  EXPECT_NE(u.err.message().find("authentication failed"), std::string::npos) << u.err.message();
  // At least one, because this test leaves open whether the UDP dial authenticates again or meets
  // the earlier refusal.
  EXPECT_GE(server_.count("auth refused"), 1u) << server_.log();
  EXPECT_EQ(server_.count("auth ok"), 0u);
  // The trailing space makes this match the server's "tcp ok" lines as well as other lines with
  // "tcp " in them. The bulk server's own connection count then confirms it from the far side.
  EXPECT_EQ(server_.count("tcp "), 0u) << "nothing proxied\n" << server_.log();
  EXPECT_EQ(bulk_.connections(), 0u);
}

TEST_F(Hysteria2Exit, VerifiesTheCertificateUnlessInsecure) {
  struct Case {
    std::string name, serverName;
    bool insecure, trustCert;
    std::string wantError;  // empty: works
  } cases[] = {
      {"self-signed, verifying", "hy2.test", false, false, "certificate verification failed"},
      {"self-signed, insecure", "hy2.test", true, false, ""},
      {"trusted, its name", "hy2.test", false, true, ""},
      {"trusted, another name", "other.test", false, true, "certificate verification failed"},
      {"trusted, no name: the server address is checked", "", false, true, "certificate verification failed"},
  };
  for (const auto& c : cases) {
    // Set or cleared for every case, before the exit is built, so that no case inherits the trust
    // of the one before.
    if (c.trustCert) setenv("QX_CA_FILE", cert_.cert.c_str(), 1);
    else unsetenv("QX_CA_FILE");
    // A new exit for each case starts without a connection. One that was already authenticated
    // could carry the stream without checking the certificate again.
    Hysteria2Outbound out(hy2Exit(server_.addr(), "hy2-pass", c.insecure, c.serverName));
    auto s = out.dialTcp(to(bulk_.addr()), DialControl{10s}, nullptr);
    if (c.wantError.empty()) {
      ASSERT_TRUE(s.ok()) << c.name << ": " << s.err.message();
      ASSERT_FALSE(s.value.setRecvTimeout(10s));
      EXPECT_EQ(uploadThrough(s.value, 1000), bulkDigest(1000)) << c.name;
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_NE(s.err.message().find(c.wantError), std::string::npos) << c.name << ": " << s.err.message();
    }
  }
  // The insecure case and the trusted case with its own name each open one stream, which makes
  // two.
  EXPECT_EQ(server_.count("tcp ok"), 2u) << "only the verified and the insecure connections carried anything\n"
                                         << server_.log();
}

TEST_F(Hysteria2Exit, ServerRestartedNewFlowsWorkAgain) {
  Hysteria2Outbound out(hy2Exit(server_.addr(), "hy2-pass", true));
  // Returns "ok", "corrupt" or the error text, so that a failed comparison prints the reason. The
  // literals are wrapped in std::string because all returns of a lambda without a declared return
  // type must have the same type.
  auto roundTrip = [&] {
    auto s = out.dialTcp(to(bulk_.addr()), DialControl{5s}, nullptr);
    if (!s.ok()) return s.err.message();
    if (auto err = s.value.setRecvTimeout(10s)) return err.message();
    return uploadThrough(s.value, 4096) == bulkDigest(4096) ? std::string("ok") : std::string("corrupt");
  };
  ASSERT_EQ(roundTrip(), "ok");
  server_.stop();
  // The same exit object is used before, during and after the outage; it has to notice by itself
  // that its old connection is dead.
  std::string down = roundTrip();
  EXPECT_NE(down, "ok");
  EXPECT_NE(down.find("outbound/hysteria2[hy2-ep]"), std::string::npos) << down;
  // restart() asks for the earlier port again. The exit holds a fixed server address, so a server
  // on another port would never be found.
  ASSERT_FALSE(server_.restart());
  EXPECT_EQ(roundTrip(), "ok") << server_.log();
  auto st = out.stats();
  // A lower bound, since the dial made during the outage may have opened a connection as well.
  // Authentication can only succeed with a running server, so that count is exact: once before the
  // stop and once after the restart.
  EXPECT_GE(st.connections, 2u);
  EXPECT_EQ(st.authenticated, 2u) << "a new connection to the new server";
}

TEST_F(Hysteria2Exit, FlowsWaitingForAnUnansweredServerFailAtTheDialLimit) {
  // A UDP port that takes packets and never answers.
  auto silent = net::udpBind(net::Addr::fromIP("127.0.0.1", 0).value);
  // The socket must stay open for the whole test. On a closed port the system could answer with an
  // ICMP error, and the dial might then fail early and not by its limit.
  ASSERT_TRUE(silent.ok());
  Hysteria2Outbound out(hy2Exit(silent.value.localAddr().value, "hy2-pass", true));
  auto start = std::chrono::steady_clock::now();
  auto s = out.dialTcp(to(bulk_.addr()), DialControl{1500ms}, nullptr);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s.ok());
  // The limit is 1500 ms. The lower bound leaves 100 ms of slack for timers, and the upper one
  // catches an exit that waits for some longer timeout of its own.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 4s);
  EXPECT_TRUE(net::isTimeoutCode(s.err.code())) << s.err.message();
  EXPECT_NE(s.err.message().find("no connection through the server"), std::string::npos) << s.err.message();
  EXPECT_NE(s.err.message().find("handshake"), std::string::npos) << "says where it stopped: " << s.err.message();
}

TEST_F(Hysteria2Exit, ServerWithoutUdpRefusesUdpFlowsOnly) {
  Hy2Server noUdp;
  Hy2Server::Options o;
  o.udp = false;
  ASSERT_FALSE(noUdp.start(dir_ + "/", cert_, o));
  Hysteria2Outbound out(hy2Exit(noUdp.addr(), "hy2-pass", true));
  // The refusal concerns UDP flows alone: the TCP dial below goes through the same exit and has to
  // succeed.
  auto u = out.dialUdp(to(bulk_.addr()), DialControl{5s});
  ASSERT_FALSE(u.ok());
  EXPECT_NE(u.err.message().find("the server does not relay UDP"), std::string::npos) << u.err.message();
  auto s = out.dialTcp(to(bulk_.addr()), DialControl{5s}, nullptr);
  ASSERT_TRUE(s.ok()) << s.err.message();
}

TEST_F(Hysteria2Exit, RefusedTargetIsTheServersAnswer) {
  Hysteria2Outbound out(hy2Exit(server_.addr(), "hy2-pass", true));
  // The exit reaches its own server without trouble here; it is the server's connect to this port
  // that fails, and the error must name the target.
  auto dead = net::Addr::fromIP("127.0.0.1", static_cast<uint16_t>(deadPort())).value;
  auto s = out.dialTcp(to(dead), DialControl{10s}, nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.err.message().find("the server could not connect to " + dead.toString()), std::string::npos)
      << s.err.message();
  // The connection stays usable.
  auto ok = out.dialTcp(to(bulk_.addr()), DialControl{10s}, nullptr);
  ASSERT_TRUE(ok.ok()) << ok.err.message();
  // Still one connection after a refused and a successful dial, so the refusal ended only its own
  // stream.
  EXPECT_EQ(out.stats().connections, 1u);
}

TEST_F(Hysteria2Exit, SurvivesFivePercentLossEachWay) {
  // The link program sits between the exit and the server, and the exit is given the link's
  // address. With 5% loss each way, a packet and its reply both get through about 0.95 * 0.95 =
  // 90% of the time, so a transfer of this size depends on retransmission.
  qx::testing::Proc lossy(qx::testing::binPath("lossylink"), {"-server", server_.addr().toString(), "-listen",
                                                              "127.0.0.1:0", "-loss", "0.05", "-seed", "7"});
  ASSERT_TRUE(lossy.waitFor("server=", 10s)) << lossy.output();
  std::string out0 = lossy.output();
  auto at = out0.find("listen=") + 7;
  auto addr = net::Addr::parse(out0.substr(at, out0.find(' ', at) - at));
  ASSERT_TRUE(addr.ok()) << out0;
  Hysteria2Outbound out(hy2Exit(addr.value, "hy2-pass", true));
  // Small enough for the test server's sender, which backs off hard under loss.
  constexpr uint64_t kSize = 4ull << 20;
  auto s = out.dialTcp(to(bulk_.addr()), DialControl{10s}, nullptr);
  ASSERT_TRUE(s.ok()) << s.err.message();
  ASSERT_FALSE(s.value.setRecvTimeout(120s));
  ASSERT_FALSE(s.value.setSendTimeout(120s));
  EXPECT_EQ(uploadThrough(s.value, kSize), bulkDigest(kSize));
  auto d = out.dialTcp(to(bulk_.addr()), DialControl{10s}, nullptr);
  ASSERT_TRUE(d.ok()) << d.err.message();
  ASSERT_FALSE(d.value.setRecvTimeout(120s));
  uint64_t got = 0;
  EXPECT_EQ(downloadThrough(d.value, kSize, &got), bulkDigest(kSize));
  EXPECT_EQ(got, kSize);
}

// The engine uses the exit for everything an exit does.
class Hysteria2Engine : public Hysteria2Exit {
 protected:
  // Takes the shared test document and swaps its hy2-ep outbound for a real hysteria2 one. Call it
  // after SetUp, since it needs the port of the running server.
  Json document(const std::string& password) {
    Json doc = testDocument(origin_.port(), dir_ + "/core.log");
    // The loop variable is a reference, so the assignment replaces the entry in place and keeps
    // its position in the list.
    for (auto& o : doc["outbounds"])
      if (o["tag"] == "hy2-ep")
        o = Json{{"type", "hysteria2"},
                 {"tag", "hy2-ep"},
                 {"server", "127.0.0.1"},
                 {"server_port", server_.port()},
                 {"password", password},
                 {"up_mbps", 20},
                 {"down_mbps", 100},
                 {"tls", {{"enabled", true}, {"insecure", true}, {"server_name", "hy2.test"}}}};
    // Each insert goes to index 1, so the three rules end up in reverse: the domain rule, then
    // UDP, then TCP, after the document's own first rule. The domain rule has to come before the
    // TCP one because game.example is fetched on the origin's port, which the TCP rule matches
    // too. begin() is taken anew each time, as an insert can invalidate iterators.
    auto& rules = doc["route"]["rules"];
    rules.insert(rules.begin() + 1, Json{{"network", "tcp"}, {"port", origin_.port()}, {"outbound", "hy2-ep"}});
    rules.insert(rules.begin() + 1, Json{{"network", "udp"}, {"port", echo_.addr().port()}, {"outbound", "hy2-ep"}});
    // The name leaves directly, but the direct exit resolves it through the
    // DNS server behind the hysteria2 exit.
    rules.insert(rules.begin() + 1, Json{{"domain", {"game.example"}}, {"outbound", "direct"}});
    doc["dns"] = Json{{"servers",
                       {{{"tag", "dns-tunnel"},
                         {"type", "udp"},
                         {"server", "127.0.0.1"},
                         {"server_port", dns_.addr().port()},
                         {"detour", "hy2-ep"}}}},
                      {"final", "dns-tunnel"}};
    return doc;
  }
  // These exist before SetUp runs, so their ports are known when document() writes them into the
  // rules.
  Origin origin_;
  UdpEcho echo_;
  TestDns dns_{{{"game.example", "127.0.0.1"}}};
};

TEST_F(Hysteria2Engine, RoutesTcpUdpDnsDelayAndConnectionsThroughTheExit) {
  auto eng = startEngine(document("hy2-pass"));
  ASSERT_NE(eng, nullptr);
  // TCP through the exit.
  auto r = qx::testing::runProgram("curl", {"-sS", "--max-time", "10", "-x", eng->proxy("socks5h"), origin_.url("/")});
  EXPECT_EQ(r.output, "hello from origin");
  EXPECT_NE(qx::testing::readFile(eng->logPath).find("via outbound/hysteria2[hy2-ep]"), std::string::npos);
  // Exactly one such line at this point; the later requests to the origin are made after this
  // count.
  EXPECT_EQ(server_.count("tcp ok target=127.0.0.1:" + std::to_string(origin_.port())), 1u) << server_.log();

  // DNS detour: the name is looked up through the exit.
  r = qx::testing::runProgram("curl", {"-sS", "--max-time", "10", "-x", eng->proxy("socks5h"),
                                       "http://game.example:" + std::to_string(origin_.port()) + "/"});
  EXPECT_EQ(r.output, "hello from origin");
  // At least one, since a resolver may ask for IPv4 and IPv6 addresses separately.
  EXPECT_GE(dns_.queries(), 1) << "the name went to the DNS server through the exit";
  EXPECT_GE(server_.count("target=" + dns_.addr().toString()), 1u) << "the query rode a UDP session\n" << server_.log();
  // The DNS lookups have already opened UDP sessions, so the UDP check further down compares
  // against this number and not against zero.
  const size_t sessionsBefore = server_.count("udp session=");

  // A long download shows in the connection table with the exit as its chain.
  net::Socket s = dial(eng->mixed);
  // Command 1 is the SOCKS5 CONNECT request, and a reply code of 0 means success.
  ASSERT_EQ(socks5Request(s, 1, "127.0.0.1", static_cast<uint16_t>(origin_.port())), 0);
  std::string get = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_FALSE(s.sendAll(get.data(), get.size()));
  char buf[4096];
  // Waiting for the first bytes makes sure that the connection is established through the exit
  // before the table is read.
  ASSERT_TRUE(s.recvSome(buf, sizeof buf).ok());
  auto conns = apiGet(eng->apiURL("/connections"));
  ASSERT_EQ(conns.status, 200) << conns.text;
  bool seen = false;
  // Both the chain and the port must match, so an entry of some other connection doesn't count.
  // The table gives the port as a string.
  for (const auto& c : conns.body["connections"])
    if (c["chains"] == Json::array({"hy2-ep"}) && c["metadata"]["destinationPort"] == std::to_string(origin_.port()))
      seen = true;
  EXPECT_TRUE(seen) << conns.text;
  s.close();

  // UDP through SOCKS5 UDP ASSOCIATE, routed to the exit.
  net::Socket ctl = dial(eng->mixed);
  net::Addr relay;
  ASSERT_EQ(socks5Request(ctl, 3, "0.0.0.0", 0, &relay), 0);
  auto u = net::udpConnect(relay);
  ASSERT_TRUE(u.ok());
  ASSERT_FALSE(u.value.setRecvTimeout(5s));
  // The SOCKS5 UDP header: two reserved bytes, fragment number 0, address type 1 for IPv4, the
  // four address bytes and the port in network order. Port 5300 is 0x14B4 and becomes 0x14, 0xB4.
  std::vector<uint8_t> dgram = {0,
                                0,
                                0,
                                1,
                                127,
                                0,
                                0,
                                1,
                                static_cast<uint8_t>(echo_.addr().port() >> 8),
                                static_cast<uint8_t>(echo_.addr().port() & 0xff)};
  const std::string payload = "game-packet";
  dgram.insert(dgram.end(), payload.begin(), payload.end());
  ASSERT_FALSE(u.value.send(dgram.data(), dgram.size()));
  uint8_t in[2048];
  auto n = u.value.recv(in, sizeof in);
  ASSERT_TRUE(n.ok()) << n.err.message();
  // The reply carries a header of the same 10 bytes, which is cut off before the comparison.
  ASSERT_GT(n.value, 10u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(in) + 10, n.value - 10), "echo:" + payload);
  EXPECT_EQ(server_.count("udp session="), sessionsBefore + 1) << server_.log();
  EXPECT_EQ(server_.count("target=" + echo_.addr().toString()), 1u) << server_.log();

  // The delay test fetches through the exit.
  auto d = apiGet(eng->apiURL("/proxies/hy2-ep/delay?timeout=5000&url=" + queryEscape(origin_.url("/"))));
  EXPECT_EQ(d.status, 200) << d.text;
  // A missing "delay" field reads as 0 and so fails here too.
  EXPECT_GE(d.body.value("delay", 0), 1) << d.text;
}

TEST_F(Hysteria2Engine, WrongPasswordFailsTheDelayTestAndProxiesNothing) {
  // The engine starts even with a wrong password, as the exit's failure shows up only once
  // something uses it.
  auto eng = startEngine(document("wrong-password"));
  ASSERT_NE(eng, nullptr);
  // The origin's URL is itself a query parameter, so it is escaped to keep its own characters from
  // being read as part of the outer URL.
  auto d = apiGet(eng->apiURL("/proxies/hy2-ep/delay?timeout=3000&url=" + queryEscape(origin_.url("/"))));
  EXPECT_NE(d.status, 200) << d.text;
  EXPECT_NE(d.text.find("authentication failed"), std::string::npos) << d.text;
  EXPECT_EQ(d.text.find("wrong-password"), std::string::npos) << d.text;
  // The origin's port is routed to the exit, so its page could only appear here if the engine had
  // gone around the failed exit.
  auto r = qx::testing::runProgram("curl", {"-sS", "--max-time", "5", "-x", eng->proxy("socks5h"), origin_.url("/")});
  EXPECT_NE(r.output, "hello from origin");
  EXPECT_EQ(server_.count("tcp "), 0u) << server_.log();
  EXPECT_EQ(qx::testing::readFile(eng->logPath).find("wrong-password"), std::string::npos) << "not in the log either";
}

}  // namespace
}  // namespace qx::engine::testing
