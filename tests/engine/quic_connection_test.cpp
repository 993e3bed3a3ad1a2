// The QUIC adapter without the exit around it. Time is whatever the test
// says: silence is run through to the handshake limit at once, and an idle
// connection to the Go test server is timed out by moving the clock.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "engine/hysteria2/wire.h"
#include "engine/quic/connection.h"
#include "hy2_peer.h"
#include "peers.h"
#include "support/test_support.h"

namespace qx::engine::testing {
namespace {

using namespace std::chrono_literals;
using quic::Connection;

const MonoTime kStart = MonoTime{} + std::chrono::hours(1000);

TEST(QuicConnection, SilenceEndsTheHandshakeAtItsLimit) {
  quic::Config cfg;
  cfg.serverName = "hy2.test";
  cfg.insecure = true;
  cfg.local = net::Addr::parse("127.0.0.1:40000").value;
  cfg.remote = net::Addr::parse("127.0.0.1:40001").value;
  cfg.handshakeTimeout = 5s;
  auto c = Connection::connect(cfg, kStart);
  ASSERT_TRUE(c.ok()) << c.err.message();
  Connection& conn = *c.value;
  std::vector<std::vector<uint8_t>> sent;
  auto sink = [&](const uint8_t* p, size_t n) {
    sent.emplace_back(p, p + n);
    return Error();
  };
  ASSERT_FALSE(conn.flush(kStart, sink));
  ASSERT_EQ(sent.size(), 1u) << "one Initial packet";
  EXPECT_GE(sent[0].size(), 1200u) << "a client's Initial is padded";
  EXPECT_EQ(sent[0][0] & 0xf0, 0xc0) << "long header, Initial";
  EXPECT_FALSE(conn.established());

  // Nothing ever answers: the timers resend, then give up at the limit.
  MonoTime now = kStart;
  while (!conn.closed() && now < kStart + 60s) {
    now = std::max(now, conn.deadline());
    // Failures close the connection, which ends the loop.
    (void)conn.onTimeout(now);
    (void)conn.flush(now, sink);
  }
  ASSERT_TRUE(conn.closed());
  EXPECT_EQ(now - kStart, 5s) << "closed at the handshake limit, not before or after";
  EXPECT_GE(sent.size(), 3u) << "lost Initials were sent again meanwhile";
  EXPECT_TRUE(net::isTimeoutCode(conn.error().code())) << conn.error().message();
  EXPECT_NE(conn.error().message().find("handshake with 127.0.0.1:40001 timed out"), std::string::npos)
      << conn.error().message();
  EXPECT_FALSE(conn.tlsRefused());
}

// Drives a connection over a real UDP socket; its clock follows real time
// from kStart plus whatever the test adds.
class Driver {
 public:
  explicit Driver(const net::Addr& server, const std::string& serverName = "hy2.test", bool insecure = true) {
    auto s = net::udpConnect(server);
    EXPECT_TRUE(s.ok());
    sock_ = std::move(s.value);
    EXPECT_FALSE(net::setNonBlocking(sock_, true));
    quic::Config cfg;
    cfg.serverName = serverName;
    cfg.insecure = insecure;
    cfg.local = sock_.localAddr().value;
    cfg.remote = server;
    auto c = Connection::connect(cfg, now());
    EXPECT_TRUE(c.ok()) << c.err.message();
    conn = std::move(c.value);
  }
  MonoTime now() const { return kStart + (std::chrono::steady_clock::now() - real_) + extra_; }
  void skip(std::chrono::milliseconds d) { extra_ += d; }
  // Runs the connection until done() or the limit.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      // Errors close the connection; done() and the callers' checks see that.
      (void)conn->flush(now(), [&](const uint8_t* p, size_t n) { return net::sendNow(sock_, p, n).err; });
      if (done()) return true;
      std::vector<net::PollItem> items(1);
      items[0].handle = sock_.handle();
      items[0].wantRead = true;
      (void)net::pollSockets(items, 5ms);  // a failed wait is one more turn
      uint8_t buf[65536];
      bool eof = false;
      for (;;) {
        auto n = net::recvNow(sock_, buf, sizeof buf, &eof);
        if (!n.ok() || n.value == 0) break;
        (void)conn->receive(buf, n.value, now());
      }
      if (now() >= conn->deadline()) (void)conn->onTimeout(now());
      if (done()) return true;
    }
    return false;
  }
  std::unique_ptr<Connection> conn;

 private:
  net::Socket sock_;
  std::chrono::steady_clock::time_point real_ = std::chrono::steady_clock::now();
  std::chrono::milliseconds extra_{0};
};

class QuicAgainstServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = qx::testing::tempDir();
    auto cert = makeCertificate(dir_, "hy2.test");
    ASSERT_TRUE(cert.ok()) << cert.err.message();
    cert_ = cert.value;
    ASSERT_FALSE(server_.start(dir_, cert_));
  }
  void TearDown() override {
    server_.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
  CertFiles cert_;
  Hy2Server server_;
};

TEST_F(QuicAgainstServer, Http3RequestsRawStreamsDatagramsAndIdleClose) {
  Driver d(server_.addr());
  ASSERT_TRUE(d.runUntil([&] { return d.conn->established() || d.conn->closed(); })) << "handshake";
  ASSERT_TRUE(d.conn->established()) << d.conn->error().message();
  // quic-go takes DATAGRAM frames of 1220 bytes at most; the payload is what is left of that.
  EXPECT_GT(d.conn->maxDatagram(), 1000u);
  EXPECT_LE(d.conn->maxDatagram(), 1217u);

  struct Case {
    std::string password;
    int status;
  } cases[] = {{"wrong", 404}, {"hy2-pass", 233}};
  for (const auto& c : cases) {
    auto id = d.conn->request("POST", "hysteria", "/auth",
                              {{"hysteria-auth", c.password}, {"hysteria-cc-rx", "0"}, {"hysteria-padding", "xyz"}});
    ASSERT_TRUE(id.ok()) << id.err.message();
    ASSERT_TRUE(d.runUntil([&] { return d.conn->response(id.value).has_value(); })) << c.password;
    auto r = *d.conn->response(id.value);
    EXPECT_EQ(r.status, c.status) << c.password;
    if (c.status == 233) {
      EXPECT_EQ(r.header("Hysteria-UDP"), "true");
      EXPECT_EQ(r.header("hysteria-cc-rx"), "auto");
    }
    d.conn->releaseRequest(id.value);
  }

  // A raw stream bypassing HTTP/3: the proxy request, the server's answer,
  // then the stream carries our bytes; our FIN passes through as a half-close.
  BulkServer bulk;
  auto sid = d.conn->openStream();
  ASSERT_TRUE(sid.ok()) << sid.err.message();
  auto req = hysteria2::encodeTcpRequest(bulk.addr().toString(), {});
  ASSERT_EQ(d.conn->streamWrite(sid.value, req.data(), req.size()), req.size());
  const std::string up = "U0123456789";
  d.conn->streamWrite(sid.value, reinterpret_cast<const uint8_t*>(up.data()), up.size());
  d.conn->streamFinish(sid.value);
  std::string got;
  ASSERT_TRUE(d.runUntil([&] {
    uint8_t buf[512];
    size_t n;
    while ((n = d.conn->streamRead(sid.value, buf, sizeof buf)) > 0) got.append(reinterpret_cast<char*>(buf), n);
    return d.conn->streamReadDone(sid.value);
  }));
  auto resp = hysteria2::decodeTcpResponse(reinterpret_cast<const uint8_t*>(got.data()), got.size());
  ASSERT_TRUE(resp.ok() && resp.value) << got;
  EXPECT_EQ(resp.value->status, hysteria2::kTcpStatusOk);
  Sha256 h;
  h.update(reinterpret_cast<const uint8_t*>(up.data()) + 1, up.size() - 1);
  EXPECT_EQ(got.substr(resp.value->size), h.hex()) << "the server's digest of what followed the command byte";
  d.conn->streamRelease(sid.value);

  // Datagrams: a UDP message to an echo server and its answer.
  UdpEcho echo;
  hysteria2::UdpMessage m;
  m.sessionId = 7;
  m.address = echo.addr().toString();
  m.payload = {'h', 'i'};
  ASSERT_TRUE(d.conn->sendDatagram(hysteria2::encodeUdpMessage(m)));
  std::vector<uint8_t> in;
  ASSERT_TRUE(d.runUntil([&] { return d.conn->receiveDatagram(&in); }));
  auto back = hysteria2::decodeUdpMessage(in.data(), in.size());
  ASSERT_TRUE(back.ok()) << back.err.message();
  EXPECT_EQ(back.value.sessionId, 7u);
  EXPECT_EQ(std::string(back.value.payload.begin(), back.value.payload.end()), "echo:hi");

  // Once everything is answered, thirty idle seconds pass in an instant.
  ASSERT_TRUE(d.runUntil([&] { return d.conn->bytesInFlight() == 0; }));
  d.skip(31s);
  EXPECT_LE(d.conn->deadline(), d.now()) << "the idle timer is due";
  (void)d.conn->onTimeout(d.now());  // the close is checked below, through closed() and error()
  ASSERT_TRUE(d.conn->closed());
  EXPECT_NE(d.conn->error().message().find("idle timeout"), std::string::npos) << d.conn->error().message();
}

TEST_F(QuicAgainstServer, RefusedCertificateSaysWhy) {
  Driver d(server_.addr(), "hy2.test", false);
  ASSERT_TRUE(d.runUntil([&] { return d.conn->established() || d.conn->closed(); }));
  ASSERT_TRUE(d.conn->closed());
  EXPECT_TRUE(d.conn->tlsRefused());
  EXPECT_NE(d.conn->error().message().find("tls handshake with \"hy2.test\": certificate verification failed"),
            std::string::npos)
      << d.conn->error().message();
}

}  // namespace
}  // namespace qx::engine::testing
