/*
 * Holds one process-wide instance of each seam, preset with operations that do nothing, so callers
 * can invoke them before a subsystem has joined. Assigning through the returned reference installs
 * or resets the operations.
 */
#include "server/channel/seams.h"

namespace qx::server {

namespace {
HealthSeam emptyHealth() {
  return HealthSeam{[] { return healthSnapshot{.Stale = true}; }, [](const healthSnapshot&) {},
                    [](const std::string&) {}};
}
SwitchLoopSeam emptySwitchLoop() {
  return SwitchLoopSeam{[] {}, [] {}, [] {}, [](const std::string&, bool, long long) {}};
}
}  // namespace

HealthSeam& healthSeam() {
  static HealthSeam s = emptyHealth();
  return s;
}
SwitchLoopSeam& switchLoopSeam() {
  static SwitchLoopSeam s = emptySwitchLoop();
  return s;
}

void resetChannelSeams() {
  healthSeam() = emptyHealth();
  switchLoopSeam() = emptySwitchLoop();
}

}  // namespace qx::server
