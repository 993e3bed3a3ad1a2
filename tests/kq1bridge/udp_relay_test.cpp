// UDP ASSOCIATE's datagram side, in-process: a small SOCKS5 UDP client, the
// reference relay with a UDP echo server behind it, and a scripted relay
// that shows the bridge's datagram messages and answers with any it likes.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "kq1/fixtures.h"
#include "kq1bridge/helpers.h"
#include "kq1bridge/testing_bytes.h"
#include "kq1relay/relay.h"

namespace qx::kq1bridge {
namespace {

using kq1::testing::ScriptedRelay;
using kq1::testing::UdpEcho;
using namespace testing;
using testing_bytes::hex;

const Bytes kPsk = bytesOf("udp-test-key");

// Overwrites any psk in the options, so the relay and the bridges built with kPsk share one key.
// The check is EXPECT because gtest's ASSERT macros return without a value and cannot be used in a
// function that returns one.
std::unique_ptr<kq1relay::Relay> startRelay(kq1relay::RelayOptions o = {}) {
  o.psk = kPsk;
  auto r = kq1relay::Relay::start(o);
  EXPECT_TRUE(r.ok()) << r.err.message();
  return std::move(r.value);
}

// Gives the SOCKS form of an endpoint, used as a destination when sending and, through headerFrom,
// as the source expected in an answer.
Bytes addrOf(const std::string& hostPort) {
  auto a = net::Addr::parse(hostPort).value;
  return socksAddrBytes(a.ip(), a.port());
}

// The SOCKS header a datagram from hostPort carries back to the client.
std::string headerFrom(const std::string& hostPort) { return "000000" + hex(addrOf(hostPort)); }

// Waits until cond holds or the limit passes.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  // The steady clock keeps the limit right even if the system time is changed while waiting.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return cond();
}

TEST(UdpRelay, DatagramToAnEchoServerAndBack) {
  auto relay = startRelay();
  UdpEcho echo;
  InProcessBridge b(relay->address(), kPsk);
  ASSERT_TRUE(b.bridge) << b.startError;
  UdpSocksClient c;
  const uint16_t echoPort = net::Addr::parse(echo.addr()).value.port();
  for (const auto& [host, payload] :
       std::vector<std::pair<std::string, std::string>>{{"127.0.0.1", "by address"},
                                                        {"localhost", "by name"},
                                                        {"127.0.0.1", std::string(1400, 'z')}}) {
    c.sendTo(b.bridge->udpAddr(), socksAddrBytes(host, echoPort), bytesOf(payload));
    auto d = c.recv();
    ASSERT_TRUE(d.has_value()) << host;
    // Answers name their real source: the echo server's address.
    EXPECT_EQ(hex(*d), headerFrom(echo.addr()) + hex(payload)) << host;
  }
  EXPECT_EQ(relay->counters().handshakes.load(), 1u) << "one session for every datagram";
  EXPECT_TRUE(b.logs.waitFor(R"(UDP -> sess=\d+ 127\.0\.0\.1:\d+ n=10)"));
  EXPECT_TRUE(b.logs.waitFor(R"(UDP <- sess=\d+ src=127\.0\.0\.1:\d+ n=10)"));
  EXPECT_TRUE(b.logs.waitFor(R"(udp in n=\d+ from=127\.0\.0\.1:\d+ head=00000001)"));
}

// Puts a bridge in front of a relay that the test itself plays. What a client sends comes out of
// next() as the raw message, and what the test passes to relay.sendDatagram goes back through the
// bridge to a client.
class ScriptedUdp : public ::testing::Test {
 protected:
  // No keepalive pings: the relay's view shows only datagrams.
  static Timings quiet() {
    Timings t = fastTimings();
    t.udpKeepaliveEvery = std::chrono::hours(1);
    return t;
  }
  ScriptedUdp() : b(relay.addr(), kPsk, quiet()) {}
  // The next datagram message (not a ping) the relay got.
  std::optional<Bytes> next(std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
    // Returns nullopt when nothing but pings came within the limit, so tests use it both to wait
    // for a message and to prove silence. A message that arrives must have travelled as an
    // unreliable datagram.
    auto m = relay.nextNonPing(limit);
    if (!m) return std::nullopt;
    EXPECT_FALSE(m->reliable);
    return m->data;
  }
  // Must stay declared before b: members are built in this order, b's constructor needs the
  // relay's address, and b is destroyed first while the relay still exists.
  ScriptedRelay relay{kPsk};
  InProcessBridge b;
};

// The bridge turns the binary SOCKS address into "host:port" text. IPv6 gets brackets, so that the
// colons of ::1 cannot be confused with the one before the port 5353.
TEST_F(ScriptedUdp, MessagesCarryTheDestinationAsText) {
  ASSERT_TRUE(b.bridge) << b.startError;
  UdpSocksClient c;
  // 255 is the longest name a SOCKS address can hold, because its length field is a single byte.
  const std::string name255(255, 'd');
  struct Case {
    Bytes addr;
    std::string text;
  } cases[] = {
      {socksAddrBytes("10.0.0.1", 53), "10.0.0.1:53"},
      {socksAddrBytes("::1", 5353), "[::1]:5353"},
      {socksAddrBytes("game.example", 27015), "game.example:27015"},
      {socksAddrBytes(name255, 1), name255 + ":1"},  // the full 255-byte name
  };
  for (const auto& k : cases) {
    c.sendTo(b.bridge->udpAddr(), k.addr, bytesOf("data"));
    auto m = next();
    ASSERT_TRUE(m.has_value()) << k.text;
    EXPECT_EQ(hex(*m), hex(udpMessage(k.text, bytesOf("data")))) << k.text;
  }
}

// The bad datagrams go first and the good one last. If the bridge forwarded a bad one, it would
// show up in place of "whole" or during the short wait at the end.
TEST_F(ScriptedUdp, FragmentsAndMalformedDatagramsAreDropped) {
  ASSERT_TRUE(b.bridge) << b.startError;
  UdpSocksClient c;
  const auto to = b.bridge->udpAddr();
  // Sends bytes without the framing c.sendTo adds, which is what lets the cases below have broken
  // headers. sendTo returns an error that tests as false on success.
  auto raw = [&](const Bytes& d) { EXPECT_FALSE(c.sock.sendTo(d.data(), d.size(), to)); };
  // The last argument is the fragment number; any value other than 0 marks a piece of a larger
  // datagram, even though the rest of this one is well formed.
  c.sendTo(to, socksAddrBytes("10.0.0.1", 53), bytesOf("fragment"), 1);
  raw({0, 1, 0, 1, 10, 0, 0, 1, 0, 53, 'r'});  // reserved byte set
  raw({0, 0, 0});                              // too short
  // Type 1 needs four address bytes and two port bytes, but only three bytes follow.
  raw({0, 0, 0, 1, 10, 0, 0});                 // address cut short
  // The length byte promises a 9-byte name and only two bytes are there.
  raw({0, 0, 0, 3, 9, 'a', 'b'});              // name cut short
  raw({0, 0, 0, 9, 1, 2, 3, 4, 5, 6, 7});      // unknown type
  c.sendTo(to, socksAddrBytes("10.0.0.1", 53), bytesOf("whole"));
  auto m = next();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(hex(*m), hex(udpMessage("10.0.0.1:53", bytesOf("whole")))) << "the first message is the good one";
  // Catches a dropped datagram that was merely slow to be forwarded.
  EXPECT_FALSE(next(std::chrono::milliseconds(300)).has_value());
}

// Two clients share the bridge's one UDP address, so an answer can be delivered only by
// remembering who sent to its source. Each step sends, waits until the relay has the message, and
// then injects an answer by hand.
TEST_F(ScriptedUdp, AnswersGoToTheClientThatLastSentToTheirSource) {
  ASSERT_TRUE(b.bridge) << b.startError;
  UdpSocksClient a, c;
  const auto to = b.bridge->udpAddr();
  const Bytes dns = socksAddrBytes("10.0.0.1", 53), game = socksAddrBytes("10.0.0.2", 27015);
  auto answer = [&](const std::string& from, const std::string& text) {
    EXPECT_FALSE(relay.sendDatagram(udpMessage(from, bytesOf(text))));
  };
  // Checks both sides: the right client gets the datagram with the source in its header, and the
  // other one stays silent for 200 ms. A failed ASSERT leaves only this lambda, not the test.
  auto expectAt = [&](UdpSocksClient& who, UdpSocksClient& other, const std::string& from, const std::string& text) {
    auto got = who.recv();
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(hex(*got), headerFrom(from) + hex(text));
    EXPECT_FALSE(other.recv(std::chrono::milliseconds(200)).has_value()) << text;
  };

  a.sendTo(to, dns, bytesOf("a asks dns"));
  // Waiting for the message here fixes the order: the bridge has handled a's datagram before c
  // sends, so c really is the last sender.
  ASSERT_TRUE(next().has_value());
  c.sendTo(to, game, bytesOf("c plays"));
  ASSERT_TRUE(next().has_value());
  // c sent last, but dns answers a, which asked it.
  answer("10.0.0.1:53", "dns to a");
  expectAt(a, c, "10.0.0.1:53", "dns to a");
  answer("10.0.0.2:27015", "game to c");
  expectAt(c, a, "10.0.0.2:27015", "game to c");

  // The latest to send to a destination gets its answers.
  c.sendTo(to, dns, bytesOf("c asks dns too"));
  ASSERT_TRUE(next().has_value());
  answer("10.0.0.1:53", "dns to c");
  expectAt(c, a, "10.0.0.1:53", "dns to c");

  // A source nobody sent to: the client that sent last. A dropped datagram
  // (a fragment) still makes its sender the last client.
  a.sendTo(to, game, bytesOf("fragment"), 1);
  // A fragment produces no message at the relay, so there is nothing to wait for with next(); the
  // pause gives the bridge time to read it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  answer("10.0.0.9:7", "to the last");
  expectAt(a, c, "10.0.0.9:7", "to the last");
  // ... but the fragment was no datagram to the game server.
  answer("10.0.0.2:27015", "still c");
  expectAt(c, a, "10.0.0.2:27015", "still c");
}

TEST(ReplyRoutes, OneSpellingPerAddressAndABound) {
  ReplyRoutes r;
  const auto a = net::Addr::parse("127.0.0.1:1000").value, c = net::Addr::parse("127.0.0.1:2000").value;
  r.set("[::1]:53", a);
  EXPECT_EQ(r.get("[0:0::1]:53"), a);
  EXPECT_EQ(r.get("[::1]:54"), net::Addr());
  r.set("dns.example:53", c);
  EXPECT_EQ(r.get("dns.example:53"), c);
  // Past the bound the least recently used destination is forgotten.
  r.set("10.0.0.1:1", a);
  for (int i = 2; i <= static_cast<int>(kMaxReplyRoutes); ++i)
    r.set("10.0.1." + std::to_string(i % 250) + ":" + std::to_string(i), c);
  r.set("10.0.0.1:1", c);  // used again: kept
  r.set("10.9.9.9:9", a);
  EXPECT_EQ(r.size(), kMaxReplyRoutes);
  EXPECT_EQ(r.get("[::1]:53"), net::Addr()) << "the oldest went";
  EXPECT_EQ(r.get("10.0.0.1:1"), c);
  EXPECT_EQ(r.get("10.9.9.9:9"), a);
}

TEST_F(ScriptedUdp, AnswerShapes) {
  ASSERT_TRUE(b.bridge) << b.startError;
  UdpSocksClient c;
  c.sendTo(b.bridge->udpAddr(), socksAddrBytes("10.0.0.1", 53), bytesOf("hi"));
  ASSERT_TRUE(next().has_value());
  struct Case {
    Bytes msg;
    std::string want;  // hex of the client datagram; empty: nothing arrives
  } cases[] = {
      {udpMessage("[2001:db8::1]:443", bytesOf("v6")),
       "000000"
       "04"
       "20010db8000000000000000000000001"
       "01bb" +
           hex(std::string("v6"))},  // a 22-byte header
      {udpMessage("srv.example:7", bytesOf("n")),
       "000000"
       "03"
       "0b" +
           hex(std::string("srv.example")) +
           "0007"
           "6e"},
      {udpMessage(std::string(256, 'x') + ":1", bytesOf("long")), ""},  // no room for the name
      {udpMessage("no-port", bytesOf("p")), ""},
      {Bytes{0x03, 0x00, 0x20, 'a'}, ""},  // length beyond the message
      {Bytes{0x03, 0x00}, ""},
      {Bytes{0x00, 'p', 'o', 'n', 'g'}, ""},  // a pong, whatever follows it
      {Bytes{0x42, 1, 2, 3}, ""},
      {udpMessage("10.0.0.2:9", {}),
       "000000"
       "01"
       "0a000002"
       "0009"},  // an empty datagram
  };
  for (const auto& k : cases) {
    EXPECT_FALSE(relay.sendDatagram(k.msg));
    auto d = c.recv(std::chrono::milliseconds(k.want.empty() ? 200 : 2000));
    if (k.want.empty()) {
      EXPECT_FALSE(d.has_value()) << hex(k.msg);
    } else {
      ASSERT_TRUE(d.has_value()) << hex(k.msg);
      EXPECT_EQ(hex(*d), k.want);
    }
  }
}

TEST(UdpRelay, TwoClientsTalkingToTwoServersAtOnceGetOnlyTheirOwnAnswers) {
  // A game and its voice chat: two associations at once, 1,000 messages
  // each, through the real relay to two echo servers.
  auto relay = startRelay();
  UdpEcho game, voice;
  InProcessBridge b(relay->address(), kPsk);
  ASSERT_TRUE(b.bridge) << b.startError;
  // The counters need no lock: each Flow is changed by a single thread, and the test reads them
  // after join().
  struct Flow {
    std::string name;
    const UdpEcho& echo;
    size_t answered = 0, foreign = 0, resent = 0;
  };
  Flow flows[] = {{"game", game}, {"voice", voice}};
  auto run = [&](Flow& f) {
    UdpSocksClient c;
    const Bytes dst = addrOf(f.echo.addr());
    for (int i = 0; i < 1000; ++i) {
      const std::string msg = f.name + " " + std::to_string(i);
      const std::string want = headerFrom(f.echo.addr()) + hex(msg);
      // Datagrams may be lost on a busy machine: ask again after a while.
      for (int attempt = 0; attempt < 20; ++attempt) {
        if (attempt > 0) ++f.resent;
        c.sendTo(b.bridge->udpAddr(), dst, bytesOf(msg));
        bool done = false;
        // Keeps reading past datagrams that are not the wanted one, such as a late second echo of
        // an earlier message that was sent twice.
        while (auto d = c.recv(std::chrono::milliseconds(300))) {
          const std::string got = hex(*d);
          // Every payload starts with its flow's name, so a datagram without that name in hex
          // belongs to the other client. A late echo of this flow's own message is not counted.
          if (got.find(hex(f.name + " ")) == std::string::npos) ++f.foreign;
          if (got == want) {
            done = true;
            break;
          }
        }
        if (done) {
          ++f.answered;
          break;
        }
      }
    }
  };
  std::thread other([&] { run(flows[1]); });
  run(flows[0]);
  other.join();
  for (const auto& f : flows) {
    EXPECT_EQ(f.answered, 1000u) << f.name;
    EXPECT_EQ(f.foreign, 0u) << f.name << " got answers meant for the other client";
    std::printf("%s: 1000 answered, %zu asked again\n", f.name.c_str(), f.resent);
  }
  EXPECT_EQ(relay->counters().handshakes.load(), 1u) << "both share the one UDP session";
}

TEST(UdpRelay, OversizedDatagramIsRefusedAndTheSessionGoesOn) {
  auto relay = startRelay();
  UdpEcho echo;
  InProcessBridge b(relay->address(), kPsk);
  ASSERT_TRUE(b.bridge) << b.startError;
  UdpSocksClient c;
  // 1 << 20 bytes is 1 MiB, ample for handing the system one datagram of almost 64 KiB.
  EXPECT_FALSE(c.sock.setSendBuffer(1 << 20));
  // Seven bytes for an IPv4 address: type, four address bytes and two for the port. The big
  // payload below is therefore 65507 - 3 - 7 = 65497 bytes, and the client's datagram is exactly
  // 65507.
  const Bytes dst = addrOf(echo.addr());
  // Opens the session first, so there is one to compare with after the refusal.
  c.sendTo(b.bridge->udpAddr(), dst, bytesOf("warm up"));
  ASSERT_TRUE(c.recv().has_value());
  auto session = b.bridge->udpRelay().current();
  ASSERT_NE(session, nullptr);
  // The largest datagram IPv4 carries; with the relay header it outgrows one frame.
  c.sendTo(b.bridge->udpAddr(), dst, Bytes(65507 - 3 - dst.size(), 'o'));
  EXPECT_TRUE(b.logs.waitFor("UDP 发送失败: .+"));
  c.sendTo(b.bridge->udpAddr(), dst, bytesOf("still here"));
  auto d = c.recv();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(hex(*d), headerFrom(echo.addr()) + hex(std::string("still here")));
  // The same session object must still be current: a datagram too big for a frame costs only
  // itself.
  EXPECT_EQ(b.bridge->udpRelay().current(), session);
}

// Runs the same steps with a relay that answers pings and with one that ignores them, so the
// session's end can be put down to the missing pongs alone.
TEST(UdpRelay, UnansweredPingsReplaceTheSession) {
  for (bool dropPings : {false, true}) {
    kq1relay::RelayOptions o;
    o.dropPings = dropPings;
    auto relay = startRelay(o);
    UdpEcho echo;
    InProcessBridge b(relay->address(), kPsk);
    ASSERT_TRUE(b.bridge) << b.startError;
    UdpSocksClient c;
    c.sendTo(b.bridge->udpAddr(), addrOf(echo.addr()), bytesOf("one"));
    ASSERT_TRUE(c.recv().has_value());
    auto first = b.bridge->udpRelay().current();
    ASSERT_NE(first, nullptr);
    // Several keepalive periods: two misses in a row end the session.
    const auto t = fastTimings();
    // Four full rounds of ping interval plus pong wait, twice the two misses needed, which leaves
    // slack on a slow machine.
    std::this_thread::sleep_for((t.udpKeepaliveEvery + t.udpPongWait) * 4);
    EXPECT_EQ(first->alive(), !dropPings);
    EXPECT_EQ(b.bridge->udpRelay().current() == nullptr, dropPings);

    // Nothing reopens a session in the background; this datagram does, and it must itself be
    // delivered rather than lost.
    c.sendTo(b.bridge->udpAddr(), addrOf(echo.addr()), bytesOf("two"));
    ASSERT_TRUE(c.recv().has_value()) << "dropPings=" << dropPings;
    auto second = b.bridge->udpRelay().current();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second == first, !dropPings);
    EXPECT_EQ(relay->counters().handshakes.load(), dropPings ? 2u : 1u);
    if (!dropPings) {
      EXPECT_TRUE(b.logs.waitFor(R"(pong sess=\d+)"));
    }
  }
}

TEST(UdpRelay, ASessionTheRelayClosedIsReplacedAtTheNextDatagram) {
  auto relay = startRelay();
  UdpEcho echo;
  Timings slowKeepalive = fastTimings();
  // With pings an hour apart, only the relay's closing can end the session here.
  slowKeepalive.udpKeepaliveEvery = std::chrono::hours(1);
  InProcessBridge b(relay->address(), kPsk, slowKeepalive);
  ASSERT_TRUE(b.bridge) << b.startError;
  UdpSocksClient c;
  c.sendTo(b.bridge->udpAddr(), addrOf(echo.addr()), bytesOf("one"));
  ASSERT_TRUE(c.recv().has_value());
  auto first = b.bridge->udpRelay().current();
  relay->closeAllSessions();
  // The close reaches the bridge over the network on another thread, so it has to be waited for.
  ASSERT_TRUE(eventually([&] { return !first->alive(); }));
  EXPECT_EQ(b.bridge->udpRelay().current(), nullptr);
  c.sendTo(b.bridge->udpAddr(), addrOf(echo.addr()), bytesOf("two"));
  auto d = c.recv();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(hex(*d), headerFrom(echo.addr()) + hex(std::string("two")));
  EXPECT_EQ(relay->counters().handshakes.load(), 2u);
}

TEST(UdpRelay, UnreachableRelayDropsTheDatagramAndTriesAgainNextTime) {
  // Listening on port 0 and closing at once yields a port that was just free, so connecting to it
  // should be refused.
  auto closed = net::tcpListen(net::Addr::parse("127.0.0.1:0").value);
  const std::string nowhere = closed.value.localAddr().value.toString();
  closed.value.close();
  InProcessBridge b(nowhere, kPsk);
  ASSERT_TRUE(b.bridge) << b.startError;
  UdpSocksClient c;
  // Each datagram must cause its own connection attempt, hence two failure lines; a remembered
  // failure would leave only one.
  for (int i = 0; i < 2; ++i) c.sendTo(b.bridge->udpAddr(), socksAddrBytes("10.0.0.1", 53), bytesOf("x"));
  ASSERT_TRUE(eventually([&] { return b.logs.matching("UDP 会话建立失败: .+").size() == 2; }, std::chrono::seconds(15)));
  EXPECT_EQ(b.bridge->udpRelay().current(), nullptr);
}

// In a network namespace of its own (the child of a fork, so this process
// keeps its network) with four ports to hand out and the UDP side of three of
// them held, as other programs would hold them: a listener on port 0 must
// settle on the fourth. Exit codes: 0 passed, 77 no namespace here, others
// the failed step.
int portZeroSettlesOnAPortFreeForBoth() {
  if (unshare(CLONE_NEWNET) != 0) return 77;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  ifr.ifr_flags = IFF_UP | IFF_RUNNING;
  if (fd < 0 || ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) return 2;
  ::close(fd);
  std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "40000 40003";
  for (uint16_t port : {40000, 40001, 40002}) {
    // Plain sockets, without address sharing.
    int held = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (held < 0 || ::bind(held, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return 3;
  }
  for (int run = 0; run < 8; ++run) {
    LogCapture logs;
    BridgeConfig cfg;
    cfg.listen = "127.0.0.1:0";
    cfg.server = "127.0.0.1:9";
    cfg.psk = kPsk;
    auto b = Bridge::start(cfg, logs.log);
    if (!b.ok()) return 4;
    if (b.value->udpAddr().port() != 40003 || b.value->tcpAddr().port() != 40003) {
      std::fprintf(stderr, "ports tcp %d udp %d\n", b.value->tcpAddr().port(), b.value->udpAddr().port());
      return 5;
    }
  }
  return 0;
}

TEST(BridgeListen, PortZeroSettlesOnAPortWhoseUdpSideIsFreeToo) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(portZeroSettlesOnAPortFreeForBoth());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private network namespace here (needs root)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed step " << WEXITSTATUS(status);
}

}  // namespace
}  // namespace qx::kq1bridge
