// The endpoint built on its own (no engine around it) against wireguard-go:
// through heavy loss and a tunnel gone silent, across rekeying on an
// injected clock, and with a captured packet replayed at it.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "engine/logger.h"
#include "engine/options.h"
#include "engine/outbound/wireguard.h"
#include "fixtures/wireguard/wg_peer.h"
#include "support/test_support.h"

namespace qx::engine {
namespace {

using qx::testing::TunnelServers;
using qx::testing::WgPeer;

// Goes through the real decoder, so the endpoint gets its options just as the engine would hand
// them over. Decoded endpoints are listed among the outbounds; without one of this kind the result
// is empty options.
OutboundOptions optionsFor(const Json& endpoint) {
  Json doc = {{"endpoints", Json::array({endpoint})}};
  auto o = decodeOptions(doc.dump(), defaultRegistry());
  EXPECT_TRUE(o.ok()) << o.err.message();
  for (auto& e : o.value.outbounds)
    if (e.kind == "wireguard") return e;
  return {};
}

// GET path from the HTTP server behind the peer through the endpoint.
Result<std::string> get(WireGuardEndpoint& ep, int port, const std::string& path, std::chrono::seconds limit) {
  DialControl ctl;
  // The limit applies to the dial and again to each wait for data, so a slow but steady download
  // may take longer than limit in total.
  ctl.timeout = limit;
  auto s = ep.dialTcp(Destination::fromHost(WgPeer::kPeerIP, static_cast<uint16_t>(port)), ctl, nullptr);
  if (!s.ok()) return s.err;
  if (auto err = s.value.setRecvTimeout(limit)) return err;
  // With "Connection: close" the end of the stream marks the end of the body, and no length has to
  // be parsed.
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: peer\r\nConnection: close\r\n\r\n";
  if (auto err = s.value.sendAll(req.data(), req.size())) return err;
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = s.value.recvSome(buf, sizeof buf);
    if (!n.ok()) return n.err;
    // Zero bytes means that the server has closed its side: the reply is complete.
    if (n.value == 0) break;
    out.append(buf, n.value);
  }
  // The body starts after the blank line, four characters long. The status line goes with the
  // headers, so callers judge the reply by its body.
  auto body = out.find("\r\n\r\n");
  if (body == std::string::npos) return Error::make("no HTTP reply: " + out);
  return out.substr(body + 4);
}

// A UDP relay between the endpoint and the peer that keeps what the peer
// sends, and drops everything both ways while silenced.
class Recorder {
 public:
  // front_ stays unconnected because the endpoint's address is learned from its datagrams, while
  // back_ is connected to the one peer. The thread starts last, once both sockets exist.
  explicit Recorder(const net::Addr& peer) {
    front_ = std::move(net::udpBind(net::Addr::fromIP("127.0.0.1", 0).value).value);
    back_ = std::move(net::udpConnect(peer).value);
    thread_ = std::thread([this] { run(); });
  }
  ~Recorder() {
    // stop_ is set before the sockets are shut down, so a thread woken by the shutdown finds it
    // set. The join comes before the members that run() uses are destroyed.
    stop_ = true;
    front_.shutdownBoth();
    back_.shutdownBoth();
    thread_.join();
  }
  net::Addr addr() const { return front_.localAddr().value; }
  // Returns a copy made under the lock, so the caller can walk it while the relay goes on
  // recording.
  std::vector<std::vector<uint8_t>> fromPeer() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  void silence(bool on) { silent_ = on; }
  // Sends from front_, so to the endpoint the packet comes from the peer's usual address. The
  // endpoint must have sent something before, or client_ is not known yet.
  void replay(const std::vector<uint8_t>& d) {
    std::lock_guard<std::mutex> l(mu_);
    EXPECT_FALSE(front_.sendTo(d.data(), d.size(), client_));
  }

 private:
  void run() {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      std::vector<net::PollItem> items = {{front_.handle(), true}, {back_.handle(), true}};
      // The wait is limited to 100 ms so that the loop gets back to checking stop_ even when no
      // traffic passes.
      if (net::pollSockets(items, std::chrono::milliseconds(100))) return;
      if (items[0].readable) {
        net::Addr from;
        auto n = front_.recvFrom(buf.data(), buf.size(), &from);
        if (!n.ok() || stop_) return;
        // Checked after the read, not before: a silenced datagram has to be taken off the socket
        // and lost, or it would wait in the queue and be delivered when the silence ends.
        if (silent_) continue;
        {
          std::lock_guard<std::mutex> l(mu_);
          // Updated with every forwarded datagram, so replies follow the endpoint if it changes
          // its port.
          client_ = from;
        }
        (void)back_.send(buf.data(), n.value);  // lost, as UDP allows: the tunnel resends
      }
      if (items[1].readable) {
        auto n = back_.recv(buf.data(), buf.size());
        // An error here does not end the relay: a connected UDP socket also reports a peer that is
        // not listening as a failed receive, and the peer may come back.
        if (!n.ok() || stop_ || silent_) continue;
        std::lock_guard<std::mutex> l(mu_);
        // Recorded before it is passed on, so a test that has received a reply through the
        // endpoint is sure to find its packet in fromPeer().
        seen_.emplace_back(buf.begin(), buf.begin() + static_cast<long>(n.value));
        (void)front_.sendTo(buf.data(), n.value, client_);  // lost, as UDP allows: the tunnel resends
      }
    }
  }
  net::Socket front_, back_;
  std::thread thread_;
  // Both flags are set by the test's thread and read by the relay's without the lock, hence
  // atomic.
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false};
  // Guards client_ and seen_, which the relay thread writes and the test reads through replay()
  // and fromPeer().
  std::mutex mu_;
  net::Addr client_;
  std::vector<std::vector<uint8_t>> seen_;
};

// Endpoints are locals of the tests, so they are gone before the servers and the peer here are
// destroyed.
class WgPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = qx::testing::wgPeerUnavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_FALSE(peer.start()) << peer.daemonOutput();
    servers = std::make_unique<TunnelServers>(peer.netns());
    ASSERT_TRUE(servers->ok());
  }
  // The endpoint's options with the peer reached at addr instead.
  OutboundOptions optionsVia(const net::Addr& addr) {
    // Only the address and port change. Keys and allowed IPs stay those of the real peer, so
    // whatever sits at addr needs to do no more than pass datagrams on.
    Json ep = peer.endpointOptions("wg-ep");
    ep["peers"][0]["address"] = addr.ip();
    ep["peers"][0]["port"] = addr.port();
    return optionsFor(ep);
  }
  WgPeer peer;
  std::unique_ptr<TunnelServers> servers;
  std::string logPath = qx::testing::tempDir() + "/endpoint.log";
};

TEST_F(WgPeerTest, ThirtyPercentLossEachWayHandshakesAndStaysIntact) {
  // With 30% lost each way, an initiation and its response both get through in 0.7 x 0.7 = 0.49 of
  // the attempts, so about every second handshake has to be retried. The seed is fixed to keep
  // runs comparable.
  qx::testing::Proc link(qx::testing::binPath("lossylink"), {"-listen", "127.0.0.1:0", "-server",
                                                             peer.endpoint().toString(), "-loss", "0.3", "-seed", "7"});
  ASSERT_TRUE(link.waitFor("lossylink listen=")) << link.output();
  auto out = link.output();
  // Skips the seven characters of "listen="; the address runs from there to the next space.
  auto at = out.find("listen=") + 7;
  auto addr = net::Addr::parse(out.substr(at, out.find(' ', at) - at));
  ASSERT_TRUE(addr.ok()) << out;
  WireGuardEndpoint ep(optionsVia(addr.value));
  Result<std::string> body = Error::make("not tried");
  // A dial can run out of time under this loss, so there are up to three tries, and the first
  // success ends them.
  for (int i = 0; i < 3 && !body.ok(); ++i) body = get(ep, servers->httpPort(), "/part", std::chrono::seconds(60));
  ASSERT_TRUE(body.ok()) << body.err.message();
  EXPECT_EQ(body.value.size(), TunnelServers::kPartSize);
  // Compared inside EXPECT_TRUE so that a mismatch does not print both bodies.
  EXPECT_TRUE(body.value == TunnelServers::bigBody().substr(0, TunnelServers::kPartSize)) << "the bytes are intact";
  auto st = ep.peerStats(0);
  ASSERT_TRUE(st.has_value());
  EXPECT_GE(st->handshakes, 1u);
}

// A TCP echo on the peer's tunnel address, for one connection.
class TcpEcho {
 public:
  explicit TcpEcho(const std::string& netns) {
    // A socket belongs to the namespace it was created in, so only the listen has to happen
    // inside; the thread can accept from outside.
    auto err = qx::testing::inNetns(netns, [&] {
      auto l = net::tcpListen(net::Addr::fromIP(WgPeer::kPeerIP, 0).value);
      if (l.ok()) listener_ = std::move(l.value);
    });
    // On failure port_ stays 0, which the test checks, and no thread is started.
    if (err || !listener_.valid()) return;
    port_ = listener_.localAddr().value.port();
    thread_ = std::thread([this] {
      auto c = net::tcpAccept(listener_);
      if (!c.ok()) return;
      {
        std::lock_guard<std::mutex> l(mu_);
        // The destructor may have run between the accept and this lock, when there was no conn_ to
        // shut down. Without this check the thread would then block in recvSome() and the join
        // would hang.
        if (stop_) return;
        conn_ = std::move(c.value);
      }
      char buf[65536];
      // The lock is not held while echoing, or the destructor could not take it to shut the
      // connection down.
      for (;;) {
        auto n = conn_.recvSome(buf, sizeof buf);
        if (!n.ok() || n.value == 0 || conn_.sendAll(buf, n.value)) return;
      }
    });
  }
  ~TcpEcho() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
      if (conn_.valid()) conn_.shutdownBoth();
    }
    // Wakes a thread still waiting in tcpAccept(), as the shutdown of conn_ above wakes one
    // waiting for data. Both must come before the join.
    listener_.shutdownBoth();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }

 private:
  net::Socket listener_;
  std::mutex mu_;
  net::Socket conn_;
  bool stop_ = false;
  std::thread thread_;
  int port_ = 0;
};

// The tunnel falls silent (a roam, a sleeping router) while sent bytes wait
// for their acknowledgement: the connection keeps retransmitting, and once
// packets pass again the bytes arrive. The exchanges before give the stack
// its round-trip samples, so its retransmission timeout is at its floor,
// where the stack gives up after about 9 s: a faster timer tick shortens
// that, and the six seconds here show when it falls too short.
TEST_F(WgPeerTest, AConnectionOutlivesSixSecondsOfSilentTunnel) {
  // An echo is used because the test needs one connection that stays open and carries data both
  // ways before and after the silence.
  TcpEcho echo(peer.netns());
  ASSERT_GT(echo.port(), 0);
  Recorder relay(peer.endpoint());
  WireGuardEndpoint ep(optionsVia(relay.addr()));
  DialControl ctl;
  ctl.timeout = std::chrono::seconds(10);
  auto s = ep.dialTcp(Destination::fromHost(WgPeer::kPeerIP, static_cast<uint16_t>(echo.port())), ctl, nullptr);
  ASSERT_TRUE(s.ok()) << s.err.message();
  // Longer than the silence on purpose: the gaps between retransmissions grow, so the next one may
  // come seconds after packets pass again.
  ASSERT_FALSE(s.value.setRecvTimeout(std::chrono::seconds(20)));
  // Reads back exactly as many bytes as were sent, which leaves nothing over to confuse the next
  // exchange. An empty Error means success.
  auto exchange = [&](const std::string& out) {
    if (auto err = s.value.sendAll(out.data(), out.size())) return err;
    std::string back(out.size(), '\0');
    if (auto err = s.value.recvExact(back.data(), back.size())) return err;
    return back == out ? Error{} : Error::make("the echo differs");
  };
  // 64 exchanges of 32 KiB carry 2 MiB each way. The letter changes from one to the next, so bytes
  // left from the previous exchange would show.
  for (int i = 0; i < 64; ++i) {
    auto err = exchange(std::string(32 * 1024, static_cast<char>('a' + i % 26)));
    ASSERT_FALSE(err) << "exchange " << i << ": " << err.message();
  }

  // Silenced before the send, so even the first copy of these bytes is dropped. sendAll() must
  // still succeed, as the 16 KiB wait in the connection's send buffer.
  relay.silence(true);
  const std::string late = TunnelServers::bigBody().substr(0, 16 * 1024);
  ASSERT_FALSE(s.value.sendAll(late.data(), late.size()));
  std::this_thread::sleep_for(std::chrono::seconds(6));
  relay.silence(false);
  std::string back(late.size(), '\0');
  auto err = s.value.recvExact(back.data(), back.size());
  ASSERT_FALSE(err) << "the connection broke in the silence: " << err.message();
  EXPECT_TRUE(back == late) << "the bytes sent into the silence arrive intact";
}

TEST_F(WgPeerTest, RekeysOnTheTimerOfAnInjectedClock) {
  // Declared before the endpoint because the hooks refer to it and must not outlive it; atomic
  // because the endpoint may ask for the time from threads of its own.
  std::atomic<int64_t> offsetMs{0};
  WireGuardHooks hooks;
  hooks.now = [&] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(offsetMs.load()); };
  // The wall clock moves with the steady one. An initiation carries a timestamp that has to be
  // later than the last one the peer accepted, so the offset only ever grows.
  hooks.wallNow = [&] { return std::chrono::system_clock::now() + std::chrono::milliseconds(offsetMs.load()); };
  WireGuardEndpoint ep(optionsVia(peer.endpoint()), hooks);
  LogOptions lo;
  lo.level = LogLevel::Debug;
  lo.output = logPath;
  Logger logger(lo, nullptr);
  ASSERT_FALSE(logger.open());
  ep.attachLogger(&logger);
  auto first = get(ep, servers->httpPort(), "/", std::chrono::seconds(10));
  ASSERT_TRUE(first.ok()) << first.err.message();
  EXPECT_EQ(first.value, "hello through the tunnel");
  auto s1 = ep.peerStats(0).value();
  EXPECT_EQ(s1.handshakes, 1u);

  // Two minutes later the initiator renews the session as it sends. (The
  // peer ignores initiations closer than 20 ms of its own time to the last.)
  auto handshakesReach = [&](uint64_t n) {
    for (int i = 0; i < 100 && ep.peerStats(0)->handshakes < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ep.peerStats(0)->handshakes;
  };
  // A real sleep, because the offset moves only the endpoint's clock and not the peer's.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // 125 s is past the 120 s at which a session is renewed but short of the 180 s at which it
  // expires, so the old keys can still carry the request while the handshake runs.
  offsetMs += 125 * 1000;
  auto second = get(ep, servers->httpPort(), "/", std::chrono::seconds(10));
  ASSERT_TRUE(second.ok()) << second.err.message();
  EXPECT_EQ(handshakesReach(2), 2u) << qx::testing::readFile(logPath);
  auto s2 = ep.peerStats(0).value();
  // A different index shows that sending has moved to the new session, and the next request proves
  // that it carries data.
  EXPECT_NE(s2.sendKeyIndex, s1.sendKeyIndex);
  auto onNewKeys = get(ep, servers->httpPort(), "/", std::chrono::seconds(10));
  ASSERT_TRUE(onNewKeys.ok()) << onNewKeys.err.message();

  // Past three minutes with no renewal a session is not used at all: the
  // next packet waits for a new handshake and still arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Added to the earlier 125 s, this makes the second session about 190 s old, beyond its 180 s
  // life.
  offsetMs += 190 * 1000;
  auto third = get(ep, servers->httpPort(), "/", std::chrono::seconds(10));
  ASSERT_TRUE(third.ok()) << third.err.message();
  EXPECT_EQ(handshakesReach(3), 3u);
}

TEST_F(WgPeerTest, AReplayedDataPacketIsDropped) {
  Recorder rec(peer.endpoint());
  WireGuardEndpoint ep(optionsVia(rec.addr()));
  auto conn = ep.dialUdp(Destination::fromHost(WgPeer::kPeerIP, static_cast<uint16_t>(servers->udpEchoPort())), {});
  ASSERT_TRUE(conn.ok()) << conn.err.message();
  auto& c = *conn.value;
  ASSERT_FALSE(c.setReadTimeout(std::chrono::seconds(5)));
  uint8_t buf[2048];
  // One datagram out and one echo back, so the last packet with a payload that the relay recorded
  // is known to be this echo.
  ASSERT_FALSE(c.send(reinterpret_cast<const uint8_t*>("one"), 3));
  auto n = c.recv(buf, sizeof buf);
  ASSERT_TRUE(n.ok()) << n.err.message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n.value), "echo:one");

  // The peer's last data packet was the echo: play it again.
  std::vector<uint8_t> captured;
  // Type 4 is transport data. An empty one, a keepalive, is 32 bytes: a 16-byte header and a
  // 16-byte tag. Anything longer carries a payload, and the last match wins.
  for (const auto& d : rec.fromPeer())
    if (!d.empty() && d[0] == 4 && d.size() > 32) captured = d;
  ASSERT_FALSE(captured.empty());
  // Read just before the replay, so the check can ask for exactly one more drop.
  const auto before = ep.peerStats(0)->replaysDropped;
  // The packet is genuine and its session is still current, so it would decrypt correctly; only
  // its already used counter gives it away.
  rec.replay(captured);
  // Here the timeout is the expected result. 700 ms gives the endpoint time to handle the packet
  // before its counter is read.
  ASSERT_FALSE(c.setReadTimeout(std::chrono::milliseconds(700)));
  auto again = c.recv(buf, sizeof buf);
  EXPECT_FALSE(again.ok()) << "the replay delivered " << std::string(reinterpret_cast<char*>(buf), again.value);
  EXPECT_EQ(ep.peerStats(0)->replaysDropped, before + 1);

  ASSERT_FALSE(c.setReadTimeout(std::chrono::seconds(5)));
  // A fresh exchange shows that dropping the replay left the session working.
  ASSERT_FALSE(c.send(reinterpret_cast<const uint8_t*>("two"), 3));
  n = c.recv(buf, sizeof buf);
  ASSERT_TRUE(n.ok()) << n.err.message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n.value), "echo:two");
}

// A bad or missing value makes the endpoint unusable, never the whole start:
// the document decodes with a warning, and the endpoint's connections fail
// with the reason, which never shows a key.
TEST(WgOptions, BadValuesMakeTheEndpointUnusableWithAReasonThatShowsNoKey) {
  // Used as a malformed key in two of the cases, then searched for in the warning and in the dial
  // error.
  const std::string secret = "c2VfomH9KFdurFN0xEY1CJ06a9WuhwA4BFSxv3orspEaTX=";
  // want is a fragment that must turn up twice: in the decoder's warning and in the error of a
  // later dial.
  struct Case {
    const char* name;
    std::function<void(Json&)> tweak;
    const char* want;
  };
  // A tweak spoils one setting and leaves the rest usable, so the reason reported can only be the
  // one in want. For example, a /40 prefix is longer than the 32 bits of an IPv4 address.
  const std::vector<Case> cases = {
      {"short private key", [&](Json& e) { e["private_key"] = secret; }, "private_key: not a base64 key"},
      {"no private key", [](Json& e) { e.erase("private_key"); }, "private_key: missing"},
      {"bad peer key", [](Json& e) { e["peers"][0]["public_key"] = "UEVFUg=="; }, "peers[0].public_key: not a base64 key"},
      {"bad psk", [&](Json& e) { e["peers"][0]["pre_shared_key"] = secret; }, "peers[0].pre_shared_key: not a base64 key"},
      {"bad allowed ip", [](Json& e) { e["peers"][0]["allowed_ips"] = Json::array({"10.0.0.0/40"}); },
       "allowed_ips: \"10.0.0.0/40\""},
      {"no address", [](Json& e) { e.erase("address"); }, "address: none in the tunnel"},
      {"two IPv4 addresses",
       [](Json& e) {
         e["address"] = Json::array({"10.0.0.2/32", "10.0.0.3/32"});
       },
       "one IPv4 and one IPv6"},
      {"no peers", [](Json& e) { e["peers"] = Json::array(); }, "peers: none"},
      {"a placeholder peer",
       [](Json& e) {
         e["peers"] = Json::array({{{"port", 2408}, {"persistent_keepalive_interval", 25}}});
       },
       "peers[0]: the peer needs an address and a port"},
      {"bad mtu", [](Json& e) { e["mtu"] = 100; }, "mtu: 100 is outside"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that one tweak does not carry over into the next.
    Json ep = {{"type", "wireguard"},
               {"tag", "wg-ep"},
               {"mtu", 1420},
               {"address", Json::array({"10.0.0.2/32"})},
               {"private_key", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
               {"peers", Json::array({{{"address", "127.0.0.1"},
                                       {"port", 51820},
                                       {"public_key", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
                                       {"allowed_ips", Json::array({"0.0.0.0/0"})}}})}};
    c.tweak(ep);
    auto o = decodeOptions(Json{{"endpoints", Json::array({ep})}}.dump(), defaultRegistry());
    ASSERT_TRUE(o.ok()) << c.name << ": " << o.err.message();
    // Exactly one: a single bad value must not set off further warnings.
    ASSERT_EQ(o.value.warnings.size(), 1u) << c.name;
    EXPECT_NE(o.value.warnings[0].find(c.want), std::string::npos) << c.name << ": " << o.value.warnings[0];
    EXPECT_EQ(o.value.warnings[0].find(secret), std::string::npos) << c.name;
    // Constructing the endpoint from bad options must succeed; the stored reason comes out only
    // when a connection is asked for.
    WireGuardEndpoint wg(optionsFor(ep));
    auto s = wg.dialTcp(Destination::fromHost("10.0.0.1", 80), DialControl{}, nullptr);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_NE(s.err.message().find("outbound/wireguard[wg-ep]: not configured: "), std::string::npos) << s.err.message();
    EXPECT_NE(s.err.message().find(c.want), std::string::npos) << s.err.message();
    EXPECT_EQ(s.err.message().find(secret), std::string::npos) << c.name;
    EXPECT_FALSE(wg.dialUdp(Destination::fromHost("10.0.0.1", 53), DialControl{}).ok()) << c.name;
    // No stats for the first peer means that no tunnel was set up behind the failed dials.
    EXPECT_FALSE(wg.peerStats(0).has_value()) << "nothing started";
  }
  // A bare placeholder is quiet at the start and says why when used.
  auto quiet = decodeOptions(R"({"endpoints": [{"type": "wireguard", "tag": "wg-ep"}]})", defaultRegistry());
  ASSERT_TRUE(quiet.ok());
  EXPECT_TRUE(quiet.value.warnings.empty());
  WireGuardEndpoint bare(quiet.value.outbounds.back());
  auto d = bare.dialTcp(Destination::fromHost("10.0.0.1", 80), DialControl{}, nullptr);
  ASSERT_FALSE(d.ok());
  // The private key and the peers are missing as well; the address is the reason that gets
  // reported.
  EXPECT_NE(d.err.message().find("not configured: address: none in the tunnel"), std::string::npos) << d.err.message();
  // Well-formed types are still required.
  Json bad = {{"type", "wireguard"}, {"tag", "wg-ep"}, {"peers", "not a list"}};
  // A value of the wrong JSON type, here a string in place of a list, fails the whole document,
  // unlike the bad values above.
  EXPECT_FALSE(decodeOptions(Json{{"endpoints", Json::array({bad})}}.dump(), defaultRegistry()).ok());
}

}  // namespace
}  // namespace qx::engine
