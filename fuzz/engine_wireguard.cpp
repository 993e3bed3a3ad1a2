// WireGuard messages: two devices that know each other's keys, connected by
// a link the fuzzer runs. It decides which datagram goes next in which
// direction, drops, duplicates, replays and corrupts them, injects any bytes,
// and moves time, so handshakes, cookie replies, rekeying, replay protection
// and transport data all meet hostile input. Whatever arrives, a device only
// ever delivers packets its peer sent, unchanged.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>

#include "engine/wireguard/device.h"
#include "fuzz.h"

namespace {

using namespace qx::engine::wireguard;
using qx::fuzz::Bytes;
using qx::fuzz::Input;
using qx::fuzz::Script;
using qx::fuzz::Seed;
using qx::MonoTime;
using qx::WallTime;

Key keyOf(uint8_t fill) {
  Key k{};
  k.fill(fill);
  k[0] &= 248;  // a valid X25519 private key
  k[31] = (k[31] & 127) | 64;
  return k;
}

// An IPv4 packet from one tunnel address to the other.
Bytes ipPacket(bool fromA, uint8_t tag, size_t payload) {
  Bytes b(20 + payload, tag);
  b[0] = 0x45;
  b[1] = 0;
  b[2] = static_cast<uint8_t>((20 + payload) >> 8);
  b[3] = static_cast<uint8_t>(20 + payload);
  b[8] = 64;
  b[9] = 17;
  const uint8_t a[4] = {10, 0, 0, 1}, c[4] = {10, 0, 0, 2};
  std::memcpy(&b[12], fromA ? a : c, 4);
  std::memcpy(&b[16], fromA ? c : a, 4);
  return b;
}

// One side: its device and what it put on the link and delivered.
struct Side final : Sink {
  std::deque<Bytes> outbox;     // datagrams not yet carried
  std::set<Bytes> sentPackets;  // packets handed to the device to send
  std::set<Bytes>* peerSent = nullptr;
  uint64_t rng = 0;
  std::unique_ptr<Device> dev;

  void sendToPeer(size_t, const uint8_t* data, size_t len) override {
    if (outbox.size() < 4096) outbox.emplace_back(data, data + len);
  }
  void deliver(const uint8_t* packet, size_t len) override {
    if (!peerSent->count(Bytes(packet, packet + len)))
      qx::fuzz::fail("a device delivered a packet its peer never sent");
  }
};

enum Op : uint8_t {
  kAdvance,  // u16 milliseconds, then both tick
  kSend,     // side, tag, u16 size: a packet into the tunnel
  kCarry,    // side: its oldest datagram reaches the other side
  kDrop,     // side: its oldest datagram is lost
  kReplay,   // side, u8: an old datagram again
  kCorrupt,  // side, u16 offset, u8 xor: the oldest datagram changes on the way
  kInject,   // side, long piece: any bytes arrive at that side
  kConnect,  // side
  kOpCount
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  MonoTime now = MonoTime{} + std::chrono::hours(100);
  WallTime wall = WallTime{} + std::chrono::hours(24 * 365 * 50);
  Side sides[2];
  const Key priv[2] = {keyOf(0x11), keyOf(0x22)};
  const Key psk = in.flag() ? keyOf(0x33) : Key{};
  for (int i = 0; i < 2; ++i) {
    Side& s = sides[i];
    s.peerSent = &sides[1 - i].sentPackets;
    s.rng = 0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(i + 1);
    DeviceConfig cfg;
    cfg.privateKey = priv[i];
    PeerConfig peer;
    peer.name = i == 0 ? "b" : "a";
    peer.publicKey = publicKey(priv[1 - i]);
    peer.presharedKey = psk;
    peer.persistentKeepalive = std::chrono::seconds(in.u8() % 30);
    peer.allowedIPs.push_back(AllowedIP::parse(i == 0 ? "10.0.0.2/32" : "10.0.0.1/32").value);
    cfg.peers.push_back(peer);
    cfg.random = [&s](uint8_t* out, size_t n) {  // deterministic, so inputs replay the same
      for (size_t k = 0; k < n; ++k) {
        s.rng = s.rng * 6364136223846793005ULL + 1442695040888963407ULL;
        out[k] = static_cast<uint8_t>(s.rng >> 33);
      }
    };
    cfg.wallClock = [&wall] { return wall; };
    s.dev = std::make_unique<Device>(cfg, s);
  }
  std::vector<Bytes> seen;  // datagrams carried so far, for replays
  for (int ops = 0; ops < 1024 && !in.empty(); ++ops) {
    const uint8_t op = in.u8() % kOpCount;
    Side& from = sides[in.u8() & 1];
    Side& to = &from == &sides[0] ? sides[1] : sides[0];
    switch (op) {
      case kAdvance: {
        auto d = std::chrono::milliseconds(in.u16());
        now += d;
        wall += d;
        for (auto& s : sides) s.dev->tick(now);
        break;
      }
      case kSend: {
        const uint8_t tag = in.u8();
        Bytes p = ipPacket(&from == &sides[0], tag, in.u16() % 1400);
        from.sentPackets.insert(p);
        from.dev->sendPacket(p.data(), p.size(), now);
        break;
      }
      case kCarry:
        if (from.outbox.empty()) break;
        seen.push_back(from.outbox.front());
        if (seen.size() > 64) seen.erase(seen.begin());
        to.dev->receive(from.outbox.front().data(), from.outbox.front().size(), now);
        from.outbox.pop_front();
        break;
      case kDrop:
        if (!from.outbox.empty()) from.outbox.pop_front();
        break;
      case kReplay: {
        const uint8_t which = in.u8();
        if (seen.empty()) break;
        Bytes d = seen[which % seen.size()];
        to.dev->receive(d.data(), d.size(), now);
        break;
      }
      case kCorrupt: {
        const uint16_t at = in.u16();
        const uint8_t x = in.u8();
        if (!from.outbox.empty() && !from.outbox.front().empty())
          from.outbox.front()[at % from.outbox.front().size()] ^= x;
        break;
      }
      case kInject: {
        Bytes d = in.longPiece();
        to.dev->receive(d.data(), d.size(), now);
        break;
      }
      case kConnect: from.dev->connect(0, now); break;
    }
  }
  if (std::getenv("QX_FUZZ_VERBOSE"))  // how far an input got, when checking seeds
    for (auto& s : sides) {
      PeerStats st = s.dev->stats(0);
      std::fprintf(stderr, "handshakes=%llu rx=%llu tx=%llu replays=%llu rejected=%llu\n",
                   static_cast<unsigned long long>(st.handshakes), static_cast<unsigned long long>(st.rxPackets),
                   static_cast<unsigned long long>(st.txPackets), static_cast<unsigned long long>(st.replaysDropped),
                   static_cast<unsigned long long>(st.rejectedPackets));
    }
  return 0;
}

std::vector<Seed> qxFuzzSeeds() {
  std::vector<Seed> out;
  // A handshake carried both ways, data both ways, a replay, a keepalive.
  Script s;
  s.u8(0).u8(0).u8(25);
  s.u8(kConnect).u8(0);
  s.u8(kCarry).u8(0).u8(kCarry).u8(1);  // initiation, response
  s.u8(kSend).u8(0).u8('a').u16(100).u8(kCarry).u8(0);
  s.u8(kSend).u8(1).u8('b').u16(60).u8(kCarry).u8(1);
  s.u8(kReplay).u8(1).u8(2);
  s.u8(kAdvance).u8(0).u16(11000).u8(kCarry).u8(0).u8(kCarry).u8(1);
  out.push_back({"handshake-and-data", s});
  // Loss and corruption: the initiation is lost and retried, a data message
  // corrupted, garbage injected, time passes beyond a rekey.
  Script l;
  l.u8(1).u8(0).u8(0);
  l.u8(kSend).u8(0).u8('x').u16(40).u8(kDrop).u8(0);
  l.u8(kAdvance).u8(0).u16(5500);
  l.u8(kCarry).u8(0).u8(kCarry).u8(1).u8(kCarry).u8(0);
  l.u8(kSend).u8(0).u8('y').u16(500).u8(kCorrupt).u8(0).u16(20).u8(0x80).u8(kCarry).u8(0);
  l.u8(kInject).u8(1).longPiece(Bytes{4, 0, 0, 0, 1, 0, 0, 0, 9, 9, 9, 9});
  for (int i = 0; i < 3; ++i) l.u8(kAdvance).u8(1).u16(60000);
  l.u8(kSend).u8(0).u8('z').u16(10).u8(kCarry).u8(0).u8(kCarry).u8(1);
  out.push_back({"loss-corruption-rekey", l});
  return out;
}
