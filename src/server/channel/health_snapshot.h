// What the health subsystem measures and the channel choice, the switch loop
// and the session read: the tunnel health record and a channel's quality
// sample.
#pragma once

#include <string>

#include "common/json.h"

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

}  // namespace qx::server
