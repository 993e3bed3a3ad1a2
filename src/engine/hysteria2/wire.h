// The hysteria2 framing, without I/O: the request that opens a TCP stream and
// the server's answer to it, and the UDP messages carried in QUIC datagrams,
// with their fragmentation and reassembly. Everything that parses what the
// server sent checks every length against the bytes present and the limits
// below.
//
//   TCPRequest:  varint 0x401, varint address length, address ("host:port"),
//                varint padding length, padding
//   TCPResponse: uint8 status (0 ok), varint message length, message,
//                varint padding length, padding
//   UDPMessage:  uint32 session id, uint16 packet id, uint8 fragment id,
//                uint8 fragment count, varint address length, address, payload
//
// Integers are big-endian; varints are QUIC's variable-length integers.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace qx::engine::hysteria2 {

inline constexpr uint64_t kTcpRequestId = 0x401;
inline constexpr uint8_t kTcpStatusOk = 0;
// Limits on what the server may send; generous for real addresses and texts.
inline constexpr size_t kMaxAddressLen = 2048;
inline constexpr size_t kMaxMessageLen = 2048;
inline constexpr size_t kMaxPaddingLen = 4096;
// The largest value a QUIC varint holds.
inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;

size_t varintLen(uint64_t v);
void putVarint(std::vector<uint8_t>* out, uint64_t v);

// How far a parse of bytes received so far got.
enum class Parsed { Done, NeedMore };
// Reads one varint at p[*off], advancing *off when Done.
Parsed getVarint(const uint8_t* p, size_t len, size_t* off, uint64_t* v);

std::vector<uint8_t> encodeTcpRequest(const std::string& address, const std::vector<uint8_t>& padding);

struct TcpResponse {
  uint8_t status = 0;
  std::string message;
  size_t size = 0;  // bytes the response took at the start of the stream
};
// The response at the start of the bytes a stream has delivered so far:
// nullopt until all of it is there; an error when it is malformed.
Result<std::optional<TcpResponse>> decodeTcpResponse(const uint8_t* p, size_t len);

struct UdpMessage {
  uint32_t sessionId = 0;
  uint16_t packetId = 0;
  uint8_t fragId = 0;
  uint8_t fragCount = 1;
  std::string address;
  std::vector<uint8_t> payload;
};
// Bytes of a message's header for an address.
size_t udpHeaderLen(const std::string& address);
std::vector<uint8_t> encodeUdpMessage(const UdpMessage& m);
// One whole datagram's message.
Result<UdpMessage> decodeUdpMessage(const uint8_t* p, size_t len);

// Splits one payload into messages of at most maxDatagram bytes each: one
// message with fragment count 1 when it fits, otherwise fragments 0..n-1 of
// the same packet id. An error when the header alone fills maxDatagram or
// more than 255 fragments would be needed.
Result<std::vector<std::vector<uint8_t>>> fragmentUdp(uint32_t sessionId, uint16_t packetId, const std::string& address,
                                                      const uint8_t* payload, size_t len, size_t maxDatagram);

// Puts fragmented packets back together. Unfragmented messages pass
// straight through. It holds at most maxPackets incomplete packets and
// maxBytes of their fragments; the oldest incomplete packet gives way to a
// new one, so lost fragments cost memory only until newer packets arrive.
class Defragger {
 public:
  Defragger(size_t maxPackets, size_t maxBytes) : maxPackets_(maxPackets), maxBytes_(maxBytes) {}
  // The whole payload once the message completes its packet, else nullopt.
  std::optional<std::vector<uint8_t>> feed(UdpMessage m);
  size_t pendingPackets() const { return pending_.size(); }
  size_t pendingBytes() const { return bytes_; }

 private:
  struct Pending {
    uint32_t sessionId = 0;
    uint16_t packetId = 0;
    uint8_t count = 0;
    uint8_t have = 0;
    size_t bytes = 0;
    std::vector<std::optional<std::vector<uint8_t>>> parts;
  };
  void dropOldest();
  size_t maxPackets_, maxBytes_;
  size_t bytes_ = 0;
  std::deque<Pending> pending_;  // oldest first
};

}  // namespace qx::engine::hysteria2
