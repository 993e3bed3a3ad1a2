// The HTTP server with limits, against raw sockets that misbehave: replies
// stay those of the library's own server, and no client holds a connection
// (with its thread and memory) past the head budget, the head and body time
// limits, the reply time limit or the connection count (a silent client's
// place goes to a newcomer).
#include "platform/http_server.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/net.h"
#include "support/http_server.h"

namespace qx {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Small limits, so each case shows its limit quickly.
HttpLimits testLimits() {
  HttpLimits l;
  l.maxConnections = 4;
  l.maxHeadBytes = 4096;
  l.headTime = milliseconds(600);
  l.bodyTime = milliseconds(600);
  l.writeTime = milliseconds(600);
  return l;
}

void addRoutes(httplib::Server& s) {
  s.Get("/status",
        [](const httplib::Request&, httplib::Response& res) { res.set_content("{\"ok\":true}\n", "application/json"); });
  s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(8 << 20, 'x'), "text/plain");
  });
  s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.body, "text/plain"); });
}

// A server of either kind on a free port, serving in the background.
template <class S>
struct Running {
  template <class... A>
  explicit Running(A&&... a) : server(std::forward<A>(a)...) {
    addRoutes(server);
    server.set_read_timeout(5, 0);
    server.set_keep_alive_timeout(30);  // idle connections stay unless a limit ends them
    server.set_keep_alive_max_count(100);
    port = testing::serveInBackground(server, thread);
  }
  ~Running() {
    server.stop();
    thread.join();
  }
  S server;
  std::thread thread;
  int port = 0;
};

// Polls a condition; false when it still does not hold after the limit,
// which is many times the limits under test.
template <class F>
bool waitUntil(F f, milliseconds limit = seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

net::Socket connectTo(int port) {
  auto s = net::tcpConnect(net::Addr::parse("127.0.0.1:" + std::to_string(port)).value, seconds(5));
  EXPECT_TRUE(s.ok()) << s.err.message();
  EXPECT_FALSE(s.value.setRecvTimeout(seconds(10)));
  return std::move(s.value);
}

// Everything the server sends until it closes (or the receive limit passes).
std::string readAll(net::Socket& s) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = s.recvSome(buf, sizeof buf);
    if (!n.ok() || n.value == 0) return out;
    out.append(buf, n.value);
  }
}

// Sends pieces until the server ends the connection; true when it did (the
// send failed with a reset or a closed pipe) before every piece was sent. A
// server that only stopped reading makes the send time out instead: false.
bool serverCutsOff(net::Socket& s, const std::string& piece, int pieces, milliseconds gap = milliseconds(0)) {
  EXPECT_FALSE(s.setSendTimeout(seconds(10)));
  for (int i = 0; i < pieces; ++i) {
    if (Error e = s.sendAll(piece.data(), piece.size())) return !net::isTimeoutCode(e.code());
    if (gap.count()) std::this_thread::sleep_for(gap);
  }
  return false;
}

// One request and everything that comes back until the server closes or
// stays quiet for a second (a reply that keeps the connection open).
std::string askOnce(int port, const std::string& request) {
  net::Socket s = connectTo(port);
  EXPECT_FALSE(s.sendAll(request.data(), request.size()));
  EXPECT_FALSE(s.setRecvTimeout(seconds(1)));
  return readAll(s);
}

TEST(LimitedHttpServer, RepliesAreTheLibrarysOwnByteForByte) {
  Running<httplib::Server> plain;
  Running<LimitedHttpServer> limited(testLimits());
  const std::string requests[] = {
      "GET /status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "GET /missing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
      "GET /status HTTP/1.0\r\n\r\n",
      "NONSENSE\r\n\r\n",
  };
  for (const auto& r : requests) {
    std::string want = askOnce(plain.port, r), got = askOnce(limited.port, r);
    EXPECT_FALSE(got.empty()) << r;
    EXPECT_EQ(got, want) << r;
  }
}

TEST(LimitedHttpServer, KeepAliveConnectionServesManyRequests) {
  Running<LimitedHttpServer> limited(testLimits());
  net::Socket s = connectTo(limited.port);
  const std::string req = "GET /status HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(s.sendAll(req.data(), req.size()));
    std::string reply;
    char buf[4096];
    while (reply.find("{\"ok\":true}\n") == std::string::npos) {
      auto n = s.recvSome(buf, sizeof buf);
      ASSERT_TRUE(n.ok() && n.value > 0) << "reply " << i;
      reply.append(buf, n.value);
    }
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  }
}

TEST(LimitedHttpServer, HeadsBeyondTheBudgetOrTheTimeAreCutOff) {
  Running<LimitedHttpServer> limited(testLimits());
  struct Case {
    const char* what;
    std::string first, piece;
    int pieces;
    milliseconds gap;
  } cases[] = {
      // More than the system's buffers on both sides hold.
      {"an endless request line", "GET /", std::string(1024, 'a'), 1 << 16, milliseconds(0)},
      {"endless header lines", "GET /status HTTP/1.1\r\n", "X-Flood: " + std::string(1000, 'b') + "\r\n", 1 << 16,
       milliseconds(0)},
      {"a head sent a byte at a time", "", "G", 100, milliseconds(50)},
  };
  for (const auto& c : cases) {
    net::Socket s = connectTo(limited.port);
    ASSERT_FALSE(s.sendAll(c.first.data(), c.first.size())) << c.what;
    EXPECT_TRUE(serverCutsOff(s, c.piece, c.pieces, c.gap)) << c.what;
  }
}

TEST(LimitedHttpServer, SlowBodiesAreCutOffAndHeadsJustWithinTheBudgetPass) {
  Running<LimitedHttpServer> limited(testLimits());
  {
    net::Socket s = connectTo(limited.port);
    const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n";
    ASSERT_FALSE(s.sendAll(head.data(), head.size()));
    EXPECT_TRUE(serverCutsOff(s, "z", 100, milliseconds(50)));
  }
  // A head of exactly the budget is read whole.
  std::string head = "GET /status HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  head += std::string(testLimits().maxHeadBytes - head.size() - end.size(), 'p') + end;
  EXPECT_EQ(askOnce(limited.port, head).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  head.insert(head.size() - end.size(), "p");
  EXPECT_EQ(askOnce(limited.port, head).find("200 OK"), std::string::npos) << "one byte over the budget";
}

const std::string kStatusRequest = "GET /status HTTP/1.1\r\nHost: x\r\n\r\n";

// Sends one keep-alive request on s and reads its whole reply.
std::string askKeepingAlive(net::Socket& s) {
  EXPECT_FALSE(s.sendAll(kStatusRequest.data(), kStatusRequest.size()));
  std::string got;
  char buf[4096];
  while (got.find("{\"ok\":true}\n") == std::string::npos) {
    auto n = s.recvSome(buf, sizeof buf);
    if (!n.ok() || n.value == 0) break;
    got.append(buf, n.value);
  }
  return got;
}

TEST(LimitedHttpServer, ANewcomerBeyondTheCountTakesThePlaceOfTheLongestWaitingConnection) {
  Running<LimitedHttpServer> limited(testLimits());
  // Every place is taken by a silent client; one at a time, so their order is known.
  std::vector<net::Socket> held;
  for (size_t i = 0; i < testLimits().maxConnections; ++i) {
    held.push_back(connectTo(limited.port));
    ASSERT_TRUE(waitUntil([&] { return limited.server.waitingConnections() == held.size(); }));
  }
  // The first asks once and waits for its next request: it is now the newest to wait.
  EXPECT_EQ(askKeepingAlive(held[0]).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  ASSERT_TRUE(waitUntil([&] { return limited.server.waitingConnections() == held.size(); }));

  net::Socket extra = connectTo(limited.port);
  EXPECT_EQ(askKeepingAlive(extra).rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "the newcomer is served";
  EXPECT_EQ(readAll(held[1]), "") << "the one that waited longest is cut off without a reply";
  EXPECT_EQ(limited.server.evicted(), 1u);
  for (size_t i : {size_t(0), size_t(2), size_t(3)})
    EXPECT_EQ(askKeepingAlive(held[i]).rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "connection " << i << " still works";
}

TEST(LimitedHttpServer, ANewcomerBeyondTheCountIsClosedWhenEveryConnectionIsInARequest) {
  HttpLimits limits = testLimits();
  limits.headTime = seconds(30);  // the held heads stay unfinished for the whole case
  Running<LimitedHttpServer> limited(limits);
  std::vector<net::Socket> held;
  const std::string start = "GET /status HTTP/1.1\r\n";
  for (size_t i = 0; i < limits.maxConnections; ++i) {
    held.push_back(connectTo(limited.port));
    ASSERT_FALSE(held.back().sendAll(start.data(), start.size()));
  }
  ASSERT_TRUE(waitUntil([&] {
    return limited.server.connections() == held.size() && limited.server.waitingConnections() == 0;
  }));
  net::Socket extra = connectTo(limited.port);
  EXPECT_EQ(readAll(extra), "") << "the extra connection is closed without a reply";
  EXPECT_EQ(limited.server.evicted(), 0u) << "nobody was waiting: nobody is cut off";
  // The held ones still work, and once they go, a new one does too.
  const std::string rest = "Host: x\r\nConnection: close\r\n\r\n";
  ASSERT_FALSE(held[0].sendAll(rest.data(), rest.size()));
  EXPECT_EQ(readAll(held[0]).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  held.clear();
  ASSERT_TRUE(waitUntil([&] { return limited.server.connections() == 0; }));
  EXPECT_EQ(askOnce(limited.port, start + rest).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST(LimitedHttpServer, AClientThatNeverReadsItsReplyIsLetGo) {
  Running<LimitedHttpServer> limited(testLimits());
  net::Socket s = connectTo(limited.port);
  EXPECT_FALSE(s.setRecvBuffer(4096));
  const std::string req = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_FALSE(s.sendAll(req.data(), req.size()));
  ASSERT_TRUE(waitUntil([&] { return limited.server.connections() == 1; }));
  // The reply (8 MiB) cannot leave while nothing is read; the server gives up
  // within its reply limit and the connection's thread ends.
  EXPECT_TRUE(waitUntil([&] { return limited.server.connections() == 0; }));
}

}  // namespace
}  // namespace qx
