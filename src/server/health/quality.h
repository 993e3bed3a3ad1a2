// Channel quality: asking the running core to fetch a probe page through one
// exit and report the delay, as a single-shot check and as a five-sample
// measurement with a degraded verdict, a hard-interrupt flag and a verdict on
// the home network.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "server/channel/health_snapshot.h"
#include "server/health/core_api.h"

namespace qx::server {

inline constexpr int qualitySamples = 5;
inline constexpr long long qualityTailLimitMS = 600;
inline constexpr std::chrono::milliseconds qualityPause{300};
// A sample older than this is no longer reported.
inline constexpr std::chrono::seconds qualityFreshFor{90};

Json qualitySampleJSON(const qualitySample& q);

// One delay test of tag against probeURL through the core's control API:
// (true, delay) only for a 200 reply whose "delay" is an integer above 0.
std::pair<bool, long long> probeChannelOnce(const std::string& tag, long long timeoutMS, const std::string& probeURL);
// Each probe URL in order; the first pass wins.
std::pair<bool, long long> channelHealthy(const CoreAPI& core, const std::string& tag, long long timeoutMS);
// The same through the core's control API.
std::pair<bool, long long> channelHealthy(const std::string& tag, long long timeoutMS);

struct qualityVerdict {
  bool degraded = false;
  std::string why;
  bool hardDown = false;
  bool operator==(const qualityVerdict&) const = default;
};
// ds: the passing delays, ascending.
qualityVerdict classifyQuality(const std::vector<long long>& ds, int failures, int samples, long long medianMS,
                               long long maxMS);
// Where a degraded channel breaks, for the log.
std::string homeVerdict(const std::string& tag, bool homeUp);

// The latest measurement and the one running in the background. The
// measurement thread is owned: the next start and the destructor join it.
class QualityProbe {
 public:
  // pauseBetween: the wait between two samples of a measurement.
  QualityProbe(const Clock& clock, const CoreAPI& core, std::chrono::milliseconds pauseBetween = qualityPause);
  // Ends a measurement in flight after its current sample and joins it.
  ~QualityProbe();
  QualityProbe(const QualityProbe&) = delete;
  QualityProbe& operator=(const QualityProbe&) = delete;

  // Five samples of tag with the pause between them; the owner's end cuts
  // the pauses short.
  qualitySample channelQuality(const std::string& tag, long long timeoutMS);
  // Measures in the background unless a measurement runs already.
  void startQualityProbe(const std::string& tag, long long timeoutMS);
  // The latest sample when it is of tag, has samples and is at most 90 s old.
  std::optional<qualitySample> currentQuality(const std::string& tag) const;
  // Waits up to limit for a background measurement to end; true when none runs.
  bool waitQualityIdle(std::chrono::milliseconds limit);

 private:
  void measure(const std::string& tag, long long timeoutMS);

  const Clock& clock_;
  const CoreAPI& core_;
  const std::chrono::milliseconds pauseBetween_;
  mutable std::mutex mu_;
  std::condition_variable changed_;  // busy_ or closing_ moved
  std::optional<qualitySample> cur_;
  bool busy_ = false;
  bool closing_ = false;
  std::map<std::string, bool> loggedDegraded_;  // per tag, the verdict last logged
  std::thread worker_;
};

}  // namespace qx::server
