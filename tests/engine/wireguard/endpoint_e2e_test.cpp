// The wireguard endpoint inside the engine against a real peer (Debian's
// wireguard-go in a network namespace of its own): TCP over IPv4 and IPv6,
// UDP, DNS through a server whose detour is the endpoint, the delay test and
// the connection table; a restarted peer, wrong keys, and a destination
// outside the allowed IPs.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <thread>

#include "engine/engine_fixture.h"
#include "fixtures/wireguard/wg_peer.h"
#include "support/test_support.h"

namespace qx::engine::testing {
namespace {

using qx::testing::TunnelServers;
using qx::testing::WgPeer;

// Gives the digest as 64 lower-case hex digits. Comparing digests instead of bodies keeps a failed
// check on a large download down to one short line of output.
std::string sha256Hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    // High nibble first: a byte of 0xaf gives hex[10], 'a', then hex[15], 'f'. The loop variable
    // is unsigned so that the shift cannot produce a negative index.
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// Tests call bringUp() themselves, which leaves room for one that needs its own peers to use only
// the skip check in SetUp().
class WgEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = qx::testing::wgPeerUnavailable(); !why.empty()) GTEST_SKIP() << why;
  }

  // Peer, servers behind it, and an engine whose final exit is the endpoint.
  void bringUp(const std::function<void(Json& endpoint)>& tweak = nullptr) {
    // The order matters: the servers listen inside the peer's namespace, so the peer has to be up
    // first, and the document below needs the ports the servers were given.
    ASSERT_FALSE(peer.start()) << peer.daemonOutput();
    servers = std::make_unique<TunnelServers>(peer.netns());
    ASSERT_TRUE(servers->ok());
    Json ep = peer.endpointOptions("wg-ep");
    // The tweak has to run before the document is built, because the array under "endpoints" takes
    // a copy of ep.
    if (tweak) tweak(ep);
    // Listen ports are 0, so the system picks free ones and the tests ask the running engine for
    // them. Datagrams to "udp-in" are readdressed to the echo server and leave by the final route,
    // the tunnel. Queries to "dns-in" are sniffed first, since the hijack rule matches on the
    // protocol that sniffing finds; the engine then answers them through "dns-tunnel". The log is
    // at debug level because the tests search it for handshake lines.
    doc = Json{
        {"log", {{"level", "debug"}, {"output", dir + "/core.log"}}},
        {"dns",
         {{"servers", Json::array({{{"type", "udp"},
                                    {"tag", "dns-tunnel"},
                                    {"server", WgPeer::kPeerIP},
                                    {"server_port", servers->dnsPort()},
                                    {"detour", "wg-ep"}}})},
          {"final", "dns-tunnel"}}},
        {"inbounds", Json::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 0}},
                                  {{"type", "direct"},
                                   {"tag", "udp-in"},
                                   {"listen", "127.0.0.1"},
                                   {"listen_port", 0},
                                   {"network", "udp"},
                                   {"override_address", WgPeer::kPeerIP},
                                   {"override_port", servers->udpEchoPort()}},
                                  {{"type", "direct"},
                                   {"tag", "dns-in"},
                                   {"listen", "127.0.0.1"},
                                   {"listen_port", 0},
                                   {"network", "udp"},
                                   {"override_address", "127.0.0.2"},
                                   {"override_port", 53}}})},
        {"outbounds", Json::array({{{"type", "direct"}, {"tag", "direct"}}})},
        {"endpoints", Json::array({ep})},
        {"route",
         {{"rules", Json::array({{{"inbound", Json::array({"dns-in"})}, {"action", "sniff"}},
                                 {{"protocol", "dns"}, {"action", "hijack-dns"}}})},
          {"final", "wg-ep"}}},
        {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:0"}}}}},
    };
    eng = startEngine(doc);
    ASSERT_NE(eng, nullptr);
  }

  // An IPv6 literal needs its brackets, or the colons of the address would run into the one before
  // the port.
  std::string url(const std::string& path, bool v6 = false) const {
    std::string host = v6 ? std::string("[") + WgPeer::kPeerIP6 + "]" : WgPeer::kPeerIP;
    return "http://" + host + ":" + std::to_string(servers->httpPort()) + path;
  }
  // curl through the mixed inbound (SOCKS5, names resolved by the engine).
  // A generous limit: the sanitizer build on a busy machine is slow, and
  // the figures that matter come from the benchmark.
  qx::testing::RunResult curl(const std::string& target, const std::vector<std::string>& extra = {}, int maxSeconds = 60) {
    std::vector<std::string> args = {"-sS", "--max-time", std::to_string(maxSeconds), "--socks5-hostname",
                                     eng->mixed.toString()};
    // The extra arguments come after the defaults because curl lets the last of a repeated option
    // win: {"--max-time", "3"} replaces the limit set above.
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(target);
    // The process gets 30 s more than curl's own limit, 90 s by default, so that a slow transfer
    // ends with curl's error message and not with a killed process.
    return qx::testing::runProgram("curl", args, {}, std::chrono::seconds(maxSeconds + 30));
  }
  // The target is escaped because it travels as one query parameter; its own ':' and '/' must not
  // be read as part of the API's URL.
  ApiReply delay(const std::string& target, int timeoutMs = 3000) {
    return apiGet(eng->apiURL("/proxies/wg-ep/delay?timeout=" + std::to_string(timeoutMs) +
                              "&url=" + queryEscape(target)));
  }
  // Reads the file afresh on each call, so a failure message shows what had been logged by then.
  std::string coreLog() { return qx::testing::readFile(dir + "/core.log"); }

  std::string dir = qx::testing::tempDir();
  // Members are destroyed in reverse order: the engine goes first, then the servers, then the peer
  // whose namespace they run in. Keep this order when adding members.
  WgPeer peer;
  std::unique_ptr<TunnelServers> servers;
  Json doc;
  std::unique_ptr<Running> eng;
};

TEST_F(WgEndpointTest, CarriesTcpUdpDnsAndTheDelayTest) {
  bringUp();
  auto hello = curl(url("/"));
  ASSERT_EQ(hello.status, 0) << hello.output << coreLog();
  EXPECT_EQ(hello.output, "hello through the tunnel");
  // Looked for only after a reply has come through the tunnel, when the handshake must be
  // complete, so no waiting is needed.
  EXPECT_NE(coreLog().find("outbound/wireguard[wg-ep]: peer " + peer.endpoint().toString() + ": handshake complete"),
            std::string::npos)
      << coreLog();

  // 64 MiB intact.
  const std::string file = dir + "/big";
  // With -o the body goes to the file, and big.output holds just curl's errors. The 600 s limit
  // gives the process 630 s.
  auto big = curl(url("/big"), {"-o", file}, 600);
  ASSERT_EQ(big.status, 0) << big.output;
  std::string got = qx::testing::readFile(file);
  // The size is compared apart from the digest, so a failure tells a truncated body from a damaged
  // one.
  EXPECT_EQ(got.size(), TunnelServers::kBigSize);
  EXPECT_EQ(sha256Hex(got), sha256Hex(TunnelServers::bigBody()));
  std::remove(file.c_str());

  // IPv6 inside the tunnel.
  auto v6 = curl(url("/", true));
  ASSERT_EQ(v6.status, 0) << v6.output;
  EXPECT_EQ(v6.output, "hello through the tunnel");

  // UDP: datagrams to the direct inbound travel to the echo server and back.
  auto udpIn = eng->inst->inboundAddr("udp-in");
  // The port was 0 in the document; the real one is known only from the started inbound.
  ASSERT_TRUE(udpIn.has_value());
  auto u = net::udpConnect(*udpIn);
  ASSERT_TRUE(u.ok());
  // UDP may lose a datagram; without a timeout the recv() below would then block the test for
  // good.
  ASSERT_FALSE(u.value.setRecvTimeout(std::chrono::seconds(5)));
  for (int i = 0; i < 3; ++i) {
    // The number ties a reply to its own request: "datagram 1" must come back as "echo:datagram
    // 1", so a late or repeated reply fails the comparison.
    std::string msg = "datagram " + std::to_string(i);
    ASSERT_FALSE(u.value.send(msg.data(), msg.size()));
    char buf[256];
    auto n = u.value.recv(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.err.message() << coreLog();
    EXPECT_EQ(std::string(buf, n.value), "echo:" + msg);
  }

  // DNS: a hijacked query answered by the server behind the peer, reached
  // through "dns-tunnel" whose detour is the endpoint.
  auto dnsIn = eng->inst->inboundAddr("dns-in");
  ASSERT_TRUE(dnsIn.has_value());
  // With +short dig prints the bare address and a newline, which is what the check expects. One
  // try of 5 s means that a retry cannot hide a lost answer.
  auto dig = qx::testing::runProgram("dig", {"@127.0.0.1", "-p", std::to_string(dnsIn->port()), "peer.wg.test",
                                             "+short", "+tries=1", "+time=5"});
  EXPECT_EQ(dig.output, std::string(WgPeer::kPeerIP) + "\n") << dig.output << coreLog();
  // And names of destinations are looked up the same way.
  auto byName = curl("http://peer.wg.test:" + std::to_string(servers->httpPort()) + "/");
  EXPECT_EQ(byName.output, "hello through the tunnel") << byName.output;
  // One query from dig and at least one for the name curl passed on. It is a lower bound because a
  // lookup may ask for more than one record type.
  EXPECT_GE(servers->dnsQueries(), 2);

  // The delay test measures a real request through the tunnel.
  auto d = delay(url("/generate_204"));
  ASSERT_EQ(d.status, 200) << d.text;
  EXPECT_GE(d.body["delay"].get<int>(), 1);
}

TEST_F(WgEndpointTest, ConnectionsShowTheEndpointAndOutsideDestinationsFailClearly) {
  bringUp();
  auto s = dial(eng->mixed);
  // Command 1 is CONNECT and reply 0 means success. Nothing is sent yet, so the connection stays
  // open and is still in the table when /connections is read.
  ASSERT_EQ(socks5Request(s, 1, WgPeer::kPeerIP, static_cast<uint16_t>(servers->httpPort())), 0) << coreLog();
  auto conns = apiGet(eng->apiURL("/connections"));
  bool seen = false;
  for (const auto& c : conns.body["connections"])
    if (c["chains"] == Json::array({"wg-ep"}) && c["metadata"]["destinationIP"] == WgPeer::kPeerIP) seen = true;
  EXPECT_TRUE(seen) << conns.text;
  // "Connection: close" makes the server end the stream, which is what lets readAll() finish.
  std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_FALSE(s.sendAll(req.data(), req.size()));
  EXPECT_NE(readAll(s).find("hello through the tunnel"), std::string::npos);

  auto out = dial(eng->mixed);
  EXPECT_NE(socks5Request(out, 1, "192.0.2.1", 80), 0);
  EXPECT_NE(coreLog().find("192.0.2.1 is outside the allowed IPs of every peer"), std::string::npos) << coreLog();
}

TEST_F(WgEndpointTest, APeerRestartedWithTheSameKeyIsReachedAgain) {
  bringUp();
  // Sets up a session first, so that the restart below has one to invalidate.
  ASSERT_EQ(curl(url("/")).output, "hello through the tunnel");
  peer.stopDaemon();
  auto down = delay(url("/generate_204"), 1500);
  EXPECT_NE(down.status, 200) << down.text;
  ASSERT_FALSE(peer.startDaemon()) << peer.daemonOutput();
  // The old session is gone on the peer's side: the endpoint hears nothing
  // back and handshakes again, then traffic resumes.
  std::string last;
  bool back = false;
  // Up to 20 tries of at most 3 s give about a minute for the new handshake. A try counts only
  // when the whole expected body arrives.
  for (int i = 0; i < 20 && !back; ++i) {
    auto r = curl(url("/"), {"--max-time", "3"});
    last = r.output;
    back = r.output == "hello through the tunnel";
  }
  EXPECT_TRUE(back) << last << coreLog();
}

// expectedLine is a fragment of the log message, and tweak spoils the endpoint's options before
// the engine sees them.
struct WrongKeyCase {
  const char* name;
  const char* expectedLine;
  std::function<void(Json&)> tweak;
};

TEST_F(WgEndpointTest, WrongKeysCarryNothingAndSayWhyOnce) {
  // The two reasons differ because of where the handshake breaks. A peer addressed by the wrong
  // public key cannot read the initiation and stays silent; the pre-shared key is mixed in only
  // with the response, so there the endpoint gets an answer it cannot verify.
  const std::vector<WrongKeyCase> cases = {
      {"a wrong peer key", "no handshake response within 5s",
       [](Json& ep) { ep["peers"][0]["public_key"] = "bm90IHRoZSBwZWVyJ3Mga2V5IGF0IGFsbCAhISEhISE="; }},
      {"a wrong pre-shared key", "the pre-shared key",
       [](Json& ep) { ep["peers"][0]["pre_shared_key"] = "YW5vdGhlciBwcmUtc2hhcmVkIGtleSBmb3IgdGVzdHM="; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh peer, servers, engine and log per case, so the count below covers one wrong key
    // only.
    WgPeer p;
    ASSERT_FALSE(p.start());
    TunnelServers srv(p.netns());
    ASSERT_TRUE(srv.ok());
    Json ep = p.endpointOptions("wg-ep");
    c.tweak(ep);
    std::string log = qx::testing::tempDir() + "/core.log";
    Json d = {{"log", {{"level", "info"}, {"output", log}}},
              {"inbounds",
               Json::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 0}}})},
              {"endpoints", Json::array({ep})},
              {"route", {{"final", "wg-ep"}}},
              {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:0"}}}}}};
    auto e = startEngine(d);
    ASSERT_NE(e, nullptr);
    std::string target = "http://" + std::string(WgPeer::kPeerIP) + ":" + std::to_string(srv.httpPort()) +
                         "/generate_204";
    // Two delay tests, five seconds apart and more: the retry reason comes once.
    for (int i = 0; i < 2; ++i) {
      // When a test runs to its 4 s limit, a round with its pause takes 5.5 s and both take 11 s,
      // long enough for the 5 s handshake wait to run out and the retries to go on.
      auto r = apiGet(e->apiURL("/proxies/wg-ep/delay?timeout=4000&url=" + queryEscape(target)));
      EXPECT_NE(r.status, 200) << r.text;
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    std::string text = qx::testing::readFile(log);
    size_t count = 0;
    // The search resumes one character after the last match, so repeated messages are counted and
    // not just found.
    for (size_t at = text.find(c.expectedLine); at != std::string::npos; at = text.find(c.expectedLine, at + 1))
      ++count;
    EXPECT_EQ(count, 1u) << text;
    EXPECT_EQ(text.find(p.clientPrivateKey()), std::string::npos) << "no key in the log";
    EXPECT_EQ(text.find(p.presharedKey()), std::string::npos) << "no key in the log";
    EXPECT_FALSE(e->inst->close());
  }
}

}  // namespace
}  // namespace qx::engine::testing
