// One kq1 endpoint driven by a script of events, with time passed in: frames
// from a key-holding peer (reliable messages, acks with any echoed time and
// selective bits, pings, closes, anything else), forged frames, local sends,
// timer passes, and a reader above that takes messages at its own pace. What
// a holder of the key can send must never break the endpoint or make it hold
// more than its bounds.
#include <algorithm>
#include <deque>

#include "fuzz.h"
#include "kq1/endpoint.h"

namespace {

using namespace qx::kq1;
using qx::fuzz::Input;
using qx::fuzz::Script;
using qx::fuzz::Seed;

constexpr uint32_t kSession = 0x01020304;
const Time kStart = Time(std::chrono::seconds(1704067200));

const SessionKeys& keys() {
  static const SessionKeys k = deriveKeys(qx::fuzz::bytesOf("fuzz psk"), Bytes(16, 1), Bytes(16, 2)).value;
  return k;
}

// Script operations.
enum Op : uint8_t {
  kAdvance,       // u16 milliseconds
  kTick,          //
  kPeerFrame,     // type, flags, long piece: any frame the peer seals
  kForged,        // long piece: bytes that were never sealed with the key
  kPeerReliable,  // i16 number relative to the next in order, echo mode, short piece
  kPeerAck,       // i8 relative to the messages sent, u64 selective bits, echo mode
  kSendReliable,  // u16 size
  kSendDatagram,  // u16 size
  kReaderTakes,   // u16 messages the layer above takes from its queue
  kReaderRoom,    // u16 capacity of the layer above's queue
  kClose,         // flag: with a close frame
  kOpCount
};

// Echo modes: none, a plausible time some microseconds ago, or any value.
uint64_t echo(Input& in, Time now) {
  switch (in.u8() % 3) {
    case 0: return 0;
    case 1: return stampOf(now) - std::min<uint64_t>(in.u32(), stampOf(now) - 1);
    default: return in.u64();
  }
}

struct Harness {
  std::shared_ptr<Endpoint> ep;
  const AeadKey* peerKey = nullptr;
  uint32_t peerSeq = 0;
  uint32_t sentReliable = 0;  // messages the endpoint accepted for sending
  size_t queueCap = 8192, queued = 0;
  size_t wrote = 0;
  Time now = kStart;

  void deliver(ByteView raw) {
    // What the client's reader does with a datagram or record; a frame it
    // turns away (forged, another session's, no room above) is simply lost.
    (void)ep->handleRaw(raw, now);
  }
  void peer(uint8_t typ, uint8_t flags, ByteView payload) {
    auto sealed = sealFrame(*peerKey, kSession, ++peerSeq, typ, flags, payload);
    if (!sealed.ok()) qx::fuzz::fail("sealing a peer frame failed");
    deliver(sealed.value);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  Harness h;
  const bool client = in.flag();
  EndpointConfig cfg;
  cfg.session = kSession;
  cfg.c2s = keys().c2s;
  cfg.s2c = keys().s2c;
  cfg.client = client;
  const uint8_t behaviour = in.u8();
  cfg.copies = behaviour & 1;
  cfg.strict = behaviour & 2;
  cfg.maxFrame = in.flag() ? kMaxRecord : 65507;
  cfg.write = [&h](ByteView f) {
    if (f.size() > kMaxRecord) qx::fuzz::fail("a frame larger than a record was written");
    ++h.wrote;
    return qx::Error();
  };
  cfg.onData = [&h](bool reliable, Bytes) {
    if (reliable && h.queued >= h.queueCap) qx::fuzz::fail("a message was delivered without room");
    ++h.queued;
  };
  cfg.accepts = [&h](std::span<const ByteView> run) { return h.queued + run.size() <= h.queueCap; };
  h.peerKey = client ? &keys().s2c : &keys().c2s;
  h.ep = std::make_shared<Endpoint>(cfg);  // no timer thread: the script ticks

  for (int ops = 0; ops < 2048 && !in.empty(); ++ops) {
    switch (in.u8() % kOpCount) {
      case kAdvance: h.now += std::chrono::milliseconds(in.u16()); break;
      case kTick: h.ep->tick(h.now); break;
      case kPeerFrame: {
        uint8_t typ = in.u8(), flags = in.u8();
        Bytes p = in.longPiece();
        h.peer(typ, flags, p);
        break;
      }
      case kForged: {
        Bytes raw = in.longPiece();
        h.deliver(raw);
        break;
      }
      case kPeerReliable: {
        const int16_t rel = static_cast<int16_t>(in.u16());
        // Numbers count from the next one the endpoint waits for.
        const uint32_t next = static_cast<uint32_t>(h.ep->stats().RxRel) + 1;
        const uint32_t rseq = next + static_cast<uint32_t>(static_cast<int32_t>(rel));
        const uint64_t ts = echo(in, h.now);
        Bytes body = in.shortPiece();
        Bytes p(kRelHeaderLen);
        putU32(p.data(), rseq);
        putU64(p.data() + 4, ts);
        p.insert(p.end(), body.begin(), body.end());
        h.peer(kTypeData, kFlagReliable, p);
        break;
      }
      case kPeerAck: {
        const int8_t rel = static_cast<int8_t>(in.u8());
        const uint32_t ack = h.sentReliable + static_cast<uint32_t>(static_cast<int32_t>(rel));
        const uint64_t sack = in.u64();
        const uint64_t ts = echo(in, h.now);
        uint8_t p[kAckLen];
        putU32(p, ack);
        putU64(p + 4, sack);
        putU64(p + 12, ts);
        h.peer(kTypeAck, 0, ByteView(p, kAckLen));
        break;
      }
      case kSendReliable: {
        Bytes p(in.u16(), 'r');
        if (!h.ep->sendReliableAt(p, h.now)) ++h.sentReliable;
        break;
      }
      case kSendDatagram: {
        Bytes p(in.u16(), 'd');
        (void)h.ep->sendAt(p, h.now);  // a datagram may be refused: any answer is fine here
        break;
      }
      case kReaderTakes: h.queued -= std::min<size_t>(h.queued, in.u16()); break;
      case kReaderRoom: h.queueCap = in.u16(); break;
      case kClose:
        if (in.flag()) h.ep->CloseWithFrame();
        else h.ep->Close();
        break;
    }
    Stats s = h.ep->stats();
    if (s.InflightB < 0) qx::fuzz::fail("negative bytes in flight");
    if (static_cast<size_t>(s.Inflight) > kMaxPending) qx::fuzz::fail("more messages in flight than the span allows");
  }
  h.ep->Close();
  return 0;
}

std::vector<Seed> qxFuzzSeeds() {
  std::vector<Seed> out;
  // A client sends three messages; the relay acknowledges the first two with
  // a plausible echo, sends its own messages out of order, pings and closes.
  Script exchange;
  exchange.u8(1).u8(0).u8(1);
  for (int i = 0; i < 3; ++i) exchange.u8(kSendReliable).u16(100);
  exchange.u8(kAdvance).u16(30);
  exchange.u8(kPeerAck).u8(static_cast<uint8_t>(-1)).u64(0).u8(1).u32(30000);
  exchange.u8(kPeerReliable).u16(1).u8(1).u32(5000).shortPiece("second");
  exchange.u8(kPeerReliable).u16(0).u8(1).u32(5000).shortPiece("first");
  exchange.u8(kPeerFrame).u8(kTypePing).u8(0).longPiece("ping");
  exchange.u8(kAdvance).u16(500).u8(kTick);
  exchange.u8(kPeerAck).u8(0).u64(0).u8(0);
  exchange.u8(kPeerFrame).u8(kTypeClose).u8(0).longPiece("");
  out.push_back({"client-exchange", exchange});

  // A relay whose reader stalls: in-order messages wait at the peer.
  Script stalled;
  stalled.u8(0).u8(1).u8(0).u8(kReaderRoom).u16(2);
  for (int i = 0; i < 4; ++i) stalled.u8(kPeerReliable).u16(0).u8(0).shortPiece("m");
  stalled.u8(kReaderTakes).u16(1).u8(kPeerReliable).u16(0).u8(0).shortPiece("m");
  out.push_back({"relay-reader-stalls", stalled});

  // Losses repaired by selective acks and timeouts.
  Script lossy;
  lossy.u8(1).u8(1).u8(1);
  for (int i = 0; i < 8; ++i) lossy.u8(kSendReliable).u16(1200);
  lossy.u8(kPeerAck).u8(static_cast<uint8_t>(-6)).u64(0b1011).u8(1).u32(20000);
  lossy.u8(kPeerAck).u8(static_cast<uint8_t>(-6)).u64(0b1011).u8(0);
  lossy.u8(kAdvance).u16(2000).u8(kTick).u8(kAdvance).u16(4000).u8(kTick);
  lossy.u8(kSendDatagram).u16(1000).u8(kForged).longPiece("not a frame");
  out.push_back({"client-loss-repair", lossy});
  return out;
}
