/*
 * Reads raw DNS datagrams and turns a query into a failure reply. The offset from questionNameEnd
 * is what answersQuery uses to match a reply to its query. No state is kept between calls.
 */
#include "server/dns/dns_message.h"

#include <algorithm>

namespace qx::server::dns {

uint16_t messageID(std::span<const uint8_t> msg) {
  if (msg.size() < 2) return 0;
  return static_cast<uint16_t>((msg[0] << 8) | msg[1]);
}

bool isResponse(std::span<const uint8_t> msg) { return msg.size() >= headerLen && (msg[2] & flagQR) != 0; }

std::optional<size_t> questionNameEnd(std::span<const uint8_t> msg) {
  size_t off = headerLen;
  size_t end = 0;
  for (;;) {
    if (off >= msg.size()) return std::nullopt;
    uint8_t b = msg[off];
    if (b == 0) {
      end = off + 1;
      break;
    }
    if (b >= 192) {
      // This may point past the message; the length test after the loop catches it.
      end = off + 2;
      break;
    }
    if (b >= 64) return std::nullopt;  // reserved label types
    off += 1 + static_cast<size_t>(b);
  }
  if (end + 4 > msg.size()) return std::nullopt;
  return end;
}

Bytes makeServFail(std::span<const uint8_t> query) {
  Bytes out(query.begin(), query.end());
  if (out.size() < headerLen) return out;
  out[2] |= flagQR;
  // The mask clears the old RA bit and code, so the sum cannot carry: 0x10 becomes 0x92.
  out[3] = static_cast<uint8_t>((out[3] & 0x70) + 0x80 + 2);
  out[6] = 0;
  out[7] = 0;
  return out;
}

bool answersQuery(std::span<const uint8_t> reply, std::span<const uint8_t> query, uint16_t id, size_t queryNameEnd) {
  if (reply.size() < headerLen || messageID(reply) != id || !isResponse(reply)) return false;
  auto end = questionNameEnd(reply);
  if (!end || *end != queryNameEnd || queryNameEnd > query.size()) return false;
  return std::equal(reply.begin() + headerLen, reply.begin() + static_cast<std::ptrdiff_t>(*end),
                    query.begin() + headerLen);
}

}  // namespace qx::server::dns
