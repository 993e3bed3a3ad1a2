#include "server/config/text_rules.h"

#include <cstdint>

namespace qx::server {
namespace {

// Decodes the code point at s[i]; 0xFFFD with length 1 for invalid bytes.
uint32_t decodeAt(std::string_view s, size_t i, size_t& len) {
  len = utf8SequenceLength(s, i);
  if (len == 0) {
    // Length 1 keeps a caller moving past a bad byte, and 0xFFFD is not white space, so trimming
    // stops there.
    len = 1;
    return 0xFFFD;
  }
  auto c = static_cast<unsigned char>(s[i]);
  if (len == 1) return c;
  // Keeps the payload bits of the lead byte. E3 80 80 gives 3, then 0xC0, then 0x3000.
  uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool isUnicodeSpace(uint32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

size_t utf8SequenceLength(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  uint32_t cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Smallest code point that needs n bytes. C0 80 decodes to 0, which is below 0x80, so it is
  // rejected as overlong.
  static const uint32_t minFor[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < minFor[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

std::string trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len;
    if (!isUnicodeSpace(decodeAt(s, begin, len))) break;
    begin += len;
  }
  size_t end = s.size();
  // For "x" followed by E3 80 80, end is 4 and start steps back from 3 to 1. Decoding there gives
  // 0x3000 with length 3, and 1 + 3 matches end, so end becomes 1.
  while (end > begin) {
    // Step back to the start of the last sequence (at most 4 bytes).
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t len;
    uint32_t cp = decodeAt(s, start, len);
    if (start + len != end) break;  // a stray continuation byte is not white space
    if (!isUnicodeSpace(cp)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string toLowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
      // Going byte by byte cannot split a character wrongly, because bytes of a multi-byte
      // sequence are all 0x80 or above and never match A to Z.
      ++i;
    } else if (s.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      out += 'k';
      i += 3;
    } else if (s.substr(i, 2) == "\xC4\xB0") {  // U+0130 LATIN CAPITAL LETTER I WITH DOT ABOVE
      out += 'i';
      i += 2;
    } else {
      out += static_cast<char>(c);
      ++i;
    }
  }
  return out;
}

}  // namespace qx::server
