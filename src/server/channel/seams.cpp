#include "server/channel/seams.h"

#include "server/channel/preference.h"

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
PreferenceSeam emptyPreference() {
  return PreferenceSeam{[] { return std::string(); }, [] { return std::string(); },
                        [](const healthSnapshot&) { return false; }};
}
}  // namespace

HealthSeam& healthSeam() {
  static HealthSeam s = emptyHealth();
  return s;
}
PreferenceSeam& preferenceSeam() {
  static PreferenceSeam s = emptyPreference();
  return s;
}

void usePreference(ChannelPreference& pref) {
  preferenceSeam() = PreferenceSeam{[&pref] { return pref.GetChannelPref(); }, [&pref] { return pref.channelPrefTag(); },
                                    [&pref](const healthSnapshot& h) { return pref.defaultChannelUsable(h); }};
}

void resetChannelSeams() {
  healthSeam() = emptyHealth();
  preferenceSeam() = emptyPreference();
}

}  // namespace qx::server
