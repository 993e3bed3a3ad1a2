// Rate-limited log lines of the switch loop's candidate probes: a change of
// pass/fail is always logged, a steady failure once, a steady pass only when
// its delay moved by a factor of two or more since the last logged line.
#pragma once

#include <string>

namespace qx::server {

void logCandidateProbe(const std::string& name, const std::string& tag, bool ok, long long delay);
void resetProbeLogForTest();

}  // namespace qx::server
