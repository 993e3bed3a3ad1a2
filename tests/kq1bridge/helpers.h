// Fixtures of the bridge tests: a small SOCKS5 client (TCP and UDP), a local
// HTTP server as the relay's target, a bridge run in-process with its log
// captured, and a connected pair of loopback TCP sockets.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kq1bridge/bridge.h"
#include "kq1bridge/socks.h"
#include "platform/net.h"

namespace qx::kq1bridge::testing {

using std::chrono::milliseconds;
using std::chrono::seconds;

inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline std::string textOf(ByteView b) { return std::string(b.begin(), b.end()); }

// SOCKS5 request address bytes (type byte first) for a host:port.
inline Bytes socksAddrBytes(const std::string& host, uint16_t port) {
  Bytes out;
  if (auto ip = net::Addr::fromIP(host, port); ip.ok()) {
    auto raw = ip.value.ipBytes();
    out.push_back(raw.size() == 4 ? kAtypIPv4 : kAtypIPv6);
    out.insert(out.end(), raw.begin(), raw.end());
  } else {
    out.push_back(kAtypName);
    out.push_back(static_cast<uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port));
  return out;
}

// A SOCKS5 client connection to a bridge.
class SocksClient {
 public:
  explicit SocksClient(const net::Addr& bridge) {
    auto c = net::tcpConnect(bridge, milliseconds(2000));
    if (c.ok()) sock = std::move(c.value);
    EXPECT_FALSE(sock.setRecvTimeout(milliseconds(15000)));
  }
  // The application's end of a connection made elsewhere.
  explicit SocksClient(net::Socket s) : sock(std::move(s)) { EXPECT_FALSE(sock.setRecvTimeout(milliseconds(15000))); }
  // Greeting with the given methods; the two answer bytes.
  Bytes greet(const Bytes& methods = {0x00}) {
    Bytes hello{5, static_cast<uint8_t>(methods.size())};
    hello.insert(hello.end(), methods.begin(), methods.end());
    sendBytes(hello);
    return readN(2);
  }
  // A request; the 10 reply bytes (fewer when the bridge closed early).
  Bytes request(uint8_t cmd, const Bytes& addr) {
    Bytes req{5, cmd, 0};
    req.insert(req.end(), addr.begin(), addr.end());
    sendBytes(req);
    return readN(10);
  }
  Bytes connect(const std::string& host, uint16_t port) {
    greet();
    return request(kCmdConnect, socksAddrBytes(host, port));
  }
  void sendBytes(const Bytes& b) { EXPECT_FALSE(sock.sendAll(b.data(), b.size())); }
  void sendText(const std::string& s) { EXPECT_FALSE(sock.sendAll(s.data(), s.size())); }
  // Up to n bytes, fewer at the end of the stream or after the time limit.
  Bytes readN(size_t n) {
    Bytes out(n);
    size_t got = 0;
    while (got < n) {
      auto r = sock.recvSome(out.data() + got, n - got);
      if (!r.ok() || r.value == 0) break;
      got += r.value;
    }
    out.resize(got);
    return out;
  }
  // Everything until the bridge closes the connection.
  std::string readAll() {
    std::string out;
    char buf[8192];
    for (;;) {
      auto r = sock.recvSome(buf, sizeof buf);
      if (!r.ok() || r.value == 0) return out;
      out.append(buf, r.value);
    }
  }
  // True when the bridge has closed the connection (end of stream).
  bool closedByPeer(std::chrono::nanoseconds limit) {
    EXPECT_FALSE(sock.setRecvTimeout(std::chrono::ceil<milliseconds>(limit)));
    char c;
    auto r = sock.recvSome(&c, 1);
    return r.ok() && r.value == 0;
  }

  net::Socket sock;
};

// The client side of a UDP association: its own socket, datagrams with the
// SOCKS UDP header.
class UdpSocksClient {
 public:
  UdpSocksClient() {
    sock = std::move(net::udpBind(net::Addr::parse("127.0.0.1:0").value).value);
    EXPECT_FALSE(sock.setRecvTimeout(milliseconds(3000)));
  }
  void sendTo(const net::Addr& bridge, const Bytes& addr, const Bytes& data, uint8_t frag = 0) {
    Bytes d{0, 0, frag};
    d.insert(d.end(), addr.begin(), addr.end());
    d.insert(d.end(), data.begin(), data.end());
    EXPECT_FALSE(sock.sendTo(d.data(), d.size(), bridge));
  }
  // One whole datagram, or nothing within the limit.
  std::optional<Bytes> recv(milliseconds limit = milliseconds(3000)) {
    EXPECT_FALSE(sock.setRecvTimeout(limit));
    Bytes buf(70000);
    net::Addr from;
    auto n = sock.recvFrom(buf.data(), buf.size(), &from);
    if (!n.ok()) return std::nullopt;
    buf.resize(n.value);
    return buf;
  }
  net::Addr addr() const { return sock.localAddr().value; }

  net::Socket sock;
};

// An HTTP server on 127.0.0.1: GET /hello, GET /big (1 MiB of varied
// bytes), POST /echo (the body back).
class HttpTarget {
 public:
  HttpTarget() {
    big_.resize(1 << 20);
    uint32_t x = 12345;
    for (auto& c : big_) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    srv_.Get("/hello",
             [](const httplib::Request&, httplib::Response& r) { r.set_content("hello through kq1", "text/plain"); });
    srv_.Get("/big",
             [this](const httplib::Request&, httplib::Response& r) { r.set_content(big_, "application/octet-stream"); });
    srv_.Post("/echo", [](const httplib::Request& q, httplib::Response& r) {
      r.set_content(q.body, "application/octet-stream");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    t_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(milliseconds(5));
  }
  ~HttpTarget() {
    srv_.stop();
    t_.join();
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  const std::string& big() const { return big_; }

 private:
  httplib::Server srv_;
  std::string big_;
  int port_ = 0;
  std::thread t_;
};

// Log lines kept for the test to look at.
class LogCapture {
 public:
  LogCapture(bool debug = true)
      : log(debug, [this](const std::string& l) {
          std::lock_guard<std::mutex> g(mu_);
          lines_.push_back(l);
        }) {}
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  // The groups (0: the whole match) of each line matching re.
  std::vector<std::vector<std::string>> matching(const std::string& re) {
    std::regex rx(re);
    std::vector<std::vector<std::string>> out;
    for (const auto& l : lines()) {
      std::smatch m;
      if (!std::regex_search(l, m, rx)) continue;
      std::vector<std::string> groups;
      for (const auto& g : m) groups.push_back(g.str());
      out.push_back(std::move(groups));
    }
    return out;
  }
  bool waitFor(const std::string& re, milliseconds limit = milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (!matching(re).empty()) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }

  Logger log;

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Timings short enough for tests.
inline Timings fastTimings() {
  Timings t;
  t.socksExchange = milliseconds(1500);
  t.connectAnswer = milliseconds(800);
  t.quietAfterUpstream = milliseconds(600);
  t.mux.openTimeout = milliseconds(800);
  t.udpKeepaliveEvery = milliseconds(150);
  t.udpPongWait = milliseconds(100);
  return t;
}

// A bridge in this process, its log captured.
struct InProcessBridge {
  InProcessBridge(const std::string& server, const Bytes& psk, Timings t = fastTimings()) {
    BridgeConfig cfg;
    cfg.listen = "127.0.0.1:0";
    cfg.server = server;
    cfg.psk = psk;
    cfg.timings = t;
    auto r = Bridge::start(cfg, logs.log);
    if (r.ok()) bridge = std::move(r.value);
    else startError = r.err.message();
  }
  LogCapture logs;
  std::unique_ptr<Bridge> bridge;
  std::string startError;
};

// Two ends of one loopback TCP connection.
struct TcpPair {
  TcpPair() {
    auto l = net::tcpListen(net::Addr::parse("127.0.0.1:0").value);
    auto c = net::tcpConnect(l.value.localAddr().value, milliseconds(2000));
    client = std::move(c.value);
    server = std::move(net::tcpAccept(l.value).value);
    EXPECT_FALSE(client.setRecvTimeout(milliseconds(15000)));
  }
  net::Socket client, server;
};

}  // namespace qx::kq1bridge::testing
