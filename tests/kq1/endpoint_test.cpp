// The endpoint driven frame by frame with an explicit "now": no sockets, no
// timer thread, so loss and timing are exact.
#include "kq1/endpoint.h"

#include <gtest/gtest.h>

#include <deque>

#include "kq1/vectors.h"

namespace qx::kq1 {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using testing::bytesOf;

const Time T0 = Time(std::chrono::hours(1000));

// One side of a link: the endpoint plus everything it wrote and delivered.
struct Side {
  std::shared_ptr<Endpoint> ep;
  std::deque<Bytes> wire;  // sealed frames written, oldest first
  std::vector<std::pair<bool, Bytes>> got;
  int closes = 0;
};

class Link : public ::testing::Test {
 protected:
  void SetUp() override { make({}); }

  void make(EndpointConfig base) {
    auto k = deriveKeys(bytesOf("psk"), Bytes(16, 1), Bytes(16, 2));
    ASSERT_TRUE(k.ok());
    keys = k.value;
    for (int i = 0; i < 2; ++i) {
      Side& s = i == 0 ? a : b;
      s = Side{};
      EndpointConfig cfg = base;
      cfg.copies = copies;
      cfg.session = 77;
      cfg.c2s = keys.c2s;
      cfg.s2c = keys.s2c;
      cfg.client = i == 0;
      cfg.write = [&s](ByteView f) {
        s.wire.emplace_back(f.begin(), f.end());
        return Error();
      };
      cfg.onData = [&s](bool rel, Bytes p) { s.got.emplace_back(rel, std::move(p)); };
      cfg.onClose = [&s] { ++s.closes; };
      s.ep = std::make_shared<Endpoint>(cfg);  // no timer: the test calls tick
    }
  }

  // Opens a frame the other side wrote.
  Frame open(const Side& to, const Bytes& raw) {
    auto f = openFrame(to.ep->recvKey(), raw);
    EXPECT_TRUE(f.ok()) << f.err.message();
    return f.value;
  }
  // Hands the oldest frame of from's wire to the other side.
  void pass(Side& from, Side& to, Time now) {
    ASSERT_FALSE(from.wire.empty());
    Bytes raw = from.wire.front();
    from.wire.pop_front();
    to.ep->handleFrame(open(to, raw), now);
  }
  void drop(Side& from) { from.wire.pop_front(); }
  // The ack fields of the oldest frame on from's wire (which must be an ack).
  struct Ack {
    uint32_t cum;
    uint64_t sack;
    uint64_t ts;
  };
  Ack peekAck(const Side& from, const Side& to) {
    Frame f = open(to, from.wire.front());
    EXPECT_EQ(f.typ, kTypeAck);
    EXPECT_EQ(f.payload.size(), kAckLen);
    return {getU32(f.payload.data()), getU64(f.payload.data() + 4), getU64(f.payload.data() + 12)};
  }
  // An ack frame from b to a, built by hand.
  void ackToA(uint32_t cum, uint64_t sack, uint64_t ts, Time now) {
    uint8_t p[kAckLen];
    putU32(p, cum);
    putU64(p + 4, sack);
    putU64(p + 12, ts);
    Frame f{kTypeAck, 0, 77, 1, Bytes(p, p + kAckLen)};
    a.ep->handleFrame(f, now);
  }
  uint32_t rseqOf(const Side&, const Side& to, const Bytes& raw) {
    Frame f = open(to, raw);
    return getU32(f.payload.data());
  }

  SessionKeys keys;
  Side a, b;
  // Most cases count frames on the wire one per message.
  bool copies = false;
};

TEST_F(Link, DatagramsBothWaysAndNothingAfterClose) {
  ASSERT_TRUE(a.ep->sendAt(bytesOf("hi"), T0).ok());
  pass(a, b, T0);
  ASSERT_EQ(b.got.size(), 1u);
  EXPECT_FALSE(b.got[0].first);
  EXPECT_EQ(b.got[0].second, bytesOf("hi"));
  EXPECT_EQ(b.ep->stats().RxDgram, 1u);
  EXPECT_EQ(a.ep->stats().TxDgram, 1u);

  EXPECT_FALSE(a.ep->sendAt(bytesOf("late"), T0));
  b.ep->Close();
  b.ep->Close();
  EXPECT_EQ(b.closes, 1);
  pass(a, b, T0);
  EXPECT_EQ(b.got.size(), 1u) << "a closed endpoint delivers nothing";
  EXPECT_TRUE(errorIs(b.ep->sendAt(bytesOf("x"), T0), ErrClosed));
  EXPECT_TRUE(errorIs(b.ep->sendReliableAt(bytesOf("x"), T0), ErrClosed));
}

TEST_F(Link, FrameCounterGrowsAndRetransmissionsReuseTheSealedBytes) {
  EXPECT_FALSE(a.ep->sendAt(bytesOf("d"), T0));
  EXPECT_FALSE(a.ep->sendReliableAt(bytesOf("r"), T0));
  ASSERT_EQ(a.wire.size(), 2u);
  EXPECT_EQ(open(b, a.wire[0]).seq, 1u);
  EXPECT_EQ(open(b, a.wire[1]).seq, 2u);
  Bytes first = a.wire[1];
  a.ep->tick(T0 + kInitialRTO);
  ASSERT_EQ(a.wire.size(), 3u);
  EXPECT_EQ(a.wire[2], first);
  EXPECT_EQ(a.ep->stats().TxRetrans, 1u);
}

TEST_F(Link, OutOfOrderMessagesAreHeldAndReleasedInOrder) {
  for (const char* m : {"m1", "m2", "m3", "m4"}) ASSERT_TRUE(a.ep->sendReliableAt(bytesOf(m), T0).ok());
  Bytes m2 = a.wire[1];
  pass(a, b, T0);      // 1
  a.wire.pop_front();  // 2 is late
  pass(a, b, T0);      // 3
  pass(a, b, T0);      // 4
  ASSERT_EQ(b.got.size(), 1u);
  EXPECT_EQ(b.got[0].second, bytesOf("m1"));
  ASSERT_EQ(b.wire.size(), 3u);
  b.wire.pop_front();
  b.wire.pop_front();
  auto ack = peekAck(b, a);
  EXPECT_EQ(ack.cum, 1u);
  EXPECT_EQ(ack.sack, 0b110u);
  b.wire.pop_front();

  b.ep->handleFrame(open(b, m2), T0);
  ASSERT_EQ(b.got.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(b.got[i].first);
    EXPECT_EQ(b.got[i].second, bytesOf("m" + std::to_string(i + 1)));
  }
  ack = peekAck(b, a);
  EXPECT_EQ(ack.cum, 4u);
  EXPECT_EQ(ack.sack, 0u);
  auto st = b.ep->stats();
  EXPECT_EQ(st.RxRel, 2u);  // 1 and 2 arrived in order; 3 and 4 were released
  EXPECT_EQ(st.OooRel, 2u);
}

TEST_F(Link, RepeatsAreAckedAgainButNotDelivered) {
  EXPECT_FALSE(a.ep->sendReliableAt(bytesOf("once"), T0));
  EXPECT_FALSE(a.ep->sendReliableAt(bytesOf("two"), T0));
  EXPECT_FALSE(a.ep->sendReliableAt(bytesOf("three"), T0));
  Bytes one = a.wire[0], three = a.wire[2];
  pass(a, b, T0);
  a.wire.pop_front();
  pass(a, b, T0);  // three, held
  b.wire.clear();
  b.ep->handleFrame(open(b, one), T0);    // already delivered
  b.ep->handleFrame(open(b, three), T0);  // already held
  EXPECT_EQ(b.got.size(), 1u);
  EXPECT_EQ(b.ep->stats().DupRel, 2u);
  ASSERT_EQ(b.wire.size(), 2u);
  auto ack = peekAck(b, a);
  EXPECT_EQ(ack.cum, 1u);
  EXPECT_EQ(ack.sack, 0b10u);
}

TEST_F(Link, ShortReliablePayloadsAndShortAcksAreIgnored) {
  b.ep->handleFrame(Frame{kTypeData, kFlagReliable, 77, 1, Bytes(11, 0)}, T0);
  EXPECT_TRUE(b.wire.empty());
  EXPECT_TRUE(b.got.empty());
  EXPECT_FALSE(a.ep->sendReliableAt(bytesOf("x"), T0));
  a.ep->handleFrame(Frame{kTypeAck, 0, 77, 1, Bytes(19, 0)}, T0);
  EXPECT_EQ(a.ep->stats().AcksRx, 0u);
  EXPECT_EQ(a.ep->stats().Inflight, 1);
}

TEST_F(Link, AckRemovesCoveredAndSelectedFramesAndSamplesRtt) {
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(a.ep->sendReliableAt(Bytes(100, 1), T0));
  const int frameLen = static_cast<int>(a.wire[0].size());
  EXPECT_EQ(a.ep->stats().InflightB, 4 * frameLen);
  // Cumulative 1, and 3 held (bit 1): 2 and 4 stay.
  ackToA(1, 0b10, stampOf(T0), T0 + milliseconds(10));
  auto st = a.ep->stats();
  EXPECT_EQ(st.Inflight, 2);
  EXPECT_EQ(st.InflightB, 2 * frameLen);
  EXPECT_EQ(st.SRTT, milliseconds(10));
  EXPECT_EQ(st.RTO, kMinRTO);
}

TEST_F(Link, KarnNoSampleFromRetransmittedFrame) {
  EXPECT_FALSE(a.ep->sendReliableAt(bytesOf("x"), T0));
  a.ep->tick(T0 + kInitialRTO);  // retransmitted: try 2
  ackToA(1, 0, stampOf(T0), T0 + kInitialRTO + milliseconds(5));
  auto st = a.ep->stats();
  EXPECT_EQ(st.Inflight, 0);
  EXPECT_EQ(st.SRTT.count(), 0) << "an ack covering a resent frame is ambiguous";

  // A fresh frame acknowledged after one transmission gives a sample.
  const Time t1 = T0 + std::chrono::seconds(1);
  EXPECT_FALSE(a.ep->sendReliableAt(bytesOf("y"), t1));
  ackToA(2, 0, stampOf(t1), t1 + milliseconds(20));
  EXPECT_EQ(a.ep->stats().SRTT, milliseconds(20));
}

TEST_F(Link, EarlyRetransmissionOnFirstSack) {
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(a.ep->sendReliableAt(bytesOf("x"), T0));
  Bytes second = a.wire[1];
  a.wire.clear();
  ackToA(1, 0b10, 0, T0 + milliseconds(1));  // 3 held (bit 1), 2 missing
  ASSERT_EQ(a.wire.size(), 1u);
  EXPECT_EQ(a.wire[0], second);
  a.wire.clear();
  ackToA(1, 0b10, 0, T0 + milliseconds(2));  // already resent once: no second early resend
  EXPECT_TRUE(a.wire.empty());
  EXPECT_EQ(a.ep->stats().TxRetrans, 1u);
}

TEST_F(Link, FastRetransmissionAfterThreeDuplicates) {
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(a.ep->sendReliableAt(bytesOf("x"), T0));
  std::vector<Bytes> sent(a.wire.begin(), a.wire.end());
  a.wire.clear();
  ackToA(1, 0, 0, T0);
  for (int dup = 1; dup <= 2; ++dup) {
    ackToA(1, 0, 0, T0);
    EXPECT_TRUE(a.wire.empty()) << "duplicate " << dup;
  }
  ackToA(1, 0, 0, T0);
  ASSERT_EQ(a.wire.size(), 1u);
  EXPECT_EQ(a.wire[0], sent[1]);  // rseq 2
  a.wire.clear();

  // With a hole at 2 already resent early, the fast path skips the held 3
  // (SACK bit set) and takes 2 again, the first unacknowledged clear bit, but
  // only once that copy had a round trip to arrive (rto while there is no
  // sample yet).
  ackToA(1, 0b10, 0, T0);  // 2 was resent already: nothing early
  EXPECT_TRUE(a.wire.empty());
  ackToA(1, 0b10, 0, T0);
  ackToA(1, 0b10, 0, T0);
  EXPECT_TRUE(a.wire.empty()) << "its latest copy may still be on its way";
  for (int dup = 0; dup < 3; ++dup) ackToA(1, 0b10, 0, T0 + kInitialRTO);
  ASSERT_EQ(a.wire.size(), 1u);
  EXPECT_EQ(a.wire[0], sent[1]);
  EXPECT_EQ(a.ep->stats().TxRetrans, 2u);
}

TEST_F(Link, RepeatedAcksDoNotSpendTheTriesOfAHole) {
  // A fast sender's window arrives behind a lost frame: every arrival is
  // answered with the same cumulative ack. The hole is resent once per round
  // trip, not once per three acks, so it is not given up within one.
  for (int i = 0; i < 300; ++i) EXPECT_FALSE(a.ep->sendReliableAt(bytesOf("x"), T0));
  a.wire.clear();
  for (int i = 0; i < 300; ++i) ackToA(1, 0b10, 0, T0 + milliseconds(1));
  auto st = a.ep->stats();
  EXPECT_EQ(st.TxRetrans, 1u) << "the early retransmission only";
  EXPECT_EQ(st.GaveUp, 0u);
  EXPECT_FALSE(a.ep->closed());
}

TEST_F(Link, EarlyRetransmissionRepairsEveryHoleBelowTheNewestHeld) {
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(a.ep->sendReliableAt(bytesOf("m" + std::to_string(i + 1)), T0));
  std::vector<Bytes> sent(a.wire.begin(), a.wire.end());
  a.wire.clear();
  // Cumulative 1; 3 and 5 held (bits 1 and 3): 2 and 4 are holes, 6 to 8 may
  // still be on their way.
  ackToA(1, 0b1010, 0, T0 + milliseconds(1));
  ASSERT_EQ(a.wire.size(), 2u);
  EXPECT_EQ(a.wire[0], sent[1]);
  EXPECT_EQ(a.wire[1], sent[3]);
  a.wire.clear();
  ackToA(1, 0b1010, 0, T0 + milliseconds(2));
  EXPECT_TRUE(a.wire.empty()) << "each hole goes early once";
}

TEST_F(Link, TimeoutsStayWithinWhatTheAckCanReport) {
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(a.ep->sendReliableAt(bytesOf("x"), T0));
  a.wire.clear();
  // 1 lost, 2 to 64 held; what lies past 64 the bitmap cannot show.
  const Time t1 = T0 + milliseconds(10);
  ackToA(0, ~uint64_t{1}, 0, t1);
  ASSERT_EQ(a.wire.size(), 1u) << "1 resent early";
  EXPECT_EQ(rseqOf(a, b, a.wire[0]), 1u);
  a.wire.clear();
  // 2 to 64, newly held, gave a round-trip sample: rto is at its floor.
  const Dur rto = a.ep->stats().RTO;
  ASSERT_EQ(rto, kMinRTO);
  // 65 to 100 are past the reach of the ack: they do not time out, whereas
  // 1, shown missing, goes again once its copy had a round trip (srtt +
  // 2 rttvar = 20 ms), without waiting for rto.
  a.ep->tick(t1 + milliseconds(19));
  EXPECT_TRUE(a.wire.empty());
  a.ep->tick(t1 + milliseconds(20));
  ASSERT_EQ(a.wire.size(), 1u);
  EXPECT_EQ(rseqOf(a, b, a.wire[0]), 1u);
  a.wire.clear();
  a.ep->tick(T0 + 2 * rto);
  ASSERT_EQ(a.wire.size(), 1u) << "65 to 100 are still out of reach";
  EXPECT_EQ(rseqOf(a, b, a.wire[0]), 1u);
  a.wire.clear();
  // 1 arrived: the peer's reach moves on, and the old frames now time out.
  ackToA(64, 0, 0, t1 + rto + milliseconds(1));
  a.ep->tick(t1 + rto + milliseconds(20));
  ASSERT_EQ(a.wire.size(), kMaxResendPerPass);
  EXPECT_EQ(rseqOf(a, b, a.wire.front()), 65u);
}

TEST_F(Link, SamplesSkipAcksThatJumpOverARepairedHole) {
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(a.ep->sendReliableAt(bytesOf("x"), T0));
  ackToA(1, 0, stampOf(T0), T0 + milliseconds(10));
  ASSERT_EQ(a.ep->stats().SRTT, milliseconds(10));
  // 2 lost, 3 held: 2 resent. 3 is newly held and was sent once: 10 ms after
  // 1 came through, 3 did too, which samples its round trip (the echo names
  // 1, whose sample was taken).
  ackToA(1, 0b10, stampOf(T0), T0 + milliseconds(10));
  ASSERT_EQ(a.ep->stats().SRTT, milliseconds(10));
  // 2 arrives 200 ms later and releases 3, whose time is echoed: 3 waited at
  // the peer, so this is no round trip.
  ackToA(3, 0, stampOf(T0), T0 + milliseconds(211));
  auto st = a.ep->stats();
  EXPECT_EQ(st.SRTT, milliseconds(10));
  EXPECT_EQ(st.Inflight, 0);

  // Several messages acknowledged at once, all sent once: a good sample.
  const Time t1 = T0 + std::chrono::seconds(1);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(a.ep->sendReliableAt(bytesOf("y"), t1));
  ackToA(6, 0, stampOf(t1), t1 + milliseconds(18));
  EXPECT_EQ(a.ep->stats().SRTT, milliseconds(11));  // (7*10 + 18) / 8

  // A message held for the first time, though the previous ack could have
  // shown it, is a round trip from its send; one the previous ack could not
  // show (past its reach) may have waited there, so it is none.
  const Time t2 = t1 + std::chrono::seconds(1);
  for (int i = 0; i < 70; ++i) EXPECT_FALSE(a.ep->sendReliableAt(bytesOf("z"), t2));  // 7 to 76
  ackToA(6, uint64_t{1} << 1, 0, t2 + milliseconds(19));                              // 8 held
  EXPECT_EQ(a.ep->stats().SRTT, milliseconds(12)) << "(7*11 + 19) / 8";
  ackToA(70, uint64_t{1} << 5, 0, t2 + milliseconds(100));  // 76 held, it was out of the previous reach (6 + 64)
  EXPECT_EQ(a.ep->stats().SRTT, milliseconds(12));
}

TEST_F(Link, EchoedStampsFarFromNowGiveNoSample) {
  // The echo comes from the peer. 0x7fffffffffffffff microseconds (found by
  // fuzzing) once overflowed the conversion to a time point; every stamp
  // outside the last ten seconds is now turned away before any conversion.
  const Time now = T0 + std::chrono::seconds(30);
  const uint64_t n = stampOf(now);
  struct Case {
    const char* name;
    uint64_t ts;
    Dur sample;  // 0: none
  };
  const Case cases[] = {
      {"fuzzed", 0x7fffffffffffffffULL, Dur{0}},
      {"all ones", ~uint64_t{0}, Dur{0}},
      {"sign bit", uint64_t{1} << 63, Dur{0}},
      {"in the future", n + 1, Dur{0}},
      {"now", n, Dur{0}},
      {"ten seconds ago", n - 10000000, Dur{0}},
      {"nothing delivered yet", 0, Dur{0}},
      {"one", 1, Dur{0}},
      {"just under ten seconds ago", n - 9999999, std::chrono::microseconds(9999999)},
      {"12 ms ago", n - 12000, milliseconds(12)},
  };
  for (const auto& c : cases) {
    make({});
    ASSERT_TRUE(a.ep->sendReliableAt(bytesOf("x"), now - milliseconds(12)).ok());
    ackToA(1, 0, c.ts, now);
    auto st = a.ep->stats();
    EXPECT_EQ(st.SRTT, c.sample) << c.name;
    EXPECT_EQ(st.Inflight, 0) << c.name << ": the ack itself still counts";
    EXPECT_FALSE(a.ep->closed()) << c.name;
  }
}

TEST(Stamps, MonotonicMicrosecondsNeverZero) {
  EXPECT_EQ(stampOf(Time(std::chrono::microseconds(1234))), 1234u);
  EXPECT_EQ(stampOf(Time{}), 1u) << "0 means nothing delivered";
  EXPECT_EQ(stampOf(Time(-std::chrono::seconds(5))), 1u);
  const Time now = T0;
  EXPECT_EQ(echoAge(stampOf(now) - 250, now), std::optional<Dur>(std::chrono::microseconds(250)));
  EXPECT_EQ(echoAge(stampOf(now) + 250, now), std::nullopt);
}

TEST_F(Link, ProgressUndoesTheTimeoutBackOff) {
  EXPECT_FALSE(a.ep->sendReliableAt(bytesOf("1"), T0));
  ackToA(1, 0, stampOf(T0), T0 + milliseconds(10));
  ASSERT_EQ(a.ep->stats().RTO, kMinRTO);
  EXPECT_FALSE(a.ep->sendReliableAt(bytesOf("2"), T0 + milliseconds(10)));
  Time now = T0 + milliseconds(10);
  for (int pass = 0; pass < 3; ++pass) {
    now += a.ep->stats().RTO;
    a.ep->tick(now);
  }
  ASSERT_EQ(a.ep->stats().RTO, 4 * kMinRTO);
  ackToA(2, 0, 0, now + milliseconds(5));  // a resent frame: no sample, but the path works
  EXPECT_EQ(a.ep->stats().RTO, kMinRTO);
}

TEST_F(Link, TimeoutPassesDoubleRtoAndHalveWindow) {
  EXPECT_FALSE(a.ep->sendReliableAt(bytesOf("x"), T0));
  struct Step {
    Dur after;
    Dur rto;
    int cwnd;
  };
  // The first pass only arms the back-off; later ones double (capped at 2 s).
  const Step steps[] = {
      {milliseconds(300), milliseconds(300), 16384},  {milliseconds(300), milliseconds(600), 8192},
      {milliseconds(600), milliseconds(1200), 4096},  {milliseconds(1200), milliseconds(2000), 4096},
      {milliseconds(2000), milliseconds(2000), 4096},
  };
  Time now = T0;
  for (const auto& s : steps) {
    now += s.after;
    a.wire.clear();
    a.ep->tick(now - milliseconds(1));
    EXPECT_TRUE(a.wire.empty()) << "resent early";
    a.ep->tick(now);
    ASSERT_EQ(a.wire.size(), 1u);
    auto st = a.ep->stats();
    EXPECT_EQ(st.RTO, s.rto);
    EXPECT_EQ(st.Cwnd, s.cwnd);
  }
  EXPECT_EQ(a.ep->stats().CCuts, 5u);
}

TEST_F(Link, FiftyTransmissionsThenGiveUpAndClose) {
  EXPECT_FALSE(a.ep->sendReliableAt(bytesOf("doomed"), T0));
  Time now = T0;
  for (int pass = 0; pass < 60 && !a.ep->closed(); ++pass) {
    now += kMaxRTO;
    a.ep->tick(now);
  }
  EXPECT_EQ(a.wire.size(), 50u) << "the 50th transmission is the last";
  auto st = a.ep->stats();
  EXPECT_EQ(st.GaveUp, 1u);
  EXPECT_EQ(st.Inflight, 0);
  EXPECT_EQ(st.InflightB, 0);
  EXPECT_TRUE(a.ep->closed()) << "an abandoned message ends the session";
  EXPECT_EQ(a.closes, 1);
  EXPECT_TRUE(errorIs(a.ep->sendReliableAt(bytesOf("x"), now), ErrClosed));
}

TEST_F(Link, AtMostSixteenResentPerPass) {
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(a.ep->sendReliableAt(bytesOf("x"), T0));
  a.wire.clear();
  a.ep->tick(T0 + kInitialRTO);
  ASSERT_EQ(a.wire.size(), 16u);
  EXPECT_EQ(rseqOf(a, b, a.wire.front()), 1u);
  EXPECT_EQ(rseqOf(a, b, a.wire.back()), 16u);
}

TEST_F(Link, ThinFlowsSendEachMessageTwice) {
  copies = true;
  make({});
  // Up to four in flight: two identical copies each; the fifth goes once.
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(a.ep->sendReliableAt(bytesOf("m" + std::to_string(i)), T0).ok());
  ASSERT_EQ(a.wire.size(), 9u);
  for (size_t i = 0; i < 8; i += 2) EXPECT_EQ(a.wire[i], a.wire[i + 1]) << "copy " << i / 2;
  EXPECT_EQ(a.ep->stats().TxCopy, 4u);
  EXPECT_EQ(a.ep->stats().TxRetrans, 0u);

  // Either copy carries the message; the other is an ordinary repeat.
  drop(a);         // m1, first copy lost
  pass(a, b, T0);  // m1, second copy
  pass(a, b, T0);  // m2
  pass(a, b, T0);  // m2 again
  ASSERT_EQ(b.got.size(), 2u);
  EXPECT_EQ(b.got[1].second, bytesOf("m2"));
  EXPECT_EQ(b.ep->stats().DupRel, 1u);

  // The copies left together, so the ack still gives a round-trip sample.
  while (!b.wire.empty()) pass(b, a, T0 + milliseconds(30));
  EXPECT_EQ(a.ep->stats().SRTT, milliseconds(30));
  EXPECT_EQ(a.ep->stats().Inflight, 3);
}

TEST_F(Link, FramesReadTogetherShareOneAck) {
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(a.ep->sendReliableAt(bytesOf("m" + std::to_string(i + 1)), T0));
  std::vector<Bytes> sent(a.wire.begin(), a.wire.end());
  a.wire.clear();
  // 1, 2 and 4 read off the socket together: delivered at once, one ack.
  for (int i : {0, 1, 3}) b.ep->handleFrame(open(b, sent[i]), T0, true);
  EXPECT_EQ(b.got.size(), 2u);
  EXPECT_TRUE(b.wire.empty()) << "the ack waits for the end of the burst";
  b.ep->flushAck();
  ASSERT_EQ(b.wire.size(), 1u);
  auto ack = peekAck(b, a);
  EXPECT_EQ(ack.cum, 2u);
  EXPECT_EQ(ack.sack, 0b10u) << "4 held";
  b.wire.clear();
  b.ep->flushAck();
  EXPECT_TRUE(b.wire.empty()) << "nothing owed";
  // A strict endpoint answers every frame at once.
  EndpointConfig strict;
  strict.strict = true;
  make(strict);
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(a.ep->sendReliableAt(bytesOf("x"), T0));
  sent.assign(a.wire.begin(), a.wire.end());
  for (const auto& f : sent) b.ep->handleFrame(open(b, f), T0, true);
  EXPECT_EQ(b.wire.size(), 2u);
}

TEST_F(Link, CopiesAreRecognisedByTheirFrameCounterWithoutDecrypting) {
  size_t room = 0;
  EndpointConfig cfg;
  cfg.accepts = [&room](std::span<const ByteView> run) { return run.size() <= room; };
  make(cfg);
  for (const char* m : {"m1", "m2"}) EXPECT_FALSE(a.ep->sendReliableAt(bytesOf(m), T0));
  const Bytes m1 = a.wire[0], m2 = a.wire[1];
  a.wire.clear();
  // m1 comes while the layer above is full: turned away, so its copy must
  // still be taken when room appears.
  EXPECT_TRUE(b.ep->handleRaw(m1, T0));
  room = 8;
  EXPECT_TRUE(b.ep->handleRaw(m1, T0));
  ASSERT_EQ(b.got.size(), 1u);
  EXPECT_EQ(b.ep->stats().DupFrames, 0u);
  // Now its copies are repeats: acknowledged again, neither opened nor
  // delivered.
  b.wire.clear();
  EXPECT_FALSE(b.ep->handleRaw(m1, T0));
  EXPECT_FALSE(b.ep->handleRaw(m1, T0, true));
  EXPECT_EQ(b.wire.size(), 1u) << "the one read alone is answered at once";
  b.ep->flushAck();
  EXPECT_EQ(b.wire.size(), 2u);
  auto st = b.ep->stats();
  EXPECT_EQ(st.DupFrames, 2u);
  EXPECT_EQ(st.DupRel, 2u);
  EXPECT_EQ(b.got.size(), 1u);
  // A forgery reusing m2's counter is opened (the counter is new) and fails.
  Bytes forged = m2;
  forged.back() ^= 1;
  EXPECT_FALSE(b.ep->handleRaw(forged, T0));
  EXPECT_TRUE(b.ep->handleRaw(m2, T0));
  EXPECT_EQ(b.got.size(), 2u);
  // Once m2 was taken, a forgery with its counter passes as a repeat of it
  // (it carries nothing) and is not delivered.
  EXPECT_FALSE(b.ep->handleRaw(forged, T0));
  EXPECT_EQ(b.got.size(), 2u);
  // A datagram the network delivered twice is taken once.
  EXPECT_FALSE(a.ep->sendAt(bytesOf("dgram"), T0));
  const Bytes d = a.wire.back();
  EXPECT_TRUE(b.ep->handleRaw(d, T0));
  EXPECT_FALSE(b.ep->handleRaw(d, T0));
  EXPECT_EQ(b.got.size(), 3u);
  // A frame of another session is not opened.
  Bytes foreign = m2;
  putU32(foreign.data() + 4, 78);
  EXPECT_FALSE(b.ep->handleRaw(foreign, T0));
}

TEST(SeenFrames, RemembersASlidingSpanOfCounters) {
  SeenFrames s;
  EXPECT_FALSE(s.seen(0));
  s.record(10);
  s.record(12);
  EXPECT_TRUE(s.seen(10));
  EXPECT_FALSE(s.seen(11));
  EXPECT_TRUE(s.seen(12));
  EXPECT_FALSE(s.seen(13));
  s.record(11);  // late, still within the span
  EXPECT_TRUE(s.seen(11));
  s.record(12 + SeenFrames::kSpan - 1);
  EXPECT_TRUE(s.seen(12)) << "the oldest still within the span";
  EXPECT_FALSE(s.seen(11)) << "fell out of the span";
  EXPECT_FALSE(s.seen(12 + SeenFrames::kSpan - 2)) << "skipped, so not seen";
  s.record(5 * SeenFrames::kSpan);  // a jump past the whole span
  EXPECT_FALSE(s.seen(12 + SeenFrames::kSpan - 1));
  EXPECT_TRUE(s.seen(5 * SeenFrames::kSpan));
  s.record(1);  // too old to remember
  EXPECT_FALSE(s.seen(1));
}

TEST(SeenFrames, CountersNeverSeenMeasureTheIncomingLoss) {
  SeenFrames s;
  for (uint32_t c = 1; c < 200; ++c)
    if (c % 10 != 0) s.record(c);
  EXPECT_DOUBLE_EQ(s.missingShare(), 19.0 / 198) << "10, 20 ... 190 never came";
  s.record(10);  // late, not lost
  EXPECT_DOUBLE_EQ(s.missingShare(), 18.0 / 198);
  s.record(199 + 3 * SeenFrames::kSpan);  // an outage does not count
  EXPECT_DOUBLE_EQ(s.missingShare(), 18.0 / 198);
}

TEST_F(Link, AThinFlowGoesThreeTimesWhenFramesComingInAreLost) {
  copies = true;
  make({});
  ASSERT_TRUE(b.ep->sendReliableAt(bytesOf("thin"), T0).ok());
  EXPECT_EQ(b.wire.size(), 2u) << "twice on a path with no loss seen";
  b.wire.clear();
  // Every fifth frame from a never arrives.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(a.ep->sendAt(bytesOf("d"), T0));
  for (size_t i = 0; i < a.wire.size(); ++i)
    if (i % 5 != 4) b.ep->handleRaw(a.wire[i], T0);
  EXPECT_NEAR(static_cast<double>(b.ep->stats().InLossPpm), 2e5, 1e4);
  ASSERT_TRUE(b.ep->sendReliableAt(bytesOf("thin"), T0).ok());
  EXPECT_EQ(b.wire.size(), 3u);
}

TEST_F(Link, UrgentMessagesPassAFullWindowAndGoTwice) {
  copies = true;
  make({});
  // Fill the window with ordinary messages past the thin start.
  const Bytes big(9000, 1);
  while (a.ep->sendReliableAt(big, T0).ok()) {
  }
  const size_t before = a.wire.size();
  EXPECT_TRUE(errorIs(a.ep->sendReliableAt(bytesOf("bulk"), T0), ErrWindowFull));
  ASSERT_TRUE(a.ep->sendReliableAt(bytesOf("chat"), T0, true).ok()) << "urgent: past the window";
  ASSERT_EQ(a.wire.size(), before + 2);
  EXPECT_EQ(a.wire[before], a.wire[before + 1]) << "both copies leave at once";
  Frame f = open(b, a.wire[before]);
  EXPECT_EQ(Bytes(f.payload.begin() + kRelHeaderLen, f.payload.end()), bytesOf("chat"));
  // The allowance is bounded too.
  while (a.ep->sendReliableAt(big, T0, true).ok()) {
  }
  EXPECT_LE(a.ep->stats().InflightB, a.ep->stats().Cwnd + kUrgentAllowance + static_cast<int>(big.size()) + 64);
  // A strict endpoint has no urgent messages.
  EndpointConfig strict;
  strict.strict = true;
  make(strict);
  while (a.ep->sendReliableAt(big, T0).ok()) {
  }
  EXPECT_TRUE(errorIs(a.ep->sendReliableAt(bytesOf("chat"), T0, true), ErrWindowFull));
}

TEST_F(Link, MeasuredLossBringsSpacedCopiesOnALongPath) {
  copies = true;
  make({});
  // A 50 ms path: one sample, then 100 single messages of which the peer
  // reports 10 missing (every tenth).
  Time now = T0;
  EXPECT_FALSE(a.ep->sendReliableAt(bytesOf("0"), now));
  now += milliseconds(50);
  ackToA(1, 0, stampOf(T0), now);
  ASSERT_EQ(a.ep->stats().SRTT, milliseconds(50));
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(a.ep->sendReliableAt(Bytes(100, 1), now));
  now += milliseconds(50);
  for (uint32_t base = 1; base < 101; base += 10) {
    // base + 1 missing, base + 2 .. base + 10 held.
    ackToA(base, ~uint64_t{0} >> 55 << 1, 0, now);
    ackToA(base + 10, 0, 0, now);
  }
  auto st = a.ep->stats();
  // The first three went twice (a thin start), so 2 does not count: 9 of
  // the 96 messages sent once were lost.
  EXPECT_EQ(st.LossPpm, 93750);
  EXPECT_EQ(transmissionsFor(0.09375), 3) << "0.09375^3 is still above the aim";
  // From now on each message goes three times, its copies spaced by a
  // sixteenth of the round trip (beyond a thin start: more are in flight).
  for (size_t i = 0; i < kThinInFlight; ++i) EXPECT_FALSE(a.ep->sendReliableAt(bytesOf("filler"), now));
  a.wire.clear();
  const Dur gap = st.SRTT / kCopyDelayDivisor;
  ASSERT_TRUE(a.ep->sendReliableAt(bytesOf("copied"), now).ok());
  ASSERT_EQ(a.wire.size(), 1u);
  const Bytes first = a.wire[0];
  const uint64_t copiesBefore = a.ep->stats().TxCopy;
  a.ep->tick(now + gap - microseconds(1));
  EXPECT_EQ(a.wire.size(), 1u);
  a.ep->tick(now + gap);
  ASSERT_EQ(a.wire.size(), 2u);
  EXPECT_EQ(a.wire[1], first) << "a copy is the same sealed frame";
  a.ep->tick(now + 2 * gap);
  ASSERT_EQ(a.wire.size(), 3u);
  EXPECT_EQ(a.wire[2], first);
  EXPECT_EQ(a.ep->stats().TxCopy, copiesBefore + 2);
  // A message acknowledged before its copies are due gets none.
  a.wire.clear();
  const Time t = now + milliseconds(10);
  ASSERT_TRUE(a.ep->sendReliableAt(bytesOf("quick"), t).ok());
  ackToA(107, 0, 0, t + microseconds(10));  // the fillers, "copied" and "quick" arrived
  a.ep->tick(t + 3 * gap);
  EXPECT_EQ(a.wire.size(), 1u);
}

TEST_F(Link, NoLossDrivenCopiesOnAShortPath) {
  copies = true;
  make({});
  // A 2 ms path with the same loss: a hole costs a few milliseconds there,
  // so messages past the thin start go once.
  Time now = T0;
  EXPECT_FALSE(a.ep->sendReliableAt(bytesOf("0"), now));
  now += milliseconds(2);
  ackToA(1, 0, stampOf(T0), now);
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(a.ep->sendReliableAt(Bytes(100, 1), now));
  for (uint32_t base = 1; base < 101; base += 10) {
    ackToA(base, ~uint64_t{0} >> 55 << 1, 0, now + milliseconds(2));
    ackToA(base + 10, 0, 0, now + milliseconds(2));
  }
  EXPECT_GT(a.ep->stats().LossPpm, 50000);
  for (size_t i = 0; i < kThinInFlight; ++i) EXPECT_FALSE(a.ep->sendReliableAt(Bytes(100, 1), now));
  a.wire.clear();
  ASSERT_TRUE(a.ep->sendReliableAt(bytesOf("once"), now).ok());
  a.ep->tick(now + milliseconds(1));
  EXPECT_EQ(a.wire.size(), 1u);
}

TEST_F(Link, AStrictEndpointRepairsByThePlainRules) {
  EndpointConfig strict;
  strict.strict = true;
  make(strict);
  // No span limit: 600 tiny messages go out.
  size_t sent = 0;
  while (sent < 600 && a.ep->sendReliableAt(bytesOf("x"), T0).ok()) ++sent;
  EXPECT_EQ(sent, 600u);
  a.wire.clear();
  // The first ack with a selective bit resends cum + 1 once, nothing else.
  ackToA(1, 0b1010, 0, T0 + milliseconds(1));  // 2 and 4 missing
  ASSERT_EQ(a.wire.size(), 1u);
  EXPECT_EQ(rseqOf(a, b, a.wire[0]), 2u);
  a.wire.clear();
  // Every third repeat resends the first hole again, without waiting.
  for (int i = 0; i < 6; ++i) ackToA(1, 0b1010, 0, T0 + milliseconds(1));
  ASSERT_EQ(a.wire.size(), 2u);
  EXPECT_EQ(rseqOf(a, b, a.wire[0]), 2u);
  EXPECT_EQ(rseqOf(a, b, a.wire[1]), 2u);
  a.wire.clear();
  // Timeouts take 16 in order from the oldest not resent lately (2 was):
  // 4, then 6 on.
  a.ep->tick(T0 + kInitialRTO);
  ASSERT_EQ(a.wire.size(), kMaxResendPerPass);
  EXPECT_EQ(rseqOf(a, b, a.wire[0]), 4u);
  EXPECT_EQ(rseqOf(a, b, a.wire[1]), 6u);
  EXPECT_EQ(rseqOf(a, b, a.wire.back()), 20u);
  a.wire.clear();
  // Once the ack moves past all that, the timer reaches past the bitmap:
  // 66 on are far beyond 2 + 64.
  ackToA(65, 0, 0, T0 + kInitialRTO + milliseconds(1));
  a.ep->tick(T0 + kInitialRTO + milliseconds(2));
  ASSERT_EQ(a.wire.size(), kMaxResendPerPass);
  EXPECT_EQ(rseqOf(a, b, a.wire[0]), 66u);
}

TEST_F(Link, WindowRefusesOnlyWhileSomethingIsInFlight) {
  const Bytes big(40000, 7);  // larger than the initial window
  ASSERT_TRUE(a.ep->sendReliableAt(big, T0).ok()) << "nothing in flight: always sent";
  EXPECT_TRUE(errorIs(a.ep->sendReliableAt(bytesOf("x"), T0), ErrWindowFull));
  EXPECT_EQ(a.ep->stats().TxRel, 1u);
  ackToA(1, 0, 0, T0 + milliseconds(1));
  EXPECT_TRUE(a.ep->sendReliableAt(bytesOf("x"), T0).ok());
}

TEST_F(Link, PingIsAnsweredWithItsPayloadAndCloseFrameCloses) {
  ASSERT_TRUE(b.ep->Ping(bytesOf("are you there")).ok());
  pass(b, a, T0);
  ASSERT_EQ(a.wire.size(), 1u);
  Frame pong = open(b, a.wire[0]);
  EXPECT_EQ(pong.typ, kTypePong);
  EXPECT_EQ(pong.payload, bytesOf("are you there"));
  pass(a, b, T0);  // a pong is ignored
  EXPECT_TRUE(b.got.empty());
  EXPECT_FALSE(b.ep->closed());

  b.ep->CloseWithFrame();
  EXPECT_TRUE(b.ep->closed());
  pass(b, a, T0);
  EXPECT_TRUE(a.ep->closed());
  EXPECT_EQ(a.closes, 1);
}

// A reliable frame from the peer, built by hand (the endpoint takes opened
// frames), so a test can play a sender that ignores any window.
Frame relFrame(uint32_t rseq, const std::string& text) {
  Bytes p(kRelHeaderLen);
  putU32(p.data(), rseq);
  putU64(p.data() + 4, stampOf(T0));
  p.insert(p.end(), text.begin(), text.end());
  return Frame{kTypeData, kFlagReliable, 77, rseq, p};
}

TEST_F(Link, ReorderStoreHoldsAtMost512) {
  // A peer that sends far past the store: 1 never arrives.
  for (uint32_t r = 2; r <= 515; ++r) b.ep->handleFrame(relFrame(r, "x"), T0);
  auto st = b.ep->stats();
  EXPECT_EQ(st.OooRel, 512u);
  EXPECT_EQ(st.DropRel, 2u);
  EXPECT_TRUE(b.got.empty());
  // The dropped ones are not reported as held, so the peer sends them again.
  b.wire.clear();
  b.ep->handleFrame(relFrame(1, "x"), T0);
  EXPECT_EQ(b.got.size(), 513u);
  auto ack = peekAck(b, a);
  EXPECT_EQ(ack.cum, 513u);
  EXPECT_EQ(ack.sack, 0u);
}

TEST_F(Link, NumbersInFlightNeverSpanMoreThanThePeerHolds) {
  // Tiny messages: the byte window has room for far more than 512. Ordinary
  // ones leave the last numbers to urgent ones.
  size_t sent = 0;
  while (a.ep->sendReliableAt(bytesOf("x"), T0).ok()) ++sent;
  EXPECT_EQ(sent, kMaxPending - kUrgentReserve);
  while (a.ep->sendReliableAt(bytesOf("x"), T0, true).ok()) ++sent;
  EXPECT_EQ(sent, kMaxPending);
  EXPECT_TRUE(errorIs(a.ep->sendReliableAt(bytesOf("x"), T0, true), ErrWindowFull));
  // Holes do not widen it: with 1 missing, 2 to 65 held, the span still
  // starts at 1.
  ackToA(0, ~uint64_t{0} << 1, 0, T0 + milliseconds(1));
  EXPECT_TRUE(errorIs(a.ep->sendReliableAt(bytesOf("x"), T0), ErrWindowFull));
  ackToA(1, 0, 0, T0 + milliseconds(2));
  EXPECT_TRUE(a.ep->sendReliableAt(bytesOf("x"), T0).ok());
  // So a receiver never drops one of them, whatever is lost.
  a.wire.pop_front();
  while (!a.wire.empty()) pass(a, b, T0);
  EXPECT_EQ(b.ep->stats().DropRel, 0u);
}

TEST_F(Link, WaitingForTheWindowEndsWhenAnAckFreesRoomOrTheEndpointCloses) {
  using Steady = std::chrono::steady_clock;
  struct Case {
    const char* name;
    std::function<void()> act;  // what happens while a sender waits; none: the limit passes
    bool early;
  };
  const Case cases[] = {
      {"ack", [this] { ackToA(1, 0, 0, T0 + milliseconds(1)); }, true},
      {"close", [this] { a.ep->Close(); }, true},
      {"nothing", nullptr, false},
  };
  for (const auto& c : cases) {
    make({});
    while (a.ep->sendReliableAt(bytesOf("x"), T0).ok()) {
    }
    const auto start = Steady::now();
    std::thread waiter([&] { a.ep->waitForWindow(std::chrono::seconds(c.early ? 20 : 0) + milliseconds(50)); });
    std::this_thread::sleep_for(milliseconds(20));
    if (c.act) c.act();
    waiter.join();
    const auto took = Steady::now() - start;
    if (c.early) EXPECT_LT(took, std::chrono::seconds(10)) << c.name;
    else EXPECT_GE(took, milliseconds(50)) << c.name;
  }
  EXPECT_TRUE(errorIs(a.ep->sendReliableAt(bytesOf("x"), T0), ErrWindowFull)) << "nothing freed it";
}

TEST_F(Link, InOrderMessagesWaitForRoomAboveAndAreNeverLost) {
  size_t room = 0;
  std::vector<Bytes> asked;  // the run the layer above was last asked about
  EndpointConfig cfg;
  cfg.accepts = [&](std::span<const ByteView> run) {
    asked.clear();
    for (const ByteView& m : run) asked.emplace_back(m.begin(), m.end());
    return run.size() <= room;
  };
  make(cfg);
  // 2 and 3 are held; 1 arrives while the layer above is full.
  b.ep->handleFrame(relFrame(2, "m2"), T0);
  b.ep->handleFrame(relFrame(3, "m3"), T0);
  b.wire.clear();
  struct Step {
    size_t room;
    size_t delivered;
    uint32_t cum;
  };
  // 1 releases 2 and 3: all three go up together or none does, and a refused
  // 1 counts as lost (not acknowledged), so the peer sends it again.
  const Step steps[] = {{0, 0, 0}, {2, 0, 0}, {3, 3, 3}};
  for (const auto& s : steps) {
    room = s.room;
    b.ep->handleFrame(relFrame(1, "m1"), T0);
    EXPECT_EQ(asked, (std::vector<Bytes>{bytesOf("m1"), bytesOf("m2"), bytesOf("m3")}))
        << "the whole run, in order, without the reliable headers; room " << s.room;
    EXPECT_EQ(b.got.size(), s.delivered) << "room " << s.room;
    if (s.cum == 0) {
      EXPECT_TRUE(b.wire.empty()) << "room " << s.room;
      continue;
    }
    auto ack = peekAck(b, a);
    b.wire.pop_front();
    EXPECT_EQ(ack.cum, s.cum);
    EXPECT_EQ(ack.sack, 0u);
  }
  EXPECT_EQ(b.ep->stats().FullRel, 2u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b.got[i].second, bytesOf("m" + std::to_string(i + 1)));
}

TEST_F(Link, APeerHoldingAMessageBackKeepsTheSessionForSeconds) {
  // The layer above b stops taking messages after the first 100 (a stream
  // whose reader stalled) while a keeps sending as fast as its window lets
  // it. b turns the next in-order message away and a keeps resending it.
  // The layer above gives such a stream up only after its stall limit
  // (seconds), so a must not spend the message's transmissions before then:
  // b is alive, only full.
  struct Case {
    const char* name;
    uint32_t lostOnce;  // a message whose first transmission is lost (0: none)
  } cases[] = {
      {"nothing lost", 0},
      // b's last ack before it turns 101 away shows later messages held.
      {"the refused message came as a repair", 101},
  };
  for (const auto& c : cases) {
    size_t room = 100;
    EndpointConfig cfg;
    cfg.accepts = [&](std::span<const ByteView> run) { return b.got.size() + run.size() <= room; };
    make(cfg);
    int sent = 0;
    bool sending = true, lost = false;
    Time now = T0;
    const auto oneWay = microseconds(200);
    auto exchange = [&] {
      while (sending && a.ep->sendReliableAt(bytesOf("m" + std::to_string(sent)), now).ok()) ++sent;
      now += oneWay;
      while (!a.wire.empty()) {
        if (!lost && c.lostOnce != 0 && rseqOf(a, b, a.wire.front()) == c.lostOnce) {
          lost = true;
          drop(a);
          continue;
        }
        pass(a, b, now);
      }
      now += oneWay;
      while (!b.wire.empty()) pass(b, a, now);
    };
    Time nextTick = T0 + kTickPeriod;
    auto runFor = [&](Dur d) {
      for (const Time end = now + d; now < end && !a.ep->closed();) {
        exchange();
        if (now >= nextTick) {
          a.ep->tick(now);
          b.ep->tick(now);
          nextTick += kTickPeriod;
        }
      }
    };
    runFor(std::chrono::seconds(12));
    EXPECT_EQ(b.got.size(), room) << c.name;
    EXPECT_GT(b.ep->stats().FullRel, 0u) << c.name;
    EXPECT_EQ(lost, c.lostOnce != 0) << c.name;
    ASSERT_FALSE(a.ep->closed()) << c.name << ": a gave b up after " << a.ep->stats().TxRetrans << " resends in "
                                 << std::chrono::duration_cast<milliseconds>(now - T0).count() << " ms";
    // Room again: everything sent arrives, once and in order, soon.
    room = SIZE_MAX;
    sending = false;
    runFor(std::chrono::seconds(3));
    ASSERT_EQ(b.got.size(), static_cast<size_t>(sent)) << c.name;
    for (int i = 0; i < sent; ++i) ASSERT_EQ(b.got[i].second, bytesOf("m" + std::to_string(i))) << c.name << " " << i;
    EXPECT_FALSE(a.ep->closed()) << c.name;
  }
}

TEST_F(Link, NothingIsAcknowledgedWhileAMessageIsTurnedAwayUntilThereIsRoomAgain) {
  size_t room = 0;
  EndpointConfig cfg;
  cfg.accepts = [&](std::span<const ByteView> run) { return b.got.size() + run.size() <= room; };
  make(cfg);
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(a.ep->sendReliableAt(bytesOf("m" + std::to_string(i)), T0));
  ASSERT_EQ(a.wire.size(), 5u);
  // m1 is turned away; m2 to m5 are held, and none of it is acknowledged:
  // an ack showing them held would make a resend m1 at once, and again.
  while (!a.wire.empty()) pass(a, b, T0);
  EXPECT_TRUE(b.wire.empty());
  EXPECT_EQ(b.ep->stats().FullRel, 1u);
  EXPECT_EQ(b.ep->stats().OooRel, 4u);
  // A ping is still answered meanwhile.
  b.ep->handleFrame(Frame{kTypePing, 0, 77, 9, bytesOf("p")}, T0);
  ASSERT_EQ(b.wire.size(), 1u);
  EXPECT_EQ(open(a, b.wire.front()).typ, kTypePong);
  b.wire.clear();
  // Room: the ack that goes out at once shows the hole, and a resends m1
  // without waiting for its timer.
  room = 5;
  b.ep->roomAgain();
  ASSERT_EQ(b.wire.size(), 1u);
  auto ack = peekAck(b, a);
  EXPECT_EQ(ack.cum, 0u);
  EXPECT_EQ(ack.sack, 0b11110u) << "m2 to m5 held";
  pass(b, a, T0 + milliseconds(1));
  ASSERT_EQ(a.wire.size(), 1u);
  EXPECT_EQ(rseqOf(a, b, a.wire.front()), 1u);
  pass(a, b, T0 + milliseconds(1));
  ASSERT_EQ(b.got.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(b.got[i].second, bytesOf("m" + std::to_string(i + 1)));
  ASSERT_EQ(b.wire.size(), 1u);
  EXPECT_EQ(peekAck(b, a).cum, 5u);
  b.wire.clear();
  b.ep->roomAgain();
  EXPECT_TRUE(b.wire.empty()) << "nothing was turned away";
}

TEST_F(Link, TheTimerResumesAcksOnceTheLayerAboveHasRoom) {
  size_t room = 0;
  int asked = 0;
  EndpointConfig cfg;
  cfg.accepts = [&](std::span<const ByteView> run) { return b.got.size() + run.size() <= room; };
  cfg.hasRoom = [&] {
    ++asked;
    return room > 0;
  };
  make(cfg);
  b.ep->tick(T0);
  EXPECT_EQ(asked, 0) << "nothing was turned away";
  for (int i = 1; i <= 3; ++i) EXPECT_FALSE(a.ep->sendReliableAt(bytesOf("m" + std::to_string(i)), T0));
  while (!a.wire.empty()) pass(a, b, T0);
  EXPECT_TRUE(b.wire.empty());
  b.ep->tick(T0 + kTickPeriod);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(b.wire.empty()) << "no room yet";
  room = 3;
  b.ep->tick(T0 + 2 * kTickPeriod);
  EXPECT_EQ(asked, 2);
  ASSERT_EQ(b.wire.size(), 1u);
  auto ack = peekAck(b, a);
  EXPECT_EQ(ack.cum, 0u);
  EXPECT_EQ(ack.sack, 0b110u) << "m2 and m3 held";
  pass(b, a, T0 + 2 * kTickPeriod);
  ASSERT_EQ(a.wire.size(), 1u) << "m1 resent at once";
  pass(a, b, T0 + 2 * kTickPeriod);
  EXPECT_EQ(b.got.size(), 3u);
  b.wire.clear();
  b.ep->tick(T0 + 3 * kTickPeriod);
  EXPECT_EQ(asked, 2) << "asked only while a message is turned away";
  EXPECT_TRUE(b.wire.empty());
}

TEST_F(Link, ABatchSendsWhatOneCallPerMessageWould) {
  // The same messages through one call each and through batches, from
  // endpoints with the same keys at the same instant: the same frames in the
  // same order (numbers, stamps, copies), the same count taken, and the same
  // error where they stop.
  struct Case {
    const char* name;
    bool copies;
    std::vector<size_t> sizes;
    bool urgent;
    std::string stop;  // the error both stop at ("": all sent)
  };
  auto many = [](size_t n, size_t size) { return std::vector<size_t>(n, size); };
  const Case cases[] = {
      {"a thin start goes twice", true, many(10, 100), false, ""},
      {"urgent ones all go twice", true, many(6, 100), true, ""},
      {"the window fills partway", false, many(40, 9000), false, ErrWindowFull.message()},
      {"too large in the middle", false, {100, 100, kMaxRecord, 100}, false, ErrFrameTooLarge.message()},
      {"more than one batch", false, many(kMaxSendBatch * 2 + 3, 10), false, ""},
  };
  for (const auto& c : cases) {
    std::vector<Bytes> msgs;
    for (size_t i = 0; i < c.sizes.size(); ++i) msgs.emplace_back(c.sizes[i], static_cast<uint8_t>(i));
    copies = c.copies;
    make({});
    size_t oneByOne = 0;
    Error oneByOneStop;
    for (const auto& m : msgs) {
      oneByOneStop = a.ep->sendReliableAt(m, T0, c.urgent);
      if (oneByOneStop) break;
      ++oneByOne;
    }
    const std::deque<Bytes> oneByOneWire = a.wire;

    make({});
    const std::vector<ByteView> views(msgs.begin(), msgs.end());
    std::span<const ByteView> rest(views);
    size_t batched = 0;
    Error batchStop;
    while (!rest.empty()) {
      size_t taken = 0;
      batchStop = a.ep->sendReliablesAt(rest, T0, c.urgent, &taken);
      EXPECT_LE(taken, kMaxSendBatch) << c.name;
      batched += taken;
      rest = rest.subspan(taken);
      if (batchStop) break;
      ASSERT_GT(taken, 0u) << c.name << ": no error, so something was taken";
    }
    EXPECT_EQ(oneByOneStop.message(), c.stop) << c.name;
    EXPECT_EQ(batched, oneByOne) << c.name;
    EXPECT_EQ(batchStop.message(), oneByOneStop.message()) << c.name;
    EXPECT_EQ(a.wire, oneByOneWire) << c.name;
  }
}

TEST_F(Link, OversizedMessagesAreRefusedBeforeUsingASequenceNumber) {
  EndpointConfig cfg;
  cfg.maxFrame = 100;
  make(cfg);
  const size_t room = 100 - kHeaderLen - kTagLen;
  EXPECT_TRUE(errorIs(a.ep->sendAt(Bytes(room + 1, 0), T0), ErrFrameTooLarge));
  EXPECT_TRUE(errorIs(a.ep->sendReliableAt(Bytes(room - kRelHeaderLen + 1, 0), T0), ErrFrameTooLarge));
  EXPECT_TRUE(a.ep->sendAt(Bytes(room, 0), T0).ok());
  EXPECT_TRUE(a.ep->sendReliableAt(Bytes(room - kRelHeaderLen, 0), T0).ok());
  ASSERT_EQ(a.wire.size(), 2u);
  EXPECT_EQ(a.wire[1].size(), 100u);
  EXPECT_EQ(open(b, a.wire[0]).seq, 1u);
  EXPECT_EQ(open(b, a.wire[1]).seq, 2u);
  EXPECT_EQ(rseqOf(a, b, a.wire[1]), 1u);
}

TEST_F(Link, ExhaustedCountersEndTheSession) {
  EndpointConfig cfg;
  cfg.lastSeq = 2;
  make(cfg);
  EXPECT_TRUE(a.ep->sendAt(bytesOf("1"), T0).ok());
  EXPECT_TRUE(a.ep->sendAt(bytesOf("2"), T0).ok());
  EXPECT_TRUE(errorIs(a.ep->sendAt(bytesOf("3"), T0), ErrClosed));
  EXPECT_TRUE(a.ep->closed());
  EXPECT_EQ(a.closes, 1);

  cfg = {};
  cfg.lastRel = 1;
  make(cfg);
  EXPECT_TRUE(a.ep->sendReliableAt(bytesOf("1"), T0).ok());
  ackToA(1, 0, 0, T0);
  EXPECT_TRUE(errorIs(a.ep->sendReliableAt(bytesOf("2"), T0), ErrClosed));
  EXPECT_TRUE(a.ep->closed());
}

TEST_F(Link, LossyExchangeDeliversEverythingInOrder) {
  // Drops every third frame in both directions and runs the timer; every
  // message still arrives once and in order.
  const int n = 200;
  int sentMsgs = 0, counter = 0;
  Time now = T0;
  for (int round = 0; round < 2000 && b.got.size() < static_cast<size_t>(n); ++round) {
    while (sentMsgs < n && a.ep->sendReliableAt(bytesOf("msg" + std::to_string(sentMsgs)), now).ok()) ++sentMsgs;
    while (!a.wire.empty()) {
      if (++counter % 3 == 0) drop(a);
      else pass(a, b, now);
    }
    while (!b.wire.empty()) {
      if (++counter % 3 == 0) drop(b);
      else pass(b, a, now);
    }
    now += milliseconds(20);
    a.ep->tick(now);
  }
  ASSERT_EQ(b.got.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) EXPECT_EQ(b.got[i].second, bytesOf("msg" + std::to_string(i)));
  EXPECT_FALSE(a.ep->closed());
}

}  // namespace
}  // namespace qx::kq1
