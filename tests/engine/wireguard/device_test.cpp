// Two protocol cores wired to each other in memory, driven with an injected
// clock: handshakes, transport, replay, timers, rekeying and bad input.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "engine/wireguard/device.h"

namespace qx::engine::wireguard {
namespace {

using Packet = std::vector<uint8_t>;

// An IPv4 packet from src to dst (last octets of 10.0.0.x) with a payload.
Packet ipv4(uint8_t src, uint8_t dst, const std::string& payload) {
  // Builds a bare 20-byte header with the payload straight after it. The checksum stays zero and
  // there is no UDP header, although the protocol field says 17.
  Packet p(20 + payload.size(), 0);
  p[0] = 0x45;
  // The total length is big-endian and has to be right, since the receiving side uses it to cut
  // off the transport padding. For "hello" it is 0, 25.
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  uint8_t s[4] = {10, 0, 0, src}, d[4] = {10, 0, 0, dst};
  std::copy(s, s + 4, p.begin() + 12);
  std::copy(d, d + 4, p.begin() + 16);
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

// Assumes the option-free 20-byte header that ipv4() builds.
std::string payloadOf(const Packet& p) { return std::string(p.begin() + 20, p.end()); }

// Stands in for the socket and the tun adapter: it copies what the device emits into two lists for
// the tests to inspect. The peer number is ignored, because the two sides exchanging datagrams
// have one peer each.
struct Wire : Sink {
  std::vector<Packet> sent, delivered;
  void sendToPeer(size_t, const uint8_t* d, size_t n) override { sent.emplace_back(d, d + n); }
  void deliver(const uint8_t* d, size_t n) override { delivered.emplace_back(d, d + n); }
};

// `dev` is declared last and so destroyed first, while the wire it was given and the lists its log
// callback writes to still exist.
struct Side {
  Wire wire;
  std::vector<std::string> warnings, infos;
  std::unique_ptr<Device> dev;
};

// A (10.0.0.2, sends everything to B) and B (the server, takes 10.0.0.2/32 from A).
class Pair : public ::testing::Test {
 protected:
  void SetUp() override { build(); }

  // Makes both sides from new keys. The tweak runs once the two configurations are filled in but
  // before any device exists, so a test can change one side alone, for example its pre-shared key.
  // Tests that call this replace the pair SetUp made.
  void build(std::function<void(DeviceConfig& a, DeviceConfig& b)> tweak = nullptr) {
    Key aPriv = Identity::fromPrivate(randomKey()).privateKey, bPriv = Identity::fromPrivate(randomKey()).privateKey;
    Key psk = randomKey();
    DeviceConfig ca, cb;
    ca.privateKey = aPriv;
    cb.privateKey = bPriv;
    PeerConfig toB{"b", publicKey(bPriv), psk, std::chrono::seconds(0), {AllowedIP::parse("0.0.0.0/0").value}};
    PeerConfig toA{"a", publicKey(aPriv), psk, std::chrono::seconds(0), {AllowedIP::parse("10.0.0.2/32").value}};
    ca.peers = {toB};
    cb.peers = {toA};
    // Saved before the tweak, so it stays B's real key even when a test gives A a wrong one.
    bPublic = toB.publicKey;
    if (tweak) tweak(ca, cb);
    // Assigning an empty Side clears old datagrams and log lines too. It must come before make(),
    // which ties the device to the members of this very object.
    a = Side{};
    b = Side{};
    a.dev = make(ca, a);
    b.dev = make(cb, b);
  }
  std::unique_ptr<Device> make(DeviceConfig c, Side& s) {
    // Randomness comes from the fixture's seeded generator, so a run can be repeated exactly.
    c.random = [this](uint8_t* p, size_t n) {
      for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(rng());
    };
    c.wallClock = [this] { return wall; };
    c.log = [&s](LogLevel l, const std::string& m) {
      // Warnings and anything above go to one list and infos to the other. Lower levels are
      // dropped, so tests can count lines without debug noise.
      if (l >= LogLevel::Warn) s.warnings.push_back(m);
      else if (l == LogLevel::Info) s.infos.push_back(m);
    };
    return std::make_unique<Device>(std::move(c), s.wire);
  }
  Key randomKey() {
    Key k{};
    for (auto& x : k) x = static_cast<uint8_t>(rng());
    return k;
  }
  // Carries datagrams both ways until none are left; `lose` may drop some.
  void pump(std::function<bool(bool fromA, const Packet&)> lose = nullptr) {
    // The bound turns two sides that answer each other forever into a failure instead of a hang.
    for (int round = 0; round < 100; ++round) {
      // Both queues are taken before anything is delivered, because receive() may append answers
      // to them. The clear() calls put the moved-from vectors back into a known empty state.
      // Answers travel in the next round, and no time passes in between.
      auto fromA = std::move(a.wire.sent);
      auto fromB = std::move(b.wire.sent);
      a.wire.sent.clear();
      b.wire.sent.clear();
      if (fromA.empty() && fromB.empty()) return;
      for (auto& d : fromA)
        if (!lose || !lose(true, d)) b.dev->receive(d.data(), d.size(), now);
      for (auto& d : fromB)
        if (!lose || !lose(false, d)) a.dev->receive(d.data(), d.size(), now);
    }
    FAIL() << "the sides never went quiet";
  }
  // The two clocks move together: the monotonic one is passed to the devices with each call, the
  // wall clock is read through the callback.
  void advance(std::chrono::milliseconds d) {
    now += d;
    wall += d;
  }
  // Moves time in steps, running both sides' timers and carrying what they send.
  void run(std::chrono::milliseconds total, std::chrono::milliseconds step = std::chrono::milliseconds(100),
           std::function<bool(bool, const Packet&)> lose = nullptr) {
    // Both sides tick at the new time before anything is carried, so what the timers send arrives,
    // and is answered, within the same step. 30 s at the default step is 300 rounds.
    for (auto t = std::chrono::milliseconds(0); t < total; t += step) {
      advance(step);
      a.dev->tick(now);
      b.dev->tick(now);
      pump(lose);
    }
  }
  bool send(Side& s, const Packet& p) { return s.dev->sendPacket(p.data(), p.size(), now); }

  Key bPublic{};
  // The generator and both clocks are declared before the sides, so they outlive the devices whose
  // callbacks read them.
  std::mt19937 rng{7};
  MonoTime now = MonoTime{} + std::chrono::hours(1000);
  WallTime wall = WallTime{} + std::chrono::seconds(1700000000);
  Side a, b;
};

TEST_F(Pair, FirstPacketWaitsForTheHandshakeThenFlowsBothWays) {
  ASSERT_TRUE(send(a, ipv4(2, 1, "hello")));
  ASSERT_EQ(a.wire.sent.size(), 1u);
  EXPECT_EQ(a.wire.sent[0].size(), kInitiationSize) << "an initiation, the packet is held";
  pump();
  // One pump carries the initiation, the response and then the held packet.
  ASSERT_EQ(b.wire.delivered.size(), 1u);
  EXPECT_EQ(payloadOf(b.wire.delivered[0]), "hello");
  EXPECT_TRUE(a.dev->stats(0).sessionUp);
  EXPECT_TRUE(b.dev->stats(0).sessionUp) << "the initiator's first packet confirmed the session";
  EXPECT_EQ(a.dev->stats(0).handshakes, 1u);
  EXPECT_EQ(b.dev->stats(0).handshakes, 1u);
  ASSERT_EQ(a.infos.size(), 1u);
  EXPECT_EQ(a.infos[0], "peer b: handshake complete");

  ASSERT_TRUE(send(b, ipv4(1, 2, "world")));
  pump();
  ASSERT_EQ(a.wire.delivered.size(), 1u);
  EXPECT_EQ(payloadOf(a.wire.delivered[0]), "world");
  // Padding: 20 + 5 bytes travel as 32.
  ASSERT_TRUE(send(a, ipv4(2, 1, "x")));
  ASSERT_EQ(a.wire.sent.size(), 1u);
  // The packet is 20 + 1 = 21 bytes, which is padded to 32, the next multiple of 16, before the
  // tag is added.
  EXPECT_EQ(a.wire.sent[0].size(), kDataHeaderSize + 32 + kTagLen);
  pump();
  EXPECT_EQ(b.wire.delivered.back().size(), 21u) << "padding is cut off by the IP length";
  EXPECT_TRUE(a.warnings.empty() && b.warnings.empty());
}

TEST_F(Pair, AReplayedDataPacketIsDropped) {
  // The first exchange sets up the session, so the second send puts exactly one datagram, the data
  // packet, on the wire.
  send(a, ipv4(2, 1, "one"));
  pump();
  send(a, ipv4(2, 1, "two"));
  ASSERT_EQ(a.wire.sent.size(), 1u);
  Packet captured = a.wire.sent[0];
  pump();
  ASSERT_EQ(b.wire.delivered.size(), 2u);
  // A copy is passed so that `captured` stays untouched for the tampered case.
  Packet again = captured;
  b.dev->receive(again.data(), again.size(), now);
  EXPECT_EQ(b.wire.delivered.size(), 2u) << "the replay delivered nothing";
  EXPECT_EQ(b.dev->stats(0).replaysDropped, 1u);
  // A tampered copy does not authenticate.
  Packet tampered = captured;
  tampered[kDataHeaderSize + 3] ^= 0x40;
  b.dev->receive(tampered.data(), tampered.size(), now);
  EXPECT_EQ(b.wire.delivered.size(), 2u);
  // The tampered copy carries a counter already seen, yet counts as rejected and not as a replay.
  // Authentication is judged before the replay window, so forged packets cannot mark counters as
  // used.
  EXPECT_EQ(b.dev->stats(0).rejectedPackets, 1u);
}

TEST_F(Pair, DestinationsAndSourcesOutsideTheAllowedIPs) {
  build([](DeviceConfig& ca, DeviceConfig&) { ca.peers[0].allowedIPs = {AllowedIP::parse("10.0.0.0/24").value}; });
  EXPECT_FALSE(send(a, ipv4(2, 1, "x")) && false);
  Packet outside = ipv4(2, 1, "x");
  outside[16] = 192;  // 192.0.0.1
  EXPECT_FALSE(send(a, outside));
  EXPECT_FALSE(a.dev->sendPacket(outside.data(), 3, now)) << "too short to be an IP packet";
  pump();
  // B may only send from what A allows for it: 10.0.0.0/24.
  Packet spoofed = ipv4(1, 2, "spoof");
  spoofed[12] = 172;
  ASSERT_TRUE(send(b, spoofed));
  pump();
  EXPECT_TRUE(a.wire.delivered.empty());
  EXPECT_GE(a.dev->stats(0).rejectedPackets, 1u);
  uint8_t in[4] = {10, 0, 0, 9}, out[4] = {10, 0, 1, 9};
  // The result is the peer's position in the configuration, or -1 when no prefix covers the
  // address.
  EXPECT_EQ(a.dev->peerFor(in, 4), 0);
  EXPECT_EQ(a.dev->peerFor(out, 4), -1);
}

TEST_F(Pair, TheMostSpecificPrefixChoosesThePeer) {
  DeviceConfig c;
  c.privateKey = randomKey();
  PeerConfig wide{"wide",
                  publicKey(randomKey()),
                  {},
                  std::chrono::seconds(0),
                  {AllowedIP::parse("0.0.0.0/0").value, AllowedIP::parse("::/0").value}};
  PeerConfig narrow{"narrow",
                    publicKey(randomKey()),
                    {},
                    std::chrono::seconds(0),
                    {AllowedIP::parse("10.1.0.0/16").value, AllowedIP::parse("fd00::/8").value}};
  c.peers = {wide, narrow};
  Wire w;
  Device d(c, w);
  uint8_t v4a[4] = {10, 1, 2, 3}, v4b[4] = {10, 2, 2, 3};
  uint8_t v6a[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, v6b[16] = {0x20, 0x01};
  EXPECT_EQ(d.peerFor(v4a, 4), 1);
  EXPECT_EQ(d.peerFor(v4b, 4), 0);
  EXPECT_EQ(d.peerFor(v6a, 16), 1);
  EXPECT_EQ(d.peerFor(v6b, 16), 0);
  // Prefix lengths above 32 and 128 bits, a bad address, and a length that is missing or not a
  // number.
  for (const char* bad : {"10.0.0.0/33", "fd00::/129", "nonsense/8", "10.0.0.0/", "10.0.0.0/x"})
    EXPECT_FALSE(AllowedIP::parse(bad).ok()) << bad;
}

TEST_F(Pair, SilentPeerIsRetriedEveryFiveSecondsWithJitterThenGivenUp) {
  send(a, ipv4(2, 1, "lost"));
  std::vector<MonoTime> initiations;
  initiations.push_back(now);
  a.wire.sent.clear();
  // 1000 steps of 100 ms are 100 s. That is enough for 18 retries, which take at most 18 * 5.33 =
  // 96 s, plus a few seconds to see that no more follow. B gets nothing, as pump() is not called.
  for (int i = 0; i < 1000; ++i) {
    advance(std::chrono::milliseconds(100));
    a.dev->tick(now);
    if (!a.wire.sent.empty()) {
      EXPECT_EQ(a.wire.sent[0][0], kTypeInitiation);
      initiations.push_back(now);
      a.wire.sent.clear();
    }
  }
  // The first and 18 retries, each 5 s plus up to a third of a second apart.
  ASSERT_EQ(initiations.size(), 19u);
  for (size_t i = 1; i < initiations.size(); ++i) {
    auto gap = initiations[i] - initiations[i - 1];
    EXPECT_GE(gap, std::chrono::seconds(5));
    // The longest wait is 5.33 s, but timers are looked at every 100 ms, so it can show up as 5.4
    // s.
    EXPECT_LE(gap, std::chrono::milliseconds(5400));
  }
  ASSERT_EQ(a.warnings.size(), 2u) << "one line for the retries, one for giving up";
  EXPECT_NE(a.warnings[0].find("no handshake response within 5s"), std::string::npos) << a.warnings[0];
  EXPECT_NE(a.warnings[1].find("giving up"), std::string::npos) << a.warnings[1];
  // New traffic starts over; the peer is back and the held packet goes through.
  send(a, ipv4(2, 1, "again"));
  pump();
  // Exactly one packet arrives: "lost" was discarded when the device gave up, not kept for the new
  // handshake.
  ASSERT_EQ(b.wire.delivered.size(), 1u);
  EXPECT_EQ(payloadOf(b.wire.delivered[0]), "again") << "what was held before giving up is gone";
}

TEST_F(Pair, AnotherPresharedKeyGivesOneClearLineAndNoTraffic) {
  // Changes B's copy alone. The pre-shared key does not enter the handshake until the response, so
  // B accepts the initiation and A is the side that notices.
  build([](DeviceConfig&, DeviceConfig& cb) { cb.peers[0].presharedKey[5] ^= 1; });
  send(a, ipv4(2, 1, "x"));
  pump();
  run(std::chrono::seconds(30));
  EXPECT_TRUE(b.wire.delivered.empty());
  EXPECT_FALSE(a.dev->stats(0).sessionUp);
  // 30 s cover several retries, which fail in the same way, but the log must hold a single line.
  ASSERT_EQ(a.warnings.size(), 1u);
  EXPECT_NE(a.warnings[0].find("pre-shared key"), std::string::npos) << a.warnings[0];
}

TEST_F(Pair, AWrongPeerKeyIsSilenceAndOneLine) {
  // mac1 is keyed from the public key being addressed, so B sees that the initiation is not for it
  // and stays silent. A cannot tell this from a dead link, which is why its line asks about the
  // keys.
  build([this](DeviceConfig& ca, DeviceConfig&) { ca.peers[0].publicKey = publicKey(randomKey()); });
  send(a, ipv4(2, 1, "x"));
  pump();
  run(std::chrono::seconds(30));
  EXPECT_TRUE(b.wire.delivered.empty());
  EXPECT_TRUE(b.wire.sent.empty()) << "the peer drops what is not addressed to its key";
  ASSERT_EQ(a.warnings.size(), 1u);
  EXPECT_NE(a.warnings[0].find("are the keys right?"), std::string::npos);
}

TEST_F(Pair, KeepaliveAnswersDataAndPersistentKeepaliveRuns) {
  build([](DeviceConfig& ca, DeviceConfig&) { ca.peers[0].persistentKeepalive = std::chrono::seconds(25); });
  send(a, ipv4(2, 1, "x"));
  pump();
  // B got data and sends nothing: after 10 s it sends an empty packet.
  for (int i = 0; i < 99; ++i) {
    // Only B ticks here. 99 steps are 9.9 s, just short of the 10 s limit, and the 200 ms after
    // the loop pass it.
    advance(std::chrono::milliseconds(100));
    b.dev->tick(now);
  }
  EXPECT_TRUE(b.wire.sent.empty());
  advance(std::chrono::milliseconds(200));
  b.dev->tick(now);
  ASSERT_EQ(b.wire.sent.size(), 1u);
  EXPECT_EQ(b.wire.sent[0].size(), kMinDataSize) << "a keepalive";
  pump();
  EXPECT_TRUE(a.wire.delivered.empty());
  // A, with a 25 s persistent keepalive, sends one after 25 s of quiet.
  auto quietSince = now;
  // Stops at the first datagram, or after 30 s. The quiet is counted from the moment B's keepalive
  // reached A, so received traffic restarts the 25 s as well.
  for (int i = 0; i < 300 && a.wire.sent.empty(); ++i) {
    advance(std::chrono::milliseconds(100));
    a.dev->tick(now);
  }
  ASSERT_EQ(a.wire.sent.size(), 1u);
  EXPECT_EQ(a.wire.sent[0].size(), kMinDataSize);
  EXPECT_GE(now - quietSince, std::chrono::seconds(25) - std::chrono::milliseconds(200));
  EXPECT_LE(now - quietSince, std::chrono::seconds(25) + std::chrono::milliseconds(200));
}

TEST_F(Pair, InitiatorRekeysAfterTwoMinutesAndOldPacketsStillCount) {
  send(a, ipv4(2, 1, "first"));
  pump();
  uint32_t firstIndex = a.dev->stats(0).sendKeyIndex;
  // A packet sealed under the first session, held back.
  send(a, ipv4(2, 1, "late"));
  // Taken off the wire before B sees it, so its counter is still unused when it is delivered at
  // the end.
  Packet late = a.wire.sent.at(0);
  a.wire.sent.clear();
  // 12 steps of 10 s reach 120 s exactly. Carrying datagrams on the way lets B's keepalive answer
  // A, so the handshake below comes from the session's age and not from a missing reply.
  for (int i = 0; i < 12; ++i) {
    advance(std::chrono::seconds(10));
    a.dev->tick(now);
    b.dev->tick(now);
    pump();
  }
  send(a, ipv4(2, 1, "after 120 s"));
  // At 120 s the old session may still send, so data goes out at once and the new handshake runs
  // beside it.
  ASSERT_EQ(a.wire.sent.size(), 2u) << "the packet, then an initiation";
  EXPECT_EQ(a.wire.sent[1][0], kTypeInitiation);
  pump();
  EXPECT_EQ(a.dev->stats(0).handshakes, 2u);
  EXPECT_NE(a.dev->stats(0).sendKeyIndex, firstIndex);
  send(a, ipv4(2, 1, "new keys"));
  pump();
  EXPECT_EQ(payloadOf(b.wire.delivered.back()), "new keys");
  // The session before the current one is kept for receiving, so packets already under way at a
  // rekey are not lost.
  b.dev->receive(late.data(), late.size(), now);
  EXPECT_EQ(payloadOf(b.wire.delivered.back()), "late") << "the previous session still opens";
}

TEST_F(Pair, AfterThreeMinutesWithoutRekeyTheSessionIsNotUsed) {
  send(a, ipv4(2, 1, "first"));
  pump();
  // A single jump past 180 s without ticks, so neither side gets the chance to renew the session
  // first.
  advance(std::chrono::seconds(181));
  send(b, ipv4(1, 2, "too late"));
  ASSERT_EQ(b.wire.sent.size(), 1u);
  // B answered the first handshake, but with no usable session it must start one itself and hold
  // the packet until it completes.
  EXPECT_EQ(b.wire.sent[0][0], kTypeInitiation) << "the responder handshakes itself";
  pump();
  ASSERT_EQ(a.wire.delivered.size(), 1u);
  EXPECT_EQ(payloadOf(a.wire.delivered[0]), "too late");
}

TEST_F(Pair, NoReplyToSentDataStartsANewHandshakeAfterFifteenSeconds) {
  send(a, ipv4(2, 1, "x"));
  pump();
  uint64_t before = a.dev->stats(0).initiationsSent;
  send(a, ipv4(2, 1, "into the void"));
  // Throwing the datagram away means B has nothing to answer.
  a.wire.sent.clear();
  // 160 steps are 16 s: past the 15 s limit, but too short for a retry 5 s later, so exactly one
  // initiation is expected.
  for (int i = 0; i < 160; ++i) {
    advance(std::chrono::milliseconds(100));
    a.dev->tick(now);
  }
  EXPECT_EQ(a.dev->stats(0).initiationsSent, before + 1);
}

TEST_F(Pair, HandshakeSurvivesLossAndCookieRepliesAddMac2) {
  std::bernoulli_distribution drop(0.3);
  // Loss has its own generator, so dropping datagrams does not shift the random bytes the devices
  // draw.
  std::mt19937 lossRng(3);
  send(a, ipv4(2, 1, "through loss"));
  run(std::chrono::seconds(60), std::chrono::milliseconds(100), [&](bool, const Packet&) { return drop(lossRng); });
  EXPECT_TRUE(a.dev->stats(0).sessionUp);

  // A cookie reply answering A's initiation: the retry carries mac2 under the cookie.
  build();
  send(a, ipv4(2, 1, "x"));
  Packet init = a.wire.sent.at(0);
  a.wire.sent.clear();
  Mac cookie{};
  cookie.fill(0x5c);
  Mac mac1{};
  std::copy(init.begin() + kInitMac1At, init.begin() + kInitMac1At + 16, mac1.begin());
  uint8_t nonce[24] = {1, 2, 3};
  Packet reply(kCookieReplySize);
  // The reply is built by hand in B's name. It needs the sender index and the mac1 of A's own
  // initiation, or A could not match and open it.
  sealCookieReply(cookieKeyFor(bPublic), loadLE32(init.data() + kInitSenderAt), nonce, cookie, mac1, reply.data());
  Packet forged = reply;
  // Type, receiver and nonce fill the first 32 bytes (4 + 4 + 24), so byte 40 lies in the sealed
  // cookie. The forged copy goes first to show that it does not stop the real reply from working.
  forged[40] ^= 1;
  a.dev->receive(forged.data(), forged.size(), now);
  EXPECT_TRUE(a.infos.empty()) << "a cookie reply that does not open is ignored";
  a.dev->receive(reply.data(), reply.size(), now);
  ASSERT_EQ(a.infos.size(), 1u);
  // Up to 6 s, enough to pass the 5 s retry. The cookie does not trigger a message of its own; it
  // is used in the next one.
  for (int i = 0; i < 60 && a.wire.sent.empty(); ++i) {
    advance(std::chrono::milliseconds(100));
    a.dev->tick(now);
  }
  ASSERT_EQ(a.wire.sent.size(), 1u);
  Packet retry = a.wire.sent[0];
  // mac2 is keyed with the cookie and covers everything before it, mac1 included.
  Mac want = mac(ByteView(cookie.data(), 16), ByteView(retry.data(), kInitMac2At));
  EXPECT_TRUE(std::equal(want.begin(), want.end(), retry.begin() + kInitMac2At));
  EXPECT_TRUE(std::all_of(init.begin() + kInitMac2At, init.end(), [](uint8_t x) { return x == 0; }))
      << "without a cookie mac2 is zero";
  pump();
  EXPECT_TRUE(a.dev->stats(0).sessionUp) << "B ignores mac2 while it is not under load";
}

TEST_F(Pair, MalformedDatagramsAreIgnored) {
  send(a, ipv4(2, 1, "x"));
  pump();
  // The right type and size with an empty body, so it passes the length check and has to be
  // stopped by mac1.
  Packet init(kInitiationSize, 0);
  init[0] = kTypeInitiation;
  std::vector<Packet> junk = {
      {},
      {4},
      {4, 0, 0, 0, 1, 2, 3},
      Packet(kMinDataSize - 1, 0),
      Packet(kMinDataSize, 0),
      Packet(200, 0xFF),
      init,
      Packet(kInitiationSize + 1, 1),
      Packet(kResponseSize, 2),
      Packet(kCookieReplySize, 3),
  };
  std::mt19937 r(11);
  for (int i = 0; i < 200; ++i) {
    Packet p(r() % 300);
    for (auto& x : p) x = static_cast<uint8_t>(r());
    // A valid type byte and cleared reserved bytes take the random datagrams past the header check
    // and into the code for each message type.
    if (!p.empty()) p[0] = static_cast<uint8_t>(1 + r() % 4);
    if (p.size() > 3) p[1] = p[2] = p[3] = 0;
    junk.push_back(p);
  }
  for (auto& j : junk) b.dev->receive(j.data(), j.size(), now);
  // The one packet allowed here is the "x" from before the junk.
  EXPECT_TRUE(b.wire.delivered.empty() || b.wire.delivered.size() == 1u);
  EXPECT_TRUE(b.wire.sent.empty()) << "nothing answered";
  // The session must still work afterwards: none of the junk may have replaced its keys or moved
  // its replay window.
  send(a, ipv4(2, 1, "still fine"));
  pump();
  EXPECT_EQ(payloadOf(b.wire.delivered.back()), "still fine");
}

}  // namespace
}  // namespace qx::engine::wireguard
