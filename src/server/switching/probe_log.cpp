/*
 * Compares each probe result with the last logged one for the same tag and logs it only if it
 * differs enough. The map keeps logged results, not the latest, so a slow drift adds up until it
 * shows. The lock covers comparison and update but not the logging itself.
 */
#include "server/switching/probe_log.h"

#include <map>
#include <mutex>

#include "server/shell/log.h"

namespace qx::server {

namespace {

struct chanswitchProbeSample {
  bool ok = false;
  long long delayMS = 0;
  bool seen = false;
};

std::mutex probeLogMu;
std::map<std::string, chanswitchProbeSample> chanswitchProbeLog;

}  // namespace

void logCandidateProbe(const std::string& name, const std::string& tag, bool ok, long long delay) {
  bool logIt = false;
  {
    std::lock_guard<std::mutex> l(probeLogMu);
    auto it = chanswitchProbeLog.find(tag);
    if (it == chanswitchProbeLog.end() || !it->second.seen || it->second.ok != ok) {
      logIt = true;
    } else if (ok) {
      long long last = it->second.delayMS;
      // Against a logged 100 ms, 199 counts as similar and 200 is logged. A delay of 0 or less on
      // either side cannot be compared, so it counts as similar.
      bool similar = delay <= 0 || last <= 0 || (delay < 2 * last && last < 3 * delay);
      logIt = !similar;
    }
    if (logIt) chanswitchProbeLog[tag] = chanswitchProbeSample{ok, delay, true};
  }
  if (!logIt) return;
  if (ok) logMsg("[CHAN] 候选 %s (%s) 通, %dms", name, tag, delay);
  else logMsg("[CHAN] 候选 %s (%s) 本轮不通", name, tag);
}

void resetProbeLogForTest() {
  std::lock_guard<std::mutex> l(probeLogMu);
  chanswitchProbeLog.clear();
}

}  // namespace qx::server
