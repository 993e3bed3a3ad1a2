// Linked into every fuzz target. With QX_FUZZ_WRITE_SEEDS set to a folder, a
// target writes its seeds there and exits instead of fuzzing; scripts/fuzz
// --seeds uses this to remake the committed corpus.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fuzz.h"

namespace {

int writeSeeds(const char* dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "cannot create %s: %s\n", dir, ec.message().c_str());
    return 1;
  }
  int n = 0;
  for (const auto& s : qxFuzzSeeds()) {
    std::ofstream f(std::filesystem::path(dir) / s.name, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(s.data.data()), static_cast<std::streamsize>(s.data.size()));
    if (!f) {
      std::fprintf(stderr, "cannot write seed %s\n", s.name.c_str());
      return 1;
    }
    ++n;
  }
  std::printf("%d seeds in %s\n", n, dir);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("QX_FUZZ_WRITE_SEEDS"); dir && *dir) std::exit(writeSeeds(dir));
  return 0;
}
