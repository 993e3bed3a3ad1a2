// The system stack's packet handling without an adapter: parsing of every
// header with its lengths checked, checksums kept right through rewriting,
// and the translation tables driven with packets and a moved clock.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "engine/tun/nat.h"
#include "engine/tun/packet.h"

namespace qx::engine::tun {
namespace {

IPAddr ip(const char* text) {
  IPAddr a;
  EXPECT_TRUE(IPAddr::parse(text, &a)) << text;
  return a;
}

// A plain byte-by-byte checksum, independent of the code under test.
uint16_t refSum(const std::vector<uint8_t>& bytes) {
  uint32_t s = 0;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    uint32_t w = static_cast<uint32_t>(bytes[i]) << 8;
    if (i + 1 < bytes.size()) w |= bytes[i + 1];
    s += w;
  }
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Checksums of a TCP or UDP packet computed from scratch with refSum.
void fillChecksums(std::vector<uint8_t>& pkt) {
  const bool v6 = (pkt[0] >> 4) == 6;
  const size_t ihl = v6 ? 40 : static_cast<size_t>(pkt[0] & 15) * 4;
  const uint8_t proto = v6 ? pkt[6] : pkt[9];
  const size_t l4Len = pkt.size() - ihl;
  if (!v6) {
    put16(&pkt[10], 0);
    put16(&pkt[10], refSum(std::vector<uint8_t>(pkt.begin(), pkt.begin() + static_cast<long>(ihl))));
  }
  const size_t at = ihl + (proto == kProtoTCP ? 16 : 6);
  put16(&pkt[at], 0);
  std::vector<uint8_t> pseudo;
  if (v6) {
    pseudo.assign(pkt.begin() + 8, pkt.begin() + 40);
  } else {
    pseudo.assign(pkt.begin() + 12, pkt.begin() + 20);
  }
  if (v6)
    pseudo.insert(pseudo.end(), {static_cast<uint8_t>(l4Len >> 24), static_cast<uint8_t>(l4Len >> 16),
                                 static_cast<uint8_t>(l4Len >> 8), static_cast<uint8_t>(l4Len), 0, 0, 0, proto});
  else pseudo.insert(pseudo.end(), {0, proto, static_cast<uint8_t>(l4Len >> 8), static_cast<uint8_t>(l4Len)});
  pseudo.insert(pseudo.end(), pkt.begin() + static_cast<long>(ihl), pkt.end());
  uint16_t c = refSum(pseudo);
  if (proto == kProtoUDP && c == 0) c = 0xFFFF;
  put16(&pkt[at], c);
}

std::vector<uint8_t> ipHeader(const IPAddr& src, const IPAddr& dst, uint8_t proto, size_t l4Len) {
  std::vector<uint8_t> h;
  if (src.v6) {
    h.assign(40, 0);
    h[0] = 0x60;
    put16(&h[4], static_cast<uint16_t>(l4Len));
    h[6] = proto;
    h[7] = 64;
    std::memcpy(&h[8], src.b.data(), 16);
    std::memcpy(&h[24], dst.b.data(), 16);
  } else {
    h.assign(20, 0);
    h[0] = 0x45;
    put16(&h[2], static_cast<uint16_t>(20 + l4Len));
    h[8] = 64;
    h[9] = proto;
    std::memcpy(&h[12], src.b.data(), 4);
    std::memcpy(&h[16], dst.b.data(), 4);
  }
  return h;
}

std::vector<uint8_t> tcp(const IPAddr& src, uint16_t sport, const IPAddr& dst, uint16_t dport, uint8_t flags,
                         const std::string& payload = "") {
  auto pkt = ipHeader(src, dst, kProtoTCP, 20 + payload.size());
  size_t at = pkt.size();
  pkt.resize(at + 20, 0);
  put16(&pkt[at], sport);
  put16(&pkt[at + 2], dport);
  pkt[at + 4] = 0x12;  // sequence number
  pkt[at + 12] = 5 << 4;
  pkt[at + 13] = flags;
  put16(&pkt[at + 14], 65535);
  pkt.insert(pkt.end(), payload.begin(), payload.end());
  fillChecksums(pkt);
  return pkt;
}

std::vector<uint8_t> udp(const IPAddr& src, uint16_t sport, const IPAddr& dst, uint16_t dport,
                         const std::string& payload) {
  auto pkt = ipHeader(src, dst, kProtoUDP, 8 + payload.size());
  size_t at = pkt.size();
  pkt.resize(at + 8, 0);
  put16(&pkt[at], sport);
  put16(&pkt[at + 2], dport);
  put16(&pkt[at + 4], static_cast<uint16_t>(8 + payload.size()));
  pkt.insert(pkt.end(), payload.begin(), payload.end());
  fillChecksums(pkt);
  return pkt;
}

bool checksumsMatchReference(std::vector<uint8_t> pkt) {
  auto want = pkt;
  fillChecksums(want);
  return want == pkt;
}

TEST(TunPacket, ParsesTcpAndUdpOfBothFamilies) {
  struct Case {
    std::string name;
    std::vector<uint8_t> pkt;
    uint8_t proto;
    bool v6;
    size_t payload;
  } cases[] = {
      {"v4 tcp", tcp(ip("172.19.0.1"), 40000, ip("198.18.0.7"), 80, kTcpSyn), kProtoTCP, false, 0},
      {"v4 tcp data", tcp(ip("172.19.0.1"), 40000, ip("198.18.0.7"), 80, kTcpAck, "GET /"), kProtoTCP, false, 5},
      {"v4 udp", udp(ip("172.19.0.1"), 5353, ip("198.18.0.7"), 53, "query"), kProtoUDP, false, 5},
      {"v6 tcp", tcp(ip("fd00:19::1"), 40000, ip("2001:db8::7"), 443, kTcpSyn), kProtoTCP, true, 0},
      {"v6 udp", udp(ip("fd00:19::1"), 7000, ip("2001:db8::7"), 7, ""), kProtoUDP, true, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Packet p;
    Drop why;
    ASSERT_TRUE(parsePacket(c.pkt.data(), c.pkt.size(), &p, &why)) << dropName(why);
    EXPECT_EQ(p.proto, c.proto);
    EXPECT_EQ(p.v6, c.v6);
    EXPECT_EQ(p.payloadLen, c.payload);
    EXPECT_EQ(p.totalLen, c.pkt.size());
    EXPECT_TRUE(checksumsValid(c.pkt.data(), p));
  }
  // Bytes past the IP length (padding) are not part of the packet.
  auto padded = udp(ip("172.19.0.1"), 1, ip("198.18.0.7"), 2, "ab");
  size_t real = padded.size();
  padded.resize(real + 6, 0xEE);
  Packet p;
  Drop why;
  ASSERT_TRUE(parsePacket(padded.data(), padded.size(), &p, &why));
  EXPECT_EQ(p.totalLen, real);
  EXPECT_EQ(p.payloadLen, 2u);
}

TEST(TunPacket, MalformedPacketsAreRefusedWithTheirReason) {
  const IPAddr a = ip("172.19.0.1"), d = ip("198.18.0.7"), a6 = ip("fd00:19::1"), d6 = ip("2001:db8::7");
  auto syn = tcp(a, 1000, d, 80, kTcpSyn);
  auto dgram = udp(a, 1000, d, 53, "xyz");
  auto syn6 = tcp(a6, 1000, d6, 80, kTcpSyn);
  auto edit = [](std::vector<uint8_t> p, const std::function<void(std::vector<uint8_t>&)>& f) {
    f(p);
    return p;
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> pkt;
    Drop want;
  } cases[] = {
      {"empty", {}, Drop::Truncated},
      {"ipv4 header cut", std::vector<uint8_t>(syn.begin(), syn.begin() + 12), Drop::Truncated},
      {"ipv6 header cut", std::vector<uint8_t>(syn6.begin(), syn6.begin() + 30), Drop::Truncated},
      {"version 5", edit(syn, [](auto& p) { p[0] = 0x55; }), Drop::BadHeader},
      {"header length 4 words", edit(syn, [](auto& p) { p[0] = 0x44; }), Drop::BadHeader},
      {"total length below header", edit(syn, [](auto& p) { put16(&p[2], 12); }), Drop::BadHeader},
      {"total length past the bytes", edit(syn, [](auto& p) { put16(&p[2], 400); }), Drop::Truncated},
      {"options past the bytes",
       edit(syn,
            [](auto& p) {
              p[0] = 0x4F;
              put16(&p[2], 60);
            }),
       Drop::Truncated},
      {"more fragments", edit(syn, [](auto& p) { p[6] = 0x20; }), Drop::Fragment},
      {"fragment offset", edit(dgram, [](auto& p) { put16(&p[6], 3); }), Drop::Fragment},
      {"tcp header cut",
       edit(syn,
            [](auto& p) {
              put16(&p[2], 30);
              p.resize(30);
            }),
       Drop::Truncated},
      {"tcp offset 4 words", edit(syn, [](auto& p) { p[32] = 4 << 4; }), Drop::BadHeader},
      {"tcp offset past the bytes", edit(syn, [](auto& p) { p[32] = 15 << 4; }), Drop::Truncated},
      {"udp length 7", edit(dgram, [](auto& p) { put16(&p[24], 7); }), Drop::BadHeader},
      {"udp length past the bytes", edit(dgram, [](auto& p) { put16(&p[24], 200); }), Drop::Truncated},
      {"udp header cut",
       edit(dgram,
            [](auto& p) {
              put16(&p[2], 25);
              p.resize(25);
            }),
       Drop::Truncated},
      {"icmp", edit(syn, [](auto& p) { p[9] = 1; }), Drop::OtherProtocol},
      {"ipv6 payload past the bytes", edit(syn6, [](auto& p) { put16(&p[4], 900); }), Drop::Truncated},
      {"ipv6 fragment header", edit(syn6, [](auto& p) { p[6] = 44; }), Drop::Fragment},
      {"ipv6 extension past the bytes",
       edit(syn6,
            [](auto& p) {
              p[6] = 0;
              p[41] = 200;
            }),
       Drop::Truncated},
  };
  for (auto& c : cases) {
    Packet p;
    Drop why = Drop::Count_;
    EXPECT_FALSE(parsePacket(c.pkt.data(), c.pkt.size(), &p, &why)) << c.name;
    EXPECT_EQ(why, c.want) << c.name << ": " << dropName(why);
  }
}

TEST(TunPacket, RewritingKeepsEveryChecksumRight) {
  std::mt19937 rng(7);
  const IPAddr to4 = ip("172.19.0.2"), l4 = ip("172.19.0.1"), to6 = ip("fd00:19::2"), l6 = ip("fd00:19::1");
  for (int i = 0; i < 300; ++i) {
    std::string payload(rng() % 1500, '\0');
    for (auto& ch : payload) ch = static_cast<char>(rng());
    const bool v6 = i % 2, isUdp = i % 3 == 0;
    IPAddr src = v6 ? ip("2001:db8::1") : ip("10.1.2.3"), dst = v6 ? ip("2001:db8:ffff::9") : ip("203.0.113.200");
    src.b[v6 ? 15 : 3] = static_cast<uint8_t>(rng());
    auto pkt = isUdp ? udp(src, static_cast<uint16_t>(rng()), dst, static_cast<uint16_t>(rng()), payload)
                     : tcp(src, static_cast<uint16_t>(rng()), dst, static_cast<uint16_t>(rng()), kTcpAck, payload);
    Packet p;
    Drop why;
    ASSERT_TRUE(parsePacket(pkt.data(), pkt.size(), &p, &why));
    ASSERT_TRUE(checksumsValid(pkt.data(), p));
    uint16_t np = static_cast<uint16_t>(rng()), lp = static_cast<uint16_t>(rng());
    rewrite(pkt.data(), p, v6 ? to6 : to4, np, v6 ? l6 : l4, lp);
    EXPECT_TRUE(checksumsValid(pkt.data(), p)) << "case " << i;
    EXPECT_TRUE(checksumsMatchReference(pkt)) << "case " << i;
    Packet again;
    ASSERT_TRUE(parsePacket(pkt.data(), pkt.size(), &again, &why));
    EXPECT_EQ(again.src, v6 ? to6 : to4);
    EXPECT_EQ(again.srcPort, np);
    EXPECT_EQ(again.dstPort, lp);
    // A flipped payload bit is noticed.
    if (!payload.empty()) {
      pkt[p.payloadOffset] ^= 0x10;
      EXPECT_FALSE(checksumsValid(pkt.data(), p));
    }
  }
}

// With checksum offload the system hands over TCP segments whose checksum
// field holds only the pseudo-header sum; the receiver completes it. After a
// rewrite it must still be the pseudo-header sum of the new addresses.
TEST(TunPacket, PartialChecksumsFollowTheAddresses) {
  for (bool v6 : {false, true}) {
    const IPAddr src = v6 ? ip("fd00:19::1") : ip("172.19.0.1"), dst = v6 ? ip("2001:db8::80") : ip("198.18.0.80");
    const IPAddr nsrc = v6 ? ip("fd00:19::2") : ip("172.19.0.2"), ndst = v6 ? ip("fd00:19::1") : ip("172.19.0.1");
    auto pkt = tcp(src, 40000, dst, 80, kTcpAck, std::string(3000, 'z'));
    Packet p;
    Drop why;
    ASSERT_TRUE(parsePacket(pkt.data(), pkt.size(), &p, &why));
    // What the system writes: the folded pseudo-header sum, not inverted.
    auto pseudoOf = [&](const std::vector<uint8_t>& b) {
      const size_t l4 = b.size() - p.ipHeaderLen;
      uint32_t sum = v6 ? sumWords(b.data() + 8, 32) + static_cast<uint32_t>(l4)
                        : sumWords(b.data() + 12, 8) + static_cast<uint32_t>(l4);
      return foldSum(sum + kProtoTCP);
    };
    put16(&pkt[p.ipHeaderLen + 16], pseudoOf(pkt));
    rewrite(pkt.data(), p, nsrc, 1234, ndst, 9000, /*checksumPartial=*/true);
    EXPECT_EQ(get16(&pkt[p.ipHeaderLen + 16]), pseudoOf(pkt)) << (v6 ? "ipv6" : "ipv4");
    EXPECT_TRUE(headerChecksumValid(pkt.data(), p));
    // The receiver's completion gives the full checksum of the new packet.
    std::vector<uint8_t> seg(pkt.begin() + static_cast<long>(p.ipHeaderLen), pkt.end());
    put16(&pkt[p.ipHeaderLen + 16], static_cast<uint16_t>(~foldSum(sumWords(seg.data(), seg.size()))));
    EXPECT_TRUE(checksumsMatchReference(pkt)) << (v6 ? "ipv6" : "ipv4");
  }
}

TEST(TunPacket, BuiltUdpPacketsParseWithValidChecksums) {
  for (const char* a : {"198.18.0.7", "2001:db8::7"}) {
    IPAddr from = ip(a), to = from.v6 ? ip("fd00:19::1") : ip("172.19.0.1");
    std::vector<uint8_t> out(2000);
    std::string payload = "reply of 11";
    size_t n = buildUdp(from, 53, to, 40001, reinterpret_cast<const uint8_t*>(payload.data()), payload.size(),
                        out.data(), out.size(), 9);
    ASSERT_GT(n, 0u);
    out.resize(n);
    Packet p;
    Drop why;
    ASSERT_TRUE(parsePacket(out.data(), out.size(), &p, &why)) << dropName(why);
    EXPECT_TRUE(checksumsValid(out.data(), p));
    EXPECT_TRUE(checksumsMatchReference(out));
    EXPECT_EQ(std::string(out.begin() + static_cast<long>(p.payloadOffset), out.end()), payload);
    EXPECT_EQ(p.src, from);
    EXPECT_EQ(p.dstPort, 40001);
  }
  uint8_t small[30];
  EXPECT_EQ(buildUdp(ip("1.2.3.4"), 1, ip("5.6.7.8"), 2, reinterpret_cast<const uint8_t*>("abc"), 3, small, sizeof small), 0u)
      << "a packet that does not fit is not built";
}

// The translation as the adapter's reader drives it.
class TunNat : public ::testing::Test {
 protected:
  static NatSide side(const char* local, const char* peer, uint16_t port) {
    NatSide s;
    s.enabled = true;
    s.local = ip(local);
    s.peer = ip(peer);
    s.listenPort = port;
    return s;
  }
  Nat make(NatLimits limits = {}) {
    NatSide v4 = side("172.19.0.1", "172.19.0.2", 9000);
    v4.notForwarded = {ip("172.19.0.0"), ip("172.19.0.3")};
    return Nat(v4, side("fd00:19::1", "fd00:19::2", 9001), limits);
  }
  Nat::Verdict feed(Nat& nat, std::vector<uint8_t>& pkt) { return nat.onPacket(pkt.data(), pkt.size(), now); }
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
};

TEST_F(TunNat, TcpFlowsAreBentToTheListenerAndRepliesBack) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "ipv6" : "ipv4");
    Nat nat = make();
    const IPAddr app = v6 ? ip("fd00:19::1") : ip("172.19.0.1"), far = v6 ? ip("2001:db8::80") : ip("198.18.0.80");
    const IPAddr peer = v6 ? ip("fd00:19::2") : ip("172.19.0.2");
    const uint16_t listen = v6 ? 9001 : 9000;
    auto syn = tcp(app, 41000, far, 8080, kTcpSyn);
    auto v = feed(nat, syn);
    ASSERT_EQ(v.kind, Nat::Verdict::Write);
    Packet p;
    Drop why;
    ASSERT_TRUE(parsePacket(syn.data(), v.len, &p, &why));
    EXPECT_EQ(p.src, peer);
    EXPECT_EQ(p.dst, app) << "to the listener on the adapter's address";
    EXPECT_EQ(p.dstPort, listen);
    EXPECT_TRUE(checksumsMatchReference(syn));
    const uint16_t natPort = p.srcPort;

    auto orig = nat.acceptedTcp(peer, natPort);
    ASSERT_TRUE(orig.has_value());
    EXPECT_EQ(orig->dst, far);
    EXPECT_EQ(orig->dstPort, 8080);
    EXPECT_EQ(orig->srcPort, 41000);
    EXPECT_FALSE(nat.acceptedTcp(peer, static_cast<uint16_t>(natPort + 1)).has_value());
    EXPECT_FALSE(nat.acceptedTcp(far, natPort).has_value()) << "only the stand-in address is ours";

    // The listener's answer goes back as if the far end had sent it.
    auto synAck = tcp(app, listen, peer, natPort, kTcpSyn | kTcpAck);
    v = feed(nat, synAck);
    ASSERT_EQ(v.kind, Nat::Verdict::Write);
    ASSERT_TRUE(parsePacket(synAck.data(), v.len, &p, &why));
    EXPECT_EQ(p.src, far);
    EXPECT_EQ(p.srcPort, 8080);
    EXPECT_EQ(p.dst, app);
    EXPECT_EQ(p.dstPort, 41000);
    EXPECT_TRUE(checksumsMatchReference(synAck));

    // Data of the same flow keeps its port; a segment of no flow is dropped.
    auto data = tcp(app, 41000, far, 8080, kTcpAck, "hello");
    ASSERT_EQ(feed(nat, data).kind, Nat::Verdict::Write);
    ASSERT_TRUE(parsePacket(data.data(), data.size(), &p, &why));
    EXPECT_EQ(p.srcPort, natPort);
    auto stray = tcp(app, 41001, far, 8080, kTcpAck, "x");
    v = feed(nat, stray);
    EXPECT_EQ(v.kind, Nat::Verdict::Drop);
    EXPECT_EQ(v.reason, Drop::TcpNoFlow);
    auto strayReply = tcp(app, listen, peer, static_cast<uint16_t>(natPort + 7), kTcpAck);
    EXPECT_EQ(feed(nat, strayReply).reason, Drop::TcpNoFlow);
    EXPECT_EQ(nat.tcpSize(), 1u);
    EXPECT_EQ(nat.counters().drops[static_cast<size_t>(Drop::TcpNoFlow)], 2u);
  }
}

TEST_F(TunNat, TcpEntriesEndByTheirStateAndTheTableKeepsItsBound) {
  NatLimits limits;
  limits.maxTcp = 3;
  Nat nat = make(limits);
  const IPAddr app = ip("172.19.0.1"), far = ip("198.18.0.80"), peer = ip("172.19.0.2");
  auto portOf = [](const std::vector<uint8_t>& pkt) {
    Packet p;
    Drop why;
    parsePacket(pkt.data(), pkt.size(), &p, &why);
    return p.srcPort;
  };
  // Three flows: one unanswered, one reset, one closed by both sides.
  auto a = tcp(app, 1, far, 80, kTcpSyn), b = tcp(app, 2, far, 80, kTcpSyn), c = tcp(app, 3, far, 80, kTcpSyn);
  for (auto* s : {&a, &b, &c}) ASSERT_EQ(feed(nat, *s).kind, Nat::Verdict::Write);
  auto d = tcp(app, 4, far, 80, kTcpSyn);
  auto v = feed(nat, d);
  EXPECT_EQ(v.reason, Drop::TcpTableFull) << "the fourth flow finds the table full";
  auto reply = [&](uint16_t natPort, uint8_t flags) {
    auto r = tcp(app, 9000, peer, natPort, flags);
    return feed(nat, r).kind;
  };
  ASSERT_EQ(reply(portOf(b), kTcpSyn | kTcpAck), Nat::Verdict::Write);
  auto rst = tcp(app, 2, far, 80, kTcpRst);
  ASSERT_EQ(feed(nat, rst).kind, Nat::Verdict::Write);
  ASSERT_EQ(reply(portOf(c), kTcpSyn | kTcpAck), Nat::Verdict::Write);
  auto fin = tcp(app, 3, far, 80, kTcpFin | kTcpAck);
  ASSERT_EQ(feed(nat, fin).kind, Nat::Verdict::Write);
  ASSERT_EQ(reply(portOf(c), kTcpFin | kTcpAck), Nat::Verdict::Write);

  now += std::chrono::seconds(3);
  nat.expire(now);
  EXPECT_EQ(nat.tcpSize(), 2u) << "a reset flow goes after 2 s";
  now += std::chrono::seconds(28);
  nat.expire(now);
  EXPECT_EQ(nat.tcpSize(), 0u) << "an unanswered SYN after 30 s, a closed flow 30 s after its last packet";

  // An answered flow stays while it is quiet for less than its idle time.
  auto e = tcp(app, 5, far, 80, kTcpSyn);
  ASSERT_EQ(feed(nat, e).kind, Nat::Verdict::Write);
  ASSERT_EQ(reply(portOf(e), kTcpSyn | kTcpAck), Nat::Verdict::Write);
  now += std::chrono::minutes(119);
  nat.expire(now);
  EXPECT_EQ(nat.tcpSize(), 1u);
  now += std::chrono::minutes(2);
  nat.expire(now);
  EXPECT_EQ(nat.tcpSize(), 0u);
  EXPECT_EQ(nat.counters().tcpPeak, 3u);
}

TEST_F(TunNat, PacketsToTheAdapterBroadcastOrMulticastAndBadChecksumsAreDropped) {
  Nat nat = make();
  const IPAddr app = ip("172.19.0.1");
  struct Case {
    std::string name;
    std::vector<uint8_t> pkt;
    Drop want;
  } cases[] = {
      {"to the peer address", tcp(app, 1, ip("172.19.0.2"), 80, kTcpSyn), Drop::NotForwarded},
      {"to the adapter", udp(app, 1, app, 53, "q"), Drop::NotForwarded},
      {"subnet broadcast", udp(app, 1, ip("172.19.0.3"), 9, "q"), Drop::NotForwarded},
      {"broadcast", udp(app, 1, ip("255.255.255.255"), 9, "q"), Drop::NotForwarded},
      {"multicast", udp(app, 1, ip("239.1.2.3"), 9, "q"), Drop::NotForwarded},
      {"ipv6 multicast", udp(ip("fd00:19::1"), 1, ip("ff02::fb"), 5353, "q"), Drop::NotForwarded},
      {"bad tcp checksum",
       [&] {
         auto p = tcp(app, 1, ip("198.18.0.1"), 80, kTcpSyn);
         p[36] ^= 1;
         return p;
       }(),
       Drop::BadChecksum},
      {"bad udp checksum",
       [&] {
         auto p = udp(app, 1, ip("198.18.0.1"), 53, "q");
         p.back() ^= 1;
         return p;
       }(),
       Drop::BadChecksum},
      {"bad ip header checksum",
       [&] {
         auto p = udp(app, 1, ip("198.18.0.1"), 53, "q");
         p[10] ^= 1;
         return p;
       }(),
       Drop::BadChecksum},
  };
  for (auto& c : cases) {
    auto v = feed(nat, c.pkt);
    EXPECT_EQ(v.kind, Nat::Verdict::Drop) << c.name;
    EXPECT_EQ(v.reason, c.want) << c.name;
  }
  EXPECT_EQ(nat.tcpSize() + nat.udpSize(), 0u);
  EXPECT_EQ(nat.counters().packets, std::size(cases));
}

TEST_F(TunNat, UdpFlowsByTheirEndsWithEvictionAndIdleTime) {
  NatLimits limits;
  limits.maxUdp = 2;
  Nat nat = make(limits);
  const IPAddr app = ip("172.19.0.1"), dns = ip("198.18.0.53");
  auto a = udp(app, 5000, dns, 53, "first");
  auto v = feed(nat, a);
  ASSERT_EQ(v.kind, Nat::Verdict::Udp);
  EXPECT_TRUE(v.newFlow);
  EXPECT_EQ(std::string(a.begin() + static_cast<long>(v.payloadOffset),
                        a.begin() + static_cast<long>(v.payloadOffset + v.payloadLen)),
            "first");
  auto again = udp(app, 5000, dns, 53, "second");
  v = feed(nat, again);
  EXPECT_FALSE(v.newFlow) << "the same ends are the same flow";
  auto b = udp(app, 5001, dns, 53, "b");
  EXPECT_TRUE(feed(nat, b).newFlow);

  // The reply comes from the far end to the program.
  std::vector<uint8_t> out(100);
  const std::string answer = "answer";
  size_t n = nat.udpReply(FlowKey{app, dns, 5000, 53}, reinterpret_cast<const uint8_t*>(answer.data()), answer.size(),
                          out.data(), out.size(), now);
  ASSERT_GT(n, 0u);
  out.resize(n);
  Packet p;
  Drop why;
  ASSERT_TRUE(parsePacket(out.data(), out.size(), &p, &why));
  EXPECT_EQ(p.src, dns);
  EXPECT_EQ(p.srcPort, 53);
  EXPECT_EQ(p.dst, app);
  EXPECT_EQ(p.dstPort, 5000);
  EXPECT_TRUE(checksumsValid(out.data(), p));

  // A third flow pushes out the one quiet for longest: 5001 (5000 just had a reply).
  now += std::chrono::seconds(1);
  auto c = udp(app, 5002, dns, 53, "c");
  v = feed(nat, c);
  ASSERT_TRUE(v.evicted.has_value());
  EXPECT_EQ(v.evicted->srcPort, 5001);
  EXPECT_EQ(nat.udpSize(), 2u);
  EXPECT_EQ(nat.counters().udpEvicted, 1u);
  EXPECT_EQ(nat.udpReply(FlowKey{app, dns, 5001, 53}, out.data(), 1, out.data(), out.size(), now), 0u)
      << "no reply for a flow that is gone";

  now += std::chrono::seconds(118);
  EXPECT_TRUE(nat.expire(now).empty());
  now += std::chrono::seconds(2);
  auto gone = nat.expire(now);
  EXPECT_EQ(gone.size(), 2u) << "both flows idle for their 120 s";
  EXPECT_EQ(nat.udpSize(), 0u);
}

TEST_F(TunNat, RandomBytesAndMutatedPacketsNeverBreakTheTables) {
  NatLimits limits;
  limits.maxTcp = 64;
  limits.maxUdp = 32;
  Nat nat = make(limits);
  std::mt19937 rng(11);
  const std::vector<std::vector<uint8_t>> seeds = {
      tcp(ip("172.19.0.1"), 1, ip("198.18.0.1"), 80, kTcpSyn, "abc"),
      udp(ip("172.19.0.1"), 1, ip("198.18.0.1"), 53, "abcdef"),
      tcp(ip("fd00:19::1"), 1, ip("2001:db8::1"), 80, kTcpSyn),
      udp(ip("fd00:19::1"), 1, ip("2001:db8::1"), 53, "q"),
  };
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> pkt = seeds[rng() % seeds.size()];
    if (i % 2) {
      // Well-formed with valid checksums: random ports and flags fill the tables.
      const size_t l4 = (pkt[0] >> 4) == 6 ? 40 : 20;
      for (size_t b = l4; b < l4 + 4; ++b) pkt[b] = static_cast<uint8_t>(rng());
      if (pkt[(pkt[0] >> 4) == 6 ? 6 : 9] == kProtoTCP) pkt[l4 + 13] = static_cast<uint8_t>(rng());
      fillChecksums(pkt);
    } else {
      int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits && !pkt.empty(); ++e) {
        switch (rng() % 3) {
          case 0: pkt[rng() % pkt.size()] = static_cast<uint8_t>(rng()); break;
          case 1: pkt.resize(rng() % (pkt.size() + 1)); break;
          default: pkt.push_back(static_cast<uint8_t>(rng()));
        }
      }
    }
    auto v = nat.onPacket(pkt.data(), pkt.size(), now);
    if (v.kind == Nat::Verdict::Write) {
      EXPECT_LE(v.len, pkt.size());
    } else if (v.kind == Nat::Verdict::Udp) {
      EXPECT_LE(v.payloadOffset + v.payloadLen, pkt.size());
    }
    now += std::chrono::milliseconds(1);
  }
  EXPECT_LE(nat.tcpSize(), 64u);
  EXPECT_LE(nat.udpSize(), 32u);
  EXPECT_EQ(nat.counters().packets, 20000u);
}

}  // namespace
}  // namespace qx::engine::tun
