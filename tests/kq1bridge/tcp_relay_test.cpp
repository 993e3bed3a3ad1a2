// The SOCKS5 exchange and CONNECT, in-process: against the reference relay
// (real sessions, real targets) and against a scripted relay that shows
// every message the bridge sends.
#include <gtest/gtest.h>

#include <future>

#include "kq1/fixtures.h"
#include "kq1bridge/helpers.h"
#include "kq1bridge/tcp_relay.h"
#include "kq1relay/relay.h"

namespace qx::kq1bridge {
namespace {

using kq1::testing::ScriptedRelay;
using kq1::testing::TcpEcho;
using namespace testing;
using Steady = std::chrono::steady_clock;

// Relay and bridge are both given this key.
const Bytes kPsk = bytesOf("bridge-test-key");

// The options come by value, so setting the key here leaves the caller's copy alone. EXPECT is
// used because ASSERT can only return from a function without a result.
std::unique_ptr<kq1relay::Relay> startRelay(kq1relay::RelayOptions o = {}) {
  o.psk = kPsk;
  auto r = kq1relay::Relay::start(o);
  EXPECT_TRUE(r.ok()) << r.err.message();
  return std::move(r.value);
}

uint16_t portOf(const std::string& hostPort) { return net::Addr::parse(hostPort).value.port(); }

// Connects through the bridge to an echo server and checks one round trip.
void expectEcho(SocksClient& c, const std::string& msg) {
  c.sendText(msg);
  // Exactly as many bytes as were sent are read, so nothing is left over for the next round trip
  // on the same connection.
  EXPECT_EQ(textOf(c.readN(msg.size())), msg);
}

TEST(SocksExchange, GreetingRequestAndRefusals) {
  auto relay = startRelay();
  InProcessBridge b(relay->address(), kPsk);
  ASSERT_TRUE(b.bridge) << b.startError;
  const Bytes anyAddr = socksAddrBytes("127.0.0.1", 9);
  struct Case {
    std::string name;
    Bytes greeting;  // whole greeting bytes
    Bytes request;   // whole request bytes (may be empty)
    Bytes want;      // everything the bridge writes before closing
  } cases[] = {
      {"user/password only still gets no-auth; BIND refused",
       {5, 1, 2},
       {5, 2, 0, 1, 127, 0, 0, 1, 0, 9},
       {5, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"unknown command", {5, 1, 0}, {5, 0x09, 0, 1, 127, 0, 0, 1, 0, 9}, {5, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"unknown address type", {5, 1, 0}, {5, 1, 0, 2, 1, 2, 3, 4}, {5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"address cut short", {5, 1, 0}, {5, 1, 0, 3, 20, 'a', 'b'}, {5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"SOCKS4 greeting", {4, 1, 0}, {}, {}},
      {"bad request version", {5, 1, 0}, {4, 1, 0, 1, 127, 0, 0, 1, 0, 9}, {5, 0}},
      {"greeting cut short", {5, 3, 0}, {}, {}},
  };
  for (const auto& c : cases) {
    SocksClient cl(b.bridge->tcpAddr());
    cl.sendBytes(c.greeting);
    if (!c.request.empty()) cl.sendBytes(c.request);
    if (c.name == "address cut short" || c.name == "greeting cut short") cl.sock.shutdownWrite();
    EXPECT_EQ(cl.readAll(), textOf(c.want)) << c.name;
  }
}

TEST(SocksExchange, DeadlineClosesIdleAndAssociateConnections) {
  auto relay = startRelay();
  InProcessBridge b(relay->address(), kPsk);
  ASSERT_TRUE(b.bridge) << b.startError;
  const auto limit = fastTimings().socksExchange;

  // A UDP ASSOCIATE control connection is answered with the UDP listener's
  // address and held until the exchange's deadline even while the client talks.
  auto start = Steady::now();
  SocksClient assoc(b.bridge->tcpAddr());
  assoc.greet();
  Bytes rep = assoc.request(kCmdUDPAssociate, socksAddrBytes("0.0.0.0", 0));
  EXPECT_EQ(textOf(rep), textOf(replyAddrBytes(kRepSuccess, b.bridge->udpAddr())));
  // The five sends are a tenth of the limit apart and fill about half of it, so the client is
  // still talking well after the reply.
  for (int i = 0; i < 5; ++i) {
    assoc.sendText("keep me");
    std::this_thread::sleep_for(limit / 10);
  }
  EXPECT_TRUE(assoc.closedByPeer(limit * 3));
  auto held = Steady::now() - start;
  // The clock was started before the connection was made. The hold may fall short of the limit by
  // 50 ms for timer slack and must end before twice the limit.
  EXPECT_GE(held, limit - std::chrono::milliseconds(50));
  EXPECT_LT(held, limit * 2);

  // A client that never finishes its greeting is closed at the same deadline.
  SocksClient idle(b.bridge->tcpAddr());
  // A lone version byte leaves the greeting unfinished, so the bridge has nothing it could answer.
  idle.sendBytes({5});
  start = Steady::now();
  EXPECT_TRUE(idle.closedByPeer(limit * 3));
  EXPECT_LT(Steady::now() - start, limit * 2);
}

TEST(Connect, OneMultiplexerCarriesEveryConnection) {
  auto relay = startRelay();
  TcpEcho echo;
  InProcessBridge b(relay->address(), kPsk);
  ASSERT_TRUE(b.bridge) << b.startError;
  SocksClient c1(b.bridge->tcpAddr()), c2(b.bridge->tcpAddr());
  EXPECT_EQ(c1.connect("127.0.0.1", portOf(echo.addr()))[1], kRepSuccess);
  // A host name travels to the relay as text; the log lines checked below show localhost, not a
  // resolved address.
  EXPECT_EQ(c2.connect("localhost", portOf(echo.addr()))[1], kRepSuccess);
  expectEcho(c1, "first");
  expectEcho(c2, "second");
  std::string big(200000, 'x');
  // The letters repeat every 26 bytes, and 1200 is not a multiple of 26, so losing one 1200-byte
  // piece or swapping two neighbours would break the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7) % 26);
  expectEcho(c1, big);
  auto lines = b.logs.matching(R"(CONNECT (\S+) mux会话=(\d+))");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0][1], "127.0.0.1:" + std::to_string(portOf(echo.addr())));
  EXPECT_EQ(lines[1][1], "localhost:" + std::to_string(portOf(echo.addr())));
  EXPECT_EQ(lines[0][2], lines[1][2]) << "one shared session";
  // Two connections and one handshake: the second CONNECT was carried by the session that was
  // already there.
  EXPECT_EQ(relay->counters().handshakes.load(), 1u);
}

TEST(Connect, RefusedTargetIsReplied05OnBothPaths) {
  TcpEcho echo;
  const std::string target = echo.addr();
  // The first pass refuses the target through the multiplexer, the second through a session of its
  // own, because that relay does not multiplex. The client sees the same code both times, but the
  // log wording differs.
  for (bool noMux : {false, true}) {
    kq1relay::RelayOptions o;
    o.refuse = {target};
    o.noMux = noMux;
    auto relay = startRelay(o);
    InProcessBridge b(relay->address(), kPsk);
    ASSERT_TRUE(b.bridge) << b.startError;
    SocksClient c(b.bridge->tcpAddr());
    Bytes rep = c.connect("127.0.0.1", portOf(target));
    ASSERT_EQ(rep.size(), 10u);
    EXPECT_EQ(rep[1], kRepRefused) << "noMux=" << noMux;
    EXPECT_TRUE(c.closedByPeer(std::chrono::seconds(3)));
    const std::string want = noMux ? "CONNECT " + target + " 失败: 远端拨 " + target + " 失败"
                                   : "CONNECT " + target + " 失败: mux 远端拨 " + target + " 失败: kq1: mux 远端拨 " +
                                         target + " 失败";
    EXPECT_TRUE(b.logs.waitFor(std::regex_replace(want, std::regex(R"([.\[\]])"), R"(\$&)")))
        << ::testing::PrintToString(b.logs.lines());
  }
}

TEST(Connect, RelayWithoutMultiplexingIsGivenUpAfterOneTimeout) {
  kq1relay::RelayOptions o;
  o.noMux = true;
  auto relay = startRelay(o);
  TcpEcho echo;
  InProcessBridge b(relay->address(), kPsk);
  ASSERT_TRUE(b.bridge) << b.startError;
  const auto openLimit = fastTimings().mux.openTimeout;

  auto t0 = Steady::now();
  SocksClient first(b.bridge->tcpAddr());
  EXPECT_EQ(first.connect("127.0.0.1", portOf(echo.addr()))[1], kRepSuccess);
  // The bridge has to wait out the whole open timeout before it falls back, so the first
  // connection cannot be faster than that.
  EXPECT_GE(Steady::now() - t0, openLimit);
  expectEcho(first, "via its own session");
  EXPECT_TRUE(b.bridge->muxHolder().unsupported());
  // Giving up also lets go of the multiplexer, so later connections have none to try.
  EXPECT_EQ(b.bridge->muxHolder().held(), nullptr);

  t0 = Steady::now();
  SocksClient second(b.bridge->tcpAddr());
  EXPECT_EQ(second.connect("127.0.0.1", portOf(echo.addr()))[1], kRepSuccess);
  // Staying under one open timeout shows that the verdict is remembered between connections.
  EXPECT_LT(Steady::now() - t0, openLimit) << "no second try of the multiplexer";
  expectEcho(second, "and this one too");

  EXPECT_EQ(b.logs.matching("mux 不被对端支持 \\(旧中继\\?\\) -> 固定退回每连接一会话").size(), 1u);
  auto sessions = b.logs.matching(R"(CONNECT \S+ 会话=(\d+))");
  ASSERT_EQ(sessions.size(), 2u);
  // Without multiplexing each connection has a session of its own, so the two numbers must differ.
  EXPECT_NE(sessions[0][1], sessions[1][1]);
}

TEST(Connect, DeadMultiplexerIsRedialled) {
  auto relay = startRelay();
  TcpEcho echo;
  InProcessBridge b(relay->address(), kPsk);
  ASSERT_TRUE(b.bridge) << b.startError;
  {
    SocksClient c(b.bridge->tcpAddr());
    ASSERT_EQ(c.connect("127.0.0.1", portOf(echo.addr()))[1], kRepSuccess);
    expectEcho(c, "one");
  }
  // The client above is gone, but the holder keeps its multiplexer for later connections. It is
  // remembered here to compare sessions after the redial.
  auto first = b.bridge->muxHolder().held();
  ASSERT_NE(first, nullptr);
  relay->closeAllSessions();
  // The bridge notices the lost session with some delay, so this polls for up to 300 * 10 ms = 3
  // s. Connecting earlier could still pick up the old multiplexer.
  for (int i = 0; i < 300 && !first->Dead(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(first->Dead());

  SocksClient c(b.bridge->tcpAddr());
  ASSERT_EQ(c.connect("127.0.0.1", portOf(echo.addr()))[1], kRepSuccess);
  expectEcho(c, "two");
  auto second = b.bridge->muxHolder().held();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second->Session(), first->Session());
  // Losing a session says nothing about what the relay supports. If it set this flag, every later
  // connection would go without multiplexing.
  EXPECT_FALSE(b.bridge->muxHolder().unsupported());
}

TEST(Connect, UnreachableRelayFailsBothPathsWith05) {
  // Binding a port and closing it again gives an address where nothing is expected to listen, so
  // dialling it fails.
  auto closed = net::tcpListen(net::Addr::parse("127.0.0.1:0").value);
  const std::string nowhere = closed.value.localAddr().value.toString();
  closed.value.close();
  InProcessBridge b(nowhere, kPsk);
  ASSERT_TRUE(b.bridge) << b.startError;
  SocksClient c(b.bridge->tcpAddr());
  Bytes rep = c.connect("127.0.0.1", 9);
  ASSERT_EQ(rep.size(), 10u);
  EXPECT_EQ(rep[1], kRepRefused);
  // Both attempts leave their own log line, first the multiplexer's and then the connection's,
  // while the client gets a single reply.
  EXPECT_TRUE(b.logs.waitFor("mux 会话建立失败 \\(退回每连接一会话\\): .+"));
  EXPECT_TRUE(b.logs.waitFor("CONNECT 127\\.0\\.0\\.1:9 失败: .+"));
  EXPECT_FALSE(b.bridge->muxHolder().unsupported()) << "a failed dial is tried again next time";
}

// ---- the per-connection path against a scripted relay ----

class PerConnection : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration, not of this list. The relay, the log and
  // the socket pair must stay declared before ctx and app, which use them.
  PerConnection() : ctx{relay.addr(), kPsk, fastTimings(), logs.log}, app(std::move(pair.client)) {}
  ~PerConnection() override {
    // The handler runs on another thread and uses this fixture's members. Shutting the
    // application's socket makes it finish, and the wait keeps the members alive until then. After
    // finish() has taken the result the future is no longer valid, and there is nothing to wait
    // for.
    app.sock.shutdownBoth();
    if (result.valid()) result.wait();
  }
  void run() {
    // launch::async forces a separate thread; a deferred call would not start until its result was
    // asked for, and the test would wait for messages in vain.
    result = std::async(std::launch::async, [this] { return handleConnectLegacy(pair.server, ctx, kTarget); });
  }
  // The next message from the bridge, which must be reliable.
  Bytes next(std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    auto m = relay.nextNonPing(limit);
    // A timeout gives empty bytes, which looks the same as an empty message, so callers compare
    // with or check for content.
    if (!m) return {};
    EXPECT_TRUE(m->reliable);
    return m->data;
  }
  // Reads the connect message and answers it with a confirmation.
  void expectConnectAndConfirm() {
    // The connect message is one tag byte followed directly by the target text, without a length.
    ASSERT_EQ(textOf(next()), std::string(1, char(kConnConnect)) + kTarget);
    // sendReliable returns an error that tests true on failure, hence EXPECT_FALSE for a
    // successful send.
    EXPECT_FALSE(relay.sendReliable({0x03}));
    ASSERT_EQ(textOf(app.readN(10)), textOf(replyBytes(kRepSuccess)));
  }
  Error finish(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    // The wait is bounded because get() on a stuck handler would hang the test instead of failing
    // it.
    if (result.wait_for(limit) != std::future_status::ready) return Error::make("handler still running");
    return result.get();
  }

  static constexpr const char* kTarget = "t.example:80";
  ScriptedRelay relay{kPsk};
  LogCapture logs;
  TcpPair pair;
  Context ctx;
  SocksClient app;
  std::future<Error> result;
};

TEST_F(PerConnection, EarlyDataPiecesAndTheRelaysClose) {
  run();
  ASSERT_EQ(textOf(next()), std::string(1, char(kConnConnect)) + kTarget);
  // Data before the confirmation is kept and written after the reply.
  EXPECT_FALSE(relay.sendReliable({kConnData, 'e', 'a', 'r', 'l', 'y', '-'}));
  // An empty message has no tag to look at; it must be skipped without ending the connection.
  EXPECT_FALSE(relay.sendReliable({}));
  EXPECT_FALSE(relay.sendReliable({0x03}));
  EXPECT_FALSE(relay.sendReliable({kConnData, 'l', 'a', 't', 'e'}));
  // The ten reply bytes have to come first although data reached the bridge before the
  // confirmation; otherwise the application would take that data for the reply.
  EXPECT_EQ(textOf(app.readN(10)), textOf(replyBytes(kRepSuccess)));
  EXPECT_EQ(textOf(app.readN(10)), "early-late");
  EXPECT_TRUE(logs.waitFor(R"(CONNECT t\.example:80 会话=\d+)"));

  // One write of 5000 bytes travels as 1200, 1200, 1200, 1200 and 200.
  std::string sent(5000, '\0');
  // The factor 31 is odd, so the pattern runs through all 256 byte values, zero included, and
  // shows that the data is treated as binary.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 31);
  app.sendText(sent);
  std::string got;
  std::vector<size_t> sizes;
  while (got.size() < sent.size()) {
    Bytes m = next();
    ASSERT_FALSE(m.empty());
    ASSERT_EQ(m[0], kConnData);
    // The tag byte is not part of the piece's size.
    sizes.push_back(m.size() - 1);
    got.append(m.begin() + 1, m.end());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1200, 1200, 1200, 1200, 200}));
  EXPECT_EQ(got, sent);

  // Unknown tags are ignored; the relay's close ends the connection.
  EXPECT_FALSE(relay.sendReliable({0x7f, 'x'}));
  // This byte arriving proves that the unknown tag before it did not end the connection.
  EXPECT_FALSE(relay.sendReliable({kConnData, '!'}));
  EXPECT_FALSE(relay.sendReliable({kConnClose}));
  EXPECT_EQ(app.readAll(), "!");
  EXPECT_TRUE(finish().ok());
}

TEST_F(PerConnection, RefusalSilenceAndLostSessionBeforeTheAnswer) {
  struct Case {
    std::string name;
    std::function<void(ScriptedRelay&)> answer;
    uint8_t reply;
    std::string err;
  } cases[] = {
      {"close first", [](ScriptedRelay& r) { EXPECT_FALSE(r.sendReliable({kConnClose})); }, kRepRefused,
       "远端拨 t.example:80 失败"},
      {"no answer", [](ScriptedRelay&) {}, kRepFailure, "等服务端拨号结果超时"},
      {"session closed", [](ScriptedRelay& r) { r.ep()->CloseWithFrame(); }, kRepFailure, kq1::ErrClosed.message()},
  };
  for (const auto& c : cases) {
    TcpPair p;
    SocksClient a(std::move(p.client));
    auto f = std::async(std::launch::async, [&] { return handleConnectLegacy(p.server, ctx, kTarget); });
    ASSERT_EQ(textOf(next()), std::string(1, char(kConnConnect)) + kTarget) << c.name;
    c.answer(relay);
    Bytes rep = a.readN(10);
    ASSERT_EQ(rep.size(), 10u) << c.name;
    EXPECT_EQ(rep[1], c.reply) << c.name;
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.name;
    EXPECT_EQ(f.get().message(), c.err) << c.name;
  }
}

TEST_F(PerConnection, AfterTheApplicationStopsSendingAnswersStillArriveThenSilenceEndsIt) {
  run();
  expectConnectAndConfirm();
  app.sock.shutdownWrite();
  // The application's end of sending is passed to the relay as a close message, yet the other
  // direction stays open.
  EXPECT_EQ(next(), (Bytes{kConnClose}));
  // A half-closed connection still gets the rest of the answer.
  std::this_thread::sleep_for(fastTimings().quietAfterUpstream / 2);
  EXPECT_FALSE(relay.sendReliable({kConnData, 'r', 'e', 's', 't'}));
  EXPECT_EQ(textOf(app.readN(4)), "rest");
  // The relay never closes: the connection ends after the quiet limit.
  auto t0 = Steady::now();
  EXPECT_TRUE(finish().ok());
  // Timed from the arrival of the late data, not from the half-close, so that data must have
  // started the quiet period anew. 250 ms are allowed for slack.
  EXPECT_GE(Steady::now() - t0, fastTimings().quietAfterUpstream - std::chrono::milliseconds(250));
  EXPECT_EQ(app.readAll(), "");
}

TEST_F(PerConnection, ALostSessionEndsTheConnectionAtOnce) {
  run();
  expectConnectAndConfirm();
  relay.ep()->CloseWithFrame();
  auto t0 = Steady::now();
  // Once the connection is confirmed, a lost session is an ordinary end and not an error, unlike
  // in the rows that lose it before the answer.
  EXPECT_TRUE(finish().ok());
  EXPECT_LT(Steady::now() - t0, std::chrono::milliseconds(500));
  EXPECT_EQ(app.readAll(), "");
}

// ---- the stream pump against a scripted relay ----

class StreamPump : public ::testing::Test {
 protected:
  // The relay is declared before the bridge, so its address is ready here, and it is destroyed
  // after the bridge. The timings are a parameter so that a derived fixture can shorten them.
  explicit StreamPump(Timings t = fastTimings()) : b(relay.addr(), kPsk, t) {}
  // CONNECT through the bridge; the relay accepts. Returns the stream id.
  uint32_t open(SocksClient& c) {
    c.greet();
    c.sendBytes(Bytes{5, kCmdConnect, 0});
    c.sendBytes(socksAddrBytes("t.example", 80));
    auto m = relay.nextNonPing();
    // An open message is a tag byte, a four-byte stream id and the target text, so more than 5
    // bytes means that a target is present.
    EXPECT_TRUE(m && m->reliable && m->data.size() > 5 && m->data[0] == kq1::kMuxOpen);
    // EXPECT does not stop the function, so a missing message must be caught before it is
    // dereferenced.
    if (!m) return 0;
    EXPECT_EQ(std::string(m->data.begin() + 5, m->data.end()), "t.example:80");
    uint32_t id = kq1::getU32(m->data.data() + 1);
    // The acceptance repeats the bridge's id, which is how it finds the waiting stream.
    EXPECT_FALSE(relay.sendReliable(kq1::muxFrame(kq1::kMuxOpenOK, id)));
    EXPECT_EQ(textOf(c.readN(10)), textOf(replyBytes(kRepSuccess)));
    return id;
  }
  Bytes next() {
    auto m = relay.nextNonPing();
    return m ? m->data : Bytes{};
  }

  ScriptedRelay relay{kPsk};
  InProcessBridge b;
};

TEST_F(StreamPump, PiecesBothWaysAndTheRelaysClose) {
  ASSERT_TRUE(b.bridge) << b.startError;
  SocksClient c(b.bridge->tcpAddr());
  uint32_t id = open(c);
  std::string sent(5000, 'q');
  c.sendText(sent);
  std::vector<size_t> sizes;
  std::string got;
  while (got.size() < sent.size()) {
    Bytes m = next();
    ASSERT_GE(m.size(), 5u);
    ASSERT_EQ(m[0], kq1::kMuxData);
    ASSERT_EQ(kq1::getU32(m.data() + 1), id);
    // Five bytes of each message are header, tag and stream id; the rest is the piece.
    sizes.push_back(m.size() - 5);
    got.append(m.begin() + 5, m.end());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1200, 1200, 1200, 1200, 200}));
  EXPECT_FALSE(relay.sendReliable(kq1::muxFrame(kq1::kMuxData, id, bytesOf("answer"))));
  EXPECT_FALSE(relay.sendReliable(kq1::muxFrame(kq1::kMuxClose, id)));
  EXPECT_EQ(c.readAll(), "answer");
  // The bridge's close message goes out once the stream has ended.
  EXPECT_EQ(next(), kq1::muxFrame(kq1::kMuxClose, id));
}

TEST_F(StreamPump, SilenceAfterTheApplicationStopsClosesTheStream) {
  ASSERT_TRUE(b.bridge) << b.startError;
  SocksClient c(b.bridge->tcpAddr());
  uint32_t id = open(c);
  c.sock.shutdownWrite();
  std::this_thread::sleep_for(fastTimings().quietAfterUpstream / 2);
  EXPECT_FALSE(relay.sendReliable(kq1::muxFrame(kq1::kMuxData, id, bytesOf("late"))));
  EXPECT_EQ(textOf(c.readN(4)), "late");
  auto t0 = Steady::now();
  // Unlike the per-connection path, the half-close sends the relay nothing by itself. An early
  // close message would be returned here at once and fail the timing check below.
  EXPECT_EQ(next(), kq1::muxFrame(kq1::kMuxClose, id));
  EXPECT_GE(Steady::now() - t0, fastTimings().quietAfterUpstream - std::chrono::milliseconds(250));
  EXPECT_EQ(c.readAll(), "");
}

// A client that stops reading for longer than the stall limit loses the rest
// of the stream; it must learn that from a reset, not from an orderly end.
class StalledReader : public StreamPump {
 protected:
  StalledReader() : StreamPump(timings()) {}
  // Static because it is called for the base constructor's argument, before this object's own part
  // exists.
  static Timings timings() {
    Timings t = fastTimings();
    // A short stall limit makes the bridge give up soon after its buffers are full.
    t.mux.streamStall = std::chrono::milliseconds(300);
    return t;
  }
};

TEST_F(StalledReader, CutOffStreamEndsTheConnectionWithAReset) {
  ASSERT_TRUE(b.bridge) << b.startError;
  SocksClient c(b.bridge->tcpAddr());
  uint32_t id = open(c);
  const Bytes piece(1200, 'z');
  size_t sent = 0;
  bool closeSeen = false;
  // The client reads nothing: socket buffers, then the stream's queue fill
  // up, and after the stall limit the bridge gives the stream up.
  for (uint32_t i = 0; i < 40000 && !closeSeen; ++i) {
    Error e = relay.sendReliable(kq1::muxFrame(kq1::kMuxData, id, piece));
    EXPECT_FALSE(e) << e.message();
    sent += piece.size();
    if (i % 256 == 255) {
      while (auto m = relay.nextNonPing(std::chrono::milliseconds(1)))
        if (m->data == kq1::muxFrame(kq1::kMuxClose, id)) closeSeen = true;
    }
  }
  for (int i = 0; i < 50 && !closeSeen; ++i)
    if (auto m = relay.nextNonPing(std::chrono::milliseconds(100)); m && m->data == kq1::muxFrame(kq1::kMuxClose, id))
      closeSeen = true;
  ASSERT_TRUE(closeSeen) << "the stream was never given up";

  size_t got = 0;
  bool reset = false;
  char buf[65536];
  for (;;) {
    auto r = c.sock.recvSome(buf, sizeof buf);
    if (!r.ok()) {
      // Waiting in vain for the rest is no reset.
      reset = !net::isTimeoutCode(r.err.code());
      EXPECT_TRUE(reset) << "after " << got << " bytes the connection neither ended nor was reset";
      break;
    }
    if (r.value == 0) break;
    got += r.value;
  }
  EXPECT_LT(got, sent);
  EXPECT_TRUE(reset) << "a cut-off stream read as complete after " << got << " of " << sent << " bytes";
}

// The same with a stall limit longer than the relay could keep resending a
// message at every timer pass: it must back off while the bridge holds the
// message back, so the session outlives the stall and carries the other
// streams on once the stalled one is given up.
class LongStall : public StreamPump {
 protected:
  LongStall() : StreamPump(timings()) {}
  static Timings timings() {
    Timings t = fastTimings();
    t.mux.streamStall = std::chrono::seconds(2);
    return t;
  }
};

TEST_F(LongStall, OnlyTheStalledStreamIsGivenUpAndTheSessionGoesOn) {
  ASSERT_TRUE(b.bridge) << b.startError;
  SocksClient stuck(b.bridge->tcpAddr()), live(b.bridge->tcpAddr());
  const uint32_t stuckId = open(stuck), liveId = open(live);
  const auto session = relay.ep();
  // live's client reads everything that comes; stuck's reads nothing.
  std::mutex mu;
  std::string liveGot;
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      auto r = live.sock.recvSome(buf, sizeof buf);
      if (!r.ok() || r.value == 0) return;
      std::lock_guard<std::mutex> l(mu);
      liveGot.append(buf, r.value);
    }
  });
  // Also when an assertion ends the test early.
  struct StopReader {
    SocksClient& c;
    std::thread& t;
    ~StopReader() {
      c.sock.shutdownBoth();
      t.join();
    }
  } stopReader{live, reader};
  auto livePiece = [](uint32_t n) {
    std::string p = "live " + std::to_string(n) + ";";
    return Bytes(p.begin(), p.end());
  };
  const Bytes piece(1200, 'z');
  std::string liveSent;
  uint32_t liveN = 0;
  bool closeSeen = false;
  for (uint32_t i = 0; i < 40000 && !closeSeen; ++i) {
    Error e = relay.sendReliable(kq1::muxFrame(kq1::kMuxData, stuckId, piece));
    ASSERT_FALSE(e) << "piece " << i << " for the stalled stream: " << e.message();
    if (i % 16 == 0) {
      const Bytes p = livePiece(liveN++);
      e = relay.sendReliable(kq1::muxFrame(kq1::kMuxData, liveId, p));
      ASSERT_FALSE(e) << "piece for the live stream: " << e.message();
      liveSent.append(p.begin(), p.end());
    }
    if (i % 256 == 255) {
      while (auto m = relay.nextNonPing(std::chrono::milliseconds(1)))
        if (m->data == kq1::muxFrame(kq1::kMuxClose, stuckId)) closeSeen = true;
    }
  }
  for (int i = 0; i < 50 && !closeSeen; ++i)
    if (auto m = relay.nextNonPing(std::chrono::milliseconds(100));
        m && m->data == kq1::muxFrame(kq1::kMuxClose, stuckId))
      closeSeen = true;
  ASSERT_TRUE(closeSeen) << "the stalled stream was never given up";

  // The live stream got all of its data, in order, after the stall too.
  for (uint32_t k = 0; k < 10; ++k) {
    const Bytes p = livePiece(liveN++);
    ASSERT_FALSE(relay.sendReliable(kq1::muxFrame(kq1::kMuxData, liveId, p)));
    liveSent.append(p.begin(), p.end());
  }
  const auto deadline = Steady::now() + std::chrono::seconds(10);
  for (;;) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (liveGot.size() >= liveSent.size() || Steady::now() > deadline) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(liveGot, liveSent);
  }
  // And it still works both ways, on the same session.
  live.sendText("up");
  Bytes m = next();
  EXPECT_EQ(m, kq1::muxFrame(kq1::kMuxData, liveId, bytesOf("up")));
  EXPECT_EQ(relay.ep(), session) << "the bridge dialled a new session";
  EXPECT_FALSE(session->closed());
  EXPECT_EQ(session->stats().GaveUp, 0u);
  SocksClient third(b.bridge->tcpAddr());
  EXPECT_NE(open(third), 0u);
  // The bridge logs the connection after its reply.
  const auto connectLine = R"(CONNECT \S+ mux会话=(\d+))";
  for (int i = 0; i < 500 && b.logs.matching(connectLine).size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto lines = b.logs.matching(connectLine);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0][1], lines[2][1]) << "one session for all three";
  EXPECT_EQ(lines[1][1], lines[2][1]) << "one session for all three";
}

}  // namespace
}  // namespace qx::kq1bridge
