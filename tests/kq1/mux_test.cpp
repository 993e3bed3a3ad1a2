// The multiplexer against a scripted relay over real loopback UDP.
#include "kq1/mux.h"

#include <gtest/gtest.h>

#include "kq1/fixtures.h"

namespace qx::kq1 {
namespace {

using std::chrono::milliseconds;
using testing::bytesOfText;
using testing::ScriptedRelay;

// Both the scripted relay and DialMux are given this key, so the two ends of every session here
// agree on it.
const Bytes kPsk = bytesOfText("mux-test-key");

// The relay exists as soon as the fixture does, but mux stays null until a test calls dial, so
// dial has to come first.
class MuxTest : public ::testing::Test {
 protected:
  // Keepalive far away unless a test asks for it; a short open limit.
  void dial(MuxOptions o = {milliseconds(300), std::chrono::hours(1), milliseconds(200)}) {
    auto m = DialMux(relay.addr(), kPsk, o);
    // A fatal assertion leaves only dial, not the test that called it; after a failed dial the
    // test runs on with mux unset.
    ASSERT_TRUE(m.ok()) << m.err.message();
    mux = m.value;
  }
  // Reads the open message the relay got; returns its stream id.
  uint32_t expectOpen(const std::string& target) {
    auto m = relay.nextNonPing();
    EXPECT_TRUE(m.has_value());
    // The expectation above does not stop the helper, so an empty result must be caught before it
    // is dereferenced. Ids handed out in these tests begin at 1, so 0 cannot be mistaken for one.
    if (!m) return 0;
    EXPECT_TRUE(m->reliable);
    EXPECT_EQ(m->data[0], kMuxOpen);
    // An open frame is one type byte, four bytes of stream id, then the target as plain text. For
    // "t:1" that makes 8 bytes, with the target starting at offset 5.
    EXPECT_EQ(std::string(m->data.begin() + 5, m->data.end()), target);
    return getU32(m->data.data() + 1);
  }
  // Opens target with the relay answering open-ok.
  MuxStreamPtr openOK(const std::string& target) {
    Result<MuxStreamPtr> r;
    // Open does not return until it is answered or times out, so it runs on its own thread while
    // this one plays the relay. The result is read only after the join.
    std::thread t([&] { r = mux->Open(target); });
    uint32_t id = expectOpen(target);
    // The returned error converts to true on failure, so expecting false means the frame was sent.
    EXPECT_FALSE(relay.sendReliable(muxFrame(kMuxOpenOK, id)));
    t.join();
    EXPECT_TRUE(r.ok()) << r.err.message();
    return r.value;
  }

  // Members are destroyed in reverse order, so mux goes first, while the relay it talks to still
  // exists.
  ScriptedRelay relay{kPsk};
  MuxPtr mux;
};

TEST(ChanTakeQueued, TakesWhatIsQueuedInOrderUpToTheLimitAndFreesRoom) {
  Chan<int> q(3);
  std::vector<int> got;
  EXPECT_EQ(q.takeQueued(got, 8), 0u) << "an empty queue gives nothing and does not wait";
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(q.tryPush(i));
  EXPECT_FALSE(q.tryPush(4));
  EXPECT_EQ(q.takeQueued(got, 2), 2u);
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_TRUE(q.tryPush(4)) << "taking made room";
  q.close();
  EXPECT_EQ(q.takeQueued(got, 8), 2u) << "a closed queue still hands out what it holds";
  // takeQueued appends to the vector: 1 and 2 are still there from the earlier call, and 3 and 4
  // are added behind them.
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
}

TEST(ChanBurst, LaterPushesWakeTheConsumerOnceAtWakeAndItTakesThemAll) {
  Chan<int> q(8);
  std::vector<int> got;
  EXPECT_EQ(q.popAllFor(milliseconds(10), got, 8), Chan<int>::Status::Timeout);
  std::atomic<bool> returned{false};
  Chan<int>::Status st = Chan<int>::Status::Timeout;
  std::thread consumer([&] {
    st = q.popAllFor(std::chrono::seconds(10), got, 8);
    returned = true;
  });
  std::this_thread::sleep_for(milliseconds(50));  // the consumer is waiting
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(q.tryPush(i, Chan<int>::Wake::Later));
  ASSERT_TRUE(q.pushAdmitted(4, Chan<int>::Wake::Later));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(returned) << "pushes marked Later leave the consumer asleep";
  q.wake();
  consumer.join();
  EXPECT_EQ(st, Chan<int>::Status::Item);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4})) << "one wake-up takes the whole burst, in order";

  got.clear();
  for (int i = 5; i <= 7; ++i) ASSERT_TRUE(q.tryPush(i));
  EXPECT_EQ(q.popAllFor(milliseconds(10), got, 2), Chan<int>::Status::Item);
  EXPECT_EQ(got, (std::vector<int>{5, 6})) << "at most the limit";
  q.close();
  EXPECT_EQ(q.popAllFor(milliseconds(10), got, 8), Chan<int>::Status::Item) << "what is queued outlives the close";
  EXPECT_EQ(got, (std::vector<int>{5, 6, 7}));
  EXPECT_EQ(q.popAllFor(milliseconds(10), got, 8), Chan<int>::Status::Closed);
}

TEST(ChanBytes, BoundsTheBytesHeldAndStillTakesOneLargeItem) {
  // Up to 100 items and 1000 bytes. At most three items are held at once below, so every refusal
  // for lack of room comes from the byte bound.
  Chan<Bytes> q(100, 1000);
  EXPECT_TRUE(q.tryPush(Bytes(600, 1)));
  EXPECT_FALSE(q.tryPush(Bytes(600, 2))) << "1200 bytes would be held";
  // 600 + 400 reaches the bound exactly, which is still allowed; a single byte more is not.
  EXPECT_TRUE(q.tryPush(Bytes(400, 3)));
  EXPECT_EQ(q.bytes(), 1000u);
  EXPECT_FALSE(q.fits(1, 1));
  // A waiting producer gets in once the reader took enough.
  std::thread reader([&] {
    std::this_thread::sleep_for(milliseconds(50));
    q.pop();
  });
  // 1000 + 500 is too much until the reader pops the 600-byte item at the front; then 400 + 500 =
  // 900 fits. The ten seconds are only a ceiling.
  EXPECT_EQ(q.pushFor(Bytes(500, 4), std::chrono::seconds(10)), Chan<Bytes>::Push::Done);
  reader.join();
  EXPECT_EQ(q.bytes(), 900u);
  std::vector<Bytes> all;
  q.takeQueued(all, 10);
  EXPECT_EQ(q.bytes(), 0u);
  // Larger than the whole bound: only into an empty queue, so it can pass.
  EXPECT_TRUE(q.fits(1, 5000));
  EXPECT_TRUE(q.tryPush(Bytes(5000, 5)));
  EXPECT_FALSE(q.tryPush(Bytes(1, 6)));
  // Nobody is reading now, so the wait runs out and reports Full, which is a different outcome
  // from a closed queue.
  EXPECT_EQ(q.pushFor(Bytes(1, 6), milliseconds(20)), Chan<Bytes>::Push::Full);
  // A group admitted together goes in whatever the bound; only closing stops it.
  EXPECT_TRUE(q.pushAdmitted(Bytes(700, 7)));
  q.close();
  EXPECT_FALSE(q.pushAdmitted(Bytes(1, 8)));
  // 5000 + 700: the admitted item counts towards the bytes held although it passed the bound, and
  // the one refused after closing does not.
  EXPECT_EQ(q.bytes(), 5700u);
}

TEST_F(MuxTest, StreamsCarryDataBothWaysAndIdsAreNeverReused) {
  dial();
  auto s1 = openOK("example.test:443");
  EXPECT_EQ(s1->id(), 1u);
  ASSERT_TRUE(s1->Send(bytesOfText("request")).ok());
  auto m = relay.nextNonPing();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, muxFrame(kMuxData, 1, bytesOfText("request")));

  EXPECT_FALSE(relay.sendReliable(muxFrame(kMuxData, 1, bytesOfText("answer"))));
  Bytes got;
  ASSERT_EQ(s1->Recv().popFor(std::chrono::seconds(5), &got), Chan<Bytes>::Status::Item);
  EXPECT_EQ(got, bytesOfText("answer"));

  ASSERT_TRUE(s1->Close().ok());
  m = relay.nextNonPing();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, muxFrame(kMuxClose, 1));

  auto s2 = openOK("[::1]:80");
  // Stream 1 is fully closed by now, so getting 2 shows that a finished stream's id does not come
  // back.
  EXPECT_EQ(s2->id(), 2u);
  // A failed open uses its id up too.
  std::thread t([&] { EXPECT_FALSE(mux->Open("x:1").ok()); });
  uint32_t id3 = expectOpen("x:1");
  EXPECT_FALSE(relay.sendReliable(muxFrame(kMuxClose, id3)));
  t.join();
  EXPECT_EQ(id3, 3u);
  // The refused open took 3, so the next one gets 4.
  EXPECT_EQ(openOK("y:2")->id(), 4u);
}

TEST_F(MuxTest, SendPiecesCutsDataIntoMessagesInOrder) {
  dial();
  auto s = openOK("t:1");
  // More pieces than one call to the session takes, so the batches join up.
  const size_t piece = 100;
  Bytes data((kMaxSendBatch + 5) * piece + 42);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(s->SendPieces(data, piece).ok());
  for (size_t off = 0; off < data.size(); off += piece) {
    auto m = relay.nextNonPing();
    ASSERT_TRUE(m) << off;
    EXPECT_TRUE(m->reliable);
    const size_t len = std::min(piece, data.size() - off);
    EXPECT_EQ(m->data, muxFrame(kMuxData, s->id(), ByteView(data).subspan(off, len))) << off;
  }
  EXPECT_FALSE(relay.nextNonPing(milliseconds(100)).has_value()) << "nothing more, nothing twice";
  ASSERT_TRUE(s->Close().ok());
  EXPECT_EQ(s->SendPieces(data, piece).message(), "kq1: 流已关闭发送");
}

TEST_F(MuxTest, RefusedOpen) {
  dial();
  Result<MuxStreamPtr> r;
  std::thread t([&] { r = mux->Open("10.0.0.1:22"); });
  // The inner call waits for the open message and yields its id, so the refusal cannot be sent too
  // early. A close in answer to an open means the target was refused.
  EXPECT_FALSE(relay.sendReliable(muxFrame(kMuxClose, expectOpen("10.0.0.1:22"))));
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.message(), "kq1: mux 远端拨 10.0.0.1:22 失败");
  EXPECT_FALSE(errorIs(r.err, ErrMuxTimeout));
  // A refused target concerns one stream only; the session must stay usable for others.
  EXPECT_FALSE(mux->Dead());
}

TEST_F(MuxTest, UnansweredOpenTimesOutAndItsLateOkIsIgnored) {
  dial();
  auto start = std::chrono::steady_clock::now();
  // No helper thread is needed here: without an answer, Open returns by itself once its 300 ms
  // limit has passed.
  auto r = mux->Open("slow.test:80");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errorIs(r.err, ErrMuxTimeout));
  EXPECT_EQ(r.err.message(), "kq1: mux 打开 slow.test:80 超时: " + ErrMuxTimeout.message());
  // Only the lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(took, milliseconds(300));
  uint32_t id = expectOpen("slow.test:80");
  // The late answer finds nothing; no close message was sent for the failure.
  EXPECT_FALSE(relay.sendReliable(muxFrame(kMuxOpenOK, id)));
  // Data for the abandoned id must be dropped and not land in the stream opened next. That
  // stream's first item below has to be "mine".
  EXPECT_FALSE(relay.sendReliable(muxFrame(kMuxData, id, bytesOfText("stray"))));
  auto s = openOK("next.test:80");
  EXPECT_EQ(s->id(), id + 1);
  EXPECT_FALSE(relay.sendReliable(muxFrame(kMuxData, s->id(), bytesOfText("mine"))));
  Bytes got;
  ASSERT_EQ(s->Recv().popFor(std::chrono::seconds(5), &got), Chan<Bytes>::Status::Item);
  EXPECT_EQ(got, bytesOfText("mine"));
  EXPECT_FALSE(relay.next(milliseconds(100)).has_value()) << "no close for the timed-out open";
}

TEST_F(MuxTest, RelayCloseEndsReceivingButNotSending) {
  dial();
  auto s = openOK("t:1");
  EXPECT_FALSE(relay.sendReliable(muxFrame(kMuxData, s->id(), bytesOfText("a"))));
  EXPECT_FALSE(relay.sendReliable(muxFrame(kMuxData, s->id(), bytesOfText("b"))));
  // The close follows both data messages on an ordered channel, so the reader must get "a" and "b"
  // before it sees the end.
  EXPECT_FALSE(relay.sendReliable(muxFrame(kMuxClose, s->id())));
  Bytes got;
  ASSERT_EQ(s->Recv().popFor(std::chrono::seconds(5), &got), Chan<Bytes>::Status::Item);
  EXPECT_EQ(got, bytesOfText("a"));
  ASSERT_EQ(s->Recv().popFor(std::chrono::seconds(5), &got), Chan<Bytes>::Status::Item);
  EXPECT_EQ(got, bytesOfText("b"));
  EXPECT_EQ(s->Recv().popFor(std::chrono::seconds(5), &got), Chan<Bytes>::Status::Closed);

  // The relay's close ends only its own direction; this side may send until it closes the stream
  // itself.
  ASSERT_TRUE(s->Send(bytesOfText("still")).ok());
  EXPECT_EQ(relay.nextNonPing()->data, muxFrame(kMuxData, s->id(), bytesOfText("still")));

  // Close twice: one close message; sending afterwards is refused.
  EXPECT_TRUE(s->Close().ok());
  EXPECT_TRUE(s->Close().ok());
  EXPECT_EQ(relay.nextNonPing()->data, muxFrame(kMuxClose, s->id()));
  EXPECT_FALSE(relay.nextNonPing(milliseconds(200)).has_value());
  EXPECT_EQ(s->Send(bytesOfText("x")).message(), "kq1: 流已关闭发送");
}

// A message that carries its own index, so one that is lost, repeated or out of place shows up as
// a mismatch at the reader.
Bytes counter(uint32_t i) {
  Bytes b(4);
  putU32(b.data(), i);
  return b;
}

TEST_F(MuxTest, ASlowReaderLosesNothing) {
  // More than the stream's queue holds: the session's reader hands messages
  // straight to the stream, so once its queue is full the relay is held back
  // by its window until the reader catches up.
  MuxOptions o{milliseconds(300), std::chrono::hours(1), milliseconds(200)};
  o.streamStall = std::chrono::seconds(20);
  dial(o);
  auto s = openOK("t:1");
  const uint32_t n = kStreamQueueCap + kRecvQueueCap + 2000;
  std::thread sender([&] {
    for (uint32_t i = 0; i < n; ++i) EXPECT_FALSE(relay.sendReliable(muxFrame(kMuxData, s->id(), counter(i))));
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (mux->client().endpoint().stats().FullRel == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_GT(mux->client().endpoint().stats().FullRel, 0u) << "the stream's queue filled";
  EXPECT_EQ(s->Recv().size(), kStreamQueueCap);
  EXPECT_EQ(mux->client().Recv().size(), 0u) << "nothing waits in the session's own queue";
  for (uint32_t i = 0; i < n; ++i) {
    Bytes got;
    ASSERT_EQ(s->Recv().popFor(std::chrono::seconds(10), &got), Chan<Bytes>::Status::Item) << i;
    ASSERT_EQ(got, counter(i));
  }
  sender.join();
  EXPECT_FALSE(s->wasReset());
  EXPECT_FALSE(mux->Dead());
}

TEST_F(MuxTest, LargeMessagesToASlowReaderAreBoundedInBytes) {
  // Found by fuzzing: with queues counted in messages, a peer sending
  // messages of about 64 KiB to a reader that does not read grew one stream
  // to about 0.5 GiB. The stream's queue now stops at its byte bound (the
  // session's reader asks it about every run of messages), and nothing is
  // lost once the reader catches up.
  MuxOptions o{milliseconds(300), std::chrono::hours(1), milliseconds(200)};
  o.streamStall = std::chrono::seconds(60);
  dial(o);
  auto s = openOK("t:1");
  const size_t size = 60000;
  const uint32_t n = (kStreamQueueBytes + kRecvQueueBytes) / size + 100;
  auto message = [&](uint32_t i) {
    Bytes b(size, static_cast<uint8_t>(i));
    putU32(b.data(), i);
    return b;
  };
  std::thread sender([&] {
    for (uint32_t i = 0; i < n; ++i) EXPECT_FALSE(relay.sendReliable(muxFrame(kMuxData, s->id(), message(i))));
  });
  Chan<Bytes>& session = mux->client().Recv();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (mux->client().endpoint().stats().FullRel == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_GT(mux->client().endpoint().stats().FullRel, 0u) << "the stream's queue filled";
  EXPECT_LE(s->Recv().bytes(), kStreamQueueBytes);
  EXPECT_GT(s->Recv().bytes(), kStreamQueueBytes - size);
  EXPECT_EQ(session.bytes(), 0u) << "the session's reader keeps nothing besides the stream's queue";
  EXPECT_LT(s->Recv().size(), kStreamQueueBytes / size + 1);
  for (uint32_t i = 0; i < n; ++i) {
    Bytes got;
    ASSERT_EQ(s->Recv().popFor(std::chrono::seconds(20), &got), Chan<Bytes>::Status::Item) << i;
    ASSERT_EQ(got, message(i)) << i;
    EXPECT_LE(s->Recv().bytes(), kStreamQueueBytes);
  }
  sender.join();
  EXPECT_FALSE(s->wasReset());
  EXPECT_FALSE(mux->Dead());
}

TEST_F(MuxTest, AStalledReaderIsCutOffAndTheSessionGoesOn) {
  MuxOptions o{milliseconds(300), std::chrono::hours(1), milliseconds(200)};
  o.streamStall = milliseconds(300);
  dial(o);
  auto stuck = openOK("stuck:1");
  for (uint32_t i = 0; i <= kStreamQueueCap; ++i)
    EXPECT_FALSE(relay.sendReliable(muxFrame(kMuxData, stuck->id(), counter(i))));
  // The relay is told, so it stops sending for that stream.
  auto m = relay.nextNonPing(std::chrono::seconds(10));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, muxFrame(kMuxClose, stuck->id()));
  EXPECT_TRUE(stuck->wasReset());
  // The reader finds what was queued, then the end; the reset tells it that
  // this end is not the relay's.
  for (uint32_t i = 0; i < kStreamQueueCap; ++i) {
    Bytes got;
    ASSERT_EQ(stuck->Recv().popFor(std::chrono::seconds(5), &got), Chan<Bytes>::Status::Item);
    ASSERT_EQ(got, counter(i));
  }
  Bytes got;
  EXPECT_EQ(stuck->Recv().popFor(std::chrono::seconds(5), &got), Chan<Bytes>::Status::Closed);
  EXPECT_EQ(stuck->Send(bytesOfText("x")).message(), "kq1: 流已关闭发送");

  auto next = openOK("t:2");
  EXPECT_FALSE(relay.sendReliable(muxFrame(kMuxData, next->id(), bytesOfText("fine"))));
  ASSERT_EQ(next->Recv().popFor(std::chrono::seconds(5), &got), Chan<Bytes>::Status::Item);
  EXPECT_EQ(got, bytesOfText("fine"));
  EXPECT_FALSE(next->wasReset());
  EXPECT_FALSE(mux->Dead());
}

TEST_F(MuxTest, TheSessionMovesOnAtOnceWhenAStalledStreamHasRoomOrIsGivenUp) {
  // While a stream's message is turned away the session acknowledges
  // nothing, and the relay's resends back off (past a second apart after a
  // second). Once the reader has caught up, or the stream is given up, the
  // session tells the relay, which resends at once: an open made right then
  // is answered within its short limit, though its open-ok came behind the
  // message that waited.
  struct Case {
    const char* name;
    Dur stall;
    bool readerCatchesUp;
  } cases[] = {
      {"the reader catches up", std::chrono::seconds(60), true},
      {"the stream is given up", std::chrono::seconds(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MuxOptions o{milliseconds(300), std::chrono::hours(1), milliseconds(200)};
    o.streamStall = c.stall;
    dial(o);
    auto s = openOK("t:1");
    const uint32_t n = kStreamQueueCap + 10;
    for (uint32_t i = 0; i < n; ++i) EXPECT_FALSE(relay.sendReliable(muxFrame(kMuxData, s->id(), counter(i))));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (mux->client().endpoint().stats().FullRel == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(10));
    ASSERT_GT(mux->client().endpoint().stats().FullRel, 0u) << "the stream's queue filled";
    if (c.readerCatchesUp) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      Bytes got;
      for (uint32_t i = 0; i < kStreamQueueCap; ++i) {
        ASSERT_EQ(s->Recv().popFor(std::chrono::seconds(5), &got), Chan<Bytes>::Status::Item);
        ASSERT_EQ(got, counter(i));
      }
    } else {
      auto m = relay.nextNonPing(std::chrono::seconds(10));
      ASSERT_TRUE(m);
      ASSERT_EQ(m->data, muxFrame(kMuxClose, s->id()));
    }
    auto next = openOK("t:2");
    ASSERT_TRUE(next);
    EXPECT_FALSE(relay.sendReliable(muxFrame(kMuxData, next->id(), bytesOfText("fine"))));
    Bytes got;
    ASSERT_EQ(next->Recv().popFor(std::chrono::seconds(5), &got), Chan<Bytes>::Status::Item);
    EXPECT_EQ(got, bytesOfText("fine"));
    if (c.readerCatchesUp) {
      for (uint32_t i = kStreamQueueCap; i < n; ++i) {
        ASSERT_EQ(s->Recv().popFor(std::chrono::seconds(5), &got), Chan<Bytes>::Status::Item);
        ASSERT_EQ(got, counter(i));
      }
    }
    EXPECT_EQ(s->wasReset(), !c.readerCatchesUp);
    EXPECT_FALSE(mux->Dead());
    EXPECT_FALSE(relay.ep()->closed());
    mux->Close();
  }
}

TEST_F(MuxTest, ShortAndUnknownMessagesAreIgnored) {
  dial();
  auto s = openOK("t:1");
  for (const Bytes& junk :
       {Bytes{kMuxData, 0, 0, 0}, muxFrame(kMuxData, 999, bytesOfText("?")), muxFrame(0x7F, s->id(), bytesOfText("?"))})
    EXPECT_FALSE(relay.sendReliable(junk));
  EXPECT_FALSE(relay.sendReliable(muxFrame(kMuxData, s->id(), bytesOfText("real"))));
  Bytes got;
  ASSERT_EQ(s->Recv().popFor(std::chrono::seconds(5), &got), Chan<Bytes>::Status::Item);
  EXPECT_EQ(got, bytesOfText("real"));
  EXPECT_FALSE(mux->Dead());
}

TEST_F(MuxTest, KeepaliveNeedsOneBytePongs) {
  struct Case {
    const char* name;
    Bytes pong;
    bool survives;
  };
  const Case cases[] = {
      {"one-byte pong", Bytes{0x00}, true},
      {"two-byte pong", Bytes{0x00, 0x00}, false},
      {"no pong", Bytes{}, false},
  };
  for (const auto& c : cases) {
    // Set before dialling, so that even the first ping of the new session gets this case's answer.
    relay.answerPingsWith(c.pong);
    dial({milliseconds(300), milliseconds(60), milliseconds(60)});
    // Two missed pongs take about 2 * (60 + 60) ms.
    std::this_thread::sleep_for(milliseconds(700));
    EXPECT_EQ(!mux->Dead(), c.survives) << c.name;
    EXPECT_GE(relay.pings(), 2) << c.name;
    // Ends this session before the relay's answer is changed for the next case.
    mux.reset();
  }
}

TEST_F(MuxTest, DeathDuringPendingOpenAndAfter) {
  dial();
  Result<MuxStreamPtr> r;
  std::thread t([&] { r = mux->Open("pending:1"); });
  // Waiting for the open message guarantees that Close below meets an Open that is really pending.
  expectOpen("pending:1");
  mux->Close();
  t.join();
  EXPECT_TRUE(errorIs(r.err, ErrMuxDead)) << r.err.message();
  EXPECT_TRUE(mux->Dead());
  auto again = mux->Open("new:1");
  // With the mux dead, Open fails without a relay answer, so it can be called on the test thread.
  EXPECT_TRUE(errorIs(again.err, ErrMuxDead));
  EXPECT_TRUE(mux->client().endpoint().closed());
}

TEST_F(MuxTest, SessionEndKillsTheMuxAndEndsStreams) {
  dial();
  auto s = openOK("t:1");
  relay.ep()->CloseWithFrame();
  Bytes got;
  // This wait also orders the test: once the stream reports its end, the mux must already count as
  // dead.
  EXPECT_EQ(s->Recv().popFor(std::chrono::seconds(5), &got), Chan<Bytes>::Status::Closed);
  EXPECT_TRUE(mux->Dead());
  EXPECT_TRUE(errorIs(mux->Open("t:2").err, ErrMuxDead));
  // Sending on an existing stream reports ErrClosed, while opening a new one reports ErrMuxDead.
  EXPECT_TRUE(errorIs(s->Send(bytesOfText("x")), ErrClosed));
}

}  // namespace
}  // namespace qx::kq1
