// The few pieces of the DNS wire format the local forwarder needs: the header
// flags, the extent of the question name, and the SERVFAIL reply it makes
// from a query. Everything here reads datagrams from outside, so every access
// is bounds-checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qx::server::dns {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t headerLen = 12;
inline constexpr uint8_t flagQR = 0x80;  // in byte 2: the message is a response

// Byte 0-1, big-endian. The message must hold a full header.
uint16_t messageID(std::span<const uint8_t> msg);
// True when the message holds a full header and its QR bit is set.
bool isResponse(std::span<const uint8_t> msg);

// The offset just past the question's name, walking labels from offset 12:
// a zero byte ends the name, a compression pointer (192 or more) ends it after
// two bytes, a byte below 64 is a label length. Type and class (4 bytes) must
// follow within the message. No value when the question cannot be read.
std::optional<size_t> questionNameEnd(std::span<const uint8_t> msg);

// The SERVFAIL reply made from the query itself: same length and bytes, QR
// added, byte 3 = its Z/AD/CD bits + RA + code 2, answer count 0. The query
// must hold a full header.
Bytes makeServFail(std::span<const uint8_t> query);

// An upstream reply answers this query: full header, same id, QR set, and a
// readable question name equal byte for byte to the query's (bytes 12 up to
// queryNameEnd).
bool answersQuery(std::span<const uint8_t> reply, std::span<const uint8_t> query, uint16_t id, size_t queryNameEnd);

}  // namespace qx::server::dns
