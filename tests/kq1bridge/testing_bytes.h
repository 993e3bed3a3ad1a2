// Hex helpers for byte-level expectations.
#pragma once

#include <string>

#include "kq1/frame.h"

namespace qx::kq1bridge::testing_bytes {

// Reading each element as uint8_t keeps the shift and the table index within 0 to 15 even for a
// std::string with negative chars.
template <class C>
std::string hex(const C& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

inline kq1::Bytes unhex(const std::string& s) {
  kq1::Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace qx::kq1bridge::testing_bytes
