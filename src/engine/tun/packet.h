// IP packets as the virtual adapter carries them: IPv4 and IPv6 headers with
// a TCP or UDP header behind, parsed in place with every length checked,
// rewritten with incremental checksum updates, and built for UDP replies.
// No I/O: bytes in, bytes out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qx::engine::tun {

inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;

inline constexpr uint8_t kTcpFin = 0x01;
inline constexpr uint8_t kTcpSyn = 0x02;
inline constexpr uint8_t kTcpRst = 0x04;
inline constexpr uint8_t kTcpAck = 0x10;

// An address of either family: 4 or 16 meaningful bytes.
struct IPAddr {
  std::array<uint8_t, 16> b{};
  bool v6 = false;

  static IPAddr v4(const uint8_t* p);
  static IPAddr v6From(const uint8_t* p);
  // From a text literal ("172.19.0.1", "fd00::1"); false when it is none.
  static bool parse(std::string_view text, IPAddr* out);
  size_t size() const { return v6 ? 16 : 4; }
  std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(b.begin(), b.begin() + size()); }
  std::string toString() const;
  bool operator==(const IPAddr& o) const { return v6 == o.v6 && b == o.b; }
  bool operator!=(const IPAddr& o) const { return !(*this == o); }
};

// Why a packet from the adapter was not taken.
enum class Drop {
  Truncated,      // shorter than its headers say
  BadHeader,      // version, header length or total length that make no sense
  Fragment,       // IPv4 fragments and IPv6 fragment headers are not reassembled
  BadChecksum,    // IPv4 header, TCP or UDP checksum wrong
  OtherProtocol,  // neither TCP nor UDP (ICMP, say)
  NotForwarded,   // to the adapter's own addresses, broadcast or multicast
  TcpNoFlow,      // a TCP segment of no flow the table knows (and no SYN)
  TcpTableFull,   // a new TCP flow while the table is at its bound
  UdpRefused,     // a datagram of a flow whose opening failed a moment ago
  Count_
};
inline constexpr size_t kDropKinds = static_cast<size_t>(Drop::Count_);
// "truncated", "bad header", ... as log lines show them.
std::string_view dropName(Drop d);

// One parsed packet. Offsets point into the buffer it was parsed from.
struct Packet {
  bool v6 = false;
  uint8_t proto = 0;
  size_t ipHeaderLen = 0;  // where the transport header starts
  size_t totalLen = 0;     // the packet's length by its IP header (trailing bytes ignored)
  IPAddr src, dst;
  uint16_t srcPort = 0, dstPort = 0;
  uint8_t tcpFlags = 0;
  size_t payloadOffset = 0;  // after the TCP or UDP header
  size_t payloadLen = 0;
};

// Parses a TCP or UDP packet in IPv4 or IPv6. On failure returns false with
// the reason; nothing past len is read.
bool parsePacket(const uint8_t* data, size_t len, Packet* out, Drop* why);

// The one's-complement sum of data (not folded, not inverted), added to acc.
uint32_t sumWords(const uint8_t* data, size_t len, uint32_t acc = 0);
uint16_t foldSum(uint32_t sum);
// True when the TCP or UDP checksum (with its pseudo header) and, for IPv4,
// the header checksum hold. An IPv4 UDP checksum of 0 means none was sent.
bool checksumsValid(const uint8_t* data, const Packet& p);

// True when the IPv4 header checksum holds (IPv6 has none).
bool headerChecksumValid(const uint8_t* data, const Packet& p);

// Changes the packet's addresses and ports in place, updating the IPv4
// header checksum and the TCP/UDP checksum incrementally. The new addresses
// must be of the packet's family. checksumPartial: the TCP/UDP field holds
// only the pseudo-header sum, which the receiver completes (checksum
// offload), so only the addresses move it.
void rewrite(uint8_t* data, Packet& p, const IPAddr& src, uint16_t srcPort, const IPAddr& dst, uint16_t dstPort,
             bool checksumPartial = false);

// A UDP datagram as a whole IP packet (IPv4 with a fresh identification, or
// IPv6), checksums filled in. Returns its length, or 0 when it does not fit
// in cap or the payload is too large for one packet.
size_t buildUdp(const IPAddr& src, uint16_t srcPort, const IPAddr& dst, uint16_t dstPort, const uint8_t* payload,
                size_t len, uint8_t* out, size_t cap, uint16_t ipId = 0);

// Header room buildUdp needs in front of a payload.
inline constexpr size_t kMaxUdpHeaders = 40 + 8;

}  // namespace qx::engine::tun
