// The committed known-answer vectors (tests/fixtures/kq1/vectors.txt), made
// by an independent script.
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "kq1/frame.h"

namespace qx::kq1::testing {

// Two digits make a byte: "3a0f" gives 0x3a, 0x0f. An odd last digit is ignored.
inline Bytes fromHex(const std::string& h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Without QX_SOURCE_DIR the path is relative to the working directory. A file that cannot be
// opened gives an empty map.
inline std::map<std::string, Bytes> loadVectors() {
  const char* src = std::getenv("QX_SOURCE_DIR");
  std::ifstream f(std::string(src ? src : ".") + "/tests/fixtures/kq1/vectors.txt");
  std::map<std::string, Bytes> v;
  std::string line;
  while (std::getline(f, line)) {
    auto eq = line.find('=');
    // Splits at the first '='; lines without one are skipped, and a repeated name keeps its last
    // value.
    if (eq != std::string::npos) v[line.substr(0, eq)] = fromHex(line.substr(eq + 1));
  }
  return v;
}

inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace qx::kq1::testing
