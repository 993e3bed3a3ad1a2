/*
 * Encodes and decodes the hysteria2 framing on top of one pair of varint helpers. The stream
 * parser restarts from the first byte on each call and reports a short buffer as "not yet", while
 * a UDP message arrives whole in its datagram, so there a short buffer is an error. On the way out
 * fragmentUdp cuts a payload and encodes each piece; on the way in a decoded UdpMessage is what
 * Defragger::feed takes. Only Defragger keeps state between calls.
 */
#include "engine/hysteria2/wire.h"

#include <algorithm>

#include "common/format.h"

namespace qx::engine::hysteria2 {

size_t varintLen(uint64_t v) {
  if (v < (1u << 6)) return 1;
  if (v < (1u << 14)) return 2;
  if (v < (1u << 30)) return 4;
  return 8;
}

void putVarint(std::vector<uint8_t>* out, uint64_t v) {
  const size_t n = varintLen(v);
  // The top two bits of the first byte hold the length as a power of two, leaving six bits for the
  // value. 0x401 needs two bytes and becomes 0x44 0x01. A value above kMaxVarint would lose its
  // top bits to the mask below.
  const uint8_t prefix = n == 1 ? 0x00 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xC0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
    if (i == 0) b = static_cast<uint8_t>((b & 0x3F) | prefix);
    out->push_back(b);
  }
}

Parsed getVarint(const uint8_t* p, size_t len, size_t* off, uint64_t* v) {
  if (*off >= len) return Parsed::NeedMore;
  const size_t n = size_t{1} << (p[*off] >> 6);
  // On NeedMore neither *off nor *v has changed, so the caller can retry with a longer buffer.
  if (len - *off < n) return Parsed::NeedMore;
  uint64_t x = p[*off] & 0x3F;
  for (size_t i = 1; i < n; ++i) x = x << 8 | p[*off + i];
  *off += n;
  *v = x;
  return Parsed::Done;
}

std::vector<uint8_t> encodeTcpRequest(const std::string& address, const std::vector<uint8_t>& padding) {
  std::vector<uint8_t> out;
  out.reserve(address.size() + padding.size() + 16);
  putVarint(&out, kTcpRequestId);
  putVarint(&out, address.size());
  out.insert(out.end(), address.begin(), address.end());
  putVarint(&out, padding.size());
  out.insert(out.end(), padding.begin(), padding.end());
  return out;
}

Result<std::optional<TcpResponse>> decodeTcpResponse(const uint8_t* p, size_t len) {
  using Out = std::optional<TcpResponse>;
  if (len == 0) return Out();
  TcpResponse r;
  r.status = p[0];
  size_t off = 1;
  uint64_t msgLen = 0, padLen = 0;
  if (getVarint(p, len, &off, &msgLen) == Parsed::NeedMore) return Out();
  // The limit is tested before the wait for the bytes, so an oversized length fails at once
  // instead of making the caller buffer toward it.
  if (msgLen > kMaxMessageLen) return Error::make(fmt("hysteria2: tcp response message of %d bytes", msgLen));
  if (len - off < msgLen) return Out();
  r.message.assign(reinterpret_cast<const char*>(p + off), msgLen);
  off += msgLen;
  if (getVarint(p, len, &off, &padLen) == Parsed::NeedMore) return Out();
  if (padLen > kMaxPaddingLen) return Error::make(fmt("hysteria2: tcp response padding of %d bytes", padLen));
  if (len - off < padLen) return Out();
  // Stream data proper starts at this offset. Status, a 2-byte message and 3 bytes of padding give
  // 1 + 1 + 2 + 1 + 3 = 8.
  r.size = off + padLen;
  return Out(std::move(r));
}

// The 8 fixed bytes are session id (4), packet id (2), fragment id and fragment count. An 11-byte
// address makes a 20-byte header.
size_t udpHeaderLen(const std::string& address) { return 8 + varintLen(address.size()) + address.size(); }

std::vector<uint8_t> encodeUdpMessage(const UdpMessage& m) {
  std::vector<uint8_t> out;
  out.reserve(udpHeaderLen(m.address) + m.payload.size());
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<uint8_t>(m.sessionId >> shift));
  out.push_back(static_cast<uint8_t>(m.packetId >> 8));
  out.push_back(static_cast<uint8_t>(m.packetId));
  out.push_back(m.fragId);
  out.push_back(m.fragCount);
  putVarint(&out, m.address.size());
  out.insert(out.end(), m.address.begin(), m.address.end());
  out.insert(out.end(), m.payload.begin(), m.payload.end());
  return out;
}

Result<UdpMessage> decodeUdpMessage(const uint8_t* p, size_t len) {
  if (len < 8) return Error::make(fmt("hysteria2: udp message of %d bytes is shorter than its header", len));
  UdpMessage m;
  // The casts matter: a plain byte promotes to int, and shifting 0x80 or more left by 24 would
  // reach the sign bit.
  m.sessionId = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  m.packetId = static_cast<uint16_t>(p[4] << 8 | p[5]);
  m.fragId = p[6];
  m.fragCount = p[7];
  if (m.fragCount == 0 || m.fragId >= m.fragCount)
    return Error::make(fmt("hysteria2: udp fragment %d of %d", m.fragId, m.fragCount));
  size_t off = 8;
  uint64_t alen = 0;
  if (getVarint(p, len, &off, &alen) != Parsed::Done) return Error::make("hysteria2: udp message cut in its address");
  if (alen == 0 || alen > kMaxAddressLen) return Error::make(fmt("hysteria2: udp message address of %d bytes", alen));
  if (len - off < alen) return Error::make("hysteria2: udp message cut in its address");
  m.address.assign(reinterpret_cast<const char*>(p + off), alen);
  off += alen;
  // The payload has no length field; it is whatever follows the address, possibly nothing.
  m.payload.assign(p + off, p + len);
  return m;
}

Result<std::vector<std::vector<uint8_t>>> fragmentUdp(uint32_t sessionId, uint16_t packetId, const std::string& address,
                                                      const uint8_t* payload, size_t len, size_t maxDatagram) {
  const size_t header = udpHeaderLen(address);
  // Equality is refused too, because room would be 0 and the division below needs at least 1.
  if (maxDatagram <= header)
    return Error::make(fmt("hysteria2: a datagram of %d bytes has no room after a %d-byte header", maxDatagram, header));
  UdpMessage m;
  m.sessionId = sessionId;
  m.packetId = packetId;
  m.address = address;
  std::vector<std::vector<uint8_t>> out;
  // An empty payload also takes this path and still yields one message.
  if (header + len <= maxDatagram) {
    m.payload.assign(payload, payload + len);
    out.push_back(encodeUdpMessage(m));
    return out;
  }
  const size_t room = maxDatagram - header;
  // Rounds up, and each fragment repeats the full header. With maxDatagram 1200 and a 20-byte
  // header, room is 1180, so 3000 bytes make 3 fragments of 1180, 1180 and 640.
  const size_t count = (len + room - 1) / room;
  if (count > 255)
    return Error::make(fmt("hysteria2: a datagram of %d bytes needs %d fragments, more than 255", len, count));
  m.fragCount = static_cast<uint8_t>(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t from = i * room, n = std::min(room, len - from);
    m.fragId = static_cast<uint8_t>(i);
    m.payload.assign(payload + from, payload + from + n);
    out.push_back(encodeUdpMessage(m));
  }
  return out;
}

// The caller must make sure pending_ is not empty. bytes_ stays the sum of the bytes of the
// packets held.
void Defragger::dropOldest() {
  bytes_ -= pending_.front().bytes;
  pending_.pop_front();
}

std::optional<std::vector<uint8_t>> Defragger::feed(UdpMessage m) {
  if (m.fragCount <= 1) return std::move(m.payload);
  if (m.fragId >= m.fragCount) return std::nullopt;
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const Pending& p) { return p.sessionId == m.sessionId && p.packetId == m.packetId; });
  if (it != pending_.end() && it->count != m.fragCount) {
    // The same packet id with another shape: a new packet reusing the id.
    bytes_ -= it->bytes;
    pending_.erase(it);
    it = pending_.end();
  }
  if (it == pending_.end()) {
    // A fragment that alone exceeds the budget is refused here, before older packets are evicted
    // for it.
    if (m.payload.size() > maxBytes_) return std::nullopt;
    while (!pending_.empty() && pending_.size() >= maxPackets_) dropOldest();
    Pending p;
    p.sessionId = m.sessionId;
    p.packetId = m.packetId;
    p.count = m.fragCount;
    p.parts.resize(m.fragCount);
    pending_.push_back(std::move(p));
    it = pending_.end() - 1;
  }
  // Skipping repeats keeps have equal to the number of filled slots, so have == count means no
  // gaps. An empty fragment fills its slot as well.
  if (it->parts[m.fragId]) return std::nullopt;  // a repeat
  const size_t n = m.payload.size();
  it->bytes += n;
  bytes_ += n;
  it->parts[m.fragId] = std::move(m.payload);
  ++it->have;
  // Completion is tested before the byte budget, so a last fragment that takes bytes_ past
  // maxBytes_ still delivers its packet. Joining by slot makes arrival order irrelevant.
  if (it->have == it->count) {
    std::vector<uint8_t> whole;
    whole.reserve(it->bytes);
    for (auto& part : it->parts) whole.insert(whole.end(), part->begin(), part->end());
    bytes_ -= it->bytes;
    pending_.erase(it);
    return whole;
  }
  // Over the byte budget: the oldest packets give way, this one too when it is the oldest.
  while (bytes_ > maxBytes_ && !pending_.empty()) dropOldest();
  return std::nullopt;
}

}  // namespace qx::engine::hysteria2
