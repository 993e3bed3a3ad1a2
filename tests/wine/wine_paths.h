// Where the Wine tests find the Windows build and how Wine names a Linux path.
#pragma once

#include <cstdlib>
#include <string>

namespace qx::testing {

// The variable's value, or fallback when it is unset or empty.
inline std::string envOr(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// A program of the cross build (QX_WIN_BIN_DIR).
inline std::string winBin(const std::string& name) { return envOr("QX_WIN_BIN_DIR") + "/" + name; }

// The Wine loader that runs the cross build's programs.
inline std::string wine() { return envOr("QX_WINE", "wine64"); }

// Wine shows the Linux root as drive Z:.
inline std::string winPath(const std::string& linuxPath) {
  std::string p = "Z:" + linuxPath;
  for (auto& c : p)
    if (c == '/') c = '\\';
  return p;
}

}  // namespace qx::testing
