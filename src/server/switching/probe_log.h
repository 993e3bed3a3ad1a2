// Rate-limited log lines of the switch loop's candidate probes: a change of
// pass/fail is always logged, a steady failure once, a steady pass only when
// its delay moved by a factor of two or more since the last logged line.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace qx::server {

class ProbeLog {
 public:
  void logCandidateProbe(const std::string& name, const std::string& tag, bool ok, long long delay);

 private:
  struct Sample {
    bool ok = false;
    long long delayMS = 0;
  };
  std::mutex mu_;
  std::map<std::string, Sample> lastLogged_;  // by exit tag; guarded by mu_
};

}  // namespace qx::server
