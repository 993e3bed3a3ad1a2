// The trojan exit against the trojan server from Debian, with a self-signed
// certificate: it works when told to accept any certificate and fails
// cleanly when it must verify one it cannot.
#include <gtest/gtest.h>

#include "engine/outbound/trojan.h"
#include "engine_fixture.h"
#include "peers.h"
#include "support/test_support.h"

namespace qx::engine::testing {
namespace {

using namespace std::chrono_literals;

OutboundOptions trojanExit(const net::Addr& server, const std::string& password, bool insecure) {
  OutboundOptions o;
  o.kind = "trojan";
  o.tag = "trojan-ep";
  o.server = server.ip();
  o.serverPort = server.port();
  o.password = password;
  o.tlsServerName = "trojan.test";
  o.tlsInsecure = insecure;
  return o;
}

TEST(TrojanWire, RequestAndUdpFrames) {
  // SHA-224 of "password", a published test vector.
  EXPECT_EQ(trojan::passwordHash("password"), "d63dc919e201d7bc4c825630d2cf25fdc93d4b2f0d46706d29038d01");
  auto req = trojan::request("password", trojan::kCmdConnect, Destination::fromHost("game.test", 443));
  ASSERT_TRUE(req.ok());
  std::string want = trojan::passwordHash("password") + "\r\n\x01\x03\x09game.test\x01\xBB\r\n";
  EXPECT_EQ(std::string(req.value.begin(), req.value.end()), want);

  std::vector<uint8_t> stream;
  for (const std::string p : {"one", "", "three"}) {
    auto f = trojan::udpFrame(Destination::fromHost("10.0.0.1", 53), reinterpret_cast<const uint8_t*>(p.data()),
                              p.size());
    ASSERT_TRUE(f.ok());
    stream.insert(stream.end(), f.value.begin(), f.value.end());
  }
  // Fed a byte at a time, frames come out whole and in order.
  std::vector<uint8_t> buf;
  std::vector<std::vector<uint8_t>> got;
  for (uint8_t b : stream) {
    buf.push_back(b);
    ASSERT_FALSE(trojan::takeUdpFrames(&buf, &got));
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::string(got[0].begin(), got[0].end()), "one");
  EXPECT_EQ(got[1].size(), 0u);
  EXPECT_EQ(std::string(got[2].begin(), got[2].end()), "three");
  EXPECT_TRUE(buf.empty());

  std::vector<uint8_t> bad = {9, 1, 2, 3};
  EXPECT_TRUE(trojan::takeUdpFrames(&bad, &got)) << "unknown address type";
  std::vector<uint8_t> noCrlf = {1, 10, 0, 0, 1, 0, 53, 0, 1, 'x', 'y', 'z'};
  EXPECT_TRUE(trojan::takeUdpFrames(&noCrlf, &got));
}

class TrojanExit : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = qx::testing::tempDir();
    auto cert = makeCertificate(dir_, "trojan.test");
    ASSERT_TRUE(cert.ok()) << cert.err.message();
    ASSERT_FALSE(server_.start(dir_, cert.value, "s3cret", origin_.port()));
  }
  Origin origin_;
  std::string dir_;
  TrojanServer server_;
};

TEST_F(TrojanExit, CarriesTcpWhenInsecureAndRefusesAnUnverifiedCertificate) {
  {
    TrojanOutbound out(trojanExit(server_.addr(), "s3cret", true));
    for (size_t size : {size_t{0}, size_t{1}}) {
      auto s = out.dialTcp(Destination::fromHost("127.0.0.1", static_cast<uint16_t>(origin_.port())), DialControl{5s},
                           nullptr);
      ASSERT_TRUE(s.ok()) << s.err.message();
      std::string req = size ? "GET /big HTTP/1.0\r\n\r\n" : "GET / HTTP/1.0\r\n\r\n";
      ASSERT_FALSE(s.value.sendAll(req.data(), req.size()));
      ASSERT_FALSE(s.value.setRecvTimeout(10s));
      std::string reply = readAll(s.value);
      if (size) {
        auto body = reply.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos);
        EXPECT_TRUE(reply.compare(body + 4, std::string::npos, Origin::bigBody()) == 0) << "8 MiB arrive intact";
      } else {
        EXPECT_NE(reply.find("hello from origin"), std::string::npos) << reply;
      }
    }
  }
  TrojanOutbound strict(trojanExit(server_.addr(), "s3cret", false));
  auto s = strict.dialTcp(Destination::fromHost("127.0.0.1", static_cast<uint16_t>(origin_.port())), DialControl{5s},
                          nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.err.message()
                .find("outbound/trojan[trojan-ep]: tls handshake with \"trojan.test\": certificate verification failed"),
            std::string::npos)
      << s.err.message();
}

TEST_F(TrojanExit, RelaysUdp) {
  UdpEcho echo;
  TrojanOutbound out(trojanExit(server_.addr(), "s3cret", true));
  auto flow = out.dialUdp(Destination::fromAddr(echo.addr()), DialControl{5s});
  ASSERT_TRUE(flow.ok()) << flow.err.message();
  ASSERT_FALSE(flow.value->setReadTimeout(5s));
  for (const std::string& p : std::vector<std::string>{"ping", std::string(1200, 'u')}) {
    ASSERT_FALSE(flow.value->send(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
    uint8_t buf[2048];
    auto n = flow.value->recv(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.err.message() << "\n" << server_.output();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n.value), "echo:" + p);
  }
}

TEST_F(TrojanExit, EngineRoutesGameTrafficThroughIt) {
  Json doc = testDocument(origin_.port(), dir_ + "/core.log");
  doc["outbounds"].push_back({{"type", "trojan"},
                              {"tag", "trojan-ep"},
                              {"server", "127.0.0.1"},
                              {"server_port", server_.addr().port()},
                              {"password", "s3cret"},
                              {"tls", {{"enabled", true}, {"insecure", true}, {"server_name", "trojan.test"}}}});
  auto& rules = doc["route"]["rules"];
  rules.insert(rules.begin() + 1, Json{{"network", "tcp"}, {"port", origin_.port()}, {"outbound", "trojan-ep"}});
  auto eng = startEngine(doc);
  ASSERT_NE(eng, nullptr);
  auto r = qx::testing::runProgram("curl", {"-sS", "--max-time", "10", "-x", eng->proxy("socks5h"), origin_.url("/")});
  EXPECT_EQ(r.output, "hello from origin");
  EXPECT_NE(qx::testing::readFile(eng->logPath).find("via outbound/trojan[trojan-ep]"), std::string::npos);
  auto d = apiGet(eng->apiURL("/proxies/trojan-ep/delay?timeout=5000&url=" + queryEscape(origin_.url("/"))));
  EXPECT_EQ(d.status, 200) << d.text;
}

}  // namespace
}  // namespace qx::engine::testing
