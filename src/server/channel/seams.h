// Where the channel machinery meets subsystems that fill these in when they
// join the program: the tunnel health record. Until it is installed its
// operations give the "not running / empty" answer and do nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/loop.h"

namespace qx::server {

// The fields of the tunnel health record the channel choice reads and the
// session writes.
struct healthSnapshot {
  bool OK = false;
  long long DelayMS = 0;
  bool Stale = false;
  bool TrafficSeen = false;
  long long ConnTotal = 0;  // connections the core listed, in a failing record
  std::string Probed;       // channel the record is about, empty when none
  std::string State;        // "up", "pending", "down", "direct"
  bool NotConnected = false;
  std::string Reason;
  double ElapsedSec = 0;   // seconds since the tunnel parameters became ready
  Json Quality = nullptr;  // the probed tag's fresh quality sample, or null
};

// A channel's quality measurement as the switch loop and the status read it.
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

// Filled by the tunnel health monitor.
struct HealthSeam {
  // The record; a missing or outdated one reads as {Stale: true}.
  std::function<healthSnapshot()> currentHealth;
  std::function<void(const healthSnapshot&)> setHealth;
  // Refreshes the record at once, for the reason given.
  std::function<void(const std::string&)> refreshHealthNow;
  // The latest fresh quality sample of a tag.
  std::function<std::optional<qualitySample>(const std::string&)> currentQuality;
  // The monitors' stop signal, which the loops started beside them obey.
  std::function<StopSignal&()> healthStop;
};
HealthSeam& healthSeam();

// Back to the empty answers (tests).
void resetChannelSeams();

}  // namespace qx::server
