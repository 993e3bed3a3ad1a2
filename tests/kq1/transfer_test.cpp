// Bulk transfers between two endpoints over a simulated path, in virtual
// time: one-way delay, a bottleneck rate with a drop-tail queue (what a
// receiver's socket buffer does to a sender that outruns it), seeded loss and
// reordering. Every message must arrive once and in order, the session must
// stay open, and the transfer must keep a pace that shows the window moving.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <queue>
#include <random>

#include "kq1/endpoint.h"

namespace qx::kq1 {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

const Time T0 = Time(std::chrono::hours(1000));

struct PathConfig {
  Dur delay{0};            // one way
  double loss = 0;         // share of frames lost, each way
  double burst = 1;        // mean length of a run of losses (1: independent)
  int64_t rate = 0;        // bytes per second; 0: unlimited
  int64_t queueBytes = 0;  // waiting for the rate; more is dropped
  double reorder = 0;      // share of frames held back by reorderBy
  Dur reorderBy{0};
};

// One direction of the path.
class Path {
 public:
  Path(const PathConfig& c, uint64_t seed) : c_(c), rng_(seed) {
    // Two states: in the bad one every frame is lost; it is left with chance
    // 1/burst, and entered so often that the long-run loss is c.loss.
    toGood_ = 1.0 / std::max(1.0, c.burst);
    toBad_ = c.loss >= 1 ? 1.0 : c.loss * toGood_ / (1.0 - c.loss);
  }

  void put(ByteView frame, Time now) {
    ++sent_;
    if (lost()) return;
    Time leave = now;
    if (c_.rate > 0) {
      if (busyUntil_ < now) busyUntil_ = now;
      const auto backlog = static_cast<int64_t>(std::chrono::duration<double>(busyUntil_ - now).count() *
                                                static_cast<double>(c_.rate));
      if (backlog + static_cast<int64_t>(frame.size()) > c_.queueBytes) {
        ++queueDrops_;
        return;
      }
      busyUntil_ += std::chrono::duration_cast<Dur>(std::chrono::duration<double>(static_cast<double>(frame.size()) /
                                                                                  static_cast<double>(c_.rate)));
      leave = busyUntil_;
    }
    Time at = leave + c_.delay;
    if (c_.reorder > 0 && u_(rng_) < c_.reorder) at += c_.reorderBy;
    q_.push(InFlight{at, order_++, Bytes(frame.begin(), frame.end())});
  }
  // The next frame that has arrived by now.
  std::optional<Bytes> arrived(Time now) {
    if (q_.empty() || q_.top().at > now) return std::nullopt;
    Bytes b = q_.top().frame;
    q_.pop();
    return b;
  }
  uint64_t queueDrops() const { return queueDrops_; }

 private:
  bool lost() {
    if (c_.loss <= 0) return false;
    if (c_.burst <= 1) return u_(rng_) < c_.loss;
    bad_ = bad_ ? u_(rng_) >= toGood_ : u_(rng_) < toBad_;
    return bad_;
  }
  struct InFlight {
    Time at;
    uint64_t order;
    Bytes frame;
    bool operator>(const InFlight& o) const { return at != o.at ? at > o.at : order > o.order; }
  };
  PathConfig c_;
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> u_{0.0, 1.0};
  bool bad_ = false;
  double toBad_ = 0, toGood_ = 1;
  Time busyUntil_{};
  uint64_t order_ = 0, sent_ = 0, queueDrops_ = 0;
  std::priority_queue<InFlight, std::vector<InFlight>, std::greater<InFlight>> q_;
};

struct TransferConfig {
  PathConfig path;
  size_t messages = 2000;
  size_t messageSize = 1200;
  // The receiver's queue towards its reader (0: unbounded) and how fast the
  // reader empties it (0: at once).
  size_t inboxCap = 0;
  int64_t readRate = 0;
  Dur limit = std::chrono::seconds(60);  // virtual time
  uint64_t seed = 1;
  // Nonzero: one message per interval instead of as fast as the window allows.
  Dur interval{0};
  // Beside the bulk messages, a thin stream: one 200-byte message this
  // often (0: none), sent as urgent when thinUrgent.
  Dur thinEvery{0};
  bool thinUrgent = true;
  // How each side behaves (strict: only the protocol's definition).
  bool senderStrict = false, receiverStrict = false;
  bool copies = true;
  // The receiver takes the frames that arrived together and answers them
  // with one ack, as the client's reader does.
  bool batchAcks = true;
};

struct TransferResult {
  size_t delivered = 0;
  size_t outOfOrder = 0;  // messages that came with the wrong index
  Dur took{0};
  bool senderClosed = false, receiverClosed = false;
  Stats tx, rx;
  uint64_t queueDrops = 0;
  std::vector<Dur> latency;      // send to delivery, per bulk message
  std::vector<Dur> thinLatency;  // send to delivery, per thin message
  size_t thinDelivered = 0, thinOutOfOrder = 0;
  size_t messageSize = 0;
  double mibps() const {
    double s = std::chrono::duration<double>(took).count();
    return s > 0 ? static_cast<double>(delivered * messageSize) / s / 1048576.0 : 0;
  }
};

Dur percentile(std::vector<Dur> v, double q) {
  if (v.empty()) return Dur{0};
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

Bytes messageFor(size_t i, size_t size) {
  Bytes m(size, static_cast<uint8_t>(i * 7));
  putU64(m.data(), i);
  return m;
}

// A thin stream's message: marked 'T', its number, its send time.
constexpr size_t kThinSize = 200;
Bytes thinMessage(size_t i, Time at) {
  Bytes m(kThinSize, 'T');
  putU64(m.data() + 1, i);
  putU64(m.data() + 9, stampOf(at));
  return m;
}
bool isThin(const Bytes& m) { return m.size() == kThinSize && m[0] == 'T'; }

// Sends cfg.messages messages from a relay-side endpoint to a client-side one
// as fast as the window allows, the way a relay pumps a download.
TransferResult runTransfer(const TransferConfig& cfg) {
  auto k = deriveKeys(Bytes{1, 2, 3}, Bytes(16, 1), Bytes(16, 2));
  EXPECT_TRUE(k.ok());
  Path down(cfg.path, cfg.seed), up(cfg.path, cfg.seed + 1000);
  Time now = T0;
  TransferResult r;
  r.messageSize = cfg.messageSize;
  std::deque<Bytes> inbox;

  EndpointConfig sc;
  sc.session = 9;
  sc.c2s = k.value.c2s;
  sc.s2c = k.value.s2c;
  sc.client = false;
  sc.copies = cfg.copies;
  sc.strict = cfg.senderStrict;
  sc.write = [&](ByteView f) {
    down.put(f, now);
    return Error();
  };
  EndpointConfig rc = sc;
  rc.client = true;
  rc.strict = cfg.receiverStrict;
  rc.write = [&](ByteView f) {
    up.put(f, now);
    return Error();
  };
  rc.onData = [&](bool, Bytes p) { inbox.push_back(std::move(p)); };
  if (cfg.inboxCap > 0)
    rc.accepts = [&](std::span<const ByteView> run) { return inbox.size() + run.size() <= cfg.inboxCap; };
  Endpoint sender(sc), receiver(rc);

  size_t next = 0, thinNext = 0;
  std::optional<Bytes> thinWaiting;  // refused by the window, sent again next step
  std::vector<Time> sentAt;
  double readBudget = 0;
  Time nextTick = T0 + kTickPeriod;
  const Dur step = microseconds(50);
  while (r.delivered < cfg.messages && now - T0 < cfg.limit && !sender.closed() && !receiver.closed()) {
    if (cfg.thinEvery.count() > 0 && !thinWaiting && now >= T0 + cfg.thinEvery * static_cast<int64_t>(thinNext))
      thinWaiting = thinMessage(thinNext++, now);
    if (thinWaiting && sender.sendReliableAt(*thinWaiting, now, cfg.thinUrgent).ok()) thinWaiting.reset();
    const bool due = cfg.interval.count() == 0 || now >= T0 + cfg.interval * static_cast<int64_t>(next);
    while (due && next < cfg.messages && sender.sendReliableAt(messageFor(next, cfg.messageSize), now).ok()) {
      ++next;
      sentAt.push_back(now);
      if (cfg.interval.count() > 0) break;
    }
    bool any = false;
    // As the transports' readers do: copies are known by their frame
    // counter, everything else is opened and checked.
    while (auto f = down.arrived(now)) {
      receiver.handleRaw(*f, now, cfg.batchAcks);
      any = true;
    }
    if (any) receiver.flushAck();
    while (auto f = up.arrived(now)) sender.handleRaw(*f, now);
    if (cfg.readRate > 0) readBudget += static_cast<double>(cfg.readRate) * std::chrono::duration<double>(step).count();
    while (!inbox.empty() && (cfg.readRate == 0 || readBudget >= static_cast<double>(inbox.front().size()))) {
      if (cfg.readRate > 0) readBudget -= static_cast<double>(inbox.front().size());
      const Bytes& m = inbox.front();
      if (isThin(m)) {
        if (getU64(m.data() + 1) != r.thinDelivered) ++r.thinOutOfOrder;
        if (auto age = echoAge(getU64(m.data() + 9), now)) r.thinLatency.push_back(*age);
        ++r.thinDelivered;
        inbox.pop_front();
        continue;
      }
      if (m.size() != cfg.messageSize || getU64(m.data()) != r.delivered || m != messageFor(r.delivered, cfg.messageSize))
        ++r.outOfOrder;
      if (r.delivered < sentAt.size()) r.latency.push_back(now - sentAt[r.delivered]);
      ++r.delivered;
      inbox.pop_front();
    }
    if (cfg.readRate > 0 && inbox.empty()) readBudget = std::min(readBudget, static_cast<double>(cfg.messageSize));
    if (now >= nextTick) {
      sender.tick(now);
      receiver.tick(now);
      nextTick += kTickPeriod;
    }
    now += step;
  }
  r.took = now - T0;
  r.senderClosed = sender.closed();
  r.receiverClosed = receiver.closed();
  r.tx = sender.stats();
  r.rx = receiver.stats();
  r.queueDrops = down.queueDrops();
  return r;
}

void report(const char* name, const TransferResult& r) {
  std::printf(
      "%s: %.2f MiB/s over %.2f s virtual; retransmissions %llu, copies %llu, cuts %llu, queue drops %llu, "
      "measured loss %.2f%%, acks %llu for %llu frames",
      name, r.mibps(), std::chrono::duration<double>(r.took).count(), static_cast<unsigned long long>(r.tx.TxRetrans),
      static_cast<unsigned long long>(r.tx.TxCopy), static_cast<unsigned long long>(r.tx.CCuts),
      static_cast<unsigned long long>(r.queueDrops), static_cast<double>(r.tx.LossPpm) / 1e4,
      static_cast<unsigned long long>(r.rx.TxAck),
      static_cast<unsigned long long>(r.rx.RxRel + r.rx.OooRel + r.rx.DupRel));
  if (!r.thinLatency.empty())
    std::printf("; thin p50 %.1f ms, p99 %.1f ms",
                std::chrono::duration<double, std::milli>(percentile(r.thinLatency, 0.5)).count(),
                std::chrono::duration<double, std::milli>(percentile(r.thinLatency, 0.99)).count());
  std::printf("\n");
}

TEST(Transfer, BulkArrivesWholeAndKeepsItsPace) {
  struct Case {
    const char* name;
    TransferConfig cfg;
    double minMibps;  // in virtual time, so exact for a given seed
  };
  auto path = [](Dur oneWay, double loss, int64_t rate, int64_t queue, double reorder = 0) {
    PathConfig p;
    p.delay = oneWay;
    p.loss = loss;
    p.rate = rate;
    p.queueBytes = queue;
    p.reorder = reorder;
    p.reorderBy = milliseconds(3);
    return p;
  };
  const int64_t MB = 1 << 20;
  const Case cases[] = {
      // Loopback-like: no loss, but a receive buffer far smaller than the
      // largest window the delay controller may open.
      {"fast, small receive buffer", {path(microseconds(100), 0, 200 * MB, MB / 2), 50000}, 100},
      {"5% loss, 2 ms round trip", {path(milliseconds(1), 0.05, 200 * MB, 4 * MB), 6000}, 10},
      {"1% loss, 50 ms round trip", {path(milliseconds(25), 0.01, 100 * MB, 4 * MB), 4000}, 2.5},
      {"5% loss, 50 ms round trip, reordering", {path(milliseconds(25), 0.05, 100 * MB, 4 * MB, 0.02), 3000}, 1.2},
      {"20% loss, 10 ms round trip", {path(milliseconds(5), 0.2, 100 * MB, 4 * MB), 1000}, 0.4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runTransfer(c.cfg);
    EXPECT_EQ(r.delivered, c.cfg.messages);
    EXPECT_EQ(r.outOfOrder, 0u);
    EXPECT_FALSE(r.senderClosed);
    EXPECT_FALSE(r.receiverClosed);
    EXPECT_EQ(r.tx.GaveUp, 0u);
    EXPECT_EQ(r.rx.DropRel, 0u) << "the sender never sends past what the receiver holds";
    EXPECT_GE(r.mibps(), c.minMibps);
    report(c.name, r);
    std::printf("srtt %.2f ms\n", std::chrono::duration<double, std::milli>(r.tx.SRTT).count());
  }
}

TEST(Transfer, SparseMessagesRarelyWaitForTheTimer) {
  // 50 messages a second of 200 bytes, 2% loss each way, 50 ms round trip:
  // without a second copy, one message in fifty would wait for rto.
  TransferConfig cfg;
  cfg.path.delay = milliseconds(25);
  cfg.path.loss = 0.02;
  cfg.messages = 1000;
  cfg.messageSize = 200;
  cfg.interval = milliseconds(20);
  auto r = runTransfer(cfg);
  ASSERT_EQ(r.delivered, cfg.messages);
  EXPECT_EQ(r.outOfOrder, 0u);
  EXPECT_LT(percentile(r.latency, 0.99), milliseconds(30)) << "one way is 25 ms";
  EXPECT_GT(r.tx.TxCopy, 900u);
}

TEST(Transfer, SlowReaderHoldsTheSenderBackWithoutLosingAMessage) {
  TransferConfig cfg;
  cfg.path.delay = milliseconds(1);
  cfg.messages = 3000;
  cfg.inboxCap = 600;
  cfg.readRate = 1 << 20;  // 1 MiB/s: far below what the path carries
  auto r = runTransfer(cfg);
  EXPECT_EQ(r.delivered, cfg.messages);
  EXPECT_EQ(r.outOfOrder, 0u);
  EXPECT_FALSE(r.senderClosed);
  EXPECT_EQ(r.tx.GaveUp, 0u);
  EXPECT_GT(r.rx.FullRel, 0u) << "the reader's queue did fill";
  EXPECT_GE(r.mibps(), 0.5) << "the sender resumes soon after room appears";
}

PathConfig longPath(double loss, double burst = 1) {
  PathConfig p;
  p.delay = milliseconds(25);
  p.loss = loss;
  p.burst = burst;
  p.rate = 100 << 20;
  p.queueBytes = 4 << 20;
  return p;
}

void expectWhole(const TransferResult& r, const TransferConfig& cfg) {
  EXPECT_EQ(r.delivered, cfg.messages);
  EXPECT_EQ(r.outOfOrder, 0u);
  EXPECT_FALSE(r.senderClosed);
  EXPECT_FALSE(r.receiverClosed);
  EXPECT_EQ(r.tx.GaveUp, 0u);
  EXPECT_EQ(r.rx.DropRel, 0u);
}

TEST(Transfer, LossRecoveryDoesNotWaitARoundTripPerHole) {
  // 64 MiB over 50 ms with loss: copies make holes rare, so the cumulative
  // ack keeps moving and the 512-message span stays full. With copies off
  // (what the endpoint did before), holes past the selective ack's reach are
  // repaired about one per round trip.
  struct Case {
    const char* name;
    double loss;
    double minMibps;  // virtual time: exact for the seed
  };
  const Case cases[] = {{"1% loss", 0.01, 7}, {"5% loss", 0.05, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransferConfig cfg;
    cfg.path = longPath(c.loss);
    cfg.messages = (64 << 20) / cfg.messageSize;
    cfg.limit = std::chrono::seconds(120);
    auto r = runTransfer(cfg);
    expectWhole(r, cfg);
    EXPECT_GE(r.mibps(), c.minMibps);
    EXPECT_GT(r.tx.TxCopy, cfg.messages / 2) << "loss was measured and copies sent";
    const double measured = static_cast<double>(r.tx.LossPpm) / 1e6;
    EXPECT_GT(measured, c.loss / 2.5) << "the measured loss";
    EXPECT_LT(measured, c.loss * 2) << "the measured loss";
    EXPECT_LT(r.rx.TxAck, (r.rx.RxRel + r.rx.OooRel + r.rx.DupRel) / 2) << "frames read together share an ack";
    report(c.name, r);

    TransferConfig before = cfg;
    before.copies = false;
    before.messages = (8 << 20) / cfg.messageSize;
    auto old = runTransfer(before);
    expectWhole(old, before);
    EXPECT_GE(r.mibps(), 1.8 * old.mibps()) << "the gain over no copies";
    report("  without copies (8 MiB)", old);
  }
}

TEST(Transfer, BurstyLossIsRecoveredToo) {
  // Losses in runs (mean three frames): spaced copies still get through.
  TransferConfig cfg;
  cfg.path = longPath(0.02, 3);
  cfg.messages = (16 << 20) / cfg.messageSize;
  auto r = runTransfer(cfg);
  expectWhole(r, cfg);
  EXPECT_GE(r.mibps(), 6);
  report("2% loss in bursts of 3", r);
}

TEST(Transfer, AThinStreamBesideABulkOneWaitsLittle) {
  // 200-byte messages at 50 Hz share the session with a bulk transfer; they
  // wait behind the bulk stream's holes (the session delivers in order), so
  // how rare and how short those are decides their delay. One way is 25 ms.
  struct Case {
    const char* name;
    double loss;
    Dur maxP99;
  };
  const Case cases[] = {{"1% loss", 0.01, milliseconds(100)}, {"5% loss", 0.05, milliseconds(100)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransferConfig cfg;
    cfg.path = longPath(c.loss);
    cfg.messages = (16 << 20) / cfg.messageSize;
    cfg.thinEvery = milliseconds(20);
    auto r = runTransfer(cfg);
    expectWhole(r, cfg);
    EXPECT_EQ(r.thinOutOfOrder, 0u);
    EXPECT_GT(r.thinDelivered, 50u);
    EXPECT_LT(percentile(r.thinLatency, 0.99), c.maxP99);
    report(c.name, r);

    TransferConfig before = cfg;
    before.copies = false;
    before.thinUrgent = false;
    auto old = runTransfer(before);
    expectWhole(old, before);
    EXPECT_GT(percentile(old.thinLatency, 0.99), percentile(r.thinLatency, 0.99));
    report("  without copies or urgent messages", old);
  }
}

TEST(Transfer, PeersThatDoOnlyWhatTheProtocolSaysStillWork) {
  // A strict sender or receiver (no copies, an ack per frame, the plain
  // repair rules) on the other end, under loss and reordering: every message
  // arrives once and in order, both ways round. (Two strict ends are not
  // among them: the plain rules resend a hole on every third repeated ack,
  // and at this loss an ack per frame soon spends a message's fifty tries,
  // which ends the session.)
  struct Case {
    const char* name;
    bool senderStrict, receiverStrict;
  };
  const Case cases[] = {{"strict receiver", false, true}, {"strict sender", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransferConfig cfg;
    cfg.path.delay = milliseconds(5);
    cfg.path.loss = 0.02;
    cfg.path.reorder = 0.01;
    cfg.path.reorderBy = milliseconds(2);
    cfg.messages = 3000;
    cfg.senderStrict = c.senderStrict;
    cfg.receiverStrict = c.receiverStrict;
    auto r = runTransfer(cfg);
    EXPECT_EQ(r.delivered, cfg.messages);
    EXPECT_EQ(r.outOfOrder, 0u);
    EXPECT_FALSE(r.senderClosed);
    EXPECT_FALSE(r.receiverClosed);
    if (c.senderStrict) {
      EXPECT_EQ(r.tx.TxCopy, 0u);
    }
    if (c.receiverStrict) {
      EXPECT_EQ(r.rx.TxAck, r.rx.RxRel + r.rx.OooRel + r.rx.DupRel) << "an ack per frame";
    }
    report(c.name, r);
  }
}

}  // namespace
}  // namespace qx::kq1
