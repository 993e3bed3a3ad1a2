// kq1relay: a relay server for tests, benchmarks and the demo.
//
//   kq1relay -listen 127.0.0.1:0 -psk KEY [-no-mux] [-no-udp] [-refuse host:port,...]
//            [-drop-pings] [-loss 0.05] [-seed 1] [-ping-ms 0] [-idle-ms 120000] [-strict]
//
// Prints "kq1relay udp=ADDR tcp=ADDR" once both transports listen, and its
// counters when interrupted.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

#include "common/format.h"
#include "common/options.h"
#include "common/settings.h"
#include "kq1relay/relay.h"

namespace {
// The handler only stores to this atomic and main polls it every 100 ms, so closing and printing
// happen on the main thread, outside signal context.
std::atomic<bool> interrupted{false};
void onSignal(int) { interrupted = true; }

// Accepts a string only if std::stod consumes it all: "12ms" stops after 2 of 4 characters and
// gives false. Empty and out-of-range input throws, which also gives false. On trailing text *out
// has already been written, so use it only after true.
bool parseNumber(const std::string& s, double* out) {
  try {
    size_t used = 0;
    *out = std::stod(s, &used);
    return used == s.size();
  } catch (...) {
    return false;
  }
}
}  // namespace

int main(int argc, char** argv) {
  using namespace qx;
  std::string listen, psk, refuse, loss, seed, pingMs, idleMs;
  bool noMux = false, noUDP = false, dropPings = false, strict = false;
  OptionSet opts("kq1relay");
  opts.text("listen", &listen, "127.0.0.1:0", "UDP and TCP listen address (port 0: any free port)");
  opts.text("psk", &psk, "", "pre-shared key (required)");
  opts.flag("no-mux", &noMux, false, "ignore multiplexed opens (behave like a relay without multiplexing)");
  opts.flag("no-udp", &noUDP, false, "never answer on UDP, so clients fall back to TCP");
  opts.text("refuse", &refuse, "", "targets (host:port, comma-separated) answered as unreachable");
  opts.flag("drop-pings", &dropPings, false, "leave keepalive pings unanswered");
  opts.flag("strict", &strict, false,
            "send and acknowledge only as the protocol's definition says (no copies, an ack per frame)");
  opts.text("loss", &loss, "0", "chance (0..1) of dropping each outgoing frame");
  opts.text("seed", &seed, "1", "seed of the loss generator");
  opts.text("ping-ms", &pingMs, "0", "send a ping frame to every client this often (0: never)");
  opts.text("idle-ms", &idleMs, "120000", "close sessions silent for this long");
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = opts.parse(args);
  if (parsed.outcome == OptionSet::Outcome::Help) {
    std::cerr << opts.usage();
    return 0;
  }
  if (parsed.outcome == OptionSet::Outcome::Error || psk.empty()) {
    std::cerr << (psk.empty() ? std::string("kq1relay: -psk is required") : parsed.error) << "\n" << opts.usage();
    return 2;
  }
  kq1relay::RelayOptions o;
  o.listen = listen;
  o.psk.assign(psk.begin(), psk.end());
  o.noMux = noMux;
  o.noUDP = noUDP;
  o.refuse = splitList(refuse);
  o.dropPings = dropPings;
  o.strict = strict;
  double lossV = 0, seedV = 0, pingV = 0, idleV = 0;
  if (!parseNumber(loss, &lossV) || lossV < 0 || lossV > 1 || !parseNumber(seed, &seedV) || seedV < 0 ||
      !parseNumber(pingMs, &pingV) || pingV < 0 || !parseNumber(idleMs, &idleV) || idleV <= 0) {
    std::cerr << "kq1relay: -loss must be within 0..1; -seed, -ping-ms and -idle-ms must be numbers\n";
    return 2;
  }
  o.loss = lossV;
  o.seed = static_cast<uint64_t>(seedV);
  o.pingEvery = std::chrono::milliseconds(static_cast<int64_t>(pingV));
  o.idleTimeout = std::chrono::milliseconds(static_cast<int64_t>(idleV));

  auto relay = kq1relay::Relay::start(o);
  if (!relay.ok()) {
    std::cerr << "kq1relay: " << relay.err.message() << "\n";
    return 1;
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::cout << fmt("kq1relay udp=%s tcp=%s", relay.value->udpAddr().toString(), relay.value->tcpAddr().toString())
            << std::endl;
  while (!interrupted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  relay.value->closeAllSessions();
  const auto& c = relay.value->counters();
  std::cout << fmt("kq1relay handshakes=%d bad_handshakes=%d sessions=%d frames_in=%d frames_out=%d lost_out=%d "
                   "opens=%d refused=%d pongs_in=%d pings_answered=%d",
                   c.handshakes.load(), c.badHandshakes.load(), c.sessions.load(), c.framesIn.load(), c.framesOut.load(),
                   c.lostOut.load(), c.opens.load(), c.refused.load(), c.pongsIn.load(), c.pingsAnswered.load())
            << std::endl;
  relay.value->stop();
  return 0;
}
