#include "server/session/seams.h"

#include <cstdlib>
#include <thread>

#include "server/config/text_rules.h"
#include "server/core/core_host.h"
#include "server/session/background.h"
#include "server/learn/port_learner.h"

namespace qx::server {

namespace {
// A failing install makes attachWireGuard log its reason and go on; ensureTempGone answers true,
// so a stop reports no leak.
KernelTunnelSeam emptyKernelTunnel() {
  return KernelTunnelSeam{
      kernelModeFromEnv,
      [](const wgConfig&, const std::string&) { return std::make_pair(false, std::string("内核态隧道在此平台不可用")); },
      [] { return false; },
      [] { return std::string(); },
      [](Json&, const std::string&) {},
      [] { return true; }};
}
}  // namespace

KernelTunnelSeam& kernelTunnelSeam() {
  static KernelTunnelSeam s = emptyKernelTunnel();
  return s;
}

void resetKernelTunnelSeam() { kernelTunnelSeam() = emptyKernelTunnel(); }

namespace {
LearnerSeam emptyLearner() {
  return LearnerSeam{[](const Json&, const GameNames&) {}, [] {}, [] { return size_t{0}; }};
}
}  // namespace

LearnerSeam& learnerSeam() {
  static LearnerSeam s = emptyLearner();
  return s;
}

void resetLearnerSeam() { learnerSeam() = emptyLearner(); }

void useLearner(PortLearner& learner) {
  learnerSeam() = LearnerSeam{
      [&learner](const Json& doc, const GameNames& games) { learner.startPortLearner(doc, games); },
      [&learner] { learner.stopPortLearner(); }, [&learner] { return learner.clearReportedPorts(); }};
}

namespace {
CoreSeam emptyCore() {
  return CoreSeam{[] { return false; },
                  [](const std::string&, RunMode) {
                    return std::make_pair(false, std::string("no proxy core is built into this program"));
                  },
                  [](const std::string&) {}};
}
}  // namespace

CoreSeam& coreSeam() {
  static CoreSeam s = emptyCore();
  return s;
}

void resetCoreSeam() { coreSeam() = emptyCore(); }

void useCore(CoreHost& host) {
  coreSeam() = CoreSeam{[&host] { return host.coreUp(); },
                        [&host](const std::string& document, RunMode mode) { return host.coreStart(document, mode); },
                        [&host](const std::string& caller) { host.coreStop(caller); }};
}

namespace {
BackgroundSeam detachedTasks() {
  return BackgroundSeam{[](std::function<void()> task) { std::thread(std::move(task)).detach(); }};
}
}  // namespace

BackgroundSeam& backgroundSeam() {
  static BackgroundSeam s = detachedTasks();
  return s;
}

void resetBackgroundSeam() { backgroundSeam() = detachedTasks(); }

void useBackgroundTasks(BackgroundTasks& tasks) {
  backgroundSeam() = BackgroundSeam{[&tasks](std::function<void()> task) { tasks.run(std::move(task)); }};
}

}  // namespace qx::server
