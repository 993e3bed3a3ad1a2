// The pieces of the WireGuard benchmark (bench/wireguard/run.sh):
//
//   wg_bench_tool engine DOCUMENT.json
//       Runs the embedded core on the document, prints "ready" and each
//       inbound's address ("inbound TAG ADDR"), and runs until standard
//       input closes.
//   wg_bench_tool echo -listen ADDR
//       A UDP echo server.
//   wg_bench_tool ping -target ADDR [-count 200] [-size 200]
//       Sends datagrams of the size one at a time to a UDP echo and prints
//       "first_ms=F p50_us=A p99_us=B": the first round trip (on a fresh
//       tunnel it includes the handshake) and the distribution of the rest.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "common/options.h"
#include "engine/engine.h"
#include "platform/net.h"

namespace {

using namespace qx;
using Clock = std::chrono::steady_clock;

int runEngine(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  auto inst = engine::Instance::create(ss.str());
  if (!inst.ok()) {
    std::cerr << "engine: " << inst.err.message() << "\n";
    return 1;
  }
  if (auto err = inst.value->start()) {
    std::cerr << "engine: " << err.message() << "\n";
    return 1;
  }
  for (const char* tag : {"mixed-in", "tcp-in", "udp-in"})
    if (auto a = inst.value->inboundAddr(tag)) std::cout << "inbound " << tag << " " << a->toString() << "\n";
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (void)inst.value->close();  // the program ends here either way
  return 0;
}

int runEcho(const std::string& listen) {
  auto a = net::Addr::parse(listen);
  if (!a.ok()) return 2;
  auto s = net::udpBind(a.value);
  if (!s.ok()) {
    std::cerr << s.err.message() << "\n";
    return 1;
  }
  std::cout << "echo " << s.value.localAddr().value.toString() << std::endl;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    net::Addr from;
    auto n = s.value.recvFrom(buf.data(), buf.size(), &from);
    if (!n.ok()) continue;
    (void)s.value.sendTo(buf.data(), n.value, from);  // a lost echo shows as a resend at the sender
  }
}

int runPing(const std::string& target, int count, int size) {
  auto a = net::Addr::parse(target);
  if (!a.ok()) return 2;
  auto s = net::udpConnect(a.value);
  if (!s.ok()) return 1;
  if (s.value.setRecvTimeout(std::chrono::seconds(2))) return 1;
  std::vector<uint8_t> msg(static_cast<size_t>(size), 0x5a), buf(65536);
  std::vector<double> rtts;
  double first = -1;
  for (int i = 0; i <= count; ++i) {
    msg[0] = static_cast<uint8_t>(i);
    auto t0 = Clock::now();
    (void)s.value.send(msg.data(), msg.size());  // a lost datagram is resent below
    // The first datagram may be lost while the tunnel comes up: resend it.
    for (int tries = 0; tries < 10; ++tries) {
      auto n = s.value.recv(buf.data(), buf.size());
      if (n.ok() && n.value > 0 && buf[0] == msg[0]) break;
      if (!n.ok()) (void)s.value.send(msg.data(), msg.size());  // and again, if need be
    }
    double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    if (i == 0) first = us / 1000.0;
    else rtts.push_back(us);
  }
  std::sort(rtts.begin(), rtts.end());
  auto pct = [&](double p) {
    return rtts.empty() ? 0.0 : rtts[std::min(rtts.size() - 1, static_cast<size_t>(p * rtts.size()))];
  };
  std::printf("first_ms=%.2f p50_us=%.0f p99_us=%.0f\n", first, pct(0.5), pct(0.99));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: wg_bench_tool engine DOC | echo -listen ADDR | ping -target ADDR [-count N] [-size N]\n";
    return 2;
  }
  std::string mode = argv[1];
  if (mode == "engine" && argc == 3) return runEngine(argv[2]);
  std::string listen, target, count, size;
  OptionSet opts("wg_bench_tool " + mode);
  opts.text("listen", &listen, "127.0.0.1:0", "echo: address to listen on");
  opts.text("target", &target, "", "ping: the echo server");
  opts.text("count", &count, "200", "ping: datagrams after the first");
  opts.text("size", &size, "200", "ping: bytes per datagram");
  auto parsed = opts.parse(std::vector<std::string>(argv + 2, argv + argc));
  if (parsed.outcome != OptionSet::Outcome::Ok) {
    std::cerr << opts.usage();
    return 2;
  }
  if (mode == "echo") return runEcho(listen);
  if (mode == "ping") return runPing(target, std::stoi(count), std::stoi(size));
  std::cerr << "unknown mode " << mode << "\n";
  return 2;
}
