// The embedded core on its own, for the hysteria2 benchmark: starts an
// instance from a document file, prints "core mixed=ADDR" for the inbound
// tagged "mixed-in", and runs until it is interrupted.
//
//   hy2_bench_core DOCUMENT.json
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "engine/engine.h"

namespace {
std::atomic<bool> interrupted{false};
void onSignal(int) { interrupted = true; }
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: hy2_bench_core DOCUMENT.json\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream doc;
  doc << in.rdbuf();
  auto inst = qx::engine::Instance::create(doc.str());
  if (!inst.ok()) {
    std::cerr << "hy2_bench_core: " << inst.err.message() << "\n";
    return 1;
  }
  if (auto err = inst.value->start()) {
    std::cerr << "hy2_bench_core: " << err.message() << "\n";
    return 1;
  }
  auto mixed = inst.value->inboundAddr("mixed-in");
  std::cout << "core mixed=" << (mixed ? mixed->toString() : "none") << std::endl;
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  while (!interrupted && inst.value->alive()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  (void)inst.value->close();  // the program ends here either way
  return 0;
}
