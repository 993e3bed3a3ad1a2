// The traffic ends of the tunnel benchmark.
//
//   kq1bridge_bench_peer serve
//       A target on 127.0.0.1 (port printed as "peer listen=ADDR"). The first
//       byte of a connection picks the service: 'B' + 4-byte milliseconds
//       sends bulk data for that long and closes; 'E' echoes everything.
//   kq1bridge_bench_peer bulk|latency|both -target ADDR [-socks ADDR] [-ms 3000]
//       Connects to the target (through a SOCKS5 proxy when given) and prints
//       one line: bulk goodput, and/or the p50 and p99 round trip of 200-byte
//       messages sent at 50 Hz.
#include <algorithm>
#include <atomic>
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

// Measures a tunnel from both ends: serve() hands each accepted connection to its own detached
// thread in serveConn(), while the client modes open theirs through dial(), which hides whether a
// proxy lies between. runBulk() and runLatency() speak serveConn()'s small protocol, so a change
// to the service byte or the length field must be made on both ends. Each run owns its connection
// and its result, which lets main() run the two side by side. A run that cannot connect returns
// its default figures, and main() prints them like any others.
void serveConn(net::Socket s) {
  uint8_t kind = 0;
  if (s.recvExact(&kind, 1)) return;
  if (kind == 'B') {
    uint8_t ms[4];
    if (s.recvExact(ms, 4)) return;
    // The length arrives high byte first, as runBulk() packs it: 0, 0, 11, 184 gives 11 * 256 +
    // 184 = 3000 ms. The bytes are widened to unsigned before the shift, so a top byte of 128 or
    // more cannot overflow a signed int.
    const auto limit = milliseconds((uint32_t{ms[0]} << 24) | (uint32_t{ms[1]} << 16) | (uint32_t{ms[2]} << 8) | ms[3]);
    std::vector<uint8_t> buf(64 * 1024, 0x5a);
    const auto end = Clock::now() + limit;
    // The clock is read only between blocks of 64 KiB, so a send that blocks on a slow path can
    // run past the limit.
    while (Clock::now() < end)
      if (s.sendAll(buf.data(), buf.size())) return;
    // Ends the stream, so the reader gets the data still on its way and then a receive of 0 bytes,
    // which runBulk() takes as the normal end.
    s.shutdownWrite();
    return;
  }
  if (kind == 'E') {
    std::vector<uint8_t> buf(16 * 1024);
    for (;;) {
      auto n = s.recvSome(buf.data(), buf.size());
      if (!n.ok() || n.value == 0) return;
      if (s.sendAll(buf.data(), n.value)) return;
    }
  }
}

int serve() {
  // Port 0 lets the system pick a free port, so the address is known only after the bind and has
  // to be printed.
  auto l = net::tcpListen(net::Addr::parse("127.0.0.1:0").value);
  if (!l.ok()) {
    std::cerr << "listen: " << l.err.message() << "\n";
    return 1;
  }
  // std::endl flushes, so a script reading this through a pipe sees the address while the server
  // keeps running.
  std::cout << "peer listen=" << l.value.localAddr().value.toString() << std::endl;
  for (;;) {
    auto c = net::tcpAccept(l.value);
    if (!c.ok()) return 0;
    (void)c.value.setNoDelay(true);  // cannot fail on the socket just accepted
    std::thread(serveConn, std::move(c.value)).detach();
  }
}

// A connection to target, through the SOCKS5 proxy when one is given.
Result<net::Socket> dial(const std::string& socks, const std::string& target) {
  auto to = net::Addr::parse(socks.empty() ? target : socks);
  if (!to.ok()) return to.err;
  auto c = net::tcpConnect(to.value, milliseconds(5000));
  if (!c.ok()) return c.err;
  if (auto err = c.value.setNoDelay(true)) return err;
  // A path that stops moving for this long counts as stalled.
  if (auto err = c.value.setRecvTimeout(milliseconds(5000))) return err;
  if (socks.empty()) return std::move(c.value);
  auto t = net::Addr::parse(target).value;
  auto ip = t.ipBytes();
  // The SOCKS5 greeting (no authentication) and the CONNECT request go out in one write, without
  // waiting for the proxy's choice of method. Address type 1 is IPv4, so the target has to be an
  // IPv4 address: four bytes, then the port high byte first.
  std::vector<uint8_t> req{5, 1, 0, 5, 1, 0, 1};
  req.insert(req.end(), ip.begin(), ip.end());
  req.push_back(static_cast<uint8_t>(t.port() >> 8));
  req.push_back(static_cast<uint8_t>(t.port()));
  if (Error e = c.value.sendAll(req.data(), req.size())) return e;
  // Both replies are read at once: 2 bytes for the method choice and 10 for the CONNECT reply with
  // an IPv4 address. The CONNECT status is the second byte of the latter, hence rep[3], where 0
  // means connected.
  uint8_t rep[12];
  if (Error e = c.value.recvExact(rep, sizeof rep)) return e;
  if (rep[3] != 0) return Error::make("SOCKS5 reply " + std::to_string(rep[3]));
  return std::move(c.value);
}

struct Bulk {
  double mibps = 0;
  uint64_t bytes = 0;
  bool stalled = false;  // ended by the idle limit, not by the target's close
};

// Asks for ms milliseconds of data and counts what arrives until the target closes or a receive
// fails. The bytes received before a failure still count towards the result.
Bulk runBulk(const std::string& socks, const std::string& target, uint32_t ms) {
  Bulk r;
  auto c = dial(socks, target);
  if (!c.ok()) {
    std::cerr << "bulk: " << c.err.message() << "\n";
    return r;
  }
  uint8_t req[5] = {'B', uint8_t(ms >> 24), uint8_t(ms >> 16), uint8_t(ms >> 8), uint8_t(ms)};
  // The clock starts after dial(), so connecting and the proxy handshake are left out, but the
  // request's own trip is included.
  const auto start = Clock::now();
  if (c.value.sendAll(req, sizeof req)) return r;
  std::vector<uint8_t> buf(256 * 1024);
  for (;;) {
    auto n = c.value.recvSome(buf.data(), buf.size());
    if (!n.ok()) r.stalled = true;
    if (!n.ok() || n.value == 0) break;
    r.bytes += n.value;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // For example, 314572800 bytes in 3 s give 100 MiB/s. After a stall the idle wait is part of
  // secs and pulls the figure down.
  r.mibps = secs > 0 ? r.bytes / secs / (1024.0 * 1024.0) : 0;
  return r;
}

struct Latency {
  // -1 means no round trip was recorded, which a real time cannot be mistaken for.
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
  // Replaces the 5 s limit set by dial(), and matches the 2000 ms recorded below for a message
  // without a full reply.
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
      // The run ends here because the reply may still arrive later, and the next receive would
      // take its bytes for the answer to a newer message. The 2000 ms sample keeps the failure
      // visible in the percentiles.
      ++r.timeouts;
      rtts.push_back(2000);
      break;
    }
    rtts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // After a slow reply the schedule restarts from now instead of catching up in a burst. With a
    // send at 0 ms and its reply at 50 ms, the next send goes at 50 and the one after it at 70,
    // not at 20 and 40.
    if (Clock::now() > next) next = Clock::now();
  }
  if (rtts.empty()) return r;
  std::sort(rtts.begin(), rtts.end());
  // Picks a sample by rank: of 150 sorted samples, 0.50 takes index 75 and 0.99 takes index 148.
  auto at = [&](double q) { return rtts[std::min(rtts.size() - 1, static_cast<size_t>(q * rtts.size()))]; };
  r.p50 = at(0.50);
  r.p99 = at(0.99);
  r.n = rtts.size();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: kq1bridge_bench_peer serve | bulk|latency|both -target ADDR [-socks ADDR] [-ms N]\n";
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "serve") return serve();
  std::string target, socks, msText;
  OptionSet opts("kq1bridge_bench_peer");
  opts.text("target", &target, "", "target address (the serve side)");
  opts.text("socks", &socks, "", "SOCKS5 proxy to go through (none: connect directly)");
  opts.text("ms", &msText, "3000", "length of the run in milliseconds");
  auto parsed = opts.parse(std::vector<std::string>(argv + 2, argv + argc));
  if (parsed.outcome != OptionSet::Outcome::Ok || target.empty()) {
    std::cerr << parsed.error << "\n" << opts.usage();
    return 2;
  }
  const uint32_t ms = static_cast<uint32_t>(std::stoul(msText));
  if (mode == "bulk") {
    Bulk b = runBulk(socks, target, ms);
    std::printf("bulk_mibps=%.2f%s bytes=%llu\n", b.mibps, b.stalled ? "*" : "",
                static_cast<unsigned long long>(b.bytes));
  } else if (mode == "latency") {
    Latency l = runLatency(socks, target, ms);
    std::printf("p50_ms=%.2f p99_ms=%.2f n=%zu timeouts=%zu\n", l.p50, l.p99, l.n, l.timeouts);
  } else if (mode == "both") {
    Bulk b;
    // The extra 500 ms outlast the 300 ms head start, so the load covers the whole latency run:
    // for 3000 ms, bulk runs from about 0 to 3500 and latency from 300 to 3300. The thread writes
    // b, so b may be read only after the join.
    std::thread bulk([&] { b = runBulk(socks, target, ms + 500); });
    std::this_thread::sleep_for(milliseconds(300));  // the bulk stream is under way first
    Latency l = runLatency(socks, target, ms);
    bulk.join();
    std::printf("p50_ms=%.2f p99_ms=%.2f n=%zu timeouts=%zu bulk_mibps=%.2f%s\n", l.p50, l.p99, l.n, l.timeouts,
                b.mibps, b.stalled ? "*" : "");
  } else {
    std::cerr << "unknown mode " << mode << "\n";
    return 2;
  }
  return 0;
}
