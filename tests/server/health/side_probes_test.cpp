// The plain internet check, the proxy-path check through the mixed inbound,
// and the cached result the status shows.
#include "health_test_support.h"
#include "platform/net.h"

using namespace qx;
using namespace qx::server;
using namespace qx::server::healthtest;

namespace {

// Checks the two ways of telling whether the internet works: a plain request to the check URLs,
// and a request sent through the mixed inbound as a proxy. FakeInbound plays that inbound for one
// connection, while CheckServers answers the plain requests. refreshInternetOK stores its result,
// and cachedInternetOK returns it without a new check. The address variable must be set before
// each call that is to use it.
class SideProbeTest : public HealthTest {};

TEST_F(SideProbeTest, InternetCheckTriesDomesticThenInternational) {
  struct Case {
    int domestic, international;
    bool ok;
    int internationalHits;
  } cases[] = {
      {200, 500, true, 0}, {204, 500, true, 0}, {500, 204, true, 1}, {302, 302, false, 1}, {404, 500, false, 1},
  };
  for (const auto& c : cases) {
    checks.set(c.domestic, c.international);
    int before = checks.hits(1);
    EXPECT_EQ(internetOK(), c.ok) << c.domestic << "/" << c.international;
    EXPECT_EQ(checks.hits(1) - before, c.internationalHits) << c.domestic << "/" << c.international;
  }
  setenv("QX_CHECK_URLS", ("http://127.0.0.1:" + std::to_string(qx::testing::freePort()) + "/generate_204").c_str(), 1);
  EXPECT_FALSE(internetOK());
}

// A loopback listener standing for the mixed inbound: records the request
// and answers with `reply` (nothing: closes at once).
struct FakeInbound {
  explicit FakeInbound(std::string reply) {
    auto l = net::tcpListen(net::Addr::fromIP("127.0.0.1", 0).value);
    listener = std::move(l.value);
    port = listener.localAddr().value.port();
    thread = std::thread([this, reply] {
      auto conn = net::tcpAccept(listener);
      if (!conn.ok()) return;
      if (conn.value.setRecvTimeout(std::chrono::seconds(2))) return;  // the probe sees no answer
      char buf[512];
      auto n = conn.value.recvSome(buf, sizeof buf);
      if (n.ok()) request.assign(buf, n.value);
      if (!reply.empty()) {
        EXPECT_FALSE(conn.value.sendAll(reply.data(), reply.size()));
      }
    });
  }
  ~FakeInbound() {
    listener.shutdownBoth();
    if (thread.joinable()) thread.join();
  }
  // The request, once the exchange is over.
  std::string takeRequest() {
    thread.join();
    return request;
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
  net::Socket listener;
  int port = 0;
  std::thread thread;
  std::string request;
};

TEST_F(SideProbeTest, ProxyCheckCountsAnyReplyByte) {
  {
    FakeInbound inbound("H");
    setenv("QX_PROXY_CHECK_ADDR", inbound.addr().c_str(), 1);
    EXPECT_TRUE(proxyOK(std::chrono::seconds(3)));
    // The request line carries the full URL, as a proxy expects, and names the first check URL.
    EXPECT_EQ(inbound.takeRequest(), "GET " + checks.url(0) + " HTTP/1.0\r\nHost: x\r\n\r\n");
  }
  {
    FakeInbound silent("");
    setenv("QX_PROXY_CHECK_ADDR", silent.addr().c_str(), 1);
    EXPECT_FALSE(proxyOK(std::chrono::seconds(3))) << "closed without a reply";
  }
  setenv("QX_PROXY_CHECK_ADDR", ("127.0.0.1:" + std::to_string(qx::testing::freePort())).c_str(), 1);
  EXPECT_FALSE(proxyOK(std::chrono::seconds(1))) << "nothing listens";
}

TEST_F(SideProbeTest, CachedResultIsFalseUntilTheFirstRefresh) {
  EXPECT_FALSE(health->internet.cachedInternetOK());
  FakeInbound inbound("HTTP/1.0 204 No Content\r\n\r\n");
  setenv("QX_PROXY_CHECK_ADDR", inbound.addr().c_str(), 1);
  health->internet.refreshInternetOK();
  EXPECT_TRUE(health->internet.cachedInternetOK());
  clock.advance(std::chrono::hours(5));
  EXPECT_TRUE(health->internet.cachedInternetOK()) << "whatever its age";

  setenv("QX_PROXY_CHECK_ADDR", ("127.0.0.1:" + std::to_string(qx::testing::freePort())).c_str(), 1);
  health->internet.refreshInternetOK();
  EXPECT_FALSE(health->internet.cachedInternetOK());

  // Simulation mode needs no inbound.
  settings.simulateMode = true;
  health->internet.refreshInternetOK();
  EXPECT_TRUE(health->internet.cachedInternetOK());
}

TEST_F(SideProbeTest, TwoChecksKeepTheirOwnResult) {
  FakeInbound inbound("HTTP/1.0 204 No Content\r\n\r\n");
  setenv("QX_PROXY_CHECK_ADDR", inbound.addr().c_str(), 1);
  InternetCheck mine(clock, settings), other(clock, settings);
  mine.refreshInternetOK();
  EXPECT_TRUE(mine.cachedInternetOK());
  EXPECT_FALSE(other.cachedInternetOK()) << "never refreshed";
  EXPECT_FALSE(health->internet.cachedInternetOK());
}

}  // namespace
