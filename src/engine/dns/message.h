// DNS messages as far as the engine needs them: a query for one name, the
// addresses in an answer, the question of a query, and an answer built from
// addresses. Every parser checks its bounds; anything malformed is an error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace qx::engine::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kClassIN = 1;
inline constexpr uint8_t kRcodeNoError = 0;
inline constexpr uint8_t kRcodeServFail = 2;
inline constexpr uint8_t kRcodeNXDomain = 3;

struct Question {
  uint16_t id = 0;
  std::string name;  // lower case, no trailing dot
  uint16_t type = 0;
  uint16_t qclass = 0;
  size_t end = 0;  // offset just past the question section
};

// A recursive query for name (type A or AAAA).
Result<std::vector<uint8_t>> buildQuery(uint16_t id, const std::string& name, uint16_t type);
// The first question of a query or a reply.
Result<Question> parseQuestion(const uint8_t* msg, size_t len);

struct Answer {
  uint16_t id = 0;
  uint8_t rcode = 0;
  std::vector<std::vector<uint8_t>> addresses;  // A and AAAA data, 4 or 16 bytes
};
Result<Answer> parseAnswer(const uint8_t* msg, size_t len);

// A reply to `query` carrying the addresses that fit its question type, or
// the given response code when rcode is not NoError.
std::vector<uint8_t> buildReply(const uint8_t* query, const Question& q, uint8_t rcode,
                                const std::vector<std::vector<uint8_t>>& addresses, uint32_t ttl = 60);

}  // namespace qx::engine::dns
