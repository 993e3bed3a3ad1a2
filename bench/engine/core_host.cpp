// Runs the embedded core alone from a configuration document, for scripts
// that measure it from outside (bench/server/abuse_bench.sh): prints
// "ready" once every listener is bound, and closes the core when its
// standard input ends.
//   core_host DOCUMENT_FILE
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "engine/engine.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: core_host DOCUMENT_FILE\n");
    return 2;
  }
  std::ifstream f(argv[1], std::ios::binary);
  std::string doc((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto inst = qx::engine::Instance::create(doc);
  if (!inst.ok()) {
    std::fprintf(stderr, "core_host: %s\n", inst.err.message().c_str());
    return 1;
  }
  if (auto err = inst.value->start()) {
    std::fprintf(stderr, "core_host: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (void)inst.value->close();  // the program ends here either way
  return 0;
}
