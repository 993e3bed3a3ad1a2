/*
 * Turns each packet into a verdict: drop it, write it back rewritten, or hand over its UDP
 * payload. onPacket() parses and filters, then picks a handler by protocol and direction. A TCP
 * flow sits in two maps, flow to port for the program's packets and port to flow for the
 * listener's packets and acceptedTcp(); both must change together. A UDP flow sits in udp_ and
 * udpLru_, also kept in step, with the list ordered by last use. Nothing here locks, so callers
 * must serialise calls.
 */
#include "engine/tun/nat.h"

#include <cstring>

namespace qx::engine::tun {

size_t FlowKeyHash::operator()(const FlowKey& k) const {
  // FNV-1a over the addresses and ports: cheap, and the keys are not chosen
  // by anyone who gains from collisions beyond this machine.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  };
  mix(k.src.b.data(), k.src.size());
  mix(k.dst.b.data(), k.dst.size());
  uint8_t ports[4] = {static_cast<uint8_t>(k.srcPort >> 8), static_cast<uint8_t>(k.srcPort),
                      static_cast<uint8_t>(k.dstPort >> 8), static_cast<uint8_t>(k.dstPort)};
  mix(ports, 4);
  return static_cast<size_t>(h);
}

Nat::Nat(NatSide v4, NatSide v6, NatLimits limits) : v4_(std::move(v4)), v6_(std::move(v6)), limits_(limits) {}

Nat::Verdict Nat::drop(tun::Drop d) {
  ++c_.drops[static_cast<size_t>(d)];
  Verdict v;
  v.kind = Verdict::Drop;
  v.reason = d;
  return v;
}

const NatSide* Nat::sideFor(const Packet& p) const {
  const NatSide& s = p.v6 ? v6_ : v4_;
  return s.enabled ? &s : nullptr;
}

bool Nat::notForwarded(const NatSide& side, const IPAddr& dst) const {
  if (dst == side.local || dst == side.peer) return true;
  for (const auto& a : side.notForwarded)
    if (dst == a) return true;
  if (!dst.v6) return dst.b[0] >= 224 || (dst.b[0] == 0);  // multicast, reserved, broadcast, "this network"
  return dst.b[0] == 0xFF;                                 // multicast
}

Nat::Verdict Nat::onPacket(uint8_t* data, size_t len, Clock::time_point now, bool checksumPartial) {
  ++c_.packets;
  Packet p;
  tun::Drop why;
  if (!parsePacket(data, len, &p, &why)) return drop(why);
  const NatSide* side = sideFor(p);
  if (!side) return drop(tun::Drop::OtherProtocol);  // a family the adapter has no address of
  // Must come before the notForwarded() test: the listener's packets are addressed to peer, which
  // that test rejects.
  if (p.proto == kProtoTCP && p.src == side->local && p.srcPort == side->listenPort && p.dst == side->peer)
    return tcpFromListener(data, p, now, checksumPartial);
  if (notForwarded(*side, p.dst)) return drop(tun::Drop::NotForwarded);
  // With a partial checksum just the header checksum can be verified, as the TCP/UDP one is not
  // complete yet.
  if (checksumPartial ? !headerChecksumValid(data, p) : !checksumsValid(data, p)) return drop(tun::Drop::BadChecksum);
  if (p.proto == kProtoTCP) return tcpFromApp(data, p, now, checksumPartial);
  return udpFromApp(p, now);
}

std::optional<uint16_t> Nat::allocatePort(bool v6) {
  auto& table = v6 ? tcpByPort6_ : tcpByPort_;
  uint16_t& next = v6 ? nextPort6_ : nextPort_;
  // Round robin: a port comes back only after all others were used, long
  // after the listener forgot the last connection that had it.
  for (uint32_t tries = 0; tries < 65536u - kFirstPort; ++tries) {
    // The port numbers wrap from 65535 to 1024, so the 64512 tries visit each candidate once
    // before giving up.
    uint16_t port = next;
    next = next == 65535 ? kFirstPort : static_cast<uint16_t>(next + 1);
    if (!table.count(port)) return port;
  }
  return std::nullopt;
}

Nat::Verdict Nat::tcpFromApp(uint8_t* data, Packet& p, Clock::time_point now, bool partial) {
  const NatSide& side = p.v6 ? v6_ : v4_;
  auto& table = p.v6 ? tcpByPort6_ : tcpByPort_;
  FlowKey key{p.src, p.dst, p.srcPort, p.dstPort};
  auto it = tcpByKey_.find(key);
  TcpEntry* e = nullptr;
  if (it != tcpByKey_.end()) {
    e = &table.at(it->second);
    // A fresh SYN on a flow that ended: the program reuses its port; start over.
    if ((p.tcpFlags & (kTcpSyn | kTcpAck)) == kTcpSyn && (e->state == TcpState::Closing || e->state == TcpState::Reset)) {
      // The port is passed by value, which matters because removeTcp() erases the map node that
      // it->second lives in. The entry behind e goes too, so e is cleared and a new one is made
      // below.
      removeTcp(table, it->second);
      e = nullptr;
    }
  }
  if (!e) {
    // A flow starts with a SYN that carries neither ACK nor RST. Anything else without an entry,
    // such as data on a flow that has expired, has no port to be translated to.
    if ((p.tcpFlags & (kTcpSyn | kTcpAck | kTcpRst)) != kTcpSyn) return drop(tun::Drop::TcpNoFlow);
    if (tcpSize() >= limits_.maxTcp) return drop(tun::Drop::TcpTableFull);
    auto port = allocatePort(p.v6);
    if (!port) return drop(tun::Drop::TcpTableFull);
    TcpEntry fresh;
    fresh.key = key;
    fresh.natPort = *port;
    fresh.last = now;
    // The pointer stays valid for the rest of the call, since unordered_map does not move its
    // elements on insertion.
    e = &(table[*port] = fresh);
    tcpByKey_[key] = *port;
    ++c_.tcpFlows;
    if (tcpSize() > c_.tcpPeak) c_.tcpPeak = tcpSize();
  }
  e->last = now;
  if (p.tcpFlags & kTcpRst) e->state = TcpState::Reset;
  if (p.tcpFlags & kTcpFin) e->finOut = true;
  // Closing needs a FIN from both directions; after one FIN the other side may still send, so the
  // longer idle timeout stays in force. Reset is kept because it has its own timeout.
  if (e->finOut && e->finIn && e->state != TcpState::Reset) e->state = TcpState::Closing;
  rewrite(data, p, side.peer, e->natPort, side.local, side.listenPort, partial);
  ++c_.tcpRewritten;
  Verdict v;
  v.kind = Verdict::Write;
  v.len = p.totalLen;
  return v;
}

Nat::Verdict Nat::tcpFromListener(uint8_t* data, Packet& p, Clock::time_point now, bool partial) {
  auto& table = p.v6 ? tcpByPort6_ : tcpByPort_;
  auto it = table.find(p.dstPort);
  if (it == table.end()) return drop(tun::Drop::TcpNoFlow);
  TcpEntry& e = it->second;
  e.last = now;
  // The listener's first packet ends Opening whatever its flags. This runs before the RST and FIN
  // checks so that they can override it.
  if (e.state == TcpState::Opening) e.state = TcpState::Established;
  if (p.tcpFlags & kTcpRst) e.state = TcpState::Reset;
  if (p.tcpFlags & kTcpFin) e.finIn = true;
  if (e.finOut && e.finIn && e.state != TcpState::Reset) e.state = TcpState::Closing;
  // The reverse of tcpFromApp(): the program sees the reply come from the far end it dialled, not
  // from the listener.
  rewrite(data, p, e.key.dst, e.key.dstPort, e.key.src, e.key.srcPort, partial);
  ++c_.tcpRewritten;
  Verdict v;
  v.kind = Verdict::Write;
  v.len = p.totalLen;
  return v;
}

Nat::Verdict Nat::udpFromApp(const Packet& p, Clock::time_point now) {
  FlowKey key{p.src, p.dst, p.srcPort, p.dstPort};
  Verdict v;
  v.kind = Verdict::Udp;
  v.flow = key;
  v.payloadOffset = p.payloadOffset;
  v.payloadLen = p.payloadLen;
  auto it = udp_.find(key);
  if (it != udp_.end()) {
    it->second.last = now;
    // splice() relinks the node without copying it, so the iterator stored in the entry stays
    // valid.
    udpLru_.splice(udpLru_.begin(), udpLru_, it->second.lru);
  } else {
    // With maxUdp at 4096, the 4097th flow evicts one and the size stays at 4096. The empty test
    // protects back() when the limit is 0; the new flow is then still admitted.
    if (udp_.size() >= limits_.maxUdp && !udpLru_.empty()) {
      // The flow quiet for longest makes room.
      FlowKey old = udpLru_.back();
      udpLru_.pop_back();
      udp_.erase(old);
      v.evicted = old;
      ++c_.udpEvicted;
    }
    udpLru_.push_front(key);
    udp_[key] = UdpEntry{now, udpLru_.begin()};
    v.newFlow = true;
    ++c_.udpFlows;
    if (udp_.size() > c_.udpPeak) c_.udpPeak = udp_.size();
  }
  ++c_.udpIn;
  return v;
}

std::optional<FlowKey> Nat::acceptedTcp(const IPAddr& peer, uint16_t port) const {
  const NatSide& side = peer.v6 ? v6_ : v4_;
  // A connection that reached the listener from an address other than peer was not translated here
  // and has no original ends.
  if (!side.enabled || peer != side.peer) return std::nullopt;
  const auto& table = peer.v6 ? tcpByPort6_ : tcpByPort_;
  auto it = table.find(port);
  if (it == table.end()) return std::nullopt;
  return it->second.key;
}

size_t Nat::udpReply(const FlowKey& flow, const uint8_t* payload, size_t len, uint8_t* out, size_t cap,
                     Clock::time_point now) {
  auto it = udp_.find(flow);
  if (it == udp_.end()) return 0;
  // The flow counts as used even if buildUdp() then returns 0 because the reply does not fit.
  it->second.last = now;
  udpLru_.splice(udpLru_.begin(), udpLru_, it->second.lru);
  size_t n = buildUdp(flow.dst, flow.dstPort, flow.src, flow.srcPort, payload, len, out, cap, ipId_++);
  if (n) ++c_.udpOut;
  return n;
}

void Nat::removeUdp(const FlowKey& flow) {
  auto it = udp_.find(flow);
  if (it == udp_.end()) return;
  udpLru_.erase(it->second.lru);
  udp_.erase(it);
}

void Nat::removeTcp(std::unordered_map<uint16_t, TcpEntry>& table, uint16_t port) {
  auto it = table.find(port);
  if (it == table.end()) return;
  // Erased first, because the key is read from the entry that the next line destroys.
  tcpByKey_.erase(it->second.key);
  table.erase(it);
}

std::chrono::seconds Nat::timeoutOf(const TcpEntry& e) const {
  switch (e.state) {
    case TcpState::Opening: return limits_.tcpOpening;
    case TcpState::Established: return limits_.tcpIdle;
    case TcpState::Closing: return limits_.tcpClosing;
    case TcpState::Reset: return limits_.tcpReset;
  }
  return limits_.tcpIdle;
}

std::vector<FlowKey> Nat::expire(Clock::time_point now) {
  for (auto* table : {&tcpByPort_, &tcpByPort6_}) {
    for (auto it = table->begin(); it != table->end();) {
      // Each state has its own timeout, so age alone gives no order and both tables are scanned in
      // full.
      if (now - it->second.last >= timeoutOf(it->second)) {
        tcpByKey_.erase(it->second.key);
        it = table->erase(it);
      } else {
        ++it;
      }
    }
  }
  std::vector<FlowKey> gone;
  // The least recently used flows sit at the back.
  while (!udpLru_.empty()) {
    const FlowKey& k = udpLru_.back();
    auto it = udp_.find(k);
    // One timeout applies to every UDP flow, so the first one still fresh ends the scan. With 120
    // s, now at 130 and last uses at 0 and 50, the first goes (130) and the second stays (80).
    if (now - it->second.last < limits_.udpIdle) break;
    // k refers into the list node, so it is copied out before pop_back() destroys it.
    gone.push_back(k);
    udp_.erase(it);
    udpLru_.pop_back();
  }
  return gone;
}

}  // namespace qx::engine::tun
