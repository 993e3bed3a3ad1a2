// Runs one engine instance from a document file: the engine as its own
// process, for tests and benchmarks that place it in a network namespace,
// run its Windows build under Wine, or kill it hard.
//
//   qx_engine_runner DOCUMENT.json [STOP_FILE [RESTART_FILE]]
//
// Prints "ready" once started (or the start error, exit 1). Closes the
// instance and exits 0 on SIGTERM or SIGINT, or once STOP_FILE exists. Each
// time RESTART_FILE appears it is removed, the instance is closed and a new
// one starts from the same document on the same addresses, as the server's
// switch loop restarts its core: prints "restarted" (or the start error,
// exit 1).
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "engine/engine.h"

namespace {
volatile std::sig_atomic_t stopSignal = 0;
void onSignal(int) { stopSignal = 1; }

std::unique_ptr<qx::engine::Instance> startInstance(const std::string& doc) {
  auto inst = qx::engine::Instance::create(doc);
  if (!inst.ok()) {
    std::fprintf(stderr, "create: %s\n", inst.err.message().c_str());
    return nullptr;
  }
  if (auto err = inst.value->start()) {
    std::fprintf(stderr, "start: %s\n", err.message().c_str());
    return nullptr;
  }
  return std::move(inst.value);
}

bool exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: qx_engine_runner DOCUMENT.json [STOP_FILE [RESTART_FILE]]\n");
    return 2;
  }
  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);
  std::ifstream f(argv[1]);
  std::stringstream doc;
  doc << f.rdbuf();
  auto inst = startInstance(doc.str());
  if (!inst) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  const std::string stopFile = argc >= 3 ? argv[2] : "";
  const std::string restartFile = argc == 4 ? argv[3] : "";
  while (!stopSignal && !exists(stopFile)) {
    if (exists(restartFile)) {
      std::error_code ec;
      std::filesystem::remove(restartFile, ec);
      (void)inst->close();  // close() reports nothing but success today; the new start says what fails
      inst.reset();
      inst = startInstance(doc.str());
      if (!inst) return 1;
      std::printf("restarted\n");
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  (void)inst->close();  // as above
  std::printf("closed\n");
  std::fflush(stdout);
  return 0;
}
