// The traffic ends of the hysteria2 benchmark.
//
//   hy2_bench_peer serve
//       A target on 127.0.0.1 (printed as "peer listen=ADDR"). The first byte
//       of a connection picks the service: 'D' + 4-byte milliseconds sends
//       bulk data for that long and closes; 'U' then frames of a 4-byte length
//       and that many bytes: counts them until an empty frame and answers with
//       the count (8 bytes) (framed, because not every path passes a
//       half-close); 'E' echoes everything.
//   hy2_bench_peer up|down|latency|busy -target ADDR [-socks ADDR] [-ms 3000]
//       Connects to the target (through a SOCKS5 proxy when given) and prints
//       one line: upload or download goodput in Mbit/s, or the p50 and p99
//       round trip of 200-byte messages sent at 50 Hz, alone or ("busy")
//       beside an upload.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>
#include <vector>

#include "common/options.h"
#include "platform/net.h"

namespace {

using namespace qx;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

void serveConn(net::Socket s) {
  uint8_t kind = 0;
  if (s.recvExact(&kind, 1)) return;
  std::vector<uint8_t> buf(64 * 1024, 0x5a);
  if (kind == 'D') {
    uint8_t ms[4];
    if (s.recvExact(ms, 4)) return;
    const auto limit = milliseconds((uint32_t{ms[0]} << 24) | (uint32_t{ms[1]} << 16) | (uint32_t{ms[2]} << 8) | ms[3]);
    const auto end = Clock::now() + limit;
    while (Clock::now() < end)
      if (s.sendAll(buf.data(), buf.size())) return;
    s.shutdownWrite();
  } else if (kind == 'U') {
    uint64_t total = 0;
    for (;;) {
      uint8_t len[4];
      if (s.recvExact(len, 4)) return;
      const size_t n = (size_t{len[0]} << 24) | (size_t{len[1]} << 16) | (size_t{len[2]} << 8) | len[3];
      if (n == 0) break;
      if (n > buf.size()) return;
      if (s.recvExact(buf.data(), n)) return;
      total += n;
    }
    uint8_t out[8];
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(total >> (56 - 8 * i));
    if (s.sendAll(out, 8)) return;
    s.shutdownWrite();
  } else if (kind == 'E') {
    for (;;) {
      auto n = s.recvSome(buf.data(), buf.size());
      if (!n.ok() || n.value == 0) return;
      if (s.sendAll(buf.data(), n.value)) return;
    }
  }
}

int serve() {
  auto l = net::tcpListen(net::Addr::parse("127.0.0.1:0").value);
  if (!l.ok()) {
    std::cerr << "listen: " << l.err.message() << "\n";
    return 1;
  }
  std::cout << "peer listen=" << l.value.localAddr().value.toString() << std::endl;
  for (;;) {
    auto c = net::tcpAccept(l.value);
    if (!c.ok()) return 0;
    (void)c.value.setNoDelay(true);  // cannot fail on the socket just accepted
    std::thread(serveConn, std::move(c.value)).detach();
  }
}

Result<net::Socket> dial(const std::string& socks, const std::string& target) {
  auto to = net::Addr::parse(socks.empty() ? target : socks);
  if (!to.ok()) return to.err;
  auto c = net::tcpConnect(to.value, milliseconds(10000));
  if (!c.ok()) return c.err;
  if (auto err = c.value.setNoDelay(true)) return err;
  // A path that stops moving for this long counts as stalled.
  if (auto err = c.value.setRecvTimeout(milliseconds(10000))) return err;
  if (auto err = c.value.setSendTimeout(milliseconds(10000))) return err;
  if (socks.empty()) return std::move(c.value);
  auto t = net::Addr::parse(target).value;
  auto ip = t.ipBytes();
  std::vector<uint8_t> req{5, 1, 0, 5, 1, 0, 1};
  req.insert(req.end(), ip.begin(), ip.end());
  req.push_back(static_cast<uint8_t>(t.port() >> 8));
  req.push_back(static_cast<uint8_t>(t.port()));
  if (Error e = c.value.sendAll(req.data(), req.size())) return e;
  uint8_t rep[12];
  if (Error e = c.value.recvExact(rep, sizeof rep)) return e;
  if (rep[3] != 0) return Error::make("SOCKS5 reply " + std::to_string(rep[3]));
  return std::move(c.value);
}

struct Bulk {
  double mbit = 0;
  bool stalled = false;
};

Bulk runDown(const std::string& socks, const std::string& target, uint32_t ms) {
  Bulk r;
  auto c = dial(socks, target);
  if (!c.ok()) {
    std::cerr << "down: " << c.err.message() << "\n";
    return r;
  }
  uint8_t req[5] = {'D', uint8_t(ms >> 24), uint8_t(ms >> 16), uint8_t(ms >> 8), uint8_t(ms)};
  const auto start = Clock::now();
  if (c.value.sendAll(req, sizeof req)) return r;
  std::vector<uint8_t> buf(256 * 1024);
  uint64_t bytes = 0;
  for (;;) {
    auto n = c.value.recvSome(buf.data(), buf.size());
    if (!n.ok()) r.stalled = true;
    if (!n.ok() || n.value == 0) break;
    bytes += n.value;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  r.mbit = secs > 0 ? bytes * 8 / secs / 1e6 : 0;
  return r;
}

// Sends for ms, then waits for the target's count: the goodput is what
// arrived over the whole time until the count came back.
Bulk runUp(const std::string& socks, const std::string& target, uint32_t ms) {
  Bulk r;
  auto c = dial(socks, target);
  if (!c.ok()) {
    std::cerr << "up: " << c.err.message() << "\n";
    return r;
  }
  if (auto err = c.value.setRecvTimeout(milliseconds(30000))) {
    std::cerr << "up: " << err.message() << "\n";
    return r;
  }
  const uint8_t u = 'U';
  const auto start = Clock::now();
  if (c.value.sendAll(&u, 1)) return r;
  constexpr uint32_t kFrame = 60 * 1024;
  std::vector<uint8_t> buf(4 + kFrame, 0xa5);
  buf[0] = 0, buf[1] = kFrame >> 16, buf[2] = (kFrame >> 8) & 0xff, buf[3] = kFrame & 0xff;
  const auto end = start + milliseconds(ms);
  while (Clock::now() < end) {
    if (c.value.sendAll(buf.data(), buf.size())) {
      r.stalled = true;
      break;
    }
  }
  const uint8_t last[4] = {0, 0, 0, 0};
  if (c.value.sendAll(last, 4)) return r;
  uint8_t cnt[8];
  if (c.value.recvExact(cnt, 8)) {
    r.stalled = true;
    return r;
  }
  uint64_t bytes = 0;
  for (uint8_t b : cnt) bytes = bytes << 8 | b;
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  r.mbit = secs > 0 ? bytes * 8 / secs / 1e6 : 0;
  return r;
}

struct Latency {
  double p50 = -1, p99 = -1;
  size_t n = 0, timeouts = 0;
};

Latency runLatency(const std::string& socks, const std::string& target, uint32_t ms) {
  Latency r;
  auto c = dial(socks, target);
  if (!c.ok()) {
    std::cerr << "latency: " << c.err.message() << "\n";
    return r;
  }
  if (auto err = c.value.setRecvTimeout(milliseconds(2000))) {
    std::cerr << "latency: " << err.message() << "\n";
    return r;
  }
  const uint8_t e = 'E';
  if (c.value.sendAll(&e, 1)) return r;
  std::vector<uint8_t> msg(200, 0x33), back(200);
  std::vector<double> rtts;
  const auto end = Clock::now() + milliseconds(ms);
  auto next = Clock::now();
  while (Clock::now() < end) {
    std::this_thread::sleep_until(next);
    next += milliseconds(20);  // 50 Hz
    const auto t0 = Clock::now();
    if (c.value.sendAll(msg.data(), msg.size())) break;
    if (c.value.recvExact(back.data(), back.size())) {
      ++r.timeouts;
      rtts.push_back(2000);
      break;
    }
    rtts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (Clock::now() > next) next = Clock::now();
  }
  if (rtts.empty()) return r;
  std::sort(rtts.begin(), rtts.end());
  auto at = [&](double q) { return rtts[std::min(rtts.size() - 1, static_cast<size_t>(q * rtts.size()))]; };
  r.p50 = at(0.50);
  r.p99 = at(0.99);
  r.n = rtts.size();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: hy2_bench_peer serve | up|down|latency|busy -target ADDR [-socks ADDR] [-ms N]\n";
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "serve") return serve();
  std::string target, socks, msText;
  OptionSet opts("hy2_bench_peer");
  opts.text("target", &target, "", "target address (the serve side)");
  opts.text("socks", &socks, "", "SOCKS5 proxy to go through (none: connect directly)");
  opts.text("ms", &msText, "3000", "length of the run in milliseconds");
  auto parsed = opts.parse(std::vector<std::string>(argv + 2, argv + argc));
  if (parsed.outcome != OptionSet::Outcome::Ok || target.empty()) {
    std::cerr << parsed.error << "\n" << opts.usage();
    return 2;
  }
  const uint32_t ms = static_cast<uint32_t>(std::stoul(msText));
  if (mode == "up" || mode == "down") {
    Bulk b = mode == "up" ? runUp(socks, target, ms) : runDown(socks, target, ms);
    std::printf("mbit=%.2f%s\n", b.mbit, b.stalled ? "*" : "");
  } else if (mode == "latency") {
    Latency l = runLatency(socks, target, ms);
    std::printf("p50_ms=%.2f p99_ms=%.2f n=%zu timeouts=%zu\n", l.p50, l.p99, l.n, l.timeouts);
  } else if (mode == "busy") {
    Bulk b;
    std::thread up([&] { b = runUp(socks, target, ms + 500); });
    std::this_thread::sleep_for(milliseconds(300));  // the upload is under way first
    Latency l = runLatency(socks, target, ms);
    up.join();
    std::printf("p50_ms=%.2f p99_ms=%.2f n=%zu timeouts=%zu mbit=%.2f%s\n", l.p50, l.p99, l.n, l.timeouts, b.mbit,
                b.stalled ? "*" : "");
  } else {
    std::cerr << "unknown mode " << mode << "\n";
    return 2;
  }
  return 0;
}
