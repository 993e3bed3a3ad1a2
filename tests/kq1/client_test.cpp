// Dialling and the client against the relay (in-process, real loopback
// sockets) and against hand-made servers for the malformed cases.
#include "kq1/client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <set>

#include "kq1/fixtures.h"
#include "kq1/mux.h"
#include "kq1relay/relay.h"

namespace qx::kq1 {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::bytesOfText;

// The key startRelay gives the relay. Dialling with it must succeed; the failure cases dial or
// answer with a different one.
const Bytes kPsk = bytesOfText("client-test-key");

// Overwrites whatever psk the caller put in the options, so a test sets just the behaviour it
// needs. The start is checked with EXPECT because ASSERT cannot be used in a function that returns
// a value.
std::unique_ptr<kq1relay::Relay> startRelay(kq1relay::RelayOptions o = {}) {
  o.psk = kPsk;
  auto r = kq1relay::Relay::start(o);
  EXPECT_TRUE(r.ok()) << r.err.message();
  return std::move(r.value);
}

// Waits for the next payload that is not a keepalive pong.
std::optional<Bytes> nextPayload(Client& c, milliseconds limit = milliseconds(5000)) {
  Bytes p;
  // The limit applies to each pop, not to the whole call, so pongs arriving in between extend the
  // wait. A timeout and a closed queue both end the loop and give nullopt.
  while (c.Recv().popFor(limit, &p) == Chan<Bytes>::Status::Item)
    if (!(p.size() == 1 && p[0] == 0)) return p;
  return std::nullopt;
}

// Retries while the send window is full, and returns success or another error at once. There is no
// deadline of its own: the loop ends when acks free room, or when the session closes and the send
// reports ErrClosed.
Error sendRel(Client& c, const Bytes& m) {
  for (;;) {
    auto e = c.SendReliable(m);
    if (!errorIs(e, ErrWindowFull)) return e;
    std::this_thread::sleep_for(milliseconds(2));
  }
}

TEST(Dial, BothTransportsCarryAMultiplexedEcho) {
  auto relay = startRelay();
  testing::TcpEcho echo;
  struct Case {
    const char* name;
    Result<ClientPtr> (*dial)(const std::string&, ByteView);
    bool tcp;
  };
  // The "auto" row expects UDP, since this relay answers there. The fallback to TCP has its own
  // test below.
  const Case cases[] = {{"udp", DialUDP, false}, {"tcp", DialTCP, true}, {"auto", Dial, false}};
  for (const auto& c : cases) {
    auto client = c.dial(relay->address(), kPsk);
    ASSERT_TRUE(client.ok()) << c.name << ": " << client.err.message();
    EXPECT_EQ(client.value->overTCP(), c.tcp) << c.name;
    EXPECT_NE(client.value->Session(), 0u);
    auto mux = Mux::start(client.value);
    auto s = mux->Open(echo.addr());
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.err.message();
    ASSERT_TRUE(s.value->Send(bytesOfText(std::string("ping over ") + c.name)).ok());
    Bytes got;
    ASSERT_EQ(s.value->Recv().popFor(seconds(5), &got), Chan<Bytes>::Status::Item) << c.name;
    EXPECT_EQ(got, bytesOfText(std::string("ping over ") + c.name));
  }
}

TEST(Dial, WrongKeyTimesOutOnUdpAndFailsAuthenticationOnTcp) {
  auto relay = startRelay();
  const Bytes wrong = bytesOfText("not-the-key");
  // Each answer fails its check, which ends the attempt at once; after six
  // the UDP handshake gives up.
  auto u = DialUDP(relay->address(), wrong);
  ASSERT_FALSE(u.ok());
  // Answers did arrive, but UDP reports a timeout, not an authentication error, because a failed
  // answer merely uses up one attempt.
  EXPECT_EQ(u.err.message(), "kq1: UDP 握手超时");

  auto t = DialTCP(relay->address(), wrong);
  EXPECT_TRUE(errorIs(t.err, ErrAuth)) << t.err.message();
  // Dial tries UDP first and then TCP, and the error it returns is the one from TCP, hence ErrAuth
  // here and not the UDP timeout.
  auto d = Dial(relay->address(), wrong);
  EXPECT_TRUE(errorIs(d.err, ErrAuth)) << d.err.message();
  EXPECT_EQ(relay->counters().handshakes.load(), 0u);
  EXPECT_GE(relay->counters().badHandshakes.load(), 2u);
}

TEST(Dial, SilentUdpFallsBackToTcp) {
  kq1relay::RelayOptions o;
  o.noUDP = true;
  auto relay = startRelay(o);
  auto start = std::chrono::steady_clock::now();
  auto c = Dial(relay->address(), kPsk);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(c.ok()) << c.err.message();
  EXPECT_TRUE(c.value->overTCP());
  // The lower bound shows that UDP was given its time before TCP was tried; without it, a Dial
  // that went straight to TCP would pass too.
  EXPECT_GE(took, milliseconds(1100));
  EXPECT_LT(took, seconds(5));
}

TEST(Dial, NothingListening) {
  auto relay = startRelay();
  // Copied first, because the relay that knows the address is destroyed on the next line.
  std::string addr = relay->address();
  relay.reset();  // both ports are free again
  auto start = std::chrono::steady_clock::now();
  auto c = Dial(addr, kPsk);
  EXPECT_FALSE(c.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
  // An address without a port must come back as an error result.
  EXPECT_FALSE(Dial("no-port", kPsk).ok());
}

TEST(Client, CloseEndsReaderAndQueueAndIsRepeatable) {
  auto relay = startRelay();
  for (auto dial : {DialUDP, DialTCP}) {
    auto c = dial(relay->address(), kPsk);
    ASSERT_TRUE(c.ok()) << c.err.message();
    c.value->Close();
    c.value->Close();
    Bytes p;
    // Closed, not a timeout: a reader waiting on the queue learns that nothing more will come.
    EXPECT_EQ(c.value->Recv().popFor(seconds(5), &p), Chan<Bytes>::Status::Closed);
    // The reader finishes on its own thread some time after Close returns, so this polls for up to
    // 200 * 5 ms = 1 s.
    for (int i = 0; i < 200 && !c.value->readerDone(); ++i) std::this_thread::sleep_for(milliseconds(5));
    EXPECT_TRUE(c.value->readerDone());
    EXPECT_TRUE(errorIs(c.value->Send(bytesOfText("x")), ErrClosed));
    EXPECT_TRUE(errorIs(c.value->SendReliable(bytesOfText("x")), ErrClosed));
  }
}

TEST(Client, RelayCloseFrameEndsTheSession) {
  auto relay = startRelay();
  for (auto dial : {DialUDP, DialTCP}) {
    auto c = dial(relay->address(), kPsk);
    ASSERT_TRUE(c.ok());
    // The client never calls Close here, so the closed queue and endpoint below can come only from
    // the relay's side. The relay itself keeps running and accepts the TCP dial of the next round.
    relay->closeAllSessions();
    Bytes p;
    EXPECT_EQ(c.value->Recv().popFor(seconds(5), &p), Chan<Bytes>::Status::Closed);
    EXPECT_TRUE(c.value->endpoint().closed());
  }
}

TEST(Client, AnswersRelayPings) {
  kq1relay::RelayOptions o;
  o.pingEvery = milliseconds(50);
  auto relay = startRelay(o);
  auto c = DialUDP(relay->address(), kPsk);
  ASSERT_TRUE(c.ok());
  // Waits up to 200 * 10 ms = 2 s, time for about 40 pings at one per 50 ms. Nothing reads Recv
  // meanwhile, so the pongs have to come from the client itself.
  for (int i = 0; i < 200 && relay->counters().pongsIn.load() < 2; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_GE(relay->counters().pongsIn.load(), 2u);
  EXPECT_FALSE(c.value->endpoint().closed());
}

TEST(Client, PerConnectionMessages) {
  kq1relay::RelayOptions o;
  testing::TcpEcho echo;
  o.refuse = {"refused.test:1"};
  auto relay = startRelay(o);

  auto c = Dial(relay->address(), kPsk);
  ASSERT_TRUE(c.ok());
  // The first byte of a message names its kind: 0x00 asks for a connection to the address text
  // that follows, 0x01 carries data and 0x02 closes.
  Bytes connect{0x00};
  connect.insert(connect.end(), echo.addr().begin(), echo.addr().end());
  ASSERT_TRUE(sendRel(*c.value, connect).ok());
  auto first = nextPayload(*c.value);
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->empty());
  // The echo server has been sent nothing yet, so the first reply can be neither data nor, if the
  // connection succeeded, a close. The exact form of the confirmation is left open.
  EXPECT_NE((*first)[0], 0x01);
  EXPECT_NE((*first)[0], 0x02) << "the target was reachable";
  ASSERT_TRUE(sendRel(*c.value, Bytes{0x01, 'h', 'i'}).ok());
  auto echoed = nextPayload(*c.value);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, (Bytes{0x01, 'h', 'i'}));
  // Our close ends writing to the target; the target then ends and the relay
  // sends its close.
  ASSERT_TRUE(sendRel(*c.value, Bytes{0x02}).ok());
  auto closed = nextPayload(*c.value);
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, Bytes{0x02});

  // A new session, because the connection of the first one has just been closed.
  auto r = Dial(relay->address(), kPsk);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(sendRel(*r.value, Bytes{0x00, 'r', 'e', 'f', 'u', 's', 'e', 'd', '.', 't', 'e', 's', 't', ':', '1'}).ok());
  auto refused = nextPayload(*r.value);
  ASSERT_TRUE(refused);
  // A refused target is answered with a bare close, and no confirmation comes before it.
  EXPECT_EQ(*refused, Bytes{0x02});
}

TEST(Client, AFullQueueHoldsTheRelayBackAndLosesNothing) {
  // A per-connection download of more messages than the queue holds, while
  // nobody reads: the session stops taking messages, and once reading starts
  // every byte arrives in order.
  auto relay = startRelay();
  // At 1200 bytes a message, the download needs 3000 messages more than the queue can hold, so it
  // must fill while nobody reads.
  const uint64_t total = (kRecvQueueCap + 3000) * 1200ull;
  testing::TcpSource source(total);
  auto c = DialUDP(relay->address(), kPsk);
  ASSERT_TRUE(c.ok()) << c.err.message();
  Bytes connect{0x00};
  connect.insert(connect.end(), source.addr().begin(), source.addr().end());
  ASSERT_TRUE(sendRel(*c.value, connect).ok());
  // FullRel counts in-order messages turned away for lack of room. Waiting for the first one, up
  // to 10 s, makes sure the queue really filled before its size is checked.
  for (int i = 0; i < 1000 && c.value->endpoint().stats().FullRel == 0; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_GT(c.value->endpoint().stats().FullRel, 0u);
  EXPECT_EQ(c.value->Recv().size(), kRecvQueueCap);

  testing::SourceCheck check;
  Bytes m;
  // Ends once all bytes are in, or when ten seconds pass without a message or the queue closes;
  // the check on check.got then tells these apart.
  while (check.got < total && c.value->Recv().popFor(seconds(10), &m) == Chan<Bytes>::Status::Item) {
    if (m.empty() || m[0] != 0x01) continue;  // the confirmation
    check.add(m.data() + 1, m.size() - 1);
  }
  EXPECT_EQ(check.got, total);
  // UINT64_MAX means no byte differed from what the source sends.
  EXPECT_EQ(check.firstBad, UINT64_MAX);
  EXPECT_FALSE(c.value->endpoint().closed());
}

// Records what the session's reader hands over, and on which threads.
class RecordingReceiver : public Receiver {
 public:
  struct Taken {
    bool reliable;
    Bytes p;
  };
  // Asked before a run of messages is handed over. The answer covers the whole run: on false none
  // of it is taken, and the peer has to send it again.
  bool accepts(std::span<const ByteView> run) override {
    std::lock_guard<std::mutex> l(mu_);
    threads.insert(std::this_thread::get_id());
    asked += run.size();
    if (!room) ++refused;
    return room;
  }
  void take(bool reliable, Bytes p) override {
    std::lock_guard<std::mutex> l(mu_);
    threads.insert(std::this_thread::get_id());
    taken.push_back({reliable, std::move(p)});
    ++sinceBurst;
    cv_.notify_all();
  }
  // Resets sinceBurst, so a value of 0 means that no message taken so far is still waiting for its
  // burstDone.
  void burstDone() override {
    std::lock_guard<std::mutex> l(mu_);
    threads.insert(std::this_thread::get_id());
    ++bursts;
    sinceBurst = 0;
    cv_.notify_all();
  }
  void ended() override {
    std::lock_guard<std::mutex> l(mu_);
    // Counted instead of flagged, so a second call would show up in the tests.
    ++endings;
    cv_.notify_all();
  }
  // Waits until pred (called under the lock) holds.
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = seconds(10)) {
    std::unique_lock<std::mutex> l(mu_);
    // The predicate runs with mu_ held, so it reads the fields directly and must not lock mu_
    // again. The result is false if the limit passes and it still does not hold.
    return cv_.wait_for(l, limit, pred);
  }
  // Changes the answer of later accepts calls and wakes nobody; delivery resumes when the session
  // next asks.
  void setRoom(bool r) {
    std::lock_guard<std::mutex> l(mu_);
    room = r;
  }

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool room = true;
  std::vector<Taken> taken;
  std::set<std::thread::id> threads;
  // asked counts messages while refused counts calls, so one refused run of three adds 3 to the
  // first and 1 to the second.
  size_t asked = 0, refused = 0, bursts = 0, sinceBurst = 0, endings = 0;
};

TEST(Client, AReceiverTakesTheSessionOnItsReaderAndHoldsItBackWithoutRoom) {
  // A per-connection download handed to a receiver that has no room at
  // first: the relay is held back, and once there is room every byte
  // arrives in order, each burst closed by burstDone, none through the queue.
  auto relay = startRelay();
  const uint64_t total = 3000 * 1200ull;
  testing::TcpSource source(total);
  RecordingReceiver r;  // outlives the client, whose reader calls it
  auto c = DialUDP(relay->address(), kPsk);
  ASSERT_TRUE(c.ok()) << c.err.message();
  // Set before the receiver is attached, so that the very first message of the download meets a
  // receiver without room.
  r.setRoom(false);
  c.value->setReceiver(&r);
  Bytes connect{0x00};
  connect.insert(connect.end(), source.addr().begin(), source.addr().end());
  ASSERT_TRUE(sendRel(*c.value, connect).ok());
  ASSERT_TRUE(r.waitFor([&] { return r.refused >= 2; })) << "the relay's message was turned away and came again";
  {
    std::lock_guard<std::mutex> l(r.mu_);
    EXPECT_TRUE(r.taken.empty());
  }
  EXPECT_GT(c.value->endpoint().stats().FullRel, 0u);

  r.setRoom(true);
  testing::SourceCheck check;
  // Lives outside the predicate, which runs again on each wake-up: messages already checked are
  // not fed to the check twice.
  size_t seen = 0;
  ASSERT_TRUE(r.waitFor([&] {
    for (; seen < r.taken.size(); ++seen) {
      const auto& t = r.taken[seen];
      EXPECT_TRUE(t.reliable);
      if (!t.p.empty() && t.p[0] == 0x01) check.add(t.p.data() + 1, t.p.size() - 1);
    }
    // The last take wakes this wait before its burstDone has run, so the byte count alone could
    // end it too early for the burst to be closed.
    return check.got >= total && r.sinceBurst == 0;
  }));
  EXPECT_EQ(check.got, total);
  EXPECT_EQ(check.firstBad, UINT64_MAX);
  c.value->setReceiver(nullptr);  // r is called no more
  EXPECT_EQ(c.value->Recv().size(), 0u);
  std::lock_guard<std::mutex> l(r.mu_);
  EXPECT_EQ(r.threads.size(), 1u) << "one thread, the session's reader";
  EXPECT_EQ(r.threads.count(std::this_thread::get_id()), 0u);
  // Not an equality, because a message that was turned away is asked about again when it is
  // resent.
  EXPECT_GE(r.asked, r.taken.size()) << "every reliable message was asked about";
  EXPECT_GT(r.bursts, 0u);
}

TEST(Client, SetReceiverHandsOverTheQueueAndTheEnd) {
  auto relay = startRelay();
  RecordingReceiver r, late;  // outlive the client, whose reader calls them
  auto c = DialUDP(relay->address(), kPsk);
  ASSERT_TRUE(c.ok()) << c.err.message();
  // Two pongs wait in the queue; they go to the receiver first, in order.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(c.value->Send(Bytes{0x00}).ok());
  // Polls for up to 500 * 10 ms = 5 s. The pongs must stay in the queue for the handover, so they
  // are counted and not popped.
  for (int i = 0; i < 500 && c.value->Recv().size() < 2; ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(c.value->Recv().size(), 2u);
  c.value->setReceiver(&r);
  {
    // No waiting here: the queued messages must already be with the receiver when setReceiver
    // returns, and together they count as one burst.
    std::lock_guard<std::mutex> l(r.mu_);
    ASSERT_EQ(r.taken.size(), 2u);
    for (const auto& t : r.taken) EXPECT_EQ(t.p, Bytes{0x00});
    EXPECT_EQ(r.bursts, 1u);
  }
  EXPECT_EQ(c.value->Recv().size(), 0u);

  // Back to the queue, and to a receiver again.
  c.value->setReceiver(nullptr);
  ASSERT_TRUE(c.value->Send(Bytes{0x00}).ok());
  Bytes p;
  ASSERT_EQ(c.value->Recv().popFor(seconds(5), &p), Chan<Bytes>::Status::Item);
  EXPECT_EQ(p, Bytes{0x00});
  c.value->setReceiver(&r);
  ASSERT_TRUE(c.value->Send(Bytes{0x00}).ok());
  ASSERT_TRUE(r.waitFor([&] { return r.taken.size() == 3; }));
  // Pings sent with Send and their pongs travel as datagrams, so the receiver sees them as not
  // reliable.
  EXPECT_FALSE(r.taken.back().reliable);

  // The end reaches the receiver once, and a receiver set later at once.
  c.value->Close();
  ASSERT_TRUE(r.waitFor([&] { return r.endings > 0; }));
  c.value->setReceiver(&late);
  {
    std::lock_guard<std::mutex> l(late.mu_);
    // Checked without waiting: a receiver set on a session that is already over hears of the end
    // before setReceiver returns.
    EXPECT_EQ(late.endings, 1u);
  }
  std::lock_guard<std::mutex> l(r.mu_);
  EXPECT_EQ(r.endings, 1u);
  EXPECT_EQ(r.taken.size(), 3u);
}

TEST(Client, UdpDatagramMessagesAndPing) {
  auto relay = startRelay();
  testing::UdpEcho echo;
  auto c = Dial(relay->address(), kPsk);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.value->Send(Bytes{0x00}).ok());
  Bytes p;
  ASSERT_EQ(c.value->Recv().popFor(seconds(5), &p), Chan<Bytes>::Status::Item);
  EXPECT_EQ(p, Bytes{0x00});

  // Kind 0x03, then the address length in two bytes with the high one first, the address text and
  // the data. A 14-character address gives 03 00 0e; the fixed zero limits this test to addresses
  // under 256 characters.
  Bytes msg{0x03, 0, static_cast<uint8_t>(echo.addr().size())};
  msg.insert(msg.end(), echo.addr().begin(), echo.addr().end());
  msg.insert(msg.end(), {'d', 'n', 's'});
  // Datagrams may be lost on a busy machine; a few tries are enough.
  std::optional<Bytes> answer;
  for (int i = 0; i < 5 && !answer; ++i) {
    ASSERT_TRUE(c.value->Send(msg).ok());
    answer = nextPayload(*c.value, milliseconds(1000));
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, msg) << "the answer names the echo server as its source";
}

// A TCP server that answers the handshake with whatever the test gives.
class FakeTcpRelay {
 public:
  explicit FakeTcpRelay(std::function<void(net::Socket&, const Bytes& request)> script) : script_(std::move(script)) {
    listener_ = std::move(net::tcpListen(net::Addr::parse("127.0.0.1:0").value).value);
    // Port 0 lets the system pick a free port, so the real address can be read only after
    // listening has begun.
    addr_ = listener_.localAddr().value.toString();
    // Started last, when the listener and the address are in place, because the thread uses
    // members of this object. It serves a single connection.
    t_ = std::thread([this] {
      auto c = net::tcpAccept(listener_);
      if (!c.ok()) return;
      {
        std::lock_guard<std::mutex> l(connMu_);
        conn_ = std::move(c.value);
      }
      // Runs without connMu_, so the destructor can take the lock and shut the socket down while
      // this read is still blocked.
      auto req = readRec(conn_);
      if (req.ok()) script_(conn_, req.value);
      done_.stop();
      stop_.waitFor(seconds(10));
    });
  }
  ~FakeTcpRelay() {
    // The thread may be waiting in accept, in a read or on stop_, and each of these is ended
    // before the join. Joining must come before the members go, as the thread uses them.
    stop_.stop();
    listener_.shutdownBoth();
    {
      std::lock_guard<std::mutex> l(connMu_);
      conn_.shutdownBoth();
    }
    t_.join();
  }
  const std::string& addr() const { return addr_; }

 private:
  std::function<void(net::Socket&, const Bytes&)> script_;
  net::Socket listener_, conn_;
  std::mutex connMu_;  // the accepting thread sets conn_ while the end may shut it
  std::string addr_;
  StopSignal stop_, done_;
  std::thread t_;
};

TEST(DialTCP, MalformedResponses) {
  struct Case {
    const char* name;
    std::function<void(net::Socket&, const Bytes&)> script;
    std::string want;
  };
  auto respond = [](net::Socket& s, const Bytes& req, const Bytes& psk, uint8_t typ, size_t bodyLen) {
    // The client's nonce follows the header of its request. The response is built from it, so
    // apart from the deliberate fault it would match this handshake.
    Bytes c(req.begin() + kHeaderLen, req.begin() + kHeaderLen + kNonceLen);
    Bytes resp = buildHSResp(psk, c, Bytes(16, 5), 42);
    resp[2] = typ;
    // Cuts or pads the finished response: 47 drops its last byte, 49 appends a zero, and 48 is the
    // length the client accepts, so the "other key" case gets as far as authentication.
    resp.resize(kHeaderLen + bodyLen, 0);
    EXPECT_FALSE(writeRec(s, resp));
  };
  // The expected message shows which check turned the response away, not merely that the dial
  // failed.
  const Case cases[] = {
      {"wrong type", [&](net::Socket& s, const Bytes& r) { respond(s, r, kPsk, kTypeData, 48); }, "kq1: TCP 握手响应非法"},
      {"bad magic", [](net::Socket& s, const Bytes&) { EXPECT_FALSE(writeRec(s, Bytes(20, 0x55))); },
       "kq1: TCP 握手响应非法"},
      {"47-byte body", [&](net::Socket& s, const Bytes& r) { respond(s, r, kPsk, kTypeHSResp, 47); },
       ErrShortFrame.message()},
      {"49-byte body", [&](net::Socket& s, const Bytes& r) { respond(s, r, kPsk, kTypeHSResp, 49); },
       ErrShortFrame.message()},
      {"other key", [&](net::Socket& s, const Bytes& r) { respond(s, r, bytesOfText("x"), kTypeHSResp, 48); },
       ErrAuth.message()},
      {"record too short",
       [](net::Socket& s, const Bytes&) {
         // A record starts with its length in two bytes, here 5. The size 7 is given explicitly
         // because the data begins with a zero byte, which would end a C string at once.
         EXPECT_FALSE(s
                          .sendAll("\x00\x05"
                                   "hello",
                                   7));
       },
       "kq1: 非法记录长度"},
      {"closed", [](net::Socket& s, const Bytes&) { s.shutdownBoth(); }, "EOF"},
  };
  for (const auto& c : cases) {
    // A new server for each case, since one instance answers just one connection.
    FakeTcpRelay fake(c.script);
    auto r = DialTCP(fake.addr(), kPsk);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.err.message(), c.want) << c.name;
  }
}

TEST(DialTCP, BadRecordLengthAfterHandshakeEndsTheSession) {
  FakeTcpRelay fake([](net::Socket& s, const Bytes& req) {
    Bytes c(req.begin() + kHeaderLen, req.begin() + kHeaderLen + kNonceLen);
    EXPECT_FALSE(writeRec(s, buildHSResp(kPsk, c, Bytes(16, 5), 42)));
    // The literal is split because \x takes as many hex digits as follow, and a, b and c are hex
    // digits too.
    EXPECT_FALSE(s
                     .sendAll("\x00\x03"
                              "abc",
                              5));
  });
  auto r = DialTCP(fake.addr(), kPsk);
  ASSERT_TRUE(r.ok()) << r.err.message();
  // The session number is the one the server put into its response.
  EXPECT_EQ(r.value->Session(), 42u);
  Bytes p;
  EXPECT_EQ(r.value->Recv().popFor(seconds(5), &p), Chan<Bytes>::Status::Closed);
  EXPECT_TRUE(r.value->endpoint().closed());
}

TEST(Records, RoundTripOverAConnection) {
  auto l = net::tcpListen(net::Addr::parse("127.0.0.1:0").value);
  // Connecting before accept works on one thread, because the system completes the connection
  // while it waits in the listener's backlog.
  auto c = net::tcpConnect(l.value.localAddr().value, milliseconds(1000));
  auto s = net::tcpAccept(l.value);
  ASSERT_TRUE(c.ok() && s.ok());
  RecordWriter w(c.value);
  const Bytes a(12, 1), b(kMaxRecord, 2);
  std::thread t1([&] { EXPECT_TRUE(w.write(a).ok()); });
  std::thread t2([&] { EXPECT_TRUE(w.write(b).ok()); });
  std::vector<Bytes> got;
  // Reads before the joins: the largest record may not fit into the socket buffers, and its writer
  // would then block until someone reads.
  for (int i = 0; i < 2; ++i) {
    auto r = readRec(s.value);
    ASSERT_TRUE(r.ok()) << r.err.message();
    got.push_back(r.value);
  }
  t1.join();
  t2.join();
  // Whole records, in either order: concurrent writes never interleave.
  EXPECT_TRUE((got[0] == a && got[1] == b) || (got[0] == b && got[1] == a));
  EXPECT_TRUE(errorIs(w.write(Bytes(kMaxRecord + 1, 0)), ErrFrameTooLarge));
}

TEST(Records, AfterABrokenSendTheWriterSendsNothingMore) {
  auto l = net::tcpListen(net::Addr::parse("127.0.0.1:0").value);
  auto c = net::tcpConnect(l.value.localAddr().value, milliseconds(1000));
  auto s = net::tcpAccept(l.value);
  ASSERT_TRUE(c.ok() && s.ok());
  // The peer does not read: a send runs out of time, most likely partway
  // through a record.
  ASSERT_FALSE(c.value.setSendTimeout(milliseconds(100)));
  RecordWriter w(c.value);
  const Bytes big(kMaxRecord, 7);
  Error first;
  // An Error tests true once it holds a failure, so the loop stops at the first write that fails.
  // The bound keeps it from running forever if the socket never fills.
  for (int i = 0; i < 10000 && !first; ++i) first = w.write(big);
  ASSERT_TRUE(first) << "the socket never filled";
  // The peer drains what arrived; a later write still fails with the same
  // error and adds nothing to the stream.
  ASSERT_FALSE(s.value.setRecvTimeout(milliseconds(300)));
  char buf[65536];
  size_t drained = 0;
  // The connection stays open, so it is the 300 ms receive timeout that ends this loop once the
  // stream is empty.
  for (;;) {
    auto n = s.value.recvSome(buf, sizeof buf);
    if (!n.ok() || n.value == 0) break;
    drained += n.value;
  }
  EXPECT_GT(drained, 0u);
  // If the broken send stopped inside a record, the peer would read the bytes of a new one as the
  // rest of the old. The writer therefore keeps its first error and repeats it.
  EXPECT_EQ(w.write(Bytes(12, 1)).message(), first.message());
  auto more = s.value.recvSome(buf, sizeof buf);
  EXPECT_FALSE(more.ok() && more.value > 0) << "nothing more was sent";
  // The size is checked ahead of the remembered error, so the caller still learns that the frame
  // itself was at fault.
  EXPECT_TRUE(errorIs(w.write(Bytes(kMaxRecord + 1, 0)), ErrFrameTooLarge)) << "a frame too large is still named";
}

}  // namespace
}  // namespace qx::kq1
