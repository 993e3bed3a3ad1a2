// lossylink: a UDP impairment proxy between clients and one server.
//
//   lossylink -listen 127.0.0.1:0 -server HOST:PORT [-loss 0.1] [-burst 1]
//             [-delay-ms 0] [-jitter-ms 0] [-reorder 0] [-reorder-ms 5] [-dup 0]
//             [-rate-kbps 0] [-queue 1000] [-seed 1]
//
// The impairment applies to both directions, each with its own random
// stream. Prints "lossylink listen=ADDR server=ADDR" once listening and the
// counters of each direction when interrupted.
#include <atomic>
#include <csignal>
#include <iostream>
#include <thread>

#include "common/format.h"
#include "common/options.h"
#include "lossylink/link.h"

namespace {
std::atomic<bool> interrupted{false};
// Only sets a flag, as little else is allowed in a signal handler; main() polls it and does the
// stopping and printing.
void onSignal(int) { interrupted = true; }

bool number(const std::string& s, double* out) {
  try {
    size_t used = 0;
    *out = std::stod(s, &used);
    // The whole text must be used: "10ms" stops after 2 of 4 characters and is refused. Empty or
    // out-of-range text makes stod throw, which also ends as false.
    return used == s.size();
  } catch (...) {
    return false;
  }
}

// The counters balance as out = in - lost - queue_drops + duplicated: 100 in, 10 lost, 5 queue
// drops and 3 duplicated give 88 out.
std::string describe(const char* dir, const qx::lossylink::ImpairCounters& c) {
  return qx::fmt("lossylink %s in=%d lost=%d queue_drops=%d duplicated=%d reordered=%d out=%d", dir, c.in, c.lost,
                 c.queueDrops, c.duplicated, c.reordered, c.out);
}
}  // namespace

int main(int argc, char** argv) {
  using namespace qx;
  std::string listen, server, loss, burst, delay, jitter, reorder, reorderMs, dup, rate, queue, seed;
  OptionSet opts("lossylink");
  opts.text("listen", &listen, "127.0.0.1:0", "address clients send to (port 0: any free port)");
  opts.text("server", &server, "", "server address host:port (required)");
  opts.text("loss", &loss, "0", "average share of packets lost (0..1)");
  opts.text("burst", &burst, "1", "mean length of a run of losses (1: independent losses)");
  opts.text("delay-ms", &delay, "0", "fixed delay in milliseconds");
  opts.text("jitter-ms", &jitter, "0", "plus a uniform random delay up to this many milliseconds");
  opts.text("reorder", &reorder, "0", "share of packets held back to arrive out of order (0..1)");
  opts.text("reorder-ms", &reorderMs, "5", "how long a reordered packet is held back");
  opts.text("dup", &dup, "0", "share of packets sent twice (0..1)");
  opts.text("rate-kbps", &rate, "0", "rate limit in kilobits per second (0: none)");
  opts.text("queue", &queue, "1000", "packets that may wait for the rate limit; more are dropped");
  opts.text("seed", &seed, "1", "seed of the random decisions");
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = opts.parse(args);
  if (parsed.outcome == OptionSet::Outcome::Help) {
    std::cerr << opts.usage();
    return 0;
  }
  if (parsed.outcome == OptionSet::Outcome::Error || server.empty()) {
    std::cerr << (server.empty() ? std::string("lossylink: -server is required") : parsed.error) << "\n"
              << opts.usage();
    return 2;
  }
  double vLoss, vBurst, vDelay, vJitter, vReorder, vReorderMs, vDup, vRate, vQueue, vSeed;
  bool ok = number(loss, &vLoss) && number(burst, &vBurst) && number(delay, &vDelay) && number(jitter, &vJitter) &&
            number(reorder, &vReorder) && number(reorderMs, &vReorderMs) && number(dup, &vDup) &&
            number(rate, &vRate) && number(queue, &vQueue) && number(seed, &vSeed);
  ok = ok && vLoss >= 0 && vLoss <= 1 && vBurst >= 1 && vDelay >= 0 && vJitter >= 0 && vReorder >= 0 && vReorder <= 1 &&
       vReorderMs >= 0 && vDup >= 0 && vDup <= 1 && vRate >= 0 && vQueue >= 1 && vSeed >= 0;
  if (!ok) {
    std::cerr << "lossylink: shares must be within 0..1, -burst at least 1, -queue at least 1, the rest "
                 "non-negative numbers\n";
    return 2;
  }
  auto ms = [](double v) { return lossylink::Dur(static_cast<int64_t>(v * 1e6)); };
  lossylink::ImpairConfig ic;
  ic.loss = vLoss;
  ic.burst = vBurst;
  ic.delay = ms(vDelay);
  ic.jitter = ms(vJitter);
  ic.reorder = vReorder;
  ic.reorderBy = ms(vReorderMs);
  ic.dup = vDup;
  ic.rateBytes = static_cast<int64_t>(vRate * 1000 / 8);
  ic.queueLimit = static_cast<size_t>(vQueue);
  ic.seed = static_cast<uint64_t>(vSeed);
  lossylink::LinkConfig lc;
  lc.listen = listen;
  lc.server = server;
  lc.up = ic;
  lc.down = ic;
  lc.down.seed = ic.seed + 1;

  auto link = lossylink::Link::start(lc);
  if (!link.ok()) {
    std::cerr << "lossylink: " << link.err.message() << "\n";
    return 1;
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::cout << fmt("lossylink listen=%s server=%s", link.value->listenAddr().toString(), server) << std::endl;
  while (!interrupted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  link.value->stop();
  std::cout << describe("up", link.value->upCounters()) << "\n"
            << describe("down", link.value->downCounters()) << std::endl;
  return 0;
}
