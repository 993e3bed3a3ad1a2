// What a hysteria2 server sends back: the answer at the head of a TCP stream,
// arriving in pieces, and the UDP messages of QUIC datagrams, hostile ones
// mixed with the fragments of real packets that arrive out of order, twice
// or not at all. A stream's answer must read the same however its bytes were
// split; a message must survive its own encoding; the reassembly must stay
// within its bounds and give back exactly the packets that were cut up.
#include <algorithm>
#include <map>

#include "engine/hysteria2/wire.h"
#include "fuzz.h"

namespace {

using namespace qx::engine::hysteria2;
using qx::fuzz::Bytes;
using qx::fuzz::check;
using qx::fuzz::Input;
using qx::fuzz::Script;
using qx::fuzz::Seed;

// Real packets travel in this session; hostile messages never claim it, so
// whatever it gives back must be one of the packets sent in it.
constexpr uint32_t kRealSession = 0x68793200;

bool sameResponse(const TcpResponse& a, const TcpResponse& b) {
  return a.status == b.status && a.message == b.message && a.size == b.size;
}

void tcpResponse(const Bytes& b) {
  auto whole = decodeTcpResponse(b.data(), b.size());
  if (whole.ok() && whole.value) {
    check(whole.value->size <= b.size(), "a response longer than the bytes it came from");
    check(whole.value->message.size() <= kMaxMessageLen, "a response message beyond the limit");
  }
  // Every prefix is what a stream may have delivered so far: it must say
  // "more to come" until the answer (or the fault) is wholly there, and the
  // same thing from then on.
  const size_t upTo = std::min<size_t>(b.size(), 8192);
  bool settled = false;
  for (size_t len = 0; len <= upTo; ++len) {
    auto part = decodeTcpResponse(b.data(), len);
    if (!settled) {
      if (part.ok() && !part.value) continue;
      settled = true;
    }
    check(part.ok() == whole.ok(), "a stream's answer read differently once more bytes arrived");
    if (!part.ok()) continue;
    check(part.value && whole.value && sameResponse(*part.value, *whole.value),
          "a complete answer changed when more bytes arrived");
  }
}

void udpMessage(const Bytes& b) {
  auto m = decodeUdpMessage(b.data(), b.size());
  if (!m.ok()) return;
  check(m.value.fragCount > 0 && m.value.fragId < m.value.fragCount, "a fragment number outside its count");
  check(!m.value.address.empty() && m.value.address.size() <= kMaxAddressLen, "an address beyond the limit");
  Bytes again = encodeUdpMessage(m.value);
  auto back = decodeUdpMessage(again.data(), again.size());
  check(back.ok() && back.value.sessionId == m.value.sessionId && back.value.packetId == m.value.packetId &&
            back.value.fragId == m.value.fragId && back.value.fragCount == m.value.fragCount &&
            back.value.address == m.value.address && back.value.payload == m.value.payload,
        "a message did not read back as itself");
}

void reassembly(Input& in) {
  const size_t maxPackets = in.u8() % 16 + 1;
  const size_t maxBytes = in.u16() % 65536 + 1;
  Defragger defrag(maxPackets, maxBytes);
  uint16_t nextPacket = 0;
  auto bounded = [&] {
    check(defrag.pendingPackets() <= maxPackets, "more incomplete packets held than allowed");
    check(defrag.pendingBytes() <= maxBytes, "more fragment bytes held than allowed");
  };
  for (int op = 0; op < 64 && !in.empty(); ++op) {
    if (in.u8() % 2 == 0) {  // a datagram of the fuzzer's own
      Bytes d = in.longPiece();
      auto m = decodeUdpMessage(d.data(), d.size());
      if (!m.ok()) continue;
      if (m.value.sessionId == kRealSession) m.value.sessionId ^= 1;
      const size_t fragments = m.value.fragCount;
      const size_t n = m.value.payload.size();
      auto whole = defrag.feed(std::move(m.value));
      if (whole && fragments == 1) check(whole->size() == n, "an unfragmented message changed its payload");
      bounded();
      continue;
    }
    // A real packet, cut to the path's datagram size and delivered in an
    // order the fuzzer picks, with repeats and losses.
    const uint16_t packet = nextPacket++;
    const std::string address = in.text(in.u8() % 64 + 1);
    const Bytes payload = in.longPiece();
    const size_t maxDatagram = in.u16() % 1500 + 1;
    auto parts = fragmentUdp(kRealSession, packet, address, payload.data(), payload.size(), maxDatagram);
    if (!parts.ok()) continue;
    std::vector<UdpMessage> messages;
    for (const auto& p : parts.value) {
      check(p.size() <= maxDatagram, "a fragment larger than the datagram size");
      auto m = decodeUdpMessage(p.data(), p.size());
      check(m.ok(), "a fragment we made does not parse");
      check(m.value.fragCount == parts.value.size() && m.value.fragId == messages.size(), "a fragment numbered wrongly");
      messages.push_back(std::move(m.value));
    }
    const uint8_t order = in.u8();
    std::vector<size_t> sequence(messages.size());
    for (size_t i = 0; i < sequence.size(); ++i) sequence[i] = i;
    if (order & 1) std::reverse(sequence.begin(), sequence.end());
    if (order & 2)
      std::rotate(sequence.begin(), sequence.begin() + static_cast<long>(in.u8() % sequence.size()), sequence.end());
    const bool lose = order & 4 && sequence.size() > 1;
    if (lose) sequence.erase(sequence.begin() + static_cast<long>(in.u8() % sequence.size()));
    if (order & 8) sequence.push_back(sequence[in.u8() % sequence.size()]);
    size_t delivered = 0;
    for (size_t i : sequence) {
      auto whole = defrag.feed(messages[i]);
      bounded();
      if (!whole) continue;
      check(*whole == payload, "a reassembled packet differs from the one that was sent");
      ++delivered;
    }
    // A packet in one message passes straight through, every copy of it.
    // Otherwise the newest packet is never the one that gives way, unless it
    // alone is over the budget, and a repeat after completion starts nothing new.
    if (messages.size() == 1) check(delivered == sequence.size(), "an unfragmented packet was held back");
    else if (!lose && payload.size() <= maxBytes) check(delivered == 1, "a packet sent whole was not delivered once");
    if (lose && messages.size() > 1) check(delivered == 0, "a packet with a lost fragment was delivered");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  switch (in.u8() % 3) {
    case 0: tcpResponse(in.rest()); break;
    case 1: udpMessage(in.rest()); break;
    default: reassembly(in); break;
  }
  return 0;
}

std::vector<Seed> qxFuzzSeeds() {
  std::vector<Seed> out;
  auto response = [](uint8_t status, const std::string& message, size_t padding) {
    Bytes b{status};
    putVarint(&b, message.size());
    b.insert(b.end(), message.begin(), message.end());
    putVarint(&b, padding);
    b.insert(b.end(), padding, 'p');
    return b;
  };
  out.push_back({"tcp-ok", Script().u8(0).raw(response(kTcpStatusOk, "", 30)).raw("first bytes")});
  out.push_back({"tcp-refused", Script().u8(0).raw(response(1, "connection refused", 200))});
  UdpMessage m;
  m.sessionId = 7;
  m.packetId = 3;
  m.address = "1.2.3.4:53";
  m.payload = {0x12, 0x34, 1, 0, 0, 1};
  out.push_back({"udp-message", Script().u8(1).raw(encodeUdpMessage(m))});
  m.fragId = 1;
  m.fragCount = 3;
  m.address = "example.org:443";
  out.push_back({"udp-fragment", Script().u8(1).raw(encodeUdpMessage(m))});
  // Reassembly: a packet in four pieces in order, one delivered backwards
  // with a repeat, a hostile fragment claiming a stranger's packet, and one
  // with a lost piece.
  Bytes payload(3000, 'x');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  Bytes payloadPiece(payload.begin(), payload.begin() + 1200);
  m.sessionId = 9;
  m.packetId = 1;
  m.fragId = 0;
  m.fragCount = 2;
  m.payload = Bytes(100, 'h');
  out.push_back({"reassembly", Script()
                                   .u8(2)
                                   .u8(8)
                                   .u16(20000)
                                   .u8(1)
                                   .u8(9)
                                   .raw("8.8.8.8:53")
                                   .longPiece(payload)
                                   .u16(800)
                                   .u8(0)
                                   .u8(1)
                                   .u8(13)
                                   .raw("example.org:80")
                                   .longPiece(payloadPiece)
                                   .u16(400)
                                   .u8(9)
                                   .u8(0)
                                   .u8(0)
                                   .longPiece(encodeUdpMessage(m))
                                   .u8(1)
                                   .u8(9)
                                   .raw("8.8.8.8:53")
                                   .longPiece(payload)
                                   .u16(1200)
                                   .u8(6)
                                   .u8(1)
                                   .u8(1)});
  return out;
}
