// Runs one engine instance from a document file until SIGTERM or SIGINT:
// the engine as its own process, for tests and benchmarks that place it in
// a network namespace or kill it hard.
//
//   qx_engine_runner DOCUMENT.json
//
// Prints "ready" once started (or the start error, exit 1); closes the
// instance on the signal and exits 0.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "engine/engine.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qx_engine_runner DOCUMENT.json\n");
    return 2;
  }
  // Signals wait for sigwait below; threads the engine starts inherit the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::ifstream f(argv[1]);
  std::stringstream doc;
  doc << f.rdbuf();
  auto inst = qx::engine::Instance::create(doc.str());
  if (!inst.ok()) {
    std::fprintf(stderr, "create: %s\n", inst.err.message().c_str());
    return 1;
  }
  if (auto err = inst.value->start()) {
    std::fprintf(stderr, "start: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  inst.value->close();
  std::printf("closed\n");
  return 0;
}
