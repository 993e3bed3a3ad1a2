#include "server/switching/probe_log.h"

#include "server/shell/log.h"

namespace qx::server {

void ProbeLog::logCandidateProbe(const std::string& name, const std::string& tag, bool ok, long long delay) {
  bool logIt = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = lastLogged_.find(tag);
    if (it == lastLogged_.end() || it->second.ok != ok) {
      logIt = true;
    } else if (ok) {
      long long last = it->second.delayMS;
      bool similar = delay <= 0 || last <= 0 || (delay < 2 * last && last < 3 * delay);
      logIt = !similar;
    }
    if (logIt) lastLogged_[tag] = Sample{ok, delay};
  }
  if (!logIt) return;
  if (ok) logMsg("[CHAN] 候选 %s (%s) 通, %dms", name, tag, delay);
  else logMsg("[CHAN] 候选 %s (%s) 本轮不通", name, tag);
}

}  // namespace qx::server
