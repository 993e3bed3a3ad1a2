// Channel quality: asking the running core to fetch a probe page through one
// exit and report the delay, as a single-shot check and as a five-sample
// measurement with a degraded verdict, a hard-interrupt flag and a verdict on
// the home network.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"

namespace qx::server {

inline constexpr int qualitySamples = 5;
inline constexpr long long qualityTailLimitMS = 600;
inline constexpr std::chrono::milliseconds qualityPause{300};
// A sample older than this is no longer reported.
inline constexpr std::chrono::seconds qualityFreshFor{90};

struct qualitySample {
  std::string Tag;
  int Samples = 0;
  int Failures = 0;
  long long MedianMS = 0;
  long long MaxMS = 0;
  long long MinMS = 0;
  bool Degraded = false;
  std::string Why;        // omitted when empty
  bool HardDown = false;  // omitted when false
  bool HomeUp = false;    // omitted when false; measured only when degraded
  double At = 0;          // start, Unix seconds
  bool operator==(const qualitySample&) const = default;
};
Json qualitySampleJSON(const qualitySample& q);

// One delay test of tag against probeURL: (true, delay) only for a 200 reply
// whose "delay" is an integer above 0.
std::pair<bool, long long> probeChannelOnce(const std::string& tag, long long timeoutMS, const std::string& probeURL);
// Each probe URL in order; the first pass wins.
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

qualitySample channelQuality(const std::string& tag, long long timeoutMS);
// Measures in the background unless a measurement runs already.
void startQualityProbe(const std::string& tag, long long timeoutMS);
// The latest sample when it is of tag, has samples and is at most 90 s old.
std::optional<qualitySample> currentQuality(const std::string& tag);

// Tests: the pause between probes, waiting for a background measurement,
// forgetting every sample and logged verdict.
void setQualityPauseForTest(std::chrono::milliseconds pause);
bool waitQualityIdle(std::chrono::milliseconds limit);
void resetQualityForTest();

}  // namespace qx::server
