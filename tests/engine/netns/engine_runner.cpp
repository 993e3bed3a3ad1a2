// Runs one engine instance from a document file: the engine as its own
// process, for tests and benchmarks that place it in a network namespace,
// run its Windows build under Wine, or kill it hard.
//
//   qx_engine_runner DOCUMENT.json [STOP_FILE]
//
// Prints "ready" once started (or the start error, exit 1). Closes the
// instance and exits 0 on SIGTERM or SIGINT, or once STOP_FILE exists.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/engine.h"

namespace {
volatile std::sig_atomic_t stopSignal = 0;
void onSignal(int) { stopSignal = 1; }
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: qx_engine_runner DOCUMENT.json [STOP_FILE]\n");
    return 2;
  }
  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);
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
  const std::string stopFile = argc == 3 ? argv[2] : "";
  while (!stopSignal && (stopFile.empty() || !std::filesystem::exists(stopFile)))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  inst.value->close();
  std::printf("closed\n");
  std::fflush(stdout);
  // Connection threads may still be winding down on their own (they are
  // detached): end here, as QuarixServer does, without running static
  // destructors under them.
  std::_Exit(0);
}
