// Packets read from the virtual adapter, through the system stack's address
// translation, with time moving: raw bytes, and TCP and UDP packets of either
// family with correct checksums (so the translation itself is reached), replies
// of the listener to the flows it was given, UDP replies, expiry. The tables
// never pass their bounds; what is written back parses, with checksums that
// hold; a reply goes from the flow's far end to its source.
#include <cstring>

#include "engine/tun/nat.h"
#include "fuzz.h"

namespace {

using namespace qx::engine::tun;
using qx::fuzz::Bytes;
using qx::fuzz::Input;
using qx::fuzz::Script;
using qx::fuzz::Seed;

constexpr uint16_t kListen = 7000;

IPAddr addr(const char* text) {
  IPAddr a;
  IPAddr::parse(text, &a);
  return a;
}

NatSide side(const char* local, const char* peer, const char* net, const char* bcast) {
  NatSide s;
  s.enabled = true;
  s.local = addr(local);
  s.peer = addr(peer);
  s.listenPort = kListen;
  s.notForwarded = {addr(net), addr(bcast)};
  return s;
}

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// A TCP segment in an IP packet, checksums filled in.
Bytes tcpPacket(const IPAddr& src, uint16_t sport, const IPAddr& dst, uint16_t dport, uint8_t flags, const Bytes& data) {
  const size_t ip = src.v6 ? 40 : 20, l4 = 20 + data.size();
  Bytes b(ip + l4, 0);
  if (src.v6) {
    b[0] = 0x60;
    put16(&b[4], static_cast<uint16_t>(l4));
    b[6] = kProtoTCP;
    b[7] = 64;
    std::memcpy(&b[8], src.b.data(), 16);
    std::memcpy(&b[24], dst.b.data(), 16);
  } else {
    b[0] = 0x45;
    put16(&b[2], static_cast<uint16_t>(ip + l4));
    b[8] = 64;
    b[9] = kProtoTCP;
    std::memcpy(&b[12], src.b.data(), 4);
    std::memcpy(&b[16], dst.b.data(), 4);
    put16(&b[10], static_cast<uint16_t>(~foldSum(sumWords(b.data(), 20))));
  }
  uint8_t* t = &b[ip];
  put16(t, sport);
  put16(t + 2, dport);
  t[12] = 0x50;
  t[13] = flags;
  put16(t + 14, 65535);
  if (!data.empty()) std::memcpy(t + 20, data.data(), data.size());
  uint32_t pseudo = src.v6 ? sumWords(&b[8], 32) : sumWords(&b[12], 8);
  pseudo += static_cast<uint32_t>(l4 >> 16) + static_cast<uint32_t>(l4 & 0xFFFF) + kProtoTCP;
  put16(t + 16, static_cast<uint16_t>(~foldSum(sumWords(t, l4, pseudo))));
  return b;
}

// The engine hands payloads over from its buffers, never as a null pointer.
const uint8_t* payloadOf(const Bytes& b) {
  static const uint8_t none = 0;
  return b.empty() ? &none : b.data();
}

Bytes udpPacket(const IPAddr& src, uint16_t sport, const IPAddr& dst, uint16_t dport, const Bytes& data) {
  Bytes b(kMaxUdpHeaders + data.size() + 64);
  size_t n = buildUdp(src, sport, dst, dport, payloadOf(data), data.size(), b.data(), b.size());
  b.resize(n);
  return b;
}

enum Op : uint8_t {
  kAdvance,        // u16 seconds
  kRaw,            // long piece: any bytes
  kAppTcp,         // family, host byte, u16 ports, flags, short piece of data
  kAppUdp,         // family, host byte, u16 ports, short piece
  kListenerReply,  // u8 which flow, flags, short piece: the listener answers a flow it was given
  kUdpReply,       // u8 which flow, short piece
  kRemoveUdp,      // u8 which flow
  kExpire,         //
  kCorrupt,        // u16 offset, u8 xor: changes the next packet
  kOpCount
};

struct Harness {
  Nat nat{side("172.19.0.1", "172.19.0.2", "172.19.0.0", "172.19.0.3"), side("fd00::1", "fd00::2", "fd00::", "fd00::3"),
          NatLimits{/*maxTcp=*/64, /*maxUdp=*/32}};
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  std::vector<std::pair<bool, uint16_t>> tcpGiven;  // family, port the listener sees flows from
  std::vector<FlowKey> udpFlows;
  uint16_t corruptAt = 0;
  uint8_t corruptXor = 0;

  void feed(Bytes b, bool partial) {
    if (corruptXor && corruptAt < b.size()) b[corruptAt] ^= corruptXor;
    corruptXor = 0;
    const size_t len = b.size();
    // The translation checks the checksums of what programs send; what the
    // listener sends comes from the system's own stack and is taken as it
    // is. Either way a packet whose checksums held still holds them after.
    Packet in;
    Drop inWhy;
    const bool validIn = parsePacket(b.data(), b.size(), &in, &inWhy) && checksumsValid(b.data(), in);
    auto v = nat.onPacket(b.data(), b.size(), now, partial);
    if (v.kind == Nat::Verdict::Write) {
      if (v.len > len) qx::fuzz::fail("a rewritten packet grew");
      Packet p;
      Drop why;
      if (!parsePacket(b.data(), v.len, &p, &why)) qx::fuzz::fail("a rewritten packet does not parse");
      if (!partial && validIn && !checksumsValid(b.data(), p))
        qx::fuzz::fail("a rewritten packet's checksums do not hold");
      if (p.dstPort == kListen) tcpGiven.emplace_back(p.v6, p.srcPort);
    } else if (v.kind == Nat::Verdict::Udp) {
      if (v.payloadOffset + v.payloadLen > len) qx::fuzz::fail("a datagram's payload beyond its packet");
      udpFlows.push_back(v.flow);
    }
    if (nat.tcpSize() > 64 || nat.udpSize() > 32) qx::fuzz::fail("a translation table passed its bound");
  }
};

IPAddr host(bool v6, uint8_t last) {
  IPAddr a = addr(v6 ? "2001:db8::" : "198.51.100.0");
  a.b[v6 ? 15 : 3] = last;
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  Harness h;
  const bool partial = in.flag();
  for (int ops = 0; ops < 512 && !in.empty(); ++ops) {
    switch (in.u8() % kOpCount) {
      case kAdvance: h.now += std::chrono::seconds(in.u16()); break;
      case kRaw: h.feed(in.longPiece(), partial); break;
      case kAppTcp: {
        const bool v6 = in.flag();
        const IPAddr app = addr(v6 ? "fd00::2" : "172.19.0.2");
        const IPAddr dst = host(v6, in.u8());
        const uint16_t sport = in.u16(), dport = in.u16();
        const uint8_t flags = in.u8();
        h.feed(tcpPacket(app, sport, dst, dport, flags, in.shortPiece()), partial);
        break;
      }
      case kAppUdp: {
        const bool v6 = in.flag();
        const IPAddr app = addr(v6 ? "fd00::2" : "172.19.0.2");
        const IPAddr dst = host(v6, in.u8());
        const uint16_t sport = in.u16(), dport = in.u16();
        h.feed(udpPacket(app, sport, dst, dport, in.shortPiece()), partial);
        break;
      }
      case kListenerReply: {
        const uint8_t which = in.u8(), flags = in.u8();
        Bytes body = in.shortPiece();
        if (h.tcpGiven.empty()) break;
        auto [v6, port] = h.tcpGiven[which % h.tcpGiven.size()];
        h.nat.acceptedTcp(addr(v6 ? "fd00::2" : "172.19.0.2"), port);
        h.feed(tcpPacket(addr(v6 ? "fd00::1" : "172.19.0.1"), kListen, addr(v6 ? "fd00::2" : "172.19.0.2"), port, flags,
                         body),
               partial);
        break;
      }
      case kUdpReply: {
        const uint8_t which = in.u8();
        Bytes body = in.shortPiece();
        if (h.udpFlows.empty()) break;
        const FlowKey f = h.udpFlows[which % h.udpFlows.size()];
        uint8_t out[kMaxUdpHeaders + 256];
        size_t n = h.nat.udpReply(f, payloadOf(body), body.size(), out, sizeof out, h.now);
        if (n == 0) break;
        Packet p;
        Drop why;
        if (!parsePacket(out, n, &p, &why) || !checksumsValid(out, p)) qx::fuzz::fail("a UDP reply does not parse");
        if (p.src != f.dst || p.srcPort != f.dstPort || p.dst != f.src || p.dstPort != f.srcPort)
          qx::fuzz::fail("a UDP reply does not go from the flow's far end to its source");
        if (p.payloadLen != body.size() ||
            (!body.empty() && std::memcmp(out + p.payloadOffset, body.data(), body.size()) != 0))
          qx::fuzz::fail("a UDP reply does not carry its payload");
        break;
      }
      case kRemoveUdp: {
        const uint8_t which = in.u8();
        if (!h.udpFlows.empty()) h.nat.removeUdp(h.udpFlows[which % h.udpFlows.size()]);
        break;
      }
      case kExpire: h.nat.expire(h.now); break;
      case kCorrupt:
        h.corruptAt = in.u16();
        h.corruptXor = in.u8();
        break;
    }
  }
  return 0;
}

std::vector<Seed> qxFuzzSeeds() {
  std::vector<Seed> out;
  // A TCP flow opened, answered by the listener, carrying data, closed.
  Script tcp;
  tcp.u8(0);
  tcp.u8(kAppTcp).u8(0).u8(7).u16(40000).u16(443).u8(kTcpSyn).shortPiece("");
  tcp.u8(kListenerReply).u8(0).u8(kTcpSyn | kTcpAck).shortPiece("");
  tcp.u8(kAppTcp).u8(0).u8(7).u16(40000).u16(443).u8(kTcpAck).shortPiece("hello");
  tcp.u8(kListenerReply).u8(0).u8(kTcpAck).shortPiece("world");
  tcp.u8(kAppTcp).u8(0).u8(7).u16(40000).u16(443).u8(kTcpFin | kTcpAck).shortPiece("");
  tcp.u8(kListenerReply).u8(0).u8(kTcpFin | kTcpAck).shortPiece("");
  tcp.u8(kAdvance).u16(60).u8(kExpire);
  out.push_back({"tcp-flow-v4", tcp});
  Script tcp6;
  tcp6.u8(1).u8(kAppTcp).u8(1).u8(9).u16(40001).u16(80).u8(kTcpSyn).shortPiece("");
  tcp6.u8(kListenerReply).u8(0).u8(kTcpRst).shortPiece("");
  out.push_back({"tcp-reset-v6", tcp6});
  // UDP flows of both families, replies, expiry.
  Script udp;
  udp.u8(0);
  udp.u8(kAppUdp).u8(0).u8(53).u16(50000).u16(53).shortPiece("query");
  udp.u8(kAppUdp).u8(1).u8(53).u16(50001).u16(3478).shortPiece("voice");
  udp.u8(kUdpReply).u8(0).shortPiece("answer").u8(kUdpReply).u8(1).shortPiece("reply");
  udp.u8(kAdvance).u16(200).u8(kExpire).u8(kRemoveUdp).u8(1);
  out.push_back({"udp-flows", udp});
  // What the adapter also sees: a packet to the adapter itself, a broadcast,
  // a corrupted checksum, an ICMP echo, an IPv4 fragment.
  Script other;
  other.u8(0);
  other.raw(Script().u8(kRaw).longPiece(udpPacket(addr("172.19.0.2"), 5, addr("172.19.0.1"), 53, qx::fuzz::bytesOf("x"))));
  other.u8(kRaw).longPiece(udpPacket(addr("172.19.0.2"), 5, addr("172.19.0.3"), 67, qx::fuzz::bytesOf("dhcp")));
  other.u8(kCorrupt).u16(30).u8(0x40).u8(kAppTcp).u8(0).u8(1).u16(1).u16(2).u8(kTcpSyn).shortPiece("");
  Bytes icmp = udpPacket(addr("172.19.0.2"), 0, addr("198.51.100.1"), 0, Bytes(8, 0));
  icmp[9] = 1;
  other.u8(kRaw).longPiece(icmp);
  Bytes frag = udpPacket(addr("172.19.0.2"), 7, addr("198.51.100.1"), 7, Bytes(16, 1));
  frag[6] = 0x20;  // more fragments
  other.u8(kRaw).longPiece(frag);
  out.push_back({"other-packets", other});
  return out;
}
