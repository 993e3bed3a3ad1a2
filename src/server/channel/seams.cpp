#include "server/channel/seams.h"

namespace qx::server {

namespace {
HealthSeam emptyHealth() {
  return HealthSeam{[] { return healthSnapshot{.Stale = true}; }, [](const healthSnapshot&) {},
                    [](const std::string&) {}, [](const std::string&) { return std::optional<qualitySample>(); },
                    []() -> StopSignal& {
                      // No monitors: a signal closed from the start, so nothing waits on it.
                      static StopSignal closed;
                      closed.stop();
                      return closed;
                    }};
}
}  // namespace

HealthSeam& healthSeam() {
  static HealthSeam s = emptyHealth();
  return s;
}
void resetChannelSeams() { healthSeam() = emptyHealth(); }

}  // namespace qx::server
