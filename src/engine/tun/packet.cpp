/*
 * Turns raw IP bytes into a Packet of offsets and addresses, then checks, edits or creates such
 * bytes with one's-complement arithmetic. parsePacket has to run first: checksumsValid and rewrite
 * do no bounds checks of their own and rely on the offsets it has proved to lie inside the buffer.
 * sumWords and foldSum carry the checksum work, with raw sums chained through acc and folded once
 * at the end. Nothing is shared between calls; a buffer and its Packet form a pair, which rewrite
 * keeps in step.
 */
#include "engine/tun/packet.h"

#include <cstring>

#include "platform/net.h"

namespace qx::engine::tun {

namespace {

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v & 0xFF);
}

// IPv6 extension headers that may stand between the fixed header and TCP/UDP.
bool isExtension(uint8_t next) { return next == 0 || next == 43 || next == 60; }  // hop-by-hop, routing, destination
constexpr uint8_t kIPv6Fragment = 44;

// The pseudo-header sum of a TCP/UDP segment of l4Len bytes.
uint32_t pseudoSum(const uint8_t* data, const Packet& p, size_t l4Len) {
  uint32_t s = 0;
  if (p.v6) {
    s = sumWords(data + 8, 32);  // source and destination
    // The length counts as a 32-bit field here, so it is added as two 16-bit words: 0x00010008
    // adds 1 + 8.
    s += static_cast<uint32_t>(l4Len >> 16) + static_cast<uint32_t>(l4Len & 0xFFFF);
  } else {
    s = sumWords(data + 12, 8);
    s += static_cast<uint32_t>(l4Len);
  }
  // This is the transport protocol found behind any extension headers, not the next-header byte of
  // the fixed IPv6 header.
  s += p.proto;
  return s;
}

// RFC 1624: the checksum field after a 16-bit word changed from old to new.
uint16_t adjust(uint16_t check, uint16_t oldWord, uint16_t newWord) {
  // Takes the old word out of the sum and puts the new one in. With check 0x1234, old 1 and new 3:
  // 0xEDCB + 0xFFFE + 3 = 0x1EDCC, folded 0xEDCD, inverted 0x1232. The sum rose by 2, so the check
  // fell by 2.
  uint32_t s = static_cast<uint16_t>(~check);
  s += static_cast<uint16_t>(~oldWord);
  s += newWord;
  return static_cast<uint16_t>(~foldSum(s));
}

uint16_t adjustBytes(uint16_t check, const uint8_t* oldBytes, const uint8_t* newBytes, size_t n) {
  // n must be even, as a lone last byte would be skipped; the callers pass 4 or 16.
  for (size_t i = 0; i + 1 < n; i += 2) check = adjust(check, get16(oldBytes + i), get16(newBytes + i));
  return check;
}

}  // namespace

IPAddr IPAddr::v4(const uint8_t* p) {
  IPAddr a;
  // The other 12 bytes stay zero, which operator== needs because it compares all 16.
  std::memcpy(a.b.data(), p, 4);
  return a;
}

IPAddr IPAddr::v6From(const uint8_t* p) {
  IPAddr a;
  a.v6 = true;
  std::memcpy(a.b.data(), p, 16);
  return a;
}

bool IPAddr::parse(std::string_view text, IPAddr* out) {
  auto a = net::Addr::fromIP(std::string(text), 0);
  if (!a.ok()) return false;
  auto bytes = a.value.ipBytes();
  *out = bytes.size() == 16 ? v6From(bytes.data()) : v4(bytes.data());
  return true;
}

std::string IPAddr::toString() const { return net::Addr::fromBytes(b.data(), size(), 0).ip(); }

std::string_view dropName(Drop d) {
  switch (d) {
    case Drop::Truncated: return "truncated";
    case Drop::BadHeader: return "bad header";
    case Drop::Fragment: return "fragment";
    case Drop::BadChecksum: return "bad checksum";
    case Drop::OtherProtocol: return "other protocol";
    case Drop::NotForwarded: return "to the adapter, broadcast or multicast";
    case Drop::TcpNoFlow: return "tcp without flow";
    case Drop::TcpTableFull: return "tcp table full";
    case Drop::UdpRefused: return "udp flow refused";
    // Count_ is a bound and not a reason, so it ends in the "?" below.
    case Drop::Count_: break;
  }
  return "?";
}

uint32_t sumWords(const uint8_t* data, size_t len, uint32_t acc) {
  uint64_t s = 0;
  size_t i = 0;
  // Eight bytes at a time into a wide accumulator; the carries fold in at the end.
  for (; i + 8 <= len; i += 8) {
    uint64_t w;
    std::memcpy(&w, data + i, 8);
    // Big-endian 16-bit words: summing in host order and swapping the folded
    // result gives the same one's-complement sum (it is byte-order independent).
    s += (w & 0xFFFFFFFF) + (w >> 32);
  }
  // Fold the 64-bit accumulator to 32 bits (of host-order 16-bit words), then
  // bring it to network order.
  while (s >> 32) s = (s & 0xFFFFFFFF) + (s >> 32);
  uint32_t host = static_cast<uint32_t>(s);
  // Two folds are needed because the first can carry again: 0xFFFFFFFF gives 0x1FFFE, then 0xFFFF.
  host = (host & 0xFFFF) + (host >> 16);
  host = (host & 0xFFFF) + (host >> 16);
  uint16_t h16 = static_cast<uint16_t>(host);
  uint8_t tmp[2];
  std::memcpy(tmp, &h16, 2);
  uint32_t out = get16(tmp) + acc;
  for (; i + 1 < len; i += 2) out += get16(data + i);
  // An odd last byte is the high half of a word padded with zero, so 0xAB adds 0xAB00. A block
  // summed before another through acc must therefore have an even length.
  if (i < len) out += static_cast<uint32_t>(data[i] << 8);
  return out;
}

uint16_t foldSum(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

bool parsePacket(const uint8_t* data, size_t len, Packet* out, Drop* why) {
  // Filled locally and copied out only at the very end, so a failed parse leaves *out untouched.
  Packet p;
  if (len < 1) {
    *why = Drop::Truncated;
    return false;
  }
  const int version = data[0] >> 4;
  uint8_t next = 0;
  if (version == 4) {
    if (len < 20) {
      *why = Drop::Truncated;
      return false;
    }
    // The low nibble counts 4-byte units: a first byte of 0x45 gives 5 * 4 = 20, the smallest
    // legal header.
    size_t ihl = static_cast<size_t>(data[0] & 0x0F) * 4;
    size_t total = get16(data + 2);
    if (ihl < 20 || total < ihl) {
      *why = Drop::BadHeader;
      return false;
    }
    if (total > len || ihl > len) {
      *why = Drop::Truncated;
      return false;
    }
    uint16_t frag = get16(data + 6);
    // The don't-fragment bit, 0x4000, is in neither mask, so 0x4000 passes while 0x2000 or 0x0001
    // is dropped.
    if ((frag & 0x2000) || (frag & 0x1FFF)) {  // more fragments, or an offset
      *why = Drop::Fragment;
      return false;
    }
    p.ipHeaderLen = ihl;
    p.totalLen = total;
    next = data[9];
    p.src = IPAddr::v4(data + 12);
    p.dst = IPAddr::v4(data + 16);
  } else if (version == 6) {
    if (len < 40) {
      *why = Drop::Truncated;
      return false;
    }
    // The IPv6 length field leaves out the fixed header, unlike the IPv4 total length, hence the
    // added 40.
    size_t total = 40 + static_cast<size_t>(get16(data + 4));
    if (total > len) {
      *why = Drop::Truncated;
      return false;
    }
    p.v6 = true;
    p.totalLen = total;
    p.src = IPAddr::v6From(data + 8);
    p.dst = IPAddr::v6From(data + 24);
    next = data[6];
    size_t off = 40;
    // A few extension headers at most; each names the next and its own length.
    for (int hops = 0; isExtension(next) || next == kIPv6Fragment; ++hops) {
      if (next == kIPv6Fragment) {
        *why = Drop::Fragment;
        return false;
      }
      // Eight extension headers are accepted and a ninth is refused, which bounds the work one
      // packet can cause.
      if (hops >= 8) {
        *why = Drop::BadHeader;
        return false;
      }
      // Proves that the next-header and length bytes can be read before they are used below.
      if (off + 8 > total) {
        *why = Drop::Truncated;
        return false;
      }
      // The length byte counts 8-byte units beyond the first: 0 means 8 bytes, 1 means 16. It is
      // never zero, so the walk always advances.
      size_t extLen = (static_cast<size_t>(data[off + 1]) + 1) * 8;
      next = data[off];
      off += extLen;
      if (off > total) {
        *why = Drop::Truncated;
        return false;
      }
    }
    p.ipHeaderLen = off;
  } else {
    *why = Drop::BadHeader;
    return false;
  }
  p.proto = next;
  const uint8_t* l4 = data + p.ipHeaderLen;
  // Cannot wrap: both branches have ensured that the IP header ends at or before totalLen.
  const size_t l4Len = p.totalLen - p.ipHeaderLen;
  if (next == kProtoTCP) {
    if (l4Len < 20) {
      *why = Drop::Truncated;
      return false;
    }
    // The data offset counts 4-byte units, options included, so the payload starts after them: 8
    // gives 32 bytes of TCP header.
    size_t off = static_cast<size_t>(l4[12] >> 4) * 4;
    if (off < 20) {
      *why = Drop::BadHeader;
      return false;
    }
    if (off > l4Len) {
      *why = Drop::Truncated;
      return false;
    }
    p.tcpFlags = l4[13];
    p.payloadOffset = p.ipHeaderLen + off;
    p.payloadLen = l4Len - off;
  } else if (next == kProtoUDP) {
    if (l4Len < 8) {
      *why = Drop::Truncated;
      return false;
    }
    // The UDP length may be smaller than what the IP header leaves; the surplus is not payload.
    // With l4Len 20 and udpLen 12, payloadLen is 4.
    size_t udpLen = get16(l4 + 4);
    if (udpLen < 8) {
      *why = Drop::BadHeader;
      return false;
    }
    if (udpLen > l4Len) {
      *why = Drop::Truncated;
      return false;
    }
    p.payloadOffset = p.ipHeaderLen + 8;
    p.payloadLen = udpLen - 8;
  } else {
    *why = Drop::OtherProtocol;
    return false;
  }
  p.srcPort = get16(l4);
  p.dstPort = get16(l4 + 2);
  *out = p;
  return true;
}

bool headerChecksumValid(const uint8_t* data, const Packet& p) {
  // A header summed together with its own correct checksum folds to 0xFFFF, so the field need not
  // be cleared first.
  return p.v6 || foldSum(sumWords(data, p.ipHeaderLen)) == 0xFFFF;
}

bool checksumsValid(const uint8_t* data, const Packet& p) {
  if (!headerChecksumValid(data, p)) return false;
  const uint8_t* l4 = data + p.ipHeaderLen;
  size_t l4Len = p.totalLen - p.ipHeaderLen;
  if (p.proto == kProtoUDP) {
    // Only the bytes the UDP length covers are summed, so padding behind the datagram does not
    // count.
    l4Len = p.payloadLen + 8;
    if (get16(l4 + 6) == 0) return !p.v6;  // IPv6 requires one
  }
  uint32_t s = pseudoSum(data, p, l4Len);
  s = sumWords(l4, l4Len, s);
  return foldSum(s) == 0xFFFF;
}

void rewrite(uint8_t* data, Packet& p, const IPAddr& src, uint16_t srcPort, const IPAddr& dst, uint16_t dstPort,
             bool checksumPartial) {
  uint8_t* l4 = data + p.ipHeaderLen;
  size_t checkAt = p.proto == kProtoTCP ? 16 : 6;
  uint16_t l4check = get16(l4 + checkAt);
  // Decided from the field as received, before the adjustments below change l4check. A datagram
  // sent without a checksum keeps its 0.
  const bool udpNoSum = p.proto == kProtoUDP && l4check == 0 && !checksumPartial;
  const size_t alen = p.v6 ? 16 : 4;
  uint8_t* srcAt = data + (p.v6 ? 8 : 12);
  uint8_t* dstAt = srcAt + alen;
  // The addresses are in the pseudo header: both checksums move with them.
  // A partial sum is kept as it is (not inverted): adjust its complement.
  if (checksumPartial) l4check = static_cast<uint16_t>(~l4check);
  // The old addresses are read from the packet itself, so every adjustment has to come before the
  // memcpy calls that overwrite them.
  l4check = adjustBytes(l4check, srcAt, src.b.data(), alen);
  l4check = adjustBytes(l4check, dstAt, dst.b.data(), alen);
  if (checksumPartial) {
    l4check = static_cast<uint16_t>(~l4check);
  } else {
    // The ports are only covered by a complete checksum.
    l4check = adjust(l4check, get16(l4), srcPort);
    l4check = adjust(l4check, get16(l4 + 2), dstPort);
  }
  if (!p.v6) {
    uint16_t ipcheck = get16(data + 10);
    ipcheck = adjustBytes(ipcheck, srcAt, src.b.data(), 4);
    ipcheck = adjustBytes(ipcheck, dstAt, dst.b.data(), 4);
    put16(data + 10, ipcheck);
  }
  std::memcpy(srcAt, src.b.data(), alen);
  std::memcpy(dstAt, dst.b.data(), alen);
  put16(l4, srcPort);
  put16(l4 + 2, dstPort);
  if (!udpNoSum) {
    // 0 in a UDP checksum means "none"; the same sum is written as 0xFFFF.
    if (p.proto == kProtoUDP && l4check == 0 && !checksumPartial) l4check = 0xFFFF;
    put16(l4 + checkAt, l4check);
  }
  // Brings the Packet back in line with the buffer, so later checks and rewrites see the new
  // endpoints. Offsets and lengths do not change.
  p.src = src;
  p.dst = dst;
  p.srcPort = srcPort;
  p.dstPort = dstPort;
}

size_t buildUdp(const IPAddr& src, uint16_t srcPort, const IPAddr& dst, uint16_t dstPort, const uint8_t* payload,
                size_t len, uint8_t* out, size_t cap, uint16_t ipId) {
  const size_t ipLen = src.v6 ? 40 : 20;
  const size_t total = ipLen + 8 + len;
  // IPv4 counts its own header in a 16-bit total, so the payload limit is 65535 - 28 = 65507
  // bytes; IPv6 counts only what follows the header, giving 65527.
  if (total > cap || 8 + len > 0xFFFF || (!src.v6 && total > 0xFFFF)) return 0;
  // Leaves both checksum fields at zero, as their sums require. It also clears the header area, so
  // the payload must not start inside it.
  std::memset(out, 0, ipLen + 8);
  Packet p;
  p.v6 = src.v6;
  p.proto = kProtoUDP;
  p.ipHeaderLen = ipLen;
  p.totalLen = total;
  if (src.v6) {
    out[0] = 0x60;
    put16(out + 4, static_cast<uint16_t>(8 + len));
    out[6] = kProtoUDP;
    out[7] = 64;  // hop limit
    std::memcpy(out + 8, src.b.data(), 16);
    std::memcpy(out + 24, dst.b.data(), 16);
  } else {
    out[0] = 0x45;
    put16(out + 2, static_cast<uint16_t>(total));
    put16(out + 4, ipId);
    out[8] = 64;  // time to live
    out[9] = kProtoUDP;
    std::memcpy(out + 12, src.b.data(), 4);
    std::memcpy(out + 16, dst.b.data(), 4);
    // Has to come after all other header fields are set, since it covers the 20 bytes as they
    // stand.
    put16(out + 10, static_cast<uint16_t>(~foldSum(sumWords(out, 20))));
  }
  uint8_t* udp = out + ipLen;
  put16(udp, srcPort);
  put16(udp + 2, dstPort);
  put16(udp + 4, static_cast<uint16_t>(8 + len));
  // The payload may already lie in out. At offset 48 with IPv4 headers of 28 bytes it moves down
  // by 20, an overlap that memmove handles.
  if (len && udp + 8 != payload) std::memmove(udp + 8, payload, len);
  uint32_t s = pseudoSum(out, p, 8 + len);
  s = sumWords(udp, 8 + len, s);
  uint16_t check = static_cast<uint16_t>(~foldSum(s));
  // A computed 0 would read as "no checksum", so its one's-complement equal 0xFFFF is sent.
  put16(udp + 6, check == 0 ? 0xFFFF : check);
  return total;
}

}  // namespace qx::engine::tun
