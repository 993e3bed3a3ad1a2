// The local DNS forwarder's own cost: queries per second and p50/p99 latency
// through the forwarder against asking the same loopback upstream directly,
// and the answer time when the first upstream is silent.
//   usage: dns_bench [SECONDS_PER_FIGURE]
// Everything stays on loopback. Exits non-zero only when it could not run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "server/dns/dns_message.h"
#include "server/dns/forwarder.h"

using namespace qx;
using namespace qx::server;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Compares a DNS forwarder with the upstream behind it by running the same closed loop of queries,
// measure(), against either address. Upstream answers from a thread of its own inside this
// process, so both paths share the machine and the same answering code. The id that query() writes
// into the first two bytes is copied into the answer, and measure() uses it to match the two.
// main() first takes the normal figures, then stops that forwarder and measures a second one whose
// first upstream never answers.
dns::Bytes query(uint16_t id) {
  dns::Bytes q = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (const char* label : {"game", "example"}) {
    q.push_back(static_cast<uint8_t>(std::string(label).size()));
    q.insert(q.end(), label, label + std::string(label).size());
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

// A loopback upstream answering every query at once with one A record.
class Upstream {
 public:
  // The socket, its time-out and the address text are all set before the thread starts, because
  // run() uses the socket without a lock.
  explicit Upstream(bool silent) : silent_(silent) {
    sock_ = std::move(net::udpBind(net::Addr::fromIP("127.0.0.1", 0).value).value);
    // The loop's stop check needs the time-out: without it the join would hang.
    if (auto err = sock_.setRecvTimeout(100ms)) {
      std::fprintf(stderr, "dns_bench: upstream: %s\n", err.message().c_str());
      std::exit(1);
    }
    addr_ = sock_.localAddr().value.toString();
    thread_ = std::thread([this] { run(); });
  }
  // The flag has to be set before the join. run() sees it after at most one 100 ms receive
  // time-out, or sooner if a query arrives.
  ~Upstream() {
    stop_ = true;
    thread_.join();
  }
  std::string addr() const { return addr_; }

 private:
  void run() {
    std::vector<uint8_t> buf(4096);
    while (!stop_) {
      net::Addr from;
      auto n = sock_.recvFrom(buf.data(), buf.size(), &from);
      // A silent upstream still reads its queries and drops them, so to the sender it looks like a
      // server that never replies, not like a closed port. A time-out also lands here and leads
      // back to the stop check.
      if (!n.ok() || silent_) continue;
      std::span<const uint8_t> q(buf.data(), n.value);
      auto end = dns::questionNameEnd(q);
      if (!end) continue;
      // Keeps the header and the question, with 4 bytes after the name for type and class, and
      // cuts off anything behind them. For query() that is 12 + 5 + 8 + 1 + 4 = 30 bytes.
      dns::Bytes a(q.begin(), q.begin() + static_cast<long>(*end + 4));
      // Turns the copied header into a response with one answer. The other two record counts are
      // cleared because such records were cut off above; the id stays as it was.
      a[2] = 0x81, a[3] = 0x80, a[7] = 1, a[9] = a[11] = 0;
      // The record's name is a pointer to offset 12, where the question's name begins right after
      // the header.
      a.insert(a.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1});
      (void)sock_.sendTo(a.data(), a.size(), from);  // a lost answer is counted by the client
    }
  }
  bool silent_;
  net::Socket sock_;
  std::string addr_;
  // Atomic because the destroying thread sets it while run() reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Figures {
  double qps = 0, p50 = 0, p99 = 0;  // latencies in ms
  long lost = 0;
};

// `clients` loops, each with one query outstanding, for `seconds`.
Figures measure(const std::string& target, int clients, double seconds) {
  auto to = net::Addr::parse(target).value;
  // Each client writes only to its own element, and both outer vectors keep their size while the
  // threads run, so no lock is needed. The results are read after the joins.
  std::vector<std::vector<double>> lat(clients);
  std::vector<long> lost(clients, 0);
  std::vector<std::thread> ts;
  auto until = Clock::now() + std::chrono::duration<double>(seconds);
  for (int c = 0; c < clients; ++c)
    ts.emplace_back([&, c] {
      auto s = std::move(net::udpBind(net::Addr::fromIP("127.0.0.1", 0).value).value);
      if (s.setRecvTimeout(2s)) {
        ++lost[c];  // a client that cannot wait has nothing to measure
        return;
      }
      std::vector<uint8_t> buf(4096);
      // Spreads the starting ids: with 8 clients the first ones sent are 1, 4097, 8193 and so on
      // up to 28673. The id wraps at 65536, which does no harm with one query outstanding.
      uint16_t id = static_cast<uint16_t>(c * 4096);
      while (Clock::now() < until) {
        auto q = query(++id);
        auto t0 = Clock::now();
        (void)s.sendTo(q.data(), q.size(), to);  // a query that cannot go is counted as lost below
        net::Addr from;
        auto n = s.recvFrom(buf.data(), buf.size(), &from);
        // Only an answer with the id just sent gives a latency. A time-out, a datagram too short
        // for an id or another id counts as lost.
        if (!n.ok() || n.value < 2 || buf[0] != q[0] || buf[1] != q[1]) {
          ++lost[c];
          continue;
        }
        lat[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  for (auto& t : ts) t.join();
  std::vector<double> all;
  Figures f;
  for (int c = 0; c < clients; ++c) {
    all.insert(all.end(), lat[c].begin(), lat[c].end());
    f.lost += lost[c];
  }
  // Leaves qps at 0, with the losses already summed, and main() takes that as a sign that nothing
  // answered.
  if (all.empty()) return f;
  std::sort(all.begin(), all.end());
  f.qps = static_cast<double>(all.size()) / seconds;
  f.p50 = all[all.size() / 2];
  // With 1000 samples p50 is index 500 and p99 is index 990.
  f.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 4.0;
  // Text that is not a number reads as 0 and so also ends up at the default.
  if (seconds <= 0) seconds = 4.0;
  // Declared before the forwarders, so the upstreams are destroyed after them.
  Upstream answering(false), silent(true);

  auto fwd = dnsForwarder::create({answering.addr()});
  if (Error err = fwd->start()) {
    std::fprintf(stderr, "dns_bench: forwarder: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("\n%-34s %12s %12s %8s\n", "figure", "forwarder", "direct", "ratio");
  double addedP50 = 0;
  for (int clients : {1, 8}) {
    Figures viaFwd = measure(fwd->addr(), clients, seconds);
    Figures direct = measure(answering.addr(), clients, seconds);
    // Checked before the ratios, which divide by the direct figures.
    if (viaFwd.qps == 0 || direct.qps == 0) {
      std::fprintf(stderr, "dns_bench: no answers (forwarder %ld lost, direct %ld lost)\n", viaFwd.lost, direct.lost);
      return 1;
    }
    std::printf("%-34s %12.0f %12.0f %8.2f\n", (std::to_string(clients) + " client(s): queries/s").c_str(), viaFwd.qps,
                direct.qps, viaFwd.qps / direct.qps);
    std::printf("%-34s %12.3f %12.3f %8.2f\n", (std::to_string(clients) + " client(s): p50 ms").c_str(), viaFwd.p50,
                direct.p50, viaFwd.p50 / direct.p50);
    std::printf("%-34s %12.3f %12.3f %8.2f\n", (std::to_string(clients) + " client(s): p99 ms").c_str(), viaFwd.p99,
                direct.p99, viaFwd.p99 / direct.p99);
    if (viaFwd.lost || direct.lost) std::printf("  lost: forwarder %ld, direct %ld\n", viaFwd.lost, direct.lost);
    if (clients == 1) addedP50 = viaFwd.p50 - direct.p50;
  }
  fwd->stop();

  auto fallback = dnsForwarder::create({silent.addr(), answering.addr()});
  if (Error err = fallback->start()) {
    std::fprintf(stderr, "dns_bench: forwarder: %s\n", err.message().c_str());
    return 1;
  }
  // Latencies cover answered queries only, so one that outlasts the client's 2 s wait is missing
  // from these percentiles.
  Figures slow = measure(fallback->addr(), 4, 2.5);
  fallback->stop();
  fallback->waitIdle(5s);
  std::printf("%-34s %12.3f %12s\n", "silent first upstream: p50 ms", slow.p50, "-");
  std::printf("%-34s %12.3f %12s\n", "silent first upstream: p99 ms", slow.p99, "-");
  std::printf("\nadded p50 (1 client): %.3f ms (goal <= 0.2 ms); silent first upstream answered by p99 %.3f s (goal <= 1.3 s)\n",
              addedP50, slow.p99 / 1000);
  std::printf("conditions: loopback UDP, one in-process upstream answering at once, %.1fs per figure, %u cores\n",
              seconds, std::thread::hardware_concurrency());
  return 0;
}
