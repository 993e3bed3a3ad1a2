// Throughput of one large transfer and connection set-ups per second through
// the engine's mixed inbound to the direct exit, against microsocks on the
// same machine in the same run. Everything stays on loopback.
//
//   engine_vs_microsocks [--bytes MiB] [--conns N] [--rounds R]
//
// Prints a table with the ratio engine/microsocks (above 1 means the engine
// is faster); exits non-zero only when it could not run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/format.h"
#include "common/json.h"
#include "engine/engine.h"
#include "platform/net.h"
#include "platform/platform.h"

using namespace std::chrono;
using qx::fmt;
namespace net = qx::net;

namespace {

// A server standing for the internet: after reading one byte it either
// streams `bytes` bytes (throughput) or answers one byte (set-ups).
class Target {
 public:
  explicit Target(size_t bytes) : bytes_(bytes) {
    auto l = net::tcpListen(net::Addr::fromIP("127.0.0.1", 0).value, 1024);
    if (!l.ok()) throw std::runtime_error(l.err.message());
    sock_ = std::move(l.value);
    addr_ = sock_.localAddr().value;
    thread_ = std::thread([this] { loop(); });
  }
  ~Target() {
    stop_ = true;
    sock_.shutdownBoth();
    thread_.join();
  }
  const net::Addr& addr() const { return addr_; }

 private:
  void loop() {
    while (!stop_) {
      auto c = net::tcpAccept(sock_);
      if (!c.ok()) return;
      auto conn = std::make_shared<net::Socket>(std::move(c.value));
      std::thread([conn, n = bytes_] {
        char cmd;
        if (conn->recvExact(&cmd, 1)) return;
        if (cmd == 'b') {
          std::vector<char> buf(256 * 1024, 'x');
          size_t left = n;
          while (left > 0) {
            size_t k = std::min(left, buf.size());
            if (conn->sendAll(buf.data(), k)) return;
            left -= k;
          }
          conn->shutdownWrite();
          char sink[64];
          while (true) {
            auto r = conn->recvSome(sink, sizeof sink);
            if (!r.ok() || r.value == 0) break;
          }
        } else {
          (void)conn->sendAll("k", 1);  // the client's read shows a lost acknowledgement
        }
      }).detach();
    }
  }
  size_t bytes_;
  net::Socket sock_;
  net::Addr addr_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// SOCKS5 CONNECT to target through proxy; an invalid socket on failure.
net::Socket socksConnect(const net::Addr& proxy, const net::Addr& target) {
  auto s = net::tcpConnect(proxy, seconds(5));
  if (!s.ok()) return {};
  if (s.value.setNoDelay(true)) return {};
  if (s.value.setRecvTimeout(seconds(10))) return {};  // a stuck proxy fails the run instead of hanging it
  uint8_t hello[3] = {5, 1, 0}, choice[2];
  if (s.value.sendAll(hello, 3) || s.value.recvExact(choice, 2) || choice[1] != 0) return {};
  uint8_t req[10] = {5, 1, 0, 1};
  auto ip = target.ipBytes();
  std::memcpy(req + 4, ip.data(), 4);
  req[8] = static_cast<uint8_t>(target.port() >> 8);
  req[9] = static_cast<uint8_t>(target.port() & 0xFF);
  if (s.value.sendAll(req, sizeof req)) return {};
  uint8_t rep[10];
  if (s.value.recvExact(rep, sizeof rep) || rep[1] != 0 || rep[3] != 1) return {};  // bound address: IPv4
  return std::move(s.value);
}

// Seconds to pull `bytes` through the proxy in one connection; negative on failure.
double transfer(const net::Addr& proxy, const net::Addr& target, size_t bytes) {
  auto start = steady_clock::now();
  auto s = socksConnect(proxy, target);
  if (!s.valid() || s.sendAll("b", 1)) return -1;
  std::vector<char> buf(256 * 1024);
  size_t got = 0;
  while (got < bytes) {
    auto n = s.recvSome(buf.data(), buf.size());
    if (!n.ok() || n.value == 0) return -1;
    got += n.value;
  }
  return duration<double>(steady_clock::now() - start).count();
}

// Connection set-ups per second: `threads` clients each doing connect,
// SOCKS5 CONNECT, one round trip to the target, close.
double setups(const net::Addr& proxy, const net::Addr& target, int total, int threads) {
  std::atomic<int> next{0}, failed{0};
  auto start = steady_clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&] {
      while (next.fetch_add(1) < total) {
        auto s = socksConnect(proxy, target);
        char c;
        if (!s.valid() || s.sendAll("s", 1) || s.recvExact(&c, 1)) failed.fetch_add(1);
      }
    });
  for (auto& t : ts) t.join();
  double secs = duration<double>(steady_clock::now() - start).count();
  if (failed.load() > total / 100) {
    std::fprintf(stderr, "%d of %d set-ups failed\n", failed.load(), total);
    return -1;
  }
  return total / secs;
}

int freePort() {
  auto l = net::tcpListen(net::Addr::fromIP("127.0.0.1", 0).value);
  return l.ok() ? l.value.localAddr().value.port() : 0;
}

bool waitListening(const net::Addr& a) {
  for (int i = 0; i < 200; ++i) {
    if (net::tcpConnect(a, milliseconds(200)).ok()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

// microsocks on a free loopback port, ended with the object.
class Microsocks {
 public:
  qx::Error start() {
    const int port = freePort();
    auto child = qx::platform::spawn("microsocks", {"-i", "127.0.0.1", "-p", std::to_string(port)});
    if (!child.ok()) return child.err;
    child_ = child.value;
    // It logs every connection; keep its output pipe drained or it stalls.
    drain_ = std::thread([c = child_] {
      char buf[4096];
      while (c->readOutput(buf, sizeof buf) > 0) {
      }
    });
    addr_ = net::Addr::fromIP("127.0.0.1", static_cast<uint16_t>(port)).value;
    if (!waitListening(addr_)) return qx::Error::make("not listening on " + addr_.toString());
    return {};
  }
  ~Microsocks() {
    if (!child_) return;
    child_->kill();
    child_->wait();
    drain_.join();
  }
  const net::Addr& addr() const { return addr_; }

 private:
  std::shared_ptr<qx::platform::Child> child_;
  std::thread drain_;
  net::Addr addr_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 1024;
  int conns = 3000, rounds = 3, threads = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--bytes") mib = std::stoul(argv[i + 1]);
    else if (k == "--conns") conns = std::stoi(argv[i + 1]);
    else if (k == "--rounds") rounds = std::stoi(argv[i + 1]);
    else if (k == "--threads") threads = std::stoi(argv[i + 1]);
  }
  const size_t bytes = mib * 1024 * 1024;

  // The engine, in this process, logging warnings only.
  qx::Json doc = qx::Json::parse(R"({
    "log": {"level": "warn"},
    "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 0}],
    "outbounds": [{"type": "direct", "tag": "direct"}],
    "route": {"rules": [{"network": "tcp", "port_range": ["1:65535"], "outbound": "direct"}], "final": "direct"}
  })");
  auto inst = qx::engine::Instance::create(qx::marshalJSON(doc));
  qx::Error err = inst.ok() ? inst.value->start() : inst.err;
  if (err) {
    std::fprintf(stderr, "engine did not start: %s\n", err.message().c_str());
    return 1;
  }
  const net::Addr engine = *inst.value->inboundAddr("mixed-in");

  // microsocks as its own process.
  Microsocks micro;
  if (auto err = micro.start()) {
    std::fprintf(stderr, "microsocks: %s\n", err.message().c_str());
    return 1;
  }

  Target target(bytes);
  // Warm both up, then alternate so drift hits both alike.
  transfer(engine, target.addr(), 64 << 20);
  transfer(micro.addr(), target.addr(), 64 << 20);
  std::vector<double> eT, mT, eS, mS;
  for (int r = 0; r < rounds; ++r) {
    double a = transfer(engine, target.addr(), bytes), b = transfer(micro.addr(), target.addr(), bytes);
    double c = setups(engine, target.addr(), conns, threads);
    double d = setups(micro.addr(), target.addr(), conns, threads);
    if (a <= 0 || b <= 0 || c <= 0 || d <= 0) {
      std::fprintf(stderr, "a measurement failed (engine %.3f/%.0f, microsocks %.3f/%.0f)\n", a, c, b, d);
      return 1;
    }
    eT.push_back(bytes / a / (1 << 20));
    mT.push_back(bytes / b / (1 << 20));
    eS.push_back(c);
    mS.push_back(d);
  }
  (void)inst.value->close();  // the results are in; nothing follows that could fail for it

  double et = median(eT), mt = median(mT), es = median(eS), msr = median(mS);
  std::printf("SOCKS5 CONNECT on loopback, median of %d rounds (%zu MiB per transfer; %d set-ups by %d clients)\n",
              rounds, mib, conns, threads);
  std::printf("%-26s %14s %14s %8s\n", "metric", "engine", "microsocks", "ratio");
  std::printf("%-26s %14.0f %14.0f %7.2fx\n", "throughput (MiB/s)", et, mt, et / mt);
  std::printf("%-26s %14.0f %14.0f %7.2fx\n", "connection set-ups per s", es, msr, es / msr);
  return 0;
}
