// Seeds read from files the repository already holds (example documents,
// test fixtures), for targets whose valid inputs are documents rather than
// something an encoder of ours writes.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include "fuzz.h"

namespace qx::fuzz {

// The file at a path inside the source tree; empty when it cannot be read.
inline std::string sourceFile(const std::string& rel) {
  std::ifstream f(std::string(QX_FUZZ_SOURCE_DIR) + "/" + rel, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace qx::fuzz
