// The committed known-answer vectors (tests/fixtures/wireguard/vectors.txt),
// made by an independent script beside them.
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace qx::engine::wireguard::testing {

// Reads two digits at a time, so "0aff" gives {0x0a, 0xff}. An odd last digit is dropped, and a
// pair such as "zz" makes std::stoi throw.
inline std::vector<uint8_t> fromHex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::map<std::string, std::vector<uint8_t>> loadVectors() {
  const char* src = std::getenv("QX_SOURCE_DIR");
  std::ifstream f(std::string(src ? src : ".") + "/tests/fixtures/wireguard/vectors.txt");
  std::map<std::string, std::vector<uint8_t>> v;
  std::string line;
  while (std::getline(f, line)) {
    auto eq = line.find('=');
    // Splits at the first '='. Lines without one are skipped, and a repeated name keeps its last
    // value.
    if (eq != std::string::npos) v[line.substr(0, eq)] = fromHex(line.substr(eq + 1));
  }
  return v;
}

}  // namespace qx::engine::wireguard::testing
